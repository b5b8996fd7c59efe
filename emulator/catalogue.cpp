/*
 * Builds two emulated quantum computers in memory, gives them random calibration figures and
 * renders both as JSON documents. The constructor lays out qubits and edges and draws a first
 * calibration set for each machine; recalibrate appends a further set and leaves the older ones to
 * be found by ID. IDs, figures and dropped pairs all draw from the one generator seeded from the
 * options, so with the same build they depend on the seed and on the order of calls. The document
 * functions only read, and the set passed to them should belong to the computer passed with it.
 */
#include "catalogue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace emulator {
namespace {

using nlohmann::json;

// Row letter, then column counted from 1: row 0, column 0 is A1 and row 1, column 2 is B3. Only
// rows 0 to 25 give letters.
std::string qubit_name(unsigned row, unsigned column) {
  return std::string(1, static_cast<char>('A' + row)) + std::to_string(column + 1);
}

// `scale` is the inverse of the step kept: with 1e6, 0.9981237 becomes 0.998124.
double rounded(double value, double scale) {
  return std::round(value * scale) / scale;
}

// Wraps each name in an array of its own, since a locus is a list of qubits even for one: A1 and
// A2 become [["A1"],["A2"]].
json one_qubit_loci(const std::vector<std::string> &qubits) {
  json loci = json::array();
  for (const auto &q : qubits) {
    loci.push_back(json::array({q}));
  }
  return loci;
}

json gate(const std::string &default_implementation, json implementations) {
  return {{"default_implementation", default_implementation},
          {"override_default_implementation", json::object()},
          {"implementations", std::move(implementations)}};
}

// The uncertainty is 1 % of the magnitude. Twelve decimals are enough for times kept to the
// nanosecond, where 1 % of the smallest step is 1e-11 s; a value of 0 gets 0.
json observation(const std::string &key, double value, const char *unit, bool invalid = false) {
  return {{"dut_field", key},
          {"value", value},
          {"unit", unit},
          {"invalid", invalid},
          {"uncertainty", rounded(std::abs(value) * 0.01, 1e12)}};
}

} // namespace

// The order of the pair does not matter: a locus stored as A1, B1 also answers for B1, A1. Pairs
// lost in a recalibration are no longer in this list and give false.
bool CalibrationSet::has_cz_locus(const std::string &a, const std::string &b) const {
  return std::any_of(cz_loci.begin(), cz_loci.end(), [&](const QubitPair &locus) {
    return (locus.first == a && locus.second == b) || (locus.first == b && locus.second == a);
  });
}

// Returns the names in index order and the edges between them. Zero qubits give two empty lists in
// each layout, as no loop body runs then, and a topology that is neither grid nor star starts out
// as a chain.
std::pair<std::vector<std::string>, std::vector<QubitPair>> build_topology(Topology topology,
                                                                           unsigned qubits) {
  std::vector<std::string> names;
  std::vector<QubitPair> edges;
  if (topology == Topology::grid) {
    // The smallest square that holds all qubits sets the width; the last row may stay short. Five
    // qubits give 3 columns: A1 A2 A3, then B1 B2.
    const auto columns = static_cast<unsigned>(std::ceil(std::sqrt(static_cast<double>(qubits))));
    for (unsigned i = 0; i < qubits; ++i) {
      names.push_back(qubit_name(i / columns, i % columns));
    }
    for (unsigned i = 0; i < qubits; ++i) {
      // The first test stops at the end of a row, the second at the end of a short last row. With
      // five qubits, A3 gets no right neighbour by the first and B2 none by the second.
      if ((i % columns) + 1 < columns && i + 1 < qubits) {
        edges.emplace_back(names[i], names[i + 1]);
      }
      // The qubit below is one row's width further on. Each qubit links only right and down, so no
      // edge appears twice.
      if (i + columns < qubits) {
        edges.emplace_back(names[i], names[i + columns]);
      }
    }
    return {names, edges};
  }
  for (unsigned i = 0; i < qubits; ++i) {
    names.push_back(qubit_name(0, i));
  }
  // The first qubit is the hub: five qubits give four edges, from A1 to each of A2 to A5.
  if (topology == Topology::star) {
    for (unsigned i = 1; i < qubits; ++i) {
      edges.emplace_back(names[0], names[i]);
    }
    return {names, edges};
  }
  // Written as i + 1 < qubits because qubits - 1 would wrap round to a huge unsigned value for
  // zero qubits.
  for (unsigned i = 0; i + 1 < qubits; ++i) {
    edges.emplace_back(names[i], names[i + 1]);
  }
  // Closes the chain, for five qubits with A5 to A1. With two qubits this would add the existing
  // edge again, reversed.
  if (topology == Topology::ring && qubits >= 3) {
    edges.emplace_back(names[qubits - 1], names[0]);
  }
  return {names, edges};
}

