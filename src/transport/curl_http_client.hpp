// The library's own transport: libcurl, TLS verified, 429 retried with back-off.
#pragma once

#include "orvik/http_client.hpp"

namespace orvik {

class CurlHttpClient final : public IHttpClient {
public:
  ~CurlHttpClient() override = default;

  int get(const std::string &url, const std::string &authorization, std::string &response) override;
  int get_quiet(const std::string &url, const std::string &authorization,
                std::string &response) override;
  int post(const std::string &url, const std::string &authorization, std::string &response,
           const std::string &body, const std::string &extra_header) override;
};

} // namespace orvik
