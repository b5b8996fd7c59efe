/*
 * Chooses a content encoding from an Accept-Encoding header and compresses whole documents in a
 * single call to zlib or brotli. The Encoding that preferred_encoding returns is what compress and
 * CompressedDocument::in take. A CompressedDocument fills its compressed copies on demand through
 * compress and hands out shared pointers, so a copy stays alive for as long as a holder needs it.
 */
#include "compression.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>

namespace emulator {
namespace {

// Fast levels, measured on a 40 MB measurements document: brotli 2 takes 0.2 s for 12.7x
// (4 takes 0.4 s for 12.2x, 5 0.8 s for 15.8x), gzip 1 0.2 s for 9.9x (6 takes 1.7 s for
// 17.8x). cpp-httplib's brotli 11 takes seconds for a few megabytes.
constexpr int gzip_level = 1;
constexpr int brotli_quality = 2;

// Text of only spaces and tabs gives an empty string. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
std::string trimmed_lower(const std::string &text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  std::string result = text.substr(first, last - first + 1);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

/// True for a coding entry with "q=0" (or 0.0, 0.00, 0.000): explicitly not acceptable.
bool refused(const std::string &parameters) {
  std::size_t start = 0;
  while (start <= parameters.size()) {
    // When no semicolon is left, find returns npos and min turns it into the text's end; start
    // then moves past the size and the loop stops.
    const auto end = std::min(parameters.find(';', start), parameters.size());
    const std::string parameter = trimmed_lower(parameters.substr(start, end - start));
    if (parameter.rfind("q=", 0) == 0) {
      const std::string value = parameter.substr(2);
      // The first q parameter decides. "q=0.0" holds only zeros and dots and is refused, "q=0.5"
      // is not.
      return !value.empty() && value.find_first_not_of("0.") == std::string::npos;
    }
    start = end + 1;
  }
  return false;
}

std::string gzip(const std::string &text) {
  // zlib counts its input in a uInt, so the cast below would cut a longer text short.
  if (text.size() > std::numeric_limits<uInt>::max()) {
    throw std::runtime_error("gzip: document too large");
  }
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&stream, gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start a stream");
  }
  // deflateBound gives the worst-case size, which lets one deflate call with Z_FINISH complete the
  // stream. Any status but Z_STREAM_END is therefore a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Called before the status check so that zlib's memory is released on the failing path too.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("gzip: compression failed");
  }
  return out;
}

std::string brotli(const std::string &text) {
  // size goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  if (BrotliEncoderCompress(brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                            reinterpret_cast<const std::uint8_t *>(text.data()), &size,
                            reinterpret_cast<std::uint8_t *>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

} // namespace

// br wins wherever it stands, so the scan stops there, while gzip is only remembered. Weights
// above zero do not rank: "gzip, br;q=0.1" gives br, and "br;q=0, gzip" gives gzip.
Encoding preferred_encoding(const std::string &accept_encoding) {
  bool gzip_listed = false;
  std::size_t start = 0;
  while (start <= accept_encoding.size()) {
    const auto end = std::min(accept_encoding.find(',', start), accept_encoding.size());
    const std::string entry = accept_encoding.substr(start, end - start);
    const auto semicolon = entry.find(';');
    const std::string coding = trimmed_lower(entry.substr(0, semicolon));
    const bool acceptable = semicolon == std::string::npos || !refused(entry.substr(semicolon + 1));
    if (acceptable && coding == "br") {
      return Encoding::br;
    }
    gzip_listed = gzip_listed || (acceptable && coding == "gzip");
    start = end + 1;
  }
  return gzip_listed ? Encoding::gzip : Encoding::identity;
}

const char *encoding_name(Encoding encoding) {
  switch (encoding) {
  case Encoding::gzip:
    return "gzip";
  case Encoding::br:
    return "br";
  case Encoding::identity:
    break;
  }
  return "";
}

std::string compress(const std::string &text, Encoding encoding) {
  switch (encoding) {
  case Encoding::gzip:
    return gzip(text);
  case Encoding::br:
    return brotli(text);
  case Encoding::identity:
    break;
  }
  return text;
}

std::shared_ptr<const std::string> CompressedDocument::in(Encoding encoding) {
  // The enumerator's value is the slot number, so identity must stay first in Encoding: the
  // constructor puts the plain text in slot 0. That slot is not written again, which is why
  // identity needs no lock.
  const auto index = static_cast<std::size_t>(encoding);
  if (encoding == Encoding::identity) {
    return copies_[index];
  }
  // With one mutex per encoding, making the brotli copy does not hold up requests for gzip. If
  // compression throws, the slot stays null and the next request tries again.
  const std::lock_guard<std::mutex> lock(mutexes_[index]);
  if (copies_[index] == nullptr) {
    copies_[index] = std::make_shared<const std::string>(compress(text(), encoding));
  }
  return copies_[index];
}

} // namespace emulator
