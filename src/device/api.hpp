// The core's entry points: one per QDMI function of either face, each running
// its body inside the boundary guard, so nothing escapes. The faces translate
// their header's types to these 32-bit codes and call nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/interface_version.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_handles.h"

namespace orvik::api {

// As with every function here, noexcept means an exception leaving the body would end the process
// through std::terminate, so failures have to become status codes inside.
int session_alloc(ORVIK_QDMI_Device_Session *session) noexcept;
int session_set_parameter(ORVIK_QDMI_Device_Session session, std::int32_t param, std::size_t size,
                          const void *value) noexcept;
int session_init(ORVIK_QDMI_Device_Session session) noexcept;
// The client is passed by value, so ownership leaves the caller even when the call returns an
// error.
int session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                  std::unique_ptr<IHttpClient> client) noexcept;
void session_free(ORVIK_QDMI_Device_Session session) noexcept;

// Of the three property queries only this one is told the caller's interface version. Strings
// count their terminating NUL: a 5-character name reports size 6, and a buffer of 5 is refused
// with nothing written.
int query_device_property(ORVIK_QDMI_Device_Session session, std::int32_t prop, std::size_t size,
                          void *value, std::size_t *size_ret,
                          const InterfaceVersion &version) noexcept;
int query_site_property(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site, std::int32_t prop,
                        std::size_t size, void *value, std::size_t *size_ret) noexcept;
// Both arrays come with their own count, since neither carries an end mark.
int query_operation_property(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                             std::size_t num_sites, const ORVIK_QDMI_Site *sites,
                             std::size_t num_params, const double *params, std::int32_t prop,
                             std::size_t size, void *value, std::size_t *size_ret) noexcept;

int create_job(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Device_Job *job) noexcept;
int retrieve_job(ORVIK_QDMI_Device_Session session, const char *id, ORVIK_QDMI_Device_Job *job,
                 const InterfaceVersion &version) noexcept;
int job_set_parameter(ORVIK_QDMI_Device_Job job, std::int32_t param, std::size_t size,
                      const void *value, const InterfaceVersion &version) noexcept;
// The arrays run in parallel: sizes[i] belongs to programs[i], for count entries. The untyped
// pointers say nothing about length themselves.
int job_set_programs(ORVIK_QDMI_Device_Job job, std::int32_t format, std::size_t count,
                     const std::size_t *sizes, const void *const *programs,
                     const InterfaceVersion &version) noexcept;
int job_get_program(ORVIK_QDMI_Device_Job job, std::size_t index, std::size_t size, void *data,
                    std::size_t *size_ret) noexcept;
int job_get_program_status(ORVIK_QDMI_Device_Job job, std::size_t index,
                           std::int32_t *status) noexcept;
int job_query_property(ORVIK_QDMI_Device_Job job, std::int32_t prop, std::size_t size, void *value,
                       std::size_t *size_ret, const InterfaceVersion &version) noexcept;
int job_submit(ORVIK_QDMI_Device_Job job, const InterfaceVersion &version) noexcept;
int job_cancel(ORVIK_QDMI_Device_Job job) noexcept;
// The job's state goes out through the pointer; the return value tells only whether the check
// itself succeeded.
int job_check(ORVIK_QDMI_Device_Job job, std::int32_t *status) noexcept;
// Blocks the calling thread, and with a timeout of 0 it sets no limit on how long.
int job_wait(ORVIK_QDMI_Device_Job job, std::size_t timeout) noexcept;
// Not a pure read: fetching a calibration job's result can update the calibration set, after which
// operation handles obtained earlier must be queried again.
int job_get_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t result,
                    std::size_t size, void *data, std::size_t *size_ret,
                    const InterfaceVersion &version) noexcept;
// Must run before session_free on the job's session. To stop the work on the service as well, call
// job_cancel first.
void job_free(ORVIK_QDMI_Device_Job job) noexcept;

} // namespace orvik::api
