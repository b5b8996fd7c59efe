/*
 * Keeps the emulator's jobs, computers, timing and request log, and answers API calls from them
 * under one mutex. No thread here moves jobs forward: a job is asked for its state at the current
 * time, and settle() turns finished calibration runs into new calibration sets when a later call
 * needs them. A circuit's outcome is computed on submission and held back until the job's timeline
 * reaches "ready". Finished documents are kept by key and sent again. Malformed bodies become 400
 * answers inside the methods instead of exceptions for the caller.
 */
#include "service.hpp"

#include <algorithm>

namespace emulator {
namespace {

using nlohmann::json;

// Turns the library's parse error into BadRequest, so callers have one exception type to map to a
// 400. An empty body ends up here too, as "invalid_json".
json parse_body(const std::string &body) {
  try {
    return json::parse(body);
  } catch (const json::parse_error &error) {
    throw BadRequest("invalid_json",
                     std::string("request body is not valid JSON: ") + error.what());
  }
}

Answer bad_request(const BadRequest &error) {
  return error_answer(400, error.code(), error.what());
}

Answer unknown_computer(const std::string &alias) {
  return error_answer(404, "quantum_computer_not_found",
                      "quantum computer '" + alias + "' does not exist");
}

Answer unknown_job(const std::string &id) {
  return error_answer(404, "job_not_found", "job " + id + " does not exist");
}

// Looks at every byte pair instead of stopping at the first mismatch, so the time taken does not
// show where two equally long strings differ. Differing bits accumulate: 'a' ^ 'b' is 3, and no
// later matching pair can clear it.
bool constant_time_equal(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

} // namespace

// json::array fixes the single error inside a list; bare braces would leave the library to choose
// between array and object.
json error_envelope(const std::string &code, const std::string &message) {
  return {{"errors", json::array({{{"error_code", code}, {"message", message}}})}};
}

Answer error_answer(int status, const std::string &code, const std::string &message) {
  return {status, error_envelope(code, message)};
}

// Timing and the calibration switch are only starting values here; set_timeline() and
// set_calibration_service() replace them while the emulator runs.
Service::Service(const Options &options)
    : token_(options.token), seed_(options.seed), faults_(options.faults),
      catalogue_(options), timing_{options.step_ms, options.advance_per_poll},
      calibration_enabled_(options.calibration_enabled) {}

// An empty token admits everyone. Otherwise the whole header value must match, so "bearer" in
// lower case or a second space is refused. No lock is needed because no method here assigns token_
// after construction.
bool Service::authorised(const std::string &authorization) const {
  if (token_.empty()) {
    return true;
  }
  return constant_time_equal(authorization, "Bearer " + token_);
}

// The caller must hold mutex_. calibration_applied makes this repeatable: each ready run creates
// one set, however often settle() is called. The set appears at the first settling call after the
// run is ready, not at the moment it finishes.
void Service::settle(Job::Clock::time_point now) {
  for (auto &[id, job] : jobs_) {
    if (job.kind != JobKind::calibration || job.calibration_applied) {
      continue;
    }
    if (job.state(now) == "ready") {
      // The alias was copied from a catalogue entry at submission, so this dereference relies on
      // computers not being removed or renamed.
      QuantumComputer *computer = catalogue_.find_by_alias(job.computer_alias);
      job.new_calibration_set_id = catalogue_.recalibrate(*computer).id;
      job.calibration_applied = true;
    } else if (job.stopped_as || job.state(now) == "failed") {
      job.calibration_applied = true; // nothing to apply, ever
    }
  }
}

// An ID of the other kind is treated like an unknown one, so a calibration run cannot be read or
// cancelled as a circuit job. The pointer refers into jobs_: use it only under the lock and before
// the entry is erased.
Job *Service::find_job(const std::string &id, JobKind kind) {
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second.kind != kind) {
    return nullptr;
  }
  return &found->second;
}

// The caller must hold mutex_. jobs_ and job_order_ have to name the same jobs, so both change
// together.
void Service::store(Job job) {
  // Bounded memory for long demos: forget the oldest jobs first.
  while (job_order_.size() >= max_jobs) {
    jobs_.erase(job_order_.front());
    job_order_.pop_front();
  }
  job_order_.push_back(job.id);
  // The map entry's key is built before its value, so the ID is copied before the job is moved
  // from.
  jobs_.emplace(job.id, std::move(job));
}

Answer Service::quantum_computers() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {200, catalogue_.computers_document()};
}

