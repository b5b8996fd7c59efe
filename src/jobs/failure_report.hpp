// Why the service failed a job, from its status answer, at ERROR: the host's default log
// says why a job ended in status 6 without DEBUG.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "device/records.hpp"

namespace orvik::jobs {

/// Logs "Job <id> failed", then "  - [<code>] <message>" per object of the answer's "errors"
/// ("[<code>] " only with a string "error_code"), "  - <message>" per "messages" object's
/// "message" and, for a calibration run, "  - <message>" of "result"'s "message". Quoted
/// service text is bounded; members of other types are skipped.
void log_job_failure(const std::string &id, JobKind kind, const nlohmann::json &answer);

} // namespace orvik::jobs
