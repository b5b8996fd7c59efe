// A status answer that changes a job to failed says why at ERROR, once: the reasons of the
// answer's "errors", "messages" and, for a calibration run, "result", each bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/job_fixture.hpp"
#include "log/bounded_text.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

using Lines = std::vector<std::string>;

// The messages of the ERROR lines in `text`, in order.
Lines error_lines(const std::string &text) {
  Lines lines;
  // The spaces on both sides keep a longer word such as ERRORS from matching. The first hit in a
  // line decides, and all the text after it is kept.
  const std::string marker = " ERROR ";
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline `end` is npos, so the count exceeds what is left and substr
    // stops at the end of the text.
    const std::string line = text.substr(start, end - start);
    const std::size_t at = line.find(marker);
    if (at != std::string::npos) {
      lines.push_back(line.substr(at + marker.size()));
    }
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// `members` is raw JSON without outer braces: an empty string gives {"status":"failed"}, and
// "errors":[] gives {"status":"failed","errors":[]}.
std::string failed_with(const std::string &members) {
  return R"({"status":"failed")" + (members.empty() ? "" : "," + members) + "}";
}

class FailureReport : public JobTest {
protected:
  QDMI_Job_Status check(ORVIK_QDMI_Device_Job job) {
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    return status;
  }
};

TEST_F(FailureReport, EachReasonOfTheAnswerIsOneLine) {
  const std::string long_text(1500, 'x');
  struct Case {
    const char *name;
    bool calibration;
    std::string members;
    Lines reasons;
  };
  // `reasons` are the lines expected after "Job j failed". A code without a message still gives a
  // line, with a trailing space after [E2]; a code that is not a string is dropped and its message
  // kept; {}, "text" and 3 give nothing. Errors come before messages even where the answer lists
  // messages first, and a circuit job's "result" gives no line.
  const Case cases[] = {
      {"no reasons", false, "", {}},
      {"errors in every form",
       false,
       R"("errors":[{"error_code":"E1","message":"bad shots"},{"error_code":"E2"},)"
       R"({"message":"no qubit 9"},{"error_code":7,"message":"numeric code"},{},"text",3])",
       {"  - [E1] bad shots", "  - [E2] ", "  - no qubit 9", "  - numeric code"}},
      {"messages after errors",
       false,
       R"("messages":[{"message":"retried twice"},{"message":""},{"message":5},"x"],)"
       R"("errors":[{"message":"timed out"}])",
       {"  - timed out", "  - retried twice"}},
      {"reasons of other types are skipped",
       false,
       R"("errors":{"message":"not a list"},"messages":"not a list","result":{"message":"m"})",
       {}},
      {"a run's result message last",
       true,
       R"("result":{"success":false,"message":"drift too large"},"messages":[{"message":"m1"}])",
       {"  - m1", "  - drift too large"}},
      {"a run's result without a message", true, R"("result":"broken")", {}},
      {"long texts are bounded",
       false,
       R"("errors":[{"error_code":")" + long_text + R"(","message":")" + long_text + R"("}])",
       {"  - [" + bounded(long_text) + "] " + bounded(long_text)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto *job = c.calibration ? submitted_job("j", QDMI_PROGRAM_FORMAT_CALIBRATION, "{}")
                              : submitted_job("j");
    service.on_get(c.calibration ? "vetra/api/v4/calibration/runs/j/status" : "api/v1/jobs/j",
                   Reply{200, failed_with(c.members)});
    // Capturing starts after the submission, so the lines compared come from the status check
    // alone.
    LogCapture log;
    EXPECT_EQ(check(job), QDMI_JOB_STATUS_FAILED);
    Lines expected{"Job j failed"};
    expected.insert(expected.end(), c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(error_lines(log.text()), expected) << log.text();
  }
}

TEST_F(FailureReport, OnlyTheChangeToFailedIsReported) {
  auto *job = submitted_job("j");
  const Reply failed{200, failed_with(R"("errors":[{"message":"m"}])")};
  // The three checks below take these answers in turn: a change to running, a change to failed,
  // then failed again.
  service.on_get("api/v1/jobs/j", {Reply{200, R"({"status":"running"})"}, failed, failed});
  {
    // Each check has its own capture, closed with its block, so a line of one check cannot count
    // for the next.
    LogCapture log;
    EXPECT_EQ(check(job), QDMI_JOB_STATUS_RUNNING);
    EXPECT_EQ(error_lines(log.text()), Lines{});
  }
  {
    LogCapture log;
    EXPECT_EQ(check(job), QDMI_JOB_STATUS_FAILED);
    EXPECT_EQ(error_lines(log.text()), (Lines{"Job j failed", "  - m"}));
  }
  // The answer still carries its reason, but the job was already failed before this check, so no
  // line is expected.
  LogCapture log;
  EXPECT_EQ(check(job), QDMI_JOB_STATUS_FAILED);
  EXPECT_EQ(error_lines(log.text()), Lines{}) << log.text();
}

TEST_F(FailureReport, AJobRetrievedFailedIsReported) {
  // The fixture turns this on; here it is off, and the id is scripted on the circuit path only.
  session.get()->calibration_jobs_supported = false;
  service.on_get("api/v1/jobs/job-1", Reply{200, failed_with(R"("errors":[{"message":"m"}])")});
  jobs.push_back(std::make_unique<JobGuard>());
  // No status check follows: the report has to come from the retrieval itself, so the capture must
  // start before it.
  LogCapture log;
  ASSERT_EQ(
      ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, "job-1", jobs.back()->out()), 0);
  EXPECT_EQ(error_lines(log.text()), (Lines{"Job job-1 failed", "  - m"})) << log.text();
}

} // namespace
} // namespace orvik::testing
