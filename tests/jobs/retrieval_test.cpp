// Reattaching to a job by its ID: which lookups are made, what they log, and
// that the job found behaves like one submitted in this session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

// Paths are written without the base URL, and methods() strips it from recorded calls, so the same
// constants script replies and check which requests were made.
const std::string circuit_status = "api/v1/jobs/job-1";
const std::string run_status = "vetra/api/v4/calibration/runs/job-1/status";

class Retrieval : public JobTest {
protected:
  /// The retrieved job, owned by the fixture; null on failure.
  ORVIK_QDMI_Device_Job retrieve(const char *id, int expected) {
    // The guard is stored before the call, so a handle written through out() has an owner at once;
    // after a failed lookup it holds null.
    jobs.push_back(std::make_unique<JobGuard>());
    // This check is not fatal, so a test that dereferences the returned handle needs its own
    // ASSERT_NE first.
    EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, id, jobs.back()->out()),
              expected);
    return jobs.back()->get();
  }

  // Gives the recorded calls in order as "METHOD path", cutting the base URL off by its length.
  // That relies on each recorded URL starting with the base. A quiet lookup shows up as "GET_QUIET
  // api/v1/jobs/job-1", so comparing the list also checks how loudly each request was made.
  std::vector<std::string> methods() const {
    std::vector<std::string> result;
    for (const auto &call : service.calls()) {
      result.push_back(call.method + " " + call.url.substr(service.base_url().size()));
    }
    return result;
  }

  static std::uint64_t shots_property(ORVIK_QDMI_Device_Job job) {
    // Starts at 99 so that a query returning 0 without writing the value cannot pass for a shot
    // count of 0.
    std::uint64_t shots = 99;
    EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM,
                                                   sizeof shots, &shots, nullptr),
              0);
    return shots;
  }
};

TEST_F(Retrieval, ArgumentsAndSessionStateAreCheckedBeforeAnyRequest) {
  // A marker that is only compared, never dereferenced: if it is still there afterwards, the
  // refused calls did not write to the output, not even null.
  auto *const untouched = reinterpret_cast<ORVIK_QDMI_Device_Job>(0x1);
  ORVIK_QDMI_Device_Job job = untouched;
  EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(nullptr, "id", &job), -7);
  EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, nullptr, &job), -7);
  EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, "", &job), -7);
  EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, "id", nullptr), -7);
  // The ID goes into a URL path: only letters, digits, '-' and '_'.
  for (const char *id : {"a/b", "../x", "a b", "a?b=1", "a%2F", "a#b", "a.b", "\xC3\xA9"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, id, &job), -7);
  }
  EXPECT_EQ(job, untouched);
  EXPECT_TRUE(service.calls().empty());

  // Both blocks expect -10, so only the log line tells the two causes apart: a session in the
  // wrong state, and one whose initialization did not complete.
  SessionGuard fresh;
  {
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(fresh, "id", &job), -10);
    EXPECT_TRUE(log.has_line("ERROR", "Retrieving job in wrong state")) << log.text();
  }
  // The fixture's session is otherwise left as it was, so this flag alone leads to the second
  // message.
  session.get()->initialization_completed = false;
  {
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, "id", &job), -10);
    EXPECT_TRUE(log.has_line("ERROR", "Session initialization did not complete")) << log.text();
  }
  EXPECT_EQ(job, untouched);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(Retrieval, CircuitJobIsLookedUpQuietlyOnlyWhenRunsAreOffered) {
  // With runs offered, a miss on the circuit endpoint may only mean that the ID belongs to a run,
  // so the first lookup is quiet. Without them that miss is final and a plain GET is used.
  for (const bool runs_offered : {true, false}) {
    SCOPED_TRACE(runs_offered);
    session.get()->calibration_jobs_supported = runs_offered;
    service.clear_calls();
    service.on_get(circuit_status, Reply{200, R"({"status":"queued","id":"job-1"})"});
    LogCapture log;
    auto *job = retrieve("job-1", 0);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(methods(),
              std::vector<std::string>{(runs_offered ? "GET_QUIET " : "GET ") + circuit_status});
    EXPECT_TRUE(log.has_line("INFO", "Retrieving job with ID: job-1"));
    EXPECT_TRUE(log.has_line("INFO", "Retrieved job with ID: job-1 (status 2)")) << log.text();
    EXPECT_EQ(job->id, "job-1");
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_QUEUED);
    // The reply holds only a status and an ID. The format follows from the endpoint that answered,
    // and the remaining fields keep the defaults checked below.
    EXPECT_EQ(job->program_format, QDMI_PROGRAM_FORMAT_ORVIKJSON);
    EXPECT_EQ(job->session, session.get());
    EXPECT_EQ(shots_property(job), 0u);
    // Starts at 5 to prove that the size query writes 0: an unknown program has no bytes at all,
    // not even a terminating NUL.
    std::size_t program_size = 5;
    EXPECT_EQ(ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_PROGRAM, 0,
                                                   nullptr, &program_size),
              0);
    EXPECT_EQ(program_size, 0u);
    EXPECT_EQ(job->heralding_mode, "none");
    EXPECT_FALSE(job->qubit_mapping || job->dd_strategy);
  }
}

