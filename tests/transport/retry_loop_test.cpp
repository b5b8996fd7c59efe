// The libcurl client's retry loop against real sockets on 127.0.0.1: which failed requests go
// again, how long each waits, when the loop gives up, and what the log says. Every wait goes
// through the seams: a sleep is recorded and moves the fake clock on, the jitter's draw is fixed.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/unreachable_ports.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/random_source.hpp"
#include "transport/timing.hpp"
#include "transport/transfer_limits.hpp"
#include "transport/trust.hpp"

namespace orvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::count_of;
using testing::FullListenQueue;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::RawAction;
using testing::RawLoopbackServer;
using testing::RefusingPort;
using testing::ServerReply;
using testing::status_reply;

ServerReply with_retry_after(int status, std::string retry_after) {
  ServerReply reply = status_reply(status);
  reply.retry_after = std::move(retry_after);
  return reply;
}

std::string transport_failure_line(CURLcode code) {
  return std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code);
}

// An HTTP date `offset` from now, as a Retry-After header gives one.
std::string http_date(std::chrono::seconds offset) {
  const std::time_t when = std::time(nullptr) + offset.count();
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[64] = {};
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

enum class Method { get, post, quiet_get };

const char *name_of(Method method) {
  return method == Method::post ? "POST" : "GET";
}

class RetryLoopTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1", 1); // a proxy in the environment must not catch loopback
    set_timing_for_testing(
        [this](milliseconds wait) {
          waits.push_back(wait);
          now += wait;
        },
        [this] {
          const auto reading = now;
          now += attempt_time;
          return reading;
        });
    set_random_unit_for_testing([this] { return random; });
  }
  void TearDown() override {
    set_timing_for_testing({}, {});
    set_random_unit_for_testing({});
  }

  std::string url(const std::string &path) const { return server.base_url() + path; }

  std::size_t requests_to(const std::string &path) const {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [&](const auto &r) { return r.path == "/" + path; }));
  }

  int send(CurlHttpClient &client, Method method, const std::string &target) {
    switch (method) {
    case Method::post:
      return client.post(target, "Bearer t", response, R"({"shots":1})", "");
    case Method::quiet_get:
      return client.get_quiet(target, "Bearer t", response);
    default:
      return client.get(target, "Bearer t", response);
    }
  }

  LoopbackServer server;
  std::vector<milliseconds> waits;
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::duration attempt_time{}; // added at every reading of the clock
  double random = 0.5;
  std::string response;
};

struct Fault {
  const char *name;
  ServerReply reply;
  int result;         // of a request whose last answer it is
  CURLcode transport; // CURLE_OK: an HTTP status
  bool retried_for_get;
  bool retried_for_post;
};

