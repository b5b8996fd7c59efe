#include "log/logger.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "log/process_lifetime.hpp"

namespace orvik {

namespace {

// Never destroyed at exit (hosts may log from exit handlers or static destructors), and in
// static storage, so unloading the library leaves nothing behind.
ProcessWide<Logger> logger;

} // namespace

Logger &Logger::instance() {
  return logger.get();
}

Logger::Logger() : output(&std::cerr) {
  level = parse_level(std::getenv("ORVIK_CPP_API_LOG_LEVEL"));
}

LogLevel Logger::parse_level(const char *value) {
  if (value == nullptr) {
    return LogLevel::error;
  }
  if (std::strcmp(value, "INFO") == 0) {
    return LogLevel::info;
  }
  if (std::strcmp(value, "DEBUG") == 0) {
    return LogLevel::debug;
  }
  if (std::strcmp(value, "ERROR") == 0) {
    return LogLevel::error;
  }
  return LogLevel::off;
}

void Logger::error(const std::string &message) {
  if (level != LogLevel::off) {
    write_line("ERROR", message);
  }
}

void Logger::info(const std::string &message) {
  if (level > LogLevel::error) {
    write_line("INFO", message);
  }
}

void Logger::debug(const std::string &message) {
  if (level > LogLevel::info) {
    write_line("DEBUG", message);
  }
}

void Logger::write_line(const std::string &level_word, const std::string &message) {
  const std::lock_guard<std::mutex> lock(mutex);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char stamp[32] = {};
  // localtime is not reentrant; the mutex makes this the only caller inside the library.
  const std::tm *local = std::localtime(&seconds);
  if (local != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
  }
  std::string line;
  line.reserve(std::strlen(stamp) + level_word.size() + message.size() + 3);
  line.append(stamp).append(" ").append(level_word).append(" ").append(message).append("\n");
  // One write per line keeps lines whole even next to other writers of stderr.
  output->write(line.data(), static_cast<std::streamsize>(line.size()));
}

} // namespace orvik
