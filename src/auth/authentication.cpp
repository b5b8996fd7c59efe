// Placeholder until authentication lands: no token source, no header.
#include "auth/auth_context.hpp"

namespace orvik {

ExternalToken::ExternalToken(std::string value) : token(std::move(value)) {}
// With no token held this gives an empty string instead of an error, so a caller cannot tell that
// case from an empty token.
std::string ExternalToken::get_token() { return token.value_or(""); }
TokensFileReader::TokensFileReader(std::string path) : tokens_file(std::move(path)) {}
std::string TokensFileReader::get_token() { throw ClientAuthenticationError("not built yet"); }

AuthContext configure_authentication(const std::optional<std::string> &,
                                     const std::optional<std::string> &) {
  // A context without a provider stands for no authentication, whatever the arguments were.
  return AuthContext{};
}
int seconds_until_expiry(const std::string &) { return 0; }
std::string authorization_value(AuthContext &, int) { return ""; }

} // namespace orvik
