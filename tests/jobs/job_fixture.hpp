// An initialised session on a scripted service, and helpers to drive jobs
// through the C interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "support/scripted_http_client.hpp"
#include "support/session_guard.hpp"
#include "transport/timing.hpp"

namespace orvik::testing {

// `code` is a plain int, cast here, so that a test can also pass a number for which it has no
// enumerator at hand.
inline int set_int32(ORVIK_QDMI_Device_Job job, int code, std::int32_t value) {
  return ORVIK_QDMI_device_job_set_parameter(job, static_cast<QDMI_Device_Job_Parameter>(code),
                                             sizeof value, &value);
}
inline int set_uint64(ORVIK_QDMI_Device_Job job, int code, std::uint64_t value) {
  return ORVIK_QDMI_device_job_set_parameter(job, static_cast<QDMI_Device_Job_Parameter>(code),
                                             sizeof value, &value);
}
/// Text with its NUL, as QDMI passes strings.
inline int set_text(ORVIK_QDMI_Device_Job job, int code, const std::string &text) {
  // The size counts the NUL: "{}" is passed as 3 bytes.
  return ORVIK_QDMI_device_job_set_parameter(job, static_cast<QDMI_Device_Job_Parameter>(code),
                                             text.size() + 1, text.c_str());
}

/// Pauses and the monotonic clock without waiting: each sleep advances the clock.
class FakeTiming {
public:
  // Both hooks capture `this`, so they are valid only while this object lives at this address.
  FakeTiming() {
    set_timing_for_testing(
        [this](std::chrono::milliseconds duration) {
          // Sleeps are recorded in whole seconds, rounded down, while the clock moves by the exact
          // duration: 1500 ms is recorded as 1 and advances `now` by 1500 ms.
          sleeps.push_back(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
          now += duration;
        },
        [this] { return now; });
  }
  // Replaces the hooks with empty functions, since the ones set above would otherwise outlive the
  // object they point to.
  ~FakeTiming() { set_timing_for_testing({}, {}); }
  // The hooks would go on serving the original, and destroying a copy would remove them while the
  // original is still in use.
  FakeTiming(const FakeTiming &) = delete;
  FakeTiming &operator=(const FakeTiming &) = delete;

  std::vector<std::uint64_t> sleeps;
  // Starts at the clock's epoch and moves only with the sleeps, unless a test changes it, so
  // elapsed times are exact.
  std::chrono::steady_clock::time_point now{};
};

// Base for tests that use `service` in place of a network. The constructor fills the session
// record by hand, so a test can create jobs at once; the helpers then bring a job to the state a
// test starts from.
class JobTest : public ::testing::Test {
protected:
  static constexpr const char *alias = "qc-7";
  static constexpr const char *calibration_set = "cal-set-0";

  JobTest() {
    auto *record = session.get();
    // Marks the initialisation as finished without running it, so a test need not script its
    // requests.
    record->initialization_started = true;
    record->initialization_completed = true;
    record->status = QDMI_DEVICE_STATUS_IDLE;
    record->http_client = service.make_client();
    record->auth_context = std::make_unique<AuthContext>();
    record->base_url = service.base_url();
    record->quantum_computer_alias = alias;
    record->calibration.id = calibration_set;
    record->calibration_jobs_supported = true;
  }

  /// A created job, owned by the fixture.
  ORVIK_QDMI_Device_Job new_job() {
    // The guard is stored before the call that fills it, so the fixture owns the handle from the
    // start. Holding it by unique_ptr keeps its address when `jobs` grows.
    jobs.push_back(std::make_unique<JobGuard>());
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and cannot be used in a
    // function that returns a handle.
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, jobs.back()->out()), 0);
    return jobs.back()->get();
  }

  /// A job with a program in `format`, submitted with the service answering `id`.
  ORVIK_QDMI_Device_Job submitted_job(const std::string &id,
                                      std::int32_t format = QDMI_PROGRAM_FORMAT_ORVIKJSON,
                                      const std::string &program = "{}") {
    auto *job = new_job();
    EXPECT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, format), 0);
    EXPECT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program), 0);
    // The format decides the path to script: the default one gives api/v1/jobs/qc-7/circuit. The
    // id answered there is the one in later paths, so job "j" is then polled at api/v1/jobs/j.
    const std::string path = format == QDMI_PROGRAM_FORMAT_CALIBRATION
                                 ? "vetra/api/v4/calibration/runs"
                                 : std::string("api/v1/jobs/") + alias + "/circuit";
    service.on_post(path, Reply{200, R"({"id":")" + id + R"("})"});
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    return job;
  }

  /// A circuit job with `shots` that the service reports "ready".
  ORVIK_QDMI_Device_Job done_job(const std::string &id, std::uint64_t shots = 2) {
    auto *job = new_job();
    EXPECT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, shots), 0);
    EXPECT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
    service.on_post(std::string("api/v1/jobs/") + alias + "/circuit",
                    Reply{200, R"({"id":")" + id + R"("})"});
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    service.on_get("api/v1/jobs/" + id, Reply{200, R"({"status":"ready"})"});
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
    // Forgets the submission and the status check, so a test counts only the calls it causes
    // itself.
    service.clear_calls();
    return job;
  }

  // Declared before the session and so destroyed after it, because the session holds a client made
  // by this service.
  FakeService service;
  SessionGuard session;
  // Declared after the session: jobs are freed first.
  std::vector<std::unique_ptr<JobGuard>> jobs;
};

} // namespace orvik::testing
