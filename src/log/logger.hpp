// Process-wide logger: time-stamped lines on stderr at a level read once from
// ORVIK_CPP_API_LOG_LEVEL.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace orvik {

template <typename T> class ProcessWide;

enum class LogLevel : std::uint8_t { off = 0, error = 1, info = 2, debug = 3 };

class Logger {
public:
  static Logger &instance();

  void error(const std::string &message);
  void info(const std::string &message);
  void debug(const std::string &message);

  /// Lets callers skip composing expensive debug text (whole response documents).
  bool debug_enabled() const { return level > LogLevel::info; }
  bool info_enabled() const { return level > LogLevel::error; }

  /// Parses a level value the way the environment variable is read.
  static LogLevel parse_level(const char *value);

  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

private:
  template <typename T> friend class ProcessWide;
  Logger();
  void write_line(const std::string &level_word, const std::string &message);

  LogLevel level = LogLevel::error;
  std::ostream *output;
  std::mutex mutex;
};

} // namespace orvik
