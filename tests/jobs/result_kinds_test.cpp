// Results that a job's kind cannot have are refused before any request: a
// circuit job has no calibration set, a calibration run no measurements.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

class ResultKinds : public JobTest {
protected:
  // Calibration runs are polled under a path of their own and finish with "completed", where the
  // circuit jobs of the program tests finish with "ready". The check must run before results are
  // read, as it moves the job to done; clearing the calls then leaves the list empty for the test.
  ORVIK_QDMI_Device_Job done_calibration_job(const std::string &id) {
    auto *job = submitted_job(id, QDMI_PROGRAM_FORMAT_CALIBRATION, "{}");
    service.on_get("vetra/api/v4/calibration/runs/" + id + "/status",
                   Reply{200, R"({"status":"completed"})"});
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
    EXPECT_EQ(status, QDMI_JOB_STATUS_DONE);
    service.clear_calls();
    return job;
  }
};

int results(ORVIK_QDMI_Device_Job job, QDMI_Job_Result selector, std::size_t size, void *data,
            std::size_t *size_ret) {
  return ORVIK_QDMI_device_job_get_results(job, selector, size, data, size_ret);
}

TEST_F(ResultKinds, RefusedWithoutRequestLogOrWrite) {
  auto *circuit = done_job("circuit-9");
  auto *calibration = done_calibration_job("run-9");
  // Both jobs are done, so a refusal here comes from the job's kind and not from its status.
  struct Case {
    ORVIK_QDMI_Device_Job job;
    QDMI_Job_Result selector;
  };
  const Case cases[] = {
      {circuit, QDMI_JOB_RESULT_CUSTOM1},
      {calibration, QDMI_JOB_RESULT_SHOTS},
      {calibration, QDMI_JOB_RESULT_HIST_KEYS},
      {calibration, QDMI_JOB_RESULT_HIST_VALUES},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.selector);
    // Marker values: a refused call that wrote to the buffer or the size would change 0x5555 or
    // 77.
    std::uint64_t buffer = 0x5555;
    std::size_t size = 77;
    LogCapture log;
    // The size query and the full read are both tried, since either could write or send a request
    // on its own.
    EXPECT_EQ(results(c.job, c.selector, 0, nullptr, &size), -9);
    EXPECT_EQ(results(c.job, c.selector, sizeof buffer, &buffer, &size), -9);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(buffer, 0x5555u);
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(service.calls().empty());
    EXPECT_EQ(c.job->status, QDMI_JOB_STATUS_DONE);
  }
}

TEST_F(ResultKinds, ArgumentAndStatusChecksComeFirst) {
  auto *circuit = submitted_job("circuit-1");
  auto *calibration = submitted_job("run-1", QDMI_PROGRAM_FORMAT_CALIBRATION, "{}");
  auto *done_circuit = done_job("circuit-2");
  service.clear_calls();
  char buffer[4] = {};
  // Once done, these pairs of kind and selector give -9. Here the jobs are merely submitted, and
  // the status check answers -7 first.
  EXPECT_EQ(results(circuit, QDMI_JOB_RESULT_CUSTOM1, 0, nullptr, nullptr), -7);
  EXPECT_EQ(results(calibration, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -7);
  // This job is done, but a buffer with size 0 is an invalid argument, which is found before the
  // selector is held against the job's kind.
  EXPECT_EQ(results(done_circuit, QDMI_JOB_RESULT_CUSTOM1, 0, buffer, nullptr), -7);
  EXPECT_TRUE(service.calls().empty());
}

} // namespace
} // namespace orvik::testing
