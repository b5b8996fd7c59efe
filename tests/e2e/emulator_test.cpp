// The emulator on its own, driven over HTTP: the documents it serves, the circuits it runs,
// how it refuses bad requests, its calibration runs, token, faults and compressed answers.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "emulator_process.hpp"

namespace orvik::e2e {
namespace {

using nlohmann::json;

// Angles are fractions of a full turn: 0.5 flips a qubit and 0.25 is a quarter turn. The phase
// picks the rotation axis, 0 for x and 0.25 for y.
json prx(const std::string &q, double angle_t, double phase_t) {
  return {{"name", "prx"}, {"qubits", {q}}, {"args", {{"angle_t", angle_t}, {"phase_t", phase_t}}}};
}
json cz(const std::string &a, const std::string &b) {
  return {{"name", "cz"}, {"qubits", {a, b}}};
}
// A single qubit reports under the key itself; with several, each gets its own numbered key, such
// as "r_0" and "r_1".
json measure(const std::vector<std::string> &qubits, const std::string &key) {
  return {{"name", "measure"}, {"qubits", qubits}, {"args", {{"key", key}}}};
}

// Builds a complete, acceptable request around one circuit. Tests that need a bad or larger
// request start from this and change one field, so the field they changed explains the answer.
json job_document(const json &circuit, unsigned shots, const std::string &set = "default") {
  return {{"calibration_set_id", set},
          {"circuits", json::array({circuit})},
          {"dd_mode", "disabled"},
          {"heralding_mode", "none"},
          {"move_gate_frame_tracking_mode", "full"},
          {"move_validation_mode", "strict"},
          {"shots", shots}};
}

// The quarter turn puts A1 in an even superposition. On A2, opposite quarter turns about y around
// the cz act as a flip controlled by A1, so the two qubits read 00 or 11.
json bell_circuit() {
  return {{"name", "bell"},
          {"instructions",
           {prx("A1", 0.25, 0.25), prx("A2", 0.25, 0.75), cz("A1", "A2"), prx("A2", 0.25, 0.25),
            measure({"A1"}, "m0"), measure({"A2"}, "m1")}}};
}

// Checks the error format shared by the refusals. The body must parse as JSON, otherwise json()
// throws and the test fails. The ASSERT leaves this helper only; the calling test carries on.
void expect_envelope(const HttpAnswer &answer, int status, const std::string &code) {
  EXPECT_EQ(answer.status, status) << answer.body;
  const json body = answer.json();
  ASSERT_TRUE(body.contains("errors")) << answer.body;
  EXPECT_EQ(body["errors"][0]["error_code"], code) << answer.body;
  EXPECT_TRUE(body["errors"][0]["message"].is_string());
}

/// What libcurl made of one GET on a fresh connection.
struct CurlAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;                           ///< decoded when an encoding was accepted
  // When a header is repeated, the last value replaces the earlier ones.
  std::map<std::string, std::string> headers; ///< names in lower case

