#include <memory>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

extern "C" {

int ORVIK_QDMI_device_session_create_device_job(ORVIK_QDMI_Device_Session session,
                                                ORVIK_QDMI_Device_Job *job) {
  return orvik::detail::guarded(__func__, [&] {
    if (session == nullptr || job == nullptr) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    if (!session->initialization_started) {
      orvik::Logger::instance().error("Creating job in wrong state");
      return QDMI_ERROR_BADSTATE;
    }
    if (!session->initialization_completed) {
      orvik::Logger::instance().error(orvik::incomplete_initialization_message);
      return QDMI_ERROR_BADSTATE;
    }
    auto created = std::make_unique<ORVIK_QDMI_Device_Job_impl_d>();
    created->session = session;
    created->session_liveness = session->liveness;
    *job = created.release();
    orvik::Logger::instance().info("Created new device job");
    return QDMI_SUCCESS;
  });
}

void ORVIK_QDMI_device_job_free(ORVIK_QDMI_Device_Job job) {
  orvik::detail::guarded_void(__func__, [&] {
    if (job == nullptr) {
      return;
    }
    orvik::Logger::instance().info("Freeing device job");
    std::unique_ptr<ORVIK_QDMI_Device_Job_impl_d> owned(job);
    owned->program.reset();
  });
}

} // extern "C"
