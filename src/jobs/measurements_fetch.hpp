// Fetching a job's measurements artifact, read as it arrives.
#pragma once

#include "jobs/measurements_reader.hpp"
#include "orvik/qdmi_handles.h"

namespace orvik::jobs {

/// Fetches the measurements of `job` and reads them: piece by piece as they arrive through the
/// library's own client, from the whole body through a host's; `keep_objects_apart` as the
/// reader's keep_objects_apart(). 0 with `measurements` read (a failed check in their `error`),
/// or the fetch's status code. Throws MeasurementsNotJson for a
/// body that is not JSON, also when the transfer was abandoned for it. At DEBUG the body is kept
/// and logged.
int fetch_measurements(ORVIK_QDMI_Device_Job job, bool keep_objects_apart,
                       Measurements &measurements);

} // namespace orvik::jobs
