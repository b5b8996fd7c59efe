// The shaped link, driven by libcurl against the loopback servers: bytes pass unchanged both
// ways, each direction keeps to its rate, the delay adds round trips (a new connection one
// more), and a server's close reaches the client.
#include "shaped_link.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvik::testing::LoopbackServer;
using orvik::testing::RawAction;
using orvik::testing::RawLoopbackServer;
using orvik::testing::ServerReply;

// Sends real HTTP requests through a bench::ShapedLink and checks content, timing and connection
// counts. A test starts a loopback server, puts the link in front of its port and rewrites the
// base URL with url_through, so that the client talks to the link. Client::perform carries out
// each request and returns curl's code, the HTTP status, the body and the elapsed milliseconds
// together. Servers are declared before their links and so outlive them.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  double ms = 0;
};

/// One libcurl handle, so that its requests share a kept connection.
class Client {
public:
  Client()
      : curl_(curl_easy_init(), curl_easy_cleanup),
        // cpp-httplib refuses form bodies above 8 KiB, curl's default type for a POST.
        headers_(curl_slist_append(nullptr, "Content-Type: application/octet-stream"),
                 curl_slist_free_all) {}

  Fetched get(const std::string &url) { return perform(url, nullptr); }
  Fetched post(const std::string &url, const std::string &body) { return perform(url, &body); }

private:
  // The handle is reused, so options persist between calls, and whatever differs between GET and
  // POST has to be set each time. The pointers given to curl must stay valid until the transfer
  // returns.
  Fetched perform(const std::string &url, const std::string *body) {
    Fetched fetched;
    CURL *const curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Turns proxies off for all hosts, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A stalled link ends as a timeout code after 10 s instead of hanging the test.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning fewer bytes than were received would make curl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char *data, size_t, size_t size, void *target) {
          static_cast<std::string *>(target)->append(data, size);
          return size;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
    if (body != nullptr) {
      // curl keeps only this pointer and does not copy the data. The explicit size lets the body
      // contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      // Switches the handle back after a POST, which would otherwise remain the method.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    const auto start = Clock::now();
    fetched.code = curl_easy_perform(curl);
    // Stays 0 when no response arrived, so the curl code has to be checked first.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    fetched.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return fetched;
  }

  std::unique_ptr<CURL, void (*)(CURL *)> curl_;
  // Held as a member because curl stores only the pointer to the list.
  std::unique_ptr<curl_slist, void (*)(curl_slist *)> headers_;
};

ServerReply reply(std::string body, const char *type = "application/json") {
  ServerReply answer;
  answer.body = std::move(body);
  answer.content_type = type;
  return answer;
}

/// Bytes of every value, in an order no compression or coincidence reproduces.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives the same bytes on every run.
  std::uint32_t state = 12345;
  for (char &c : bytes) {
    state = state * 1664525U + 1013904223U;
    // Takes the top eight bits, because the low bits of such a generator repeat after short
    // periods. The multiplication above wraps modulo 2^32, which is well defined for unsigned
    // values.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(ShapedLink, CarriesBytesUnchangedBothWaysOverOneKeptConnection) {
  LoopbackServer server;
  const std::string big = payload(1 << 20);
  server.on("GET", "/big", reply(big, "application/octet-stream"));
  server.on("POST", "/upload", reply("{}"));
  const bench::ShapedLink link("127.0.0.1", server.port(), {});
  const std::string base = link.url_through(server.base_url());
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(link.port()) + "/");

  Client client;
  const Fetched down = client.get(base + "big");
  ASSERT_EQ(down.code, CURLE_OK) << curl_easy_strerror(down.code);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(down.body == big) << "the answer changed on the way";
  const std::string up = payload(300000);
  const Fetched posted = client.post(base + "upload", up);
  ASSERT_EQ(posted.code, CURLE_OK);
  EXPECT_EQ(posted.status, 200) << posted.body;
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_TRUE(server.requests().back().body == up) << "the request changed on the way";
  // Counted at the server: both requests arrived over a single connection.
  EXPECT_EQ(server.connections(), 1U);
}

TEST(ShapedLink, EachDirectionKeepsToTheRate) {
  LoopbackServer server;
  const std::size_t size = 400000; // 0.2 s at 16 Mbit/s
  server.on("GET", "/big", reply(payload(size), "application/octet-stream"));
  server.on("POST", "/upload", reply("{}"));
  const bench::ShapedLink link("localhost", server.port(), {16, 0});
  const std::string base = link.url_through(server.base_url());
  Client client;
  const Fetched down = client.get(base + "big");
  ASSERT_EQ(down.code, CURLE_OK);
  const Fetched up = client.post(base + "upload", payload(size));
  ASSERT_EQ(up.code, CURLE_OK);
  // 400000 bytes are 3.2 Mbit, which takes 200 ms at 16 Mbit/s. The lower bound leaves 20 ms of
  // slack; the upper one only catches a stall.
  for (const double ms : {down.ms, up.ms}) {
    EXPECT_GE(ms, 180);
    EXPECT_LT(ms, 2000);
  }
}

TEST(ShapedLink, DelayAddsRoundTripsAndANewConnectionOneMore) {
  LoopbackServer server;
  server.on("GET", "/small", reply("{}"));
  const bench::ShapedLink link("127.0.0.1", server.port(), {0, 40});
  const std::string url = link.url_through(server.base_url()) + "small";
  Client client;
  // The handshake's round trip, then the request's: 4 x 40 ms; on the kept connection, 2 x 40.
  const Fetched first = client.get(url);
  const Fetched second = client.get(url);
  ASSERT_EQ(first.code, CURLE_OK);
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_GE(first.ms, 160);
  EXPECT_GE(second.ms, 80);
  // The difference shows that the handshake's round trip is paid once only.
  EXPECT_LT(second.ms, first.ms);
  EXPECT_EQ(server.connections(), 1U);
}

TEST(ShapedLink, AServersCloseReachesTheClientAndOnlyLoopbackIsServed) {
  // Both actions close the connection, so the client gets no response at all.
  RawLoopbackServer server(RawAction::close, RawAction::close);
  std::string host;
  int port = 0;
  bench::split_url(server.base_url(), host, port);
  const bench::ShapedLink link(host, port, {0, 5});
  Client client;
  const Fetched closed = client.get(link.url_through(server.base_url()) + "anything");
  EXPECT_EQ(closed.code, CURLE_GOT_NOTHING) << curl_easy_strerror(closed.code);
  // Far below the client's 10 s timeout, so the close itself ended the request.
  EXPECT_LT(closed.ms, 2000);

  // The constructor refuses these hosts by throwing. Even "::1" is refused, although it is the
  // IPv6 loopback address.
  for (const char *host_name : {"example.invalid", "0.0.0.0", "::1"}) {
    EXPECT_THROW(bench::ShapedLink(host_name, 80, {}), std::invalid_argument) << host_name;
  }
  // The host is acceptable here, so it is the negative rate that is refused.
  EXPECT_THROW(bench::ShapedLink("127.0.0.1", 80, {-1, 0}), std::invalid_argument);
}

} // namespace
