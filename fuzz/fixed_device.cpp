/*
 * Builds the canned status 200 replies that bring a session up on a three-qubit device. The queue
 * hands them out by position without looking at the URL, so their order has to follow the order of
 * the session's requests.
 */
#include "fixed_device.hpp"

namespace orvik::fuzz {
namespace {

Answer ok(const char *body) {
  Answer answer;
  answer.status = 200;
  answer.body = body;
  return answer;
}

} // namespace

std::vector<Answer> fixed_device_answers() {
  // The documents refer to each other and must change together: both calibration documents carry
  // the same set id, the loci and metrics use the qubit names of the architecture, and the
  // calibration target's default program names the alias testbed.
  return {
      ok(R"({"quantum_computers":[{"id":"3c5e8a20-7b1d-4f96-a0e2-5d4c3b2a1f09","alias":"testbed"}]})"),
      ok(R"([{"qubits":["QB1","QB2","QB3"],"connectivity":[["QB1","QB2"],["QB2","QB3"]]}])"),
      ok(R"({"calibration_set_id":"9a7b5c3d-1e2f-4a6b-8c0d-e1f2a3b4c5d6","gates":{)"
         R"("prx":{"default_implementation":"drag","implementations":{"drag":{"loci":[["QB1"],["QB2"],["QB3"]]}}},)"
         R"("cz":{"default_implementation":"tgss","implementations":{"tgss":{"loci":[["QB1","QB2"],["QB2","QB3"]]}}},)"
         R"("measure":{"default_implementation":"constant","implementations":{"constant":{"loci":[["QB1"],["QB2"],["QB3"]]}}}}})"),
      ok(R"({"calibration_set_id":"9a7b5c3d-1e2f-4a6b-8c0d-e1f2a3b4c5d6","observations":[)"
         R"({"dut_field":"characterization.model.QB1.t1_time","value":4.1e-05,"invalid":false},)"
         R"({"dut_field":"characterization.model.QB1.t2_time","value":2.2e-05,"invalid":false},)"
         R"({"dut_field":"metrics.ssro.measure.constant.QB2.fidelity","value":0.97,"invalid":false},)"
         R"({"dut_field":"metrics.rb.prx.drag.QB3.fidelity:par=d2","value":0.999,"invalid":false},)"
         R"({"dut_field":"metrics.irb.cz.tgss.QB1__QB2.fidelity:par=d2","value":0.99,"invalid":false}]})"),
      ok("{}"),
  };
}

} // namespace orvik::fuzz
