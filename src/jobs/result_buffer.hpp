// The buffer protocol shared by every result: report the size, then write only
// into a buffer that is large enough.
#pragma once

#include <cstddef>

#include "orvik/qdmi_constants.h"

namespace orvik::jobs {

template <typename Writer>
int answer_result(std::size_t required, std::size_t size, void *data, std::size_t *size_ret,
                  Writer &&write) {
  if (size_ret != nullptr) {
    *size_ret = required;
  }
  if (data == nullptr) {
    return QDMI_SUCCESS;
  }
  if (size < required) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  write(static_cast<char *>(data));
  return QDMI_SUCCESS;
}

} // namespace orvik::jobs
