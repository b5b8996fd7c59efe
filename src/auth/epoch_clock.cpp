#include "auth/epoch_clock.hpp"

#include <chrono>
#include <utility>

#include "log/process_lifetime.hpp"

namespace orvik::detail {
namespace {

using orvik::ProcessWide;

// Kept until unload, so a token check from a host's exit handler still finds it.
ProcessWide<std::function<std::int64_t()>> clock_function;

std::function<std::int64_t()> &clock_override() {
  return clock_function.get();
}

} // namespace

std::int64_t epoch_seconds() {
  if (const auto &clock = clock_override()) {
    return clock();
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

void set_epoch_clock_for_testing(std::function<std::int64_t()> clock) {
  clock_override() = std::move(clock);
}

} // namespace orvik::detail
