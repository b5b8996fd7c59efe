// Captures what the library writes to stderr during a scope.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orvik::testing {

class LogCapture {
public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!stopped_) {
      ::testing::internal::GetCapturedStderr();
    }
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  /// Ends the capture and returns everything written (call once).
  const std::string &text() {
    if (!stopped_) {
      text_ = ::testing::internal::GetCapturedStderr();
      stopped_ = true;
    }
    return text_;
  }
  /// True when a line of the given level ends with exactly `message`.
  bool has_line(const std::string &level, const std::string &message) {
    const std::string needle = " " + level + " " + message + "\n";
    return text().find(needle) != std::string::npos;
  }
  bool contains(const std::string &fragment) { return text().find(fragment) != std::string::npos; }

private:
  bool stopped_ = false;
  std::string text_;
};

/// How often `fragment` occurs in `text` (a captured log, say); overlapping matches count.
inline int count_of(const std::string &text, const std::string &fragment) {
  int count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

} // namespace orvik::testing
