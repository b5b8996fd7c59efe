#include "transport/certificate_store.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <utility>

namespace orvik {

// Why a store of our own: with a CA file set, libcurl 7.88 with OpenSSL parses the whole bundle
// (tens of milliseconds for the system's) into a new X509_STORE for every TLS context, that is
// for every connection, even of a kept handle after curl_easy_reset. Instead the
// transport sets no CA file or directory and installs one of these stores, parsed once per
// version of the bundle, into each new context from CURLOPT_SSL_CTX_FUNCTION;
// SSL_CTX_set1_cert_store takes a reference, so a context may outlive the store. Peer and host
// verification stay on in libcurl, and the store carries the flags libcurl itself sets on the
// stores it builds.
struct CertificateStore::Handle {
  explicit Handle(X509_STORE *owned) : store(owned) {}
  ~Handle() { X509_STORE_free(store); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  X509_STORE *const store;
};

CertificateStore::CertificateStore(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

CertificateStore::~CertificateStore() = default;

namespace {

std::unique_ptr<CertificateStore::Handle> new_store() {
  X509_STORE *const store = X509_STORE_new();
  if (store == nullptr) {
    return nullptr;
  }
  auto handle = std::make_unique<CertificateStore::Handle>(store);
  // Prefer trusted issuers over legacy intermediates sent by the server, and accept a trusted
  // intermediate as an anchor: the defaults libcurl applies to its own stores.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return handle;
}

bool holds_certificate(X509_STORE *store) {
  const STACK_OF(X509_OBJECT) *const objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
      return true;
    }
  }
  return false;
}

} // namespace

std::unique_ptr<const CertificateStore> CertificateStore::read_bundle(const std::string &path) {
  auto handle = new_store();
  if (!handle || X509_STORE_load_file(handle->store, path.c_str()) != 1 ||
      !holds_certificate(handle->store)) {
    return nullptr;
  }
  return std::unique_ptr<const CertificateStore>(new CertificateStore(std::move(handle)));
}

std::unique_ptr<const CertificateStore> CertificateStore::read_system() {
  CURL *const curl = curl_easy_init();
  if (curl == nullptr) {
    return nullptr;
  }
  char *file = nullptr;
  char *directory = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(curl, CURLINFO_CAPATH, &directory);
  auto handle = new_store();
  bool usable = handle != nullptr && (file != nullptr || directory != nullptr);
  // As libcurl does with both set: the file is parsed now, the hashed directory is looked up
  // on demand during verification.
  if (usable && file != nullptr) {
    usable = X509_STORE_load_file(handle->store, file) == 1;
  }
  if (usable && directory != nullptr) {
    usable = X509_STORE_load_path(handle->store, directory) == 1;
  }
  curl_easy_cleanup(curl);
  if (!usable) {
    return nullptr;
  }
  return std::unique_ptr<const CertificateStore>(new CertificateStore(std::move(handle)));
}

void CertificateStore::install(void *ssl_ctx) const {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), handle_->store);
}

} // namespace orvik
