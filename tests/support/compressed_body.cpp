/*
 * Builds gzip and brotli bodies in memory with zlib and the brotli encoder. The gzip side produces
 * raw deflate data on a Deflater's stream and wraps it by hand in a header and a trailer, so that
 * one compressed block can be repeated without compressing it again. When an encoder reports an
 * error, the caller gets a std::runtime_error.
 */
#include "support/compressed_body.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>

#include <stdexcept>

namespace orvik::testing {
namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Raw deflate of `text` ended with `flush`, from a fresh stream at the highest level.
std::string deflate_raw(const std::string &text, int flush, z_stream &stream) {
  // deflateBound covers a single finishing pass; the 64 spare bytes leave room for what a flush
  // adds.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, flush);
  if (status != Z_OK && status != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(out.size() - stream.avail_out);
  return out;
}

std::string little_endian(uLong value) {
  std::string bytes(4, '\0');
  // Lowest byte first: 0x11223344 becomes 44 33 22 11, and bits above the 32nd are dropped.
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return bytes;
}

// A gzip member around raw deflate data: fixed header (no name, no time), CRC-32 and size.
std::string gzip_member(const std::string &deflated, uLong crc, uLong size) {
  static const char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  // The length is passed because the header holds zero bytes, which would end a C string.
  return std::string(header, sizeof header) + deflated + little_endian(crc) + little_endian(size);
}

struct Deflater {
  Deflater() {
    // Negative window bits give raw deflate without zlib's own header and trailer, since
    // gzip_member adds gzip's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;
  z_stream stream{};
};

} // namespace

std::string gzip(const std::string &text) {
  Deflater deflater;
  const std::string deflated = deflate_raw(text, Z_FINISH, deflater.stream);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size()));
  return gzip_member(deflated, crc, static_cast<uLong>(text.size()));
}

std::string brotli(const std::string &text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            text.size(), reinterpret_cast<const std::uint8_t *>(text.data()), &size,
                            reinterpret_cast<std::uint8_t *>(out.data())) == BROTLI_FALSE) {
    throw std::runtime_error("brotli compression failed");
  }
  // The encoder has replaced the capacity in `size` by the length it wrote.
  out.resize(size);
  return out;
}

std::string gzip_of_repeated(char fill, std::size_t mebibytes) {
  const std::string block(mebibyte, fill);
  Deflater deflater;
  // A full flush forgets the history, so the block's bytes decode the same wherever they stand.
  const std::string deflated = deflate_raw(block, Z_FULL_FLUSH, deflater.stream);
  // Ends the same stream with an empty final block; it goes in once, after the last copy, because
  // a decoder stops there.
  const std::string end = deflate_raw("", Z_FINISH, deflater.stream);
  const uLong block_crc =
      crc32(0, reinterpret_cast<const Bytef *>(block.data()), static_cast<uInt>(block.size()));
  std::string body;
  body.reserve(deflated.size() * mebibytes + end.size());
  uLong crc = 0;
  for (std::size_t i = 0; i < mebibytes; ++i) {
    body += deflated;
    // Extends the checksum by one block without reading it again: 3 MiB take three steps from 0,
    // the CRC of no data.
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(mebibyte));
  }
  body += end;
  return gzip_member(body, crc, static_cast<uLong>(mebibytes * mebibyte)); // size modulo 2^32
}

} // namespace orvik::testing
