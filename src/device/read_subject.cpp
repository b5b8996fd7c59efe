/*
 * Keeps, per thread, a stack of the values being read, linked through the ReadSubject objects
 * themselves, so a refused buffer can be logged by name.
 */
#include "device/read_subject.hpp"

#include <string>

#include "log/logger.hpp"

namespace orvik::detail {
namespace {

// A plain pointer: nothing to destroy at thread or process exit.
thread_local const ReadSubject *current = nullptr;

} // namespace

// Stores the `kind` pointer as it is, so the text must outlive the object.
ReadSubject::ReadSubject(const char *kind, std::int64_t code,
                         std::optional<std::size_t> program) noexcept
    : kind_(kind), code_(code), program_(program), outer_(current) {
  current = this;
}

// Correct only if scopes end in reverse order, on the thread that opened them.
ReadSubject::~ReadSubject() {
  current = outer_;
}

void log_buffer_too_small(std::size_t given, std::size_t needed) {
  Logger &logger = Logger::instance();
  if (!logger.debug_enabled()) {
    return;
  }
  std::string what = "the value";
  if (current != nullptr) {
    what = std::string(current->kind_) + " " + std::to_string(current->code_);
    if (current->program_) {
      what += " of program " + std::to_string(*current->program_);
    }
  }
  logger.debug("Buffer of " + std::to_string(given) + " bytes is too small for " + what + ": " +
               std::to_string(needed) + " bytes needed");
}

} // namespace orvik::detail
