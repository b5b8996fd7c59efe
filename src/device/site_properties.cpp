/*
 * Answers queries about one site of a session, reading the record only after the handle was found
 * among the session's own. Arguments, handle and property number are checked in that order; the
 * answer then goes through the shared buffer helpers.
 */
#include <algorithm>
#include <cstdint>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/codes.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"

namespace {

using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

int query_site(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site, std::int32_t prop,
               size_t size, void *value, size_t *size_ret) {
  if (session == nullptr || site == nullptr || (value != nullptr && size == 0)) {
    return orvik::code::invalid_argument;
  }
  // Compared as an address before it is read: a foreign or stale handle is refused.
  const auto &handles = session->site_handles;
  if (std::find(handles.begin(), handles.end(), site) == handles.end()) {
    return orvik::code::invalid_argument;
  }
  // Numbers past the range are invalid; those in range or custom without a case below give
  // not_supported.
  if (prop > orvik::site_prop::max - 1 && !orvik::is_custom_code(prop)) {
    return orvik::code::invalid_argument;
  }
  switch (prop) {
  case orvik::site_prop::index:
    return answer_scalar(site->index, size, value, size_ret);
  case orvik::site_prop::t1:
    // Zero stands for a missing figure, so it is refused rather than reported as a time; size_ret
    // stays untouched.
    return site->t1 == 0 ? orvik::code::not_supported
                         : answer_scalar(site->t1, size, value, size_ret);
  case orvik::site_prop::t2:
    return site->t2 == 0 ? orvik::code::not_supported
                         : answer_scalar(site->t2, size, value, size_ret);
  case orvik::site_prop::name:
    return answer_string(site->name, size, value, size_ret);
  default:
    return orvik::code::not_supported;
  }
}

} // namespace

int orvik::api::query_site_property(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site,
                                    std::int32_t prop, std::size_t size, void *value,
                                    std::size_t *size_ret) noexcept {
  // Has to live through the whole query: a refused buffer is logged under the subject current at
  // that moment.
  const detail::ReadSubject subject("site property", prop);
  return detail::guarded("ORVIK_QDMI_device_session_query_site_property",
                         [&] { return query_site(session, site, prop, size, value, size_ret); });
}
