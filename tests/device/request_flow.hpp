// What the two whole-session failure tests share: the session and the jobs one run makes, a
// step of that run, and reading a text result. Each test brings its own service as World.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/session_guard.hpp"

namespace orvik::testing {

// World (the service and the device it serves) is a base so that it outlives the session.
template <class World> struct RequestFlow : World {
  ORVIK_QDMI_Device_Job new_job() {
    jobs.push_back(std::make_unique<JobGuard>());
    EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(*session, jobs.back()->out()), 0);
    return jobs.back()->get();
  }

  std::unique_ptr<SessionGuard> session;
  std::vector<std::unique_ptr<JobGuard>> jobs; // freed before the session
  ORVIK_QDMI_Device_Job circuit = nullptr;
  ORVIK_QDMI_Device_Job calibration = nullptr;
  nlohmann::json read; // what the host read through the exported functions
};

template <class Flow> struct FlowStep {
  const char *name;
  std::function<int(Flow &)> call; // repeated as it is after a failure
};

inline int text_result(ORVIK_QDMI_Device_Job job, QDMI_Job_Result selector, nlohmann::json &out) {
  std::size_t size = 0;
  if (const int code = ORVIK_QDMI_device_job_get_results(job, selector, 0, nullptr, &size)) {
    return code;
  }
  std::string text(size, 'x');
  if (const int code =
          ORVIK_QDMI_device_job_get_results(job, selector, size, text.data(), nullptr)) {
    return code;
  }
  text.pop_back(); // the NUL
  out = text;
  return 0;
}

} // namespace orvik::testing
