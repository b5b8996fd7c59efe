/*
 * Queries operation properties on a session initialised against a scripted fake device. The
 * fixture finds operations and sites by name in the session record and passes them to the query
 * function as a host would. The tests cover fidelity per locus, the order in which arguments are
 * checked, the listing of loci, handles from another session and an operation with no loci.
 * Throughout, -7 means the arguments are invalid, and -9 that they are acceptable but there is no
 * value to give.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "model/dynamic_architecture.hpp"
#include "support/fake_device.hpp"
#include "support/session_guard.hpp"

namespace {

using nlohmann::json;
using orvik::testing::FakeDevice;
using orvik::testing::FakeService;
using orvik::testing::SessionGuard;
using orvik::testing::small_device;
using Sites = std::vector<ORVIK_QDMI_Site>;
using Params = std::vector<double>;

// Small device: "cz" on (Q1,Q2), (Q3,Q2), (Q3,Q4) with figures for the first two; "measure"
// and "prx" on every qubit with figures; "prx_12" on Q1 without figures.
class OperationProperties : public ::testing::Test {
protected:
  // The device's replies have to be in place before the session is initialised, because
  // initialisation already talks to the service.
  void SetUp() override {
    device.script(service);
    ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  }

  ORVIK_QDMI_Operation op(const std::string &name) const {
    // Looks the handle up afresh on each call, so it also works after a test has loaded another
    // calibration set. An unknown name fails the test and gives null.
    for (ORVIK_QDMI_Operation handle : session.get()->calibration.operation_handles) {
      if (handle->name == name) {
        return handle;
      }
    }
    ADD_FAILURE() << name;
    return nullptr;
  }
  // An unknown name throws from at(), which ends the test as a failure.
  ORVIK_QDMI_Site q(const std::string &name) const { return session.get()->sites_by_name.at(name); }

  // Queries with optional sites/params; a null pointer for an empty vector.
  int query(ORVIK_QDMI_Operation operation, const Sites &sites, const Params &params, int code,
            size_t size, void *value, size_t *size_ret = nullptr) const {
    // Empty vectors are turned into null explicitly: data() of an empty vector may be non-null,
    // and a count of 0 with a non-null pointer is refused.
    return ORVIK_QDMI_device_session_query_operation_property(
        session, operation, sites.size(), sites.empty() ? nullptr : sites.data(), params.size(),
        params.empty() ? nullptr : params.data(), static_cast<QDMI_Operation_Property>(code), size,
        value, size_ret);
  }
  std::uint64_t number(ORVIK_QDMI_Operation operation, int code) const {
    // No operation here has 99 qubits or parameters, so a query that writes nothing cannot pass
    // for a right answer.
    std::uint64_t value = 99;
    EXPECT_EQ(query(operation, {}, {}, code, sizeof value, &value), 0);
    return value;
  }
  // Status of a fidelity query; `fidelity` receives the value.
  int fidelity(ORVIK_QDMI_Operation operation, const Sites &sites, double &value,
               const Params &params = {}) const {
    // Set before every query, so a caller can tell that a refused one wrote nothing: the value is
    // then still -1.
    value = -1;
    return query(operation, sites, params, QDMI_OPERATION_PROPERTY_FIDELITY, sizeof value, &value);
  }

  // Members are destroyed in reverse order, so the session goes first and the service it talks to
  // outlives it.
  FakeService service;
  FakeDevice device = small_device();
  SessionGuard session;
};

TEST_F(OperationProperties, NameQubitCountAndParameterCount) {
  const struct {
    const char *name;
    std::uint64_t qubits;
    std::uint64_t parameters;
  } cases[] = {{"cz", 2, 0}, {"measure", 1, 0}, {"prx", 1, 2}, {"prx_12", 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    size_t reported = 0;
    char name[16];
    EXPECT_EQ(query(op(c.name), {}, {}, QDMI_OPERATION_PROPERTY_NAME, sizeof name, name, &reported),
              0);
    EXPECT_EQ(std::string(name), c.name);
    // The reported size counts the NUL, for example 7 for prx_12.
    EXPECT_EQ(reported, std::string(c.name).size() + 1);
    EXPECT_EQ(number(op(c.name), QDMI_OPERATION_PROPERTY_QUBITSNUM), c.qubits);
    EXPECT_EQ(number(op(c.name), QDMI_OPERATION_PROPERTY_PARAMETERSNUM), c.parameters);
  }
}

// The order of the two sites makes no difference to a fidelity: (Q2,Q3) finds the figure listed
// for (Q3,Q2). A listed pair without a figure gives -9, an unlisted pair or a wrong number of
// sites -7.
TEST_F(OperationProperties, TwoQubitFidelityInEitherOrder) {
  double value = 0;
  EXPECT_EQ(fidelity(op("cz"), {q("Q1"), q("Q2")}, value), 0);
  EXPECT_DOUBLE_EQ(value, 0.991);
  EXPECT_EQ(fidelity(op("cz"), {q("Q2"), q("Q1")}, value), 0);
  EXPECT_DOUBLE_EQ(value, 0.991);
  EXPECT_EQ(fidelity(op("cz"), {q("Q2"), q("Q3")}, value), 0); // listed as (Q3, Q2)
  EXPECT_DOUBLE_EQ(value, 0.982);
  EXPECT_EQ(fidelity(op("cz"), {q("Q3"), q("Q4")}, value), -9); // a locus without a figure
  EXPECT_EQ(fidelity(op("cz"), {q("Q1"), q("Q3")}, value), -7); // not a locus
  EXPECT_EQ(fidelity(op("cz"), {q("Q1")}, value), -7);
  // The last query was refused, so the helper's starting value is still there.
  EXPECT_EQ(value, -1);
}

TEST_F(OperationProperties, OneQubitFidelityPerSite) {
  double value = 0;
  EXPECT_EQ(fidelity(op("prx"), {q("Q2")}, value), 0);
  EXPECT_DOUBLE_EQ(value, 0.998);
  EXPECT_EQ(fidelity(op("measure"), {q("Q3")}, value), 0);
  EXPECT_DOUBLE_EQ(value, 0.97);
  EXPECT_EQ(fidelity(op("prx_12"), {q("Q1")}, value), -9); // no figures loaded for it
  EXPECT_EQ(fidelity(op("prx_12"), {q("Q2")}, value), -7); // not one of its loci
  EXPECT_EQ(fidelity(op("prx"), {q("Q1"), q("Q2")}, value), -7);
  // With no sites given, the number of sites is not an error, but a fidelity belongs to a locus,
  // so there is nothing to report.
  EXPECT_EQ(fidelity(op("prx"), {}, value), -9); // no locus named
}

// Locus and parameter checks come before "not supported".
TEST_F(OperationProperties, ArgumentChecksComeBeforeNotSupported) {
  double value = 0;
  const Sites locus = {q("Q1")};
  // Has the two sites that cz needs, so it is refused because the pair is not listed and not
  // because of its length.
  const Sites not_a_locus = {q("Q1"), q("Q3")};
  // The cases pair a bad argument with a code that would otherwise give -9, and the answer has to
  // be -7. Parameters are checked only when given: prx takes two, so {0.5} is refused, {0.5, 0.25}
  // is accepted and an empty list passes. Unknown positive codes are invalid, while a negative one
  // is unsupported.
  const struct {
    const char *name;
    const char *operation;
    Sites sites;
    Params params;
    int code;
    int status;
  } cases[] = {
      {"duration of a valid locus", "prx", locus, {}, QDMI_OPERATION_PROPERTY_DURATION, -9},
      {"custom code, valid locus", "prx", locus, {}, 999999995, -9},
      {"custom code, bad locus", "cz", not_a_locus, {}, 999999999, -7},
      {"duration, bad locus", "cz", not_a_locus, {}, QDMI_OPERATION_PROPERTY_DURATION, -7},
      {"fidelity, parameter count wrong",
       "prx",
       locus,
       {0.5},
       QDMI_OPERATION_PROPERTY_FIDELITY,
       -7},
      {"duration, parameter count wrong",
       "prx",
       locus,
       {0.5},
       QDMI_OPERATION_PROPERTY_DURATION,
       -7},
      {"fidelity, parameter count right",
       "prx",
       locus,
       {0.5, 0.25},
       QDMI_OPERATION_PROPERTY_FIDELITY,
       0},
      {"parameters counted for cz",
       "cz",
       {q("Q1"), q("Q2")},
       {1.0},
       QDMI_OPERATION_PROPERTY_FIDELITY,
       -7},
      {"unknown code", "prx", locus, {}, 11, -7},
      {"unknown large code", "prx", {}, {}, 1000000000, -7},
      {"negative code", "prx", locus, {}, -1, -9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query(op(c.operation), c.sites, c.params, c.code, sizeof value, &value), c.status);
  }
}

TEST_F(OperationProperties, NullAndEmptyArgumentsAreInvalid) {
  double value = 0;
  const ORVIK_QDMI_Site site = q("Q1");
  const double parameter = 0.5;
  const int name = QDMI_OPERATION_PROPERTY_NAME;
  // Calls the library directly, because query() would replace an empty list by null and so hide
  // the combinations tested here. Eight bytes hold "prx" and its NUL, so the buffer is not the
  // reason for a refusal unless its size is 0.
  const auto raw = [&](ORVIK_QDMI_Device_Session s, ORVIK_QDMI_Operation o, size_t num_sites,
                       const ORVIK_QDMI_Site *sites, size_t num_params, const double *params,
                       size_t size) {
    return ORVIK_QDMI_device_session_query_operation_property(
        s, o, num_sites, sites, num_params, params, static_cast<QDMI_Operation_Property>(name),
        size, &value, nullptr);
  };
  EXPECT_EQ(raw(nullptr, op("prx"), 0, nullptr, 0, nullptr, sizeof value), -7);
  EXPECT_EQ(raw(session, nullptr, 0, nullptr, 0, nullptr, sizeof value), -7);
  // A count of 0 with a non-null pointer contradicts itself and is refused, for sites here and for
  // parameters in the next call.
  EXPECT_EQ(raw(session, op("prx"), 0, &site, 0, nullptr, sizeof value), -7);
  EXPECT_EQ(raw(session, op("prx"), 0, nullptr, 0, &parameter, sizeof value), -7);
  EXPECT_EQ(raw(session, op("prx"), 0, nullptr, 0, nullptr, 0), -7);
}

TEST_F(OperationProperties, SitesListsEveryLocusInOrder) {
  size_t bytes = 0;
  ASSERT_EQ(query(op("cz"), {}, {}, QDMI_OPERATION_PROPERTY_SITES, 0, nullptr, &bytes), 0);
  // Three loci of two sites each, laid out one after the other in a flat array; the reader splits
  // it by the operation's qubit count.
  ASSERT_EQ(bytes, 6 * sizeof(ORVIK_QDMI_Site));
  Sites all(6);
  ASSERT_EQ(query(op("cz"), {}, {}, QDMI_OPERATION_PROPERTY_SITES, bytes, all.data()), 0);
  EXPECT_EQ(all, (Sites{q("Q1"), q("Q2"), q("Q3"), q("Q2"), q("Q3"), q("Q4")}));
  // One byte short is refused; the list is not cut down to the handles that would fit.
  EXPECT_EQ(query(op("cz"), {}, {}, QDMI_OPERATION_PROPERTY_SITES, bytes - 1, all.data()), -7);
  // A site array must have the qubit count, but need not be a locus here.
  EXPECT_EQ(
      query(op("cz"), {q("Q4"), q("Q1")}, {}, QDMI_OPERATION_PROPERTY_SITES, bytes, all.data()), 0);
  EXPECT_EQ(query(op("cz"), {q("Q1")}, {}, QDMI_OPERATION_PROPERTY_SITES, bytes, all.data()), -7);
}

// The other session is built from the same device description, so its operation has an equal
// counterpart here. It is refused all the same: a handle counts by its session, not by its name,
// and even code 9 or 999999995 gives -7 before support is considered.
TEST_F(OperationProperties, AnotherSessionsHandleIsInvalidForEveryCode) {
  FakeService other_service;
  small_device().script(other_service);
  SessionGuard other;
  ASSERT_EQ(orvik::testing::initialise(other, other_service), 0);
  ORVIK_QDMI_Operation foreign = other.get()->calibration.operation_handles.at(0);
  double value = 0;
  for (int code : {0, 1, 2, 3, 4, 9, 999999995}) {
    EXPECT_EQ(query(foreign, {}, {}, code, sizeof value, &value), -7) << code;
  }
}

TEST_F(OperationProperties, OperationWithoutLociActsOnNoQubits) {
  // A second calibration set is served and loaded into the running session, replacing the
  // operations that SetUp had loaded.
  const std::string set = "empty-loci";
  json document = {{"calibration_set_id", set}, {"gates", json::object()}};
  document["gates"]["idle"] =
      json::parse(R"({"default_implementation": "i", "implementations": {"i": {"loci": []}}})");
  service.on_get(device.dynamic_architecture_path(set),
                 orvik::testing::Reply{200, document.dump()});
  service.on_get(device.metrics_path(set), orvik::testing::Reply{200, R"({"observations":[]})"});
  // Loads the set directly; the replies for its architecture and its metrics must be registered
  // before this call.
  ASSERT_EQ(orvik::update_dynamic_quantum_architecture(session, set), 0);

  // The qubit count comes from the loci, so an operation that lists none has 0.
  EXPECT_EQ(number(op("idle"), QDMI_OPERATION_PROPERTY_QUBITSNUM), 0U);
  EXPECT_EQ(number(op("idle"), QDMI_OPERATION_PROPERTY_PARAMETERSNUM), 0U);
  // Starts at 99 so that the reported 0 is known to have been written. An empty list is a success,
  // and the handle in the buffer stays as it was.
  size_t bytes = 99;
  ORVIK_QDMI_Site untouched = q("Q1");
  EXPECT_EQ(query(op("idle"), {}, {}, QDMI_OPERATION_PROPERTY_SITES, sizeof untouched, &untouched,
                  &bytes),
            0);
  EXPECT_EQ(bytes, 0U);
  EXPECT_EQ(untouched, q("Q1"));
  double value = 0;
  EXPECT_EQ(fidelity(op("idle"), {}, value), -9);
  // With no loci, no site can match, so naming one is an invalid argument, whereas naming none
  // just finds no figure.
  EXPECT_EQ(fidelity(op("idle"), {q("Q1")}, value), -7);
}

} // namespace
