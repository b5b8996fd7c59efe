/*
 * Checks the end of a job's life: freeing it, and using it after its session is gone. The second
 * test builds a session by hand, submits a job through it, deletes the session and then runs the
 * job functions on what is left. Log lines and the fake service's call record show that each call
 * was refused without any request being sent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

class JobLifecycle : public JobTest {};

TEST_F(JobLifecycle, FreeLogsAndIgnoresNull) {
  ORVIK_QDMI_Device_Job job = nullptr;
  ASSERT_EQ(ORVIK_QDMI_device_session_create_device_job(session, &job), 0);
  LogCapture log;
  ORVIK_QDMI_device_job_free(job);
  ORVIK_QDMI_device_job_free(nullptr);
  EXPECT_TRUE(log.has_line("INFO", "Freeing device job"));
  // The first and last occurrence coincide only if the line was logged once, so freeing null
  // logged nothing.
  EXPECT_EQ(log.text().find("Freeing device job"), log.text().rfind("Freeing device job"));
}

// The host freed the session first: the job must not touch it, yet can still be freed.
TEST_F(JobLifecycle, JobOfAFreedSessionIsRefused) {
  // Allocated on the heap so that the session can be ended by delete while the job is still in
  // scope.
  auto *orphan = new SessionGuard();
  auto *record = orphan->get();
  // Filling in the record directly stands in for session initialisation; job creation answers -10
  // on a session that was merely allocated.
  record->initialization_started = true;
  record->initialization_completed = true;
  record->http_client = service.make_client();
  record->auth_context = std::make_unique<AuthContext>();
  record->base_url = service.base_url();
  record->quantum_computer_alias = alias;
  ORVIK_QDMI_Device_Job job = nullptr;
  ASSERT_EQ(ORVIK_QDMI_device_session_create_device_job(*orphan, &job), 0);
  ASSERT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
  service.on_post(std::string("api/v1/jobs/") + alias + "/circuit", Reply{200, R"({"id":"j1"})"});
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  delete orphan;
  // Forgets the submission's own request, so that the empty call list checked at the end speaks
  // for the refused calls alone.
  service.clear_calls();

  const std::string line = "Job used after its session was freed";
  std::uint64_t value = 0;
  QDMI_Job_Status status{};
  const std::pair<const char *, std::function<int()>> calls[] = {
      {"set_parameter", [&] { return set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 1); }},
      {"query_property",
       [&] {
         return ORVIK_QDMI_device_job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM,
                                                     sizeof value, &value, nullptr);
       }},
      {"submit", [&] { return ORVIK_QDMI_device_job_submit(job); }},
      {"check", [&] { return ORVIK_QDMI_device_job_check(job, &status); }},
      {"wait", [&] { return ORVIK_QDMI_device_job_wait(job, 0); }},
      {"cancel", [&] { return ORVIK_QDMI_device_job_cancel(job); }},
      {"get_results",
       [&] {
         return ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr);
       }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    // A new capture for each call, so that one call's error line cannot satisfy the check for the
    // next.
    LogCapture log;
    EXPECT_EQ(call(), -10);
    EXPECT_TRUE(log.has_line("ERROR", line));
  }
  EXPECT_TRUE(service.calls().empty());
  ORVIK_QDMI_device_job_free(job); // still released; the sanitizer build checks for leaks
}

} // namespace
} // namespace orvik::testing
