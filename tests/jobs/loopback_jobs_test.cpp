// A circuit job and a calibration job from submission to result through the
// library's libcurl client, against a real HTTP server on the loopback interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "device/records.hpp"
#include "jobs/job_fixture.hpp"
#include "support/loopback_server.hpp"
#include "transport/curl_http_client.hpp"

namespace orvik::testing {
namespace {

ServerReply ok(std::string body) {
  ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

class LoopbackJobs : public ::testing::Test {
protected:
  LoopbackJobs() {
    auto *record = session.get();
    record->initialization_started = true;
    record->initialization_completed = true;
    record->status = QDMI_DEVICE_STATUS_IDLE;
    record->http_client = std::make_unique<CurlHttpClient>();
    record->auth_context = std::make_unique<AuthContext>();
    record->auth_context->provider = std::make_unique<ExternalToken>("loopback-token");
    record->base_url = server.base_url();
    record->quantum_computer_alias = "qc-7";
    record->calibration.id = "set-a";
    record->calibration_jobs_supported = true;
  }

  ORVIK_QDMI_Device_Job created_job() {
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, job.out()), 0);
    return job.get();
  }

  /// Requests seen by the server, as "METHOD path".
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto &request : server.requests()) {
      lines.push_back(request.method + " " + request.path);
    }
    return lines;
  }

  LoopbackServer server;
  FakeTiming timing;
  SessionGuard session;
  JobGuard job;
};

TEST_F(LoopbackJobs, CircuitJobFromSubmissionToHistogram) {
  server.on("POST", "/api/v1/jobs/qc-7/circuit", ok(R"({"id":"c-1"})"));
  server.on("GET", "/api/v1/jobs/c-1", {ok(R"({"status":"queued"})"), ok(R"({"status":"ready"})")});
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements",
            ok(R"([{"m1":[[1],[0],[1]],"m0":[[1],[0],[0]]}])"));

  auto *circuit = created_job();
  ASSERT_EQ(set_uint64(circuit, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 3), 0);
  ASSERT_EQ(set_text(circuit, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, R"({"name":"bell"})"), 0);
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(circuit), 0);
  ASSERT_EQ(ORVIK_QDMI_device_job_wait(circuit, 0), 0);
  EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{1}));

  char shots[12];
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, sizeof shots, shots,
                                              nullptr),
            0);
  EXPECT_EQ(std::string(shots), "11,00,01");
  std::uint64_t counts[3] = {};
  std::size_t size = 0;
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_HIST_VALUES, sizeof counts,
                                              counts, &size),
            0);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 3u);

  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "POST /api/v1/jobs/qc-7/circuit",
                                 "GET /api/v1/jobs/c-1",
                                 "GET /api/v1/jobs/c-1",
                                 "GET /api/v1/jobs/c-1/artifacts/measurements",
                             }));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].body, R"({"calibration_set_id":"set-a","circuits":[{"name":"bell"}],)"
                              R"("dd_mode":"disabled","heralding_mode":"none",)"
                              R"("move_gate_frame_tracking_mode":"full",)"
                              R"("move_validation_mode":"strict","shots":3})");
  for (const auto &request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer loopback-token") << request.path;
  }
}

TEST_F(LoopbackJobs, CalibrationJobFromSubmissionToNewCalibrationSet) {
  const std::string program = "{\"targets\": [\"QB1\"], \"mode\": \"quick\"}\n";
  server.on("POST", "/vetra/api/v4/calibration/runs", ok(R"({"id":"run-9"})"));
  server.on("GET", "/vetra/api/v4/calibration/runs/run-9/status",
            ok(R"({"status":"completed","result":{"success":true,)"
               R"("calibration_set_id":"set-b"}})"));
  server.on("GET", "/api/v1/calibration-sets/qc-7/set-b/dynamic-quantum-architecture",
            ok(R"({"calibration_set_id":"set-b","gates":{"measure":)"
               R"({"default_implementation":"constant",)"
               R"("implementations":{"constant":{"loci":[]}}}}})"));
  server.on("GET", "/api/v1/calibration-sets/qc-7/set-b/metrics", ok(R"({"observations":[]})"));

  auto *calibration = created_job();
  ASSERT_EQ(set_int32(calibration, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
  ASSERT_EQ(set_text(calibration, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program), 0);
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(calibration), 0);
  ASSERT_EQ(ORVIK_QDMI_device_job_wait(calibration, 30), 0);
  char id[16];
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(calibration, QDMI_JOB_RESULT_CUSTOM1, sizeof id, id,
                                              nullptr),
            0);
  EXPECT_EQ(std::string(id), "set-b");
  EXPECT_EQ(session.get()->calibration.id, "set-b");
  ASSERT_EQ(session.get()->calibration.operations.size(), 1u);
  EXPECT_EQ(session.get()->calibration.operations[0]->name, "measure");

  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{
                "POST /vetra/api/v4/calibration/runs",
                "GET /vetra/api/v4/calibration/runs/run-9/status",
                "GET /vetra/api/v4/calibration/runs/run-9/status",
                "GET /api/v1/calibration-sets/qc-7/set-b/dynamic-quantum-architecture",
                "GET /api/v1/calibration-sets/qc-7/set-b/metrics",
            }));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].body, program);
  EXPECT_TRUE(timing.sleeps.empty());
}

} // namespace
} // namespace orvik::testing
