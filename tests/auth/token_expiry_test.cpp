// Reading "exp" from a token's payload.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "auth/auth_context.hpp"
#include "auth_fixtures.hpp"
#include "support/log_capture.hpp"

namespace orvik {
namespace {

using testing::LogCapture;
using testing::PinnedClock;
using testing::token_with_claims;

constexpr std::int64_t now = 1'700'000'000;
const std::string parse_failure = "Failed to parse token body: ";

struct ClaimsCase {
  const char *name;
  std::string claims; // JSON text, encoded as the middle part
  std::int64_t clock;
  int expected;
  std::string debug_line; // "" when nothing may be logged
};

void PrintTo(const ClaimsCase &c, std::ostream *os) {
  *os << c.name;
}

class ClaimsTest : public ::testing::TestWithParam<ClaimsCase> {};

TEST_P(ClaimsTest, ReadsExpiry) {
  const ClaimsCase &c = GetParam();
  const PinnedClock clock(c.clock);
  LogCapture log;

  EXPECT_EQ(seconds_until_expiry(token_with_claims(c.claims)), c.expected);

  if (c.debug_line.empty()) {
    EXPECT_EQ(log.text(), "");
  } else {
    EXPECT_TRUE(log.has_line("DEBUG", c.debug_line)) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ClaimsTest,
    ::testing::Values(
        ClaimsCase{"Future", R"({"exp":1700000100})", now, 100, ""},
        ClaimsCase{"ExactlyNow", R"({"exp":1700000000})", now, 0, ""},
        ClaimsCase{"Past", R"({"exp":1699999999})", now, 0, ""},
        ClaimsCase{"Missing", R"({"sub":"u"})", now, 0, ""},
        ClaimsCase{"FloatTruncated", R"({"exp":1900000000.9})", now, 200'000'000, ""},
        ClaimsCase{"FloatBeyondAnyInteger", R"({"exp":1e300})", now, 0, ""},
        ClaimsCase{"TrueIsOne", R"({"exp":true})", 0, 1, ""},
        ClaimsCase{"FalseIsZero", R"({"exp":false})", -5, 5, ""},
        // From 2038 on, 32-bit arithmetic would call every token expired.
        ClaimsCase{"After2038", R"({"exp":2200000100})", 2'200'000'000, 100, ""},
        ClaimsCase{"FarFutureClamped", R"({"exp":9000000000000000000})", now, INT_MAX, ""},
        ClaimsCase{"String", R"({"exp":"1700000100"})", now, 0,
                   parse_failure +
                       "[json.exception.type_error.302] type must be number, but is string"},
        ClaimsCase{"Array", "[1700000100]", now, 0,
                   parse_failure + "[json.exception.type_error.306] cannot use value() with array"},
        // The parser's "last read: '...'" quote of the payload is not logged.
        ClaimsCase{"NotJson", R"({"exp":1700000100,"name":"secret-claim)", now, 0,
                   parse_failure + "[json.exception.parse_error.101] parse error at line 1, "
                                   "column 39: syntax error while parsing value - invalid "
                                   "string: missing closing quote"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(TokenExpiryTest, WrongShapeGivesZeroSilently) {
  const PinnedClock clock(now);
  const std::string middle = testing::base64url(R"({"exp":1700000100})");
  for (const std::string &token :
       std::vector<std::string>{"", "opaque-token-without-dots", "a." + middle,
                                "a." + middle + ".c.d", "." + middle + "..", middle}) {
    SCOPED_TRACE(token);
    LogCapture log;
    EXPECT_EQ(seconds_until_expiry(token), 0);
    EXPECT_EQ(log.text(), "");
  }
  // Empty outer parts are still three parts.
  EXPECT_EQ(seconds_until_expiry("." + middle + "."), 100);
}

TEST(TokenExpiryTest, DecodesEveryPaddingRemainder) {
  const PinnedClock clock(now);
  // Blanks change the payload length and so the encoded length modulo 4.
  for (const std::string claims :
       {R"({"exp":1700000100})", R"({"exp":1700000100} )", R"({"exp":1700000100}  )"}) {
    const std::string middle = testing::base64url(claims);
    SCOPED_TRACE(middle);
    EXPECT_EQ(seconds_until_expiry("h." + middle + ".s"), 100);
  }
  // Remainder 1 gets three "=": a trailing "I" then decodes to one more blank.
  const std::string whole_groups = testing::base64url(R"({"exp":1700000100})");
  ASSERT_EQ(whole_groups.size() % 4, 0U);
  EXPECT_EQ(seconds_until_expiry("h." + whole_groups + "I.s"), 100);
}

TEST(TokenExpiryTest, UrlSafeAlphabet) {
  // {"exp":4102444800,"k":"??>~"}: the encoding needs "_" (63) and "-" (62).
  const PinnedClock clock(4'102'444'800 - 1000);
  EXPECT_EQ(seconds_until_expiry("h.eyJleHAiOjQxMDI0NDQ4MDAsImsiOiI_Pz5-In0.s"), 1000);

  LogCapture log;
  EXPECT_EQ(seconds_until_expiry("h.eyJleHAiOjQxMDI0NDQ4MDAsImsiOiI/Pz5+In0.s"), 0);
  EXPECT_TRUE(
      log.has_line("DEBUG", parse_failure + "invalid base64url character in token payload"));
}

} // namespace
} // namespace orvik
