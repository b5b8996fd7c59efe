/*
 * Stores the settings a host gives a job before submission. job_set_parameter runs set_parameter
 * inside guarded(); that function checks the handle, session, code and job status in turn, then
 * decodes the raw bytes by parameter. Numbers are copied at a fixed width, words are matched
 * against a list, and the mapping is parsed into pairs. A value that fails to decode gives -7 and
 * leaves the earlier setting in place.
 */
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace {

using QubitMapping = std::vector<std::pair<std::string, std::string>>;

constexpr std::int32_t max_circuit_duration_over_t2 =
    orvik::job_param::max_circuit_duration_over_t2;
constexpr std::int32_t num_active_reset_cycles = orvik::job_param::num_active_reset_cycles;
constexpr std::int32_t dd_strategy = orvik::job_param::dd_strategy;

// Known codes are those below 3, the custom range, and 1000000000 to 1000000002, so 3 or 999999994
// is unknown. Negative codes pass here too and are answered later with -9.
bool is_known(std::int32_t code) {
  return code < orvik::job_param::max || orvik::is_custom_code(code) ||
         (code >= max_circuit_duration_over_t2 && code <= dd_strategy);
}

// Text up to its first NUL, but never past the `size` bytes the host vouched for.
std::string text_up_to_nul(std::size_t size, const void *value) {
  // The search is bounded by size because the host may send text without a NUL: "abc" with size 3
  // and "abc" plus NUL with size 4 both give "abc".
  const auto *text = static_cast<const char *>(value);
  const auto *nul = static_cast<const char *>(std::memchr(text, '\0', size));
  return std::string(text, nul == nullptr ? size : static_cast<std::size_t>(nul - text));
}

template <typename T> std::optional<T> fixed_width_value(std::size_t size, const void *value) {
  // Too few bytes give nullopt; of a larger buffer only the first sizeof(T) bytes are read.
  if (size < sizeof(T)) {
    return std::nullopt;
  }
  T result;
  // Copying avoids reading through a typed pointer, since the host's buffer may not be aligned for
  // T.
  std::memcpy(&result, value, sizeof(T));
  return result;
}

// "logical:physical" items separated by commas; one trailing comma is allowed.
std::optional<QubitMapping> parse_mapping(const std::string &text) {
  // For "0:A,1:B," the first pass finds the comma at 3 and stores ("0", "A"). The second starts at
  // 4 and stores ("1", "B"), then start becomes 8, the text's size, and the loop ends. Empty text
  // gives an empty mapping, not a failure.
  QubitMapping pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    const std::size_t colon = text.find(':', start);
    // The colon search runs to the end of the text, so it may hit a later item: in "a,b:c" the
    // colon at 3 lies past the first item's end at 1, and the whole mapping is refused.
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

// The field changes only on an exact match, so a refused word keeps the previous choice.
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

// The job's kind follows its format: the version names the calibration format.
int set_program_format(ORVIK_QDMI_Device_Job job, std::size_t size, const void *value,
                       const orvik::InterfaceVersion &version) {
  const auto format = fixed_width_value<std::int32_t>(size, value);
  if (!format) {
    return orvik::code::invalid_argument;
  }
  const std::int32_t f = *format;
  // job->session can be read because set_parameter has already turned away jobs whose session is
  // gone.
  const bool calibration =
      f == version.calibration_format && job->session->calibration_jobs_supported;
  if (f == orvik::format::qir_base_string || f == orvik::format::json_circuit || calibration) {
    job->program_format = f;
    job->kind = calibration ? orvik::JobKind::calibration : orvik::JobKind::circuit;
    return orvik::code::success;
  }
  // 9 (batch job) came with later QDMI releases: known, not offered.
  if (f <= orvik::format::last_listed || orvik::is_custom_code(f)) {
    return orvik::code::not_supported;
  }
  return orvik::code::invalid_argument;
}

void set_program(ORVIK_QDMI_Device_Job job, std::size_t size, const void *value) {
  // Copies all size bytes, NULs included, and replaces any earlier program. The count is set with
  // the list, since other functions test program_count rather than the list.
  job->programs.assign(1, std::string(static_cast<const char *>(value), size));
  job->program_count = 1;
}

// The order of the checks decides which code wins when several apply: a gone session comes before
// a bad code, and a retired code before a wrong job status.
int set_parameter(ORVIK_QDMI_Device_Job job, std::int32_t code, std::size_t size, const void *value,
                  const orvik::InterfaceVersion &version) {
  if (job == nullptr) {
    return orvik::code::invalid_argument;
  }
  if (orvik::job_session_gone(job)) {
    return orvik::code::bad_state;
  }
  if ((value != nullptr && size == 0) || !is_known(code)) {
    return orvik::code::invalid_argument;
  }
  // A retired number is never served, whatever the job's state.
  if (version.retired_job_parameters.contains(code)) {
    return orvik::code::not_supported;
  }
  // Parameters are open to change only while the job is in the created state.
  if (job->status != orvik::job_state::created) {
    orvik::Logger::instance().error("Setting job parameter in wrong state");
    return orvik::code::bad_state;
  }
  if (code < 0) {
    return orvik::code::not_supported;
  }
  // A null value asks whether the parameter is known: the answer is success and nothing is stored.
  if (value == nullptr) {
    return orvik::code::success;
  }
  bool accepted = true;
  switch (code) {
  case orvik::job_param::program_format:
    return set_program_format(job, size, value, version);
  case orvik::job_param::program:
    set_program(job, size, value);
    break;
  case orvik::job_param::shots_num: {
    const auto shots = fixed_width_value<std::uint64_t>(size, value);
    accepted = shots.has_value();
    // A value shorter than 8 bytes keeps the old shot count, and the call returns -7.
    job->shots = shots.value_or(job->shots);
    break;
  }
  case orvik::job_param::custom1:
    accepted = set_word(job->heralding_mode, text_up_to_nul(size, value), {"none", "zeros"});
    break;
  case orvik::job_param::custom2:
    accepted = set_word(job->move_validation_mode, text_up_to_nul(size, value),
                        {"strict", "allow_prx", "none"});
    break;
  case orvik::job_param::custom3:
    accepted = set_word(job->move_gate_frame_tracking_mode, text_up_to_nul(size, value),
                        {"full", "no_detuning_correction", "none"});
    break;
  case orvik::job_param::custom4:
    accepted = set_word(job->dd_mode, text_up_to_nul(size, value), {"disabled", "enabled"});
    break;
  case orvik::job_param::custom5: {
    auto mapping = parse_mapping(text_up_to_nul(size, value));
    accepted = mapping.has_value();
    // Stored only after the whole text has parsed, so a bad item cannot leave half a mapping.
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
    // Takes any text, unlike the word lists above.
    job->dd_strategy = text_up_to_nul(size, value);
    break;
  default:
    return orvik::code::invalid_argument;
  }
  return accepted ? orvik::code::success : orvik::code::invalid_argument;
}

} // namespace

int orvik::api::job_set_parameter(ORVIK_QDMI_Device_Job job, std::int32_t param, std::size_t size,
                                  const void *value, const InterfaceVersion &version) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_set_parameter",
                         [&] { return set_parameter(job, param, size, value, version); });
}
