// Fault switches: rate-limit bursts, server errors, slow answers, dropped connections
// and truncated answers.
#pragma once

#include <mutex>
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
};

/// What to do with one request.
struct FaultDecision {
  enum class Kind { none, drop, status, truncate, stall, drip };
  Kind kind = Kind::none;
  int status = 0;
  unsigned delay_ms = 0; ///< before answering; for a stall, before dropping
  unsigned error_body_bytes = 0;
};

/// Thread-safe holder of the fault switches.
class Faults {
public:
  explicit Faults(FaultSettings settings) : settings_(std::move(settings)) {}

  /// Consumes one armed fault for a request to `path`. Drops come first, then 429, then 5xx,
  /// then truncation.
  FaultDecision next(const std::string &path);

  /// Replaces the switches named in `update` (keys as in to_json); throws on wrong types.
  void update(const nlohmann::json &update);

  nlohmann::json to_json() const;

private:
  mutable std::mutex mutex_;
  FaultSettings settings_;
};

} // namespace emulator
