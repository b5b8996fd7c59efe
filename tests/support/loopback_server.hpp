// A real HTTP server on 127.0.0.1 for transport tests: the OS picks the port,
// a route table scripts the answers and every request is recorded.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik::testing {

struct ServerReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;         // sets Location, for redirects
  bool drop_connection = false; // status line and headers go out, then the socket closes
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first value of `name` (case-insensitive), "" when absent.
  std::string header(const std::string &name) const;
  bool has_header(const std::string &name) const;
};

/// Serves in a background thread from construction (listening before the
/// constructor returns) until destruction. Unrouted requests get 404.
class LoopbackServer {
public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  /// HTTPS with a self-signed certificate made on the spot, which no client trusts.
  static std::unique_ptr<LoopbackServer> with_self_signed_tls();

  /// "http://127.0.0.1:<port>/" ("https://" for the TLS server).
  std::string base_url() const;
  int port() const;

  /// `path` as the server sees it ("/api/..."; a missing leading "/" is added). Replies are served
  /// in order; the last one repeats.
  void on(const std::string &method, const std::string &path, std::vector<ServerReply> replies);
  void on(const std::string &method, const std::string &path, ServerReply reply);

  /// A copy, safe to take while the server runs.
  std::vector<RecordedRequest> requests() const;

  struct Impl;

private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace orvik::testing
