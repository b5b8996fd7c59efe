// JSON library messages without the input they quote.
#pragma once

#include <string>

namespace orvik::detail {

/// The JSON library's parse errors end in "; last read: '<text>'", which for a
/// tokens file or a token payload can be the secret itself. Returns the message
/// with that quoted text removed, keeping the error id, position and reason
/// (and a trailing "; expected ..." when present).
std::string without_quoted_input(const std::string &message);

} // namespace orvik::detail