// Each fault answers the first two attempts; a third gets 200.
TEST_F(RetryLoopTest, EachFaultIsRetriedByMethodUpToTheConfiguredCount) {
  ServerReply dropped = status_reply(200);
  dropped.drop_connection = true;
  ServerReply cut = status_reply(200, R"({"status":"ready","padding":"0123456789"})");
  cut.cut_body = true;
  ServerReply unanswered = status_reply(200);
  unanswered.close_unanswered = true;
  const Fault faults[] = {
      {"408", status_reply(408), -11, CURLE_OK, true, false},
      {"429", status_reply(429), -7, CURLE_OK, true, true},
      {"500", status_reply(500), -1, CURLE_OK, true, false},
      {"502", status_reply(502), -1, CURLE_OK, true, false},
      {"503", status_reply(503), -1, CURLE_OK, true, false},
      {"504", status_reply(504), -11, CURLE_OK, true, false},
      {"404", status_reply(404), -5, CURLE_OK, false, false},
      {"400", status_reply(400), -7, CURLE_OK, false, false},
      {"headers, then closed", dropped, -1, CURLE_PARTIAL_FILE, true, false},
      {"body cut short", cut, -1, CURLE_PARTIAL_FILE, true, false},
      {"closed unanswered", unanswered, -1, CURLE_GOT_NOTHING, true, false},
  };
  int case_number = 0;
  for (const Fault &fault : faults) {
    for (const Method method : {Method::get, Method::post, Method::quiet_get}) {
      for (const int retries : {0, 1, RetryPolicy::default_max_retries}) {
        const std::string path = "case" + std::to_string(++case_number);
        SCOPED_TRACE(std::string(fault.name) + ", " + name_of(method) +
                     (method == Method::quiet_get ? " (quiet)" : "") + ", " +
                     std::to_string(retries) + " retries");
        server.on(name_of(method), path,
                  {fault.reply, fault.reply, status_reply(200, R"({"ok":1})")});
        waits.clear();
        // A new connection, not the one the last case's client handed on: libcurl itself sends a
        // GET again when a kept connection closes unanswered.
        Trust::system()->idle_handles().clear();
        CurlHttpClient client(nullptr, RetryPolicy(retries));
        LogCapture log;

        const int result = send(client, method, url(path));

        const bool retried = method == Method::get    ? fault.retried_for_get
                             : method == Method::post ? fault.retried_for_post
                                                      : false;
        const int made = retried ? std::min(2, retries) : 0;
        const bool absorbed = retried && retries >= 2;
        EXPECT_EQ(result, absorbed ? 0 : fault.result);
        EXPECT_EQ(requests_to(path), static_cast<std::size_t>(made) + 1);
        const std::vector<milliseconds> jitter = {milliseconds(500), milliseconds(1000)};
        EXPECT_EQ(waits, std::vector<milliseconds>(jitter.begin(), jitter.begin() + made));
        const std::string reason = fault.transport == CURLE_OK
                                       ? "HTTP " + std::to_string(fault.reply.status)
                                       : curl_easy_strerror(fault.transport);
        const std::string &text = log.text();
        EXPECT_EQ(count_of(text, " INFO Retrying "), made);
        for (int k = 1; k <= made; ++k) {
          EXPECT_TRUE(log.has_line(
              "INFO", std::string("Retrying ") + name_of(method) + " request to " + url(path) +
                          " in " + (k == 1 ? "0.500" : "1.000") + " s after " + reason +
                          " (retry " + std::to_string(k) + " of " + std::to_string(retries) + ")"));
        }
        // The attempts' own failure lines: DEBUG for a retried one, ERROR only for the last.
        const std::string failure =
            fault.transport == CURLE_OK
                ? "Request to URL '" + url(path) + "' failed with HTTP " + reason.substr(5)
                : transport_failure_line(fault.transport);
        const bool quiet = method == Method::quiet_get;
        EXPECT_EQ(count_of(text, " DEBUG " + failure), made + (quiet ? 1 : 0)) << text;
        EXPECT_EQ(count_of(text, " ERROR " + failure), absorbed || quiet ? 0 : 1) << text;
        EXPECT_EQ(count_of(text, " ERROR "), absorbed || quiet ? 0 : 1) << text;
        if (absorbed) {
          EXPECT_EQ(response, R"({"ok":1})");
        }
      }
    }
  }
}

struct RetryAfterCase {
  const char *name;
  std::string header;
  std::chrono::seconds attempt_time;    // as the clock sees it
  std::optional<milliseconds> shortest; // nullopt: not retried
  milliseconds longest;
};

TEST_F(RetryLoopTest, RetryAfterIsTheWaitClampedAndBoundedByTheDeadline) {
  const RetryAfterCase cases[] = {
      {"seconds", "3", seconds(0), milliseconds(3000), milliseconds(3000)},
      // Whole seconds from now: the second may turn between the answer and its reading.
      {"a date", http_date(seconds(30)), seconds(0), milliseconds(29000), milliseconds(30000)},
      {"a past date", http_date(seconds(-3600)), seconds(0), milliseconds(0), milliseconds(0)},
      {"above 60 s", "120", seconds(0), milliseconds(60000), milliseconds(60000)},
      {"ending at the deadline", "60", seconds(60), milliseconds(60000), milliseconds(60000)},
      {"beyond the deadline", "60", seconds(61), std::nullopt, milliseconds(0)},
      {"unparsable: the jitter", "soon", seconds(0), milliseconds(500), milliseconds(500)},
      {"zero: the jitter", "0", seconds(0), milliseconds(500), milliseconds(500)},
  };
  int case_number = 0;
  for (const RetryAfterCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "after" + std::to_string(++case_number);
    server.on("GET", path, {with_retry_after(503, c.header), status_reply(200)});
    waits.clear();
    attempt_time = c.attempt_time;
    CurlHttpClient client;
    LogCapture log;

    const int result = client.get(url(path), "", response);

    if (!c.shortest) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(requests_to(path), 1U);
      EXPECT_TRUE(waits.empty());
      EXPECT_TRUE(log.has_line("DEBUG", "Not retrying GET request to " + url(path) +
                                            ": the wait would end past the request's deadline"));
      EXPECT_TRUE(log.has_line("ERROR", "Request to URL '" + url(path) +
                                            "' failed with HTTP 503 (Server Error)"));
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(requests_to(path), 2U);
    ASSERT_EQ(waits.size(), 1U);
    EXPECT_GE(waits[0], *c.shortest);
    EXPECT_LE(waits[0], c.longest);
    EXPECT_FALSE(log.contains(" ERROR "));
  }
}

