// The retry policy as a table: what is retried, how long it waits, when it stops.
#include "transport/retry_policy.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>

namespace orvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds failed HTTP attempts by hand and checks what the policy and its schedule decide about
// them, with no network, clock or random source involved. Small helpers fill an AttemptOutcome;
// tables run the stateless functions over such outcomes, retry numbers and setting strings. The
// schedule tests pass in the time and the random number, so waits and deadlines come out exact. A
// schedule covers one request, while the quota outlives it and is drained or refilled by
// successive schedules.
struct TransientCase {
  const char *name;
  AttemptOutcome outcome;
  bool transient;
};

AttemptOutcome get(int curl, long status, long sent) {
  AttemptOutcome outcome;
  outcome.curl_code = curl;
  outcome.http_status = status;
  outcome.request_bytes = sent;
  return outcome;
}

// Differs from get() only in is_post, so a GET row and a POST row with the same numbers show the
// effect of the method alone.
AttemptOutcome post(int curl, long status, long sent) {
  AttemptOutcome outcome = get(curl, status, sent);
  outcome.is_post = true;
  return outcome;
}

AttemptOutcome quiet(AttemptOutcome outcome) {
  outcome.quiet = true;
  return outcome;
}

// Wraps get() or post(), taking the outcome by value, so a row can add this flag to an otherwise
// ordinary failure.
AttemptOutcome refused(AttemptOutcome outcome) {
  outcome.refused_by_library = true;
  return outcome;
}

TEST(RetryPolicy, RetriesOnlyWhatCannotBeDoneTwice) {
  const TransientCase cases[] = {
      // Nothing sent: any method.
      {"GET, host not resolved", get(CURLE_COULDNT_RESOLVE_HOST, 0, 0), true},
      {"POST, connection refused", post(CURLE_COULDNT_CONNECT, 0, 0), true},
      {"POST, connect timeout", post(CURLE_OPERATION_TIMEDOUT, 0, 0), true},
      {"POST, TLS handshake broken", post(CURLE_SSL_CONNECT_ERROR, 0, 0), true},
      // Sent: a GET may go again after a passing fault.
      {"GET, reset", get(CURLE_RECV_ERROR, 0, 120), true},
      {"GET, send failed", get(CURLE_SEND_ERROR, 0, 120), true},
      {"GET, empty reply", get(CURLE_GOT_NOTHING, 0, 120), true},
      {"GET, HTTP/2 stream", get(CURLE_HTTP2_STREAM, 0, 120), true},
      {"GET, HTTP/2", get(CURLE_HTTP2, 0, 120), true},
      {"GET, cut short", get(CURLE_PARTIAL_FILE, 200, 120), true},
      {"GET, timeout", get(CURLE_OPERATION_TIMEDOUT, 0, 120), true},
      {"GET 408", get(CURLE_OK, 408, 120), true},
      {"GET 429", get(CURLE_OK, 429, 120), true},
      {"GET 500", get(CURLE_OK, 500, 120), true},
      {"GET 502", get(CURLE_OK, 502, 120), true},
      {"GET 503", get(CURLE_OK, 503, 120), true},
      {"GET 504", get(CURLE_OK, 504, 120), true},
      // Sent: a POST only when refused with 429.
      {"POST 429", post(CURLE_OK, 429, 300), true},
      {"POST 503", post(CURLE_OK, 503, 300), false},
      {"POST 500", post(CURLE_OK, 500, 300), false},
      {"POST, reset", post(CURLE_RECV_ERROR, 0, 300), false},
      {"POST, empty reply", post(CURLE_GOT_NOTHING, 0, 300), false},
      {"POST, timeout", post(CURLE_OPERATION_TIMEDOUT, 0, 300), false},
      // Never.
      {"GET 404", get(CURLE_OK, 404, 120), false},
      {"GET 401", get(CURLE_OK, 401, 120), false},
      {"GET 501", get(CURLE_OK, 501, 120), false},
      {"GET, certificate", get(CURLE_PEER_FAILED_VERIFICATION, 0, 0), false},
      {"GET, CA file", get(CURLE_SSL_CACERT_BADFILE, 0, 0), false},
      {"GET, bad URL", get(CURLE_URL_MALFORMAT, 0, 0), false},
      {"GET, scheme", get(CURLE_UNSUPPORTED_PROTOCOL, 0, 0), false},
      {"GET, redirect loop", get(CURLE_TOO_MANY_REDIRECTS, 0, 900), false},
      {"GET, refused by the library", refused(get(CURLE_WRITE_ERROR, 200, 120)), false},
      {"quiet GET 503", quiet(get(CURLE_OK, 503, 120)), false},
      {"quiet GET, refused", quiet(get(CURLE_COULDNT_CONNECT, 0, 0)), false},
  };
  // The byte count decides for a POST: a timeout with 0 bytes sent is transient, the same timeout
  // after 300 bytes is not. Zero bytes alone isn't enough, as the certificate and bad URL rows
  // show. The quiet flag overrides both the status and an unsent request.
  for (const TransientCase &c : cases) {
    EXPECT_EQ(RetryPolicy::is_transient(c.outcome), c.transient) << c.name;
  }
}

