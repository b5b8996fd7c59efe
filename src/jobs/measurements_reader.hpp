// Reads the measurements artifact in one streaming pass, building the shot
// strings directly instead of a document tree (a large artifact's tree costs
// about twenty times the body's size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::jobs {

struct MeasurementsReading {
  bool is_array = false;            // the body is an array of measurement objects
  bool is_empty_array = false;      // ... holding no element at all
  std::vector<std::string> shots;   // one bitstring per shot; empty when `error` is set
  std::optional<std::string> error; // message of the first failed check
};

/// Throws the JSON library's parse error for a body that is not one JSON value,
/// whatever it held before the fault; validation failures are returned in `error`.
/// Without `requested_shots` the first object's shot count stands for it.
MeasurementsReading read_measurements(const std::string &body, const std::string &job_id,
                                      std::optional<std::uint64_t> requested_shots);

} // namespace orvik::jobs
