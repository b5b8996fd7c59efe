// Program lists through the loaded QDMI 1.4 library: one job of three circuits, read program
// by program, in a live session and after retrieval by ID, and the codes of the new functions.
#include <numeric>
#include <set>
#include <sstream>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
using ProgramsE2e = Library14E2eTest;

// Submits three circuits with distinguishable outcomes as one job and checks that each index gives
// back its own circuit's results. One helper fills, submits and finishes the job and returns its
// ID; another reads the results, either from that live job or from one retrieved by ID in a later
// session. The position in the program list links the two helpers, and both rely on this shot
// count, which applies to each program and not to the job as a whole.
constexpr std::uint64_t shots = 200;

// Entangles three qubits, so a shot reads 000 or 111. Around each cz the target gets a rotation
// with phase 0.75 and one with phase 0.25: if the control is 0 they undo each other, if it is 1
// the cz makes them add up to a flip. One measurement of all three qubits gives three-character
// outcomes.
std::string ghz() {
  return R"({"name": "ghz", "instructions": [
    {"name": "prx", "qubits": ["A1"], "args": {"angle_t": 0.25, "phase_t": 0.25}},
    {"name": "prx", "qubits": ["A2"], "args": {"angle_t": 0.25, "phase_t": 0.75}},
    {"name": "cz", "qubits": ["A1", "A2"]},
    {"name": "prx", "qubits": ["A2"], "args": {"angle_t": 0.25, "phase_t": 0.25}},
    {"name": "prx", "qubits": ["A3"], "args": {"angle_t": 0.25, "phase_t": 0.75}},
    {"name": "cz", "qubits": ["A2", "A3"]},
    {"name": "prx", "qubits": ["A3"], "args": {"angle_t": 0.25, "phase_t": 0.25}},
    {"name": "measure", "qubits": ["A1", "A2", "A3"], "args": {"key": "g"}}]})";
}

// A single half-turn takes the qubit from 0 to 1, so "1" is the sole possible outcome and a mix-up
// with another program shows at once.
std::string flip() {
  return R"({"name": "flip", "instructions": [
    {"name": "prx", "qubits": ["B2"], "args": {"angle_t": 0.5, "phase_t": 0.0}},
    {"name": "measure", "qubits": ["B2"], "args": {"key": "f"}}]})";
}

// Splits at commas: "00,11" gives two parts, and empty text gives an empty vector, not one empty
// part.
std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    parts.push_back(part);
  }
  return parts;
}

/// Program i's shots and histogram agree with what circuit i can give.
void expect_programs(const Job &job, bool shots_first) {
  // The order must match the list set in run_three: bell, ghz, flip.
  const std::vector<std::set<std::string>> outcomes = {{"00", "11"}, {"000", "111"}, {"1"}};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("program " + std::to_string(i));
    int status = 0;
    // With shots_first false, shots are not read in this loop, so the histogram is requested
    // without this pass having read them first.
    if (shots_first) {
      const auto each = split(job.text_result(QDMI_JOB_RESULT_SHOTS, status, i));
      ASSERT_EQ(status, QDMI_SUCCESS);
      EXPECT_EQ(each.size(), shots);
      for (const auto &shot : each) {
        ASSERT_EQ(outcomes[i].count(shot), 1U) << shot;
      }
    }
    const auto keys = split(job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status, i));
    ASSERT_EQ(status, QDMI_SUCCESS);
    const auto values = job.histogram_values(status, i);
    ASSERT_EQ(status, QDMI_SUCCESS);
    // Equal sizes mean that no key is repeated. An outcome that never occurred may be missing, as
    // the keys need only be a subset of the possible ones.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
    for (const auto &key : keys) {
      EXPECT_EQ(outcomes[i].count(key), 1U) << key;
    }
    EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t{0}), shots);
  }
  int status = 0;
  // The index is 3, one past the last valid index of 2.
  job.text_result(QDMI_JOB_RESULT_SHOTS, status, outcomes.size());
  EXPECT_EQ(status, QDMI_ERROR_OUTOFRANGE);
}

