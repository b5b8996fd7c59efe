/*
 * Pins the answers of the device property query down to the byte, against a small scripted device
 * behind a fake service. The fixture scripts the service before it initialises the session,
 * because initialisation sends its requests there; the tests then go through one query helper that
 * takes plain integer codes. Three tests build their own session to reach other states: not
 * initialised, initialisation failed, and health check refused. The bare results stand for success
 * (0), invalid argument (-7), not supported (-9) and bad state (-10).
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/records.hpp"
#include "support/fake_device.hpp"
#include "support/log_capture.hpp"
#include "support/session_guard.hpp"

namespace {

using orvik::testing::FakeDevice;
using orvik::testing::FakeService;
using orvik::testing::LogCapture;
using orvik::testing::Reply;
using orvik::testing::SessionGuard;
using orvik::testing::small_device;
using Bytes = std::vector<unsigned char>;

// Takes the code as an int so that a test can also pass values that name no property, such as 18
// or INT_MIN.
int query(ORVIK_QDMI_Device_Session session, int code, size_t size, void *value, size_t *size_ret) {
  return ORVIK_QDMI_device_session_query_device_property(
      session, static_cast<QDMI_Device_Property>(code), size, value, size_ret);
}

// Copies the values as they lie in memory, so handles and numbers are compared bit for bit; three
// int32 formats give 12 bytes.
template <typename T> Bytes bytes_of(const T *data, std::size_t count) {
  const auto *first = reinterpret_cast<const unsigned char *>(data);
  return Bytes(first, first + count * sizeof(T));
}
template <typename T> Bytes bytes_of(const T &value) {
  return bytes_of(&value, 1);
}
// The NUL counts as part of the value: "testbed" gives 8 bytes.
Bytes text(const char *value) {
  return Bytes(value, value + std::strlen(value) + 1);
}

class DeviceProperties : public ::testing::Test {
protected:
  void SetUp() override {
    device.script(service);
    ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  }
  // Declared before the session and so destroyed after it, which keeps the service alive while the
  // session is torn down.
  FakeService service;
  FakeDevice device = small_device();
  SessionGuard session;
};

// Every answered code: size query, exact buffer, one byte short, size-0 buffer.
TEST_F(DeviceProperties, AnswersEveryServedCodeWithItsSize) {
  // The expected handles come from the session's own records, so the query must hand out those
  // same handles in the same order.
  const auto *s = session.get();
  const std::int32_t formats[] = {2, 8, 6};
  const struct {
    int code;
    Bytes value;
  } cases[] = {
      {QDMI_DEVICE_PROPERTY_NAME, text("testbed")},
      {QDMI_DEVICE_PROPERTY_VERSION, text("1.1.1")},
      {QDMI_DEVICE_PROPERTY_STATUS, bytes_of(std::int32_t{1})},
      {QDMI_DEVICE_PROPERTY_LIBRARYVERSION, text("1.3.0")},
      {QDMI_DEVICE_PROPERTY_QUBITSNUM, bytes_of(std::uint64_t{4})},
      {QDMI_DEVICE_PROPERTY_SITES, bytes_of(s->site_handles.data(), 4)},
      {QDMI_DEVICE_PROPERTY_OPERATIONS, bytes_of(s->calibration.operation_handles.data(), 4)},
      {QDMI_DEVICE_PROPERTY_COUPLINGMAP, bytes_of(s->coupling_map.data(), 6)},
      {QDMI_DEVICE_PROPERTY_PULSESUPPORT, bytes_of(std::int32_t{0})},
      {QDMI_DEVICE_PROPERTY_DURATIONUNIT, text("us")},
      {QDMI_DEVICE_PROPERTY_DURATIONSCALEFACTOR, bytes_of(1.0)},
      {QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS, bytes_of(formats, 3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    const std::size_t n = c.value.size();
    size_t reported = 0;
    EXPECT_EQ(query(session, c.code, 0, nullptr, &reported), 0);
    EXPECT_EQ(reported, n);
    // Both pointers may be left out; the return code alone then tells whether the property is
    // served.
    EXPECT_EQ(query(session, c.code, 0, nullptr, nullptr), 0);

    Bytes buffer(n, 0xAB);
    reported = 0;
    EXPECT_EQ(query(session, c.code, n, buffer.data(), &reported), 0);
    EXPECT_EQ(buffer, c.value);
    EXPECT_EQ(reported, n);

    Bytes short_buffer(n, 0xAB);
    // A marker: a refused query must leave the reported size alone, just as the 0xAB fill must
    // survive in the buffer.
    reported = 77;
    {
      LogCapture log;
      // The shortest value in the table is "us" with 3 bytes, so n - 1 never reaches 0 and stays
      // distinct from the size-0 case below.
      EXPECT_EQ(query(session, c.code, n - 1, short_buffer.data(), &reported), -7);
      EXPECT_TRUE(log.has_line("DEBUG", "Buffer of " + std::to_string(n - 1) +
                                            " bytes is too small for device property " +
                                            std::to_string(c.code) + ": " + std::to_string(n) +
                                            " bytes needed"))
          << log.text();
    }
    EXPECT_EQ(short_buffer, Bytes(n, 0xAB));
    EXPECT_EQ(reported, 77U);
    // Size 0 is a size query only together with a null buffer; with a real buffer it is one that
    // is too small.
    EXPECT_EQ(query(session, c.code, 0, buffer.data(), &reported), -7);
  }
  EXPECT_EQ(s->coupling_map.size(), 6U);
}

TEST_F(DeviceProperties, StringsFillTheRestOfALargerBufferWithNul) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  size_t reported = 0;
  ASSERT_EQ(query(session, QDMI_DEVICE_PROPERTY_NAME, sizeof buffer, buffer, &reported), 0);
  // Seven letters and the NUL: the value's own 8 bytes are reported, not the 16 of the buffer,
  // although the bytes after them are cleared too.
  EXPECT_EQ(reported, 8U);
  EXPECT_EQ(std::string(buffer), "testbed");
  for (std::size_t i = 7; i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '\0') << i;
  }
}

TEST_F(DeviceProperties, UnservedCodesAreNotSupportedAndUnknownOnesInvalid) {
  double buffer = 0;
  for (int code : {8, 10, 11, 14, 16, 17, 999999995, 999999996, 999999997, 999999998, 999999999, -1,
                   INT_MIN}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(query(session, code, sizeof buffer, &buffer, nullptr), -9);
    EXPECT_EQ(query(session, code, 0, nullptr, nullptr), -9);
  }
  // The first three sit directly beside the known ranges, 0 to 17 and 999999995 to 999999999.
  for (int code : {18, 999999994, 1000000000, INT_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(query(session, code, sizeof buffer, &buffer, nullptr), -7);
  }
  EXPECT_EQ(query(nullptr, 0, 0, nullptr, nullptr), -7);
}

TEST(DevicePropertiesBeforeInit, KnownCodesAreBadStateAndUnknownOnesInvalid) {
  SessionGuard session;
  char buffer[8];
  // Codes such as 8 and 10 give -9 once the session is initialised but -10 here, so state is
  // judged before support. The unknown codes below still give -7, so validity is judged before
  // state.
  for (int code = 0; code <= 17; ++code) {
    EXPECT_EQ(query(session, code, sizeof buffer, buffer, nullptr), -10) << code;
  }
  for (int code : {999999995, 999999997, 999999999, -1}) {
    EXPECT_EQ(query(session, code, 0, nullptr, nullptr), -10) << code;
  }
  for (int code : {18, 20, 999999994, 1000000000}) {
    EXPECT_EQ(query(session, code, 0, nullptr, nullptr), -7) << code;
  }
  // Code 4 alone would give -10; the size of 0 with a real buffer is refused ahead of that.
  EXPECT_EQ(query(session, 4, 0, buffer, nullptr), -7);
}

TEST(DevicePropertiesAfterFailedInit, NameIsBadStateWithoutASelectedComputer) {
  FakeService service;
  small_device().script(service);
  // Set after script(), so that this 500 stands in for the scripted list of computers and
  // initialisation fails.
  service.on_get(orvik::testing::quantum_computers_path, Reply{500, ""});
  SessionGuard session;
  ASSERT_EQ(orvik::testing::initialise(session, service), -1);
  size_t reported = 99;
  EXPECT_EQ(query(session, QDMI_DEVICE_PROPERTY_NAME, 0, nullptr, &reported), -10);
  EXPECT_EQ(query(session, QDMI_DEVICE_PROPERTY_QUBITSNUM, 0, nullptr, &reported), 0);
  EXPECT_EQ(reported, 8U);
  // Empty arrays report size 0 and copy nothing.
  void *handle = &reported;
  EXPECT_EQ(query(session, QDMI_DEVICE_PROPERTY_SITES, sizeof handle, &handle, &reported), 0);
  EXPECT_EQ(reported, 0U);
  // The handle started out as the address of reported, so finding that address again shows that
  // nothing was written.
  EXPECT_EQ(handle, &reported);
}

TEST(DevicePropertiesWithoutCalibration, OffersOnlyTheCircuitFormats) {
  FakeService service;
  FakeDevice device = small_device();
  // Changed before script(), which passes the device's replies on to the service.
  device.health = Reply{503, ""};
  device.script(service);
  SessionGuard session;
  ASSERT_EQ(orvik::testing::initialise(session, service), 0);
  std::int32_t formats[3] = {-1, -1, -1};
  size_t reported = 0;
  ASSERT_EQ(query(session, QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS, sizeof formats, formats,
                  &reported),
            0);
  // Two int32 values: format 6 is gone from the list, and the third slot keeps its -1.
  EXPECT_EQ(reported, 8U);
  EXPECT_EQ(formats[0], 2);
  EXPECT_EQ(formats[1], 8);
  EXPECT_EQ(formats[2], -1);
}

TEST_F(DeviceProperties, HandedOutSitesAreAcceptedBySiteQueries) {
  size_t bytes = 0;
  ASSERT_EQ(query(session, QDMI_DEVICE_PROPERTY_SITES, 0, nullptr, &bytes), 0);
  std::vector<ORVIK_QDMI_Site> sites(bytes / sizeof(ORVIK_QDMI_Site));
  ASSERT_EQ(query(session, QDMI_DEVICE_PROPERTY_SITES, bytes, sites.data(), nullptr), 0);
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::uint64_t index = 99;
    EXPECT_EQ(ORVIK_QDMI_device_session_query_site_property(
                  session, sites[i], QDMI_SITE_PROPERTY_INDEX, sizeof index, &index, nullptr),
              0);
    // A handle's position in the list is also its site index.
    EXPECT_EQ(index, i);
  }
}

} // namespace
