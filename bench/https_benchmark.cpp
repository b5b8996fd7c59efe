// The transport over HTTPS and HTTP against a loopback server started here: job checks on one
// session against a client that reuses one libcurl handle directly (the floor), connections and
// TLS handshakes the server accepted, session initialisation for the first session of a process
// (measured in child processes) and for later ones, and 16 sessions on 16 threads against one.
// Usage: https_benchmark [--checks N] [--children N] [--inits N] [--emulator URL [--ca PATH]]
//        [--smoke]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik/qdmi_device.h"
#include "samples.hpp"
#include "smoke.hpp"
#include "support/fake_device.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvik::testing::JobGuard;
using orvik::testing::LoopbackServer;
using orvik::testing::ServerReply;
using orvik::testing::SessionGuard;

using bench::median;
using bench::milliseconds_since;

// The library's trust setting lives in the environment, which the whole process shares, so each
// target sets it before its sessions start. An empty path unsets the variable, so that the bundle
// of an earlier HTTPS target does not stay in force for HTTP.
void set_bundle(const std::string &path) {
  if (path.empty()) {
    unsetenv("ORVIK_CA_BUNDLE");
  } else {
    setenv("ORVIK_CA_BUNDLE", path.c_str(), 1);
  }
}

// Returns the status of the init call, 0 on success. The token is the one that reference_checks
// sends in its Authorization header, so both clients make like requests.
int initialise(ORVIK_QDMI_Device_Session session, const std::string &base_url) {
  orvik::testing::set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
  orvik::testing::set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "bench-token");
  return ORVIK_QDMI_device_session_init(session);
}

// A session with a submitted circuit job that stays running, so every check asks the server.
struct CheckedJob {
  // The session is declared before the job because members are destroyed in reverse order: the job
  // guard goes first, while its session still exists.
  SessionGuard session;
  JobGuard job;

  // Throws unless the job is submitted, so a CheckedJob that exists can be checked at once.
  explicit CheckedJob(const std::string &base_url) {
    if (initialise(session, base_url) != 0 ||
        ORVIK_QDMI_device_session_create_device_job(session, job.out()) != 0) {
      throw std::runtime_error("cannot set up a session at " + base_url);
    }
    const std::string program = R"({"name":"bench"})";
    std::uint64_t shots = 10;
    ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, sizeof shots,
                                        &shots);
    // The size counts the terminating null character, hence the + 1.
    ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, program.size() + 1,
                                        program.c_str());
    if (ORVIK_QDMI_device_job_submit(job) != 0) {
      throw std::runtime_error("cannot submit a job at " + base_url);
    }
  }
  // The status itself is dropped, as only the call's duration matters. A failed call throws, so it
  // cannot enter the samples as a fast one.
  void check() const {
    QDMI_Job_Status status{};
    if (ORVIK_QDMI_device_job_check(job, &status) != 0) {
      throw std::runtime_error("a job check failed");
    }
  }
};

// Registers fixed replies: a submission answers with the id c-1, and a check of c-1 answers
// "running" however often it is asked. Sessions on several threads all receive the same id and
// share that one route.
void serve(LoopbackServer &server) {
  const orvik::testing::FakeDevice device = orvik::testing::small_device();
  device.serve(server);
  ServerReply submitted;
  submitted.body = R"({"id":"c-1"})";
  server.on("POST", "api/v1/jobs/" + device.alias + "/circuit", submitted);
  ServerReply running;
  running.body = R"({"status":"running"})";
  server.on("GET", "api/v1/jobs/c-1", running);
}

// The server is borrowed: main owns both servers and keeps them alive for as long as the targets
// are used.
struct Target {
  const char *name;
  LoopbackServer *server;
  std::string ca_file; // "" for HTTP
};

// Either a server's running totals since it started or, after a subtraction, what one phase added
// to them.
struct Counts {
  std::size_t connections;
  long handshakes;
  long resumed;
};

Counts counts(const LoopbackServer &server) {
  return {server.connections(), server.tls_handshakes(), server.tls_resumptions()};
}

