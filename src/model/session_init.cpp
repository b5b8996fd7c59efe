/*
 * Brings a session from its configured settings to a loaded device model. The overload without a
 * client builds one from environment variables and hands it to the other, which runs the steps in
 * order: authentication, computer selection, static architecture, dynamic architecture and the
 * calibration probe. The first failing load step ends the call with its status, while a failing
 * probe only records that calibration jobs are unsupported. Two flags on the session track this:
 * one is set before the first request, the other after the last step.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_context.hpp"
#include "device/records.hpp"
#include "log/logger.hpp"
#include "model/dynamic_architecture.hpp"
#include "model/quantum_computer_selection.hpp"
#include "model/session_init.hpp"
#include "model/static_architecture.hpp"
#include "orvik/http_client.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/endpoints.hpp"
#include "transport/response_size_limits.hpp"
#include "transport/retry_policy.hpp"
#include "transport/trust.hpp"

namespace {

// The probe's failure is expected on services without calibration runs, hence get_quiet.
void probe_calibration_service(ORVIK_QDMI_Device_Session session) {
  orvik::Logger &logger = orvik::Logger::instance();
  logger.info("Checking whether calibration jobs are supported");
  const std::string url = orvik::join_url(
      session->base_url, orvik::endpoint_template(orvik::API_ENDPOINT::VETRA_HEALTH));
  const std::string authorization = orvik::authorization_value(*session->auth_context, 1);
  std::string body;
  const int status = session->http_client->get_quiet(url, authorization, body);
  // The status goes no further than this flag, so a service without the endpoint still gets a
  // working session.
  session->calibration_jobs_supported = status == orvik::code::success;
  if (status != orvik::code::success) {
    logger.debug(
        "Calibration jobs are unavailable on this backend; optional VETRA health check failed");
  }
}

} // namespace

namespace orvik {

int initialise_session(ORVIK_QDMI_Device_Session session, std::unique_ptr<IHttpClient> client) {
  // A null client would only fail later, at the first request.
  if (session == nullptr || client == nullptr) {
    return orvik::code::invalid_argument;
  }
  orvik::Logger &logger = orvik::Logger::instance();
  // The flag is set before the first request and not cleared on failure, so a session whose
  // loading failed is refused here too. An empty base URL is rejected before the flag is set, so
  // that call can be repeated.
  if (session->initialization_started) {
    logger.error("Session is already initialized");
    return orvik::code::bad_state;
  }
  logger.info("Initializing device session");
  if (session->base_url.empty()) {
    logger.error("Base URL not set");
    return orvik::code::fatal;
  }
  session->http_client = std::move(client);
  // Has to exist before the authorization value is computed, since that dereferences it.
  session->auth_context = std::make_unique<orvik::AuthContext>(
      orvik::configure_authentication(session->token, session->auth_file));
  session->initialization_started = true;
  session->status = orvik::device_state::idle;

  logger.info("Processing static quantum architecture");
  const std::string authorization = orvik::authorization_value(*session->auth_context, 1);
  int status = orvik::select_quantum_computer(session, authorization);
  if (status != orvik::code::success) {
    return status;
  }
  // Has to follow the selection, which fills in the alias that the architecture URL is built from.
  status = orvik::load_static_architecture(session, authorization);
  if (status != orvik::code::success) {
    return status;
  }
  status = orvik::update_dynamic_quantum_architecture(session, "default");
  if (status != orvik::code::success) {
    return status;
  }
  probe_calibration_service(session);
  // Reached only when the selection and both architecture steps succeeded; the probe's result has
  // no influence.
  session->initialization_completed = true;
  logger.info("Device session initialized successfully");
  return orvik::code::success;
}

namespace {

// The library's own client, set up from the environment; null after an ERROR line when a setting
// is invalid. Read before anything changes, so a bad setting leaves the session as it was.
std::unique_ptr<CurlHttpClient> library_client_from_environment() {
  Logger &logger = Logger::instance();
  std::shared_ptr<const Trust> trusted;
  const char *const bundle = std::getenv("ORVIK_CA_BUNDLE");
  // An empty variable counts as unset. The pointer then stays null, and the client's constructor
  // falls back to Trust::system().
  if (bundle != nullptr && *bundle != '\0') {
    trusted = Trust::from_bundle(bundle);
    if (!trusted) {
      logger.error(std::string("Cannot load CA bundle: ") + bundle);
      return nullptr;
    }
  }
  const char *const retries_setting = std::getenv("ORVIK_HTTP_RETRIES");
  const std::optional<int> retries = parse_http_retries(retries_setting);
  if (!retries) {
    logger.error(std::string("Invalid ORVIK_HTTP_RETRIES: ") + retries_setting);
    return nullptr;
  }
  // This limit applies to successful bodies that are streamed; other bodies keep the client's
  // fixed limit.
  const char *const max_bytes_setting = std::getenv("ORVIK_MAX_RESPONSE_BYTES");
  const std::optional<std::uint64_t> max_measurements_bytes =
      parse_max_measurements_bytes(max_bytes_setting);
  if (!max_measurements_bytes) {
    logger.error(std::string("Invalid ORVIK_MAX_RESPONSE_BYTES: ") + max_bytes_setting);
    return nullptr;
  }
  return std::make_unique<CurlHttpClient>(std::move(trusted), RetryPolicy(*retries),
                                          *max_measurements_bytes);
}

} // namespace

// The session is checked before the environment is read. A bad setting returns invalid_argument
// before the session is touched, so the call can be repeated once the setting is corrected.
int initialise_session(ORVIK_QDMI_Device_Session session) {
  if (session == nullptr) {
    return code::invalid_argument;
  }
  std::unique_ptr<CurlHttpClient> client = library_client_from_environment();
  if (!client) {
    return code::invalid_argument;
  }
  return initialise_session(session, std::move(client));
}

} // namespace orvik
