// Command line of the service emulator.
#pragma once

#include <cstdint>
#include <string>

#include "faults.hpp"

namespace emulator {

/// Shape of the first quantum computer's coupling graph.
enum class Topology { grid, line, ring, star };

/// Everything the command line can set.
struct Options {
  int port = 0;
  std::uint64_t seed = 1;
  Topology topology = Topology::grid;
  unsigned qubits = 9;
  unsigned step_ms = 200;
  bool advance_per_poll = false;
  std::string token;
  bool calibration_enabled = true;
  FaultSettings faults;
  bool tls = false;
  bool compression = true; ///< false: every answer goes out uncompressed
  unsigned exit_after_s = 0;
  bool quiet = false;
};

/// Outcome of parsing: options, a request for help, or an error text.
struct ParseResult {
  Options options;
  bool help = false;
  std::string error;
};

/// Parses argv; the token may also come from ORVIK_EMULATOR_TOKEN (kept out of `ps`).
ParseResult parse_command_line(int argc, const char *const *argv);

/// The --help text.
std::string usage_text(const std::string &program);

const char *topology_name(Topology topology);

} // namespace emulator
