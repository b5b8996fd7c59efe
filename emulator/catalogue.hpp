// The quantum computers the emulator offers: topology, calibration sets and their figures.
#pragma once

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.hpp"

namespace emulator {

using QubitPair = std::pair<std::string, std::string>;

/// One calibration of a computer: which loci work and how well.
struct CalibrationSet {
  std::string id;
  std::vector<std::string> qubits; ///< loci of the one-qubit gates
  std::vector<QubitPair> cz_loci;
  std::vector<QubitPair> dropped_cz_loci; ///< edges no longer calibrated for "cz"
  std::map<std::string, double> t1_s, t2_s;
  std::map<std::string, double> prx_fidelity, measure_fidelity;
  std::map<QubitPair, double> cz_fidelity;

  bool has_cz_locus(const std::string &a, const std::string &b) const;
};

/// One quantum computer with its calibration history; the last set is the "default".
struct QuantumComputer {
  std::string id;
  std::string alias;
  std::vector<std::string> qubits;
  std::vector<QubitPair> edges;
  bool has_prx_12 = false;
  bool last_qubit_lacks_t2 = false; ///< one qubit reports only an invalid T2 observation
  std::vector<CalibrationSet> calibration_sets;

  const CalibrationSet &current() const { return calibration_sets.back(); }
};

/// Qubit names and coupling edges for a topology; names are row letter plus column number.
std::pair<std::vector<std::string>, std::vector<QubitPair>> build_topology(Topology topology,
                                                                           unsigned qubits);

/// All computers and their calibration sets. Not thread-safe: the caller serialises access.
class Catalogue {
public:
  explicit Catalogue(const Options &options);

  const std::vector<QuantumComputer> &computers() const { return computers_; }

  /// By alias; null when unknown.
  QuantumComputer *find_by_alias(const std::string &alias);
  /// By ID or alias; null when unknown.
  QuantumComputer *find(const std::string &id_or_alias);
  /// "default" names the current set; null when the computer has no such set.
  static const CalibrationSet *find_set(const QuantumComputer &computer, const std::string &id);

  /// Creates a new calibration set from the current one (fresh figures, one "cz" locus
  /// dropped while more than one remains) and makes it the default.
  const CalibrationSet &recalibrate(QuantumComputer &computer);

  /// A random version-4 style identifier drawn from the seeded generator.
  std::string new_id();

  nlohmann::json computers_document() const;
  static nlohmann::json static_architecture_document(const QuantumComputer &computer);
  static nlohmann::json dynamic_architecture_document(const QuantumComputer &computer,
                                                      const CalibrationSet &set);
  static nlohmann::json metrics_document(const QuantumComputer &computer,
                                         const CalibrationSet &set);

private:
  void draw_figures(CalibrationSet &set);

  std::mt19937_64 rng_;
  std::vector<QuantumComputer> computers_;
};

/// Implementation names the emulator files figures under.
inline constexpr const char *prx_implementation = "shaped_pulse";
inline constexpr const char *prx_alternative = "square_pulse";
inline constexpr const char *cz_implementation = "adiabatic";
inline constexpr const char *cz_alternative = "fast_flux";
inline constexpr const char *measure_implementation = "dispersive";

} // namespace emulator
