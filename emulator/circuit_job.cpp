/*
 * Checks a submitted job document and later runs its circuits on a simulated register.
 * parse_circuit_job looks at structure only and throws BadRequest, while run_circuit_job finds the
 * calibration set and then takes the circuits one by one. Each is compiled into a gate list, the
 * gates are applied to a fresh StateVector, and the shots are sampled from the final state. A
 * fault found during compilation travels as CannotRun and ends in the outcome's error fields. The
 * results hold whole basis states plus a key-to-bit table, from which measurements_text and counts
 * read single bits when asked.
 */
#include "circuit_job.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "state_vector.hpp"

namespace emulator {
namespace {

using nlohmann::json;

// Converts the document's angles, given in full turns, to radians: 0.25 becomes pi/2.
constexpr double turn = 2.0 * 3.14159265358979323846;

/// A circuit that cannot run; becomes the job's failure.
class CannotRun : public std::runtime_error {
public:
  CannotRun(std::string code, const std::string &message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string &code() const { return code_; }

private:
  std::string code_;
};

// An absent key is accepted, but a present null or number is refused like an unknown word. The
// value is only checked and not stored in the request, so these options do not change how a job
// runs.
void require_word(const json &document, const char *key,
                  std::initializer_list<const char *> words) {
  if (!document.contains(key)) {
    return;
  }
  const auto &value = document.at(key);
  // The type test must come first: get<std::string>() throws the JSON library's own error on a
  // non-string, which would replace the BadRequest.
  if (!value.is_string() || std::none_of(words.begin(), words.end(), [&](const char *word) {
        return value.get<std::string>() == word;
      })) {
    throw BadRequest("invalid_option", std::string("\"") + key + "\" has an unsupported value");
  }
}

// One compiled instruction. Only prx fills angle and phase, both in radians; only measure fills
// keys, where keys[k] belongs to qubits[k].
struct Gate {
  enum class Kind { prx, cz, measure };
  Kind kind;
  std::vector<std::size_t> qubits; // indices into the simulated register
  double angle = 0.0;
  double phase = 0.0;
  std::vector<std::string> keys; // one per measured qubit
};

// A lone qubit keeps the plain key, several get a suffix as wide as the largest index. With count
// 12 that index is 11, so the width is 2 and index 3 of "m" gives "m_03"; unpadded, "m_10" would
// sort before "m_2". The padding length cannot go below zero as long as index is less than count.
std::string key_for(const std::string &key, std::size_t index, std::size_t count) {
  if (count == 1) {
    return key;
  }
  // Zero-padded so that byte order is qubit order.
  const std::size_t width = std::to_string(count - 1).size();
  std::string number = std::to_string(index);
  number.insert(0, width - number.size(), '0');
  return key + "_" + number;
}

// Turns one circuit into gates. The register, the measured qubits and the used keys build up
// during compile, so every circuit needs its own compiler. The request, computer and calibration
// set are held by reference and must outlive it.
class CircuitCompiler {
public:
  CircuitCompiler(const CircuitJobRequest &request, const QuantumComputer &computer,
                  const CalibrationSet &set, std::size_t circuit_index)
      : request_(request), computer_(computer), set_(set),
        where_("circuit " + std::to_string(circuit_index)) {}

