// Compressed bodies for tests of compressed answers, including ones that decode to far more than
// they weigh.
#pragma once

#include <cstddef>
#include <string>

namespace orvik::testing {

/// `text` as a gzip stream.
std::string gzip(const std::string &text);

/// `text` as a brotli stream.
std::string brotli(const std::string &text);

/// A gzip stream that decodes to `mebibytes` MiB of `fill` while weighing about 1 KB per MiB:
/// one compressed MiB, flushed so that it stands alone, repeated.
std::string gzip_of_repeated(char fill, std::size_t mebibytes);

} // namespace orvik::testing
