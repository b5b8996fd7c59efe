// What the libcurl client does with connections: kept, reopened, never used to send a POST twice,
// and given up on when the server stalls (with the limits shortened).
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/unreachable_ports.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/random_source.hpp"
#include "transport/timing.hpp"
#include "transport/transfer_limits.hpp"

namespace orvik {
namespace {

using testing::FullListenQueue;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::RawAction;
using testing::RawLoopbackServer;
using testing::ServerReply;

// Each test gets a fresh client with no connections yet. As a fixture member it outlives the
// servers declared in a test body, so its kept connections may still be open when a server shuts
// down.
class ConnectionTest : public ::testing::Test {
protected:
  // libcurl reads this variable; without it, a proxy set in the environment would receive the
  // loopback requests.
  void SetUp() override { setenv("no_proxy", "127.0.0.1", 1); }

  CurlHttpClient client;
  std::string response;
};

TEST_F(ConnectionTest, ManyRequestsShareOneConnection) {
  LoopbackServer server;
  CurlHttpClient kept; // closes its connection first, so the server need not wait for it
  ServerReply reply;
  reply.body = R"({"status":"ready"})";
  server.on("GET", "/job", reply);
  server.on("GET", "/other", reply);

  for (int i = 0; i < 20; ++i) {
    // Even rounds ask for /job and odd ones for /other, ten each, so the single connection
    // expected below also shows that reuse does not depend on the path.
    ASSERT_EQ(kept.get(server.base_url() + (i % 2 == 0 ? "job" : "other"), "Bearer t", response),
              0);
  }

  EXPECT_EQ(server.requests().size(), 20U);
  EXPECT_EQ(server.connections(), 1U);
  EXPECT_EQ(response, R"({"status":"ready"})");
}

TEST_F(ConnectionTest, ConnectionClosedByTheServerIsReopened) {
  // The server closes without announcing it in a header, so the client has to cope with a kept
  // connection that has died. Three requests on three connections mean that each GET was received
  // exactly once.
  RawLoopbackServer server(RawAction::answer_then_close, RawAction::answer);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.get(server.base_url() + "job", "", response), 0);
    EXPECT_EQ(response, "{}");
  }

  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(server.connections(), 3U);
}

TEST_F(ConnectionTest, PostGoesOutOnceOnANewConnection) {
  // The GET leaves an idle connection that a POST would reuse; the server then drops the POST
  // unanswered, which libcurl answers on a reused connection by sending it again (unless a
  // "100 Continue" came first).
  for (const std::string extra_header : {"", "Expect: 100-continue"}) {
    SCOPED_TRACE(extra_header);
    // A new server for each header value starts the request and connection counts from zero.
    RawLoopbackServer server(RawAction::answer, RawAction::close);
    ASSERT_EQ(client.get(server.base_url() + "job", "", response), 0);
    LogCapture log;

    EXPECT_EQ(client.post(server.base_url() + "jobs", "", response, R"({"shots":1})", extra_header),
              -1);

    // The exact list matters: a POST sent again would show up as a third entry even though the
    // call still returned -1.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /job", "POST /jobs"}));
    // One connection for the GET and one for the POST; a count of 1 would mean that the POST had
    // reused the idle one.
    EXPECT_EQ(server.connections(), 2U);
    EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                          curl_easy_strerror(CURLE_GOT_NOTHING)));
    // The failed POST must leave the client usable for further requests.
    EXPECT_EQ(client.get(server.base_url() + "job", "", response), 0);
  }
}

// Both 307 and 308 keep the method and body, so the second hop is a POST again. /moved has no
// redirect of its own and therefore gets the close action, which makes the last hop the unanswered
// one.
TEST_F(ConnectionTest, RedirectedPostGoesOnceOnANewConnection) {
  // libcurl would send the redirected POST on the GET's kept connection and, when the server
  // drops it there, send it again.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    RawLoopbackServer server(RawAction::answer, RawAction::close);
    server.redirect("POST /jobs", status, "/moved");
    ASSERT_EQ(client.get(server.base_url() + "job", "", response), 0);
    LogCapture log;

    EXPECT_EQ(client.post(server.base_url() + "jobs", "", response, R"({"shots":1})", ""), -1);

    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /job", "POST /jobs", "POST /moved"}));
    // One each for the GET, the first POST and the redirected POST. The redirect answer leaves its
    // connection open, so a hop that reused it would lower the count to 2.
    EXPECT_EQ(server.connections(), 3U);
    EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                          curl_easy_strerror(CURLE_GOT_NOTHING)));
  }
}

