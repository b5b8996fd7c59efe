// The QDMI 1.4 face: the functions whose parameters or numbers differ from
// QDMI 1.3, and the three that 1.4 adds, each one call into the core with
// this version's table.
#include "device/api.hpp"
#include "orvik/qdmi14_device.h"

namespace {

// The entries are positional, in the order the 1.3 table labels. Unlike there, the three lists
// name numbers that 1.4 retired, a job takes its programs through set_programs and not through its
// parameters, and a job not ready to submit or not done answers BADSTATE instead of
// INVALIDARGUMENT.
const orvik::InterfaceVersion qdmi14{
    "1.4.0",
    QDMI_DEVICE_PROPERTY_MAX,
    QDMI_DEVICE_JOB_PROPERTY_MAX,
    {8, 9},                                // needs calibration, pulse support
    {0, 1},                                // program format, program
    {2},                                   // program
    ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION, // no calibration format of its own
    true,
    QDMI_ERROR_BADSTATE,
    QDMI_ERROR_BADSTATE,
};

} // namespace

extern "C" {

int ORVIK_QDMI_device_session_query_device_property(ORVIK_QDMI_Device_Session session,
                                                    QDMI_Device_Property prop, size_t size,
                                                    void *value, size_t *size_ret) {
  return orvik::api::query_device_property(session, prop, size, value, size_ret, qdmi14);
}

int ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                        const char *id,
                                                        ORVIK_QDMI_Device_Job *job) {
  return orvik::api::retrieve_job(session, id, job, qdmi14);
}

int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Parameter param,
                                        size_t size, const void *value) {
  return orvik::api::job_set_parameter(job, param, size, value, qdmi14);
}

// Takes the place of job parameters 0 and 1, which the table lists as retired.
int ORVIK_QDMI_device_job_set_programs(ORVIK_QDMI_Device_Job job, QDMI_Program_Format format,
                                       size_t count, const size_t *sizes,
                                       const void *const *programs) {
  return orvik::api::job_set_programs(job, format, count, sizes, programs, qdmi14);
}

// No version table is passed here or for the program status: the 1.3 face has neither function, so
// the core has no difference to settle.
int ORVIK_QDMI_device_job_get_program(ORVIK_QDMI_Device_Job job, size_t index, size_t size,
                                      void *data, size_t *size_ret) {
  return orvik::api::job_get_program(job, index, size, data, size_ret);
}

int ORVIK_QDMI_device_job_get_program_status(ORVIK_QDMI_Device_Job job, size_t index,
                                             QDMI_Job_Status *status) {
  // The core sees the status as a std::int32_t, so QDMI_Job_Status has to be 32 bits wide for this
  // cast to hold.
  return orvik::api::job_get_program_status(job, index, reinterpret_cast<std::int32_t *>(status));
}

int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Property prop,
                                         size_t size, void *value, size_t *size_ret) {
  return orvik::api::job_query_property(job, prop, size, value, size_ret, qdmi14);
}

int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job) {
  return orvik::api::job_submit(job, qdmi14);
}

// C linkage keeps the parameter list out of the symbol name, and the 1.3 face has a function of
// this name without `program`, so a host has to be compiled against the header of the face it
// loads. The 1.3 face passes 0 for the index.
int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job, size_t program,
                                      QDMI_Job_Result result, size_t size, void *data,
                                      size_t *size_ret) {
  return orvik::api::job_get_results(job, program, result, size, data, size_ret, qdmi14);
}

} // extern "C"
