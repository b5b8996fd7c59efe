#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/measurements_fetch.hpp"
#include "jobs/result_buffer.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

int answer_shots(ORVIK_QDMI_Device_Job job, const std::vector<std::string> &shots, std::size_t size,
                 void *data, std::size_t *size_ret) {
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

bool is_measurement(std::int32_t selector) {
  return selector == result_kind::shots || selector == result_kind::hist_keys ||
         selector == result_kind::hist_values;
}

// Measurements belong to circuit jobs, a new calibration set to calibration
// runs; asking the other service for them would name a job it cannot have.
bool kind_has_result(ORVIK_QDMI_Device_Job job, std::int32_t selector) {
  const bool calibration = job->kind == JobKind::calibration;
  if (is_measurement(selector)) {
    return !calibration;
  }
  return selector == result_kind::custom1 ? calibration : true;
}

bool is_known_result(std::int32_t selector) {
  return selector < result_kind::max || is_custom_code(selector);
}

bool is_served_result(std::int32_t selector) {
  return is_measurement(selector) || selector == result_kind::custom1;
}

// Single-program order: a kind the job cannot have once it is done, then the state, then
// whether the selector names anything at all.
std::optional<int> refusal_of_single_program(ORVIK_QDMI_Device_Job job, std::int32_t selector,
                                             const InterfaceVersion &version) {
  const bool done = job->status == job_state::done;
  if (done && !kind_has_result(job, selector)) {
    return code::not_supported;
  }
  if (is_served_result(selector)) {
    return done ? std::nullopt : std::optional<int>(version.results_not_ready);
  }
  return is_known_result(selector) ? code::not_supported : code::invalid_argument;
}

// Program-list order: the selector's validity, the list, the index, what is served, the state.
std::optional<int> refusal_of_program(ORVIK_QDMI_Device_Job job, std::size_t program,
                                      std::int32_t selector, const InterfaceVersion &version) {
  if (!is_known_result(selector)) {
    return code::invalid_argument;
  }
  if (job->program_count == 0) {
    return code::bad_state;
  }
  if (program >= job->program_count) {
    return code::out_of_range;
  }
  if (!is_served_result(selector) || !kind_has_result(job, selector)) {
    return code::not_supported;
  }
  if (job->status != job_state::done) {
    return version.results_not_ready;
  }
  return std::nullopt;
}

// Object i holds program i's shots. Every object that reads well is kept; a program whose
// object does not, or an artifact that cannot be mapped, is fetched again by its next read.
bool adopt_program_shots(ORVIK_QDMI_Device_Job job, std::size_t program,
                         const jobs::Measurements &read) {
  auto &logger = Logger::instance();
  if (!read.is_array) {
    logger.error(*read.error);
    return false;
  }
  if (read.object_faults.size() != job->program_count) {
    logger.error("Expected " + std::to_string(job->program_count) +
                 " measurement objects for job " + bounded(job->id) + ", got " +
                 std::to_string(read.object_faults.size()));
    return false;
  }
  std::size_t next = 0; // the next object that read well
  for (std::size_t i = 0; i < read.object_faults.size(); ++i) {
    if (read.object_faults[i]) {
      continue;
    }
    const jobs::ObjectShots &object = read.objects[next++];
    if (!job->shots_known) {
      // A retrieved job learns its shot count from the first object that reads well.
      job->shots = object.count();
      job->shots_known = true;
    }
    if (!job->results[i].shots) {
      std::vector<std::string> shots;
      shots.reserve(object.count());
      for (std::size_t shot = 0; shot < object.count(); ++shot) {
        shots.emplace_back(object.shot(shot));
      }
      job->results[i].shots = std::move(shots);
    }
  }
  if (const auto &fault = read.object_faults[program]) {
    logger.error(*fault + " (program " + std::to_string(program) + ")");
    return false;
  }
  return true;
}

} // namespace

int get_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t selector,
                std::size_t size, void *data, std::size_t *size_ret,
                const InterfaceVersion &version) {
  if (job == nullptr) {
    return code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return code::bad_state;
  }
  if (data != nullptr && size == 0) {
    return code::invalid_argument;
  }
  const auto refusal = version.program_lists ? refusal_of_program(job, program, selector, version)
                                             : refusal_of_single_program(job, selector, version);
  if (refusal) {
    return *refusal;
  }
  // One set of results per program; a single-program job reads everything into the first.
  job->results.resize(std::max<std::size_t>(job->program_count, 1));
  switch (selector) {
  case result_kind::shots:
    return get_shot_results(job, program, size, data, size_ret, version);
  case result_kind::hist_keys:
  case result_kind::hist_values:
    return get_histogram_results(job, program, selector, size, data, size_ret, version);
  default:
    return get_calibration_result(job, size, data, size_ret);
  }
}

int get_shot_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::size_t size, void *data,
                     std::size_t *size_ret, const InterfaceVersion &version) {
  if (job->results[program].shots) {
    return answer_shots(job, *job->results[program].shots, size, data, size_ret);
  }
  auto &logger = Logger::instance();
  logger.info("Fetching shot measurements for job " + bounded(job->id));
  jobs::Measurements reading;
  const int fetched = jobs::fetch_measurements(job, version.program_lists, reading);
  if (fetched != code::success) {
    return fetched; // the job stays done: the next call fetches again
  }
  if (version.program_lists) {
    return adopt_program_shots(job, program, reading)
               ? answer_shots(job, *job->results[program].shots, size, data, size_ret)
               : code::fatal;
  }
  if (reading.error) {
    // Nothing half-built is kept: a later "done" must fetch again, not serve a fragment.
    logger.error(*reading.error);
    job->status = job_state::failed;
    return code::fatal;
  }
  std::vector<std::string> shots = reading.joined_shots();
  if (!job->shots_known) {
    // A retrieved job learns its shot count here; every object has the first one's.
    job->shots = shots.size();
    job->shots_known = true;
  }
  job->results.front().shots = std::move(shots);
  if (reading.is_empty_array) {
    logger.info("No shot measurements for job " + bounded(job->id));
  }
  return answer_shots(job, *job->results.front().shots, size, data, size_ret);
}

} // namespace orvik
