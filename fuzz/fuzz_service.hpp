// The service as a fuzz input plays it: an orvik::IHttpClient that answers each
// request with the next answer of the input, through the library's own
// response check, and the process-wide set-up every target shares.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "input_splitter.hpp"
#include "orvik/http_client.hpp"

namespace orvik::fuzz {

/// Answers shared between a target and the clients it hands to sessions.
class AnswerQueue {
public:
  explicit AnswerQueue(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  /// The next answer; a dropped connection once the input has none left.
  Answer next();
  /// Requests made so far, to tell a cached result from a fresh fetch.
  std::size_t requests() const { return requests_; }

private:
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::size_t requests_ = 0;
};

std::unique_ptr<IHttpClient> make_client(std::shared_ptr<AnswerQueue> queue);

/// Once per process: instant sleeps on a fake clock that each sleep moves on, a
/// fixed wall clock, and every log level composed but written nowhere (the
/// logger's text is fuzzed too, without flooding the fuzzer's own output).
void prepare_process();

/// Base URL the targets give their sessions.
inline const char *base_url = "https://fuzz.test/";

} // namespace orvik::fuzz
