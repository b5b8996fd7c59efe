// Fails each request of a whole session in turn, the way curl's torture mode
// fails each fallible call: initialisation, a circuit job and a calibration job.
// Every failure must reach the caller as a non-zero code, and repeating the call
// must end in exactly the state of the clean run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/records.hpp"
#include "device/request_flow.hpp"
#include "jobs/job_fixture.hpp"
#include "support/fake_device.hpp"
#include "support/model_snapshot.hpp"
#include "support/session_guard.hpp"

namespace orvik::testing {
namespace {

using nlohmann::json;

// Also the stem of the artifact paths below, so the status and the results belong to the same job.
const std::string circuit_status = "api/v1/jobs/job-1";
const std::string run_status = "vetra/api/v4/calibration/runs/run-1/status";
// The scripted run status further down spells this id out in its JSON; the two have to be changed
// together.
const std::string new_set = "set-2";

// The scripted service one session runs against.
struct World {
  World() {
    device.script(service);
    service.on_post("api/v1/jobs/" + device.alias + "/circuit", Reply{200, R"({"id":"job-1"})"});
    // Two answers in order: the first poll finds the job queued and the second finds it ready, so
    // waiting takes more than one request and each can be failed.
    service.on_get(circuit_status,
                   {Reply{200, R"({"status":"queued"})"}, Reply{200, R"({"status":"ready"})"}});
    // The counts add up to the 4 shots the job asks for, and the measurements below tell the same
    // story: only the second shot reads 1 on both a and b.
    service.on_get(circuit_status + "/artifacts/measurement_counts",
                   Reply{200, R"([{"counts":{"00":3,"11":1}}])"});
    service.on_get(circuit_status + "/artifacts/measurements",
                   Reply{200, R"([{"a":[[0],[1],[0],[0]],"b":[[0],[1],[0],[0]]}])"});
    service.on_post("vetra/api/v4/calibration/runs", Reply{200, R"({"id":"run-1"})"});
    service.on_get(run_status, {Reply{200, R"({"status":"running"})"},
                                Reply{200, R"({"status":"ready","result":{"success":true,)"
                                           R"("calibration_set_id":"set-2"}})"}});
    // The new set differs from the first by its id and a missing gate, so a model that was not
    // reloaded cannot pass for the new one.
    json architecture = device.dynamic_architecture;
    architecture["calibration_set_id"] = new_set;
    architecture["gates"].erase("prx_12");
    service.on_get(device.dynamic_architecture_path(new_set), Reply{200, architecture.dump()});
    json metrics = {{"observations",
                     {observation("characterization.model.Q2.t1_time", 7e-5),
                      observation("metrics.irb.cz.flux.Q3__Q4.fidelity:par=d2", 0.97)}}};
    service.on_get(device.metrics_path(new_set), Reply{200, metrics.dump()});
  }

