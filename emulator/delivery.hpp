// How an answer's body goes out: its encoding, and the faults that spoil a body on the way.
#pragma once

#include <string>

#include <httplib.h>

#include "service.hpp"

namespace emulator {

/// A fault in how the body is sent; the answer itself is the route's.
enum class BodyFault {
  none,
  truncate, ///< a complete answer holding the first half of the uncompressed body
  drip,     ///< one byte a second
  cut,      ///< the whole length announced, the connection closed after half of the bytes
};

struct Delivery {
  bool compression = true; ///< false: every answer goes out uncompressed
  BodyFault fault = BodyFault::none;
};

/// Puts `answer` into `response`. A document goes out from its copy in the encoding the request
/// prefers (identity without compression); it, every answer without compression, and every
/// spoilt body go out through a length-known content provider, which cpp-httplib sends as it
/// is. Other answers are left to cpp-httplib, which compresses what it may.
void deliver(const httplib::Request &request, httplib::Response &response, const Answer &answer,
             const Delivery &delivery);

/// The same for a plain-text body.
void deliver_text(const httplib::Request &request, httplib::Response &response, int status,
                  std::string text, const Delivery &delivery);

} // namespace emulator
