/*
 * liborvik-qdmi-device: the device side of QDMI for the quantum computers of
 * one REST service.
 *
 * The C contract, once:
 * - Every function carries the prefix ORVIK_QDMI_device_ and has C linkage.
 * - Handles are opaque pointers to records the library owns. A session lives
 *   from ORVIK_QDMI_device_session_alloc to ORVIK_QDMI_device_session_free; a
 *   job from ORVIK_QDMI_device_session_create_device_job to
 *   ORVIK_QDMI_device_job_free and must be freed before its session. Site
 *   handles live as long as their session; operation handles until the next
 *   successful calibration-set update (reading a calibration job's result).
 * - Every function returns a QDMI status code (0 or a negative QDMI_ERROR_*),
 *   except the two free functions. No C++ exception ever leaves the library.
 * - Buffers: a non-null buffer with size 0 is QDMI_ERROR_INVALIDARGUMENT; the
 *   value's size is reported through the optional size pointer; a null buffer
 *   only asks for the size; a buffer smaller than the value is
 *   QDMI_ERROR_INVALIDARGUMENT and nothing is written; strings are written
 *   with their terminating NUL, which the reported size includes. String
 *   parameters are passed with size = length + 1.
 * - Threads: the library starts no thread. A session and its jobs are used by
 *   one thread at a time; different sessions may run on different threads.
 *   Calls block until done (network transfers, job waits).
 * - Diagnostics go to stderr; ORVIK_CPP_API_LOG_LEVEL (ERROR, INFO, DEBUG)
 *   chooses how much, read once per process.
 * - Names: the standard QDMI names come from orvik/qdmi_constants.h, or, when
 *   the host defines ORVIK_QDMI_USE_QDMI_HEADERS before including this header,
 *   from QDMI's own <qdmi/constants.h>, found on the host's include path. Then
 *   this header declares no standard enumeration and adds only the library's
 *   own names, all prefixed ORVIK_QDMI_: program format 8 as
 *   ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON, the job parameters from 1000000000
 *   and the functions.
 *
 * Process lifetime, unloading and fork:
 * - What the library keeps for the whole process (CA certificates, the TLS
 *   sessions and resolved names its sessions share, the initialisation of
 *   libcurl and OpenSSL, the logger, and up to 16 idle connections per set of
 *   trusted certificates that freed sessions hand on to later ones, each
 *   closed rather than reused once idle for more than 60 s) is made at first
 *   use and never torn down at exit, so a host's exit handlers and static
 *   destructors may still use sessions. Unloading the library (dlclose) with
 *   no session alive releases all of it and closes those connections. A host
 *   that unloads it with sessions still alive must not use their handles
 *   again; their memory, and what they share with the process, stay
 *   allocated, and no connection is closed.
 * - When the library is the first in the process to initialise OpenSSL, it
 *   does so without OpenSSL's clean-up at exit. When another component
 *   initialised OpenSSL first, OpenSSL cleans up at exit: an exit handler
 *   registered before that initialisation runs after the clean-up and must
 *   not use a session.
 * - After fork() a session may be used in parent and child alike: the child
 *   opens its own connections and leaves the parent's untouched, also when it
 *   frees the session. The library installs no fork handlers, so a process
 *   forks only while no other thread is inside a library call.
 */
#ifndef ORVIK_QDMI_DEVICE_H
#define ORVIK_QDMI_DEVICE_H

#include <stddef.h>

#ifdef ORVIK_QDMI_USE_QDMI_HEADERS
#include <qdmi/constants.h>
#else
#include "orvik/qdmi_constants.h"
#endif
#include "orvik/qdmi_handles.h"

/* The library's own names, beside the standard ones and clashing with none. */

/* Program format 8, the JSON circuit format, by number: QDMI's header may name it otherwise. */
#ifdef __cplusplus
#define ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON static_cast<QDMI_Program_Format>(8)
#else
#define ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON ((QDMI_Program_Format)8)
#endif

/* The library's own job parameters beyond the QDMI custom range. */
#define ORVIK_QDMI_DEVICE_JOB_PARAMETER_MAX_CIRCUIT_DURATION_OVER_T2 1000000000 /* double */
#define ORVIK_QDMI_DEVICE_JOB_PARAMETER_NUM_ACTIVE_RESET_CYCLES 1000000001      /* uint64 */
#define ORVIK_QDMI_DEVICE_JOB_PARAMETER_DD_STRATEGY 1000000002                  /* JSON text */

#ifdef __cplusplus
extern "C" {
#endif

/** Does nothing; returns QDMI_SUCCESS. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_initialize(void);
/** Does nothing; returns QDMI_SUCCESS. Live sessions stay valid. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_finalize(void);

/** Allocates a session in the allocated (not initialised) state. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_alloc(ORVIK_QDMI_Device_Session *session);
/** Sets a session parameter before initialisation; a null value keeps the earlier setting. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_set_parameter(ORVIK_QDMI_Device_Session session,
                                                              QDMI_Device_Session_Parameter param,
                                                              size_t size, const void *value);
/** Connects the session to the service and loads the device model. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_init(ORVIK_QDMI_Device_Session session);
/** Releases the session and everything it owns. Null is ignored. */
ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_session_free(ORVIK_QDMI_Device_Session session);

/** Reads a device property; see the buffer rules above. */
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_query_device_property(ORVIK_QDMI_Device_Session session,
                                                QDMI_Device_Property prop, size_t size, void *value,
                                                size_t *size_ret);
/** Reads a property of a site handed out by this session. */
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_query_site_property(ORVIK_QDMI_Device_Session session,
                                              ORVIK_QDMI_Site site, QDMI_Site_Property prop,
                                              size_t size, void *value, size_t *size_ret);
/** Reads a property of an operation, optionally narrowed to a locus and a parameter count. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_query_operation_property(
    ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation, size_t num_sites,
    const ORVIK_QDMI_Site *sites, size_t num_params, const double *params,
    QDMI_Operation_Property prop, size_t size, void *value, size_t *size_ret);

/** Creates a job on an initialised session. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_create_device_job(ORVIK_QDMI_Device_Session session,
                                                                  ORVIK_QDMI_Device_Job *job);
/** Reattaches to a job submitted earlier, by its ID (letters, digits, '-' and '_'): a new
 *  job handle of the session, to be freed with job_free. The shot count reads 0 (unknown). */
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                    const char *id, ORVIK_QDMI_Device_Job *job);
/** Sets a job parameter while the job is still in status CREATED. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job job,
                                                          QDMI_Device_Job_Parameter param,
                                                          size_t size, const void *value);
/** Reads a job property. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job job,
                                                           QDMI_Device_Job_Property prop,
                                                           size_t size, void *value,
                                                           size_t *size_ret);
/** Submits the job (circuit formats 2 and 8, calibration format 6). */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job);
/** Asks the service to stop the job. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job job);
/** Asks the service for the job's state. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job job,
                                                  QDMI_Job_Status *status);
/** Polls until the job is done, canceled or failed; timeout in seconds, 0 for none. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job job, size_t timeout);
/** Reads shots, histogram keys or values, or a calibration job's new calibration set ID. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job,
                                                        QDMI_Job_Result result, size_t size,
                                                        void *data, size_t *size_ret);
/** Releases the job; it is not cancelled on the service. Null is ignored. */
ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_job_free(ORVIK_QDMI_Device_Job job);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_QDMI_DEVICE_H */
