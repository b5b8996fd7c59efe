#include <cstdint>
#include <string>
#include <vector>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/measurements_fetch.hpp"
#include "jobs/result_buffer.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

int answer_shots(ORVIK_QDMI_Device_Job job, std::size_t size, void *data, std::size_t *size_ret) {
  const auto &shots = *job->shot_results;
  if (shots.empty()) {
    Logger::instance().info("No shot measurements for job " + bounded(job->id));
    return jobs::answer_result(1, size, data, size_ret, [](char *out) { *out = '\0'; });
  }
  // Every shot has the same length: one bit per measurement key.
  const std::size_t required = shots.size() * (shots.front().size() + 1);
  return jobs::answer_result(required, size, data, size_ret, [&shots](char *out) {
    for (const auto &shot : shots) {
      out = std::copy(shot.begin(), shot.end(), out);
      *out++ = ',';
    }
    out[-1] = '\0';
  });
}

// Measurements belong to circuit jobs, a new calibration set to calibration
// runs; asking the other service for them would name a job it cannot have.
bool kind_has_result(ORVIK_QDMI_Device_Job job, std::int32_t selector) {
  const bool calibration = job->program_format == QDMI_PROGRAM_FORMAT_CALIBRATION;
  switch (selector) {
  case QDMI_JOB_RESULT_SHOTS:
  case QDMI_JOB_RESULT_HIST_KEYS:
  case QDMI_JOB_RESULT_HIST_VALUES:
    return !calibration;
  case QDMI_JOB_RESULT_CUSTOM1:
    return calibration;
  default:
    return true;
  }
}

int get_results(ORVIK_QDMI_Device_Job job, std::int32_t selector, std::size_t size, void *data,
                std::size_t *size_ret) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  if (data != nullptr && size == 0) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  const bool done = job->status == QDMI_JOB_STATUS_DONE;
  if (done && !kind_has_result(job, selector)) {
    return QDMI_ERROR_NOTSUPPORTED;
  }
  switch (selector) {
  case QDMI_JOB_RESULT_SHOTS:
    return done ? get_shot_results(job, size, data, size_ret) : QDMI_ERROR_INVALIDARGUMENT;
  case QDMI_JOB_RESULT_HIST_KEYS:
  case QDMI_JOB_RESULT_HIST_VALUES:
    return done ? get_histogram_results(job, selector, size, data, size_ret)
                : QDMI_ERROR_INVALIDARGUMENT;
  case QDMI_JOB_RESULT_CUSTOM1:
    return done ? get_calibration_result(job, size, data, size_ret) : QDMI_ERROR_INVALIDARGUMENT;
  default:
    break;
  }
  const bool known = selector < QDMI_JOB_RESULT_MAX ||
                     (selector >= QDMI_JOB_RESULT_CUSTOM2 && selector <= QDMI_JOB_RESULT_CUSTOM5);
  return known ? QDMI_ERROR_NOTSUPPORTED : QDMI_ERROR_INVALIDARGUMENT;
}

} // namespace

int get_shot_results(ORVIK_QDMI_Device_Job job, std::size_t size, void *data,
                     std::size_t *size_ret) {
  if (job->shot_results) {
    return answer_shots(job, size, data, size_ret);
  }
  auto &logger = Logger::instance();
  logger.info("Fetching shot measurements for job " + bounded(job->id));
  jobs::Measurements reading;
  const int fetched = jobs::fetch_measurements(job, reading);
  if (fetched != QDMI_SUCCESS) {
    return fetched; // the job stays done: the next call fetches again
  }
  if (reading.error) {
    // Nothing half-built is kept: a later "done" must fetch again, not serve a fragment.
    logger.error(*reading.error);
    job->status = QDMI_JOB_STATUS_FAILED;
    return QDMI_ERROR_FATAL;
  }
  std::vector<std::string> shots = reading.joined_shots();
  if (!job->shots_known) {
    // A retrieved job learns its shot count here; every object has the first one's.
    job->shots = shots.size();
    job->shots_known = true;
  }
  job->shot_results = std::move(shots);
  if (reading.is_empty_array) {
    logger.info("No shot measurements for job " + bounded(job->id));
  }
  return answer_shots(job, size, data, size_ret);
}

} // namespace orvik

extern "C" {

int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job, QDMI_Job_Result result,
                                      size_t size, void *data, size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return orvik::get_results(job, static_cast<std::int32_t>(result), size, data, size_ret);
  });
}

} // extern "C"
