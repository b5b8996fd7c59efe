// URLs as they may appear in the log: without the credentials a base URL can carry.
#pragma once

#include <string>

namespace orvik {

/// `url` with the user information of its authority (between "://" and the next "/",
/// everything up to the last "@") shown as "***": "https://u:p@host/x" gives
/// "https://***@host/x". Other URLs come back unchanged.
std::string redacted_url(const std::string &url);

} // namespace orvik
