// How long a transfer may stall before it is abandoned, and how long a kept connection may idle
// before it is not used again; tests shorten these.
#pragma once

#include <chrono>
#include <optional>

namespace orvik {

struct TransferLimits {
  std::chrono::milliseconds connect_timeout{30000};
  /// A transfer whose average speed stays below this for `low_speed_time` is abandoned.
  long low_speed_bytes_per_second = 100;
  std::chrono::seconds low_speed_time{120};
  std::chrono::seconds overall_timeout{3600};
  /// A connection idle for longer (in whole seconds) is closed instead of reused: a service's
  /// load balancer may have dropped it silently.
  std::chrono::seconds max_connection_idle{60};
};

/// The limits in force: the defaults above unless a test installed others.
TransferLimits transfer_limits();

/// Test hook: install other limits (nullopt restores the defaults). Not for use while
/// requests run on other threads.
void set_transfer_limits_for_testing(std::optional<TransferLimits> limits);

} // namespace orvik
