/*
 * Creates and frees job records, passing ownership to the host as a raw handle and taking it back
 * on free. Creation needs a fully initialized session.
 */
#include <memory>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "log/logger.hpp"

namespace orvik::api {

int create_job(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Device_Job *job) noexcept {
  return detail::guarded("ORVIK_QDMI_device_session_create_device_job", [&] {
    if (session == nullptr || job == nullptr) {
      return orvik::code::invalid_argument;
    }
    if (!session->initialization_started) {
      orvik::Logger::instance().error("Creating job in wrong state");
      return orvik::code::bad_state;
    }
    if (!session->initialization_completed) {
      orvik::Logger::instance().error(orvik::incomplete_initialization_message);
      return orvik::code::bad_state;
    }
    // Held by a unique_ptr until the fields are set, so an exception before release() cannot leak
    // the record.
    auto created = std::make_unique<ORVIK_QDMI_Device_Job_impl_d>();
    created->session = session;
    // Kept beside the raw session pointer so that a job can outlive its session: later calls ask
    // job_session_gone before they use job->session.
    created->session_liveness = session->liveness;
    *job = created.release();
    orvik::Logger::instance().info("Created new device job");
    return orvik::code::success;
  });
}

void job_free(ORVIK_QDMI_Device_Job job) noexcept {
  detail::guarded_void("ORVIK_QDMI_device_job_free", [&] {
    if (job == nullptr) {
      return;
    }
    orvik::Logger::instance().info("Freeing device job");
    // Takes ownership back, and the job is deleted when the body ends.
    std::unique_ptr<ORVIK_QDMI_Device_Job_impl_d> owned(job);
  });
}

} // namespace orvik::api
