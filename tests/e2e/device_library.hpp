// The device library as a host sees it: loaded with dlopen, functions resolved by prefix.
// One adapter serves both libraries: the QDMI 1.3 functions are typed by orvik/qdmi_device.h,
// the QDMI 1.4 ones that differ are declared here, as a 1.4 host would (no file can include
// both C headers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/qdmi_device.h"

namespace orvik::e2e {

/// The QDMI version a library serves.
enum class Qdmi { v13, v14 };

/// The built library of that version.
std::string library_path(Qdmi version);

/// Test-name suffix for a parameterised suite.
std::string version_name(Qdmi version);

/// The 1.4 functions whose types the 1.3 header does not give.
using SetProgramsFunction = int (*)(ORVIK_QDMI_Device_Job, int, size_t, const size_t *,
                                    const void *const *);
using GetProgramFunction = int (*)(ORVIK_QDMI_Device_Job, size_t, size_t, void *, size_t *);
using GetProgramStatusFunction = int (*)(ORVIK_QDMI_Device_Job, size_t, int *);
using GetResults14Function = int (*)(ORVIK_QDMI_Device_Job, size_t, int, size_t, void *, size_t *);

/// Every exported QDMI function, resolved from one dlopen'ed copy of the library.
class DeviceLibrary {
public:
  /// Loads `path` with RTLD_NOW | RTLD_LOCAL; throws std::runtime_error on a missing symbol.
  explicit DeviceLibrary(const std::string &path, const std::string &prefix = "ORVIK",
                         Qdmi version = Qdmi::v13);
  explicit DeviceLibrary(Qdmi version) : DeviceLibrary(library_path(version), "ORVIK", version) {}
  ~DeviceLibrary();
  DeviceLibrary(const DeviceLibrary &) = delete;
  DeviceLibrary &operator=(const DeviceLibrary &) = delete;

  decltype(&ORVIK_QDMI_device_initialize) initialize = nullptr;
  decltype(&ORVIK_QDMI_device_finalize) finalize = nullptr;
  decltype(&ORVIK_QDMI_device_session_alloc) session_alloc = nullptr;
  decltype(&ORVIK_QDMI_device_session_set_parameter) session_set_parameter = nullptr;
  decltype(&ORVIK_QDMI_device_session_init) session_init = nullptr;
  decltype(&ORVIK_QDMI_device_session_free) session_free = nullptr;
  decltype(&ORVIK_QDMI_device_session_query_device_property) query_device_property = nullptr;
  decltype(&ORVIK_QDMI_device_session_query_site_property) query_site_property = nullptr;
  decltype(&ORVIK_QDMI_device_session_query_operation_property) query_operation_property = nullptr;
  decltype(&ORVIK_QDMI_device_session_create_device_job) create_device_job = nullptr;
  decltype(&ORVIK_QDMI_device_session_retrieve_device_job_by_id) retrieve_device_job_by_id =
      nullptr;
  decltype(&ORVIK_QDMI_device_job_set_parameter) job_set_parameter = nullptr;
  decltype(&ORVIK_QDMI_device_job_query_property) job_query_property = nullptr;
  decltype(&ORVIK_QDMI_device_job_submit) job_submit = nullptr;
  decltype(&ORVIK_QDMI_device_job_cancel) job_cancel = nullptr;
  decltype(&ORVIK_QDMI_device_job_check) job_check = nullptr;
  decltype(&ORVIK_QDMI_device_job_wait) job_wait = nullptr;
  decltype(&ORVIK_QDMI_device_job_get_results) job_get_results = nullptr; // 1.3 only
  decltype(&ORVIK_QDMI_device_job_free) job_free = nullptr;
  // 1.4 only.
  SetProgramsFunction job_set_programs = nullptr;
  GetProgramFunction job_get_program = nullptr;
  GetProgramStatusFunction job_get_program_status = nullptr;
  GetResults14Function job_get_results14 = nullptr;