// The later snapshot goes on the left. The connection count is unsigned, so swapped operands would
// wrap round to a huge number.
Counts operator-(const Counts &a, const Counts &b) {
  return {a.connections - b.connections, a.handshakes - b.handshakes, a.resumed - b.resumed};
}

// Both times are medians per call; the three counts are differences between snapshots that
// job_checks takes around each phase.
struct CheckFigures {
  double library_ms;
  double reference_ms;
  Counts setup;     // initialisation and submission
  Counts checks;    // the job checks
  Counts reference; // the reference client
};

// The floor: one libcurl handle reused for every GET, with the library's headers.
double reference_checks(const Target &target, int checks) {
  // An easy handle keeps its connection open between transfers, so the loop below pays for
  // connecting and for the TLS handshake only when the server or libcurl drops that connection.
  CURL *const curl = curl_easy_init();
  curl_slist *headers = curl_slist_append(nullptr, "User-Agent: ORVIK QDMI C++ API");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  std::string body;
  const std::string url = target.server->base_url() + "api/v1/jobs/c-1";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // curl_easy_setopt is variadic, so the unary plus is needed to turn the lambda into a plain
  // function pointer. Returning any other size than the one delivered would make libcurl abort the
  // transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char *data, std::size_t size, std::size_t count, void *out) {
        static_cast<std::string *>(out)->append(data, size * count);
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!target.ca_file.empty()) {
    // The server's certificate is self-signed, so verification succeeds only when libcurl is given
    // that certificate as its authority.
    curl_easy_setopt(curl, CURLOPT_CAINFO, target.ca_file.c_str());
  }
  std::vector<double> samples;
  // The first 10 requests are a warm-up that keeps connection setup out of the median: with 2000
  // checks, 2010 requests are made and 2000 are timed.
  for (int i = 0; i < checks + 10; ++i) {
    body.clear();
    const auto start = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) {
      throw std::runtime_error("the reference client failed");
    }
    if (i >= 10) {
      samples.push_back(milliseconds_since(start));
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return median(samples);
}

// Measures the library first and the reference client second against the same server, with a
// snapshot of the server's totals at each boundary so that every connection is charged to the
// phase that opened it.
CheckFigures job_checks(const Target &target, int checks) {
  set_bundle(target.ca_file);
  CheckFigures figures{};
  const Counts start = counts(*target.server);
  std::vector<double> samples;
  {
    const CheckedJob job(target.server->base_url());
    // Taken once the constructor has initialised the session and submitted the job. If the checks
    // then reuse a connection opened there, their own connection count comes out as 0.
    const Counts set_up = counts(*target.server);
    figures.setup = set_up - start;
    for (int i = 0; i < checks; ++i) {
      const auto begin = Clock::now();
      job.check();
      samples.push_back(milliseconds_since(begin));
    }
    // Read while the job is still alive, so nothing that its teardown sends can count as a check.
    figures.checks = counts(*target.server) - set_up;
  }
  figures.library_ms = median(samples);
  // A fresh snapshot, because the session has been torn down since the last one and the reference
  // client must not be charged for that.
  const Counts before_reference = counts(*target.server);
  figures.reference_ms = reference_checks(target, checks);
  figures.reference = counts(*target.server) - before_reference;
  return figures;
}

// Runs one more session than asked for and discards the first, which may still carry one-time
// costs. The inner block ends before the clock is read, so a sample covers teardown as well as
// initialisation, just as in first_session_child.
double later_session_inits(const std::string &base_url, int inits) {
  std::vector<double> samples;
  for (int i = 0; i < inits + 1; ++i) {
    const auto start = Clock::now();
    {
      SessionGuard session;
      if (initialise(session, base_url) != 0) {
        throw std::runtime_error("a session initialisation failed");
      }
    }
    if (i > 0) {
      samples.push_back(milliseconds_since(start));
    }
  }
  return median(samples);
}