// Without Retry-After the wait is random times a ceiling that starts at 1 s, doubles per retry and
// stops at 30 s: retry 5 gives 0.25 * 16 s = 4 s, retry 6 gives 0.999 * 30 s = 29.97 s. Retry 40
// must still hit the ceiling, so the doubling may not overflow. A nonzero Retry-After ignores the
// random number and is clamped to 0 to 60 s, before LLONG_MAX seconds could overflow as
// milliseconds.
TEST(RetryPolicy, WaitsFullJitterOrTheClampedRetryAfter) {
  struct Case {
    int retry;
    long long retry_after;
    double random;
    milliseconds wait;
  } const cases[] = {
      {1, 0, 0.0, milliseconds(0)},
      {1, 0, 0.5, milliseconds(500)},
      {2, 0, 0.5, milliseconds(1000)},
      {5, 0, 0.25, milliseconds(4000)},
      {6, 0, 0.999, milliseconds(29970)},
      {7, 0, 0.5, milliseconds(15000)},
      {40, 0, 0.5, milliseconds(15000)},
      {1, 3, 0.9, milliseconds(3000)},
      {4, 60, 0.9, milliseconds(60000)},
      {1, 61, 0.0, milliseconds(60000)},
      {1, 100000, 0.0, milliseconds(60000)},
      {3, -20, 0.9, milliseconds(0)},
      {1, LLONG_MAX, 0.0, milliseconds(60000)},
      {3, 0, 1.0, milliseconds(4000)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RetryPolicy::wait_before(c.retry, c.retry_after, c.random), c.wait)
        << "retry " << c.retry << ", Retry-After " << c.retry_after << ", random " << c.random;
  }
}

