// A host's sweep over a flaky network: initialisation, then N circuit jobs, each submitted,
// waited for and read (shots and histogram), through the loaded device library as a host does,
// against the emulator's random transient faults at several rates, with the library's default
// retries and with ORVIK_HTTP_RETRIES=0. Each row runs in a child process of its own (the
// retry setting is read from the environment), all rows at once unless --serial: their time
// goes to the emulator's job timeline and to back-off waits, not to the processor.
// Usage: flaky_network [--jobs N] [--shots N] [--serial] [--smoke]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_library.hpp"
#include "emulator_process.hpp"
#include "smoke.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int max_init_attempts = 20;

struct Settings {
  int jobs = 50;
  int shots = 1000;
  std::string step_ms = "200";
  std::vector<std::string> rates = {"0", "0.05", "0.1", "0.2", "0.3"};
  bool serial = false;
};

/// What one row's child process measured.
struct RowFigures {
  int completed = 0;    ///< jobs with no failed call from submission to the histogram
  int failed_inits = 0; ///< initialisations that returned an error before one succeeded
  long requests = 0;    ///< requests the emulator answered outside its control paths
  long retries = 0;     ///< the library's "Retrying" lines
  double seconds = 0;   ///< initialisation and sweep
  bool initialised = false;
};

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

/// One job from creation to its histogram; true when no call failed and the counts add up.
bool run_job(const orvik::e2e::Session &session, const orvik::e2e::DeviceLibrary &library,
             const std::string &program, int shots) {
  orvik::e2e::Job job(session, library);
  if (job.created() != QDMI_SUCCESS || job.set_format(QDMI_PROGRAM_FORMAT_ORVIKJSON) != 0 ||
      job.set_program(program) != 0 || job.set_shots(static_cast<std::uint64_t>(shots)) != 0 ||
      job.submit() != 0 || job.wait(300) != 0) {
    return false;
  }
  int status = 0;
  const std::string shot_text = job.text_result(QDMI_JOB_RESULT_SHOTS, status);
  if (status != QDMI_SUCCESS || shot_text.empty()) {
    return false;
  }
  job.text_result(QDMI_JOB_RESULT_HIST_KEYS, status);
  if (status != QDMI_SUCCESS) {
    return false;
  }
  const std::vector<std::uint64_t> counts = job.histogram_values(status);
  return status == QDMI_SUCCESS &&
         std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}) ==
             static_cast<std::uint64_t>(shots);
}

