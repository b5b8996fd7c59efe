/*
 * Sends each pause and clock reading to an installed replacement when there is one, and otherwise
 * to nanosleep and steady_clock. The replacements live in two process-wide holders, which the
 * setter overwrites together.
 */
#include "transport/timing.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

#include "log/process_lifetime.hpp"

namespace orvik {
namespace {

// Kept until unload, so a request from a host's exit handler still finds them.
ProcessWide<SleepFunction> sleep_function;
ProcessWide<MonotonicClock> clock_function;

SleepFunction &sleep_override() {
  return sleep_function.get();
}

MonotonicClock &clock_override() {
  return clock_function.get();
}

} // namespace

void real_sleep_for(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{};
  request.tv_sec = static_cast<std::time_t>(whole.count());
  // Only the part below one second goes here, as nanosleep rejects a tv_nsec of 1,000,000,000 or
  // more: 1500 ms becomes 1 s and 500,000,000 ns.
  request.tv_nsec = static_cast<long>((duration - whole).count());
  timespec remaining{};
  // Only an interruption continues the loop; any other nanosleep error ends the wait early.
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
    request = remaining;
  }
}

void sleep_for(std::chrono::milliseconds duration) {
  if (const auto &function = sleep_override()) {
    function(duration);
    return;
  }
  real_sleep_for(duration);
}

std::chrono::steady_clock::time_point monotonic_now() {
  if (const auto &function = clock_override()) {
    return function();
  }
  return std::chrono::steady_clock::now();
}

void set_timing_for_testing(SleepFunction sleep, MonotonicClock clock) {
  sleep_override() = std::move(sleep);
  clock_override() = std::move(clock);
}

} // namespace orvik
