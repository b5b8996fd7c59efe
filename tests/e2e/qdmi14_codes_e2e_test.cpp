// The codes of the QDMI 1.4 library through the loaded .so: retired and unknown numbers,
// support probes, program indices, states and null arguments, as one table.
#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using Qdmi14Codes = Library14E2eTest;

// Checks the return codes of the QDMI 1.4 functions in two ways: a table that sends good and bad
// numbers, indices and pointers to jobs held in fixed states, and a sequence showing that a failed
// list assignment changes nothing. Small helpers turn each library call into a bare code, so a
// table row pairs a description with the code received and the code expected. The calls run while
// the table is being built, and the comparison follows in one loop, so a mismatch does not hide
// later rows.
struct Case {
  const char *what;
  int code;
  int expected;
};

// Takes a plain number so that retired, unknown and negative properties can be sent. What lands in
// the buffer is dropped, because the code alone is under test.
int device_property(const DeviceLibrary &library, const Session &session, int prop) {
  char buffer[256] = {};
  return library.query_device_property(session.get(), static_cast<QDMI_Device_Property>(prop),
                                       sizeof buffer, buffer, nullptr);
}

int job_property(const DeviceLibrary &library, ORVIK_QDMI_Device_Job job, int prop) {
  char buffer[256] = {};
  return library.job_query_property(job, static_cast<QDMI_Device_Job_Property>(prop), sizeof buffer,
                                    buffer, nullptr);
}

// Sends the same eight-byte value 1 for any parameter number, so a difference in the code comes
// from the number or from the state of the job.
int job_parameter(const DeviceLibrary &library, ORVIK_QDMI_Device_Job job, int param) {
  const std::uint64_t value = 1;
  return library.job_set_parameter(job, static_cast<QDMI_Device_Job_Parameter>(param), sizeof value,
                                   &value);
}

// Null sizes together with null programs turn the call into a question: would this format and
// count be accepted? It stores nothing: after the successful probes in the table, the same job
// still answers -10 to get_program, as a job without a list.
int probe(const DeviceLibrary &library, ORVIK_QDMI_Device_Job job, int format, size_t count) {
  return library.job_set_programs(job, format, count, nullptr, nullptr);
}

// Wraps one program in the arrays the call expects. The size has to count the terminating NUL:
// "{}" goes in with size 3, while size 0 is refused.
int set_one(const DeviceLibrary &library, ORVIK_QDMI_Device_Job job, int format,
            const void *program, size_t size) {
  const void *programs[] = {program};
  const size_t sizes[] = {size};
  return library.job_set_programs(job, format, 1, sizes, programs);
}

// Asks for the size alone, with no buffer, which is enough to obtain the code for an index and
// selector.
int results(const DeviceLibrary &library, ORVIK_QDMI_Device_Job job, size_t program, int selector) {
  size_t size = 0;
  return library.job_get_results14(job, program, selector, 0, nullptr, &size);
}