/// The child: one sweep against its own emulator; prints its figures on one line.
int run_row(const std::string &rate, int jobs, int shots, const std::string &step_ms) {
  const orvik::e2e::EmulatorProcess emulator({"--step-ms", step_ms, "--fault-rate", rate,
                                              "--fault-seed", "1", "--quiet", "--exit-after",
                                              "3600"});
  const orvik::e2e::DeviceLibrary library(ORVIK_DEVICE_LIBRARY_PATH);
  const std::string program = read_file(std::string(ORVIK_EXAMPLES_DIR) + "/bell.json");
  RowFigures figures;
  const auto start = Clock::now();
  std::unique_ptr<orvik::e2e::Session> session;
  // A host that meets a failed initialisation starts a new session; each failure counts.
  for (int attempt = 0; attempt < max_init_attempts && !figures.initialised; ++attempt) {
    session = std::make_unique<orvik::e2e::Session>(library);
    if (session->set(QDMI_DEVICE_SESSION_PARAMETER_BASEURL, emulator.base_url()) != 0) {
      throw std::runtime_error("cannot set the base URL");
    }
    figures.initialised = session->init() == QDMI_SUCCESS;
    figures.failed_inits += figures.initialised ? 0 : 1;
  }
  if (figures.initialised) {
    for (int j = 0; j < jobs; ++j) {
      figures.completed += run_job(*session, library, program, shots) ? 1 : 0;
    }
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.reset();
  figures.requests = emulator.inspect("/_emulator/state").at("requests").get<long>();
  std::printf("row %d %d %ld %.3f %d\n", figures.completed, figures.failed_inits, figures.requests,
              figures.seconds, figures.initialised ? 1 : 0);
  return 0;
}

std::string shell_quoted(const std::string &text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

std::string self_path() {
  std::string path(4096, '\0');
  const ssize_t size = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (size <= 0) {
    throw std::runtime_error("cannot find this program's path");
  }
  path.resize(static_cast<std::size_t>(size));
  return path;
}

/// One row's child process, started, then finished.
class Row {
public:
  Row(std::string rate, bool retries) : rate_(std::move(rate)), retries_(retries) {}

  void start(const Settings &settings) {
    const char *directory = std::getenv("TMPDIR");
    log_path_ = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                "/flaky-network-XXXXXX.log";
    const int fd = mkstemps(log_path_.data(), 4);
    if (fd < 0) {
      throw std::runtime_error("cannot create " + log_path_);
    }
    close(fd);
    // INFO shows every retry the library makes; the retry setting is the row's.
    const std::string command =
        std::string(retries_ ? "env -u ORVIK_HTTP_RETRIES " : "env ORVIK_HTTP_RETRIES=0 ") +
        "ORVIK_CPP_API_LOG_LEVEL=INFO no_proxy=127.0.0.1 " + shell_quoted(self_path()) + " --row " +
        rate_ + " " + std::to_string(settings.jobs) + " " + std::to_string(settings.shots) + " " +
        settings.step_ms + " 2>" + shell_quoted(log_path_);
    pipe_ = popen(command.c_str(), "r");
    if (pipe_ == nullptr) {
      throw std::runtime_error("cannot start " + command);
    }
  }

  void finish() {
    char line[256] = {};
    int initialised = 0;
    const bool read =
        std::fgets(line, sizeof line, pipe_) != nullptr &&
        std::sscanf(line, "row %d %d %ld %lf %d", &figures_.completed, &figures_.failed_inits,
                    &figures_.requests, &figures_.seconds, &initialised) == 5;
    const int status = pclose(pipe_);
    pipe_ = nullptr;
    const std::string log = read_file(log_path_);
    std::remove(log_path_.c_str());
    if (!read || status != 0) {
      throw std::runtime_error("the row at rate " + rate_ + " failed:\n" + log.substr(0, 4000));
    }
    figures_.initialised = initialised != 0;
    // "Retrying <METHOD> request to ...", one line per retry; other lines start alike.
    for (auto at = log.find("Retrying "); at != std::string::npos;
         at = log.find("Retrying ", at + 1)) {
      const auto method_end = log.find(' ', at + 9);
      if (method_end == std::string::npos) {
        break;
      }
      const std::string method = log.substr(at + 9, method_end - at - 9);
      if (!method.empty() &&
          method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos &&
          log.compare(method_end, 12, " request to ") == 0) {
        ++figures_.retries;
      }
    }
  }

  const std::string &rate() const { return rate_; }
  bool retries() const { return retries_; }
  const RowFigures &figures() const { return figures_; }

private:
  std::string rate_;
  bool retries_;
  std::string log_path_;
  FILE *pipe_ = nullptr;
  RowFigures figures_;
};

int run_table(const Settings &settings) {
  std::vector<Row> rows;
  for (const std::string &rate : settings.rates) {
    rows.emplace_back(rate, true);
    rows.emplace_back(rate, false);
  }
  if (settings.serial) {
    for (Row &row : rows) {
      row.start(settings);
      row.finish();
    }
  } else {
    for (Row &row : rows) {
      row.start(settings);
    }
    for (Row &row : rows) {
      row.finish();
    }
  }
  // The clean run: no faults, default retries.
  const RowFigures &clean = rows.front().figures();
  std::printf("%d jobs of %d shots each, job steps of %s ms, fault seed 1, rows %s\n",
              settings.jobs, settings.shots, settings.step_ms.c_str(),
              settings.serial ? "one after another" : "side by side");
  std::printf("clean run (rate 0, default retries): %.2f s\n\n", clean.seconds);
  std::printf("fault rate  retries  jobs completed  failed inits  requests  retries  wall / "
              "clean\n");
  for (const Row &row : rows) {
    const RowFigures &f = row.figures();
    std::printf("%10s  %7s  %7d / %-4d  %12d  %8ld  %7ld  %12.2f%s\n", row.rate().c_str(),
                row.retries() ? "default" : "0", f.completed, settings.jobs, f.failed_inits,
                f.requests, f.retries, f.seconds / clean.seconds,
                f.initialised ? "" : "  (no initialisation succeeded)");
  }
  // Targets: every job up to rate 0.2 completes with retries on; at 0.1 the sweep takes less
  // than twice the clean run's time.
  bool all_complete = true;
  double at_tenth = 0;
  for (const Row &row : rows) {
    if (!row.retries()) {
      continue;
    }
    const double rate = std::strtod(row.rate().c_str(), nullptr);
    if (rate <= 0.2) {
      all_complete = all_complete && row.figures().completed == settings.jobs;
    }
    if (row.rate() == "0.1") {
      at_tenth = row.figures().seconds / clean.seconds;
    }
  }
  std::printf("\ntarget: every job completes at rates up to 0.2 with retries: %s\n",
              all_complete ? "met" : "not met");
  if (at_tenth > 0) {
    std::printf("target: wall time at rate 0.1 under 2x the clean run's: %.2fx, %s\n", at_tenth,
                at_tenth < 2 ? "met" : "not met");
  }
  return 0;
}

int positive(const char *flag, const char *text) {
  const int value = std::atoi(text);
  if (value <= 0) {
    throw std::invalid_argument(std::string(flag) + " needs a positive whole number");
  }
  return value;
}

} // namespace

int main(int argc, char **argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "--row") {
      return run_row(argv[2], positive("--row", argv[3]), positive("--row", argv[4]), argv[5]);
    }
    Settings settings;
    if (bench::take_smoke_flag(argc, argv)) {
      // Three jobs against an instant timeline: the clean run and one faulty rate.
      settings.jobs = 3;
      settings.shots = 100;
      settings.step_ms = "0";
      settings.rates = {"0", "0.2"};
    }
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--serial") {
        settings.serial = true;
      } else if (flag == "--jobs" && i + 1 < argc) {
        settings.jobs = positive("--jobs", argv[++i]);
      } else if (flag == "--shots" && i + 1 < argc) {
        settings.shots = positive("--shots", argv[++i]);
      } else {
        std::fprintf(stderr, "Usage: %s [--jobs N] [--shots N] [--serial] [--smoke]\n", argv[0]);
        return 2;
      }
    }
    return run_table(settings);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "flaky_network: %s\n", error.what());
    return 1;
  }
}
