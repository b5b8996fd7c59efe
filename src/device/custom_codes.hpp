// The codes each QDMI enumeration leaves to devices.
#pragma once

#include <cstdint>

namespace orvik::detail {

/// True for CUSTOM1 to CUSTOM5, which sit at the same values in every enumeration.
inline bool is_custom_code(std::int32_t code) {
  return code >= 999999995 && code <= 999999999;
}

} // namespace orvik::detail
