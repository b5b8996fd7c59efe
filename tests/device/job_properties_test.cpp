/*
 * Exercises the job property query by code, by buffer size and by value. The same rule runs
 * through the tests: a null buffer asks for the size, a buffer of the right size or larger is
 * filled, and one that is too small gives -7 with neither the buffer nor the reported size
 * touched. Jobs come from the fixture, either new or already submitted under a chosen id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

class JobProperties : public JobTest {};

// Takes the code as a plain int so that the tests can pass values that have no enumerator.
int query(ORVIK_QDMI_Device_Job job, int code, std::size_t size, void *value,
          std::size_t *size_ret) {
  return ORVIK_QDMI_device_job_query_property(job, static_cast<QDMI_Device_Job_Property>(code),
                                              size, value, size_ret);
}

TEST_F(JobProperties, CodeClasses) {
  struct Case {
    int code;
    int expected;
  };
  // 4 (queue position) is known to current QDMI drivers but not served.
  const Case cases[] = {{0, 0},          {1, 0},          {2, 0},           {3, 0},
                        {4, -9},         {5, -7},         {999999994, -7},  {999999995, -9},
                        {999999996, -9}, {999999999, -9}, {1000000000, -7}, {-1, -9}};
  auto *job = new_job();
  for (const auto &c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    // Each code is asked twice, without a buffer and with one of 8 bytes, and must answer alike.
    // Eight bytes are enough for every served property of a new job, whose program and id are
    // empty.
    EXPECT_EQ(query(job, c.code, 0, nullptr, nullptr), c.expected);
    std::uint64_t buffer = 0;
    EXPECT_EQ(query(job, c.code, sizeof buffer, &buffer, nullptr), c.expected);
  }
  std::uint64_t buffer = 0;
  EXPECT_EQ(query(nullptr, 0, sizeof buffer, &buffer, nullptr), -7);
  // A buffer that is given but has size 0 is an invalid argument, not a size query.
  EXPECT_EQ(query(job, 0, 0, &buffer, nullptr), -7);
}

TEST_F(JobProperties, IdBufferExactAndOneShort) {
  auto *job = submitted_job("0123456789");
  std::size_t size = 0;
  ASSERT_EQ(query(job, QDMI_DEVICE_JOB_PROPERTY_ID, 0, nullptr, &size), 0);
  // Ten characters and the terminating NUL.
  EXPECT_EQ(size, 11u);

  char exact[11];
  std::memset(exact, 'x', sizeof exact);
  EXPECT_EQ(query(job, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof exact, exact, nullptr), 0);
  EXPECT_EQ(std::string(exact), "0123456789");

  char roomy[16];
  std::memset(roomy, 'x', sizeof roomy);
  EXPECT_EQ(query(job, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof roomy, roomy, nullptr), 0);
  // Of the 16 bytes, 10 hold the id and the other 6 are zero: the NUL and 5 bytes of padding.
  EXPECT_EQ(std::string(roomy, sizeof roomy), std::string("0123456789") + std::string(6, '\0'));

  // Room for the ten characters but not for the NUL. The id is refused outright instead of being
  // cut short.
  char short_buffer[10];
  std::memset(short_buffer, 'x', sizeof short_buffer);
  size = 0;
  EXPECT_EQ(query(job, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof short_buffer, short_buffer, &size), -7);
  EXPECT_EQ(std::string(short_buffer, sizeof short_buffer), std::string(10, 'x'));
  EXPECT_EQ(size, 0u);
}

TEST_F(JobProperties, FixedWidthValuesRefuseAShortBuffer) {
  auto *job = new_job();
  ASSERT_EQ(set_uint64(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, 1234), 0);
  struct Case {
    int code;
    std::size_t width;
  };
  // Code 1 is the format with 4 bytes, code 3 the shot count with 8; each is tried one byte short,
  // so with 3 and 7.
  for (const auto &c : {Case{1, 4}, Case{3, 8}}) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    unsigned char buffer[8] = {};
    std::size_t size = 0;
    LogCapture log;
    EXPECT_EQ(query(job, c.code, c.width - 1, buffer, &size), -7);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.has_line("DEBUG", "Buffer of " + std::to_string(c.width - 1) +
                                          " bytes is too small for job property " +
                                          std::to_string(c.code) + ": " + std::to_string(c.width) +
                                          " bytes needed"))
        << log.text();
    EXPECT_EQ(query(job, c.code, sizeof buffer, buffer, &size), 0);
    // The reported size is the width of the value, not of the buffer: code 1 gives 4 although 8
    // bytes were offered.
    EXPECT_EQ(size, c.width);
  }
  std::uint64_t shots = 0;
  ASSERT_EQ(query(job, QDMI_DEVICE_JOB_PROPERTY_SHOTSNUM, sizeof shots, &shots, nullptr), 0);
  EXPECT_EQ(shots, 1234u);
}

} // namespace
} // namespace orvik::testing
