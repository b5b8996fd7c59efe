// Exceptions raised by authentication and configuration; contained at the C boundary.
#pragma once

#include <stdexcept>

namespace orvik {

/// No usable access token could be obtained.
class ClientAuthenticationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// The session's parameters conflict (for example two authentication methods).
class ClientConfigurationError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace orvik
