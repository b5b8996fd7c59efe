/*
 * Turns the command line into an Options value, an error text or a request for help.
 * parse_command_line walks the arguments once and hands each value to a small parser that checks
 * form and range and throws std::invalid_argument with a message naming the flag. The walk catches
 * that exception and returns its message in the result, so bad input does not reach the caller as
 * an exception. The token from the environment is looked up last, once all flags are known.
 */
#include "options.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace emulator {
namespace {

// The help text states this limit in words, so both have to change together.
constexpr unsigned max_qubits = 64;

// Reads a decimal number from 0 to max; callers pick max so that their cast to a narrower type
// loses nothing.
unsigned long long parse_unsigned(const std::string &flag, const std::string &text,
                                  unsigned long long max) {
  // Needed ahead of stoull, which by itself would skip leading spaces, accept a minus sign by
  // wrapping the value, and stop quietly at the x in "12x".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument(flag + " expects a whole number, got '" + text + "'");
  }
  unsigned long long value = 0;
  try {
    value = std::stoull(text);
  } catch (const std::exception &) {
    // Digits alone can still exceed 64 bits. stoull then throws std::out_of_range, which the
    // handler in parse_command_line would not catch, so it is turned into invalid_argument here.
    throw std::invalid_argument(flag + " value out of range: " + text);
  }
  if (value > max) {
    throw std::invalid_argument(flag + " must be at most " + std::to_string(max));
  }
  return value;
}

/// A probability written as a plain decimal: "0", "0.05", "1".
double parse_probability(const std::string &flag, const std::string &text) {
  // One digit at least, one point at most and nothing else: ".5" and "1." pass, while ".", "-0.1",
  // "1e-3" and "0.1.2" are refused.
  const auto digits = text.find_first_of("0123456789");
  if (digits == std::string::npos || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.')) {
    throw std::invalid_argument(flag + " expects a number from 0 to 1, got '" + text + "'");
  }
  const double value = std::strtod(text.c_str(), nullptr);
  // Only the upper bound needs a test, as no minus sign gets this far.
  if (value > 1) {
    throw std::invalid_argument(flag + " must be from 0 to 1, got '" + text + "'");
  }
  return value;
}

// The cap of one million equals the one Faults::update sets on the same counters, so a count
// accepted at start is also accepted at run time.
unsigned parse_count(const std::string &flag, const std::string &text) {
  return static_cast<unsigned>(parse_unsigned(flag, text, 1000000));
}

// The match is exact and case-sensitive: "Grid" is refused.
Topology parse_topology(const std::string &text) {
  if (text == "grid") {
    return Topology::grid;
  }
  if (text == "line") {
    return Topology::line;
  }
  if (text == "ring") {
    return Topology::ring;
  }
  if (text == "star") {
    return Topology::star;
  }
  throw std::invalid_argument("--topology must be grid, line, ring or star, got '" + text + "'");
}

} // namespace

