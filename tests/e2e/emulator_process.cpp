/*
 * Runs an emulator executable as a child process, learns its base URL from what it prints on a
 * pipe, and talks to it over HTTP. The constructor forks, reads the first lines under a deadline
 * and splits the URL into host and port. Requests go through a client built from that URL for the
 * one call. The stored process ID tells whether there is a child to stop, so a second stop returns
 * at once.
 */
#include "emulator_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

namespace orvik::e2e {
namespace {

// A safety net: the emulator ends by itself even if nobody stops it.
constexpr const char *lifetime_seconds = "120";

// The first `count` lines the emulator prints; fewer when it does not print them in time.
std::vector<std::string> read_lines(int fd, std::size_t count, std::chrono::milliseconds limit) {
  std::string text;
  // One deadline covers the whole read, so output arriving in small pieces cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Zero means the write end was closed, as when the child exits early, so the full limit is not
    // waited out.
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  // Only lines ended by a newline count; an unfinished tail is dropped, so a URL cut in the middle
  // is not taken as whole.
  for (auto end = text.find('\n'); end != std::string::npos && lines.size() < count;
       end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    text.erase(0, end + 1);
  }
  return lines;
}

httplib::Headers headers_for(const std::string &authorization) {
  httplib::Headers headers;
  if (!authorization.empty()) {
    headers.emplace("Authorization", authorization);
  }
  return headers;
}

HttpAnswer to_answer(const httplib::Result &result) {
  if (!result) {
    return {};
  }
  return {result->status, result->body};
}

} // namespace

EmulatorProcess::EmulatorProcess(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv_text = {ORVIK_EMULATOR_PATH, "--port", "0", "--exit-after",
                                        lifetime_seconds};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  // These pointers lead into argv_text, which must not change after this loop. Building them
  // before the fork leaves the child nothing to allocate.
  for (auto &text : argv_text) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the emulator; the copy that dup2 puts on standard
  // output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Taken before the fork so the child can notice a parent that died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Dies with the test process, whatever way that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  const bool tls = std::find(arguments.begin(), arguments.end(), "--tls") != arguments.end();
  const std::vector<std::string> lines = read_lines(out[0], tls ? 2 : 1, std::chrono::seconds(20));
  ::close(out[0]);
  const std::string line = lines.empty() ? std::string() : lines.front();
  const std::string prefix = tls ? "https://" : "http://";
  const auto colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
    // A throwing constructor gets no destructor call, so the child has to be stopped here.
    stop();
    throw std::runtime_error("the emulator did not print its base URL (got '" + line + "')");
  }
  if (tls) {
    const std::string ca_prefix = "ca: ";
    if (lines.size() < 2 || lines[1].rfind(ca_prefix, 0) != 0) {
      stop();
      throw std::runtime_error("the emulator did not name its certificate");
    }
    ca_file_ = lines[1].substr(ca_prefix.size());
  }
  base_url_ = line;
  host_ = line.substr(prefix.size(), colon - prefix.size());
  port_ = std::stoi(line.substr(colon + 1));
}

EmulatorProcess::~EmulatorProcess() {
  stop();
}

void EmulatorProcess::stop() noexcept {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // Give it a few seconds to stop cleanly, waiting on a process descriptor; then force it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool exited = false;
  if (pidfd >= 0) {
    // A process descriptor becomes readable when its process ends.
    pollfd waiting{pidfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    exited = ready > 0;
    ::close(pidfd);
  }
  // Also taken when no descriptor could be opened; SIGKILL then follows SIGTERM without a pause.
  if (!exited) {
    ::kill(pid_, SIGKILL);
  }
  // Reaps the child so that no zombie remains.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

httplib::Client EmulatorProcess::client() const {
  httplib::Client client(base_url_);
  if (!ca_file_.empty()) {
    client.set_ca_cert_path(ca_file_.c_str());
  }
  return client;
}

HttpAnswer EmulatorProcess::get(const std::string &path, const std::string &authorization) const {
  httplib::Client client = this->client();
  return to_answer(client.Get(path.c_str(), headers_for(authorization)));
}

HttpAnswer EmulatorProcess::post(const std::string &path, const std::string &body,
                                 const std::string &authorization) const {
  httplib::Client client = this->client();
  return to_answer(client.Post(path.c_str(), headers_for(authorization), body, "application/json"));
}

nlohmann::json EmulatorProcess::control(const std::string &path, const nlohmann::json &body) const {
  const HttpAnswer answer = post(path, body.dump());
  if (answer.status != 200) {
    throw std::runtime_error("control call " + path + " failed: " + answer.body);
  }
  return answer.json();
}

nlohmann::json EmulatorProcess::inspect(const std::string &path) const {
  const HttpAnswer answer = get(path);
  if (answer.status != 200) {
    throw std::runtime_error("inspection " + path + " failed: " + answer.body);
  }
  return answer.json();
}

} // namespace orvik::e2e
