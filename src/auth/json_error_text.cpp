/*
 * Cuts a parse error off where its quoted input begins, then puts back an ending only if it is one
 * of the fixed token kinds. Because the ending comes from that list and not from the message, no
 * input text reaches the result.
 */
#include "auth/json_error_text.hpp"

#include <cstring>

namespace orvik::detail {
namespace {

// Every token kind the JSON lexer can name after "; expected ".
constexpr const char *token_kinds[] = {"<uninitialized>",
                                       "true literal",
                                       "false literal",
                                       "null literal",
                                       "string literal",
                                       "number literal",
                                       "'['",
                                       "'{'",
                                       "']'",
                                       "'}'",
                                       "':'",
                                       "','",
                                       "<parse error>",
                                       "end of input",
                                       "'[', '{', or a literal",
                                       "unknown token"};

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string without_quoted_input(const std::string &message) {
  static constexpr char marker[] = "; last read: '";
  // The first marker counts: the quoted input may contain the same text, and searching from the
  // end would keep whatever stood before it.
  const auto at = message.find(marker);
  if (at == std::string::npos) {
    return message;
  }
  std::string kept = message.substr(0, at);
  const std::size_t quoted_start = at + std::strlen(marker);
  for (const char *kind : token_kinds) {
    const std::string suffix = std::string("'; expected ") + kind;
    if (message.size() >= quoted_start + suffix.size() && ends_with(message, suffix)) {
      // Starting at index 1 drops the closing quote, so "; last read: 'x'; expected ']'" becomes
      // "; expected ']'".
      kept.append(suffix, 1, std::string::npos);
      break;
    }
  }
  return kept;
}

} // namespace orvik::detail
