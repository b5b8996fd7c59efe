// The libcurl client against real sockets on 127.0.0.1.
#include "transport/curl_http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/unreachable_ports.hpp"
#include "transport/random_source.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

using testing::count_of;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::RefusingPort;
using testing::ServerReply;
using testing::status_reply;

// Serves one request and keeps its head byte for byte: the header order on the
// wire is invisible through the loopback server's header map.
class RawCaptureServer : public RefusingPort {
public:
  // The thread starts in the constructor body, once listen() has succeeded and mutex_ and head_
  // exist, because serve_one() uses them. Started from an initializer, it could run before the
  // members declared after thread_ were built.
  RawCaptureServer() {
    // Listening on the base class's fd_ turns a port that refuses connections into one that
    // accepts them.
    if (listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on a test socket");
    }
    thread_ = std::thread([this] { serve_one(); });
  }
  // The join has to come before the members and the base class go away, since serve_one() still
  // uses fd_, mutex_ and head_. Destroying a thread that is still joinable would also end the
  // process.
  ~RawCaptureServer() {
    shutdown(fd_, SHUT_RDWR); // wakes accept() if no client came
    thread_.join();
  }
  // Empty until serve_one() has read a whole request. A caller whose client call has returned 0
  // sees the full head, because it is stored before the answer goes out.
  std::string head() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return head_;
  }

private:
  // Runs on thread_ and handles a single connection: it reads up to the blank line, answers an
  // Expect header, drains the body, stores the head and then replies. If the peer closes or fails
  // before the head is complete, head_ stays empty.
  void serve_one() {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) {
      return;
    }
    std::string data;
    char buffer[4096];
    std::size_t end = std::string::npos;
    // TCP may split the head anywhere, even inside the terminator, so the search covers the data
    // gathered so far after each read and not just the newest piece.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        close(client);
        return;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // The 4 keeps the blank line in the head. The last header therefore ends in "\r\n" like the
    // others, and the searches for whole lines can match it.
    const std::string head = data.substr(0, end + 4);
    // libcurl holds the body back for a while after sending this header. The interim reply
    // releases it at once, so the test does not sit through that wait.
    if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
      const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      send(client, go_on.data(), go_on.size(), MSG_NOSIGNAL);
    }
    std::size_t body_length = 0;
    // The searched text is 18 characters long: 2 for the line break, 14 for the name, 2 for the
    // colon and space. stoul() then reads digits up to the "\r". A request without the header,
    // such as a GET, keeps length 0.
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      body_length = std::stoul(head.substr(at + 18));
    }
    // Part of the body may have arrived with the head, so the total size is compared. Closing a
    // socket with unread input can reset the connection and cost the client its answer.
    while (data.size() < head.size() + body_length) {
      const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Stored before the answer is sent: once the client has its reply, head() can be read
      // without waiting for the thread.
      const std::lock_guard<std::mutex> lock(mutex_);
      head_ = head;
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(client);
  }

  std::thread thread_;
  mutable std::mutex mutex_;
  std::string head_;
};

// Shared setup for the tests on plain HTTP. Retry waits are recorded in delays instead of slept,
// and the jitter is pinned, so a test with five retries finishes quickly and can compare exact
// delays.
class CurlHttpClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1", 1); // a proxy in the environment must not catch loopback
    set_timing_for_testing([this](std::chrono::milliseconds wait) { delays.push_back(wait); }, {});
    set_random_unit_for_testing([] { return 0.5; });
  }
  // The wait hook captures this fixture, so it must be cleared before the fixture is destroyed; a
  // later client would otherwise call into a dead object.
  void TearDown() override {
    set_timing_for_testing({}, {});
    set_random_unit_for_testing({});
  }

  // The base URL already ends in a slash, so paths are given without one: url("a") is requested as
  // "/a".
  std::string url(const std::string &path) const { return server.base_url() + path; }

  LoopbackServer server;
  CurlHttpClient client;
  std::vector<std::chrono::milliseconds> delays;
  // Deliberately not empty, so a call that appended to the caller's string or left it alone would
  // fail the body comparisons.
  std::string response = "left over from an earlier call";
};

