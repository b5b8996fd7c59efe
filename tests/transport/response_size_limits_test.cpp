#include "transport/response_size_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace orvik {
namespace {

TEST(ResponseSizeLimits, ReadsTheMeasurementsBoundFromItsSetting) {
  struct Case {
    const char *value;
    std::optional<std::uint64_t> bytes;
  } const cases[] = {
      {nullptr, std::uint64_t{1} << 30},
      {"", std::uint64_t{1} << 30},
      {"1024", 1024},
      {"0001024", 1024},
      {"1099511627776", std::uint64_t{1} << 40},
      {"1023", std::nullopt},
      {"0", std::nullopt},
      {"1099511627777", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-2048", std::nullopt},
      {"+2048", std::nullopt},
      {" 2048", std::nullopt},
      {"2048 ", std::nullopt},
      {"2k", std::nullopt},
      {"1e6", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_max_measurements_bytes(c.value), c.bytes) << (c.value ? c.value : "(unset)");
  }
}

} // namespace
} // namespace orvik
