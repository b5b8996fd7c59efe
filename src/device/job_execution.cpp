// The exported job functions that run on the service: submit, check, wait,
// cancel and results. Each hands over to the jobs layer inside the guard.
#include "device/boundary.hpp"
#include "jobs/jobs.hpp"

extern "C" {

int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job) {
  return orvik::detail::guarded(__func__, [&] { return orvik::submit_job(job); });
}

int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job job) {
  return orvik::detail::guarded(__func__, [&] { return orvik::cancel_job(job); });
}

int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job job, QDMI_Job_Status *status) {
  return orvik::detail::guarded(__func__, [&] { return orvik::check_job(job, status); });
}

int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job job, size_t timeout) {
  return orvik::detail::guarded(__func__, [&] { return orvik::wait_job(job, timeout); });
}

int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job, QDMI_Job_Result result,
                                      size_t size, void *data, size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return orvik::get_results(job, static_cast<std::int32_t>(result), size, data, size_ret);
  });
}

} // extern "C"
