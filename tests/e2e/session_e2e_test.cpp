// Sessions through the loaded library: choosing a computer, the device model it reads, and
// what a wrong token or a switched-off calibration service does to it.
#include <cmath>
#include <map>
#include <set>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;
using SessionE2e = LibraryE2eTest;

// Every case opens a fresh session on the one emulator, since the choice of computer is made with
// parameters set before init. Name and qubit count are both checked, so a session that mixed the
// two models would show.
TEST_P(SessionE2e, SelectsTheComputerByDefaultByIdAndByAlias) {
  EmulatorProcess emulator;
  // The cases count on the emulator listing lumen first and quill second. Only the IDs are taken
  // from its state; names and qubit counts are fixed in the table.
  const json list = emulator.inspect("/_emulator/state")["quantum_computers"];
  const std::string lumen_id = list[0]["id"];
  const std::string quill_id = list[1]["id"];
  struct Case {
    const char *what;
    std::string id;
    std::string alias;
    const char *expected_name;
    std::size_t qubits;
  };
  const Case cases[] = {
      {"neither: the first listed", "", "", "lumen", 9},
      {"by ID", quill_id, "", "quill", 5},
      {"by alias", "", "quill", "quill", 5},
      {"the ID wins over the alias", lumen_id, "quill", "lumen", 9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto session = session_for(emulator);
    // An empty string in the table means the parameter is not set at all, so the first case
    // reaches init with neither ID nor alias.
    if (!c.id.empty()) {
      ASSERT_EQ(session->set(QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1, c.id), QDMI_SUCCESS);
    }
    if (!c.alias.empty()) {
      ASSERT_EQ(session->set(QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, c.alias), QDMI_SUCCESS);
    }
    ASSERT_EQ(session->init(), QDMI_SUCCESS);
    EXPECT_EQ(session->device_string(QDMI_DEVICE_PROPERTY_NAME), c.expected_name);
    EXPECT_EQ(session->device_value<size_t>(QDMI_DEVICE_PROPERTY_QUBITSNUM), c.qubits);
  }
  // The setter accepts an alias no computer has; the failure comes from init, which is where the
  // alias is looked up.
  auto unknown = session_for(emulator);
  ASSERT_EQ(unknown->set(QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, "nope"), QDMI_SUCCESS);
  EXPECT_EQ(unknown->init(), QDMI_ERROR_FATAL);
}

// Measured figures are compared with the metrics document the emulator serves, so they may change
// there without touching this test. Names, counts and order are written out here and must follow
// the model.
TEST_P(SessionE2e, DevicePropertiesDescribeTheServedModel) {
  EmulatorProcess emulator;
  auto session = open(emulator);
  const std::string set = current_set(emulator);
  std::map<std::string, double> figures;
  const json metrics = emulator.get("/api/v1/calibration-sets/lumen/" + set + "/metrics").json();
  for (const auto &o : metrics["observations"]) {
    // Invalid observations are dropped, and of several valid ones for a field the last listed
    // wins. A field with no valid observation is missing from the map, so figures.at throws and
    // the test fails.
    if (!o["invalid"].get<bool>()) {
      figures[o["dut_field"]] = o["value"];
    }
  }

  EXPECT_EQ(session->device_string(QDMI_DEVICE_PROPERTY_NAME), "lumen");
  EXPECT_EQ(session->device_string(QDMI_DEVICE_PROPERTY_VERSION), "1.1.1");
  const bool v14 = version() == Qdmi::v14;
  EXPECT_EQ(session->device_string(QDMI_DEVICE_PROPERTY_LIBRARYVERSION), v14 ? "1.4.0" : "1.3.0");
  EXPECT_EQ(session->device_value<int>(QDMI_DEVICE_PROPERTY_STATUS), QDMI_DEVICE_STATUS_IDLE);
  // The expected value is 0 with both libraries, so it cannot tell "no pulse support" from a
  // refused query. The status read straight after it does, and must be read before another query
  // replaces it.
  EXPECT_EQ(session->device_value<int>(QDMI_DEVICE_PROPERTY_PULSESUPPORT), 0);
  EXPECT_EQ(session->last_status(), v14 ? QDMI_ERROR_NOTSUPPORTED : QDMI_SUCCESS); // retired
  EXPECT_EQ(session->device_string(QDMI_DEVICE_PROPERTY_DURATIONUNIT), "us");
  EXPECT_EQ(session->device_value<double>(QDMI_DEVICE_PROPERTY_DURATIONSCALEFACTOR), 1.0);
  // The order counts here: the two circuit formats first, then the calibration format as the
  // library under test numbers it.
  EXPECT_EQ(session->device_array<int>(QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS),
            (std::vector<int>{2, 8, library().calibration_format()}));
  // The value is dropped on purpose; the call is made for the status it leaves behind.
  session->device_value<int>(QDMI_DEVICE_PROPERTY_NEEDSCALIBRATION);
  EXPECT_EQ(session->last_status(), QDMI_ERROR_NOTSUPPORTED);

  // Sites in the service's order, with T1/T2 from the valid observations in whole microseconds.
  const auto sites = session->sites();
  ASSERT_EQ(sites.size(), 9U);
  const std::vector<std::string> names = {"A1", "A2", "A3", "B1", "B2", "B3", "C1", "C2", "C3"};
  for (std::size_t i = 0; i < sites.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(session->site_name(sites[i]), names[i]);
    // With nine sites the valid indices are 0 to 8, so starting at 99 makes a query that writes
    // nothing fail, even for site 0.
    std::uint64_t index = 99;
    std::uint64_t t1 = 0;
    std::uint64_t t2 = 0;
    library().query_site_property(session->get(), sites[i], QDMI_SITE_PROPERTY_INDEX, sizeof index,
                                  &index, nullptr);
    EXPECT_EQ(index, i);
    ASSERT_EQ(library().query_site_property(session->get(), sites[i], QDMI_SITE_PROPERTY_T1,
                                            sizeof t1, &t1, nullptr),
              QDMI_SUCCESS);
    ASSERT_EQ(library().query_site_property(session->get(), sites[i], QDMI_SITE_PROPERTY_T2,
                                            sizeof t2, &t2, nullptr),
              QDMI_SUCCESS);
    const std::string model = "characterization.model." + names[i];
    // The metrics are in seconds and the cast cuts off the fraction: 0.0000425 s becomes 42.5 and
    // then 42. A library that rounded to nearest would give 43 here.
    EXPECT_EQ(t1, static_cast<std::uint64_t>(figures.at(model + ".t1_time") * 1e6));
    EXPECT_EQ(t2, static_cast<std::uint64_t>(figures.at(model + ".t2_time") * 1e6));
  }

  // Each service edge twice, the service's direction first.
  const auto pairs = session->device_array<ORVIK_QDMI_Site>(QDMI_DEVICE_PROPERTY_COUPLINGMAP);
  // The property is a flat list of site handles, two per pair: 12 edges in 2 directions with 2
  // sites each make 48 entries.
  ASSERT_EQ(pairs.size(), 2U * 2U * 12U);
  EXPECT_EQ(session->site_name(pairs[0]), "A1");
  EXPECT_EQ(session->site_name(pairs[1]), "A2");
  EXPECT_EQ(session->site_name(pairs[2]), "A2");
  EXPECT_EQ(session->site_name(pairs[3]), "A1");

  // Operations: sorted gate names, skipped gates absent, figures matching the metrics.
  const auto operations = session->operations();
  std::vector<std::string> op_names;
  for (const auto op : operations) {
    op_names.push_back(session->operation_name(op));
  }
  // This has to be an ASSERT: the table below is matched to the operations by position, so another
  // order or count would compare the wrong rows or read past its end.
  ASSERT_EQ(op_names, (std::vector<std::string>{"cz", "measure", "prx"}));
  struct Expected {
    std::size_t qubits;
    std::size_t params;
    std::size_t loci;
  };
  // Rows stand in the order cz, measure, prx. The two-qubit gate has 12 loci, as many as there are
  // edges; the others have one for each of the 9 sites.
  const Expected expected[] = {{2, 0, 12}, {1, 0, 9}, {1, 2, 9}};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(op_names[i]);
    std::size_t qubits = 0;
    std::size_t params = 0;
    library().query_operation_property(session->get(), operations[i], 0, nullptr, 0, nullptr,
                                       QDMI_OPERATION_PROPERTY_QUBITSNUM, sizeof qubits, &qubits,
                                       nullptr);
    library().query_operation_property(session->get(), operations[i], 0, nullptr, 0, nullptr,
                                       QDMI_OPERATION_PROPERTY_PARAMETERSNUM, sizeof params,
                                       &params, nullptr);
    EXPECT_EQ(qubits, expected[i].qubits);
    EXPECT_EQ(params, expected[i].params);
    const auto loci = session->loci(operations[i]);
    ASSERT_EQ(loci.size(), expected[i].loci);
    for (const auto &locus : loci) {
      std::string key;
      // Each gate takes its fidelity from a differently named metric. For cz the two sites are
      // joined in the order of the locus, so A1 and A2 give
      // "metrics.irb.cz.adiabatic.A1__A2.fidelity:par=d2"; a reversed locus would look up another
      // key.
      if (op_names[i] == "cz") {
        key = "metrics.irb.cz.adiabatic." + session->site_name(locus[0]) + "__" +
              session->site_name(locus[1]) + ".fidelity:par=d2";
      } else if (op_names[i] == "prx") {
        key = "metrics.rb.prx.shaped_pulse." + session->site_name(locus[0]) + ".fidelity:par=d2";
      } else {
        key = "metrics.ssro.measure.dispersive." + session->site_name(locus[0]) + ".fidelity";
      }
      double fidelity = 0.0;
      ASSERT_EQ(session->fidelity(operations[i], locus, fidelity), QDMI_SUCCESS) << key;
      // Compared without a tolerance: the library has to hand on the served number unrounded.
      EXPECT_EQ(fidelity, figures.at(key)) << key;
    }
  }
}

