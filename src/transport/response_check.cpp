/*
 * Turns an HTTP status into a return code and logs what the body says about it. The body is parsed
 * at most once; success then logs its messages at debug level, while failure logs the request
 * line, then the errors array, a single error object or the raw body, and last the messages. The
 * returned code depends on the status alone; the body affects only the log.
 */
#include "transport/response_check.hpp"

#include <nlohmann/json.hpp>

#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "transport/redacted_url.hpp"

namespace orvik {
namespace {

using json = nlohmann::json;

// The specific codes are tested before the general 4xx range, which would otherwise take them: 404
// gives -5, while 422 falls through to -7. What remains outside 2xx and 4xx, such as 302 or 500,
// ends at -1, except 504, which shares -11 with 408.
int map_status(std::int64_t code) {
  if (code >= 200 && code <= 299) {
    return 0;
  }
  if (code == 401 || code == 403) {
    return -8;
  }
  if (code == 404) {
    return -5;
  }
  if (code == 408 || code == 504) {
    return -11;
  }
  if (code >= 400 && code <= 499) {
    return -7;
  }
  return -1;
}

const char *class_suffix(std::int64_t code) {
  if (code >= 400 && code <= 499) {
    return " (Client Error)";
  }
  if (code >= 500 && code <= 599) {
    return " (Server Error)";
  }
  if (code >= 300 && code <= 399) {
    return " (Unexpected Redirect)";
  }
  return " (Unexpected Response Code)";
}

// Null stands for a missing key, a value of another type and an empty array alike, so callers need
// a single test. The pointer refers into `object` and is valid only while that lives unchanged.
const json *non_empty_array(const json &object, const char *key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array() || it->empty()) {
    return nullptr;
  }
  return &*it;
}

// Checks the type first, so a numeric `error_code` counts as absent instead of throwing.
const std::string *string_member(const json &object, const char *key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string *>();
}

// "[code] message", "[code] ", "message" or "" from an envelope object.
std::string error_text(const json &object) {
  std::string text;
  if (const auto *code = string_member(object, "error_code")) {
    text.append("[").append(*code).append("] ");
  }
  if (const auto *message = string_member(object, "message")) {
    text.append(*message);
  }
  return text;
}

void log_messages(const json &messages, const char *heading_tail) {
  Logger &log = Logger::instance();
  log.debug("Response contains " + std::to_string(messages.size()) + heading_tail);
  for (const auto &element : messages) {
    if (!element.is_object()) {
      continue;
    }
    const auto *message = string_member(element, "message");
    if (message != nullptr && !message->empty()) {
      log.debug("  - " + *message);
    }
  }
}

} // namespace

int check_response(std::int64_t status_code, const std::string &url, const std::string &body,
                   bool quiet) {
  Logger &log = Logger::instance();
  const bool success = status_code >= 200 && status_code <= 299;
  json parsed; // discarded value: "no JSON"
  // A successful body feeds only debug lines here; parsing it otherwise would
  // double the cost of every large answer, which its caller parses anyway.
  if (!body.empty() && (!success || log.debug_enabled())) {
    try {
      parsed = json::parse(body);
    } catch (const json::exception &) {
      log.debug("Response is not valid JSON");
      parsed = json(json::value_t::discarded);
    }
  }

  if (success) {
    if (parsed.is_object()) {
      if (const json *messages = non_empty_array(parsed, "messages")) {
        log_messages(*messages, " message(s):");
      }
    }
    log.info("Request successful (HTTP " + std::to_string(status_code) + ")");
    return 0;
  }

  const auto fail = [&log, quiet](const std::string &line) {
    if (quiet) {
      log.debug(line);
    } else {
      log.error(line);
    }
  };
  // A response text in a failure line: whole at DEBUG, bounded at ERROR.
  const auto fail_quoting = [&fail, quiet](const char *prefix, const std::string &text) {
    fail(prefix + (quiet ? text : bounded(text)));
  };

  // The path may hold the service's own names (the computer's alias).
  fail("Request to URL '" + bounded(redacted_url(url)) + "' failed with HTTP " +
       std::to_string(status_code) + class_suffix(status_code));

  // A body that is invalid JSON, or JSON with an array at the top, is not an object and goes to
  // the raw quote at the end; an empty body leaves only the request line.
  if (parsed.is_object()) {
    if (const json *errors = non_empty_array(parsed, "errors")) {
      fail("Response contains " + std::to_string(errors->size()) + " error(s):");
      for (const auto &element : *errors) {
        if (!element.is_object()) {
          continue;
        }
        const std::string text = error_text(element);
        if (!text.empty()) {
          fail_quoting("  - ", text);
        }
      }
    } else {
      // Without a non-empty `errors` array the top-level object is read as the error itself:
      // error_code "E1" with message "bad" logs "Error: [E1] bad". An object with neither text has
      // its body quoted.
      const std::string text = error_text(parsed);
      text.empty() ? fail_quoting("Response: ", body) : fail_quoting("Error: ", text);
    }
    if (const json *messages = non_empty_array(parsed, "messages")) {
      log_messages(*messages, " additional message(s):");
    }
  } else if (!body.empty()) {
    fail_quoting("Response: ", body);
  }
  return map_status(status_code);
}

} // namespace orvik
