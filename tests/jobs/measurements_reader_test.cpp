// The push reader against a plain reading of the parsed document, on generated
// artifacts mixing well-formed and faulty pieces at every level; the same bodies
// fed in pieces cut anywhere; and the refusals of bodies that are not JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/measurements_reader.hpp"

namespace orvik::jobs {
namespace {

using json = nlohmann::json;

// What a body should give: `shots` holds one string per shot, and is empty when `error` is set.
struct Expected {
  std::vector<std::string> shots;
  std::optional<std::string> error;
};

// The plain reference the push reader is compared with. It stops at the first fault, so the order
// of its checks is part of what is compared: a document with two faults must give the same message
// from both.
Expected read_parsed(const json &doc, const std::string &id, std::uint64_t requested) {
  Expected out;
  const auto fail = [&out](std::string message) {
    // Drops the shots collected before the fault, so that a refused document gives none of them.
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
    // The json type keeps its keys sorted, so this is the smallest key and not the first in the
    // text. Its length sets `n`, which is checked against the request before any entry is looked
    // at.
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
    // Sized by the first object only; later objects add their bits to the same strings.
    if (out.shots.empty() && n > 0) {
      out.shots.resize(n);
    }
    // Starts again at the first key, whose length is already known to be right but whose entries
    // are not yet checked.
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
        // JSON true and 1.0 are not integers and end here, as do entries with two values; 2 and -1
        // pass on to the next check.
        if (entry.size() != 1 || !entry[0].is_number_integer()) {
          return fail("Invalid qubit result value format " + where);
        }
        if (entry[0] != 0 && entry[0] != 1) {
          return fail("Invalid qubit value " + entry[0].dump() + " " + where);
        }
        // Columns are appended in key order, object after object:
        // [{"a":[[0],[1]]},{"b":[[1],[1]]}] gives "01" and "11".
        out.shots[i] += entry[0] == 0 ? '0' : '1';
      }
    }
  }
  return out;
}

// Makes documents that are mostly well formed, with a small chance of a fault at each level, so
// that faults also turn up late, after good pieces. A fixed seed makes a run repeatable with the
// same standard library.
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
    // The order of these names is by bytes: m10 comes between m1 and m2, not after m2.
    static const char *const names[] = {"a", "b", "m1", "m10", "m2", "z"};
    json object = json::object();
    for (int i = pick(0, 4); i > 0; --i) {
      // A name drawn twice replaces its earlier column, so an object may have fewer keys than were
      // drawn, and it has none when 0 is drawn.
      object[names[pick(0, 5)]] = chance(0.04) ? odd_value() : column(shots);
    }
    return object;
  }

  json column(std::uint64_t shots) {
    std::uint64_t length = shots;
    // The length drawn may happen to be the right one, in which case the column is no fault.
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

  // Not a fault in every place: {"m":[[0]]} is wrong as a document or a column, but as an object
  // it is valid when one shot is requested. The array passes the type check of a column and fails
  // later, on its length or an entry.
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
    // Cycles through 0 to 3 shots. With 0, an object of empty columns is valid and gives no
    // strings at all.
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
  // Of the 4000 rounds, more than a tenth must be refused and more than a tenth accepted.
  EXPECT_LT(failures_seen, 3600);
}

// A reading reduced to what callers see: the refusal's text, or the result.
struct Outcome {
  // Empty when the body was read as JSON; otherwise the text of the exception, and the other
  // members keep their defaults.
  std::string not_json;
  bool is_array = false;
  bool is_empty_array = false;
  std::optional<std::string> error;
  std::vector<std::string> objects; // per object: its width, then its bits
  bool operator==(const Outcome &other) const {
    return not_json == other.not_json && is_array == other.is_array &&
           is_empty_array == other.is_empty_array && error == other.error &&
           objects == other.objects;
  }
};

// Lets a failed comparison print both sides. The two flags are compared but not printed, so
// outcomes that differ in them alone look the same here.
std::ostream &operator<<(std::ostream &out, const Outcome &outcome) {
  out << (outcome.not_json.empty() ? outcome.error.value_or("ok") : outcome.not_json);
  for (const auto &object : outcome.objects) {
    out << " | " << object;
  }
  return out;
}

// Feeds `body` in pieces that end at `cuts`, then the rest. The cuts must be in ascending order
// and within the body, since `cut - from` is unsigned; equal cuts feed an empty piece.
Outcome read_cut(const std::string &body, std::optional<std::uint64_t> requested,
                 const std::vector<std::size_t> &cuts) {
  MeasurementsReader reader("job-7", requested);
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    // The return value is ignored on purpose of comparison: pieces after a refusal are still fed,
    // and `finish` must report the same fault.
    reader.feed(body.data() + from, cut - from);
    from = cut;
  }
  reader.feed(body.data() + from, body.size() - from);
  Outcome outcome;
  try {
    const Measurements reading = reader.finish();
    outcome.is_array = reading.is_array;
    outcome.is_empty_array = reading.is_empty_array;
    outcome.error = reading.error;
    for (const auto &object : reading.objects) {
      outcome.objects.push_back(std::to_string(object.width()) + ":" + object.bits());
    }
  } catch (const MeasurementsNotJson &error) {
    outcome.not_json = error.what();
  }
  return outcome;
}

