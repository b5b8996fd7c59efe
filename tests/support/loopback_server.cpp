#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "emulator/tls_certificate.hpp"

namespace orvik::testing {
namespace {

bool same_name(const std::string &a, const std::string &b) {
  // HTTP header names ignore case. The sizes are compared first because std::equal reads as many
  // characters of `b` as `a` has, and the casts are needed because tolower is undefined for
  // negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string absolute_path(const std::string &path) {
  // Route keys must look like the path of a request: "api/v1/jobs" becomes "/api/v1/jobs", and an
  // empty path becomes "/".
  return !path.empty() && path.front() == '/' ? path : "/" + path;
}

std::string write_temporary_file(const std::string &text) {
  const char *const directory = std::getenv("TMPDIR");
  std::string path = std::string(directory != nullptr ? directory : "/tmp") + "/orvik-ca-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so `path` holds the real name from here on.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    throw std::runtime_error("cannot create a temporary file");
  }
  // A short write counts as a failure, and the partial file is removed before the throw.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) {
    std::remove(path.c_str());
    throw std::runtime_error("cannot write a temporary file");
  }
  return path;
}

// Shuts down this process's sockets on local port `port`: the connections a stopped server still
// keeps. cpp-httplib's workers would wait out the keep-alive timeout of each one, while clients
// now keep their connections beyond a session.
void shut_down_kept_connections(int port) {
  DIR *const directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    return;
  }
  while (const dirent *const entry = readdir(directory)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // Skips the standard streams, "." and ".." (atoi gives 0 for both) and the directory being
    // read; getsockname rejects whatever is not a socket. A client socket of this process has the
    // server's port as its peer, not as its local port, so it is left alone.
    if (fd > 2 && fd != dirfd(directory) &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      // The descriptor still belongs to a cpp-httplib worker. Shutting it down wakes that worker,
      // while closing it here would free the number for reuse under the worker's hands.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(directory);
}

// The server's end of the connection between its port and the client's, found among the process's
// descriptors (cpp-httplib does not show it to a handler); -1 when there is none.
int server_socket(int server_port, int client_port) {
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof(local);
    // Both ends must match: for server port 40001 and client port 51234, the wanted socket is
    // local to 40001 with peer 51234. The client's own socket has the two ports the other way
    // round.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        length != sizeof(local) || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != server_port) {
      continue;
    }
    // getpeername reads the buffer size from `length` and overwrites it, so it is set again.
    length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
        ntohs(peer.sin_port) == client_port) {
      return fd;
    }
  }
  return -1;
}

} // namespace

