/*
 * Relays TCP connections from a loopback port to a loopback server, adding a delay and a rate
 * limit on the way. A single thread does all the relaying: it pairs each accepted client with a
 * socket to the target, queues what it reads as chunks with a due time, and writes each chunk once
 * that time has come. The connections share one time per direction at which the link is free
 * again, so they compete for its rate. The constructor is listening before it starts the thread,
 * and the destructor wakes and joins the thread before closing any socket.
 */
#include "shaped_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t window_slack = 64 * 1024;

/// Bytes on the link, due at the far end at `due`.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  // Lets a partial send resume where it stopped.
  std::size_t written = 0;
};

/// One direction of one connection: what `from` sent that `to` has not been given yet.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  // Bytes queued but not yet written, kept in step with the chunks. Reading stops once it reaches
  // the window, so it can pass the window by less than one read.
  std::size_t queued = 0;
  bool source_done = false;     ///< end of stream (or an error) read from `from`
  bool shut = false;            ///< `to` told of the end of stream
  bool blocked = false;         ///< `to` would not take more: wait for it to be writable
  Clock::time_point not_before; ///< nothing arrives earlier (the handshake's round trip)

  bool drained() const { return queue.empty(); }
};

// Holds plain descriptors and does not close them when destroyed, so it can be moved into the
// list; close_connection has to be called before it is erased.
struct Connection {
  int client = -1;
  int server = -1;
  bool connected = false; ///< the connection to the server is established
  // Set when connecting or sending fails; the loop then closes and erases the connection at the
  // end of the pass.
  bool dead = false;
  Direction up;   ///< client to server
  Direction down; ///< server to client
};

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback_address(const std::string &host, int port) {
  // Checked before the cast to 16 bits, which would silently wrap a larger number.
  if (port <= 0 || port > 65535) {
    throw std::invalid_argument("port out of range: " + std::to_string(port));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes numeric addresses only, so this one name is translated by hand.
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    throw std::invalid_argument("a shaped link connects only to loopback addresses, not '" + host +
                                "'");
  }
  return address;
}

} // namespace

struct ShapedLink::Impl {
  Impl(const sockaddr_in &target_address, LinkShape link_shape)
      : target(target_address), shape(link_shape) {
    if (!(shape.rate_mbit >= 0)) {
      throw std::invalid_argument("a link's rate must be 0 (unlimited) or more");
    }
    const double bytes_per_second = shape.rate_mbit * 1e6 / 8;
    const double round_trip_s = 2 * shape.delay_ms / 1000.0;
    // One round trip's worth of bytes plus slack, so the window itself does not throttle the link.
    // At 100 Mbit/s and 20 ms each way that is 12,500,000 x 0.04 + 65,536 = 565,536 bytes. With no
    // rate there is nothing to derive it from, so it is 16 MiB with a delay and 1 MiB without.
    window = shape.rate_mbit > 0
                 ? static_cast<std::size_t>(bytes_per_second * round_trip_s) + window_slack
                 : (shape.delay_ms > 0 ? std::size_t{16} << 20 : std::size_t{1} << 20);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int yes = 1;
    // Port 1 only satisfies the range check. It is replaced by 0, which lets the system choose a
    // free port, and getsockname reads that port back.
    sockaddr_in address = loopback_address("127.0.0.1", 1);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (listener < 0 || wake < 0 ||
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      // The destructor does not run for an object whose constructor throws, so the descriptors are
      // closed here.
      close_all();
      throw std::runtime_error("the shaped link cannot listen on 127.0.0.1");
    }
    // Without this, the accept loop would block once no more clients are waiting.
    set_nonblocking(listener);
    port = ntohs(address.sin_port);
    // Started last, because the loop reads the window, target and descriptors set above.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    // Set before the wake-up is written, so the loop finds it when it wakes.
    stopping = true;
    const std::uint64_t one = 1;
    if (write(wake, &one, sizeof one) < 0) {
      // The loop also looks at `stopping` whenever it wakes.
    }
    // The list of connections belongs to the loop's thread and may be touched here only after the
    // join.
    thread.join();
    for (Connection &connection : connections) {
      close_connection(connection);
    }
    close_all();
  }

  void close_all() {
    if (listener >= 0) {
      close(listener);
    }
    if (wake >= 0) {
      close(wake);
    }
  }

