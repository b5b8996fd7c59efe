/*
 * Builds an HTTPS server on a fresh P-256 key and a self-signed certificate, and returns it with
 * the certificate as PEM text for clients to trust. The OpenSSL objects sit in unique_ptrs, so a
 * throw at a later step still frees them. The certificate's fields and extensions are filled in
 * before signing, because the signature covers them.
 */
#include "tls_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace emulator {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO *bio) const { BIO_free(bio); }
};

void add_extension(X509 *cert, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *const extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  if (!added) {
    throw std::runtime_error("cannot add a certificate extension");
  }
}

} // namespace

TlsServer make_tls_server() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) {
    throw std::runtime_error("cannot create a key or certificate");
  }
  // X.509 counts versions from zero: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a minute in the past tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *const name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("orvik-emulator"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the certificate");
  }
  std::unique_ptr<BIO, BioDeleter> pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
    throw std::runtime_error("cannot write the certificate");
  }
  char *data = nullptr;
  // data points into the BIO's own memory, so the returned string must copy it before pem is
  // destroyed.
  const long length = BIO_get_mem_data(pem.get(), &data);
  // The server's TLS context takes its own references to both.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) {
    throw std::runtime_error("cannot set up the TLS server");
  }
  return TlsServer{std::move(server), std::string(data, static_cast<std::size_t>(length))};
}

} // namespace emulator
