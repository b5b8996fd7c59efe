// Fails each request of a whole session once on the wire, through the library's own libcurl
// client and a loopback server: a 503, a close before any answer, a body cut short of its length.
// A GET is sent again and the fault absorbed; a POST that was sent is never sent again, its
// failure reaches the caller and the repeated call completes. Initialisation, a circuit job and
// a calibration job, as in the scripted torture test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/records.hpp"
#include "device/request_flow.hpp"
#include "jobs/job_fixture.hpp"
#include "support/fake_device.hpp"
#include "support/https_device.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/model_snapshot.hpp"
#include "support/session_guard.hpp"
#include "transport/random_source.hpp"
#include "transport/timing.hpp"

namespace orvik::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const std::string new_set = "set-2";
// The first retry's wait with the random source at 0.25; the job wait pauses whole seconds.
constexpr milliseconds retry_wait{250};

ServerReply served(std::string body) {
  ServerReply reply;
  reply.body = std::move(body);
  return reply;
}

// The service one session runs against, on a loopback server.
struct World {
  World() {
    device.serve(server);
    server.on("POST", "api/v1/jobs/" + device.alias + "/circuit", served(R"({"id":"job-1"})"));
    server.on("GET", "api/v1/jobs/job-1",
              {served(R"({"status":"queued"})"), served(R"({"status":"ready"})")});
    server.on("GET", "api/v1/jobs/job-1/artifacts/measurement_counts",
              served(R"([{"counts":{"00":3,"11":1}}])"));
    server.on("GET", "api/v1/jobs/job-1/artifacts/measurements",
              served(R"([{"a":[[0],[1],[0],[0]],"b":[[0],[1],[0],[0]]}])"));
    server.on("POST", "vetra/api/v4/calibration/runs", served(R"({"id":"run-1"})"));
    server.on(
        "GET", "vetra/api/v4/calibration/runs/run-1/status",
        {served(R"({"status":"running"})"),
         served(R"({"status":"ready","result":{"success":true,"calibration_set_id":"set-2"}})")});
    json architecture = device.dynamic_architecture;
    architecture["calibration_set_id"] = new_set;
    architecture["gates"].erase("prx_12");
    server.on("GET", device.dynamic_architecture_path(new_set), served(architecture.dump()));
    json metrics = {{"observations",
                     {observation("characterization.model.Q2.t1_time", 7e-5),
                      observation("metrics.irb.cz.flux.Q3__Q4.fidelity:par=d2", 0.97)}}};
    server.on("GET", device.metrics_path(new_set), served(metrics.dump()));
  }

  LoopbackServer server;
  FakeDevice device = small_device();
};
using Flow = RequestFlow<World>;
using Step = FlowStep<Flow>;

constexpr std::size_t submit_calibration = 5;

