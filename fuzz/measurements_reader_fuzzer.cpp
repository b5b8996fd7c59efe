// The push measurements reader alone: fed whole, in two pieces split where the
// input says, and byte by byte, it must read every body alike, and agree with a
// reading of the same body through the JSON library's document.
// Script record: the requested shot count in decimal, then optionally '/' and the
// split point in decimal (default: the middle); the next record is the body.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract.hpp"
#include "fuzz_service.hpp"
#include "jobs/measurements_reader.hpp"

namespace {

using nlohmann::json;

struct Reference {
  bool is_array = false;
  bool is_empty_array = false;
  std::vector<std::string> shots;
  bool failed = false;
};

// The reader refuses, as not JSON, a body nested deeper than 1024 levels or with a
// number's exponent beyond 999999999; the document parse has no such bounds.
bool beyond_reader_bounds(const std::string &body) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      break; // the document parse reads no further
    } else if (c == '[' || c == '{') {
      if (++depth > 1024) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == 'e' || c == 'E') {
      std::size_t j = i + 1;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
        ++j;
      }
      std::uint64_t exponent = 0;
      for (; j < body.size() && body[j] >= '0' && body[j] <= '9'; ++j) {
        exponent = std::min<std::uint64_t>(exponent * 10 + static_cast<unsigned>(body[j] - '0'),
                                           std::uint64_t{1} << 40);
      }
      if (exponent > 999999999) {
        return true;
      }
    }
  }
  return false;
}

// The artifact's rules, written plainly over the parsed document.
Reference read_document(const json &document, std::uint64_t requested) {
  Reference reference;
  if (!document.is_array()) {
    reference.failed = true;
    return reference;
  }
  reference.is_array = true;
  reference.is_empty_array = document.empty();
  for (const auto &object : document) {
    if (!object.is_object() || object.empty()) {
      reference.failed = true;
      return reference;
    }
    const auto &first = object.begin().value(); // keys iterate in byte order
    if (!first.is_array() || first.size() != requested) {
      reference.failed = true;
      return reference;
    }
    const std::size_t n = first.size();
    if (reference.shots.empty()) {
      reference.shots.resize(n);
    }
    for (const auto &[key, column] : object.items()) {
      if (!column.is_array() || column.size() != n) {
        reference.failed = true;
        return reference;
      }
      for (std::size_t shot = 0; shot < n; ++shot) {
        const auto &entry = column[shot];
        if (!entry.is_array() || entry.empty() || entry.size() != 1 ||
            !entry[0].is_number_integer()) {
          reference.failed = true;
          return reference;
        }
        const auto &bit = entry[0];
        const bool zero =
            bit.is_number_unsigned() ? bit.get<std::uint64_t>() == 0 : bit.get<std::int64_t>() == 0;
        const bool one =
            bit.is_number_unsigned() ? bit.get<std::uint64_t>() == 1 : bit.get<std::int64_t>() == 1;
        if (!zero && !one) {
          reference.failed = true;
          return reference;
        }
        reference.shots[shot].push_back(zero ? '0' : '1');
      }
    }
  }
  return reference;
}

} // namespace

namespace {

using orvik::jobs::Measurements;
using orvik::jobs::MeasurementsNotJson;
using orvik::jobs::MeasurementsReader;

// One reading of the body fed in the given pieces: the shots, or the refusal's text.
struct Outcome {
  std::optional<Measurements> measurements;
  std::string not_json;
};

Outcome read_in_pieces(const std::string &body, std::uint64_t requested,
                       const std::vector<std::size_t> &cuts) {
  MeasurementsReader reader("job-1", requested);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    reader.feed(body.data() + from, cut - from);
    from = cut;
  }
  reader.feed(body.data() + from, body.size() - from);
  Outcome outcome;
  try {
    outcome.measurements = reader.finish();
  } catch (const MeasurementsNotJson &error) {
    outcome.not_json = error.what();
  }
  return outcome;
}

bool same(const Outcome &a, const Outcome &b) {
  if (a.not_json != b.not_json || a.measurements.has_value() != b.measurements.has_value()) {
    return false;
  }
  if (!a.measurements) {
    return true;
  }
  const Measurements &x = *a.measurements;
  const Measurements &y = *b.measurements;
  if (x.is_array != y.is_array || x.is_empty_array != y.is_empty_array || x.error != y.error ||
      x.objects.size() != y.objects.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.objects.size(); ++i) {
    if (x.objects[i].count() != y.objects[i].count() ||
        x.objects[i].width() != y.objects[i].width() ||
        x.objects[i].bits() != y.objects[i].bits()) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using orvik::fuzz::breach;
  orvik::fuzz::prepare_process();
  orvik::fuzz::SplitInput input = orvik::fuzz::split_input(data, size);
  const std::string script = input.script.rest();
  const auto slash = script.find('/');
  const auto number = [](const std::string &text) {
    std::uint64_t value = 0;
    for (const char digit : text) {
      if (digit >= '0' && digit <= '9' && value < 1000000) {
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
      }
    }
    return value;
  };
  const std::uint64_t requested = number(script.substr(0, slash));
  // The body is everything after the script record, separators included.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const auto separator = text.find(orvik::fuzz::record_separator);
  const std::string body =
      separator == std::string::npos ? std::string() : text.substr(separator + 1);
  const std::size_t split =
      slash == std::string::npos
          ? body.size() / 2
          : static_cast<std::size_t>(number(script.substr(slash + 1))) % (body.size() + 1);

  // However the body is cut, the reading is the same.
  const Outcome whole = read_in_pieces(body, requested, {});
  if (!same(whole, read_in_pieces(body, requested, {split}))) {
    breach("a body split in two reads otherwise than whole", static_cast<long>(split));
  }
  if (body.size() <= 512) {
    std::vector<std::size_t> every_byte(body.size());
    for (std::size_t i = 0; i < every_byte.size(); ++i) {
      every_byte[i] = i;
    }
    if (!same(whole, read_in_pieces(body, requested, every_byte))) {
      breach("a body fed byte by byte reads otherwise than whole", 0);
    }
  }
  const std::string refusal = "Measurements of job job-1 are not valid JSON: ";
  if (!whole.measurements && whole.not_json.compare(0, refusal.size(), refusal) != 0) {
    breach("a refused body's message lacks its opening", 0);
  }

  // Bodies the JSON library refuses (syntax, number overflow) must be refused alike.
  std::optional<json> document;
  try {
    document = json::parse(body);
  } catch (const json::exception &) {
  }
  const bool refused = !document || beyond_reader_bounds(body);
  if (refused != !whole.measurements) {
    breach("the reader and the document parse disagree on whether the body is JSON",
           refused ? 1 : 0);
  }
  if (refused) {
    return 0;
  }
  const Measurements &reading = *whole.measurements;
  const Reference reference = read_document(*document, requested);
  if (reading.error.has_value() != reference.failed) {
    breach("the reader and the document disagree on whether the artifact is valid",
           reference.failed ? 1 : 0);
  }
  // Whether the array was empty only matters for a reading that succeeded.
  if (reading.is_array != reference.is_array ||
      (!reference.failed && reading.is_empty_array != reference.is_empty_array)) {
    breach("the reader and the document disagree on the artifact's shape", 0);
  }
  const std::vector<std::string> shots = reading.joined_shots();
  if (!reference.failed && shots != reference.shots) {
    breach("the reader and the document disagree on the shots", static_cast<long>(shots.size()));
  }
  if (reading.error && !reading.objects.empty()) {
    breach("a failed reading kept shots", static_cast<long>(reading.objects.size()));
  }
  return 0;
}
