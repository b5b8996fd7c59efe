// When a failed request may be sent again, how long it waits first and when it gives up:
// data for the one retry loop of the libcurl client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvik {

/// How one attempt of a request ended, as far as retrying is concerned.
struct AttemptOutcome {
  bool is_post = false;
  /// A request whose failure the caller expects and tolerates; never retried.
  bool quiet = false;
  /// libcurl's result (a CURLcode); 0 when a whole answer arrived.
  int curl_code = 0;
  /// The answer's HTTP status; 0 when none arrived.
  long http_status = 0;
  /// CURLINFO_REQUEST_SIZE: every byte sent, over all redirect hops and libcurl's own re-sends.
  long request_bytes = 0;
  /// The library itself abandoned the answer (its write callback failed).
  bool refused_by_library = false;
  /// CURLINFO_RETRY_AFTER: seconds from Retry-After; 0 when absent or unparsable.
  long long retry_after_seconds = 0;
};

/// "HTTP <code>" for an answer the service gave, libcurl's error text otherwise.
std::string describe_failure(const AttemptOutcome &outcome);

/// The retries of one session, shared by all its requests, so that a dead service is not
/// hammered: a retry spends units, a success earns some back.
class RetryQuota {
public:
  static constexpr int capacity = 500;
  static constexpr int retry_cost = 5;
  static constexpr int timeout_retry_cost = 10;
  static constexpr int success_reward = 1;

  /// Spends `cost` units; false (and nothing spent) when fewer are left.
  bool try_spend(int cost);
  /// Gives `units` back, never beyond the capacity.
  void refund(int units);
  int available() const { return available_; }

private:
  int available_ = capacity;
};

/// What may be retried and how long to wait: a value, asked by the retry loop after each attempt.
class RetryPolicy {
public:
  static constexpr int default_max_retries = 5;
  static constexpr int highest_max_retries = 10;
  /// No retry starts whose wait would end later than this after the first attempt began.
  static constexpr std::chrono::seconds deadline{120};
  /// Cap of the exponential back-off (before jitter).
  static constexpr std::chrono::seconds max_backoff{30};
  /// Cap of a service's Retry-After.
  static constexpr std::chrono::seconds max_retry_after{60};

  explicit RetryPolicy(int max_retries = default_max_retries) : max_retries_(max_retries) {}

  int max_retries() const { return max_retries_; }

  /// Whether the attempt failed transiently and sending it again cannot do twice what the
  /// service did once: nothing was sent, or a GET met a passing fault, or the service refused
  /// a POST with 429 before doing anything.
  static bool is_transient(const AttemptOutcome &outcome);

  /// The wait before retry `retry` (1-based): the service's Retry-After when it gave a positive
  /// one (at most `max_retry_after`; a past date waits nothing), otherwise a uniformly random
  /// time up to min(max_backoff, 1 s x 2^(retry-1)), `unit_random` in [0, 1) choosing it.
  static std::chrono::milliseconds wait_before(int retry, long long retry_after_seconds,
                                               double unit_random);

  /// Quota units one retry after `outcome` costs.
  static int retry_cost(const AttemptOutcome &outcome);

private:
  int max_retries_;
};

/// The number of retries that ORVIK_HTTP_RETRIES's `value` sets: decimal digits, 0 to
/// RetryPolicy::highest_max_retries; null or empty gives the default; nullopt when invalid.
std::optional<int> parse_http_retries(const char *value);

/// One request and its retries, judged against the policy, the session's quota and one deadline.
class RetrySchedule {
public:
  using time_point = std::chrono::steady_clock::time_point;

  enum class Verdict {
    retry,          // wait `wait`, then send again
    not_transient,  // the failure is final by its nature
    attempts_spent, // the configured number of retries has been made
    past_deadline,  // the wait would end past the deadline
    quota_empty,    // the session's quota cannot pay for another retry
  };
  struct Decision {
    Verdict verdict;
    int retry = 0;                     // the retry about to be made (1-based) when retrying
    std::chrono::milliseconds wait{0}; // before it
  };

  RetrySchedule(const RetryPolicy &policy, RetryQuota &quota, time_point first_attempt_began)
      : policy_(policy), quota_(quota), began_(first_attempt_began) {}

  /// After a failed attempt: retry (the quota already paid) or give up, and why.
  Decision after_failure(const AttemptOutcome &outcome, time_point now, double unit_random);
  /// After an attempt that the service answered with 2xx: rewards the quota.
  void after_success();

  int retries_made() const { return retries_made_; }

private:
  const RetryPolicy &policy_;
  RetryQuota &quota_;
  time_point began_;
  int retries_made_ = 0;
  int last_retry_cost_ = 0;
};

} // namespace orvik
