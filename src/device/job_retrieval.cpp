#include "orvik/qdmi_device.h"

extern "C" {

// Jobs of an earlier process cannot be re-attached: the service's job IDs
// carry no program format, so the library could not tell which endpoints apply.
int ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                        const char *id,
                                                        ORVIK_QDMI_Device_Job *job) {
  if (session == nullptr || id == nullptr || job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  return QDMI_ERROR_NOTSUPPORTED;
}

} // extern "C"
