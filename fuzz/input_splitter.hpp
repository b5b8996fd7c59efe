// Splits one fuzz input into a script record (the target's own choices) and
// the service's answers, one per request, so a mutation of one answer leaves
// the others in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik::fuzz {

/// Separates records; JSON text never needs the raw byte.
constexpr char record_separator = '\x1e';

/// One answer of the service: an HTTP status and its body, or a dropped connection.
struct Answer {
  bool transport_failure = false;
  long status = 0;
  std::string body;
};

/// Reads the bytes of the script record one by one; 0 once used up.
class Script {
public:
  explicit Script(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t byte();
  /// The bytes not read yet.
  std::string rest();

private:
  std::string bytes_;
  std::size_t next_ = 0;
};

struct SplitInput {
  Script script{std::string()};
  std::vector<Answer> answers;
};

/// Record 0 is the script; every later record is an answer: three ASCII digits
/// (the HTTP status) followed by the body, or anything else for a dropped
/// connection.
SplitInput split_input(const std::uint8_t *data, std::size_t size);

} // namespace orvik::fuzz
