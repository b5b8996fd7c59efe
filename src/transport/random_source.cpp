#include "transport/random_source.hpp"

#include <random>
#include <utility>

#include "log/process_lifetime.hpp"

namespace orvik {
namespace {

// Kept until unload, so a retry from a host's exit handler still finds it.
ProcessWide<RandomUnitFunction> random_function;

RandomUnitFunction &random_override() {
  return random_function.get();
}

} // namespace

double random_unit() {
  if (const auto &function = random_override()) {
    return function();
  }
  // One engine per thread: sessions run on several host threads and the engine is not
  // thread-safe. Seeded per thread so that sessions that failed together spread apart.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void set_random_unit_for_testing(RandomUnitFunction function) {
  random_override() = std::move(function);
}

} // namespace orvik
