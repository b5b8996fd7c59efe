/*
 * Screens a request to look up a job by its ID before orvik::retrieve_job does the work: first the
 * arguments, then the ID's form, then how far the session's initialisation got.
 */
#include <string>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace orvik::api {

int retrieve_job(ORVIK_QDMI_Device_Session session, const char *id, ORVIK_QDMI_Device_Job *job,
                 const InterfaceVersion &version) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_retrieve_device_job_by_id", [&]() -> int {
    if (session == nullptr || id == nullptr || *id == '\0' || job == nullptr) {
      return orvik::code::invalid_argument;
    }
    const std::string job_id(id);
    // The ID goes into a URL path unescaped.
    if (!orvik::is_valid_job_id(job_id)) {
      return orvik::code::invalid_argument;
    }
    if (!session->initialization_started) {
      orvik::Logger::instance().error("Retrieving job in wrong state");
      return orvik::code::bad_state;
    }
    // A failed initialisation leaves started set and completed unset; both this case and the one
    // above return bad_state, so only the log message tells them apart.
    if (!session->initialization_completed) {
      orvik::Logger::instance().error(orvik::incomplete_initialization_message);
      return orvik::code::bad_state;
    }
    return orvik::retrieve_job(session, job_id, job, version);
  });
}

} // namespace orvik::api