TEST_F(RetryLoopTest, RetryAfterIsReadFromEachAnswerAndHonouredForARefusedPost) {
  server.on("GET", "busy", {with_retry_after(503, "7"), status_reply(503), status_reply(200)});
  server.on("POST", "jobs", {with_retry_after(429, "2"), status_reply(201, R"({"id":"j"})")});
  CurlHttpClient client;

  EXPECT_EQ(client.get(url("busy"), "", response), 0);
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(7000), milliseconds(1000)}))
      << "the second answer had no Retry-After";

  waits.clear();
  LogCapture log;
  EXPECT_EQ(client.post(url("jobs"), "", response, R"({"n":1})", ""), 0);
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000)}));
  EXPECT_EQ(requests_to("jobs"), 2U);
  EXPECT_EQ(response, R"({"id":"j"})");
  EXPECT_TRUE(log.has_line("INFO", "Retrying POST request to " + url("jobs") +
                                       " in 2.000 s after HTTP 429 (retry 1 of 5)"));
}

TEST_F(RetryLoopTest, NoRetryStartsWhoseWaitWouldEndPastTheDeadline) {
  server.on("GET", "dead", status_reply(503));
  random = 0.999; // each wait near its ceiling: 1, 2, 4, 8, 16, 30, 30 s make 91 s
  CurlHttpClient client(nullptr, RetryPolicy(RetryPolicy::highest_max_retries));
  LogCapture log;

  EXPECT_EQ(client.get(url("dead"), "", response), -1);

  EXPECT_EQ(waits,
            (std::vector<milliseconds>{milliseconds(999), milliseconds(1998), milliseconds(3996),
                                       milliseconds(7992), milliseconds(15984), milliseconds(29970),
                                       milliseconds(29970)}));
  EXPECT_EQ(requests_to("dead"), 8U);
  EXPECT_TRUE(log.has_line("DEBUG", "Not retrying GET request to " + url("dead") +
                                        ": the wait would end past the request's deadline"));
  EXPECT_TRUE(log.has_line("INFO", "Retrying GET request to " + url("dead") +
                                       " in 29.970 s after HTTP 503 (retry 7 of 10)"));
  EXPECT_EQ(count_of(log.text(), " ERROR "), 1);
}

TEST_F(RetryLoopTest, QuotaEmptiedByADeadServiceAndRefilledBySuccesses) {
  server.on("GET", "dead", status_reply(503));
  server.on("GET", "alive", status_reply(200));
  CurlHttpClient client;
  // Five retries of 5 units per failed request: twenty requests spend the 500 units.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client.get(url("dead"), "", response), -1);
  }
  ASSERT_EQ(requests_to("dead"), 120U);
  {
    LogCapture log;
    EXPECT_EQ(client.get(url("dead"), "", response), -1);
    EXPECT_EQ(requests_to("dead"), 121U);
    EXPECT_TRUE(log.has_line("DEBUG", "Not retrying GET request to " + url("dead") +
                                          ": the session's retry quota is empty"));
    EXPECT_TRUE(log.has_line("ERROR", "Request to URL '" + url("dead") +
                                          "' failed with HTTP 503 (Server Error)"));
    EXPECT_FALSE(log.contains(" INFO Retrying "));
  }

  // A success without a retry gives one unit back: five pay for one retry.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(client.get(url("alive"), "", response), 0);
  }
  EXPECT_EQ(client.get(url("dead"), "", response), -1);
  EXPECT_EQ(requests_to("dead"), 123U);

  // Another session's client has a quota of its own.
  CurlHttpClient other;
  EXPECT_EQ(other.get(url("dead"), "", response), -1);
  EXPECT_EQ(requests_to("dead"), 129U);
}

