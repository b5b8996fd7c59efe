// Session initialisation on a synthetic 1,000-qubit device against the JSON
// library parsing the same five documents, with their ratio and peak memory.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/http_client.hpp"
#include "orvik/qdmi_device.h"
#include "smoke.hpp"
#include "transport/response_check.hpp"

// Live heap bytes of this process, to report the peak of one phase. The
// benchmark is single-threaded, so plain counters suffice.
namespace heap {
std::size_t live = 0;
std::size_t peak = 0;

void *allocate(std::size_t size) {
  // A zero-size request still needs a distinct non-null pointer, and malloc(0) may return null.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  live += malloc_usable_size(block);
  peak = live > peak ? live : peak;
  return block;
}

void release(void *block) {
  if (block != nullptr) {
    // Read before the free, while the block still belongs to the program.
    live -= malloc_usable_size(block);
    std::free(block);
  }
}

/// Starts a phase; returns the live bytes it starts from.
std::size_t start_phase() {
  peak = live;
  return live;
}
} // namespace heap

// The plain, array and sized forms all reach the same two functions, so the count balances
// whichever form frees a block.
void *operator new(std::size_t size) {
  return heap::allocate(size);
}
void *operator new[](std::size_t size) {
  return heap::allocate(size);
}
void operator delete(void *block) noexcept {
  heap::release(block);
}
void operator delete[](void *block) noexcept {
  heap::release(block);
}
void operator delete(void *block, std::size_t) noexcept {
  heap::release(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  heap::release(block);
}

namespace {

using nlohmann::json;

// Ends with a slash, so paths are appended without a leading one. The .invalid domain is reserved
// and never resolves; InMemoryClient looks these URLs up in a map.
const char *const base_url = "https://bench.invalid/";
const char *const alias = "grid";
const char *const calibration_set = "c0ffee00-0000-4000-8000-000000000001";
// 25 x 40 = 1,000 qubits; a smoke run uses 2 x 3.
int rows = 25;
// Not constant, so that main can shrink the grid. Both sizes must be final before the first call
// of documents(), which builds the documents once and keeps them.
int columns = 40;

// `bodies` points at the strings stored in `by_url`. Map nodes keep their place during insertion
// and when the map is moved, but a copy of this struct would still point into the source.
struct Documents {
  std::map<std::string, std::string> by_url;
  std::vector<const std::string *> bodies; // the five, in request order
};

std::string qubit(int row, int column) {
  // Numbers the qubits from one, row by row: with 40 columns, row 1 and column 2 give Q43.
  return "Q" + std::to_string(row * columns + column + 1);
}

json observation(const std::string &key, double value) {
  return {{"dut_field", key},
          {"value", value},
          {"invalid", false},
          {"unit", "s"},
          {"uncertainty", value * 1e-3}};
}

// Builds all the documents from one list of qubits and one of edges, so the architecture, the gate
// loci and the metric names agree with each other.
Documents make_documents() {
  json qubits = json::array();
  json edges = json::array();
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      qubits.push_back(qubit(r, c));
      // Linking only to the right and downwards lists each neighbouring pair once. The 25 x 40
      // grid has 25 x 39 + 24 x 40 = 1,935 edges, and the 2 x 3 one has 7.
      if (c + 1 < columns) {
        edges.push_back(json::array({qubit(r, c), qubit(r, c + 1)}));
      }
      if (r + 1 < rows) {
        edges.push_back(json::array({qubit(r, c), qubit(r + 1, c)}));
      }
    }
  }
  // The one-qubit gates take their loci as lists too, so each qubit is wrapped in an array of its
  // own.
  json single = json::array();
  for (const auto &q : qubits) {
    single.push_back(json::array({q}));
  }
  // The default implementation carries the loci, and a second one, "legacy", is present with none.
  const auto gate = [](const std::string &implementation, const json &loci) {
    json g = json::object();
    g["default_implementation"] = implementation;
    g["implementations"][implementation]["loci"] = loci;
    g["implementations"]["legacy"]["loci"] = json::array();
    return g;
  };
  json dynamic = {{"calibration_set_id", calibration_set}, {"gates", json::object()}};
  dynamic["gates"]["prx"] = gate("drag", single);
  dynamic["gates"]["measure"] = gate("readout", single);
  dynamic["gates"]["prx_12"] = gate("drag", single);
  dynamic["gates"]["cc_prx"] = gate("conditional", single);
  dynamic["gates"]["cz"] = gate("flux", edges);

  // Every key the library looks up, and as many it ignores.
  json observations = json::array();
  for (const auto &q : qubits) {
    const std::string name = q.get<std::string>();
    observations.push_back(observation("characterization.model." + name + ".t1_time", 4.1e-5));
    observations.push_back(observation("characterization.model." + name + ".t2_time", 2.3e-5));
    observations.push_back(observation("metrics.ssro.measure.readout." + name + ".fidelity", 0.97));
    observations.push_back(observation("metrics.rb.prx.drag." + name + ".fidelity:par=d2", 0.9991));
  }
  for (const auto &edge : edges) {
    // The two names are joined in the order the edge lists them, for example Q1__Q2, the same
    // order as in the cz loci.
    observations.push_back(observation("metrics.irb.cz.flux." + edge[0].get<std::string>() + "__" +
                                           edge[1].get<std::string>() + ".fidelity:par=d2",
                                       0.992));
  }
  // The count is fixed before the loop, because the loop appends to the same array and would never
  // reach a size read afresh. The full grid has 4 x 1,000 + 1,935 = 5,935 entries here, doubled to
  // 11,870.
  const std::size_t wanted = observations.size();
  for (std::size_t i = 0; i < wanted; ++i) {
    observations.push_back(observation("metrics.unrelated.figure_" + std::to_string(i), 0.5));
  }

  // The second computer makes the list hold an entry other than the one whose documents are
  // served.
  const json computers = {
      {"quantum_computers", json::array({{{"id", "id-grid"}, {"alias", alias}},
                                         {{"id", "id-small"}, {"alias", "small"}}})}};
  const json architecture = json::array({{{"qubits", qubits}, {"connectivity", edges}}});
  const json metrics = {{"observations", observations}, {"calibration_set_id", calibration_set}};

  const std::string sets = std::string(base_url) + "api/v1/calibration-sets/" + alias + "/";
  Documents documents;
  const std::pair<std::string, std::string> routes[] = {
      {std::string(base_url) + "api/v1/quantum-computers", computers.dump()},
      {std::string(base_url) + "api/v1/quantum-computers/" + alias +
           "/artifacts/static-quantum-architectures",
       architecture.dump()},
      {sets + "default/dynamic-quantum-architecture", dynamic.dump()},
      {sets + calibration_set + "/metrics", metrics.dump()},
      {std::string(base_url) + "vetra/health", "{\"status\":\"ok\"}"},
  };
  for (const auto &[url, body] : routes) {
    // Takes the address of the string stored in the map, not of `body`, which belongs to the local
    // routes array and ends with this function.
    documents.bodies.push_back(&documents.by_url.emplace(url, body).first->second);
  }
  return documents;
}

