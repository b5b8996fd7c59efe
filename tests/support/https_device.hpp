// A small device served over HTTPS on the loopback interface, trusted through ORVIK_CA_BUNDLE,
// with the routes of one circuit job; for tests through the library's own libcurl client.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "orvik/qdmi_device.h"
#include "support/fake_device.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"

namespace orvik::testing {

inline const char *circuit_job_id = "c-1";

/// Serves `device` and a circuit job "c-1" that is ready at once; its measurements are the
/// caller's.
inline void serve_device_and_ready_job(LoopbackServer &server, const FakeDevice &device) {
  device.serve(server);
  ServerReply submitted;
  submitted.body = R"({"id":"c-1"})";
  server.on("POST", "api/v1/jobs/" + device.alias + "/circuit", submitted);
  ServerReply ready;
  ready.body = R"({"status":"ready"})";
  server.on("GET", "api/v1/jobs/c-1", ready);
}

/// Serves `device` and a circuit job "c-1" that is ready at once with two shots.
inline void serve_device_and_job(LoopbackServer &server, const FakeDevice &device) {
  serve_device_and_ready_job(server, device);
  ServerReply measurements;
  measurements.body = R"([{"m0":[[1],[0]],"m1":[[1],[0]]}])";
  server.on("GET", "api/v1/jobs/c-1/artifacts/measurements", measurements);
}

/// Sets ORVIK_CA_BUNDLE for a scope (and keeps a proxy in the environment off loopback). The
/// environment is changed here only, never while sessions run on other threads.
class CaBundleSetting {
public:
  explicit CaBundleSetting(const std::string &path) {
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("ORVIK_CA_BUNDLE", path.c_str(), 1);
  }
  ~CaBundleSetting() { unsetenv("ORVIK_CA_BUNDLE"); }
  CaBundleSetting(const CaBundleSetting &) = delete;
  CaBundleSetting &operator=(const CaBundleSetting &) = delete;
};

/// Initialises `session` against `base_url` with the library's own client.
inline int initialise_over_curl(ORVIK_QDMI_Device_Session session, const std::string &base_url) {
  const int set = set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
  return set != 0 ? set : ORVIK_QDMI_device_session_init(session);
}

/// Submits a circuit job, checks it once and reads its shots.
inline void run_circuit_job(ORVIK_QDMI_Device_Session session) {
  JobGuard job;
  ASSERT_EQ(ORVIK_QDMI_device_session_create_device_job(session, job.out()), 0);
  const std::string program = R"({"name":"bell"})";
  std::uint64_t shots = 2;
  ASSERT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM,
                                                sizeof shots, &shots),
            0);
  ASSERT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM,
                                                program.size() + 1, program.c_str()),
            0);
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  QDMI_Job_Status status{};
  ASSERT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
  ASSERT_EQ(status, QDMI_JOB_STATUS_DONE);
  char shot_text[16] = {};
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, sizeof shot_text,
                                              shot_text, nullptr),
            0);
  EXPECT_EQ(std::string(shot_text), "11,00");
}

} // namespace orvik::testing