  // An absent header and an empty one both give "", so tests that care about absence look at the
  // map's count instead.
  std::string header(const std::string &name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// Uses libcurl directly because its result codes tell a closed connection from a cut body, and
// because the raw headers stay visible after decoding. With a null encoding no Accept-Encoding
// header is sent and the body is left as it came.
CurlAnswer curl_get(const std::string &url, const char *accept_encoding = nullptr) {
  CurlAnswer answer;
  const std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. libcurl passes 1 as the unnamed size, so the next argument is the byte
  // count; returning any other number would abort the transfer.
  const auto on_body = +[](char *data, size_t, size_t size, void *target) {
    static_cast<CurlAnswer *>(target)->body.append(data, size);
    return size;
  };
  const auto on_header = +[](char *data, size_t, size_t size, void *target) {
    const std::string line(data, size);
    const auto colon = line.find(':');
    // The status line and the blank line that ends the headers have no colon and are skipped.
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // "Retry-After: 1" with its line ending is stored as "retry-after" with the value "1". For
      // an empty value the end falls before the start, which the test below turns into "".
      const auto value = line.find_first_not_of(' ', colon + 1);
      const auto end = line.find_last_not_of("\r\n");
      static_cast<CurlAnswer *>(target)->headers[name] =
          value == std::string::npos || end < value ? "" : line.substr(value, end - value + 1);
    }
    return size;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The asterisk turns proxies off for all hosts, so proxy settings in the environment cannot
  // divert these requests.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  // libcurl sends this header as it is and decodes what comes back.
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, accept_encoding);
  // The code is returned, not asserted, since some tests expect the transfer to fail.
  answer.code = curl_easy_perform(curl.get());
  // Stays 0 if the connection ended before a status line arrived.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

/// Submits and returns the job ID (the emulator runs with an instant timeline).
std::string submit(const EmulatorProcess &emulator, const json &document,
                   const std::string &alias = "lumen") {
  // Expects acceptance even for circuits that cannot run: those become failed jobs, not refused
  // requests. A missing ID makes at() throw and ends the test.
  const HttpAnswer answer = emulator.post("/api/v1/jobs/" + alias + "/circuit", document.dump());
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json().at("id").get<std::string>();
}

TEST(EmulatorCatalogue, ListsTwoDifferentComputersWithTheirArchitectures) {
  EmulatorProcess emulator({"--step-ms", "0"});
  const json list = emulator.get("/api/v1/quantum-computers").json()["quantum_computers"];
  ASSERT_EQ(list.size(), 2U);
  EXPECT_NE(list[0]["id"], list[1]["id"]);
  EXPECT_NE(list[0]["alias"], list[1]["alias"]);
  // Equal sizes collapse in a set, so two entries prove that the computers differ.
  std::set<std::size_t> sizes;
  for (const auto &computer : list) {
    const json arch = emulator
                          .get("/api/v1/quantum-computers/" + computer["alias"].get<std::string>() +
                               "/artifacts/static-quantum-architectures")
                          .json();
    ASSERT_TRUE(arch.is_array());
    // The artifact is a list, and the architecture sits in its first element.
    sizes.insert(arch[0]["qubits"].size());
  }
  EXPECT_EQ(sizes.size(), 2U) << "the computers should differ in size";
  // An unknown alias must give a 404 in the error format, not an empty list.
  expect_envelope(emulator.get("/api/v1/quantum-computers/nope/artifacts/"
                               "static-quantum-architectures"),
                  404, "quantum_computer_not_found");
}

TEST(EmulatorCatalogue, TopologyAndSizeComeFromTheCommandLine) {
  struct Case {
    const char *topology;
    const char *qubits;
    std::size_t edges;
    const char *last_qubit;
  };
  // Nine qubits make a 3 by 3 grid with six horizontal and six vertical edges, 12 in all. Five
  // make a row of three and a row of two: 2 + 1 + 2 = 5 edges, ending at B2. A line or star of
  // four has three edges, and a ring of five closes with its fifth.
  for (const Case &c :
       {Case{"grid", "9", 12, "C3"}, Case{"grid", "5", 5, "B2"}, Case{"line", "4", 3, "A4"},
        Case{"ring", "5", 5, "A5"}, Case{"star", "4", 3, "A4"}}) {
    SCOPED_TRACE(std::string(c.topology) + " " + c.qubits);
    EmulatorProcess emulator({"--topology", c.topology, "--qubits", c.qubits});
    const json arch = emulator
                          .get("/api/v1/quantum-computers/lumen/artifacts/"
                               "static-quantum-architectures")
                          .json()[0];
    EXPECT_EQ(arch["qubits"].size(), std::stoul(c.qubits));
    EXPECT_EQ(arch["qubits"].back(), c.last_qubit);
    EXPECT_EQ(arch["connectivity"].size(), c.edges);
  }
}

TEST(EmulatorCatalogue, DynamicArchitectureAndMetricsUseTheKeysClientsCompose) {
  EmulatorProcess emulator;
  const json dqa =
      emulator.get("/api/v1/calibration-sets/lumen/default/dynamic-quantum-architecture").json();
  // The alias "default" must resolve to a concrete set ID, which then addresses the metrics below.
  const std::string set = dqa["calibration_set_id"];
  EXPECT_NE(set, "default");
  for (const char *gate : {"prx", "cz", "measure", "cc_prx", "reset_wait", "measure_fidelity"}) {
    EXPECT_TRUE(dqa["gates"].contains(gate)) << gate;
  }
  const json metrics = emulator.get("/api/v1/calibration-sets/lumen/" + set + "/metrics").json();
  EXPECT_EQ(metrics["calibration_set_id"], set);
  // Only valid observations enter the map, so a figure marked invalid counts as missing in the key
  // checks that follow. The flag makes sure the document really holds some invalid ones.
  std::map<std::string, double> valid;
  bool has_invalid = false;
  for (const auto &o : metrics["observations"]) {
    if (o["invalid"].get<bool>()) {
      has_invalid = true;
    } else {
      valid[o["dut_field"]] = o["value"];
    }
  }
  EXPECT_TRUE(has_invalid);
  // The default implementation's name is part of the metric keys, so it is read from the
  // architecture and not written into the test.
  const auto impl = [&](const char *gate) {
    return dqa["gates"][gate]["default_implementation"].get<std::string>();
  };
  // The loci belong to an implementation, not to the gate, hence the lookup through the default
  // one.
  const auto loci = [&](const char *gate) {
    return dqa["gates"][gate]["implementations"][impl(gate)]["loci"];
  };
  // Builds the keys from the architecture and looks them up in the metrics, the way a client joins
  // the two documents. count() is used because operator[] would create the key it looks for.
  for (const auto &locus : loci("prx")) {
    const std::string q = locus[0];
    EXPECT_EQ(valid.count("characterization.model." + q + ".t1_time"), 1U) << q;
    EXPECT_EQ(valid.count("characterization.model." + q + ".t2_time"), 1U) << q;
    EXPECT_EQ(valid.count("metrics.rb.prx." + impl("prx") + "." + q + ".fidelity:par=d2"), 1U);
  }
  for (const auto &locus : loci("measure")) {
    EXPECT_EQ(valid.count("metrics.ssro.measure." + impl("measure") + "." +
                          locus[0].get<std::string>() + ".fidelity"),
              1U);
  }
  // Twelve is the edge count of the nine-qubit grid. The check also keeps the loop below from
  // passing over an empty list.
  ASSERT_EQ(loci("cz").size(), 12U);
  // The two qubit names are joined by a double underscore in the order the locus gives them;
  // swapping them would form another key.
  for (const auto &locus : loci("cz")) {
    EXPECT_EQ(valid.count("metrics.irb.cz." + impl("cz") + "." + locus[0].get<std::string>() +
                          "__" + locus[1].get<std::string>() + ".fidelity:par=d2"),
              1U);
  }
  // The bounds fit a time of 10 to 100 microseconds written in seconds; the same time written in
  // microseconds would be far above them.
  const double t1 = valid.at("characterization.model.A1.t1_time");
  EXPECT_GT(t1, 1e-5);
  EXPECT_LT(t1, 1e-4);
  expect_envelope(
      emulator.get("/api/v1/calibration-sets/lumen/no-such-set/dynamic-quantum-architecture"), 404,
      "calibration_set_not_found");
}

TEST(EmulatorCircuits, BellCircuitGivesOnlyCorrelatedOutcomes) {
  // The fixed seed makes the drawn shots repeatable, and a step of 0 ms lets the job be ready at
  // the first poll.
  EmulatorProcess emulator({"--step-ms", "0", "--seed", "7"});
  const std::string id = submit(emulator, job_document(bell_circuit(), 2000));
  EXPECT_EQ(emulator.get("/api/v1/jobs/" + id).json()["status"], "ready");
  const json counts =
      emulator.get("/api/v1/jobs/" + id + "/artifacts/measurement_counts").json()[0]["counts"];
  // Exactly two outcomes are allowed, so even a single 01 or 10 among the 2000 shots fails here.
  ASSERT_EQ(counts.size(), 2U) << counts.dump();
  EXPECT_EQ(counts["00"].get<int>() + counts["11"].get<int>(), 2000);
  // An even split is 1000 each with a standard deviation of about 22, so 850 lies more than six
  // deviations away.
  EXPECT_GT(counts["00"].get<int>(), 850);
  EXPECT_GT(counts["11"].get<int>(), 850);

  // The per-shot artifact and the counts tell the same story, key by key.
  const json shots = emulator.get("/api/v1/jobs/" + id + "/artifacts/measurements").json();
  ASSERT_EQ(shots.size(), 1U);
  ASSERT_EQ(shots[0]["m0"].size(), 2000U);
  // Since m0 and m1 are equal in each shot, the ones under m0 alone must add up to the count of
  // "11".
  int ones = 0;
  for (std::size_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(shots[0]["m0"][i], shots[0]["m1"][i]);
    // A shot's entry is itself a list with one value per measured qubit under that key, which is
    // why the bit is read with a further [0].
    ASSERT_EQ(shots[0]["m0"][i].size(), 1U);
    ones += shots[0]["m0"][i][0].get<int>();
  }
  EXPECT_EQ(ones, counts["11"].get<int>());
}

TEST(EmulatorCircuits, DeterministicCircuitsAndTheBitOrderOfKeys) {
  struct Case {
    const char *what;
    json instructions;
    const char *bits; // every shot; keys in byte order, first key leftmost
  };
  // In the controlled-flip case A1 is already 1, so A2 flips as well and gives "11". In the
  // key-order case the flipped A2 is stored under "a" and the idle A1 under "b"; byte order gives
  // "10", where instruction order would give "01". In the last case only A2, the middle qubit,
  // stays 0.
  const Case cases[] = {
      {"a half turn flips", {prx("A1", 0.5, 0.0), measure({"A1"}, "m0")}, "1"},
      {"two half turns cancel",
       {prx("A1", 0.5, 0.0), prx("A1", 0.5, 0.0), measure({"A1"}, "m0")},
       "0"},
      {"cz between y rotations makes a controlled flip",
       {prx("A1", 0.5, 0.0), prx("A2", 0.25, 0.75), cz("A1", "A2"), prx("A2", 0.25, 0.25),
        measure({"A1", "A2"}, "c")},
       "11"},
      {"keys in byte order, not instruction order",
       {prx("A2", 0.5, 0.0), measure({"A1"}, "b"), measure({"A2"}, "a")},
       "10"},
      {"a multi-qubit measure gets padded per-qubit keys",
       {prx("A1", 0.5, 0.0), prx("A3", 0.5, 0.0), measure({"A1", "A2", "A3"}, "r")},
       "101"},
  };
  EmulatorProcess emulator({"--step-ms", "0"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id =
        submit(emulator, job_document({{"name", "t"}, {"instructions", c.instructions}}, 20));
    const json counts =
        emulator.get("/api/v1/jobs/" + id + "/artifacts/measurement_counts").json()[0]["counts"];
    // Comparing the whole object requires all 20 shots in one outcome, so any noise in the
    // simulation would show.
    EXPECT_EQ(counts, json({{c.bits, 20}}));
  }
  // A single shot keeps the per-shot document small enough to compare in full: one list per key,
  // holding one shot with one bit.
  const std::string id = submit(
      emulator,
      job_document({{"name", "t"}, {"instructions", {measure({"A1", "A2", "A3"}, "r")}}}, 1));
  const json keys = emulator.get("/api/v1/jobs/" + id + "/artifacts/measurements").json()[0];
  EXPECT_EQ(keys, json::parse(R"({"r_0": [[0]], "r_1": [[0]], "r_2": [[0]]})"));
}

TEST(EmulatorCircuits, QubitMappingTranslatesLogicalNames) {
  EmulatorProcess emulator({"--step-ms", "0"});
  json document = job_document(
      {{"name", "x"}, {"instructions", {prx("q", 0.5, 0.0), measure({"q"}, "m0")}}}, 5);
  // The circuit speaks only of "q", which is no qubit of the computer. The mapping must cover
  // gates and measurements alike, while the result key m0 stays as written.
  document["qubit_mapping"] = json::array({{{"logical_name", "q"}, {"physical_name", "B2"}}});
  const std::string id = submit(emulator, document);
  EXPECT_EQ(
      emulator.get("/api/v1/jobs/" + id + "/artifacts/measurement_counts").json()[0]["counts"],
      json({{"1", 5}}));
}

TEST(EmulatorCircuits, SeveralCircuitsAnswerOneMeasurementsObjectAndOneCountsElementEach) {
  // Deterministic circuits with their own keys and widths, so any reordering shows.
  const json circuits = json::array(
      {{{"name", "flip"}, {"instructions", {prx("A1", 0.5, 0.0), measure({"A1"}, "a")}}},
       {{"name", "idle"}, {"instructions", {measure({"A1", "A2"}, "b")}}},
       {{"name", "two flips"},
        {"instructions",
         {prx("A2", 0.5, 0.0), prx("A3", 0.5, 0.0), measure({"A1"}, "c"),
          measure({"A2", "A3"}, "d")}}}});
  // Single-qubit measurements keep their key; two-qubit ones split into "_0" and "_1". For the
  // third circuit the keys in order are c, d_0 and d_1, with bits 0, 1 and 1, hence "011".
  const std::vector<std::set<std::string>> keys = {{"a"}, {"b_0", "b_1"}, {"c", "d_0", "d_1"}};
  const char *const bits[] = {"1", "00", "011"};
  EmulatorProcess emulator({"--step-ms", "0"});
  // The helper takes one circuit, so its list is replaced by all three afterwards.
  json document = job_document(circuits[0], 7);
  document["circuits"] = circuits;
  const std::string id = submit(emulator, document);

  const json measurements = emulator.get("/api/v1/jobs/" + id + "/artifacts/measurements").json();
  const json counts = emulator.get("/api/v1/jobs/" + id + "/artifacts/measurement_counts").json();
  ASSERT_EQ(measurements.size(), 3U) << measurements.dump();
  ASSERT_EQ(counts.size(), 3U) << counts.dump();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("circuit " + std::to_string(i));
    std::set<std::string> seen;
    std::string shot;
    // The JSON object iterates in key order, which is also the bit order of the counts keys, so
    // the joined string can be compared with them directly.
    for (const auto &[key, entries] : measurements[i].items()) {
      seen.insert(key);
      ASSERT_EQ(entries.size(), 7U);
      // Only the first shot is spelled out here; the counts check below covers all seven.
      shot += std::to_string(entries[0][0].get<int>());
    }
    EXPECT_EQ(seen, keys[i]);
    EXPECT_EQ(shot, bits[i]);
    // The index ties a counts element to its circuit, in the order of submission.
    EXPECT_EQ(counts[i]["circuit_index"], i);
    EXPECT_EQ(counts[i]["counts"], json({{bits[i], 7}}));
  }
}

TEST(EmulatorCircuits, DocumentsItCannotRunFailWithTheErrorEnvelope) {
  struct Case {
    const char *what;
    json circuit;
    const char *code;
  };
  // The entries are well-formed requests whose circuit is wrong in one way. Where the fault does
  // not lie in the measurement itself, a valid one is included, so that the missing-measurement
  // rule cannot be what fails the job.
  const Case cases[] = {
      {"a program given as text", "some QIR text", "unsupported_program"},
      {"no instructions", {{"name", "x"}}, "invalid_circuit"},
      {"unknown gate",
       {{"instructions", {{{"name", "swap"}, {"qubits", {"A1", "A2"}}}, measure({"A1"}, "m")}}},
       "unsupported_gate"},
      {"cz on qubits that are not coupled",
       {{"instructions", {cz("A1", "A3"), measure({"A1"}, "m")}}},
       "invalid_locus"},
      {"unknown qubit", {{"instructions", {measure({"Z9"}, "m")}}}, "invalid_qubit"},
      {"gate after measurement",
       {{"instructions", {measure({"A1"}, "m"), prx("A1", 0.5, 0)}}},
       "invalid_circuit"},
      {"key used twice",
       {{"instructions", {measure({"A1"}, "m"), measure({"A2"}, "m")}}},
       "invalid_circuit"},
      {"prx without angles",
       {{"instructions", {{{"name", "prx"}, {"qubits", {"A1"}}}, measure({"A1"}, "m")}}},
       "invalid_instruction"},
      {"nothing measured", {{"instructions", {prx("A1", 0.5, 0)}}}, "invalid_circuit"},
  };
  EmulatorProcess emulator({"--step-ms", "0"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The request itself is accepted; the error appears on the job once it is polled.
    const std::string id = submit(emulator, job_document(c.circuit, 10));
    const json status = emulator.get("/api/v1/jobs/" + id).json();
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["errors"][0]["error_code"], c.code) << status.dump();
    EXPECT_FALSE(status["messages"][0]["message"].get<std::string>().empty());
    // Asking for the results of a failed job is a conflict with its state, so the answer is 409
    // and not 404.
    expect_envelope(emulator.get("/api/v1/jobs/" + id + "/artifacts/measurements"), 409,
                    "job_failed");
  }
  // Here the circuit is good and just the calibration set is unknown; that too shows up on the job
  // and not as a refused request.
  const std::string id = submit(emulator, job_document(bell_circuit(), 1, "not-a-set"));
  EXPECT_EQ(emulator.get("/api/v1/jobs/" + id).json()["errors"][0]["error_code"],
            "unknown_calibration_set");
}

TEST(EmulatorRequests, MalformedRequestsAreRefusedWithTheEnvelope) {
  EmulatorProcess emulator;
  // From here on, each variant breaks one field of an acceptable document.
  json no_circuits = job_document(bell_circuit(), 1);
  no_circuits.erase("circuits");
  json negative_shots = job_document(bell_circuit(), 1);
  negative_shots["shots"] = -1;
  json bad_mode = job_document(bell_circuit(), 1);
  bad_mode["heralding_mode"] = "sometimes";
  json bad_mapping = job_document(bell_circuit(), 1);
  bad_mapping["qubit_mapping"] = json::array({{{"logical_name", 1}}});
  // Unlike circuits that cannot run, these requests are refused at submission with 400. The list
  // goes from text that is not JSON, through JSON that is not an object, to single bad fields.
  // 100001 is one more than the 100000 shots another test here submits successfully.
  const std::pair<std::string, const char *> bodies[] = {
      {"{not json", "invalid_json"},
      {"[1, 2]", "invalid_request"},
      {no_circuits.dump(), "invalid_request"},
      {negative_shots.dump(), "invalid_shots"},
      {job_document(bell_circuit(), 100001).dump(), "invalid_shots"},
      {bad_mode.dump(), "invalid_option"},
      {bad_mapping.dump(), "invalid_qubit_mapping"},
  };
  for (const auto &[body, code] : bodies) {
    SCOPED_TRACE(body);
    expect_envelope(emulator.post("/api/v1/jobs/lumen/circuit", body), 400, code);
  }
  // The body is valid here, so the unknown computer alone decides the answer.
  expect_envelope(
      emulator.post("/api/v1/jobs/nope/circuit", job_document(bell_circuit(), 1).dump()), 404,
      "quantum_computer_not_found");
  expect_envelope(emulator.get("/api/v1/jobs/no-such-job"), 404, "job_not_found");
  // With an empty job ID the path matches no route, which gives the general "not_found" instead of
  // "job_not_found".
  expect_envelope(emulator.get("/api/v1/jobs//artifacts/measurements"), 404, "not_found");
  // The calibration and control paths report bad requests in the same format as the job interface.
  expect_envelope(emulator.post("/vetra/api/v4/calibration/runs", "not json"), 400, "invalid_json");
  expect_envelope(emulator.post("/_emulator/faults", R"({"burst_429": "many"})"), 400,
                  "invalid_request");
}

TEST(EmulatorJobs, TimelinePassesNativeStatesAndCancelStopsIt) {
  // Status polls, not the clock, move jobs forward, so the sequence does not depend on the speed
  // of the machine.
  EmulatorProcess emulator({"--advance-per-poll"});
  // Posted directly because the queue position is part of the answer, and submit() returns only
  // the ID.
  const HttpAnswer submitted =
      emulator.post("/api/v1/jobs/lumen/circuit", job_document(bell_circuit(), 10).dump());
  const std::string id = submitted.json()["id"];
  EXPECT_EQ(submitted.json()["queue_position"], 1);
  std::vector<std::string> seen;
  // Six states and seven polls: the repeated "ready" shows that the final state holds.
  for (int i = 0; i < 7; ++i) {
    seen.push_back(emulator.get("/api/v1/jobs/" + id).json()["status"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"received", "queued", "compilation_started",
                                            "execution_started", "post_processing_started", "ready",
                                            "ready"}));
  // A finished job can no longer be cancelled.
  expect_envelope(emulator.post("/api/v1/jobs/" + id + "/cancel", ""), 409, "already_finished");

  const std::string second =
      emulator.post("/api/v1/jobs/lumen/circuit", job_document(bell_circuit(), 10).dump())
          .json()["id"];
  // One poll leaves the second job at its first state, which makes both the early result request
  // and the cancellation meaningful.
  EXPECT_EQ(emulator.get("/api/v1/jobs/" + second).json()["status"], "received");
  expect_envelope(emulator.get("/api/v1/jobs/" + second + "/artifacts/measurement_counts"), 409,
                  "job_not_ready");
  EXPECT_EQ(emulator.post("/api/v1/jobs/" + second + "/cancel", "").status, 200);
  EXPECT_EQ(emulator.get("/api/v1/jobs/" + second).json()["status"], "cancelled");
  // Cancelling again is accepted, unlike cancelling a job that finished by itself.
  EXPECT_EQ(emulator.post("/api/v1/jobs/" + second + "/cancel", "").status, 200);
}

TEST(EmulatorCalibration, RunProducesANewSetWithOtherFiguresAndOneLocusFewer) {
  EmulatorProcess emulator({"--step-ms", "0"});
  const std::string dqa_path =
      "/api/v1/calibration-sets/lumen/default/dynamic-quantum-architecture";
  // Must be read before the run: the path goes through "default", which points to the new set
  // afterwards.
  const json before = emulator.get(dqa_path).json();
  EXPECT_EQ(emulator.get("/vetra/health").status, 200);

  const HttpAnswer run =
      emulator.post("/vetra/api/v4/calibration/runs", R"({"quantum_computer": "lumen"})");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string run_id = run.json()["id"];
  const json status = emulator.get("/vetra/api/v4/calibration/runs/" + run_id + "/status").json();
  // With a step of 0 ms the run has finished by the first status request.
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["result"]["success"], true);
  const std::string new_set = status["result"]["calibration_set_id"];
  EXPECT_NE(new_set, before["calibration_set_id"]);

  const json after = emulator.get(dqa_path).json();
  // The same default path now leads to the new set, with no further call to activate it.
  EXPECT_EQ(after["calibration_set_id"], new_set);
  EXPECT_EQ(after["gates"]["cz"]["implementations"]["adiabatic"]["loci"].size(),
            before["gates"]["cz"]["implementations"]["adiabatic"]["loci"].size() - 1);
  // Gives the valid T1 time of A1 in a set, or 0.0 if there is none. Two missing values would be
  // equal and so fail the comparison below.
  const auto t1 = [&](const std::string &set) {
    const json metrics = emulator.get("/api/v1/calibration-sets/lumen/" + set + "/metrics").json();
    for (const auto &o : metrics["observations"]) {
      if (o["dut_field"] == "characterization.model.A1.t1_time" && !o["invalid"].get<bool>()) {
        return o["value"].get<double>();
      }
    }
    return 0.0;
  };
  EXPECT_NE(t1(new_set), t1(before["calibration_set_id"]));
  // The old set stays readable under its ID.
  EXPECT_EQ(emulator
                .get("/api/v1/calibration-sets/lumen/" +
                     before["calibration_set_id"].get<std::string>() +
                     "/dynamic-quantum-architecture")
                .status,
            200);

  // The simulated failure is still accepted as a run with its own ID; only its status tells that
  // it failed.
  const std::string failing =
      emulator.post("/vetra/api/v4/calibration/runs", R"({"simulate_failure": true})").json()["id"];
  const json failed = emulator.get("/vetra/api/v4/calibration/runs/" + failing + "/status").json();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["result"]["success"], false);
  // An unknown computer is refused at once and creates no run.
  expect_envelope(emulator.post("/vetra/api/v4/calibration/runs", R"({"quantum_computer": "x"})"),
                  404, "quantum_computer_not_found");
}

TEST(EmulatorCalibration, AbortAndTheOffSwitch) {
  // Steps of 60 seconds keep the run unfinished, so the abort meets one that is still going.
  EmulatorProcess emulator({"--step-ms", "60000"});
  const std::string run = emulator.post("/vetra/api/v4/calibration/runs", "{}").json()["id"];
  EXPECT_EQ(emulator.post("/vetra/api/v4/calibration/runs/" + run + "/abort", "").status, 200);
  EXPECT_EQ(emulator.get("/vetra/api/v4/calibration/runs/" + run + "/status").json()["status"],
            "aborted");

  // Switched off, the service answers its health path with 503 while its run paths disappear with
  // 404, including the run created above.
  emulator.control("/_emulator/calibration-service", {{"enabled", false}});
  expect_envelope(emulator.get("/vetra/health"), 503, "service_unavailable");
  expect_envelope(emulator.post("/vetra/api/v4/calibration/runs", "{}"), 404, "not_found");
  expect_envelope(emulator.get("/vetra/api/v4/calibration/runs/" + run + "/status"), 404,
                  "not_found");

  // The command-line option gives the same state from the start.
  EmulatorProcess switched_off({"--no-calibration"});
  EXPECT_EQ(switched_off.get("/vetra/health").status, 503);
}

TEST(EmulatorAccess, BearerTokenIsRequiredWhenConfigured) {
  EmulatorProcess emulator({"--token", "open-sesame"});
  expect_envelope(emulator.get("/api/v1/quantum-computers"), 401, "unauthorized");
  expect_envelope(emulator.get("/api/v1/quantum-computers", "Bearer nope"), 401, "unauthorized");
  // The bare token without the "Bearer" scheme is not enough, and the calibration service asks for
  // it as well.
  expect_envelope(emulator.get("/vetra/health", "open-sesame"), 401, "unauthorized");
  EXPECT_EQ(emulator.get("/api/v1/quantum-computers", "Bearer open-sesame").status, 200);
  // The control paths need no token, so control() and inspect(), which send none, also work on a
  // protected emulator.
  EXPECT_EQ(emulator.get("/_emulator/state").status, 200);
}

TEST(EmulatorFaults, SwitchesAnswerTheNextRequestsThenRecover) {
  // The count is used up by requests: two are refused and the third gets through.
  EmulatorProcess emulator({"--fault-429", "2"});
  expect_envelope(emulator.get("/api/v1/quantum-computers"), 429, "rate_limited");
  expect_envelope(emulator.get("/api/v1/quantum-computers"), 429, "rate_limited");
  EXPECT_EQ(emulator.get("/api/v1/quantum-computers").status, 200);

  // A request outside the path filter neither fails nor uses up the fault, so the single 502 is
  // still waiting for the health request.
  emulator.control("/_emulator/faults",
                   {{"fail_5xx", 1}, {"status_5xx", 502}, {"path", "/vetra/"}});
  EXPECT_EQ(emulator.get("/api/v1/quantum-computers").status, 200) << "other paths unaffected";
  expect_envelope(emulator.get("/vetra/health"), 502, "server_error");
  EXPECT_EQ(emulator.get("/vetra/health").status, 200);

  // The empty path lifts the "/vetra/" filter set above, letting the drop hit the catalogue
  // request.
  emulator.control("/_emulator/faults", {{"drop", 1}, {"path", ""}});
  // Status 0 is what to_answer() gives when no response arrived.
  EXPECT_EQ(emulator.get("/api/v1/quantum-computers").status, 0) << "connection dropped";
  EXPECT_EQ(emulator.get("/api/v1/quantum-computers").status, 200);

  const json log = emulator.inspect("/_emulator/requests");
  // Log entries carry a "fault" field only if one was injected, so the tally must match the four
  // faults set here exactly.
  std::map<std::string, int> faults;
  for (const auto &entry : log) {
    if (entry.contains("fault")) {
      ++faults[entry["fault"].get<std::string>()];
    }
  }
  EXPECT_EQ(faults, (std::map<std::string, int>{{"429", 2}, {"502", 1}, {"drop", 1}}));
}

TEST(EmulatorFaults, TruncatedAnswersAndLongErrorBodies) {
  EmulatorProcess emulator;
  const std::string path = "/api/v1/quantum-computers";
  const std::string whole = emulator.get(path).body;
  emulator.control("/_emulator/faults", {{"truncate", 1}, {"path", path}});
  const HttpAnswer cut = emulator.get(path);
  EXPECT_EQ(cut.status, 200);
  // Half is rounded down: a body of 301 bytes would be cut to 150. The status stays 200, so the
  // client can notice the damage only in the body.
  EXPECT_EQ(cut.body, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(emulator.get(path).body, whole);

  // No status is given, and 503 is the default. The body is a repeated plain sentence and not the
  // error envelope, so it is checked by length and beginning.
  emulator.control("/_emulator/faults", {{"fail_5xx", 1}, {"error_body_bytes", 5000}});
  const HttpAnswer long_error = emulator.get(path);
  EXPECT_EQ(long_error.status, 503);
  EXPECT_EQ(long_error.body.size(), 5000U);
  EXPECT_EQ(long_error.body.rfind("Injected server fault. Injected", 0), 0U);
  EXPECT_EQ(emulator.get(path).status, 200);
}

TEST(EmulatorFaults, RandomFaultsFailGetsInThreeTransientKindsReproducibly) {
  // About half of the affected requests fail, and the fixed seed makes it the same ones in each
  // run.
  EmulatorProcess emulator({"--step-ms", "0", "--fault-rate", "0.5", "--fault-seed", "11"});
  const std::string small = "/api/v1/quantum-computers";
  // A kept document, compressed when the client accepts it.
  const std::string large = "/api/v1/calibration-sets/lumen/default/metrics";
  const std::string post_path = "/api/v1/jobs/lumen/circuit";
  const std::string post_body = job_document(bell_circuit(), 10).dump();
  // One GET per request on a fresh connection, so libcurl's own retry of a reused connection
  // that died cannot hide a close.
  const auto sweep = [&]() {
    std::vector<std::string> kinds;
    for (int i = 0; i < 60; ++i) {
      // Even turns fetch the small document as plain text, odd turns the large one compressed, so
      // faults hit both kinds of answer.
      const bool compressed = i % 2 == 1;
      const CurlAnswer answer = curl_get(emulator.base_url() + (compressed ? large : small),
                                         compressed ? "gzip, br" : nullptr);
      // libcurl reports a connection closed without a single byte as "got nothing", or as a
      // receive error if it was reset.
      if (answer.code == CURLE_GOT_NOTHING || answer.code == CURLE_RECV_ERROR) {
        kinds.push_back("close");
      } else if (answer.code == CURLE_PARTIAL_FILE) {
        // A partial file means the announced length was longer than the bytes that arrived.
        kinds.push_back("cut");
      } else if (answer.code == CURLE_OK && answer.status == 503) {
        EXPECT_EQ(json::parse(answer.body)["errors"][0]["error_code"], "server_error");
        // The delay becomes part of the name, so a 503 with "Retry-After: 1" is recorded as "503
        // after 1" and kept apart from a plain 503.
        kinds.push_back(answer.headers.count("retry-after") == 0
                            ? "503"
                            : "503 after " + answer.headers.at("retry-after"));
      } else {
        EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
        EXPECT_EQ(answer.status, 200);
        // An answer counted as unharmed must also parse, so a cut that libcurl did not report
        // would show here.
        EXPECT_NO_THROW(json::parse(answer.body));
        kinds.push_back("none");
      }
      // POSTs and control paths are never faulted, and draw nothing from the random stream.
      EXPECT_EQ(emulator.post(post_path, post_body).status, 200);
      EXPECT_EQ(emulator.get("/_emulator/state").status, 200);
    }
    return kinds;
  };
  const std::vector<std::string> first = sweep();
  std::map<std::string, int> tally;
  for (const auto &kind : first) {
    ++tally[kind];
  }
  // The five are close, cut, 503 without a delay, 503 with one, and none. The size is checked
  // before the lookups below because tally["none"] would add a missing entry.
  EXPECT_EQ(tally.size(), 5U) << "every kind, and 503s with and without Retry-After";
  EXPECT_EQ(tally.count("503 after 1"), 1U);
  // Half of 60 is 30; from 19 to 41 unharmed answers are accepted, about three standard deviations
  // on either side.
  EXPECT_GT(tally["none"], 18);
  EXPECT_LT(tally["none"], 42);

  // The request log marks each fault of the GETs, in order.
  std::vector<std::string> logged;
  for (const auto &entry : emulator.inspect("/_emulator/requests")) {
    // The state requests are GETs too but are never faulted, so they are left out to line the log
    // up with the sweep.
    if (entry["method"] == "GET" && entry["path"] != "/_emulator/state") {
      logged.push_back(entry.value("fault", "none"));
    }
  }
  std::vector<std::string> expected;
  for (const auto &kind : first) {
    // The log does not record the delay, so both forms of 503 are reduced to the same word.
    expected.push_back(kind.rfind("503", 0) == 0 ? "503" : kind);
  }
  EXPECT_EQ(logged, expected);

  // A seed set at run time restarts the same draws; a rate of 0 ends the faults.
  const json settings = emulator.control("/_emulator/faults", {{"fault_seed", 11}});
  EXPECT_EQ(settings["fault_rate"], 0.5);
  EXPECT_EQ(sweep(), first);
  emulator.control("/_emulator/faults", {{"fault_rate", 0}});
  // At the old rate, ten unharmed answers in a row would be a chance of 1 in 1024.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(curl_get(emulator.base_url() + small).status, 200);
  }
  // Covers a rate above 1, one below 0 and one given as text, then a negative and a fractional
  // seed.
  for (const json &bad :
       {json{{"fault_rate", 1.5}}, json{{"fault_rate", -0.1}}, json{{"fault_rate", "0.2"}},
        json{{"fault_seed", -1}}, json{{"fault_seed", 1.5}}}) {
    expect_envelope(emulator.post("/_emulator/faults", bad.dump()), 400, "invalid_request");
  }
}

TEST(EmulatorFaults, RefusedPostLeavesAKeptAliveConnectionUsable) {
  // A client retrying a 429 reuses its connection: the refused body must not linger on it.
  EmulatorProcess emulator({"--step-ms", "0", "--fault-429", "1"});
  httplib::Client client(emulator.base_url());
  // Without this, httplib would close the connection after the first request and the test would
  // prove nothing.
  client.set_keep_alive(true);
  const std::string body = job_document(bell_circuit(), 10).dump();
  const auto refused = client.Post("/api/v1/jobs/lumen/circuit", body, "application/json");
  // Must hold before the result is dereferenced, as a failed request has no response behind it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // If the server had left the refused body unread, those bytes would be taken as the start of
  // this request.
  const auto accepted = client.Post("/api/v1/jobs/lumen/circuit", body, "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
}

TEST(EmulatorCompression, EveryEncodingDecodesToTheSameDocument) {
  EmulatorProcess emulator({"--step-ms", "0"});
  const std::string id = submit(emulator, job_document(bell_circuit(), 2000));
  // The last path is made a std::string explicitly because all elements of a braced list in a
  // range-for must have the same type.
  for (const std::string &path : {"/api/v1/jobs/" + id + "/artifacts/measurements",
                                  "/api/v1/jobs/" + id + "/artifacts/measurement_counts",
                                  std::string("/api/v1/calibration-sets/lumen/default/metrics")}) {
    SCOPED_TRACE(path);
    // The uncompressed answer is the reference for all encodings of the same path.
    const CurlAnswer plain = curl_get(emulator.base_url() + path);
    ASSERT_EQ(plain.code, CURLE_OK);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0U);
    EXPECT_EQ(plain.header("content-length"), std::to_string(plain.body.size()));
    // Pairs what the client accepts with what the server must choose: brotli wins when both are
    // offered, a quality of 0 rules it out, and for deflate the answer stays plain. libcurl needs
    // brotli and zlib support for the decoding.
    const std::pair<const char *, const char *> cases[] = {{"gzip", "gzip"},
                                                           {"br", "br"},
                                                           {"gzip, br", "br"},
                                                           {"br;q=0, gzip", "gzip"},
                                                           {"deflate", nullptr}};
    for (const auto &[accepted, encoding] : cases) {
      SCOPED_TRACE(accepted);
      const CurlAnswer answer = curl_get(emulator.base_url() + path, accepted);
      ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
      // libcurl has already decoded the body, so the bytes must equal the plain answer whatever
      // the encoding was.
      EXPECT_EQ(answer.body, plain.body);
      if (encoding == nullptr) {
        EXPECT_EQ(answer.headers.count("content-encoding"), 0U);
        continue;
      }
      EXPECT_EQ(answer.header("content-encoding"), encoding);
      // Sent with its length, not chunked: the compressed copy was made before.
      EXPECT_EQ(answer.headers.count("transfer-encoding"), 0U);
      // The announced length is the compressed size. Documents of 10000 bytes or less are exempt,
      // since short texts may not shrink to a quarter.
      if (plain.body.size() > 10000) {
        EXPECT_LT(std::stoul(answer.header("content-length")), plain.body.size() / 4);
      }
    }
  }

  // Nothing is compressed without compression, refusals included; lengths are announced.
  EmulatorProcess uncompressed({"--step-ms", "0", "--no-compression"});
  const std::string job = submit(uncompressed, job_document(bell_circuit(), 2000));
  // A null code marks a successful answer; for the others the error body is checked as well.
  const std::pair<std::string, const char *> paths[] = {
      {"/api/v1/jobs/" + job + "/artifacts/measurements", nullptr},
      {"/api/v1/quantum-computers", nullptr},
      {"/api/v1/jobs/no-such-job", "job_not_found"}, // the route's refusal, kept as it is
      {"/api/v1/no/such/path", "not_found"}};
  for (const auto &[path, error_code] : paths) {
    SCOPED_TRACE(path);
    const CurlAnswer answer = curl_get(uncompressed.base_url() + path, "gzip, br");
    ASSERT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.headers.count("content-encoding"), 0U);
    EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
    if (error_code != nullptr) {
      EXPECT_EQ(json::parse(answer.body)["errors"][0]["error_code"], error_code) << answer.body;
    }
  }
}

