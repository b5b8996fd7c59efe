// Reads the measurements artifact in one streaming pass, building the shot
// strings directly instead of a document tree (a large artifact's tree costs
// about twenty times the body's size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::jobs {

/// One measurement object of the artifact: its shot strings, or why it cannot be read.
struct MeasurementObject {
  std::vector<std::string> shots;   // one bitstring per shot; empty when `error` is set
  std::optional<std::string> error; // message of the object's first failed check
};

/// The artifact object by object, in their order.
struct MeasurementObjects {
  bool is_array = false;
  std::vector<MeasurementObject> objects;
  std::optional<std::string> error; // the body is not an array of values
};

/// The artifact with every object's bits joined per shot.
struct MeasurementsReading {
  bool is_array = false;            // the body is an array of measurement objects
  bool is_empty_array = false;      // ... holding no element at all
  std::vector<std::string> shots;   // one bitstring per shot; empty when `error` is set
  std::optional<std::string> error; // message of the first failed check
};

/// Throws the JSON library's parse error for a body that is not one JSON value,
/// whatever it held before the fault; validation failures are returned in the
/// objects' `error`. Without `requested_shots` the first object that gets as far
/// as its shot count sets it for the others.
MeasurementObjects read_measurement_objects(const std::string &body, const std::string &job_id,
                                            std::optional<std::uint64_t> requested_shots);

/// Joins the objects' bits per shot, in object order; the first error (the artifact's,
/// then the objects' in order) fails the whole reading.
MeasurementsReading join_per_shot(MeasurementObjects objects);

/// read_measurement_objects, joined per shot.
MeasurementsReading read_measurements(const std::string &body, const std::string &job_id,
                                      std::optional<std::uint64_t> requested_shots);

} // namespace orvik::jobs
