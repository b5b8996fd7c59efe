// An in-memory orvik::IHttpClient for unit tests: routes (method, URL) to
// scripted HTTP answers and records every call. Answers go through the real
// response check, so status mapping and log lines match the libcurl client.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/http_client.hpp"

namespace orvik::testing {

struct Reply {
  long status = 200;
  std::string body;
  bool transport_failure = false; // behave like a refused connection: -1, no HTTP status
};

struct Call {
  std::string method; // "GET", "GET_QUIET" or "POST"
  std::string url;
  std::string authorization;
  std::string body;
  std::string extra_header;
};

/// How one request is made to fail (see FakeService::fail_call).
enum class Failure {
  server_error,       ///< 503 with an error envelope
  dropped_connection, ///< the client reports a transport failure
  truncated_body,     ///< the route's 2xx answer with half of its body
};

/// Shared between the test and the client it hands to a session.
class FakeService {
public:
  explicit FakeService(std::string base_url = "https://service.test/");

  const std::string &base_url() const { return state_->base_url; }
  /// `path` is relative to the base URL. Replies are served in order; the last repeats.
  void on_get(const std::string &path, std::vector<Reply> replies);
  void on_get(const std::string &path, Reply reply) { on_get(path, std::vector<Reply>{reply}); }
  void on_post(const std::string &path, std::vector<Reply> replies);
  void on_post(const std::string &path, Reply reply) { on_post(path, std::vector<Reply>{reply}); }

  const std::vector<Call> &calls() const { return state_->calls; }
  std::vector<Call> calls_to(const std::string &path) const;
  void clear_calls() { state_->calls.clear(); }

  /// Fails the call that will be recorded at `index` of calls() once, with `failure`.
  /// It consumes none of the route's replies, so the script carries on unchanged.
  void fail_call(std::size_t index, Failure failure) {
    state_->failing_call = index;
    state_->failure = failure;
  }

  std::unique_ptr<IHttpClient> make_client() const;

  struct State {
    std::string base_url;
    std::map<std::pair<std::string, std::string>, std::deque<Reply>> routes; // (GET|POST, URL)
    std::vector<Call> calls;
    std::optional<std::size_t> failing_call;
    Failure failure = Failure::server_error;
  };

private:
  std::shared_ptr<State> state_;
};

} // namespace orvik::testing
