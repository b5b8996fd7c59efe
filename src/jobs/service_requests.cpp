/*
 * Sends a job's requests through the HTTP client and credentials of the job's session, and checks
 * JSON answers. A caller builds a URL with job_url and passes it to a request function, which
 * obtains an authorization value for that one request and returns a status code. An unusable
 * submission answer is reported by exception, while an absent queue position merely yields no
 * text.
 */
#include "jobs/service_requests.hpp"

#include <cstdint>
#include <stdexcept>

#include "auth/auth_context.hpp"
#include "device/codes.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "transport/body_stream.hpp"
#include "transport/curl_http_client.hpp"

namespace orvik::jobs {
namespace {

// The job's session pointer must already be set, which is why retrieve_job fills it in before its
// first lookup.
ORVIK_QDMI_Device_Session_impl_d &ready_session(ORVIK_QDMI_Device_Job job) {
  auto &session = *job->session;
  // Initialisation installs both before it marks the session initialised.
  if (!session.http_client || !session.auth_context) {
    throw std::logic_error("session has no service connection");
  }
  return session;
}

} // namespace

std::string job_url(ORVIK_QDMI_Device_Job job, API_ENDPOINT endpoint, const std::string &id) {
  return build_url(ready_session(job).base_url, endpoint, id);
}

std::string job_url(ORVIK_QDMI_Device_Job job, API_ENDPOINT endpoint) {
  return join_url(ready_session(job).base_url, endpoint_template(endpoint));
}

int service_get(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response) {
  auto &session = ready_session(job);
  const std::string authorization = authorization_value(*session.auth_context, 1);
  return session.http_client->get(url, authorization, response);
}

int service_get_quiet(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response) {
  auto &session = ready_session(job);
  const std::string authorization = authorization_value(*session.auth_context, 1);
  return session.http_client->get_quiet(url, authorization, response);
}

int service_get_streamed(ORVIK_QDMI_Device_Job job, const std::string &url, BodyStream &stream,
                         bool keep_body, std::string &response) {
  auto &session = ready_session(job);
  const std::string authorization = authorization_value(*session.auth_context, 1);
  // Only this client type takes the stream itself; with any other, the whole body is collected
  // first and fed as a single piece.
  if (auto *const own = dynamic_cast<CurlHttpClient *>(session.http_client.get())) {
    return own->get_streamed(url, authorization, stream, keep_body, response);
  }
  const int status = session.http_client->get(url, authorization, response);
  if (status != code::success) {
    return status;
  }
  stream.restart();
  const bool read = stream.feed(response.data(), response.size());
  // Swapping with a temporary gives up the buffer's memory, whereas clear() would usually keep the
  // capacity.
  if (!keep_body) {
    std::string().swap(response);
  }
  // A body the stream rejects turns a successful transfer into a fatal result.
  return read ? code::success : code::fatal;
}

int service_post(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response,
                 const std::string &body, const std::string &extra_header) {
  auto &session = ready_session(job);
  const std::string authorization = authorization_value(*session.auth_context, 1);
  return session.http_client->post(url, authorization, response, body, extra_header);
}

// The comparison is strict: a body of 1048576 bytes gets an empty string, one of 1048577 gets the
// header.
std::string continue_header(const std::string &body) {
  constexpr std::size_t threshold = 1024 * 1024;
  return body.size() > threshold ? "Expect: 100-continue" : "";
}

void require_object(const nlohmann::json &document) {
  if (!document.is_object()) {
    // Throwing the library's own type error lets handlers of nlohmann::json::exception catch this
    // too.
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + document.type_name(), &document);
  }
}

std::string submitted_job_id(const nlohmann::json &response) {
  // A missing or non-string ID throws a JSON exception here, unlike the runtime_error of the
  // checks below.
  std::string id = response.at("id").get<std::string>();
  // Accepted, it would read as a job never submitted: check, wait and cancel refuse it.
  if (id.empty()) {
    throw std::runtime_error("Job submission response holds an empty ID");
  }
  if (!is_valid_service_id(id)) {
    throw std::runtime_error("Job submission response holds an invalid ID");
  }
  return id;
}

bool is_valid_service_id(const std::string &id) {
  // is_valid_job_id accepts an empty string, since its loop finds no bad character, so emptiness
  // is tested separately.
  return !id.empty() && id.size() <= max_service_id_bytes && is_valid_job_id(id);
}

std::string queue_position_suffix(const nlohmann::json &response) {
  if (!response.is_object()) {
    return "";
  }
  const auto position = response.find("queue_position");
  // A value such as 3.0 or null also gives no suffix; 4 gives " (queue position: 4)".
  if (position == response.end() || !position->is_number_integer()) {
    return "";
  }
  return " (queue position: " + std::to_string(position->get<std::int32_t>()) + ")";
}

} // namespace orvik::jobs
