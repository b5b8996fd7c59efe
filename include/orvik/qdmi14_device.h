/*
 * liborvik-qdmi14-device: the device side of QDMI 1.4 for the quantum
 * computers of one REST service. QDMI 1.3 hosts load liborvik-qdmi-device
 * with orvik/qdmi_device.h instead; the two headers declare one function,
 * ORVIK_QDMI_device_job_get_results, with different parameters, so a source
 * file includes one of them, never both.
 *
 * The C contract, once:
 * - Every function carries the prefix ORVIK_QDMI_device_ and has C linkage.
 * - Handles are opaque pointers to records the library owns. A session lives
 *   from ORVIK_QDMI_device_session_alloc to ORVIK_QDMI_device_session_free; a
 *   job from ORVIK_QDMI_device_session_create_device_job to
 *   ORVIK_QDMI_device_job_free and must be freed before its session. Site
 *   handles live as long as their session; operation handles until the next
 *   successful calibration-set update (reading a calibration run's result).
 * - Every function returns a QDMI status code (0 or a negative QDMI_ERROR_*),
 *   except the two free functions. No C++ exception ever leaves the library.
 * - Buffers: a non-null buffer with size 0 is QDMI_ERROR_INVALIDARGUMENT; the
 *   value's size is reported through the optional size pointer; a null buffer
 *   only asks for the size; a buffer smaller than the value is
 *   QDMI_ERROR_INVALIDARGUMENT and nothing is written; strings are written
 *   with their terminating NUL, which the reported size includes. String
 *   parameters are passed with size = length + 1.
 * - Programs: a job takes one list of programs of one format and one shot
 *   count. Formats 2 (QIR base profile text) and 8 (the JSON circuit format)
 *   take one or more programs, sent in order as one job; format
 *   ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION (custom 1) takes exactly one, the
 *   request of a calibration run, where the session offers calibration runs.
 *   Text programs carry exactly one NUL, their last byte, counted in the size.
 *   Results are read by program index, the index of the program in the list.
 * - Order of the codes, the same in every function: a null handle
 *   (QDMI_ERROR_INVALIDARGUMENT) first; a job whose session was freed
 *   (QDMI_ERROR_BADSTATE) next; then other invalid arguments and numbers
 *   outside an enumeration (QDMI_ERROR_INVALIDARGUMENT); then a session not
 *   initialised (QDMI_ERROR_BADSTATE); then no program list yet
 *   (QDMI_ERROR_BADSTATE) before a program index past the count
 *   (QDMI_ERROR_OUTOFRANGE); then what is never served, retired numbers
 *   included (QDMI_ERROR_NOTSUPPORTED); last the job's state
 *   (QDMI_ERROR_BADSTATE). set_programs checks the job's state (submitted or
 *   retrieved: QDMI_ERROR_BADSTATE) before the programs themselves
 *   (QDMI_ERROR_INVALIDARGUMENT) and decides what it takes last
 *   (QDMI_ERROR_NOTSUPPORTED); its probe answers right after the state check.
 *   set_parameter answers a job's state before a negative number, as the
 *   QDMI 1.3 library does.
 * - Numbers: retired numbers answer QDMI_ERROR_NOTSUPPORTED; numbers from an
 *   enumeration's maximum up to 999999994 and above 999999999 are invalid,
 *   except the library's own job parameters 1000000000 to 1000000002;
 *   negative numbers are not supported.
 * - Threads: the library starts no thread. A session and its jobs are used by
 *   one thread at a time; different sessions may run on different threads.
 *   Calls block until done (network transfers, job waits).
 * - Diagnostics go to stderr; ORVIK_CPP_API_LOG_LEVEL (ERROR, INFO, DEBUG)
 *   chooses how much, read once per process.
 * - Names: the standard QDMI 1.4 names come from orvik/qdmi14_constants.h,
 *   or, when the host defines ORVIK_QDMI_USE_QDMI_HEADERS before including
 *   this header, from QDMI 1.4's own <qdmi/constants.h>, found on the host's
 *   include path. Then this header declares no standard enumeration and adds
 *   only the library's own names, all prefixed ORVIK_QDMI_: program format 8
 *   as ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON, the calibration format
 *   ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION, the job parameters from 1000000000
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
#ifndef ORVIK_QDMI14_DEVICE_H
#define ORVIK_QDMI14_DEVICE_H

#include <stddef.h>

#ifdef ORVIK_QDMI_USE_QDMI_HEADERS
#include <qdmi/constants.h>
#else
#include "orvik/qdmi14_constants.h"
#endif
#include "orvik/qdmi_handles.h"

/* The library's own names, beside the standard ones and clashing with none. */

