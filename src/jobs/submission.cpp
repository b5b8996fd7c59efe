#include <string>

#include <nlohmann/json.hpp>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/service_documents.hpp"

namespace orvik {
namespace {

// std::map keeps the members in ascending byte order of their keys.
nlohmann::json job_document(ORVIK_QDMI_Device_Job job) {
  const std::string program(job->program.get());
  nlohmann::json body = nlohmann::json::object();
  body["circuits"] = nlohmann::json::array();
  if (job->program_format == QDMI_PROGRAM_FORMAT_ORVIKJSON) {
    body["circuits"].push_back(nlohmann::json::parse(program));
  } else {
    body["circuits"].push_back(program);
  }
  body["calibration_set_id"] = job->session->calibration.id;
  body["shots"] = job->shots;
  body["heralding_mode"] = job->heralding_mode;
  body["move_validation_mode"] = job->move_validation_mode;
  body["move_gate_frame_tracking_mode"] = job->move_gate_frame_tracking_mode;
  body["dd_mode"] = job->dd_mode;
  if (job->qubit_mapping) {
    auto &mapping = body["qubit_mapping"] = nlohmann::json::array();
    for (const auto &[logical, physical] : *job->qubit_mapping) {
      mapping.push_back({{"logical_name", logical}, {"physical_name", physical}});
    }
  }
  if (job->max_circuit_duration_over_t2) {
    body["max_circuit_duration_over_t2"] = *job->max_circuit_duration_over_t2;
  }
  if (job->num_active_reset_cycles) {
    body["num_active_reset_cycles"] = *job->num_active_reset_cycles;
  }
  if (job->dd_strategy) {
    body["dd_strategy"] = nlohmann::json::parse(*job->dd_strategy);
  }
  return body;
}

} // namespace

int submit_circuit_job(ORVIK_QDMI_Device_Job job) {
  Logger::instance().info("Submitting circuit job");
  const nlohmann::json body = job_document(job);
  const std::string url = jobs::job_url(job, API_ENDPOINT::JOB_CIRCUIT,
                                        job->session->quantum_computer_alias.value_or(""));
  std::string response;
  const std::string text = body.dump();
  if (jobs::service_post(job, url, response, text, jobs::continue_header(text)) != 0) {
    job->status = QDMI_JOB_STATUS_FAILED;
    return QDMI_ERROR_FATAL;
  }
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Job submission response:\n", document);
  job->id = jobs::submitted_job_id(document);
  job->status = QDMI_JOB_STATUS_SUBMITTED;
  Logger::instance().info("Submitted job with ID: " + bounded(job->id) +
                          jobs::queue_position_suffix(document));
  return QDMI_SUCCESS;
}

} // namespace orvik

extern "C" {

int ORVIK_QDMI_device_job_submit(ORVIK_QDMI_Device_Job job) {
  return orvik::detail::guarded(__func__, [&]() -> int {
    if (job == nullptr) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    if (orvik::job_session_gone(job)) {
      return QDMI_ERROR_BADSTATE;
    }
    if (job->status != QDMI_JOB_STATUS_CREATED || !job->program) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    // Busy from the first submission on, whatever its outcome.
    job->session->status = QDMI_DEVICE_STATUS_BUSY;
    switch (job->program_format) {
    case QDMI_PROGRAM_FORMAT_QIRBASESTRING:
    case QDMI_PROGRAM_FORMAT_ORVIKJSON:
      return orvik::submit_circuit_job(job);
    case QDMI_PROGRAM_FORMAT_CALIBRATION:
      return orvik::submit_calibration_job(job);
    default:
      return QDMI_ERROR_INVALIDARGUMENT;
    }
  });
}

} // extern "C"
