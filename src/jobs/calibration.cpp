/*
 * Submits a calibration run to the service and later turns its outcome into the calibration set ID
 * handed to the caller. Fetching has a side effect: the session switches to the new set, so its
 * operations and figures change. The ID is kept in job->calibration_result only after that switch,
 * and a non-empty value there is what marks the work as done for later calls.
 */
#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/result_buffer.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/dynamic_architecture.hpp"
#include "model/service_documents.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

// Stated as 120 in the log message of get_calibration_result too; change both together.
constexpr std::uint64_t update_retry_pause_seconds = 120;

int answer_calibration_set(ORVIK_QDMI_Device_Job job, std::size_t size, void *data,
                           std::size_t *size_ret) {
  const std::string &id = job->calibration_result;
  return jobs::answer_result(id.size() + 1, size, data, size_ret, [&id, size](char *out) {
    // An ID of 5 characters in a buffer of 8 is followed by 3 zeros, the first being its NUL; size
    // must be at least the ID's length plus 1.
    std::fill(std::copy(id.begin(), id.end(), out), out + size, '\0');
  });
}

// A missing `result` or `success` counts as failure; a `success` that is not a boolean makes
// get<bool> throw.
bool run_succeeded(const nlohmann::json &document) {
  const auto result = document.find("result");
  if (result == document.end() || !result->is_object()) {
    return false;
  }
  const auto success = result->find("success");
  return success != result->end() && success->get<bool>();
}

} // namespace

// Needs a job with a program set, since programs.front() is read without a check; the body ends at
// that program's first NUL.
int submit_calibration_job(ORVIK_QDMI_Device_Job job) {
  auto &logger = Logger::instance();
  if (!job->session->calibration_jobs_supported) {
    logger.error("Calibration jobs are not supported by this device");
    return orvik::code::not_supported;
  }
  logger.info("Submitting calibration job");
  const std::string url = jobs::job_url(job, API_ENDPOINT::CALIBRATION_RUNS);
  std::string response;
  // The run request is the calibration service's to judge: sent as given.
  const std::string body(job->programs.front().c_str());
  if (jobs::service_post(job, url, response, body, jobs::continue_header(body)) != 0) {
    job->status = job_state::failed;
    return code::fatal;
  }
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Calibration job submission response:\n", document);
  job->id = jobs::submitted_job_id(document);
  job->status = orvik::job_state::submitted;
  logger.info("Submitted calibration job with ID: " + bounded(job->id) +
              jobs::queue_position_suffix(document));
  return orvik::code::success;
}

int get_calibration_result(ORVIK_QDMI_Device_Job job, std::size_t size, void *data,
                           std::size_t *size_ret) {
  // A caller asking for the size first and the text second fetches and switches once; the second
  // call ends here.
  if (!job->calibration_result.empty()) {
    return answer_calibration_set(job, size, data, size_ret);
  }
  auto &logger = Logger::instance();
  logger.info("Fetching calibration results for job " + bounded(job->id));
  std::string response;
  const int fetched = jobs::service_get(
      job, jobs::job_url(job, API_ENDPOINT::CALIBRATION_RUN_STATUS, job->id), response);
  if (fetched != orvik::code::success) {
    return fetched; // the job stays done: the next call fetches again
  }
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Calibration job status response:\n", document);
  jobs::require_object(document);
  // An unsuccessful run marks the job failed for good; the exits below for a bad ID or a failed
  // switch set no status themselves.
  if (!run_succeeded(document)) {
    logger.error("Calibration job failed");
    job->status = orvik::job_state::failed;
    return orvik::code::fatal;
  }
  std::string calibration_set = document.at("result").at("calibration_set_id").get<std::string>();
  if (calibration_set.empty()) {
    logger.error("Calibration run " + bounded(job->id) + " reported no calibration set ID");
    return code::fatal;
  }
  // The ID goes into the paths of the architecture and metrics requests.
  if (!jobs::is_valid_service_id(calibration_set)) {
    logger.error("Calibration run " + bounded(job->id) + " reported an invalid calibration set ID");
    return code::fatal;
  }
  if (update_dynamic_quantum_architecture(job->session, calibration_set) != 0) {
    logger.info("Failed to update dynamic quantum architecture after calibration request. "
                "Retrying in 120 seconds...");
    // Blocks the calling thread for the whole pause.
    sleep_seconds(update_retry_pause_seconds);
    const int retried = update_dynamic_quantum_architecture(job->session, calibration_set);
    // Nothing was cached, so the next call starts over with the fetch.
    if (retried != 0) {
      return retried;
    }
  }
  // Cached only once the session has switched, so a failed switch is tried again.
  job->calibration_result = std::move(calibration_set);
  return answer_calibration_set(job, size, data, size_ret);
}

} // namespace orvik
