// A whole authenticated flow over HTTP at DEBUG level: the token reaches the
// service on every request and never reaches the log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth_fixtures.hpp"
#include "log/logger.hpp"
#include "orvik/qdmi_device.h"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"

namespace orvik {
namespace {

using testing::LoopbackServer;
using testing::ServerReply;
using testing::SessionGuard;
using testing::set_text;

// Runs three sessions through the C interface against a loopback server, then searches the
// captured log for the token. The first session reads the token from a file and also submits and
// checks a job, the second receives the token directly, and the third gets a damaged file and must
// be refused. One log capture spans all three, so lines from both successful and failing paths are
// searched at the end.
ServerReply ok(std::string body) {
  ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

// Takes the value before its size, the reverse of the C function, and passes the status code back.
int set_job_value(ORVIK_QDMI_Device_Job job, QDMI_Device_Job_Parameter code, const void *value,
                  std::size_t size) {
  return ORVIK_QDMI_device_job_set_parameter(job, code, size, value);
}

TEST(NoSecretInLogTest, AuthenticatedFlowAtDebugNeverLogsTheToken) {
  // Without debug output the final search would prove little, so the test stops here instead of
  // passing.
  ASSERT_TRUE(Logger::instance().debug_enabled()) << "run with ORVIK_CPP_API_LOG_LEVEL=DEBUG";
  // Keeps a proxy named in the environment from taking the loopback requests.
  setenv("no_proxy", "127.0.0.1", 1);
  // The real clock is used here, so the token's hour of validity must outlast the run.
  const std::int64_t now = detail::epoch_seconds();
  const std::string token = testing::token_expiring_at(now + 3600);
  // Takes what lies between the first and last dot. For "aa.bbb.c" the dots are at 2 and 6, so it
  // copies 6 - 2 - 1 = 3 characters from index 3.
  const std::string payload =
      token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1);
  const std::string signature = token.substr(token.rfind('.') + 1);

  LoopbackServer server;
  const testing::FakeDevice device = testing::small_device();
  server.on("GET", testing::quantum_computers_path, ok(device.quantum_computers.dump()));
  server.on("GET", device.static_architecture_path(), ok(device.static_architecture.dump()));
  server.on("GET", device.dynamic_architecture_path("default"),
            ok(device.dynamic_architecture.dump()));
  server.on("GET", device.metrics_path(device.calibration_set_id), ok(device.metrics.dump()));
  server.on("GET", testing::health_path, ok("{}"));
  server.on("POST", "api/v1/jobs/" + device.alias + "/circuit", ok(R"({"id":"job-1"})"));
  server.on("GET", "api/v1/jobs/job-1", ok(R"({"status":"ready"})"));

  const testing::TempFile tokens_file("tokens.json", R"({"access_token":")" + token + R"("})");
  // The closing quote and brace are missing, so parsing fails inside the token, where an error
  // message could most easily quote it.
  const testing::TempFile broken_file("broken.json", R"({"access_token":")" + token);
  testing::LogCapture log;
  {
    SessionGuard session;
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_AUTHFILE, tokens_file.path()), 0);
    ASSERT_EQ(ORVIK_QDMI_device_session_init(session), 0);

    // Declared after the session, so it is destroyed first.
    testing::JobGuard job;
    ASSERT_EQ(ORVIK_QDMI_device_session_create_device_job(session, job.out()), 0);
    const std::int32_t format = QDMI_PROGRAM_FORMAT_ORVIKJSON;
    const std::uint64_t shots = 4;
    EXPECT_EQ(set_job_value(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, &format, sizeof format),
              0);
    // Size 3 counts the terminating zero after the two braces.
    EXPECT_EQ(set_job_value(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}", 3), 0);
    EXPECT_EQ(set_job_value(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, &shots, sizeof shots), 0);
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
  }
  {
    SessionGuard session;
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, token), 0);
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), 0);
  }
  // Taken before the refused session, so the minimum below counts requests of the two working
  // sessions only.
  const std::size_t sent = server.requests().size();
  {
    SessionGuard session;
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_AUTHFILE, broken_file.path()), 0);
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), QDMI_ERROR_PERMISSIONDENIED);
  }

  // Without a minimum, an empty request list would let the loop pass unnoticed.
  ASSERT_GE(sent, 10U);
  for (const auto &request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token) << request.path;
  }
  const std::string &text = log.text();
  // These two lines show that the request body and the parse failure really were logged; otherwise
  // finding no secret could just mean an empty log.
  EXPECT_TRUE(log.contains(" DEBUG POST data: "));
  EXPECT_TRUE(log.contains(" ERROR Failed to get access token: Failed to parse tokens file: "));
  // The parts are searched separately, so a log line holding only the payload or the signature is
  // caught too.
  for (const std::string &secret : {token, payload, signature}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

} // namespace
} // namespace orvik
