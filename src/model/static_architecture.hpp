// Qubits and connectivity of the selected quantum computer.
#pragma once

#include <string>

#include "orvik/qdmi_handles.h"

namespace orvik {

/// Fetches the static architecture of the selected computer and builds the
/// session's sites and coupling map (every edge in both directions). They are
/// stored only when the whole document was usable. Returns 0, the HTTP
/// client's status, or orvik::code::fatal (with an error line).
int load_static_architecture(ORVIK_QDMI_Device_Session session, const std::string &authorization);

} // namespace orvik
