/*
 * Fetches and parses JSON answers for the callers, and writes a parsed answer to the debug log.
 */
#include "model/service_documents.hpp"

#include "device/records.hpp"
#include "log/logger.hpp"

namespace orvik::detail {

int get_document(ORVIK_QDMI_Device_Session session, const std::string &url,
                 const std::string &authorization, nlohmann::json &document) {
  std::string body;
  const int status = session->http_client->get(url, authorization, body);
  if (status != orvik::code::success) {
    return status;
  }
  // The assignment happens only after parsing succeeds, so a parse error leaves the caller's
  // document as it was.
  document = nlohmann::json::parse(body);
  return orvik::code::success;
}

void log_document(const char *prefix, const nlohmann::json &document) {
  Logger &logger = Logger::instance();
  if (logger.debug_enabled()) {
    logger.debug(prefix + document.dump());
  }
}

} // namespace orvik::detail
