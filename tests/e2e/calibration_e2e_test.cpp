// A calibration job through the loaded library: the session adopts the new calibration set,
// its operations change, and the next circuit job is sent under the new ID.
#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
using CalibrationE2e = LibraryE2eTest;

// Runs one circuit job of 50 shots to its end, waiting at most 30 seconds, and returns its ID. The
// EXPECTs let the caller go on after a failed step, so a failure here can be followed by others in
// the calling test.
std::string run_bell(const Session &session, const DeviceLibrary &library,
                     const std::string &program) {
  Job job(session, library);
  EXPECT_EQ(job.set_program(program), QDMI_SUCCESS);
  EXPECT_EQ(job.set_shots(50), QDMI_SUCCESS);
  EXPECT_EQ(job.submit(), QDMI_SUCCESS);
  EXPECT_EQ(job.wait(30), QDMI_SUCCESS);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  return job.id();
}

// Runs a circuit, a calibration and the same circuit again on one session. The emulator's record
// of the last job shows which calibration set each circuit was sent with.
TEST_P(CalibrationE2e, NewCalibrationSetReplacesOperationsAndIsUsedByTheNextJob) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  const std::string bell = example("bell.json");
  const std::string first_set = current_set(emulator);
  run_bell(*session, library(), bell);
  EXPECT_EQ(emulator.inspect("/_emulator/last-job")["document"]["calibration_set_id"], first_set);
  // The figures are keyed by operation name and then locus, as in "prx:A1,", so this copy can be
  // compared with the state after the calibration.
  const auto before = figures(*session);

  Job calibration(*session, library());
  // The format goes first: on the 1.4 library, set_program sends the text under the format stored
  // by this call.
  ASSERT_EQ(calibration.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_SUCCESS);
  ASSERT_EQ(calibration.set_program(R"({"quantum_computer": "lumen"})"), QDMI_SUCCESS);
  ASSERT_EQ(calibration.submit(), QDMI_SUCCESS);
  ASSERT_EQ(calibration.wait(30), QDMI_SUCCESS);
  ASSERT_EQ(calibration.check(), QDMI_JOB_STATUS_DONE);
  int status = 0;
  // A finished calibration job gives the ID of its new set as the CUSTOM1 result.
  const std::string new_set = calibration.text_result(QDMI_JOB_RESULT_CUSTOM1, status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  EXPECT_NE(new_set, first_set);
  EXPECT_EQ(new_set, current_set(emulator));

  // The operations now describe the new set: one "cz" locus fewer, other figures.
  const auto after = figures(*session);
  std::size_t cz_before = 0;
  std::size_t cz_after = 0;
  for (const auto &[key, value] : before) {
    // rfind with position 0 can match only at the start, so this counts keys that begin with
    // "cz:".
    cz_before += key.rfind("cz:", 0) == 0 ? 1 : 0;
  }
  for (const auto &[key, value] : after) {
    cz_after += key.rfind("cz:", 0) == 0 ? 1 : 0;
  }
  // Adding one to the later count avoids an unsigned subtraction, which would wrap if no "cz"
  // entry had been found.
  EXPECT_EQ(cz_after + 1, cz_before);
  // at throws if the key is missing, so a lost "prx" entry fails the test too.
  EXPECT_NE(after.at("prx:A1,"), before.at("prx:A1,"));

  run_bell(*session, library(), bell);
  EXPECT_EQ(emulator.inspect("/_emulator/last-job")["document"]["calibration_set_id"], new_set);
}

TEST_P(CalibrationE2e, FailedCalibrationRunFailsTheJobAndKeepsTheSet) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  const auto before = figures(*session);
  Job calibration(*session, library());
  ASSERT_EQ(calibration.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_SUCCESS);
  ASSERT_EQ(calibration.set_program(R"({"simulate_failure": true})"), QDMI_SUCCESS);
  ASSERT_EQ(calibration.submit(), QDMI_SUCCESS);
  // The wait succeeds although the run fails: it reports that the job has ended, and check reports
  // how.
  ASSERT_EQ(calibration.wait(30), QDMI_SUCCESS);
  EXPECT_EQ(calibration.check(), QDMI_JOB_STATUS_FAILED);
  int status = 0;
  calibration.text_result(QDMI_JOB_RESULT_CUSTOM1, status);
  // The code for a missing result depends on the library's QDMI version, so it is asked of the
  // library.
  EXPECT_EQ(status, library().results_not_ready());
  // The whole map must be unchanged, so a failed run may not replace even part of the figures.
  EXPECT_EQ(figures(*session), before);
}

ORVIK_BOTH_LIBRARIES(CalibrationE2e);

} // namespace
} // namespace orvik::e2e
