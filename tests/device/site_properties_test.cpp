/*
 * Tests the site property query against a session initialized from a scripted fake service. The
 * fixture scripts the device, initializes the session and takes site handles from the session
 * record. The tests then check values, the size protocol for text, and which codes and handles are
 * refused. One test initializes without metrics and loads them later, to show that coherence times
 * appear on a live session.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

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

// Takes the code as an int so that tests can also pass values the enumeration does not name.
int query(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site, int code, size_t size,
          void *value, size_t *size_ret) {
  return ORVIK_QDMI_device_session_query_site_property(
      session, site, static_cast<QDMI_Site_Property>(code), size, value, size_ret);
}

// Reads one 64-bit property and checks the reported size with it: 8 on success, and still 0 when
// the query is refused. The checks are EXPECTs because the function returns a value, which an
// ASSERT does not allow.
std::uint64_t number(ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site, int code,
                     int expected_status = 0) {
  std::uint64_t value = 0;
  size_t reported = 0;
  EXPECT_EQ(query(session, site, code, sizeof value, &value, &reported), expected_status);
  EXPECT_EQ(reported, expected_status == 0 ? sizeof value : 0U);
  return value;
}

// The session is declared last and so destroyed first, while the service it was initialized
// against still exists. The device must be scripted into the service before initialise, which
// depends on those answers.
class SiteProperties : public ::testing::Test {
protected:
  void SetUp() override {
    device.script(service);
    ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  }
  ORVIK_QDMI_Site site(std::size_t i) const { return session.get()->site_handles.at(i); }
  FakeService service;
  FakeDevice device = small_device();
  SessionGuard session;
};

TEST_F(SiteProperties, IndexNameAndCoherenceTimes) {
  const char *names[] = {"Q1", "Q2", "Q3", "Q4"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(number(session, site(i), QDMI_SITE_PROPERTY_INDEX), i);
    // The fixture files T1 = (40 + i) us and T2 = (20 + i) us, give or take the truncation.
    EXPECT_NEAR(static_cast<double>(number(session, site(i), QDMI_SITE_PROPERTY_T1)), 40.0 + i,
                1.0);
    EXPECT_NEAR(static_cast<double>(number(session, site(i), QDMI_SITE_PROPERTY_T2)), 20.0 + i,
                1.0);

    size_t reported = 0;
    EXPECT_EQ(query(session, site(i), QDMI_SITE_PROPERTY_NAME, 0, nullptr, &reported), 0);
    // "Q1" takes two characters and a NUL.
    EXPECT_EQ(reported, 3U);
    char exact[3];
    EXPECT_EQ(query(session, site(i), QDMI_SITE_PROPERTY_NAME, 3, exact, nullptr), 0);
    EXPECT_STREQ(exact, names[i]);
    char short_buffer[2] = {'x', 'x'};
    // A buffer one byte short is refused, and its first byte must keep the 'x', so the name is not
    // cut to fit.
    EXPECT_EQ(query(session, site(i), QDMI_SITE_PROPERTY_NAME, 2, short_buffer, nullptr), -7);
    EXPECT_EQ(short_buffer[0], 'x');
  }
}

TEST(SitePropertiesWithoutMetrics, CoherenceTimesAreNotSupportedUntilLoaded) {
  FakeService service;
  FakeDevice device = small_device();
  // An empty observation list must not stop the session from initializing; it just leaves T1 and
  // T2 without a value, which reads as -9.
  device.metrics = {{"observations", json::array()}};
  device.script(service);
  SessionGuard session;
  ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  ORVIK_QDMI_Site q1 = session.get()->site_handles.at(0);
  number(session, q1, QDMI_SITE_PROPERTY_T1, -9);
  number(session, q1, QDMI_SITE_PROPERTY_T2, -9);

  // Only T1 of Q1 is given, as 2.5e-5 seconds, which the query reports as 25 whole microseconds.
  // T2 stays at -9, so one time does not bring in the other. The handle q1 was taken before the
  // update and must still work after it.
  device.metrics = {
      {"observations", {orvik::testing::observation("characterization.model.Q1.t1_time", 2.5e-5)}}};
  device.script(service);
  ASSERT_EQ(orvik::update_dynamic_quantum_architecture(session, "default"), 0);
  EXPECT_EQ(number(session, q1, QDMI_SITE_PROPERTY_T1), 25U);
  number(session, q1, QDMI_SITE_PROPERTY_T2, -9);
}

TEST_F(SiteProperties, UnservedCodesAreNotSupportedAndUnknownOnesInvalid) {
  std::uint64_t buffer = 0;
  // Code 12 is still a known one, and 13 in the next list is already invalid. The values 999999994
  // and 1000000000 there lie just outside the run from 999999995 to 999999999. A negative code
  // counts as unsupported, not invalid.
  for (int code : {4, 7, 12, 999999995, 999999996, 999999999, -1}) {
    EXPECT_EQ(query(session, site(0), code, sizeof buffer, &buffer, nullptr), -9) << code;
  }
  for (int code : {13, 999999994, 1000000000}) {
    EXPECT_EQ(query(session, site(0), code, sizeof buffer, &buffer, nullptr), -7) << code;
  }
}

TEST_F(SiteProperties, RefusesHandlesThisSessionDidNotHandOut) {
  std::uint64_t buffer = 0;
  EXPECT_EQ(query(nullptr, site(0), QDMI_SITE_PROPERTY_INDEX, 0, nullptr, nullptr), -7);
  EXPECT_EQ(query(session, nullptr, QDMI_SITE_PROPERTY_INDEX, 0, nullptr, nullptr), -7);
  // A non-null buffer with size 0 is an invalid argument even when the site and the code are good.
  EXPECT_EQ(query(session, site(0), QDMI_SITE_PROPERTY_INDEX, 0, &buffer, nullptr), -7);

  FakeService other_service;
  small_device().script(other_service);
  SessionGuard other;
  ASSERT_EQ(orvik::testing::initialise(other, other_service), 0);
  // A real handle, but one that belongs to the other session, so being a valid site somewhere is
  // not enough.
  ORVIK_QDMI_Site foreign = other.get()->site_handles.at(0);
  // Never a site at all: refused by address, never read.
  auto *bogus = reinterpret_cast<ORVIK_QDMI_Site>(&buffer);
  for (ORVIK_QDMI_Site handle : {foreign, bogus}) {
    for (int code : {0, 1, 3, 5, 999999997}) {
      EXPECT_EQ(query(session, handle, code, sizeof buffer, &buffer, nullptr), -7) << code;
    }
  }
}

} // namespace
