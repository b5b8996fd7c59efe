/*
 * Reads shots and histograms of single-program jobs against scripted HTTP replies, and checks the
 * code, the bytes written, the log, the number of requests and the state left in the job. A test
 * takes a done job, registers artifact bodies on the service and reads through helpers that ask
 * for the size first and the data second. Shots and non-empty histograms are cached in the job, so
 * request counts show which reads reached the service. Measurements that are valid JSON of a wrong
 * shape turn the job to failed, while failed fetches, unparsable bodies and bad counts leave it
 * done.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "jobs/job_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvik::testing {
namespace {

// Loops create a new job `j` in each round, so the paths stay the same while the result cache
// starts empty.
const std::string measurements = "api/v1/jobs/j/artifacts/measurements";
const std::string counts = "api/v1/jobs/j/artifacts/measurement_counts";

class Results : public JobTest {
protected:
  // Takes the selector as an int so that tests can pass numbers outside the named results, such as
  // -1 or 1000000000.
  int result(ORVIK_QDMI_Device_Job job, int selector, std::size_t size, void *data,
             std::size_t *size_ret) {
    return ORVIK_QDMI_device_job_get_results(job, static_cast<QDMI_Job_Result>(selector), size,
                                             data, size_ret);
  }
  /// The text of a string result, or the status code as "<code>" on failure.
  std::string text_result(ORVIK_QDMI_Device_Job job, int selector) {
    std::size_t size = 0;
    if (const int code = result(job, selector, 0, nullptr, &size); code != 0) {
      return "<" + std::to_string(code) + ">";
    }
    // The 'x' fill means that the final NUL checked below must have been written by the call.
    std::vector<char> buffer(size, 'x');
    EXPECT_EQ(result(job, selector, buffer.size(), buffer.data(), nullptr), 0);
    EXPECT_EQ(buffer.back(), '\0');
    return std::string(buffer.data(), buffer.size() - 1);
  }
  std::vector<std::uint64_t> values_result(ORVIK_QDMI_Device_Job job) {
    std::size_t size = 0;
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_VALUES, 0, nullptr, &size), 0);
    // The size is in bytes: 16 bytes make two counts. An empty histogram skips the second call,
    // since an empty vector may give a null data pointer.
    std::vector<std::uint64_t> values(size / sizeof(std::uint64_t));
    if (!values.empty()) {
      EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_VALUES, size, values.data(), nullptr), 0);
    }
    return values;
  }
};

TEST_F(Results, ShotsFollowSortedKeysAndObjectOrder) {
  struct Case {
    const char *name;
    std::uint64_t shots;
    std::string body;
    std::string expected;
  };
  // Keys are sorted as text within an object, so "m10" precedes "m2" and m10=1, m2=0 give "10".
  // Objects keep their array order: `x` stays before `a`, and shots (1,0) and (0,0) give "10,00".
  // For the repeated key the first value, with its invalid 7s, is dropped before validation sees
  // it.
  const Case cases[] = {
      {"keys b and a", 2, R"([{"b":[[1],[1]],"a":[[0],[1]]}])", "01,11"},
      {"m10 before m2", 1, R"([{"m2":[[0]],"m10":[[1]]}])", "10"},
      {"two objects", 2, R"([{"x":[[1],[0]]},{"a":[[0],[0]]}])", "10,00"},
      {"repeated key: the last counts", 2, R"([{"m":[[7],[7]],"m":[[0],[1]]}])", "0,1"},
      {"integers written as -0 and 1", 2, R"([{"m":[[-0],[1]]}])", "0,1"},
      {"no shots requested", 0, R"([{"m":[]}])", ""},
      {"empty artifact", 0, "[]", ""},
      {"whitespace", 1, " [ { \"m\" : [ [ 1 ] ] } ] \n", "1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto *job = done_job("j", c.shots);
    service.on_get(measurements, Reply{200, c.body});
    EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), c.expected);
    // text_result calls twice, for size and data, yet one request is made: the size query fetches
    // and the copy uses the cache.
    EXPECT_EQ(service.calls_to(measurements).size(), 1u);
  }
}

TEST_F(Results, ShotBufferProtocolMakesOneRequest) {
  auto *job = done_job("j");
  service.on_get(measurements, Reply{200, R"([{"b":[[1],[1]],"a":[[0],[1]]}])"});
  std::size_t size = 0;
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, &size), 0);
  // "01,11" is five characters, and the NUL makes six.
  EXPECT_EQ(size, 6u);
  char exact[6];
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, sizeof exact, exact, nullptr), 0);
  // The explicit length 6 is needed, as a string built from the literal alone would stop at the
  // NUL.
  EXPECT_EQ(std::string(exact, sizeof exact), std::string("01,11\0", 6));
  // One byte short, with room for the text but not for its NUL. The call must write nothing at all
  // rather than a truncated list.
  char short_buffer[5];
  std::memset(short_buffer, 'x', sizeof short_buffer);
  // Reset so that the 6 checked below has to come from the failing call, which still reports the
  // size needed.
  size = 0;
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, sizeof short_buffer, short_buffer, &size), -7);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(short_buffer, 5), "xxxxx");
  EXPECT_EQ(service.calls_to(measurements).size(), 1u);
}

TEST_F(Results, EmptyArtifactIsCachedAndAnsweredWithOneNul) {
  auto *job = done_job("j", 0);
  service.on_get(measurements, Reply{200, "[]"});
  LogCapture log;
  char buffer[4] = {'x', 'x', 'x', 'x'};
  std::size_t size = 0;
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, sizeof buffer, buffer, &size), 0);
  // The second read must not fetch again: an empty shot list counts as a cached result, unlike an
  // empty histogram.
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, sizeof buffer, buffer, &size), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], '\0');
  // One byte is written and the rest of the buffer is left alone.
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_TRUE(log.has_line("INFO", "No shot measurements for job j"));
  EXPECT_TRUE(log.has_line("DEBUG", "Job measurements response:\n[]"));
  EXPECT_EQ(service.calls_to(measurements).size(), 1u);
}

TEST_F(Results, MalformedMeasurementsFailTheJob) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string in_job = " in job j";
  // The first key in sorted order is held against the requested shots, later keys against that
  // first one. So `a` with 2 rows and `b` with 1 is "inconsistent", while `a` with 1 row and `b`
  // with 2 is a mismatch with the request, even if `b` comes first in the body. Values must be
  // JSON integers, so true, 1.0 and null fail on format, and 2 or -1 on value. The largest
  // unsigned 64-bit number must be printed as it is, not wrapped to -1.
  const Case cases[] = {
      {R"({"m":[[0],[1]]})", "Expected array of measurement objects for job j"},
      {R"("text")", "Expected array of measurement objects for job j"},
      {R"([[[0],[1]]])", "Expected object in measurements array for job j"},
      {R"([{"m":[[0],[1]]}, 3])", "Expected object in measurements array for job j"},
      {R"([{}])", "Expected non-empty measurement object for job j"},
      {R"([{"m":5}])", "Expected array for measurement key 'm'" + in_job},
      {R"([{"a":[[0],[1]],"b":{"0":[0]}}])", "Expected array for measurement key 'b'" + in_job},
      {R"([{"m":[[0]]}])",
       "Number of shots in measurement response (1) does not match requested shots (2) for job j"},
      {R"([{"a":[[0],[1]]},{"b":[[0],[1],[1]]}])",
       "Number of shots in measurement response (3) does not match requested shots (2) for job j"},
      {R"([{"a":[[0],[1]],"b":[[0]]}])",
       "Inconsistent number of shots for measurement key 'b': expected 2, got 1" + in_job},
      {R"([{"m":[[0],[]]}])",
       "Invalid qubit result format for measurement key 'm', shot 1" + in_job},
      {R"([{"m":[[0],1]}])",
       "Invalid qubit result format for measurement key 'm', shot 1" + in_job},
      {R"([{"m":["0",[0]]}])",
       "Invalid qubit result format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[{"v":0},[0]]}])",
       "Invalid qubit result format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[0],[1,0]]}])",
       "Invalid qubit result value format for measurement key 'm', shot 1" + in_job},
      {R"([{"m":[[true],[0]]}])",
       "Invalid qubit result value format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[1.0],[0]]}])",
       "Invalid qubit result value format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[[1]],[0]]}])",
       "Invalid qubit result value format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[null],[0]]}])",
       "Invalid qubit result value format for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[0],[2]]}])", "Invalid qubit value 2 for measurement key 'm', shot 1" + in_job},
      {R"([{"m":[[-1],[0]]}])", "Invalid qubit value -1 for measurement key 'm', shot 0" + in_job},
      {R"([{"m":[[18446744073709551615],[0]]}])",
       "Invalid qubit value 18446744073709551615 for measurement key 'm', shot 0" + in_job},
      // The first failing check in sorted key order and shot order wins.
      {R"([{"b":[[5],[0]],"a":[[0],[]]}])",
       "Invalid qubit result format for measurement key 'a', shot 1" + in_job},
      {R"([{"m":[[2],[]]}])", "Invalid qubit value 2 for measurement key 'm', shot 0" + in_job},
      {R"([{"a":[[0],[1]]},{"b":[[0],[7]]}])",
       "Invalid qubit value 7 for measurement key 'b', shot 1" + in_job},
      {R"([{"b":[[0],[1]],"a":[[0]]}])",
       "Number of shots in measurement response (1) does not match requested shots (2) for job j"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    // A new job per case is needed because the failing read turns the job to failed.
    auto *job = done_job("j", 2);
    service.on_get(measurements, Reply{200, c.body});
    LogCapture log;
    // The size query alone triggers fetch and validation, since the size is unknown until the
    // shots are built.
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.has_line("ERROR", c.message)) << log.text();
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_FAILED);
    // The results may have no entry at all or an entry without shots; either way nothing was
    // cached.
    EXPECT_TRUE(job->results.empty() || !job->results[0].shots.has_value());
  }
}

TEST_F(Results, FailedValidationKeepsNoShotsForALaterDone) {
  auto *job = done_job("j", 2);
  // In the first body the object with `a` is valid and the 7 comes in the second object, so "0,1"
  // is already readable when validation fails.
  service.on_get(measurements, {Reply{200, R"([{"a":[[0],[1]]},{"b":[[0],[7]]}])"},
                                Reply{200, R"([{"a":[[1],[1]]}])"}});
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -1);
  // A later status check can report the failed job as done again. Shots left from the first body
  // would then be returned as if they were complete.
  service.on_get("api/v1/jobs/j", Reply{200, R"({"status":"ready"})"});
  QDMI_Job_Status status{};
  ASSERT_EQ(ORVIK_QDMI_device_job_check(job, &status), 0);
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), "1,1");
  // Two requests prove that "1,1" came from a new fetch and not from leftovers.
  EXPECT_EQ(service.calls_to(measurements).size(), 2u);
}

TEST_F(Results, BodyThatIsNotJsonIsAParseErrorWhateverItHeldBefore) {
  // The first body holds an invalid 2 but lacks its closing bracket, the second is complete but
  // followed by `x`, the third is empty, and in the last 1e999 is too large for a double.
  for (const char *body : {R"([{"m":[[2],[0]]})", R"([{"m":[[0],[1]]}] x)", "", "[1e999]"}) {
    SCOPED_TRACE(body);
    auto *job = done_job("j", 2);
    service.on_get(measurements, Reply{200, body});
    LogCapture log;
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_get_results failed: Measurements of "
                             "job j are not valid JSON: "));
    // The syntax error wins over the invalid 2 that precedes it, so content is judged after the
    // whole body has parsed.
    EXPECT_FALSE(log.contains("Invalid qubit"));
    // Unlike a malformed but parsable document, a body that is not JSON leaves the job done.
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    EXPECT_TRUE(job->results.empty() || !job->results[0].shots.has_value());
  }
}

TEST_F(Results, DebugLineShowsTheDocumentCompactly) {
  auto *job = done_job("j", 1);
  service.on_get(measurements, Reply{200, "[ {\"m\": [[1]],\n \"a\": [[0]]} ]"});
  LogCapture log;
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), "01");
  // The line shows the parsed document, not the received text: whitespace is gone and `a` is
  // printed before `m`.
  EXPECT_TRUE(log.has_line("DEBUG", "Job measurements response:\n[{\"a\":[[0]],\"m\":[[1]]}]"));
  EXPECT_TRUE(log.has_line("INFO", "Fetching shot measurements for job j"));
}

TEST_F(Results, FailedFetchKeepsTheJobDoneAndTheNextCallFetchesAgain) {
  struct Case {
    Reply failure;
    int expected;
  };
  // 404, 401 and 504 have codes of their own. Other server errors and the last case, a failure
  // without an HTTP status, share -1.
  const Case cases[] = {{Reply{404, ""}, -5},
                        {Reply{401, ""}, -8},
                        {Reply{504, ""}, -11},
                        {Reply{500, ""}, -1},
                        {Reply{502, "<html>bad gateway</html>"}, -1},
                        {Reply{0, "", true}, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failure.status);
    auto *job = done_job("j", 1);
    // Each path is scripted to fail once and then succeed, so the read after a failure shows
    // whether it fetches again.
    service.on_get(measurements, {c.failure, Reply{200, R"([{"m":[[1]]}])"}});
    service.on_get(counts, {c.failure, Reply{200, R"([{"counts":{"1":1}}])"}});
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_KEYS, 0, nullptr, nullptr), c.expected);
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, nullptr), c.expected);
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    // The histogram is read before the shots on purpose. With shots cached it would be counted
    // from them, and the second counts reply would go untested.
    EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_HIST_KEYS), "1");
    EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), "1");
  }
}

TEST_F(Results, HistogramFromTheCountsArtifact) {
  auto *job = done_job("j");
  // The fraction is cut off, not rounded: 512.9 becomes 512. The second array element is not even
  // an object, but a job with one program uses just the first.
  service.on_get(counts, Reply{200, R"([{"counts":{"11":488,"00":512.9}}, "ignored"])"});
  LogCapture log;
  std::size_t size = 0;
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_KEYS, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_HIST_KEYS), "00,11");
  // Values follow the sorted keys, not the body: 512 belongs to "00" and 488 to "11".
  EXPECT_EQ(values_result(job), (std::vector<std::uint64_t>{512, 488}));
  EXPECT_EQ(service.calls_to(counts).size(), 1u);
  EXPECT_TRUE(log.has_line("INFO", "Fetching results for job j"));
  // Shots read afterwards leave the fetched histogram alone.
  service.on_get(measurements, Reply{200, R"([{"m":[[1],[1]]}])"});
  // These shots contain just "1", so a histogram recounted from them would read "1" below instead
  // of "00,11".
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), "1,1");
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_HIST_KEYS), "00,11");
}

TEST_F(Results, EmptyCountsAreFetchedAgain) {
  auto *job = done_job("j");
  // An empty histogram is a success of one NUL byte, but it looks the same as one not fetched yet,
  // so the next read sends a request.
  service.on_get(counts, {Reply{200, R"([{"counts":{}}])"}, Reply{200, R"([{"counts":{"1":2}}])"}});
  char keys[4] = {'x', 'x', 'x', 'x'};
  std::size_t size = 9;
  EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_KEYS, sizeof keys, keys, &size), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(keys[0], '\0');
  EXPECT_EQ(values_result(job), (std::vector<std::uint64_t>{2}));
  // One request for the empty reply and one for the size query in values_result, whose data call
  // then finds {"1":2} cached.
  EXPECT_EQ(service.calls_to(counts).size(), 2u);
}

TEST_F(Results, HistogramCountedFromCachedShotsWithoutARequest) {
  auto *job = done_job("j", 3);
  service.on_get(measurements, Reply{200, R"([{"a":[[0],[1],[0]],"b":[[1],[1],[1]]}])"});
  // Must run first, as it fills the shot cache. Joining `a` and `b` per shot gives 01, 11, 01,
  // hence the counts 2 and 1 below.
  ASSERT_EQ(text_result(job, QDMI_JOB_RESULT_SHOTS), "01,11,01");
  LogCapture log;
  EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_HIST_KEYS), "01,11");
  EXPECT_EQ(values_result(job), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_TRUE(service.calls_to(counts).empty());
  EXPECT_TRUE(log.has_line("INFO", "Computing histogram counts from shots for job j"));
}

TEST_F(Results, MalformedCountsAreContainedAndCacheNothing) {
  // The bodies go wrong level by level: the outer array, its first element, the `counts` member,
  // then single values. Strings, booleans, negative numbers and 1e30, too large for 64 bits, are
  // refused as counts.
  for (const char *body :
       {R"({"counts":{"0":1}})", "[]", "[1]", R"([{"total":1}])", R"([{"counts":[1]}])",
        R"([{"counts":{"0":1,"1":"2"}}])", R"([{"counts":{"0":true}}])", R"([{"counts":{"0":-1}}])",
        R"([{"counts":{"0":-1.5}}])", R"([{"counts":{"0":1e30}}])"}) {
    SCOPED_TRACE(body);
    auto *job = done_job("j");
    service.on_get(counts, Reply{200, body});
    LogCapture log;
    EXPECT_EQ(result(job, QDMI_JOB_RESULT_HIST_VALUES, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains(" ERROR ORVIK_QDMI_device_job_get_results failed: [json.exception."));
    // In the body with "1":"2" the count for "0" is valid, yet it must not stay behind as a
    // partial histogram.
    EXPECT_TRUE(job->results.empty() || job->results[0].histogram.empty());
    // Bad counts leave the job done, whereas malformed measurements turn it to failed.
    EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
  }
}

// Joined with commas, such keys would not pair up with the values: 3 keys for
// {"0,1":5,"11":3}, none for {"":5}.
TEST_F(Results, CountsKeyThatCannotBeListedFailsKeysAndValuesAlike) {
  struct Case {
    const char *body;
    const char *line;
  };
  // One bad key rejects the whole histogram, even next to a valid one such as "00".
  const Case cases[] = {
      {R"([{"counts":{"0,1":5,"11":3}}])", "Histogram key '0,1' of job j cannot be listed"},
      {R"([{"counts":{"":5}}])", "Histogram key '' of job j cannot be listed"},
      {R"([{"counts":{"00":1,",":2}}])", "Histogram key ',' of job j cannot be listed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    auto *job = done_job("j");
    // One bad reply for the keys read, one for the values read, and a good one to show that the
    // job recovers.
    service.on_get(counts, {Reply{200, c.body}, Reply{200, c.body},
                            Reply{200, R"([{"counts":{"01":5,"11":3}}])"}});
    for (const int selector : {QDMI_JOB_RESULT_HIST_KEYS, QDMI_JOB_RESULT_HIST_VALUES}) {
      LogCapture log;
      std::size_t size = 7;
      EXPECT_EQ(result(job, selector, 0, nullptr, &size), -1);
      // A failed size query leaves the caller's size untouched.
      EXPECT_EQ(size, 7u);
      EXPECT_TRUE(log.has_line("ERROR", c.line)) << log.text();
      EXPECT_TRUE(job->results.empty() || job->results[0].histogram.empty());
      EXPECT_EQ(job->status, QDMI_JOB_STATUS_DONE);
    }
    EXPECT_EQ(text_result(job, QDMI_JOB_RESULT_HIST_KEYS), "01,11");
    EXPECT_EQ(values_result(job), (std::vector<std::uint64_t>{5, 3}));
    // Two failed reads and one good fetch, which serves both keys and values.
    EXPECT_EQ(service.calls_to(counts).size(), 3u);
  }
}

TEST_F(Results, SelectorsAndStates) {
  struct Case {
    int selector;
    int expected;
  };
  auto *done = done_job("j");
  // Two refusals are told apart: -9 for results that are not supported and -7 for numbers that are
  // no valid selector. 999999994 and 1000000000 lie just outside the high range and give -7, while
  // 999999996 and 999999999 within it give -9.
  const Case cases[] = {{3, -9},         {5, -9},         {8, -9},         {-1, -9},        {9, -7},
                        {999999994, -7}, {999999996, -9}, {999999999, -9}, {1000000000, -7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(result(done, c.selector, 0, nullptr, nullptr), c.expected);
  }
  auto *running = submitted_job("r");
  // Set directly, so no status reply is needed. The read goes by this stored status and does not
  // ask the service.
  running->status = QDMI_JOB_STATUS_RUNNING;
  service.clear_calls();
  // These selectors can be served for a done job, so -7 comes from the running status here.
  for (const int selector : {0, 1, 2, 999999995}) {
    EXPECT_EQ(result(running, selector, 0, nullptr, nullptr), -7);
  }
  char buffer[8];
  // A null job and a buffer with size 0 are both refused as invalid arguments, before any request.
  EXPECT_EQ(result(nullptr, 0, sizeof buffer, buffer, nullptr), -7);
  EXPECT_EQ(result(done, 0, 0, buffer, nullptr), -7);
  EXPECT_TRUE(service.calls().empty());
}

} // namespace
} // namespace orvik::testing
