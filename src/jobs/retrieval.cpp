#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

struct Lookup {
  int status;
  std::int32_t format;
  std::string body;
};

// A miss at the job API is expected when the ID may be a calibration run, so
// that lookup stays quiet then; the run lookup reports its own failure.
Lookup look_up(ORVIK_QDMI_Device_Job job, const std::string &id) {
  Lookup lookup{0, QDMI_PROGRAM_FORMAT_ORVIKJSON, {}};
  const bool runs_too = job->session->calibration_jobs_supported;
  const std::string url = jobs::job_url(job, API_ENDPOINT::JOB_STATUS, id);
  lookup.status = runs_too ? jobs::service_get_quiet(job, url, lookup.body)
                           : jobs::service_get(job, url, lookup.body);
  if (lookup.status == QDMI_ERROR_NOTFOUND && runs_too) {
    lookup.format = QDMI_PROGRAM_FORMAT_CALIBRATION;
    lookup.body.clear();
    lookup.status = jobs::service_get(
        job, jobs::job_url(job, API_ENDPOINT::CALIBRATION_RUN_STATUS, id), lookup.body);
  }
  return lookup;
}

} // namespace

bool is_valid_job_id(const std::string &id) {
  for (const char c : id) {
    if (!is_id_character(c)) {
      return false;
    }
  }
  return true;
}

int retrieve_job(ORVIK_QDMI_Device_Session session, const std::string &id,
                 ORVIK_QDMI_Device_Job *job) {
  auto &logger = Logger::instance();
  logger.info("Retrieving job with ID: " + id);
  // The record is the requests' route to the session; the host sees it only on success.
  auto retrieved = std::make_unique<ORVIK_QDMI_Device_Job_impl_d>();
  retrieved->session = session;
  retrieved->session_liveness = session->liveness;
  const Lookup lookup = look_up(retrieved.get(), id);
  if (lookup.status != QDMI_SUCCESS) {
    logger.error(lookup.status == QDMI_ERROR_NOTFOUND
                     ? "Job with ID: " + id + " not found"
                     : "Retrieving job with ID: " + id + " failed");
    return lookup.status;
  }
  std::string native;
  std::optional<std::int32_t> mapped;
  try {
    mapped = read_status_answer(lookup.body, native);
  } catch (const nlohmann::json::exception &error) {
    logger.error(std::string("Invalid job status response: ") + bounded(error.what()));
  }
  if (!mapped) {
    // Every failed retrieval ends with its own line, whatever went wrong before it.
    logger.error("Retrieving job with ID: " + id + " failed");
    return QDMI_ERROR_FATAL;
  }
  retrieved->id = id;
  retrieved->program_format = lookup.format;
  retrieved->status = *mapped;
  retrieved->shots_known = false;
  *job = retrieved.release();
  logger.info("Retrieved job with ID: " + id + " (status " + std::to_string(*mapped) + ")");
  return QDMI_SUCCESS;
}

} // namespace orvik
