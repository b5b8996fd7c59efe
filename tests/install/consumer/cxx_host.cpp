// A host that brings its own transport: needs IHttpClient's vtable, typeinfo
// and the injectable-client entry from the installed library.
#include <orvik/http_client.hpp>
#include <orvik/qdmi_device.h>

#include <memory>
#include <string>

namespace {

class RefusingClient : public orvik::IHttpClient {
public:
  int get(const std::string &, const std::string &, std::string &response) override {
    response.clear();
    return QDMI_ERROR_FATAL;
  }
  int get_quiet(const std::string &url, const std::string &authorization,
                std::string &response) override {
    return get(url, authorization, response);
  }
  int post(const std::string &url, const std::string &authorization, std::string &response,
           const std::string &, const std::string &) override {
    return get(url, authorization, response);
  }
};

} // namespace

int main() {
  // A null session is refused before the client is used; the client is destroyed.
  const int status =
      ORVIK_QDMI_device_session_init_with_http_client(nullptr, std::make_unique<RefusingClient>());
  return status == QDMI_ERROR_INVALIDARGUMENT ? 0 : 1;
}
