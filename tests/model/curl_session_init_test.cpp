// Initialisation through the library's own libcurl client against a real HTTP server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"

namespace {

using orvik::testing::FakeDevice;
using orvik::testing::LogCapture;
using orvik::testing::LoopbackServer;
using orvik::testing::SessionGuard;
using orvik::testing::set_text;
using orvik::testing::small_device;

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

TEST(CurlSessionInit, UnreachableServiceLeavesTheSessionInitialised) {
  std::string base_url;
  {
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
  for (const char *value : {"1023", "0", "1099511627777", "64MiB", " 4096", "-4096"}) {
    SCOPED_TRACE(value);
    setenv("ORVIK_MAX_RESPONSE_BYTES", value, 1);
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
    EXPECT_TRUE(log.has_line("ERROR", std::string("Invalid ORVIK_MAX_RESPONSE_BYTES: ") + value));
  }
  {
    // The CA bundle is checked first.
    setenv("ORVIK_CA_BUNDLE", "/nonexistent/orvik-ca.pem", 1);
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -7);
    EXPECT_TRUE(log.has_line("ERROR", "Cannot load CA bundle: /nonexistent/orvik-ca.pem"));
    EXPECT_FALSE(log.contains("ORVIK_MAX_RESPONSE_BYTES"));
    unsetenv("ORVIK_CA_BUNDLE");
  }
  EXPECT_FALSE(session.get()->initialization_started);
  EXPECT_TRUE(server.requests().empty());

  setenv("ORVIK_MAX_RESPONSE_BYTES", "", 1); // empty counts as unset
  EXPECT_EQ(ORVIK_QDMI_device_session_init(session), 0);
  SessionGuard lowered;
  ASSERT_EQ(set_text(lowered, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()), 0);
  setenv("ORVIK_MAX_RESPONSE_BYTES", "1024", 1);
  EXPECT_EQ(ORVIK_QDMI_device_session_init(lowered), 0);
  unsetenv("ORVIK_MAX_RESPONSE_BYTES");
}

} // namespace
