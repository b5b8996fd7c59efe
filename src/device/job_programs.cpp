// A job's program list: set as a whole, probed, and read back by index.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

bool is_valid_format(std::int32_t value) {
  return value <= format::last_listed || is_custom_code(value);
}

bool is_text_format(std::int32_t value, const InterfaceVersion &version) {
  return value == format::qasm2 || value == format::qasm3 || value == format::qir_base_string ||
         value == format::qir_adaptive_string || value == format::json_circuit ||
         value == version.calibration_format;
}

// The one decision of the setter and of its probe: 0 when the job would take that many
// programs of that format, -9 otherwise.
int takes(ORVIK_QDMI_Device_Job job, std::int32_t value, std::size_t count,
          const InterfaceVersion &version) {
  if (value == format::qir_base_string || value == format::json_circuit) {
    return code::success;
  }
  // A calibration run is one request.
  const bool calibration =
      value == version.calibration_format && job->session->calibration_jobs_supported && count == 1;
  return calibration ? code::success : code::not_supported;
}

// Non-empty bytes; a text program carries exactly one NUL, its last byte.
bool is_well_formed(std::int32_t value, std::size_t size, const void *program,
                    const InterfaceVersion &version) {
  if (program == nullptr || size == 0) {
    return false;
  }
  if (!is_text_format(value, version)) {
    return true;
  }
  const auto *bytes = static_cast<const char *>(program);
  return bytes[size - 1] == '\0' && std::memchr(bytes, '\0', size - 1) == nullptr;
}

int set_programs(ORVIK_QDMI_Device_Job job, std::int32_t value, std::size_t count,
                 const std::size_t *sizes, const void *const *programs,
                 const InterfaceVersion &version) {
  if (job == nullptr) {
    return code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return code::bad_state;
  }
  if (count == 0 || !is_valid_format(value)) {
    return code::invalid_argument;
  }
  if (job->status != job_state::created) {
    Logger::instance().error("Setting programs in wrong state");
    return code::bad_state;
  }
  if (programs == nullptr) {
    return takes(job, value, count, version);
  }
  if (sizes == nullptr) {
    return code::invalid_argument;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_well_formed(value, sizes[i], programs[i], version)) {
      return code::invalid_argument;
    }
  }
  const int taken = takes(job, value, count, version);
  if (taken != code::success) {
    return taken;
  }
  // Copied whole before anything changes, so a failed copy keeps the old list.
  std::vector<std::string> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    list.emplace_back(static_cast<const char *>(programs[i]), sizes[i]);
  }
  job->programs = std::move(list);
  job->program_count = count;
  job->program_format = value;
  job->kind = value == version.calibration_format ? JobKind::calibration : JobKind::circuit;
  return code::success;
}

// The checks every read by index starts with; nullopt when the index names a program.
std::optional<int> refusal_of_index(ORVIK_QDMI_Device_Job job, std::size_t index) {
  if (job == nullptr) {
    return code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return code::bad_state;
  }
  if (job->program_count == 0) {
    return code::bad_state;
  }
  if (index >= job->program_count) {
    return code::out_of_range;
  }
  return std::nullopt;
}

int get_program(ORVIK_QDMI_Device_Job job, std::size_t index, std::size_t size, void *data,
                std::size_t *size_ret) {
  if (job != nullptr && data != nullptr && size == 0) {
    return code::invalid_argument;
  }
  if (const auto refusal = refusal_of_index(job, index)) {
    return *refusal;
  }
  if (job->retrieved) {
    return code::not_supported; // the service gives no program back
  }
  const std::string &program = job->programs[index];
  return detail::answer_bytes(program.data(), program.size(), size, data, size_ret);
}

} // namespace

namespace api {

int job_set_programs(ORVIK_QDMI_Device_Job job, std::int32_t format, std::size_t count,
                     const std::size_t *sizes, const void *const *programs,
                     const InterfaceVersion &version) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_set_programs", [&] {
    return set_programs(job, format, count, sizes, programs, version);
  });
}

int job_get_program(ORVIK_QDMI_Device_Job job, std::size_t index, std::size_t size, void *data,
                    std::size_t *size_ret) noexcept {
  const detail::ReadSubject subject("program", static_cast<std::int64_t>(index));
  return detail::guarded("ORVIK_QDMI_device_job_get_program",
                         [&] { return get_program(job, index, size, data, size_ret); });
}

// The service reports one status for the whole job, never one per program.
int job_get_program_status(ORVIK_QDMI_Device_Job job, std::size_t index,
                           std::int32_t * /*status*/) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_get_program_status", [&] {
    return refusal_of_index(job, index).value_or(code::not_supported);
  });
}

} // namespace api
} // namespace orvik
