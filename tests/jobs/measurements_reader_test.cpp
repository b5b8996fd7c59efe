// The streaming reader against a plain reading of the parsed document, on
// generated artifacts mixing well-formed and faulty pieces at every level.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/measurements_reader.hpp"

namespace orvik::jobs {
namespace {

using json = nlohmann::json;

struct Expected {
  std::vector<std::string> shots;
  std::optional<std::string> error;
};

Expected read_parsed(const json &doc, const std::string &id, std::uint64_t requested) {
  Expected out;
  const auto fail = [&out](std::string message) {
    out.error = std::move(message);
    out.shots.clear();
    return out;
  };
  if (!doc.is_array()) {
    return fail("Expected array of measurement objects for job " + id);
  }
  for (const auto &object : doc) {
    if (!object.is_object()) {
      return fail("Expected object in measurements array for job " + id);
    }
    if (object.empty()) {
      return fail("Expected non-empty measurement object for job " + id);
    }
    const auto &first = *object.begin();
    if (!first.is_array()) {
      return fail("Expected array for measurement key '" + object.begin().key() + "' in job " + id);
    }
    const std::size_t n = first.size();
    if (n != requested) {
      return fail("Number of shots in measurement response (" + std::to_string(n) +
                  ") does not match requested shots (" + std::to_string(requested) + ") for job " +
                  id);
    }
    if (out.shots.empty() && n > 0) {
      out.shots.resize(n);
    }
    for (const auto &[key, column] : object.items()) {
      if (!column.is_array()) {
        return fail("Expected array for measurement key '" + key + "' in job " + id);
      }
      if (column.size() != n) {
        return fail("Inconsistent number of shots for measurement key '" + key + "': expected " +
                    std::to_string(n) + ", got " + std::to_string(column.size()) + " in job " + id);
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::string where =
            "for measurement key '" + key + "', shot " + std::to_string(i) + " in job " + id;
        const auto &entry = column[i];
        if (!entry.is_array() || entry.empty()) {
          return fail("Invalid qubit result format " + where);
        }
        if (entry.size() != 1 || !entry[0].is_number_integer()) {
          return fail("Invalid qubit result value format " + where);
        }
        if (entry[0] != 0 && entry[0] != 1) {
          return fail("Invalid qubit value " + entry[0].dump() + " " + where);
        }
        out.shots[i] += entry[0] == 0 ? '0' : '1';
      }
    }
  }
  return out;
}

class ArtifactGenerator {
public:
  explicit ArtifactGenerator(unsigned seed) : random_(seed) {}

  json artifact(std::uint64_t shots) {
    if (chance(0.04)) {
      return odd_value();
    }
    json doc = json::array();
    for (int i = pick(0, 3); i > 0; --i) {
      doc.push_back(chance(0.05) ? odd_value() : object(shots));
    }
    return doc;
  }

private:
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  json object(std::uint64_t shots) {
    static const char *const names[] = {"a", "b", "m1", "m10", "m2", "z"};
    json object = json::object();
    for (int i = pick(0, 4); i > 0; --i) {
      object[names[pick(0, 5)]] = chance(0.04) ? odd_value() : column(shots);
    }
    return object;
  }

  json column(std::uint64_t shots) {
    std::uint64_t length = shots;
    if (chance(0.06)) {
      length = static_cast<std::uint64_t>(pick(0, 4));
    }
    json column = json::array();
    for (std::uint64_t i = 0; i < length; ++i) {
      column.push_back(chance(0.03) ? bad_entry() : json::array({pick(0, 1)}));
    }
    return column;
  }

  json bad_entry() {
    switch (pick(0, 10)) {
    case 0:
      return json::array();
    case 1:
      return json::array({2});
    case 2:
      return json::array({-1});
    case 3:
      return json::array({true});
    case 4:
      return json::array({1.0});
    case 5:
      return json::array({0, 1});
    case 6:
      return json::array({json::array({0})});
    case 7:
      return json::array({json::object({{"k", 0}})});
    case 8:
      return 1;
    case 9:
      return json::object({{"k", json::array({0})}});
    default:
      return "0";
    }
  }

  json odd_value() {
    switch (pick(0, 4)) {
    case 0:
      return nullptr;
    case 1:
      return 7;
    case 2:
      return "text";
    case 3:
      return json::array({json::array({0}), json::object()});
    default:
      return json::object({{"m", json::array({json::array({0})})}});
    }
  }

  std::mt19937 random_;
};

TEST(MeasurementsReader, AgreesWithAReadingOfTheParsedDocument) {
  ArtifactGenerator generate(20240611);
  int failures_seen = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::uint64_t shots = round % 4;
    const json doc = generate.artifact(shots);
    const std::string body = doc.dump();
    SCOPED_TRACE(body + " with " + std::to_string(shots) + " shots");
    const Expected expected = read_parsed(doc, "job-7", shots);
    const MeasurementsReading reading = read_measurements(body, "job-7", shots);
    ASSERT_EQ(reading.error, expected.error);
    ASSERT_EQ(reading.shots, expected.shots);
    EXPECT_EQ(reading.is_array, doc.is_array());
    failures_seen += expected.error ? 1 : 0;
  }
  // The generator must exercise both outcomes to mean anything.
  EXPECT_GT(failures_seen, 400);
  EXPECT_LT(failures_seen, 3600);
}

// Read object by object, each object reads as it would alone, faulty neighbours or not.
TEST(MeasurementsReader, EachObjectReadsAsIfItStoodAlone) {
  ArtifactGenerator generate(20261219);
  int faulty_among_good = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t shots = 1 + round % 3;
    const json doc = generate.artifact(shots);
    if (!doc.is_array()) {
      continue;
    }
    SCOPED_TRACE(doc.dump() + " with " + std::to_string(shots) + " shots");
    const MeasurementObjects read = read_measurement_objects(doc.dump(), "job-7", shots);
    ASSERT_FALSE(read.error);
    ASSERT_EQ(read.objects.size(), doc.size());
    bool good = false;
    bool faulty = false;
    for (std::size_t k = 0; k < doc.size(); ++k) {
      const Expected alone = read_parsed(json::array({doc[k]}), "job-7", shots);
      ASSERT_EQ(read.objects[k].error, alone.error) << "object " << k;
      ASSERT_EQ(read.objects[k].shots, alone.shots) << "object " << k;
      good = good || !alone.error;
      faulty = faulty || alone.error.has_value();
    }
    faulty_among_good += good && faulty ? 1 : 0;
  }
  EXPECT_GT(faulty_among_good, 50) << "the generator must mix good and faulty objects";
}

} // namespace
} // namespace orvik::jobs
