// Placeholder until the libcurl transport lands.
#include "transport/curl_http_client.hpp"

namespace orvik {

int CurlHttpClient::get(const std::string &, const std::string &, std::string &response) {
  response.clear();
  return -1;
}
int CurlHttpClient::get_quiet(const std::string &, const std::string &, std::string &response) {
  response.clear();
  return -1;
}
int CurlHttpClient::post(const std::string &, const std::string &, std::string &response,
                         const std::string &, const std::string &) {
  response.clear();
  return -1;
}

} // namespace orvik