// Bodies whose pieces may end inside every kind of token: keys with escapes,
// numbers of each kind, literals, a byte order mark, faults of either sort.
const char *const small_bodies[] = {
    R"([{"b":[[1],[0]],"a\u00e9\"":[[0],[1]]},{"m":[[1] , [1]]}])",
    "\xEF\xBB\xBF [{\"m\":[[0],[1]]}]\n",
    R"([{"m":[[0],[-0]],"n":[[1e5],[1]]}])",
    R"([{"m":[[18446744073709551616],[true]],"x":[null,"s"]}])",
    R"([{"m":[[0],[2]]},{"k":{"deep":[[[[1]]]]}}])",
    R"([{"m":[[0],[1]]}] x)",
    R"([{"m":[[0],[1.5e999]]}])",
    "[{\"m\":[[1],[0]]}]\0 ignored",
    "\xEF\xBB[]",
    R"([{"\ud800":[[0]],"\udd00\udAdd":[[1]],"\ud800\u00e9":[]}])",
};

TEST(MeasurementsReader, ReadsAlikeWhereverThePiecesAreCut) {
  for (const std::string body : small_bodies) {
    SCOPED_TRACE(body);
    const Outcome whole = read_cut(body, 2, {});
    std::vector<std::size_t> every_byte;
    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(read_cut(body, 2, {cut}), whole) << "cut at " << cut;
      every_byte.push_back(cut);
    }
    // All the cuts at once: the reader gets one byte at a time.
    EXPECT_EQ(read_cut(body, 2, every_byte), whole);
  }
  // An escaped string of multibyte characters cut inside every kind of sequence.
  std::string long_text = R"([{"m":[[0],["\n)";
  for (int i = 0; i < 3000; ++i) {
    // Characters of 2, 3 and 4 bytes, 9 bytes a round and 27000 in all.
    long_text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  }
  long_text += R"("]]}])";
  const Outcome whole_text = read_cut(long_text, 2, {});
  EXPECT_EQ(whole_text.error, "Invalid qubit result value format for measurement key 'm', shot 1 "
                              "in job job-7");
  // A hundred neighbouring cuts fall on each position in the 9-byte group. 4500 is a multiple of
  // 9, so the second cut has the same position as the first, while 9001 puts the third one byte
  // further on.
  for (std::size_t cut = 4000; cut < 4100; ++cut) {
    ASSERT_EQ(read_cut(long_text, 2, {cut, cut + 4500, cut + 9001}), whole_text) << cut;
  }
  // Large artifacts, valid and faulty, cut at random places.
  std::mt19937 random(7);
  ArtifactGenerator generate(99);
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t shots = round % 2 == 0 ? 3000 : 2;
    const std::string body = generate.artifact(shots).dump();
    std::vector<std::size_t> cuts(1 + random() % 200);
    for (auto &cut : cuts) {
      // The modulus is one more than the size, so a cut at the very end can be drawn.
      cut = random() % (body.size() + 1);
    }
    // `read_cut` needs its cuts in ascending order.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(read_cut(body, shots, cuts), read_cut(body, shots, {})) << body.substr(0, 200);
  }
}

TEST(MeasurementsReader, KeepsEachObjectsShotsApartAndJoinsThemPerShot) {
  // The first object's keys come out of order. Sorted, a then b, its shots are "01" and "00"; the
  // second object adds a 1 to each, hence "011" and "001".
  const std::string body = R"([{"b":[[1],[0]],"a":[[0],[0]]},{"m":[[1],[1]]}])";
  MeasurementsReader reader("job-7", std::nullopt);
  ASSERT_TRUE(reader.feed(body.data(), body.size()));
  const Measurements reading = reader.finish();
  ASSERT_FALSE(reading.error);
  ASSERT_EQ(reading.objects.size(), 2u);
  EXPECT_EQ(reading.objects[0].count(), 2u);
  EXPECT_EQ(reading.objects[0].shot(0), "01");
  EXPECT_EQ(reading.objects[0].shot(1), "00");
  // `bits` runs through the shots one after another: two shots of width 1 give "11".
  EXPECT_EQ(reading.objects[1].bits(), "11");
  EXPECT_EQ(reading.joined_shots(), (std::vector<std::string>{"011", "001"}));
  EXPECT_EQ(read_measurements(body, "job-7", 2).shots, reading.joined_shots());
}