  FakeService service;
  FakeDevice device = small_device();
};
using Flow = RequestFlow<World>;
using Step = FlowStep<Flow>;

// Positions in the list of steps(), counted from 0; they must follow when a step is added, removed
// or moved.
constexpr std::size_t submit_circuit = 1;
constexpr std::size_t submit_calibration = 5;

// A repeated initialisation opens a new session; a repeated submission a new job.
const std::vector<Step> &steps() {
  static const std::vector<Step> all = {
      {"initialise",
       [](Flow &r) {
         // Assigning a new guard destroys the one left by a failed attempt.
         r.session = std::make_unique<SessionGuard>();
         return initialise(*r.session, r.service);
       }},
      {"submit circuit",
       [](Flow &r) {
         r.circuit = r.new_job();
         EXPECT_EQ(set_uint64(r.circuit, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 4), 0);
         EXPECT_EQ(set_text(r.circuit, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, R"({"name":"c"})"), 0);
         return ORVIK_QDMI_device_job_submit(r.circuit);
       }},
      {"wait for circuit", [](Flow &r) { return ORVIK_QDMI_device_job_wait(r.circuit, 0); }},
      // The histogram first: after the shots it would be counted without a request.
      {"histogram",
       [](Flow &r) {
         // A failed read returns at once, so the test sees the code and can repeat the whole step.
         if (const int code = text_result(r.circuit, QDMI_JOB_RESULT_HIST_KEYS, r.read["keys"])) {
           return code;
         }
         // One slot for each of the two outcomes in the scripted counts, 00 and 11.
         std::uint64_t values[2] = {};
         const int code = ORVIK_QDMI_device_job_get_results(r.circuit, QDMI_JOB_RESULT_HIST_VALUES,
                                                            sizeof values, values, nullptr);
         r.read["values"] = {values[0], values[1]};
         return code;
       }},
      {"shots",
       [](Flow &r) { return text_result(r.circuit, QDMI_JOB_RESULT_SHOTS, r.read["shots"]); }},
      {"submit calibration",
       [](Flow &r) {
         r.calibration = r.new_job();
         // Returned and not merely expected, because the format is refused when the health probe
         // failed, and the test checks for exactly that code.
         if (const int code = set_int32(r.calibration, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT,
                                        QDMI_PROGRAM_FORMAT_CALIBRATION)) {
           return code;
         }
         EXPECT_EQ(set_text(r.calibration, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, "{}"), 0);
         return ORVIK_QDMI_device_job_submit(r.calibration);
       }},
      {"wait for calibration",
       [](Flow &r) { return ORVIK_QDMI_device_job_wait(r.calibration, 0); }},
      {"calibration result",
       [](Flow &r) {
         return text_result(r.calibration, QDMI_JOB_RESULT_CUSTOM1, r.read["calibration_set"]);
       }},
      {"read the model again",
       [](Flow &r) {
         std::size_t size = 0;
         ORVIK_QDMI_Device_Session s = *r.session;
         if (const int code = ORVIK_QDMI_device_session_query_device_property(
                 s, QDMI_DEVICE_PROPERTY_OPERATIONS, 0, nullptr, &size)) {
           return code;
         }
         std::vector<ORVIK_QDMI_Operation> operations(size / sizeof(ORVIK_QDMI_Operation));
         if (const int code = ORVIK_QDMI_device_session_query_device_property(
                 s, QDMI_DEVICE_PROPERTY_OPERATIONS, size, operations.data(), nullptr)) {
           return code;
         }
         // Starts from an empty array, so that a repeated step does not list the names twice.
         r.read["operations"] = json::array();
         for (ORVIK_QDMI_Operation op : operations) {
           char name[32] = {};
           if (const int code = ORVIK_QDMI_device_session_query_operation_property(
                   s, op, 0, nullptr, 0, nullptr, QDMI_OPERATION_PROPERTY_NAME, sizeof name, name,
                   nullptr)) {
             return code;
           }
           r.read["operations"].push_back(name);
         }
         return 0;
       }},
  };
  return all;
}

// All that a run leaves behind and that is compared with the clean run. Both jobs are
// dereferenced, so it may be called only once both exist.
json end_state(const Flow &r) {
  return {{"model", model_snapshot(*r.session)},
          {"read", r.read},
          {"circuit", {r.circuit->id, r.circuit->status}},
          {"calibration", {r.calibration->id, r.calibration->status}}};
}

// Counts only pauses of exactly 120 seconds, the wait before a new calibration set is loaded
// again; other pauses do not matter here.
std::size_t retry_pauses(const FakeTiming &timing) {
  return static_cast<std::size_t>(std::count(timing.sleeps.begin(), timing.sleeps.end(), 120));
}

struct Kind {
  const char *name;
  Failure failure;
};

TEST(EveryRequestFailed, EachFailureIsReportedAndRepeatingTheCallLosesNothing) {
  // One instance serves all the runs, so its list of pauses keeps growing. That is why later
  // checks compare with a count taken just before the call.
  FakeTiming timing;
  Flow clean;
  std::vector<std::size_t> step_ends; // calls made by the end of each step
  for (const auto &step : steps()) {
    ASSERT_EQ(step.call(clean), 0) << step.name;
    // A running total: entry i is the number of requests made once step i is over.
    step_ends.push_back(clean.service.calls().size());
  }
  const json clean_state = end_state(clean);
  const std::vector<Call> requests = clean.service.calls();
  // Fixes how many requests are failed in turn: 16 for each of the three kinds, 48 runs in all. A
  // change in the library's requests must be reflected here.
  ASSERT_EQ(requests.size(), 16u);
  ASSERT_EQ(retry_pauses(timing), 0u);
  ASSERT_EQ(clean_state["read"]["calibration_set"], new_set);

  const Kind kinds[] = {{"503 with an error body", Failure::server_error},
                        {"dropped connection", Failure::dropped_connection},
                        {"200 with a truncated body", Failure::truncated_body}};
  for (const auto &kind : kinds) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      const Call &request = requests[k];
      SCOPED_TRACE(std::string(kind.name) + " on request " + std::to_string(k) + ": " +
                   request.method + " " + request.url);
      // Finds the first step whose total exceeds k. With totals of 6 and 7, request 5 belongs to
      // step 0 and request 6 to step 1. A step without requests repeats the total before it and is
      // never picked.
      const std::size_t failing_step =
          std::upper_bound(step_ends.begin(), step_ends.end(), k) - step_ends.begin();
      const bool probe = request.url == clean.service.base_url() + health_path;
      const bool new_set_load = request.url.find("/" + new_set + "/") != std::string::npos;
      // A truncated body does no harm to the probe, so the step that sends it must succeed like an
      // undisturbed one.
      const bool body_unread = probe && kind.failure == Failure::truncated_body;

      Flow run;
      // Request k of this run is the same as in the clean run, because the steps up to it run
      // undisturbed and in the same order.
      run.service.fail_call(k, kind.failure);
      bool supported = true;
      for (std::size_t i = 0; i < steps().size(); ++i) {
        const Step &step = steps()[i];
        SCOPED_TRACE(step.name);
        if (!supported && i == submit_calibration) {
          // No calibration service: a calibration job cannot even be set up.
          EXPECT_EQ(step.call(run), QDMI_ERROR_NOTSUPPORTED);
          // The steps that follow all build on the calibration job, so the run ends here.
          break;
        }
        if (i != failing_step || body_unread) {
          ASSERT_EQ(step.call(run), 0);
          continue;
        }
        // The first step has no session yet, so there is no model to remember.
        const json model_before = run.session ? model_snapshot(*run.session) : json();
        const std::size_t pauses_before = retry_pauses(timing);
        // A job that has not been created yet counts as -1, which keeps it apart from the done
        // status checked below.
        const auto status_of = [](ORVIK_QDMI_Device_Job job) { return job ? job->status : -1; };
        const int statuses_before[] = {status_of(run.circuit), status_of(run.calibration)};
        const int code = step.call(run);
        if (probe) {
          // Tolerated: initialisation succeeds without calibration jobs.
          EXPECT_EQ(code, 0);
          EXPECT_FALSE(run.session->get()->calibration_jobs_supported);
          supported = false;
          continue;
        }
        // A truncated body is not absorbed by the retry: it falls through to the checks below,
        // which expect an error and no two-minute pause.
        if (new_set_load && kind.failure != Failure::truncated_body) {
          // Tolerated: the one retry after two minutes absorbs a failed first load.
          EXPECT_EQ(code, 0);
          EXPECT_EQ(retry_pauses(timing), pauses_before + 1);
          continue;
        }
        EXPECT_NE(code, 0);
        EXPECT_EQ(retry_pauses(timing), pauses_before);
        // A failed initialisation leaves no earlier model or job to compare with.
        if (i > 0) {
          // A failed call takes nothing away: the model stays, a done job stays done.
          EXPECT_EQ(model_snapshot(*run.session), model_before);
          if (i == submit_circuit || i == submit_calibration) {
            // Never accepted: the job stays failed and a new one is submitted.
            ORVIK_QDMI_Device_Job refused = i == submit_circuit ? run.circuit : run.calibration;
            // With a truncated body the service did answer 200, so the status of that job is left
            // unchecked.
            if (kind.failure != Failure::truncated_body) {
              EXPECT_EQ(refused->status, QDMI_JOB_STATUS_FAILED);
            }
          } else {
            // In the same order as statuses_before, so index j means the same job in both.
            const ORVIK_QDMI_Device_Job jobs[] = {run.circuit, run.calibration};
            for (int j = 0; j < 2; ++j) {
              if (statuses_before[j] == QDMI_JOB_STATUS_DONE) {
                EXPECT_EQ(jobs[j]->status, QDMI_JOB_STATUS_DONE);
              } else if (jobs[j] != nullptr) {
                // A job still under way may keep its status or move on, but a failed request must
                // not mark the job itself as failed.
                EXPECT_NE(jobs[j]->status, QDMI_JOB_STATUS_FAILED);
              }
            }
          }
        }
        // The failure was set for one request only, so the same call now has to go through.
        ASSERT_EQ(step.call(run), 0) << "repeated";
      }
      // Without calibration support the run stopped early and has no calibration job to put into
      // the end state.
      if (supported) {
        EXPECT_EQ(end_state(run), clean_state);
      }
    }
  }
}

} // namespace
} // namespace orvik::testing
