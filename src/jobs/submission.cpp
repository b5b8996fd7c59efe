/*
 * Turns a job in the created state into a request to the service and records the ID that comes
 * back. submit_job tests the job's state and format, marks the session busy and picks the
 * calibration or the circuit path. The circuit path builds a JSON body from the job's fields,
 * posts it, and then stores the ID and the submitted state. A failed post marks the job failed,
 * after which submit_job refuses it.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "device/interface_version.hpp"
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
  nlohmann::json body = nlohmann::json::object();
  auto &circuits = body["circuits"] = nlohmann::json::array();
  for (const std::string &bytes : job->programs) {
    // The text up to its first NUL: hosts pass strings with their terminator.
    const std::string program(bytes.c_str());
    if (job->program_format == format::json_circuit) {
      // Parsed so that the circuit nests as JSON instead of travelling as a quoted string; text
      // that does not parse raises here, before anything is posted.
      circuits.push_back(nlohmann::json::parse(program));
    } else {
      circuits.push_back(program);
    }
  }
  body["calibration_set_id"] = job->session->calibration.id;
  body["shots"] = job->shots;
  body["heralding_mode"] = job->heralding_mode;
  body["move_validation_mode"] = job->move_validation_mode;
  body["move_gate_frame_tracking_mode"] = job->move_gate_frame_tracking_mode;
  body["dd_mode"] = job->dd_mode;
  // An option that was not set leaves its key out of the body; it is not sent as null.
  if (job->qubit_mapping) {
    auto &mapping = body["qubit_mapping"] = nlohmann::json::array();
    for (const auto &[logical, physical] : *job->qubit_mapping) {
      // The braces form an object because each inner pair starts with a string: logical "a" on
      // physical "b" gives {"logical_name": "a", "physical_name": "b"}.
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
  // Serialised once, so the header is chosen from the very bytes that are posted. dump() raises on
  // strings that are not valid UTF-8, again before the post.
  const std::string text = body.dump();
  if (jobs::service_post(job, url, response, text, jobs::continue_header(text)) != 0) {
    job->status = job_state::failed;
    return code::fatal;
  }
  const auto document = nlohmann::json::parse(response);
  detail::log_document("Job submission response:\n", document);
  job->id = jobs::submitted_job_id(document);
  // Set only after the ID has been accepted; submitted_job_id raises otherwise, and the job then
  // does not become submitted.
  job->status = orvik::job_state::submitted;
  Logger::instance().info("Submitted job with ID: " + bounded(job->id) +
                          jobs::queue_position_suffix(document));
  return orvik::code::success;
}

int submit_job(ORVIK_QDMI_Device_Job job, const InterfaceVersion &version) {
  if (job == nullptr) {
    return code::invalid_argument;
  }
  if (job_session_gone(job)) {
    return code::bad_state;
  }
  // The code for this refusal comes from the interface version, not from a fixed constant.
  if (job->status != job_state::created || job->programs.empty()) {
    return version.submit_refused;
  }
  // Busy from the first submission on, whatever its outcome.
  job->session->status = device_state::busy;
  if (job->kind == JobKind::calibration) {
    return submit_calibration_job(job);
  }
  // Circuits travel as JSON documents (8) or as text (2); nothing else is ever sent.
  if (job->program_format != format::json_circuit &&
      job->program_format != format::qir_base_string) {
    return code::invalid_argument;
  }
  return submit_circuit_job(job);
}

} // namespace orvik
