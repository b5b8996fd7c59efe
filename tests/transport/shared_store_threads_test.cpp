// Sessions on several threads share the certificate store and the TLS session cache.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/https_device.hpp"

namespace orvik::testing {
namespace {

// Starts eight sessions at once against one TLS server whose self-signed certificate comes from a
// bundle setting, and checks that each initialises and runs a job.
TEST(SharedCertificateStore, SessionsOnSeveralThreadsVerifyTheServer) {
  constexpr int thread_count = 8;
  const auto server = LoopbackServer::with_self_signed_tls();
  serve_device_and_job(*server, small_device());
  const CaBundleSetting bundle(server->certificate_file());
  // The -100 can't pass for success if a thread stores nothing. Each thread writes only its own
  // element, and results are read after the joins, so no lock is needed.
  std::vector<int> results(thread_count, -100);

  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&server, &results, i] {
      SessionGuard session;
      results[static_cast<std::size_t>(i)] = initialise_over_curl(session, server->base_url());
      if (results[static_cast<std::size_t>(i)] == 0) {
        run_circuit_job(session);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }

  EXPECT_EQ(results, std::vector<int>(thread_count, 0));
  EXPECT_EQ(server->requests().size(), 8U * thread_count);
  EXPECT_GE(server->tls_handshakes(), thread_count);
}

} // namespace
} // namespace orvik::testing