// Unset and empty both mean 5. Otherwise the whole string must be digits with a value from 0 to
// 10; leading zeros pass, while signs, spaces and numbers too large for an int yield nullopt.
TEST(RetryPolicy, ReadsTheRetryCountFromItsSetting) {
  struct Case {
    const char *value;
    std::optional<int> retries;
  } const cases[] = {
      {nullptr, 5},
      {"", 5},
      {"0", 0},
      {"1", 1},
      {"10", 10},
      {"007", 7},
      {"11", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+3", std::nullopt},
      {"three", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_http_retries(c.value), c.retries) << (c.value ? c.value : "(unset)");
  }
}

class RetryScheduleTest : public ::testing::Test {
protected:
  // A fixed zero time point; tests add seconds to it instead of reading the clock.
  const std::chrono::steady_clock::time_point began{};
  // googletest builds a new fixture for each test, so every test starts with a full quota, shared
  // by the schedules inside it.
  RetryQuota quota;
};

TEST_F(RetryScheduleTest, StopsAfterTheConfiguredRetries) {
  const RetryPolicy policy(2);
  RetrySchedule schedule(policy, quota, began);
  const AttemptOutcome failure = get(CURLE_OK, 503, 100);
  auto decision = schedule.after_failure(failure, began, 0.5);
  EXPECT_EQ(decision.verdict, RetrySchedule::Verdict::retry);
  EXPECT_EQ(decision.retry, 1);
  EXPECT_EQ(decision.wait, milliseconds(500));
  decision = schedule.after_failure(failure, began + seconds(1), 0.5);
  EXPECT_EQ(decision.retry, 2);
  EXPECT_EQ(decision.wait, milliseconds(1000));
  // The third failure exceeds the limit of 2, and retries_made() stays at 2 because a refusal
  // isn't counted.
  EXPECT_EQ(schedule.after_failure(failure, began + seconds(3), 0.5).verdict,
            RetrySchedule::Verdict::attempts_spent);
  EXPECT_EQ(schedule.retries_made(), 2);

  const RetryPolicy none(0);
  RetrySchedule off(none, quota, began);
  EXPECT_EQ(off.after_failure(get(CURLE_OK, 429, 100), began, 0.5).verdict,
            RetrySchedule::Verdict::attempts_spent);
  // With no retries allowed a 404 still reports not_transient, so the kind of failure is judged
  // before the attempt count.
  EXPECT_EQ(off.after_failure(get(CURLE_OK, 404, 100), began, 0.5).verdict,
            RetrySchedule::Verdict::not_transient);
}

TEST_F(RetryScheduleTest, NoRetryWhoseWaitEndsPastTheDeadline) {
  const RetryPolicy policy;
  AttemptOutcome failure = get(CURLE_OK, 503, 100);
  failure.retry_after_seconds = 60;
  RetrySchedule schedule(policy, quota, began);
  EXPECT_EQ(schedule.after_failure(failure, began + seconds(60), 0.0).verdict,
            RetrySchedule::Verdict::retry); // ends at exactly 120 s
  // One second later the wait would end at 61 + 60 = 121 s, past the 120 s limit counted from
  // began.
  EXPECT_EQ(schedule.after_failure(failure, began + seconds(61), 0.0).verdict,
            RetrySchedule::Verdict::past_deadline);
  const int left = quota.available();
  EXPECT_EQ(left, RetryQuota::capacity - RetryQuota::retry_cost) << "a refused retry costs nothing";
}

TEST_F(RetryScheduleTest, QuotaEmptiedByADeadServiceAndRefilledBySuccesses) {
  const RetryPolicy policy;
  const AttemptOutcome failure = get(CURLE_OK, 503, 100);
  int retries = 0;
  // Each schedule retries until its own attempts run out, then a new one continues on the same
  // quota. Time stands still and random is 0, so the deadline can't end the loop.
  for (;;) {
    RetrySchedule schedule(policy, quota, began);
    auto verdict = RetrySchedule::Verdict::retry;
    while ((verdict = schedule.after_failure(failure, began, 0.0).verdict) ==
           RetrySchedule::Verdict::retry) {
      ++retries;
    }
    if (verdict == RetrySchedule::Verdict::quota_empty) {
      break;
    }
  }
  // Holds together with the empty quota below only if the capacity is a whole multiple of the
  // cost.
  EXPECT_EQ(retries, RetryQuota::capacity / RetryQuota::retry_cost);
  EXPECT_EQ(quota.available(), 0);

  RetrySchedule clean(policy, quota, began);
  clean.after_success();
  EXPECT_EQ(quota.available(), RetryQuota::success_reward);

  for (int i = 0; i < 4; ++i) {
    RetrySchedule one(policy, quota, began);
    one.after_success();
  }
  // Five clean successes have earned 5 units; the checks below depend on that exact balance, hence
  // ASSERT.
  ASSERT_EQ(quota.available(), 5);
  RetrySchedule timed_out(policy, quota, began);
  EXPECT_EQ(timed_out.after_failure(get(CURLE_OPERATION_TIMEDOUT, 0, 0), began, 0.0).verdict,
            RetrySchedule::Verdict::quota_empty)
      << "a retry after a timeout costs " << RetryQuota::timeout_retry_cost;
  // The refused timeout retry took nothing, so the 5 units still pay for an ordinary one. The
  // success then refunds that cost without adding the reward.
  EXPECT_EQ(timed_out.after_failure(failure, began, 0.0).verdict, RetrySchedule::Verdict::retry);
  timed_out.after_success();
  EXPECT_EQ(quota.available(), RetryQuota::retry_cost) << "the last retry's cost comes back";
}

TEST(RetryQuota, NeverRefillsBeyondItsCapacity) {
  RetryQuota quota;
  // Refunding a full quota must clamp at the capacity.
  quota.refund(RetryQuota::timeout_retry_cost);
  EXPECT_EQ(quota.available(), RetryQuota::capacity);
}

TEST(RetryPolicy, DescribesAFailureByStatusOrLibcurlText) {
  // An HTTP status is reported when curl itself succeeded; otherwise libcurl's own text for the
  // code is.
  EXPECT_EQ(describe_failure(get(CURLE_OK, 503, 10)), "HTTP 503");
  EXPECT_EQ(describe_failure(get(CURLE_COULDNT_CONNECT, 0, 0)),
            curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

} // namespace
} // namespace orvik
