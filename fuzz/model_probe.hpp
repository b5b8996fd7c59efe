// Reads a session's whole device model through the exported queries, every
// query under the contract checks of probe().
#pragma once

#include <vector>

#include "contract.hpp"
#include "orvik/qdmi_device.h"

namespace orvik::fuzz {

/// Every device property code worth asking (known, custom and invalid ones).
void probe_device_properties(ORVIK_QDMI_Device_Session session);

/// Device properties, then the properties of (at most a few dozen of) its sites.
/// Returns the operation handles the session reported.
std::vector<ORVIK_QDMI_Operation> probe_model(ORVIK_QDMI_Device_Session session);

/// Every operation property of `operations`, without sites and on their first loci.
void probe_operations(ORVIK_QDMI_Device_Session session,
                      const std::vector<ORVIK_QDMI_Operation> &operations);

} // namespace orvik::fuzz
