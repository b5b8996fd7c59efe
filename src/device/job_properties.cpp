/*
 * Reads a job's own properties back from its record, without calling the jobs layer to run
 * anything. job_query_property wraps query_property in guarded(). That function settles null
 * handles, gone sessions, bad buffers and unknown or retired codes before its switch, so the
 * helpers it calls can rely on a live job.
 */
#include <cstdint>
#include <string>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"

namespace {

using orvik::detail::answer_bytes;
using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

// The host's bytes exactly; no program is a value of size 0.
int write_program(ORVIK_QDMI_Device_Job job, std::size_t size, void *data, std::size_t *size_ret) {
  // Only the first program is given here; job_get_program reads the others by index. The empty
  // test must come first, as front() on an empty vector is undefined.
  if (job->programs.empty()) {
    return answer_bytes(nullptr, 0, size, data, size_ret);
  }
  const std::string &program = job->programs.front();
  return answer_bytes(program.data(), program.size(), size, data, size_ret);
}

// A program list's format exists once a list is set; a retrieved circuit job's is unknown,
// as formats 2 and 8 run alike on the service.
int write_format(ORVIK_QDMI_Device_Job job, std::size_t size, void *data, std::size_t *size_ret,
                 const orvik::InterfaceVersion &version) {
  // Without program lists both tests are skipped, so the stored format is answered even before a
  // program is set.
  if (version.program_lists && job->program_count == 0) {
    return orvik::code::bad_state;
  }
  if (version.program_lists && job->retrieved && job->kind == orvik::JobKind::circuit) {
    return orvik::code::not_supported;
  }
  return answer_scalar(job->program_format, size, data, size_ret);
}

int query_property(ORVIK_QDMI_Device_Job job, std::int32_t code, std::size_t size, void *data,
                   std::size_t *size_ret, const orvik::InterfaceVersion &version) {
  if (job == nullptr) {
    return orvik::code::invalid_argument;
  }
  // Precedes the buffer and code checks, so a job whose session is gone answers -10 to every
  // property.
  if (orvik::job_session_gone(job)) {
    return orvik::code::bad_state;
  }
  if (data != nullptr && size == 0) {
    return orvik::code::invalid_argument;
  }
  // Numbers below the version's maximum are known even where they are not served.
  if (code >= version.job_property_max && !orvik::is_custom_code(code)) {
    return orvik::code::invalid_argument;
  }
  // Retired numbers are caught before the switch, so they give -9 even when a case exists for
  // them.
  if (version.retired_job_properties.contains(code)) {
    return orvik::code::not_supported;
  }
  switch (code) {
  case orvik::job_prop::id:
    return answer_string(job->id, size, data, size_ret);
  case orvik::job_prop::program_format:
    return write_format(job, size, data, size_ret, version);
  case orvik::job_prop::program:
    return write_program(job, size, data, size_ret);
  case orvik::job_prop::shots_num:
    return answer_scalar(job->shots, size, data, size_ret);
  case orvik::job_prop::programs_num:
    // A count of zero means that no program has been set, which is reported as a state error
    // rather than as the number 0.
    if (job->program_count == 0) {
      return orvik::code::bad_state;
    }
    return answer_scalar(job->program_count, size, data, size_ret);
  // Known codes without a case end here, such as queue_position, the custom codes and negative
  // numbers.
  default:
    return orvik::code::not_supported;
  }
}

} // namespace

int orvik::api::job_query_property(ORVIK_QDMI_Device_Job job, std::int32_t prop, std::size_t size,
                                   void *value, std::size_t *size_ret,
                                   const InterfaceVersion &version) noexcept {
  // Declared outside the guarded body, so it stays alive until the whole read has returned.
  const detail::ReadSubject subject("job property", prop);
  return detail::guarded("ORVIK_QDMI_device_job_query_property",
                         [&] { return query_property(job, prop, size, value, size_ret, version); });
}
