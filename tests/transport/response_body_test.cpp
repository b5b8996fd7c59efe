// What the libcurl client does with an answer's body: accepts it compressed and reads it decoded,
// abandons one that decodes past its bound, and streams a 2xx body piece by piece when asked.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/compressed_body.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "transport/body_stream.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/redacted_url.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

using testing::LogCapture;
using testing::LoopbackServer;
using testing::ServerReply;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

ServerReply encoded(std::string body, const std::string &encoding, int status = 200) {
  ServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_encoding = encoding;
  return reply;
}

// The Accept-Encoding libcurl sends for "": every coding it was built to decode, in its order.
std::string decoded_encodings() {
  const curl_version_info_data *const info = curl_version_info(CURLVERSION_NOW);
  std::string list;
  const auto add = [&list](const char *name) {
    list += (list.empty() ? "" : ", ") + std::string(name);
  };
  if ((info->features & CURL_VERSION_LIBZ) != 0) {
    add("deflate");
    add("gzip");
  }
  if ((info->features & CURL_VERSION_BROTLI) != 0) {
    add("br");
  }
  if ((info->features & CURL_VERSION_ZSTD) != 0) {
    add("zstd");
  }
  return list;
}

// Records what a streamed GET feeds it; refuses the body once `refuse_after` bytes came.
class RecordingStream : public BodyStream {
public:
  void restart() override {
    ++restarts;
    body.clear();
  }
  bool feed(const char *data, std::size_t size) override {
    ++pieces;
    body.append(data, size);
    return body.size() < refuse_after;
  }

  std::uint64_t refuse_after = UINT64_MAX;
  int restarts = 0;
  int pieces = 0;
  std::string body;
};

class ResponseBodyTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1", 1);
    set_timing_for_testing([](std::chrono::milliseconds) {}, {});
  }
  void TearDown() override { set_timing_for_testing({}, {}); }

  std::string url(const std::string &path) const { return server.base_url() + path; }

  LoopbackServer server;
  CurlHttpClient client;
  std::string response;
};

TEST_F(ResponseBodyTest, EveryRequestAcceptsEachEncodingAndReadsTheAnswerDecoded) {
  const std::string text = R"({"shots":[)" + std::string(5000, '1') + "]}";
  server.on("GET", "/gzip", encoded(testing::gzip(text), "gzip"));
  server.on("GET", "/br", encoded(testing::brotli(text), "br"));
  server.on("POST", "/jobs", encoded(testing::gzip(R"({"id":"j"})"), "gzip", 201));

  EXPECT_EQ(client.get(url("gzip"), "", response), 0);
  EXPECT_EQ(response, text);
  EXPECT_EQ(client.get(url("br"), "", response), 0);
  EXPECT_EQ(response, text);
  EXPECT_EQ(client.post(url("jobs"), "", response, "{}", ""), 0);
  EXPECT_EQ(response, R"({"id":"j"})");

  ASSERT_EQ(server.requests().size(), 3U);
  for (const auto &request : server.requests()) {
    EXPECT_EQ(request.header("Accept-Encoding"), decoded_encodings()) << request.path;
  }
  EXPECT_NE(decoded_encodings().find("gzip"), std::string::npos);
  EXPECT_NE(decoded_encodings().find("br"), std::string::npos);
}

TEST_F(ResponseBodyTest, AnswerDecodingPastItsBoundIsAbandonedAndNotRetried) {
  // About 1 MB on the wire, 1000 MiB decoded; the bound of a plain GET is 64 MiB.
  const std::string bomb = testing::gzip_of_repeated(' ', 1000);
  ASSERT_LT(bomb.size(), 2 * mebibyte);
  server.on("GET", "/big", encoded(bomb, "gzip"));
  // The URL in the line hides credentials as every other line does.
  const std::string with_credentials =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/big";
  const std::string line =
      "Response from " + redacted_url(with_credentials) + " exceeds 67108864 bytes";

  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "loud");
    const std::size_t before = server.requests().size();
    LogCapture log;
    EXPECT_EQ(quiet ? client.get_quiet(with_credentials, "", response)
                    : client.get(with_credentials, "", response),
              -1);
    EXPECT_TRUE(log.has_line(quiet ? "DEBUG" : "ERROR", line)) << log.text();
    EXPECT_FALSE(log.contains("curl_easy_perform() failed"));
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_EQ(server.requests().size(), before + 1);
  }
  EXPECT_LE(response.size(), 64 * mebibyte);
}

