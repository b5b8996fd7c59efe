// Entry points of the job functions that run on the service: the jobs layer does the work.
#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/read_subject.hpp"
#include "jobs/jobs.hpp"

namespace orvik::api {

// The version table goes along because the code for a job that is not ready to submit,
// submit_refused, differs between the versions.
int job_submit(ORVIK_QDMI_Device_Job job, const InterfaceVersion &version) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_submit", [&] { return submit_job(job, version); });
}

int job_cancel(ORVIK_QDMI_Device_Job job) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_cancel", [&] { return cancel_job(job); });
}

// The string is the exported function's name, which guarded() puts in the log line when an
// exception is contained.
int job_check(ORVIK_QDMI_Device_Job job, std::int32_t *status) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_check", [&] { return check_job(job, status); });
}

int job_wait(ORVIK_QDMI_Device_Job job, std::size_t timeout) noexcept {
  return detail::guarded("ORVIK_QDMI_device_job_wait", [&] { return wait_job(job, timeout); });
}

int job_get_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t result,
                    std::size_t size, void *data, std::size_t *size_ret,
                    const InterfaceVersion &version) noexcept {
  // The subject carries a program index only where results are read per program; otherwise it gets
  // nullopt. As a named local it outlives the guarded call below.
  const detail::ReadSubject subject("job result", result,
                                    version.program_lists ? std::optional<std::size_t>(program)
                                                          : std::nullopt);
  return detail::guarded("ORVIK_QDMI_device_job_get_results", [&] {
    return get_results(job, program, result, size, data, size_ret, version);
  });
}

} // namespace orvik::api
