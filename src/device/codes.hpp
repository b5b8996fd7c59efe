// The numbers the core works with, under its own names: status codes and the
// codes of the enumerations both QDMI faces share. Each face translates its
// own header's types to these 32-bit values and back.
#pragma once

#include <cstdint>

namespace orvik {

namespace code {
constexpr int success = 0;
constexpr int fatal = -1;
constexpr int not_found = -5;
constexpr int out_of_range = -6;
constexpr int invalid_argument = -7;
constexpr int permission_denied = -8;
constexpr int not_supported = -9;
constexpr int bad_state = -10;
constexpr int timeout = -11;
} // namespace code

/// Every extensible enumeration reserves these five for device-defined meanings.
constexpr bool is_custom_code(std::int32_t value) {
  return value >= 999999995 && value <= 999999999;
}

namespace session_param {
constexpr std::int32_t base_url = 0;
constexpr std::int32_t token = 1;
constexpr std::int32_t auth_file = 2;
constexpr std::int32_t child_device = 6;
constexpr std::int32_t custom1 = 999999995; // quantum computer ID
constexpr std::int32_t custom2 = 999999996; // quantum computer alias
constexpr std::int32_t custom4 = 999999998;
constexpr std::int32_t custom5 = 999999999;
} // namespace session_param

namespace device_prop {
constexpr std::int32_t name = 0;
constexpr std::int32_t version = 1;
constexpr std::int32_t status = 2;
constexpr std::int32_t library_version = 3;
constexpr std::int32_t qubits_num = 4;
constexpr std::int32_t sites = 5;
constexpr std::int32_t operations = 6;
constexpr std::int32_t coupling_map = 7;
constexpr std::int32_t pulse_support = 9;
constexpr std::int32_t duration_unit = 12;
constexpr std::int32_t duration_scale_factor = 13;
constexpr std::int32_t supported_program_formats = 15;
} // namespace device_prop

namespace site_prop {
constexpr std::int32_t index = 0;
constexpr std::int32_t t1 = 1;
constexpr std::int32_t t2 = 2;
constexpr std::int32_t name = 3;
constexpr std::int32_t max = 13;
} // namespace site_prop

namespace operation_prop {
constexpr std::int32_t name = 0;
constexpr std::int32_t qubits_num = 1;
constexpr std::int32_t parameters_num = 2;
constexpr std::int32_t fidelity = 4;
constexpr std::int32_t sites = 9;
constexpr std::int32_t max = 11;
} // namespace operation_prop

namespace device_state {
constexpr std::int32_t idle = 1;
constexpr std::int32_t busy = 2;
} // namespace device_state

namespace format {
constexpr std::int32_t qasm2 = 0;
constexpr std::int32_t qasm3 = 1;
constexpr std::int32_t qir_base_string = 2;
constexpr std::int32_t qir_adaptive_string = 4;
constexpr std::int32_t json_circuit = 8;
constexpr std::int32_t last_listed = 9; // numbers up to here are QDMI's own
} // namespace format

namespace job_param {
constexpr std::int32_t program_format = 0;
constexpr std::int32_t program = 1;
constexpr std::int32_t shots_num = 2;
constexpr std::int32_t max = 3;
constexpr std::int32_t custom1 = 999999995; // heralding_mode
constexpr std::int32_t custom2 = 999999996; // move_validation_mode
constexpr std::int32_t custom3 = 999999997; // move_gate_frame_tracking_mode
constexpr std::int32_t custom4 = 999999998; // dd_mode
constexpr std::int32_t custom5 = 999999999; // qubit_mapping
// The library's own parameters beyond the custom range.
constexpr std::int32_t max_circuit_duration_over_t2 = 1000000000;
constexpr std::int32_t num_active_reset_cycles = 1000000001;
constexpr std::int32_t dd_strategy = 1000000002;
} // namespace job_param

namespace job_prop {
constexpr std::int32_t id = 0;
constexpr std::int32_t program_format = 1;
constexpr std::int32_t program = 2;
constexpr std::int32_t shots_num = 3;
constexpr std::int32_t queue_position = 4;
constexpr std::int32_t programs_num = 5;
} // namespace job_prop

namespace job_state {
constexpr std::int32_t created = 0;
constexpr std::int32_t submitted = 1;
constexpr std::int32_t queued = 2;
constexpr std::int32_t running = 3;
constexpr std::int32_t done = 4;
constexpr std::int32_t canceled = 5;
constexpr std::int32_t failed = 6;
} // namespace job_state

namespace result_kind {
constexpr std::int32_t shots = 0;
constexpr std::int32_t hist_keys = 1;
constexpr std::int32_t hist_values = 2;
constexpr std::int32_t max = 9;
constexpr std::int32_t custom1 = 999999995; // new calibration set ID
} // namespace result_kind

} // namespace orvik
