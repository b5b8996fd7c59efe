/*
 * Covers job creation and the setting of job parameters, looking at the status code and at the job
 * record behind the handle. Accepted values must show up in the record or read back through the
 * property query, and refused ones must leave the earlier value in place. Three refusals are kept
 * apart: -7 for an invalid argument, -9 for a known but unsupported code or format, and -10 for a
 * wrong state. Parameters can be set until the job is submitted, which the last test checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

using Mapping = std::vector<std::pair<std::string, std::string>>;

class JobParameters : public JobTest {};

TEST_F(JobParameters, CreationNeedsAnInitialisedSession) {
  ORVIK_QDMI_Device_Job job = nullptr;
  EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(nullptr, &job), -7);
  EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, nullptr), -7);
  SessionGuard allocated;
  LogCapture log;
  // An allocated session that was never initialised is a state error, unlike the null arguments
  // above, and the output handle stays null.
  EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(allocated, &job), -10);
  EXPECT_EQ(job, nullptr);
  EXPECT_TRUE(log.has_line("ERROR", "Creating job in wrong state"));
}

TEST_F(JobParameters, FreshJobReadsBackItsDefaults) {
  auto *job = new_job();
  std::int32_t format = 0;
  // The outputs start with values that differ from the expected ones, so a call that returns 0
  // without writing anything is noticed.
  std::uint64_t shots = 99;
  char program = 'p';
  std::size_t program_size = 99;
  char id[4] = "xyz";
  std::size_t id_size = 0;
  EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAMFORMAT,
                                                 sizeof format, &format, nullptr),
            0);
  EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM,
                                                 sizeof shots, &shots, nullptr),
            0);
  EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM,
                                                 sizeof program, &program, &program_size),
            0);
  EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof id, id,
                                                 &id_size),
            0);
  EXPECT_EQ(format, QDMI_PROGRAM_FORMAT_ORVIKJSON);
  EXPECT_EQ(shots, 0u);
  EXPECT_EQ(program, 'p'); // no program: size 0, nothing written
  EXPECT_EQ(program_size, 0u);
  // An empty id still has its terminating NUL, hence size 1. The other three bytes of the buffer
  // are zeroed too, which is why all of "xyz" is gone.
  EXPECT_EQ(id_size, 1u);
  EXPECT_EQ(std::string(id, sizeof id), std::string(4, '\0'));
  EXPECT_EQ(job->heralding_mode, "none");
  EXPECT_EQ(job->move_validation_mode, "strict");
  EXPECT_EQ(job->move_gate_frame_tracking_mode, "full");
  EXPECT_EQ(job->dd_mode, "disabled");
  // These settings have no default word or number; an empty optional records that the host never
  // set them.
  EXPECT_FALSE(job->qubit_mapping || job->max_circuit_duration_over_t2 ||
               job->num_active_reset_cycles || job->dd_strategy);
}

TEST_F(JobParameters, ProgramFormats) {
  struct Case {
    std::int32_t format;
    bool calibration_supported;
    int expected;
  };
  // The pairs sit on the edges of the ranges: 999999994 is invalid and 999999995 unsupported,
  // 999999999 is unsupported and 1000000000 invalid. Format 6 appears twice because its answer
  // depends on the session: 0 with calibration jobs supported, -9 without.
  const Case cases[] = {
      {2, false, 0},         {8, false, 0},          {6, true, 0},
      {6, false, -9},        {0, true, -9},          {3, true, -9},
      {7, true, -9},         {-1, true, -9},         {9, true, -9}, // 9: batch job
      {10, true, -7},        {999999994, true, -7},  {999999995, true, -9},
      {999999999, true, -9}, {1000000000, true, -7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    // The flag is set on the fixture's shared session, so each case has to set it again before its
    // job is made.
    session.get()->calibration_jobs_supported = c.calibration_supported;
    auto *job = new_job();
    EXPECT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, c.format), c.expected);
    // A refused format leaves a new job at its default, so a job never holds a format it could not
    // be given.
    EXPECT_EQ(job->program_format, c.expected == 0 ? c.format : QDMI_PROGRAM_FORMAT_ORVIKJSON);
  }
}

// Codes on both sides of each range edge: 2 is served and 3 invalid, 999999994 invalid and
// 999999995 served, 1000000002 served and 1000000003 invalid. Negative codes count as unsupported.
// The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before the
// minus sign is applied.
TEST_F(JobParameters, ParameterCodeClasses) {
  struct Case {
    int code;
    int expected;
  };
  // Checked with a null value, which every known, served code accepts.
  const Case cases[] = {{0, 0},          {1, 0},           {2, 0},         {3, -7},
                        {999999994, -7}, {999999995, 0},   {999999999, 0}, {1000000000, 0},
                        {1000000002, 0}, {1000000003, -7}, {-1, -9},       {-2147483647 - 1, -9}};
  auto *job = new_job();
  for (const auto &c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(
                  job, static_cast<QDMI_Device_Job_Parameter>(c.code), 0, nullptr),
              c.expected);
  }
  // With a real value the other arguments matter: a null job is refused, and so is size 0,
  // although size 0 together with a null value was accepted above.
  const char value[] = "none";
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(nullptr, QDMI_DEVICE_JOB_PARAMETER_CUSTOM1,
                                                sizeof value, value),
            -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM1, 0, value),
            -7);
}

// Words are matched byte for byte: a different case, a leading or trailing space and the empty
// text are all refused. Each case starts from a new job, so the word that must survive a refusal
// is that field's default.
TEST_F(JobParameters, WordListsAreExactAndKeepTheEarlierWordOnRefusal) {
  struct Case {
    int code;
    std::string word;
    int expected;
  };
  const Case cases[] = {
      {999999995, "zeros", 0},
      {999999995, "none", 0},
      {999999995, "Zeros", -7},
      {999999996, "allow_prx", 0},
      {999999996, "none", 0},
      {999999996, "strict", 0},
      {999999996, "ALLOW_PRX", -7},
      {999999996, "allow_prx ", -7},
      {999999996, " allow_prx", -7},
      {999999996, "", -7},
      {999999997, "no_detuning_correction", 0},
      {999999997, "none", 0},
      {999999997, "full", 0},
      {999999997, "partial", -7},
      {999999998, "enabled", 0},
      {999999998, "disabled", 0},
      {999999998, "on", -7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " '" + c.word + "'");
    auto *job = new_job();
    // Listed in the order of their codes, because the code minus 999999995 is the index: 999999997
    // gives 2, the frame tracking mode. A case with a code outside 999999995 to 999999998 would
    // read past the array.
    std::string *fields[] = {&job->heralding_mode, &job->move_validation_mode,
                             &job->move_gate_frame_tracking_mode, &job->dd_mode};
    std::string &field = *fields[c.code - 999999995];
    // Has to be a copy, since field is a reference into the job and changes with it.
    const std::string before = field;
    EXPECT_EQ(set_text(job, c.code, c.word), c.expected);
    EXPECT_EQ(field, c.expected == 0 ? c.word : before);
  }
}

TEST_F(JobParameters, TextIsReadNoFurtherThanTheSizeGiven) {
  auto *job = new_job();
  // "enabledX" cut to its first 7 bytes: no NUL within the size, so the text ends there.
  EXPECT_EQ(
      ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM4, 7, "enabledX"),
      0);
  EXPECT_EQ(job->dd_mode, "enabled");
}

// A list is split at commas and each entry at its first colon, so "a:b:c" becomes a and b:c.
// Spaces and duplicates are kept, and names may be empty. One trailing comma is tolerated, but
// "a:b,," leaves an empty entry and is refused, as is an entry without a colon. Empty text is a
// valid mapping with no pairs, which is not the same as no mapping.
TEST_F(JobParameters, MappingLists) {
  struct Case {
    std::string text;
    std::optional<Mapping> expected; // nullopt: refused with -7
  };
  const Case cases[] = {
      {"a:b,c:d", Mapping{{"a", "b"}, {"c", "d"}}},
      {"a:b,", Mapping{{"a", "b"}}},
      {":", Mapping{{"", ""}}},
      {"a:b:c", Mapping{{"a", "b:c"}}},
      {"", Mapping{}},
      {"QB1:QB3,QB1:QB3", Mapping{{"QB1", "QB3"}, {"QB1", "QB3"}}},
      {" a : b ", Mapping{{" a ", " b "}}},
      {",a:b", std::nullopt},
      {"a:b,,c:d", std::nullopt},
      {"a", std::nullopt},
      {"a:b,c", std::nullopt},
      {"a:b,,", std::nullopt},
      {",", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto *job = new_job();
    // Starting from a known mapping shows both outcomes: an accepted list replaces x:y entirely,
    // even with an empty one, and a refused list leaves it there, with no pairs added from its
    // valid part.
    ASSERT_EQ(set_text(job, 999999999, "x:y"), 0);
    EXPECT_EQ(set_text(job, 999999999, c.text), c.expected ? 0 : -7);
    const Mapping earlier{{"x", "y"}};
    EXPECT_EQ(job->qubit_mapping, c.expected ? c.expected : earlier);
  }
}

TEST_F(JobParameters, NullValueChangesNothing) {
  auto *job = new_job();
  ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  ASSERT_EQ(set_text(job, 999999996, "none"), 0);
  // Comparing this address later catches more than comparing the text would: it also shows a
  // program that was dropped and stored anew.
  const char *program = job->programs.front().c_str();
  // Size 8 with a null value is accepted just as size 0 is, so the size plays no part once the
  // value is null.
  for (const int code : {0, 1, 2, 999999995, 999999996, 999999997, 999999998, 999999999, 1000000000,
                         1000000001, 1000000002}) {
    EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(job, static_cast<QDMI_Device_Job_Parameter>(code),
                                                  8, nullptr),
              0);
  }
  EXPECT_EQ(job->programs.front().c_str(), program);
  EXPECT_EQ(job->move_validation_mode, "none");
  EXPECT_EQ(job->program_format, QDMI_PROGRAM_FORMAT_ORVIKJSON);
  EXPECT_FALSE(job->qubit_mapping || job->max_circuit_duration_over_t2 ||
               job->num_active_reset_cycles || job->dd_strategy);
}

// Each value is first offered with too few bytes: 3 of 4 for the format, 7 of 8 for shots and
// cycles, 4 of 8 for the ratio. The record must still hold its defaults after that, before the
// same values are accepted at full width.
TEST_F(JobParameters, FixedWidthValuesNeedTheirFullWidth) {
  auto *job = new_job();
  const std::uint64_t shots = 1000;
  const double ratio = 0.25;
  const std::uint64_t cycles = 3;
  const std::int32_t format = QDMI_PROGRAM_FORMAT_QIRBASESTRING;
  EXPECT_EQ(
      ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 3, &format),
      -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 7, &shots),
            -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(
                job, static_cast<QDMI_Device_Job_Parameter>(1000000000), 4, &ratio),
            -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(
                job, static_cast<QDMI_Device_Job_Parameter>(1000000001), 7, &cycles),
            -7);
  EXPECT_EQ(job->program_format, QDMI_PROGRAM_FORMAT_ORVIKJSON);
  EXPECT_EQ(job->shots, 0u);
  EXPECT_FALSE(job->max_circuit_duration_over_t2 || job->num_active_reset_cycles);

  EXPECT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, shots), 0);
  EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(
                job, static_cast<QDMI_Device_Job_Parameter>(1000000000), sizeof ratio, &ratio),
            0);
  EXPECT_EQ(set_uint64(job, 1000000001, cycles), 0);
  EXPECT_EQ(set_text(job, 1000000002, "not json"), 0); // judged only at submission
  EXPECT_EQ(job->shots, shots);
  EXPECT_EQ(job->max_circuit_duration_over_t2, std::optional<double>(ratio));
  EXPECT_EQ(job->num_active_reset_cycles, std::optional<std::uint64_t>(cycles));
  EXPECT_EQ(job->dd_strategy, std::optional<std::string>("not json"));
}

TEST_F(JobParameters, ProgramReadsBackAsTheHostsBytes) {
  auto *job = new_job();
  const char host[3] = {'a', 'b', 'c'}; // no NUL of its own
  ASSERT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, sizeof host,
                                                host),
            0);
  // Four bytes are compared on purpose, to include the NUL stored after the host's three.
  EXPECT_EQ(std::memcmp(job->programs.front().c_str(), "abc", 4), 0); // submission reads it as text
  std::size_t size = 0;
  // Size 0 with a null buffer asks for the length alone, so a host can allocate before it fetches
  // the value.
  ASSERT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM, 0, nullptr,
                                                 &size),
            0);
  EXPECT_EQ(size, 3u); // the library's own NUL is not part of the value

  char exact[3] = {'x', 'x', 'x'};
  size = 0;
  ASSERT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM,
                                                 sizeof exact, exact, &size),
            0);
  EXPECT_EQ(std::string(exact, 3), "abc");
  EXPECT_EQ(size, 3u);

  char roomy[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  ASSERT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM,
                                                 sizeof roomy, roomy, nullptr),
            0);
  // Bytes beyond the program stay untouched, unlike the id property, which zeroes the rest of its
  // buffer.
  EXPECT_EQ(std::string(roomy, 6), "abcxxx");

  char short_buffer[2] = {'x', 'x'};
  // Reset so that a refused query writing the needed size would be seen; after the refusal both
  // the buffer and the size are unchanged.
  size = 0;
  EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM,
                                                 sizeof short_buffer, short_buffer, &size),
            -7);
  EXPECT_EQ(std::string(short_buffer, 2), "xx");
  EXPECT_EQ(size, 0u);

  // Setting it again replaces the value, size included.
  ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  char text[8] = {};
  ASSERT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM, sizeof text,
                                                 text, &size),
            0);
  // Two characters plus the NUL that set_text counts in its size: the NUL now belongs to the
  // host's value and is handed back.
  EXPECT_EQ(size, 3u);
  // The explicit length is needed because a string built from the literal alone would stop at the
  // NUL and hold two characters.
  EXPECT_EQ(std::string(text, 3), std::string("{}\0", 3));
}

TEST_F(JobParameters, RefusedOnceSubmitted) {
  auto *job = submitted_job("job-1");
  // Null is tried as well, because before submission a null value returns 0; here the state check
  // has to come first. The casts give both list elements the same type.
  for (const auto *value :
       {static_cast<const char *>("none"), static_cast<const char *>(nullptr)}) {
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM1, 5, value),
              -10);
    EXPECT_TRUE(log.has_line("ERROR", "Setting job parameter in wrong state"));
  }
  // These two codes pin down the order of the checks. Code 3 is invalid whatever the state, while
  // -1, which gives -9 on a new job, now gives -10, so the state is judged before support.
  EXPECT_EQ(set_text(job, 3, "x"), -7); // an invalid code stays invalid
  EXPECT_EQ(set_text(job, -1, "x"), -10);
}

} // namespace
} // namespace orvik::testing
