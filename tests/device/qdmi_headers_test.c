/* A C host that has QDMI 1.3's own <qdmi/constants.h> (a stand-in on the include path) and
 * includes it first: orvik/qdmi_device.h adds only the library's names. */
#define ORVIK_QDMI_USE_QDMI_HEADERS
#include <qdmi/constants.h>

#include "orvik/qdmi_device.h"

_Static_assert(ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON == QDMI_PROGRAM_FORMAT_ORVIKJSON, "format 8");
_Static_assert(sizeof(QDMI_Program_Format) == 4, "QDMI's enumerations are 32-bit");

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  const char url[] = "http://127.0.0.1:1/";
  const double ratio = 0.5;
  if (ORVIK_QDMI_device_initialize() != QDMI_SUCCESS ||
      ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 1;
  if (ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                              sizeof url, url) != QDMI_SUCCESS)
    return 2;
  if (ORVIK_QDMI_device_job_set_parameter(
          NULL, ORVIK_QDMI_DEVICE_JOB_PARAMETER_MAX_CIRCUIT_DURATION_OVER_T2, sizeof ratio,
          &ratio) != QDMI_ERROR_INVALIDARGUMENT)
    return 3;
  ORVIK_QDMI_device_session_free(session);
  return ORVIK_QDMI_device_finalize() == QDMI_SUCCESS ? 0 : 4;
}
