/*
 * Limits quoted text by bytes: 1000 pass whole, 1001 end in "... (1001 bytes)".
 */
#include "log/bounded_text.hpp"

namespace orvik {

std::string bounded(std::string_view text) {
  if (text.size() <= max_quoted_bytes) {
    return std::string(text);
  }
  std::string cut(text.substr(0, max_quoted_bytes));
  cut.append("... (").append(std::to_string(text.size())).append(" bytes)");
  return cut;
}

} // namespace orvik
