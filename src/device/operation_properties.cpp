#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/boundary.hpp"
#include "device/custom_codes.hpp"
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

std::uint64_t parameter_count(const std::string &name) {
  if (name == "prx") {
    return 2;
  }
  return name == "prx_12" ? 1 : 0;
}

int fidelity_of(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                std::uint64_t qubits, const GivenSites &given, int prop, size_t size, void *value,
                size_t *size_ret) {
  if (qubits == 1) {
    const auto table = session->calibration.operation_site_fidelities.find(operation);
    if (table == session->calibration.operation_site_fidelities.end() || given.sites == nullptr) {
      return QDMI_ERROR_NOTSUPPORTED;
    }
    const auto figure = table->second.find(given.sites[0]);
    if (figure == table->second.end() || prop != QDMI_OPERATION_PROPERTY_FIDELITY) {
      return QDMI_ERROR_NOTSUPPORTED;
    }
    return answer_scalar(figure->second, size, value, size_ret);
  }
  if (qubits == 2) {
    const auto table = session->calibration.operation_pair_fidelities.find(operation);
    if (table == session->calibration.operation_pair_fidelities.end() || given.sites == nullptr) {
      return QDMI_ERROR_NOTSUPPORTED;
    }
    auto figure = table->second.find({given.sites[0], given.sites[1]});
    if (figure == table->second.end()) {
      figure = table->second.find({given.sites[1], given.sites[0]});
    }
    if (figure == table->second.end() || prop != QDMI_OPERATION_PROPERTY_FIDELITY) {
      return QDMI_ERROR_NOTSUPPORTED;
    }
    return answer_scalar(figure->second, size, value, size_ret);
  }
  return QDMI_ERROR_NOTSUPPORTED;
}

int query_operation(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                    const GivenSites &given, size_t num_params, const double *params, int prop,
                    size_t size, void *value, size_t *size_ret) {
  if (session == nullptr || operation == nullptr) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if ((given.sites != nullptr && given.count == 0) || (params != nullptr && num_params == 0) ||
      (value != nullptr && size == 0)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (prop > QDMI_OPERATION_PROPERTY_MEANSHUTTLINGSPEED && !orvik::detail::is_custom_code(prop)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  // The loci table is the registry of live operations: a handle of another
  // session, or one from before the last update, is never dereferenced.
  const auto entry = session->calibration.operation_loci.find(operation);
  if (entry == session->calibration.operation_loci.end()) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (prop == QDMI_OPERATION_PROPERTY_NAME) {
    return answer_string(operation->name, size, value, size_ret);
  }
  const std::vector<orvik::Locus> &loci = entry->second;
  // An operation without loci acts on no qubits.
  const std::uint64_t qubits = loci.empty() ? 0 : loci.front().size();
  if (prop == QDMI_OPERATION_PROPERTY_QUBITSNUM) {
    return answer_scalar(qubits, size, value, size_ret);
  }
  if (given.sites != nullptr && given.count != qubits) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  if (prop == QDMI_OPERATION_PROPERTY_SITES) {
    std::vector<ORVIK_QDMI_Site> all;
    all.reserve(qubits * loci.size());
    for (const orvik::Locus &locus : loci) {
      all.insert(all.end(), locus.begin(), locus.end());
    }
    return answer_array(all, size, value, size_ret);
  }
  if (given.sites != nullptr && !names_a_locus(loci, given, qubits)) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  const std::uint64_t parameters = parameter_count(operation->name);
  if (prop == QDMI_OPERATION_PROPERTY_PARAMETERSNUM) {
    return answer_scalar(parameters, size, value, size_ret);
  }
  if (params != nullptr && num_params != parameters) {
    return QDMI_ERROR_INVALIDARGUMENT;
  }
  return fidelity_of(session, operation, qubits, given, prop, size, value, size_ret);
}

} // namespace

extern "C" int ORVIK_QDMI_device_session_query_operation_property(
    ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation, size_t num_sites,
    const ORVIK_QDMI_Site *sites, size_t num_params, const double *params,
    QDMI_Operation_Property prop, size_t size, void *value, size_t *size_ret) {
  return orvik::detail::guarded(__func__, [&] {
    return query_operation(session, operation, GivenSites{sites, num_sites}, num_params, params,
                           static_cast<int>(prop), size, value, size_ret);
  });
}
