// The library's own transport: libcurl, TLS verified, transient failures retried with back-off.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "log/process_lifetime.hpp"
#include "orvik/http_client.hpp"
#include "transport/easy_handle_pool.hpp"
#include "transport/response_size_limits.hpp"
#include "transport/retry_policy.hpp"

namespace orvik {

class BodyStream;
class Trust;

/// Keeps one libcurl easy handle from its first request to its end, so that consecutive requests
/// reuse the connection (and TLS sessions resume); the handle comes from its trust's idle handles
/// when one is there and goes back to them afterwards. A client belongs to one session and is
/// used by one thread at a time. Used in a process other than the one that opened its connection
/// (after a fork), it opens its own and leaves the inherited one untouched.
///
/// Every request accepts each encoding libcurl decodes; a decoded answer beyond
/// max_response_bytes is abandoned (-1, and logged), and so is a streamed one beyond the bound
/// the client was made with.
class CurlHttpClient final : public IHttpClient {
public:
  /// Verifies servers against libcurl's built-in CA bundle.
  CurlHttpClient();
  /// Verifies servers against `trust` (null: the built-in bundle), retries transient failures
  /// as `policy` allows, paid from a retry quota of its own, and reads a streamed body up to
  /// `max_streamed_bytes`.
  explicit CurlHttpClient(std::shared_ptr<const Trust> trust, RetryPolicy policy = RetryPolicy(),
                          std::uint64_t max_streamed_bytes = default_max_measurements_bytes);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient &) = delete;
  CurlHttpClient &operator=(const CurlHttpClient &) = delete;

  int get(const std::string &url, const std::string &authorization, std::string &response) override;
  int get_quiet(const std::string &url, const std::string &authorization,
                std::string &response) override;
  int post(const std::string &url, const std::string &authorization, std::string &response,
           const std::string &body, const std::string &extra_header) override;

  /// A GET whose 2xx body goes to `stream` as it arrives (restarted before every attempt), up
  /// to the client's streamed bound, and into `response` as well only with `keep_body`; any
  /// other answer's body goes to `response` and the response check, as with get(). Returns as
  /// get() does; -1 without a log line when `stream` refused the body.
  int get_streamed(const std::string &url, const std::string &authorization, BodyStream &stream,
                   bool keep_body, std::string &response);

  struct Request;

private:
  int perform(const Request &request, std::string &response);
  int post_following_redirects(const Request &request, std::string &response);
  std::optional<long> transfer_with_retries(const Request &request, std::string &response,
                                            RetrySchedule &schedule);
  AttemptOutcome transfer(const Request &request, std::string &response);
  void *easy_handle();

  const ProcessStateHold hold_; // first: released last
  std::shared_ptr<const Trust> trust_;
  std::uint64_t max_streamed_bytes_;
  EasyHandle handle_; // taken at the first request
  pid_t handle_process_ = 0;
  const RetryPolicy retry_policy_;
  RetryQuota retry_quota_; // the session's, as the client is
};

} // namespace orvik