Answer Service::static_architecture(const std::string &alias) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const QuantumComputer *computer = catalogue_.find_by_alias(alias);
  if (computer == nullptr) {
    return unknown_computer(alias);
  }
  return {200, Catalogue::static_architecture_document(*computer)};
}

// Shared by dynamic_architecture() and metrics(), which pass the function that builds the
// document. The build happens under the lock because computer and set point into the catalogue,
// which a recalibration can change; turning the result into text does not need them and happens
// afterwards.
Answer Service::calibration_set_document(const std::string &alias,
                                         const std::string &calibration_set_id, const char *kind,
                                         CalibrationSetDocument document) {
  json built;
  std::string key;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Settling first lets a client fetch the set of a run that has only just finished.
    settle(Job::Clock::now());
    const QuantumComputer *computer = catalogue_.find_by_alias(alias);
    if (computer == nullptr) {
      return unknown_computer(alias);
    }
    const CalibrationSet *set = Catalogue::find_set(*computer, calibration_set_id);
    if (set == nullptr) {
      return error_answer(404, "calibration_set_not_found",
                          "calibration set " + calibration_set_id + " does not exist for " + alias);
    }
    // A set never changes once made, so its documents are made once.
    key = std::string(kind) + "/" + alias + "/" + set->id;
    // The key uses the found set's own ID rather than the text from the path, so it names the set
    // itself whichever text led find_set() to it.
    if (auto kept = documents_.find(key)) {
      return Answer::kept(std::move(kept));
    }
    built = document(*computer, *set);
  }
  // Two requests can both miss and arrive here with the same key; each has built its document from
  // the same unchanging set.
  return Answer::kept(documents_.insert(key, built.dump()));
}

Answer Service::dynamic_architecture(const std::string &alias,
                                     const std::string &calibration_set_id) {
  return calibration_set_document(alias, calibration_set_id, "dynamic-quantum-architecture",
                                  &Catalogue::dynamic_architecture_document);
}

Answer Service::metrics(const std::string &alias, const std::string &calibration_set_id) {
  return calibration_set_document(alias, calibration_set_id, "metrics",
                                  &Catalogue::metrics_document);
}

// The body is checked before the lock is taken, so a malformed body gets its 400 even when the
// computer is unknown, and parsing holds up nobody else.
Answer Service::submit_circuit_job(const std::string &alias, const std::string &body) {
  CircuitJobRequest request;
  json document;
  try {
    document = parse_body(body);
    request = parse_circuit_job(document);
  } catch (const BadRequest &error) {
    return bad_request(error);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Job::Clock::now();
  settle(now);
  const QuantumComputer *computer = catalogue_.find_by_alias(alias);
  if (computer == nullptr) {
    return unknown_computer(alias);
  }
  // Recorded once body and computer are accepted but before the circuit runs, so a job that is
  // going to fail can be inspected as well.
  last_job_ = {{"quantum_computer", alias}, {"document", document}};

  Job job;
  job.id = catalogue_.new_id();
  job.kind = JobKind::circuit;
  job.computer_alias = alias;
  // A copy, so a later set_timeline() does not disturb jobs already under way.
  job.timing = timing_;
  job.submitted = now;
  job.shots = request.shots;
  const CalibrationSet *set = Catalogue::find_set(*computer, request.calibration_set_id);
  // An unknown set does not refuse the submission: the requested ID is kept for the status answer,
  // and run_circuit_job() receives the same request and decides the outcome.
  job.calibration_set_id = set != nullptr ? set->id : request.calibration_set_id;
  // Each job samples from its own stream, so results do not depend on request interleaving.
  job.outcome = run_circuit_job(request, *computer, seed_ * 0x9e3779b97f4a7c15ULL + ++submissions_);
  // The outcome is already known; the timeline only determines whether the job is seen to end in
  // failure.
  job.timeline = circuit_timeline(!job.outcome.ok);
  // One more than the unfinished circuit jobs on this computer. The new job is not stored yet and
  // so does not count itself: two running and one finished give position 3.
  job.queue_position =
      1 + static_cast<unsigned>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto &entry) {
        return entry.second.kind == JobKind::circuit && entry.second.computer_alias == alias &&
               !is_final_state(entry.second.state(now));
      }));
  // Built before store(), which moves the job away.
  Answer answer{200,
                {{"id", job.id}, {"queue_position", job.queue_position}, {"status", "received"}}};
  store(std::move(job));
  return answer;
}

