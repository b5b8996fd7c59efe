// The loaded library on a flaky network: with one GET in five failing transiently, every call of
// a host's session succeeds, its results are a clean run's and no ERROR line is logged. The
// retries wait really, so the flows stay short.
#include <string>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
using FlakyNetworkE2e = Library13E2eTest; // the transport is shared: one library suffices

// Five Bell jobs and a calibration job: what the host reads of them, and the model after them.
json run_flows(const Session &session, const DeviceLibrary &library, const std::string &bell) {
  json read;
  for (int i = 0; i < 5; ++i) {
    Job job(session, library);
    prepare_bell(job, bell, 100);
    EXPECT_EQ(job.submit(), QDMI_SUCCESS);
    EXPECT_EQ(job.wait(30), QDMI_SUCCESS);
    EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
    int status = 0;
    const std::string keys = job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
    EXPECT_EQ(status, QDMI_SUCCESS);
    const auto values = job.histogram_values(status);
    EXPECT_EQ(status, QDMI_SUCCESS);
    const std::string shots = job.text_result(QDMI_JOB_RESULT_SHOTS, status);
    EXPECT_EQ(status, QDMI_SUCCESS);
    read["bell"].push_back({{"keys", keys}, {"values", values}, {"shots", shots}});
  }
  Job calibration(session, library);
  EXPECT_EQ(calibration.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_SUCCESS);
  EXPECT_EQ(calibration.set_program(R"({"quantum_computer": "lumen"})"), QDMI_SUCCESS);
  EXPECT_EQ(calibration.submit(), QDMI_SUCCESS);
  EXPECT_EQ(calibration.wait(30), QDMI_SUCCESS);
  EXPECT_EQ(calibration.check(), QDMI_JOB_STATUS_DONE);
  int status = 0;
  read["calibration_set"] = calibration.text_result(QDMI_JOB_RESULT_CUSTOM1, status);
  EXPECT_EQ(status, QDMI_SUCCESS);
  read["figures"] = figures(session);
  return read;
}

TEST_F(FlakyNetworkE2e, EveryCallSucceedsWithTheCleanRunsResultsAndNoErrorLine) {
  const std::string bell = example("bell.json");
  json clean;
  {
    EmulatorProcess emulator({"--step-ms", "0", "--quiet"});
    auto session = open(emulator);
    clean["initial_figures"] = figures(*session);
    clean["flows"] = run_flows(*session, library(), bell);
  }

  EmulatorProcess emulator(
      {"--step-ms", "0", "--fault-rate", "0.2", "--fault-seed", "3", "--quiet"});
  ::testing::internal::CaptureStderr();
  json faulty;
  {
    auto session = open(emulator);
    faulty["initial_figures"] = figures(*session);
    faulty["flows"] = run_flows(*session, library(), bell);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(faulty, clean);
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  // The faults did happen, and each one was absorbed by a retry.
  std::size_t faults = 0;
  for (const auto &entry : emulator.inspect("/_emulator/requests")) {
    faults += entry.contains("fault") ? 1 : 0;
  }
  EXPECT_GT(faults, 0U);
  std::size_t retries = 0;
  for (auto at = log.find(" INFO Retrying GET request to "); at != std::string::npos;
       at = log.find(" INFO Retrying GET request to ", at + 1)) {
    ++retries;
  }
  EXPECT_GE(retries, 1U);
}

} // namespace
} // namespace orvik::e2e
