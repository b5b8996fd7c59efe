// One GET of a JSON document from the service, as every model step does it, and
// the debug line of a parsed answer, for the model and the jobs alike.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orvik/qdmi_handles.h"

namespace orvik::detail {

/// GETs `url` through the session's client. On success parses the body
/// strictly into `document` (malformed text raises the JSON library's parse
/// error) and returns 0; otherwise returns the client's status untouched.
int get_document(ORVIK_QDMI_Device_Session session, const std::string &url,
                 const std::string &authorization, nlohmann::json &document);

/// Logs `prefix` and the compact document at debug level. The serialisation of
/// a large device costs more than the parse, so it is only done when shown.
void log_document(const char *prefix, const nlohmann::json &document);

} // namespace orvik::detail
