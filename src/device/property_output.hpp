// The buffer protocol shared by the property queries: size check, copy, size report. A
// refused buffer is logged for the value the caller's ReadSubject names.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "device/codes.hpp"
#include "device/read_subject.hpp"

namespace orvik::detail {

/// Writes `bytes` bytes of `data` into `value` (when given) and reports the size.
inline int answer_bytes(const void *data, std::size_t bytes, std::size_t size, void *value,
                        std::size_t *size_ret) {
  if (value != nullptr && size < bytes) {
    log_buffer_too_small(size, bytes);
    return orvik::code::invalid_argument;
  }
  if (value != nullptr && bytes > 0) {
    std::memcpy(value, data, bytes);
  }
  if (size_ret != nullptr) {
    *size_ret = bytes;
  }
  return orvik::code::success;
}

template <typename T>
int answer_scalar(const T &scalar, std::size_t size, void *value, std::size_t *size_ret) {
  return answer_bytes(&scalar, sizeof(T), size, value, size_ret);
}

template <typename T>
int answer_array(const std::vector<T> &array, std::size_t size, void *value,
                 std::size_t *size_ret) {
  return answer_bytes(array.data(), array.size() * sizeof(T), size, value, size_ret);
}

/// A NUL-terminated copy; the rest of the buffer is zero-filled.
inline int answer_string(const std::string &text, std::size_t size, void *value,
                         std::size_t *size_ret) {
  const std::size_t bytes = text.size() + 1;
  if (value != nullptr && size < bytes) {
    log_buffer_too_small(size, bytes);
    return orvik::code::invalid_argument;
  }
  if (value != nullptr) {
    char *buffer = static_cast<char *>(value);
    std::strncpy(buffer, text.c_str(), size);
    buffer[size - 1] = '\0';
  }
  if (size_ret != nullptr) {
    *size_ret = bytes;
  }
  return orvik::code::success;
}

} // namespace orvik::detail
