#include <cstdint>
#include <vector>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"

namespace {

using orvik::detail::answer_array;
using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

int query_device(ORVIK_QDMI_Device_Session session, int prop, size_t size, void *value,
                 size_t *size_ret) {
  if (session == nullptr || (value != nullptr && size == 0)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  // 16 and 17 came with later QDMI releases: known, so drivers that probe them
  // get "not supported" instead of "invalid".
  if (prop > QDMI_DEVICE_PROPERTY_QUEUELENGTH && !orvik::detail::is_custom_code(prop)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (!session->initialization_started) {
    return QDMI_ERROR_BADSTATE;
  }
  switch (prop) {
  case QDMI_DEVICE_PROPERTY_NAME:
    if (!session->quantum_computer_alias) {
      return QDMI_ERROR_BADSTATE;
    }
    return answer_string(*session->quantum_computer_alias, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_VERSION:
    return answer_string("1.1.1", size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_STATUS:
    return answer_scalar(session->status, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_LIBRARYVERSION:
    return answer_string("1.3.0", size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_QUBITSNUM:
    return answer_scalar(static_cast<std::uint64_t>(session->sites.size()), size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_SITES:
    return answer_array(session->site_handles, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_OPERATIONS:
    return answer_array(session->calibration.operation_handles, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_COUPLINGMAP:
    return answer_array(session->coupling_map, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_PULSESUPPORT:
    return answer_scalar(std::int32_t{0}, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_DURATIONUNIT:
    return answer_string("us", size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_DURATIONSCALEFACTOR:
    return answer_scalar(1.0, size, value, size_ret);
  case QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS: {
    static const std::vector<std::int32_t> with_calibration{QDMI_PROGRAM_FORMAT_QIRBASESTRING,
                                                            QDMI_PROGRAM_FORMAT_ORVIKJSON,
                                                            QDMI_PROGRAM_FORMAT_CALIBRATION};
    static const std::vector<std::int32_t> circuits_only{QDMI_PROGRAM_FORMAT_QIRBASESTRING,
                                                         QDMI_PROGRAM_FORMAT_ORVIKJSON};
    return answer_array(session->calibration_jobs_supported ? with_calibration : circuits_only,
                        size, value, size_ret);
  }
  default:
    return QDMI_ERROR_NOTSUPPORTED;
  }
}

} // namespace

extern "C" int ORVIK_QDMI_device_session_query_device_property(ORVIK_QDMI_Device_Session session,
                                                               QDMI_Device_Property prop,
                                                               size_t size, void *value,
                                                               size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return query_device(session, static_cast<int>(prop), size, value, size_ret);
  });
}
