// Reading a large measurements artifact: shots text, then the histogram counted
// from those shots, against the JSON library's document parse of the same body.
// Peak heap growth is tracked by counting every allocation of the process.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvik/qdmi_device.h"
#include "smoke.hpp"
#include "support/fake_device.hpp"
#include "support/scripted_http_client.hpp"
#include "support/session_guard.hpp"

namespace {

// Counts malloc's usable size of each block, which can exceed the size asked for. It is atomic
// because the replaced operators at the end serve whichever thread allocates.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void note_allocation(void *block) {
  // The atomic += returns the level just after this addition, so two threads allocating together
  // each get a level that was really reached.
  const std::size_t now = heap_in_use += malloc_usable_size(block);
  std::size_t peak = heap_peak.load();
  // A failed exchange reloads `peak` with the stored value, so the test repeats against the newer
  // maximum and stops once another thread has recorded one at least as high.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void *allocate(std::size_t size) {
  // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
  // one byte.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  note_allocation(block);
  return block;
}

void release(void *block) noexcept {
  if (block != nullptr) {
    // The size has to be read before the block is freed. It is the same measure that was added on
    // allocation, so the pair cancels out.
    heap_in_use -= malloc_usable_size(block);
    std::free(block);
  }
}

/// Heap growth above the level at construction, at its highest.
class PeakHeap {
public:
  // Resets the process-wide peak to the present level, so only one PeakHeap can measure at a time:
  // constructing a second would discard the highs seen by the first.
  PeakHeap() : baseline_(heap_in_use.load()) { heap_peak = baseline_; }
  std::size_t growth() const { return heap_peak.load() - baseline_; }

private:
  std::size_t baseline_;
};

// Builds the body as text, so no JSON tree of it touches the heap. One key with two shots gives,
// for example, [{"k000":[[1],[0]]}]. At least one shot is needed, because the last comma of each
// list is what becomes its closing bracket.
std::string measurements_body(std::size_t shots, std::size_t keys) {
  // The fixed seed gives the same bits in every run, so timings from separate runs are about the
  // same text.
  std::mt19937 random(42);
  std::string body = "[{";
  // Four characters per shot, as in "[1],", and 16 per key, which covers the nine of ,"k000":[ and
  // the outer brackets. For 100,000 shots and 100 keys this reserves 40,001,600 bytes, so the
  // string does not regrow.
  body.reserve(shots * keys * 4 + keys * 16);
  for (std::size_t k = 0; k < keys; ++k) {
    const std::string number = std::to_string(k);
    body += k == 0 ? "\"k" : ",\"k";
    // Pads to three digits: 7 becomes 007, while 1234 stays as it is. The size test keeps the
    // unsigned subtraction from wrapping for longer numbers.
    body += std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number;
    body += "\":[";
    for (std::size_t s = 0; s < shots; ++s) {
      body += (random() & 1U) != 0 ? "[1]," : "[0],";
    }
    body.back() = ']';
  }
  body += "}]";
  return body;
}

// Builds each size once and hands the same text to all the benchmarks, so they are compared on
// identical input. References into a std::map stay valid as other sizes are added, so callers may
// keep theirs.
const std::string &body_for(std::size_t shots, std::size_t keys) {
  static std::map<std::pair<std::size_t, std::size_t>, std::string> bodies;
  auto &body = bodies[{shots, keys}];
  if (body.empty()) {
    body = measurements_body(shots, keys);
  }
  return body;
}

constexpr const char *job_id = "bench";