std::string RecordedRequest::header(const std::string &name) const {
  // The first match wins. A missing header and an empty one both give "", and has_header tells
  // them apart.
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
  // Set when the listening thread ends, so that start() does not wait for ever on a server that
  // never got running.
  std::atomic<bool> finished{false};

  std::string certificate_file;

  // Guards the routes, the records, the client ports and the faults, which worker threads and the
  // test's thread share.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::deque<ServerReply>> routes;
  std::vector<RecordedRequest> recorded;
  // Requests on one kept connection come from the same client port, so three requests over one
  // connection leave a single entry here.
  std::set<int> client_ports;
  std::map<std::size_t, ServerReply> faults; // by request index

  Impl(std::unique_ptr<httplib::Server> http_server, std::string url_scheme)
      : server(std::move(http_server)), scheme(std::move(url_scheme)) {}
  ~Impl() {
    if (!certificate_file.empty()) {
      std::remove(certificate_file.c_str());
    }
  }

  SSL_CTX *tls_context() const {
    // The scheme decides the cast, so a server created with "https" must really be an
    // httplib::SSLServer.
    return scheme == "https" ? static_cast<httplib::SSLServer &>(*server).ssl_context() : nullptr;
  }

  // Records the request and picks its reply under one lock, so that the order of the records and
  // the order in which replies are used up agree even with several workers.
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
    client_ports.insert(request.remote_port);
    // The request was just recorded, so its index is size - 1 and the first request is 0. A fault
    // is used once and leaves the route's queue untouched: with replies A and B and a fault F at
    // index 1, the client sees A, F, B.
    if (const auto fault = faults.find(recorded.size() - 1); fault != faults.end()) {
      reply = fault->second;
      faults.erase(fault);
      return reply;
    }
    const auto it = routes.find({request.method, request.path});
    if (it != routes.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply stays and repeats, so replies A and B answer as A, B, B and so on. A route
      // given an empty list falls through to the 404.
      if (it->second.size() > 1) {
        it->second.pop_front();
      }
    }
    return reply;
  }

  void handle(const httplib::Request &request, httplib::Response &response) {
    // Works on a copy of the reply, so no lock is held while the answer is prepared. The status
    // and the two optional headers are set before the branches, and the first branch that matches
    // decides the body.
    const ServerReply reply = next_reply(request);
    response.status = reply.status;
    if (!reply.location.empty()) {
      response.set_header("Location", reply.location);
    }
    if (!reply.retry_after.empty()) {
      response.set_header("Retry-After", reply.retry_after);
    }
    if (reply.close_unanswered) {
      // The answer cpp-httplib then writes meets a closed socket (its threads ignore SIGPIPE).
      shutdown(server_socket(port, request.remote_port), SHUT_RDWR);
      return;
    }
    if (reply.cut_body) {
      // The provider runs after this function has returned, so it captures its own copy of the
      // body.
      const std::string body = reply.body;
      response.set_content_provider(body.size(), reply.content_type,
                                    [body](std::size_t, std::size_t, httplib::DataSink &sink) {
                                      // The full length is announced but half is sent: a body of
                                      // 10 bytes stops after 5, and returning false ends the
                                      // connection.
                                      sink.write(body.data(), body.size() / 2);
                                      return false;
                                    });
      return;
    }
    if (reply.drop_connection) {
      // A provider that gives up makes the server close the socket mid-response.
      response.set_content_provider(
          16, reply.content_type,
          [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
      return;
    }
    if (!reply.content_encoding.empty()) {
      // cpp-httplib compresses a JSON body set as content once more, whatever its encoding; a
      // provider of known length it sends as it is.
      response.set_header("Content-Encoding", reply.content_encoding);
      // cpp-httplib copies the provider; the shared pointer lets the copies use one body and keeps
      // it alive until it is sent.
      auto body = std::make_shared<const std::string>(reply.body);
      response.set_content_provider(
          body->size(), reply.content_type,
          [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            // The server asks for a piece at a time, so the answer starts at `offset` rather than
            // at the beginning.
            return sink.write(body->data() + offset, length);
          });
      return;
    }
    response.set_content(reply.body, reply.content_type);
  }

  void start() {
    const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
      handle(request, response);
    };
    // One handler takes every path, so requests without a route are recorded too and get the 404
    // of next_reply.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Each kept connection holds a worker; sessions on several threads keep several.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server->set_keep_alive_timeout(10);        // kept connections are shut down with the server
    server->set_keep_alive_max_count(1000000); // counted connections must not end after 5 requests
    // Head and body go out in two writes; without this a kept connection waits for a delayed ACK.
    server->set_tcp_nodelay(true);

    // Binding comes before the thread starts, so the port is known to the handlers and to
    // base_url() by the time start() returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      throw std::runtime_error("loopback server cannot bind to 127.0.0.1");
    }
    thread = std::thread([this] {
      // The worker threads inherit the mask: a client gone before its answer is written must not
      // end the test with SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
  // The handlers keep a pointer to the Impl, which lives on the heap and so keeps its address.
  impl_->start();
}

LoopbackServer::~LoopbackServer() {
  // The order matters: stop first, so that no new connection comes in, then wake the workers that
  // wait on kept connections, then join. Joining earlier would wait for the keep-alive timeout.
  impl_->server->stop(); // closes the listening socket first
  shut_down_kept_connections(impl_->port);
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::unique_ptr<LoopbackServer> LoopbackServer::with_self_signed_tls() {
  // The emulator's own certificate maker: a key and a certificate for 127.0.0.1, signed by itself.
  emulator::TlsServer tls = emulator::make_tls_server();
  auto impl = std::make_unique<Impl>(std::move(tls.server), "https");
  // The Impl owns the file from here: its destructor removes it, also when starting the server
  // throws.
  impl->certificate_file = write_temporary_file(tls.certificate_pem);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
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
  // Replaces whatever the route had left instead of adding to it. The lock allows a change while
  // the server runs.
  impl_->routes[{method, absolute_path(path)}] =
      std::deque<ServerReply>(replies.begin(), replies.end());
}

void LoopbackServer::on(const std::string &method, const std::string &path, ServerReply reply) {
  on(method, path, std::vector<ServerReply>{std::move(reply)});
}

void LoopbackServer::fail_request(std::size_t index, ServerReply fault) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  // The index counts all requests from 0, whatever their method or path, including those without a
  // route. An index that has already passed is not looked up again.
  impl_->faults[index] = std::move(fault);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t LoopbackServer::connections() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  // A client port is noted when a request arrives, so a connection that never carried a request
  // does not count.
  return impl_->client_ports.size();
}

long LoopbackServer::tls_handshakes() const {
  SSL_CTX *const context = impl_->tls_context();
  // OpenSSL keeps the counters in the context, and a plain HTTP server has none, hence 0.
  return context != nullptr ? SSL_CTX_sess_accept_good(context) : 0;
}

long LoopbackServer::tls_resumptions() const {
  SSL_CTX *const context = impl_->tls_context();
  return context != nullptr ? SSL_CTX_sess_hits(context) : 0;
}

std::string LoopbackServer::certificate_file() const {
  return impl_->certificate_file;
}

// ---- RawLoopbackServer ----

struct RawLoopbackServer::Impl {
  // Applies to every method but POST. The two actions that close before a request is read are
  // taken from here alone, since the method is not known yet.
  RawAction for_get;
  RawAction for_post;
  int listener = -1;
  int stop_event = -1; // readable once the server is being destroyed
  int port = 0;
  std::thread acceptor;

  std::mutex mutex;
  std::vector<std::thread> workers;
  // Descriptors stay in this list, and open, until the server is destroyed, so a number cannot be
  // reused while a worker still holds it.
  std::vector<int> clients;
  std::vector<std::string> requests;
  std::map<std::string, std::pair<int, std::string>> redirects;
  std::string answer_body = "{}";

  // Waits up to `timeout_ms` (-1: for ever) for the stop event; true when it came.
  bool stopped_within(int timeout_ms) const {
    // Nobody reads the event, so once written it stays readable and wakes every thread that polls
    // it, now or later.
    pollfd event{stop_event, POLLIN, 0};
    return poll(&event, 1, timeout_ms) > 0;
  }

  // Reads one request (head and Content-Length body); false when the client went away.
  bool read_request(int client, std::string &pending, std::string &line) const {
    char buffer[4096];
    const auto receive = [&] {
      pollfd fds[2] = {{client, POLLIN, 0}, {stop_event, POLLIN, 0}};
      // The stop event ends the wait even when client bytes are ready; with no timeout, it is the
      // way out for an idle connection.
      if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
        return false;
      }
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return false;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end = 0;
    // `pending` may already hold a whole request from the previous read, in which case nothing is
    // received here.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) {
        return false;
      }
    }
    const std::string head = pending.substr(0, end + 4);
    // libcurl can hold back a large body until it gets this interim answer.
    if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
      send_text(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::size_t body_length = 0;
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      // 18 is the length of the searched text, line break and trailing space included. Without the
      // header the body counts as empty.
      body_length = std::stoul(head.substr(at + 18));
    }
    while (pending.size() < head.size() + body_length) {
      if (!receive()) {
        return false;
      }
    }
    // Removes this request only; bytes of a following one stay for the next call.
    pending.erase(0, head.size() + body_length);
    // Keeps method and target: "GET /a HTTP/1.1" becomes "GET /a", the form in which redirects are
    // looked up.
    line = head.substr(0, head.find(" HTTP/"));
    return true;
  }

  static void send_text(int client, const std::string &text) {
    // Without MSG_NOSIGNAL, a client that has already gone would end the test process with
    // SIGPIPE.
    send(client, text.data(), text.size(), MSG_NOSIGNAL);
  }

  void serve(int client) {
    if (for_get == RawAction::close_on_accept) {
      shutdown(client, SHUT_RDWR);
      return;
    }
    if (for_get == RawAction::close_on_first_bytes) {
      char hello[4096];
      pollfd fds[2] = {{client, POLLIN, 0}, {stop_event, POLLIN, 0}};
      if (poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN) != 0) {
        static_cast<void>(recv(client, hello, sizeof(hello), 0));
      }
      shutdown(client, SHUT_RDWR);
      return;
    }
    std::string pending;
    std::string line;
    while (read_request(client, pending, line)) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(line);
      }
      // A redirect takes precedence over the configured action and keeps the connection open for
      // the next request.
      if (const auto it = redirects.find(line); it != redirects.end()) {
        send_text(client, "HTTP/1.1 " + std::to_string(it->second.first) +
                              " Redirect\r\nLocation: " + it->second.second +
                              "\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      const RawAction action = line.rfind("POST ", 0) == 0 ? for_post : for_get;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;
      // In this switch `continue` goes on to the next request of the connection, while `break`
      // reaches the `break` after the switch and so ends the connection.
      switch (action) {
      case RawAction::answer:
        send_text(client, answer);
        continue;
      case RawAction::answer_then_close:
        send_text(client, answer);
        break;
      case RawAction::close:
        break;
      case RawAction::never_answer:
        // Holds the connection open and silent until the server is destroyed.
        stopped_within(-1);
        break;
      case RawAction::stall_mid_body:
        // Announces 100 bytes and sends 11, so the client is left waiting for the rest.
        send_text(client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":");
        stopped_within(-1);
        break;
      case RawAction::close_on_accept:
      case RawAction::close_on_first_bytes:
        break; // handled before the request
      case RawAction::drip: {
        const std::string slow =
            "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, ' ');
        for (const char byte : slow) {
          send(client, &byte, 1, MSG_NOSIGNAL);
          // One byte every 50 ms: 41 bytes of head and 1000 of body take about 52 seconds, so data
          // keeps arriving while the answer stays unfinished. The pause waits on the stop event,
          // which lets destruction cut it short.
          if (stopped_within(50)) {
            break;
          }
        }
        break;
      }
      }
      break;
    }
    // Only shuts down; the destructor closes the descriptor after the worker is joined.
    shutdown(client, SHUT_RDWR);
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop_event, POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
        return;
      }
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      const std::lock_guard<std::mutex> lock(mutex);
      clients.push_back(client);
      // The descriptor is captured by value, because `client` ends with this pass of the loop.
      workers.emplace_back([this, client] { serve(client); });
    }
  }
};