  // Works through the instructions in order and throws at the first fault. Names pass through
  // three forms: as written, physical after the mapping, then register index. All locus checks use
  // the physical form.
  std::vector<Gate> compile(const json &circuit) {
    if (!circuit.is_object()) {
      throw CannotRun("unsupported_program",
                      where_ + " is a JSON " + std::string(circuit.type_name()) +
                          "; this service runs only circuit objects with \"instructions\"");
    }
    const auto instructions = circuit.find("instructions");
    if (instructions == circuit.end() || !instructions->is_array()) {
      throw CannotRun("invalid_circuit", where_ + " has no \"instructions\" array");
    }
    std::vector<Gate> gates;
    for (std::size_t i = 0; i < instructions->size(); ++i) {
      const std::string at = where_ + ", instruction " + std::to_string(i);
      const json &instruction = (*instructions)[i];
      if (!instruction.is_object() || !instruction.contains("name") ||
          !instruction.at("name").is_string()) {
        throw CannotRun("invalid_instruction", at + " needs a string \"name\"");
      }
      const std::string name = instruction.at("name").get<std::string>();
      // Resolved before the gate name is examined, so even a barrier needs a valid "qubits" array.
      const std::vector<std::string> qubits = physical_qubits(instruction, at);
      // A missing "args" counts as an empty object, which suits cz; an explicit null is refused by
      // the next check.
      const json args = instruction.value("args", json::object());
      if (!args.is_object()) {
        throw CannotRun("invalid_instruction", at + ": \"args\" must be an object");
      }
      // A barrier yields no gate and takes no register slot. Because it is skipped before the
      // check below, it may name a qubit that was already measured.
      if (name == "barrier") {
        continue;
      }
      // This rule is what allows run_circuit_job to put off all sampling until the last gate has
      // been applied.
      for (const auto &q : qubits) {
        if (measured_.count(q) != 0) {
          throw CannotRun("invalid_circuit",
                          at + ": qubit " + q + " is used after it was measured");
        }
      }
      Gate gate{};
      if (name == "prx") {
        if (qubits.size() != 1) {
          throw CannotRun("invalid_locus", at + ": prx acts on exactly one qubit");
        }
        if (std::find(set_.qubits.begin(), set_.qubits.end(), qubits[0]) == set_.qubits.end()) {
          throw CannotRun("invalid_locus", at + ": prx is not calibrated on " + qubits[0]);
        }
        gate.kind = Gate::Kind::prx;
        gate.angle = number_arg(args, "angle_t", at) * turn;
        gate.phase = number_arg(args, "phase_t", at) * turn;
      } else if (name == "cz") {
        // The names are compared after mapping, so two logical names that lead to one physical
        // qubit are refused as well.
        if (qubits.size() != 2 || qubits[0] == qubits[1]) {
          throw CannotRun("invalid_locus", at + ": cz acts on two different qubits");
        }
        if (!set_.has_cz_locus(qubits[0], qubits[1])) {
          throw CannotRun("invalid_locus", at + ": cz is not calibrated on " + qubits[0] + ", " +
                                               qubits[1] + " in calibration set " + set_.id);
        }
        gate.kind = Gate::Kind::cz;
      } else if (name == "measure") {
        if (qubits.empty()) {
          throw CannotRun("invalid_locus", at + ": measure needs at least one qubit");
        }
        const auto key = args.find("key");
        if (key == args.end() || !key->is_string() || key->get<std::string>().empty()) {
          throw CannotRun("invalid_instruction", at + ": measure needs a non-empty \"key\"");
        }
        gate.kind = Gate::Kind::measure;
        for (std::size_t k = 0; k < qubits.size(); ++k) {
          const std::string full_key = key_for(key->get<std::string>(), k, qubits.size());
          // Uniqueness is tested on the suffixed key. Measuring two qubits under "m" takes "m_0"
          // and "m_1", so a later single-qubit measure with key "m_1" is refused.
          if (!keys_.insert(full_key).second) {
            throw CannotRun("invalid_circuit",
                            at + ": measurement key " + full_key + " is used twice");
          }
          // The loop above sees only qubits measured by earlier instructions; this insertion
          // catches a qubit listed twice within the same measure.
          if (!measured_.insert(qubits[k]).second) {
            throw CannotRun("invalid_circuit", at + ": qubit " + qubits[k] + " is measured twice");
          }
          gate.keys.push_back(full_key);
        }
      } else {
        throw CannotRun("unsupported_gate", at + ": gate \"" + name + "\" is not supported");
      }
      // Slots are handed out on first use, so the simulation covers only the qubits a circuit
      // touches. If B3 is used first and A1 next, B3 becomes index 0 and A1 index 1, whatever
      // their place on the computer.
      for (const auto &q : qubits) {
        gate.qubits.push_back(register_index(q, at));
      }
      gates.push_back(std::move(gate));
    }
    // Without a key there would be nothing to report. Passing this check also means that the
    // register holds at least one qubit.
    if (keys_.empty()) {
      throw CannotRun("invalid_circuit", where_ + " has no measure instruction");
    }
    return gates;
  }

  // Final only after compile has returned, since the register grows while instructions are read.
  std::size_t register_size() const { return register_.size(); }

private:
  // Keeps the order and any repeats of the instruction's list; the callers' checks on count and
  // duplicates rely on that.
  std::vector<std::string> physical_qubits(const json &instruction, const std::string &at) const {
    const auto qubits = instruction.find("qubits");
    if (qubits == instruction.end() || !qubits->is_array()) {
      throw CannotRun("invalid_instruction", at + " needs a \"qubits\" array");
    }
    std::vector<std::string> names;
    for (const auto &q : *qubits) {
      if (!q.is_string()) {
        throw CannotRun("invalid_instruction", at + ": qubit names must be strings");
      }
      std::string name = q.get<std::string>();
      // Once a mapping is given, every name must be in it, even one that is already physical. An
      // empty mapping array still counts as given and so refuses every qubit.
      if (request_.qubit_mapping) {
        const auto mapped = request_.qubit_mapping->find(name);
        if (mapped == request_.qubit_mapping->end()) {
          throw CannotRun("invalid_qubit", at + ": qubit " + name + " is not in qubit_mapping");
        }
        name = mapped->second;
      }
      // Tests the name after mapping, so a wrong physical name in the mapping shows up only when a
      // circuit uses that entry.
      if (std::find(computer_.qubits.begin(), computer_.qubits.end(), name) ==
          computer_.qubits.end()) {
        throw CannotRun("invalid_qubit",
                        at + ": " + computer_.alias + " has no qubit named " + name);
      }
      names.push_back(std::move(name));
    }
    return names;
  }