// Each sample a fresh process, whose first session pays for everything done once per process.
double first_session_inits(const char *self, const Target &target, int children) {
  std::vector<double> samples;
  for (int i = 0; i < children; ++i) {
    // The quotes keep an empty CA path as an argument of its own. Without them the HTTP child
    // would see argc 3 rather than 4, and main would not recognise the child mode.
    const std::string command = std::string("'") + self + "' --first-session '" +
                                target.server->base_url() + "' '" + target.ca_file + "'";
    FILE *const pipe = popen(command.c_str(), "r");
    // The child prints its time even when its initialisation failed, so a number alone proves
    // nothing: the exit status from pclose must be 0 too. The -1 stands for "no time read".
    double ms = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &ms) != 1 || pclose(pipe) != 0 || ms < 0) {
      throw std::runtime_error("a child process failed: " + command);
    }
    samples.push_back(ms);
  }
  return median(samples);
}

// The clock starts inside the child, so the cost of the shell and of starting the process is left
// out of the printed milliseconds.
int first_session_child(const std::string &base_url, const std::string &ca_file) {
  set_bundle(ca_file);
  const auto start = Clock::now();
  int status = 0;
  {
    SessionGuard session;
    status = initialise(session, base_url);
  }
  std::printf("%.3f\n", milliseconds_since(start));
  return status == 0 ? 0 : 1;
}

// Calls per second of `threads` sessions, each on its own thread, each doing `work` calls.
template <class Setup, class Call>
double throughput(int threads, int work, Setup setup, Call call) {
  // Each thread builds its state, reports ready and then spins on `go`, so setup stays outside the
  // timed part and all threads start together.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::vector<double> seconds(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Runs on the worker thread, so each thread gets its own state and none is shared between
      // threads through `call`.
      auto state = setup();
      ++ready;
      while (!go) {
        std::this_thread::yield();
      }
      for (int i = 0; i < work; ++i) {
        call(*state);
      }
    });
  }
  while (ready < threads) {
    std::this_thread::yield();
  }
  // Read before `go` is set, so no call can run ahead of the clock. The time ends when the slowest
  // thread has joined: 16 threads of 500 calls in 2000 ms give 8000 / 2 = 4000 calls per second.
  const auto start = Clock::now();
  go = true;
  for (auto &thread : pool) {
    thread.join();
  }
  return threads * work / (milliseconds_since(start) / 1000);
}

double checks_per_second(const Target &target, int threads, int checks) {
  // Set before any thread exists, because changing the environment while another thread reads it
  // is a data race.
  set_bundle(target.ca_file);
  const std::string url = target.server->base_url();
  return throughput(
      threads, checks, [&url] { return std::make_unique<CheckedJob>(url); },
      [](const CheckedJob &job) { job.check(); });
}

// Session initialisations per second against an outside server (the emulator).
double inits_per_second(const std::string &base_url, int threads, int inits) {
  // An empty state to satisfy throughput, which dereferences what setup returns. Here the timed
  // call itself creates, initialises and drops a whole session.
  struct None {};
  return throughput(
      threads, inits, [] { return std::make_unique<None>(); },
      [&base_url](None &) {
        SessionGuard session;
        orvik::testing::set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
        if (ORVIK_QDMI_device_session_init(session) != 0) {
          throw std::runtime_error("a session initialisation failed");
        }
      });
}

} // namespace

