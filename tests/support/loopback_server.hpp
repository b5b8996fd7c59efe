// A real HTTP server on 127.0.0.1 for transport tests: the OS picks the port,
// a route table scripts the answers and every request is recorded.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik::testing {

struct ServerReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;          // sets Location, for redirects
  std::string retry_after;       // sets Retry-After
  bool drop_connection = false;  // status line and headers go out, then the socket closes
  bool cut_body = false;         // the whole body's length is announced, half of it goes out
  bool close_unanswered = false; // the socket closes before any byte of the answer
  /// Sent as Content-Encoding with `body` as given (already encoded) instead of letting the
  /// server compress it.
  std::string content_encoding;
};

/// A plain answer: `status` with `body`.
inline ServerReply status_reply(int status, std::string body = "") {
  ServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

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
  /// The request recorded at `index` of requests() gets `fault` instead of its route's reply, which
  /// it leaves for the next request.
  void fail_request(std::size_t index, ServerReply fault);

  /// A copy, safe to take while the server runs.
  std::vector<RecordedRequest> requests() const;

  /// Connections that carried at least one request (told apart by the client's port).
  std::size_t connections() const;
  /// TLS handshakes completed, and how many of them resumed an earlier session.
  long tls_handshakes() const;
  long tls_resumptions() const;
  /// A PEM file holding this TLS server's certificate (removed with the server); "" for HTTP.
  std::string certificate_file() const;

  struct Impl;

private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// What a RawLoopbackServer does once it has read a whole request.
enum class RawAction {
  answer,            ///< 200 with a small JSON body; the connection stays open
  answer_then_close, ///< the same, then the socket closes without "Connection: close"
  close,             ///< the socket closes, nothing is answered
  never_answer,      ///< the connection is held open in silence
  stall_mid_body,    ///< status, headers and the first part of the body, then silence
  drip,              ///< the answer one byte at a time, `drip_interval` apart
  // Before any request is read, whatever its method (give them for both):
  close_on_accept,      ///< the socket closes as soon as it is accepted
  close_on_first_bytes, ///< the socket closes once the client's first bytes (a TLS hello) arrive
};

/// A plain-socket HTTP/1.1 server for what cpp-httplib cannot do (close without answering,
/// stall, drip). Each connection is served on its own thread until the server is destroyed.
class RawLoopbackServer {
public:
  RawLoopbackServer(RawAction for_get, RawAction for_post);
  ~RawLoopbackServer();
  RawLoopbackServer(const RawLoopbackServer &) = delete;
  RawLoopbackServer &operator=(const RawLoopbackServer &) = delete;

  std::string base_url() const;
  /// Answers `request_line` ("POST /jobs") with `status` and a Location header instead of its
  /// action; the connection stays open. Set before the first request.
  void redirect(const std::string &request_line, int status, const std::string &location);
  /// The body of the 200 answers ("{}" unless set). Set before the first request.
  void set_answer_body(const std::string &body);
  /// "METHOD /path" of every request received, in order.
  std::vector<std::string> requests() const;
  std::size_t connections() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace orvik::testing
