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
  JobKind kind;
  std::string body;
};

// A miss at the job API is expected when the ID may be a calibration run, so
// that lookup stays quiet then; the run lookup reports its own failure.
Lookup look_up(ORVIK_QDMI_Device_Job job, const std::string &id) {
  Lookup lookup{0, JobKind::circuit, {}};
  const bool runs_too = job->session->calibration_jobs_supported;
  const std::string url = jobs::job_url(job, API_ENDPOINT::JOB_STATUS, id);
  lookup.status = runs_too ? jobs::service_get_quiet(job, url, lookup.body)
                           : jobs::service_get(job, url, lookup.body);
  if (lookup.status == orvik::code::not_found && runs_too) {
    lookup.kind = JobKind::calibration;
    lookup.body.clear();
    lookup.status = jobs::service_get(
        job, jobs::job_url(job, API_ENDPOINT::CALIBRATION_RUN_STATUS, id), lookup.body);
  }
  return lookup;
}

// A done circuit job holds as many programs as its counts artifact has elements; the
// histograms read on the way are kept. 0, or the failure's code.
int count_programs(ORVIK_QDMI_Device_Job job) {
  std::string response;
  const int status = jobs::service_get(
      job, jobs::job_url(job, API_ENDPOINT::JOB_MEASUREMENT_COUNTS, job->id), response);
  if (status != code::success) {
    return status;
  }
  const auto document = nlohmann::json::parse(response, nullptr, false);
  if (!document.is_array() || document.empty()) {
    Logger::instance().error("Measurement counts of job " + bounded(job->id) +
                             " name no program: expected a non-empty array");
    return code::fatal;
  }
  job->program_count = document.size();
  adopt_counts(job, document);
  return code::success;
}

// What a program list's job needs to be read by index: the number of programs.
int rebuild_programs(ORVIK_QDMI_Device_Job job) {
  if (job->kind == JobKind::calibration) {
    job->program_count = 1;
    return code::success;
  }
  if (job->status != job_state::done) {
    Logger::instance().error("Job with ID: " + bounded(job->id) +
                             " is not done: its number of programs is not known yet");
    return code::not_supported;
  }
  return count_programs(job);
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
                 ORVIK_QDMI_Device_Job *job, const InterfaceVersion &version) {
  auto &logger = Logger::instance();
  logger.info("Retrieving job with ID: " + id);
  // The record is the requests' route to the session; the host sees it only on success.
  auto retrieved = std::make_unique<ORVIK_QDMI_Device_Job_impl_d>();
  retrieved->session = session;
  retrieved->session_liveness = session->liveness;
  const Lookup lookup = look_up(retrieved.get(), id);
  if (lookup.status != orvik::code::success) {
    logger.error(lookup.status == orvik::code::not_found
                     ? "Job with ID: " + id + " not found"
                     : "Retrieving job with ID: " + id + " failed");
    return lookup.status;
  }
  retrieved->id = id;
  retrieved->kind = lookup.kind;
  std::string native;
  std::optional<std::int32_t> mapped;
  try {
    // The record is still created: a job found failed is a change to failed.
    mapped = read_status_answer(lookup.body, native, retrieved.get());
  } catch (const nlohmann::json::exception &error) {
    logger.error(std::string("Invalid job status response: ") + bounded(error.what()));
  }
  if (!mapped) {
    // Every failed retrieval ends with its own line, whatever went wrong before it.
    logger.error("Retrieving job with ID: " + id + " failed");
    return orvik::code::fatal;
  }
  retrieved->program_format =
      lookup.kind == JobKind::calibration ? version.calibration_format : format::json_circuit;
  retrieved->status = *mapped;
  retrieved->shots_known = false;
  retrieved->retrieved = true;
  if (version.program_lists) {
    const int rebuilt = rebuild_programs(retrieved.get());
    if (rebuilt != code::success) {
      logger.error("Retrieving job with ID: " + id + " failed");
      return rebuilt;
    }
  }
  *job = retrieved.release();
  logger.info("Retrieved job with ID: " + id + " (status " + std::to_string(*mapped) + ")");
  return orvik::code::success;
}

} // namespace orvik
