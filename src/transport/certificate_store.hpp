// Trusted CA certificates for TLS, parsed once per process and shared by every connection.
#pragma once

#include <memory>
#include <string>

namespace orvik {

/// One verified-certificate store (an OpenSSL X509_STORE, reference-counted by OpenSSL), built
/// from a PEM bundle. Instances are cached for the whole process, one per bundle path.
class CertificateStore {
public:
  ~CertificateStore();
  CertificateStore(const CertificateStore &) = delete;
  CertificateStore &operator=(const CertificateStore &) = delete;

  /// The store of the CA bundle `path`; null when the file cannot be read or holds no
  /// certificate (not cached, so a mended file is read on the next call).
  static std::shared_ptr<const CertificateStore> from_bundle(const std::string &path);
  /// libcurl's built-in CA bundle and directory, read at the first call; null if unusable.
  static std::shared_ptr<const CertificateStore> system();

  /// Makes `ssl_ctx` (an OpenSSL SSL_CTX) verify peers against this store.
  void install(void *ssl_ctx) const;
  /// The bundle it was read from; "" for the built-in one.
  const std::string &path() const { return path_; }

  struct Handle; // the OpenSSL store, kept out of this header

private:
  CertificateStore(std::unique_ptr<Handle> handle, std::string path);
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

} // namespace orvik
