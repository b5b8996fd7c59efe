// The records behind the opaque handles: session, site and job; an operation
// belongs to the session's calibration set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/auth_context.hpp"
#include "device/codes.hpp"
#include "model/calibration_set.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_handles.h"

struct ORVIK_QDMI_Site_impl_d {
  std::string name;
  std::uint64_t index = 0;
  std::uint64_t t1 = 0; // microseconds; 0: no figure yet
  std::uint64_t t2 = 0;
};

namespace orvik {

/// What a job runs on the service: circuits, or one calibration run.
enum class JobKind : std::uint8_t { circuit, calibration };

/// The results of one program, each read from the service at most once.
struct ProgramResults {
  std::optional<std::vector<std::string>> shots;
  std::map<std::string, std::uint64_t> histogram; // empty: not read yet
};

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
  bool calibration_jobs_supported = false;
  std::vector<std::unique_ptr<ORVIK_QDMI_Site_impl_d>> sites;
  std::vector<ORVIK_QDMI_Site> site_handles;
  std::unordered_map<std::string, ORVIK_QDMI_Site> sites_by_name;
  std::vector<orvik::SitePair> coupling_map;
  // The operations and their figures; replaced whole on a switch of calibration set.
  orvik::CalibrationSet calibration;
  // Jobs hold this weakly, so a job outliving its session is detected, not dereferenced.
  std::shared_ptr<const bool> liveness = std::make_shared<const bool>(true);
};

struct ORVIK_QDMI_Device_Job_impl_d {
  ORVIK_QDMI_Device_Session session = nullptr;
  std::string id;
  orvik::JobKind kind = orvik::JobKind::circuit;
  // The format number as the host gave it; circuits are told apart by it, kinds never.
  std::int32_t program_format = orvik::format::json_circuit;
  std::vector<std::string> programs; // the host's bytes, in order
  // The number of programs: programs.size(), or what retrieval rebuilt; 0 while none is set.
  std::size_t program_count = 0;
  // Retrieved by its ID: the programs' bytes are not known.
  bool retrieved = false;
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
  // One entry per program once the first result is read.
  std::vector<orvik::ProgramResults> results;
  std::string calibration_result;
  std::int32_t status = orvik::job_state::created;
  std::weak_ptr<const bool> session_liveness;
};
