/*
 * Settles on at most one token source and wraps it in the matching provider. Candidates are
 * gathered by name in a map, so one size check finds a conflict wherever the values came from. No
 * token is checked and no file opened here; that waits for the provider's get_token().
 */
#include <cstdlib>
#include <map>

#include "auth/auth_context.hpp"

namespace orvik {

AuthContext configure_authentication(const std::optional<std::string> &token,
                                     const std::optional<std::string> &tokens_file) {
  // Ordered by name, so a conflict always lists "token" before "tokens_file".
  std::map<std::string, std::string> methods;
  if (token) {
    methods.emplace("token", *token);
  }
  if (tokens_file) {
    methods.emplace("tokens_file", *tokens_file);
  }
  // One parameter shuts out both variables: a tokens_file parameter with ORVIK_TOKEN set selects
  // the file and is no conflict.
  if (methods.empty()) {
    // Defined but empty still counts.
    if (const char *value = std::getenv("ORVIK_TOKEN")) {
      methods.emplace("token", value);
    }
    if (const char *value = std::getenv("ORVIK_TOKENS_FILE")) {
      methods.emplace("tokens_file", value);
    }
  }

  if (methods.size() > 1) {
    std::string names;
    for (const auto &entry : methods) {
      names += (names.empty() ? "" : ", ") + entry.first;
    }
    throw ClientConfigurationError("Multiple authentication methods configured: " + names +
                                   ". Provide only one of token or tokens_file.");
  }

  AuthContext context;
  if (const auto only = methods.begin(); only != methods.end()) {
    if (only->first == "token") {
      context.provider = std::make_unique<ExternalToken>(only->second);
    } else {
      context.provider = std::make_unique<TokensFileReader>(only->second);
    }
  }
  return context;
}

} // namespace orvik
