// Over a shaped loopback link (bench/shaped_link.hpp): fetch-and-read of a large measurements
// artifact at 100 Mbit/s, compressed and not, against curl on the same link; then, over HTTPS at
// 50 ms round trip, a circuit submission with and without the "Expect: 100-continue" wait, and a
// later session's initialisation on a new connection (each session its own) and on a warm one
// handed on by an earlier session.
// Usage: slow_link_benchmark [--shots N] [--qubits N] [--rate-mbit R] [--runs N] [--smoke]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jobs/measurements_reader.hpp"
#include "orvik/qdmi_device.h"
#include "samples.hpp"
#include "shaped_link.hpp"
#include "smoke.hpp"
#include "support/compressed_body.hpp"
#include "support/fake_device.hpp"
#include "support/https_device.hpp"
#include "support/loopback_server.hpp"
#include "support/session_guard.hpp"
#include "transport/curl_http_client.hpp"
#include "transport/transfer_limits.hpp"
#include "transport/trust.hpp"

// Times requests through a shaped link and prints medians, in two independent parts that main runs
// one after the other. The first fetches one generated document through a bandwidth limit, by the
// library and by curl, and sets both against parsing the same text in memory. The second goes
// through a link with delay only and times posts and session initialisations over TLS. Each part
// owns its server and link as locals, the link declared after the server so that it is destroyed
// first. A failed step throws up to main and ends the program with 1; a failed curl run only
// leaves out a sample.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using orvik::testing::JobGuard;
using orvik::testing::LoopbackServer;
using orvik::testing::ServerReply;
using orvik::testing::SessionGuard;

using bench::median;
using bench::milliseconds_since;

// Runs `work` one call after another and takes the median of the figures it returns. `work` does
// its own timing, so checks and pauses outside its clock are not counted, and an exception from it
// drops the samples gathered so far.
template <typename Work> double median_of(int runs, Work work) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    samples.push_back(work());
  }
  return median(samples);
}

// `shots` shots of `qubits` measurement keys, one bit each: [{"m0":[[1],[0],...],...}].
std::string measurements_document(std::size_t shots, std::size_t qubits) {
  std::string text = "[{";
  // The fixed start makes the document the same for the same arguments, so runs compare. It must
  // not be zero: the shifts and xors below would then yield zero for ever and every bit would be
  // 0.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t key = 0; key < qubits; ++key) {
    // Only the first key goes without a comma. Two shots of two qubits give
    // [{"m0":[[b],[b]],"m1":[[b],[b]]}], each b a 0 or 1.
    text += (key == 0 ? "\"m" : ",\"m") + std::to_string(key) + "\":[";
    for (std::size_t shot = 0; shot < shots; ++shot) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      text += (shot == 0 ? "[" : ",[");
      text += (state & 1) != 0 ? '1' : '0';
      text += ']';
    }
    text += ']';
  }
  return text + "}]";
}

// Has to agree with the job in the artifact paths below, which spell it out.
const std::string job_id = "c-1";

// Sets both parameters before the init call and returns that call's status, which callers compare
// with 0.
int initialise(ORVIK_QDMI_Device_Session session, const std::string &base_url) {
  orvik::testing::set_text(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, base_url);
  orvik::testing::set_text(session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, "bench-token");
  return ORVIK_QDMI_device_session_init(session);
}

// The measurements as the given Content-Encoding ("identity": sent as they are).
void serve_measurements(LoopbackServer &server, const std::string &body,
                        const std::string &encoding) {
  ServerReply reply;
  reply.body = body;
  reply.content_encoding = encoding;
  server.on("GET", "api/v1/jobs/c-1/artifacts/measurements", reply);
}

// Retrieves the job on an initialised session and reads its shots: the fetch and the read.
double library_fetch_and_read(ORVIK_QDMI_Device_Session session, std::size_t expected_bytes) {
  JobGuard job;
  if (ORVIK_QDMI_device_session_retrieve_device_job_by_id(session, job_id.c_str(), job.out()) !=
      0) {
    throw std::runtime_error("cannot retrieve the job");
  }
  QDMI_Job_Status status{};
  if (ORVIK_QDMI_device_job_check(job, &status) != 0 || status != QDMI_JOB_STATUS_DONE) {
    throw std::runtime_error("the job is not done");
  }
  // The clock starts only here, so retrieving the job and checking its status are not part of the
  // figure.
  const auto start = Clock::now();
  std::size_t size = 0;
  // No buffer is passed, only the size is asked for. Comparing it with the expected length catches
  // a truncated or misread document, though not a wrong bit.
  if (ORVIK_QDMI_device_job_get_results(job, QDMI_JOB_RESULT_SHOTS, 0, nullptr, &size) != 0 ||
      size != expected_bytes) {
    throw std::runtime_error("cannot read the shots");
  }
  return milliseconds_since(start);
}

