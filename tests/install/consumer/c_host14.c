/*
 * Allocates and frees a session from C, then expects a null job to be refused as an invalid
 * argument.
 */
#include <orvik/qdmi14_device.h>

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  if (ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 1;
  ORVIK_QDMI_device_session_free(session);
  return ORVIK_QDMI_device_job_get_results(NULL, 0, QDMI_JOB_RESULT_SHOTS, 0, NULL, NULL) ==
                 QDMI_ERROR_INVALIDARGUMENT
             ? 0
             : 2;
}
