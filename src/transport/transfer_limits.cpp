/*
 * Hands out a copy of the installed limits, or freshly built defaults when none are set.
 */
#include "transport/transfer_limits.hpp"

#include <utility>

namespace orvik {
namespace {

std::optional<TransferLimits> &limits_override() {
  // Built on first use and empty until a test sets it.
  static std::optional<TransferLimits> limits;
  return limits;
}

} // namespace

TransferLimits transfer_limits() {
  return limits_override().value_or(TransferLimits{});
}

void set_transfer_limits_for_testing(std::optional<TransferLimits> limits) {
  limits_override() = std::move(limits);
}

} // namespace orvik
