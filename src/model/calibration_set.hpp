// The operations and figures of one calibration set, built aside from the
// session and adopted whole, so a failed switch leaves the session's model as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/records.hpp"

namespace orvik {

struct CalibrationSet {
  using Session = ORVIK_QDMI_Device_Session_impl_d;

  /// The requested ID until the architecture names the concrete one.
  std::string calibration_set_id;
  decltype(Session::operations) operations;
  decltype(Session::operation_handles) operation_handles;
  decltype(Session::operation_loci) operation_loci;
  decltype(Session::operation_site_fidelities) operation_site_fidelities;
  decltype(Session::operation_pair_fidelities) operation_pair_fidelities;
  /// New T1 and T2 per site index; an absent figure leaves the site's own.
  std::vector<std::optional<std::uint64_t>> t1;
  std::vector<std::optional<std::uint64_t>> t2;
};

} // namespace orvik
