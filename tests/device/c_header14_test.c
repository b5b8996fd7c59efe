/* Proves the QDMI 1.4 header is valid C and usable from a C host. */
#include "orvik/qdmi14_device.h"

/* The library's name for format 8 holds without QDMI's headers too. */
_Static_assert(ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON == QDMI_PROGRAM_FORMAT_ORVIKJSON, "format 8");

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  const char url[] = "http://127.0.0.1:1/";
  size_t size = 0;
  if (ORVIK_QDMI_device_initialize() != QDMI_SUCCESS)
    return 1;
  if (ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 2;
  if (ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                              sizeof url, url) != QDMI_SUCCESS)
    return 3;
  if (ORVIK_QDMI_device_job_set_programs(NULL, QDMI_PROGRAM_FORMAT_ORVIKJSON, 1, NULL, NULL) !=
      QDMI_ERROR_INVALIDARGUMENT)
    return 4;
  if (ORVIK_QDMI_device_job_get_results(NULL, 0, QDMI_JOB_RESULT_SHOTS, 0, NULL, &size) !=
      QDMI_ERROR_INVALIDARGUMENT)
    return 5;
  ORVIK_QDMI_device_session_free(session);
  return ORVIK_QDMI_device_finalize() == QDMI_SUCCESS ? 0 : 6;
}
