// The requests a job makes on its session's client, and what a job takes from
// their answers.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "orvik/qdmi_handles.h"
#include "transport/endpoints.hpp"

namespace orvik {
class BodyStream;
} // namespace orvik

namespace orvik::jobs {

/// URL of `endpoint` with the job's ID (or the alias) in place of "%s".
std::string job_url(ORVIK_QDMI_Device_Job job, API_ENDPOINT endpoint, const std::string &id);
/// URL of an endpoint without placeholder.
std::string job_url(ORVIK_QDMI_Device_Job job, API_ENDPOINT endpoint);

int service_get(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response);
/// A failure is logged at debug level only: for lookups whose miss is expected.
int service_get_quiet(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response);
/// A GET whose 2xx body goes to `stream` as it arrives when the session's client is the
/// library's own (bounded by its measurements bound); a host's client hands the whole body, fed
/// to `stream` in one piece. `response` receives an error answer's body, and with `keep_body`
/// the 2xx body as well. -1 without a log line when `stream` refused the body.
int service_get_streamed(ORVIK_QDMI_Device_Job job, const std::string &url, BodyStream &stream,
                         bool keep_body, std::string &response);
int service_post(ORVIK_QDMI_Device_Job job, const std::string &url, std::string &response,
                 const std::string &body, const std::string &extra_header);

/// The extra header line for posting `body`: "Expect: 100-continue" above 1 MiB, where waiting
/// for the service's go-ahead can save sending a large body in vain; none below, where the wait
/// would only cost a round trip (or a whole second behind a proxy that never answers it).
std::string continue_header(const std::string &body);

/// Throws the JSON library's type error unless `document` is an object.
void require_object(const nlohmann::json &document);

/// Longest job or calibration set ID taken from a service answer.
inline constexpr std::size_t max_service_id_bytes = 256;

/// True when an ID from a service answer may go into later request paths: not
/// empty, at most max_service_id_bytes, only letters, digits, '-' and '_'. An
/// answer must not steer a later request (a cancel POST) to another endpoint.
bool is_valid_service_id(const std::string &id);

/// The "id" of a submission response; throws the JSON library's error when it is
/// missing or not a string, and std::runtime_error when it is empty or invalid.
std::string submitted_job_id(const nlohmann::json &response);

/// " (queue position: N)" when the submission response carries an integer position.
std::string queue_position_suffix(const nlohmann::json &response);

} // namespace orvik::jobs
