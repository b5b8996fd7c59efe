// Credentials in a base URL never reach the log, while the request still carries them.
#include "transport/redacted_url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/https_device.hpp"
#include "support/log_capture.hpp"
#include "transport/timing.hpp"

namespace orvik::testing {
namespace {

TEST(RedactedUrl, HidesEverythingUpToTheLastAtOfTheAuthority) {
  const struct {
    const char *url;
    const char *shown;
  } cases[] = {
      {"https://user:secret@host/api/v1/jobs", "https://***@host/api/v1/jobs"},
      {"https://user:secret@host", "https://***@host"},
      {"http://a@b:p@ss@127.0.0.1:8080/x", "http://***@127.0.0.1:8080/x"},
      {"https://host/path/user@example",
       "https://host/path/user@example"}, // "@" past the authority
      {"https://host/", "https://host/"},
      {"no scheme user:pw@host/", "no scheme user:pw@host/"},
      {"https://@host/", "https://***@host/"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(redacted_url(c.url), c.shown) << c.url;
  }
}

TEST(RedactedUrl, SessionAndJobAtDebugNeverLogTheSecret) {
  set_timing_for_testing([](std::chrono::milliseconds) {}, {});
  LoopbackServer server;
  FakeDevice device = small_device();
  device.health = Reply{404, R"({"message":"no calibration service"})"}; // a failure line too
  serve_device_and_job(server, device);
  ServerReply busy;
  busy.status = 429;
  ServerReply ready;
  ready.body = R"({"status":"ready"})";
  server.on("GET", "api/v1/jobs/c-1", {busy, ready}); // a retry line too
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const CaBundleSetting no_bundle(""); // an empty setting counts as none
  LogCapture log;
  {
    SessionGuard session;
    ASSERT_EQ(initialise_over_curl(session, "http://operator:s3cr3t-pw@" + authority + "/"), 0);
    run_circuit_job(session);
  }
  set_timing_for_testing({}, {});

  const std::string &text = log.text();
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("operator"), std::string::npos);
  EXPECT_NE(text.find(" INFO Performing POST request to http://***@" + authority +
                      "/api/v1/jobs/testbed/circuit\n"),
            std::string::npos);
  EXPECT_NE(text.find(" DEBUG Request to URL 'http://***@" + authority +
                      "/vetra/health' failed with HTTP 404"),
            std::string::npos);
  EXPECT_NE(text.find(" DEBUG Request to URL 'http://***@" + authority +
                      "/api/v1/jobs/c-1' hit HTTP 429"),
            std::string::npos);
  // libcurl turns the user information into Basic authentication.
  for (const auto &request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Basic b3BlcmF0b3I6czNjcjN0LXB3") << request.path;
  }
}

} // namespace
} // namespace orvik::testing
