// T1, T2 and gate fidelities of the session's current calibration set.
#pragma once

#include "orvik/qdmi_device.h"

namespace orvik {

/// Fetches the metrics of the session's `calibration_set_id` and stores the
/// figures of its sites and of the "measure", "prx" and "cz" operations.
/// Returns 0 or the HTTP client's status; a malformed answer changes nothing.
int load_quality_metrics(ORVIK_QDMI_Device_Session session);

} // namespace orvik
