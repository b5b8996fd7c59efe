/*
 * Checks the answers of C queries that fill a caller's buffer and aborts the process at the first
 * broken rule. Both checkers pass each return code through checked_code before using it, and a
 * failed check ends in breach. Two answers are compared only while the request count stands still,
 * because a new service reply may rightly change the result. An error code from a size query is
 * accepted and ends the check.
 */
#include "contract.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvik/qdmi_constants.h"

namespace orvik::fuzz {
namespace {

constexpr unsigned char untouched = 0xA5;

bool all_untouched(const std::vector<unsigned char> &buffer) {
  for (const unsigned char byte : buffer) {
    if (byte != untouched) {
      return false;
    }
  }
  return true;
}

} // namespace

void breach(const char *what, long detail) {
  // Written through C stdio because prepare_process gives std::cerr a buffer that discards
  // everything; that swap does not touch stderr, so this message still shows.
  std::fprintf(stderr, "C contract breached: %s (%ld)\n", what, detail);
  std::abort();
}

int checked_code(int code) {
  // A plain range test: it relies on the QDMI codes running from QDMI_ERROR_TIMEOUT up to
  // QDMI_WARN_GENERAL, so a code added beyond either end needs a new bound here.
  if (code > QDMI_WARN_GENERAL || code < QDMI_ERROR_TIMEOUT) {
    breach("return code outside the QDMI codes", code);
  }
  return code;
}

int probe(const Query &query, Value kind, const RequestCount &requests) {
  std::size_t size = 0;
  const int asked = checked_code(query(0, nullptr, &size));
  if (asked != QDMI_SUCCESS) {
    return asked;
  }
  if (size == 0) {
    // No exact buffer exists: a non-null buffer of size 0 is refused.
    unsigned char none = untouched;
    const std::size_t before = requests();
    const int code = checked_code(query(0, &none, nullptr));
    if (code != QDMI_ERROR_INVALIDARGUMENT && requests() == before) {
      breach("a non-null buffer of size 0 was not refused", code);
    }
    return asked;
  }

  // Heap buffers of the exact sizes, so AddressSanitizer sees every byte past them.
  std::vector<unsigned char> exact(size, untouched);
  std::size_t reported = 0;
  std::size_t before = requests();
  const int filled = checked_code(query(size, exact.data(), &reported));
  // If the exact read made a request, its refusal or a different size is no breach, since the
  // reported size belonged to an earlier answer.
  const bool same_answer = requests() == before;
  if (same_answer && filled != QDMI_SUCCESS) {
    breach("the exact buffer was refused", filled);
  }
  if (same_answer && reported != size) {
    breach("the size query disagrees with the buffer read", static_cast<long>(reported));
  }
  if (filled == QDMI_SUCCESS && kind == Value::text && reported == size &&
      exact[size - 1] != '\0') {
    breach("a text without its NUL at the reported size", static_cast<long>(size));
  }

  // For a value of one byte the short buffer is a non-null buffer of size 0.
  std::vector<unsigned char> short_buffer(size > 1 ? size - 1 : 1, untouched);
  before = requests();
  const int refused = checked_code(query(size - 1, short_buffer.data(), nullptr));
  if (requests() == before &&
      (refused != QDMI_ERROR_INVALIDARGUMENT || !all_untouched(short_buffer))) {
    breach("a buffer one byte short was not refused untouched", refused);
  }
  return asked;
}

void check_histogram_pairs(const Query &keys, const Query &values, const RequestCount &requests) {
  std::size_t size = 0;
  if (checked_code(keys(0, nullptr, &size)) != QDMI_SUCCESS || size == 0) {
    return;
  }
  std::vector<char> text(size, 'x');
  if (checked_code(keys(size, text.data(), nullptr)) != QDMI_SUCCESS) {
    return;
  }
  // Counted after the keys are read, so a fetch made by the keys themselves does not rule out the
  // comparison; only one made by the values query does.
  const std::size_t before = requests();
  std::size_t bytes = 0;
  if (checked_code(values(0, nullptr, &bytes)) != QDMI_SUCCESS || requests() != before) {
    return;
  }
  if (bytes % sizeof(std::uint64_t) != 0) {
    breach("histogram values that are not whole 8-byte counts", static_cast<long>(bytes));
  }
  const auto end = std::find(text.begin(), text.end(), '\0');
  // Keys are the commas before the first NUL plus one: "00,11" gives 2 and so needs 16 bytes of
  // values, while an empty text gives 0 and needs none.
  const auto key_count =
      end == text.begin() ? 0 : 1 + static_cast<long>(std::count(text.begin(), end, ','));
  const auto value_count = static_cast<long>(bytes / sizeof(std::uint64_t));
  if (key_count != value_count) {
    breach("histogram keys and values do not pair up", key_count - value_count);
  }
}

} // namespace orvik::fuzz
