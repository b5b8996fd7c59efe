// T1, T2 and gate fidelities of one calibration set.
#pragma once

#include "model/calibration_set.hpp"
#include "orvik/qdmi_handles.h"

namespace orvik {

/// Fetches the metrics of `set.id` and stores the figures of the
/// session's sites and of the set's "measure", "prx" and "cz" operations in `set`.
/// Returns 0 or the HTTP client's status; the session itself is not changed.
int load_quality_metrics(ORVIK_QDMI_Device_Session session, CalibrationSet &set);

} // namespace orvik
