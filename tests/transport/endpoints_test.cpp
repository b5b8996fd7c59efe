// The path templates and how URLs are formed from them.
#include "transport/endpoints.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvik {
namespace {

using E = API_ENDPOINT;

// The position of an entry must equal its enum value, because the first test compares the two. The
// 13 entries cover the values 0 to 12, so a new endpoint belongs at the place its value gives it.
const std::vector<std::pair<E, std::string>> templates = {
    {E::JOB_CIRCUIT, "api/v1/jobs/%s/circuit"},
    {E::JOB_STATUS, "api/v1/jobs/%s"},
    {E::JOB_MEASUREMENT_COUNTS, "api/v1/jobs/%s/artifacts/measurement_counts"},
    {E::JOB_MEASUREMENTS, "api/v1/jobs/%s/artifacts/measurements"},
    {E::JOB_CANCEL, "api/v1/jobs/%s/cancel"},
    {E::QUANTUM_COMPUTERS, "api/v1/quantum-computers"},
    {E::STATIC_QUANTUM_ARCHITECTURE,
     "api/v1/quantum-computers/%s/artifacts/static-quantum-architectures"},
    {E::DYNAMIC_QUANTUM_ARCHITECTURE, "api/v1/calibration-sets/%s/%s/dynamic-quantum-architecture"},
    {E::CALIBRATION_SET_METRICS, "api/v1/calibration-sets/%s/%s/metrics"},
    {E::VETRA_HEALTH, "vetra/health"},
    {E::CALIBRATION_RUNS, "vetra/api/v4/calibration/runs"},
    {E::CALIBRATION_RUN_STATUS, "vetra/api/v4/calibration/runs/%s/status"},
    {E::CALIBRATION_RUN_ABORT, "vetra/api/v4/calibration/runs/%s/abort"},
};

// Pins both the number behind each name and its text, so reordering the enum fails here even if
// the templates are unchanged.
TEST(EndpointTableTest, HoldsEveryTemplateUnderItsValue) {
  for (std::size_t value = 0; value < templates.size(); ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(static_cast<std::size_t>(templates[value].first), value);
    EXPECT_EQ(endpoint_template(templates[value].first), templates[value].second);
  }
}

// 13 is the first value past the table, and 255 lies far beyond it.
TEST(EndpointTableTest, UndefinedValueIsOutOfRange) {
  for (const int value : {13, 255}) {
    try {
      endpoint_template(static_cast<E>(value));
      FAIL() << value;
    } catch (const std::out_of_range &error) {
      // The message is compared word for word, so the exception has to come from the map lookup
      // itself; an out_of_range with another text would fail.
      EXPECT_STREQ(error.what(), "unordered_map::at");
    }
  }
}

TEST(JoinUrlTest, JoinsWithOneSlash) {
  struct Case {
    std::string base, path, url;
  };
  const std::vector<Case> cases = {
      {"https://h", "a/b", "https://h/a/b"},
      {"https://h/", "a/b", "https://h/a/b"},
      {"https://h/", "/a/b", "https://h/a/b"},
      {"https://h//", "a", "https://h//a"},          // both slashes of the base stay
      {"https://h", "//a", "https://h//a"},          // only the path's first slash goes
      {"https://h/x?q=1", "a", "https://h/x?q=1/a"}, // no URL parsing at all
      {"https://h", "", "https://h/"},
      {"", "/a", "/a"},
      {"", "a", "a"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base << " + " << c.path;
  }
}

// This is plain text replacement, not printf formatting: "%d", "%%" and a lone "%" pass through,
// and the value is inserted without percent-encoding.
TEST(SubstitutePlaceholderTest, ReplacesOnlyTheFirstPlaceholderVerbatim) {
  EXPECT_EQ(substitute_placeholder("a/%s/b/%s", "x"), "a/x/b/%s");
  EXPECT_EQ(substitute_placeholder("a/%s", "q/r?s t"), "a/q/r?s t");
  EXPECT_EQ(substitute_placeholder("a/%s/b", ""), "a//b");
  EXPECT_EQ(substitute_placeholder("a/%d/%%", "x"), "a/%d/%%");
  EXPECT_EQ(substitute_placeholder("%", "x"), "%");
  EXPECT_EQ(substitute_placeholder("", "x"), "");
}

TEST(BuildUrlTest, TrailingSlashOfTheBaseMakesNoDifference) {
  // Each template gets two values whether it has two placeholders, one or none; surplus values
  // must not disturb the comparison.
  for (const auto &[endpoint, path] : templates) {
    SCOPED_TRACE(path);
    EXPECT_EQ(build_url("https://h/api", endpoint, "a", "b"),
              build_url("https://h/api/", endpoint, "a", "b"));
    EXPECT_EQ(build_url("https://h/api", endpoint, "a"),
              build_url("https://h/api/", endpoint, "a"));
    EXPECT_EQ(join_url("https://h/api", endpoint_template(endpoint)),
              join_url("https://h/api/", endpoint_template(endpoint)));
  }
  // The comparisons above would also hold if both sides were wrong in the same way, so one result
  // is checked in full.
  EXPECT_EQ(join_url("https://h", endpoint_template(E::QUANTUM_COMPUTERS)),
            "https://h/api/v1/quantum-computers");
}

// The values are substituted one after the other, each into the first "%s" left in the text at
// that point.
TEST(BuildUrlTest, FillsPlaceholdersInOrder) {
  const std::string base = "https://h/";
  EXPECT_EQ(build_url(base, E::JOB_CANCEL, "J"), "https://h/api/v1/jobs/J/cancel");
  EXPECT_EQ(build_url(base, E::CALIBRATION_SET_METRICS, "qc", "cs"),
            "https://h/api/v1/calibration-sets/qc/cs/metrics");
  // With an empty base the result is the bare relative path, without a leading slash.
  EXPECT_EQ(build_url("", E::JOB_STATUS, "j"), "api/v1/jobs/j");
  EXPECT_EQ(build_url(base, E::JOB_STATUS, "a/b?c d"), "https://h/api/v1/jobs/a/b?c d");
  // An empty value still takes its placeholder, leaving two slashes side by side.
  EXPECT_EQ(build_url(base, E::JOB_CANCEL, ""), "https://h/api/v1/jobs//cancel");
  // A template's second placeholder stays when only one value is given ...
  EXPECT_EQ(build_url(base, E::CALIBRATION_SET_METRICS, "qc"),
            "https://h/api/v1/calibration-sets/qc/%s/metrics");
  // ... and when the first value itself holds "%s", which takes the second.
  EXPECT_EQ(build_url(base, E::DYNAMIC_QUANTUM_ARCHITECTURE, "a%sb", "cs"),
            "https://h/api/v1/calibration-sets/acsb/%s/dynamic-quantum-architecture");
  // A template without placeholders ignores both values.
  EXPECT_EQ(build_url(base, E::QUANTUM_COMPUTERS, "x", "y"), "https://h/api/v1/quantum-computers");
}

} // namespace
} // namespace orvik
