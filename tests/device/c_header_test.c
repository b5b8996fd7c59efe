/* Proves the public header is valid C and usable from a C host. */
#include "orvik/qdmi_device.h"

/* The library's name for format 8 holds without QDMI's headers too. */
_Static_assert(ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON == QDMI_PROGRAM_FORMAT_ORVIKJSON, "format 8");

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  QDMI_Device_Session_Parameter param = QDMI_DEVICE_SESSION_PARAMETER_BASEURL;
  const char url[] = "http://127.0.0.1:1/";
  if (ORVIK_QDMI_device_initialize() != QDMI_SUCCESS)
    return 1;
  if (ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 2;
  if (ORVIK_QDMI_device_session_set_parameter(session, param, sizeof url, url) != QDMI_SUCCESS)
    return 3;
  if (ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_AUTHURL,
                                              sizeof url, url) != QDMI_ERROR_NOTSUPPORTED)
    return 4;
  ORVIK_QDMI_device_session_free(session);
  return ORVIK_QDMI_device_finalize() == QDMI_SUCCESS ? 0 : 5;
}
