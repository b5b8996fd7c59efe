/*
 * Replaces a session's operations, loci and figures with those of another calibration set. The
 * update function fills a local set in two steps: load_calibrated_gates reads the architecture and
 * creates the operations, then load_quality_metrics works on the same set. Only when both succeed
 * does adopt swap it into the session. Operations are owned by the set and their addresses serve
 * as handles and table keys, while loci point to sites that the session owns, so the session's
 * sites must exist before a set is loaded.
 */
#include "model/dynamic_architecture.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "device/records.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/calibration_set.hpp"
#include "model/json_access.hpp"
#include "model/quality_metrics.hpp"
#include "model/service_documents.hpp"
#include "transport/endpoints.hpp"

namespace orvik {
namespace {

using detail::json;

// Names listed here are dropped before their entry is read, so they yield no operation and a
// malformed entry under such a name cannot fail the load.
bool is_skipped_gate(const std::string &name) {
  return name == "cc_prx" || name == "reset_wait" || name == "measure_fidelity";
}

std::string gate_problem(const std::string &gate, const std::string &problem) {
  return "Invalid dynamic quantum architecture response: gate '" + bounded(gate) + "' " + problem;
}

// A swap cannot fail, so the session moves from one whole model to the other.
void adopt(ORVIK_QDMI_Device_Session session, CalibrationSet &set) noexcept {
  // Moves the owning pointers but not the operations themselves, so the new handles stay valid.
  // The previous model ends up in `set` and dies with the caller's local, which ends the life of
  // the old operation handles.
  std::swap(session->calibration, set);
  const CalibrationSet &adopted = session->calibration;
  // Stops at the shorter list, so sites beyond the set's figures are left alone. Where the set has
  // no value the site's own is written back: a t1 of 40 stays 40.
  for (std::size_t i = 0; i < session->sites.size() && i < adopted.t1.size(); ++i) {
    auto &site = *session->sites[i];
    site.t1 = adopted.t1[i].value_or(site.t1);
    site.t2 = adopted.t2[i].value_or(site.t2);
  }
}

// Resolves the loci of one gate's default implementation into `loci`.
int read_gate_loci(ORVIK_QDMI_Device_Session session, const std::string &gate_name,
                   const json &gate, std::string &implementation, std::vector<Locus> &loci) {
  // Missing members are logged and returned as a status, whereas a member of the wrong type raises
  // from the accessors; update_dynamic_quantum_architecture discards the unfinished set in both
  // cases.
  const json *default_implementation = detail::find_member(gate, "default_implementation");
  if (default_implementation == nullptr) {
    return detail::malformed(gate_problem(gate_name, "has no \"default_implementation\""));
  }
  implementation = detail::string_ref(*default_implementation);
  const json *implementations = detail::find_member(gate, "implementations");
  if (implementations == nullptr) {
    return detail::malformed(gate_problem(gate_name, "has no \"implementations\""));
  }
  // The default's name is the key into "implementations": with default "x", the loci come from
  // implementations, "x", "loci". Other implementations are not read.
  const json *chosen = detail::find_member(*implementations, implementation);
  if (chosen == nullptr) {
    return detail::malformed(gate_problem(gate_name, "lacks its default implementation '" +
                                                         bounded(implementation) + "'"));
  }
  const json *loci_member = detail::find_member(*chosen, "loci");
  if (loci_member == nullptr) {
    return detail::malformed(gate_problem(gate_name, "has no \"loci\""));
  }
  const json::array_t &listed = detail::array_ref(*loci_member);
  loci.reserve(listed.size());
  for (std::size_t l = 0; l < listed.size(); ++l) {
    const json::array_t &names = detail::array_ref(listed[l]);
    // The reference stays good while the names are read, since the next element is added only in
    // the next round. A list [["a","b"],["b","a"]] gives two loci, each with its sites in the
    // listed order.
    Locus &locus = loci.emplace_back();
    locus.reserve(names.size());
    for (const json &name : names) {
      const std::string &qubit = detail::string_ref(name);
      // An unknown name fails the whole load instead of dropping the locus. The position in the
      // message counts from 0.
      const auto site = session->sites_by_name.find(qubit);
      if (site == session->sites_by_name.end()) {
        return detail::malformed(gate_problem(gate_name, "locus " + std::to_string(l) +
                                                             " names unknown qubit '" +
                                                             bounded(qubit) + "'"));
      }
      locus.push_back(site->second);
    }
  }
  return orvik::code::success;
}

// Builds the operations of `set` from the service's architecture of its ID.
int load_calibrated_gates(ORVIK_QDMI_Device_Session session, CalibrationSet &set) {
  Logger &logger = Logger::instance();
  logger.info("Processing calibrated gates");
  const std::string authorization = authorization_value(*session->auth_context, 1);
  // value() raises when the session has no alias. At this point set.id is still the requested ID.
  const std::string url = build_url(session->base_url, API_ENDPOINT::DYNAMIC_QUANTUM_ARCHITECTURE,
                                    session->quantum_computer_alias.value(), set.id);
  json document;
  const int status = detail::get_document(session, url, authorization, document);
  if (status != orvik::code::success) {
    return status;
  }
  detail::log_document("Received dynamic quantum architecture response: ", document);

  const json *served_id = detail::find_member(document, "calibration_set_id");
  if (served_id == nullptr) {
    return detail::malformed(
        "Invalid dynamic quantum architecture response: no \"calibration_set_id\"");
  }
  // From here on the set carries the ID the service answered with, which may differ from the
  // requested one; the metrics step that follows receives the set with this ID.
  set.id = detail::string_ref(*served_id);
  logger.info("Using calibration set ID: " + bounded(set.id));

  const json *gates_member = detail::find_member(document, "gates");
  if (gates_member == nullptr) {
    return detail::malformed("Invalid dynamic quantum architecture response: no \"gates\"");
  }
  // The JSON library keeps members sorted byte-wise, which fixes the operation order.
  const json::object_t &gates = detail::object_ref(*gates_member);
  // Skipped gates only make the lists shorter than this, so the reserved room is enough for the
  // pushes below.
  set.operations.reserve(gates.size());
  set.operation_handles.reserve(gates.size());
  for (const auto &[name, gate] : gates) {
    if (is_skipped_gate(name)) {
      if (logger.debug_enabled()) {
        logger.debug("Skipping unsupported gate: " + name);
      }
      continue;
    }
    if (logger.debug_enabled()) {
      logger.debug("Processing gate: " + name);
    }
    auto operation = std::make_unique<ORVIK_QDMI_Operation_impl_d>();
    operation->name = name;
    std::vector<Locus> loci;
    const int gate_status = read_gate_loci(session, name, gate, operation->implementation, loci);
    if (gate_status != orvik::code::success) {
      return gate_status;
    }
    // Taken before the move below empties `operation`. The object stays at the same heap address
    // when its owner moves into the list, so the handle remains a valid key.
    ORVIK_QDMI_Operation handle = operation.get();
    set.operation_loci.emplace(handle, std::move(loci));
    // Both lists were reserved above, so neither push can throw and leave the tables uneven.
    set.operations.push_back(std::move(operation));
    set.operation_handles.push_back(handle);
  }
  return orvik::code::success;
}

} // namespace

int update_dynamic_quantum_architecture(ORVIK_QDMI_Device_Session session,
                                        const std::string &calibration_set_id) {
  if (session == nullptr || calibration_set_id.empty()) {
    return orvik::code::invalid_argument;
  }
  // Only an initialised session has a transport to ask.
  if (session->http_client == nullptr || session->auth_context == nullptr) {
    return orvik::code::bad_state;
  }
  Logger::instance().info("Updating dynamic quantum architecture with calibration set ID: " +
                          bounded(calibration_set_id));
  // Kept local so that an early return or an exception simply destroys it. After a successful swap
  // it holds the old model, which is freed on return.
  CalibrationSet set;
  set.id = calibration_set_id;
  int status = load_calibrated_gates(session, set);
  // Runs second because the operations and the served ID are in the set only after the gates have
  // loaded.
  if (status == orvik::code::success) {
    status = load_quality_metrics(session, set);
  }
  if (status == orvik::code::success) {
    adopt(session, set);
  }
  return status;
}

} // namespace orvik
