#include <string>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

extern "C" {

int ORVIK_QDMI_device_session_retrieve_device_job_by_id(ORVIK_QDMI_Device_Session session,
                                                        const char *id,
                                                        ORVIK_QDMI_Device_Job *job) {
  return orvik::detail::guarded(__func__, [&]() -> int {
    if (session == nullptr || id == nullptr || *id == '\0' || job == nullptr) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    const std::string job_id(id);
    // The ID goes into a URL path unescaped.
    if (!orvik::is_valid_job_id(job_id)) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    if (!session->initialization_started) {
      orvik::Logger::instance().error("Retrieving job in wrong state");
      return QDMI_ERROR_BADSTATE;
    }
    if (!session->initialization_completed) {
      orvik::Logger::instance().error(orvik::incomplete_initialization_message);
      return QDMI_ERROR_BADSTATE;
    }
    return orvik::retrieve_job(session, job_id, job);
  });
}

} // extern "C"
