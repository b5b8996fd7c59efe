// The library's own transport: libcurl, TLS verified, 429 retried with back-off.
#pragma once

#include <memory>

#include "orvik/http_client.hpp"

namespace orvik {

class CertificateStore;

/// Keeps one libcurl easy handle for its lifetime, so that consecutive requests reuse the
/// connection (and TLS sessions resume); a client belongs to one session and is used by one
/// thread at a time.
class CurlHttpClient final : public IHttpClient {
public:
  /// Verifies servers against libcurl's built-in CA bundle.
  CurlHttpClient();
  /// Verifies servers against `trusted` (null: the built-in bundle).
  explicit CurlHttpClient(std::shared_ptr<const CertificateStore> trusted);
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
  int perform(const Request &request);

  struct EasyHandleDeleter {
    void operator()(void *handle) const;
  };
  std::shared_ptr<const CertificateStore> trusted_;
  std::unique_ptr<void, EasyHandleDeleter> handle_; // created at the first request
};

} // namespace orvik
