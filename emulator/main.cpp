// orvik-emulator: a local stand-in for the quantum-computer service.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include <httplib.h>
#include <pthread.h>

#include "options.hpp"
#include "routes.hpp"
#include "service.hpp"

namespace {

/// Waits for SIGINT/SIGTERM (or the lifetime limit) and stops the server.
void wait_for_stop(httplib::Server &server, sigset_t signals, unsigned exit_after_s) {
  if (exit_after_s == 0) {
    int received = 0;
    sigwait(&signals, &received);
  } else {
    timespec limit{static_cast<std::time_t>(exit_after_s), 0};
    if (sigtimedwait(&signals, nullptr, &limit) < 0) {
      std::fprintf(stderr, "orvik-emulator: lifetime of %u s reached, stopping\n", exit_after_s);
    }
  }
  server.stop();
}

} // namespace

int main(int argc, char **argv) {
  const emulator::ParseResult parsed = emulator::parse_command_line(argc, argv);
  if (parsed.help) {
    std::fputs(emulator::usage_text(argv[0]).c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "orvik-emulator: %s\n", parsed.error.c_str());
    return 2;
  }
  const emulator::Options &options = parsed.options;

  // Block the stop signals everywhere; one thread receives them. The server's worker
  // threads inherit this mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  emulator::Service service(options);
  httplib::Server server;
  emulator::install_routes(server, service, !options.quiet);

  const char *host = "127.0.0.1";
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "orvik-emulator: cannot listen on %s:%d\n", host, options.port);
    return 1;
  }
  std::printf("http://%s:%d\n", host, port);
  std::fflush(stdout);
  std::fprintf(stderr,
               "orvik-emulator: listening on http://%s:%d (topology %s, %u qubits, seed %llu)\n",
               host, port, emulator::topology_name(options.topology), options.qubits,
               static_cast<unsigned long long>(options.seed));

  std::thread stopper(wait_for_stop, std::ref(server), signals, options.exit_after_s);
  const bool ok = server.listen_after_bind();
  // Wakes the stopper if the server ended on its own.
  kill(getpid(), SIGTERM);
  stopper.join();
  std::fprintf(stderr, "orvik-emulator: stopped\n");
  return ok ? 0 : 1;
}
