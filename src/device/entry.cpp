/*
 * Defines the device's initialize and finalize calls, which only return success.
 */
#include "orvik/qdmi_device.h"

extern "C" {

int ORVIK_QDMI_device_initialize(void) {
  return QDMI_SUCCESS;
}

int ORVIK_QDMI_device_finalize(void) {
  return QDMI_SUCCESS;
}

} // extern "C"
