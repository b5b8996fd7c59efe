// Sessions hand their warm connections on: a later session of the same trust reuses one, a
// session of another trust never does, and one idle for too long is not used again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/https_device.hpp"
#include "transport/transfer_limits.hpp"

namespace orvik::testing {
namespace {

// Initialises a session against `server` and frees it at once.
void initialise_and_free(const LoopbackServer &server) {
  SessionGuard session;
  ASSERT_EQ(initialise_over_curl(session, server.base_url()), 0);
}

TEST(EasyHandlePool, SessionsInTurnMakeOneConnectionInAll) {
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  const CaBundleSetting bundle(server->certificate_file());

  for (int i = 0; i < 5; ++i) {
    initialise_and_free(*server);
  }

  EXPECT_EQ(server->requests().size(), 25U);
  EXPECT_EQ(server->connections(), 1U);
  EXPECT_EQ(server->tls_handshakes(), 1);
}

TEST(EasyHandlePool, TwoTrustsNeverShareAConnection) {
  // The same certificate under a second path is a second trust.
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  const std::string copy = server->certificate_file() + ".copy";
  {
    std::ifstream source(server->certificate_file());
    std::ofstream(copy) << source.rdbuf();
  }
  {
    const CaBundleSetting bundle(server->certificate_file());
    initialise_and_free(*server);
  }
  {
    const CaBundleSetting bundle(copy);
    initialise_and_free(*server);
  }

  EXPECT_EQ(server->connections(), 2U);
  EXPECT_EQ(server->tls_handshakes(), 2);
  EXPECT_EQ(server->tls_resumptions(), 0);
  std::remove(copy.c_str());
}

TEST(EasyHandlePool, HandleIdlePastTheLimitIsNotReused) {
  LoopbackServer server;
  small_device().serve(server);
  setenv("no_proxy", "127.0.0.1", 1);
  TransferLimits limits;
  limits.max_connection_idle = std::chrono::seconds(0);
  set_transfer_limits_for_testing(limits);

  initialise_and_free(server);
  initialise_and_free(server); // idle for less than a second: reused
  const std::size_t warm = server.connections();
  // libcurl counts a connection's idle time in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  initialise_and_free(server);
  set_transfer_limits_for_testing(std::nullopt);

  EXPECT_EQ(warm, 1U);
  EXPECT_EQ(server.connections(), 2U);
}

TEST(EasyHandlePool, SessionsOnSeveralThreadsHandTheirConnectionsOn) {
  constexpr int thread_count = 8;
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  const CaBundleSetting bundle(server->certificate_file());
  // The first round's sessions are all alive at once, so it leaves one handle per thread.
  std::atomic<int> initialised{0};
  const auto round = [&](bool together) {
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
      threads.emplace_back([&] {
        SessionGuard session;
        EXPECT_EQ(initialise_over_curl(session, server->base_url()), 0);
        ++initialised;
        while (together && initialised < thread_count) {
          std::this_thread::yield();
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
  };

  round(true);
  round(false); // never more sessions at once than handles kept: no new connection
  round(false);

  EXPECT_EQ(server->requests().size(), 3U * 5U * thread_count);
  EXPECT_EQ(server->connections(), static_cast<std::size_t>(thread_count));
  EXPECT_EQ(server->tls_handshakes(), thread_count);
}

} // namespace
} // namespace orvik::testing