TEST_P(SessionE2e, SecondComputerHasItsOwnGatesAndAMissingFigure) {
  EmulatorProcess emulator;
  auto session = session_for(emulator);
  ASSERT_EQ(session->set(QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, "quill"), QDMI_SUCCESS);
  ASSERT_EQ(session->init(), QDMI_SUCCESS);
  std::set<std::string> names;
  for (const auto op : session->operations()) {
    names.insert(session->operation_name(op));
    // If prx_12 were missing, this block would never run; the comparison of the whole name set
    // after the loop catches that.
    if (session->operation_name(op) == "prx_12") {
      std::size_t params = 0;
      library().query_operation_property(session->get(), op, 0, nullptr, 0, nullptr,
                                         QDMI_OPERATION_PROPERTY_PARAMETERSNUM, sizeof params,
                                         &params, nullptr);
      EXPECT_EQ(params, 1U);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"cz", "measure", "prx", "prx_12"}));
  const auto sites = session->sites();
  ASSERT_EQ(sites.size(), 5U);
  // The last site has no valid T2, and the query must say so with a status instead of reporting 0
  // or the invalid figure.
  std::uint64_t t2 = 0;
  EXPECT_EQ(library().query_site_property(session->get(), sites.back(), QDMI_SITE_PROPERTY_T2,
                                          sizeof t2, &t2, nullptr),
            QDMI_ERROR_NOTSUPPORTED)
      << "only an invalid observation exists for it";
  std::uint64_t t1 = 0;
  ASSERT_EQ(library().query_site_property(session->get(), sites.front(), QDMI_SITE_PROPERTY_T1,
                                          sizeof t1, &t1, nullptr),
            QDMI_SUCCESS);
  // Times are in microseconds, so the invalid 1 s observation would read as 1000000, far above
  // this bound.
  EXPECT_LT(t1, 1000U) << "the later invalid 1 s observation must not win";
}