Catalogue::Catalogue(const Options &options) : rng_(options.seed) {
  QuantumComputer first;
  first.id = "8d2f4c1e-5b7a-4e39-9c61-0a3f2b7d9e15";
  first.alias = "lumen";
  std::tie(first.qubits, first.edges) = build_topology(options.topology, options.qubits);

  // A second, smaller machine, so that selecting by ID or alias matters.
  QuantumComputer second;
  second.id = "3b9e7a20-c4d1-4f6b-8a52-e17c9f0d3a64";
  second.alias = "quill";
  // Six qubits when the first machine has five, otherwise five, so the two machines never have the
  // same size.
  std::tie(second.qubits, second.edges) =
      build_topology(Topology::ring, options.qubits == 5 ? 6 : 5);
  // These two flags make the second machine differ in content: an extra gate with its own metric,
  // and a last qubit whose T2 is reported as invalid.
  second.has_prx_12 = true;
  second.last_qubit_lacks_t2 = true;

  computers_.push_back(std::move(first));
  computers_.push_back(std::move(second));
  // For each machine the ID is drawn before the figures. Changing this order, or adding a draw,
  // changes what a given seed yields from there on.
  for (auto &computer : computers_) {
    CalibrationSet set;
    set.id = new_id();
    set.qubits = computer.qubits;
    set.cz_loci = computer.edges;
    draw_figures(set);
    computer.calibration_sets.push_back(std::move(set));
  }
}

// Makes a random version 4 UUID from sixteen bytes of the shared generator, so IDs repeat with the
// seed.
std::string Catalogue::new_id() {
  // Draws unsigned values and narrows them afterwards, since the standard does not allow a
  // character type for this distribution.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char bytes[16];
  for (auto &b : bytes) {
    b = static_cast<unsigned char>(byte(rng_));
  }
  // The two fixed fields of such a UUID: the upper half of byte 6 is the version 4, and the top
  // bits of byte 8 are binary 10. For example a7 becomes 47, and c5 becomes 85.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string id;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      id.push_back('-');
    }
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    id.append(hex);
  }
  return id;
}

// Fills the figures for the qubits and loci the set holds at this moment, so both lists must be
// final before the call.
void Catalogue::draw_figures(CalibrationSet &set) {
  std::uniform_real_distribution<double> t1(35e-6, 75e-6);
  std::uniform_real_distribution<double> t2_share(0.4, 0.95);
  std::uniform_real_distribution<double> prx(0.9975, 0.9995);
  std::uniform_real_distribution<double> measure(0.94, 0.99);
  std::uniform_real_distribution<double> cz(0.96, 0.995);
  // The set may be a copy of an earlier one. Without clearing, a pair dropped since would keep its
  // old fidelity, and metrics_document, which walks cz_fidelity, would still report it as valid.
  set.t1_s.clear();
  set.t2_s.clear();
  set.prx_fidelity.clear();
  set.measure_fidelity.clear();
  set.cz_fidelity.clear();
  for (const auto &q : set.qubits) {
    const double t1_value = rounded(t1(rng_), 1e9);
    set.t1_s[q] = t1_value;
    // T2 is drawn as a share of this qubit's own T1 and so stays below it: a T1 of 50 us with a
    // share of 0.8 gives 40 us.
    set.t2_s[q] = rounded(t1_value * t2_share(rng_), 1e9);
    set.prx_fidelity[q] = rounded(prx(rng_), 1e6);
    set.measure_fidelity[q] = rounded(measure(rng_), 1e6);
  }
  for (const auto &locus : set.cz_loci) {
    set.cz_fidelity[locus] = rounded(cz(rng_), 1e6);
  }
}

