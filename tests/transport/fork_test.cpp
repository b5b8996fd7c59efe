// A session used on both sides of a fork: each process talks on its own connection, and the
// child never touches the parent's (over TLS, a shutdown or a stray read would break it).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/https_device.hpp"

namespace orvik::testing {
namespace {

// How many of `checks` checks of `job` did not read `expected`.
int wrong_checks(ORVIK_QDMI_Device_Job job, QDMI_Job_Status expected, int checks) {
  int wrong = 0;
  for (int i = 0; i < checks; ++i) {
    QDMI_Job_Status status{};
    if (ORVIK_QDMI_device_job_check(job, &status) != 0 || status != expected) {
      ++wrong;
    }
  }
  return wrong;
}

TEST(Fork, ParentAndChildEachUseTheSessionOnTheirOwnConnection) {
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  // Neither job ends, so every check asks the service.
  ServerReply queued;
  queued.body = R"({"status":"queued"})";
  server->on("GET", "api/v1/jobs/job-a", queued);
  ServerReply running;
  running.body = R"({"status":"execution_started"})";
  server->on("GET", "api/v1/jobs/job-b", running);
  const CaBundleSetting bundle(server->certificate_file());
  SessionGuard shared;
  SessionGuard left_to_the_parent; // freed unused by the child
  ASSERT_EQ(initialise_over_curl(shared, server->base_url()), 0);
  ASSERT_EQ(initialise_over_curl(left_to_the_parent, server->base_url()), 0);
  JobGuard parent_job;
  JobGuard child_job;
  ASSERT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(shared, "job-a", parent_job.out()),
            0);
  ASSERT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(shared, "job-b", child_job.out()),
            0);
  const std::size_t connections_before = server->connections();
  const std::size_t requests_before = server->requests().size();
  constexpr int checks = 300;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No gtest assertion here: the exit status is the child's whole report.
    ORVIK_QDMI_device_session_free(left_to_the_parent);
    const int wrong = wrong_checks(child_job, QDMI_JOB_STATUS_RUNNING, checks);
    _exit(wrong == 0 ? 0 : 1);
  }
  const int parent_wrong = wrong_checks(parent_job, QDMI_JOB_STATUS_QUEUED, checks);
  int child_status = 0;
  ASSERT_EQ(waitpid(child, &child_status, 0), child);

  EXPECT_EQ(parent_wrong, 0);
  ASSERT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 0) << "the child read a wrong job status";
  // The session the child freed still works in the parent, on the connection it had.
  JobGuard later;
  EXPECT_EQ(
      ORVIK_QDMI_device_session_retrieve_device_job_by_id(left_to_the_parent, "job-a", later.out()),
      0);
  EXPECT_EQ(server->requests().size(), requests_before + 2 * checks + 1);
  EXPECT_EQ(server->connections(), connections_before + 1); // the child's
}

TEST(Fork, ChildLeavesThePooledConnectionToTheParent) {
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  const CaBundleSetting bundle(server->certificate_file());
  {
    SessionGuard freed; // its connection waits for the next session of this trust
    ASSERT_EQ(initialise_over_curl(freed, server->base_url()), 0);
  }
  ASSERT_EQ(server->connections(), 1U);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SessionGuard own;
    _exit(initialise_over_curl(own, server->base_url()) == 0 ? 0 : 1);
  }
  int child_status = 0;
  ASSERT_EQ(waitpid(child, &child_status, 0), child);
  const std::size_t after_the_child = server->connections();
  SessionGuard later;
  EXPECT_EQ(initialise_over_curl(later, server->base_url()), 0);

  ASSERT_TRUE(WIFEXITED(child_status));
  EXPECT_EQ(WEXITSTATUS(child_status), 0) << "the child's session did not initialise";
  EXPECT_EQ(server->requests().size(), 15U);
  EXPECT_EQ(after_the_child, 2U);       // the child opened its own
  EXPECT_EQ(server->connections(), 2U); // and the parent kept its one
}

} // namespace
} // namespace orvik::testing
