// Initialisation through the library's own libcurl client against a real HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "orvik/http_client.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/timing.hpp"

namespace {

using orvik::testing::FakeDevice;
using orvik::testing::LogCapture;
using orvik::testing::LoopbackServer;
using orvik::testing::ServerReply;
using orvik::testing::SessionGuard;
using orvik::testing::set_text;
using orvik::testing::small_device;

// Runs the whole start-up over a socket and pins the order of its requests. The dynamic
// architecture is asked for as "default", and the metrics then under the calibration set ID that
// answer names. The token set on the session has to arrive as a bearer header on every request.
TEST(CurlSessionInit, LoadsTheDeviceOverHttp) {
  LoopbackServer server;
  const FakeDevice device = small_device();
  device.serve(server);
  SessionGuard session;
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "loopback-token"), 0);
  ASSERT_EQ(ORVIK_QDMI_device_session_init(session), 0);

  std::vector<std::string> paths;
  for (const auto &request : server.requests()) {
    paths.push_back(request.method + " " + request.path);
    EXPECT_EQ(request.header("Authorization"), "Bearer loopback-token") << request.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /api/v1/quantum-computers",
                       "GET /" + device.static_architecture_path(),
                       "GET /" + device.dynamic_architecture_path("default"),
                       "GET /" + device.metrics_path(device.calibration_set_id),
                       "GET /vetra/health",
                   }));
  EXPECT_EQ(session.get()->sites.size(), 4U);
  EXPECT_EQ(session.get()->calibration.operations.size(), 4U);
  EXPECT_TRUE(session.get()->calibration_jobs_supported);
}

// Retries wait through the timing seam, never really.
class NoSleep {
public:
  // The replacement returns at once, so waits between retries take no time. The hook is shared by
  // the whole process, which is why the destructor must clear it for later tests.
  NoSleep() {
    orvik::set_timing_for_testing([](std::chrono::milliseconds) {}, {});
  }
  ~NoSleep() { orvik::set_timing_for_testing({}, {}); }
  NoSleep(const NoSleep &) = delete;
  NoSleep &operator=(const NoSleep &) = delete;
};

// ORVIK_HTTP_RETRIES for a scope; null unsets it.
class RetriesSetting {
public:
  explicit RetriesSetting(const char *value) {
    value != nullptr ? setenv("ORVIK_HTTP_RETRIES", value, 1) : unsetenv("ORVIK_HTTP_RETRIES");
  }
  // Leaves the variable unset, whatever it held before the scope.
  ~RetriesSetting() { unsetenv("ORVIK_HTTP_RETRIES"); }
  RetriesSetting(const RetriesSetting &) = delete;
  RetriesSetting &operator=(const RetriesSetting &) = delete;
};

TEST(CurlSessionInit, RetriesFollowTheirSetting) {
  const NoSleep no_sleep;
  LoopbackServer server;
  const FakeDevice device = small_device();
  device.serve(server);
  ServerReply busy;
  busy.status = 503;
  ServerReply computers;
  computers.body = device.quantum_computers.dump();
  // Attempts are the retries plus the first try. With "1" both attempts meet a 503 and
  // initialisation fails; with "2" the third attempt gets the list. Unset and empty also reach the
  // third attempt.
  const struct {
    const char *value;
    int result;
    std::size_t attempts;
  } cases[] = {
      {"0", -1, 1}, {"1", -1, 2}, {"2", 0, 3}, {nullptr, 0, 3}, {"", 0, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const RetriesSetting setting(c.value);
    // Scripted again for each case, since the previous one has used up some of the replies.
    server.on("GET", "api/v1/quantum-computers", {busy, busy, computers});
    // The server keeps its requests across cases, so each case counts from here.
    const std::size_t before = server.requests().size();
    SessionGuard session;
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);

    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), c.result);

    const auto requests = server.requests();
    // Stops the test before the loop below can index past the end.
    ASSERT_GE(requests.size(), before + c.attempts);
    for (std::size_t i = before; i < before + c.attempts; ++i) {
      EXPECT_EQ(requests[i].path, "/api/v1/quantum-computers");
    }
    // The exact total holds just for failures. After a success the session goes on to load the
    // architectures and metrics.
    if (c.result != 0) {
      EXPECT_EQ(requests.size(), before + c.attempts);
    }
  }
}

