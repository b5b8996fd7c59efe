// Every INFO and ERROR line that quotes service text cuts it at 1,000 bytes:
// each such line driven with a 2 MB value from the service.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_fixture.hpp"
#include "log/bounded_text.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

using nlohmann::json;

// 2 << 20 is 2,097,152 bytes. `quoted` below is built from this constant, so it has to stay first:
// constants in one source file are initialised from top to bottom.
const std::string huge(std::size_t{2} << 20, 'x');
// The expected form is assembled by hand instead of by calling bounded(), so a wrong cut cannot
// confirm itself. It is 1,019 bytes long: 1,000 of the value and 19 of suffix.
const std::string quoted = huge.substr(0, 1000) + "... (2097152 bytes)";

// The limit is inclusive: 1,000 bytes pass unchanged and 1,001 are cut. The suffix gives the
// length of the whole input, not of what was dropped, so the 1,001-byte input comes back as 1,016
// bytes.
TEST(Bounded, CutsOnlyWhatIsLongerThanTheLimit) {
  EXPECT_EQ(bounded(""), "");
  EXPECT_EQ(bounded(std::string(1000, 'a')), std::string(1000, 'a'));
  EXPECT_EQ(bounded(std::string(1001, 'a')), std::string(1000, 'a') + "... (1001 bytes)");
  EXPECT_EQ(bounded(huge), quoted);
}

// A small device initialised on a scripted service, with one job helper.
struct Service {
  // Declared ahead of the session and the jobs, so it is destroyed after both, as members go in
  // reverse order.
  FakeService service;
  // init() scripts the service from this record, so a case edits its JSON before calling init().
  FakeDevice device = small_device();
  SessionGuard session;
  std::vector<std::unique_ptr<JobGuard>> jobs; // freed before the session

  int init() {
    device.script(service);
    return initialise(session, service);
  }

  /// A one-shot job of `format` whose submission is answered with `answer`;
  /// returns the submission's code.
  int submit(ORVIK_QDMI_Device_Job &job, const Reply &answer,
             std::int32_t format = QDMI_PROGRAM_FORMAT_ORVIKJSON) {
    // Each job gets its own heap-allocated guard, so a guard keeps its address when the vector
    // grows.
    jobs.push_back(std::make_unique<JobGuard>());
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, jobs.back()->out()), 0);
    // Handed out before the submission, so the caller holds the handle even when the submission is
    // refused.
    job = jobs.back()->get();
    EXPECT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, format), 0);
    EXPECT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
    EXPECT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 1), 0);
    // Calibration runs are posted to another path than circuits, and the circuit path contains the
    // device alias. The answer must be in place before the submit call below.
    service.on_post(format == QDMI_PROGRAM_FORMAT_CALIBRATION
                        ? std::string("vetra/api/v4/calibration/runs")
                        : "api/v1/jobs/" + device.alias + "/circuit",
                    answer);
    return ORVIK_QDMI_device_job_submit(job);
  }

  /// A job with ID `id` that the service reports done at `status_path`.
  ORVIK_QDMI_Device_Job done_job(std::int32_t format = QDMI_PROGRAM_FORMAT_ORVIKJSON) {
    const bool run = format == QDMI_PROGRAM_FORMAT_CALIBRATION;
    ORVIK_QDMI_Device_Job job = nullptr;
    // The fixed ID "j" is what the status and artifact paths in the cases refer to.
    EXPECT_EQ(submit(job, Reply{200, R"({"id":"j"})"}, format), 0);
    // Runs and circuit jobs are polled at different paths. The answer "ready" is what the check
    // below has to turn into DONE.
    service.on_get(run ? "vetra/api/v4/calibration/runs/j/status" : "api/v1/jobs/j",
                   Reply{200, R"({"status":"ready"})"});
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
    return job;
  }
};

/// One measurement object {key: value} in an artifact.
std::string measurements(const std::string &key, const json &value,
                         const json &before = json::object()) {
  // Starts from a copy of `before`, so a case can supply a valid key next to the one under test.
  // json objects keep their keys sorted, so "a" comes ahead of a key made of x's.
  json object = before;
  object[key] = value;
  return json::array({object}).dump();
}

