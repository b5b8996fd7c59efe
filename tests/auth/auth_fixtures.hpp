// Tokens, files, environment and clock for the authentication tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "auth/epoch_clock.hpp"

namespace orvik::testing {

/// Unpadded URL-safe base64, written independently of the library's decoder.
inline std::string base64url(const std::string &bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63]};
  } else if (i + 2 == bytes.size()) {
    const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
  }
  return out;
}

/// A three-part token whose middle part encodes `claims`; the outer parts are
/// never read, the signature part looks like a real one.
inline std::string token_with_claims(const std::string &claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + base64url(claims) + ".c2lnbmF0dXJlLXNlY3JldA";
}

inline std::string token_expiring_at(std::int64_t exp) {
  return token_with_claims(R"({"sub":"user","exp":)" + std::to_string(exp) + "}");
}

/// Pins the wall clock the expiry check reads.
class PinnedClock {
public:
  explicit PinnedClock(std::int64_t now) : now_(now) {
    detail::set_epoch_clock_for_testing([this] { return now_; });
  }
  ~PinnedClock() { detail::set_epoch_clock_for_testing({}); }
  PinnedClock(const PinnedClock &) = delete;
  PinnedClock &operator=(const PinnedClock &) = delete;
  std::int64_t now() const { return now_; }
  void advance(std::int64_t seconds) { now_ += seconds; }

private:
  std::int64_t now_;
};

/// Sets or unsets one environment variable for a scope.
class EnvVar {
public:
  EnvVar(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) {
      old_ = old;
    }
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

private:
  const char *name_;
  std::optional<std::string> old_;
};

/// A file in the test's temporary directory, removed at the end of the scope.
class TempFile {
public:
  explicit TempFile(const std::string &name)
      : path_(::testing::TempDir() + "orvik_" + std::to_string(::getpid()) + "_" + name) {}
  TempFile(const std::string &name, const std::string &content) : TempFile(name) { write(content); }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  void write(const std::string &content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace orvik::testing