TEST_F(CurlHttpClientTest, GetSendsUserAgentAndAuthorizationOnlyWhenGiven) {
  server.on("GET", "/a", status_reply(200, R"({"ok":true})"));

  EXPECT_EQ(client.get(url("a"), "Bearer abc", response), 0);
  EXPECT_EQ(response, R"({"ok":true})");
  EXPECT_EQ(client.get(url("a"), "", response), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (const auto &request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/a");
    EXPECT_EQ(request.header("User-Agent"), "ORVIK QDMI C++ API");
    EXPECT_FALSE(request.has_header("Content-Type"));
  }
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc");
  EXPECT_FALSE(requests[1].has_header("Authorization")); // absent, not empty
}

// One POST and what must come of it, on the wire and in the log.
struct PostCase {
  const char *name;
  std::string body;
  std::string extra_header;
  // Kept apart from body because the two differ when the body holds a NUL.
  std::string received_body;
  bool expect_header;
  // Whether a "POST data: " line is expected at DEBUG; an empty body logs none.
  bool data_line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const PostCase &c, std::ostream *os) {
  *os << c.name;
}

class CurlPostTest : public CurlHttpClientTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(CurlPostTest, SendsBodyAndHeaders) {
  const PostCase &c = GetParam();
  server.on("POST", "/jobs", status_reply(201, R"({"id":"j"})"));
  LogCapture log;

  EXPECT_EQ(client.post(url("jobs"), "Bearer t", response, c.body, c.extra_header), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, c.received_body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  // Checked in both directions: the header must arrive when the caller passes it and must not be
  // added when the caller does not.
  EXPECT_EQ(requests[0].has_header("Expect"), c.expect_header);
  EXPECT_TRUE(log.has_line("INFO", "Performing POST request to " + url("jobs")));
  EXPECT_EQ(log.contains(" DEBUG POST data: "), c.data_line);
  if (c.data_line) {
    EXPECT_TRUE(log.has_line("DEBUG", "POST data: " + c.body));
  }
}

// The NUL case passes its length explicitly: 7 characters of JSON, the NUL and 4 of "tail" make
// 12. Without the length the string would already end at the NUL, and the client would have
// nothing to cut.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CurlPostTest,
    ::testing::Values(PostCase{"JsonWithExpect", R"({"shots":5})", "Expect: 100-continue",
                               R"({"shots":5})", true, true},
                      PostCase{"EmptyBodyStillPosted", "", "", "", false, false},
                      PostCase{"CutAtFirstNul", std::string("{\"a\":1}\0tail", 12), "",
                               R"({"a":1})", false, true}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(CurlHttpClientTest, CustomHeadersGoOutInOrder) {
  for (const bool is_post : {false, true}) {
    SCOPED_TRACE(is_post ? "POST" : "GET");
    // A fresh server for each pass, since one instance serves a single connection.
    RawCaptureServer raw;
    const std::string target = raw.url();
    const int result = is_post
                           ? client.post(target, "Bearer t", response, "{}", "Expect: 100-continue")
                           : client.get(target, "Bearer t", response);
    EXPECT_EQ(result, 0);
    const std::string head = raw.head();
    std::vector<std::string> lines = {"User-Agent: ORVIK QDMI C++ API", "Authorization: Bearer t"};
    if (is_post) {
      lines.emplace_back("Content-Type: application/json");
      lines.emplace_back("Expect: 100-continue");
    }
    // Offset 0 belongs to the request line, so the first header's match is always greater. Each
    // later match must lie beyond the one before it; other headers may stand in between.
    std::size_t previous = 0;
    for (const auto &line : lines) {
      const auto at = head.find("\r\n" + line + "\r\n");
      // This has to stop the test before the order check: npos is the largest value and would pass
      // as "in order".
      ASSERT_NE(at, std::string::npos) << line << " missing in\n" << head;
      EXPECT_GT(at, previous) << line << " out of order in\n" << head;
      previous = at;
    }
  }
}

// A status, the return value it maps to and the ending of its log line.
struct StatusCase {
  int status;
  int result;
  std::string line; // "" means the success line
};

TEST_F(CurlHttpClientTest, EachStatusClassIsMappedAndReported) {
  CurlHttpClient unretried(nullptr, RetryPolicy(0)); // 500 and 504 would go again
  const std::vector<StatusCase> cases = {
      {200, 0, ""},
      {204, 0, ""},
      {302, -1, " (Unexpected Redirect)"}, // no Location: nothing to follow
      {401, -8, " (Client Error)"},
      {404, -5, " (Client Error)"},
      {500, -1, " (Server Error)"},
      {504, -11, " (Server Error)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "s" + std::to_string(c.status);
    // Each status gets its own path, so one case's reply cannot answer another's request.
    server.on("GET", path, status_reply(c.status));
    LogCapture log;
    EXPECT_EQ(unretried.get(url(path), "", response), c.result);
    if (c.line.empty()) {
      EXPECT_TRUE(
          log.has_line("INFO", "Request successful (HTTP " + std::to_string(c.status) + ")"));
    } else {
      EXPECT_TRUE(log.has_line("ERROR", "Request to URL '" + url(path) + "' failed with HTTP " +
                                            std::to_string(c.status) + c.line));
    }
  }
  // The wait hook was never called, so none of the statuses led to a retry.
  EXPECT_TRUE(delays.empty());
}

TEST_F(CurlHttpClientTest, RateLimitIsRetriedFiveTimesWithJitteredDelays) {
  // The replies are given out in turn, one per attempt: five refusals, then the success on the
  // sixth request.
  server.on("GET", "/busy",
            {status_reply(429, "slow down 1"), status_reply(429, "slow down 2"),
             status_reply(429, "slow down 3"), status_reply(429, "slow down 4"),
             status_reply(429, "slow down 5"), status_reply(200, R"({"n":6})")});
  LogCapture log;

  EXPECT_EQ(client.get(url("busy"), "", response), 0);

  EXPECT_EQ(response, R"({"n":6})"); // earlier bodies are not kept
  // Half of each ceiling, the random source giving 0.5: 1, 2, 4, 8 and 16 s.
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{
                        std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
                        std::chrono::milliseconds(8000)}));
  EXPECT_EQ(server.requests().size(), 6U);
  const char *const waits[] = {"0.500", "1.000", "2.000", "4.000", "8.000"};
  for (int retry = 1; retry <= 5; ++retry) {
    EXPECT_TRUE(log.has_line("INFO", "Retrying GET request to " + url("busy") + " in " +
                                         waits[retry - 1] + " s after HTTP 429 (retry " +
                                         std::to_string(retry) + " of 5)"));
    EXPECT_TRUE(log.has_line("DEBUG", "Response: slow down " + std::to_string(retry)));
  }
  // The failures that are retried stay at DEBUG. Matching the level in front and the newline
  // behind counts whole messages.
  EXPECT_EQ(count_of(log.text(), " DEBUG Request to URL '" + url("busy") +
                                     "' failed with HTTP 429 (Client Error)\n"),
            5);
  // The announcement is made once per call, not once per attempt; the later attempts have their
  // own "Retrying" lines.
  EXPECT_EQ(count_of(log.text(), "Performing GET request to "), 1);
  EXPECT_FALSE(log.contains(" ERROR "));
}

TEST_F(CurlHttpClientTest, SixthRateLimitIsReportedNotRetried) {
  // A single reply is repeated for each request, so the retries run out: one first attempt and
  // five retries make six requests with five waits between them.
  server.on("GET", "/busy", status_reply(429, R"({"message":"too many"})"));
  LogCapture log;

  EXPECT_EQ(client.get(url("busy"), "", response), -7);

  EXPECT_EQ(server.requests().size(), 6U);
  EXPECT_EQ(delays.size(), 5U);
  EXPECT_EQ(response, R"({"message":"too many"})");
  EXPECT_EQ(count_of(log.text(), " ERROR Request to URL '" + url("busy") +
                                     "' failed with HTTP 429 (Client Error)\n"),
            1);
  // The text comes from the "message" field of the JSON body. The five retried failures report it
  // at DEBUG, and the final one at ERROR.
  EXPECT_EQ(count_of(log.text(), " ERROR Error: too many\n"), 1);
  EXPECT_EQ(count_of(log.text(), " DEBUG Error: too many\n"), 5);
}

// Both kinds of failure count as retries of the same call: one wait follows the 429 and one the
// broken transfer, and the third request succeeds.
TEST_F(CurlHttpClientTest, DroppedConnectionAfterRateLimitIsRetriedToo) {
  ServerReply dropped = status_reply(200);
  dropped.drop_connection = true;
  server.on("GET", "/busy", {status_reply(429, "wait"), dropped, status_reply(200, R"({"n":3})")});
  LogCapture log;

  EXPECT_EQ(client.get(url("busy"), "", response), 0);

  EXPECT_EQ(delays.size(), 2U);
  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(response, R"({"n":3})");
  // A partial-file error means the connection broke after the reply had begun, which is a
  // different case from a refused connection.
  EXPECT_TRUE(log.has_line("DEBUG", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_PARTIAL_FILE)));
  EXPECT_FALSE(log.contains(" ERROR "));
}

TEST_F(CurlHttpClientTest, RefusedConnectionIsRetriedAndQuietOnlyAtDebug) {
  const RefusingPort refusing;
  const std::string line =
      std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT);
  // Nothing was sent: a POST goes again as a GET does.
  for (const bool is_post : {false, true}) {
    SCOPED_TRACE(is_post ? "POST" : "GET");
    delays.clear();
    LogCapture log;
    EXPECT_EQ(is_post ? client.post(refusing.url(), "", response, "{}", "")
                      : client.get(refusing.url(), "", response),
              -1);
    // Six attempts in all: the first five fail at DEBUG, each followed by a wait, and the last one
    // is the single ERROR line.
    EXPECT_EQ(delays.size(), 5U);
    EXPECT_EQ(count_of(log.text(), " DEBUG " + line + "\n"), 5);
    EXPECT_EQ(count_of(log.text(), " ERROR " + line + "\n"), 1);
    EXPECT_EQ(count_of(log.text(), " ERROR "), 1);
  }
  {
    delays.clear();
    // A failed call must still clear the caller's string, or an old body could be taken for the
    // reply.
    response = "stale";
    LogCapture log;
    EXPECT_EQ(client.get_quiet(refusing.url(), "", response), -1);
    EXPECT_TRUE(response.empty());
    EXPECT_TRUE(delays.empty()) << "a quiet GET is not retried";
    EXPECT_TRUE(log.has_line("DEBUG", line));
    EXPECT_TRUE(log.has_line("INFO", "Performing GET request to " + refusing.url()));
    EXPECT_FALSE(log.contains(" ERROR "));
  }
}

