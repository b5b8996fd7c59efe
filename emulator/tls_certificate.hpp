// The --tls mode's server: a key and a self-signed certificate made at start.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

namespace emulator {

struct TlsServer {
  std::unique_ptr<httplib::Server> server;
  std::string certificate_pem; ///< what a client must trust
};

/// An HTTPS server whose certificate names 127.0.0.1 and localhost; throws on failure.
TlsServer make_tls_server();

} // namespace emulator
