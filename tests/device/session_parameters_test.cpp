/*
 * Tests how session parameters are checked and stored, by setting them through the exported
 * function and reading the session record back. A table gives the result of each code twice, on a
 * fresh session and on one marked as initialized, and so fixes the order of the checks. The
 * remaining tests cover how the byte count becomes text, which field a code fills, and that null
 * values and rejected calls leave earlier settings alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/records.hpp"
#include "support/log_capture.hpp"
#include "support/session_guard.hpp"

namespace {

using orvik::testing::LogCapture;
using orvik::testing::SessionGuard;

// Passes text as a C caller would, with the NUL counted: "tok" goes in with size 4, and null goes
// in with size 0. The code is a plain int so that values outside the enumeration can be tried.
int set(ORVIK_QDMI_Device_Session session, int code, const char *text) {
  return ORVIK_QDMI_device_session_set_parameter(session,
                                                 static_cast<QDMI_Device_Session_Parameter>(code),
                                                 text == nullptr ? 0 : std::strlen(text) + 1, text);
}

// The two columns show which check wins. Code 3 gives -9 on a fresh session but -10 on an
// initialized one, so the state is checked before support. Code 7 gives -7 on both, so an invalid
// code is refused before the state is looked at.
struct CodeCase {
  int code;
  int allocated;   // result on an allocated session
  int initialized; // result on an initialised session
};

// Every class of code: served, known but unsupported, custom, negative, invalid.
const CodeCase code_cases[] = {
    {0, 0, -10},
    {1, 0, -10},
    {2, 0, -10},
    {3, -9, -10},
    {4, -9, -10},
    {5, -9, -10},
    {6, -9, -10},
    {7, -7, -7},
    {999999994, -7, -7},
    {999999995, 0, -10},
    {999999996, 0, -10},
    {999999997, -9, -10},
    {999999998, -9, -10},
    {999999999, -9, -10},
    {1000000000, -7, -7},
    {-1, -9, -10},
    {-2147483647 - 1, -9, -10},
};

TEST(SessionParameters, CodeTableOnAllocatedAndInitialisedSessions) {
  for (const auto &c : code_cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    SessionGuard allocated;
    {
      LogCapture log;
      EXPECT_EQ(set(allocated, c.code, "value"), c.allocated);
      EXPECT_FALSE(log.contains("wrong state"));
    }
    SessionGuard initialised;
    // Setting the flag in the record is enough to reach the state check, so no service is needed.
    initialised.get()->initialization_started = true;
    LogCapture log;
    EXPECT_EQ(set(initialised, c.code, "value"), c.initialized);
    // The log line must appear exactly when the result is -10; an invalid code must not be logged
    // as a state error.
    EXPECT_EQ(log.has_line("ERROR", "Setting session parameter in wrong state"),
              c.initialized == -10);
    // A null value reaches the same state check.
    if (c.initialized == -10) {
      EXPECT_EQ(set(initialised, c.code, nullptr), -10);
    }
  }
}

// The last byte is dropped without a check that it is a NUL. Size 11 covers the ten digits and the
// NUL and stores them all, while size 10 ends on the digit 9 and loses it.
TEST(SessionParameters, ValueTextDropsTheLastByteGiven) {
  SessionGuard session;
  const char text[] = "0123456789";
  ASSERT_EQ(ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                                    11, text),
            0);
  EXPECT_EQ(session.get()->base_url, "0123456789");
  ASSERT_EQ(ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                                    10, text),
            0);
  EXPECT_EQ(session.get()->base_url, "012345678");
}

// The codes are written as numbers so that the test pins the values callers pass, not just the
// enumerator names.
TEST(SessionParameters, StoresEachServedCodeInItsField) {
  SessionGuard session;
  ASSERT_EQ(set(session, 1, "tok"), 0);
  ASSERT_EQ(set(session, 2, "/tmp/tokens.json"), 0);
  ASSERT_EQ(set(session, 999999995, "qc-id"), 0);
  ASSERT_EQ(set(session, 999999996, "qc-alias"), 0);
  EXPECT_EQ(session.get()->token, std::optional<std::string>("tok"));
  EXPECT_EQ(session.get()->auth_file, std::optional<std::string>("/tmp/tokens.json"));
  EXPECT_EQ(session.get()->quantum_computer_id, std::optional<std::string>("qc-id"));
  EXPECT_EQ(session.get()->quantum_computer_alias, std::optional<std::string>("qc-alias"));
}

TEST(SessionParameters, NullValueKeepsTheEarlierSettingAndEmptyTextIsPresent) {
  SessionGuard session;
  ASSERT_EQ(set(session, 1, "first"), 0);
  // A null value succeeds and is ignored even with a nonzero size such as 42.
  EXPECT_EQ(ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN,
                                                    42, nullptr),
            0);
  EXPECT_EQ(session.get()->token, std::optional<std::string>("first"));

  // Empty text is sent as one byte, the NUL, and is stored as a present but empty string, which
  // differs from an unset optional.
  ASSERT_EQ(set(session, 999999996, ""), 0);
  EXPECT_EQ(session.get()->quantum_computer_alias, std::optional<std::string>(""));
  EXPECT_EQ(ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                                    0, nullptr),
            0);
  EXPECT_TRUE(session.get()->base_url.empty());
}

TEST(SessionParameters, RejectedArgumentsChangeNothing) {
  SessionGuard session;
  ASSERT_EQ(set(session, 0, "https://a/"), 0);
  // A non-null value with size 0 is invalid whatever the code.
  for (const int code : {0, 3, 999999998, 7}) {
    // Code 3 would give -9 with a proper value; here it gives -7, so the size is checked before
    // support.
    EXPECT_EQ(ORVIK_QDMI_device_session_set_parameter(
                  session, static_cast<QDMI_Device_Session_Parameter>(code), 0, "x"),
              -7);
  }
  EXPECT_EQ(ORVIK_QDMI_device_session_set_parameter(nullptr, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                                    2, "x"),
            -7);
  EXPECT_EQ(session.get()->base_url, "https://a/");
}

} // namespace
