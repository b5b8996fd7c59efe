// The QDMI functions whose parameters and behaviour both versions share,
// compiled once and linked into both libraries. Each version's header declares
// them with its own enumeration types; at the ABI those are all 32-bit ints,
// which is how they are taken here, so neither header is needed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "device/api.hpp"
#include "device/codes.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_handles.h"

extern "C" {

// Touches no state, so repeated calls give the same answer.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_initialize(void) {
  return orvik::code::success;
}

ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_finalize(void) {
  return orvik::code::success;
}

ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_alloc(ORVIK_QDMI_Device_Session *session) {
  return orvik::api::session_alloc(session);
}

ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_set_parameter(ORVIK_QDMI_Device_Session session,
                                                              std::int32_t param, size_t size,
                                                              const void *value) {
  return orvik::api::session_set_parameter(session, param, size, value);
}

// Jobs depend on this step: create_job answers -10 (bad_state) until initialization has both
// started and completed.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_init(ORVIK_QDMI_Device_Session session) {
  return orvik::api::session_init(session);
}

ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_session_free(ORVIK_QDMI_Device_Session session) {
  orvik::api::session_free(session);
}

ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_query_site_property(ORVIK_QDMI_Device_Session session,
                                              ORVIK_QDMI_Site site, std::int32_t prop, size_t size,
                                              void *value, size_t *size_ret) {
  return orvik::api::query_site_property(session, site, prop, size, value, size_ret);
}

// Sites and parameters come as pairs of count and pointer, passed on as given. Both counts have
// the same type, so swapping them would still compile.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_query_operation_property(
    ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation, size_t num_sites,
    const ORVIK_QDMI_Site *sites, size_t num_params, const double *params, std::int32_t prop,
    size_t size, void *value, size_t *size_ret) {
  return orvik::api::query_operation_property(session, operation, num_sites, sites, num_params,
                                              params, prop, size, value, size_ret);
}

// On success *job holds a handle that the caller owns and gives back through
// ORVIK_QDMI_device_job_free. When create_job refuses, *job is left unwritten.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_create_device_job(ORVIK_QDMI_Device_Session session,
                                                                  ORVIK_QDMI_Device_Job *job) {
  return orvik::api::create_job(session, job);
}

// Cancel, check and wait take no InterfaceVersion, whereas job_submit and job_get_results do. A
// function that comes to need that table cannot stay here, because one compiled copy serves both
// libraries.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job job) {
  return orvik::api::job_cancel(job);
}

// The status travels through a pointer to 32 bits, so the caller's enumeration object has to be
// exactly that wide.
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job job, std::int32_t *status) {
  return orvik::api::job_check(job, status);
}

ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job job, size_t timeout) {
  return orvik::api::job_wait(job, timeout);
}

ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_job_free(ORVIK_QDMI_Device_Job job) {
  orvik::api::job_free(job);
}

} // extern "C"

// Stands outside the extern "C" block because std::unique_ptr is a C++ type that a C caller cannot
// pass. The client is taken by value, so the caller moves it in and gives up ownership.
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                                std::unique_ptr<orvik::IHttpClient> client) {
  return orvik::api::session_init_with_http_client(session, std::move(client));
}
