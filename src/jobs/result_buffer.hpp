// The buffer protocol shared by every result: report the size, then write only
// into a buffer that is large enough.
#pragma once

#include <cstddef>

#include "device/codes.hpp"
#include "device/read_subject.hpp"

namespace orvik::jobs {

template <typename Writer>
int answer_result(std::size_t required, std::size_t size, void *data, std::size_t *size_ret,
                  Writer &&write) {
  if (size_ret != nullptr) {
    *size_ret = required;
  }
  if (data == nullptr) {
    return orvik::code::success;
  }
  if (size < required) {
    detail::log_buffer_too_small(size, required);
    return orvik::code::invalid_argument;
  }
  write(static_cast<char *>(data));
  return orvik::code::success;
}

} // namespace orvik::jobs