Answer Service::job_status(const std::string &id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Job::Clock::now();
  Job *job = find_job(id, JobKind::circuit);
  if (job == nullptr) {
    return unknown_job(id);
  }
  // Counted before the state is read, so that this poll is included when polls advance the
  // timeline.
  ++job->polls;
  const std::string state = job->state(now);
  json body = {{"id", job->id},
               {"status", state},
               {"quantum_computer", job->computer_alias},
               {"calibration_set_id", job->calibration_set_id},
               {"shots", job->shots},
               {"timeline", job->history(now)}};
  // This is the position from submission; it does not shrink as earlier jobs finish.
  if (state == "received" || state == "queued") {
    body["queue_position"] = job->queue_position;
  }
  if (state == "failed") {
    // Reuses the envelope so that a failed job lists its errors in the same shape as a refused
    // request, although this answer is a 200.
    const json envelope = error_envelope(job->outcome.error_code, job->outcome.error_message);
    body["errors"] = envelope.at("errors");
    body["messages"] = json::array(
        {{{"source", "validation"}, {"message", "Job failed: " + job->outcome.error_message}}});
  } else if (state == "cancelled") {
    body["messages"] = json::array({{{"source", "user"}, {"message", "Job was cancelled"}}});
  }
  return {200, body};
}

// Common path of cancel_job() and abort_calibration_run(). It settles first, so a run that became
// ready before the abort still gets its calibration set.
Answer Service::stop(const std::string &id, JobKind kind, const char *stopped_state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Job::Clock::now();
  settle(now);
  Job *job = find_job(id, kind);
  if (job == nullptr) {
    return kind == JobKind::circuit
               ? unknown_job(id)
               : error_answer(404, "run_not_found", "calibration run " + id + " does not exist");
  }
  const std::string state = job->state(now);
  // Repeating a stop succeeds again. This has to precede the final-state test, which would
  // otherwise answer the repeat with 409 if the stopped state counts as final.
  if (state == stopped_state) {
    return {200, {{"id", id}, {"status", state}}};
  }
  if (is_final_state(state)) {
    return error_answer(409, "already_finished", "job " + id + " has already finished as " + state);
  }
  // The position is read before stopped_as is set, while the job still counts as running.
  job->stopped_at = job->index(now);
  job->stopped_as = stopped_state;
  return {200, {{"id", id}, {"status", stopped_state}}};
}

Answer Service::cancel_job(const std::string &id) {
  return stop(id, JobKind::circuit, "cancelled");
}

// Serves both result formats; the key's prefix keeps the two apart for the same job.
Answer Service::artifact(const std::string &id, bool counts) {
  // Job IDs are never reused, so a job's artifact is made once.
  const std::string key = std::string(counts ? "measurement_counts/" : "measurements/") + id;
  CircuitOutcome outcome;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Job *job = find_job(id, JobKind::circuit);
    if (job == nullptr) {
      return unknown_job(id);
    }
    const std::string state = job->state(Job::Clock::now());
    if (state == "failed") {
      return error_answer(409, "job_failed",
                          "job " + id + " failed: " + job->outcome.error_message);
    }
    // Covers waiting and cancelled jobs alike, with the state in the text, as in "job 7 is queued,
    // not ready".
    if (state != "ready") {
      return error_answer(409, "job_not_ready", "job " + id + " is " + state + ", not ready");
    }
    if (auto kept = documents_.find(key)) {
      return Answer::kept(std::move(kept));
    }
    // Copied because the job pointer cannot be used once the lock is released: another submission
    // may evict the job.
    outcome = job->outcome;
  }
  // Large artifacts are built outside the lock so that other requests are not held up.
  return Answer::kept(
      documents_.insert(key, counts ? outcome.counts().dump() : outcome.measurements_text()));
}

