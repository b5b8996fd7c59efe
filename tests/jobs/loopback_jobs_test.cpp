// A circuit job and a calibration job from submission to result through the
// library's libcurl client, against a real HTTP server on the loopback interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "device/records.hpp"
#include "jobs/job_fixture.hpp"
#include "jobs/measurements_reader.hpp"
#include "support/compressed_body.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "transport/curl_http_client.hpp"

namespace orvik::testing {
namespace {

// The other fields keep their defaults; tests set `content_encoding` or `cut_body` on the returned
// reply where they need them.
ServerReply ok(std::string body) {
  ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

// Runs the real client against a local server while the pauses are faked. A test registers the
// server's replies, drives a job through the C interface, then compares the results and the
// requests that the server saw.
class LoopbackJobs : public ::testing::Test {
protected:
  LoopbackJobs() {
    auto *record = session.get();
    // The record is filled by hand instead of by initialising the session, so no set-up request
    // reaches the server and `request_lines` starts with the job's submission.
    record->initialization_started = true;
    record->initialization_completed = true;
    record->status = QDMI_DEVICE_STATUS_IDLE;
    record->http_client = std::make_unique<CurlHttpClient>();
    record->auth_context = std::make_unique<AuthContext>();
    // This token has to come back as "Bearer loopback-token" in the Authorization header of the
    // requests.
    record->auth_context->provider = std::make_unique<ExternalToken>("loopback-token");
    record->base_url = server.base_url();
    record->quantum_computer_alias = "qc-7";
    record->calibration.id = "set-a";
    record->calibration_jobs_supported = true;
  }

  // Uses the fixture's single guard `job`, as do the tests that pass `job` to `done_circuit_job`;
  // a test that needs several jobs brings its own guards.
  ORVIK_QDMI_Device_Job created_job() {
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, job.out()), 0);
    return job.get();
  }

  /// A circuit job "c-1" of `shots` shots, submitted and done, held by `guard`.
  ORVIK_QDMI_Device_Job done_circuit_job(JobGuard &guard, std::uint64_t shots = 2) {
    // Scripts the submission and a status that is ready at the first look. The measurements are
    // left to the test, which registers its reply for them before asking for results.
    server.on("POST", "/api/v1/jobs/qc-7/circuit", ok(R"({"id":"c-1"})"));
    server.on("GET", "/api/v1/jobs/c-1", ok(R"({"status":"ready"})"));
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, guard.out()), 0);
    auto *circuit = guard.get();
    EXPECT_EQ(set_uint64(circuit, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, shots), 0);
    EXPECT_EQ(set_text(circuit, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, R"({"name":"bell"})"), 0);
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(circuit), 0);
    EXPECT_EQ(ORVIK_QDMI_device_job_wait(circuit, 0), 0);
    return circuit;
  }

  /// Requests seen by the server, as "METHOD path".
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto &request : server.requests()) {
      lines.push_back(request.method + " " + request.path);
    }
    return lines;
  }

  // Members are destroyed in reverse order: the job before its session, the session before the
  // fake clock, and the server last.
  LoopbackServer server;
  FakeTiming timing;
  SessionGuard session;
  JobGuard job;
};

TEST_F(LoopbackJobs, CircuitJobFromSubmissionToHistogram) {
  server.on("POST", "/api/v1/jobs/qc-7/circuit", ok(R"({"id":"c-1"})"));
  // The first answer makes the wait pause and ask again, which gives the one recorded sleep of 1
  // second and two status requests.
  server.on("GET", "/api/v1/jobs/c-1", {ok(R"({"status":"queued"})"), ok(R"({"status":"ready"})")});
  // The keys arrive with m1 first, but bits are joined in key order, m0 then m1. Shot 2 has m0 = 0
  // and m1 = 1 and reads "01"; in order of arrival it would be "10".
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements",
            ok(R"([{"m1":[[1],[0],[1]],"m0":[[1],[0],[0]]}])"));

  auto *circuit = created_job();
  ASSERT_EQ(set_uint64(circuit, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 3), 0);
  ASSERT_EQ(set_text(circuit, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, R"({"name":"bell"})"), 0);
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(circuit), 0);
  // A timeout of 0 does not mean giving up at once: the job is still queued at the first look, and
  // the wait goes on until it is ready.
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
  // The shots 11, 00 and 01 are three different outcomes, so there are three counts of 8 bytes
  // each. Only their sum is compared, which leaves their order open.
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 3u);

  // The measurements are fetched once, although both the shots and the histogram are asked for:
  // the second result is made from what the first call read.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                 "POST /api/v1/jobs/qc-7/circuit",
                                 "GET /api/v1/jobs/c-1",
                                 "GET /api/v1/jobs/c-1",
                                 "GET /api/v1/jobs/c-1/artifacts/measurements",
                             }));
  const auto requests = server.requests();
  // The program is placed as an element of "circuits", and the calibration set comes from the
  // session record. The comparison is on the exact text, so key order and spacing count too.
  EXPECT_EQ(requests[0].body, R"({"calibration_set_id":"set-a","circuits":[{"name":"bell"}],)"
                              R"("dd_mode":"disabled","heralding_mode":"none",)"
                              R"("move_gate_frame_tracking_mode":"full",)"
                              R"("move_validation_mode":"strict","shots":3})");
  for (const auto &request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer loopback-token") << request.path;
  }
}

