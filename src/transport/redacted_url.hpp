// URLs as they may appear in the log: without the credentials a base URL can carry.
#pragma once

#include <string>

namespace orvik {

/// `url` for a log line, read the way libcurl reads the URL of a transfer: without user
/// information it comes back as given; with it, as libcurl's normalised URL with the user shown
/// as "***" and no password ("user:pw@host/x" gives "http://***@host/x"); a URL libcurl refuses
/// gives "<unparsable URL>".
std::string redacted_url(const std::string &url);

} // namespace orvik