// The reverse of parse_topology; a new topology needs a line in both. The returned literals live
// as long as the program and must not be freed.
const char *topology_name(Topology topology) {
  switch (topology) {
  case Topology::grid:
    return "grid";
  case Topology::line:
    return "line";
  case Topology::ring:
    return "ring";
  case Topology::star:
    return "star";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled above.
  return "grid";
}

// The defaults and ranges in this text are typed by hand, not taken from Options or the parsers,
// so a change there has to be repeated here.
std::string usage_text(const std::string &program) {
  return "Usage: " + program + R"( [options]

A local stand-in for the quantum-computer service, listening on 127.0.0.1.
Prints its base URL (http://127.0.0.1:PORT) as the first line on stdout; with --tls the
URL starts with https:// and a second line "ca: PATH" names the certificate to trust
(for example through ORVIK_CA_BUNDLE).

Service:
  --port N              TCP port; 0 picks a free one (default 0)
  --seed N              seed for calibration figures, IDs and shot sampling (default 1)
  --topology KIND       first computer's coupling graph: grid, line, ring, star (default grid)
  --qubits N            first computer's qubit count, 1 to 64 (default 9)
  --step-ms MS          time a job spends in each state; 0 finishes at once (default 200)
  --advance-per-poll    move a job one state further per status request instead of by time
  --token TOKEN         require "Authorization: Bearer TOKEN" (or set ORVIK_EMULATOR_TOKEN)
  --no-calibration      start with the calibration service switched off
  --tls                 serve HTTPS with a self-signed certificate made at start
  --no-compression      never compress an answer, whatever the request accepts

Faults (also switchable at run time through POST /_emulator/faults):
  --fault-429 N         answer the next N requests with 429 Too Many Requests
  --fault-5xx N[:CODE]  answer the next N requests with CODE (default 503)
  --fault-drop N        drop the connection of the next N requests
  --slow-ms MS          delay every answer by MS milliseconds
  --stall-ms MS         never answer: hold every request MS milliseconds, then close
  --drip N              send the next N answers one byte a second
  --fault-path TEXT     apply the faults only to request paths containing TEXT
  --fault-rate P        fail each GET with probability P (0 to 1) with a random transient
                        fault: a 503 (half of them with Retry-After: 1), the connection
                        closed without an answer, or the body cut off halfway
  --fault-seed S        seed of the random faults (default 1)

Process:
  --exit-after SEC      stop by itself after SEC seconds; 0 never (default 0)
  --quiet               no request log on stderr
  --help                show this text
)";
}

// Flags are applied from left to right, so the last of a repeated flag wins: "--port 80 --port 81"
// gives 81. Parsing ends at the first error, with the options before it already stored; check
// error before using them.
ParseResult parse_command_line(int argc, const char *const *argv) {
  ParseResult result;
  Options &options = result.options;
  bool token_given = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      // Moves i on to the argument it returns, so a branch must call it once at most. Whatever
      // comes next is taken, even another flag: "--token --quiet" makes "--quiet" the token.
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          throw std::invalid_argument(flag + " needs a value");
        }
        return argv[++i];
      };
      if (flag == "--help" || flag == "-h") {
        // Parsing goes on after this, so help and error can both be set; main looks at help first.
        result.help = true;
      } else if (flag == "--port") {
        options.port = static_cast<int>(parse_unsigned(flag, value(), 65535));
      } else if (flag == "--seed") {
        // With the largest 64-bit value as limit, only the overflow check inside parse_unsigned
        // can refuse a string of digits.
        options.seed = parse_unsigned(flag, value(), std::numeric_limits<std::uint64_t>::max());
      } else if (flag == "--topology") {
        options.topology = parse_topology(value());
      } else if (flag == "--qubits") {
        options.qubits = static_cast<unsigned>(parse_unsigned(flag, value(), max_qubits));
        if (options.qubits == 0) {
          throw std::invalid_argument("--qubits must be at least 1");
        }
      } else if (flag == "--step-ms") {
        options.step_ms = static_cast<unsigned>(parse_unsigned(flag, value(), 3600000));
      } else if (flag == "--advance-per-poll") {
        options.advance_per_poll = true;
      } else if (flag == "--token") {
        options.token = value();
        token_given = true;
        if (options.token.empty()) {
          throw std::invalid_argument("--token must not be empty");
        }
      } else if (flag == "--no-calibration") {
        options.calibration_enabled = false;
      } else if (flag == "--fault-429") {
        options.faults.burst_429 = parse_count(flag, value());
      } else if (flag == "--fault-5xx") {
        const std::string text = value();
        const auto colon = text.find(':');
        // Without a colon, npos makes substr take the whole text. "3:502" arms three answers with
        // 502, "3" leaves the status as it was, and "3:" fails because the code is empty.
        options.faults.fail_5xx = parse_count(flag, text.substr(0, colon));
        if (colon != std::string::npos) {
          options.faults.status_5xx =
              static_cast<int>(parse_unsigned(flag, text.substr(colon + 1), 599));
          if (options.faults.status_5xx < 500) {
            throw std::invalid_argument("--fault-5xx status must be from 500 to 599");
          }
        }
      } else if (flag == "--fault-drop") {
        options.faults.drop = parse_count(flag, value());
      } else if (flag == "--slow-ms") {
        options.faults.slow_ms = static_cast<unsigned>(parse_unsigned(flag, value(), 600000));
      } else if (flag == "--stall-ms") {
        options.faults.stall_ms = static_cast<unsigned>(parse_unsigned(flag, value(), 3600000));
      } else if (flag == "--drip") {
        options.faults.drip = parse_count(flag, value());
      } else if (flag == "--tls") {
        options.tls = true;
      } else if (flag == "--no-compression") {
        options.compression = false;
      } else if (flag == "--fault-rate") {
        options.faults.random_rate = parse_probability(flag, value());
      } else if (flag == "--fault-seed") {
        options.faults.random_seed =
            parse_unsigned(flag, value(), std::numeric_limits<std::uint64_t>::max());
      } else if (flag == "--fault-path") {
        options.faults.path = value();
      } else if (flag == "--exit-after") {
        // The cap is seven days in seconds, 604800.
        options.exit_after_s = static_cast<unsigned>(parse_unsigned(flag, value(), 86400 * 7));
      } else if (flag == "--quiet") {
        options.quiet = true;
      } else {
        throw std::invalid_argument("unknown option '" + flag + "' (try --help)");
      }
    }
  } catch (const std::invalid_argument &error) {
    result.error = error.what();
    return result;
  }
  // The flag takes precedence over the environment, and a variable that is set but empty counts as
  // not set, leaving the token unchanged.
  if (!token_given) {
    if (const char *env = std::getenv("ORVIK_EMULATOR_TOKEN"); env != nullptr && *env != '\0') {
      options.token = env;
    }
  }
  return result;
}

} // namespace emulator
