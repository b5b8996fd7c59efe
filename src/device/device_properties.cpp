/*
 * Answers one device property per call, from the session record, from the caller's
 * InterfaceVersion table or from constants. The exported function runs query_device inside
 * guarded(), so an exception becomes a status code. query_device checks the arguments, then the
 * session's state, then the retired numbers, and only then picks the value and hands it to an
 * answer helper with the caller's buffer.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"

namespace {

using orvik::detail::answer_array;
using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

int query_device(ORVIK_QDMI_Device_Session session, std::int32_t prop, size_t size, void *value,
                 size_t *size_ret, const orvik::InterfaceVersion &version) {
  // A null value passes with any size, so a caller can leave the buffer out; a buffer of zero
  // bytes is refused.
  if (session == nullptr || (value != nullptr && size == 0)) {
    return orvik::code::invalid_argument;
  }
  // The version's own numbers up to its maximum are known: drivers that probe
  // one this library does not serve get "not supported" instead of "invalid".
  if (prop >= version.device_property_max && !orvik::is_custom_code(prop)) {
    return orvik::code::invalid_argument;
  }
  // Started is enough here, while create_job also demands completed. Coming after the number
  // check, an unknown property gives -7 even on a session that was never initialized.
  if (!session->initialization_started) {
    return orvik::code::bad_state;
  }
  // Checked before the switch, so a version can retire a number that still has a case below.
  if (version.retired_device_properties.contains(prop)) {
    return orvik::code::not_supported;
  }
  switch (prop) {
  case orvik::device_prop::name:
    if (!session->quantum_computer_alias) {
      return orvik::code::bad_state;
    }
    return answer_string(*session->quantum_computer_alias, size, value, size_ret);
  case orvik::device_prop::version:
    return answer_string("1.1.1", size, value, size_ret);
  case orvik::device_prop::status:
    return answer_scalar(session->status, size, value, size_ret);
  case orvik::device_prop::library_version:
    return answer_string(std::string(version.library_version), size, value, size_ret);
  case orvik::device_prop::qubits_num:
    // The cast fixes the answer at 64 bits, whatever the width of size_t.
    return answer_scalar(static_cast<std::uint64_t>(session->sites.size()), size, value, size_ret);
  case orvik::device_prop::sites:
    return answer_array(session->site_handles, size, value, size_ret);
  case orvik::device_prop::operations:
    return answer_array(session->calibration.operation_handles, size, value, size_ret);
  case orvik::device_prop::coupling_map:
    return answer_array(session->coupling_map, size, value, size_ret);
  case orvik::device_prop::pulse_support:
    return answer_scalar(std::int32_t{0}, size, value, size_ret);
  case orvik::device_prop::duration_unit:
    return answer_string("us", size, value, size_ret);
  case orvik::device_prop::duration_scale_factor:
    return answer_scalar(1.0, size, value, size_ret);
  case orvik::device_prop::supported_program_formats: {
    // Lists formats 2 and 8, plus the version's calibration format when the session supports such
    // jobs. The job setters accept the same set, so the two must change together.
    std::vector<std::int32_t> formats{orvik::format::qir_base_string, orvik::format::json_circuit};
    if (session->calibration_jobs_supported) {
      formats.push_back(version.calibration_format);
    }
    return answer_array(formats, size, value, size_ret);
  }
  default:
    return orvik::code::not_supported;
  }
}

} // namespace

int orvik::api::query_device_property(ORVIK_QDMI_Device_Session session, std::int32_t prop,
                                      std::size_t size, void *value, std::size_t *size_ret,
                                      const InterfaceVersion &version) noexcept {
  const detail::ReadSubject subject("device property", prop);
  return detail::guarded("ORVIK_QDMI_device_session_query_device_property", [&] {
    return query_device(session, prop, size, value, size_ret, version);
  });
}
