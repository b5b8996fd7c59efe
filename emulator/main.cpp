// orvik-emulator: a local stand-in for the quantum-computer service.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <pthread.h>

#include "options.hpp"
#include "routes.hpp"
#include "service.hpp"
#include "tls_certificate.hpp"

namespace {

/// Waits for SIGINT/SIGTERM (or the lifetime limit) and stops the server.
void wait_for_stop(httplib::Server &server, sigset_t signals, unsigned exit_after_s) {
  if (exit_after_s == 0) {
    int received = 0;
    sigwait(&signals, &received);
  } else {
    // sigtimedwait also returns early, with EINTR, when the thread is woken without one of the
    // signals (a stop and continue, a freeze of the process): wait again for what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exit_after_s);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "orvik-emulator: lifetime of %u s reached, stopping\n", exit_after_s);
        break;
      }
      const timespec limit{static_cast<std::time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
      if (sigtimedwait(&signals, nullptr, &limit) >= 0) {
        break;
      }
    }
  }
  server.stop();
}

// cpp-httplib's defaults (a listen backlog of 5, 5 requests or 5 s per connection, one worker
// per core, each holding a kept-alive connection) lose connections when many sessions run at
// once: connections overflow the listen queue and wait for a second SYN.
constexpr int listen_backlog = 1024;
constexpr std::size_t worker_threads = 128;
constexpr std::size_t keep_alive_requests = 100000;
constexpr time_t keep_alive_seconds = 10;

void tune(httplib::Server &server, int &listening_socket) {
  server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
  server.set_keep_alive_max_count(keep_alive_requests);
  server.set_keep_alive_timeout(keep_alive_seconds);
  // An answer's head and body go out in two writes; without this a kept-alive client waits for
  // a delayed ACK between them.
  server.set_tcp_nodelay(true);
  server.set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    if (listening_socket < 0) {
      listening_socket = sock;
    }
  });
}

// How long a stop waits for the requests in flight. cpp-httplib's workers would also wait out
// the keep-alive timeout of each idle connection that a client keeps (the library keeps its
// connections beyond a session), so after this the process ends without them.
constexpr auto stop_grace = std::chrono::milliseconds(250);

/// Writes the --tls certificate where a client can name it; removed again at exit.
std::string write_certificate(const std::string &pem) {
  const char *const directory = std::getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                     "/orvik-emulator-ca-XXXXXX.pem";
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path);
  }
  const bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  close(fd);
  if (!written) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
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
  std::unique_ptr<httplib::Server> server_owner;
  std::string certificate_file;
  struct RemovedAtExit {
    const std::string &path;
    ~RemovedAtExit() {
      if (!path.empty()) {
        std::remove(path.c_str());
      }
    }
  } const certificate_remover{certificate_file};
  if (options.tls) {
    try {
      emulator::TlsServer tls = emulator::make_tls_server();
      certificate_file = write_certificate(tls.certificate_pem);
      server_owner = std::move(tls.server);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "orvik-emulator: %s\n", error.what());
      return 1;
    }
  } else {
    server_owner = std::make_unique<httplib::Server>();
  }
  httplib::Server &server = *server_owner;
  int listening_socket = -1;
  tune(server, listening_socket);
  emulator::install_routes(server, service, !options.quiet, options.compression);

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
  // Listening again on the bound socket only changes its backlog.
  if (listening_socket >= 0) {
    listen(listening_socket, listen_backlog);
  }
  const char *const scheme = options.tls ? "https" : "http";
  std::printf("%s://%s:%d\n", scheme, host, port);
  if (options.tls) {
    std::printf("ca: %s\n", certificate_file.c_str());
  }
  std::fflush(stdout);
  std::fprintf(stderr,
               "orvik-emulator: listening on %s://%s:%d (topology %s, %u qubits, seed %llu)\n",
               scheme, host, port, emulator::topology_name(options.topology), options.qubits,
               static_cast<unsigned long long>(options.seed));

  std::mutex listening_mutex;
  std::condition_variable listening_ended_signal;
  bool listening_ended = false;
  std::thread stopper([&] {
    wait_for_stop(server, signals, options.exit_after_s);
    std::unique_lock<std::mutex> lock(listening_mutex);
    if (!listening_ended_signal.wait_for(lock, stop_grace, [&] { return listening_ended; })) {
      if (!certificate_file.empty()) {
        std::remove(certificate_file.c_str());
      }
      std::fprintf(stderr, "orvik-emulator: stopped\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
  const bool ok = server.listen_after_bind();
  {
    const std::lock_guard<std::mutex> lock(listening_mutex);
    listening_ended = true;
  }
  listening_ended_signal.notify_one();
  // Wakes the stopper if the server ended on its own.
  kill(getpid(), SIGTERM);
  stopper.join();
  std::fprintf(stderr, "orvik-emulator: stopped\n");
  return ok ? 0 : 1;
}
