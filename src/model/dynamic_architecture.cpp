// Placeholder until the dynamic architecture lands.
#include "model/dynamic_architecture.hpp"

namespace orvik {

int update_dynamic_quantum_architecture(ORVIK_QDMI_Device_Session session,
                                        const std::string &calibration_set_id) {
  return session == nullptr || calibration_set_id.empty() ? -7 : -1;
}

} // namespace orvik
