// Opens a session the way the toolkit's QDMI driver does: the built .so loaded
// with RTLD_NOW | RTLD_LOCAL, functions resolved by prefix, parameters in the
// driver's order with size = length + 1, then the child-device probe and every
// device property read with the size-then-buffer protocol.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvik/qdmi_device.h"
#include "support/fake_device.hpp"
#include "support/loopback_server.hpp"

namespace {

// Sets only the body; the other fields keep the defaults of ServerReply.
orvik::testing::ServerReply json_reply(std::string body) {
  orvik::testing::ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

// Stays loaded until the process ends, as in a host.
struct Library {
  // RTLD_NOW makes an unresolved function fail here, at load, and not at its first call.
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests reach it through
  // dlsym.
  Library() : handle(dlopen(ORVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}

  // Builds the full name from the prefix, so "session_init" becomes
  // ORVIK_QDMI_device_session_init. Nothing checks F against the real signature; it has to be kept
  // equal to the header by hand.
  template <typename F> F resolve(const char *suffix) const {
    const std::string name = std::string("ORVIK") + "_QDMI_device_" + suffix;
    void *symbol = dlsym(handle, name.c_str());
    // A function that returns a value cannot use ASSERT, so a missing symbol is only recorded here
    // and null is returned. Callers must check for failures before they call what they resolved.
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }

  void *handle;
};

TEST(DriverCompatibility, OpensASessionAndReadsEveryDeviceProperty) {
  orvik::testing::LoopbackServer server;
  const orvik::testing::FakeDevice device = orvik::testing::small_device();
  // The replies must be in place before the session is initialised, since that is when the device
  // is first read.
  device.serve(server);

  const Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  const auto initialize = library.resolve<int (*)()>("initialize");
  const auto alloc = library.resolve<int (*)(ORVIK_QDMI_Device_Session *)>("session_alloc");
  const auto set_parameter =
      library.resolve<int (*)(ORVIK_QDMI_Device_Session, QDMI_Device_Session_Parameter, size_t,
                              const void *)>("session_set_parameter");
  const auto init = library.resolve<int (*)(ORVIK_QDMI_Device_Session)>("session_init");
  const auto query =
      library.resolve<int (*)(ORVIK_QDMI_Device_Session, QDMI_Device_Property, size_t, void *,
                              size_t *)>("session_query_device_property");
  const auto free_session = library.resolve<void (*)(ORVIK_QDMI_Device_Session)>("session_free");
  const auto finalize = library.resolve<int (*)()>("finalize");
  // Stops the test if any symbol was missing, before a null pointer could be called.
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_EQ(initialize(), 0);
  ORVIK_QDMI_Device_Session session = nullptr;
  ASSERT_EQ(alloc(&session), 0);
  // The driver's order: base URL, token, auth file, auth URL, user, password, custom 1 to 5;
  // only configured ones are set.
  const std::pair<QDMI_Device_Session_Parameter, std::string> parameters[] = {
      {QDMI_DEVICE_SESSION_PARAMETER_BASEURL, server.base_url()},
      {QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "driver-token"},
      {QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1, device.id},
  };
  for (const auto &[param, text] : parameters) {
    // The size counts the terminating NUL, which c_str() guarantees is there to be read.
    EXPECT_EQ(set_parameter(session, param, text.size() + 1, text.c_str()), 0) << param;
  }
  ASSERT_EQ(init(session), 0);

  const int child_devices = query(session, QDMI_DEVICE_PROPERTY_CHILDDEVICES, 0, nullptr, nullptr);
  // A device without children may either answer the probe or refuse it as not supported; any other
  // code would be an error to the driver.
  EXPECT_TRUE(child_devices == 0 || child_devices == -9) << child_devices;

  std::vector<int> codes;
  // Together with the five codes of the loop below this makes 23 codes, covering both ranges of
  // known properties.
  for (int code = 0; code <= 17; ++code) {
    codes.push_back(code);
  }
  for (int code = 999999995; code <= 999999999; ++code) {
    codes.push_back(code);
  }
  int answered = 0;
  for (int code : codes) {
    SCOPED_TRACE(code);
    const auto prop = static_cast<QDMI_Device_Property>(code);
    size_t size = 0;
    const int status = query(session, prop, 0, nullptr, &size);
    // A code in the known ranges is either answered or not supported; anything else ends the test.
    ASSERT_TRUE(status == 0 || status == -9) << status;
    // An empty list also answers with status 0 but has no bytes to fetch, so it is not counted
    // below.
    if (status == 0 && size > 0) {
      std::vector<unsigned char> buffer(size);
      size_t again = 0;
      EXPECT_EQ(query(session, prop, size, buffer.data(), &again), 0);
      // Both calls must agree on the size, or a host that allocates from the first answer would
      // misjudge the second.
      EXPECT_EQ(again, size);
      ++answered;
    }
  }
  // Of the codes 0 to 17, six are not served (8, 10, 11, 14, 16 and 17), and neither are the five
  // high ones, which leaves 12. Serving another property changes this number.
  EXPECT_EQ(answered, 12);

  std::string name(16, '\0');
  ASSERT_EQ(query(session, QDMI_DEVICE_PROPERTY_NAME, name.size(), name.data(), nullptr), 0);
  // Going through c_str() ends the comparison at the first NUL; the string itself still holds all
  // 16 characters, padding included.
  EXPECT_EQ(name.c_str(), device.alias);
  free_session(session);
  EXPECT_EQ(finalize(), 0);
}

// A host's job round: the program read back as bytes through the size-then-buffer
// protocol, and results a job kind cannot have refused without a request.
TEST(DriverCompatibility, JobPropertiesAndResultsByJobKind) {
  orvik::testing::LoopbackServer server;
  const orvik::testing::FakeDevice device = orvik::testing::small_device();
  device.serve(server);
  server.on("POST", "api/v1/jobs/" + device.alias + "/circuit",
            json_reply(R"({"id":"circuit-1"})"));
  // Ready at the first poll, so the wait below needs no second answer.
  server.on("GET", "api/v1/jobs/circuit-1", json_reply(R"({"status":"ready"})"));
  server.on("POST", "vetra/api/v4/calibration/runs", json_reply(R"({"id":"run-1"})"));
  server.on("GET", "vetra/api/v4/calibration/runs/run-1/status",
            json_reply(R"({"status":"ready"})"));

  const Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  const auto alloc = library.resolve<int (*)(ORVIK_QDMI_Device_Session *)>("session_alloc");
  const auto set_parameter =
      library.resolve<int (*)(ORVIK_QDMI_Device_Session, QDMI_Device_Session_Parameter, size_t,
                              const void *)>("session_set_parameter");
  const auto init = library.resolve<int (*)(ORVIK_QDMI_Device_Session)>("session_init");
  const auto create = library.resolve<int (*)(ORVIK_QDMI_Device_Session, ORVIK_QDMI_Device_Job *)>(
      "session_create_device_job");
  const auto job_set =
      library
          .resolve<int (*)(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Parameter, size_t, const void *)>(
              "job_set_parameter");
  const auto job_query = library.resolve<int (*)(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Property,
                                                 size_t, void *, size_t *)>("job_query_property");
  const auto submit = library.resolve<int (*)(ORVIK_QDMI_Device_Job)>("job_submit");
  const auto wait = library.resolve<int (*)(ORVIK_QDMI_Device_Job, size_t)>("job_wait");
  const auto results =
      library.resolve<int (*)(ORVIK_QDMI_Device_Job, QDMI_Job_Result, size_t, void *, size_t *)>(
          "job_get_results");
  const auto job_free = library.resolve<void (*)(ORVIK_QDMI_Device_Job)>("job_free");
  const auto free_session = library.resolve<void (*)(ORVIK_QDMI_Device_Session)>("session_free");
  ASSERT_FALSE(::testing::Test::HasFailure());

  ORVIK_QDMI_Device_Session session = nullptr;
  ASSERT_EQ(alloc(&session), 0);
  // One copy supplies both the length and the pointer, so the two always describe the same string.
  const std::string base_url = server.base_url();
  ASSERT_EQ(set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url.size() + 1,
                          base_url.c_str()),
            0);
  ASSERT_EQ(init(session), 0);

  // Creates a job and sets its format and then its program, without submitting it. The caller owns
  // the handle and has to free it.
  const auto prepared_job = [&](QDMI_Program_Format format, const std::string &program) {
    ORVIK_QDMI_Device_Job job = nullptr;
    EXPECT_EQ(create(session, &job), 0);
    EXPECT_EQ(job_set(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, sizeof format, &format), 0);
    EXPECT_EQ(job_set(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program.size() + 1, program.c_str()),
              0);
    return job;
  };
  const std::string program = R"({"name":"bell","instructions":[]})";
  ORVIK_QDMI_Device_Job circuit = prepared_job(QDMI_PROGRAM_FORMAT_ORVIKJSON, program);
  size_t size = 0;
  ASSERT_EQ(job_query(circuit, QDMI_DEVICE_JOB_PROPERTY_PROGRAM, 0, nullptr, &size), 0);
  EXPECT_EQ(size, program.size() + 1); // the host's bytes, its NUL included
  // Filled with a letter that differs from the NUL expected at the end, so a final byte left
  // unwritten would show.
  std::string read_back(size, 'x');
  ASSERT_EQ(job_query(circuit, QDMI_DEVICE_JOB_PROPERTY_PROGRAM, size, read_back.data(), nullptr),
            0);
  EXPECT_EQ(read_back, program + '\0');

  ASSERT_EQ(submit(circuit), 0);
  // Both jobs are brought to their end before any result is asked for, so the refusals below come
  // from the kind of job and not from an unfinished one.
  ASSERT_EQ(wait(circuit, 0), 0);
  ORVIK_QDMI_Device_Job calibration = prepared_job(QDMI_PROGRAM_FORMAT_CALIBRATION, "{}");
  ASSERT_EQ(submit(calibration), 0);
  ASSERT_EQ(wait(calibration, 0), 0);

  // Taken after the last wait, so that any further request must come from the result calls.
  const auto requests_before = server.requests().size();
  char buffer[64] = {};
  EXPECT_EQ(results(circuit, QDMI_JOB_RESULT_CUSTOM1, sizeof buffer, buffer, &size), -9);
  EXPECT_EQ(results(calibration, QDMI_JOB_RESULT_SHOTS, sizeof buffer, buffer, &size), -9);
  // The size query is refused like a read with a buffer, so a host learns at its first call that
  // the result does not exist.
  EXPECT_EQ(results(calibration, QDMI_JOB_RESULT_HIST_KEYS, 0, nullptr, &size), -9);
  EXPECT_EQ(server.requests().size(), requests_before);

  // Jobs go before the session that created them.
  job_free(calibration);
  job_free(circuit);
  free_session(session);
}

} // namespace