// Follows two redirects to a real answer: /jobs gives 307 to /a, /a gives 308 to /b, and /b
// returns the body. Every connection stays open on the server's side, so the 4 expected (the GET
// plus three hops) can only come from the client declining to reuse them.
TEST_F(ConnectionTest, AnsweredRedirectsOfAPostSendItOncePerHop) {
  RawLoopbackServer server(RawAction::answer, RawAction::answer);
  server.redirect("POST /jobs", 307, "/a");
  server.redirect("POST /a", 308, "/b");
  server.set_answer_body(R"({"id":"job-7"})");
  ASSERT_EQ(client.get(server.base_url() + "job", "", response), 0);

  EXPECT_EQ(client.post(server.base_url() + "jobs", "Bearer t", response, R"({"shots":1})", ""), 0);

  EXPECT_EQ(response, R"({"id":"job-7"})");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /job", "POST /jobs", "POST /a", "POST /b"}));
  EXPECT_EQ(server.connections(), 4U);
}

// The no-progress limit is shortened to 1 s, and the clock makes each attempt last the real
// limit's 120 s: a stall spends the request's whole deadline, so it is not retried.
class StallTest : public ConnectionTest, public ::testing::WithParamInterface<RawAction> {
protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    TransferLimits limits;
    limits.low_speed_time = std::chrono::seconds(1);
    set_transfer_limits_for_testing(limits);
    // Waits are recorded instead of slept. Every clock reading moves the time on by the default
    // limit, taken from a fresh TransferLimits rather than the shortened one, so two successive
    // readings lie 120 s apart.
    set_timing_for_testing([this](std::chrono::milliseconds wait) { waits.push_back(wait); },
                           [this] { return now += TransferLimits{}.low_speed_time; });
  }
  // The overrides outlive a single test and the timing hooks capture this fixture, so they must be
  // removed before it is destroyed. GoogleTest runs this even after a fatal assertion.
  void TearDown() override {
    set_transfer_limits_for_testing(std::nullopt);
    set_timing_for_testing({}, {});
  }

  std::vector<std::chrono::milliseconds> waits;
  std::chrono::steady_clock::time_point now{};
};

// Covers silence before the answer, silence after part of the body, and bytes that arrive too
// slowly. In the last two a 200 status may already have come in, yet the result must still be -1.
TEST_P(StallTest, IsAbandonedAsATransportFailure) {
  RawLoopbackServer server(GetParam(), GetParam());
  LogCapture log;

  EXPECT_EQ(client.get(server.base_url() + "job", "", response), -1);

  EXPECT_EQ(server.requests().size(), 1U);
  // The deadline is checked before waiting, so giving up leaves no recorded wait.
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(log.has_line("DEBUG", "Not retrying GET request to " + server.base_url() +
                                        "job: the wait would end past the request's deadline"));
  EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
}

INSTANTIATE_TEST_SUITE_P(Servers, StallTest,
                         ::testing::Values(RawAction::never_answer, RawAction::stall_mid_body,
                                           RawAction::drip),
                         [](const auto &param_info) {
                           // The returned text becomes part of the test name, which must be unique
                           // within the suite. A further action added to the list needs its own
                           // case, or it would share the name "Drips".
                           switch (param_info.param) {
                           case RawAction::never_answer:
                             return "NeverAnswers";
                           case RawAction::stall_mid_body:
                             return "StallsMidBody";
                           default:
                             return "Drips";
                           }
                         });

TEST_F(ConnectionTest, UnansweredConnectionIsAbandonedAfterTheConnectTimeout) {
  // Stays 0 when the file cannot be read, in which case the test goes ahead.
  int abort_on_overflow = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_abort_on_overflow") >> abort_on_overflow;
  if (abort_on_overflow != 0) {
    GTEST_SKIP() << "this kernel resets connections to a full listen queue";
  }
  const FullListenQueue server;
  // With room left in the queue the connection would complete, and the test would no longer
  // exercise the connect timeout.
  ASSERT_TRUE(server.full());
  TransferLimits limits;
  // Six attempts at 200 ms each keep the test to little more than a second.
  limits.connect_timeout = std::chrono::milliseconds(200);
  set_transfer_limits_for_testing(limits);
  std::size_t waits = 0;
  set_timing_for_testing([&waits](std::chrono::milliseconds) { ++waits; }, {});
  // A random value of 0 brings the retry delay down to the 0.000 s expected in the log line below.
  set_random_unit_for_testing([] { return 0.0; });
  LogCapture log;

  const int status = client.get(server.base_url() + "job", "", response);
  // Undone before the checks, since this fixture has no TearDown for it and the wait hook refers
  // to a local variable.
  set_transfer_limits_for_testing(std::nullopt);
  set_timing_for_testing({}, {});
  set_random_unit_for_testing({});

  // Well within the deadline, each timeout is retried; nothing was sent.
  EXPECT_EQ(status, -1);
  // Five retries follow the first attempt, with one wait before each.
  EXPECT_EQ(waits, 5U);
  const std::string line =
      std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(log.has_line("ERROR", line));
  EXPECT_TRUE(log.has_line(
      "INFO", "Retrying GET request to " + server.base_url() + "job in 0.000 s after " +
                  curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + " (retry 5 of 5)"));
}

} // namespace
} // namespace orvik
