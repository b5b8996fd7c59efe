// The library's own transport: libcurl, TLS verified, transient failures retried with back-off.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "log/process_lifetime.hpp"
#include "orvik/http_client.hpp"
#include "transport/retry_policy.hpp"

namespace orvik {

class Trust;

/// Keeps one libcurl easy handle for its lifetime, so that consecutive requests reuse the
/// connection (and TLS sessions resume); a client belongs to one session and is used by one
/// thread at a time. Used in a process other than the one that opened its connection (after a
/// fork), it opens its own and leaves the inherited one untouched.
class CurlHttpClient final : public IHttpClient {
public:
  /// Verifies servers against libcurl's built-in CA bundle.
  CurlHttpClient();
  /// Verifies servers against `trust` (null: the built-in bundle) and retries transient failures
  /// as `policy` allows, paid from a retry quota of its own.
  explicit CurlHttpClient(std::shared_ptr<const Trust> trust, RetryPolicy policy = RetryPolicy());
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient &) = delete;
  CurlHttpClient &operator=(const CurlHttpClient &) = delete;

  int get(const std::string &url, const std::string &authorization, std::string &response) override;
  int get_quiet(const std::string &url, const std::string &authorization,
                std::string &response) override;
  int post(const std::string &url, const std::string &authorization, std::string &response,
           const std::string &body, const std::string &extra_header) override;

  struct Request;

private:
  int perform(const Request &request, std::string &response);
  int post_following_redirects(const Request &request, std::string &response);
  std::optional<long> transfer_with_retries(const Request &request, std::string &response,
                                            RetrySchedule &schedule);
  AttemptOutcome transfer(const Request &request, std::string &response);
  void *easy_handle();

  struct EasyHandleDeleter {
    void operator()(void *handle) const;
  };
  const ProcessStateHold hold_; // first: released last
  std::shared_ptr<const Trust> trust_;
  std::unique_ptr<void, EasyHandleDeleter> handle_; // created at the first request
  pid_t handle_process_ = 0;
  const RetryPolicy retry_policy_;
  RetryQuota retry_quota_; // the session's, as the client is
};

} // namespace orvik
