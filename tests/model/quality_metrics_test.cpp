/*
 * Checks how a calibration set's observations become coherence times on sites and fidelities per
 * operation and site or pair. The tests hand a list of observations to load(), which serves it
 * next to a fixed gate table and updates the session; the figures are then read back by qubit
 * name. Observations are matched by their exact key, and those flagged invalid are passed over. A
 * malformed or mistyped observation fails the whole update, and the model stays as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "model/calibration_set_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using orvik::testing::gate;
using orvik::testing::LogCapture;
using orvik::testing::observation;

// Holds the gate table and the helpers that turn maps keyed by handles into maps keyed by names,
// so that expectations can be written as literals. The empty prx locus has no site to carry a
// figure and must not upset the update.
class QualityMetrics : public orvik::testing::CalibrationSetTest {
protected:
  // "cz" on (Q1, Q2) and (Q2, Q3); one-qubit gates on Q1 and Q2 (and "prx" on an empty locus).
  const json gates = {{"cz", gate(R"([["Q1", "Q2"], ["Q2", "Q3"]])")},
                      {"prx", gate(R"([["Q1"], ["Q2"], []])")},
                      {"measure", gate(R"([["Q1"], ["Q2"]])")},
                      {"prx_12", gate(R"([["Q1"]])")}};

  // Returns the status of the update, so callers assert 0 before they read any figure.
  int load(const json &observations) {
    script_set("next", gates, observations);
    return update("next");
  }

  // An operation without a table and one with an empty table both give an empty map. Where the
  // difference matters, a test has to count the table's entries itself.
  std::map<std::string, double> site_figures(const std::string &name) const {
    std::map<std::string, double> figures;
    const auto table = s()->calibration.operation_site_fidelities.find(operation(name));
    if (table != s()->calibration.operation_site_fidelities.end()) {
      for (const auto &[site_handle, value] : table->second) {
        figures[site_handle->name] = value;
      }
    }
    return figures;
  }

  // at() throws if cz has no table, so an empty result means that the table exists and holds
  // nothing. The names keep the order of the stored pair.
  std::map<std::string, double> pair_figures() const {
    std::map<std::string, double> figures;
    for (const auto &[pair, value] :
         s()->calibration.operation_pair_fidelities.at(operation("cz"))) {
      figures[pair.first->name + "-" + pair.second->name] = value;
    }
    return figures;
  }

  std::uint64_t t1(const char *q) const { return site(q)->t1; }
  std::uint64_t t2(const char *q) const { return site(q)->t2; }
};

std::string t1_key(const std::string &q) {
  return "characterization.model." + q + ".t1_time";
}
std::string t2_key(const std::string &q) {
  return "characterization.model." + q + ".t2_time";
}

// Values arrive in seconds: 2.5e-5 gives 25 microseconds, and 3.99999e-5 is 39.9999, stored as 39.
// A negative time, one too large for 64 bits and one flagged invalid are dropped without failing
// the update.
TEST_F(QualityMetrics, TimesBecomeWholeMicroseconds) {
  const std::uint64_t q2_t2 = t2("Q2"), q3_t1 = t1("Q3"), q3_t2 = t2("Q3"), q4_t1 = t1("Q4");
  // A kept figure of zero could not be told from one that had been reset.
  ASSERT_NE(q2_t2, 0U);
  json observations = {observation(t1_key("Q1"), 2.5e-5), observation(t2_key("Q1"), 3.99999e-5),
                       observation(t1_key("Q3"), -1e-5), observation(t2_key("Q3"), 1e300),
                       observation(t1_key("Q4"), 9e-5, true)};
  // Spelled out so that the value is a JSON integer, which must be accepted like a float: 3
  // seconds are 3000000 microseconds.
  observations.push_back({{"dut_field", t1_key("Q2")}, {"value", 3}, {"invalid", false}});
  ASSERT_EQ(load(observations), 0);
  EXPECT_EQ(t1("Q1"), 25U);
  EXPECT_EQ(t2("Q1"), 39U); // the fraction is dropped
  EXPECT_EQ(t1("Q2"), 3000000U);
  // No figure in this set, or none a site can hold: the earlier figure stays.
  EXPECT_EQ(t2("Q2"), q2_t2);
  EXPECT_EQ(t1("Q3"), q3_t1);
  EXPECT_EQ(t2("Q3"), q3_t2);
  EXPECT_EQ(t1("Q4"), q4_t1);
}

// For Q1 the second value replaces the first. For Q2 the later one is invalid, so 3 stays, and for
// Q3 the invalid one comes first and does not block the 6.
TEST_F(QualityMetrics, LastValidObservationWins) {
  ASSERT_EQ(load({observation(t1_key("Q1"), 1e-6), observation(t1_key("Q1"), 2e-6),
                  observation(t1_key("Q2"), 3e-6), observation(t1_key("Q2"), 4e-6, true),
                  observation(t1_key("Q3"), 5e-6, true), observation(t1_key("Q3"), 6e-6)}),
            0);
  EXPECT_EQ(t1("Q1"), 2U);
  EXPECT_EQ(t1("Q2"), 3U);
  EXPECT_EQ(t1("Q3"), 6U);
}

// The key joins the gate, implementation and locus, with two underscores between the qubits of a
// pair. prx and cz keys end in ":par=d2", while measure keys must not.
TEST_F(QualityMetrics, FidelitiesAreFoundOnlyUnderTheirExactKeys) {
  ASSERT_EQ(
      load({
          observation("metrics.irb.cz.impl.Q1__Q2.fidelity:par=d2", 0.91),
          observation("metrics.irb.cz.impl.Q3__Q2.fidelity:par=d2", 0.92), // reversed pair
          observation("metrics.irb.cz.impl.Q1_Q2.fidelity:par=d2", 0.93),  // one underscore
          observation("metrics.rb.prx.impl.Q1.fidelity:par=d2", 0.94),
          observation("metrics.rb.prx.impl.Q2.fidelity", 0.95),         // wrong suffix
          observation("metrics.rb.prx.other.Q2.fidelity:par=d2", 0.96), // other implementation
          observation("metrics.ssro.measure.impl.Q2.fidelity", 0.97),
          observation("metrics.ssro.measure.impl.Q1.fidelity:par=d2", 0.98), // wrong suffix
          observation("metrics.rb.prx_12.impl.Q1.fidelity:par=d2", 0.99),    // not looked up
      }),
      0);
  EXPECT_EQ(pair_figures(), (std::map<std::string, double>{{"Q1-Q2", 0.91}}));
  EXPECT_EQ(site_figures("prx"), (std::map<std::string, double>{{"Q1", 0.94}}));
  EXPECT_EQ(site_figures("measure"), (std::map<std::string, double>{{"Q2", 0.97}}));
  // site_figures() would hide an empty table here, so the count shows that prx_12 gets none at
  // all, despite its locus on Q1.
  EXPECT_EQ(s()->calibration.operation_site_fidelities.count(operation("prx_12")), 0U);
  EXPECT_EQ(s()->calibration.operation_pair_fidelities.count(operation("prx_12")), 0U);
}

TEST_F(QualityMetrics, EmptyObservationsStoreNothing) {
  const std::uint64_t before = t1("Q1");
  LogCapture log;
  ASSERT_EQ(load(json::array()), 0);
  EXPECT_EQ(t1("Q1"), before);
  EXPECT_TRUE(pair_figures().empty());
  EXPECT_TRUE(site_figures("prx").empty());
  EXPECT_TRUE(log.has_line("DEBUG", "Received calibration set quality metrics response: "
                                    "{\"observations\":[]}"));
}

// The good observation at index 0 would set Q1's time to 1 microsecond. As index 1 is faulty, not
// even that may be stored.
TEST_F(QualityMetrics, MalformedObservationsChangeNothing) {
  const std::string prefix = "Invalid calibration set quality metrics response: ";
  const json good = observation(t1_key("Q1"), 1e-6);
  const std::pair<json, std::string> cases[] = {
      {json::object(), prefix + "no \"observations\""},
      {{{"observations", {good, {{"dut_field", t1_key("Q2")}, {"value", 1e-6}}}}},
       prefix + "observation 1 has no \"invalid\""},
      {{{"observations", {good, {{"invalid", false}, {"value", 1e-6}}}}},
       prefix + "observation 1 has no \"dut_field\""},
      {{{"observations", {good, {{"invalid", false}, {"dut_field", t1_key("Q2")}}}}},
       prefix + "observation 1 has no \"value\""},
  };
  const json before = model();
  for (const auto &[document, error] : cases) {
    SCOPED_TRACE(error);
    script_set("next", gates);
    // Overrides the metrics reply that script_set() has just set, since these cases need control
    // of the whole document, including one without "observations".
    service.on_get(device.metrics_path("next"), orvik::testing::Reply{200, document.dump()});
    LogCapture log;
    EXPECT_EQ(update("next"), -1);
    EXPECT_TRUE(log.has_line("ERROR", error)) << log.text();
    EXPECT_EQ(model(), before);
  }
}

// The key "k" belongs to no figure, yet its value is still checked for type. A boolean does not
// pass as a number, although C++ itself would convert it.
TEST_F(QualityMetrics, WrongTypesRaiseAndChangeNothing) {
  const json good = observation(t1_key("Q1"), 1e-6);
  const std::pair<json, std::string> cases[] = {
      {{{"invalid", "no"}, {"dut_field", "k"}, {"value", 1}},
       "type must be boolean, but is string"},
      {{{"invalid", false}, {"dut_field", 5}, {"value", 1}}, "type must be string, but is number"},
      {{{"invalid", false}, {"dut_field", "k"}, {"value", "1"}},
       "type must be number, but is string"},
      {{{"invalid", false}, {"dut_field", "k"}, {"value", true}},
       "type must be number, but is boolean"},
  };
  const json before = model();
  for (const auto &[bad, error] : cases) {
    SCOPED_TRACE(error);
    script_set("next", gates, {good, bad});
    // Remains if nothing is thrown, and then fails the search below with a readable message.
    std::string what = "no exception";
    try {
      update("next");
    } catch (const json::type_error &e) {
      what = e.what();
    }
    EXPECT_NE(what.find(error), std::string::npos) << what;
    EXPECT_EQ(model(), before);
  }
}

} // namespace