Answer Service::measurements(const std::string &id) {
  return artifact(id, false);
}

Answer Service::measurement_counts(const std::string &id) {
  return artifact(id, true);
}

Answer Service::health() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Health reports the switched-off service as 503, while the submit, status and abort calls
  // answer 404.
  if (!calibration_enabled_) {
    return error_answer(503, "service_unavailable", "the calibration service is switched off");
  }
  return {200, {{"status", "ok"}}};
}

Answer Service::submit_calibration_run(const std::string &body) {
  json request;
  try {
    request = parse_body(body);
    // The type checks protect the value() calls below, which throw on a non-object or on a present
    // field of the wrong type. Both fields may be absent.
    if (!request.is_object()) {
      throw BadRequest("invalid_request", "the calibration request must be a JSON object");
    }
    if (request.contains("quantum_computer") && !request.at("quantum_computer").is_string()) {
      throw BadRequest("invalid_request", "\"quantum_computer\" must be a string");
    }
    if (request.contains("simulate_failure") && !request.at("simulate_failure").is_boolean()) {
      throw BadRequest("invalid_request", "\"simulate_failure\" must be a boolean");
    }
  } catch (const BadRequest &error) {
    return bad_request(error);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!calibration_enabled_) {
    return error_answer(404, "not_found", "the calibration service is switched off");
  }
  const auto now = Job::Clock::now();
  settle(now);
  // The default argument is evaluated even when the request names a computer, so the catalogue
  // must hold at least one.
  const std::string wanted = request.value("quantum_computer", catalogue_.computers()[0].alias);
  const QuantumComputer *computer = catalogue_.find(wanted);
  if (computer == nullptr) {
    return unknown_computer(wanted);
  }
  Job run;
  run.id = catalogue_.new_id();
  run.kind = JobKind::calibration;
  // Stores the entry's alias rather than the client's text, because settle() looks the computer up
  // by alias.
  run.computer_alias = computer->alias;
  run.timing = timing_;
  run.submitted = now;
  const bool fails = request.value("simulate_failure", false);
  if (fails) {
    run.failure_message = "calibration did not converge";
  }
  run.timeline = calibration_timeline(fails);
  // Counts unfinished runs on all computers, unlike circuit jobs, which queue per computer.
  run.queue_position =
      1 + static_cast<unsigned>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto &entry) {
        return entry.second.kind == JobKind::calibration &&
               !is_final_state(entry.second.state(now));
      }));
  Answer answer{200, {{"id", run.id}, {"queue_position", run.queue_position}}};
  store(std::move(run));
  return answer;
}

Answer Service::calibration_run_status(const std::string &id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!calibration_enabled_) {
    return error_answer(404, "not_found", "the calibration service is switched off");
  }
  const auto now = Job::Clock::now();
  Job *run = find_job(id, JobKind::calibration);
  if (run == nullptr) {
    return error_answer(404, "run_not_found", "calibration run " + id + " does not exist");
  }
  // The order matters: this poll may be the one that makes the run ready, and settle() must then
  // create the set before the result below reads its ID. Settling adds and removes no jobs, so run
  // stays valid.
  ++run->polls;
  settle(now);
  const std::string state = run->state(now);
  json body = {{"id", run->id},
               {"status", state},
               {"quantum_computer", run->computer_alias},
               {"timeline", run->history(now)}};
  if (state == "ready") {
    body["result"] = {{"success", true}, {"calibration_set_id", run->new_calibration_set_id}};
  } else if (state == "failed") {
    body["result"] = {{"success", false}, {"message", run->failure_message}};
  }
  return {200, body};
}

// The check has its own scope because stop() locks the same mutex, and std::mutex cannot be locked
// twice by one thread.
Answer Service::abort_calibration_run(const std::string &id) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!calibration_enabled_) {
      return error_answer(404, "not_found", "the calibration service is switched off");
    }
  }
  return stop(id, JobKind::calibration, "aborted");
}

Answer Service::set_faults(const std::string &body) {
  try {
    faults_.update(parse_body(body));
  } catch (const BadRequest &error) {
    return bad_request(error);
  } catch (const std::invalid_argument &error) {
    return error_answer(400, "invalid_request", error.what());
  }
  // Reads the settings back from faults_ rather than echoing the request.
  return {200, faults_.to_json()};
}