TEST_F(Retrieval, CalibrationRunIsFoundWithoutErrorLinesFromTheMiss) {
  // The 404 carries a message, yet it must leave no ERROR line, because a miss here is an ordinary
  // step on the way to the run lookup.
  service.on_get(circuit_status, Reply{404, R"({"message":"job job-1 does not exist"})"});
  service.on_get(run_status, Reply{200, R"({"status":"running"})"});
  LogCapture log;
  auto *job = retrieve("job-1", 0);
  ASSERT_NE(job, nullptr);
  // The order matters: circuit endpoint first, run endpoint second. The second request is a plain
  // GET because no further place is left to look.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"GET_QUIET " + circuit_status, "GET " + run_status}));
  EXPECT_FALSE(log.contains(" ERROR ")) << log.text();
  EXPECT_TRUE(log.has_line("INFO", "Retrieved job with ID: job-1 (status 3)"));
  EXPECT_EQ(job->program_format, QDMI_PROGRAM_FORMAT_CALIBRATION);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_RUNNING);

  // Its status and cancellation go to the run endpoints.
  service.on_get(run_status, Reply{200, R"({"status":"waiting"})"});
  service.on_post("vetra/api/v4/calibration/runs/job-1/abort", Reply{200, ""});
  service.clear_calls();
  QDMI_Job_Status status{};
  // "waiting" maps to QUEUED, so a job found as RUNNING takes over whatever the service reports
  // next, even an earlier stage.
  EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_QUEUED);
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), 0);
  EXPECT_EQ(methods(), (std::vector<std::string>{
                           "GET " + run_status, "POST vetra/api/v4/calibration/runs/job-1/abort"}));
}

