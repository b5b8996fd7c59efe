/*
 * Refreshes a session's calibration data and checks which operations, loci and site figures come
 * out of the service's two answers, the gate document and the quality metrics. The tests script
 * replies on the fake service, call update() with a calibration set ID, then look at the session's
 * calibration, the recorded calls or captured log lines. The fixture's session already holds a
 * calibration set when a test body starts, so failure tests can snapshot model() and demand the
 * same value afterwards. A new set is adopted whole once both answers are accepted; until then the
 * old one stays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/calibration_set_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using nlohmann::json;
using orvik::testing::gate;
using orvik::testing::LogCapture;
using orvik::testing::Reply;
using Names = std::vector<std::string>;
using Loci = std::vector<std::vector<std::string>>;

class DynamicArchitecture : public orvik::testing::CalibrationSetTest {};

// Objects in nlohmann::json keep their keys sorted, so the scripted order is lost and the kept
// gates come out alphabetically: cz, measure, prx.
TEST_F(DynamicArchitecture, SkipsThreeGatesAndSortsTheRest) {
  script_set("six", {{"prx", gate(R"([["Q1"]])")},
                     {"reset_wait", gate(R"([["Q1"]])")},
                     {"measure_fidelity", gate(R"([["Q1"]])")},
                     {"measure", gate(R"([["Q1"]])")},
                     {"cc_prx", gate(R"([["Q1"]])")},
                     {"cz", gate(R"([["Q1", "Q2"]])")}});
  LogCapture log;
  ASSERT_EQ(update("six"), 0);
  EXPECT_EQ(operation_names(), (Names{"cz", "measure", "prx"}));
  // A wrong count must end the test here, because the loop below indexes three elements.
  ASSERT_EQ(s()->calibration.operation_handles.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    // Handles are the raw addresses of the objects that operations owns, at the same index in both
    // lists.
    EXPECT_EQ(s()->calibration.operation_handles[i], s()->calibration.operations[i].get());
    EXPECT_EQ(s()->calibration.operations[i]->implementation, "impl");
  }
  EXPECT_EQ(s()->calibration.operation_loci.size(), 3U);
  for (const char *skipped : {"cc_prx", "measure_fidelity", "reset_wait"}) {
    EXPECT_TRUE(log.has_line("DEBUG", std::string("Skipping unsupported gate: ") + skipped));
  }
  EXPECT_TRUE(log.has_line("DEBUG", "Processing gate: cz"));
  EXPECT_TRUE(log.has_line("INFO", "Updating dynamic quantum architecture with calibration set "
                                   "ID: six"));
  EXPECT_TRUE(log.has_line("INFO", "Processing calibrated gates"));
}

// Loci are neither sorted nor normalised: [Q2, Q1] and [Q1, Q2] stay two separate loci of cz, and
// prx keeps Q3 ahead of Q1.
TEST_F(DynamicArchitecture, KeepsTheServiceOrderOfLociAndTheirSites) {
  script_set("order", {{"cz", gate(R"([["Q2", "Q1"], ["Q4", "Q3"], ["Q1", "Q2"]])")},
                       {"prx", gate(R"([["Q3"], ["Q1"]])")},
                       {"idle", gate("[]")}});
  ASSERT_EQ(update("order"), 0);
  EXPECT_EQ(loci_of("cz"), (Loci{{"Q2", "Q1"}, {"Q4", "Q3"}, {"Q1", "Q2"}}));
  EXPECT_EQ(loci_of("prx"), (Loci{{"Q3"}, {"Q1"}}));
  // A gate without loci still becomes an operation.
  EXPECT_EQ(operation_names(), (Names{"cz", "idle", "prx"}));
  EXPECT_TRUE(loci_of("idle").empty());
}

// The set is asked for as "default", but the answer carries the ID "concrete-7". From then on the
// served ID is the one stored and used in the metrics path.
TEST_F(DynamicArchitecture, MetricsAreRequestedUnderTheServedId) {
  script_set("default", {{"prx", gate(R"([["Q1"]])")}}, json::array(), "concrete-7");
  LogCapture log;
  ASSERT_EQ(update("default"), 0);
  EXPECT_EQ(s()->calibration.id, "concrete-7");
  EXPECT_TRUE(log.has_line("INFO", "Using calibration set ID: concrete-7"));
  EXPECT_TRUE(log.has_line("INFO", "Processing calibration set quality metrics for calibration "
                                   "set ID: concrete-7"));
  // The gate document has to be fetched first, since the metrics path needs the ID found in it.
  ASSERT_EQ(service.calls().size(), 2U);
  EXPECT_EQ(service.calls()[1].url, service.base_url() + device.metrics_path("concrete-7"));
}

// Asks for the set the session already holds. An update that appended instead of replacing would
// double the names and handles.
TEST_F(DynamicArchitecture, UpdatingAgainRebuildsTheSameModel) {
  const Names names = operation_names();
  const Loci cz = loci_of("cz");
  ASSERT_EQ(update(device.calibration_set_id), 0);
  EXPECT_EQ(operation_names(), names);
  EXPECT_EQ(loci_of("cz"), cz);
  EXPECT_EQ(s()->calibration.operation_handles.size(), names.size());
}

// An empty ID and a null session both give -7 before any request goes out.
TEST_F(DynamicArchitecture, RefusedArgumentsChangeNothing) {
  const auto before = s()->calibration.operation_handles;
  EXPECT_EQ(update(""), -7);
  EXPECT_EQ(orvik::update_dynamic_quantum_architecture(nullptr, "x"), -7);
  EXPECT_EQ(s()->calibration.operation_handles, before);
  EXPECT_EQ(s()->calibration.id, device.calibration_set_id);
  EXPECT_TRUE(service.calls().empty());

  // This session is allocated but not initialised, which -10 tells apart from a bad argument.
  orvik::testing::SessionGuard allocated;
  EXPECT_EQ(orvik::update_dynamic_quantum_architecture(allocated, "x"), -10);
}

TEST_F(DynamicArchitecture, AFailedSwitchKeepsTheWholeModelAndALaterOneSucceeds) {
  struct Case {
    const char *name;
    Reply architecture;
    Reply metrics;
    int status; // -100: raised
  };
  const std::string next_architecture =
      json{{"calibration_set_id", "next"}, {"gates", {{"prx", gate(R"([["Q1"]])")}}}}.dump();
  const std::string next_metrics =
      json{{"observations",
            {orvik::testing::observation("characterization.model.Q1.t1_time", 1e-6)}}}
          .dump();
  // HTTP 500 maps to -1 and 404 to -5. The cut at 20 characters ends inside the first key, before
  // its closing quote, so parsing raises. The metrics rows show that a good gate document alone
  // changes nothing.
  const Case cases[] = {
      {"architecture request fails", Reply{500, ""}, Reply{200, next_metrics}, -1},
      {"metrics request fails", Reply{200, next_architecture}, Reply{404, ""}, -5},
      {"metrics malformed", Reply{200, next_architecture}, Reply{200, "{}"}, -1},
      {"architecture does not parse", Reply{200, next_architecture.substr(0, 20)},
       Reply{200, next_metrics}, -100},
      {"metrics do not parse", Reply{200, next_architecture}, Reply{200, "{\"observations\":["},
       -100},
  };
  // With an empty starting model, the comparisons below would also pass if a failure had wiped it.
  ASSERT_FALSE(model()["operations"].empty());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const json before = model();
    service.on_get(device.dynamic_architecture_path("next"), c.architecture);
    service.on_get(device.metrics_path("next"), c.metrics);
    // Stays at -100 when update() raises a parse error, as the assignment is then not reached.
    int status = -100;
    try {
      status = update("next");
    } catch (const json::parse_error &) {
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(model(), before);
  }
  // The same session, after five failures, must accept good replies under the same paths.
  service.on_get(device.dynamic_architecture_path("next"), Reply{200, next_architecture});
  service.on_get(device.metrics_path("next"), Reply{200, next_metrics});
  ASSERT_EQ(update("next"), 0);
  EXPECT_EQ(s()->calibration.id, "next");
  EXPECT_EQ(operation_names(), (Names{"prx"}));
  // The observation of 1e-6 seconds arrives as one whole microsecond.
  EXPECT_EQ(site("Q1")->t1, 1U);
}

// One edit that spoils a valid gate document, with the ERROR line it must produce.
struct MalformedCase {
  const char *name;
  std::function<void(json &)> break_it; // applied to the document; gate "z" is last
  std::string error;
};

// In the gate cases the fault sits in z, which sorts after the intact gate a. Anything already
// built for a when z is rejected must not reach the session.
TEST_F(DynamicArchitecture, MalformedAnswersFailAndKeepTheModel) {
  const std::string prefix = "Invalid dynamic quantum architecture response: ";
  const MalformedCase cases[] = {
      {"no calibration_set_id", [](json &d) { d.erase("calibration_set_id"); },
       prefix + "no \"calibration_set_id\""},
      {"no gates", [](json &d) { d.erase("gates"); }, prefix + "no \"gates\""},
      {"no default_implementation",
       [](json &d) { d["gates"]["z"].erase("default_implementation"); },
       prefix + "gate 'z' has no \"default_implementation\""},
      {"no implementations", [](json &d) { d["gates"]["z"].erase("implementations"); },
       prefix + "gate 'z' has no \"implementations\""},
      {"default implementation missing",
       [](json &d) { d["gates"]["z"]["default_implementation"] = "other"; },
       prefix + "gate 'z' lacks its default implementation 'other'"},
      {"no loci", [](json &d) { d["gates"]["z"]["implementations"]["impl"].erase("loci"); },
       prefix + "gate 'z' has no \"loci\""},
      {"locus names an unknown qubit",
       [](json &d) { d["gates"]["z"] = gate(R"([["Q1"], ["Q9"]])"); },
       prefix + "gate 'z' locus 1 names unknown qubit 'Q9'"},
  };
  const json before = model();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so edits do not add up. Locus numbers in errors count from zero:
    // [["Q1"], ["Q9"]] fails at locus 1.
    json document = {{"calibration_set_id", "bad"},
                     {"gates", {{"a", gate(R"([["Q1"]])")}, {"z", gate(R"([["Q2"]])")}}}};
    c.break_it(document);
    service.on_get(device.dynamic_architecture_path("bad"), Reply{200, document.dump()});
    LogCapture log;
    EXPECT_EQ(update("bad"), -1);
    EXPECT_TRUE(log.has_line("ERROR", c.error)) << log.text();
    EXPECT_EQ(model(), before);
  }
}

TEST_F(DynamicArchitecture, WrongTypesRaiseTheJsonLibrarysErrors) {
  const json before = model();
  // Gives back the exception text, or "no exception", which contains none of the phrases searched
  // for, so a missing throw fails the check.
  const auto raise = [this](const json &document) -> std::string {
    service.on_get(device.dynamic_architecture_path("typed"), Reply{200, document.dump()});
    try {
      update("typed");
    } catch (const json::type_error &error) {
      return error.what();
    }
    return "no exception";
  };
  // {1, 2} becomes a JSON array, so looking up an implementation by name in it raises. Part of the
  // message is matched because the library puts its own exception name and number in front.
  EXPECT_NE(raise({{"calibration_set_id", "typed"},
                   {"gates",
                    {{"a", gate(R"([["Q1"]])")},
                     {"z", {{"default_implementation", "impl"}, {"implementations", {1, 2}}}}}}})
                .find("cannot use operator[] with a string argument with array"),
            std::string::npos);
  EXPECT_NE(raise({{"calibration_set_id", 42}, {"gates", json::object()}})
                .find("type must be string, but is number"),
            std::string::npos);
  EXPECT_NE(raise({{"calibration_set_id", "typed"}, {"gates", {{"z", gate("[[7]]")}}}})
                .find("type must be string, but is number"),
            std::string::npos);
  EXPECT_EQ(model(), before);
}

} // namespace
