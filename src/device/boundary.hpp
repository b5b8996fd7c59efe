// Keeps every exception inside the library: each exported function runs its
// body through guarded(), which maps what escaped to a status code.
#pragma once

#include <exception>
#include <string>

#include "auth/errors.hpp"
#include "log/logger.hpp"

namespace orvik::detail {

/// Longest exception text logged: parse errors may quote megabytes of body.
constexpr std::size_t max_logged_exception_text = 300;

inline void log_contained(const char *function, const char *what) noexcept {
  try {
    std::string text(what);
    if (text.size() > max_logged_exception_text) {
      text.resize(max_logged_exception_text);
      text += "...";
    }
    Logger::instance().error(std::string(function) + " failed: " + text);
  } catch (...) {
    // Logging must not turn a contained failure into an escaping one.
  }
}

template <typename Body> int guarded(const char *function, Body &&body) noexcept {
  try {
    return body();
  } catch (const ClientAuthenticationError &error) {
    log_contained(function, error.what());
    return -8; // orvik::code::permission_denied
  } catch (const ClientConfigurationError &error) {
    log_contained(function, error.what());
    return -7; // orvik::code::invalid_argument
  } catch (const std::exception &error) {
    log_contained(function, error.what());
    return -1; // orvik::code::fatal
  } catch (...) {
    log_contained(function, "unknown exception");
    return -1;
  }
}

template <typename Body> void guarded_void(const char *function, Body &&body) noexcept {
  guarded(function, [&body] {
    body();
    return 0;
  });
}

} // namespace orvik::detail
