// Circuit job documents: structural checks at submission, then execution on the simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue.hpp"

namespace emulator {

/// A request the service refuses outright (answered with 400 and the error envelope).
class BadRequest : public std::runtime_error {
public:
  BadRequest(std::string code, const std::string &message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string &code() const { return code_; }

private:
  std::string code_;
};

/// The members of a circuit job document the emulator uses.
struct CircuitJobRequest {
  nlohmann::json circuits; ///< array, at least one element
  std::uint64_t shots = 0;
  std::string calibration_set_id;
  std::optional<std::map<std::string, std::string>> qubit_mapping; ///< logical → physical
};

/// Most shots one job may ask for.
inline constexpr std::uint64_t max_shots = 100000;

/// Checks the job document's structure; throws BadRequest.
CircuitJobRequest parse_circuit_job(const nlohmann::json &document);

/// The sampled shots of one circuit, kept compact; the artifacts are built when asked for.
struct CircuitResult {
  std::vector<std::pair<std::string, std::size_t>> keys; ///< key → register bit, in byte order
  std::vector<std::uint64_t> outcomes;                   ///< one basis state per shot
};

/// Result of running a job: either its shots, or why it cannot run.
struct CircuitOutcome {
  bool ok = false;
  std::string error_code;
  std::string error_message;
  std::vector<CircuitResult> circuits;

  /// [{key: [[bit], ...]}], one object per circuit, keys in byte order, serialised.
  std::string measurements_text() const;
  /// [{"counts": {bitstring: n}}], one per circuit; bits in key order, first key leftmost.
  nlohmann::json counts() const;
};

/// Validates every circuit against the computer and calibration set and samples the shots.
CircuitOutcome run_circuit_job(const CircuitJobRequest &request, const QuantumComputer &computer,
                               std::uint64_t seed);

} // namespace emulator
