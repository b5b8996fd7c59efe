// Content encodings the emulator answers in, and documents kept with their compressed copies.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace emulator {

enum class Encoding { identity, gzip, br };

/// The encoding to answer a request in: br when its Accept-Encoding lists br, else gzip when it
/// lists gzip, else identity. A coding with q=0 counts as not listed.
Encoding preferred_encoding(const std::string &accept_encoding);

/// The Content-Encoding name; empty for identity.
const char *encoding_name(Encoding encoding);

/// `text` compressed at a fast level (a large document takes milliseconds, not seconds).
std::string compress(const std::string &text, Encoding encoding);

/// A large answer's text with a compressed copy per encoding, each made once, when first asked.
class CompressedDocument {
public:
  explicit CompressedDocument(std::string text)
      : copies_{std::make_shared<const std::string>(std::move(text))} {}
  CompressedDocument(const CompressedDocument &) = delete;
  CompressedDocument &operator=(const CompressedDocument &) = delete;

  const std::string &text() const { return *copies_[0]; }
  /// The document in `encoding`; thread-safe. Requests for one encoding wait for its copy.
  std::shared_ptr<const std::string> in(Encoding encoding);

private:
  std::array<std::shared_ptr<const std::string>, 3> copies_;
  std::array<std::mutex, 3> mutexes_;
};

} // namespace emulator