  Qdmi version() const { return version_; }
  /// The program format of a calibration run: 6 in 1.3, custom 1 in 1.4.
  int calibration_format() const;
  /// The code of a result read before the job is done: -7 in 1.3, -10 in 1.4.
  int results_not_ready() const;
  /// Result `selector` of program `program` (1.3: program 0 only).
  int get_results(ORVIK_QDMI_Device_Job job, std::size_t program, QDMI_Job_Result selector,
                  size_t size, void *data, size_t *size_ret) const;

private:
  void *handle_ = nullptr;
  Qdmi version_ = Qdmi::v13;
};

/// A session of a loaded library, freed on scope exit.
class Session {
public:
  explicit Session(const DeviceLibrary &library);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  ORVIK_QDMI_Device_Session get() const { return session_; }

  /// Sets a text parameter (size includes the NUL).
  int set(QDMI_Device_Session_Parameter param, const std::string &value);
  int init();

  std::string device_string(QDMI_Device_Property prop) const;
  template <typename T> std::vector<T> device_array(QDMI_Device_Property prop) const {
    size_t size = 0;
    last_status_ = library_.query_device_property(session_, prop, 0, nullptr, &size);
    std::vector<T> values(size / sizeof(T));
    if (last_status_ == QDMI_SUCCESS && size > 0) {
      last_status_ = library_.query_device_property(session_, prop, size, values.data(), nullptr);
    }
    return values;
  }
  template <typename T> T device_value(QDMI_Device_Property prop) const {
    T value{};
    last_status_ = library_.query_device_property(session_, prop, sizeof value, &value, nullptr);
    return value;
  }
  /// Status of the latest device query.
  int last_status() const { return last_status_; }

  std::vector<ORVIK_QDMI_Site> sites() const {
    return device_array<ORVIK_QDMI_Site>(QDMI_DEVICE_PROPERTY_SITES);
  }
  std::vector<ORVIK_QDMI_Operation> operations() const {
    return device_array<ORVIK_QDMI_Operation>(QDMI_DEVICE_PROPERTY_OPERATIONS);
  }
  std::string site_name(ORVIK_QDMI_Site site) const;
  std::string operation_name(ORVIK_QDMI_Operation operation) const;
  /// All loci of an operation, one vector of sites per locus.
  std::vector<std::vector<ORVIK_QDMI_Site>> loci(ORVIK_QDMI_Operation operation) const;
  /// Fidelity on one locus, or the status when it is not available.
  int fidelity(ORVIK_QDMI_Operation operation, const std::vector<ORVIK_QDMI_Site> &locus,
               double &value) const;

private:
  const DeviceLibrary &library_;
  ORVIK_QDMI_Device_Session session_ = nullptr;
  mutable int last_status_ = 0;
};

/// A job of a session, freed on scope exit.
class Job {
public:
  explicit Job(const Session &session, const DeviceLibrary &library);
  /// A job submitted earlier, retrieved by its ID; created() holds the retrieval's status.
  Job(const Session &session, const DeviceLibrary &library, const std::string &id);
  ~Job();
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;

  ORVIK_QDMI_Device_Job get() const { return job_; }
  int created() const { return created_; }

  /// 1.3: job parameter 0. 1.4: remembered for set_program and answered by a support probe;
  /// the 1.3 calibration format stands for the library's own.
  int set_format(QDMI_Program_Format format);
  /// 1.3: job parameter 1. 1.4: a list of this one program.
  int set_program(const std::string &text);
  /// 1.4 only: a list of several programs of the format set before (8 by default).
  int set_programs(const std::vector<std::string> &texts);
  int set_shots(std::uint64_t shots);
  int set_text(QDMI_Device_Job_Parameter param, const std::string &value);
  int submit();
  int wait(std::size_t timeout_s);
  int cancel();
  /// Status by a check; -100 - code when the check itself failed.
  int check();
  std::string id() const;
  /// Job property 1, the program format.
  int format() const;
  /// Job property 3, the shot count.
  std::uint64_t shots() const;
  /// Result as text (selectors 0, 1, 999999995); status through `status`.
  std::string text_result(QDMI_Job_Result selector, int &status, std::size_t program = 0) const;
  std::vector<std::uint64_t> histogram_values(int &status, std::size_t program = 0) const;

private:
  const DeviceLibrary &library_;
  ORVIK_QDMI_Device_Job job_ = nullptr;
  int created_ = 0;
  int format_ = QDMI_PROGRAM_FORMAT_ORVIKJSON;
};

} // namespace orvik::e2e
