/*
 * Brings a job's stored state up to date from the service, once for a check or repeatedly for a
 * wait. A wait runs check_job through poll_once; check_job fetches the status document,
 * read_status_answer takes the native word out of it and map_native_status turns that word into a
 * job state. These steps share the job record's status, which is written only after an answer was
 * understood and which decides whether a wait goes on. Without an ID a check just reports the
 * stored status, while a wait is refused.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/failure_report.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/service_documents.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

// Cap on the doubling pause between polls: the pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds,
// because min(64, 60) is 60.
constexpr std::uint64_t longest_poll_interval_seconds = 60;

bool is_final(std::int32_t status) {
  return status == orvik::job_state::done || status == orvik::job_state::canceled ||
         status == orvik::job_state::failed;
}

API_ENDPOINT status_endpoint(ORVIK_QDMI_Device_Job job) {
  return job->kind == JobKind::calibration ? API_ENDPOINT::CALIBRATION_RUN_STATUS
                                           : API_ENDPOINT::JOB_STATUS;
}

} // namespace

int check_job(ORVIK_QDMI_Device_Job job, std::int32_t *status) {
  if (job == nullptr || status == nullptr) {
    return orvik::code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return orvik::code::bad_state;
  }
  // Done and canceled are answered from the record without a request. Failed is not in this
  // shortcut, so checking a failed job that has an ID asks the service again.
  if (job->id.empty() || job->status == orvik::job_state::done ||
      job->status == orvik::job_state::canceled) {
    *status = job->status;
    return orvik::code::success;
  }
  auto &logger = Logger::instance();
  logger.debug("Checking status for job with ID: " + job->id);
  std::string response;
  // A failed request says nothing about the job: it keeps its status and is asked again.
  if (jobs::service_get(job, jobs::job_url(job, status_endpoint(job), job->id), response) != 0) {
    return orvik::code::fatal;
  }
  std::string native;
  // An answer that is not JSON or has no string "status" raises here, before the job or the
  // caller's status has been changed.
  const auto mapped = read_status_answer(response, native, job);
  if (!mapped) {
    return orvik::code::fatal;
  }
  // Must stay after read_status_answer, which compares the new state with the one still stored to
  // notice a job that has just failed.
  job->status = *mapped;
  *status = *mapped;
  logger.debug("Job status: " + std::to_string(*mapped) + " (native status: " + native + ")");
  return orvik::code::success;
}

namespace {

// Each poll is contained on its own, as a host's check would be.
// Returns 0 once final, the check's code on failure, nullopt to keep polling.
std::optional<int> poll_once(ORVIK_QDMI_Device_Job job) {
  std::int32_t status = 0;
  const int result =
      detail::guarded("ORVIK_QDMI_device_job_check", [&] { return check_job(job, &status); });
  if (result != orvik::code::success) {
    return result;
  }
  if (is_final(job->status)) {
    Logger::instance().info("Job " + bounded(job->id) + " completed with status " +
                            std::to_string(job->status));
    return orvik::code::success;
  }
  return std::nullopt;
}

} // namespace

// Success means only that the job reached a final state; a failed or canceled job also ends the
// wait with success, so callers must read the job's status to tell them apart.
int wait_job(ORVIK_QDMI_Device_Job job, std::size_t timeout) {
  if (job == nullptr) {
    return orvik::code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return orvik::code::bad_state;
  }
  if (job->id.empty()) {
    return orvik::code::invalid_argument;
  }
  auto &logger = Logger::instance();
  logger.info("Waiting for job " + bounded(job->id) + " to complete");
  std::uint64_t interval = 1;
  // Sleeps for the current interval first and doubles it afterwards, so the first pause is one
  // second.
  const auto next_interval = [&interval] {
    sleep_seconds(interval);
    interval = std::min<std::uint64_t>(interval * 2, longest_poll_interval_seconds);
  };
  // Zero means no time limit. A job already known to be final returns without a request, even one
  // that failed.
  if (timeout == 0) {
    if (is_final(job->status)) {
      return orvik::code::success;
    }
    for (;;) {
      if (const auto outcome = poll_once(job)) {
        return *outcome;
      }
      next_interval();
    }
  }
  const auto start = monotonic_now();
  // The limit is tested before each poll and a pause is not shortened to fit it. With a timeout of
  // 10 and instant answers, polls happen at 0, 1, 3 and 7 seconds; the next pause ends at 15,
  // where the wait times out without another poll.
  for (;;) {
    const auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_now() - start).count();
    // The cast drops the fraction, so 9.9 seconds count as 9 and do not yet reach a timeout of 10.
    const auto elapsed_s = static_cast<std::uint64_t>(static_cast<double>(elapsed_ns) / 1e9);
    if (elapsed_s >= timeout) {
      logger.error("Job " + bounded(job->id) + " timed out");
      return orvik::code::timeout;
    }
    // One check that fails ends the whole wait with that check's code; there is no retry.
    if (const auto outcome = poll_once(job)) {
      return *outcome;
    }
    next_interval();
  }
}

// Compares whole names, case included, so "Ready" is not "ready". An unlisted name gives nullopt
// rather than a guessed state, and check_job then fails without changing the job.
std::optional<std::int32_t> map_native_status(const std::string &name) {
  static const std::pair<const char *, std::int32_t> table[] = {
      {"received", orvik::job_state::submitted},
      {"queued", orvik::job_state::queued},
      {"waiting", orvik::job_state::queued},
      {"validation_started", orvik::job_state::running},
      {"validation_ended", orvik::job_state::running},
      {"fetch_calibration_started", orvik::job_state::running},
      {"fetch_calibration_ended", orvik::job_state::running},
      {"compilation_started", orvik::job_state::running},
      {"compilation_ended", orvik::job_state::running},
      {"save_sweep_metadata_started", orvik::job_state::running},
      {"save_sweep_metadata_ended", orvik::job_state::running},
      {"pending execution", orvik::job_state::running},
      {"pending_execution", orvik::job_state::running},
      {"execution_started", orvik::job_state::running},
      {"execution_ended", orvik::job_state::running},
      {"post_processing_pending", orvik::job_state::running},
      {"post_processing_started", orvik::job_state::running},
      {"post_processing_ended", orvik::job_state::running},
      {"running", orvik::job_state::running},
      {"processing", orvik::job_state::running},
      {"accepted", orvik::job_state::running},
      {"pending compilation", orvik::job_state::running},
      {"compiled", orvik::job_state::running},
      {"ready", orvik::job_state::done},
      {"completed", orvik::job_state::done},
      {"aborted", orvik::job_state::canceled},
      {"cancelled", orvik::job_state::canceled},
      {"failed", orvik::job_state::failed},
  };
  for (const auto &[native, status] : table) {
    if (name == native) {
      return status;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> read_status_answer(const std::string &response, std::string &native,
                                               ORVIK_QDMI_Device_Job job) {
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Job status response:\n", document);
  native = document.at("status").get<std::string>();
  const auto mapped = map_native_status(native);
  if (!mapped) {
    Logger::instance().error("Unknown job status: " + bounded(native));
  } else if (*mapped == job_state::failed && job->status != job_state::failed) {
    // Reported only on the change to failed, so repeated checks of a job already stored as failed
    // do not log the report again.
    jobs::log_job_failure(job->id, job->kind, document);
  }
  return mapped;
}

} // namespace orvik
