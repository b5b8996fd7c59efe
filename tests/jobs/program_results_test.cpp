// Results per program through the QDMI 1.4 functions: object i and element i belong to
// program i, an artifact that cannot be mapped fails every read, a faulty object or a missing
// element fails only its program's reads, and the job stays done throughout.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "orvik/qdmi14_device.h"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"

namespace orvik::testing {
namespace {

// The `j` in both paths is the id that done_job's submit reply hands out, so that reply and these
// paths must change together.
const std::string measurements = "api/v1/jobs/j/artifacts/measurements";
const std::string counts = "api/v1/jobs/j/artifacts/measurement_counts";

// Builds a ready session by hand and keeps one job for the test. The destructor body runs before
// members are destroyed, so job and session are freed while `service` still exists.
class ProgramResults : public ::testing::Test {
protected:
  // The initialization flags are set directly and no initialization call is made, so the service
  // needs no replies for one. The alias `qc-7` reappears in the submit path that done_job
  // registers.
  ProgramResults() {
    EXPECT_EQ(ORVIK_QDMI_device_session_alloc(&session_), 0);
    session_->initialization_started = true;
    session_->initialization_completed = true;
    session_->http_client = service.make_client();
    session_->auth_context = std::make_unique<AuthContext>();
    session_->base_url = service.base_url();
    session_->quantum_computer_alias = "qc-7";
  }
  // The job was created from the session, so it is freed first.
  ~ProgramResults() override {
    ORVIK_QDMI_device_job_free(job_);
    ORVIK_QDMI_device_session_free(session_);
  }

  /// A done job of `programs` JSON circuits, two shots each.
  ORVIK_QDMI_Device_Job done_job(std::size_t programs) {
    // Call done_job once per test: job_ holds a single handle, and the destructor frees just that
    // one.
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session_, &job_), 0);
    const std::string circuit = "{}";
    // Sizes count the terminating NUL, so "{}" is passed as 3 bytes. All programs share the same
    // text, since the tests tell them apart by their results.
    const std::vector<size_t> sizes(programs, circuit.size() + 1);
    const std::vector<const void *> texts(programs, circuit.c_str());
    EXPECT_EQ(ORVIK_QDMI_device_job_set_programs(job_, QDMI_PROGRAM_FORMAT_ORVIKJSON, programs,
                                                 sizes.data(), texts.data()),
              0);
    // Measurement bodies in these tests need two rows per key to match this number.
    const std::uint64_t shots = 2;
    EXPECT_EQ(ORVIK_QDMI_device_job_set_parameter(job_, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM,
                                                  sizeof shots, &shots),
              0);
    service.on_post("api/v1/jobs/qc-7/circuit", Reply{200, R"({"id":"j"})"});
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job_), 0);
    // This reply has to be in place before status() runs, because the check is what moves the
    // submitted job to done.
    service.on_get("api/v1/jobs/j", Reply{200, R"({"status":"ready"})"});
    EXPECT_EQ(status(), QDMI_JOB_STATUS_DONE);
    // Drops the submit and status requests, so later call counts start from zero.
    service.clear_calls();
    return job_;
  }

  QDMI_Job_Status status() {
    QDMI_Job_Status status{};
    EXPECT_EQ(ORVIK_QDMI_device_job_check(job_, &status), 0);
    return status;
  }

  /// The text of a string result of program `program`, or "<code>" on failure.
  std::string text(std::size_t program, QDMI_Job_Result selector) {
    // The first call passes no buffer and asks for the size alone. Its error code becomes the
    // text, so -1 reads as "<-1>" and a test can compare success and failure in one expression.
    size_t size = 0;
    if (const int code =
            ORVIK_QDMI_device_job_get_results(job_, program, selector, 0, nullptr, &size);
        code != 0) {
      return "<" + std::to_string(code) + ">";
    }
    // The reported size includes the NUL: "01,01" takes 6 bytes, and pop_back leaves the 5
    // characters. It needs a size of at least 1.
    std::string value(size, 'x');
    EXPECT_EQ(
        ORVIK_QDMI_device_job_get_results(job_, program, selector, size, value.data(), nullptr), 0);
    value.pop_back();
    return value;
  }

  FakeService service;

private:
  ORVIK_QDMI_Device_Session session_ = nullptr;
  ORVIK_QDMI_Device_Job job_ = nullptr;
};

TEST_F(ProgramResults, ObjectAndElementIBelongToProgramIAndEachArtifactIsFetchedOnce) {
  done_job(3);
  service.on_get(
      measurements,
      Reply{200, R"([{"a":[[0],[1]]}, {"b":[[1],[1]],"a":[[0],[0]]}, {"c":[[1],[0]]}])"});
  service.on_get(counts, Reply{200, R"([{"counts":{"0":1,"1":1}}, {"counts":{"01":2}},
                                         {"counts":{"1":1,"0":1}}])"});
  // Reading program 1 first shows that one fetch fills all programs. Its keys are joined in sorted
  // order although `b` stands first in the body: a=0 and b=1 in both shots give "01,01".
  EXPECT_EQ(text(1, QDMI_JOB_RESULT_SHOTS), "01,01");
  EXPECT_EQ(text(2, QDMI_JOB_RESULT_SHOTS), "1,0");
  EXPECT_EQ(text(0, QDMI_JOB_RESULT_HIST_KEYS), "0,1"); // counted from its shots
  EXPECT_EQ(text(0, QDMI_JOB_RESULT_SHOTS), "0,1");
  EXPECT_EQ(service.calls_to(measurements).size(), 1U);
  // The counts reply would give program 0 the same keys "0,1", so this empty call list is what
  // proves that they came from the shots.
  EXPECT_TRUE(service.calls_to(counts).empty());
}

