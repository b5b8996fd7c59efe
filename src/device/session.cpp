#include <cstdint>
#include <memory>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
#include "device/records.hpp"
#include "log/logger.hpp"

namespace {

// The first size - 1 bytes; the last byte given is the string's NUL.
std::string bytes_before_final_nul(std::size_t size, const void *value) {
  return std::string(static_cast<const char *>(value), size - 1);
}

int set_parameter(ORVIK_QDMI_Device_Session session, std::int32_t code, std::size_t size,
                  const void *value) {
  if (session == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (value != nullptr && size == 0) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  // Codes 0 to 6 and negatives are QDMI's own range; 6 (child device) was added
  // by later QDMI releases and is known but not served.
  const bool known =
      code <= QDMI_DEVICE_SESSION_PARAMETER_CHILDDEVICE || orvik::detail::is_custom_code(code);
  if (!known) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if ((code == QDMI_DEVICE_SESSION_PARAMETER_CUSTOM4 ||
       code == QDMI_DEVICE_SESSION_PARAMETER_CUSTOM5) &&
      !session->initialization_started) {
    return QDMI_ERROR_NOTSUPPORTED;
  }
  if (session->initialization_started) {
    orvik::Logger::instance().error("Setting session parameter in wrong state");
    return QDMI_ERROR_BADSTATE;
  }
  switch (code) {
  case QDMI_DEVICE_SESSION_PARAMETER_BASEURL:
    if (value != nullptr) {
      session->base_url = bytes_before_final_nul(size, value);
    }
    return QDMI_SUCCESS;
  case QDMI_DEVICE_SESSION_PARAMETER_TOKEN:
    if (value != nullptr) {
      session->token = bytes_before_final_nul(size, value);
    }
    return QDMI_SUCCESS;
  case QDMI_DEVICE_SESSION_PARAMETER_AUTHFILE:
    if (value != nullptr) {
      session->auth_file = bytes_before_final_nul(size, value);
    }
    return QDMI_SUCCESS;
  case QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1:
    if (value != nullptr) {
      session->quantum_computer_id = bytes_before_final_nul(size, value);
    }
    return QDMI_SUCCESS;
  case QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2:
    if (value != nullptr) {
      session->quantum_computer_alias = bytes_before_final_nul(size, value);
    }
    return QDMI_SUCCESS;
  default:
    return QDMI_ERROR_NOTSUPPORTED;
  }
}

} // namespace

extern "C" {

int ORVIK_QDMI_device_session_alloc(ORVIK_QDMI_Device_Session *session) {
  return orvik::detail::guarded(__func__, [&] {
    if (session == nullptr) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    *session = std::make_unique<ORVIK_QDMI_Device_Session_impl_d>().release();
    orvik::Logger::instance().info("Allocated new device session");
    return QDMI_SUCCESS;
  });
}

int ORVIK_QDMI_device_session_set_parameter(ORVIK_QDMI_Device_Session session,
                                            QDMI_Device_Session_Parameter param, size_t size,
                                            const void *value) {
  return orvik::detail::guarded(__func__, [&] {
    return set_parameter(session, static_cast<std::int32_t>(param), size, value);
  });
}

void ORVIK_QDMI_device_session_free(ORVIK_QDMI_Device_Session session) {
  orvik::detail::guarded_void(__func__, [&] {
    if (session == nullptr) {
      return;
    }
    orvik::Logger::instance().info("Freeing device session");
    std::unique_ptr<ORVIK_QDMI_Device_Session_impl_d> owned(session);
  });
}

} // extern "C"
