// What a host is reading, named once where a query starts, so the one buffer helper can say
// what a too-small buffer was for without every caller passing the name along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvik::detail {

/// Names the value read on this thread for as long as it lives ("device property 3",
/// "job result 1 of program 0"); scopes nest, the innermost wins.
class ReadSubject {
public:
  ReadSubject(const char *kind, std::int64_t code,
              std::optional<std::size_t> program = std::nullopt) noexcept;
  ~ReadSubject();
  ReadSubject(const ReadSubject &) = delete;
  ReadSubject &operator=(const ReadSubject &) = delete;

private:
  const char *kind_;
  std::int64_t code_;
  std::optional<std::size_t> program_;
  const ReadSubject *outer_;

  friend void log_buffer_too_small(std::size_t given, std::size_t needed);
};

/// Logs at DEBUG that a buffer of `given` bytes cannot hold the `needed` bytes of the value
/// the current ReadSubject names.
void log_buffer_too_small(std::size_t given, std::size_t needed);

} // namespace orvik::detail