const Documents &documents() {
  static const Documents built = make_documents();
  return built;
}

// Serves the documents from memory; answers still pass the real response check.
class InMemoryClient final : public orvik::IHttpClient {
public:
  int get(const std::string &url, const std::string &, std::string &response) override {
    return serve(url, response, false);
  }
  int get_quiet(const std::string &url, const std::string &, std::string &response) override {
    return serve(url, response, true);
  }
  // A post is answered by its URL alone, like a get; the payload is ignored.
  int post(const std::string &url, const std::string &, std::string &response, const std::string &,
           const std::string &) override {
    return serve(url, response, false);
  }

private:
  static int serve(const std::string &url, std::string &response, bool quiet) {
    const auto &routes = documents().by_url;
    const auto it = routes.find(url);
    // Copies the body into the caller's string, so the memory of the received answers counts
    // towards the initialisation's peak. A URL with no document gets an empty body and status 404.
    response = it == routes.end() ? std::string() : it->second;
    return orvik::check_response(it == routes.end() ? 404 : 200, url, response, quiet);
  }
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB. It is the high-water mark of the whole process and never
  // falls, so unlike heap::peak it cannot be restarted for a phase.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void parse_documents() {
  for (const std::string *body : documents().bodies) {
    // Each tree is destroyed before the next body is parsed, so the peak never includes two whole
    // trees. That destruction is part of the measured time.
    json parsed = json::parse(*body);
    benchmark::DoNotOptimize(parsed);
  }
}

// One initialisation; the session is returned so that freeing it can stay untimed.
ORVIK_QDMI_Device_Session initialise_session() {
  ORVIK_QDMI_Device_Session session = nullptr;
  ORVIK_QDMI_device_session_alloc(&session);
  ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                          std::char_traits<char>::length(base_url) + 1, base_url);
  if (ORVIK_QDMI_device_session_init_with_http_client(
          session, std::make_unique<InMemoryClient>()) != QDMI_SUCCESS) {
    ORVIK_QDMI_device_session_free(session);
    return nullptr;
  }
  return session;
}

void BM_ParseOnly(benchmark::State &state) {
  for (auto _ : state) {
    parse_documents();
  }
}