TEST_F(Retrieval, FailuresEndWithTheirOwnLineAndCreateNothing) {
  const std::string not_found = "Job with ID: job-1 not found";
  const std::string failed = "Retrieving job with ID: job-1 failed";
  // A row scripts both endpoints, even where the second must not be asked. In "not a job, no runs"
  // the run reply is a valid "ready", so a stray run lookup would turn the expected -5 into a
  // success.
  struct Case {
    const char *name;
    bool runs_offered;
    Reply circuit;
    Reply run;
    int expected;
    std::string line;
    std::size_t requests;
    bool unknown_state = false;
  };
  // Only a 404 from the circuit endpoint leads on to the run lookup. The 403 row stops after one
  // request with -8 although the run would have answered, and an unreachable service also stops
  // after one.
  const Case cases[] = {
      {"not a job nor a run", true, Reply{404, ""}, Reply{404, ""}, -5, not_found, 2},
      {"not a job, no runs", false, Reply{404, ""}, Reply{200, R"({"status":"ready"})"}, -5,
       not_found, 1},
      {"run lookup fails", true, Reply{404, ""}, Reply{500, ""}, -1, failed, 2},
      {"job lookup refused", true, Reply{403, ""}, Reply{200, R"({"status":"ready"})"}, -8, failed,
       1},
      {"job lookup fails", false, Reply{502, ""}, Reply{}, -1, failed, 1},
      {"unreachable", true, Reply{0, "", true}, Reply{}, -1, failed, 1},
      {"unknown state", true, Reply{200, R"({"status":"done"})"}, Reply{}, -1, failed, 1, true},
      {"unknown run state", true, Reply{404, ""}, Reply{200, R"({"status":"Ready"})"}, -1, failed,
       2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    session.get()->calibration_jobs_supported = c.runs_offered;
    service.clear_calls();
    // Both replies are scripted again in each round, so nothing from the previous row can answer.
    service.on_get(circuit_status, c.circuit);
    service.on_get(run_status, c.run);
    LogCapture log;
    EXPECT_EQ(retrieve("job-1", c.expected), nullptr);
    EXPECT_EQ(service.calls().size(), c.requests);
    const std::string &text = log.text();
    // " ERROR " is 7 characters long, so the text from last_error + 7 is the last error message
    // and everything logged after it. Comparing it with the line plus one newline also proves that
    // no line of another level follows.
    const auto last_error = text.rfind(" ERROR ");
    ASSERT_NE(last_error, std::string::npos) << text;
    EXPECT_EQ(text.substr(last_error + 7), c.line + "\n") << text;
    EXPECT_FALSE(log.contains("Retrieved job"));
    // Compared in both directions: the unknown-state line must appear in the marked rows and be
    // absent from the others.
    EXPECT_EQ(log.contains(" ERROR Unknown job status: "), c.unknown_state) << text;
  }
}

// The JSON library's text comes first; the retrieval's own line is still the last.
TEST_F(Retrieval, MalformedStatusDocumentEndsWithTheRetrievalsLine) {
  // Four ways to be unusable despite a 200: not JSON, not an object, no "status" key, and a status
  // that is not a string.
  for (const char *body : {"not json", "[]", R"({"state":"ready"})", R"({"status":4})"}) {
    SCOPED_TRACE(body);
    service.on_get(circuit_status, Reply{200, body});
    LogCapture log;
    EXPECT_EQ(retrieve("job-1", -1), nullptr);
    const std::string &text = log.text();
    EXPECT_TRUE(log.contains(" ERROR Invalid job status response: [json.exception.")) << text;
    const auto last_error = text.rfind(" ERROR ");
    ASSERT_NE(last_error, std::string::npos) << text;
    EXPECT_EQ(text.substr(last_error + 7), "Retrieving job with ID: job-1 failed\n") << text;
    // Check and submit report a JSON error as "<function> failed: ..."; retrieval handles it
    // itself, so that form must not show up here.
    EXPECT_FALSE(log.contains("retrieve_device_job_by_id failed")) << text;
  }
}

TEST_F(Retrieval, RetrievedJobIsManagedLikeASubmittedOne) {
  service.on_get(circuit_status, Reply{200, R"({"status":"running"})"});
  auto *job = retrieve("job-1", 0);
  ASSERT_NE(job, nullptr);

  LogCapture log;
  // A retrieved job is past the CREATED state, so its parameters are fixed (-10) and it cannot be
  // submitted (-7). Its results are refused with -7 too while it is still running.
  EXPECT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 3), -10);
  EXPECT_TRUE(log.has_line("ERROR", "Setting job parameter in wrong state"));
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -7);

  // The reply has to change before the wait: timeout 0 sets no limit, and a service that kept
  // answering "running" would keep the wait going.
  service.on_get(circuit_status, Reply{200, R"({"status":"ready"})"});
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 0), 0);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
  // The shot count is unknown: the first measurement object stands for it.
  service.on_get("api/v1/jobs/job-1/artifacts/measurements",
                 Reply{200, R"([{"m":[[0],[1],[1]]},{"n":[[1],[1],[0]]}])"});
  std::size_t size = 0;
  // Results are read in two calls: a null buffer asks for the size, then a buffer of that size is
  // filled. The 'x' filling below would expose bytes left unwritten.
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, &size), 0);
  std::string shots(size, 'x');
  ASSERT_EQ(
      ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, size, shots.data(), nullptr),
      0);
  // Shot i joins row i of "m" with row i of "n": 0 and 1, 1 and 1, 1 and 0 give "01,11,10". The
  // explicit length 9 keeps the closing NUL, which a plain literal would drop.
  EXPECT_EQ(shots, std::string("01,11,10\0", 9));
  EXPECT_EQ(shots_property(job), 3u);
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), -7); // done
  EXPECT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_CUSTOM1, 0, nullptr, nullptr),
            -9);
}

