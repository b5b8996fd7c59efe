// Trusted CA certificates for TLS, parsed once and installed into every new TLS context.
#pragma once

#include <memory>
#include <string>

namespace orvik {

/// One verified-certificate store (an OpenSSL X509_STORE, reference-counted by OpenSSL), built
/// from a PEM bundle or from libcurl's built-in CA locations. Trust (trust.hpp) decides how long
/// one is kept.
class CertificateStore {
public:
  ~CertificateStore();
  CertificateStore(const CertificateStore &) = delete;
  CertificateStore &operator=(const CertificateStore &) = delete;

  /// The store of the CA bundle `path`; null when the file cannot be read or holds no
  /// certificate.
  static std::unique_ptr<const CertificateStore> read_bundle(const std::string &path);
  /// libcurl's built-in CA bundle and directory; null if unusable.
  static std::unique_ptr<const CertificateStore> read_system();

  /// Makes `ssl_ctx` (an OpenSSL SSL_CTX) verify peers against this store.
  void install(void *ssl_ctx) const;

  struct Handle; // the OpenSSL store, kept out of this header

private:
  explicit CertificateStore(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

} // namespace orvik
