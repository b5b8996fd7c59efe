/*
 * Turns the service's metrics answer for one calibration set into the set's site times and
 * operation fidelities. load_quality_metrics fetches and parses the document, read_observations
 * flattens it into a map from metric name to number, and the store functions build the names they
 * expect for sites and loci and look each one up. A name the answer lacks is no error; that figure
 * is just not stored. The map borrows its keys from the parsed document, so the document has to
 * stay alive and unmodified until the last lookup.
 */
#include "model/quality_metrics.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/auth_context.hpp"
#include "device/records.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/json_access.hpp"
#include "model/service_documents.hpp"
#include "transport/endpoints.hpp"

namespace orvik {
namespace {

using detail::json;

// Keys point into the parsed document, which outlives the map.
using Figures = std::unordered_map<std::string_view, double>;

// The index counts from 0, as in the answer's array, so the third entry is reported as observation
// 2.
std::string observation_problem(std::size_t index, const char *member) {
  return "Invalid calibration set quality metrics response: observation " + std::to_string(index) +
         " has no \"" + member + "\"";
}

// Reads every usable observation before anything is stored, so a malformed
// answer leaves the session's figures as they were.
std::optional<Figures> read_observations(const json &document) {
  const json *observations = detail::find_member(document, "observations");
  if (observations == nullptr) {
    detail::malformed("Invalid calibration set quality metrics response: no \"observations\"");
    return std::nullopt;
  }
  // A member that is present but of the wrong type raises the JSON library's type error instead of
  // returning nullopt. The figures are still local at that point, so the set is untouched either
  // way.
  const json::array_t &list = detail::array_ref(*observations);
  Figures figures;
  figures.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json &observation = list[i];
    const json *invalid = detail::find_member(observation, "invalid");
    if (invalid == nullptr) {
      detail::malformed(observation_problem(i, "invalid"));
      return std::nullopt;
    }
    // Tested before the other two members are looked up, so an observation marked invalid may lack
    // them without failing the answer.
    if (invalid->get<bool>()) {
      continue; // never removes an earlier valid figure
    }
    const json *key = detail::find_member(observation, "dut_field");
    if (key == nullptr) {
      detail::malformed(observation_problem(i, "dut_field"));
      return std::nullopt;
    }
    const json *value = detail::find_member(observation, "value");
    if (value == nullptr) {
      detail::malformed(observation_problem(i, "value"));
      return std::nullopt;
    }
    // When a name is valid twice the later value wins: 0.98 followed by 0.99 leaves 0.99.
    // string_ref refers into the document, which keeps the view valid; a view of a temporary copy
    // would dangle.
    figures.insert_or_assign(std::string_view(detail::string_ref(*key)),
                             detail::number_value(*value));
  }
  return figures;
}

// An empty result means the name is absent, which keeps a reported 0.0 distinct from a missing
// figure.
std::optional<double> find_figure(const Figures &figures, const std::string &key) {
  const auto it = figures.find(key);
  return it == figures.end() ? std::nullopt : std::optional<double>(it->second);
}

// Negative, non-finite or out-of-range times are not figures a site can hold;
// the site keeps what it had.
std::optional<std::uint64_t> microseconds(double seconds) {
  const double value = seconds * 1000000.0;
  // The negated comparison also catches NaN, which compares false with everything. The upper bound
  // is 2^64, the first value that no longer fits; converting such a double to the integer type
  // would be undefined behaviour.
  if (!(value >= 0.0) || value >= 18446744073709551616.0) {
    return std::nullopt;
  }
  // The conversion drops the fraction: 0.5 seconds gives 500000, and a product of 2.75 gives 2.
  return static_cast<std::uint64_t>(value);
}

void store_site_times(ORVIK_QDMI_Device_Session session, const Figures &figures,
                      CalibrationSet &set) {
  std::string key;
  const auto time_of = [&](const std::string &site, const char *suffix) {
    key.assign("characterization.model.").append(site).append(suffix);
    const auto figure = find_figure(figures, key);
    return figure ? microseconds(*figure) : std::nullopt;
  };
  // Sizing both lists to the session's sites ties index i to session->sites[i]. It also clears
  // them, so a site without a usable time ends up empty.
  set.t1.assign(session->sites.size(), std::nullopt);
  set.t2.assign(session->sites.size(), std::nullopt);
  for (std::size_t i = 0; i < session->sites.size(); ++i) {
    // A site named QB1 is looked up as "characterization.model.QB1.t1_time".
    set.t1[i] = time_of(session->sites[i]->name, ".t1_time");
    set.t2[i] = time_of(session->sites[i]->name, ".t2_time");
  }
}

void store_pair_fidelities(CalibrationSet &set, ORVIK_QDMI_Operation operation,
                           const std::vector<Locus> &loci, const Figures &figures) {
  // operator[] creates the operation's table even if no locus has a figure. Entries already in it
  // stay unless a new figure replaces them.
  auto &table = set.operation_pair_fidelities[operation];
  table.reserve(loci.size());
  std::string key;
  for (const Locus &locus : loci) {
    if (locus.size() < 2) {
      continue; // no pair to name
    }
    // The name follows the order of the locus: implementation "impl" on QB1 and QB2 gives
    // "metrics.irb.cz.impl.QB1__QB2.fidelity:par=d2". The reverse order is not tried, and the
    // table key keeps the same order.
    key.assign("metrics.irb.cz.")
        .append(operation->implementation)
        .append(".")
        .append(locus[0]->name)
        .append("__")
        .append(locus[1]->name)
        .append(".fidelity:par=d2");
    if (const auto fidelity = find_figure(figures, key)) {
      table[SitePair{locus[0], locus[1]}] = *fidelity;
    }
  }
}

// Shared by "prx" and "measure", which differ here only in prefix and suffix. The first site of a
// locus both names the figure and keys the table.
void store_site_fidelities(CalibrationSet &set, ORVIK_QDMI_Operation operation,
                           const std::vector<Locus> &loci, const Figures &figures,
                           const char *prefix, const char *suffix) {
  auto &table = set.operation_site_fidelities[operation];
  table.reserve(loci.size());
  std::string key;
  for (const Locus &locus : loci) {
    if (locus.empty()) {
      continue;
    }
    key.assign(prefix)
        .append(operation->implementation)
        .append(".")
        .append(locus[0]->name)
        .append(suffix);
    if (const auto fidelity = find_figure(figures, key)) {
      table[locus[0]] = *fidelity;
    }
  }
}

void store_fidelities(CalibrationSet &set, const Figures &figures) {
  const std::vector<Locus> no_loci; // empty: allocates nothing
  for (const auto &owned : set.operations) {
    ORVIK_QDMI_Operation operation = owned.get();
    const auto entry = set.operation_loci.find(operation);
    // An operation without an entry in operation_loci gets the empty list, so its store function
    // runs but finds nothing to look up.
    const auto &loci = entry == set.operation_loci.end() ? no_loci : entry->second;
    if (operation->name == "cz") {
      store_pair_fidelities(set, operation, loci, figures);
    } else if (operation->name == "prx") {
      store_site_fidelities(set, operation, loci, figures, "metrics.rb.prx.", ".fidelity:par=d2");
    } else if (operation->name == "measure") {
      store_site_fidelities(set, operation, loci, figures, "metrics.ssro.measure.", ".fidelity");
    }
  }
}

} // namespace

int load_quality_metrics(ORVIK_QDMI_Device_Session session, CalibrationSet &set) {
  Logger::instance().info("Processing calibration set quality metrics for calibration set ID: " +
                          bounded(set.id));
  // value() throws when the session has no alias yet, so select_quantum_computer has to have
  // succeeded before this call.
  const std::string url = build_url(session->base_url, API_ENDPOINT::CALIBRATION_SET_METRICS,
                                    session->quantum_computer_alias.value(), set.id);
  const std::string authorization = authorization_value(*session->auth_context, 1);
  json document;
  const int status = detail::get_document(session, url, authorization, document);
  if (status != orvik::code::success) {
    return status;
  }
  detail::log_document("Received calibration set quality metrics response: ", document);
  const auto figures = read_observations(document);
  if (!figures) {
    return orvik::code::fatal;
  }
  store_site_times(session, *figures, set);
  store_fidelities(set, *figures);
  return orvik::code::success;
}

} // namespace orvik
