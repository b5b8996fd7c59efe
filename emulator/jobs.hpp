// Circuit jobs and calibration runs, and the timeline that moves them through native states.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "circuit_job.hpp"

namespace emulator {

/// How fast jobs advance: per elapsed time, or one state per status request.
struct TimelineSettings {
  unsigned step_ms = 200;
  bool advance_per_poll = false;
};

enum class JobKind { circuit, calibration };

/// Native states a job passes through, in order; the last is final.
std::vector<std::string> circuit_timeline(bool fails);
std::vector<std::string> calibration_timeline(bool fails);

bool is_final_state(const std::string &state);

struct Job {
  using Clock = std::chrono::steady_clock;

  std::string id;
  JobKind kind = JobKind::circuit;
  std::string computer_alias;
  std::vector<std::string> timeline;
  TimelineSettings timing;
  Clock::time_point submitted;
  unsigned polls = 0;
  std::optional<std::string> stopped_as; ///< "cancelled" or "aborted" once stopped
  std::size_t stopped_at = 0;            ///< timeline index reached when stopped
  unsigned queue_position = 1;

  // Circuit jobs.
  std::string calibration_set_id;
  std::uint64_t shots = 0;
  CircuitOutcome outcome;

  // Calibration runs.
  std::string failure_message;
  std::string new_calibration_set_id; ///< set when the run has finished successfully
  bool calibration_applied = false;

  /// Index into `timeline` at `now` (without counting a poll).
  std::size_t index(Clock::time_point now) const;
  /// The native state at `now`.
  std::string state(Clock::time_point now) const;
  /// States passed so far, the current one last.
  std::vector<std::string> history(Clock::time_point now) const;
};

} // namespace emulator