// curl(1) fetching `url` to /dev/null; nullopt when there is no curl to run.
std::optional<double> curl_fetch(const std::string &url, bool compressed) {
  // "--noproxy *" keeps a proxy set in the environment out of the path, which would bypass or
  // distort the link. -sS hides the progress meter but still shows errors.
  std::vector<std::string> words = {"curl",      "-sS", "-o", "/dev/null",
                                    "--noproxy", "*",   "-H", "Authorization: Bearer bench-token"};
  if (compressed) {
    words.emplace_back("--compressed");
  }
  words.push_back(url);
  // These pointers lead into the strings of `words`, so `words` must not change from here until
  // the spawn. The null pointer added last ends the argument list.
  std::vector<char *> arguments;
  for (std::string &word : words) {
    arguments.push_back(word.data());
  }
  arguments.push_back(nullptr);
  // Starting the process is inside the measured time, so curl's figure includes its launch.
  const auto start = Clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, "curl", nullptr, nullptr, arguments.data(), environ) != 0) {
    return std::nullopt;
  }
  int status = 0;
  // A curl that cannot be found may show up here as a non-zero exit rather than as a spawn error;
  // both end as nullopt, as does a failed transfer.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return milliseconds_since(start);
}

// One line of the printed table. `name` is not owned and must outlive the row; the callers pass
// string literals.
struct Row {
  const char *name;
  double ms;
};

// The name column is 58 wide, the same as in the "skipped" line of fetch_and_read, so that the two
// line up.
void print_rows(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    std::printf("  %-58s %9.1f ms\n", row.name, row.ms);
  }
}

// The 100 Mbit/s rows: the library compressed and not, curl compressed and not, the read alone.
void fetch_and_read(std::size_t shots, std::size_t qubits, double rate_mbit, int runs) {
  const std::string document = measurements_document(shots, qubits);
  const std::string gzipped = orvik::testing::gzip(document);
  // One character per qubit and one more per shot: the smoke size of 200 shots and 5 qubits gives
  // 200 * 6 = 1200 bytes.
  const std::size_t shot_bytes = shots * (qubits + 1);
  std::printf("measurements: %zu shots x %zu qubits, %.1f MB of JSON, gzip %.2f MB (%.1fx)\n",
              shots, qubits, static_cast<double>(document.size()) / 1e6,
              static_cast<double>(gzipped.size()) / 1e6,
              static_cast<double>(document.size()) / static_cast<double>(gzipped.size()));

  // The parse without any transfer, on the uncompressed text. It later serves as one of the two
  // lower bounds for the library's time.
  const double read_ms = median_of(runs, [&] {
    const auto start = Clock::now();
    const auto reading = orvik::jobs::read_measurements(document, job_id, shots);
    if (reading.error || reading.shots.size() != shots) {
      throw std::runtime_error("the in-process read failed");
    }
    return milliseconds_since(start);
  });

  LoopbackServer server;
  orvik::testing::serve_device_and_ready_job(server, orvik::testing::small_device());
  // No added delay, so bandwidth alone shapes the result: at 100 Mbit/s, 12.5 MB need one second.
  bench::ShapedLink link("127.0.0.1", server.port(), bench::LinkShape{rate_mbit, 0});
  const std::string base_url = link.url_through(server.base_url());
  const std::string artifact = base_url + "api/v1/jobs/c-1/artifacts/measurements";
  SessionGuard session;
  if (initialise(session, base_url) != 0) {
    throw std::runtime_error("cannot initialise a session through the link");
  }
  // Both arrays are indexed by the bool `compressed`: [1] holds the gzip figure, [0] the
  // uncompressed one.
  double library[2] = {};
  std::optional<double> curl[2];
  for (const bool compressed : {true, false}) {
    // Has to come before both measurements of this round, so that the library and curl are served
    // the same body.
    serve_measurements(server, compressed ? gzipped : document, compressed ? "gzip" : "identity");
    library[compressed] =
        median_of(runs, [&] { return library_fetch_and_read(session, shot_bytes + 0); });
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
      // A failed run adds no sample, so curl's median may rest on fewer runs than the heading
      // says; with none at all the entry stays empty and is printed as skipped.
      if (const auto ms = curl_fetch(artifact, compressed)) {
        samples.push_back(*ms);
      }
    }
    if (!samples.empty()) {
      curl[compressed] = median(samples);
    }
  }

  std::printf("fetch and read at %.0f Mbit/s (medians of %d)\n", rate_mbit, runs);
  print_rows({{"library, gzip answer", library[1]},
              {"library, uncompressed answer", library[0]},
              {"in-process read of the same body", read_ms}});
  for (const bool compressed : {true, false}) {
    if (curl[compressed]) {
      print_rows({{compressed ? "curl --compressed -o /dev/null" : "curl -o /dev/null",
                   *curl[compressed]}});
    } else {
      std::printf("  %-58s skipped (no curl)\n", compressed ? "curl --compressed" : "curl");
    }
  }
  // Fetching and parsing can overlap at best, so the slower of the two is the bound. With curl at
  // 800 ms and the read at 500 ms the floor is 800 ms, and the library meets the target up to 1040
  // ms. Without curl the read alone counts.
  const double floor = std::max(curl[1].value_or(0), read_ms);
  std::printf("  library gzip / max(curl --compressed, read) = %.2f (target <= 1.3: %s)\n",
              library[1] / floor, library[1] <= 1.3 * floor ? "met" : "not met");
  std::printf("  library uncompressed / gzip = %.2f\n\n", library[0] / library[1]);
}