TEST(CurlSessionInit, InvalidRetriesSettingLeavesTheSessionUninitialised) {
  LoopbackServer server;
  const FakeDevice device = small_device();
  device.serve(server);
  // One above the range, signs, surrounding spaces, a word, and a number too large for a 64-bit
  // integer. Parsing is strict, so " 2" is refused although it contains a valid count.
  for (const char *value : {"11", "-1", "+3", " 2", "2 ", "two", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const std::size_t before = server.requests().size();
    SessionGuard session;
    ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
    {
      // The inner scope ends the bad setting, so the last check runs with the variable unset.
      const RetriesSetting setting(value);
      LogCapture log;
      EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
      EXPECT_TRUE(log.has_line("ERROR", std::string("Invalid ORVIK_HTTP_RETRIES: ") + value));
      // The setting is checked before the session is marked as started and before a request goes
      // out. This is what lets the same session initialise later.
      EXPECT_FALSE(session.get()->initialization_started);
      EXPECT_EQ(server.requests().size(), before);

      // The injected-client entry never reads it.
      SessionGuard injected;
      ASSERT_EQ(set_text(injected, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
      EXPECT_EQ(ORVIK_QDMI_device_session_init_with_http_client(
                    injected, std::make_unique<orvik::CurlHttpClient>()),
                0);
    }
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), 0) << "set right, the session initialises";
  }
}

TEST(CurlSessionInit, UnreachableServiceLeavesTheSessionInitialised) {
  const NoSleep no_sleep; // a refused connection is retried
  std::string base_url;
  {
    // The server is destroyed at the end of this block, so connecting to the remembered address is
    // refused.
    LoopbackServer closed; // its port is free again once it is gone
    base_url = closed.base_url();
  }
  SessionGuard session;
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url), 0);
  {
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -1);
    EXPECT_FALSE(log.contains("Device session initialized successfully"));
  }
  // A failure after the start still uses the session up: it has no sites, yet a second call
  // returns -10. A refused setting, by contrast, gives -7 and leaves the session usable.
  EXPECT_TRUE(session.get()->initialization_started);
  EXPECT_TRUE(session.get()->sites.empty());
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -10);
  EXPECT_TRUE(log.has_line("ERROR", "Session is already initialized"));
}

TEST(CurlSessionInit, InvalidMaxResponseBytesIsRefusedBeforeTheSessionChanges) {
  LoopbackServer server;
  small_device().serve(server);
  SessionGuard session;
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
  // 1099511627777 is 2^40 + 1, and 1023 is one below the 1024 accepted at the end of this test.
  // The loop leaves "-4096" in the environment, which the next block relies on.
  for (const char *value : {"1023", "0", "1099511627777", "64MiB", " 4096", "-4096"}) {
    SCOPED_TRACE(value);
    setenv("ORVIK_MAX_RESPONSE_BYTES", value, 1);
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
    EXPECT_TRUE(log.has_line("ERROR", std::string("Invalid ORVIK_MAX_RESPONSE_BYTES: ") + value));
  }
  {
    // The CA bundle is checked first, then the retry count.
    setenv("ORVIK_HTTP_RETRIES", "11", 1);
    {
      LogCapture log;
      EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
      EXPECT_TRUE(log.has_line("ERROR", "Invalid ORVIK_HTTP_RETRIES: 11"));
      EXPECT_FALSE(log.contains("ORVIK_MAX_RESPONSE_BYTES"));
    }
    // With three invalid settings at once, just the CA bundle is reported.
    setenv("ORVIK_CA_BUNDLE", "/nonexistent/orvik-ca.pem", 1);
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
    EXPECT_TRUE(log.has_line("ERROR", "Cannot load CA bundle: /nonexistent/orvik-ca.pem"));
    EXPECT_FALSE(log.contains("ORVIK_HTTP_RETRIES"));
    EXPECT_FALSE(log.contains("ORVIK_MAX_RESPONSE_BYTES"));
    unsetenv("ORVIK_CA_BUNDLE");
    unsetenv("ORVIK_HTTP_RETRIES");
  }
  // After eight refusals the session is still unstarted and the server has not been contacted.
  EXPECT_FALSE(session.get()->initialization_started);
  EXPECT_TRUE(server.requests().empty());

  setenv("ORVIK_MAX_RESPONSE_BYTES", "", 1); // empty counts as unset
  EXPECT_EQ(ORVIK_QDMI_device_session_init(session), 0);
  // The first session is initialised by now and would answer -10, so the lowest accepted limit
  // needs a new one.
  SessionGuard lowered;
  ASSERT_EQ(set_text(lowered, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
  setenv("ORVIK_MAX_RESPONSE_BYTES", "1024", 1);
  EXPECT_EQ(ORVIK_QDMI_device_session_init(lowered), 0);
  // The environment outlives the test, so the variable is removed for those that follow.
  unsetenv("ORVIK_MAX_RESPONSE_BYTES");
}

} // namespace
