/*
 * Plays a scripted service to code that expects an HTTP client, without touching the network. A
 * test fills the routes in a shared state; the clients handed out read that same state, record
 * each request in it and look up an answer by method and full URL. An injected failure, when due,
 * then replaces or damages the answer. The result goes through the response check, except for a
 * transport failure, which is logged and returned as -1.
 */
#include "support/scripted_http_client.hpp"

#include "log/logger.hpp"
#include "transport/response_check.hpp"

namespace orvik::testing {
namespace {

Reply failed(Reply reply, Failure failure) {
  switch (failure) {
  case Failure::server_error:
    return Reply{503, R"({"errors":[{"error_code":"unavailable","message":"try again later"}]})"};
  case Failure::dropped_connection:
    return Reply{0, "", true};
  case Failure::truncated_body:
    // The status is kept and the half rounds down: the 14 bytes of {"id":"job-7"} become the first
    // 7.
    reply.body.resize(reply.body.size() / 2);
    return reply;
  }
  return reply;
}

class ScriptedHttpClient final : public IHttpClient {
public:
  explicit ScriptedHttpClient(std::shared_ptr<FakeService::State> state)
      : state_(std::move(state)) {}

  int get(const std::string &url, const std::string &authorization,
          std::string &response) override {
    return serve("GET", "GET", url, authorization, response, "", "", false);
  }
  int get_quiet(const std::string &url, const std::string &authorization,
                std::string &response) override {
    // Draws on the same reply queue as get(); only the recorded method and the quiet flag differ.
    return serve("GET_QUIET", "GET", url, authorization, response, "", "", true);
  }
  int post(const std::string &url, const std::string &authorization, std::string &response,
           const std::string &body, const std::string &extra_header) override {
    return serve("POST", "POST", url, authorization, response, body, extra_header, false);
  }

private:
  int serve(const char *recorded_method, const char *route_method, const std::string &url,
            const std::string &authorization, std::string &response, const std::string &body,
            const std::string &extra_header, bool quiet) {
    // Compared before the push, while the size is still the index this call will get; an empty
    // optional matches no size.
    const bool failing = state_->failing_call == state_->calls.size();
    state_->calls.push_back(Call{recorded_method, url, authorization, body, extra_header});
    response.clear();
    Reply reply{404, R"({"message":"no route in the test script"})", false};
    const auto it = state_->routes.find({route_method, url});
    if (it != state_->routes.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply stays queued so that it repeats: a script of A, B answers A, B, B. A
      // failing call leaves the queue untouched.
      if (it->second.size() > 1 && !failing) {
        it->second.pop_front();
      }
    }
    if (failing) {
      state_->failing_call.reset();
      reply = failed(reply, state_->failure);
    }
    if (reply.transport_failure) {
      const std::string line = "curl_easy_perform() failed: Couldn't connect to server";
      quiet ? Logger::instance().debug(line) : Logger::instance().error(line);
      return -1;
    }
    response = reply.body;
    return check_response(reply.status, url, response, quiet);
  }

  std::shared_ptr<FakeService::State> state_;
};

} // namespace

FakeService::FakeService(std::string base_url) : state_(std::make_shared<State>()) {
  state_->base_url = std::move(base_url);
}

void FakeService::on_get(const std::string &path, std::vector<Reply> replies) {
  // Replaces any earlier script for this URL. The path is appended as it stands, so after a base
  // ending in "/" it needs no leading slash.
  state_->routes[{"GET", state_->base_url + path}] =
      std::deque<Reply>(replies.begin(), replies.end());
}

void FakeService::on_post(const std::string &path, std::vector<Reply> replies) {
  state_->routes[{"POST", state_->base_url + path}] =
      std::deque<Reply>(replies.begin(), replies.end());
}

std::vector<Call> FakeService::calls_to(const std::string &path) const {
  std::vector<Call> matching;
  for (const auto &call : state_->calls) {
    if (call.url == state_->base_url + path) {
      matching.push_back(call);
    }
  }
  return matching;
}

std::unique_ptr<IHttpClient> FakeService::make_client() const {
  return std::make_unique<ScriptedHttpClient>(state_);
}

} // namespace orvik::testing