// A host's driver reads the shots, then compares the number it parsed with
// property 3; a histogram alone says nothing about the shot count.
TEST_F(Retrieval, ShotCountIsLearnedFromTheMeasurementsRead) {
  struct Case {
    const char *name;
    const char *measurements;
    std::uint64_t shots;
  };
  // The count is the number of rows per register, not of objects or registers. Two objects with
  // one row each describe one shot, hence 1 and not 2.
  const Case cases[] = {
      {"one object", R"([{"a":[[0],[1],[1],[0]],"b":[[1],[1],[0],[0]]}])", 4},
      {"two objects", R"([{"m":[[1]]},{"n":[[0]]}])", 1},
      {"no object", "[]", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The job is already "ready" when found, so its results can be read without a check or wait in
    // between.
    service.on_get(circuit_status, Reply{200, R"({"status":"ready"})"});
    auto *job = retrieve("job-1", 0);
    ASSERT_NE(job, nullptr);
    service.on_get("api/v1/jobs/job-1/artifacts/measurements", Reply{200, c.measurements});
    std::size_t size = 0;
    ASSERT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, &size), 0);
    std::string text(size, 'x');
    ASSERT_EQ(
        ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, size, text.data(), nullptr),
        0);
    // Relies on the size including the NUL even without shots, since pop_back on an empty string
    // is undefined.
    text.pop_back(); // the NUL
    // n shots are joined by n - 1 commas, so three commas mean 4. Empty text needs its own branch,
    // or it would count as one shot.
    const std::uint64_t parsed =
        text.empty() ? 0
                     : 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), ','));
    EXPECT_EQ(parsed, c.shots);
    EXPECT_EQ(shots_property(job), parsed);
  }

  // A fresh handle is needed, because those used above have already learned a count.
  service.on_get(circuit_status, Reply{200, R"({"status":"ready"})"});
  auto *job = retrieve("job-1", 0);
  ASSERT_NE(job, nullptr);
  service.on_get("api/v1/jobs/job-1/artifacts/measurement_counts",
                 Reply{200, R"([{"counts":{"00":3,"11":5}}])"});
  std::size_t size = 0;
  ASSERT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_HIST_VALUES, 0, nullptr, &size),
            0);
  EXPECT_EQ(size, 2 * sizeof(std::uint64_t));
  // The counts add up to 8, yet the property stays 0: the sum is not taken over as the shot count.
  EXPECT_EQ(shots_property(job), 0u);
}

TEST_F(Retrieval, LaterMeasurementObjectWithAnotherCountStillFails) {
  service.on_get(circuit_status, Reply{200, R"({"status":"completed"})"});
  auto *job = retrieve("job-1", 0);
  ASSERT_NE(job, nullptr);
  service.on_get("api/v1/jobs/job-1/artifacts/measurements",
                 Reply{200, R"([{"m":[[0],[1],[1]]},{"n":[[1],[1]]}])"});
  LogCapture log;
  // A size query alone already fetches and checks the measurements. The first object sets the
  // count to 3, the second has 2 rows and is held against it, so the message speaks of 3 requested
  // shots although none were set here.
  EXPECT_EQ(ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(log.has_line("ERROR", "Number of shots in measurement response (2) does not match "
                                    "requested shots (3) for job job-1"))
      << log.text();
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_FAILED);
}

TEST_F(Retrieval, SameIdTwiceGivesTwoIndependentHandles) {
  service.on_get(circuit_status, Reply{200, R"({"status":"queued"})"});
  auto *first = retrieve("job-1", 0);
  auto *second = retrieve("job-1", 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // Only the first handle is checked after this change. The second keeps the status from its own
  // retrieval, which shows that handles with the same ID share no state.
  service.on_get(circuit_status, Reply{200, R"({"status":"ready"})"});
  QDMI_Job_Status status{};
  EXPECT_EQ(ORVIK_QDMI_device_job_check(first, &status), 0);
  EXPECT_EQ(first->status, QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(second->status, QDMI_JOB_STATUS_QUEUED);
}

} // namespace
} // namespace orvik::testing
