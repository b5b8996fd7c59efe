/*
 * Runs session initialisation against a scripted fake service and checks the requests, the
 * resulting device model, the status codes and the log. A full run lists the quantum computers,
 * picks one, fetches its static architecture, loads the first calibration set with its metrics and
 * finally probes for calibration jobs. Failed entry checks, such as a missing base URL, leave the
 * session not started. Once past them a session counts as started for good: a later failure keeps
 * what was built, but jobs and a second attempt are refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/session_guard.hpp"

namespace {

using nlohmann::json;
using orvik::testing::FakeDevice;
using orvik::testing::FakeService;
using orvik::testing::LogCapture;
using orvik::testing::Reply;
using orvik::testing::SessionGuard;
using orvik::testing::set_text;
using orvik::testing::small_device;

// Keeps the order of the session's list, in which a site's position is also its index.
std::vector<std::string> site_names(ORVIK_QDMI_Device_Session session) {
  std::vector<std::string> names;
  for (const auto &site : session->sites) {
    names.push_back(site->name);
  }
  return names;
}

// Writes each directed pair as "from-to" and keeps order and duplicates, so tests can see exactly
// what was appended.
std::vector<std::string> coupling_names(ORVIK_QDMI_Device_Session session) {
  std::vector<std::string> pairs;
  for (const auto &[a, b] : session->coupling_map) {
    pairs.push_back(a->name + "-" + b->name);
  }
  return pairs;
}

// Counts destructions, to see who ends up owning a client.
class TrackedClient final : public orvik::IHttpClient {
public:
  // The counter is held by reference and outlives the client, so a test can read it after the
  // client is gone. It must therefore be declared before whatever may own the client.
  explicit TrackedClient(int &destroyed) : destroyed_(destroyed) {}
  ~TrackedClient() override { ++destroyed_; }
  // Transfers fail with -1, which is enough because the tests using this client expect to be
  // refused before a request is made.
  int get(const std::string &, const std::string &, std::string &) override { return -1; }
  int get_quiet(const std::string &, const std::string &, std::string &) override { return -1; }
  int post(const std::string &, const std::string &, std::string &, const std::string &,
           const std::string &) override {
    return -1;
  }

private:
  int &destroyed_;
};

// Follows one successful run from the first request to the final log line, using the small device
// with four qubits in a chain.
TEST(SessionInit, LoadsTheWholeDeviceInRequestOrder) {
  FakeService service;
  const FakeDevice device = small_device();
  device.script(service);
  SessionGuard session;
  LogCapture log;
  ASSERT_EQ(orvik::testing::initialise(session, service), 0) << log.text();
  EXPECT_TRUE(session.get()->initialization_completed);

  std::vector<std::string> requests;
  for (const auto &call : service.calls()) {
    requests.push_back(call.method + " " + call.url);
  }
  const std::string &base = service.base_url();
  // The order matters because later paths depend on earlier answers: the architecture is that of
  // the selected computer, and the metrics are asked for under the ID served for "default". The
  // health probe comes last and goes through the quiet call.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "GET " + base + "api/v1/quantum-computers",
                          "GET " + base + device.static_architecture_path(),
                          "GET " + base + device.dynamic_architecture_path("default"),
                          "GET " + base + device.metrics_path(device.calibration_set_id),
                          "GET_QUIET " + base + "vetra/health",
                      }));
  EXPECT_TRUE(session.get()->initialization_started);
  EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_IDLE);
  EXPECT_EQ(session.get()->quantum_computer_id, device.id);
  EXPECT_EQ(session.get()->quantum_computer_alias, device.alias);
  EXPECT_EQ(session.get()->calibration.id, device.calibration_set_id);
  EXPECT_TRUE(session.get()->calibration_jobs_supported);
  EXPECT_EQ(site_names(session), (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4"}));
  for (std::size_t i = 0; i < session.get()->sites.size(); ++i) {
    EXPECT_EQ(session.get()->sites[i]->index, i);
    // Handles are the addresses of the objects owned by sites, at matching positions.
    EXPECT_EQ(session.get()->site_handles[i], session.get()->sites[i].get());
  }
  // Three listed edges give six entries, each edge followed at once by its reverse.
  EXPECT_EQ(coupling_names(session),
            (std::vector<std::string>{"Q1-Q2", "Q2-Q1", "Q2-Q3", "Q3-Q2", "Q3-Q4", "Q4-Q3"}));

  // The edge count in the log is 3, the edges as listed, not the 6 directed entries of the
  // coupling map.
  for (const char *line :
       {"Initializing device session", "Processing static quantum architecture", "Found 4 qubits",
        "Found 3 connectivity edges", "Checking whether calibration jobs are supported",
        "Device session initialized successfully"}) {
    EXPECT_TRUE(log.has_line("INFO", line)) << line;
  }
  EXPECT_TRUE(log.has_line("INFO", "Using quantum computer ID: " + device.id));
  EXPECT_TRUE(log.has_line("INFO", "Using quantum computer alias: " + device.alias));
  // Debug lines carry the compact serialisation of the parsed documents.
  EXPECT_TRUE(log.has_line("DEBUG", "Received quantum computers response: " +
                                        device.quantum_computers.dump()));
  EXPECT_TRUE(log.has_line("DEBUG", "Received quantum architecture response: " +
                                        device.static_architecture.dump()));
}

// One list of computers with optional session parameters, and either the computer that must be
// chosen or the error that must be logged.
struct SelectionCase {
  const char *name;
  json computers;
  std::optional<std::string> id;    // session parameter
  std::optional<std::string> alias; // session parameter
  std::string chosen_id;            // empty: selection fails
  std::string chosen_alias;
  std::string error;
};

// An ID parameter decides alone, even when an alias is set too. Without an ID the alias decides,
// and without either the first entry is taken.
TEST(SessionInit, SelectsTheQuantumComputer) {
  const json a = {{"id", "id-a"}, {"alias", "alpha"}};
  const json b = {{"id", "id-b"}, {"alias", "beta"}};
  const json b_again = {{"id", "id-b"}, {"alias", "beta-2"}};
  const json beta_again = {{"id", "id-c"}, {"alias", "beta"}};
  // "id-x" with alias "alpha" fails although alpha exists: an unknown ID does not fall back to the
  // alias. Among duplicates the first entry wins, so "id-b" gives "beta" and not "beta-2".
  const SelectionCase cases[] = {
      {"first by default", {a, b}, std::nullopt, std::nullopt, "id-a", "alpha", ""},
      {"ID over alias", {a, b}, "id-b", "alpha", "id-b", "beta", ""},
      {"alias alone", {a, b}, std::nullopt, "beta", "id-b", "beta", ""},
      {"first of duplicate IDs", {a, b, b_again}, "id-b", std::nullopt, "id-b", "beta", ""},
      {"first of duplicate aliases", {a, b, beta_again}, std::nullopt, "beta", "id-b", "beta", ""},
      {"unknown ID", {a, b}, "id-x", "alpha", "", "", "Quantum computer ID 'id-x' not found"},
      {"unknown alias",
       {a, b},
       std::nullopt,
       "gamma",
       "",
       "",
       "Quantum computer alias 'gamma' not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    FakeDevice device = small_device();
    device.quantum_computers = {{"quantum_computers", c.computers}};
    // Set before script() so that the fake device carries the alias selection should end with.
    // Failing cases stop before the alias matters.
    device.alias = c.chosen_alias.empty() ? "unused" : c.chosen_alias;
    device.script(service);
    SessionGuard session;
    // A parameter without a value is left unset rather than set to an empty text. CUSTOM1 carries
    // the ID and CUSTOM2 the alias.
    if (c.id) {
      ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1, *c.id), 0);
    }
    if (c.alias) {
      ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, *c.alias), 0);
    }
    LogCapture log;
    const int status = orvik::testing::initialise(session, service);
    if (c.chosen_id.empty()) {
      EXPECT_EQ(status, -1);
      EXPECT_TRUE(log.has_line("ERROR", c.error));
      EXPECT_TRUE(session.get()->sites.empty());
      // The list request is the only one made: without a chosen computer there is no architecture
      // to ask for.
      EXPECT_EQ(service.calls().size(), 1U);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(session.get()->quantum_computer_id, c.chosen_id);
      EXPECT_EQ(session.get()->quantum_computer_alias, c.chosen_alias);
    }
  }
}

// A static architecture as raw JSON text, with the site names and directed pairs it must produce,
// in order.
struct ArchitectureCase {
  const char *name;
  std::string architecture;
  std::vector<std::string> sites;
  std::vector<std::string> coupling;
};

// Each listed edge adds its own direction and then the reverse, without looking for duplicates.
// Edges A-B and B-A together therefore give four entries: A-B, B-A, B-A, A-B.
TEST(SessionInit, BuildsSitesAndCouplingMap) {
  // The first edge runs from B to A, against the qubit order, so that a sorted result would be
  // noticed.
  const char *line = R"({"qubits": ["A", "B", "C"], "connectivity": [["B", "A"], ["B", "C"]]})";
  const ArchitectureCase cases[] = {
      {"service direction first",
       "[" + std::string(line) + "]",
       {"A", "B", "C"},
       {"B-A", "A-B", "B-C", "C-B"}},
      {"only the first element",
       "[" + std::string(line) + R"(, {"qubits": ["X"], "connectivity": []}])",
       {"A", "B", "C"},
       {"B-A", "A-B", "B-C", "C-B"}},
      {"edge listed in both directions",
       R"([{"qubits": ["A", "B"], "connectivity": [["A", "B"], ["B", "A"]]}])",
       {"A", "B"},
       {"A-B", "B-A", "B-A", "A-B"}},
      {"extra edge elements ignored",
       R"([{"qubits": ["A", "B"], "connectivity": [["A", "B", "weight"]]}])",
       {"A", "B"},
       {"A-B", "B-A"}},
      {"empty qubits", R"([{"qubits": [], "connectivity": []}])", {}, {}},
      {"null counts as empty", R"([{"qubits": null, "connectivity": null}])", {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    FakeDevice device = small_device();
    device.static_architecture = json::parse(c.architecture);
    // A gate whose locus names a qubit missing from the replaced architecture would make the
    // calibration update fail, so no gates are served.
    device.dynamic_architecture["gates"] = json::object();
    device.script(service);
    SessionGuard session;
    LogCapture log;
    ASSERT_EQ(orvik::testing::initialise(session, service), 0);
    EXPECT_EQ(site_names(session), c.sites);
    EXPECT_EQ(coupling_names(session), c.coupling);
    EXPECT_EQ(session.get()->site_handles.size(), c.sites.size());
    EXPECT_TRUE(log.has_line("INFO", "Found " + std::to_string(c.sites.size()) + " qubits"));
    // Two directed pairs stand for one listed edge. An edge listed in both directions counts
    // twice: 4 / 2 = 2.
    EXPECT_TRUE(log.has_line("INFO", "Found " + std::to_string(c.coupling.size() / 2) +
                                         " connectivity edges"));
  }
}

// Both sites exist with their own index, but the lookup table has a single entry for "A", which
// the second site overwrites.
TEST(SessionInit, DuplicateQubitNamesGiveTwoSitesAndTheLaterWinsTheLookup) {
  FakeService service;
  FakeDevice device = small_device();
  device.static_architecture = json::parse(R"([{"qubits": ["A", "A"], "connectivity": []}])");
  device.dynamic_architecture["gates"] = json::object();
  device.script(service);
  SessionGuard session;
  ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  ASSERT_EQ(session.get()->sites.size(), 2U);
  EXPECT_EQ(session.get()->sites[1]->index, 1U);
  EXPECT_EQ(session.get()->sites_by_name.size(), 1U);
  EXPECT_EQ(session.get()->sites_by_name.at("A"), session.get()->sites[1].get());
}

// What each failure after the entry checks leaves behind.
struct FailureCase {
  const char *name;
  std::function<void(FakeDevice &, FakeService &)> break_it; // runs after scripting
  // The code initialisation must return. Exceptions from the JSON library show up here as -1.
  int status;
  std::string error; // exact error line; empty: not checked
  bool selected;     // ID and alias present afterwards
  // Either 0 or 4: sites appear once the static architecture has been accepted as a whole, and
  // later failures do not remove them.
  std::size_t sites;
};

// Breaks one answer at a time, in the order in which the answers are requested, and checks the
// return code and everything the session still holds afterwards.
TEST(SessionInit, FailuresLeaveTheSessionInitialisedWithWhatWasBuilt) {
  const std::string qc = orvik::testing::quantum_computers_path;
  // Builds a step that replaces the list answer. Path and body are captured by value because the
  // returned function runs long after this call has ended.
  const auto list = [qc](std::string body) {
    return [qc, body](FakeDevice &, FakeService &s) { s.on_get(qc, Reply{200, body}); };
  };
  // Does the same for the static architecture, whose path has to come from the device passed in at
  // run time.
  const auto architecture = [](std::string body) {
    return [body](FakeDevice &d, FakeService &s) {
      s.on_get(d.static_architecture_path(), Reply{200, body});
    };
  };
  const std::string no_format = "No quantum computers available or invalid response format";
  const std::string bad_architecture = "Invalid static quantum architecture response format";
  // HTTP 500 and 503 give -1, 401 gives -8 and 404 gives -5. Entry and edge numbers in the
  // messages count from zero, so the edge from B to Z is edge 1. That row expects no sites even
  // though both qubits and the first edge were fine.
  const FailureCase cases[] = {
      {"list request fails",
       [qc](FakeDevice &, FakeService &s) {
         s.on_get(qc, Reply{500, ""});
       },
       -1,
       "Request to URL 'https://service.test/api/v1/quantum-computers' failed with HTTP 500 "
       "(Server Error)",
       false, 0},
      {"list refused",
       [qc](FakeDevice &, FakeService &s) {
         s.on_get(qc, Reply{401, ""});
       },
       -8, "", false, 0},
      {"list is an array", list("[]"), -1, no_format, false, 0},
      {"list lacks quantum_computers", list(R"({"computers":[]})"), -1, no_format, false, 0},
      {"quantum_computers not an array", list(R"({"quantum_computers":{}})"), -1, no_format, false,
       0},
      {"quantum_computers empty", list(R"({"quantum_computers":[]})"), -1, no_format, false, 0},
      {"entry without id", list(R"({"quantum_computers":[{"alias":"a"}]})"), -1,
       "Invalid quantum computers response: entry 0 has no \"id\"", false, 0},
      {"entry without alias", list(R"({"quantum_computers":[{"id":"i"}]})"), -1,
       "Invalid quantum computers response: entry 0 has no \"alias\"", false, 0},
      {"architecture request fails",
       [](FakeDevice &d, FakeService &s) {
         s.on_get(d.static_architecture_path(), Reply{404, ""});
       },
       -5, "", true, 0},
      {"architecture not an array", architecture(R"({"qubits":[]})"), -1, bad_architecture, true,
       0},
      {"architecture empty", architecture("[]"), -1, bad_architecture, true, 0},
      {"no qubits", architecture(R"([{"connectivity":[]}])"), -1,
       "Invalid static quantum architecture response: no \"qubits\"", true, 0},
      {"no connectivity", architecture(R"([{"qubits":["A"]}])"), -1,
       "Invalid static quantum architecture response: no \"connectivity\"", true, 0},
      {"edge of one qubit", architecture(R"([{"qubits":["A","B"],"connectivity":[["A"]]}])"), -1,
       "Invalid static quantum architecture response: edge 0 has fewer than two qubits", true, 0},
      {"edge to an unknown qubit",
       architecture(R"([{"qubits":["A","B"],"connectivity":[["A","B"],["B","Z"]]}])"), -1,
       "Invalid static quantum architecture response: edge 1 names unknown qubit 'Z'", true, 0},
      {"operations update fails",
       [](FakeDevice &d, FakeService &s) {
         // From here on the static architecture has been accepted, so four sites remain while the
         // calibration stays empty.
         s.on_get(d.dynamic_architecture_path("default"), Reply{503, ""});
       },
       -1, "", true, 4},
      {"metrics request fails",
       [](FakeDevice &d, FakeService &s) {
         s.on_get(d.metrics_path(d.calibration_set_id), Reply{503, ""});
       },
       -1, "", true, 4},
      // Malformed JSON and wrong types are contained at the exported boundary.
      {"list not JSON", list("{not json"), -1, "", false, 0},
      {"id not a string", list(R"({"quantum_computers":[{"id":7,"alias":"a"}]})"), -1, "", false,
       0},
      {"qubit name not a string", architecture(R"([{"qubits":["A",2],"connectivity":[]}])"), -1, "",
       true, 0},
      {"edge not an array", architecture(R"([{"qubits":["A","B"],"connectivity":["AB"]}])"), -1, "",
       true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    FakeDevice device = small_device();
    device.script(service);
    // Has to follow script(), whose good reply for the same path would otherwise replace the
    // broken one.
    c.break_it(device, service);
    SessionGuard session;
    LogCapture log;
    EXPECT_EQ(orvik::testing::initialise(session, service), c.status);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has_line("ERROR", c.error)) << log.text();
    }
    // Initialisation counts as started even though it failed, which is why the second attempt
    // further down is refused.
    EXPECT_TRUE(session.get()->initialization_started);
    EXPECT_EQ(session.get()->status, QDMI_DEVICE_STATUS_IDLE);
    // Selection happens before the architecture request, so the alias is present when a later step
    // fails.
    EXPECT_EQ(session.get()->quantum_computer_alias.has_value(), c.selected);
    EXPECT_EQ(session.get()->sites.size(), c.sites);
    EXPECT_EQ(session.get()->site_handles.size(), c.sites);
    EXPECT_EQ(session.get()->sites_by_name.size(), c.sites);
    // Sites and coupling map stand or fall together, as the map's entries point at sites.
    if (c.sites == 0) {
      EXPECT_TRUE(session.get()->coupling_map.empty());
    }
    // The first calibration set is adopted whole or not at all.
    EXPECT_TRUE(session.get()->calibration.operations.empty());
    EXPECT_TRUE(session.get()->calibration.operation_loci.empty());
    EXPECT_TRUE(session.get()->calibration.id.empty());
    EXPECT_FALSE(log.contains("Device session initialized successfully"));
    EXPECT_FALSE(session.get()->initialization_completed);

    // Sites are all or nothing: the qubit count a host reads matches the site handles.
    std::size_t qubits = 99;
    // Starts at a value that no case expects, so a query that succeeds without writing its result
    // is noticed.
    std::size_t sites_size = 99;
    EXPECT_EQ(ORVIK_QDMI_device_session_query_device_property(
                  session, QDMI_DEVICE_PROPERTY_QUBITSNUM, sizeof qubits, &qubits, nullptr),
              0);
    // With a null buffer and size 0 the query just reports the number of bytes needed, here one
    // handle for each site.
    EXPECT_EQ(ORVIK_QDMI_device_session_query_device_property(session, QDMI_DEVICE_PROPERTY_SITES,
                                                              0, nullptr, &sites_size),
              0);
    EXPECT_EQ(qubits, c.sites);
    EXPECT_EQ(sites_size, qubits * sizeof(ORVIK_QDMI_Site));

    // No job may start on a half-built device model.
    ORVIK_QDMI_Device_Job job = nullptr;
    {
      // A capture of its own, so that the lines counted below come from these two calls alone.
      LogCapture refused;
      EXPECT_EQ(ORVIK_QDMI_device_session_create_device_job(session, &job), -10);
      EXPECT_EQ(ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, "job-1", &job), -10);
      const std::string &text = refused.text();
      const std::string line = " ERROR Session initialization did not complete\n";
      // Both refused calls must log the line. The second search starts one character after the
      // first match, so a single line cannot satisfy both.
      const auto first = text.find(line);
      EXPECT_NE(first, std::string::npos) << text;
      EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
    }
    // Neither refused call may write to the output handle.
    EXPECT_EQ(job, nullptr);

    // Initialised for good: no second attempt, no parameter changes.
    LogCapture again;
    EXPECT_EQ(orvik::testing::initialise(session, service), -10);
    EXPECT_TRUE(again.has_line("ERROR", "Session is already initialized"));
  }
}

// A parse error does not leave the exported function: it comes back as -1, and the log names both
// the function and the library's exception.
TEST(SessionInit, ContainedJsonErrorsAreLoggedAtTheBoundary) {
  FakeService service;
  FakeDevice device = small_device();
  device.script(service);
  service.on_get(orvik::testing::quantum_computers_path, Reply{200, "{not json"});
  SessionGuard session;
  LogCapture log;
  EXPECT_EQ(orvik::testing::initialise(session, service), -1);
  EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_session_init_with_http_client failed: "
                           "[json.exception.parse_error"));
}

// The health probe merely decides whether calibration jobs are offered. Any of these failing
// replies switches that feature off, and initialisation still returns 0.
TEST(SessionInit, CalibrationServiceDownStillInitialises) {
  for (const Reply &health : {Reply{503, ""}, Reply{404, "{}"}, Reply{0, "", true}}) {
    SCOPED_TRACE(health.status);
    FakeService service;
    FakeDevice device = small_device();
    device.health = health;
    device.script(service);
    SessionGuard session;
    LogCapture log;
    EXPECT_EQ(orvik::testing::initialise(session, service), 0);
    EXPECT_FALSE(session.get()->calibration_jobs_supported);
    EXPECT_TRUE(log.has_line("DEBUG", "Calibration jobs are unavailable on this backend; optional "
                                      "VETRA health check failed"));
    // The probe is quiet: its failure is no error.
    EXPECT_FALSE(log.contains(" ERROR "));
  }
}

// The client is handed over with the call, so a refused call has to destroy it. The counter goes
// up by one with each of the three refusals that receive a client: null session, missing base URL
// and repeated initialisation.
TEST(SessionInit, EntryChecksKeepTheSessionAllocatedAndDestroyTheClient) {
  int destroyed = 0;
  EXPECT_EQ(ORVIK_QDMI_device_session_init_with_http_client(
                nullptr, std::make_unique<TrackedClient>(destroyed)),
            -7);
  EXPECT_EQ(destroyed, 1);

  SessionGuard session;
  // A missing client is a bad argument, -7, and does not count as a start.
  EXPECT_EQ(ORVIK_QDMI_device_session_init_with_http_client(session, nullptr), -7);
  EXPECT_FALSE(session.get()->initialization_started);
  {
    LogCapture log;
    // The base URL is checked after the opening log line and before the client is stored, so
    // http_client stays null and the client is gone when the call returns.
    EXPECT_EQ(ORVIK_QDMI_device_session_init_with_http_client(
                  session, std::make_unique<TrackedClient>(destroyed)),
              -1);
    EXPECT_TRUE(log.has_line("INFO", "Initializing device session"));
    EXPECT_TRUE(log.has_line("ERROR", "Base URL not set"));
  }
  EXPECT_EQ(destroyed, 2);
  EXPECT_FALSE(session.get()->initialization_started);
  EXPECT_EQ(session.get()->http_client, nullptr);

  // Still allocated: parameters can be set and initialisation repeated.
  FakeService service;
  small_device().script(service);
  EXPECT_EQ(orvik::testing::initialise(session, service), 0);

  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_session_init_with_http_client(
                session, std::make_unique<TrackedClient>(destroyed)),
            -10);
  // The client of the refused repeat is the third one destroyed. The earlier successful run used
  // the fake service and does not count.
  EXPECT_EQ(destroyed, 3);
  EXPECT_TRUE(log.has_line("ERROR", "Session is already initialized"));
  EXPECT_FALSE(log.contains("Initializing device session"));
}

// This entry point takes no client, so the fake service cannot be put behind it. The test stays
// with refusals that come before a transfer: a null session gives -7 and a missing base URL -1.
TEST(SessionInit, PlainEntryPointChecksBeforeAnyTransfer) {
  EXPECT_EQ(ORVIK_QDMI_device_session_init(nullptr), -7);
  SessionGuard session;
  LogCapture log;
  EXPECT_EQ(ORVIK_QDMI_device_session_init(session), -1);
  EXPECT_TRUE(log.has_line("ERROR", "Base URL not set"));
  EXPECT_FALSE(session.get()->initialization_started);
}

TEST(SessionInit, EveryRequestCarriesTheSessionToken) {
  FakeService service;
  small_device().script(service);
  SessionGuard session;
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "opaque-token"), 0);
  ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  // Fixes the number of requests first, as the loop would also pass on an empty list. The fifth is
  // the health probe, which must carry the token too.
  ASSERT_EQ(service.calls().size(), 5U);
  for (const auto &call : service.calls()) {
    EXPECT_EQ(call.authorization, "Bearer opaque-token") << call.url;
  }
}

// A token and an authentication file exclude each other. Setting both succeeds, and the conflict
// is reported by initialisation as -7, before any request.
TEST(SessionInit, ConflictingAuthenticationLeavesTheSessionUninitialised) {
  FakeService service;
  small_device().script(service);
  SessionGuard session;
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "opaque-token"), 0);
  ASSERT_EQ(set_text(session, QDMI_DEVICE_SESSION_PARAMETER_AUTHFILE, "/nonexistent/tokens.json"),
            0);
  EXPECT_EQ(orvik::testing::initialise(session, service), -7);
  EXPECT_FALSE(session.get()->initialization_started);
  // Unlike with a missing base URL, the client has already been stored when this check fails, so
  // the session keeps it although it does not count as started.
  EXPECT_NE(session.get()->http_client, nullptr);
  EXPECT_TRUE(service.calls().empty());
}

} // namespace
