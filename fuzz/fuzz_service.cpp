/*
 * Plays prepared answers back as HTTP replies and makes time and logging the same for every run.
 * The client uses one answer per request, whatever the URL or body, and passes its status and text
 * through check_response, so the session sees the library's own handling of it. Client and target
 * share one AnswerQueue, whose count tells the target when a request was made. Targets call
 * prepare_process before they create a session.
 */
#include "fuzz_service.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "auth/epoch_clock.hpp"
#include "log/logger.hpp"
#include "transport/response_check.hpp"
#include "transport/timing.hpp"

namespace orvik::fuzz {
namespace {

class FuzzHttpClient final : public IHttpClient {
public:
  explicit FuzzHttpClient(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {}

  int get(const std::string &url, const std::string &, std::string &response) override {
    return answer(url, response, false);
  }
  int get_quiet(const std::string &url, const std::string &, std::string &response) override {
    return answer(url, response, true);
  }
  int post(const std::string &url, const std::string &, std::string &response, const std::string &,
           const std::string &) override {
    return answer(url, response, false);
  }

private:
  int answer(const std::string &url, std::string &response, bool quiet) {
    Answer next = queue_->next();
    // Cleared first, so a dropped connection leaves no text from an earlier call in the caller's
    // string.
    response.clear();
    if (next.transport_failure) {
      const std::string line = "curl_easy_perform() failed: Connection reset by peer";
      quiet ? Logger::instance().debug(line) : Logger::instance().error(line);
      return -1;
    }
    response = std::move(next.body);
    return check_response(next.status, url, response, quiet);
  }

  std::shared_ptr<AnswerQueue> queue_;
};

// Swallows whatever the logger writes.
class NullBuffer final : public std::streambuf {
protected:
  // Must not return EOF, even when c is EOF: the stream would take that as a failed write, set its
  // bad bit and skip later output.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

} // namespace

Answer AnswerQueue::next() {
  // Counted even when no answer is left, so a dropped request also tells probe that the result may
  // have changed.
  ++requests_;
  if (next_ < answers_.size()) {
    return answers_[next_++];
  }
  Answer dropped;
  dropped.transport_failure = true;
  return dropped;
}

std::unique_ptr<IHttpClient> make_client(std::shared_ptr<AnswerQueue> queue) {
  return std::make_unique<FuzzHttpClient>(std::move(queue));
}

void prepare_process() {
  static bool prepared = false;
  if (prepared) {
    return;
  }
  prepared = true;
  // Static, so the lambdas need no capture and the clock runs on from one input to the next
  // without being reset.
  static auto fake_now = std::chrono::steady_clock::time_point{};
  set_timing_for_testing([](std::chrono::milliseconds duration) { fake_now += duration; },
                         [] { return fake_now; });
  detail::set_epoch_clock_for_testing([] { return std::int64_t{1767225600}; });
  // Tokens from the environment would change what a session sends.
  ::unsetenv("ORVIK_TOKEN");
  ::unsetenv("ORVIK_TOKENS_FILE");
  ::setenv("ORVIK_CPP_API_LOG_LEVEL", "DEBUG", 0);
  // Never destroyed: std::cerr is flushed after static objects are gone.
  static auto *const sink = new NullBuffer;
  // Swapped before the first Logger::instance() call here, so anything written to std::cerr while
  // the logger is created is swallowed too.
  std::cerr.rdbuf(sink);
  Logger::instance();
}

} // namespace orvik::fuzz
