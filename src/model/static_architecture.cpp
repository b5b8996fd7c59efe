/*
 * Builds the session's sites and coupling map from the service's static architecture document.
 * load_static_architecture first creates one site per qubit name, then resolves the names in each
 * connectivity edge to those sites, so qubits have to be read before edges. Everything is
 * collected in local containers and moved into the session at the end, which keeps the previous
 * model intact when the document turns out unusable.
 */
#include "model/static_architecture.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include "device/records.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/json_access.hpp"
#include "model/service_documents.hpp"
#include "transport/endpoints.hpp"

namespace orvik {
namespace {

using detail::json;

// Index 3 with "has fewer than two qubits" reads "edge 3 has fewer than two qubits", counting from
// 0.
std::string edge_problem(std::size_t index, const std::string &problem) {
  return "Invalid static quantum architecture response: edge " + std::to_string(index) + " " +
         problem;
}

} // namespace

int load_static_architecture(ORVIK_QDMI_Device_Session session, const std::string &authorization) {
  Logger &logger = Logger::instance();
  // value() throws without an alias, so the computer has to be selected first.
  const std::string url = build_url(session->base_url, API_ENDPOINT::STATIC_QUANTUM_ARCHITECTURE,
                                    session->quantum_computer_alias.value());
  json document;
  const int status = detail::get_document(session, url, authorization, document);
  if (status != orvik::code::success) {
    return status;
  }
  detail::log_document("Received quantum architecture response: ", document);
  if (!document.is_array() || document.empty()) {
    logger.error("Invalid static quantum architecture response format");
    return orvik::code::fatal;
  }
  // Only the first element of the array is read; further ones are ignored.
  const json &architecture = document[0];
  const json *qubits_member = detail::find_member(architecture, "qubits");
  if (qubits_member == nullptr) {
    return detail::malformed("Invalid static quantum architecture response: no \"qubits\"");
  }
  const json *edges_member = detail::find_member(architecture, "connectivity");
  if (edges_member == nullptr) {
    return detail::malformed("Invalid static quantum architecture response: no \"connectivity\"");
  }

  // The member has to be present, but null is accepted and gives a device without sites; the same
  // holds for the edges below.
  const json::array_t &qubits = detail::array_or_empty(*qubits_member);
  logger.info("Found " + std::to_string(qubits.size()) + " qubits");
  std::vector<std::unique_ptr<ORVIK_QDMI_Site_impl_d>> sites;
  std::vector<ORVIK_QDMI_Site> site_handles;
  std::unordered_map<std::string, ORVIK_QDMI_Site> sites_by_name;
  sites.reserve(qubits.size());
  site_handles.reserve(qubits.size());
  sites_by_name.reserve(qubits.size());
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    auto site = std::make_unique<ORVIK_QDMI_Site_impl_d>();
    // The index is the qubit's position in the answer, and so also its position in sites and
    // site_handles.
    site->index = i;
    site->name = detail::string_ref(qubits[i]);
    // Taken before the move below empties the pointer. The site itself stays at its address when
    // its owner moves, so handles remain valid in the lookup map, the coupling map and later the
    // session.
    ORVIK_QDMI_Site handle = site.get();
    sites.push_back(std::move(site));
    site_handles.push_back(handle);
    sites_by_name.insert_or_assign(handle->name, handle); // a repeated name finds the later site
  }

  const json::array_t &edges = detail::array_or_empty(*edges_member);
  logger.info("Found " + std::to_string(edges.size()) + " connectivity edges");
  std::vector<SitePair> coupling_map;
  // Two entries per edge: 3 edges need room for 6 pairs.
  coupling_map.reserve(2 * edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const json::array_t &edge = detail::array_ref(edges[e]);
    // Two names are required; any beyond the second are ignored.
    if (edge.size() < 2) {
      return detail::malformed(edge_problem(e, "has fewer than two qubits"));
    }
    ORVIK_QDMI_Site ends[2] = {nullptr, nullptr};
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string &name = detail::string_ref(edge[k]);
      const auto site = sites_by_name.find(name);
      if (site == sites_by_name.end()) {
        return detail::malformed(edge_problem(e, "names unknown qubit '" + bounded(name) + "'"));
      }
      ends[k] = site->second;
    }
    // An edge of QB1 and QB2 yields (QB1, QB2) and then (QB2, QB1). An edge listed twice is stored
    // twice.
    coupling_map.emplace_back(ends[0], ends[1]);
    coupling_map.emplace_back(ends[1], ends[0]);
  }

  // The four members are replaced together because the last three point to sites owned by the
  // first; keeping an old one would leave pointers to destroyed sites.
  session->sites = std::move(sites);
  session->site_handles = std::move(site_handles);
  session->sites_by_name = std::move(sites_by_name);
  session->coupling_map = std::move(coupling_map);
  return orvik::code::success;
}

} // namespace orvik
