#include "transport/redacted_url.hpp"

namespace orvik {

std::string redacted_url(const std::string &url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    return url;
  }
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find('/', authority);
  const auto at =
      url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
  if (at == std::string::npos || at < authority) {
    return url;
  }
  return url.substr(0, authority) + "***" + url.substr(at);
}

} // namespace orvik