TEST_F(ResponseBodyTest, StreamedBodyIsBoundByTheClientsStreamedBound) {
  // One MiB of spaces: a body exactly at the bound is read whole, one byte more is refused.
  server.on("GET", "/shots", encoded(testing::gzip_of_repeated(' ', 1), "gzip"));
  struct Case {
    std::uint64_t bound;
    int result;
  } const cases[] = {{mebibyte, 0}, {mebibyte - 1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bound);
    CurlHttpClient bounded(nullptr, RetryPolicy(), c.bound);
    RecordingStream stream;
    LogCapture log;

    EXPECT_EQ(bounded.get_streamed(url("shots"), "", stream, false, response), c.result);

    EXPECT_LE(stream.body.size(), c.bound);
    EXPECT_EQ(log.has_line("ERROR", "Response from " + url("shots") + " exceeds " +
                                        std::to_string(c.bound) + " bytes"),
              c.result != 0);
  }
  // The lowered bound is the streamed one only: a plain GET keeps 64 MiB.
  CurlHttpClient bounded(nullptr, RetryPolicy(), 1024);
  EXPECT_EQ(bounded.get(url("shots"), "", response), 0);
  EXPECT_EQ(response.size(), mebibyte);
}

TEST_F(ResponseBodyTest, StreamedGetFeedsOnlyTheFinalAnswersBodyAndKeepsItOnlyWhenAsked) {
  const std::string body = R"([{"m0":[)" + std::string(200000, '0') + "]}]";
  ServerReply limited;
  limited.status = 429;
  limited.body = R"({"message":"slow down"})";
  ServerReply ready;
  ready.body = body;
  server.on("GET", "/m", std::vector<ServerReply>{limited, ready});

  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    RecordingStream stream;
    EXPECT_EQ(client.get_streamed(url("m"), "", stream, keep, response), 0);
    EXPECT_EQ(stream.body, body);
    EXPECT_GT(stream.pieces, 1);
    EXPECT_EQ(response, keep ? body : "");
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 3U); // the 429 once, then the answer twice
}

TEST_F(ResponseBodyTest, StreamedGetRestartsTheStreamForEachAttempt) {
  ServerReply limited;
  limited.status = 429;
  limited.body = R"({"message":"slow down"})";
  ServerReply ready;
  ready.body = R"({"ok":1})";
  server.on("GET", "/m", std::vector<ServerReply>{limited, limited, ready});
  RecordingStream stream;

  EXPECT_EQ(client.get_streamed(url("m"), "", stream, false, response), 0);

  EXPECT_EQ(stream.restarts, 3);
  EXPECT_EQ(stream.body, R"({"ok":1})");
}

TEST_F(ResponseBodyTest, ErrorAnswerOfAStreamedGetGoesToTheResponseCheck) {
  ServerReply missing;
  missing.status = 404;
  missing.body = R"({"message":"no such job"})";
  server.on("GET", "/m", missing);
  RecordingStream stream;
  LogCapture log;

  EXPECT_EQ(client.get_streamed(url("m"), "", stream, false, response), -5);

  EXPECT_EQ(stream.pieces, 0);
  EXPECT_EQ(response, R"({"message":"no such job"})");
  EXPECT_TRUE(log.contains("no such job"));
}

TEST_F(ResponseBodyTest, RefusedStreamAbandonsTheTransferWithoutATransportFailure) {
  ServerReply ready;
  ready.body = std::string(4 * mebibyte, ' ');
  server.on("GET", "/m", ready);
  RecordingStream stream;
  stream.refuse_after = 1;
  LogCapture log;

  EXPECT_EQ(client.get_streamed(url("m"), "", stream, true, response), -1);

  EXPECT_EQ(stream.pieces, 1); // nothing read after the refusal
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_FALSE(log.contains("curl_easy_perform() failed"));
  EXPECT_FALSE(log.contains(" ERROR "));
}

} // namespace
} // namespace orvik
