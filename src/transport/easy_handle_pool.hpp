// Idle GET handles of one trust, each with the connection it keeps: a freed session hands its
// handle on, so that a later session's first request skips the TCP and TLS set-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace orvik {

struct EasyHandleDeleter {
  void operator()(void *handle) const; // curl_easy_cleanup
};
/// A libcurl easy handle (a CURL).
using EasyHandle = std::unique_ptr<void, EasyHandleDeleter>;

/// Handles are shared, not libcurl's connection cache, which libcurl 7.88 documents as unsafe
/// across threads: a handle is used by one session at a time and idles here in between. Safe to
/// use from any thread.
class EasyHandlePool {
public:
  static constexpr std::size_t capacity = 16;

  EasyHandlePool() = default;
  ~EasyHandlePool() { clear(); }
  EasyHandlePool(const EasyHandlePool &) = delete;
  EasyHandlePool &operator=(const EasyHandlePool &) = delete;

  /// The handle given back last, made in this process and idle for no longer than the limit
  /// (transfer_limits().max_connection_idle); null when there is none. Handles idle for longer
  /// are closed on the way.
  EasyHandle take();
  /// Keeps `handle` (made in this process) for a later session, its options reset; closes it
  /// when the pool is full.
  void give_back(EasyHandle handle);
  /// Closes every idle handle; those of another process (before a fork) are abandoned untouched.
  void clear();

private:
  struct Idle {
    EasyHandle handle;
    std::chrono::steady_clock::time_point since;
  };
  // Called with the mutex held; what is closed goes to `closing`, to be closed unlocked.
  void drop_stale(std::chrono::steady_clock::time_point now, std::vector<EasyHandle> &closing);
  void abandon_if_inherited();

  std::mutex mutex_;
  std::vector<Idle> idle_; // oldest first
  pid_t process_ = 0;      // the one that gave the handles back
};

} // namespace orvik