// Setting a token succeeds whatever its text; init is where it is judged. A missing token and a
// wrong one must give the same code.
TEST_P(SessionE2e, TokenDecidesAccess) {
  EmulatorProcess emulator({"--token", "e2e-secret"});
  struct Case {
    const char *what;
    const char *token; // null: none configured
    int expected;
  };
  for (const Case &c : {Case{"no token", nullptr, QDMI_ERROR_PERMISSIONDENIED},
                        Case{"wrong token", "guess", QDMI_ERROR_PERMISSIONDENIED},
                        Case{"right token", "e2e-secret", QDMI_SUCCESS}}) {
    SCOPED_TRACE(c.what);
    auto session = session_for(emulator);
    if (c.token != nullptr) {
      ASSERT_EQ(session->set(QDMI_DEVICE_SESSION_PARAMETER_TOKEN, c.token), QDMI_SUCCESS);
    }
    EXPECT_EQ(session->init(), c.expected);
  }
}

// The missing service shows in two places: the format list loses its third entry, and a job
// refuses the calibration format. The refusal must leave the job usable, so the same handle then
// takes a circuit format.
TEST_P(SessionE2e, CalibrationServiceOffRefusesTheCalibrationFormat) {
  EmulatorProcess emulator({"--no-calibration"});
  auto session = open(emulator);
  EXPECT_EQ(session->device_array<int>(QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS),
            (std::vector<int>{2, 8}));
  Job job(*session, library());
  ASSERT_EQ(job.created(), QDMI_SUCCESS);
  EXPECT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_CALIBRATION), QDMI_ERROR_NOTSUPPORTED);
  EXPECT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_ORVIKJSON), QDMI_SUCCESS);
}

ORVIK_BOTH_LIBRARIES(SessionE2e);

} // namespace
} // namespace orvik::e2e