/// A session initialised on a small scripted device whose service runs every job as "bench",
/// done at once, with `body` as its measurements.
struct BenchSession {
  explicit BenchSession(const std::string &body) {
    const orvik::testing::FakeDevice device = orvik::testing::small_device();
    // The replies are scripted before the session is initialised, because initialisation already
    // talks to this service.
    device.script(service);
    service.on_post("api/v1/jobs/" + device.alias + "/circuit",
                    orvik::testing::Reply{200, std::string(R"({"id":")") + job_id + "\"}"});
    service.on_get(
        std::string("api/v1/jobs/") + job_id,
        orvik::testing::Reply{200, std::string(R"({"id":")") + job_id + R"(","status":"ready"})"});
    service.on_get(std::string("api/v1/jobs/") + job_id + "/artifacts/measurements",
                   orvik::testing::Reply{200, body});
    if (orvik::testing::initialise(session, service) != QDMI_SUCCESS) {
      std::fprintf(stderr, "results_bench: the session did not initialise\n");
      std::abort();
    }
  }

  /// A new job, submitted and seen done, whose results are not read yet.
  ORVIK_QDMI_Device_Job done_job(std::uint64_t shots) {
    service.clear_calls(); // the record of calls would otherwise grow with every iteration
    ORVIK_QDMI_Device_Job job = nullptr;
    const std::string program = R"({"name":"bench","instructions":[]})";
    QDMI_Job_Status status{};
    // The calls run in this order and stop at the first failure. A single check is enough, as the
    // scripted status is "ready" from the start. The caller owns the returned job and must free
    // it.
    if (ORVIK_QDMI_device_session_create_device_job(session, &job) != QDMI_SUCCESS ||
        ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, sizeof shots,
                                            &shots) != QDMI_SUCCESS ||
        ORVIK_QDMI_device_job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM,
                                            program.size() + 1, program.c_str()) != QDMI_SUCCESS ||
        ORVIK_QDMI_device_job_submit(job) != QDMI_SUCCESS ||
        ORVIK_QDMI_device_job_check(job, &status) != QDMI_SUCCESS ||
        status != QDMI_JOB_STATUS_DONE) {
      std::fprintf(stderr, "results_bench: the job did not run\n");
      std::abort();
    }
    return job;
  }

  // Declared before the session so that it is destroyed after it: members go in reverse order, and
  // the session was initialised on this service.
  orvik::testing::FakeService service;
  orvik::testing::SessionGuard session;
};

// Asks twice: first with no buffer to learn the size, then with a buffer of that size. Both calls
// count towards the time when the clock is running.
std::vector<char> read_result(ORVIK_QDMI_Device_Job job, QDMI_Job_Result selector) {
  std::size_t size = 0;
  if (ORVIK_QDMI_device_job_get_results(job, selector, 0, nullptr, &size) != 0) {
    std::abort();
  }
  // Keeps at least one byte, so data() points at real storage even for an empty result.
  std::vector<char> buffer(size == 0 ? 1 : size);
  if (ORVIK_QDMI_device_job_get_results(job, selector, buffer.size(), buffer.data(), nullptr) !=
      0) {
    std::abort();
  }
  return buffer;
}

void report_memory(benchmark::State &state, std::size_t growth, std::size_t body_size) {
  state.counters["body_MB"] = static_cast<double>(body_size) / 1e6;
  // Growth relative to the input: 80 MB of growth on a 40 MB body is reported as 2.
  state.counters["peak_x_body"] = static_cast<double>(growth) / static_cast<double>(body_size);
}

void BM_ShotsText(benchmark::State &state) {
  const auto shots = static_cast<std::size_t>(state.range(0));
  const std::string &body = body_for(shots, static_cast<std::size_t>(state.range(1)));
  BenchSession bench(body);
  std::size_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ORVIK_QDMI_Device_Job job = bench.done_job(shots);
    state.ResumeTiming();
    // Made after the job is ready, so what the job and session already hold belongs to the
    // baseline and only the read is measured.
    const PeakHeap peak;
    auto text = read_result(job, QDMI_JOB_RESULT_SHOTS);
    // Taken while the text is still held, and the highest iteration is kept rather than the mean.
    growth = std::max(growth, peak.growth());
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    text = {};
    ORVIK_QDMI_device_job_free(job);
    state.ResumeTiming();
  }
  report_memory(state, growth, body.size());
}