TEST_F(CurlHttpClientTest, QuietGetReportsAFailedStatusAtDebugOnly) {
  server.on("GET", "/vetra/health", status_reply(404, R"({"message":"no calibration service"})"));
  LogCapture log;

  // The quiet variant returns the same -5 for a 404 as get() does; what changes is the log level.
  EXPECT_EQ(client.get_quiet(url("vetra/health"), "", response), -5);

  EXPECT_TRUE(log.has_line("DEBUG", "Request to URL '" + url("vetra/health") +
                                        "' failed with HTTP 404 (Client Error)"));
  EXPECT_TRUE(log.has_line("DEBUG", "Error: no calibration service"));
  EXPECT_FALSE(log.contains(" ERROR "));
}

TEST_F(CurlHttpClientTest, RedirectIsFollowedToItsTarget) {
  ServerReply moved = status_reply(302);
  moved.location = "/new";
  server.on("GET", "/old", moved);
  server.on("GET", "/new", status_reply(200, R"({"here":1})"));

  EXPECT_EQ(client.get(url("old"), "Bearer t", response), 0);

  EXPECT_EQ(response, R"({"here":1})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].path, "/new");
}

TEST_F(CurlHttpClientTest, RedirectLoopStopsAfterThirtyHops) {
  ServerReply loop = status_reply(302);
  loop.location = "/loop";
  server.on("GET", "/loop", loop);
  LogCapture log;

  EXPECT_EQ(client.get(url("loop"), "", response), -1);

  // The first request and thirty followed redirects make 31. A retry of the whole chain would show
  // up here as more requests.
  EXPECT_EQ(server.requests().size(), 31U);
  EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
}

// The first hop, a 307, stays on the same host and port; the second, a 308, leads to another port
// and so to another origin. Both statuses keep the method and the body, so the JSON must arrive at
// each stop, while the token must be dropped at the last.
TEST_F(CurlHttpClientTest, RedirectedPostCarriesItsAuthorizationOnlyToItsOrigin) {
  LoopbackServer elsewhere;
  ServerReply here = status_reply(307);
  here.location = "/moved";
  server.on("POST", "/jobs", here);
  ServerReply away = status_reply(308);
  // An absolute URL, needed to leave the first server; the relative "/moved" above resolves
  // against it.
  away.location = elsewhere.base_url() + "jobs";
  server.on("POST", "/moved", away);
  elsewhere.on("POST", "/jobs", status_reply(201, R"({"id":"j"})"));

  EXPECT_EQ(client.post(url("jobs"), "Bearer t", response, R"({"n":1})", ""), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].body, R"({"n":1})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t");
  ASSERT_EQ(elsewhere.requests().size(), 1U);
  EXPECT_EQ(elsewhere.requests()[0].body, R"({"n":1})");
  EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
  EXPECT_EQ(response, R"({"id":"j"})");
}

// Unlike 307 and 308, a 303 turns the POST into a GET for the new location. The token goes along
// because the origin has not changed.
TEST_F(CurlHttpClientTest, PostAnswered303IsFollowedWithAGet) {
  ServerReply other = status_reply(303);
  other.location = "/result";
  server.on("POST", "/jobs", other);
  server.on("GET", "/result", status_reply(200, R"({"id":"j"})"));

  EXPECT_EQ(client.post(url("jobs"), "Bearer t", response, R"({"n":1})", ""), 0);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t");
  EXPECT_EQ(response, R"({"id":"j"})");
}

// Runs without the fixture, so it has to set no_proxy itself.
TEST(CurlTlsTest, SelfSignedCertificateIsRefused) {
  setenv("no_proxy", "127.0.0.1", 1);
  const auto server = LoopbackServer::with_self_signed_tls();
  server->on("GET", "/a", status_reply(200, "{}"));
  CurlHttpClient client;
  std::string response;
  LogCapture log;

  EXPECT_EQ(client.get(server->base_url() + "a", "Bearer t", response), -1);

  // The handshake fails before any HTTP is sent, so the bearer token does not reach a server whose
  // certificate was not verified.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));
}

} // namespace
} // namespace orvik
