/*
 * Checks how a job's status is read, waited for and canceled against a scripted service. A test
 * takes a job from the fixture, scripts the replies for its path, calls the C function, and then
 * compares the return code, the stored status, the log and the recorded requests. The wait tests
 * add a fake clock whose recorded sleeps show the polling schedule. One rule runs through the
 * file: a request that fails or an answer that cannot be read gives -1 and leaves the stored
 * status as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

// The name is pasted in without escaping, so a quote or backslash in it would make the reply
// invalid JSON.
Reply state(const std::string &name) {
  return Reply{200, R"({"status":")" + name + R"("})"};
}

class JobStatus : public JobTest {
protected:
  // Takes the output by reference, so tests for a null output call the C function directly.
  int check(ORVIK_QDMI_Device_Job job, QDMI_Job_Status &status) {
    return ORVIK_QDMI_device_job_check(job, &status);
  }
};

TEST_F(JobStatus, NativeStatusNames) {
  struct Case {
    const char *name;
    int expected; // -1: unknown
  };
  // Names match exactly. Case, spelling and spaces count: "cancelled" gives 5, while "Cancelled",
  // "canceled" and "pending compilation " with its trailing space are unknown.
  const Case cases[] = {
      {"received", 1},
      {"queued", 2},
      {"waiting", 2},
      {"validation_started", 3},
      {"validation_ended", 3},
      {"fetch_calibration_started", 3},
      {"fetch_calibration_ended", 3},
      {"compilation_started", 3},
      {"compilation_ended", 3},
      {"save_sweep_metadata_started", 3},
      {"save_sweep_metadata_ended", 3},
      {"pending execution", 3},
      {"pending_execution", 3},
      {"execution_started", 3},
      {"execution_ended", 3},
      {"post_processing_pending", 3},
      {"post_processing_started", 3},
      {"post_processing_ended", 3},
      {"running", 3},
      {"processing", 3},
      {"accepted", 3},
      {"pending compilation", 3},
      {"compiled", 3},
      {"ready", 4},
      {"completed", 4},
      {"aborted", 5},
      {"cancelled", 5},
      {"failed", 6},
      {"Cancelled", -1},
      {"canceled", -1},
      {"done", -1},
      {"Ready", -1},
      {"pending compilation ", -1},
      {"", -1},
  };
  auto *job = submitted_job("j");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset in each round, because a row that ended in DONE or CANCELED would make the next check
    // answer from the stored status without asking the service.
    job->status = QDMI_JOB_STATUS_RUNNING;
    service.on_get("api/v1/jobs/j", state(c.name));
    // 77 matches no expected value, so it shows whether an unknown name leaves the caller's
    // variable unwritten.
    QDMI_Job_Status status = static_cast<QDMI_Job_Status>(77);
    LogCapture log;
    if (c.expected < 0) {
      EXPECT_EQ(check(job, status), -1);
      EXPECT_EQ(status, 77);
      EXPECT_EQ(job->status, QDMI_JOB_STATUS_RUNNING);
      EXPECT_TRUE(log.has_line("ERROR", std::string("Unknown job status: ") + c.name));
    } else {
      EXPECT_EQ(check(job, status), 0);
      EXPECT_EQ(status, c.expected);
      EXPECT_EQ(job->status, c.expected);
      EXPECT_TRUE(log.has_line("DEBUG", "Job status: " + std::to_string(c.expected) +
                                            " (native status: " + c.name + ")"));
    }
  }
}

TEST_F(JobStatus, AnsweredWithoutRequestWhenNothingCanChange) {
  auto *created = new_job();
  QDMI_Job_Status status{};
  EXPECT_EQ(check(created, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_CREATED);

  auto *failed = new_job();
  ASSERT_EQ(set_text(failed, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  // The refused submission leaves a FAILED job without an ID. There is nothing to ask the service
  // about, unlike a FAILED job that has one, which is asked again.
  service.on_post("api/v1/jobs/qc-7/circuit", Reply{500, ""});
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(failed), -1);

  auto *done = done_job("d");
  auto *canceled = submitted_job("c");
  canceled->status = QDMI_JOB_STATUS_CANCELED;
  // Drops the requests made while the jobs were set up, so the empty list below speaks for the
  // checks alone.
  service.clear_calls();
  EXPECT_EQ(check(failed, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_FAILED);
  EXPECT_EQ(check(done, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(check(canceled, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_CANCELED);
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(ORVIK_QDMI_device_job_check(nullptr, &status), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_check(done, nullptr), -7);
}

// A failed request leaves the job's state on the service unknown, not failed.
const Reply request_failures[] = {Reply{404, ""}, Reply{503, R"({"message":"busy"})"},
                                  Reply{0, "", true}};

TEST_F(JobStatus, FailedRequestKeepsTheStatusAndTheNextCheckAsksAgain) {
  for (const auto &failure : request_failures) {
    SCOPED_TRACE(failure.status);
    auto *job = submitted_job("j");
    job->status = QDMI_JOB_STATUS_RUNNING;
    // The replies are used in order: the first check gets the failure, the second gets "ready".
    // The second can only succeed if the first left the job open to another request.
    service.on_get("api/v1/jobs/j", {failure, state("ready")});
    QDMI_Job_Status status = static_cast<QDMI_Job_Status>(77);
    EXPECT_EQ(check(job, status), -1);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_RUNNING);
    EXPECT_EQ(check(job, status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
  }
}

TEST_F(JobStatus, AFailedJobWithAnIdIsAskedAgain) {
  auto *job = submitted_job("j");
  // FAILED can also be set on this side, for example when measurements do not fit the shot count.
  // With an ID the service therefore has the last word and can bring the job back to RUNNING.
  job->status = QDMI_JOB_STATUS_FAILED;
  service.on_get("api/v1/jobs/j", state("running"));
  QDMI_Job_Status status{};
  EXPECT_EQ(check(job, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_RUNNING);
  EXPECT_EQ(service.calls_to("api/v1/jobs/j").size(), 1u);
}

TEST_F(JobStatus, MalformedStatusDocumentIsContained) {
  auto *job = submitted_job("j");
  for (const char *body : {"not json", R"(["ready"])", R"({"state":"ready"})", R"({"status":4})"}) {
    SCOPED_TRACE(body);
    service.on_get("api/v1/jobs/j", Reply{200, body});
    QDMI_Job_Status status{};
    LogCapture log;
    EXPECT_EQ(check(job, status), -1);
    // The JSON error leaves the function before the status is stored, so the job stays SUBMITTED
    // and can be checked again.
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_SUBMITTED);
    EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_check failed: "));
  }
}

TEST_F(JobStatus, CalibrationJobsUseTheRunEndpoints) {
  // The calibration format given here is the only thing that sets this job apart, and it moves
  // both the check and the cancellation to the run paths.
  auto *job = submitted_job("run-1", QDMI_PROGRAM_FORMAT_CALIBRATION, R"({"kind":"full"})");
  service.on_get("vetra/api/v4/calibration/runs/run-1/status", state("running"));
  service.on_post("vetra/api/v4/calibration/runs/run-1/abort", Reply{200, "ok"});
  QDMI_Job_Status status{};
  EXPECT_EQ(check(job, status), 0);
  EXPECT_EQ(status, QDMI_JOB_STATUS_RUNNING);
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), 0);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_CANCELED);
  EXPECT_EQ(service.calls_to("vetra/api/v4/calibration/runs/run-1/abort").size(), 1u);
}

class JobWait : public JobStatus {
protected:
  // Records the requested seconds instead of really sleeping, so waits that would take minutes
  // finish at once and their intervals can be compared.
  FakeTiming timing;
};

TEST_F(JobWait, RefusesJobsWithoutId) {
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(nullptr, 0), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(new_job(), 0), -7);
}

TEST_F(JobWait, UnlimitedWaitOnAFinishedJobMakesNoRequest) {
  auto *job = done_job("d");
  LogCapture log;
  // A timeout of 0 means no limit. The stored status is already final, so the loop is not entered
  // and the "completed with status" line, which belongs to a wait that polled, is missing.
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 0), 0);
  EXPECT_TRUE(service.calls().empty());
  EXPECT_TRUE(log.has_line("INFO", "Waiting for job d to complete"));
  EXPECT_FALSE(log.contains("completed with status"));
}

TEST_F(JobWait, TimeoutOnAQueuedJobChecksAt0137Seconds) {
  auto *job = submitted_job("q");
  service.on_get("api/v1/jobs/q", state("queued"));
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 10), -11);
  // Checks at 0, 1, 3 and 7 s; the fifth would be at 15 s, past the timeout.
  EXPECT_EQ(service.calls_to("api/v1/jobs/q").size(), 4u);
  // The last sleep is not cut to the time left: after the check at 7 s the full 8 s are slept, so
  // a timeout of 10 is only noticed at 15 s.
  EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  EXPECT_TRUE(log.has_line("ERROR", "Job q timed out"));
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_QUEUED);
}

TEST_F(JobWait, IntervalDoublesUpToAMinute) {
  auto *job = submitted_job("long");
  // Nine "running" replies and one "ready" make ten checks with nine sleeps between them. After 32
  // the doubled interval would be 64, so it is held at 60 from there on.
  std::vector<Reply> replies(9, state("running"));
  replies.push_back(state("ready"));
  service.on_get("api/v1/jobs/long", replies);
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 0), 0);
  EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_TRUE(log.has_line("INFO", "Job long completed with status 4"));
}

TEST_F(JobWait, AnyFinalStatusIsSuccess) {
  for (const char *final_state : {"failed", "aborted"}) {
    SCOPED_TRACE(final_state);
    auto *job = submitted_job("f");
    service.on_get("api/v1/jobs/f", {state("running"), state(final_state)});
    timing.sleeps.clear();
    // The 0 only says that the job has ended. A caller must read the status to learn whether it
    // ended well.
    EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 100), 0);
    EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{1}));
  }
}

TEST_F(JobWait, FailingCheckEndsTheWaitWithoutFailingTheJob) {
  for (const auto &failure : request_failures) {
    SCOPED_TRACE(failure.status);
    auto *job = submitted_job("x");
    // The first check stores QUEUED, the second fails after a sleep of 1 and ends the wait, and
    // "ready" is left for the second wait below.
    service.on_get("api/v1/jobs/x", {state("queued"), failure, state("ready")});
    timing.sleeps.clear();
    EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 0), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_QUEUED);
    EXPECT_EQ(timing.sleeps, (std::vector<std::uint64_t>{1}));
    // Not final, so the next unlimited wait asks the service again.
    service.clear_calls();
    // A wait checks before it sleeps, so one request is enough to see "ready".
    EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 0), 0);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    EXPECT_EQ(service.calls_to("api/v1/jobs/x").size(), 1u);
  }
}

TEST_F(JobWait, TimedWaitChecksOnceEvenWhenFinal) {
  // A failed job with an ID is asked again; timeout 1 allows exactly one check.
  auto *job = submitted_job("again");
  job->status = QDMI_JOB_STATUS_FAILED;
  service.on_get("api/v1/jobs/again", state("running"));
  // The check at 0 s says "running", then the sleep of 1 s brings the elapsed time to the timeout.
  // Reaching it is enough for -11; it need not be exceeded.
  EXPECT_EQ(ORVIK_QDMI_device_job_wait(job, 1), -11);
  EXPECT_EQ(service.calls_to("api/v1/jobs/again").size(), 1u);
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_RUNNING);
}

class JobCancel : public JobStatus {};

TEST_F(JobCancel, RefusedForDoneJobsAndJobsWithoutId) {
  auto *done = done_job("d");
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(nullptr), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(new_job()), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_cancel(done), -7);
  EXPECT_EQ(done->status, QDMI_JOB_STATUS_DONE);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(JobCancel, CancelsAndSendsAgainWhenAlreadyCanceled) {
  auto *job = submitted_job("c");
  // The odd spacing in this body has to reappear in the log, which shows that the response is
  // logged as received rather than parsed and printed again.
  service.on_post("api/v1/jobs/c/cancel", Reply{200, "{ \"raw\": 1 }"});
  service.clear_calls();
  // A job that is already CANCELED is not answered from its stored status: the second round sends
  // the POST again and logs the same lines.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), 0);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_CANCELED);
    EXPECT_TRUE(log.has_line("INFO", "Canceling job with ID: c"));
    EXPECT_TRUE(log.has_line("DEBUG", "Job cancellation response:\n{ \"raw\": 1 }"));
    EXPECT_TRUE(log.has_line("INFO", "Job with ID: c canceled"));
  }
  const auto calls = service.calls_to("api/v1/jobs/c/cancel");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].extra_header, "");
}

TEST_F(JobCancel, FailedRequestKeepsTheStatus) {
  // A 409 is what the service answers when the job finished meanwhile.
  for (const auto &failure : {Reply{409, ""}, Reply{0, "", true}}) {
    SCOPED_TRACE(failure.status);
    auto *job = submitted_job("c");
    service.on_post("api/v1/jobs/c/cancel", failure);
    EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_SUBMITTED);
    // Set by hand to cover the repeated cancellation: when that request fails, the earlier
    // CANCELED must stay too.
    job->status = QDMI_JOB_STATUS_CANCELED;
    EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_CANCELED);
  }
}

} // namespace
} // namespace orvik::testing