std::string run_three(const Session &session, const DeviceLibrary &library, const std::string &bell,
                      bool read, bool shots_first) {
  // The Job object lives only for this call, so a caller that wants the results later has to go
  // through the returned ID.
  Job job(session, library);
  EXPECT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_ORVIKJSON), QDMI_SUCCESS);
  EXPECT_EQ(job.set_programs({bell, ghz(), flip()}), QDMI_SUCCESS);
  EXPECT_EQ(job.set_shots(shots), QDMI_SUCCESS);
  size_t count = 0;
  // Property 5 yields the length of the program list, already available before submission.
  EXPECT_EQ(library.job_query_property(job.get(), static_cast<QDMI_Device_Job_Property>(5),
                                       sizeof count, &count, nullptr),
            QDMI_SUCCESS);
  EXPECT_EQ(count, 3U);
  char second[1024] = {};
  size_t size = 0;
  EXPECT_EQ(library.job_get_program(job.get(), 1, sizeof second, second, &size), QDMI_SUCCESS);
  EXPECT_EQ(std::string(second), ghz());
  // The reported size includes the terminating NUL, hence the extra one.
  EXPECT_EQ(size, ghz().size() + 1);
  EXPECT_EQ(job.submit(), QDMI_SUCCESS);
  EXPECT_EQ(job.wait(30), QDMI_SUCCESS);
  EXPECT_EQ(job.check(), QDMI_JOB_STATUS_DONE);
  if (read) {
    expect_programs(job, shots_first);
  }
  return job.id();
}

TEST_F(ProgramsE2e, ThreeCircuitsGoOutAsOneJobAndReadBackByIndex) {
  EmulatorProcess emulator({"--step-ms", "0"});
  auto session = open(emulator);
  const std::string bell = example("bell.json");
  for (const bool shots_first : {true, false}) {
    SCOPED_TRACE(shots_first ? "shots first" : "histograms first");
    run_three(*session, library(), bell, true, shots_first);
    const json sent = emulator.inspect("/_emulator/last-job")["document"];
    ASSERT_EQ(sent["circuits"].size(), 3U);
    EXPECT_EQ(sent["circuits"][0], json::parse(bell));
    EXPECT_EQ(sent["circuits"][1], json::parse(ghz()));
    EXPECT_EQ(sent["circuits"][2], json::parse(flip()));
    EXPECT_EQ(sent["shots"], shots);
  }
}

TEST_F(ProgramsE2e, ARetrievedDoneJobOfThreeCircuitsReadsByIndex) {
  EmulatorProcess emulator({"--step-ms", "0"});
  std::string id;
  {
    // The first session ends with this scope, so the second one has just the ID to start from.
    auto first = open(emulator);
    id = run_three(*first, library(), example("bell.json"), false, false);
  }
  auto second = open(emulator);
  Job job(*second, library(), id);
  ASSERT_EQ(job.created(), QDMI_SUCCESS);
  size_t count = 0;
  EXPECT_EQ(library().job_query_property(job.get(), static_cast<QDMI_Device_Job_Property>(5),
                                         sizeof count, &count, nullptr),
            QDMI_SUCCESS);
  EXPECT_EQ(count, 3U);
  // A retrieved job knows its program count but cannot give back the program texts, and it cannot
  // be submitted again.
  EXPECT_EQ(library().job_get_program(job.get(), 0, 0, nullptr, nullptr), QDMI_ERROR_NOTSUPPORTED);
  EXPECT_EQ(job.submit(), QDMI_ERROR_BADSTATE);
  // Histograms are read before shots here; in the opposite order the histogram could be counted
  // from shots already held.
  expect_programs(job, false);
  expect_programs(job, true);
}

TEST_F(ProgramsE2e, ACircuitJobNotDoneCannotBeRetrieved) {
  // The long step keeps the first job unfinished while its ID is used for the retrieval.
  EmulatorProcess emulator({"--step-ms", "60000"});
  auto session = open(emulator);
  Job job(*session, library());
  prepare_bell(job, example("bell.json"), 10);
  ASSERT_EQ(job.submit(), QDMI_SUCCESS);
  Job again(*session, library(), job.id());
  EXPECT_EQ(again.created(), QDMI_ERROR_NOTSUPPORTED);
  // A failed retrieval must leave no handle behind.
  EXPECT_EQ(again.get(), nullptr);
}

} // namespace
} // namespace orvik::e2e
