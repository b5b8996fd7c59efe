// Placeholder until session initialisation lands.
#include "orvik/http_client.hpp"

extern "C" int ORVIK_QDMI_device_session_init(ORVIK_QDMI_Device_Session session) {
  return session == nullptr ? QDMI_ERROR_INVALIDARGUMENT : QDMI_ERROR_NOTSUPPORTED;
}

int ORVIK_QDMI_device_session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                                    std::unique_ptr<orvik::IHttpClient>) {
  return session == nullptr ? QDMI_ERROR_INVALIDARGUMENT : QDMI_ERROR_NOTSUPPORTED;
}
