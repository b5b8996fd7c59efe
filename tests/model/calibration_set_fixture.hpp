// An initialised small device on which further calibration sets are scripted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "model/dynamic_architecture.hpp"
#include "support/fake_device.hpp"
#include "support/session_guard.hpp"

namespace orvik::testing {

/// A gate whose default implementation "impl" acts on the loci given as JSON text.
inline nlohmann::json gate(const char *loci) {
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
    service.clear_calls();
  }

  /// Asking for `requested` serves `gates` under the ID `served`, whose metrics hold
  /// `observations`.
  void script_set(const std::string &requested, const nlohmann::json &gates,
                  const nlohmann::json &observations = nlohmann::json::array(),
                  std::string served = "") {
    if (served.empty()) {
      served = requested;
    }
    service.on_get(
        device.dynamic_architecture_path(requested),
        Reply{200, nlohmann::json{{"calibration_set_id", served}, {"gates", gates}}.dump()});
    service.on_get(device.metrics_path(served),
                   Reply{200, nlohmann::json{{"observations", observations}}.dump()});
  }

  int update(const std::string &id) { return update_dynamic_quantum_architecture(session, id); }

  ORVIK_QDMI_Device_Session s() const { return session.get(); }

  std::vector<std::string> operation_names() const {
    std::vector<std::string> names;
    for (const auto &operation : s()->operations) {
      names.push_back(operation->name);
    }
    return names;
  }

  ORVIK_QDMI_Operation operation(const std::string &name) const {
    for (const auto &operation : s()->operations) {
      if (operation->name == name) {
        return operation.get();
      }
    }
    ADD_FAILURE() << "no operation " << name;
    return nullptr;
  }

  std::vector<std::vector<std::string>> loci_of(const std::string &name) const {
    std::vector<std::vector<std::string>> loci;
    for (const auto &locus : s()->operation_loci.at(operation(name))) {
      auto &names = loci.emplace_back();
      for (ORVIK_QDMI_Site site : locus) {
        names.push_back(site->name);
      }
    }
    return loci;
  }

  ORVIK_QDMI_Site site(const std::string &name) const { return s()->sites_by_name.at(name); }

  /// Everything a calibration set decides, operation records by address included.
  nlohmann::json model() const {
    nlohmann::json model = {{"calibration_set_id", s()->calibration_set_id}};
    for (const auto &site : s()->sites) {
      model["sites"].push_back({site->name, site->t1, site->t2});
    }
    for (std::size_t i = 0; i < s()->operations.size(); ++i) {
      ORVIK_QDMI_Operation op = s()->operations[i].get();
      nlohmann::json entry = {
          {"record", reinterpret_cast<std::uintptr_t>(op)},
          {"handle", reinterpret_cast<std::uintptr_t>(s()->operation_handles.at(i))},
          {"name", op->name},
          {"implementation", op->implementation},
          {"loci", loci_of(op->name)}};
      if (const auto t = s()->operation_site_fidelities.find(op);
          t != s()->operation_site_fidelities.end()) {
        for (const auto &[site, value] : t->second) {
          entry["site_fidelities"][site->name] = value;
        }
      }
      if (const auto t = s()->operation_pair_fidelities.find(op);
          t != s()->operation_pair_fidelities.end()) {
        for (const auto &[pair, value] : t->second) {
          entry["pair_fidelities"][pair.first->name + "," + pair.second->name] = value;
        }
      }
      model["operations"].push_back(entry);
    }
    model["tables"] = {s()->operation_handles.size(), s()->operation_loci.size(),
                       s()->operation_site_fidelities.size(),
                       s()->operation_pair_fidelities.size()};
    return model;
  }

  FakeService service;
  FakeDevice device = small_device();
  SessionGuard session;
};

} // namespace orvik::testing
