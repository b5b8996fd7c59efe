// Session initialisation on the input's answers, then the whole device model.
// Script bytes: [0] bit 0 sets the computer's alias, bit 1 its ID.
#include <cstdint>
#include <memory>
#include <string>

#include "contract.hpp"
#include "fuzz_service.hpp"
#include "model_probe.hpp"
#include "orvik/http_client.hpp"
#include "orvik/qdmi_device.h"

namespace {

void set_text(ORVIK_QDMI_Device_Session session, QDMI_Device_Session_Parameter param,
              const std::string &value) {
  orvik::fuzz::checked_code(
      ORVIK_QDMI_device_session_set_parameter(session, param, value.size() + 1, value.c_str()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace orvik::fuzz;
  prepare_process();
  SplitInput input = split_input(data, size);
  auto queue = std::make_shared<AnswerQueue>(std::move(input.answers));
  const std::uint8_t choices = input.script.byte();

  ORVIK_QDMI_Device_Session session = nullptr;
  checked_code(ORVIK_QDMI_device_session_alloc(&session));
  set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
  if ((choices & 1U) != 0) {
    set_text(session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, "testbed");
  }
  if ((choices & 2U) != 0) {
    set_text(session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1,
             "3c5e8a20-7b1d-4f96-a0e2-5d4c3b2a1f09");
  }
  probe_device_properties(session); // not initialised yet
  checked_code(ORVIK_QDMI_device_session_init_with_http_client(session, make_client(queue)));
  // Whatever initialisation reached, the model it left must be readable.
  probe_model(session);
  ORVIK_QDMI_device_session_free(session);
  return 0;
}
