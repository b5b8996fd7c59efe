/*
 * Cuts the raw input at each record_separator: the first record becomes the script, each later one
 * an answer. No input is rejected, since script bytes past the end read as 0 and a record without
 * a leading three-digit status stands for a dropped connection.
 */
#include "input_splitter.hpp"

#include <string_view>
#include <utility>

namespace orvik::fuzz {
namespace {

Answer parse_answer(std::string_view record) {
  Answer answer;
  const bool has_status = record.size() >= 3 && record[0] >= '0' && record[0] <= '9' &&
                          record[1] >= '0' && record[1] <= '9' && record[2] >= '0' &&
                          record[2] <= '9';
  if (!has_status) {
    answer.transport_failure = true;
    return answer;
  }
  // "404{}" gives status 404 with body "{}", "200" gives an empty body, and "20" has already left
  // above as a transport failure.
  answer.status = (record[0] - '0') * 100 + (record[1] - '0') * 10 + (record[2] - '0');
  answer.body.assign(record.substr(3));
  return answer;
}

} // namespace

std::uint8_t Script::byte() {
  return next_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[next_++]) : 0;
}

std::string Script::rest() {
  std::string rest = next_ < bytes_.size() ? bytes_.substr(next_) : std::string();
  next_ = bytes_.size();
  return rest;
}

SplitInput split_input(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  SplitInput split;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find(record_separator, start);
    const std::string_view record =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      split.script = Script(std::string(record));
      first = false;
    } else {
      split.answers.push_back(parse_answer(record));
    }
    if (end == std::string_view::npos) {
      break;
    }
    // A separator at the very end leaves start at the text's size, which substr allows, and adds
    // one empty record, hence one dropped connection.
    start = end + 1;
  }
  return split;
}

} // namespace orvik::fuzz
