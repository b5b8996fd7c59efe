/*
 * Creates, configures, initialises and frees sessions. The order is alloc, then the set-parameter
 * calls, one of the two init calls, and free at the end; once initialisation has started,
 * parameters are refused, even if it failed. The entry points are noexcept and run their bodies
 * through a guard under the C function's name. The session is a raw handle that the caller owns
 * between alloc and free.
 */
#include <cstdint>
#include <memory>
#include <utility>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/records.hpp"
#include "log/logger.hpp"
#include "model/session_init.hpp"

namespace {

// The first size - 1 bytes; the last byte given is the string's NUL.
std::string bytes_before_final_nul(std::size_t size, const void *value) {
  // For "abc" sent with its NUL, size is 4 and 3 bytes are kept. The last byte is dropped unread,
  // and a size of 0 would wrap around, so set_parameter refuses it first.
  return std::string(static_cast<const char *>(value), size - 1);
}

int set_parameter(ORVIK_QDMI_Device_Session session, std::int32_t code, std::size_t size,
                  const void *value) {
  if (session == nullptr) {
    return orvik::code::invalid_argument;
  }
  if (value != nullptr && size == 0) {
    return orvik::code::invalid_argument;
  }
  // Codes 0 to 6 and negatives are QDMI's own range; 6 (child device) was added
  // by later QDMI releases and is known but not served.
  const bool known = code <= orvik::session_param::child_device || orvik::is_custom_code(code);
  if (!known) {
    return orvik::code::invalid_argument;
  }
  // Only before initialisation: afterwards these two fall through to the state check and give
  // bad_state like the others.
  if ((code == orvik::session_param::custom4 || code == orvik::session_param::custom5) &&
      !session->initialization_started) {
    return orvik::code::not_supported;
  }
  if (session->initialization_started) {
    orvik::Logger::instance().error("Setting session parameter in wrong state");
    return orvik::code::bad_state;
  }
  switch (code) {
  case orvik::session_param::base_url:
    // A null value sets nothing but still gives success, so a caller can ask whether a parameter
    // is supported without changing it.
    if (value != nullptr) {
      session->base_url = bytes_before_final_nul(size, value);
    }
    return orvik::code::success;
  case orvik::session_param::token:
    if (value != nullptr) {
      session->token = bytes_before_final_nul(size, value);
    }
    return orvik::code::success;
  case orvik::session_param::auth_file:
    if (value != nullptr) {
      session->auth_file = bytes_before_final_nul(size, value);
    }
    return orvik::code::success;
  case orvik::session_param::custom1:
    if (value != nullptr) {
      session->quantum_computer_id = bytes_before_final_nul(size, value);
    }
    return orvik::code::success;
  case orvik::session_param::custom2:
    if (value != nullptr) {
      session->quantum_computer_alias = bytes_before_final_nul(size, value);
    }
    return orvik::code::success;
  // Known codes without a field here, such as child_device.
  default:
    return orvik::code::not_supported;
  }
}

} // namespace

namespace orvik::api {

// Ownership passes to the caller, who must give the handle back through session_free.
int session_alloc(ORVIK_QDMI_Device_Session *session) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_alloc", [&] {
    if (session == nullptr) {
      return code::invalid_argument;
    }
    *session = std::make_unique<ORVIK_QDMI_Device_Session_impl_d>().release();
    Logger::instance().info("Allocated new device session");
    return code::success;
  });
}

int session_set_parameter(ORVIK_QDMI_Device_Session session, std::int32_t param, std::size_t size,
                          const void *value) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_set_parameter",
                         [&] { return set_parameter(session, param, size, value); });
}

int session_init(ORVIK_QDMI_Device_Session session) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_init",
                         [&] { return initialise_session(session); });
}

int session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                  std::unique_ptr<IHttpClient> client) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_init_with_http_client",
                         [&] { return initialise_session(session, std::move(client)); });
}

// Deleting the session also drops `liveness`, by which jobs that outlive it notice; its site and
// operation handles are dead from here on.
void session_free(ORVIK_QDMI_Device_Session session) noexcept {
  detail::guarded_void("ORVIK_QDMI_device_session_free", [&] {
    if (session == nullptr) {
      return;
    }
    Logger::instance().info("Freeing device session");
    std::unique_ptr<ORVIK_QDMI_Device_Session_impl_d> owned(session);
  });
}

} // namespace orvik::api
