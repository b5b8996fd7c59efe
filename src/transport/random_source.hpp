// The one seam for randomness: retry back-off draws its jitter here, so tests know every wait.
#pragma once

#include <functional>

namespace orvik {

/// A uniformly distributed value in [0, 1).
using RandomUnitFunction = std::function<double()>;

/// A uniformly distributed value in [0, 1), from the real source unless a test installed another.
double random_unit();

/// Test hook: install a replacement (an empty function restores the real source).
void set_random_unit_for_testing(RandomUnitFunction function);

} // namespace orvik
