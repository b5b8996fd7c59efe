// A circuit job on a well-formed device, every job request answered by the
// input: submission, check, wait, cancellation and every result.
// Script bytes: [0] flags (bit 0 program format 2 instead of 8, bit 1 cancel
// before the results, bit 2 histogram before shots, bit 3 no wait, bit 4 set
// the service options), [1..2] shots (little-endian), [3] wait timeout in
// steps of 7 s (0 waits until the job ends); the rest is the program (a Bell
// circuit when empty).
#include <cstdint>
#include <memory>
#include <string>

#include "contract.hpp"
#include "fixed_device.hpp"
#include "fuzz_service.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_device.h"

namespace {

using orvik::fuzz::checked_code;

// The program names only qubits and a cz pair that the fixed device lists, so the default job fits
// the device it is submitted to.
const char *bell =
    R"({"name":"bell","instructions":[{"name":"prx","qubits":["QB1"],"args":{"angle_t":0.25,"phase_t":0.25}},)"
    R"({"name":"cz","qubits":["QB1","QB2"],"args":{}},)"
    R"({"name":"measure","qubits":["QB1","QB2"],"args":{"key":"m"}}]})";

// The size counts the closing NUL, and size() also covers NULs inside a fuzzed program, so the
// call is given the whole string. A refused parameter is accepted here; only a code outside the
// QDMI range aborts.
void set_text(ORVIK_QDMI_Device_Job job, int param, const std::string &value) {
  checked_code(ORVIK_QDMI_device_job_set_parameter(
      job, static_cast<QDMI_Device_Job_Parameter>(param), value.size() + 1, value.c_str()));
}

// T fixes the byte count handed over, so callers name it: a plain 2 for the reset cycles would
// otherwise go out as an int and not as the 8 bytes of a std::uint64_t.
template <typename T> void set_value(ORVIK_QDMI_Device_Job job, int param, T value) {
  checked_code(ORVIK_QDMI_device_job_set_parameter(
      job, static_cast<QDMI_Device_Job_Parameter>(param), sizeof value, &value));
}

// Returns the code of the size query alone, so success means a size was reported, even if a later
// read in the same probe made a new request and failed.
int probe_result(ORVIK_QDMI_Device_Job job, int selector, const orvik::fuzz::AnswerQueue &queue) {
  using orvik::fuzz::Value;
  const bool text = selector == QDMI_JOB_RESULT_SHOTS || selector == QDMI_JOB_RESULT_HIST_KEYS ||
                    selector == QDMI_JOB_RESULT_CUSTOM1;
  return orvik::fuzz::probe(
      [&](std::size_t size, void *data, std::size_t *size_ret) {
        return ORVIK_QDMI_device_job_get_results(job, static_cast<QDMI_Job_Result>(selector), size,
                                                 data, size_ret);
      },
      text ? Value::text : Value::bytes, [&queue] { return queue.requests(); });
}

void check_histogram(ORVIK_QDMI_Device_Job job, const orvik::fuzz::AnswerQueue &queue) {
  const auto reader = [job](QDMI_Job_Result selector) {
    // Captures the selector by value because this lambda outlives the reader call that holds the
    // parameter.
    return [job, selector](std::size_t size, void *data, std::size_t *size_ret) {
      return ORVIK_QDMI_device_job_get_results(job, selector, size, data, size_ret);
    };
  };
  orvik::fuzz::check_histogram_pairs(reader(QDMI_JOB_RESULT_HIST_KEYS),
                                     reader(QDMI_JOB_RESULT_HIST_VALUES),
                                     [&queue] { return queue.requests(); });
}

// The request counter is a constant 0, so probe takes its queries of a property as comparable in
// every case: a size that differs between the size query and the exact read aborts the run.
void probe_job_properties(ORVIK_QDMI_Device_Job job) {
  using orvik::fuzz::Value;
  for (const int prop : {-1, 0, 1, 2, 3, 4, 5, 999999995, 999999999, 1000000000}) {
    // Property 2 is the program's bytes (or their address): no NUL to expect.
    orvik::fuzz::probe(
        [&](std::size_t size, void *data, std::size_t *size_ret) {
          return ORVIK_QDMI_device_job_query_property(
              job, static_cast<QDMI_Device_Job_Property>(prop), size, data, size_ret);
        },
        prop == QDMI_DEVICE_JOB_PROPERTY_ID ? Value::text : Value::bytes,
        [] { return std::size_t{0}; });
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace orvik::fuzz;
  prepare_process();
  SplitInput input = split_input(data, size);
  std::vector<Answer> answers = fixed_device_answers();
  answers.insert(answers.end(), input.answers.begin(), input.answers.end());
  // Shared because the client takes answers from the queue while this function reads its request
  // count.
  auto queue = std::make_shared<AnswerQueue>(std::move(answers));
  Script &script = input.script;
  const std::uint8_t flags = script.byte();
  const std::uint64_t shots = script.byte() | (std::uint64_t{script.byte()} << 8U);
  // One byte gives 0 to 1785 (255 * 7). A script that has run out reads as 0, here as in the
  // flags.
  const std::size_t timeout = std::size_t{script.byte()} * 7;
  std::string program = script.rest();
  if (program.empty()) {
    program = bell;
  }

  ORVIK_QDMI_Device_Session session = nullptr;
  checked_code(ORVIK_QDMI_device_session_alloc(&session));
  const std::string url = base_url;
  checked_code(ORVIK_QDMI_device_session_set_parameter(
      session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, url.size() + 1, url.c_str()));
  // The initialisation answers do not depend on the input, so a failure at this point is a breach
  // and not just an input that leads nowhere.
  if (ORVIK_QDMI_device_session_init_with_http_client(session, make_client(queue)) != 0) {
    breach("the fixed device did not initialise", 0);
  }

  ORVIK_QDMI_Device_Job job = nullptr;
  checked_code(ORVIK_QDMI_device_session_create_device_job(session, &job));
  set_value<std::int32_t>(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT,
                          (flags & 1U) != 0 ? QDMI_PROGRAM_FORMAT_QIRBASESTRING
                                            : QDMI_PROGRAM_FORMAT_ORVIKJSON);
  set_text(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program);
  set_value<std::uint64_t>(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, shots);
  if ((flags & 16U) != 0) {
    set_text(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM1, "zeros");
    set_text(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM5, "QB1:QB2,QB2:QB1");
    set_value<double>(job, ORVIK_QDMI_DEVICE_JOB_PARAMETER_MAX_CIRCUIT_DURATION_OVER_T2, 0.5);
    set_value<std::uint64_t>(job, ORVIK_QDMI_DEVICE_JOB_PARAMETER_NUM_ACTIVE_RESET_CYCLES, 2);
    set_text(job, ORVIK_QDMI_DEVICE_JOB_PARAMETER_DD_STRATEGY,
             R"({"merge_contiguous_waits":true})");
  }
  // Only the range of the code is checked, since the input may make the service refuse the job.
  // The calls below run either way, also on a job whose submission failed.
  checked_code(ORVIK_QDMI_device_job_submit(job));
  QDMI_Job_Status status{};
  checked_code(ORVIK_QDMI_device_job_check(job, &status));
  if ((flags & 8U) == 0) {
    checked_code(ORVIK_QDMI_device_job_wait(job, timeout));
  }
  if ((flags & 2U) != 0) {
    checked_code(ORVIK_QDMI_device_job_cancel(job));
  }
  const bool histogram_first = (flags & 4U) != 0;
  bool keys_read = false;
  bool values_read = false;
  // With bit 2 set the round starts 1, 2, 0 and otherwise 0, 2, 1, so selectors 1 and 2 are met in
  // both orders.
  for (const int selector :
       {histogram_first ? 1 : 0, 2, histogram_first ? 0 : 1, 999999995, 3, 9, -1, 999999996}) {
    const int code = probe_result(job, selector, *queue);
    // Taken before the flags are updated, so the pair check runs at most once in this loop, in the
    // pass where the second of keys and values first succeeds.
    const bool pair_before = keys_read && values_read;
    keys_read |= selector == QDMI_JOB_RESULT_HIST_KEYS && code == QDMI_SUCCESS;
    values_read |= selector == QDMI_JOB_RESULT_HIST_VALUES && code == QDMI_SUCCESS;
    // At once: a later failed read may leave the job in another state.
    if (!pair_before && keys_read && values_read) {
      check_histogram(job, *queue);
    }
  }
  probe_job_properties(job);
  // Together with the earlier branch this cancels each job exactly once, either before or after
  // the results are read.
  if ((flags & 2U) == 0) {
    checked_code(ORVIK_QDMI_device_job_cancel(job));
  }
  checked_code(ORVIK_QDMI_device_job_check(job, &status));
  // A second round answers from what the job kept.
  probe_result(job, 0, *queue);
  // Success of the keys is enough to enter: check_histogram_pairs returns quietly if the values
  // then fail or cost a new request.
  if (probe_result(job, 1, *queue) == QDMI_SUCCESS) {
    check_histogram(job, *queue);
  }
  ORVIK_QDMI_device_job_free(job);
  ORVIK_QDMI_device_session_free(session);
  return 0;
}
