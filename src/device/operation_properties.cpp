/*
 * Answers queries about one operation of a session, from the session's calibration set. A query
 * passes through a fixed series of checks in query_operation, and a property is answered as soon
 * as the checks it depends on are done, so the name and the qubit number do not depend on which
 * sites were given. What remains after that goes to fidelity_of, which relies on those checks
 * having matched the site count to the operation's qubits. Results leave through the shared buffer
 * helpers, under a ReadSubject that names the property for the log.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/api.hpp"
#include "device/boundary.hpp"
#include "device/property_output.hpp"
#include "device/records.hpp"

namespace {

using orvik::detail::answer_array;
using orvik::detail::answer_scalar;
using orvik::detail::answer_string;

struct GivenSites {
  const ORVIK_QDMI_Site *sites; // null: no locus given
  size_t count;
};

// A two-qubit locus may be named in either order; longer ones only in theirs.
bool names_a_locus(const std::vector<orvik::Locus> &loci, const GivenSites &given,
                   std::uint64_t qubits) {
  // The size test comes first because std::equal takes its length from the locus alone and could
  // read past the given sites. Reversed, locus {a, b} is compared with given {b, a} read from its
  // end: a, then b.
  const auto matches = [&](bool reversed) {
    return std::any_of(loci.begin(), loci.end(), [&](const orvik::Locus &locus) {
      if (locus.size() != given.count) {
        return false;
      }
      return reversed ? std::equal(locus.begin(), locus.end(),
                                   std::reverse_iterator(given.sites + given.count))
                      : std::equal(locus.begin(), locus.end(), given.sites);
    });
  };
  return matches(false) || (qubits == 2 && matches(true));
}

// Derived from the name alone; a name other than these two counts as taking no parameters.
std::uint64_t parameter_count(const std::string &name) {
  if (name == "prx") {
    return 2;
  }
  return name == "prx_12" ? 1 : 0;
}

// Serves the fidelity of one- and two-qubit operations at a given locus; other qubit numbers have
// no table here and give not_supported.
int fidelity_of(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                std::uint64_t qubits, const GivenSites &given, int prop, size_t size, void *value,
                size_t *size_ret) {
  if (qubits == 1) {
    const auto table = session->calibration.operation_site_fidelities.find(operation);
    if (table == session->calibration.operation_site_fidelities.end() || given.sites == nullptr) {
      return orvik::code::not_supported;
    }
    // Indexing sites[0], and sites[1] in the pair branch, needs query_operation to have checked
    // that the count equals the qubits.
    const auto figure = table->second.find(given.sites[0]);
    if (figure == table->second.end() || prop != orvik::operation_prop::fidelity) {
      return orvik::code::not_supported;
    }
    return answer_scalar(figure->second, size, value, size_ret);
  }
  if (qubits == 2) {
    const auto table = session->calibration.operation_pair_fidelities.find(operation);
    if (table == session->calibration.operation_pair_fidelities.end() || given.sites == nullptr) {
      return orvik::code::not_supported;
    }
    // The pair may be given in the other order than the one it is stored under, so a miss on {b,
    // a} falls back to {a, b}.
    auto figure = table->second.find({given.sites[0], given.sites[1]});
    if (figure == table->second.end()) {
      figure = table->second.find({given.sites[1], given.sites[0]});
    }
    if (figure == table->second.end() || prop != orvik::operation_prop::fidelity) {
      return orvik::code::not_supported;
    }
    return answer_scalar(figure->second, size, value, size_ret);
  }
  return orvik::code::not_supported;
}

int query_operation(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                    const GivenSites &given, size_t num_params, const double *params, int prop,
                    size_t size, void *value, size_t *size_ret) {
  if (session == nullptr || operation == nullptr) {
    return orvik::code::invalid_argument;
  }
  // A null array with a nonzero count passes: the pointer, not the count, tells whether sites or
  // parameters were given.
  if ((given.sites != nullptr && given.count == 0) || (params != nullptr && num_params == 0) ||
      (value != nullptr && size == 0)) {
    return orvik::code::invalid_argument;
  }
  if (prop > orvik::operation_prop::max - 1 && !orvik::is_custom_code(prop)) {
    return orvik::code::invalid_argument;
  }
  // The loci table is the registry of live operations: a handle of another
  // session, or one from before the last update, is never dereferenced.
  const auto entry = session->calibration.operation_loci.find(operation);
  if (entry == session->calibration.operation_loci.end()) {
    return orvik::code::invalid_argument;
  }
  if (prop == orvik::operation_prop::name) {
    return answer_string(operation->name, size, value, size_ret);
  }
  const std::vector<orvik::Locus> &loci = entry->second;
  // An operation without loci acts on no qubits.
  const std::uint64_t qubits = loci.empty() ? 0 : loci.front().size();
  if (prop == orvik::operation_prop::qubits_num) {
    return answer_scalar(qubits, size, value, size_ret);
  }
  if (given.sites != nullptr && given.count != qubits) {
    return orvik::code::invalid_argument;
  }
  // One flat list, locus after locus: {a, b} and {b, c} give a, b, b, c, to be cut up by the qubit
  // number.
  if (prop == orvik::operation_prop::sites) {
    std::vector<ORVIK_QDMI_Site> all;
    all.reserve(qubits * loci.size());
    for (const orvik::Locus &locus : loci) {
      all.insert(all.end(), locus.begin(), locus.end());
    }
    return answer_array(all, size, value, size_ret);
  }
  if (given.sites != nullptr && !names_a_locus(loci, given, qubits)) {
    return orvik::code::invalid_argument;
  }
  const std::uint64_t parameters = parameter_count(operation->name);
  if (prop == orvik::operation_prop::parameters_num) {
    return answer_scalar(parameters, size, value, size_ret);
  }
  // For an operation without parameters a non-null params is refused either way: a count of 0
  // above, another count here.
  if (params != nullptr && num_params != parameters) {
    return orvik::code::invalid_argument;
  }
  return fidelity_of(session, operation, qubits, given, prop, size, value, size_ret);
}

} // namespace

int orvik::api::query_operation_property(ORVIK_QDMI_Device_Session session,
                                         ORVIK_QDMI_Operation operation, std::size_t num_sites,
                                         const ORVIK_QDMI_Site *sites, std::size_t num_params,
                                         const double *params, std::int32_t prop, std::size_t size,
                                         void *value, std::size_t *size_ret) noexcept {
  const detail::ReadSubject subject("operation property", prop);
  return detail::guarded("ORVIK_QDMI_device_session_query_operation_property", [&] {
    return query_operation(session, operation, GivenSites{sites, num_sites}, num_params, params,
                           prop, size, value, size_ret);
  });
}