const std::vector<Step> &steps() {
  static const std::vector<Step> all = {
      {"initialise",
       [](Flow &r) {
         r.session = std::make_unique<SessionGuard>();
         return initialise_over_curl(*r.session, r.server.base_url());
       }},
      {"submit circuit",
       [](Flow &r) {
         r.circuit = r.new_job();
         EXPECT_EQ(set_uint64(r.circuit, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 4), 0);
         EXPECT_EQ(set_text(r.circuit, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, R"({"name":"c"})"), 0);
         return ORVIK_QDMI_device_job_submit(r.circuit);
       }},
      {"wait for circuit", [](Flow &r) { return ORVIK_QDMI_device_job_wait(r.circuit, 0); }},
      {"histogram",
       [](Flow &r) { return text_result(r.circuit, QDMI_JOB_RESULT_HIST_KEYS, r.read["keys"]); }},
      {"shots",
       [](Flow &r) { return text_result(r.circuit, QDMI_JOB_RESULT_SHOTS, r.read["shots"]); }},
      {"submit calibration",
       [](Flow &r) {
         r.calibration = r.new_job();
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
  };
  return all;
}

json end_state(const Flow &r) {
  return {{"model", model_snapshot(*r.session)},
          {"read", r.read},
          {"circuit", {r.circuit->id, r.circuit->status}},
          {"calibration", {r.calibration->id, r.calibration->status}}};
}

// Every pause recorded, none really taken; the jitter's draw fixed.
class Pauses {
public:
  Pauses() {
    set_timing_for_testing(
        [this](milliseconds pause) {
          taken.push_back(pause);
          now += pause;
        },
        [this] { return now; });
    set_random_unit_for_testing([] { return 0.25; });
  }
  ~Pauses() {
    set_timing_for_testing({}, {});
    set_random_unit_for_testing({});
  }
  Pauses(const Pauses &) = delete;
  Pauses &operator=(const Pauses &) = delete;

  std::size_t of(milliseconds length) const {
    return static_cast<std::size_t>(std::count(taken.begin(), taken.end(), length));
  }

  std::vector<milliseconds> taken;
  std::chrono::steady_clock::time_point now{};
};

struct Kind {
  const char *name;
  ServerReply fault;
};

TEST(EveryRequestFaulted, AGetIsAbsorbedAndAPostThatWasSentIsNeverRepeated) {
  setenv("no_proxy", "127.0.0.1", 1); // a proxy in the environment must not catch loopback
  Pauses pauses;
  Flow clean;
  std::vector<std::size_t> step_ends; // requests made by the end of each step
  {
    LogCapture log;
    for (const auto &step : steps()) {
      ASSERT_EQ(step.call(clean), 0) << step.name;
      step_ends.push_back(clean.server.requests().size());
    }
    ASSERT_FALSE(log.contains(" ERROR "));
  }
  const json clean_state = end_state(clean);
  const auto requests = clean.server.requests();
  ASSERT_EQ(requests.size(), 16U);
  ASSERT_EQ(pauses.of(retry_wait), 0U);
  ASSERT_EQ(clean_state["read"]["calibration_set"], new_set);

  ServerReply server_error;
  server_error.status = 503;
  server_error.body = R"({"message":"unavailable"})";
  ServerReply closed;
  closed.close_unanswered = true;
  ServerReply cut;
  cut.body = R"({"status":"ready","padding":"0123456789abcdef"})";
  cut.cut_body = true;
  const Kind kinds[] = {{"503", server_error},
                        {"closed before any answer", closed},
                        {"body cut short of its length", cut}};
  for (const Kind &kind : kinds) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      const auto &request = requests[k];
      SCOPED_TRACE(std::string(kind.name) + " on request " + std::to_string(k) + ": " +
                   request.method + " " + request.path);
      const std::size_t failing_step =
          std::upper_bound(step_ends.begin(), step_ends.end(), k) - step_ends.begin();
      const bool post = request.method == "POST";
      const bool probe = request.path == std::string("/") + health_path;
      // The first request opens the session's connection; later GETs reuse it, and libcurl
      // itself sends a GET again, at once, when a reused connection closes before any answer.
      const bool resent_by_libcurl = kind.fault.close_unanswered && k > 0;

      Flow run;
      run.server.fail_request(k, kind.fault);
      const std::size_t pauses_before = pauses.of(retry_wait);
      LogCapture log;
      bool supported = true;
      for (std::size_t i = 0; i < steps().size(); ++i) {
        const Step &step = steps()[i];
        SCOPED_TRACE(step.name);
        if (!supported && i == submit_calibration) {
          // No calibration service: a calibration job cannot even be set up.
          EXPECT_EQ(step.call(run), QDMI_ERROR_NOTSUPPORTED);
          break;
        }
        if (i != failing_step) {
          ASSERT_EQ(step.call(run), 0);
          continue;
        }
        const int code = step.call(run);
        if (probe && !resent_by_libcurl) {
          // A quiet GET is not retried: initialisation goes on without calibration jobs.
          EXPECT_EQ(code, 0);
          EXPECT_FALSE(run.session->get()->calibration_jobs_supported);
          EXPECT_EQ(run.server.requests().size(), step_ends[i]);
          supported = false;
          continue;
        }
        if (post) {
          EXPECT_NE(code, 0);
          EXPECT_EQ(run.server.requests().size(), k + 1) << "the POST went once";
          EXPECT_EQ(pauses.of(retry_wait), pauses_before);
          ASSERT_EQ(step.call(run), 0) << "repeated";
          continue;
        }
        EXPECT_EQ(code, 0);
        EXPECT_EQ(run.server.requests().size(), step_ends[i] + 1) << "one extra request";
        EXPECT_EQ(pauses.of(retry_wait), pauses_before + (resent_by_libcurl ? 0 : 1));
      }
      EXPECT_EQ(pauses.of(std::chrono::seconds(120)), 0U) << "no calibration retry";
      if (supported) {
        EXPECT_EQ(end_state(run), clean_state);
      }
      if (!post) {
        EXPECT_FALSE(log.contains(" ERROR ")) << log.text();
      }
    }
  }
}

} // namespace
} // namespace orvik::testing
