// A calibration job on a well-formed device whose calibration service answers,
// every job request answered by the input (the new set's documents included),
// then the device model read again, with the operation handles from before the
// switch and with the current ones.
// Script bytes: [0] flags (bit 0 no wait, bit 1 cancel before the result),
// [1] wait timeout in steps of 7 s; the rest is the program (a default run
// request when empty).
#include <cstdint>
#include <memory>
#include <string>

#include "contract.hpp"
#include "fixed_device.hpp"
#include "fuzz_service.hpp"
#include "model_probe.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace orvik::fuzz;
  prepare_process();
  SplitInput input = split_input(data, size);
  std::vector<Answer> answers = fixed_device_answers();
  answers.insert(answers.end(), input.answers.begin(), input.answers.end());
  auto queue = std::make_shared<AnswerQueue>(std::move(answers));
  Script &script = input.script;
  const std::uint8_t flags = script.byte();
  const std::size_t timeout = std::size_t{script.byte()} * 7;
  std::string program = script.rest();
  if (program.empty()) {
    program = R"({"quantum_computer":"testbed"})";
  }

  ORVIK_QDMI_Device_Session session = nullptr;
  checked_code(ORVIK_QDMI_device_session_alloc(&session));
  const std::string url = base_url;
  checked_code(ORVIK_QDMI_device_session_set_parameter(
      session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, url.size() + 1, url.c_str()));
  if (ORVIK_QDMI_device_session_init_with_http_client(session, make_client(queue)) != 0) {
    breach("the fixed device did not initialise", 0);
  }
  const auto old_operations = probe_model(session);

  ORVIK_QDMI_Device_Job job = nullptr;
  checked_code(ORVIK_QDMI_device_session_create_device_job(session, &job));
  const std::int32_t format = QDMI_PROGRAM_FORMAT_CALIBRATION;
  if (ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT,
                                          sizeof format, &format) != 0) {
    breach("calibration jobs refused although the probe answered", 0);
  }
  checked_code(ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM,
                                                   program.size() + 1, program.c_str()));
  checked_code(ORVIK_QDMI_device_job_submit(job));
  QDMI_Job_Status status{};
  checked_code(ORVIK_QDMI_device_job_check(job, &status));
  if ((flags & 1U) == 0) {
    checked_code(ORVIK_QDMI_device_job_wait(job, timeout));
  }
  if ((flags & 2U) != 0) {
    checked_code(ORVIK_QDMI_device_job_cancel(job));
  }
  const RequestCount requests = [&queue] { return queue->requests(); };
  for (const int selector : {999999995, 999999995, 0, 1, 2}) {
    probe(
        [&](std::size_t length, void *buffer, std::size_t *size_ret) {
          return ORVIK_QDMI_device_job_get_results(job, static_cast<QDMI_Job_Result>(selector),
                                                   length, buffer, size_ret);
        },
        selector == 2 ? Value::bytes : Value::text, requests);
  }
  // Handles from before a switch must be refused or answered, never followed.
  probe_operations(session, old_operations);
  probe_model(session);
  ORVIK_QDMI_device_job_free(job);
  ORVIK_QDMI_device_session_free(session);
  return 0;
}
