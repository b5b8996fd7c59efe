// A complete small device scripted onto a FakeService: the five documents a
// session initialisation reads, each editable before it is scripted.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orvik/qdmi_device.h"
#include "support/scripted_http_client.hpp"

namespace orvik::testing {

class LoopbackServer;

/// Four qubits Q1..Q4 on a line; gates "cc_prx" (skipped), "cz", "measure",
/// "prx" and "prx_12"; metrics for T1/T2 of every qubit and for most loci.
struct FakeDevice {
  std::string id = "3c5e8a20-7b1d-4f96-a0e2-5d4c3b2a1f09";
  std::string alias = "testbed";
  /// What the service serves when "default" is asked for.
  std::string calibration_set_id = "9a7b5c3d-1e2f-4a6b-8c0d-e1f2a3b4c5d6";
  nlohmann::json quantum_computers;
  nlohmann::json static_architecture;
  nlohmann::json dynamic_architecture; // served for "default" and for its concrete ID
  nlohmann::json metrics;              // served for the concrete ID only
  Reply health{200, "{}"};

  /// Routes all five requests on `service`; call again after editing a document.
  void script(FakeService &service) const;
  /// The same routes on a real HTTP server, for tests through libcurl.
  void serve(LoopbackServer &server) const;

  std::string static_architecture_path() const;
  std::string dynamic_architecture_path(const std::string &calibration_set) const;
  std::string metrics_path(const std::string &calibration_set) const;
};

inline const char *quantum_computers_path = "api/v1/quantum-computers";
inline const char *health_path = "vetra/health";

FakeDevice small_device();

/// One entry of a metrics "observations" list.
nlohmann::json observation(const std::string &key, double value, bool invalid = false);

/// Sets the service's base URL on the session and initialises it with a
/// client of `service`; returns the initialisation's status.
int initialise(ORVIK_QDMI_Device_Session session, const FakeService &service);

} // namespace orvik::testing