void BM_HistogramFromShots(benchmark::State &state) {
  const auto shots = static_cast<std::size_t>(state.range(0));
  const std::string &body = body_for(shots, static_cast<std::size_t>(state.range(1)));
  BenchSession bench(body);
  for (auto _ : state) {
    state.PauseTiming();
    ORVIK_QDMI_Device_Job job = bench.done_job(shots);
    // Read with the clock stopped, so the time this call takes is not charged to the histogram.
    read_result(job, QDMI_JOB_RESULT_SHOTS);
    state.ResumeTiming();
    auto keys = read_result(job, QDMI_JOB_RESULT_HIST_KEYS);
    auto values = read_result(job, QDMI_JOB_RESULT_HIST_VALUES);
    benchmark::DoNotOptimize(keys.data());
    benchmark::DoNotOptimize(values.data());
    state.PauseTiming();
    ORVIK_QDMI_device_job_free(job);
    state.ResumeTiming();
  }
}

// The reference: building the document tree of the same body; freeing it is not timed.
void BM_DomParse(benchmark::State &state) {
  const std::string &body =
      body_for(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t growth = 0;
  for (auto _ : state) {
    const PeakHeap peak;
    // Held by pointer so that the tree can be destroyed at a chosen moment, after the clock has
    // been paused.
    auto document = std::make_unique<nlohmann::json>(nlohmann::json::parse(body));
    growth = std::max(growth, peak.growth());
    benchmark::DoNotOptimize(document.get());
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
  report_memory(state, growth, body.size());
}

/// Shots and keys of the artifacts read: 20,000 × 50 and 100,000 × 100 (40 MB); one small
/// one, once, for a smoke run.
void register_benchmarks(bool smoke) {
  for (const auto &[name, function] :
       {std::pair<const char *, void (*)(benchmark::State &)>{"BM_ShotsText", BM_ShotsText},
        {"BM_HistogramFromShots", BM_HistogramFromShots},
        {"BM_DomParse", BM_DomParse}}) {
    auto *registered = benchmark::RegisterBenchmark(name, function);
    registered->Unit(benchmark::kMillisecond);
    if (smoke) {
      // One fixed iteration stops the library from repeating the run until its timing settles.
      registered->Args({100, 3})->Iterations(1);
    } else {
      registered->Args({20000, 50})->Args({100000, 100});
    }
  }
}

/// Prints, after the table, the shots/DOM time ratio for each size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Splits each name at its first slash: "BM_ShotsText/20000/50" is stored under size "/20000/50"
  // and name "BM_ShotsText". All benchmarks here are registered with arguments, so the slash is
  // there. A later run with the same name replaces the earlier time.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      times_[name.substr(slash)][name.substr(0, slash)] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto &[size, by_name] : times_) {
      const auto shots = by_name.find("BM_ShotsText");
      const auto dom = by_name.find("BM_DomParse");
      // A filter on the command line may leave out either side, and then that size gets no ratio.
      // Both times are in milliseconds, so 30 against 60 prints 0.50.
      if (shots != by_name.end() && dom != by_name.end()) {
        std::printf("shots text / DOM parse %s: %.2f\n", size.c_str(), shots->second / dom->second);
      }
    }
  }

private:
  std::map<std::string, std::map<std::string, double>> times_;
};

} // namespace

// These replacements must be at global scope to take effect for the whole program, which is how
// the library's own allocations get counted.
void *operator new(std::size_t size) {
  return allocate(size);
}
void *operator new[](std::size_t size) {
  return allocate(size);
}
// The nothrow form has to report failure as null, so the bad_alloc thrown by allocate is caught
// here.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void *block) noexcept {
  release(block);
}
void operator delete[](void *block) noexcept {
  release(block);
}
// The size passed in is ignored, because release asks malloc for the usable size that was counted.
void operator delete(void *block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  release(block);
}

int main(int argc, char **argv) {
  // The flag is needed before registration, which fixes the sizes and iterations, and registration
  // must come before the run.
  register_benchmarks(bench::take_smoke_flag(argc, argv));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
