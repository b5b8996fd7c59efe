// The measurements reader in-process, fed in the pieces a transfer delivers, against
// simdjson on-demand reading the same body to the same shot strings; and the two push
// parsers it could be built on, alone with no-op events. Prints time and peak heap
// growth per row, then the ratios and targets. `--smoke` runs small sizes once.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#ifdef ORVIK_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#ifdef ORVIK_BENCH_YAJL
#include <yajl/yajl_parse.h>
#endif

#include "jobs/measurements_reader.hpp"

namespace {

// Fed by the replaced operators new and delete at the end of the file. Memory taken straight from
// malloc is not counted, which includes what yajl allocates with its default functions.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

// Returns a block or throws, never null. A size of 0 becomes 1 because operator new must return a
// non-null pointer. The counter uses the block's usable size rather than the requested one, since
// release can ask for the same figure again and the two then cancel exactly.
void *allocate(std::size_t size, std::size_t alignment) {
  void *block = nullptr;
  // malloc already aligns for max_align_t, so only stricter alignments need posix_memalign.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t now = heap_in_use += malloc_usable_size(block);
  std::size_t peak = heap_peak.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`: if this thread has 120 and
  // another has just stored 130, the condition turns false and the higher value stays.
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

// Deleting null is a no-op, hence the test. The size must be read before the block is freed, and
// free accepts blocks from malloc and posix_memalign alike, so one function serves every form of
// delete.
void release(void *block) noexcept {
  if (block != nullptr) {
    heap_in_use -= malloc_usable_size(block);
    std::free(block);
  }
}

// The size of one delivery of libcurl's write callback.
constexpr std::size_t piece = 16 * 1024;

// The fixed seed gives the same body on each run. Two shots and one key yield, for example,
// [{"k000":[[1],[0]]}]. Padding the number to three digits makes byte order equal numeric order
// for up to 1000 keys.
std::string measurements_body(std::size_t shots, std::size_t keys) {
  std::mt19937 random(42);
  std::string body = "[{";
  // Each shot takes exactly 4 bytes and a key with a three-digit number 9 more, so 16 per key plus
  // 64 leaves spare capacity behind the text. simdjson_shots passes that capacity on.
  body.reserve(shots * keys * 4 + keys * 16 + 64); // room for simdjson's padding
  for (std::size_t k = 0; k < keys; ++k) {
    const std::string number = std::to_string(k);
    body += k == 0 ? "\"k" : ",\"k";
    body += std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number;
    body += "\":[";
    for (std::size_t s = 0; s < shots; ++s) {
      body += (random() & 1U) != 0 ? "[1]," : "[0],";
    }
    // Overwrites the comma after the last shot with the closing bracket, so at least one shot is
    // required.
    body.back() = ']';
  }
  body += "}]";
  return body;
}

struct Row {
  std::string name;
  double ms = 0;
  std::size_t peak = 0;
};

// Best time of `runs`, and the largest heap growth of any run.
Row measure(const std::string &name, int runs, const std::function<void()> &work) {
  // The huge starting time lets the first run replace it, whatever it takes.
  Row row{name, 1e300, 0};
  for (int run = 0; run < runs; ++run) {
    // Hands free heap pages back to the system so that runs start from a similar state.
    malloc_trim(0);
    const std::size_t baseline = heap_in_use.load();
    // Starting the peak at the baseline means the difference taken below cannot be negative, even
    // if the work frees more than it allocates.
    heap_peak = baseline;
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    row.ms = std::min(row.ms, took.count());
    // When the work replaces a result kept from the run before, that old result is part of the
    // baseline and lowers the growth seen, so the largest figure is the one to keep.
    row.peak = std::max(row.peak, heap_peak.load() - baseline);
  }
  return row;
}

// Feeds the body in order, the last piece being shorter: 40000 bytes go in as 16384, 16384 and
// 7232. The generated body holds a single object, so any other count aborts like an error does.
orvik::jobs::Measurements reader_shots(const std::string &body) {
  orvik::jobs::MeasurementsReader reader("bench", std::nullopt);
  for (std::size_t from = 0; from < body.size(); from += piece) {
    reader.feed(body.data() + from, std::min(piece, body.size() - from));
  }
  orvik::jobs::Measurements reading = reader.finish();
  if (reading.error || reading.objects.size() != 1) {
    std::fprintf(stderr, "the reader refused the artifact\n");
    std::abort();
  }
  return reading;
}

#ifdef ORVIK_BENCH_SIMDJSON
// The same output as the reader's: one object's shots back to back, keys in byte order.
std::string simdjson_shots(simdjson::ondemand::parser &parser, const std::string &body) {
  // The parser reads in place and may look past the end of the text, so it has to be told how many
  // bytes are allocated behind it.
  simdjson::padded_string_view view(body.data(), body.size(), body.capacity());
  // A std::map iterates in byte order of its keys, which fixes the column order of the output.
  std::map<std::string, std::vector<std::uint64_t>> columns;
  std::size_t n = 0;
  auto document = parser.iterate(view);
  for (auto object : document.get_array()) {
    for (auto field : object.get_object()) {
      auto &bits = columns[std::string(field.unescaped_key().value())];
      std::size_t shot = 0;
      for (auto entry : field.value().get_array()) {
        // Shots are packed 64 to a word, and a new word is added at shots 0, 64, 128 and so on.
        // Shot 70 lands in word 1, bit 6.
        if (shot % 64 == 0) {
          bits.push_back(0);
        }
        for (auto value : entry.get_array()) {
          bits.back() |= static_cast<std::uint64_t>(value.get_int64().value() == 1) << (shot % 64);
        }
        ++shot;
      }
      // Taken from the last field read; the generated columns are all equally long.
      n = shot;
    }
  }
  const std::size_t width = columns.size();
  std::string out(n * width, '0');
  std::size_t key = 0;
  for (const auto &[name, bits] : columns) {
    for (std::size_t shot = 0; shot < n; ++shot) {
      // Turns columns into rows: with 10 keys, shot 3 of the key at position 2 goes to offset 32.
      out[shot * width + key] = static_cast<char>('0' + ((bits[shot / 64] >> (shot % 64)) & 1U));
    }
    ++key;
  }
  return out;
}
#endif

// Boost.JSON's push parser with no-op events: the floor under the reader.
struct NoOpEvents {
  // basic_parser requires these four limits from its handler; the largest size_t value switches
  // them off in effect.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  std::size_t numbers = 0;
  bool on_document_begin(ec &) { return true; }
  bool on_document_end(ec &) { return true; }
  bool on_array_begin(ec &) { return true; }
  bool on_array_end(std::size_t, ec &) { return true; }
  bool on_object_begin(ec &) { return true; }
  bool on_object_end(std::size_t, ec &) { return true; }
  bool on_string_part(sv, std::size_t, ec &) { return true; }
  bool on_string(sv, std::size_t, ec &) { return true; }
  bool on_key_part(sv, std::size_t, ec &) { return true; }
  bool on_key(sv, std::size_t, ec &) { return true; }
  bool on_number_part(sv, ec &) { return true; }
  // The values 0 and 1 both arrive here, as Boost.JSON uses on_uint64 only for numbers too large
  // for int64. The count lets run_size check that the whole body was parsed.
  bool on_int64(std::int64_t, sv, ec &) { return ++numbers != 0; }
  bool on_uint64(std::uint64_t, sv, ec &) { return true; }
  bool on_double(double, sv, ec &) { return true; }
  bool on_bool(bool, ec &) { return true; }
  bool on_null(ec &) { return true; }
  bool on_comment_part(sv, ec &) { return true; }
  bool on_comment(sv, ec &) { return true; }
};

// Returns how many integers were seen, or 0 after a parse error, which then fails the comparison
// in run_size.
std::size_t boost_parse_only(const std::string &body) {
  boost::json::parse_options options;
  options.max_depth = 1024;
  boost::json::basic_parser<NoOpEvents> parser(options);
  boost::json::error_code error;
  for (std::size_t from = 0; from < body.size() && !error; from += piece) {
    const std::size_t size = std::min(piece, body.size() - from);
    // The first argument says whether more input follows. It is false for the last piece only,
    // which tells the parser to complete the document.
    parser.write_some(from + size < body.size(), body.data() + from, size, error);
  }
  return error ? 0 : parser.handler().numbers;
}

#ifdef ORVIK_BENCH_YAJL
std::size_t yajl_parse_only(const std::string &body) {
  // The entries are matched by position, and a null one means the event is ignored. Because the
  // number callback is set, yajl hands over the digits as text without converting them, unlike
  // Boost.JSON.
  static const yajl_callbacks callbacks = {
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](void *count, const char *, std::size_t) {
        return ++*static_cast<std::size_t *>(count) != 0 ? 1 : 0;
      },
      nullptr,
      [](void *) { return 1; },
      [](void *, const unsigned char *, std::size_t) { return 1; },
      [](void *) { return 1; },
      [](void *) { return 1; },
      [](void *) { return 1; }};
  std::size_t numbers = 0;
  yajl_handle handle = yajl_alloc(&callbacks, nullptr, &numbers);
  bool ok = true;
  for (std::size_t from = 0; from < body.size() && ok; from += piece) {
    ok = yajl_parse(handle, reinterpret_cast<const unsigned char *>(body.data()) + from,
                    std::min(piece, body.size() - from)) == yajl_status_ok;
  }
  // Tells yajl that the input has ended, so a truncated document is reported as an error here.
  ok = ok && yajl_complete_parse(handle) == yajl_status_ok;
  yajl_free(handle);
  return ok ? numbers : 0;
}
#endif

void run_size(std::size_t shots, std::size_t keys, int runs) {
  const std::string body = measurements_body(shots, keys);
  // Each shot string has one character per key plus one more byte: 100000 shots of 100 keys make
  // 10.1 MB.
  const double result_size = static_cast<double>(shots * (keys + 1));
  std::printf("\n%zu shots x %zu keys: body %.1f MB, shots result n(L+1) %.2f MB, pieces of %zu "
              "bytes\n",
              shots, keys, static_cast<double>(body.size()) / 1e6, result_size / 1e6, piece);
  std::vector<Row> rows;
  // Outlives its measurement because the simdjson result is compared with it.
  orvik::jobs::Measurements ours;
  rows.push_back(measure("reader (push, to shot strings)", runs, [&] {
    ours = {}; // the previous run's result is not this run's memory
    ours = reader_shots(body);
  }));
  std::optional<Row> simd;
#ifdef ORVIK_BENCH_SIMDJSON
  {
    // Kept outside the measured work, so later runs can reuse the buffers that the first one
    // allocated.
    simdjson::ondemand::parser parser;
    std::string theirs;
    simd = measure("simdjson on-demand (to shot strings)", runs, [&] {
      theirs = {};
      theirs = simdjson_shots(parser, body);
    });
    // Both strings must match byte for byte, otherwise the two rows would not time the same work.
    if (theirs != ours.objects.front().bits()) {
      std::fprintf(stderr, "simdjson and the reader read different shots\n");
      std::abort();
    }
    rows.push_back(*simd);
  }
#endif
  std::size_t numbers = 0;
  rows.push_back(
      measure("Boost.JSON basic_parser alone", runs, [&] { numbers = boost_parse_only(body); }));
#ifdef ORVIK_BENCH_YAJL
  rows.push_back(measure("yajl 2.1 alone", runs, [&] { numbers = yajl_parse_only(body); }));
#endif
  // Every shot of every key is one number, so 2000 shots of 10 keys must give 20000.
  if (numbers != shots * keys) {
    std::fprintf(stderr, "a parser lost numbers\n");
    std::abort();
  }
  for (const auto &row : rows) {
    std::printf("  %-40s %9.1f ms  peak heap +%7.2f MB\n", row.name.c_str(), row.ms,
                static_cast<double>(row.peak) / 1e6);
  }
  // The reader's row was pushed first. The reference is taken after the last push_back, since a
  // reallocation would leave it dangling.
  const Row &reader = rows.front();
  if (simd) {
    const double ratio = reader.ms / simd->ms;
    std::printf("  time: reader / simdjson %.2f (target <= 2.00: %s)\n", ratio,
                ratio <= 2.0 ? "met" : "NOT met");
  } else {
    std::printf("  time: simdjson row skipped (built without libsimdjson-dev)\n");
  }
  // For 100000 shots of 100 keys this is 1.5 x 10.1 + 8 = 23.15 MB. In the smoke size the fixed 8
  // MB makes up nearly all of the limit.
  const double limit = 1.5 * result_size + 8e6;
  std::printf("  memory: reader peak %.2f MB, limit 1.5 x %.2f MB + 8 MB = %.2f MB: %s\n",
              static_cast<double>(reader.peak) / 1e6, result_size / 1e6, limit / 1e6,
              static_cast<double>(reader.peak) <= limit ? "met" : "NOT met");
}

} // namespace

// These definitions replace the global operators for the whole program, so they must stay outside
// the namespace. Every form goes through allocate or release; one that bypassed them would
// unbalance heap_in_use.
void *operator new(std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void *operator new[](std::size_t size) {
  return allocate(size, alignof(std::max_align_t));
}
void *operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
// This form reports failure as null, so the bad_alloc from allocate is caught; letting it escape a
// noexcept function would terminate the program.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size, alignof(std::max_align_t));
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
// The size passed in is ignored, as release asks the allocator for the usable size that was added.
void operator delete(void *block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  release(block);
}
void operator delete(void *block, std::align_val_t) noexcept {
  release(block);
}
void operator delete[](void *block, std::align_val_t) noexcept {
  release(block);
}
void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
  release(block);
}
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept {
  release(block);
}

int main(int argc, char **argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  std::printf("Measurements read in-process%s (best of %d; peak heap over the loaded process)\n",
              smoke ? ", smoke size" : "", smoke ? 1 : 5);
  if (smoke) {
    run_size(2000, 10, 1);
  } else {
    // Ten million numbers in the first run and one million in the second, each measured five
    // times.
    run_size(100000, 100, 5);
    run_size(20000, 50, 5);
  }
  return 0; // targets are reported, never fail the run
}
