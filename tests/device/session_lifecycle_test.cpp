/*
 * Tests the start and end of a device session, then the wrapper that turns exceptions into status
 * codes. The session tests go through the exported C functions and then read the session record
 * directly, so they check stored state as well as return codes. LogCapture objects live in narrow
 * scopes, so each check sees just the lines its own step wrote. The wrapper test needs no session:
 * it hands small throwing bodies to orvik::detail::guarded.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "device/boundary.hpp"
#include "device/records.hpp"
#include "orvik/qdmi_device.h"
#include "support/log_capture.hpp"

namespace {

using orvik::testing::LogCapture;

// Each pass finalizes before it initializes, so finalize is also tried without an initialize from
// this test, and both are repeated three times. The last call is an initialize.
TEST(SessionLifecycle, InitializeAndFinalizeAlwaysSucceed) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ORVIK_QDMI_device_finalize(), 0);
    EXPECT_EQ(ORVIK_QDMI_device_initialize(), 0);
  }
}

TEST(SessionLifecycle, AllocStartsWithTheInitialRecordAndFreeLogs) {
  EXPECT_EQ(ORVIK_QDMI_device_session_alloc(nullptr), QDMI_ERROR_INVALIDARGUMENT);

  ORVIK_QDMI_Device_Session session = nullptr;
  {
    // This capture ends with the block, before the one for the free call is opened.
    LogCapture log;
    ASSERT_EQ(ORVIK_QDMI_device_session_alloc(&session), QDMI_SUCCESS);
    EXPECT_TRUE(log.has_line("INFO", "Allocated new device session"));
  }
  // An ASSERT, because the checks below dereference the handle.
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->initialization_started);
  EXPECT_EQ(session->status, 0);
  EXPECT_TRUE(session->base_url.empty());
  EXPECT_FALSE(session->token || session->auth_file || session->quantum_computer_id ||
               session->quantum_computer_alias);
  EXPECT_EQ(session->http_client, nullptr);
  EXPECT_EQ(session->auth_context, nullptr);
  EXPECT_TRUE(session->sites.empty() && session->calibration.operations.empty());
  EXPECT_FALSE(session->calibration_jobs_supported);

  LogCapture log;
  ORVIK_QDMI_device_session_free(session);
  EXPECT_TRUE(log.has_line("INFO", "Freeing device session"));
}

TEST(SessionLifecycle, FreeingNullDoesNothing) {
  LogCapture log;
  ORVIK_QDMI_device_session_free(nullptr);
  // Freeing null must not even write the "Freeing device session" line.
  EXPECT_EQ(log.text(), "");
}

// The exception wall every exported function runs its body through.
TEST(Boundary, MapsEscapingExceptionsToStatusCodesWithAShortErrorLine) {
  struct Case {
    void (*raise)();
    int expected;
  };
  // The two client errors have codes of their own. Anything else becomes -1, including a thrown
  // int, which a handler for std::exception alone would let through.
  const Case cases[] = {
      {[] { throw orvik::ClientAuthenticationError("no token"); }, -8},
      {[] { throw orvik::ClientConfigurationError("two methods"); }, -7},
      {[] { throw std::runtime_error("malformed answer"); }, -1},
      {[] { throw std::bad_alloc(); }, -1},
      {[] { throw 42; }, -1},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(orvik::detail::guarded("probe",
                                     [&] {
                                       c.raise();
                                       return 0;
                                     }),
              c.expected);
    // The line carries the name given to guarded, here "probe".
    EXPECT_TRUE(log.contains(" ERROR probe failed: "));
  }

  // The message is 1 << 20 = 1048576 characters long, yet the whole log must stay under 1000, so
  // the text has to be cut before it is logged.
  LogCapture log;
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(orvik::detail::guarded("probe", [&]() -> int { throw std::runtime_error(huge); }), -1);
  EXPECT_LT(log.text().size(), 1000u);
}

} // namespace
