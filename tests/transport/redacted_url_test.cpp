// Credentials in a base URL never reach the log, however the URL is spelt, while the request
// still carries them.
#include "transport/redacted_url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/https_device.hpp"
#include "support/log_capture.hpp"
#include "transport/random_source.hpp"
#include "transport/timing.hpp"

namespace orvik::testing {
namespace {

TEST(RedactedUrl, ShowsLibcurlsReadingWithTheUserHidden) {
  const struct {
    const char *url;
    const char *shown;
  } cases[] = {
      {"https://host/api?x=1", "https://host/api?x=1"}, // no credentials: as given
      {"host:8080/x", "host:8080/x"},
      {"https://host/path/user@example", "https://host/path/user@example"}, // "@" in the path
      {"https://user:secret@host/api/v1/jobs", "https://***@host/api/v1/jobs"},
      {"https://user:secret@host", "https://***@host/"},
      {"https://user@host/", "https://***@host/"},
      {"https://:secret@host/", "https://***@host/"},
      {"https://@host/", "https://***@host/"},
      {"user:secret@host/", "http://***@host/"},
      {"http:/user:secret@host/", "http://***@host/"},
      {"http:///user:secret@host/", "http://***@host/"},
      {"HTTPS://user:secret@HOST:8443/x", "https://***@HOST:8443/x"},
      {"http://a@b:p@ss@127.0.0.1:8080/x", "<unparsable URL>"},
      {"no scheme user:pw@host/", "<unparsable URL>"},
      {"", "<unparsable URL>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(redacted_url(c.url), c.shown) << c.url;
  }
}

// Every spelling libcurl accepts with credentials, through a whole initialisation and job at
// DEBUG: libcurl sends the credentials, and no log line shows them.
TEST(RedactedUrl, NoSpellingOfTheBaseUrlLogsTheSecret) {
  set_timing_for_testing([](std::chrono::milliseconds) {}, {});
  set_random_unit_for_testing([] { return 0.5; });
  LoopbackServer server;
  FakeDevice device = small_device();
  device.health = Reply{404, R"({"message":"no calibration service"})"}; // a failure line too
  serve_device_and_job(server, device);
  ServerReply busy;
  busy.status = 429;
  ServerReply ready;
  ready.body = R"({"status":"ready"})";
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const CaBundleSetting no_bundle(""); // an empty setting counts as none
  const std::string spellings[] = {
      "http://operator:s3cr3t-pw@" + authority + "/",
      "operator:s3cr3t-pw@" + authority + "/",
      "http:/operator:s3cr3t-pw@" + authority + "/",
      "http:///operator:s3cr3t-pw@" + authority + "/",
      "HTTP://operator:s3cr3t-pw@" + authority + "/",
  };
  for (const std::string &base_url : spellings) {
    SCOPED_TRACE(base_url);
    server.on("GET", "api/v1/jobs/c-1", {busy, ready}); // a retry line too
    const std::size_t requests_before = server.requests().size();
    LogCapture log;
    {
      SessionGuard session;
      ASSERT_EQ(initialise_over_curl(session, base_url), 0);
      run_circuit_job(session);
    }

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
                        "/api/v1/jobs/c-1' failed with HTTP 429"),
              std::string::npos);
    EXPECT_NE(text.find(" INFO Retrying GET request to http://***@" + authority +
                        "/api/v1/jobs/c-1 in 0.500 s after HTTP 429 (retry 1 of 5)\n"),
              std::string::npos);
    // libcurl turns the user information into Basic authentication.
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), requests_before);
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), "Basic b3BlcmF0b3I6czNjcjN0LXB3")
          << requests[i].path;
    }
  }
  set_timing_for_testing({}, {});
  set_random_unit_for_testing({});
}

} // namespace
} // namespace orvik::testing