TEST_F(ProgramResults, ATooSmallBufferIsLoggedWithTheResultAndItsProgram) {
  auto *job = done_job(2);
  service.on_get(measurements, Reply{200, R"([{"a":[[0],[1]]}, {"a":[[1],[1]]}])"});
  // Program 1 reads "1,1", which needs 4 bytes with its NUL, so 3 is one byte short. The log line
  // names the selector by its number, 0 for shots.
  char buffer[3] = {};
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_job_get_results(job, 1, QDMI_JOB_RESULT_SHOTS, sizeof buffer, buffer,
                                              nullptr),
            QDMI_ERROR_INVALIDARGUMENT);
  EXPECT_TRUE(log.has_line(
      "DEBUG", "Buffer of 3 bytes is too small for job result 0 of program 1: 4 bytes needed"))
      << log.text();
}

TEST_F(ProgramResults, AnArtifactThatCannotBeMappedFailsEveryReadAndIsFetchedAgain) {
  struct Case {
    const char *body;
    const char *line;
  };
  // One object for two programs, no object, and an object in place of the array. In the first body
  // program 0 does have an object, yet its read fails too, because a wrong object count leaves no
  // sure mapping to programs.
  const Case cases[] = {
      {R"([{"a":[[0],[1]]}])", "Expected 2 measurement objects for job j, got 1"},
      {"[]", "Expected 2 measurement objects for job j, got 0"},
      {R"({"a":[[0],[1]]})", "Expected array of measurement objects for job j"},
  };
  done_job(2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    // Each round puts a new body on the same path, and its own log line is expected, so nothing of
    // the round before may have been kept.
    service.on_get(measurements, Reply{200, c.body});
    LogCapture log;
    EXPECT_EQ(text(0, QDMI_JOB_RESULT_SHOTS), "<-1>");
    EXPECT_EQ(text(1, QDMI_JOB_RESULT_SHOTS), "<-1>");
    EXPECT_TRUE(log.has_line("ERROR", c.line)) << log.text();
    EXPECT_EQ(status(), QDMI_JOB_STATUS_DONE);
  }
  // After six failed reads on the same job a valid artifact is read normally, so the failures left
  // no lasting mark.
  service.on_get(measurements, Reply{200, R"([{"a":[[0],[1]]}, {"a":[[1],[1]]}])"});
  EXPECT_EQ(text(1, QDMI_JOB_RESULT_SHOTS), "1,1");
}

TEST_F(ProgramResults, AFaultyObjectFailsOnlyItsProgramsReads) {
  done_job(2);
  // The replies differ for program 0 on purpose: "0,1" in the first and "0,0" in the second. That
  // shows which fetch its shots come from.
  service.on_get(measurements, {Reply{200, R"([{"a":[[0],[1]]}, {"a":[[2],[1]]}])"},
                                Reply{200, R"([{"a":[[0],[0]]}, {"a":[[1],[0]]}])"}});
  LogCapture log;
  EXPECT_EQ(text(1, QDMI_JOB_RESULT_SHOTS), "<-1>");
  EXPECT_TRUE(log.has_line("ERROR", "Invalid qubit value 2 for measurement key 'a', shot 0 in job "
                                    "j (program 1)"))
      << log.text();
  EXPECT_EQ(status(), QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(text(0, QDMI_JOB_RESULT_SHOTS), "0,1"); // kept from the first fetch
  EXPECT_EQ(service.calls_to(measurements).size(), 1U);
  EXPECT_EQ(text(1, QDMI_JOB_RESULT_SHOTS), "1,0"); // fetched again
  // The second fetch held "0,0" for program 0, so "0,1" proves that fetching again for program 1
  // did not overwrite shots already kept.
  EXPECT_EQ(text(0, QDMI_JOB_RESULT_SHOTS), "0,1");
}

TEST_F(ProgramResults, AMissingCountsElementFailsOnlyItsProgram) {
  done_job(3);
  // Two elements for three programs: program 1 has an element without `counts`, program 2 has no
  // element at all. Both cases give the same log line.
  service.on_get(counts, Reply{200, R"([{"counts":{"11":2}}, {"circuit_index":1}])"});
  // A fresh LogCapture per round ties each line to its own read.
  for (const std::size_t program : {2, 1}) {
    LogCapture log;
    EXPECT_EQ(text(program, QDMI_JOB_RESULT_HIST_KEYS), "<-1>");
    EXPECT_TRUE(log.has_line("ERROR", "No measurement counts for program " +
                                          std::to_string(program) + " in job j"))
        << log.text();
  }
  EXPECT_EQ(status(), QDMI_JOB_STATUS_DONE);
  EXPECT_EQ(text(0, QDMI_JOB_RESULT_HIST_KEYS), "11"); // kept from the first fetch
  // The two failed reads made one request each, and program 0 was answered from the cache without
  // a third.
  EXPECT_EQ(service.calls_to(counts).size(), 2U);
}

} // namespace
} // namespace orvik::testing