TEST(EmulatorCompression, ALargeAnswerIsCompressedQuickly) {
  // 100,000 shots of ten keys: a 4 MB measurements document.
  EmulatorProcess emulator({"--step-ms", "0", "--qubits", "16"});
  json instructions = json::array();
  for (const char *q : {"A1", "A2", "A3", "A4", "B1", "B2", "B3", "B4", "C1", "C2"}) {
    // A quarter turn makes each bit an even draw, so the document is not one repeated value that
    // would compress trivially.
    instructions.push_back(prx(q, 0.25, 0.25));
    instructions.push_back(measure({q}, std::string("m") + q));
  }
  const std::string id =
      submit(emulator, job_document({{"name", "wide"}, {"instructions", instructions}}, 100000));
  const std::string url = emulator.base_url() + "/api/v1/jobs/" + id + "/artifacts/measurements";
  const CurlAnswer plain = curl_get(url);
  ASSERT_EQ(plain.code, CURLE_OK);
  // One shot of one key is "[0]," or "[1],", four bytes; 100,000 shots times ten keys come to just
  // over 4,000,000 bytes.
  ASSERT_GT(plain.body.size(), 4000000U);
  for (const char *encoding : {"br", "gzip"}) {
    SCOPED_TRACE(encoding);
    // The time covers the whole request, including transfer and decoding, but not the circuit run,
    // whose result was already fetched above.
    const auto start = std::chrono::steady_clock::now();
    const CurlAnswer answer = curl_get(url, encoding);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.header("content-encoding"), encoding);
    EXPECT_EQ(answer.body, plain.body);
    // The slowest brotli level takes about ten seconds on this document.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
}

