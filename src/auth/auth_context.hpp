// Token sources, the per-session authentication state and the Authorization value.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/errors.hpp"

namespace orvik {

class TokenProviderInterface {
public:
  virtual ~TokenProviderInterface() = default;
  /// Returns an access token; throws ClientAuthenticationError on failure.
  virtual std::string get_token() = 0;
};

/// A token handed over directly (session parameter or ORVIK_TOKEN).
class ExternalToken : public TokenProviderInterface {
public:
  ExternalToken() = default; // holds no token: get_token() throws
  explicit ExternalToken(std::string value);
  std::string get_token() override;

private:
  std::optional<std::string> token;
};

/// A tokens file, read again on every call so another process may refresh it.
class TokensFileReader : public TokenProviderInterface {
public:
  TokensFileReader() = default; // holds no path: get_token() throws
  explicit TokensFileReader(std::string path);
  std::string get_token() override;

private:
  std::optional<std::string> tokens_file;
};

struct AuthContext {
  std::unique_ptr<TokenProviderInterface> provider; // empty: no authentication
  std::optional<std::string> cached_token;
};

/// Chooses the token source from the session parameters, else the environment.
/// Throws ClientConfigurationError when both a token and a tokens file are given.
AuthContext configure_authentication(const std::optional<std::string> &token,
                                     const std::optional<std::string> &tokens_file);

/// Seconds until the token's "exp" claim (at most INT_MAX), or 0 when expired or
/// unreadable. Never throws for any token content.
int seconds_until_expiry(const std::string &token);

/// "Bearer <token>" (cached while more than 60 s remain), or "" without a provider.
/// Throws ClientAuthenticationError when the provider still fails after `retries`.
std::string authorization_value(AuthContext &context, int retries);

} // namespace orvik
