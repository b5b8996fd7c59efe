// Wall-clock seconds for token expiry, with a seam so tests can pin "now".
#pragma once

#include <cstdint>
#include <functional>

namespace orvik::detail {

/// Seconds since the Unix epoch, in 64 bits so tokens stay valid past 2038.
std::int64_t epoch_seconds();

/// Test hook: `clock` replaces the system clock; an empty function restores it.
void set_epoch_clock_for_testing(std::function<std::int64_t()> clock);

} // namespace orvik::detail