TEST(EmulatorCommandLine, HelpAndBadOptions) {
  const auto run = [](const std::string &arguments, std::string &output) {
    // Standard error is merged into the pipe so that messages about bad options can be searched
    // too.
    const std::string command = std::string(ORVIK_EMULATOR_PATH) + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    output.clear();
    // Reads to the end of the output before closing, so the program is not cut off while it still
    // prints.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      output += buffer;
    }
    // pclose returns a wait status; the macro takes the exit code out of it.
    return WEXITSTATUS(::pclose(pipe));
  };
  std::string output;
  EXPECT_EQ(run("--help", output), 0);
  EXPECT_NE(output.find("--fault-429"), std::string::npos);
  // A bad value and an unknown option both end with exit code 2 and do not start a server.
  EXPECT_EQ(run("--qubits 0", output), 2);
  EXPECT_EQ(run("--topology hexagon", output), 2);
  EXPECT_EQ(run("--frobnicate", output), 2);
  // The message must name the option it rejected.
  EXPECT_NE(output.find("--frobnicate"), std::string::npos);
  // "0.1.2" begins like a valid number, so the option must be parsed to its end and not just as
  // far as it makes sense.
  for (const char *bad : {"--fault-rate 1.5", "--fault-rate abc", "--fault-rate 0.1.2",
                          "--fault-rate -0.1", "--fault-seed x"}) {
    EXPECT_EQ(run(bad, output), 2) << bad;
  }
}

} // namespace
} // namespace orvik::e2e