// A POST redirected with 307 goes to its new location as a transfer of its own: only that hop is
// sent again, and only when nothing of it was sent; the hops share one count of retries.
TEST_F(RetryLoopTest, ARedirectedPostHopGoesAgainOnlyWhenNothingOfItWasSent) {
  const RefusingPort refusing;
  ServerReply moved = status_reply(307);
  moved.location = refusing.url();
  server.on("POST", "jobs", moved);
  ServerReply to_busy = status_reply(307);
  to_busy.location = "/busy";
  server.on("POST", "elsewhere", to_busy);
  server.on("POST", "busy", status_reply(503));
  CurlHttpClient client(nullptr, RetryPolicy(2));
  LogCapture log;

  EXPECT_EQ(client.post(url("jobs"), "", response, R"({"n":1})", ""), -1);
  EXPECT_EQ(requests_to("jobs"), 1U);
  EXPECT_EQ(waits.size(), 2U);
  EXPECT_TRUE(
      log.has_line("INFO", "Retrying POST request to " + refusing.url() + " in 1.000 s after " +
                               curl_easy_strerror(CURLE_COULDNT_CONNECT) + " (retry 2 of 2)"));

  waits.clear();
  EXPECT_EQ(client.post(url("elsewhere"), "", response, R"({"n":1})", ""), -1);
  EXPECT_EQ(requests_to("elsewhere"), 1U);
  EXPECT_EQ(requests_to("busy"), 1U) << "the hop that arrived goes once";
  EXPECT_TRUE(waits.empty());
}

// Where a request goes and what the server does there; `connections` counts attempts where the
// server can see them.
struct Endpoint {
  std::shared_ptr<void> keep_alive;
  std::string url;
  std::function<std::size_t()> connections;
  std::function<std::vector<std::string>()> requests;
};

struct DeadEndCase {
  const char *name;
  std::function<std::optional<Endpoint>()> open; // nullopt: this machine cannot set it up
  CURLcode failure;
  bool nothing_sent;
};

std::optional<Endpoint> raw_server(RawAction action, const std::string &scheme) {
  auto server = std::make_shared<RawLoopbackServer>(action, action);
  std::string base = server->base_url();
  base.replace(0, base.find(':'), scheme);
  return Endpoint{server, base + "jobs", [server] { return server->connections(); },
                  [server] { return server->requests(); }};
}

// A POST goes again only when nothing of it was sent; a GET whenever the fault was transient.
TEST_F(RetryLoopTest, APostGoesAgainOnlyWhenNothingOfItWasSent) {
  TransferLimits limits;
  limits.connect_timeout = milliseconds(200);
  set_transfer_limits_for_testing(limits);
  const DeadEndCase cases[] = {
      {"connection refused",
       [] {
         auto port = std::make_shared<RefusingPort>();
         return std::optional<Endpoint>(Endpoint{port, port->url(), nullptr, nullptr});
       },
       CURLE_COULDNT_CONNECT, true},
      {"connect timeout",
       []() -> std::optional<Endpoint> {
         int abort_on_overflow = 0;
         std::ifstream("/proc/sys/net/ipv4/tcp_abort_on_overflow") >> abort_on_overflow;
         auto queue = std::make_shared<FullListenQueue>();
         if (abort_on_overflow != 0 || !queue->full()) {
           return std::nullopt; // this kernel resets connections to a full listen queue
         }
         return Endpoint{queue, queue->base_url() + "jobs", nullptr, nullptr};
       },
       CURLE_OPERATION_TIMEDOUT, true},
      {"TLS server closing after the client's hello",
       [] { return raw_server(RawAction::close_on_first_bytes, "https"); }, CURLE_SSL_CONNECT_ERROR,
       true},
      {"server closing right after accepting",
       [] { return raw_server(RawAction::close_on_accept, "http"); }, CURLE_GOT_NOTHING, false},
      {"server reading the whole request and closing",
       [] { return raw_server(RawAction::close, "http"); }, CURLE_GOT_NOTHING, false},
  };
  for (const DeadEndCase &c : cases) {
    for (const Method method : {Method::get, Method::post}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name_of(method));
      const std::optional<Endpoint> endpoint = c.open();
      if (!endpoint) {
        continue;
      }
      waits.clear();
      CurlHttpClient client(nullptr, RetryPolicy(2));
      LogCapture log;

      EXPECT_EQ(send(client, method, endpoint->url), -1);

      const bool retried = method == Method::get || c.nothing_sent;
      EXPECT_EQ(waits.size(), retried ? 2U : 0U);
      if (endpoint->connections) {
        EXPECT_EQ(endpoint->connections(), retried ? 3U : 1U);
      }
      if (endpoint->requests && method == Method::post && !endpoint->requests().empty()) {
        EXPECT_EQ(endpoint->requests(), std::vector<std::string>{"POST /jobs"});
      }
      const std::string &text = log.text();
      EXPECT_EQ(count_of(text, std::string(" after ") + curl_easy_strerror(c.failure) + " (retry "),
                retried ? 2 : 0)
          << text;
      EXPECT_EQ(count_of(text, " ERROR " + transport_failure_line(c.failure)), 1) << text;
    }
  }
  set_transfer_limits_for_testing(std::nullopt);
}

} // namespace
} // namespace orvik
