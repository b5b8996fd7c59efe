// The emulated service: every answer the routes give, computed under one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "compression.hpp"
#include "document_cache.hpp"
#include "faults.hpp"
#include "jobs.hpp"
#include "options.hpp"

namespace emulator {

/// An HTTP status with a JSON body, or with a serialised document kept for later requests.
struct Answer {
  Answer() = default;
  Answer(int status_code, nlohmann::json json_body)
      : status(status_code), body(std::move(json_body)) {}
  /// A 200 answer with a kept document.
  static Answer kept(std::shared_ptr<CompressedDocument> document) {
    Answer answer;
    answer.document = std::move(document);
    return answer;
  }

  int status = 200;
  nlohmann::json body;
  std::shared_ptr<CompressedDocument> document; ///< when set, the body, in place of `body`
};

/// {"errors": [{"error_code": code, "message": message}]}
nlohmann::json error_envelope(const std::string &code, const std::string &message);
Answer error_answer(int status, const std::string &code, const std::string &message);

class Service {
public:
  explicit Service(const Options &options);

  /// True when no token is required or `authorization` is "Bearer <token>".
  bool authorised(const std::string &authorization) const;

  Faults &faults() { return faults_; }

  // Job service.
  Answer quantum_computers();
  Answer static_architecture(const std::string &alias);
  Answer dynamic_architecture(const std::string &alias, const std::string &calibration_set_id);
  Answer metrics(const std::string &alias, const std::string &calibration_set_id);
  Answer submit_circuit_job(const std::string &alias, const std::string &body);
  Answer job_status(const std::string &id);
  Answer cancel_job(const std::string &id);
  Answer measurements(const std::string &id);
  Answer measurement_counts(const std::string &id);

  // Calibration service.
  Answer health();
  Answer submit_calibration_run(const std::string &body);
  Answer calibration_run_status(const std::string &id);
  Answer abort_calibration_run(const std::string &id);

  // Control and inspection, for tests and demos.
  Answer set_faults(const std::string &body);
  Answer set_calibration_service(const std::string &body);
  Answer set_timeline(const std::string &body);
  Answer last_job() const;
  Answer requests() const;
  Answer state();

  /// Remembers one answered request for the inspection endpoint; `fault` names an injected one.
  void record_request(const std::string &method, const std::string &path, int status,
                      const std::string &fault);

private:
  // Bounds memory: a job at the shot limit keeps 800 KB of outcomes.
  static constexpr std::size_t max_jobs = 500;
  static constexpr std::size_t max_logged_requests = 2000;
  // Large answers (artifacts, calibration-set documents) kept serialised with their
  // compressed copies; a 100,000-shot artifact of 100 keys is 40 MB.
  static constexpr std::size_t document_budget_bytes = std::size_t{256} << 20;

  /// Applies the calibration runs that have finished since the last request.
  void settle(Job::Clock::time_point now);
  Job *find_job(const std::string &id, JobKind kind);
  void store(Job job);
  using CalibrationSetDocument = nlohmann::json (*)(const QuantumComputer &,
                                                    const CalibrationSet &);
  /// Looks up computer and calibration set, then answers with `document` of them, made once
  /// per set and kept under `kind`.
  Answer calibration_set_document(const std::string &alias, const std::string &calibration_set_id,
                                  const char *kind, CalibrationSetDocument document);
  Answer artifact(const std::string &id, bool counts);
  Answer stop(const std::string &id, JobKind kind, const char *stopped_state);

  std::string token_;
  std::uint64_t seed_;
  Faults faults_;

  mutable std::mutex mutex_;
  Catalogue catalogue_;
  TimelineSettings timing_;
  bool calibration_enabled_;
  std::uint64_t submissions_ = 0;
  std::map<std::string, Job> jobs_;
  std::deque<std::string> job_order_;
  nlohmann::json last_job_;
  std::deque<nlohmann::json> request_log_;
  std::uint64_t requests_recorded_ = 0;
  DocumentCache documents_{document_budget_bytes};
};

} // namespace emulator
