#include "auth/epoch_clock.hpp"

#include <chrono>
#include <utility>

namespace orvik::detail {
namespace {

std::function<std::int64_t()> &clock_override() {
  static std::function<std::int64_t()> clock;
  return clock;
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
