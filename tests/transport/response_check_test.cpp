// From the final HTTP status and body to a QDMI status code and a report.
#include "transport/response_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace orvik {
namespace {

using testing::LogCapture;
using Lines = std::vector<std::string>;

const std::string url = "https://h/api/v1/jobs/j";

// "LEVEL message" for every line, the time stamp cut off.
Lines log_lines(const std::string &text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

std::string failure(std::int64_t status, const char *suffix) {
  return "Request to URL '" + url + "' failed with HTTP " + std::to_string(status) + suffix;
}

TEST(ResponseCheckTest, MapsEveryStatusClass) {
  struct Case {
    std::int64_t status;
    int result;
    const char *suffix; // nullptr: success
  };
  const char *client = " (Client Error)";
  const char *server = " (Server Error)";
  const char *redirect = " (Unexpected Redirect)";
  const char *other = " (Unexpected Response Code)";
  const std::vector<Case> cases = {
      {0, -1, other},      {-1, -1, other},     {100, -1, other},  {199, -1, other},
      {200, 0, nullptr},   {204, 0, nullptr},   {299, 0, nullptr}, {300, -1, redirect},
      {301, -1, redirect}, {399, -1, redirect}, {400, -7, client}, {401, -8, client},
      {402, -7, client},   {403, -8, client},   {404, -5, client}, {405, -7, client},
      {408, -11, client},  {429, -7, client},   {499, -7, client}, {500, -1, server},
      {503, -1, server},   {504, -11, server},  {599, -1, server}, {600, -1, other},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture log;
    EXPECT_EQ(check_response(c.status, url, "", false), c.result);
    const Lines expected = {c.suffix == nullptr
                                ? "INFO Request successful (HTTP " + std::to_string(c.status) + ")"
                                : "ERROR " + failure(c.status, c.suffix)};
    EXPECT_EQ(log_lines(log.text()), expected);
  }
}

struct EnvelopeCase {
  const char *name;
  std::int64_t status;
  std::string body;
  bool quiet;
  int result;
  Lines lines; // "{failure}" stands for the failure line
};

void PrintTo(const EnvelopeCase &c, std::ostream *os) {
  *os << c.name;
}

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, LogsTheReport) {
  const EnvelopeCase &c = GetParam();
  LogCapture log;

  EXPECT_EQ(check_response(c.status, url, c.body, c.quiet), c.result);

  Lines expected = c.lines;
  for (auto &line : expected) {
    if (const auto at = line.find("{failure}"); at != std::string::npos) {
      const std::int64_t s = c.status;
      line.replace(at, 9, failure(s, s < 500 ? " (Client Error)" : " (Server Error)"));
    }
  }
  EXPECT_EQ(log_lines(log.text()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"TopLevelMessage",
                     404,
                     R"({"message":"Job not found"})",
                     false,
                     -5,
                     {"ERROR {failure}", "ERROR Error: Job not found"}},
        EnvelopeCase{
            "ErrorsList",
            422,
            R"({"errors":[{"error_code":"E1","message":"bad shots"},7]})",
            false,
            -7,
            {"ERROR {failure}", "ERROR Response contains 2 error(s):", "ERROR   - [E1] bad shots"}},
        EnvelopeCase{"HtmlBody",
                     502,
                     "<html>bad gateway</html>",
                     false,
                     -1,
                     {"DEBUG Response is not valid JSON", "ERROR {failure}",
                      "ERROR Response: <html>bad gateway</html>"}},
        EnvelopeCase{"SuccessWithMessages",
                     200,
                     R"({"messages":[{"message":"queued"}]})",
                     false,
                     0,
                     {"DEBUG Response contains 1 message(s):", "DEBUG   - queued",
                      "INFO Request successful (HTTP 200)"}},
        EnvelopeCase{"SuccessSkipsUnusableMessages",
                     201,
                     R"({"messages":[{"message":""},"text",{"message":3},{"message":"ok"}]})",
                     true,
                     0,
                     {"DEBUG Response contains 4 message(s):", "DEBUG   - ok",
                      "INFO Request successful (HTTP 201)"}},
        EnvelopeCase{"SuccessWithArray",
                     200,
                     R"([{"messages":[{"message":"x"}]}])",
                     false,
                     0,
                     {"INFO Request successful (HTTP 200)"}},
        EnvelopeCase{"SuccessWithInvalidJson",
                     200,
                     "{",
                     false,
                     0,
                     {"DEBUG Response is not valid JSON", "INFO Request successful (HTTP 200)"}},
        EnvelopeCase{"CodeOnlyAndMessageOnly",
                     400,
                     R"({"errors":[{"error_code":"E2"},{"message":"m"},{"error_code":5}]})",
                     false,
                     -7,
                     {"ERROR {failure}", "ERROR Response contains 3 error(s):", "ERROR   - [E2] ",
                      "ERROR   - m"}},
        EnvelopeCase{"EmptyErrorsFallBackToTopLevel",
                     409,
                     R"({"errors":[],"error_code":"E9","message":"busy"})",
                     false,
                     -7,
                     {"ERROR {failure}", "ERROR Error: [E9] busy"}},
        EnvelopeCase{"ErrorsNotAnArrayFallBack",
                     409,
                     R"({"errors":{"message":"x"},"message":"y"})",
                     false,
                     -7,
                     {"ERROR {failure}", "ERROR Error: y"}},
        EnvelopeCase{"NoEnvelopeLogsBodyThenMessages",
                     500,
                     R"({"detail":"x","messages":[{"message":"retry later"},1]})",
                     false,
                     -1,
                     {"ERROR {failure}",
                      R"(ERROR Response: {"detail":"x","messages":[{"message":"retry later"},1]})",
                      "DEBUG Response contains 2 additional message(s):", "DEBUG   - retry later"}},
        EnvelopeCase{"EmptyTopLevelMessage",
                     404,
                     R"({"message":""})",
                     false,
                     -5,
                     {"ERROR {failure}", R"(ERROR Response: {"message":""})"}},
        EnvelopeCase{"NumericTopLevelFields",
                     404,
                     R"({"error_code":1,"message":2})",
                     false,
                     -5,
                     {"ERROR {failure}", R"(ERROR Response: {"error_code":1,"message":2})"}},
        EnvelopeCase{"StringBody",
                     503,
                     R"("down")",
                     false,
                     -1,
                     {"ERROR {failure}", R"(ERROR Response: "down")"}},
        EnvelopeCase{
            "QuietMovesFailureLinesToDebug",
            404,
            R"({"errors":[{"error_code":"NF","message":"none"}]})",
            true,
            -5,
            {"DEBUG {failure}", "DEBUG Response contains 1 error(s):", "DEBUG   - [NF] none"}},
        EnvelopeCase{
            "QuietUnparsableBody",
            504,
            "gateway",
            true,
            -11,
            {"DEBUG Response is not valid JSON", "DEBUG {failure}", "DEBUG Response: gateway"}},
        // Quoted response texts: 1000 bytes and the whole length at error level, all at debug.
        EnvelopeCase{"LongBodyIsCut",
                     503,
                     std::string(999, 'a') + "bcd",
                     false,
                     -1,
                     {"DEBUG Response is not valid JSON", "ERROR {failure}",
                      "ERROR Response: " + std::string(999, 'a') + "b... (1002 bytes)"}},
        EnvelopeCase{"BodyOfOneThousandBytesIsWhole",
                     503,
                     std::string(1000, 'z'),
                     false,
                     -1,
                     {"DEBUG Response is not valid JSON", "ERROR {failure}",
                      "ERROR Response: " + std::string(1000, 'z')}},
        EnvelopeCase{"LongErrorTextsAreCut",
                     400,
                     R"({"errors":[{"error_code":"E","message":")" + std::string(1200, 'm') +
                         R"("}],"message":"unused"})",
                     false,
                     -7,
                     {"ERROR {failure}", "ERROR Response contains 1 error(s):",
                      "ERROR   - [E] " + std::string(996, 'm') + "... (1204 bytes)"}},
        EnvelopeCase{
            "LongTopLevelMessageIsCut",
            500,
            R"({"message":")" + std::string(1500, 'q') + R"("})",
            false,
            -1,
            {"ERROR {failure}", "ERROR Error: " + std::string(1000, 'q') + "... (1500 bytes)"}},
        EnvelopeCase{"QuietKeepsALongBodyWhole",
                     504,
                     std::string(1500, 'g'),
                     true,
                     -11,
                     {"DEBUG Response is not valid JSON", "DEBUG {failure}",
                      "DEBUG Response: " + std::string(1500, 'g')}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace orvik
