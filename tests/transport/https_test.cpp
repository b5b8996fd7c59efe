// Sessions over HTTPS through the library's own client, trusting the test's certificate through
// ORVIK_CA_BUNDLE; verification stays as strict as without it.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device/records.hpp"
#include "support/https_device.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"

namespace orvik::testing {
namespace {

TEST(Https, InitialisationAndCircuitJobWithTheBundleCertificate) {
  const auto server = LoopbackServer::with_self_signed_tls();
  serve_device_and_job(*server, small_device());
  const CaBundleSetting bundle(server->certificate_file());
  {
    SessionGuard session;
    ASSERT_EQ(initialise_over_curl(session, server->base_url()), 0);
    run_circuit_job(session);
  }
  EXPECT_EQ(server->requests().size(), 8U); // five to initialise, three for the job
  // The five GETs of the initialisation on one connection, the POST on its own, the job's GETs
  // on either; each later TLS connection resumes the first one's session.
  EXPECT_LE(server->connections(), 3U);
  EXPECT_EQ(static_cast<std::size_t>(server->tls_handshakes()), server->connections());
  EXPECT_EQ(server->tls_resumptions(), server->tls_handshakes() - 1);
}

TEST(Https, ServerOutsideTheBundleIsStillRefused) {
  const auto trusted = LoopbackServer::with_self_signed_tls();
  const auto stranger = LoopbackServer::with_self_signed_tls();
  small_device().serve(*stranger);
  const CaBundleSetting bundle(trusted->certificate_file());
  SessionGuard session;
  LogCapture log;

  EXPECT_EQ(initialise_over_curl(session, stranger->base_url()), -1);

  EXPECT_TRUE(stranger->requests().empty());
  EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));
}

TEST(Https, SessionVerifiedAgainstOneBundleIsNotResumedUnderAnother) {
  // A resumed handshake skips certificate verification: a client that does not trust the
  // server must not get in on a TLS session another client verified.
  const auto server = LoopbackServer::with_self_signed_tls();
  const auto other = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  {
    const CaBundleSetting bundle(server->certificate_file());
    SessionGuard trusting;
    ASSERT_EQ(initialise_over_curl(trusting, server->base_url()), 0);
  }
  const std::size_t requests_before = server->requests().size();
  const CaBundleSetting bundle(other->certificate_file());
  SessionGuard distrusting;
  LogCapture log;

  EXPECT_EQ(initialise_over_curl(distrusting, server->base_url()), -1);

  EXPECT_EQ(server->requests().size(), requests_before);
  EXPECT_EQ(server->tls_resumptions(), 0);
  EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                        curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));
}

TEST(Https, ReplacedBundleIsReadAgainWhileRunningSessionsKeepTheirs) {
  const auto first = LoopbackServer::with_self_signed_tls();
  const auto second = LoopbackServer::with_self_signed_tls();
  serve_device_and_job(*first, small_device());
  small_device().serve(*second);
  const std::string path = first->certificate_file() + ".bundle";
  const auto install_bundle = [&path](const std::string &certificate_file) {
    // As certificate updates do: a new file renamed over the old one.
    const std::string staged = path + ".new";
    {
      std::ifstream source(certificate_file);
      std::ofstream(staged) << source.rdbuf();
    }
    ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
  };
  install_bundle(first->certificate_file());
  const CaBundleSetting bundle(path);
  SessionGuard running;
  ASSERT_EQ(initialise_over_curl(running, first->base_url()), 0);

  install_bundle(second->certificate_file());
  {
    SessionGuard later;
    EXPECT_EQ(initialise_over_curl(later, second->base_url()), 0);
  }
  {
    SessionGuard later;
    LogCapture log;
    EXPECT_EQ(initialise_over_curl(later, first->base_url()), -1);
    EXPECT_TRUE(log.has_line("ERROR", std::string("curl_easy_perform() failed: ") +
                                          curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));
  }
  // The running session's POST goes on a new connection, verified against the bundle it started
  // with.
  run_circuit_job(running);
  std::remove(path.c_str());
}

TEST(Https, UnusableBundleIsRefusedBeforeTheSessionChanges) {
  const auto server = LoopbackServer::with_self_signed_tls();
  small_device().serve(*server);
  const std::string no_certificate = server->certificate_file() + ".empty";
  std::ofstream(no_certificate) << "not a certificate\n";
  for (const std::string &path : {std::string("/nonexistent/orvik-ca.pem"), no_certificate}) {
    SCOPED_TRACE(path);
    const CaBundleSetting bundle(path);
    SessionGuard session;
    const std::size_t requests_before = server->requests().size();
    {
      LogCapture log;
      EXPECT_EQ(initialise_over_curl(session, server->base_url()), -7);
      EXPECT_TRUE(log.has_line("ERROR", "Cannot load CA bundle: " + path));
    }
    EXPECT_FALSE(session.get()->initialization_started);
    EXPECT_EQ(server->requests().size(), requests_before);

    // Mended, the same session initialises.
    const CaBundleSetting mended(server->certificate_file());
    EXPECT_EQ(ORVIK_QDMI_device_session_init(session), 0);
  }
  std::remove(no_certificate.c_str());
}

TEST(Https, OwnClientDoesNotReadTheBundleSetting) {
  FakeService service;
  small_device().script(service);
  const CaBundleSetting bundle("/nonexistent/orvik-ca.pem");
  SessionGuard session;
  LogCapture log;

  EXPECT_EQ(initialise(session, service), 0);

  EXPECT_FALSE(log.contains("Cannot load CA bundle"));
}

} // namespace
} // namespace orvik::testing
