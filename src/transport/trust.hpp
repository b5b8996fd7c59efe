// What a set of trusted certificates decides: the store that verifies servers, and the TLS
// sessions and resolved names that connections verified by it may share.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transport/easy_handle_pool.hpp"

namespace orvik {

class CertificateStore;

/// The certificates a session trusts, with the libcurl share of the handles that trust them.
/// TLS sessions are shared only under one trust: a resumed handshake shows no certificate, so a
/// session trusting other certificates would accept a server it never verified. Trusts live in a
/// process-wide cache until the library is unloaded; a session keeps the one it started with.
class Trust {
public:
  /// The system's certificates (libcurl's built-in CA bundle and directory), read at the first
  /// TLS connection and then kept for the process.
  static std::shared_ptr<const Trust> system();
  /// The certificates of the PEM bundle at `path`, parsed once per version of the file (its
  /// identity, size and modification time); null when the file cannot be read or holds no
  /// certificate.
  static std::shared_ptr<const Trust> from_bundle(const std::string &path);

  ~Trust();
  Trust(const Trust &) = delete;
  Trust &operator=(const Trust &) = delete;

  /// Makes `ssl_ctx` (an OpenSSL SSL_CTX) verify peers against these certificates; false when
  /// there are none to trust.
  bool install(void *ssl_ctx) const;
  /// The libcurl share (a CURLSH) for this process's handles under this trust: a forked child
  /// makes its own and leaves the parent's untouched. Null when libcurl cannot make one.
  void *share() const;
  /// The idle GET handles of the sessions that trusted these certificates: two trusts never
  /// share a connection, as they never share a TLS session.
  EasyHandlePool &idle_handles() const { return idle_handles_; }
  /// The bundle it was read from; "" for the system's certificates.
  const std::string &bundle_path() const { return bundle_path_; }

  struct Share;

private:
  Trust(std::unique_ptr<const CertificateStore> store, std::string bundle_path);

  std::string bundle_path_;
  mutable std::mutex store_mutex_;
  mutable std::unique_ptr<const CertificateStore> store_; // the system's: read on first use
  mutable bool store_read_;
  mutable std::mutex share_mutex_;
  mutable Share *share_ = nullptr;
  mutable EasyHandlePool idle_handles_;
};

} // namespace orvik
