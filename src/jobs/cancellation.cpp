#include <string>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/logger.hpp"

namespace orvik {

int cancel_job(ORVIK_QDMI_Device_Job job) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  // Canceled and failed jobs are asked again: the service may not have heard us.
  if (job->status == QDMI_JOB_STATUS_DONE || job->id.empty()) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  auto &logger = Logger::instance();
  logger.info("Canceling job with ID: " + job->id);
  const auto endpoint = job->program_format == QDMI_PROGRAM_FORMAT_CALIBRATION
                            ? API_ENDPOINT::CALIBRATION_RUN_ABORT
                            : API_ENDPOINT::JOB_CANCEL;
  std::string response;
  if (jobs::service_post(job, jobs::job_url(job, endpoint, job->id), response, "", "") != 0) {
    // The job may have finished meanwhile: unknown is not failed.
    return QDMI_ERROR_FATAL;
  }
  job->status = QDMI_JOB_STATUS_CANCELED;
  logger.debug("Job cancellation response:\n" + response);
  logger.info("Job with ID: " + job->id + " canceled");
  return QDMI_SUCCESS;
}

} // namespace orvik
