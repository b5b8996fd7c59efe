// Fault switches: rate-limit bursts, server errors, slow answers, dropped connections,
// truncated answers, and random transient faults of a flaky network.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace emulator {

/// Armed faults; counters are consumed one per matching request.
struct FaultSettings {
  unsigned burst_429 = 0;
  unsigned fail_5xx = 0;
  int status_5xx = 503;
  unsigned drop = 0;
  unsigned slow_ms = 0;
  unsigned stall_ms = 0; ///< every matching request goes unanswered this long, then is dropped
  unsigned drip = 0;     ///< answers sent one byte a second
  unsigned truncate = 0; ///< answers sent with the first half of their body only
  unsigned error_body_bytes = 0; ///< injected 5xx answers carry this much plain text instead
  std::string path;              ///< only paths containing this text are affected; empty: all
  double random_rate = 0;        ///< probability that a GET meets a random transient fault
  std::uint64_t random_seed = 1; ///< seeds the draws of the random faults
};

/// What to do with one request.
struct FaultDecision {
  enum class Kind {
    none,
    drop,     ///< a body promised, the connection closed before any of it
    status,   ///< an error answer with `status`
    truncate, ///< a complete answer with the first half of its body only
    stall,
    drip,
    close, ///< the request read, the connection closed without any answer
    cut,   ///< the whole Content-Length announced, the connection closed halfway through
  };
  Kind kind = Kind::none;
  int status = 0;
  bool retry_after = false; ///< the error answer carries "Retry-After: 1"
  unsigned delay_ms = 0;    ///< before answering; for a stall, before dropping
  unsigned error_body_bytes = 0;
};

/// Thread-safe holder of the fault switches.
class Faults {
public:
  explicit Faults(FaultSettings settings)
      : settings_(std::move(settings)), random_(settings_.random_seed) {}

  /// Consumes one armed fault for a `method` request to `path`. Drops come first, then 429,
  /// then 5xx, then truncation, then drip; with none armed, a GET meets a random fault with
  /// probability `random_rate`: a 503 (half of them with Retry-After), a close or a cut body,
  /// each kind as likely.
  FaultDecision next(const std::string &method, const std::string &path);

  /// Replaces the switches named in `update` (keys as in to_json); throws on wrong types.
  /// A "fault_seed" restarts the random draws from that seed.
  void update(const nlohmann::json &update);

  nlohmann::json to_json() const;

private:
  mutable std::mutex mutex_;
  FaultSettings settings_;
  std::mt19937_64 random_;
};

} // namespace emulator
