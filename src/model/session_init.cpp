#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_context.hpp"
#include "device/boundary.hpp"
#include "device/records.hpp"
#include "log/logger.hpp"
#include "model/dynamic_architecture.hpp"
#include "model/quantum_computer_selection.hpp"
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
  session->calibration_jobs_supported = status == QDMI_SUCCESS;
  if (status != QDMI_SUCCESS) {
    logger.debug(
        "Calibration jobs are unavailable on this backend; optional VETRA health check failed");
  }
}

int initialise_session(ORVIK_QDMI_Device_Session session,
                       std::unique_ptr<orvik::IHttpClient> client) {
  // A null client would only fail later, at the first request.
  if (session == nullptr || client == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  orvik::Logger &logger = orvik::Logger::instance();
  if (session->initialization_started) {
    logger.error("Session is already initialized");
    return QDMI_ERROR_BADSTATE;
  }
  logger.info("Initializing device session");
  if (session->base_url.empty()) {
    logger.error("Base URL not set");
    return QDMI_ERROR_FATAL;
  }
  session->http_client = std::move(client);
  session->auth_context = std::make_unique<orvik::AuthContext>(
      orvik::configure_authentication(session->token, session->auth_file));
  session->initialization_started = true;
  session->status = QDMI_DEVICE_STATUS_IDLE;

  logger.info("Processing static quantum architecture");
  const std::string authorization = orvik::authorization_value(*session->auth_context, 1);
  int status = orvik::select_quantum_computer(session, authorization);
  if (status != QDMI_SUCCESS) {
    return status;
  }
  status = orvik::load_static_architecture(session, authorization);
  if (status != QDMI_SUCCESS) {
    return status;
  }
  status = orvik::update_dynamic_quantum_architecture(session, "default");
  if (status != QDMI_SUCCESS) {
    return status;
  }
  probe_calibration_service(session);
  session->initialization_completed = true;
  logger.info("Device session initialized successfully");
  return QDMI_SUCCESS;
}

// The library's own client, set up from the environment; null after an ERROR line when a setting
// is invalid. Read before anything changes, so a bad setting leaves the session as it was.
std::unique_ptr<orvik::CurlHttpClient> library_client_from_environment() {
  orvik::Logger &logger = orvik::Logger::instance();
  std::shared_ptr<const orvik::Trust> trusted;
  const char *const bundle = std::getenv("ORVIK_CA_BUNDLE");
  if (bundle != nullptr && *bundle != '\0') {
    trusted = orvik::Trust::from_bundle(bundle);
    if (!trusted) {
      logger.error(std::string("Cannot load CA bundle: ") + bundle);
      return nullptr;
    }
  }
  const char *const retries_setting = std::getenv("ORVIK_HTTP_RETRIES");
  const std::optional<int> retries = orvik::parse_http_retries(retries_setting);
  if (!retries) {
    logger.error(std::string("Invalid ORVIK_HTTP_RETRIES: ") + retries_setting);
    return nullptr;
  }
  const char *const max_bytes_setting = std::getenv("ORVIK_MAX_RESPONSE_BYTES");
  const std::optional<std::uint64_t> max_measurements_bytes =
      orvik::parse_max_measurements_bytes(max_bytes_setting);
  if (!max_measurements_bytes) {
    logger.error(std::string("Invalid ORVIK_MAX_RESPONSE_BYTES: ") + max_bytes_setting);
    return nullptr;
  }
  return std::make_unique<orvik::CurlHttpClient>(std::move(trusted), orvik::RetryPolicy(*retries),
                                                 *max_measurements_bytes);
}

} // namespace

extern "C" int ORVIK_QDMI_device_session_init(ORVIK_QDMI_Device_Session session) {
  return orvik::detail::guarded(__func__, [&]() -> int {
    if (session == nullptr) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    std::unique_ptr<orvik::CurlHttpClient> client = library_client_from_environment();
    if (!client) {
      return QDMI_ERROR_INVALIDARGUMENT;
    }
    return initialise_session(session, std::move(client));
  });
}

int ORVIK_QDMI_device_session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                                    std::unique_ptr<orvik::IHttpClient> client) {
  return orvik::detail::guarded(__func__,
                                [&] { return initialise_session(session, std::move(client)); });
}
