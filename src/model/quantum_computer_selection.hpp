// Which of the service's quantum computers a session talks to.
#pragma once

#include <string>

#include "orvik/qdmi_handles.h"

namespace orvik {

/// Fetches the quantum computer list and selects one by the session's ID, else
/// its alias, else the first listed; fills both ID and alias. Returns 0, the
/// HTTP client's status, or orvik::code::fatal (with an error line).
int select_quantum_computer(ORVIK_QDMI_Device_Session session, const std::string &authorization);

} // namespace orvik