TEST_F(Qdmi14Codes, EveryNewCodeAsTheHeaderStatesIt) {
  // The long step keeps the submitted job unfinished while the table is built, as the "not done"
  // row needs.
  EmulatorProcess emulator({"--step-ms", "60000"});
  auto session = open(emulator);
  const DeviceLibrary &lib = library();
  // Each job stands for one state: fresh has no list, listed has a list but is not submitted,
  // submitted is on its way, and calibration holds a request that is not submitted.
  Job fresh(*session, lib);
  Job listed(*session, lib);
  Job submitted(*session, lib);
  Job calibration(*session, lib);
  const std::string bell = example("bell.json");
  const char text[] = "{}";
  // Two bytes without a terminator, passed with size 2, so the last byte is not a NUL.
  const char unterminated[2] = {'{', '}'};
  // Four bytes: an opening brace, a NUL, a closing brace and the final NUL. It is terminated
  // properly, so what gets refused is the earlier NUL.
  const char inner_nul[] = "{\0}";
  // Paired with one_size, this isolates the null program pointer, since the sizes array itself is
  // valid.
  const void *null_program[] = {nullptr};
  const size_t one_size[] = {sizeof text};
  int status = 0;
  // One QIR text makes index 0 valid and index 1 the first one past the end; the row that reads
  // the format back expects 2 because of this call.
  ASSERT_EQ(set_one(lib, listed.get(), QDMI_PROGRAM_FORMAT_QIRBASESTRING, text, sizeof text), 0);
  ASSERT_EQ(
      set_one(lib, submitted.get(), QDMI_PROGRAM_FORMAT_ORVIKJSON, bell.c_str(), bell.size() + 1),
      0);
  ASSERT_EQ(submitted.submit(), 0);
  const std::string request = R"({"quantum_computer": "lumen"})";
  ASSERT_EQ(set_one(lib, calibration.get(), 999999995, request.c_str(), request.size() + 1), 0);

  // Braced initialisers run in order, so these rows are a sequence of calls on shared jobs. Every
  // set on the fresh job has to fail, or the later rows "before a list" would no longer hold.
  // Several rows also fix which check wins: listed is not submitted, yet index 1 gives -6 and not
  // -10; submitted is not done, yet selector 3 gives -9; and a retired job parameter gives -9 even
  // after submission.
  const Case cases[] = {
      {"device property 8 (retired)", device_property(lib, *session, 8), -9},
      {"device property 9 (retired)", device_property(lib, *session, 9), -9},
      {"device property 18 (ID)", device_property(lib, *session, 18), -9},
      {"device property 19 (max)", device_property(lib, *session, 19), -7},
      {"device property custom 1", device_property(lib, *session, 999999995), -9},
      {"device property above the custom range", device_property(lib, *session, 1000000000), -7},
      {"device property negative", device_property(lib, *session, -1), -9},

      {"job parameter 0 (retired)", job_parameter(lib, fresh.get(), 0), -9},
      {"job parameter 1 (retired)", job_parameter(lib, fresh.get(), 1), -9},
      {"job parameter 3 (max)", job_parameter(lib, fresh.get(), 3), -7},
      {"job parameter of this library", job_parameter(lib, fresh.get(), 1000000001), 0},
      {"job parameter above the library's", job_parameter(lib, fresh.get(), 1000000003), -7},
      {"job parameter negative", job_parameter(lib, fresh.get(), -1), -9},

      {"job property 1 before a list", job_property(lib, fresh.get(), 1), -10},
      {"job property 5 before a list", job_property(lib, fresh.get(), 5), -10},
      {"job property 2 (retired)", job_property(lib, listed.get(), 2), -9},
      {"job property 4 (queue position)", job_property(lib, listed.get(), 4), -9},
      {"job property 6 (max)", job_property(lib, listed.get(), 6), -7},
      {"job property negative", job_property(lib, listed.get(), -1), -9},
      {"job property above the custom range", job_property(lib, listed.get(), 1000000000), -7},

      {"probe: null job", probe(lib, nullptr, 8, 1), -7},
      {"probe: count 0", probe(lib, fresh.get(), 8, 0), -7},
      {"probe: format 10 (max)", probe(lib, fresh.get(), 10, 1), -7},
      {"probe: format above the custom range", probe(lib, fresh.get(), 1000000000, 1), -7},
      {"probe: QIR base text, one", probe(lib, fresh.get(), 2, 1), 0},
      {"probe: JSON circuits, five", probe(lib, fresh.get(), 8, 5), 0},
      {"probe: QASM 2", probe(lib, fresh.get(), 0, 1), -9},
      {"probe: format 6 (retired)", probe(lib, fresh.get(), 6, 1), -9},
      {"probe: format 9 (retired)", probe(lib, fresh.get(), 9, 1), -9},
      {"probe: calibration, one", probe(lib, fresh.get(), 999999995, 1), 0},
      {"probe: calibration, two", probe(lib, fresh.get(), 999999995, 2), -9},
      {"probe: custom 2", probe(lib, fresh.get(), 999999996, 1), -9},
      {"probe: negative format", probe(lib, fresh.get(), -1, 1), -9},
      {"probe: after submission", probe(lib, submitted.get(), 8, 1), -10},
      {"job parameter 0 after submission (retired)", job_parameter(lib, submitted.get(), 0), -9},
      {"set: sizes null", lib.job_set_programs(fresh.get(), 8, 1, nullptr, null_program), -7},
      {"set: program null", lib.job_set_programs(fresh.get(), 8, 1, one_size, null_program), -7},
      {"set: size 0", set_one(lib, fresh.get(), 8, text, 0), -7},
      {"set: text without its NUL", set_one(lib, fresh.get(), 2, unterminated, 2), -7},
      {"set: text with a NUL inside", set_one(lib, fresh.get(), 2, inner_nul, sizeof inner_nul),
       -7},
      {"set: QASM 2", set_one(lib, fresh.get(), 0, text, sizeof text), -9},
      {"set: after submission", set_one(lib, submitted.get(), 8, text, sizeof text), -10},
      {"job property 1 reads the list's format", listed.format(), 2},

      {"get_program: before a list", lib.job_get_program(fresh.get(), 0, 0, nullptr, nullptr), -10},
      {"get_program: past the count", lib.job_get_program(listed.get(), 1, 0, nullptr, nullptr),
       -6},
      {"get_program: null job", lib.job_get_program(nullptr, 0, 0, nullptr, nullptr), -7},
      {"get_program_status: null job", lib.job_get_program_status(nullptr, 0, &status), -7},
      {"get_program_status: before a list", lib.job_get_program_status(fresh.get(), 0, &status),
       -10},
      {"get_program_status: past the count", lib.job_get_program_status(listed.get(), 1, &status),
       -6},
      {"get_program_status: per program unknown",
       lib.job_get_program_status(listed.get(), 0, &status), -9},

      {"results: null job", results(lib, nullptr, 0, 0), -7},
      {"results: invalid selector", results(lib, listed.get(), 0, 1000000000), -7},
      {"results: before a list", results(lib, fresh.get(), 0, 0), -10},
      {"results: past the count", results(lib, listed.get(), 1, 0), -6},
      {"results: not submitted", results(lib, listed.get(), 0, 0), -10},
      {"results: not done", results(lib, submitted.get(), 0, 1), -10},
      {"results: a state vector", results(lib, submitted.get(), 0, 3), -9},
      {"results: a circuit's calibration set", results(lib, submitted.get(), 0, 999999995), -9},
      {"results: calibration, index 1", results(lib, calibration.get(), 1, 999999995), -6},
      {"results: calibration shots", results(lib, calibration.get(), 0, 0), -9},

      {"submit: null job", lib.job_submit(nullptr), -7},
      {"submit: before a list", fresh.submit(), -10},
      {"submit: twice", submitted.submit(), -10},
  };
  // Expectations do not stop the loop, and the row's description is what identifies a failure in
  // the output.
  for (const Case &c : cases) {
    EXPECT_EQ(c.code, c.expected) << c.what;
  }
}

