// The HTTP face of the emulator: paths, authentication, faults and the request log.
#pragma once

#include <httplib.h>

#include "service.hpp"

namespace emulator {

/// Installs every route of the job service, the calibration service and the control endpoints.
/// Without `compression` no answer is compressed, whatever the request accepts.
void install_routes(httplib::Server &server, Service &service, bool log_requests, bool compression);

} // namespace emulator
