// Job execution on the service: submission, status, cancellation and results.
// The boundary layer's job functions hand over to these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "device/interface_version.hpp"
#include "orvik/qdmi_handles.h"

namespace orvik {

/// True, with an error line, when the job's session was freed; such a job may
/// still be freed but nothing else. A job without a session is refused silently.
bool job_session_gone(ORVIK_QDMI_Device_Job job);

/// Submits a created job with its programs: circuits, or a calibration run by the job's kind.
int submit_job(ORVIK_QDMI_Device_Job job, const InterfaceVersion &version);
/// Circuit submission (formats 2 and 8): 0, or -1 with the job failed when the POST fails.
int submit_circuit_job(ORVIK_QDMI_Device_Job job);
/// Calibration submission (format 6): posts the program text unchanged.
int submit_calibration_job(ORVIK_QDMI_Device_Job job);

/// Asks the service for the job's state unless it is known to be final.
int check_job(ORVIK_QDMI_Device_Job job, std::int32_t *status);
/// Polls until the job is final; timeout in seconds, 0 for none.
int wait_job(ORVIK_QDMI_Device_Job job, std::size_t timeout);
/// Asks the service to stop the job.
int cancel_job(ORVIK_QDMI_Device_Job job);

/// The QDMI job status for one of the service's state names; nullopt when unknown.
std::optional<std::int32_t> map_native_status(const std::string &name);

/// The QDMI status in `job`'s status answer (a job's or a run's), with the service's state
/// name in `native`; nullopt, after the "Unknown job status: " error line, when that name is
/// unknown. Throws the JSON library's error for an answer without a "status" string. An answer
/// that changes the job (its status as the record holds it) to failed logs why, once.
std::optional<std::int32_t> read_status_answer(const std::string &response, std::string &native,
                                               ORVIK_QDMI_Device_Job job);

/// Error line of a session whose initialisation failed part-way.
inline constexpr const char *incomplete_initialization_message =
    "Session initialization did not complete";

/// True when `id` can stand in a URL path as it is: letters, digits, '-' and '_'.
bool is_valid_job_id(const std::string &id);

/// Looks a job up on the service of an initialised session: a circuit job, or
/// a calibration run when the session offers them. On success `job` receives a
/// new job of the session; on failure nothing is created.
/// A program list's version rebuilds the number of programs: one for a calibration run, the
/// counts artifact's elements for a done circuit job; a circuit job not yet done is -9.
int retrieve_job(ORVIK_QDMI_Device_Session session, const std::string &id,
                 ORVIK_QDMI_Device_Job *job, const InterfaceVersion &version);

/// Reads a result of program `program` of the job by selector, after the argument and state
/// checks in the order `version` gives them. A single-program version reads program 0.
int get_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t selector,
                std::size_t size, void *data, std::size_t *size_ret,
                const InterfaceVersion &version);
/// Result readers behind get_results; the job is done and `results` has one entry per program.
int get_shot_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::size_t size, void *data,
                     std::size_t *size_ret, const InterfaceVersion &version);
int get_histogram_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t selector,
                          std::size_t size, void *data, std::size_t *size_ret,
                          const InterfaceVersion &version);
/// Keeps the histogram of every program whose element of a counts artifact reads well.
void adopt_counts(ORVIK_QDMI_Device_Job job, const nlohmann::json &document);
/// The new calibration set ID of a finished calibration run; adopts it in the session.
int get_calibration_result(ORVIK_QDMI_Device_Job job, std::size_t size, void *data,
                           std::size_t *size_ret);

} // namespace orvik
