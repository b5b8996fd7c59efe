/*
 * Settles which quantum computer a session uses by matching the service's list against the ID or
 * alias the session already holds. select_quantum_computer fetches the list, find_entry searches
 * it through entry_text, and the chosen entry's ID and alias are copied into the session last. A
 * failure on the way therefore leaves both session fields as they were.
 */
#include "model/quantum_computer_selection.hpp"

#include "device/records.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/json_access.hpp"
#include "model/service_documents.hpp"
#include "transport/endpoints.hpp"

namespace orvik {
namespace {

using detail::json;

// The string member `key` of list entry `index`, or nullptr after an error line.
const std::string *entry_text(const json::array_t &list, std::size_t index, const char *key) {
  // The index is not checked here; callers pass one below list.size(). The returned pointer refers
  // into the parsed document and is valid only as long as that is.
  const json *member = detail::find_member(list[index], key);
  if (member == nullptr) {
    detail::malformed("Invalid quantum computers response: entry " + std::to_string(index) +
                      " has no \"" + key + "\"");
    return nullptr;
  }
  return &detail::string_ref(*member);
}

// Index of the first entry whose `key` equals `wanted`: list.size() when none,
// -1 after an error line when an entry lacks the member.
long find_entry(const json::array_t &list, const char *key, const std::string &wanted) {
  // The search stops at the first match, so only entries up to it need the member. With the match
  // at index 1, a faulty entry 0 gives -1, while a faulty entry 2 goes unnoticed.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string *text = entry_text(list, i, key);
    if (text == nullptr) {
      return -1;
    }
    if (*text == wanted) {
      return static_cast<long>(i);
    }
  }
  return static_cast<long>(list.size());
}

} // namespace

int select_quantum_computer(ORVIK_QDMI_Device_Session session, const std::string &authorization) {
  Logger &logger = Logger::instance();
  const std::string url =
      join_url(session->base_url, endpoint_template(API_ENDPOINT::QUANTUM_COMPUTERS));
  json document;
  const int status = detail::get_document(session, url, authorization, document);
  if (status != orvik::code::success) {
    return status;
  }
  detail::log_document("Received quantum computers response: ", document);

  // Checking for an object first lets any other kind of answer end in the error line below, where
  // find_member would raise a type error.
  const json *computers =
      document.is_object() ? detail::find_member(document, "quantum_computers") : nullptr;
  if (computers == nullptr || !computers->is_array() || computers->empty()) {
    logger.error("No quantum computers available or invalid response format");
    return orvik::code::fatal;
  }
  const json::array_t &list = computers->get_ref<const json::array_t &>();

  // Stays 0, the first listed entry, when the session names neither an ID nor an alias; the list
  // is known not to be empty.
  std::size_t chosen = 0;
  // The ID takes precedence. An alias set beside it is not compared, and is overwritten below by
  // the alias of the entry found.
  if (session->quantum_computer_id) {
    const long found = find_entry(list, "id", *session->quantum_computer_id);
    if (found < 0) {
      return orvik::code::fatal;
    }
    // The negative result has to be handled before this cast, which would turn -1 into a huge
    // index.
    if (static_cast<std::size_t>(found) == list.size()) {
      logger.error("Quantum computer ID '" + *session->quantum_computer_id + "' not found");
      return orvik::code::fatal;
    }
    chosen = static_cast<std::size_t>(found);
  } else if (session->quantum_computer_alias) {
    const long found = find_entry(list, "alias", *session->quantum_computer_alias);
    if (found < 0) {
      return orvik::code::fatal;
    }
    if (static_cast<std::size_t>(found) == list.size()) {
      logger.error("Quantum computer alias '" + *session->quantum_computer_alias + "' not found");
      return orvik::code::fatal;
    }
    chosen = static_cast<std::size_t>(found);
  }
  const std::string *id = entry_text(list, chosen, "id");
  if (id == nullptr) {
    return orvik::code::fatal;
  }
  // Both texts are read before either is stored, so an entry without an alias cannot leave the
  // session with a new ID and an old alias.
  const std::string *alias = entry_text(list, chosen, "alias");
  if (alias == nullptr) {
    return orvik::code::fatal;
  }
  session->quantum_computer_id = *id;
  session->quantum_computer_alias = *alias;
  logger.info("Using quantum computer ID: " + bounded(*session->quantum_computer_id));
  logger.info("Using quantum computer alias: " + bounded(*session->quantum_computer_alias));
  return orvik::code::success;
}

} // namespace orvik
