/*
 * Loads a device library at run time and wraps its C functions for the end-to-end tests.
 * DeviceLibrary looks up each exported function by prefix and name and holds the pointers; Session
 * and Job own one handle each and make their calls through those pointers. Differences between
 * QDMI 1.3 and 1.4 are settled here, so a test can run unchanged on both. Most wrappers return the
 * library's status code as it is, and text is read in two calls, one for the size and one for the
 * data.
 */
#include "device_library.hpp"

#include <stdexcept>

#include <dlfcn.h>

namespace orvik::e2e {
namespace {

// Builds the exported name from its parts: prefix "ORVIK" and name "job_wait" give
// "ORVIK_QDMI_device_job_wait". The function type comes from the member passed as target, and
// dlsym cannot check it, so that member's declaration must match the library's real signature.
template <typename Function>
void resolve(void *handle, const std::string &prefix, const char *name, Function &target) {
  const std::string symbol = prefix + "_QDMI_device_" + name;
  void *address = ::dlsym(handle, symbol.c_str());
  if (address == nullptr) {
    throw std::runtime_error("missing symbol " + symbol);
  }
  target = reinterpret_cast<Function>(address);
}

} // namespace

std::string library_path(Qdmi version) {
  return version == Qdmi::v14 ? ORVIK_DEVICE14_LIBRARY_PATH : ORVIK_DEVICE_LIBRARY_PATH;
}

std::string version_name(Qdmi version) {
  return version == Qdmi::v14 ? "Qdmi14" : "Qdmi13";
}

DeviceLibrary::DeviceLibrary(const std::string &path, const std::string &prefix, Qdmi version)
    : version_(version) {
  // RTLD_NOW makes unresolved references fail here and not in the middle of a test, and RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
  }
  // A throw from the constructor means the destructor will not run, so the handle has to be closed
  // here before the error goes on to the caller.
  try {
    resolve(handle_, prefix, "initialize", initialize);
    resolve(handle_, prefix, "finalize", finalize);
    resolve(handle_, prefix, "session_alloc", session_alloc);
    resolve(handle_, prefix, "session_set_parameter", session_set_parameter);
    resolve(handle_, prefix, "session_init", session_init);
    resolve(handle_, prefix, "session_free", session_free);
    resolve(handle_, prefix, "session_query_device_property", query_device_property);
    resolve(handle_, prefix, "session_query_site_property", query_site_property);
    resolve(handle_, prefix, "session_query_operation_property", query_operation_property);
    resolve(handle_, prefix, "session_create_device_job", create_device_job);
    resolve(handle_, prefix, "session_retrieve_device_job_by_id", retrieve_device_job_by_id);
    resolve(handle_, prefix, "job_set_parameter", job_set_parameter);
    resolve(handle_, prefix, "job_query_property", job_query_property);
    resolve(handle_, prefix, "job_submit", job_submit);
    resolve(handle_, prefix, "job_cancel", job_cancel);
    resolve(handle_, prefix, "job_check", job_check);
    resolve(handle_, prefix, "job_wait", job_wait);
    // job_get_results exists in both versions under the same name but takes a program index in
    // 1.4, so each signature has its own pointer and only the matching one is filled. The other
    // three functions are looked up for 1.4 alone.
    if (version == Qdmi::v14) {
      resolve(handle_, prefix, "job_get_results", job_get_results14);
      resolve(handle_, prefix, "job_set_programs", job_set_programs);
      resolve(handle_, prefix, "job_get_program", job_get_program);
      resolve(handle_, prefix, "job_get_program_status", job_get_program_status);
    } else {
      resolve(handle_, prefix, "job_get_results", job_get_results);
    }
    resolve(handle_, prefix, "job_free", job_free);
  } catch (...) {
    ::dlclose(handle_);
    throw;
  }
  // Runs only after each lookup has succeeded; the destructor makes the matching finalize call.
  initialize();
}

DeviceLibrary::~DeviceLibrary() {
  finalize();
  // Not unloaded: the library's logger lives for the whole process by design, and unloading
  // would turn it into a leak report under LeakSanitizer.
}

// Version 1.4 carries calibration programs under its first custom format code, while 1.3 has an
// enumerator for them.
int DeviceLibrary::calibration_format() const {
  return version_ == Qdmi::v14 ? 999999995 : QDMI_PROGRAM_FORMAT_CALIBRATION;
}

// The status expected when a job has no result to give, which the two versions report differently.
int DeviceLibrary::results_not_ready() const {
  return version_ == Qdmi::v14 ? QDMI_ERROR_BADSTATE : QDMI_ERROR_INVALIDARGUMENT;
}

