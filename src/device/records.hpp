// The four records behind the opaque handles: session, site, operation, job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_device.h"

struct ORVIK_QDMI_Site_impl_d {
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t t1 = 0; // microseconds; 0: no figure yet
  std::uint64_t t2 = 0;
};

struct ORVIK_QDMI_Operation_impl_d {
  std::string name;
  std::string implementation;
};

namespace orvik {

using SitePair = std::pair<ORVIK_QDMI_Site, ORVIK_QDMI_Site>;
using Locus = std::vector<ORVIK_QDMI_Site>;

/// Both orders of a pair share a bucket; equality stays order-sensitive.
struct SitePairHash {
  std::size_t operator()(const SitePair &pair) const noexcept {
    const std::hash<ORVIK_QDMI_Site> hash;
    return hash(pair.first) ^ hash(pair.second);
  }
};

static_assert(sizeof(SitePair) == 2 * sizeof(ORVIK_QDMI_Site),
              "the coupling map is handed out as consecutive site handles");

} // namespace orvik

struct ORVIK_QDMI_Device_Session_impl_d {
  std::string base_url;
  std::optional<std::string> token;
  std::optional<std::string> auth_file;
  std::unique_ptr<orvik::IHttpClient> http_client;
  std::unique_ptr<orvik::AuthContext> auth_context;
  // Set when initialisation begins: the parameters are fixed from then on.
  bool initialization_started = false;
  // False after a failed initialisation: the device model may lack its computer.
  bool initialization_completed = false;
  std::int32_t status = 0;
  std::optional<std::string> quantum_computer_id;
  std::optional<std::string> quantum_computer_alias;
  std::string calibration_set_id;
  bool calibration_jobs_supported = false;
  std::vector<std::unique_ptr<ORVIK_QDMI_Site_impl_d>> sites;
  std::vector<ORVIK_QDMI_Site> site_handles;
  std::unordered_map<std::string, ORVIK_QDMI_Site> sites_by_name;
  std::vector<orvik::SitePair> coupling_map;
  std::vector<std::unique_ptr<ORVIK_QDMI_Operation_impl_d>> operations;
  std::vector<ORVIK_QDMI_Operation> operation_handles;
  std::unordered_map<ORVIK_QDMI_Operation, std::vector<orvik::Locus>> operation_loci;
  std::unordered_map<ORVIK_QDMI_Operation, std::unordered_map<ORVIK_QDMI_Site, double>>
      operation_site_fidelities;
  std::unordered_map<ORVIK_QDMI_Operation,
                     std::unordered_map<orvik::SitePair, double, orvik::SitePairHash>>
      operation_pair_fidelities;
  // Jobs hold this weakly, so a job outliving its session is detected, not dereferenced.
  std::shared_ptr<const bool> liveness = std::make_shared<const bool>(true);
};

struct ORVIK_QDMI_Device_Job_impl_d {
  ORVIK_QDMI_Device_Session session = nullptr;
  std::string id;
  std::int32_t program_format = QDMI_PROGRAM_FORMAT_ORVIKJSON;
  std::unique_ptr<char[]> program; // always NUL-terminated after the bytes given
  std::size_t program_size = 0;    // the host's bytes, without that NUL
  std::uint64_t shots = 0;
  // A job retrieved by its ID: its measurements give the shot count.
  bool shots_known = true;
  std::string heralding_mode = "none";
  std::string move_validation_mode = "strict";
  std::string move_gate_frame_tracking_mode = "full";
  std::string dd_mode = "disabled";
  std::optional<std::vector<std::pair<std::string, std::string>>> qubit_mapping;
  std::optional<double> max_circuit_duration_over_t2;
  std::optional<std::uint64_t> num_active_reset_cycles;
  std::optional<std::string> dd_strategy;
  std::map<std::string, std::uint64_t> histogram;
  std::optional<std::vector<std::string>> shot_results;
  std::string calibration_result;
  std::int32_t status = QDMI_JOB_STATUS_CREATED;
  std::weak_ptr<const bool> session_liveness;
};
