/*
 * Checks how a job's parameters become the JSON document that is posted, and how the answer turns
 * into a job ID. Tests configure a job through the fixture's setters, script a reply, submit, and
 * compare the body sent with the state left behind. Three outcomes need telling apart: a refused
 * call sends nothing, a failed POST makes the job FAILED, and input or an answer that cannot be
 * used leaves it CREATED without an ID. The session can turn BUSY even when the submission does
 * not succeed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

const std::string circuit_path = "api/v1/jobs/qc-7/circuit";

class Submission : public JobTest {
protected:
  ORVIK_QDMI_Device_Job job_with_program(const std::string &program,
                                         std::int32_t format = QDMI_PROGRAM_FORMAT_ORVIKJSON) {
    auto *job = new_job();
    EXPECT_EQ(set_int32(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, format), 0);
    EXPECT_EQ(set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program), 0);
    return job;
  }
  // Returns the latest body posted to the circuit path. The placeholder makes a comparison fail
  // with readable text when nothing was sent, and avoids calling back() on an empty list.
  std::string sent_body() {
    const auto calls = service.calls_to(circuit_path);
    return calls.empty() ? "<no request>" : calls.back().body;
  }
};

TEST_F(Submission, DefaultJobDocumentByteForByte) {
  auto *job = job_with_program(R"({"instructions": []})");
  service.on_post(circuit_path, Reply{200, R"({"id":"job-1"})"});
  LogCapture log;
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  const auto calls = service.calls_to(circuit_path);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].extra_header, "") << "a small body is sent without waiting for a go-ahead";
  // The program is parsed and written again, not pasted: the space after "instructions": is gone.
  // Keys come out in alphabetical order, and a shot count that was never set is sent as 0.
  // Optional keys such as "qubit_mapping" are left out entirely.
  EXPECT_EQ(
      calls[0].body,
      R"({"calibration_set_id":"cal-set-0","circuits":[{"instructions":[]}],)"
      R"("dd_mode":"disabled","heralding_mode":"none","move_gate_frame_tracking_mode":"full",)"
      R"("move_validation_mode":"strict","shots":0})");
  EXPECT_EQ(job->id, "job-1");
  EXPECT_EQ(job->status, QDMI_JOB_STATUS_SUBMITTED);
  // Submitting also changes the session, which is shared by later jobs in the same test.
  EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_BUSY);
  EXPECT_TRUE(log.has_line("INFO", "Submitting circuit job"));
  EXPECT_TRUE(log.has_line("DEBUG", "Job submission response:\n{\"id\":\"job-1\"}"));
  EXPECT_TRUE(log.has_line("INFO", "Submitted job with ID: job-1"));
}

TEST_F(Submission, EveryOptionInTheDocument) {
  // An array program stays one element of "circuits", not flattened into it.
  auto *job = job_with_program(R"([{"name":"bell"}])");
  ASSERT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 1000), 0);
  // The values show where each number ends up: 999999995 is heralding_mode, 999999996
  // move_validation_mode, 999999997 move_gate_frame_tracking_mode, 999999998 dd_mode, 999999999
  // qubit_mapping, 1000000000 max_circuit_duration_over_t2, 1000000001 num_active_reset_cycles and
  // 1000000002 dd_strategy.
  ASSERT_EQ(set_text(job, 999999995, "zeros"), 0);
  ASSERT_EQ(set_text(job, 999999996, "allow_prx"), 0);
  ASSERT_EQ(set_text(job, 999999997, "no_detuning_correction"), 0);
  ASSERT_EQ(set_text(job, 999999998, "enabled"), 0);
  // Pairs are split at the commas and each pair at its colon, logical name first: "q0:QB2" becomes
  // logical_name q0 with physical_name QB2.
  ASSERT_EQ(set_text(job, 999999999, "q0:QB2,q1:QB1"), 0);
  const double ratio = 0.5;
  ASSERT_EQ(ORVIK_QDMI_device_job_set_parameter(
                job, static_cast<QDMI_Device_Job_Parameter>(1000000000), sizeof ratio, &ratio),
            0);
  ASSERT_EQ(set_uint64(job, 1000000001, 2), 0);
  // This text is itself parsed as JSON and embedded as an object, so its spaces disappear and it
  // is not sent as a quoted string.
  ASSERT_EQ(set_text(job, 1000000002, R"({ "gate_sequences": [[9, "XYXYYXYX", "asap"]] })"), 0);
  service.on_post(circuit_path, Reply{200, R"({"id":"job-2"})"});
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  EXPECT_EQ(sent_body(),
            R"({"calibration_set_id":"cal-set-0","circuits":[[{"name":"bell"}]],)"
            R"("dd_mode":"enabled","dd_strategy":{"gate_sequences":[[9,"XYXYYXYX","asap"]]},)"
            R"("heralding_mode":"zeros","max_circuit_duration_over_t2":0.5,)"
            R"("move_gate_frame_tracking_mode":"no_detuning_correction",)"
            R"("move_validation_mode":"allow_prx","num_active_reset_cycles":2,)"
            R"("qubit_mapping":[{"logical_name":"q0","physical_name":"QB2"},)"
            R"({"logical_name":"q1","physical_name":"QB1"}],"shots":1000})");
}

TEST_F(Submission, EmptyMappingIsSentAsAnEmptyArray) {
  auto *job = job_with_program("{}");
  // Set to empty is not the same as never set: an empty mapping sends the key with [], while an
  // unset one leaves the key out.
  ASSERT_EQ(set_text(job, 999999999, ""), 0);
  service.on_post(circuit_path, Reply{200, R"({"id":"j"})"});
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  EXPECT_NE(sent_body().find(R"("qubit_mapping":[],)"), std::string::npos) << sent_body();
}

TEST_F(Submission, TextProgramIsOneEscapedJsonString) {
  auto *job = job_with_program("say \"hi\"\\\n\t\x01 \xC3\xBC", QDMI_PROGRAM_FORMAT_QIRBASESTRING);
  service.on_post(circuit_path, Reply{200, R"({"id":"j"})"});
  ASSERT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
  // The expected text is split in two because a raw string does not process \x escapes; the UTF-8
  // bytes need an ordinary literal.
  EXPECT_NE(sent_body().find(R"("circuits":["say \"hi\"\\\n\t\u0001 )"
                             "\xC3\xBC\"]"),
            std::string::npos)
      << sent_body();
}

TEST_F(Submission, RefusedBeforeAnyRequest) {
  auto *no_program = new_job();
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(nullptr), -7);
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(no_program), -7);
  // A null job or a missing program is refused before the session is touched, so it is still IDLE
  // here. The format is judged later, as the BUSY below shows.
  EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_IDLE);

  auto *odd_format = job_with_program("{}");
  // Written straight into the field, bypassing the setter, so that the refusal comes from the
  // submission itself.
  odd_format->program_format = QDMI_PROGRAM_FORMAT_QIRBASEMODULE;
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(odd_format), -7);
  EXPECT_EQ(odd_format->status, QDMI_JOB_STATUS_CREATED);
  EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_BUSY); // set before the format is judged
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(Submission, FailedPostFailsTheJobAndResubmissionIsRefused) {
  for (const long http_status : {400L, 403L, 404L, 422L, 500L}) {
    SCOPED_TRACE(http_status);
    auto *job = job_with_program("{}");
    service.on_post(circuit_path, Reply{http_status, R"({"message":"no"})"});
    // Each HTTP error gives -1 here, also 403 and 404, which the retrieval of a job reports as -8
    // and -5.
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -1);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_FAILED);
    // A FAILED job cannot be sent again; the caller needs a new one.
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -7);
  }
  auto *accepted = submitted_job("job-ok");
  service.clear_calls();
  EXPECT_EQ(ORVIK_QDMI_device_job_submit(accepted), -7);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(Submission, MalformedInputOrAnswerLeavesTheJobCreated) {
  struct Case {
    const char *name;
    std::string program;
    std::int32_t format;
    const char *dd_strategy; // null: not set
    std::string response;
    bool posts;
  };
  // The rows with posts false fail while the document is built, so no request goes out. The byte
  // \xFF is accepted as a text program, but the JSON library throws when it has to write it as
  // UTF-8. The other rows fail on reading the answer, after the POST.
  const Case cases[] = {
      {"program not JSON", "{", 8, nullptr, "", false},
      {"program with a comment", "{} // c", 8, nullptr, "", false},
      {"two documents", "{} {}", 8, nullptr, "", false},
      {"dd_strategy not JSON", "{}", 8, "[1,", "", false},
      {"program not UTF-8", "\xFF", 2, nullptr, "", false},
      {"response not JSON", "{}", 8, nullptr, "accepted", true},
      {"response an array", "{}", 8, nullptr, R"(["id"])", true},
      {"response without id", "{}", 8, nullptr, R"({"job":"j"})", true},
      {"id not a string", "{}", 8, nullptr, R"({"id":17})", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto *job = job_with_program(c.program, c.format);
    if (c.dd_strategy != nullptr) {
      ASSERT_EQ(set_text(job, 1000000002, c.dd_strategy), 0);
    }
    service.on_post(circuit_path, Reply{200, c.response});
    service.clear_calls();
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -1);
    EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_submit failed: "));
    // Unlike after an HTTP error, the job is not marked FAILED: the exception leaves the
    // submission before the ID or the status is stored.
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_CREATED);
    EXPECT_EQ(job->id, "");
    EXPECT_EQ(service.calls().size(), c.posts ? 1u : 0u);
  }
}

TEST_F(Submission, QueuePositionSuffixOnlyForIntegers) {
  struct Case {
    std::string response;
    std::string line;
  };
  // The position only decorates the log line. A string, a fraction or null drops the suffix, and
  // the submission still succeeds.
  const Case cases[] = {
      {R"({"id":"a","queue_position":3})", "Submitted job with ID: a (queue position: 3)"},
      {R"({"id":"b","queue_position":-2})", "Submitted job with ID: b (queue position: -2)"},
      {R"({"id":"c","queue_position":"3"})", "Submitted job with ID: c"},
      {R"({"id":"d","queue_position":3.5})", "Submitted job with ID: d"},
      {R"({"id":"e","queue_position":null})", "Submitted job with ID: e"},
      {R"({"id":"f"})", "Submitted job with ID: f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.response);
    auto *job = job_with_program("{}");
    service.on_post(circuit_path, Reply{200, c.response});
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    EXPECT_TRUE(log.has_line("INFO", c.line)) << log.text();
  }
}

// An empty ID would read as a job never submitted, so check, wait and cancel
// would refuse it: it fails like a missing one, for both job kinds. An ID that
// could steer a later request path elsewhere (the cancel POST) fails the same way.
TEST_F(Submission, EmptyOrInvalidIdInTheAnswerFailsLikeAMissingOne) {
  struct Case {
    std::int32_t format;
    std::string path;
    std::string response;
    const char *error; // null: the JSON library's own text
  };
  const std::string runs = "vetra/api/v4/calibration/runs";
  const char *invalid = "Job submission response holds an invalid ID";
  const auto id_answer = [](const std::string &id) { return R"({"id":")" + id + R"("})"; };
  const Case cases[] = {
      {8, circuit_path, R"({"id":""})", "Job submission response holds an empty ID"},
      {8, circuit_path, R"({"job":"j"})", nullptr},
      {6, runs, R"({"id":"","queue_position":1})", "Job submission response holds an empty ID"},
      {6, runs, R"({"run":"r"})", nullptr},
      {8, circuit_path, id_answer("../../quantum-computers"), invalid},
      {8, circuit_path, id_answer("j/cancel?x="), invalid},
      {8, circuit_path, id_answer("j%2Fcancel"), invalid},
      {8, circuit_path, id_answer("j.1"), invalid},
      {8, circuit_path, id_answer("j 1"), invalid},
      {8, circuit_path, R"({"id":"j\u0000x"})", invalid},
      {8, circuit_path, id_answer(std::string(257, 'a')), invalid},
      {6, runs, id_answer("run/../../x"), invalid},
      {6, runs, id_answer(std::string(257, '7')), invalid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.response);
    // Put back in each round, so the BUSY at the end comes from this submission and not from the
    // row before.
    session.get()->status = QDMI_DEVICE_STATUS_IDLE;
    auto *job = job_with_program("{}", c.format);
    service.on_post(c.path, Reply{200, c.response});
    LogCapture log;
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), -1);
    // Our own messages are compared in full; for the JSON library's text only the prefix is
    // checked, which keeps the test independent of its wording.
    if (c.error != nullptr) {
      EXPECT_TRUE(
          log.has_line("ERROR", std::string("ORVIK_QDMI_device_job_submit failed: ") + c.error))
          << log.text();
    } else {
      EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_submit failed: [json.exception."));
    }
    EXPECT_FALSE(log.contains("Submitted"));
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_CREATED);
    EXPECT_EQ(job->id, "");
    // The session is not set back to IDLE when the answer proves unusable, although the job itself
    // stays CREATED.
    EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_BUSY);
  }
}

TEST_F(Submission, IdsAtTheEdgeOfValidAreKeptForLaterRequests) {
  // "Az09-_" takes both letter cases, digits and the two permitted signs. 256 characters is the
  // longest length accepted; the 257 used above is one too many.
  for (const std::string &id : {std::string("Az09-_"), std::string(256, 'g')}) {
    SCOPED_TRACE(id.size());
    auto *job = job_with_program("{}");
    service.on_post(circuit_path, Reply{200, R"({"id":")" + id + R"("})"});
    EXPECT_EQ(ORVIK_QDMI_device_job_submit(job), 0);
    EXPECT_EQ(job->id, id);
    // The reply is scripted under the path with the whole ID, so the cancellation shows that the
    // ID is used unshortened and unchanged.
    service.on_post("api/v1/jobs/" + id + "/cancel", Reply{200, ""});
    EXPECT_EQ(ORVIK_QDMI_device_job_cancel(job), 0);
  }
}

} // namespace
} // namespace orvik::testing