// Matches the alias alone, unlike find, which accepts an ID too. The pointer leads to the
// catalogue's own entry, so changes through it last; nullptr means no match.
QuantumComputer *Catalogue::find_by_alias(const std::string &alias) {
  for (auto &computer : computers_) {
    if (computer.alias == alias) {
      return &computer;
    }
  }
  return nullptr;
}

QuantumComputer *Catalogue::find(const std::string &id_or_alias) {
  for (auto &computer : computers_) {
    if (computer.id == id_or_alias || computer.alias == id_or_alias) {
      return &computer;
    }
  }
  return nullptr;
}

// "default" names whichever set is current at the time of the call, so its answer can change after
// a recalibration, while a real ID keeps naming the same set. An unknown ID gives nullptr.
const CalibrationSet *Catalogue::find_set(const QuantumComputer &computer, const std::string &id) {
  if (id == "default") {
    return &computer.current();
  }
  for (const auto &set : computer.calibration_sets) {
    if (set.id == id) {
      return &set;
    }
  }
  return nullptr;
}

// Starts from a copy of the current set, so qubits, remaining loci and the list of earlier dropped
// pairs carry over. The computer's edges stay as they are.
const CalibrationSet &Catalogue::recalibrate(QuantumComputer &computer) {
  CalibrationSet next = computer.current();
  next.id = new_id();
  // The last pair is never dropped, so a machine that has CZ loci keeps at least one: five shrink
  // to one over four calls and then stay there.
  if (next.cz_loci.size() > 1) {
    std::uniform_int_distribution<std::size_t> pick(0, next.cz_loci.size() - 1);
    const auto dropped = next.cz_loci.begin() + static_cast<std::ptrdiff_t>(pick(rng_));
    // Recorded before the erase, which makes the iterator invalid.
    next.dropped_cz_loci.push_back(*dropped);
    next.cz_loci.erase(dropped);
  }
  // Comes after the erase, so that the dropped pair gets no new fidelity.
  draw_figures(next);
  computer.calibration_sets.push_back(std::move(next));
  return computer.current();
}

json Catalogue::computers_document() const {
  json list = json::array();
  for (const auto &computer : computers_) {
    list.push_back({{"id", computer.id},
                    {"alias", computer.alias},
                    {"display_name", "Emulated " + computer.alias},
                    {"qubit_count", computer.qubits.size()},
                    {"status", "online"}});
  }
  return {{"quantum_computers", list}};
}

// Connectivity comes from the machine's edges, not from a calibration set, so a pair dropped by a
// recalibration still appears here.
json Catalogue::static_architecture_document(const QuantumComputer &computer) {
  json connectivity = json::array();
  for (const auto &[a, b] : computer.edges) {
    connectivity.push_back(json::array({a, b}));
  }
  return json::array({{{"dut_label", computer.alias + "-chip"},
                       {"qubits", computer.qubits},
                       {"computational_resonators", json::array()},
                       {"connectivity", connectivity}}});
}

// Describes what the given set can run: loci come from the set, and only the extra prx_12 gate
// depends on the computer.
json Catalogue::dynamic_architecture_document(const QuantumComputer &computer,
                                              const CalibrationSet &set) {
  json cz_loci = json::array();
  json cz_alternative_loci = json::array();
  for (std::size_t i = 0; i < set.cz_loci.size(); ++i) {
    const auto &[a, b] = set.cz_loci[i];
    cz_loci.push_back(json::array({a, b}));
    // The alternative implementation covers every other pair, so loci differ between
    // implementations of one gate: of five pairs it gets those at 0, 2 and 4.
    if (i % 2 == 0) {
      cz_alternative_loci.push_back(json::array({a, b}));
    }
  }
  const json single = one_qubit_loci(set.qubits);
  json gates = {
      {"prx", gate(prx_implementation, {{prx_implementation, {{"loci", single}}},
                                        {prx_alternative, {{"loci", single}}}})},
      {"cz", gate(cz_implementation, {{cz_implementation, {{"loci", cz_loci}}},
                                      {cz_alternative, {{"loci", cz_alternative_loci}}}})},
      {"measure", gate(measure_implementation, {{measure_implementation, {{"loci", single}}}})},
      {"cc_prx", gate("prx_composite", {{"prx_composite", {{"loci", single}}}})},
      {"reset_wait", gate("reset_wait", {{"reset_wait", {{"loci", single}}}})},
      {"measure_fidelity",
       gate(measure_implementation, {{measure_implementation, {{"loci", single}}}})},
  };
  if (computer.has_prx_12) {
    gates["prx_12"] = gate(prx_implementation, {{prx_implementation, {{"loci", single}}}});
  }
  return {{"calibration_set_id", set.id},
          {"qubits", set.qubits},
          {"computational_resonators", json::array()},
          {"gates", gates}};
}