/* Program format 8, the JSON circuit format, by number: QDMI's header may name it otherwise. */
#ifdef __cplusplus
#define ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON static_cast<QDMI_Program_Format>(8)
#else
#define ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON ((QDMI_Program_Format)8)
#endif
/* A calibration run: one program, the run's request document as JSON text. */
#define ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION QDMI_PROGRAM_FORMAT_CUSTOM1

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
/** Sets a session parameter before initialisation; a null value keeps the earlier setting.
 *  Custom 1 and 2 take the quantum computer's ID and alias as plain text; a driver's typed
 *  device configuration is not read. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_set_parameter(ORVIK_QDMI_Device_Session session,
                                                              QDMI_Device_Session_Parameter param,
                                                              size_t size, const void *value);
/** Connects the session to the service and loads the device model. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_session_init(ORVIK_QDMI_Device_Session session);
/** Releases the session and everything it owns. Null is ignored. */
ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_session_free(ORVIK_QDMI_Device_Session session);

/** Reads a device property; see the buffer rules above. 15 lists 2, 8 and, where the session
 *  offers calibration runs, ORVIK_QDMI_PROGRAM_FORMAT_CALIBRATION. */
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
 *  job handle of the session, to be freed with job_free. A calibration run has one program;
 *  a done circuit job as many as its service-side counts have elements; a circuit job that
 *  is not done yet cannot be retrieved (QDMI_ERROR_NOTSUPPORTED). A retrieved circuit job's
 *  format and every retrieved job's programs are not known (QDMI_ERROR_NOTSUPPORTED). */
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                    const char *id, ORVIK_QDMI_Device_Job *job);
/** Sets a job parameter while the job is still in status CREATED. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_set_parameter(ORVIK_QDMI_Device_Job job,
                                                          QDMI_Device_Job_Parameter param,
                                                          size_t size, const void *value);
/** Sets the job's programs, copied, replacing an earlier list as a whole. With `programs`
 *  null it only asks whether the job would take `count` programs of `format`: 0 or
 *  QDMI_ERROR_NOTSUPPORTED. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_set_programs(ORVIK_QDMI_Device_Job job,
                                                         QDMI_Program_Format format, size_t count,
                                                         const size_t *sizes,
                                                         const void *const *programs);
/** Copies program `index` as it was set. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_get_program(ORVIK_QDMI_Device_Job job, size_t index,
                                                        size_t size, void *data, size_t *size_ret);
/** The service reports one status per job: QDMI_ERROR_NOTSUPPORTED for every program of the
 *  list; use ORVIK_QDMI_device_job_check. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_get_program_status(ORVIK_QDMI_Device_Job job,
                                                               size_t index,
                                                               QDMI_Job_Status *status);
/** Reads a job property. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_query_property(ORVIK_QDMI_Device_Job job,
                                                           QDMI_Device_Job_Property prop,
                                                           size_t size, void *value,
                                                           size_t *size_ret);
/** Submits the job's programs as one job of the service. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job);
/** Asks the service to stop the job. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_cancel(ORVIK_QDMI_Device_Job job);
/** Asks the service for the job's state. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_check(ORVIK_QDMI_Device_Job job,
                                                  QDMI_Job_Status *status);
/** Polls until the job is done, canceled or failed; timeout in seconds, 0 for none. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_wait(ORVIK_QDMI_Device_Job job, size_t timeout);
/** Reads program `program`'s shots, histogram keys or values, or a calibration run's new
 *  calibration set ID (custom 1, program 0), once the job is done. */
ORVIK_QDMI_EXPORT int ORVIK_QDMI_device_job_get_results(ORVIK_QDMI_Device_Job job, size_t program,
                                                        QDMI_Job_Result result, size_t size,
                                                        void *data, size_t *size_ret);
/** Releases the job; it is not cancelled on the service. Null is ignored. */
ORVIK_QDMI_EXPORT void ORVIK_QDMI_device_job_free(ORVIK_QDMI_Device_Job job);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_QDMI14_DEVICE_H */