// Passes a null buffer of size 0 and discards the reported size, as the cases need just the return
// code and the line logged on the way.
int read_result(ORVIK_QDMI_Device_Job job, QDMI_Job_Result selector) {
  std::size_t size = 0;
  return ORVIK_QDMI_device_job_get_results(job, selector, 0, nullptr, &size);
}

struct Case {
  const char *name;
  // Receives a fresh, uninitialised Service and does everything from init() to the call that logs
  // the line. The lookup of the line itself is left to the test body.
  std::function<void(Service &)> run;
  std::string level;
  std::string line; // the whole message, the cut value in it
};

const std::vector<Case> &cases() {
  // Static because the `[&]` lambda that uses it is stored in the table and runs after this
  // function has returned.
  static const auto with_unknown_qubit = [](FakeDevice &device) {
    device.dynamic_architecture["gates"]["prx"]["implementations"]["gaussian"]["loci"][0][0] = huge;
  };
  const Case cases[] = {
      {"quantum computer ID",
       [](Service &s) {
         s.device.quantum_computers["quantum_computers"][0]["id"] = huge;
         EXPECT_EQ(s.init(), 0);
       },
       "INFO", "Using quantum computer ID: " + quoted},
      {"quantum computer alias",
       [](Service &s) {
         // The alias is set twice: in the listing the service returns, and in the record from
         // which the architecture paths are scripted. Both must agree for the later requests to
         // find their answers.
         s.device.alias = huge;
         s.device.quantum_computers["quantum_computers"][0]["alias"] = huge;
         EXPECT_EQ(s.init(), 0);
       },
       "INFO", "Using quantum computer alias: " + quoted},
      {"URL holding the alias",
       [](Service &s) {
         s.device.alias = huge;
         s.device.quantum_computers["quantum_computers"][0]["alias"] = huge;
         // Scripted by hand instead of through init(), which would script the service without
         // leaving room to replace one answer. The 500 has to come after script() to take the
         // place of the good architecture. The expected line cuts the URL as a whole, so the base
         // URL and path prefix use up part of the 1,000 bytes and the suffix gives the URL's
         // length.
         s.device.script(s.service);
         s.service.on_get(s.device.static_architecture_path(), Reply{500, ""});
         EXPECT_EQ(initialise(s.session, s.service), -1);
       },
       "ERROR",
       "Request to URL '" +
           bounded(FakeService().base_url() + "api/v1/quantum-computers/" + huge +
                   "/artifacts/static-quantum-architectures") +
           "' failed with HTTP 500 (Server Error)"},
      {"unknown qubit of an edge",
       [](Service &s) {
         // Replaces the second end of the first edge, hence "edge 0" in the message.
         s.device.static_architecture[0]["connectivity"][0][1] = huge;
         EXPECT_EQ(s.init(), -1);
       },
       "ERROR",
       "Invalid static quantum architecture response: edge 0 names unknown qubit '" + quoted + "'"},
      {"gate name",
       [](Service &s) {
         // The huge gate name maps to an empty object, so the missing "default_implementation" is
         // what gets reported.
         s.device.dynamic_architecture["gates"][huge] = json::object();
         EXPECT_EQ(s.init(), -1);
       },
       "ERROR",
       "Invalid dynamic quantum architecture response: gate '" + quoted +
           "' has no \"default_implementation\""},
      {"default implementation",
       [](Service &s) {
         s.device.dynamic_architecture["gates"]["cz"]["default_implementation"] = huge;
         EXPECT_EQ(s.init(), -1);
       },
       "ERROR",
       "Invalid dynamic quantum architecture response: gate 'cz' lacks its default "
       "implementation '" +
           quoted + "'"},
      {"unknown qubit of a locus",
       [&](Service &s) {
         with_unknown_qubit(s.device);
         EXPECT_EQ(s.init(), -1);
       },
       "ERROR",
       "Invalid dynamic quantum architecture response: gate 'prx' locus 0 names unknown qubit '" +
           quoted + "'"},
      {"served calibration set ID",
       [](Service &s) {
         // Set in the record as well as in the served answer, because the metrics path is derived
         // from the record and initialisation has to reach the metrics to return 0.
         s.device.calibration_set_id = huge;
         s.device.dynamic_architecture["calibration_set_id"] = huge;
         EXPECT_EQ(s.init(), 0);
       },
       "INFO", "Using calibration set ID: " + quoted},
      {"metrics of the served calibration set",
       [](Service &s) {
         // Same steps as the case before. Initialisation logs the ID in two lines, and each case
         // looks for one of them.
         s.device.calibration_set_id = huge;
         s.device.dynamic_architecture["calibration_set_id"] = huge;
         EXPECT_EQ(s.init(), 0);
       },
       "INFO", "Processing calibration set quality metrics for calibration set ID: " + quoted},
      {"service error message",
       [](Service &s) {
         // A failing ASSERT leaves just this lambda. The test body still goes on to search the
         // log.
         ASSERT_EQ(s.init(), 0);
         ORVIK_QDMI_Device_Job job = nullptr;
         EXPECT_EQ(s.submit(job, Reply{500, json{{"message", huge}}.dump()}), -1);
       },
       "ERROR", "Error: " + quoted},
      {"submitted job ID",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         ORVIK_QDMI_Device_Job job = nullptr;
         // A 200 answer is not enough: the submission fails on the oversized ID, and the error
         // line describes the problem without quoting the ID.
         EXPECT_EQ(s.submit(job, Reply{200, json{{"id", huge}}.dump()}), -1);
       },
       "ERROR", "ORVIK_QDMI_device_job_submit failed: Job submission response holds an invalid ID"},
      {"submitted calibration job ID",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         ORVIK_QDMI_Device_Job job = nullptr;
         EXPECT_EQ(
             s.submit(job, Reply{200, json{{"id", huge}}.dump()}, QDMI_PROGRAM_FORMAT_CALIBRATION),
             -1);
       },
       "ERROR", "ORVIK_QDMI_device_job_submit failed: Job submission response holds an invalid ID"},
      {"calibration set ID of a run",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         auto *job = s.done_job(QDMI_PROGRAM_FORMAT_CALIBRATION);
         // Replaces the "ready" answer once the job is done, so reading the result meets a
         // successful run whose calibration set ID is huge. The error names the run and leaves the
         // ID out.
         s.service.on_get(
             "vetra/api/v4/calibration/runs/j/status",
             Reply{200,
                   json{{"result", {{"success", true}, {"calibration_set_id", huge}}}}.dump()});
         EXPECT_EQ(read_result(job, QDMI_JOB_RESULT_CUSTOM1), -1);
       },
       "ERROR", "Calibration run j reported an invalid calibration set ID"},
      {"unknown job status",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         ORVIK_QDMI_Device_Job job = nullptr;
         EXPECT_EQ(s.submit(job, Reply{200, R"({"id":"j"})"}), 0);
         s.service.on_get("api/v1/jobs/j", Reply{200, json{{"status", huge}}.dump()});
         QDMI_Job_Status status{};
         EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), -1);
       },
       "ERROR", "Unknown job status: " + quoted},
      {"measurement key",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         auto *job = s.done_job();
         // The value is the number 1 where an array of shots is expected: [{"xxx...": 1}].
         s.service.on_get("api/v1/jobs/j/artifacts/measurements",
                          Reply{200, measurements(huge, 1)});
         EXPECT_EQ(read_result(job, QDMI_JOB_RESULT_SHOTS), -1);
       },
       "ERROR", "Expected array for measurement key '" + quoted + "' in job j"},
      {"measurement key with a bad entry",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         auto *job = s.done_job();
         // [[2]] is one shot with one qubit whose value is 2, so the entry is reported as shot 0.
         s.service.on_get("api/v1/jobs/j/artifacts/measurements",
                          Reply{200, measurements(huge, json::parse("[[2]]"))});
         EXPECT_EQ(read_result(job, QDMI_JOB_RESULT_SHOTS), -1);
       },
       "ERROR", "Invalid qubit value 2 for measurement key '" + quoted + "', shot 0 in job j"},
      {"measurement key with another shot count",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         auto *job = s.done_job();
         // Key "a" sorts first and has one shot, [[0]], which sets the expected count. The huge
         // key follows with an empty array, giving "expected 1, got 0".
         s.service.on_get(
             "api/v1/jobs/j/artifacts/measurements",
             Reply{200, measurements(huge, json::array(), json{{"a", json::parse("[[0]]")}})});
         EXPECT_EQ(read_result(job, QDMI_JOB_RESULT_SHOTS), -1);
       },
       "ERROR",
       "Inconsistent number of shots for measurement key '" + quoted +
           "': expected 1, got 0 in job j"},
      {"histogram key",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         auto *job = s.done_job();
         json counts;
         // The leading comma makes the key 2,097,153 bytes long. Its first 1,000 bytes are the
         // comma and 999 x's, which is why the expected line takes 999 bytes from `quoted` and
         // writes its own suffix.
         counts["," + huge] = 1;
         s.service.on_get("api/v1/jobs/j/artifacts/measurement_counts",
                          Reply{200, json::array({json{{"counts", counts}}}).dump()});
         EXPECT_EQ(read_result(job, QDMI_JOB_RESULT_HIST_KEYS), -1);
       },
       "ERROR",
       "Histogram key '," + quoted.substr(0, 999) +
           "... (2097153 bytes)' of job j cannot be listed"},
      {"status answer of a retrieval",
       [](Service &s) {
         ASSERT_EQ(s.init(), 0);
         // The body opens a string and never closes it, so it is not valid JSON. The retrieval
         // must fail, leave `job` null and log a line that holds none of the body.
         s.service.on_get("api/v1/jobs/r", Reply{200, "\"" + huge});
         ORVIK_QDMI_Device_Job job = nullptr;
         EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(s.session, "r", &job), -1);
         EXPECT_EQ(job, nullptr);
       },
       "ERROR", "Retrieving job with ID: r failed"},
  };
  // Filled on the first call and kept for the life of the process, so references to its cases stay
  // valid.
  static const std::vector<Case> table(std::begin(cases), std::end(cases));
  return table;
}

