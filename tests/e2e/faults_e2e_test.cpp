// Faults of the service, injected by the emulator, against the loaded library: a failed
// request reports its code and loses nothing the host already had or could still get. Retries
// are off, so each fault reaches the host.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
class FaultsE2e : public LibraryE2eTest {
protected:
  void SetUp() override {
    LibraryE2eTest::SetUp();
    setenv("ORVIK_HTTP_RETRIES", "0", 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_HTTP_RETRIES");
    LibraryE2eTest::TearDown();
  }
};

std::size_t requests_to(const EmulatorProcess &emulator, const std::string &path) {
  const json log = emulator.inspect("/_emulator/requests");
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const json &entry) { return entry["path"] == path; }));
}

std::string last_job_set(const EmulatorProcess &emulator) {
  return emulator.inspect("/_emulator/last-job")["document"]["calibration_set_id"];
}

TEST_P(FaultsE2e, FailedResultFetchesKeepTheJobDoneAndALongErrorBodyIsLoggedCut) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 100);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  ASSERT_EQ(job.wait(30), QDMI_SUCCESS);
  ASSERT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  const std::string artifacts = "/api/v1/jobs/" + job.id() + "/artifacts/";

  // A reset while fetching the counts.
  emulator.control("/_emulator/faults", {{"drop", 1}, {"path", artifacts}});
  int status = 0;
  job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
  EXPECT_EQ(status, QDMI_ERROR_FATAL);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status), "00,11");
  EXPECT_EQ(status, QDMI_SUCCESS);

  // A 502 with three megabytes of text while fetching the shots.
  constexpr std::size_t body_bytes = 3000000;
  emulator.control("/_emulator/faults", {{"fail_5xx", 1},
                                         {"status_5xx", 502},
                                         {"error_body_bytes", body_bytes},
                                         {"path", artifacts}});
  ::testing::internal::CaptureStderr();
  job.text_result(QDMI_JOB_RESULT_SHOTS, status);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, QDMI_ERROR_FATAL);
  std::string longest;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    longest = line.size() > longest.size() ? line : longest;
  }
  const std::string cut_end = "... (" + std::to_string(body_bytes) + " bytes)";
  EXPECT_NE(longest.find(" ERROR Response: Injected server fault. "), std::string::npos);
  EXPECT_EQ(longest.size() - longest.find("Response: "), 10 + 1000 + cut_end.size());
  EXPECT_EQ(longest.substr(longest.size() - cut_end.size()), cut_end);

  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  const std::string shots = job.text_result(QDMI_JOB_RESULT_SHOTS, status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  EXPECT_EQ(shots.size(), 100U * 3 - 1);
}

TEST_P(FaultsE2e, AFailedStatusPollDoesNotFailTheWaitsJob) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 50);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  const std::string status_path = "/api/v1/jobs/" + job.id();
  emulator.control("/_emulator/faults", {{"drop", 1}, {"path", status_path}});
  EXPECT_EQ(job.wait(0), QDMI_ERROR_FATAL);

  // The job is not final, so the next unlimited wait asks the service again.
  const std::size_t polls = requests_to(emulator, status_path);
  EXPECT_EQ(job.wait(0), QDMI_SUCCESS);
  EXPECT_EQ(requests_to(emulator, status_path), polls + 1);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  int status = 0;
  EXPECT_EQ(job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status), "00,11");
  EXPECT_EQ(status, QDMI_SUCCESS);
}

TEST_P(FaultsE2e, AFailedCancelDoesNotFailTheJob) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 50);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  // Finished on the service before the host heard of it: the cancel is refused with 409.
  EXPECT_EQ(job.cancel(), QDMI_ERROR_FATAL);
  // Not taken for ended: the wait asks the service and learns that the job is done.
  const std::string status_path = "/api/v1/jobs/" + job.id();
  const std::size_t polls = requests_to(emulator, status_path);
  EXPECT_EQ(job.wait(0), QDMI_SUCCESS);
  EXPECT_EQ(requests_to(emulator, status_path), polls + 1);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  int status = 0;
  EXPECT_EQ(job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status), "00,11");
  EXPECT_EQ(status, QDMI_SUCCESS);
}

TEST_P(FaultsE2e, AFailedCalibrationSwitchKeepsTheModelAndALaterOneSucceeds) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  const std::string bell = example("bell.json");
  for (const char *document : {"dynamic-quantum-architecture", "metrics"}) {
    SCOPED_TRACE(document);
    const std::string old_set = current_set(emulator);
    const auto operations = session->operations();
    const auto before = figures(*session);
    Job calibration(*session, library());
    ASSERT_EQ(calibration.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_SUCCESS);
    ASSERT_EQ(calibration.set_program(R"({"quantum_computer": "lumen"})"), QDMI_SUCCESS);
    ASSERT_EQ(calibration.submit(), QDMI_SUCCESS);
    ASSERT_EQ(calibration.wait(30), QDMI_SUCCESS);
    ASSERT_EQ(calibration.check(), QDMI_JOB_STATUS_DONE);
    const std::string new_set = current_set(emulator);
    ASSERT_NE(new_set, old_set);

    // The new set's document arrives cut in half: the switch fails at once, without the
    // two-minute retry that only a failed request earns.
    emulator.control("/_emulator/faults",
                     {{"truncate", 1}, {"path", new_set + "/" + std::string(document)}});
    int status = 0;
    calibration.text_result(QDMI_JOB_RESULT_CUSTOM1, status);
    EXPECT_EQ(status, QDMI_ERROR_FATAL);
    EXPECT_EQ(calibration.check(), QDMI_JOB_STATUS_DONE);
    EXPECT_EQ(session->operations(), operations) << "the same operation handles";
    EXPECT_EQ(figures(*session), before);
    {
      Job circuit(*session, library());
      prepare_bell(circuit, bell, 10);
      ASSERT_EQ(circuit.submit(), QDMI_SUCCESS);
      EXPECT_EQ(last_job_set(emulator), old_set);
    }

    EXPECT_EQ(calibration.text_result(QDMI_JOB_RESULT_CUSTOM1, status), new_set);
    EXPECT_EQ(status, QDMI_SUCCESS);
    EXPECT_NE(figures(*session), before);
    Job circuit(*session, library());
    prepare_bell(circuit, bell, 10);
    ASSERT_EQ(circuit.submit(), QDMI_SUCCESS);
    EXPECT_EQ(last_job_set(emulator), new_set);
  }
}

ORVIK_BOTH_LIBRARIES(FaultsE2e);

} // namespace
} // namespace orvik::e2e
