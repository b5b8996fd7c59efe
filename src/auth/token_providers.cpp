/*
 * Implements the two token sources: one returns the string it was given, the other takes
 * "access_token" from a JSON file and accepts it only while time is left on it. Read and parse
 * failures leave as ClientAuthenticationError, the type authorization_value catches in order to
 * retry.
 */
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "auth/auth_context.hpp"
#include "auth/json_error_text.hpp"
#include "log/logger.hpp"

namespace orvik {

ExternalToken::ExternalToken(std::string value) : token(std::move(value)) {}

std::string ExternalToken::get_token() {
  if (!token) {
    throw ClientAuthenticationError("No external token available");
  }
  return *token;
}

TokensFileReader::TokensFileReader(std::string path) : tokens_file(std::move(path)) {}

std::string TokensFileReader::get_token() {
  // The JSON handler has to stay ahead of the general one: JSON exceptions derive from
  // std::exception too, and the general handler passes their text on uncut.
  try {
    if (!tokens_file) {
      throw ClientAuthenticationError("No tokens file available");
    }
    Logger::instance().info("Reading tokens from file: " + *tokens_file);
    // Opened on every call: another process may refresh the file meanwhile.
    std::ifstream stream(*tokens_file, std::ios::in | std::ios::binary);
    if (!stream.good()) {
      throw ClientAuthenticationError("Failed to open tokens file: " + *tokens_file);
    }
    const std::string text{std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>()};
    const nlohmann::json document = nlohmann::json::parse(text);
    // A missing key gives "", which has 0 seconds left and is refused below; a value that is not a
    // string throws a JSON exception.
    std::string access_token = document.value("access_token", std::string());
    if (seconds_until_expiry(access_token) == 0) {
      throw ClientAuthenticationError("Access token in file has expired or is not valid");
    }
    return access_token;
  } catch (const nlohmann::json::exception &error) {
    // The parser quotes what it read last, which may be the token.
    throw ClientAuthenticationError("Failed to parse tokens file: " +
                                    detail::without_quoted_input(error.what()));
  } catch (const std::exception &error) {
    // Errors thrown inside the try block arrive here as well and gain the path, unless there is
    // none to name.
    if (tokens_file) {
      throw ClientAuthenticationError("Failed to read access token from file '" + *tokens_file +
                                      "': " + error.what());
    }
    throw ClientAuthenticationError(std::string("Failed to read access token from file: ") +
                                    error.what());
  }
}

} // namespace orvik
