/*
 * Works out where a job stands whenever it is asked; nothing here advances a job in the
 * background. index turns polls or elapsed time into a timeline position, and state and history
 * build on it.
 */
#include "jobs.hpp"

#include <algorithm>

namespace emulator {

std::vector<std::string> circuit_timeline(bool fails) {
  if (fails) {
    return {"received", "queued", "validation_started", "failed"};
  }
  return {
      "received", "queued", "compilation_started", "execution_started", "post_processing_started",
      "ready"};
}

std::vector<std::string> calibration_timeline(bool fails) {
  if (fails) {
    return {"received", "queued", "running", "failed"};
  }
  return {"received", "queued", "running", "ready"};
}

bool is_final_state(const std::string &state) {
  return state == "ready" || state == "failed" || state == "cancelled" || state == "aborted";
}

std::size_t Job::index(Clock::time_point now) const {
  // The timeline must not be empty, or this subtraction wraps around.
  const std::size_t last = timeline.size() - 1;
  if (stopped_as) {
    return stopped_at;
  }
  if (timing.advance_per_poll) {
    // The first poll still sees the first state: polls 0 and 1 give index 0, poll 2 gives 1.
    return std::min<std::size_t>(polls == 0 ? 0 : polls - 1, last);
  }
  if (timing.step_ms == 0) {
    return last;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - submitted);
  // With steps of 200 ms, 450 ms give index 2, the third state.
  return std::min<std::size_t>(static_cast<std::size_t>(elapsed.count()) / timing.step_ms, last);
}

std::string Job::state(Clock::time_point now) const {
  if (stopped_as) {
    return *stopped_as;
  }
  return timeline[index(now)];
}

std::vector<std::string> Job::history(Clock::time_point now) const {
  // A job stopped at index 1 as cancelled yields received, queued, cancelled.
  std::vector<std::string> passed(timeline.begin(),
                                  timeline.begin() + static_cast<std::ptrdiff_t>(index(now)) + 1);
  if (stopped_as) {
    passed.push_back(*stopped_as);
  }
  return passed;
}

} // namespace emulator
