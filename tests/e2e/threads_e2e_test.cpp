// Sixteen sessions on sixteen threads against one emulator: each initialises, reads the
// whole device model and runs two circuit jobs. Sessions share nothing but the logger, so
// every thread must see exactly what a lone session sees (and ThreadSanitizer nothing).
#include <map>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using ThreadsE2e = Library13E2eTest;

constexpr int thread_count = 16;
constexpr std::uint64_t shots = 100;

/// What one session reads of its device: names, loci and every fidelity it offers.
struct Model {
  std::vector<std::string> sites;
  std::map<std::string, double> figures; // "name:site,site," -> fidelity, or -1 when refused
  bool operator==(const Model &other) const {
    return sites == other.sites && figures == other.figures;
  }
};

Model read_model(const Session &session) {
  Model model;
  for (const auto site : session.sites()) {
    model.sites.push_back(session.site_name(site));
  }
  for (const auto op : session.operations()) {
    for (const auto &locus : session.loci(op)) {
      std::string key = session.operation_name(op) + ":";
      for (const auto site : locus) {
        key += session.site_name(site) + ",";
      }
      double fidelity = 0.0;
      model.figures[key] = session.fidelity(op, locus, fidelity) == QDMI_SUCCESS ? fidelity : -1;
    }
  }
  return model;
}

/// Everything one thread saw, checked on the main thread.
struct Outcome {
  int init = -100;
  Model model;
  int job_statuses = -100; // first non-zero code of the jobs' calls, or 0
  std::vector<std::string> shots;
  std::vector<std::uint64_t> counted_from_shots; // histogram after the shots: local count
  std::string keys_from_counts;                  // histogram first: the counts artifact
  std::vector<std::uint64_t> counts;
};

std::vector<std::string> split(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    parts.push_back(part);
  }
  return parts;
}

void run_session(const DeviceLibrary &library, const std::string &base_url,
                 const std::string &program, Outcome &outcome) {
  Session session(library);
  session.set(QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
  outcome.init = session.init();
  if (outcome.init != QDMI_SUCCESS) {
    return;
  }
  outcome.model = read_model(session);
  int first_failure = 0;
  const auto note = [&first_failure](int code) {
    if (first_failure == 0) {
      first_failure = code;
    }
  };
  const auto run = [&](Job &job) {
    note(job.created());
    note(job.set_program(program));
    note(job.set_shots(shots));
    note(job.submit());
    note(job.wait(60));
    const int status = job.check();
    note(status == QDMI_JOB_STATUS_DONE ? 0 : -1000 - status);
  };
  int status = 0;
  {
    Job job(session, library);
    run(job);
    outcome.shots = split(job.text_result(QDMI_JOB_RESULT_SHOTS, status));
    note(status);
    outcome.counted_from_shots = job.histogram_values(status);
    note(status);
  }
  {
    Job job(session, library);
    run(job);
    outcome.keys_from_counts = job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
    note(status);
    outcome.counts = job.histogram_values(status);
    note(status);
  }
  outcome.job_statuses = first_failure;
}

TEST_F(ThreadsE2e, SixteenSessionsOnSixteenThreadsEachSeeTheirOwnResults) {
  EmulatorProcess emulator({"--step-ms", "0", "--quiet"});
  const Model expected = read_model(*open(emulator));
  ASSERT_FALSE(expected.sites.empty());
  ASSERT_FALSE(expected.figures.empty());
  const std::string program = example("bell.json");

  std::vector<Outcome> outcomes(thread_count);
  std::vector<std::thread> threads;
  for (auto &outcome : outcomes) {
    threads.emplace_back(run_session, std::cref(library()), emulator.base_url(), std::cref(program),
                         std::ref(outcome));
  }
  for (auto &thread : threads) {
    thread.join();
  }

  for (int i = 0; i < thread_count; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const Outcome &outcome = outcomes[static_cast<std::size_t>(i)];
    ASSERT_EQ(outcome.init, QDMI_SUCCESS);
    EXPECT_TRUE(outcome.model == expected) << "the model differs from a lone session's";
    ASSERT_EQ(outcome.job_statuses, QDMI_SUCCESS);

    ASSERT_EQ(outcome.shots.size(), shots);
    std::uint64_t ones = 0;
    for (const auto &shot : outcome.shots) {
      ASSERT_TRUE(shot == "00" || shot == "11") << shot;
      ones += shot == "11" ? 1 : 0;
    }
    // Counted from this job's own shots: the keys present, in order 00, 11.
    std::vector<std::uint64_t> expected_counts;
    for (const std::uint64_t count : {shots - ones, ones}) {
      if (count > 0) {
        expected_counts.push_back(count);
      }
    }
    EXPECT_EQ(outcome.counted_from_shots, expected_counts);

    const auto keys = split(outcome.keys_from_counts);
    ASSERT_EQ(keys.size(), outcome.counts.size());
    for (const auto &key : keys) {
      EXPECT_TRUE(key == "00" || key == "11") << key;
    }
    EXPECT_EQ(std::accumulate(outcome.counts.begin(), outcome.counts.end(), std::uint64_t{0}),
              shots);
  }
}

} // namespace
} // namespace orvik::e2e