// What the transport spends on the same answers before the library sees them.
void BM_ResponseCheckOnly(benchmark::State &state) {
  for (auto _ : state) {
    for (const auto &[url, body] : documents().by_url) {
      benchmark::DoNotOptimize(orvik::check_response(200, url, body, false));
    }
  }
}

void BM_SessionInit(benchmark::State &state) {
  for (auto _ : state) {
    ORVIK_QDMI_Device_Session session = initialise_session();
    if (session == nullptr) {
      state.SkipWithError("initialisation failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    state.PauseTiming();
    ORVIK_QDMI_device_session_free(session);
    state.ResumeTiming();
  }
}

// Both measured in turn within each iteration, so a changing machine load
// affects them alike and their ratio stays meaningful.
void BM_InitOverParse(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  clock::duration parse{};
  clock::duration init{};
  std::size_t parse_peak = 0;
  std::size_t init_peak = 0;
  for (auto _ : state) {
    std::size_t base = heap::start_phase();
    const auto start = clock::now();
    parse_documents();
    // One reading ends the parse time and starts the initialisation time. Only the peak
    // bookkeeping falls between the two, and it counts towards initialisation.
    const auto parsed = clock::now();
    // Must come before the next start_phase, which overwrites the peak.
    parse_peak = std::max(parse_peak, heap::peak - base);
    base = heap::start_phase();
    ORVIK_QDMI_Device_Session session = initialise_session();
    init += clock::now() - parsed;
    parse += parsed - start;
    init_peak = std::max(init_peak, heap::peak - base);
    if (session == nullptr) {
      state.SkipWithError("initialisation failed");
      break;
    }
    state.PauseTiming();
    // Freed after both clock and peak have been read, so teardown enters neither figure.
    ORVIK_QDMI_device_session_free(session);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  // Times are averaged over the iterations, while the two peaks are the highest of any iteration.
  state.counters["parse_ms"] =
      std::chrono::duration<double, std::milli>(parse).count() / iterations;
  state.counters["init_ms"] = std::chrono::duration<double, std::milli>(init).count() / iterations;
  state.counters["parse_peak_MiB"] = static_cast<double>(parse_peak) / (1024.0 * 1024.0);
  state.counters["init_peak_MiB"] = static_cast<double>(init_peak) / (1024.0 * 1024.0);
  // Computed from the totals, so the iteration count cancels out: 450 ms of initialisation over
  // 300 ms of parsing gives 1.5.
  state.counters["ratio"] =
      std::chrono::duration<double>(init).count() / std::chrono::duration<double>(parse).count();
}

void register_benchmarks(bool smoke) {
  const auto add = [smoke](const char *name, void (*function)(benchmark::State &)) {
    auto *registered = benchmark::RegisterBenchmark(name, function);
    registered->Unit(benchmark::kMillisecond);
    if (smoke) {
      registered->Iterations(1);
    }
    return registered;
  };
  add("BM_ParseOnly", BM_ParseOnly);
  add("BM_ResponseCheckOnly", BM_ResponseCheckOnly);
  add("BM_SessionInit", BM_SessionInit);
  auto *interleaved = add("BM_InitOverParse", BM_InitOverParse);
  // Skipped for a smoke run, because the library does not accept a minimum time together with a
  // fixed iteration count.
  if (!smoke) {
    interleaved->MinTime(2.0);
  }
}

// Prints the usual table, then initialisation time over parse-only time.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto ratio = run.counters.find("ratio");
      // With repetitions, only the mean aggregate supplies the ratio, not single repetitions or
      // the median. Without them, the one plain run does. Other benchmarks have no "ratio" counter
      // and are passed over.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (!run.error_occurred && ratio != run.counters.end() &&
          (mean || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))) {
        ratio_ = ratio->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Still zero when the interleaved benchmark was filtered out or failed, and then only the peak
    // memory is printed.
    if (ratio_ > 0) {
      std::printf("init / parse-only ratio (interleaved): %.2f (target <= 2.00)\n", ratio_);
    }
    std::printf("peak RSS: %.1f MiB\n", peak_rss_mib());
  }

private:
  double ratio_ = 0;
};

} // namespace

int main(int argc, char **argv) {
  const bool smoke = bench::take_smoke_flag(argc, argv);
  if (smoke) {
    // Has to happen before documents() is first called below.
    rows = 2;
    columns = 3;
  }
  register_benchmarks(smoke);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Builds the documents before any benchmark runs, so neither their cost nor their memory falls
  // into a measured phase.
  const Documents &docs = documents();
  std::size_t bytes = 0;
  for (const std::string *body : docs.bodies) {
    bytes += body->size();
  }
  std::printf("synthetic device: %d qubits, five documents of %zu bytes in all\n", rows * columns,
              bytes);
  std::printf("peak RSS with the documents built: %.1f MiB\n", peak_rss_mib());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
