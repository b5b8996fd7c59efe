/*
 * Walks a session's device model and puts its queries through probe(), each wrapped as a callable
 * that takes a size, a buffer and a size pointer. Plain queries come first and fetch the handles
 * and counts that steer the probes: site handles lead to site properties, operation handles to
 * operation properties and then to the loci those operations report. A plain query that fails
 * yields an empty list or zero, so the walk shortens instead of stopping. No state is kept between
 * calls beyond the session itself.
 */
#include "model_probe.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvik::fuzz {
namespace {

// Fuzzed devices may be large; a few of each kind find the same faults faster.
constexpr std::size_t most_sites = 24;
constexpr std::size_t most_operations = 24;
constexpr std::size_t most_loci = 4;

const RequestCount no_requests = [] { return std::size_t{0}; };

// Asks for the size with a null buffer, then fetches the values into a vector of that size. A
// refusal at either step and a size of zero all come back as an empty vector, which callers treat
// as nothing to probe.
template <typename T>
std::vector<T> read_array(ORVIK_QDMI_Device_Session session, QDMI_Device_Property prop) {
  std::size_t size = 0;
  if (ORVIK_QDMI_device_session_query_device_property(session, prop, 0, nullptr, &size) != 0 ||
      size == 0) {
    return {};
  }
  std::vector<T> values(size / sizeof(T));
  if (ORVIK_QDMI_device_session_query_device_property(session, prop, values.size() * sizeof(T),
                                                      values.data(), nullptr) != 0) {
    return {};
  }
  return values;
}

Value device_kind(int prop) {
  return prop == QDMI_DEVICE_PROPERTY_NAME || prop == QDMI_DEVICE_PROPERTY_VERSION ||
                 prop == QDMI_DEVICE_PROPERTY_LIBRARYVERSION ||
                 prop == QDMI_DEVICE_PROPERTY_DURATIONUNIT
             ? Value::text
             : Value::bytes;
}

// Lists -1, then 0 to `last` inclusive, then the five custom codes and the number just past them.
// With `last` = 3 that makes 5 + 5 + 1 = 11 codes. Callers pass the enumeration's MAX, so that
// number is asked too.
std::vector<int> codes_up_to(int last) {
  std::vector<int> codes;
  for (int code = -1; code <= last; ++code) {
    codes.push_back(code);
  }
  for (int code = 999999995; code <= 999999999; ++code) {
    codes.push_back(code);
  }
  codes.push_back(1000000000);
  return codes;
}

void probe_site(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site) {
  for (const int prop : codes_up_to(QDMI_SITE_PROPERTY_MAX)) {
    probe(
        [&](std::size_t size, void *data, std::size_t *size_ret) {
          return ORVIK_QDMI_device_session_query_site_property(
              session, site, static_cast<QDMI_Site_Property>(prop), size, data, size_ret);
        },
        prop == QDMI_SITE_PROPERTY_NAME ? Value::text : Value::bytes, no_requests);
  }
}

void probe_operation_on(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                        const std::vector<ORVIK_QDMI_Site> &sites, std::size_t parameters) {
  const double values[3] = {0.5, 0.25, 0.125};
  for (const int prop : codes_up_to(QDMI_OPERATION_PROPERTY_MAX)) {
    probe(
        [&](std::size_t size, void *data, std::size_t *size_ret) {
          return ORVIK_QDMI_device_session_query_operation_property(
              session, operation, sites.size(), sites.empty() ? nullptr : sites.data(), parameters,
              parameters == 0 ? nullptr : values, static_cast<QDMI_Operation_Property>(prop), size,
              data, size_ret);
        },
        prop == QDMI_OPERATION_PROPERTY_NAME ? Value::text : Value::bytes, no_requests);
  }
}

// Zero stands for a failed query as well as a reported zero; probe_operations then passes no
// parameters or skips the loci.
std::uint64_t operation_number(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Operation operation,
                               QDMI_Operation_Property prop) {
  std::uint64_t value = 0;
  if (ORVIK_QDMI_device_session_query_operation_property(
          session, operation, 0, nullptr, 0, nullptr, prop, sizeof value, &value, nullptr) != 0) {
    return 0;
  }
  return value;
}

} // namespace

