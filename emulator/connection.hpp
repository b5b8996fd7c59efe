// Closing the connection a request came on, before any answer goes out on it.
#pragma once

#include <httplib.h>

namespace emulator {

/// Shuts the request's connection down both ways: the client reads an end of stream (or a
/// reset) instead of an answer, and the server's own write of the answer then fails, which
/// makes it drop the connection. False when the connection cannot be found.
bool close_connection(const httplib::Request &request);

} // namespace emulator
