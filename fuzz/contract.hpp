// The C contract as the fuzz targets enforce it: any breach aborts the run, so
// libFuzzer keeps the input (and the corpus replay fails on it).
#pragma once

#include <cstddef>
#include <functional>

namespace orvik::fuzz {

/// Prints `what` and aborts.
[[noreturn]] void breach(const char *what, long detail);

/// Aborts unless `code` is one of the QDMI status codes.
int checked_code(int code);

/// How a value's bytes are read: text ends with its NUL at the reported size.
enum class Value { bytes, text };

/// One query in the buffer protocol: (size, buffer or null, size out or null) -> code.
using Query = std::function<int(std::size_t size, void *data, std::size_t *size_ret)>;

/// Counts the service requests made so far; a query that made one may answer differently.
using RequestCount = std::function<std::size_t()>;

/**
 * Runs `query` as a host does: the size query, the exact buffer, a buffer one
 * byte short. Aborts when a code is not a QDMI code, the exact buffer does not
 * get the reported size or lacks the NUL of a text, or the short buffer is not
 * refused untouched. A size of 0 must refuse its (non-null, size 0) buffer.
 * Checks that two answers agree only when no request came between them.
 * Returns the size query's code.
 */
int probe(const Query &query, Value kind, const RequestCount &requests);

/**
 * Reads the histogram keys (text) and values (8-byte counts) as a host pairs
 * them. When both reads succeed with no request between them, aborts unless
 * there are as many comma-separated keys (none for an empty text) as values.
 */
void check_histogram_pairs(const Query &keys, const Query &values, const RequestCount &requests);

} // namespace orvik::fuzz
