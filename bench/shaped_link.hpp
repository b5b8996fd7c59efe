// A shaped link on loopback: a TCP proxy that forwards connections to a local server through a
// link of limited bandwidth and added delay, for benchmarks of slow or distant services. Only
// loopback addresses are accepted on either side: no traffic leaves the machine.
#pragma once

#include <memory>
#include <string>

namespace bench {

/// The link's shape; each direction has its own bandwidth (a full-duplex link).
struct LinkShape {
  double rate_mbit = 0;  ///< megabits per second each way, shared by all connections; 0: unlimited
  unsigned delay_ms = 0; ///< added to each direction: a round trip gains twice this
};

/// Listens on 127.0.0.1 (a free port) from construction until destruction and forwards every
/// connection to the target. Bytes queue FIFO per direction, leave at the link's rate and arrive
/// `delay_ms` later; a new connection's first bytes also wait one round trip, the TCP handshake
/// a real link would cost. A source reads on only while its direction holds at most one
/// bandwidth-delay product plus 64 KiB in flight, as TCP's window would have it.
class ShapedLink {
public:
  /// `target_host` is "localhost" or a numeric 127.0.0.0/8 address; throws std::invalid_argument
  /// for anything else and std::runtime_error when it cannot listen.
  ShapedLink(const std::string &target_host, int target_port, LinkShape shape);
  ~ShapedLink();
  ShapedLink(const ShapedLink &) = delete;
  ShapedLink &operator=(const ShapedLink &) = delete;

  /// The port the link listens on, at 127.0.0.1.
  int port() const;
  /// `url` (scheme://host:port/path, host on loopback) with host and port replaced by the link's.
  std::string url_through(const std::string &url) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

/// Splits "scheme://host:port/..." into host and port; throws std::invalid_argument.
void split_url(const std::string &url, std::string &host, int &port);

} // namespace bench