// Lists the set's figures under dotted field names. The lookups use at(), which throws
// std::out_of_range for a qubit without a figure, so draw_figures must have run on the set.
json Catalogue::metrics_document(const QuantumComputer &computer, const CalibrationSet &set) {
  json observations = json::array();
  // back() on an empty list is undefined, hence the check.
  const std::string last_qubit = set.qubits.empty() ? std::string() : set.qubits.back();
  for (const auto &q : set.qubits) {
    const std::string model = "characterization.model." + q;
    observations.push_back(observation(model + ".t1_time", set.t1_s.at(q), "s"));
    // The entry is still present but marked invalid with a value of 0, so a reader has to look at
    // the flag and not only at the name.
    if (computer.last_qubit_lacks_t2 && q == last_qubit) {
      observations.push_back(observation(model + ".t2_time", 0.0, "s", true));
    } else {
      observations.push_back(observation(model + ".t2_time", set.t2_s.at(q), "s"));
    }
    observations.push_back(observation(model + ".readout_frequency", 5.9e9, "Hz"));
    const std::string ssro = std::string("metrics.ssro.measure.") + measure_implementation + ".";
    observations.push_back(observation(ssro + q + ".fidelity", set.measure_fidelity.at(q), ""));
    // The complement of the readout fidelity: 0.97 gives an error of 0.03.
    observations.push_back(
        observation(ssro + q + ".error_1_to_0", 1.0 - set.measure_fidelity.at(q), ""));
    const std::string rb = "metrics.rb.prx.";
    observations.push_back(observation(rb + prx_implementation + "." + q + ".fidelity:par=d2",
                                       set.prx_fidelity.at(q), ""));
    // Same shape under another implementation or another suffix: not the figure a client wants.
    observations.push_back(observation(rb + prx_alternative + "." + q + ".fidelity:par=d2",
                                       set.prx_fidelity.at(q) - 0.002, ""));
    observations.push_back(observation(rb + prx_implementation + "." + q + ".fidelity",
                                       set.prx_fidelity.at(q) - 0.001, ""));
    if (computer.has_prx_12) {
      observations.push_back(observation(std::string("metrics.rb.prx_12.") + prx_implementation +
                                             "." + q + ".fidelity:par=d2",
                                         0.99, ""));
    }
  }
  // The pair is named in the order in which the locus is stored, so A1 and B1 give A1__B1 and not
  // the reverse.
  for (const auto &[locus, fidelity] : set.cz_fidelity) {
    const std::string pair = locus.first + "__" + locus.second;
    observations.push_back(observation(std::string("metrics.irb.cz.") + cz_implementation + "." +
                                           pair + ".fidelity:par=d2",
                                       fidelity, ""));
    observations.push_back(observation(std::string("metrics.irb.cz.") + cz_alternative + "." +
                                           pair + ".fidelity:par=d2",
                                       fidelity - 0.01, ""));
  }
  // Pairs dropped by this or an earlier recalibration stay in the list, but as invalid entries.
  for (const auto &[a, b] : set.dropped_cz_loci) {
    observations.push_back(observation(std::string("metrics.irb.cz.") + cz_implementation + "." +
                                           a + "__" + b + ".fidelity:par=d2",
                                       0.5, "", true));
  }
  if (!set.qubits.empty()) {
    // A failed re-measurement filed after the good one; it must not replace it.
    const std::string &q = set.qubits.front();
    // One second is far above the 35 to 75 us that draw_figures gives, so a reader that wrongly
    // takes this entry shows it at once.
    observations.push_back(observation("characterization.model." + q + ".t1_time", 1.0, "s", true));
  }
  return {{"calibration_set_id", set.id}, {"observations", observations}};
}

} // namespace emulator
