/*
 * Fills a FakeDevice with JSON documents that agree with each other and routes them on either an
 * in-process FakeService or a real LoopbackServer. Both ways build their paths from the same
 * helpers, so a test sees the same device through either. The documents are turned into text at
 * the moment of routing, and the paths come from the current alias and calibration set ID, so
 * edits belong before script() or serve().
 */
#include "support/fake_device.hpp"

#include "orvik/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"

namespace orvik::testing {

using nlohmann::json;

FakeDevice small_device() {
  FakeDevice device;
  device.quantum_computers = {
      {"quantum_computers",
       json::array({{{"id", device.id}, {"alias", device.alias}, {"status", "online"}},
                    {{"id", "0f1e2d3c-0000-4000-8000-000000000001"}, {"alias", "other"}}})}};
  // Raw text: braced lists of two strings would turn into object members.
  device.static_architecture = json::parse(R"([{
      "qubits": ["Q1", "Q2", "Q3", "Q4"],
      "connectivity": [["Q1", "Q2"], ["Q2", "Q3"], ["Q3", "Q4"]]}])");
  // The loci are not uniform: "square" covers Q1 alone, and the middle cz locus is ("Q3", "Q2")
  // although the connectivity lists that pair as ("Q2", "Q3"). The cz metric keys below follow the
  // order of the loci.
  device.dynamic_architecture = json::parse(R"({
      "gates": {
        "prx": {"default_implementation": "gaussian", "implementations": {
          "gaussian": {"loci": [["Q1"], ["Q2"], ["Q3"], ["Q4"]]},
          "square": {"loci": [["Q1"]]}}},
        "cz": {"default_implementation": "flux", "implementations": {
          "flux": {"loci": [["Q1", "Q2"], ["Q3", "Q2"], ["Q3", "Q4"]]}}},
        "measure": {"default_implementation": "readout", "implementations": {
          "readout": {"loci": [["Q1"], ["Q2"], ["Q3"], ["Q4"]]}}},
        "prx_12": {"default_implementation": "gaussian", "implementations": {
          "gaussian": {"loci": [["Q1"]]}}},
        "cc_prx": {"default_implementation": "conditional", "implementations": {
          "conditional": {"loci": [["Q1"], ["Q2"]]}}}}})");
  // The ID is copied into this document and into the metrics, so a test that changes
  // `calibration_set_id` later has to change both documents too.
  device.dynamic_architecture["calibration_set_id"] = device.calibration_set_id;
  json observations = json::array();
  const char *qubits[] = {"Q1", "Q2", "Q3", "Q4"};
  for (int i = 0; i < 4; ++i) {
    const std::string q = qubits[i];
    // Each qubit gets its own figures, so a mix-up between qubits shows. For i = 2, Q3 has T1
    // 4.2e-5, T2 2.2e-5, readout fidelity 0.97 and prx fidelity 0.997.
    observations.push_back(
        observation("characterization.model." + q + ".t1_time", 4.0e-5 + i * 1e-6));
    observations.push_back(
        observation("characterization.model." + q + ".t2_time", 2.0e-5 + i * 1e-6));
    observations.push_back(
        observation("metrics.ssro.measure.readout." + q + ".fidelity", 0.95 + i * 0.01));
    observations.push_back(
        observation("metrics.rb.prx.gaussian." + q + ".fidelity:par=d2", 0.999 - i * 0.001));
  }
  observations.push_back(observation("metrics.irb.cz.flux.Q1__Q2.fidelity:par=d2", 0.991));
  observations.push_back(observation("metrics.irb.cz.flux.Q3__Q2.fidelity:par=d2", 0.982));
  // No figure for (Q3, Q4).
  device.metrics = {{"observations", observations},
                    {"calibration_set_id", device.calibration_set_id}};
  return device;
}

void FakeDevice::script(FakeService &service) const {
  service.on_get(quantum_computers_path, Reply{200, quantum_computers.dump()});
  service.on_get(static_architecture_path(), Reply{200, static_architecture.dump()});
  service.on_get(dynamic_architecture_path("default"), Reply{200, dynamic_architecture.dump()});
  // The same document answers for "default" and for the ID it names, so a client may follow the ID
  // and find the same gates.
  service.on_get(dynamic_architecture_path(calibration_set_id),
                 Reply{200, dynamic_architecture.dump()});
  service.on_get(metrics_path(calibration_set_id), Reply{200, metrics.dump()});
  service.on_get(health_path, health);
}

namespace {
ServerReply served(int status, std::string body) {
  ServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

} // namespace

void FakeDevice::serve(LoopbackServer &server) const {
  server.on("GET", quantum_computers_path, served(200, quantum_computers.dump()));
  server.on("GET", static_architecture_path(), served(200, static_architecture.dump()));
  server.on("GET", dynamic_architecture_path("default"), served(200, dynamic_architecture.dump()));
  server.on("GET", dynamic_architecture_path(calibration_set_id),
            served(200, dynamic_architecture.dump()));
  server.on("GET", metrics_path(calibration_set_id), served(200, metrics.dump()));
  server.on("GET", health_path, served(static_cast<int>(health.status), health.body));
}

std::string FakeDevice::static_architecture_path() const {
  // Paths carry no leading slash, so they can be appended to a base URL that ends in one;
  // LoopbackServer::on adds the slash for its route keys.
  return "api/v1/quantum-computers/" + alias + "/artifacts/static-quantum-architectures";
}

std::string FakeDevice::dynamic_architecture_path(const std::string &calibration_set) const {
  // With the alias "testbed" and the set "default" this gives
  // api/v1/calibration-sets/testbed/default/dynamic-quantum-architecture.
  return "api/v1/calibration-sets/" + alias + "/" + calibration_set +
         "/dynamic-quantum-architecture";
}

std::string FakeDevice::metrics_path(const std::string &calibration_set) const {
  return "api/v1/calibration-sets/" + alias + "/" + calibration_set + "/metrics";
}

json observation(const std::string &key, double value, bool invalid) {
  // Every entry is a pair that starts with a string, so the list becomes a JSON object. The unit
  // is "s" for fidelities as well.
  return {{"dut_field", key}, {"value", value}, {"invalid", invalid}, {"unit", "s"}};
}

int initialise(ORVIK_QDMI_Device_Session session, const FakeService &service) {
  // A QDMI device session takes its parameters before it is initialised, so the base URL goes in
  // first.
  set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, service.base_url());
  return ORVIK_QDMI_device_session_init_with_http_client(session, service.make_client());
}

} // namespace orvik::testing
