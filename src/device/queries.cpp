// Placeholder until the device model lands.
#include "orvik/qdmi_device.h"

extern "C" {

// The one argument looked at is the session, and neither the buffer nor the reported size is
// written, so a caller must go by the return code before using either.
int ORVIK_QDMI_device_session_query_device_property(ORVIK_QDMI_Device_Session session,
                                                    QDMI_Device_Property, size_t, void *,
                                                    size_t *) {
  return session == nullptr ? QDMI_ERROR_INVALIDARGUMENT : QDMI_ERROR_NOTSUPPORTED;
}

// The site handle is not looked at, so a null or foreign one gives NOTSUPPORTED as well.
int ORVIK_QDMI_device_session_query_site_property(ORVIK_QDMI_Device_Session session,
                                                  ORVIK_QDMI_Site, QDMI_Site_Property, size_t,
                                                  void *, size_t *) {
  return session == nullptr ? QDMI_ERROR_INVALIDARGUMENT : QDMI_ERROR_NOTSUPPORTED;
}

// Sites, parameters and property number go unchecked: with a session, even an invalid combination
// gives NOTSUPPORTED.
int ORVIK_QDMI_device_session_query_operation_property(ORVIK_QDMI_Device_Session session,
                                                       ORVIK_QDMI_Operation, size_t,
                                                       const ORVIK_QDMI_Site *, size_t,
                                                       const double *, QDMI_Operation_Property,
                                                       size_t, void *, size_t *) {
  return session == nullptr ? QDMI_ERROR_INVALIDARGUMENT : QDMI_ERROR_NOTSUPPORTED;
}

} // extern "C"
