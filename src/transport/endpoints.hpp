// The service's path templates and how request URLs are formed from them.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

enum class API_ENDPOINT : std::uint8_t {
  JOB_CIRCUIT = 0,
  JOB_STATUS = 1,
  JOB_MEASUREMENT_COUNTS = 2,
  JOB_MEASUREMENTS = 3,
  JOB_CANCEL = 4,
  QUANTUM_COMPUTERS = 5,
  STATIC_QUANTUM_ARCHITECTURE = 6,
  DYNAMIC_QUANTUM_ARCHITECTURE = 7,
  CALIBRATION_SET_METRICS = 8,
  VETRA_HEALTH = 9,
  CALIBRATION_RUNS = 10,
  CALIBRATION_RUN_STATUS = 11,
  CALIBRATION_RUN_ABORT = 12,
};

/// The path template; throws std::out_of_range for a value without a row.
std::string endpoint_template(API_ENDPOINT endpoint);
/// Replaces the first "%s" of `text` by `value`, inserted as is.
std::string substitute_placeholder(const std::string &text, const std::string &value);
/// Joins base URL and relative path with exactly one "/" between them.
std::string join_url(const std::string &base_url, const std::string &path);
std::string build_url(const std::string &base_url, API_ENDPOINT endpoint, const std::string &id);
std::string build_url(const std::string &base_url, API_ENDPOINT endpoint,
                      const std::string &first_id, const std::string &second_id);

} // namespace orvik
