#include <string>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace {

int cancel(ORVIK_QDMI_Device_Job job) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (orvik::job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  // Canceled and failed jobs are asked again: the service may not have heard us.
  if (job->status == QDMI_JOB_STATUS_DONE || job->id.empty()) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  auto &logger = orvik::Logger::instance();
  logger.info("Canceling job with ID: " + orvik::bounded(job->id));
  const auto endpoint = job->program_format == QDMI_PROGRAM_FORMAT_CALIBRATION
                            ? orvik::API_ENDPOINT::CALIBRATION_RUN_ABORT
                            : orvik::API_ENDPOINT::JOB_CANCEL;
  std::string response;
  if (orvik::jobs::service_post(job, orvik::jobs::job_url(job, endpoint, job->id), response, "",
                                "") != 0) {
    // The job may have finished meanwhile: unknown is not failed.
    return QDMI_ERROR_FATAL;
  }
  job->status = QDMI_JOB_STATUS_CANCELED;
  logger.debug("Job cancellation response:\n" + response);
  logger.info("Job with ID: " + orvik::bounded(job->id) + " canceled");
  return QDMI_SUCCESS;
}

} // namespace

extern "C" {

int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job job) {
  return orvik::detail::guarded(__func__, [&] { return cancel(job); });
}

} // extern "C"