int main(int argc, char **argv) {
  // The last argument 0 keeps a log level the user has already set, while the 1 below replaces any
  // no_proxy value so that loopback requests do not go through a proxy.
  setenv("ORVIK_CPP_API_LOG_LEVEL", "ERROR", 0);
  setenv("no_proxy", "127.0.0.1", 1);
  // Handled before anything else: a child only times its one session against the parent's servers
  // and must not start any of its own.
  if (argc == 4 && std::string(argv[1]) == "--first-session") {
    return first_session_child(argv[2], argv[3]);
  }
  const bool smoke = bench::take_smoke_flag(argc, argv);
  int checks = smoke ? 20 : 2000;
  int children = smoke ? 1 : 15;
  int inits = smoke ? 2 : 50;
  std::string emulator;
  std::string emulator_ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--checks") {
      checks = std::atoi(argv[i + 1]);
    } else if (flag == "--children") {
      children = std::atoi(argv[i + 1]);
    } else if (flag == "--inits") {
      inits = std::atoi(argv[i + 1]);
    } else if (flag == "--emulator") {
      emulator = argv[i + 1];
    } else if (flag == "--ca") {
      emulator_ca = argv[i + 1];
    }
  }
  const unsigned cores = std::thread::hardware_concurrency();

  try {
    // With an outside server only this comparison runs, and the program returns before any
    // loopback server is started.
    if (!emulator.empty()) {
      set_bundle(emulator_ca);
      const double one = inits_per_second(emulator, 1, inits);
      const double sixteen = inits_per_second(emulator, 16, inits);
      std::printf("emulator %s: session inits/s, 1 thread %.1f, 16 threads %.1f (%.2fx)\n",
                  emulator.c_str(), one, sixteen, sixteen / one);
      return 0;
    }

    const auto https_server = LoopbackServer::with_self_signed_tls();
    LoopbackServer http_server;
    serve(*https_server);
    serve(http_server);
    const Target https{"HTTPS", https_server.get(), https_server->certificate_file()};
    const Target http{"HTTP", &http_server, ""};

    std::printf("%u cores, %d job checks per run, medians\n\n", cores, checks);
    std::printf("job check (ms/call)  library  reference  ratio  target\n");
    std::vector<CheckFigures> figures;
    // HTTPS comes first here and in the loop further down. The arrays `names` and `later` are
    // indexed by that order, so all of them must change together.
    for (const Target *target : {&https, &http}) {
      figures.push_back(job_checks(*target, checks));
      const CheckFigures &f = figures.back();
      std::printf("%-19s  %7.4f  %9.4f  %5.2f  %s\n", target->name, f.library_ms, f.reference_ms,
                  f.library_ms / f.reference_ms, "<= 1.5");
    }
    std::printf("\nconnections accepted (TLS handshakes, of them resumed)\n");
    const char *names[] = {"HTTPS", "HTTP"};
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const CheckFigures &f = figures[i];
      std::printf("%-6s session init + submission: %zu (%ld, %ld); %d job checks: %zu (%ld, "
                  "%ld); reference client: %zu (%ld, %ld)\n",
                  names[i], f.setup.connections, f.setup.handshakes, f.setup.resumed, checks,
                  f.checks.connections, f.checks.handshakes, f.checks.resumed,
                  f.reference.connections, f.reference.handshakes, f.reference.resumed);
    }
    std::printf("\n");

    std::printf("session init (ms)    first in process  later  (first: %d child processes; "
                "later: %d sessions)\n",
                children, inits);
    double later[2] = {};
    int index = 0;
    for (const Target *target : {&https, &http}) {
      // later_session_inits runs in this process and leaves the bundle alone, so it is set here;
      // the children receive the path as an argument and set their own.
      set_bundle(target->ca_file);
      const double first = first_session_inits(argv[0], *target, children);
      later[index] = later_session_inits(target->server->base_url(), inits);
      std::printf("%-19s  %16.3f  %5.3f\n", target->name, first, later[index]);
      ++index;
    }
    std::printf("later sessions HTTPS / HTTP: %.2f (target <= 2)\n\n", later[0] / later[1]);

    // The count is per thread, so the 16-thread run makes 16 times the calls. The default of 2000
    // checks gives 500 each, and --checks 200 gives the minimum of 100 rather than 50.
    const int per_thread = smoke ? 5 : std::max(checks / 4, 100);
    const double one = checks_per_second(https, 1, per_thread);
    const double sixteen = checks_per_second(https, 16, per_thread);
    std::printf("HTTPS job checks/s   1 thread %.0f, 16 threads %.0f: %.2fx (target >= 8 on 16 "
                "cores; this machine has %u)\n",
                one, sixteen, sixteen / one, cores);
  } catch (const std::exception &error) {
    // Only an error changes the exit status; a missed target is just visible in the printed
    // figures.
    std::fprintf(stderr, "https_benchmark: %s\n", error.what());
    return 1;
  }
  return 0;
}