TEST_F(Qdmi14Codes, AFailedSetKeepsTheListAndASuccessfulOneReplacesItWhole) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  // The query's code is ignored, but a failure would leave the count at 0, which matches neither
  // the 3 nor the 1 expected below.
  const auto count = [&] {
    size_t programs = 0;
    library().job_query_property(job.get(), static_cast<QDMI_Device_Job_Property>(5),
                                 sizeof programs, &programs, nullptr);
    return programs;
  };
  ASSERT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_ORVIKJSON), 0);
  // Three programs, so that a list that was cleared, shortened or replaced by a one-program set
  // would show in the count.
  ASSERT_EQ(job.set_programs({"{}", "[]", "{}"}), 0);
  ASSERT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_QASM2), QDMI_ERROR_NOTSUPPORTED);
  // The first refusal is for the format, the next for the argument: QIR text is a supported
  // format, but its size is 0. Both have to leave the list alone.
  EXPECT_EQ(job.set_programs({"OPENQASM 2.0;"}), QDMI_ERROR_NOTSUPPORTED);
  EXPECT_EQ(set_one(library(), job.get(), QDMI_PROGRAM_FORMAT_QIRBASESTRING, "x", 0),
            QDMI_ERROR_INVALIDARGUMENT);
  // Count and format are checked together, since a failed call could have kept the programs and
  // still changed the format.
  EXPECT_EQ(count(), 3U);
  EXPECT_EQ(job.format(), QDMI_PROGRAM_FORMAT_ORVIKJSON);

  const std::string text = "; QIR";
  // The text has 5 characters and is passed with size 6 to include its NUL.
  ASSERT_EQ(set_one(library(), job.get(), QDMI_PROGRAM_FORMAT_QIRBASESTRING, text.c_str(),
                    text.size() + 1),
            0);
  // The new program replaces the three old ones; appending would give 4.
  EXPECT_EQ(count(), 1U);
  EXPECT_EQ(job.format(), QDMI_PROGRAM_FORMAT_QIRBASESTRING);
  char program[16] = {};
  EXPECT_EQ(library().job_get_program(job.get(), 0, sizeof program, program, nullptr), 0);
  EXPECT_EQ(std::string(program), text);
  // Index 1 was valid in the old list, so this shows that no old program remains reachable behind
  // the new one.
  EXPECT_EQ(library().job_get_program(job.get(), 1, sizeof program, program, nullptr),
            QDMI_ERROR_OUTOFRANGE);
  ASSERT_EQ(job.set_shots(5), 0);
  ASSERT_EQ(job.submit(), 0);
  // The submitted document is the final proof: the service received an array holding just the new
  // text.
  EXPECT_EQ(emulator.inspect("/_emulator/last-job")["document"]["circuits"],
            nlohmann::json::array({text}));
}

} // namespace
} // namespace orvik::e2e