Answer Service::set_calibration_service(const std::string &body) {
  json request;
  try {
    request = parse_body(body);
  } catch (const BadRequest &error) {
    return bad_request(error);
  }
  // The tests run left to right, so at() is reached only for an existing key. A number such as 1
  // is refused: only true or false will do.
  if (!request.is_object() || !request.contains("enabled") || !request.at("enabled").is_boolean()) {
    return error_answer(400, "invalid_request", "expected {\"enabled\": true|false}");
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Affects the calibration endpoints only. settle() does not look at the switch, so runs already
  // submitted still produce their sets.
  calibration_enabled_ = request.at("enabled").get<bool>();
  return {200, {{"enabled", calibration_enabled_}}};
}

Answer Service::set_timeline(const std::string &body) {
  json request;
  try {
    request = parse_body(body);
  } catch (const BadRequest &error) {
    return bad_request(error);
  }
  if (!request.is_object()) {
    return error_answer(400, "invalid_request", "expected a JSON object");
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Changes go to a copy, so a request is applied whole or not at all: {"step_ms": 50,
  // "advance_per_poll": 1} gets a 400 and leaves step_ms as it was.
  TimelineSettings next = timing_;
  if (request.contains("step_ms")) {
    const auto &step = request.at("step_ms");
    // Compared at full width before narrowing, so 4294967297 is refused instead of wrapping to 1.
    // Negative numbers and fractions fail the unsigned test. The upper limit is one hour.
    if (!step.is_number_unsigned() || step.get<unsigned long long>() > 3600000) {
      return error_answer(400, "invalid_request", "\"step_ms\" must be 0 to 3600000");
    }
    next.step_ms = step.get<unsigned>();
  }
  if (request.contains("advance_per_poll")) {
    if (!request.at("advance_per_poll").is_boolean()) {
      return error_answer(400, "invalid_request", "\"advance_per_poll\" must be a boolean");
    }
    next.advance_per_poll = request.at("advance_per_poll").get<bool>();
  }
  timing_ = next;
  return {200, {{"step_ms", timing_.step_ms}, {"advance_per_poll", timing_.advance_per_poll}}};
}

Answer Service::last_job() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (last_job_.is_null()) {
    return error_answer(404, "no_job", "no circuit job has been received yet");
  }
  return {200, last_job_};
}

Answer Service::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {200, json(request_log_)};
}

Answer Service::state() {
  const std::lock_guard<std::mutex> lock(mutex_);
  settle(Job::Clock::now());
  json computers = json::array();
  for (const auto &computer : catalogue_.computers()) {
    json sets = json::array();
    for (const auto &set : computer.calibration_sets) {
      sets.push_back(set.id);
    }
    computers.push_back({{"id", computer.id},
                         {"alias", computer.alias},
                         {"default_calibration_set_id", computer.current().id},
                         {"calibration_sets", sets}});
  }
  // "jobs" counts those still remembered, at most max_jobs, whereas "requests" keeps growing after
  // old log entries have been dropped.
  return {
      200,
      {{"quantum_computers", computers},
       {"calibration_service_enabled", calibration_enabled_},
       {"jobs", jobs_.size()},
       {"timeline", {{"step_ms", timing_.step_ms}, {"advance_per_poll", timing_.advance_per_poll}}},
       {"faults", faults_.to_json()},
       {"requests", requests_recorded_}}};
}

void Service::record_request(const std::string &method, const std::string &path, int status,
                             const std::string &fault) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Drops the oldest entry before adding one, so the log stays within its limit.
  if (request_log_.size() >= max_logged_requests) {
    request_log_.pop_front();
  }
  // Control requests appear in the log but not in this total, so polling the emulator's own state
  // does not change the number a test compares.
  if (path.rfind("/_emulator/", 0) != 0) {
    ++requests_recorded_;
  }
  json entry = {{"method", method}, {"path", path}, {"status", status}};
  // The key is left out entirely when no fault was injected.
  if (!fault.empty()) {
    entry["fault"] = fault;
  }
  request_log_.push_back(std::move(entry));
}

} // namespace emulator