RawLoopbackServer::RawLoopbackServer(RawAction for_get, RawAction for_post)
    : impl_(std::make_unique<Impl>()) {
  impl_->for_get = for_get;
  impl_->for_post = for_post;
  impl_->listener = socket(AF_INET, SOCK_STREAM, 0);
  impl_->stop_event = eventfd(0, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The address leaves the port at 0, so bind picks a free one and getsockname reads it back.
  if (impl_->listener < 0 || impl_->stop_event < 0 ||
      bind(impl_->listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      listen(impl_->listener, 16) != 0) {
    throw std::runtime_error("cannot set up the raw loopback server");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

RawLoopbackServer::~RawLoopbackServer() {
  const std::uint64_t one = 1;
  // An eventfd takes exactly eight bytes per write, hence the 64-bit value.
  static_cast<void>(write(impl_->stop_event, &one, sizeof(one)));
  // The acceptor goes first: once it has ended, no worker or client can be added, and both lists
  // can be walked without the lock. Descriptors are closed last, when no thread polls them any
  // more.
  impl_->acceptor.join();
  for (auto &worker : impl_->workers) {
    worker.join();
  }
  for (const int client : impl_->clients) {
    close(client);
  }
  close(impl_->listener);
  close(impl_->stop_event);
}

std::string RawLoopbackServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void RawLoopbackServer::redirect(const std::string &request_line, int status,
                                 const std::string &location) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  // The key is the method and target without the HTTP version, such as "GET /a"; a second call
  // with the same key replaces the first.
  impl_->redirects[request_line] = {status, location};
}

void RawLoopbackServer::set_answer_body(const std::string &body) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answer_body = body;
}

std::vector<std::string> RawLoopbackServer::requests() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::size_t RawLoopbackServer::connections() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  // Counts each accepted connection, including those already shut down and those that sent
  // nothing.
  return impl_->clients.size();
}

} // namespace orvik::testing
