#include "transport/curl_library.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "log/process_lifetime.hpp"

namespace orvik {
namespace {

struct CurlLibrary {
  CurlLibrary() {
    // The first initialisation of OpenSSL decides whether it registers its own clean-up at exit;
    // that clean-up could run before a host's exit handler that still makes an HTTPS request.
    // libcurl's own initialisation would ask for it, so OpenSSL is initialised first.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }
  ~CurlLibrary() {
    if (initialised) {
      curl_global_cleanup();
    }
  }
  CurlLibrary(const CurlLibrary &) = delete;
  CurlLibrary &operator=(const CurlLibrary &) = delete;

  bool initialised = false;
};

ProcessWide<CurlLibrary> library;

} // namespace

void use_curl_library() {
  library.get();
}

} // namespace orvik
