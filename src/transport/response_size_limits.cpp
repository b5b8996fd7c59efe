/*
 * Reads a byte limit digit by digit, so signs, spaces and unit suffixes are refused along with
 * values outside the bounds.
 */
#include "transport/response_size_limits.hpp"

namespace orvik {

std::optional<std::uint64_t> parse_max_measurements_bytes(const char *value) {
  if (value == nullptr || *value == '\0') {
    return default_max_measurements_bytes;
  }
  std::uint64_t bytes = 0;
  for (const char *digit = value; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9') {
      return std::nullopt;
    }
    // At most 2^40 enters each round, so ten times that plus 9 still fits easily in 64 bits.
    bytes = bytes * 10 + static_cast<std::uint64_t>(*digit - '0');
    if (bytes > highest_max_measurements_bytes) {
      return std::nullopt; // also stops before the product could overflow
    }
  }
  if (bytes < lowest_max_measurements_bytes) {
    return std::nullopt;
  }
  return bytes;
}

} // namespace orvik
