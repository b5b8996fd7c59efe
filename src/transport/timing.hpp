// The one seam for pauses and the monotonic clock: retry back-off, job polling
// and the calibration retry all go through here, so tests never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvik {

using SleepFunction = std::function<void(std::chrono::milliseconds duration)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// Sleeps `duration`; resumed after a signal for the time that remains.
void sleep_for(std::chrono::milliseconds duration);
/// The job wait and the calibration retry pause in whole seconds.
inline void sleep_seconds(std::uint64_t seconds) {
  sleep_for(std::chrono::seconds(seconds));
}
std::chrono::steady_clock::time_point monotonic_now();

/// The real sleep, used unless a test installed another; resumes after EINTR.
void real_sleep_for(std::chrono::nanoseconds duration);

/// Test hook: install replacements (an empty function restores the real one).
void set_timing_for_testing(SleepFunction sleep, MonotonicClock clock);

} // namespace orvik