// Hides the extra program index of 1.4. A 1.3 job has one program, so index 0 is passed on without
// the index and any other is refused here without calling the library.
int DeviceLibrary::get_results(ORVIK_QDMI_Device_Job job, std::size_t program,
                               QDMI_Job_Result selector, size_t size, void *data,
                               size_t *size_ret) const {
  if (version_ == Qdmi::v14) {
    return job_get_results14(job, program, selector, size, data, size_ret);
  }
  return program == 0 ? job_get_results(job, selector, size, data, size_ret)
                      : QDMI_ERROR_INVALIDARGUMENT;
}

// Throws on failure, so a Session that exists holds an allocated handle. Parameters are set after
// this and before init.
Session::Session(const DeviceLibrary &library) : library_(library) {
  if (library_.session_alloc(&session_) != QDMI_SUCCESS) {
    throw std::runtime_error("session_alloc failed");
  }
}

Session::~Session() {
  library_.session_free(session_);
}

// The size counts the terminating NUL, because the library drops the last byte it is given: "abc"
// is sent as 4 bytes.
int Session::set(QDMI_Device_Session_Parameter param, const std::string &value) {
  return library_.session_set_parameter(session_, param, value.size() + 1, value.c_str());
}

int Session::init() {
  return library_.session_init(session_);
}

// The first call asks for the size alone, the second fills the buffer. The size includes the NUL,
// which the resize removes. The latest status stays in last_status_, so a caller can tell an empty
// text from a refused query.
std::string Session::device_string(QDMI_Device_Property prop) const {
  size_t size = 0;
  last_status_ = library_.query_device_property(session_, prop, 0, nullptr, &size);
  if (last_status_ != QDMI_SUCCESS || size == 0) {
    return {};
  }
  std::string text(size, '\0');
  last_status_ = library_.query_device_property(session_, prop, size, text.data(), nullptr);
  text.resize(size - 1);
  return text;
}

std::string Session::site_name(ORVIK_QDMI_Site site) const {
  // Zero-filled, so a refused query that writes nothing reads as an empty name.
  char name[64] = {};
  library_.query_site_property(session_, site, QDMI_SITE_PROPERTY_NAME, sizeof name, name, nullptr);
  return name;
}

std::string Session::operation_name(ORVIK_QDMI_Operation operation) const {
  char name[64] = {};
  library_.query_operation_property(session_, operation, 0, nullptr, 0, nullptr,
                                    QDMI_OPERATION_PROPERTY_NAME, sizeof name, name, nullptr);
  return name;
}

// Returns the site groups an operation can act on. The library gives them as one flat list, which
// is cut into groups of as many sites as the operation has qubits.
std::vector<std::vector<ORVIK_QDMI_Site>> Session::loci(ORVIK_QDMI_Operation operation) const {
  size_t qubits = 0;
  library_.query_operation_property(session_, operation, 0, nullptr, 0, nullptr,
                                    QDMI_OPERATION_PROPERTY_QUBITSNUM, sizeof qubits, &qubits,
                                    nullptr);
  size_t size = 0;
  library_.query_operation_property(session_, operation, 0, nullptr, 0, nullptr,
                                    QDMI_OPERATION_PROPERTY_SITES, 0, nullptr, &size);
  std::vector<ORVIK_QDMI_Site> flat(size / sizeof(ORVIK_QDMI_Site));
  if (!flat.empty()) {
    library_.query_operation_property(session_, operation, 0, nullptr, 0, nullptr,
                                      QDMI_OPERATION_PROPERTY_SITES, size, flat.data(), nullptr);
  }
  std::vector<std::vector<ORVIK_QDMI_Site>> result;
  // With 2 qubits and 6 sites, i takes the values 0, 2 and 4 and gives three pairs. The test for
  // qubits > 0 prevents an endless loop when the count stayed 0, and an incomplete group at the
  // end is left out.
  for (std::size_t i = 0; qubits > 0 && i + qubits <= flat.size(); i += qubits) {
    result.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(i),
                        flat.begin() + static_cast<std::ptrdiff_t>(i + qubits));
  }
  return result;
}

// The order of the sites in locus is passed on as given; the status is returned and the figure
// goes into value.
int Session::fidelity(ORVIK_QDMI_Operation operation, const std::vector<ORVIK_QDMI_Site> &locus,
                      double &value) const {
  return library_.query_operation_property(session_, operation, locus.size(), locus.data(), 0,
                                           nullptr, QDMI_OPERATION_PROPERTY_FIDELITY, sizeof value,
                                           &value, nullptr);
}

