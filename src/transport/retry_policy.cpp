#include "transport/retry_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <string>

namespace orvik {
namespace {

// Failures that a second attempt would meet again, or that must not be repeated whatever was
// sent: a certificate the client does not trust, a URL it cannot use, a redirect loop, an
// answer the library refused.
bool is_final_by_nature(int code) {
  switch (code) {
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
  case CURLE_NOT_BUILT_IN:
  case CURLE_FAILED_INIT:
  case CURLE_BAD_FUNCTION_ARGUMENT:
  case CURLE_OUT_OF_MEMORY:
  case CURLE_WRITE_ERROR:
  case CURLE_ABORTED_BY_CALLBACK:
  case CURLE_TOO_MANY_REDIRECTS:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
  case CURLE_LOGIN_DENIED:
  case CURLE_FILESIZE_EXCEEDED:
    return true;
  default:
    return false;
  }
}

// A GET lost on the way: the connection broke, the answer was cut or did not come in time.
bool is_broken_transfer(int code) {
  switch (code) {
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
  case CURLE_PARTIAL_FILE:
  case CURLE_OPERATION_TIMEDOUT:
    return true;
  default:
    return false;
  }
}

bool is_transient_status(long status) {
  switch (status) {
  case 408:
  case 429:
  case 500:
  case 502:
  case 503:
  case 504:
    return true;
  default:
    return false;
  }
}

} // namespace

std::string describe_failure(const AttemptOutcome &outcome) {
  if (outcome.curl_code == CURLE_OK) {
    return "HTTP " + std::to_string(outcome.http_status);
  }
  return curl_easy_strerror(static_cast<CURLcode>(outcome.curl_code));
}

bool RetryQuota::try_spend(int cost) {
  if (available_ < cost) {
    return false;
  }
  available_ -= cost;
  return true;
}

void RetryQuota::refund(int units) {
  available_ = std::min(capacity, available_ + units);
}

bool RetryPolicy::is_transient(const AttemptOutcome &outcome) {
  if (outcome.quiet || outcome.refused_by_library) {
    return false;
  }
  if (outcome.curl_code != CURLE_OK) {
    if (is_final_by_nature(outcome.curl_code)) {
      return false;
    }
    if (outcome.request_bytes == 0) {
      return true; // the service cannot have seen it
    }
    return !outcome.is_post && is_broken_transfer(outcome.curl_code);
  }
  if (outcome.is_post) {
    return outcome.http_status == 429; // refused before anything was done
  }
  return is_transient_status(outcome.http_status);
}

std::chrono::milliseconds RetryPolicy::wait_before(int retry, long long retry_after_seconds,
                                                   double unit_random) {
  using std::chrono::milliseconds;
  if (retry_after_seconds > 0) {
    // Compared in seconds: a far-off value must not overflow on its way to milliseconds.
    return retry_after_seconds >= max_retry_after.count()
               ? milliseconds(max_retry_after)
               : milliseconds(std::chrono::seconds(retry_after_seconds));
  }
  if (retry_after_seconds < 0) {
    return milliseconds(0);
  }
  const int doublings = std::clamp(retry - 1, 0, 30);
  const milliseconds ceiling =
      std::min<milliseconds>(milliseconds(1000LL << doublings), max_backoff);
  const double share = std::clamp(unit_random, 0.0, 1.0);
  return milliseconds(static_cast<long long>(share * static_cast<double>(ceiling.count())));
}

int RetryPolicy::retry_cost(const AttemptOutcome &outcome) {
  return outcome.curl_code == CURLE_OPERATION_TIMEDOUT ? RetryQuota::timeout_retry_cost
                                                       : RetryQuota::retry_cost;
}

std::optional<int> parse_http_retries(const char *value) {
  if (value == nullptr || *value == '\0') {
    return RetryPolicy::default_max_retries;
  }
  const std::string text(value);
  if (text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Past the leading zeros, more than two digits are out of range and must not overflow.
  const std::string significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  if (significant.size() > 2) {
    return std::nullopt;
  }
  const int retries = significant.empty() ? 0 : std::stoi(significant);
  if (retries > RetryPolicy::highest_max_retries) {
    return std::nullopt;
  }
  return retries;
}

RetrySchedule::Decision RetrySchedule::after_failure(const AttemptOutcome &outcome, time_point now,
                                                     double unit_random) {
  if (!RetryPolicy::is_transient(outcome)) {
    return {Verdict::not_transient};
  }
  if (retries_made_ >= policy_.max_retries()) {
    return {Verdict::attempts_spent};
  }
  const int retry = retries_made_ + 1;
  const std::chrono::milliseconds wait =
      RetryPolicy::wait_before(retry, outcome.retry_after_seconds, unit_random);
  if (now + wait > began_ + RetryPolicy::deadline) {
    return {Verdict::past_deadline};
  }
  const int cost = RetryPolicy::retry_cost(outcome);
  if (!quota_.try_spend(cost)) {
    return {Verdict::quota_empty};
  }
  retries_made_ = retry;
  last_retry_cost_ = cost;
  return {Verdict::retry, retry, wait};
}

void RetrySchedule::after_success() {
  quota_.refund(retries_made_ == 0 ? RetryQuota::success_reward : last_retry_cost_);
}

} // namespace orvik
