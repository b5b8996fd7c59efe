// Ports on 127.0.0.1 that a client cannot reach: one refuses every connection, one never completes
// the handshake.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvik::testing {

// A TCP socket bound to 127.0.0.1 but not listening: connecting to its port is
// refused for as long as it lives, and no other process can take the port.
class RefusingPort {
public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a test socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

protected:
  int fd_;
  int port_ = 0;
};

// A listening socket whose accept queue is full: Linux drops further SYNs unanswered (unless
// tcp_abort_on_overflow makes it reset them), so a connection to it never completes.
class FullListenQueue {
public:
  FullListenQueue() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        listen(listener_, 0) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connections nobody accepts fill the queue; a listener's TCP_INFO gives its length and
    // limit, so no guessing at how many it takes.
    for (unsigned i = 0; i < 8 && !full(); ++i) {
      const int filler = socket(AF_INET, SOCK_STREAM, 0);
      fillers_.push_back(filler);
      if (connect(filler, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        return;
      }
      for (int wait = 0; wait < 1000 && queued() <= i; ++wait) {
        std::this_thread::yield(); // the last ACK is queued by the kernel, not by connect()
      }
    }
  }
  ~FullListenQueue() {
    for (const int filler : fillers_) {
      close(filler);
    }
    if (listener_ >= 0) {
      close(listener_);
    }
  }
  FullListenQueue(const FullListenQueue &) = delete;
  FullListenQueue &operator=(const FullListenQueue &) = delete;

  bool full() const {
    tcp_info info{};
    socklen_t size = sizeof(info);
    // For a listener: tcpi_unacked is the accept queue's length, tcpi_sacked its limit.
    return getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
           info.tcpi_unacked > info.tcpi_sacked;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  unsigned queued() const {
    tcp_info info{};
    socklen_t size = sizeof(info);
    return getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_unacked : 0;
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

} // namespace orvik::testing
