// The Authorization value: cache, 60-second margin and one retry.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "auth/auth_context.hpp"
#include "auth_fixtures.hpp"
#include "support/log_capture.hpp"

namespace orvik {
namespace {

using testing::LogCapture;
using testing::PinnedClock;

// Drives authorization_value with scripted provider answers and a clock pinned at this second.
// Tests load a script through use(), ask for the header value, then compare the returned text, the
// number of provider calls, the cached token and the log. Token lifetimes are offsets from this
// value, so results do not depend on the real time.
constexpr std::int64_t now = 1'700'000'000;

// Answers from a script ("!" + text throws that text); the last answer repeats.
class ScriptedProvider : public TokenProviderInterface {
public:
  ScriptedProvider(std::deque<std::string> answers, int &calls)
      : answers_(std::move(answers)), calls_(calls) {}
  std::string get_token() override {
    ++calls_;
    // Copied before the pop, which destroys the front element. The script must hold at least one
    // answer, because front() on an empty deque is undefined.
    const std::string answer = answers_.front();
    if (answers_.size() > 1) {
      answers_.pop_front();
    }
    // The emptiness test comes first because front() needs a character. A throwing answer has
    // already been counted and popped, so a retry sees the next one.
    if (!answer.empty() && answer.front() == '!') {
      throw ClientAuthenticationError(answer.substr(1));
    }
    return answer;
  }

private:
  std::deque<std::string> answers_;
  // Refers to the fixture's counter, so tests can still read the count after the provider has
  // moved into the context.
  int &calls_;
};

class AuthorizationValueTest : public ::testing::Test {
protected:
  void use(std::deque<std::string> answers) {
    context.provider = std::make_unique<ScriptedProvider>(std::move(answers), calls);
  }
  PinnedClock clock{now};
  AuthContext context;
  int calls = 0;
};

TEST_F(AuthorizationValueTest, NoProviderMeansNoHeaderAndNoLog) {
  LogCapture log;
  EXPECT_EQ(authorization_value(context, 1), "");
  EXPECT_EQ(log.text(), "");
}

TEST_F(AuthorizationValueTest, CachedTokenIsReusedWhileMoreThanSixtySecondsRemain) {
  const std::string first = testing::token_expiring_at(now + 61);
  const std::string second = testing::token_expiring_at(now + 3600);
  use({first, second});

  EXPECT_EQ(authorization_value(context, 1), "Bearer " + first);
  EXPECT_EQ(authorization_value(context, 1), "Bearer " + first); // 61 s left
  EXPECT_EQ(calls, 1);

  clock.advance(1); // 60 s left: too close, ask again
  EXPECT_EQ(authorization_value(context, 1), "Bearer " + second);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(context.cached_token, second);
}

// A token without dots reads as zero seconds left, which is inside the margin, so the provider has
// to supply the same value again each time.
TEST_F(AuthorizationValueTest, OpaqueExternalTokenIsSentAsIsForEveryRequest) {
  AuthContext external = configure_authentication(std::string("opaque token"), std::nullopt);
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(authorization_value(external, 1), "Bearer opaque token");
  }
}

TEST_F(AuthorizationValueTest, ProviderFailingOnceIsRetried) {
  const std::string token = testing::token_expiring_at(now + 3600);
  use({"!file busy", token});
  LogCapture log;

  EXPECT_EQ(authorization_value(context, 1), "Bearer " + token);
  EXPECT_EQ(authorization_value(context, 1), "Bearer " + token);

  EXPECT_EQ(calls, 2); // the second value came from the cache
  EXPECT_TRUE(log.has_line("ERROR", "Failed to get access token: file busy"));
  EXPECT_TRUE(log.has_line("INFO", "Retrying to get access token"));
  const std::string &text = log.text();
  EXPECT_EQ(text.find(" ERROR "), text.rfind(" ERROR ")); // exactly one error line
}

TEST_F(AuthorizationValueTest, ProviderFailingTwiceRaisesAndKeepsTheOldToken) {
  // With 10 s left the token is inside the 60-second margin, so the provider is asked although a
  // token is cached.
  context.cached_token = testing::token_expiring_at(now + 10);
  use({"!first failure", "!second failure"});
  LogCapture log;

  try {
    authorization_value(context, 1);
    FAIL() << "no authentication error";
  } catch (const ClientAuthenticationError &error) {
    EXPECT_STREQ(error.what(), "second failure");
  }

  EXPECT_EQ(calls, 2);
  // Building the token again gives the same text, so this shows that neither failure cleared or
  // replaced the cache.
  EXPECT_EQ(context.cached_token, testing::token_expiring_at(now + 10));
  EXPECT_TRUE(log.has_line("ERROR", "Failed to get access token: first failure"));
  EXPECT_TRUE(log.has_line("ERROR", "Failed to get access token: second failure"));
  EXPECT_TRUE(log.has_line("INFO", "Retrying to get access token"));
}

TEST_F(AuthorizationValueTest, NoRetriesLeftRaisesAtOnce) {
  use({"!gone"});
  LogCapture log;
  // The second argument is the number of retries left: 0 allows the first call and nothing after
  // it.
  EXPECT_THROW(authorization_value(context, 0), ClientAuthenticationError);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(log.contains("Retrying"));
}

} // namespace
} // namespace orvik
