// Maps the final HTTP status of a request to a QDMI status code and logs the
// service's error envelope.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

/// Never throws for any body content; `quiet` moves failure lines to debug level.
int check_response(std::int64_t status_code, const std::string &url, const std::string &body,
                   bool quiet);

} // namespace orvik
