// The QDMI 1.3 face: the functions whose parameters or numbers differ from
// QDMI 1.4, each one call into the core with this version's table.
#include "device/api.hpp"
#include "orvik/qdmi_device.h"

namespace {

const orvik::InterfaceVersion qdmi13{
    "1.3.0",                         // library version
    QDMI_DEVICE_PROPERTY_MAX,        // 16 and 17 came later: known, not served
    QDMI_DEVICE_JOB_PROPERTY_MAX,    // 4 likewise
    {},                              // no retired device properties,
    {},                              // job parameters
    {},                              // or job properties
    QDMI_PROGRAM_FORMAT_CALIBRATION, // calibration runs
    false,                           // one program, set through the job parameters
    QDMI_ERROR_INVALIDARGUMENT,      // a job not ready to submit
    QDMI_ERROR_INVALIDARGUMENT,      // results of a job not done
};

} // namespace

extern "C" {

int ORVIK_QDMI_device_session_query_device_property(ORVIK_QDMI_Device_Session session,
                                                    QDMI_Device_Property prop, size_t size,
                                                    void *value, size_t *size_ret) {
  return orvik::api::query_device_property(session, prop, size, value, size_ret, qdmi13);
}

int ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                        const char *id,
                                                        ORVIK_QDMI_Device_Job *job) {
  return orvik::api::retrieve_job(session, id, job, qdmi13);
}

int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Parameter param,
                                        size_t size, const void *value) {
  return orvik::api::job_set_parameter(job, param, size, value, qdmi13);
}

int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Property prop,
                                         size_t size, void *value, size_t *size_ret) {
  return orvik::api::job_query_property(job, prop, size, value, size_ret, qdmi13);
}

int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job) {
  return orvik::api::job_submit(job, qdmi13);
}

int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job, QDMI_Job_Result result,
                                      size_t size, void *data, size_t *size_ret) {
  return orvik::api::job_get_results(job, 0, result, size, data, size_ret, qdmi13);
}

} // extern "C"
