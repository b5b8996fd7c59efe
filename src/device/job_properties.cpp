#include <algorithm>
#include <cstdint>
#include <cstring>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"

namespace {

template <typename T>
int write_value(const T &value, std::size_t size, void *data, std::size_t *size_ret) {
  if (data != nullptr) {
    if (size < sizeof(T)) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    std::memcpy(data, &value, sizeof(T));
  }
  if (size_ret != nullptr) {
    *size_ret = sizeof(T);
  }
  return QDMI_SUCCESS;
}

int write_id(const std::string &id, std::size_t size, void *data, std::size_t *size_ret) {
  if (data != nullptr) {
    if (size < id.size() + 1) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    auto *out = static_cast<char *>(data);
    std::fill(std::copy(id.begin(), id.end(), out), out + size, '\0');
  }
  if (size_ret != nullptr) {
    *size_ret = id.size() + 1;
  }
  return QDMI_SUCCESS;
}

// The host's bytes exactly; no program is a value of size 0.
int write_program(ORVIK_QDMI_Device_Job job, std::size_t size, void *data, std::size_t *size_ret) {
  const std::size_t program_size = job->program ? job->program_size : 0;
  if (data != nullptr && program_size > 0) {
    if (size < program_size) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    std::memcpy(data, job->program.get(), program_size);
  }
  if (size_ret != nullptr) {
    *size_ret = program_size;
  }
  return QDMI_SUCCESS;
}

int query_property(ORVIK_QDMI_Device_Job job, std::int32_t code, std::size_t size, void *data,
                   std::size_t *size_ret) {
  if (job == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (orvik::job_session_gone(job)) {
    return QDMI_ERROR_BADSTATE;
  }
  if (data != nullptr && size == 0) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  // 4 (queue position) came with later QDMI releases: known, not served.
  if (code > QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM && code != QDMI_DEVICE_JOB_PROPERTY_CUSTOM1) {
    return orvik::detail::is_custom_code(code) || code == QDMI_DEVICE_JOB_PROPERTY_QUEUEPOSITION
               ? QDMI_ERROR_NOTSUPPORTED
               : QDMI_ERROR_INVALIDARGUMENT;
  }
  switch (code) {
  case QDMI_DEVICE_JOB_PROPERTY_ID:
    return write_id(job->id, size, data, size_ret);
  case QDMI_DEVICE_JOB_PROPERTY_PROGRAMFORMAT:
    return write_value(job->program_format, size, data, size_ret);
  case QDMI_DEVICE_JOB_PROPERTY_PROGRAM:
    return write_program(job, size, data, size_ret);
  case QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM:
    return write_value(job->shots, size, data, size_ret);
  default:
    return QDMI_ERROR_NOTSUPPORTED;
  }
}

} // namespace

extern "C" {

int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Property prop,
                                         size_t size, void *value, size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return query_property(job, static_cast<std::int32_t>(prop), size, value, size_ret);
  });
}

} // extern "C"
