// The device model a session holds, as one comparable JSON value.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "device/records.hpp"

namespace orvik::testing {

/// Calibration set, calibration support, site times and every operation with its
/// loci and fidelities, by name; with `records`, the operation records' addresses
/// too, to tell a kept model from an equal rebuilt one.
inline nlohmann::json model_snapshot(ORVIK_QDMI_Device_Session session, bool records = false) {
  nlohmann::json model = {{"calibration_set_id", session->calibration.id},
                          {"calibration_jobs_supported", session->calibration_jobs_supported},
                          {"sites", nlohmann::json::array()},
                          {"operations", nlohmann::json::array()}};
  for (const auto &site : session->sites) {
    model["sites"].push_back({site->name, site->t1, site->t2});
  }
  for (std::size_t i = 0; i < session->calibration.operations.size(); ++i) {
    ORVIK_QDMI_Operation op = session->calibration.operations[i].get();
    nlohmann::json entry = {{"name", op->name}, {"implementation", op->implementation}};
    if (records) {
      entry["record"] = reinterpret_cast<std::uintptr_t>(op);
      entry["handle"] =
          reinterpret_cast<std::uintptr_t>(session->calibration.operation_handles.at(i));
    }
    for (const auto &locus : session->calibration.operation_loci.at(op)) {
      auto &names = entry["loci"].emplace_back(nlohmann::json::array());
      for (ORVIK_QDMI_Site site : locus) {
        names.push_back(site->name);
      }
    }
    if (const auto t = session->calibration.operation_site_fidelities.find(op);
        t != session->calibration.operation_site_fidelities.end()) {
      for (const auto &[site, value] : t->second) {
        entry["site_fidelities"][site->name] = value;
      }
    }
    if (const auto t = session->calibration.operation_pair_fidelities.find(op);
        t != session->calibration.operation_pair_fidelities.end()) {
      for (const auto &[pair, value] : t->second) {
        entry["pair_fidelities"][pair.first->name + "," + pair.second->name] = value;
      }
    }
    model["operations"].push_back(entry);
  }
  model["table_sizes"] = {session->calibration.operation_handles.size(),
                          session->calibration.operation_loci.size(),
                          session->calibration.operation_site_fidelities.size(),
                          session->calibration.operation_pair_fidelities.size()};
  return model;
}

} // namespace orvik::testing
