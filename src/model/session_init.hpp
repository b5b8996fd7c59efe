// Connecting a session to the service and loading its device model.
#pragma once

#include <memory>

#include "orvik/http_client.hpp"

namespace orvik {

/// Initialises `session` over `client`: selects the computer, loads the static and dynamic
/// architectures and probes the calibration service. The client is taken over once the
/// entry checks pass; otherwise it is destroyed before the call returns.
int initialise_session(ORVIK_QDMI_Device_Session session, std::unique_ptr<IHttpClient> client);

/// The same over the library's own libcurl client, trusting ORVIK_CA_BUNDLE when it is set.
int initialise_session(ORVIK_QDMI_Device_Session session);

} // namespace orvik