  // Whole numbers are accepted too. The finiteness test keeps infinities and NaN out of the gate
  // angles, where they would spoil the amplitudes.
  static double number_arg(const json &args, const char *key, const std::string &at) {
    const auto value = args.find(key);
    if (value == args.end() || !value->is_number() || !std::isfinite(value->get<double>())) {
      throw CannotRun("invalid_instruction",
                      at + ": prx needs a finite number \"" + std::string(key) + "\" (turns)");
    }
    return value->get<double>();
  }

  std::size_t register_index(const std::string &qubit, const std::string &at) {
    const auto found = std::find(register_.begin(), register_.end(), qubit);
    if (found != register_.end()) {
      return static_cast<std::size_t>(found - register_.begin());
    }
    // Reached only for a qubit not seen before, so a circuit that is already at the limit can go
    // on using its own qubits.
    if (register_.size() == StateVector::max_qubits) {
      throw CannotRun("too_many_qubits", at + ": at most " +
                                             std::to_string(StateVector::max_qubits) +
                                             " qubits can be used in one circuit");
    }
    register_.push_back(qubit);
    return register_.size() - 1;
  }

  const CircuitJobRequest &request_;
  const QuantumComputer &computer_;
  const CalibrationSet &set_;
  std::string where_;
  // Physical names in order of first use; the position is the index. Append only: gates already
  // emitted carry these indices, so reordering or removing an entry would redirect them.
  std::vector<std::string> register_;
  std::set<std::string> measured_;
  std::set<std::string> keys_;
};

} // namespace

std::string CircuitOutcome::measurements_text() const {
  // Written directly: a document tree of a 40 MB artifact takes seconds to build.
  std::size_t size = 2;
  for (const auto &circuit : circuits) {
    // Each shot takes four bytes, "[0]" and a comma, and the 8 covers a short key with its
    // punctuation. One circuit with key "m" and two shots reserves 2 + 3 + 16 = 21 bytes for 17
    // written. A longer key can exceed the estimate, which costs a reallocation but not
    // correctness.
    size += 3 + circuit.keys.size() * (8 + 4 * circuit.outcomes.size());
  }
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t c = 0; c < circuits.size(); ++c) {
    text += c == 0 ? "{" : ",{";
    const CircuitResult &circuit = circuits[c];
    for (std::size_t k = 0; k < circuit.keys.size(); ++k) {
      const auto &[key, bit] = circuit.keys[k];
      if (k > 0) {
        text += ',';
      }
      // Dumping the key through the JSON library adds the quotes and escapes special characters,
      // since keys are free text from the job.
      text += json(key).dump();
      text += ":[";
      for (std::size_t s = 0; s < circuit.outcomes.size(); ++s) {
        text += s == 0 ? "[" : ",[";
        // Shifts the key's bit to the lowest place: for state 5 (binary 101), bit 2 gives '1' and
        // bit 1 gives '0'.
        text += ((circuit.outcomes[s] >> bit) & 1U) != 0 ? '1' : '0';
        text += ']';
      }
      text += ']';
    }
    text += '}';
  }
  text += ']';
  return text;
}

// Builds one bitstring per shot and tallies it. With key "a" on bit 1 and "b" on bit 0, state 2
// counts as "10". Bitstrings that never occurred are left out rather than listed as zero.
json CircuitOutcome::counts() const {
  json artifact = json::array();
  for (std::size_t c = 0; c < circuits.size(); ++c) {
    std::map<std::string, std::uint64_t> histogram;
    for (const auto state : circuits[c].outcomes) {
      std::string bits;
      for (const auto &[key, bit] : circuits[c].keys) {
        bits.push_back(((state >> bit) & 1U) != 0 ? '1' : '0');
      }
      ++histogram[bits];
    }
    artifact.push_back({{"circuit_index", c}, {"counts", histogram}});
  }
  return artifact;
}

// Reports the first fault only. The elements of "circuits" and the existence of the calibration
// set are not examined here; problems there surface in run_circuit_job as a failed job, not as a
// refused request.
CircuitJobRequest parse_circuit_job(const json &document) {
  if (!document.is_object()) {
    throw BadRequest("invalid_request", "the job document must be a JSON object");
  }
  CircuitJobRequest request;
  const auto circuits = document.find("circuits");
  if (circuits == document.end() || !circuits->is_array() || circuits->empty()) {
    throw BadRequest("invalid_request", "\"circuits\" must be a non-empty array");
  }
  request.circuits = *circuits;
  const auto shots = document.find("shots");
  // The JSON parser stores non-negative integers as unsigned, so 0 and 10 pass while -1, 1.0 and
  // "10" do not. A document built in code from a signed int would be refused too.
  if (shots == document.end() || !shots->is_number_unsigned()) {
    throw BadRequest("invalid_shots", "\"shots\" must be a non-negative whole number");
  }
  request.shots = shots->get<std::uint64_t>();
  // Outcomes take eight bytes per shot, so this cap holds them to 800,000 bytes per circuit.
  if (request.shots > max_shots) {
    throw BadRequest("invalid_shots", "\"shots\" must be at most " + std::to_string(max_shots));
  }
  const auto calibration = document.find("calibration_set_id");
  if (calibration == document.end() || !calibration->is_string() ||
      calibration->get<std::string>().empty()) {
    throw BadRequest("invalid_request", "\"calibration_set_id\" must be a non-empty string");
  }
  request.calibration_set_id = calibration->get<std::string>();
  require_word(document, "heralding_mode", {"none", "zeros"});
  require_word(document, "move_validation_mode", {"strict", "allow_prx", "none"});
  require_word(document, "move_gate_frame_tracking_mode",
               {"full", "no_detuning_correction", "none"});
  require_word(document, "dd_mode", {"disabled", "enabled"});
  if (const auto mapping = document.find("qubit_mapping"); mapping != document.end()) {
    if (!mapping->is_array()) {
      throw BadRequest("invalid_qubit_mapping", "\"qubit_mapping\" must be an array");
    }
    std::map<std::string, std::string> pairs;
    for (const auto &entry : *mapping) {
      if (!entry.is_object() || !entry.contains("logical_name") ||
          !entry.contains("physical_name") || !entry.at("logical_name").is_string() ||
          !entry.at("physical_name").is_string()) {
        throw BadRequest("invalid_qubit_mapping",
                         "each qubit_mapping entry needs string \"logical_name\" and "
                         "\"physical_name\"");
      }
      // A logical name that appears twice keeps its last physical name.
      pairs[entry.at("logical_name").get<std::string>()] =
          entry.at("physical_name").get<std::string>();
    }
    request.qubit_mapping = std::move(pairs);
  }
  return request;
}

// Returns either ok with one result per circuit, in request order, or an error with no results.
// Only CannotRun is turned into an error outcome; other exceptions reach the caller.
CircuitOutcome run_circuit_job(const CircuitJobRequest &request, const QuantumComputer &computer,
                               std::uint64_t seed) {
  CircuitOutcome outcome;
  const CalibrationSet *set = Catalogue::find_set(computer, request.calibration_set_id);
  if (set == nullptr) {
    outcome.error_code = "unknown_calibration_set";
    outcome.error_message =
        "calibration set " + request.calibration_set_id + " does not exist for " + computer.alias;
    return outcome;
  }
  // One generator serves the whole job, so two identical circuits draw from different parts of its
  // sequence, and a circuit's shots depend on those before it.
  std::mt19937_64 rng(seed);
  try {
    // Circuits are compiled and simulated in turn, so a fault in a later one is found only after
    // the earlier ones have run.
    for (std::size_t c = 0; c < request.circuits.size(); ++c) {
      CircuitCompiler compiler(request, computer, *set, c);
      const std::vector<Gate> gates = compiler.compile(request.circuits[c]);
      StateVector state(compiler.register_size());
      // Measured qubits are never touched again, so sampling them all at the end is exact.
      std::map<std::string, std::size_t> measured; // key → register index, in byte order
      for (const auto &gate : gates) {
        switch (gate.kind) {
        case Gate::Kind::prx:
          state.prx(gate.qubits[0], gate.angle, gate.phase);
          break;
        case Gate::Kind::cz:
          state.cz(gate.qubits[0], gate.qubits[1]);
          break;
        case Gate::Kind::measure:
          for (std::size_t k = 0; k < gate.keys.size(); ++k) {
            // Cannot overwrite an entry, because the compiler has refused repeated keys within a
            // circuit.
            measured[gate.keys[k]] = gate.qubits[k];
          }
          break;
        }
      }
      CircuitResult result;
      result.keys.assign(measured.begin(), measured.end());
      result.outcomes = state.sample(static_cast<std::size_t>(request.shots), rng);
      outcome.circuits.push_back(std::move(result));
    }
  } catch (const CannotRun &error) {
    outcome.error_code = error.code();
    outcome.error_message = error.what();
    // Drops the circuits that finished before the fault, so a failed job carries no partial
    // results.
    outcome.circuits.clear();
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

} // namespace emulator
