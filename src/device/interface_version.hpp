// What tells one QDMI face from the other: each face passes its table with
// every call that differs between the versions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace orvik {

/// A short, fixed set of codes.
class CodeSet {
public:
  constexpr CodeSet(std::initializer_list<std::int32_t> codes) {
    for (const std::int32_t value : codes) {
      codes_[count_++] = value;
    }
  }
  constexpr bool contains(std::int32_t value) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (codes_[i] == value) {
        return true;
      }
    }
    return false;
  }

private:
  std::int32_t codes_[4] = {};
  std::size_t count_ = 0;
};

struct InterfaceVersion {
  /// Device property 3.
  std::string_view library_version;
  /// The enumerations' maxima: numbers from here up to the custom range are invalid.
  std::int32_t device_property_max;
  std::int32_t job_property_max;
  /// Numbers kept reserved by the version and answered as not supported.
  CodeSet retired_device_properties;
  CodeSet retired_job_parameters;
  CodeSet retired_job_properties;
  /// The program format that carries a calibration run's request.
  std::int32_t calibration_format;
  /// Programs come as lists (set_programs) and results are read per program; otherwise one
  /// program is set through the job parameters and an artifact's objects are joined per shot.
  bool program_lists;
  /// Code of a submission of a job that is not ready to submit.
  int submit_refused;
  /// Code of a result read while the job is not done.
  int results_not_ready;
};

} // namespace orvik
