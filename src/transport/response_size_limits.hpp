// How large one decoded answer may grow: a small compressed answer must not be able to fill the
// host's memory.
#pragma once

#include <cstdint>
#include <optional>

namespace orvik {

/// Every answer but a measurements artifact: a whole-document parse costs many times its body.
inline constexpr std::uint64_t max_response_bytes = std::uint64_t{64} << 20;
/// A measurements artifact, which is read as it arrives, unless ORVIK_MAX_RESPONSE_BYTES says
/// otherwise.
inline constexpr std::uint64_t default_max_measurements_bytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t lowest_max_measurements_bytes = 1024;
inline constexpr std::uint64_t highest_max_measurements_bytes = std::uint64_t{1} << 40;

/// The measurements bound that ORVIK_MAX_RESPONSE_BYTES's `value` sets: decimal digits, within
/// [lowest, highest]; null or empty gives the default; nullopt when invalid.
std::optional<std::uint64_t> parse_max_measurements_bytes(const char *value);

} // namespace orvik
