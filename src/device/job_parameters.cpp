#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace {

using QubitMapping = std::vector<std::pair<std::string, std::string>>;

constexpr std::int32_t max_circuit_duration_over_t2 =
    ORVIK_QDMI_DEVICE_JOB_PARAMETER_MAX_CIRCUIT_DURATION_OVER_T2;
constexpr std::int32_t num_active_reset_cycles =
    ORVIK_QDMI_DEVICE_JOB_PARAMETER_NUM_ACTIVE_RESET_CYCLES;
constexpr std::int32_t dd_strategy = ORVIK_QDMI_DEVICE_JOB_PARAMETER_DD_STRATEGY;

bool is_known(std::int32_t code) {
  return code < QDMI_DEVICE_JOB_PARAMETER_MAX || orvik::detail::is_custom_code(code) ||
         (code >= max_circuit_duration_over_t2 && code <= dd_strategy);
}

// Text up to its first NUL, but never past the `size` bytes the host vouched for.
std::string text_up_to_nul(std::size_t size, const void *value) {
  const auto *text = static_cast<const char *>(value);
  const auto *nul = static_cast<const char *>(std::memchr(text, '\0', size));
  return std::string(text, nul == nullptr ? size : static_cast<std::size_t>(nul - text));
}

template <typename T> std::optional<T> fixed_width_value(std::size_t size, const void *value) {
  if (size < sizeof(T)) {
    return std::nullopt;
  }
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

// "logical:physical" items separated by commas; one trailing comma is allowed.
std::optional<QubitMapping> parse_mapping(const std::string &text) {
  QubitMapping pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon >= end) {
      return std::nullopt;
    }
    pairs.emplace_back(text.substr(start, colon - start), text.substr(colon + 1, end - colon - 1));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return pairs;
}

bool set_word(std::string &field, const std::string &word,
              std::initializer_list<const char *> allowed) {
  for (const char *candidate : allowed) {
    if (word == candidate) {
      field = word;
      return true;
    }
  }
  return false;
}

int set_program_format(ORVIK_QDMI_Device_Job job, std::size_t size, const void *value) {
  const auto format = fixed_width_value<std::int32_t>(size, value);
  if (!format) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  const std::int32_t f = *format;
  if (f == QDMI_PROGRAM_FORMAT_QIRBASESTRING || f == QDMI_PROGRAM_FORMAT_ORVIKJSON ||
      (f == QDMI_PROGRAM_FORMAT_CALIBRATION && job->session->calibration_jobs_supported)) {
    job->program_format = f;
    return QDMI_SUCCESS;
  }
  // 9 (batch job) came with later QDMI releases: known, not offered.
  if (f <= QDMI_PROGRAM_FORMAT_BATCHJOB || orvik::detail::is_custom_code(f)) {
    return QDMI_ERROR_NOTSUPPORTED;
  }
  return QDMI_ERROR_INVALIDARGUMENT;
}

void set_program(ORVIK_QDMI_Device_Job job, std::size_t size, const void *value) {
  // One NUL beyond the host's bytes: submission reads the program as text.
  auto copy = std::make_unique<char[]>(size + 1);
  std::memcpy(copy.get(), value, size);
  copy[size] = '\0';
  job->program = std::move(copy);
  job->program_size = size;
}

int set_parameter(ORVIK_QDMI_Device_Job job, std::int32_t code, std::size_t size,
                  const void *value) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (orvik::job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  if ((value != nullptr && size == 0) || !is_known(code)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (job->status != QDMI_JOB_STATUS_CREATED) {
    orvik::Logger::instance().error("Setting job parameter in wrong state");
    return QDMI_ERROR_BADSTATE;
  }
  if (code < 0) {
    return QDMI_ERROR_NOTSUPPORTED;
  }
  if (value == nullptr) {
    return QDMI_SUCCESS;
  }
  bool accepted = true;
  switch (code) {
  case QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT:
    return set_program_format(job, size, value);
  case QDMI_DEVICE_JOB_PARAMETER_PROGRAM:
    set_program(job, size, value);
    break;
  case QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM: {
    const auto shots = fixed_width_value<std::uint64_t>(size, value);
    accepted = shots.has_value();
    job->shots = shots.value_or(job->shots);
    break;
  }
  case QDMI_DEVICE_JOB_PARAMETER_CUSTOM1:
    accepted = set_word(job->heralding_mode, text_up_to_nul(size, value), {"none", "zeros"});
    break;
  case QDMI_DEVICE_JOB_PARAMETER_CUSTOM2:
    accepted = set_word(job->move_validation_mode, text_up_to_nul(size, value),
                        {"strict", "allow_prx", "none"});
    break;
  case QDMI_DEVICE_JOB_PARAMETER_CUSTOM3:
    accepted = set_word(job->move_gate_frame_tracking_mode, text_up_to_nul(size, value),
                        {"full", "no_detuning_correction", "none"});
    break;
  case QDMI_DEVICE_JOB_PARAMETER_CUSTOM4:
    accepted = set_word(job->dd_mode, text_up_to_nul(size, value), {"disabled", "enabled"});
    break;
  case QDMI_DEVICE_JOB_PARAMETER_CUSTOM5: {
    auto mapping = parse_mapping(text_up_to_nul(size, value));
    accepted = mapping.has_value();
    if (accepted) {
      job->qubit_mapping = std::move(mapping);
    }
    break;
  }
  case max_circuit_duration_over_t2: {
    const auto ratio = fixed_width_value<double>(size, value);
    accepted = ratio.has_value();
    if (accepted) {
      job->max_circuit_duration_over_t2 = ratio;
    }
    break;
  }
  case num_active_reset_cycles: {
    const auto cycles = fixed_width_value<std::uint64_t>(size, value);
    accepted = cycles.has_value();
    if (accepted) {
      job->num_active_reset_cycles = cycles;
    }
    break;
  }
  case dd_strategy:
    job->dd_strategy = text_up_to_nul(size, value);
    break;
  default:
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  return accepted ? QDMI_SUCCESS : QDMI_ERROR_INVALIDARGUMENT;
}

} // namespace

extern "C" {

int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Parameter param,
                                        size_t size, const void *value) {
  return orvik::detail::guarded(
      __func__, [&] { return set_parameter(job, static_cast<std::int32_t>(param), size, value); });
}

} // extern "C"