TEST_F(LoopbackJobs, CompressedMeasurementsGiveTheSameShots) {
  // Shot 0 has m0 = 1 and m1 = 1, shot 1 has m0 = 0 and m1 = 1, hence "11,01" for both encodings.
  const std::string measurements = R"([{"m0":[[1],[0]],"m1":[[1],[1]]}])";
  for (const auto &[encoding, body] :
       {std::pair<std::string, std::string>{"gzip", gzip(measurements)},
        std::pair<std::string, std::string>{"br", brotli(measurements)}}) {
    SCOPED_TRACE(encoding);
    ServerReply reply = ok(body);
    reply.content_encoding = encoding;
    server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements", reply);
    // A new guard each round, so the second encoding is read by a new job and not answered from
    // results the first job already holds.
    JobGuard guard;
    auto *circuit = done_circuit_job(guard);

    char shots[8];
    ASSERT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, sizeof shots, shots,
                                                nullptr),
              0);
    EXPECT_EQ(std::string(shots), "11,01");
  }
}

TEST_F(LoopbackJobs, MeasurementsDecodingPastTheirBoundAreRefusedAndTheJobStaysDone) {
  // 4 << 20 is 4194304, the figure expected in the log line below.
  constexpr std::uint64_t bound = 4 << 20;
  // Replaces the fixture's client with one that has the small bound. This comes before any request
  // of the test, so all of them go through the new client.
  session.get()->http_client = std::make_unique<CurlHttpClient>(nullptr, RetryPolicy(), bound);
  // About 1 MB on the wire, decoding to 1000 MiB of white space before any value.
  ServerReply bomb = ok(gzip_of_repeated(' ', 1000));
  bomb.content_encoding = "gzip";
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements", bomb);
  auto *circuit = done_circuit_job(job);
  const std::string url = server.base_url() + "api/v1/jobs/c-1/artifacts/measurements";

  // The second call shows that the refusal leaves nothing behind: it is refused with the same
  // line, and the job is still done.
  for (int call = 0; call < 2; ++call) {
    LogCapture log;
    char shots[8];
    EXPECT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, sizeof shots, shots,
                                                nullptr),
              -1);
    EXPECT_TRUE(log.has_line("ERROR", "Response from " + url + " exceeds 4194304 bytes"));
    // Stopping the transfer at the bound must be reported as the bound's own error, not as a
    // failure of curl.
    EXPECT_FALSE(log.contains("curl_easy_perform() failed"));
    QDMI_Job_Status status{};
    ASSERT_EQ(ORVIK_QDMI_device_job_check(circuit, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
  }
  // Each call fetched once: the refusal is never retried.
  const auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/v1/jobs/c-1/artifacts/measurements"),
            2);
}

