#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/service_documents.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

constexpr std::uint64_t longest_poll_interval_seconds = 60;

bool is_final(std::int32_t status) {
  return status == QDMI_JOB_STATUS_DONE || status == QDMI_JOB_STATUS_CANCELED ||
         status == QDMI_JOB_STATUS_FAILED;
}

API_ENDPOINT status_endpoint(ORVIK_QDMI_Device_Job job) {
  return job->program_format == QDMI_PROGRAM_FORMAT_CALIBRATION
             ? API_ENDPOINT::CALIBRATION_RUN_STATUS
             : API_ENDPOINT::JOB_STATUS;
}

int check(ORVIK_QDMI_Device_Job job, QDMI_Job_Status *status) {
  if (job == nullptr || status == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  if (job->id.empty() || job->status == QDMI_JOB_STATUS_DONE ||
      job->status == QDMI_JOB_STATUS_CANCELED) {
    *status = static_cast<QDMI_Job_Status>(job->status);
    return QDMI_SUCCESS;
  }
  auto &logger = Logger::instance();
  logger.debug("Checking status for job with ID: " + job->id);
  std::string response;
  // A failed request says nothing about the job: it keeps its status and is asked again.
  if (jobs::service_get(job, jobs::job_url(job, status_endpoint(job), job->id), response) != 0) {
    return QDMI_ERROR_FATAL;
  }
  std::string native;
  const auto mapped = read_status_answer(response, native);
  if (!mapped) {
    return QDMI_ERROR_FATAL;
  }
  job->status = *mapped;
  *status = static_cast<QDMI_Job_Status>(*mapped);
  logger.debug("Job status: " + std::to_string(*mapped) + " (native status: " + native + ")");
  return QDMI_SUCCESS;
}

// Polls through the exported check so each poll is contained on its own.
// Returns 0 once final, the check's code on failure, nullopt to keep polling.
std::optional<int> poll_once(ORVIK_QDMI_Device_Job job) {
  QDMI_Job_Status status{};
  const int result = ORVIK_QDMI_device_job_check(job, &status);
  if (result != QDMI_SUCCESS) {
    return result;
  }
  if (is_final(job->status)) {
    Logger::instance().info("Job " + bounded(job->id) + " completed with status " +
                            std::to_string(job->status));
    return QDMI_SUCCESS;
  }
  return std::nullopt;
}

int wait(ORVIK_QDMI_Device_Job job, std::size_t timeout) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  if (job->id.empty()) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  auto &logger = Logger::instance();
  logger.info("Waiting for job " + bounded(job->id) + " to complete");
  std::uint64_t interval = 1;
  const auto next_interval = [&interval] {
    sleep_seconds(interval);
    interval = std::min<std::uint64_t>(interval * 2, longest_poll_interval_seconds);
  };
  if (timeout == 0) {
    if (is_final(job->status)) {
      return QDMI_SUCCESS;
    }
    for (;;) {
      if (const auto outcome = poll_once(job)) {
        return *outcome;
      }
      next_interval();
    }
  }
  const auto start = monotonic_now();
  for (;;) {
    const auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now() - start).count();
    const auto elapsed_s = static_cast<std::uint64_t>(static_cast<double>(elapsed_ns) / 1e9);
    if (elapsed_s >= timeout) {
      logger.error("Job " + bounded(job->id) + " timed out");
      return QDMI_ERROR_TIMEOUT;
    }
    if (const auto outcome = poll_once(job)) {
      return *outcome;
    }
    next_interval();
  }
}

} // namespace

std::optional<std::int32_t> map_native_status(const std::string &name) {
  static const std::pair<const char *, std::int32_t> table[] = {
      {"received", QDMI_JOB_STATUS_SUBMITTED},
      {"queued", QDMI_JOB_STATUS_QUEUED},
      {"waiting", QDMI_JOB_STATUS_QUEUED},
      {"validation_started", QDMI_JOB_STATUS_RUNNING},
      {"validation_ended", QDMI_JOB_STATUS_RUNNING},
      {"fetch_calibration_started", QDMI_JOB_STATUS_RUNNING},
      {"fetch_calibration_ended", QDMI_JOB_STATUS_RUNNING},
      {"compilation_started", QDMI_JOB_STATUS_RUNNING},
      {"compilation_ended", QDMI_JOB_STATUS_RUNNING},
      {"save_sweep_metadata_started", QDMI_JOB_STATUS_RUNNING},
      {"save_sweep_metadata_ended", QDMI_JOB_STATUS_RUNNING},
      {"pending execution", QDMI_JOB_STATUS_RUNNING},
      {"pending_execution", QDMI_JOB_STATUS_RUNNING},
      {"execution_started", QDMI_JOB_STATUS_RUNNING},
      {"execution_ended", QDMI_JOB_STATUS_RUNNING},
      {"post_processing_pending", QDMI_JOB_STATUS_RUNNING},
      {"post_processing_started", QDMI_JOB_STATUS_RUNNING},
      {"post_processing_ended", QDMI_JOB_STATUS_RUNNING},
      {"running", QDMI_JOB_STATUS_RUNNING},
      {"processing", QDMI_JOB_STATUS_RUNNING},
      {"accepted", QDMI_JOB_STATUS_RUNNING},
      {"pending compilation", QDMI_JOB_STATUS_RUNNING},
      {"compiled", QDMI_JOB_STATUS_RUNNING},
      {"ready", QDMI_JOB_STATUS_DONE},
      {"completed", QDMI_JOB_STATUS_DONE},
      {"aborted", QDMI_JOB_STATUS_CANCELED},
      {"cancelled", QDMI_JOB_STATUS_CANCELED},
      {"failed", QDMI_JOB_STATUS_FAILED},
  };
  for (const auto &[native, status] : table) {
    if (name == native) {
      return status;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_status_answer(const std::string &response, std::string &native) {
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Job status response:\n", document);
  native = document.at("status").get<std::string>();
  const auto mapped = map_native_status(native);
  if (!mapped) {
    Logger::instance().error("Unknown job status: " + bounded(native));
  }
  return mapped;
}

} // namespace orvik

extern "C" {

int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job job, QDMI_Job_Status *status) {
  return orvik::detail::guarded(__func__, [&] { return orvik::check(job, status); });
}

int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job job, size_t timeout) {
  return orvik::detail::guarded(__func__, [&] { return orvik::wait(job, timeout); });
}

} // extern "C"
