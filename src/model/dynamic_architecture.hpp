// Operations, loci and calibration figures of one calibration set.
#pragma once

#include <string>

#include "orvik/qdmi_device.h"

namespace orvik {

/// Rebuilds the session's operation tables for `calibration_set_id` and loads
/// its quality metrics; returns 0 or the first failing step's status.
int update_dynamic_quantum_architecture(ORVIK_QDMI_Device_Session session,
                                        const std::string &calibration_set_id);

} // namespace orvik
