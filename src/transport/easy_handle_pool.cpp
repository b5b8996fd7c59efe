#include "transport/easy_handle_pool.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "transport/transfer_limits.hpp"

namespace orvik {

void EasyHandleDeleter::operator()(void *handle) const {
  curl_easy_cleanup(handle);
}

void EasyHandlePool::abandon_if_inherited() {
  if (process_ != getpid()) {
    // The parent's: closing one would shut down the parent's connection (a TLS close, a read).
    for (Idle &idle : idle_) {
      static_cast<void>(idle.handle.release());
    }
    idle_.clear();
    process_ = getpid();
  }
}

void EasyHandlePool::drop_stale(std::chrono::steady_clock::time_point now,
                                std::vector<EasyHandle> &closing) {
  // Whole seconds, as libcurl ages a kept connection (CURLOPT_MAXAGE_CONN gets the same limit),
  // and by the real clock, which is the one libcurl reads.
  const std::chrono::seconds limit = transfer_limits().max_connection_idle;
  const auto stale = [&](const Idle &idle) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - idle.since) > limit;
  };
  const auto fresh = std::stable_partition(idle_.begin(), idle_.end(), stale);
  for (auto it = idle_.begin(); it != fresh; ++it) {
    closing.push_back(std::move(it->handle));
  }
  idle_.erase(idle_.begin(), fresh);
}

EasyHandle EasyHandlePool::take() {
  std::vector<EasyHandle> closing; // closed after the lock is released
  const std::lock_guard<std::mutex> lock(mutex_);
  abandon_if_inherited();
  drop_stale(std::chrono::steady_clock::now(), closing);
  if (idle_.empty()) {
    return nullptr;
  }
  EasyHandle handle = std::move(idle_.back().handle);
  idle_.pop_back();
  return handle;
}

void EasyHandlePool::give_back(EasyHandle handle) {
  if (!handle) {
    return;
  }
  // Nothing of the last session stays set: its header list and response sink are gone.
  curl_easy_reset(handle.get());
  std::vector<EasyHandle> closing;
  const std::lock_guard<std::mutex> lock(mutex_);
  abandon_if_inherited();
  const auto now = std::chrono::steady_clock::now();
  drop_stale(now, closing);
  if (idle_.size() == capacity) {
    closing.push_back(std::move(idle_.front().handle)); // the coldest goes
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{std::move(handle), now});
}

void EasyHandlePool::clear() {
  std::vector<EasyHandle> closing;
  const std::lock_guard<std::mutex> lock(mutex_);
  abandon_if_inherited();
  for (Idle &idle : idle_) {
    closing.push_back(std::move(idle.handle));
  }
  idle_.clear();
}

} // namespace orvik
