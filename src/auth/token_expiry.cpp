/*
 * Works out how long a token stays usable: the part between its two dots is padded, decoded and
 * parsed as JSON, and the clock is subtracted from its "exp" claim. The helpers report bad input
 * by throwing, and seconds_until_expiry turns that into 0, so callers see expired and unreadable
 * tokens alike.
 */
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "auth/auth_context.hpp"
#include "auth/epoch_clock.hpp"
#include "auth/json_error_text.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

using json = nlohmann::json;

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  switch (c) {
  case '-':
    return 62;
  case '_':
    return 63;
  case '=':
    return 0; // padding decodes as zero bits wherever it stands
  default:
    throw std::invalid_argument("invalid base64url character in token payload");
  }
}

// `padded` has a length that is a multiple of four.
std::string decode_base64url(const std::string &padded) {
  // Four characters carry three bytes, and each '=' among the last two takes one off: "QUI=" gives
  // 4 / 4 * 3 - 1 = 2 bytes, "AB".
  std::size_t length = padded.size() / 4 * 3;
  for (std::size_t i = padded.size() >= 2 ? padded.size() - 2 : 0; i < padded.size(); ++i) {
    length -= padded[i] == '=' ? 1 : 0;
  }
  std::string decoded;
  decoded.reserve(length);
  for (std::size_t group = 0; group < padded.size() && decoded.size() < length; group += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      bits = (bits << 6) | static_cast<std::uint32_t>(base64url_value(padded[group + k]));
    }
    for (int shift = 16; shift >= 0 && decoded.size() < length; shift -= 8) {
      decoded.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
  }
  return decoded;
}

// The "exp" claim in 64 bits; nullopt for a floating-point value no integer can hold.
std::optional<std::int64_t> expiry_claim(const json &claims) {
  if (claims.is_object()) {
    const auto it = claims.find("exp");
    // Booleans are handled apart because the integer conversion below would throw on them; true
    // counts as second 1 of the epoch.
    if (it != claims.end() && it->is_boolean()) {
      return it->get<bool>() ? 1 : 0;
    }
    if (it != claims.end() && it->is_number_float()) {
      const double truncated = std::trunc(it->get<double>());
      // The negated form also catches NaN, which fails both comparisons. The upper bound is
      // exclusive because 2^63 itself does not fit, and casting it would be undefined.
      if (!(truncated >= -0x1p63 && truncated < 0x1p63)) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(truncated);
    }
  }
  // A non-object or a non-number raises the JSON library's type error.
  return claims.value("exp", std::int64_t{0});
}

} // namespace

int seconds_until_expiry(const std::string &token) {
  if (token.empty()) {
    return 0;
  }
  const auto first_dot = token.find('.');
  const auto second_dot =
      first_dot == std::string::npos ? std::string::npos : token.find('.', first_dot + 1);
  if (second_dot == std::string::npos || token.find('.', second_dot + 1) != std::string::npos) {
    return 0; // not three parts
  }
  try {
    std::string payload = token.substr(first_dot + 1, second_dot - first_dot - 1);
    // The outer modulo keeps complete groups unpadded: 6 characters get (4 - 2) % 4 = 2 signs, 8
    // get (4 - 0) % 4 = 0.
    payload.append((4 - payload.size() % 4) % 4, '=');
    const json claims = json::parse(decode_base64url(payload));
    const std::optional<std::int64_t> expiry = expiry_claim(claims);
    const std::int64_t now = detail::epoch_seconds();
    if (!expiry || *expiry <= now) {
      return 0;
    }
    // Exact even where the signed difference would overflow.
    const std::uint64_t left =
        static_cast<std::uint64_t>(*expiry) - static_cast<std::uint64_t>(now);
    // The check above leaves expiry later than now, so the result is at least 1 and 0 keeps its
    // single meaning of not usable.
    return left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
  } catch (const std::exception &error) {
    Logger::instance().debug("Failed to parse token body: " +
                             detail::without_quoted_input(error.what()));
    return 0;
  }
}

} // namespace orvik
