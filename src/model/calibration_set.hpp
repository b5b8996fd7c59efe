// The operations and figures of one calibration set. A session holds one and
// switches by building the next aside and swapping it in whole, so a failed
// switch leaves the session's model as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/qdmi_handles.h"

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

struct CalibrationSet {
  /// The requested ID until the architecture names the concrete one.
  std::string id;
  std::vector<std::unique_ptr<ORVIK_QDMI_Operation_impl_d>> operations;
  std::vector<ORVIK_QDMI_Operation> operation_handles;
  std::unordered_map<ORVIK_QDMI_Operation, std::vector<Locus>> operation_loci;
  std::unordered_map<ORVIK_QDMI_Operation, std::unordered_map<ORVIK_QDMI_Site, double>>
      operation_site_fidelities;
  std::unordered_map<ORVIK_QDMI_Operation, std::unordered_map<SitePair, double, SitePairHash>>
      operation_pair_fidelities;
  /// T1 and T2 per site index as this set gives them; a site keeps its earlier
  /// figure where the set has none.
  std::vector<std::optional<std::uint64_t>> t1;
  std::vector<std::optional<std::uint64_t>> t2;
};

// The switch swaps whole sets inside a noexcept function.
static_assert(std::is_nothrow_move_constructible_v<CalibrationSet> &&
                  std::is_nothrow_move_assignable_v<CalibrationSet>,
              "a calibration set must swap without throwing");

} // namespace orvik