// Needs no handles from the session, so it can also run before initialisation.
void probe_device_properties(ORVIK_QDMI_Device_Session session) {
  for (const int prop : codes_up_to(QDMI_DEVICE_PROPERTY_MAX)) {
    probe(
        [&](std::size_t size, void *data, std::size_t *size_ret) {
          return ORVIK_QDMI_device_session_query_device_property(
              session, static_cast<QDMI_Device_Property>(prop), size, data, size_ret);
        },
        device_kind(prop), no_requests);
  }
}

std::vector<ORVIK_QDMI_Operation> probe_model(ORVIK_QDMI_Device_Session session) {
  probe_device_properties(session);
  const auto sites = read_array<ORVIK_QDMI_Site>(session, QDMI_DEVICE_PROPERTY_SITES);
  for (std::size_t i = 0; i < std::min(sites.size(), most_sites); ++i) {
    probe_site(session, sites[i]);
  }
  // The coupling map's handles must be sites of the session too.
  const auto pairs = read_array<ORVIK_QDMI_Site>(session, QDMI_DEVICE_PROPERTY_COUPLINGMAP);
  for (std::size_t i = 0; i < std::min(pairs.size(), most_sites); ++i) {
    probe_site(session, pairs[i]);
  }
  auto operations = read_array<ORVIK_QDMI_Operation>(session, QDMI_DEVICE_PROPERTY_OPERATIONS);
  // Cut before both uses, so the caller also gets at most 24 handles back.
  if (operations.size() > most_operations) {
    operations.resize(most_operations);
  }
  probe_operations(session, operations);
  return operations;
}

void probe_operations(ORVIK_QDMI_Device_Session session,
                      const std::vector<ORVIK_QDMI_Operation> &operations) {
  for (const auto operation : operations) {
    const std::size_t parameters =
        operation_number(session, operation, QDMI_OPERATION_PROPERTY_PARAMETERSNUM);
    // Comes before the checks below that may skip to the next operation, so every operation is
    // probed at least once.
    probe_operation_on(session, operation, {}, 0);
    // The cap keeps (locus + 1) * qubits at 4 * 64 = 256 or less; an unbounded reported count
    // could wrap the product and defeat the bounds check.
    const std::size_t qubits = std::min<std::uint64_t>(
        operation_number(session, operation, QDMI_OPERATION_PROPERTY_QUBITSNUM), 64);
    std::size_t size = 0;
    if (qubits == 0 || ORVIK_QDMI_device_session_query_operation_property(
                           session, operation, 0, nullptr, 0, nullptr,
                           QDMI_OPERATION_PROPERTY_SITES, 0, nullptr, &size) != 0) {
      continue;
    }
    std::vector<ORVIK_QDMI_Site> flat(size / sizeof(ORVIK_QDMI_Site));
    if (flat.empty() ||
        ORVIK_QDMI_device_session_query_operation_property(
            session, operation, 0, nullptr, 0, nullptr, QDMI_OPERATION_PROPERTY_SITES,
            flat.size() * sizeof(ORVIK_QDMI_Site), flat.data(), nullptr) != 0) {
      continue;
    }
    // The site list is flat, one run of `qubits` handles per locus. With 2 qubits and 5 handles,
    // loci 0 and 1 cover handles 0 to 3; locus 2 would need 6, so the loop ends.
    for (std::size_t locus = 0; locus < most_loci && (locus + 1) * qubits <= flat.size(); ++locus) {
      std::vector<ORVIK_QDMI_Site> sites(flat.begin() + static_cast<std::ptrdiff_t>(locus * qubits),
                                         flat.begin() +
                                             static_cast<std::ptrdiff_t>((locus + 1) * qubits));
      probe_operation_on(session, operation, sites, parameters);
      if (locus == 0) {
        // Reverses the local copy in place, so the reported order has to be probed first.
        std::reverse(sites.begin(), sites.end());
        probe_operation_on(session, operation, sites, 0);
        probe_operation_on(session, operation, sites, parameters + 1);
      }
    }
  }
}

} // namespace orvik::fuzz
