// libcurl and OpenSSL, initialised once before the library's first use of either.
#pragma once

namespace orvik {

/// Initialises OpenSSL without its exit-time clean-up (when no one else initialised it first),
/// then libcurl; both stay until the library is unloaded. Call before any libcurl function.
void use_curl_library();

} // namespace orvik
