/*
 * Drives calibration jobs against a scripted service, from posting the program text to the result
 * call that moves the session to a new calibration set. That call reads the run's document, takes
 * the set's ID from it, loads the set's architecture and metrics, and only then stores the ID in
 * the job. Replies are scripted per path: a list is used up in order, its last reply repeats, and
 * scripting a path again replaces the earlier script. The tests watch the job's status, the
 * session's set, the requests made and the sleeps asked for, because a failure must leave the
 * first two consistent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_fixture.hpp"
#include "model/dynamic_architecture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

const std::string runs = "vetra/api/v4/calibration/runs";
const std::string run_status = "vetra/api/v4/calibration/runs/run-1/status";
const std::string new_set = "5f0c2d9e-8b7a-4c61-9e3d-2a1b0c9d8e7f"; // 36 characters

// The result is pasted in as raw JSON, so a caller passes an object, null, or a string with its
// own quotes.
Reply run_document(const std::string &result) {
  return Reply{200, R"({"status":"ready","result":)" + result + "}"};
}

// The helpers clear the recorded calls before they return, so a test counts only the requests made
// by the step it examines.
class CalibrationJobs : public JobTest {
protected:
  std::string architecture_path(const std::string &set) const {
    return std::string("api/v1/calibration-sets/") + alias + "/" + set +
           "/dynamic-quantum-architecture";
  }
  std::string metrics_path(const std::string &set) const {
    return std::string("api/v1/calibration-sets/") + alias + "/" + set + "/metrics";
  }
  /// The new set's documents: one gate without loci, no metrics.
  void script_new_set(std::vector<Reply> architecture_replies = {}) {
    // The good document goes after the caller's replies: failures passed in are served first, one
    // per load, and every later load succeeds.
    architecture_replies.push_back(
        Reply{200, R"({"calibration_set_id":")" + new_set +
                       R"(","gates":{"prx":{"default_implementation":"drag",)"
                       R"("implementations":{"drag":{"loci":[]}}}}})"});
    service.on_get(architecture_path(new_set), architecture_replies);
    service.on_get(metrics_path(new_set), Reply{200, R"({"observations":[]})"});
  }
  // The status reply scripted here has no result in it, so a test must script the run's path again
  // before it asks for the result.
  ORVIK_QDMI_Device_Job done_calibration_job() {
    auto *job = submitted_job("run-1", QDMI_PROGRAM_FORMAT_CALIBRATION, "{}");
    service.on_get(run_status, Reply{200, R"({"status":"completed"})"});
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
    service.clear_calls();
    return job;
  }
  // The code under test treats a null buffer as a size query, yet such a call still fetches the
  // run and switches the set when the job holds no result.
  int calibration_result(ORVIK_QDMI_Device_Job job, std::size_t size, void *data,
                         std::size_t *size_ret) {
    return ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_CUSTOM1, size, data, size_ret);
  }
  /// The session on the fixture's set, with one operation "cz" whose record a failed
  /// switch must keep.
  ORVIK_QDMI_Operation adopt_current_set() {
    service.on_get(architecture_path(calibration_set),
                   Reply{200, R"({"calibration_set_id":"cal-set-0","gates":{"cz":)"
                              R"({"default_implementation":"a","implementations":{"a":)"
                              R"({"loci":[]}}}}})"});
    service.on_get(metrics_path(calibration_set), Reply{200, R"({"observations":[]})"});
    EXPECT_EQ(update_dynamic_quantum_architecture(session, calibration_set), 0);
    service.clear_calls();
    // The session keeps ownership. The raw handle is returned so that a test can check later that
    // this very record survived.
    return session.get()->calibration.operations.at(0).get();
  }
  // The handle is compared by address, not by name: a host may still hold it, so a failed switch
  // must not replace the record with an equal one. The new set therefore has to be loaded
  // completely before the old one is let go.
  void expect_current_set_kept(ORVIK_QDMI_Operation cz) {
    EXPECT_EQ(session.get()->calibration.id, calibration_set);
    EXPECT_EQ(session.get()->calibration.operation_handles, std::vector<ORVIK_QDMI_Operation>{cz});
    EXPECT_EQ(session.get()->calibration.operation_loci.count(cz), 1u);
  }
  // Records the seconds of each sleep asked for, which lets the tests tell a retry from an
  // immediate failure.
  FakeTiming timing;
};

TEST_F(CalibrationJobs, RefusedWithoutTheCalibrationService) {
  auto *job = new_job();
  ASSERT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
  ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  // Support is withdrawn only after the format and program were accepted, so it is submit itself
  // that has to refuse, and before any request is made.
  session.get()->calibration_jobs_supported = false;
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -9);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_CREATED);
  EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_BUSY);
  EXPECT_TRUE(log.has_line("ERROR", "Calibration jobs are not supported by this device"));
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(CalibrationJobs, ProgramTextIsPostedUnchanged) {
  // The trailing comma and the comment make this invalid JSON, and there are spaces at both ends.
  // Parsing or reformatting the text on the way out would fail or change it; the body must match
  // byte for byte.
  const std::string program = "  {\"sweep\": [1, 2,]\n\t// judged by the service\n}  ";
  auto *job = new_job();
  ASSERT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
  ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program), 0);
  service.on_post(runs, Reply{200, R"({"id": "run-1", "queue_position": 2})"});
  LogCapture log;
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  const auto calls = service.calls_to(runs);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, program);
  EXPECT_EQ(calls[0].extra_header, "") << "a small body is sent without waiting for a go-ahead";
  EXPECT_EQ(job->id, "run-1");
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_SUBMITTED);
  EXPECT_TRUE(log.has_line("INFO", "Submitting calibration job"));
  // The reply was scripted with spaces after its colons and is logged without them, so the log
  // shows the parsed document, not the received text.
  EXPECT_TRUE(log.has_line(
      "DEBUG", "Calibration job submission response:\n{\"id\":\"run-1\",\"queue_position\":2}"));
  EXPECT_TRUE(log.has_line("INFO", "Submitted calibration job with ID: run-1 (queue position: 2)"));
}

TEST_F(CalibrationJobs, OnlyABodyAbove1MiBWaitsForTheGoAhead) {
  // The two sizes sit on either side of the limit: 1048576 bytes go out without the header,
  // 1048577 with it.
  for (const std::size_t size : {std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    auto *job = new_job();
    ASSERT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
    ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, std::string(size, ' ')), 0);
    service.on_post(runs, Reply{200, R"({"id": "run-1"})"});
    ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    const auto calls = service.calls_to(runs);
    // Calls to the path add up over both rounds, so the one just made is the last, not the first.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().body.size(), size);
    EXPECT_EQ(calls.back().extra_header, size > 1024 * 1024 ? "Expect: 100-continue" : "");
  }
}

TEST_F(CalibrationJobs, SubmissionFailures) {
  auto *rejected = new_job();
  ASSERT_EQ(set_int32(rejected, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
  ASSERT_EQ(set_text(rejected, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  service.on_post(runs, Reply{422, ""});
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(rejected), -1);
  // A refusal by the service ends the job as FAILED. The replies below come with status 200 but
  // hold no usable ID, and those leave the job CREATED.
  EXPECT_EQ(rejected->status, QDMI_JOB_STATUS_FAILED);

  // In turn: not JSON, an array instead of an object, no "id" key, and an "id" that is a number
  // instead of a string.
  for (const char *body : {"run-1", R"(["run-1"])", R"({"run":"run-1"})", R"({"id":1})"}) {
    SCOPED_TRACE(body);
    auto *job = new_job();
    ASSERT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, 6), 0);
    ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
    service.on_post(runs, Reply{200, body});
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_CREATED);
  }
}

TEST_F(CalibrationJobs, ResultAdoptsTheNewCalibrationSet) {
  auto *job = done_calibration_job();
  service.on_get(run_status,
                 run_document(R"({"success":true,"calibration_set_id":")" + new_set + R"("})"));
  script_new_set();
  char buffer[64];
  // Filling the buffer with 'x' first makes untouched bytes visible, so the test can prove that
  // the rest was zeroed.
  std::memset(buffer, 'x', sizeof buffer);
  std::size_t size = 0;
  LogCapture log;
  ASSERT_EQ(calibration_result(job, sizeof buffer, buffer, &size), 0);
  // The ID has 36 characters and the size includes the terminating null, hence 37. In the 64-byte
  // buffer that leaves 28 zero bytes after the text.
  EXPECT_EQ(size, 37u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), new_set + std::string(28, '\0'));
  EXPECT_EQ(session.get()->calibration.id, new_set);
  ASSERT_EQ(session.get()->calibration.operations.size(), 1u);
  EXPECT_EQ(session.get()->calibration.operations[0]->name, "prx");
  EXPECT_TRUE(log.has_line("INFO", "Fetching calibration results for job run-1"));
  EXPECT_TRUE(timing.sleeps.empty());

  // Answered from the job from now on; later circuits go out with the new set.
  service.clear_calls();
  size = 0;
  EXPECT_EQ(calibration_result(job, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 37u);
  EXPECT_TRUE(service.calls().empty());
  submitted_job("after");
  EXPECT_NE(service.calls().back().body.find("\"calibration_set_id\":\"" + new_set + "\""),
            std::string::npos);
}

TEST_F(CalibrationJobs, UpdateIsRetriedOnceAfterTwoMinutes) {
  auto *job = done_calibration_job();
  service.on_get(run_status,
                 run_document(R"({"success":true,"calibration_set_id":")" + new_set + R"("})"));
  // The first load meets the 503 and the second the good document, which accounts for one sleep
  // and two architecture requests.
  script_new_set({Reply{503, ""}});
  LogCapture log;
  std::size_t size = 0;
  EXPECT_EQ(calibration_result(job, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 37u);
  EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{120}));
  EXPECT_TRUE(log.has_line("INFO", "Failed to update dynamic quantum architecture after "
                                   "calibration request. Retrying in 120 seconds..."));
  EXPECT_EQ(service.calls_to(architecture_path(new_set)).size(), 2u);
  EXPECT_EQ(session.get()->calibration.id, new_set);
}

TEST_F(CalibrationJobs, TwoFailedUpdatesKeepTheSessionAndALaterCallTriesAgain) {
  auto *cz = adopt_current_set();
  auto *job = done_calibration_job();
  service.on_get(run_status,
                 run_document(R"({"success":true,"calibration_set_id":")" + new_set + R"("})"));
  script_new_set({Reply{404, ""}});
  // This must follow script_new_set, whose metrics reply it replaces. The 503 is met only on the
  // second load, because the first stops at the missing architecture.
  service.on_get(metrics_path(new_set), {Reply{503, ""}, Reply{200, R"({"observations":[]})"}});
  // First load: the architecture is missing; second: its metrics fail.
  EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
  EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{120}));
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
  // The empty result is what makes a later call start over; had the ID been stored before the set
  // was loaded, that call would return it without switching the session.
  EXPECT_EQ(job->calibration_result, "");
  expect_current_set_kept(cz);

  service.clear_calls();
  // Exactly enough for the 36 characters and the terminating null.
  char buffer[37];
  EXPECT_EQ(calibration_result(job, sizeof buffer, buffer, nullptr), 0);
  EXPECT_EQ(std::string(buffer), new_set);
  // The later call asks for the run again and succeeds on its first load, so the count of sleeps
  // stays at the one from before.
  EXPECT_EQ(service.calls_to(run_status).size(), 1u);
  EXPECT_EQ(timing.sleeps.size(), 1u);
  EXPECT_EQ(session.get()->calibration.id, new_set);
  EXPECT_EQ(session.get()->calibration.operations.at(0)->name, "prx");
}

TEST_F(CalibrationJobs, NewSetDocumentThatDoesNotParseReturnsAtOnce) {
  auto *cz = adopt_current_set();
  auto *job = done_calibration_job();
  service.on_get(run_status,
                 run_document(R"({"success":true,"calibration_set_id":")" + new_set + R"("})"));
  // The text breaks off inside a string but arrives with status 200. Unlike the 404 and 503 cases
  // this gives no wait and no second load; the parse error ends the call.
  script_new_set({Reply{200, R"({"calibration_set_id":")"}});
  LogCapture log;
  EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_get_results failed: "
                           "[json.exception.parse_error"));
  EXPECT_TRUE(timing.sleeps.empty());
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(job->calibration_result, "");
  expect_current_set_kept(cz);
  // The next call gets the good document and succeeds, which shows that the failed one left
  // nothing behind that blocks it.
  EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), 0);
  EXPECT_EQ(session.get()->calibration.id, new_set);
}

// The set's ID goes into the architecture and metrics paths: one that could
// steer them elsewhere is refused like an empty one, before any request.
TEST_F(CalibrationJobs, RunWithoutAValidCalibrationSetIdFailsAtOnce) {
  const std::string none = "Calibration run run-1 reported no calibration set ID";
  const std::string invalid = "Calibration run run-1 reported an invalid calibration set ID";
  // Slashes, a question mark and a dot are each refused. The last case has only a permitted
  // character, so its 257 characters fail on length alone.
  const std::pair<std::string, std::string> cases[] = {
      {"", none},         {"../../../api/v1/jobs/x/cancel", invalid}, {"set?x=1", invalid},
      {"set.1", invalid}, {std::string(257, 'c'), invalid},
  };
  for (const auto &[id, line] : cases) {
    SCOPED_TRACE(id);
    auto *job = done_calibration_job();
    service.on_get(
        run_status,
        run_document(nlohmann::json{{"success", true}, {"calibration_set_id", id}}.dump()));
    LogCapture log;
    EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.has_line("ERROR", line)) << log.text();
    EXPECT_TRUE(timing.sleeps.empty());
    EXPECT_EQ(service.calls().size(), 1u); // the run status only
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    EXPECT_EQ(job->calibration_result, "");
    // The run itself succeeded, so the job stays DONE, but the session must go on with its old
    // set.
    EXPECT_EQ(session.get()->calibration.id, calibration_set);
  }
}

TEST_F(CalibrationJobs, UnsuccessfulRunFailsTheJob) {
  // A false flag, a missing flag, a string and null all count as an unsuccessful run. Each needs
  // its own job, because the call moves the job to FAILED.
  for (const char *result :
       {R"({"success":false,"calibration_set_id":"x"})", R"({})", R"("done")", R"(null)"}) {
    SCOPED_TRACE(result);
    auto *job = done_calibration_job();
    service.on_get(run_status, run_document(result));
    LogCapture log;
    EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_FAILED);
    EXPECT_TRUE(log.has_line("ERROR", "Calibration job failed"));
  }
  // A run document with no result at all is treated the same way.
  auto *job = done_calibration_job();
  service.on_get(run_status, Reply{200, R"({"status":"ready"})"});
  EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_FAILED);
}

TEST_F(CalibrationJobs, MalformedRunDocumentIsContained) {
  // These differ from an unsuccessful run: the document is not JSON or not an object, or a field
  // that is read has the wrong type or is missing. The JSON exception must not cross the C
  // interface; it becomes -1 and a log line, and the job stays DONE.
  for (const char *body :
       {"not json", R"(["ready"])", R"({"result":{"success":"yes","calibration_set_id":"x"}})",
        R"({"result":{"success":true}})",
        R"({"result":{"success":true,"calibration_set_id":7}})"}) {
    SCOPED_TRACE(body);
    auto *job = done_calibration_job();
    service.on_get(run_status, Reply{200, body});
    LogCapture log;
    EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_get_results failed: [json.exception."));
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    EXPECT_EQ(job->calibration_result, "");
  }
}

TEST_F(CalibrationJobs, FailedResultFetchKeepsTheJobDone) {
  // A missing run has its own code, -5; a server error and a reply without an HTTP status both
  // give -1.
  for (const auto &[failure, expected] :
       {std::pair{Reply{404, ""}, -5}, {Reply{502, ""}, -1}, {Reply{0, "", true}, -1}}) {
    SCOPED_TRACE(failure.status);
    auto *job = done_calibration_job();
    // The failure is served first and the good document second, so the repeated call below
    // succeeds on the same job.
    service.on_get(run_status, {failure, run_document(R"({"success":true,"calibration_set_id":")" +
                                                      new_set + R"("})")});
    script_new_set();
    EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), expected);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    EXPECT_EQ(calibration_result(job, 0, nullptr, nullptr), 0);
    EXPECT_EQ(job->calibration_result, new_set);
  }
  // The two-minute wait belongs to loading the new set; a failed fetch of the run returns at once
  // and leaves trying again to the caller.
  EXPECT_TRUE(timing.sleeps.empty());
}

} // namespace
} // namespace orvik::testing
