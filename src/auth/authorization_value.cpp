#include "auth/auth_context.hpp"
#include "log/logger.hpp"

namespace orvik {
namespace {

// A token this close to expiry could lapse while its request is in flight.
constexpr int reuse_margin_seconds = 60;

} // namespace

std::string authorization_value(AuthContext &context, int retries) {
  if (!context.provider) {
    return "";
  }
  if (context.cached_token && seconds_until_expiry(*context.cached_token) > reuse_margin_seconds) {
    return "Bearer " + *context.cached_token;
  }
  try {
    context.cached_token = context.provider->get_token();
    return "Bearer " + *context.cached_token;
  } catch (const ClientAuthenticationError &error) {
    Logger::instance().error(std::string("Failed to get access token: ") + error.what());
    if (retries <= 0) {
      throw;
    }
    Logger::instance().info("Retrying to get access token");
  }
  return authorization_value(context, retries - 1);
}

} // namespace orvik
