/*
 * Checks a job's session by its liveness token as well, since a non-null pointer does not prove
 * the session still exists.
 */
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace orvik {

bool job_session_gone(ORVIK_QDMI_Device_Job job) {
  if (job->session == nullptr) {
    return true;
  }
  if (job->session_liveness.expired()) {
    Logger::instance().error("Job used after its session was freed");
    return true;
  }
  return false;
}

} // namespace orvik
