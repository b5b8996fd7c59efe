// Operations, loci and calibration figures of one calibration set.
#pragma once

#include <string>

#include "orvik/qdmi_handles.h"

namespace orvik {

/// Switches the session to `calibration_set_id`: its operations, loci and figures
/// are built aside and adopted only once both the architecture and the metrics
/// have loaded. Returns 0 or the first failing step's status; on any failure,
/// a raised one included, the session keeps its calibration set and model.
int update_dynamic_quantum_architecture(ORVIK_QDMI_Device_Session session,
                                        const std::string &calibration_set_id);

} // namespace orvik
