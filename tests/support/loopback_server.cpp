#include "support/loopback_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvik::testing {
namespace {

bool same_name(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string absolute_path(const std::string &path) {
  return !path.empty() && path.front() == '/' ? path : "/" + path;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};

// An EC key and a one-hour certificate for 127.0.0.1 signed by itself.
std::unique_ptr<httplib::Server> make_self_signed_server() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!key || !cert) {
    throw std::runtime_error("cannot create a test key or certificate");
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  // The server's SSL context takes its own references to both.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) {
    throw std::runtime_error("cannot set up the TLS test server");
  }
  return server;
}

} // namespace

std::string RecordedRequest::header(const std::string &name) const {
  for (const auto &[key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return "";
}

bool RecordedRequest::has_header(const std::string &name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&name](const auto &entry) { return same_name(entry.first, name); });
}

struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = 0;
  std::thread thread;
  std::atomic<bool> finished{false};

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::deque<ServerReply>> routes;
  std::vector<RecordedRequest> recorded;

  Impl(std::unique_ptr<httplib::Server> http_server, std::string url_scheme)
      : server(std::move(http_server)), scheme(std::move(url_scheme)) {}

  ServerReply next_reply(const httplib::Request &request) {
    RecordedRequest record{request.method, request.path, {}, request.body};
    for (const auto &[key, value] : request.headers) {
      record.headers.emplace_back(key, value);
    }
    ServerReply reply;
    reply.status = 404;
    reply.body = R"({"message":"no route on the loopback server"})";
    const std::lock_guard<std::mutex> lock(mutex);
    recorded.push_back(std::move(record));
    const auto it = routes.find({request.method, request.path});
    if (it != routes.end() && !it->second.empty()) {
      reply = it->second.front();
      if (it->second.size() > 1) {
        it->second.pop_front();
      }
    }
    return reply;
  }

  void handle(const httplib::Request &request, httplib::Response &response) {
    const ServerReply reply = next_reply(request);
    response.status = reply.status;
    if (!reply.location.empty()) {
      response.set_header("Location", reply.location);
    }
    if (reply.drop_connection) {
      // A provider that gives up makes the server close the socket mid-response.
      response.set_content_provider(
          16, reply.content_type,
          [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
      return;
    }
    response.set_content(reply.body, reply.content_type);
  }

  void start() {
    const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
      handle(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    server->new_task_queue = [] { return new httplib::ThreadPool(4); };
    server->set_keep_alive_timeout(1);

    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      throw std::runtime_error("loopback server cannot bind to 127.0.0.1");
    }
    thread = std::thread([this] {
      server->listen_after_bind();
      finished = true;
    });
    // The socket already accepts connections; waiting for the accept loop makes
    // stop() reliable even for a test that ends at once.
    while (!server->is_running() && !finished) {
      std::this_thread::yield();
    }
  }
};

LoopbackServer::LoopbackServer()
    : LoopbackServer(std::make_unique<Impl>(std::make_unique<httplib::Server>(), "http")) {}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->start();
}

LoopbackServer::~LoopbackServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::unique_ptr<LoopbackServer> LoopbackServer::with_self_signed_tls() {
  return std::unique_ptr<LoopbackServer>(
      new LoopbackServer(std::make_unique<Impl>(make_self_signed_server(), "https")));
}

std::string LoopbackServer::base_url() const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

int LoopbackServer::port() const {
  return impl_->port;
}

void LoopbackServer::on(const std::string &method, const std::string &path,
                        std::vector<ServerReply> replies) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[{method, absolute_path(path)}] =
      std::deque<ServerReply>(replies.begin(), replies.end());
}

void LoopbackServer::on(const std::string &method, const std::string &path, ServerReply reply) {
  on(method, path, std::vector<ServerReply>{std::move(reply)});
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

} // namespace orvik::testing