// Keeps the status in created_ and does not throw, so that a refused creation can itself be
// tested.
Job::Job(const Session &session, const DeviceLibrary &library) : library_(library) {
  created_ = library_.create_device_job(session.get(), &job_);
}

// Attaches to a job that already exists, found by its ID, instead of creating a new one.
Job::Job(const Session &session, const DeviceLibrary &library, const std::string &id)
    : library_(library) {
  created_ = library_.retrieve_device_job_by_id(session.get(), id.c_str(), &job_);
}

Job::~Job() {
  library_.job_free(job_);
}

int Job::set_format(QDMI_Program_Format format) {
  const int value = format;
  if (library_.version() == Qdmi::v14) {
    // Callers name the calibration format by its 1.3 enumerator, which is translated here. The
    // result is kept because set_programs sends it again with the programs, so the format has to
    // be set first.
    format_ = value == QDMI_PROGRAM_FORMAT_CALIBRATION ? library_.calibration_format() : value;
    // One program with neither sizes nor data: the call passes the format alone, and the status
    // tells whether it was accepted.
    return library_.job_set_programs(job_, format_, 1, nullptr, nullptr);
  }
  return library_.job_set_parameter(job_, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, sizeof value,
                                    &value);
}

int Job::set_program(const std::string &text) {
  if (library_.version() == Qdmi::v14) {
    return set_programs({text});
  }
  return library_.job_set_parameter(job_, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, text.size() + 1,
                                    text.c_str());
}

// Calls a function looked up only for 1.4, so it must not be used with a 1.3 library. The pointers
// refer to the strings in texts, which stay alive until the call returns.
int Job::set_programs(const std::vector<std::string> &texts) {
  std::vector<size_t> sizes;
  std::vector<const void *> programs;
  for (const auto &text : texts) {
    sizes.push_back(text.size() + 1);
    programs.push_back(text.c_str());
  }
  return library_.job_set_programs(job_, format_, texts.size(), sizes.data(), programs.data());
}

int Job::set_shots(std::uint64_t shots) {
  return library_.job_set_parameter(job_, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, sizeof shots, &shots);
}

int Job::set_text(QDMI_Device_Job_Parameter param, const std::string &value) {
  return library_.job_set_parameter(job_, param, value.size() + 1, value.c_str());
}

int Job::submit() {
  return library_.job_submit(job_);
}

int Job::wait(std::size_t timeout_s) {
  return library_.job_wait(job_, timeout_s);
}

int Job::cancel() {
  return library_.job_cancel(job_);
}

int Job::check() {
  QDMI_Job_Status status = QDMI_JOB_STATUS_CREATED;
  const int result = library_.job_check(job_, &status);
  // Moves errors well below the job states, so one int can carry either: an error of -7 comes back
  // as -107.
  return result == QDMI_SUCCESS ? static_cast<int>(status) : -100 + result;
}

std::string Job::id() const {
  char id[128] = {};
  library_.job_query_property(job_, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof id, id, nullptr);
  return id;
}

int Job::format() const {
  // The start value -1 is what a caller sees if the query fails without writing.
  int format = -1;
  library_.job_query_property(job_, QDMI_DEVICE_JOB_PROPERTY_PROGRAMFORMAT, sizeof format, &format,
                              nullptr);
  return format;
}

std::uint64_t Job::shots() const {
  std::uint64_t shots = 0;
  library_.job_query_property(job_, QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM, sizeof shots, &shots,
                              nullptr);
  return shots;
}

// Reads a text result with the same two calls as device_string. The status is that of the last
// call made, so a failed size query is reported and the data is not asked for.
std::string Job::text_result(QDMI_Job_Result selector, int &status, std::size_t program) const {
  size_t size = 0;
  status = library_.get_results(job_, program, selector, 0, nullptr, &size);
  if (status != QDMI_SUCCESS || size == 0) {
    return {};
  }
  std::string text(size, '\0');
  status = library_.get_results(job_, program, selector, size, text.data(), nullptr);
  text.resize(size - 1);
  return text;
}

std::vector<std::uint64_t> Job::histogram_values(int &status, std::size_t program) const {
  size_t size = 0;
  status = library_.get_results(job_, program, QDMI_JOB_RESULT_HIST_VALUES, 0, nullptr, &size);
  // The size is in bytes, so 32 bytes make 4 values. If the query failed and left the size at 0,
  // the vector is empty and no second call is made.
  std::vector<std::uint64_t> values(size / sizeof(std::uint64_t));
  if (status == QDMI_SUCCESS && !values.empty()) {
    status = library_.get_results(job_, program, QDMI_JOB_RESULT_HIST_VALUES, size, values.data(),
                                  nullptr);
  }
  return values;
}

} // namespace orvik::e2e
