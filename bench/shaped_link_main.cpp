// shaped_link: a loopback TCP proxy with limited bandwidth and added delay, in front of a local
// server, for trying clients (curl, the example host) over a slow or distant link by hand.
// Usage: shaped_link --to URL|HOST:PORT [--rate-mbit R] [--delay-ms MS] [--exit-after SEC]
// Prints the URL through the link (or 127.0.0.1:PORT) as its first line, then forwards until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include <pthread.h>

#include "shaped_link.hpp"

namespace {

double number(const std::string &flag, const char *text) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) {
    throw std::invalid_argument(flag + " expects a number of 0 or more, got '" + text + "'");
  }
  return value;
}

} // namespace

int main(int argc, char **argv) {
  std::string target;
  bench::LinkShape shape;
  unsigned exit_after_s = 0;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (i + 1 >= argc) {
        throw std::invalid_argument("usage: shaped_link --to URL|HOST:PORT [--rate-mbit R] "
                                    "[--delay-ms MS] [--exit-after SEC]");
      }
      const char *value = argv[++i];
      if (flag == "--to") {
        target = value;
      } else if (flag == "--rate-mbit") {
        shape.rate_mbit = number(flag, value);
      } else if (flag == "--delay-ms") {
        shape.delay_ms = static_cast<unsigned>(number(flag, value));
      } else if (flag == "--exit-after") {
        exit_after_s = static_cast<unsigned>(number(flag, value));
      } else {
        throw std::invalid_argument("unknown option '" + flag + "'");
      }
    }
    if (target.empty()) {
      throw std::invalid_argument("--to is required");
    }
    const bool url = target.find("://") != std::string::npos;
    std::string host;
    int port = 0;
    if (url) {
      bench::split_url(target, host, port);
    } else {
      const auto colon = target.rfind(':');
      if (colon == std::string::npos) {
        throw std::invalid_argument("--to expects URL or HOST:PORT, got '" + target + "'");
      }
      host = target.substr(0, colon);
      port = std::atoi(target.c_str() + colon + 1);
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before the link's thread starts
    const bench::ShapedLink link(host, port, shape);
    if (url) {
      std::printf("%s\n", link.url_through(target).c_str());
    } else {
      std::printf("127.0.0.1:%d\n", link.port());
    }
    std::fflush(stdout);
    std::fprintf(stderr, "shaped_link: %s through %.3g Mbit/s (0: unlimited), %u ms each way\n",
                 target.c_str(), shape.rate_mbit, shape.delay_ms);
    if (exit_after_s == 0) {
      int received = 0;
      sigwait(&signals, &received);
    } else {
      const timespec limit{static_cast<std::time_t>(exit_after_s), 0};
      sigtimedwait(&signals, nullptr, &limit);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "shaped_link: %s\n", error.what());
    return 2;
  }
  return 0;
}