TEST(MeasurementsReader, WithoutARequestedCountTheFirstObjectsCountStands) {
  // The first object has two shots, so 2 is what the message calls requested, and the second
  // object with its one shot is refused.
  const auto reading = read_measurements(R"([{"a":[[0],[1]]},{"b":[[1]]}])", "job-7", std::nullopt);
  EXPECT_EQ(reading.error, "Number of shots in measurement response (1) does not match requested "
                           "shots (2) for job job-7");
  EXPECT_TRUE(reading.shots.empty());
}

TEST(MeasurementsReader, RefusesWhatIsNotOneJsonValueWithTheParsersText) {
  // Arrays may be nested 1024 deep; one level more is refused even though the brackets match.
  const std::string deep = std::string(1025, '[') + std::string(1025, ']');
  const std::string allowed = std::string(1024, '[') + std::string(1024, ']');
  const struct {
    std::string body;
    std::string text; // empty: read as JSON
  } cases[] = {
      {"", "incomplete JSON"},
      {R"([{"m":[[0],[1]]})", "incomplete JSON"},
      {R"([{"m":[[2],[0]]}] x)", "extra data"}, // not JSON wins over a failed check
      {R"([{"m":[[0],[1]],}])", "syntax error"},
      {"[1e999]", "number overflow"},
      {"[-1.8e308]", "number overflow"},
      {"[1e-1000000000]", "exponent overflow"},
      {"[1e-999999999]", ""},
      {"[\"\xC0\x80\"]", "syntax error"}, // overlong UTF-8
      {R"(["\ud800"])", "syntax error"},  // lone surrogate
      {"\xEF\xBB[]", "syntax error"},     // half a byte order mark
      {"\xEF\xBB\xBF[]", ""},
      {"[] \0 anything", ""},
      {deep, "too deep"},
      {allowed, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // Only the JSON refusal is compared: a body such as [1e-999999999] is accepted as JSON here
    // even though its element is no measurement object.
    const Outcome outcome = read_cut(c.body, 2, {});
    EXPECT_EQ(outcome.not_json,
              c.text.empty() ? "" : "Measurements of job job-7 are not valid JSON: " + c.text);
  }
}

TEST(MeasurementsReader, IgnoresPiecesAfterTheBodyIsKnownNotToBeJson) {
  MeasurementsReader reader("job-7", 1);
  // The first and last pieces alone would make [{"m":[[0]]}], a valid body for one shot. The "]"
  // between them, where a value is due, spoils it, and the later piece must not mend that.
  EXPECT_TRUE(reader.feed("[{\"m\":", 6));
  EXPECT_FALSE(reader.feed("]", 1));
  EXPECT_FALSE(reader.feed("[[0]]}]", 7));
  EXPECT_THROW(reader.finish(), MeasurementsNotJson);
}

// Kept apart, each object reads as it would alone, faulty neighbours or not.
TEST(MeasurementsReader, ObjectsKeptApartReadAsIfEachStoodAlone) {
  ArtifactGenerator generate(20261219);
  int faulty_among_good = 0;
  for (int round = 0; round < 2000; ++round) {
    // From 1 to 3 shots, never 0.
    const std::uint64_t shots = 1 + round % 3;
    const json doc = generate.artifact(shots);
    if (!doc.is_array()) {
      continue;
    }
    SCOPED_TRACE(doc.dump() + " with " + std::to_string(shots) + " shots");
    MeasurementsReader reader("job-7", shots);
    // Set before the first piece is fed, so it holds for the whole body.
    reader.keep_objects_apart();
    const std::string body = doc.dump();
    reader.feed(body.data(), body.size());
    const Measurements read = reader.finish();
    // There is one fault entry for each element of the array, unset for a good one, whereas
    // `objects` holds the good ones only. For good, faulty, good that is three entries and two
    // objects, so `next` counts separately from `k`.
    ASSERT_EQ(read.object_faults.size(), doc.size());
    std::size_t next = 0;
    bool good = false;
    bool faulty = false;
    for (std::size_t k = 0; k < doc.size(); ++k) {
      // The element is wrapped in an array of its own, so the reference sees no neighbours.
      const Expected alone = read_parsed(json::array({doc[k]}), "job-7", shots);
      ASSERT_EQ(read.object_faults[k], alone.error) << "object " << k;
      if (!alone.error) {
        ASSERT_LT(next, read.objects.size());
        const ObjectShots &object = read.objects[next++];
        std::vector<std::string> each;
        for (std::size_t shot = 0; shot < object.count(); ++shot) {
          each.emplace_back(object.shot(shot));
        }
        ASSERT_EQ(each, alone.shots) << "object " << k;
      }
      good = good || !alone.error;
      faulty = faulty || alone.error.has_value();
    }
    // No object may be left over, such as one kept for a faulty element.
    EXPECT_EQ(next, read.objects.size());
    // Counts the documents that hold both kinds, the only ones where a faulty object could disturb
    // a good one.
    faulty_among_good += good && faulty ? 1 : 0;
  }
  EXPECT_GT(faulty_among_good, 50) << "the generator must mix good and faulty objects";
}

} // namespace
} // namespace orvik::jobs