// Submission and later sessions over HTTPS at `delay_ms` each way.
void round_trips(unsigned delay_ms, int runs) {
  const auto server = LoopbackServer::with_self_signed_tls();
  const orvik::testing::FakeDevice device = orvik::testing::small_device();
  orvik::testing::serve_device_and_ready_job(*server, device);
  // Rate 0 lifts the bandwidth limit, which leaves round trips as the cost to be seen.
  bench::ShapedLink link("127.0.0.1", server->port(), bench::LinkShape{0, delay_ms});
  const std::string base_url = link.url_through(server->base_url());
  // The certificate is self-signed, so sessions need it as their trust anchor before the first
  // initialise. The client in `post` gets the same file directly instead.
  setenv("ORVIK_CA_BUNDLE", server->certificate_file().c_str(), 1);

  // The library's client posting as a submission does, with and without the forced header.
  const auto post = [&](const std::string &extra_header) {
    // Built outside the timed part and shared by all runs of one variant; each call of `post`
    // makes a new one, so the variants share no client.
    orvik::CurlHttpClient client(orvik::Trust::from_bundle(server->certificate_file()));
    std::string response;
    const std::string url = base_url + "api/v1/jobs/" + device.alias + "/circuit";
    return median_of(runs, [&] {
      const auto start = Clock::now();
      // The body is the same tiny one in both variants, so the extra header is the only difference
      // between them.
      if (client.post(url, "Bearer bench-token", response, R"({"shots":10})", extra_header) != 0) {
        throw std::runtime_error("a submission failed");
      }
      return milliseconds_since(start);
    });
  };
  const double with_wait = post("Expect: 100-continue");
  const double without_wait = post("");

  const auto session_init = [&] {
    const auto start = Clock::now();
    SessionGuard session;
    if (initialise(session, base_url) != 0) {
      throw std::runtime_error("a session initialisation failed");
    }
    // The time is taken before `session` is destroyed, so closing the session is not counted.
    return milliseconds_since(start);
  };
  session_init(); // the TLS session to resume, and a warm connection to hand on
  // Must run before the idle limit changes below, while connections may still be handed on.
  const double warm = median_of(runs, session_init);
  // A connection idle for more than 0 s is closed when found: every session opens its own, as
  // before sessions handed their connections on (TLS still resumes).
  orvik::TransferLimits limits;
  limits.max_connection_idle = std::chrono::seconds(0);
  orvik::set_transfer_limits_for_testing(limits);
  const double cold = median_of(runs, [&] {
    // Leaves each connection idle for more than a full second before the next session looks for
    // one. The pause lies outside session_init's clock and does not enter the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return session_init();
  });
  orvik::set_transfer_limits_for_testing(std::nullopt);
  unsetenv("ORVIK_CA_BUNDLE");

  std::printf("HTTPS at %u ms round trip (medians of %d)\n", 2 * delay_ms, runs);
  print_rows({{"circuit submission, Expect: 100-continue (before)", with_wait},
              {"circuit submission, no Expect below 1 MiB (after)", without_wait},
              {"later session's init, new connection (before)", cold},
              {"later session's init, connection handed on (after)", warm}});
  // Both ratios put the new behaviour on top, so a value below 1 is a gain: 50 ms after against
  // 100 ms before prints 0.50.
  std::printf("  submission after / before = %.2f; later init after / before = %.2f\n",
              without_wait / with_wait, warm / cold);
}

} // namespace

int main(int argc, char **argv) {
  // The last argument 0 keeps a log level the user has already set, whereas no_proxy is
  // overwritten, because requests to loopback must not go to a proxy.
  setenv("ORVIK_CPP_API_LOG_LEVEL", "ERROR", 0);
  setenv("no_proxy", "127.0.0.1", 1);
  // Taken out before the loop below, which steps through flag and value in pairs; a lone switch
  // left in place would shift each later pair by one. It also picks the defaults, which explicit
  // options then override.
  const bool smoke = bench::take_smoke_flag(argc, argv);
  std::size_t shots = smoke ? 200 : 100000;
  std::size_t qubits = smoke ? 5 : 100;
  double rate_mbit = 100;
  int runs = smoke ? 1 : 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--shots") {
      shots = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--qubits") {
      qubits = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--rate-mbit") {
      rate_mbit = std::atof(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    }
  }
  try {
    fetch_and_read(shots, qubits, rate_mbit, runs);
    // The delay is per direction: 25 ms make the 50 ms round trip, and the smoke run's 1 ms makes
    // 2 ms.
    round_trips(smoke ? 1 : 25, runs);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "slow_link_benchmark: %s\n", error.what());
    return 1;
  }
  return 0;
}
