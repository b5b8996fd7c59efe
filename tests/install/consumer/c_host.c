/*
 * Allocates and frees one session from plain C, exiting with 1 if allocation fails.
 */
#include <orvik/qdmi_device.h>

int main(void) {
  ORVIK_QDMI_Device_Session session = NULL;
  if (ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS)
    return 1;
  ORVIK_QDMI_device_session_free(session);
  return 0;
}
