#include <string>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace orvik {

int cancel_job(ORVIK_QDMI_Device_Job job) {
  if (job == nullptr) {
    return orvik::code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return orvik::code::bad_state;
  }
  // Canceled and failed jobs are asked again: the service may not have heard us.
  if (job->status == orvik::job_state::done || job->id.empty()) {
    return orvik::code::invalid_argument;
  }
  auto &logger = Logger::instance();
  logger.info("Canceling job with ID: " + bounded(job->id));
  const auto endpoint = job->kind == JobKind::calibration ? API_ENDPOINT::CALIBRATION_RUN_ABORT
                                                          : API_ENDPOINT::JOB_CANCEL;
  std::string response;
  if (jobs::service_post(job, jobs::job_url(job, endpoint, job->id), response, "", "") != 0) {
    // The job may have finished meanwhile: unknown is not failed.
    return orvik::code::fatal;
  }
  job->status = orvik::job_state::canceled;
  logger.debug("Job cancellation response:\n" + response);
  logger.info("Job with ID: " + bounded(job->id) + " canceled");
  return orvik::code::success;
}

} // namespace orvik
