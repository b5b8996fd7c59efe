// Reattaching to jobs by their IDs through the loaded library, as a host does
// after a restart: the session that submitted them is gone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using RetrievalE2e = LibraryE2eTest;

/// What a host reads from a done circuit job: counts artifact first, then the shots.
struct Outcome {
  std::string keys;
  std::vector<std::uint64_t> values;
  std::string shots;
};

Outcome read_outcome(const Job &job) {
  Outcome outcome;
  int status = 0;
  outcome.keys = job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
  EXPECT_EQ(status, QDMI_SUCCESS);
  outcome.values = job.histogram_values(status);
  EXPECT_EQ(status, QDMI_SUCCESS);
  outcome.shots = job.text_result(QDMI_JOB_RESULT_SHOTS, status);
  EXPECT_EQ(status, QDMI_SUCCESS);
  return outcome;
}

/// Submits a Bell circuit of `shots` shots and returns its ID.
std::string submit_bell(const Session &session, const DeviceLibrary &library,
                        const std::string &program, std::uint64_t shots, Outcome *outcome) {
  Job job(session, library);
  EXPECT_EQ(job.set_program(program), QDMI_SUCCESS);
  EXPECT_EQ(job.set_shots(shots), QDMI_SUCCESS);
  EXPECT_EQ(job.submit(), QDMI_SUCCESS);
  if (outcome != nullptr) {
    EXPECT_EQ(job.wait(30), QDMI_SUCCESS);
    *outcome = read_outcome(job);
  }
  return job.id();
}

TEST_P(RetrievalE2e, CircuitJobReadsTheSameResultsInANewSession) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto first = open(emulator);
  Outcome seen;
  const std::string id = submit_bell(*first, library(), example("bell.json"), 300, &seen);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(seen.shots.size(), 300U * 3 - 1); // "00," per shot, the last without its comma
  first.reset();

  auto second = open(emulator);
  Job job(*second, library(), id);
  ASSERT_EQ(job.created(), QDMI_SUCCESS);
  EXPECT_EQ(job.id(), id);
  // Formats 2 and 8 run alike: a program list's retrieved circuit job does not know its own.
  EXPECT_EQ(job.format(), version() == Qdmi::v14 ? -1 : QDMI_PROGRAM_FORMAT_ORVIKJSON);
  EXPECT_EQ(job.shots(), 0U); // unknown to this session
  ASSERT_EQ(job.wait(30), QDMI_SUCCESS);
  ASSERT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  const Outcome again = read_outcome(job);
  EXPECT_EQ(again.keys, seen.keys);
  EXPECT_EQ(again.values, seen.values);
  EXPECT_EQ(again.shots, seen.shots);
}

TEST_P(RetrievalE2e, CalibrationRunSwitchesTheSessionThatRetrievedIt) {
  EmulatorProcess emulator({"--step-ms", "0"});
  const std::string first_set = current_set(emulator);
  std::string run_id;
  {
    auto first = open(emulator);
    Job calibration(*first, library());
    ASSERT_EQ(calibration.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_SUCCESS);
    ASSERT_EQ(calibration.set_program(R"({"quantum_computer": "lumen"})"), QDMI_SUCCESS);
    ASSERT_EQ(calibration.submit(), QDMI_SUCCESS);
    run_id = calibration.id();
  }

  auto second = open(emulator);
  Job run(*second, library(), run_id);
  ASSERT_EQ(run.created(), QDMI_SUCCESS);
  EXPECT_EQ(run.format(), library().calibration_format());
  ASSERT_EQ(run.wait(30), QDMI_SUCCESS);
  ASSERT_EQ(run.check(), QDMI_JOB_STATUS_DONE);
  int status = 0;
  const std::string new_set = run.text_result(QDMI_JOB_RESULT_CUSTOM1, status);
  ASSERT_EQ(status, QDMI_SUCCESS);
  EXPECT_NE(new_set, first_set);

  // The next circuit job of the retrieving session goes out under the new set.
  Outcome outcome;
  submit_bell(*second, library(), example("bell.json"), 20, &outcome);
  EXPECT_EQ(emulator.inspect("/_emulator/last-job")["document"]["calibration_set_id"], new_set);
}

TEST_P(RetrievalE2e, UnknownIdIsNotFoundAndGivesNoHandle) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  for (const char *id : {"0b7e2c1a-9d3f-4e8b-a6c5-1f2e3d4c5b6a", "no-such-job"}) {
    SCOPED_TRACE(id);
    Job job(*session, library(), id);
    EXPECT_EQ(job.created(), QDMI_ERROR_NOTFOUND);
    EXPECT_EQ(job.get(), nullptr);
  }
}

TEST_P(RetrievalE2e, KnownIdTwiceGivesTwoWorkingHandles) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  // A program list's circuit job is retrieved once done: only then its programs are known.
  Outcome done;
  const std::string id = submit_bell(*session, library(), example("bell.json"), 100,
                                     version() == Qdmi::v14 ? &done : nullptr);
  auto one = std::make_unique<Job>(*session, library(), id);
  Job other(*session, library(), id);
  ASSERT_EQ(one->created(), QDMI_SUCCESS);
  ASSERT_EQ(other.created(), QDMI_SUCCESS);
  EXPECT_NE(one->get(), other.get());
  ASSERT_EQ(one->wait(30), QDMI_SUCCESS);
  const Outcome first = read_outcome(*one);
  one.reset(); // freeing one handle leaves the other intact
  ASSERT_EQ(other.wait(30), QDMI_SUCCESS);
  const Outcome second = read_outcome(other);
  EXPECT_EQ(first.values, second.values);
  EXPECT_EQ(first.shots, second.shots);
  EXPECT_EQ(first.values.size(), 2U);
}

ORVIK_BOTH_LIBRARIES(RetrievalE2e);

} // namespace
} // namespace orvik::e2e
