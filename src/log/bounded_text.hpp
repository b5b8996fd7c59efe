// Service text quoted in INFO and ERROR lines is cut, so one answer cannot turn
// a line into megabytes; DEBUG lines quote it whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

/// Longest service text an INFO or ERROR line quotes.
inline constexpr std::size_t max_quoted_bytes = 1000;

/// `text` whole when it fits, otherwise its first max_quoted_bytes bytes followed
/// by "... (N bytes)" with N the whole text's size.
std::string bounded(std::string_view text);

} // namespace orvik
