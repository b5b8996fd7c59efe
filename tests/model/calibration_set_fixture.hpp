// An initialised small device on which further calibration sets are scripted.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/records.hpp"
#include "model/dynamic_architecture.hpp"
#include "support/fake_device.hpp"
#include "support/model_snapshot.hpp"
#include "support/session_guard.hpp"

namespace orvik::testing {

/// A gate whose default implementation "impl" acts on the loci given as JSON text.
inline nlohmann::json gate(const char *loci) {
  // gate("[[\"A\",\"B\"]]") gives one implementation with a single locus of two qubits. Text that
  // is not valid JSON makes parse() throw.
  nlohmann::json gate = nlohmann::json::object();
  gate["default_implementation"] = "impl";
  gate["implementations"]["impl"]["loci"] = nlohmann::json::parse(loci);
  return gate;
}

class CalibrationSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    device.script(service);
    ASSERT_EQ(initialise(session, service), 0);
    // Drops the requests made during initialisation, so a test sees just the calls it causes
    // itself.
    service.clear_calls();
  }

  /// Asking for `requested` serves `gates` under the ID `served`, whose metrics hold
  /// `observations`.
  void script_set(const std::string &requested, const nlohmann::json &gates,
                  const nlohmann::json &observations = nlohmann::json::array(),
                  std::string served = "") {
    // An empty `served` stands for the requested ID. Passing another one models an alias such as
    // "default", which is answered with the ID of a concrete set.
    if (served.empty()) {
      served = requested;
    }
    service.on_get(
        device.dynamic_architecture_path(requested),
        Reply{200, nlohmann::json{{"calibration_set_id", served}, {"gates", gates}}.dump()});
    // Keyed by the served ID, not the requested one, because the metrics are looked up under the
    // ID found in the architecture answer.
    service.on_get(device.metrics_path(served),
                   Reply{200, nlohmann::json{{"observations", observations}}.dump()});
  }

  int update(const std::string &id) { return update_dynamic_quantum_architecture(session, id); }

  ORVIK_QDMI_Device_Session s() const { return session.get(); }

  std::vector<std::string> operation_names() const {
    std::vector<std::string> names;
    for (const auto &operation : s()->calibration.operations) {
      names.push_back(operation->name);
    }
    return names;
  }

  // The pointer belongs to the session's calibration. A missing name records a test failure and
  // returns null instead of stopping the test.
  ORVIK_QDMI_Operation operation(const std::string &name) const {
    for (const auto &operation : s()->calibration.operations) {
      if (operation->name == name) {
        return operation.get();
      }
    }
    ADD_FAILURE() << "no operation " << name;
    return nullptr;
  }

  // Names the sites of each locus in stored order, so tests can compare plain strings. at() throws
  // if the operation has no entry.
  std::vector<std::vector<std::string>> loci_of(const std::string &name) const {
    std::vector<std::vector<std::string>> loci;
    for (const auto &locus : s()->calibration.operation_loci.at(operation(name))) {
      // The reference stays good for the inner loop, as `loci` grows again just at the next locus.
      auto &names = loci.emplace_back();
      for (ORVIK_QDMI_Site site : locus) {
        names.push_back(site->name);
      }
    }
    return loci;
  }

  // at() throws for an unknown name and so ends the test, where operation() returns null.
  ORVIK_QDMI_Site site(const std::string &name) const { return s()->sites_by_name.at(name); }

  /// Everything a calibration set decides, operation records by address included.
  nlohmann::json model() const { return model_snapshot(session, true); }

  FakeService service;
  FakeDevice device = small_device();
  // Declared last, so the session is released while the service and device still exist.
  SessionGuard session;
};

} // namespace orvik::testing
