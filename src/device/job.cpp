// Placeholder until jobs land.
#include "orvik/qdmi_device.h"

extern "C" {

// Null arguments give the invalid argument code and anything else gives not supported. *job is not
// written in either case, so callers must look at the return code before using it.
int ORVIK_QDMI_device_session_create_device_job(ORVIK_QDMI_Device_Session session,
                                                ORVIK_QDMI_Device_Job *job) {
  return session == nullptr || job == nullptr ? QDMI_ERROR_INVALIDARGUMENT
                                              : QDMI_ERROR_NOTSUPPORTED;
}
// The creation call above hands out no job, so the functions taking a job handle refuse it without
// looking at it.
int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Parameter, size_t,
                                        const void *) {
  return QDMI_ERROR_INVALIDARGUMENT;
}
int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Property, size_t,
                                         void *, size_t *) {
  return QDMI_ERROR_INVALIDARGUMENT;
}
// No job is allocated in these functions, so there is nothing to release.
void ORVIK_QDMI_device_job_free(ORVIK_QDMI_Device_Job) {}
int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job) { return QDMI_ERROR_INVALIDARGUMENT; }
int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job) { return QDMI_ERROR_INVALIDARGUMENT; }
// The status object stays as the caller left it.
int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job, QDMI_Job_Status *) {
  return QDMI_ERROR_INVALIDARGUMENT;
}
int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job, size_t) {
  return QDMI_ERROR_INVALIDARGUMENT;
}
int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job, QDMI_Job_Result, size_t, void *,
                                      size_t *) {
  return QDMI_ERROR_INVALIDARGUMENT;
}

} // extern "C"
