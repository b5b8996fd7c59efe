// Process-wide state lives as long as the library: C hosts (linking neither libcurl nor the
// library) use sessions from exit handlers and load and unload the library repeatedly; both
// libraries, as the C hosts call only functions they share.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"
#include "emulator_process.hpp"
#include "orvik/qdmi_device.h"

// Starts small C host programs as separate processes, so that the library is loaded, used and torn
// down outside the test's own process. A test passes a host the library path and the addresses of
// a plain and a TLS emulator, then judges it by its exit status and, for the heap measurement, by
// the number it prints. The child's environment is built from this process's own, with the
// library's settings replaced.
extern char **environ;

namespace orvik::e2e {
namespace {

struct HostRun {
  int exit_status = -1; // -1: did not exit normally
  std::string output;   // its stdout
};

// Runs a host to its end; `bundle` sets ORVIK_CA_BUNDLE for it ("" leaves it unset).
HostRun run_host(const std::vector<std::string> &arguments, const std::string &bundle) {
  // These settings replace inherited ones: the loop below drops every inherited ORVIK_ and
  // no_proxy entry. An empty bundle therefore means unset, even if the test's own environment
  // names one.
  std::vector<std::string> environment{"ORVIK_CPP_API_LOG_LEVEL=DEBUG", "no_proxy=127.0.0.1"};
  if (!bundle.empty()) {
    environment.push_back("ORVIK_CA_BUNDLE=" + bundle);
  }
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("ORVIK_", 0) != 0 && text.rfind("no_proxy=", 0) != 0) {
      environment.push_back(text);
    }
  }
  std::vector<char *> argv;
  // The argument and environment strings must stay alive and unmoved until the spawn, because argv
  // and envp hold pointers into them. The copy gives the writable char pointers that posix_spawn
  // takes.
  std::vector<std::string> argument_text = arguments;
  for (auto &text : argument_text) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto &text : environment) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its write end before reading; otherwise read would never report end of
  // file and the loop would hang.
  close(out[1]);
  HostRun run;
  char buffer[256];
  // Output is drained before waitpid, so a host that fills the pipe cannot block forever. After a
  // failed spawn the loop is skipped.
  for (ssize_t n = 0; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // A host killed by a signal fails WIFEXITED and keeps -1, which no assertion on 0 can mistake
  // for success.
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  }
  return run;
}

const char *system_bundle() {
  for (const char *path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    if (std::ifstream(path).good()) {
      return path;
    }
  }
  return nullptr;
}

class LifetimeE2e : public ::testing::TestWithParam<Qdmi> {
protected:
  std::string library() const { return library_path(GetParam()); }
};

TEST_P(LifetimeE2e, ExitHandlersMakeHttpsRequestsInEveryOrder) {
  const EmulatorProcess plain;
  const EmulatorProcess tls({"--tls"});
  for (const char *order : {"before", "between", "after"}) {
    for (const bool with_bundle : {false, true}) {
      SCOPED_TRACE(std::string(order) + (with_bundle ? " with the bundle" : " without a bundle"));
      // Without the bundle the emulator's certificate is unknown: the request fails cleanly.
      const std::string expected = with_bundle ? "0" : std::to_string(QDMI_ERROR_FATAL);
      // The host itself compares the HTTPS status with the expected text, so exit status 0 covers
      // both the request in main and the one in the exit handler.
      const HostRun run = run_host(
          {ORVIK_EXIT_HANDLER_HOST, library(), order, plain.base_url(), tls.base_url(), expected},
          with_bundle ? tls.ca_file() : "");
      EXPECT_EQ(run.exit_status, 0);
    }
  }
}

TEST_P(LifetimeE2e, UnloadingReleasesWhatTheLibraryKeptForTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
  const char *const bundle = system_bundle();
  if (bundle == nullptr) {
    GTEST_SKIP() << "no system CA bundle";
  }
  const EmulatorProcess plain;
  const EmulatorProcess tls({"--tls"});

  const HostRun run =
      run_host({ORVIK_UNLOAD_CYCLES_HOST, library(), plain.base_url(), tls.base_url()}, bundle);

  // This must precede the parsing: a host that stops early prints no number, and stol would throw
  // on the empty text.
  ASSERT_EQ(run.exit_status, 0);
  const long per_cycle = std::stol(run.output);
  RecordProperty("bytes_per_cycle", std::to_string(per_cycle));
  // The figure is signed, so a shrinking heap passes too. The host averages over 18 cycles, so the
  // limit of 16384 bytes allows about 294912 bytes in total.
  EXPECT_LE(per_cycle, 16 * 1024) << "heap kept per load and unload";
}

ORVIK_BOTH_LIBRARIES(LifetimeE2e);

} // namespace
} // namespace orvik::e2e