  void accept_connections(Clock::time_point now) {
    for (;;) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0) {
        close(client);
        continue;
      }
      // Pacing is the link's work; the sockets themselves send at once.
      const int yes = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection connection;
      connection.client = client;
      connection.server = server;
      connection.up.from = connection.down.to = client;
      connection.up.to = connection.down.from = server;
      // A real link's TCP handshake costs a round trip before the client's first byte leaves.
      connection.up.not_before = now + 2 * delay();
      // A non-blocking connect normally reports EINPROGRESS, and run() completes it later. Any
      // other error marks the connection dead, to be removed in the same pass.
      if (connect(server, reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0) {
        connection.connected = true;
      } else if (errno != EINPROGRESS) {
        connection.dead = true;
      }
      connections.push_back(std::move(connection));
    }
  }

  std::chrono::nanoseconds delay() const { return std::chrono::milliseconds(shape.delay_ms); }

  /// Puts bytes read from a source on the link: they leave when the link is free, at its rate.
  void put_on_link(Direction &direction, Clock::time_point &link_free_at, std::string bytes,
                   Clock::time_point now) {
    // A busy link makes the bytes wait behind those already accepted, from whichever connection;
    // an idle one starts now.
    Clock::time_point end = std::max(now, link_free_at);
    if (shape.rate_mbit > 0) {
      // Bytes x 8 / (rate x 1,000,000) seconds, written in nanoseconds: 16,384 bytes at 100 Mbit/s
      // occupy the link for 1,310,720 ns.
      end += std::chrono::nanoseconds(
          static_cast<long long>(static_cast<double>(bytes.size()) * 8e3 / shape.rate_mbit));
    }
    // Leaves out the delay, which postpones arrival but does not occupy the link, so several
    // chunks can be under way at once. Due times within a direction never decrease, which is why
    // only the front of the queue needs looking at.
    link_free_at = end;
    direction.queued += bytes.size();
    direction.queue.push_back(
        Chunk{std::max(end, direction.not_before) + delay(), std::move(bytes)});
  }

  /// Reads what the source has, while the direction's window allows.
  void read_source(Direction &direction, Clock::time_point &link_free_at, Clock::time_point now) {
    while (!direction.source_done && direction.queued < window) {
      std::string bytes(read_size, '\0');
      const ssize_t got = recv(direction.from, bytes.data(), bytes.size(), 0);
      if (got > 0) {
        bytes.resize(static_cast<std::size_t>(got));
        put_on_link(direction, link_free_at, std::move(bytes), now);
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        direction.source_done = true; // an error ends the stream like its end does
      } else {
        // Nothing to read for now, or a signal interrupted the call; a later pass tries again.
        return;
      }
    }
  }

  /// Hands every chunk that is due to the destination; false when the destination is gone.
  bool deliver(Direction &direction, Clock::time_point now) {
    direction.blocked = false;
    while (!direction.queue.empty() && direction.queue.front().due <= now) {
      Chunk &chunk = direction.queue.front();
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
      // which would by default end the process.
      const ssize_t put = send(direction.to, chunk.bytes.data() + chunk.written,
                               chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          direction.blocked = true;
          return true;
        }
        return false;
      }
      chunk.written += static_cast<std::size_t>(put);
      direction.queued -= static_cast<std::size_t>(put);
      if (chunk.written == chunk.bytes.size()) {
        direction.queue.pop_front();
      }
    }
    // The end of stream is passed on only after the last queued byte has been written. Just the
    // sending side is shut, so the opposite direction can go on.
    if (direction.source_done && direction.drained() && !direction.shut) {
      shutdown(direction.to, SHUT_WR);
      direction.shut = true;
    }
    return true;
  }

  static void close_connection(Connection &connection) {
    close(connection.client);
    close(connection.server);
    connection.client = connection.server = -1;
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next_due;
      polled.clear();
      polled.push_back({wake, POLLIN, 0});
      polled.push_back({listener, POLLIN, 0});
      for (Connection &connection : connections) {
        if (!connection.connected) {
          // A connect in progress shows its end, success or failure, as the socket becoming
          // writable.
          polled.push_back({connection.server, POLLOUT, 0});
          continue;
        }
        for (Direction *direction : {&connection.up, &connection.down}) {
          // A source whose window is full is left out; its unread bytes would otherwise make ppoll
          // return at once, again and again.
          if (!direction->source_done && direction->queued < window) {
            polled.push_back({direction->from, POLLIN, 0});
          }
          // A blocked direction waits for room at its destination. Its front chunk is already due,
          // so using that time would give a zero timeout and a busy loop.
          if (direction->blocked) {
            polled.push_back({direction->to, POLLOUT, 0});
          } else if (!direction->queue.empty()) {
            const Clock::time_point due = direction->queue.front().due;
            next_due = next_due ? std::min(*next_due, due) : due;
          }
        }
      }
      timespec timeout{};
      // Stays null when no chunk is waiting for its time, and ppoll then sleeps until a descriptor
      // has news.
      timespec *limit = nullptr;
      if (next_due) {
        // A chunk that is already overdue gives zero, since ppoll refuses a negative timeout.
        const auto left = std::max(Clock::duration::zero(), *next_due - now);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Split into seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
        timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        limit = &timeout;
      }
      if (ppoll(polled.data(), polled.size(), limit, nullptr) < 0 && errno != EINTR) {
        return;
      }
      if (stopping) {
        return;
      }
      // Read again because the wait may have been long, and chunks that fell due during it must
      // count as due.
      const Clock::time_point woke = Clock::now();
      std::uint64_t count = 0;
      // The first read resets the event counter and the next one fails, as the descriptor is
      // non-blocking. Left unread, it would end each later wait at once.
      while (read(wake, &count, sizeof count) > 0) {
      }
      accept_connections(woke);
      for (Connection &connection : connections) {
        if (connection.dead) {
          continue;
        }
        if (!connection.connected) {
          // The results in `polled` are not matched to connections, so this socket is asked again
          // without waiting. Connected sockets are simply tried, which is harmless as they do not
          // block.
          pollfd check{connection.server, POLLOUT, 0};
          if (poll(&check, 1, 0) <= 0) {
            continue;
          }
          int error = 0;
          socklen_t size = sizeof error;
          // Writable only says that the attempt has ended; SO_ERROR says how.
          getsockopt(connection.server, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0) {
            connection.dead = true;
            continue;
          }
          connection.connected = true;
        }
        // Reading comes before delivering, so on a link with neither delay nor rate the bytes are
        // due at once and go out in the same pass.
        read_source(connection.up, free_at[0], woke);
        read_source(connection.down, free_at[1], woke);
        if (!deliver(connection.up, woke) || !deliver(connection.down, woke)) {
          connection.dead = true;
        }
      }
      for (auto it = connections.begin(); it != connections.end();) {
        // Finished only when both ends of stream have been passed on, so a half-closed connection
        // still carries its reply.
        const bool finished = it->up.shut && it->down.shut;
        if (it->dead || finished) {
          close_connection(*it);
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  sockaddr_in target;
  LinkShape shape;
  std::size_t window = 0;
  int listener = -1;
  int wake = -1;
  int port = 0;
  // Atomic because the destroying thread writes it while the loop reads it.
  std::atomic<bool> stopping{false};
  std::list<Connection> connections; // the loop's thread only
  Clock::time_point free_at[2] = {}; // when each direction of the link is free again
  std::thread thread;
};

ShapedLink::ShapedLink(const std::string &target_host, int target_port, LinkShape shape)
    : impl_(std::make_unique<Impl>(loopback_address(target_host, target_port), shape)) {}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
ShapedLink::~ShapedLink() = default;

int ShapedLink::port() const {
  return impl_->port;
}

void split_url(const std::string &url, std::string &host, int &port) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    throw std::invalid_argument("not a URL: " + url);
  }
  const std::string scheme = url.substr(0, scheme_end);
  const auto authority_start = scheme_end + 3;
  // With no slash after the host, find returns npos and the end of the URL is used instead.
  const auto authority_end = std::min(url.find('/', authority_start), url.size());
  const std::string authority = url.substr(authority_start, authority_end - authority_start);
  const auto colon = authority.rfind(':');
  host = authority.substr(0, colon);
  if (colon == std::string::npos) {
    port = scheme == "https" ? 443 : 80;
  } else {
    const std::string digits = authority.substr(colon + 1);
    // At most five digits, so std::stoi cannot overflow. A value such as 70000 still passes here
    // and is left to loopback_address to refuse.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 5) {
      throw std::invalid_argument("bad port in " + url);
    }
    port = std::stoi(digits);
  }
}

std::string ShapedLink::url_through(const std::string &url) const {
  std::string host;
  int target_port = 0;
  split_url(url, host, target_port);
  // Called only for its check, which throws unless the URL names a loopback address and a valid
  // port.
  loopback_address(host, target_port);
  const auto authority_start = url.find("://") + 3;
  const auto authority_end = std::min(url.find('/', authority_start), url.size());
  return url.substr(0, authority_start) + "127.0.0.1:" + std::to_string(port()) +
         url.substr(authority_end);
}

} // namespace bench
