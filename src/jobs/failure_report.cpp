/*
 * Turns a failed job's status answer into error lines. The lookup helpers give null for a member
 * that is absent or of another type, so a malformed detail is passed over while the rest is still
 * logged. The failure line comes before the answer is examined, so it appears even when the answer
 * is not an object.
 */
#include "jobs/failure_report.hpp"

#include <nlohmann/json.hpp>

#include "log/bounded_text.hpp"
#include "log/logger.hpp"

namespace orvik::jobs {
namespace {

using nlohmann::json;

const std::string *string_member(const json &object, const char *key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  // The pointer refers into the document itself, so it is valid only while that document lives
  // unchanged.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
}

const json *array_member(const json &object, const char *key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

void reason_line(Logger &log, const std::string &text) {
  // An element with neither code nor message gets no line; a code "E7" alone gives "  - [E7] ".
  if (!text.empty()) {
    log.error("  - " + text);
  }
}

} // namespace

void log_job_failure(const std::string &id, JobKind kind, const json &answer) {
  Logger &log = Logger::instance();
  log.error("Job " + bounded(id) + " failed");
  if (!answer.is_object()) {
    return;
  }
  if (const json *errors = array_member(answer, "errors")) {
    for (const auto &element : *errors) {
      std::string text;
      if (const auto *code = string_member(element, "error_code")) {
        text.append("[").append(bounded(*code)).append("] ");
      }
      if (const auto *message = string_member(element, "message")) {
        text.append(bounded(*message));
      }
      reason_line(log, text);
    }
  }
  if (const json *messages = array_member(answer, "messages")) {
    for (const auto &element : *messages) {
      if (const auto *message = string_member(element, "message")) {
        reason_line(log, bounded(*message));
      }
    }
  }
  if (kind == JobKind::calibration) {
    const auto result = answer.find("result");
    if (result != answer.end()) {
      // A "result" that is null or plain text yields null here and adds no line.
      if (const auto *message = string_member(*result, "message")) {
        reason_line(log, bounded(*message));
      }
    }
  }
}

} // namespace orvik::jobs
