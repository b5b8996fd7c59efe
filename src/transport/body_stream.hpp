// Where a streamed answer's body goes as it arrives.
#pragma once

#include <cstddef>

namespace orvik {

/// Reads the decoded body of a 2xx answer piece by piece, so that the body is never held whole.
class BodyStream {
public:
  virtual ~BodyStream() = default;
  /// An attempt begins: what earlier attempts fed is dropped.
  virtual void restart() = 0;
  /// The next piece of the body; false refuses the body and abandons the transfer, which is then
  /// never retried. May throw; the transfer is then abandoned and the exception rethrown.
  virtual bool feed(const char *data, std::size_t size) = 0;
};

} // namespace orvik
