#include <algorithm>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"

namespace {

using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

int query_site(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site, int prop, size_t size,
               void *value, size_t *size_ret) {
  if (session == nullptr || site == nullptr || (value != nullptr && size == 0)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  // Compared as an address before it is read: a foreign or stale handle is refused.
  const auto &handles = session->site_handles;
  if (std::find(handles.begin(), handles.end(), site) == handles.end()) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (prop > QDMI_SITE_PROPERTY_SUBMODULEINDEX && !orvik::detail::is_custom_code(prop)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  switch (prop) {
  case QDMI_SITE_PROPERTY_INDEX:
    return answer_scalar(site->index, size, value, size_ret);
  case QDMI_SITE_PROPERTY_T1:
    return site->t1 == 0 ? QDMI_ERROR_NOTSUPPORTED : answer_scalar(site->t1, size, value, size_ret);
  case QDMI_SITE_PROPERTY_T2:
    return site->t2 == 0 ? QDMI_ERROR_NOTSUPPORTED : answer_scalar(site->t2, size, value, size_ret);
  case QDMI_SITE_PROPERTY_NAME:
    return answer_string(site->name, size, value, size_ret);
  default:
    return QDMI_ERROR_NOTSUPPORTED;
  }
}

} // namespace

extern "C" int ORVIK_QDMI_device_session_query_site_property(ORVIK_QDMI_Device_Session session,
                                                             ORVIK_QDMI_Site site,
                                                             QDMI_Site_Property prop, size_t size,
                                                             void *value, size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return query_site(session, site, static_cast<int>(prop), size, value, size_ret);
  });
}
