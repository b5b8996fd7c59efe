/* A C host that has QDMI 1.4's own <qdmi/constants.h> (a stand-in on the include path) and
 * includes it first: orvik/qdmi14_device.h adds only the library's names. */
#define ORVIK_QDMI_USE_QDMI_HEADERS
#include <qdmi/constants.h>

#include "orvik/qdmi14_device.h"

_Static_assert(ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON == QDMI_PROGRAM_FORMAT_ORVIKJSON, "format 8");
_Static_assert(ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION == QDMI_PROGRAM_FORMAT_CUSTOM1, "custom 1");

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  const char url[] = "http://127.0.0.1:1/";
  const char *programs[] = {"{}"};
  const size_t sizes[] = {3};
  if (ORVIK_QDMI_device_initialize() != QDMI_SUCCESS ||
      ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 1;
  if (ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                              sizeof url, url) != QDMI_SUCCESS)
    return 2;
  if (ORVIK_QDMI_device_job_set_programs(NULL, ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON, 1, sizes,
                                         (const void *const *)programs) !=
      QDMI_ERROR_INVALIDARGUMENT)
    return 3;
  ORVIK_QDMI_device_session_free(session);
  return ORVIK_QDMI_device_finalize() == QDMI_SUCCESS ? 0 : 4;
}