TEST_F(LoopbackJobs, LargeMeasurementsAreReadAsTheyArriveToTheWholeBodysShots) {
  // 2000 shots of 20 keys, about 160 kB: many pieces of the transfer.
  std::string body = "[{";
  for (int key = 0; key < 20; ++key) {
    body += (key == 0 ? "\"m" : ",\"m") + std::to_string(key) + "\":[";
    for (int shot = 0; shot < 2000; ++shot) {
      // An entry is 1 where shot * 7 + key is divisible by 3. For m0 the sums are 0, 7, 14 and 21,
      // which give 1, 0, 0, 1, the start looked for in the log at the end.
      body += (shot == 0 ? "[" : ",[") + std::to_string((shot * 7 + key) % 3 == 0 ? 1 : 0) + "]";
    }
    body += "]";
  }
  body += "}]";
  ServerReply plain = ok(body);
  plain.content_encoding = "identity"; // sent as it is, in the server's pieces
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements", plain);
  auto *circuit = done_circuit_job(job, 2000);
  LogCapture log;

  std::size_t size = 0;
  // With no buffer the call only asks for the size, but that needs the shots, so the body is
  // fetched and read here.
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, 0, nullptr, &size),
            0);

  // Reads the same body in one piece as the reference for what the job read during the transfer.
  const auto whole = jobs::read_measurements(body, "c-1", 2000);
  ASSERT_FALSE(whole.error.has_value());
  ASSERT_FALSE(circuit->results.empty());
  EXPECT_EQ(circuit->results[0].shots, whole.shots);
  // At DEBUG the body is kept and logged as a document.
  EXPECT_TRUE(log.contains(" DEBUG Job measurements response:\n[{\"m0\":[[1],[0],[0],[1]"));
}

TEST_F(LoopbackJobs, AMeasurementsAnswerCutShortIsReadAgainFromItsStart) {
  // The first attempt's half body must not stay in the reader of the retry.
  const std::string measurements = R"([{"m0":[[1],[0]],"m1":[[1],[1]],"padding":[[0],[0]]}])";
  ServerReply cut = ok(measurements);
  cut.cut_body = true;
  // One call for results uses both replies: the cut one, then the complete one. The count of 2 at
  // the end is those two requests.
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements", {cut, ok(measurements)});
  auto *circuit = done_circuit_job(job);

  char shots[8];
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, sizeof shots, shots,
                                              nullptr),
            0);

  // The keys sort as m0, m1, padding, so shot 0 is 1, 1, 0 and shot 1 is 0, 1, 0.
  EXPECT_EQ(std::string(shots), "110,010");
  const auto lines = request_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/v1/jobs/c-1/artifacts/measurements"),
            2);
}

TEST_F(LoopbackJobs, MeasurementsThatAreNotJsonAreTheReadersFailureNotTheTransports) {
  // The array is complete and valid, and the "x" after it is the fault. The 4 MiB of spaces keep
  // the body coming long after the reader can tell, so the outcome must not turn into a transfer
  // error.
  server.on("GET", "/api/v1/jobs/c-1/artifacts/measurements",
            ok("[{\"m\":[[1],[0]]}] x" + std::string(4 << 20, ' ')));
  auto *circuit = done_circuit_job(job);
  LogCapture log;

  EXPECT_EQ(ORVIK_QDMI_device_job_get_results(circuit, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr),
            -1);

  EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_get_results failed: Measurements of job "
                           "c-1 are not valid JSON: "))
      << log.text();
  EXPECT_FALSE(log.contains("curl_easy_perform() failed"));
  // Failing to read the measurements does not change the job's status, and no shots are kept from
  // the part that was read before the fault.
  EXPECT_EQ(circuit->status, QDMI_JOB_STATUS_DONE);
  EXPECT_TRUE(circuit->results.empty() || !circuit->results[0].shots.has_value());
  const auto lines = request_lines();
  // A body that arrived but cannot be read is not fetched again, unlike one that was cut short.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/v1/jobs/c-1/artifacts/measurements"),
            1);
}

TEST_F(LoopbackJobs, CalibrationJobFromSubmissionToNewCalibrationSet) {
  // The spaces and the final newline would be lost if the program were parsed and written again;
  // the comparison with the request's body shows that it is sent byte for byte.
  const std::string program = "{\"targets\": [\"QB1\"], \"mode\": \"quick\"}\n";
  server.on("POST", "/vetra/api/v4/calibration/runs", ok(R"({"id":"run-9"})"));
  server.on("GET", "/vetra/api/v4/calibration/runs/run-9/status",
            ok(R"({"status":"completed","result":{"success":true,)"
               R"("calibration_set_id":"set-b"}})"));
  // A successful run names a new calibration set, and the library then loads that set's
  // architecture and metrics. The single gate "measure" becomes the one operation expected in the
  // session.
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
  // The session started with "set-a"; the finished run has replaced it.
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
  // The status is asked for twice, but it is completed from the first answer, so no pause is
  // needed.
  EXPECT_TRUE(timing.sleeps.empty());
}

} // namespace
} // namespace orvik::testing
