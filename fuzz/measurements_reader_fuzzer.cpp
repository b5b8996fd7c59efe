// The streaming measurements reader alone, against a reading of the same body
// through the JSON library's document: both must agree on every body.
// Script record: the requested shot count in decimal; the next record is the body.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using orvik::fuzz::breach;
  orvik::fuzz::prepare_process();
  orvik::fuzz::SplitInput input = orvik::fuzz::split_input(data, size);
  std::uint64_t requested = 0;
  for (const char digit : input.script.rest()) {
    if (digit >= '0' && digit <= '9' && requested < 1000000) {
      requested = requested * 10 + static_cast<std::uint64_t>(digit - '0');
    }
  }
  // The body is everything after the script record, separators included.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const auto separator = text.find(orvik::fuzz::record_separator);
  const std::string body =
      separator == std::string::npos ? std::string() : text.substr(separator + 1);

  // Bodies the JSON library refuses (syntax, number overflow) must be refused alike.
  std::optional<json> document;
  int document_error = 0;
  try {
    document = json::parse(body);
  } catch (const json::exception &error) {
    document_error = error.id;
  }
  std::optional<orvik::jobs::MeasurementsReading> reading;
  int reading_error = 0;
  try {
    reading = orvik::jobs::read_measurements(body, "job-1", requested);
  } catch (const json::exception &error) {
    reading_error = error.id;
  }
  if (document.has_value() != reading.has_value() || document_error != reading_error) {
    breach("the reader and the document parse disagree on whether the body is JSON", reading_error);
  }
  if (!document) {
    return 0;
  }
  const Reference reference = read_document(*document, requested);
  if (reading->error.has_value() != reference.failed) {
    breach("the reader and the document disagree on whether the artifact is valid",
           reference.failed ? 1 : 0);
  }
  // Whether the array was empty only matters for a reading that succeeded.
  if (reading->is_array != reference.is_array ||
      (!reference.failed && reading->is_empty_array != reference.is_empty_array)) {
    breach("the reader and the document disagree on the artifact's shape", 0);
  }
  if (!reference.failed && reading->shots != reference.shots) {
    breach("the reader and the document disagree on the shots",
           static_cast<long>(reading->shots.size()));
  }
  if (reading->error && !reading->shots.empty()) {
    breach("a failed reading kept shots", static_cast<long>(reading->shots.size()));
  }
  return 0;
}
