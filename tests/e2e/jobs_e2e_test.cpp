// Circuit jobs through the loaded library: results, native states, cancellation, a job the
// service cannot run, and a rate-limit burst on the way.
#include <numeric>
#include <sstream>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
using JobsE2e = LibraryE2eTest;

// Runs one-circuit jobs through the loaded library against an emulator process that the test
// starts for itself, and compares what the library reports with what the emulator recorded.
// Control goes from opening a session to filling a job, submitting it, then waiting or polling,
// and last reading results. The emulator's options set how a job moves on: a step of 0 lets it
// finish, a step of 60000 holds it still, and advancing per poll ties progress to status checks.
// The emulator is declared before the session and job, so it is destroyed after them.
TEST_P(JobsE2e, BellHistogramHasOnlyCorrelatedOutcomes) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 1000);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  // This query has to stay between submit and wait: it expects BUSY while the submitted job has
  // not yet been waited for.
  EXPECT_EQ(session->device_value<int>(QDMI_DEVICE_PROPERTY_STATUS), QDMI_DEVICE_STATUS_BUSY);
  ASSERT_EQ(job.wait(30), QDMI_SUCCESS);
  ASSERT_EQ(job.check(), QDMI_JOB_STATUS_DONE);

  int status = 0;
  const std::string keys = job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  const auto values = job.histogram_values(status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  EXPECT_EQ(keys, "00,11");
  ASSERT_EQ(values.size(), 2U);
  EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t{0}), 1000U);
  // Values pair with keys by position, so values[0] belongs to "00". An even split of 1000 shots
  // gives about 500 each with a standard deviation near 16, so a bound of 400 leaves about six
  // deviations of room for sampling noise.
  EXPECT_GT(values[0], 400U);
  EXPECT_GT(values[1], 400U);

  // The job document carried the session's concrete calibration set.
  const json sent = emulator.inspect("/_emulator/last-job")["document"];
  EXPECT_EQ(sent["shots"], 1000);
  EXPECT_EQ(sent["circuits"][0], json::parse(example("bell.json")));
  EXPECT_EQ(sent["calibration_set_id"], current_set(emulator));
}

TEST_P(JobsE2e, BellShotsAreCorrelatedAndCountedLocally) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 200);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  ASSERT_EQ(job.wait(30), QDMI_SUCCESS);
  int status = 0;
  const std::string shots = job.text_result(QDMI_JOB_RESULT_SHOTS, status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  std::stringstream stream(shots);
  std::string shot;
  std::size_t count = 0;
  std::uint64_t ones = 0;
  while (std::getline(stream, shot, ',')) {
    ++count;
    ASSERT_TRUE(shot == "00" || shot == "11") << shot;
    // Counts the "11" shots as the independent figure that the histogram's second value must equal
    // below.
    ones += shot == "11" ? 1 : 0;
  }
  EXPECT_EQ(count, 200U);
  // After the shots, the histogram comes from them: same totals, no second download.
  const auto requests_before = emulator.inspect("/_emulator/requests").size();
  const auto values = job.histogram_values(status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  ASSERT_EQ(values.size(), 2U);
  EXPECT_EQ(values[1], ones);
  EXPECT_EQ(values[0] + values[1], 200U);
  // The request list grows by one between the two inspections because inspecting is itself a
  // request. If reading the histogram had contacted the service, the size would be at least
  // requests_before + 2.
  EXPECT_EQ(emulator.inspect("/_emulator/requests").size(), requests_before + 1)
      << "only the inspection request itself";
}

TEST_P(JobsE2e, NativeStatesMapToQdmiStatuses) {
  EmulatorProcess emulator({"--advance-per-poll"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 10);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  // received, queued, compilation_started, execution_started, post_processing_started, ready
  std::vector<int> seen;
  // Each check is expected to cause one poll, which moves the job on by one state. A wait before
  // this loop would use up states and shift the sequence; the third, fourth and fifth polls all
  // map to RUNNING.
  for (int i = 0; i < 6; ++i) {
    seen.push_back(job.check());
  }
  EXPECT_EQ(seen, (std::vector<int>{QDMI_JOB_STATUS_SUBMITTED, QDMI_JOB_STATUS_QUEUED,
                                    QDMI_JOB_STATUS_RUNNING, QDMI_JOB_STATUS_RUNNING,
                                    QDMI_JOB_STATUS_RUNNING, QDMI_JOB_STATUS_DONE}));
}

TEST_P(JobsE2e, CancellingAQueuedJob) {
  // The long step keeps the job in its first state, so the check still gives SUBMITTED and the
  // cancellation meets an unfinished job.
  EmulatorProcess emulator({"--step-ms", "60000"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 10);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_SUBMITTED);
  ASSERT_EQ(job.cancel(), QDMI_SUCCESS);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_CANCELED);
  EXPECT_EQ(emulator.get("/api/v1/jobs/" + job.id()).json()["status"], "cancelled");
  int status = 0;
  // The returned text is dropped; what counts is the code left in status.
  job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
  EXPECT_EQ(status, library().results_not_ready()) << "no results for a canceled job";
}

TEST_P(JobsE2e, ProgramTheServiceCannotRunEndsFailed) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  Job job(*session, library());
  ASSERT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_QIRBASESTRING), QDMI_SUCCESS);
  ASSERT_EQ(job.set_program("; a QIR base profile program"), QDMI_SUCCESS);
  ASSERT_EQ(job.set_shots(10), QDMI_SUCCESS);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  // The text travels as a plain JSON string, whereas a JSON circuit arrives as a parsed object.
  EXPECT_EQ(emulator.inspect("/_emulator/last-job")["document"]["circuits"][0],
            "; a QIR base profile program");
  EXPECT_EQ(job.wait(30), QDMI_SUCCESS) << "a failed job still ends the wait";
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_FAILED);
}

TEST_P(JobsE2e, SubmissionSurvivesARateLimitBurst) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  // One 429: the library backs off for up to a second (really) and sends the job again.
  emulator.control("/_emulator/faults", {{"burst_429", 1}, {"path", "/circuit"}});
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 100);
  ::testing::internal::CaptureStderr();
  // The result is kept and asserted after the capture ends, since a fatal assertion here would
  // leave the test with stderr still captured.
  const int submitted = job.submit();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(submitted, QDMI_SUCCESS);
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO Retrying POST request to "), std::string::npos) << log;
  ASSERT_EQ(job.wait(30), QDMI_SUCCESS);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  std::vector<std::string> submissions;
  for (const auto &entry : emulator.inspect("/_emulator/requests")) {
    if (entry["path"].get<std::string>().find("/circuit") != std::string::npos) {
      submissions.push_back(std::to_string(entry["status"].get<int>()));
    }
  }
  // Other requests are filtered out by path, so this pins both order and number: one refusal, one
  // accepted submission, and no duplicate job.
  EXPECT_EQ(submissions, (std::vector<std::string>{"429", "200"}));
}

ORVIK_BOTH_LIBRARIES(JobsE2e);

} // namespace
} // namespace orvik::e2e