// Each case is its own test, so the slow 2 MB documents are handled in parallel.
class EveryLineQuotingServiceText : public ::testing::TestWithParam<std::size_t> {};

// Beside the line itself, no INFO or ERROR line may come near the value's size;
// DEBUG lines quote it whole.
TEST_P(EveryLineQuotingServiceText, IsCut) {
  {
    const Case &c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    Service s;
    // Created after the Service and before the case runs, so it takes in the lines of
    // initialisation as well as those of later calls.
    LogCapture log;
    c.run(s);
    const std::string &text = log.text();
    // On failure just the first 4,000 bytes are printed, since the log can hold DEBUG lines with
    // the whole 2 MB value.
    EXPECT_TRUE(log.has_line(c.level, c.line)) << text.substr(0, 4000);
    // A message may span lines (a debug document); its level is on its first.
    const std::regex first_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\w+) )");
    std::string level;
    std::size_t message_start = 0;
    // Judges the message from message_start up to `end`, using the level seen at its start. A cut
    // value takes 1,019 bytes, so the limit leaves about 180 for the timestamp, level and fixed
    // words.
    const auto check_message = [&](std::size_t end) {
      if (level != "DEBUG") {
        EXPECT_LT(end - message_start, 1200u) << level << text.substr(message_start, 80);
      }
    };
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline ends at the end of the text. The step to end + 1 then
      // finishes the loop.
      end = end == std::string::npos ? text.size() : end;
      std::smatch match;
      // Just the first 40 bytes are matched: the header takes about 26, and running std::regex
      // over a 2 MB line would be costly. The piece needs a name because `match` points into it.
      const std::string head = text.substr(start, std::min<std::size_t>(end - start, 40));
      if (std::regex_search(head, match, first_line)) {
        // A new header ends the message before it, so that one is checked while `level` and
        // message_start still describe it. At the first header of the log the range is empty and
        // passes.
        check_message(start);
        level = match[1];
        message_start = start;
      }
      start = end + 1;
    }
    // No header follows the last message, so the loop has not checked it.
    check_message(text.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Bounded, EveryLineQuotingServiceText,
                         ::testing::Range(std::size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &param) {
                           std::string name;
                           for (const char c : std::string(cases()[param.param].name)) {
                             // Test names may hold just letters, digits and underscores: "quantum
                             // computer ID" becomes quantum_computer_ID. The cast is there because
                             // isalnum is undefined for negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

} // namespace
} // namespace orvik::testing
