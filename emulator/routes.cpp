/*
 * Binds URL patterns to Service methods and decides what a client really receives for each
 * request. Requests matched here go through serve(), which lets control paths straight to their
 * route; for the others it draws a fault decision, then checks the bearer token, then runs the
 * route. Afterwards the post-routing handler records the request and carries out the close fault.
 * The fault's name passes between these two stages only as a response header, so serve() has to
 * set it before returning. The installed lambdas refer to the Service, which must outlive the
 * server.
 */
#include "routes.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "connection.hpp"
#include "delivery.hpp"

namespace emulator {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

/// Marks injected faults, for the request log and for curious clients.
constexpr const char *fault_header = "X-Emulator-Fault";
// Written by serve() and compared in the post-routing handler; both must use this one constant or
// the connection would stay open.
constexpr const char *close_fault = "close";

// Searching backwards from position 0 tests the prefix alone: "/_emulator/state" matches, while
// "/_emulator" and "/api/_emulator/x" do not.
bool is_control_path(const std::string &path) {
  return path.rfind("/_emulator/", 0) == 0;
}

// Supplies codes for errors that arrive without a body. Unlisted statuses fall into two groups:
// 503 gives "server_error", 418 gives "request_error".
std::string reason_code(int status) {
  switch (status) {
  case 400:
    return "bad_request";
  case 401:
    return "unauthorized";
  case 404:
    return "not_found";
  case 405:
    return "method_not_allowed";
  case 413:
    return "payload_too_large";
  case 429:
    return "rate_limited";
  default:
    return status >= 500 ? "server_error" : "request_error";
  }
}

/// Answers with an armed fault, a token refusal or the route's answer. Runs inside the route
/// handlers, after the body was read: answering earlier would leave a POST body unread on a
/// kept-alive connection, to be parsed as the next request.
void serve(Service &service, bool compression, const Request &request, Response &response,
           const std::function<Answer(const Request &)> &route) {
  Delivery delivery{compression, BodyFault::none};
  // Control requests leave before next() is called, so inspecting or rearming the emulator never
  // draws a fault decision.
  if (is_control_path(request.path)) {
    deliver(request, response, route(request), delivery);
    return;
  }
  // Drawn ahead of the token check, so a request with a bad token can still meet an injected
  // status, drop or close instead of a 401.
  const FaultDecision fault = service.faults().next(request.method, request.path);
  // The delay combines with whichever kind was drawn, including none. Only this request's thread
  // sleeps, and serve() holds no lock meanwhile.
  if (fault.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  }
  // Remembered rather than set as a header at once, so that a 401 is not logged as a damaged
  // answer.
  const char *body_fault = nullptr;
  switch (fault.kind) {
  case FaultDecision::Kind::drop:
  case FaultDecision::Kind::stall:
    response.set_header(fault_header, fault.kind == FaultDecision::Kind::drop ? "drop" : "stall");
    // Promise a body and close the connection without sending it.
    response.status = 200;
    // The client sees a Content-Length of 64 and then no body bytes, because returning false on
    // the first call makes httplib abandon the response.
    response.set_content_provider(
        64, "application/json",
        [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
    return;
  case FaultDecision::Kind::close:
    // Nothing goes out: the post-routing handler closes the connection once it is logged.
    response.set_header(fault_header, close_fault);
    // The request log shows 0 for a request that got no answer. It is also below 400, so httplib
    // does not call the error handler to build a body.
    response.status = 0;
    return;
  case FaultDecision::Kind::status:
    response.set_header(fault_header, std::to_string(fault.status));
    if (fault.retry_after) {
      response.set_header("Retry-After", "1");
    }
    // A 429 takes precedence over error_body_bytes and keeps the JSON envelope even when a size is
    // set.
    if (fault.status == 429) {
      deliver(request, response, error_answer(429, "rate_limited", "Too many requests, slow down"),
              delivery);
    } else if (fault.error_body_bytes > 0) {
      // Repeats the 23-character line to exactly the requested size: 50 bytes hold two full copies
      // and then "Inje".
      std::string text(fault.error_body_bytes, ' ');
      const std::string line = "Injected server fault. ";
      for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = line[i % line.size()];
      }
      deliver_text(request, response, fault.status, std::move(text), delivery);
    } else {
      deliver(request, response,
              error_answer(fault.status, "server_error", "Injected server fault"), delivery);
    }
    return;
  // Body faults leave the switch instead of returning. The route still runs, so a submitted job
  // exists even though its answer arrives damaged.
  case FaultDecision::Kind::truncate:
    delivery.fault = BodyFault::truncate;
    body_fault = "truncate";
    break;
  case FaultDecision::Kind::drip:
    delivery.fault = BodyFault::drip;
    body_fault = "drip";
    break;
  case FaultDecision::Kind::cut:
    delivery.fault = BodyFault::cut;
    body_fault = "cut";
    break;
  case FaultDecision::Kind::none:
    break;
  }
  if (!service.authorised(request.get_header_value("Authorization"))) {
    response.set_header("WWW-Authenticate", "Bearer");
    // Uses a fresh Delivery so that the refusal arrives whole even if a body fault was drawn.
    deliver(request, response, error_answer(401, "unauthorized", "missing or invalid bearer token"),
            Delivery{compression, BodyFault::none});
    return;
  }
  if (body_fault != nullptr) {
    response.set_header(fault_header, body_fault);
  }
  deliver(request, response, route(request), delivery);
}

} // namespace

void install_routes(httplib::Server &server, Service &service, bool log_requests,
                    bool compression) {
  // 16 MiB. httplib refuses a larger body with 413 before the route handler runs, so no fault is
  // drawn for it.
  server.set_payload_max_length(16 * 1024 * 1024);

  // httplib calls this for statuses of 400 and above, including the refusals that routes build
  // themselves.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [compression](const Request &request, Response &response) {
        // A route's own refusal already has its body (set, or coming from a provider).
        if (!response.body.empty() || response.has_header("Content-Type")) {
          // Rebuilding the answer here would replace a specific code such as "job_not_found" with
          // the general "not_found".
          return HandlerResponse::Unhandled;
        }
        deliver(request, response,
                error_answer(response.status, reason_code(response.status),
                             "no route for " + request.method + " " + request.path),
                Delivery{compression, BodyFault::none});
        return HandlerResponse::Handled;
      }));

  server.set_exception_handler(
      [compression](const Request &request, Response &response, std::exception_ptr error) {
        // Stays as the text when something not derived from std::exception was thrown.
        std::string text = "unknown error";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception &e) {
          text = e.what();
        } catch (...) {
        }
        deliver(request, response, error_answer(500, "internal_error", text),
                Delivery{compression, BodyFault::none});
      });

  // Recorded as the answer is about to go out, not in the logger, which runs once it has gone:
  // a client could otherwise read the request log before its previous request is in it.
  server.set_post_routing_handler(
      [&service, log_requests](const Request &request, Response &response) {
        // Empty when no fault was marked, which record_request() and the log line below both take
        // to mean none.
        const std::string fault = response.get_header_value(fault_header);
        service.record_request(request.method, request.path, response.status, fault);
        if (log_requests) {
          // Headers are never printed: they may carry the bearer token.
          std::fprintf(stderr, "orvik-emulator: %s %s -> %d%s%s\n", request.method.c_str(),
                       request.path.c_str(), response.status, fault.empty() ? "" : " fault ",
                       fault.c_str());
        }
        // Closing comes after recording, so the entry is already in the log when the client
        // notices the lost connection.
        if (fault == close_fault && !close_connection(request)) {
          std::fprintf(stderr, "orvik-emulator: cannot find the connection of %s %s to close\n",
                       request.method.c_str(), request.path.c_str());
        }
      });

  // Service routes: faults and the token apply. Control routes: neither does.
  const auto get = [&server, &service, compression](const std::string &pattern, auto handler) {
    // The handler is copied into the lambda because this helper's parameter is gone by the time a
    // request arrives.
    server.Get(pattern,
               [handler, &service, compression](const Request &request, Response &response) {
                 serve(service, compression, request, response, handler);
               });
  };
  const auto post = [&server, &service, compression](const std::string &pattern, auto handler) {
    server.Post(pattern,
                [handler, &service, compression](const Request &request, Response &response) {
                  serve(service, compression, request, response, handler);
                });
  };
  // Index 0 is the whole path; captured segments start at 1.
  const auto match = [](const Request &request, std::size_t i) {
    return request.matches[static_cast<int>(i)].str();
  };
  // One non-empty segment without a slash. httplib matches the whole path, so "/api/v1/jobs/7" and
  // "/api/v1/jobs/7/cancel" cannot be confused, whatever the order of registration.
  const std::string id = "([^/]+)";

  // Job service.
  get("/api/v1/quantum-computers",
      [&service](const Request &) { return service.quantum_computers(); });
  get("/api/v1/quantum-computers/" + id + "/artifacts/static-quantum-architectures",
      [&service, match](const Request &r) { return service.static_architecture(match(r, 1)); });
  get("/api/v1/calibration-sets/" + id + "/" + id + "/dynamic-quantum-architecture",
      [&service, match](const Request &r) {
        return service.dynamic_architecture(match(r, 1), match(r, 2));
      });
  get("/api/v1/calibration-sets/" + id + "/" + id + "/metrics",
      [&service, match](const Request &r) { return service.metrics(match(r, 1), match(r, 2)); });
  // The captured segment is a computer alias here, whereas the other job routes capture a job ID.
  post("/api/v1/jobs/" + id + "/circuit", [&service, match](const Request &r) {
    return service.submit_circuit_job(match(r, 1), r.body);
  });
  get("/api/v1/jobs/" + id,
      [&service, match](const Request &r) { return service.job_status(match(r, 1)); });
  post("/api/v1/jobs/" + id + "/cancel",
       [&service, match](const Request &r) { return service.cancel_job(match(r, 1)); });
  get("/api/v1/jobs/" + id + "/artifacts/measurements",
      [&service, match](const Request &r) { return service.measurements(match(r, 1)); });
  get("/api/v1/jobs/" + id + "/artifacts/measurement_counts",
      [&service, match](const Request &r) { return service.measurement_counts(match(r, 1)); });

  // Calibration service.
  get("/vetra/health", [&service](const Request &) { return service.health(); });
  // The path names no computer; the request body may choose one.
  post("/vetra/api/v4/calibration/runs",
       [&service](const Request &r) { return service.submit_calibration_run(r.body); });
  get("/vetra/api/v4/calibration/runs/" + id + "/status",
      [&service, match](const Request &r) { return service.calibration_run_status(match(r, 1)); });
  post("/vetra/api/v4/calibration/runs/" + id + "/abort",
       [&service, match](const Request &r) { return service.abort_calibration_run(match(r, 1)); });

  // Control and inspection: no token, no faults.
  post("/_emulator/faults", [&service](const Request &r) { return service.set_faults(r.body); });
  // The calibration routes stay installed either way; the switch changes what Service answers on
  // them.
  post("/_emulator/calibration-service",
       [&service](const Request &r) { return service.set_calibration_service(r.body); });
  // Reaches only jobs submitted afterwards, since each job copies the timing when it is created.
  post("/_emulator/timeline",
       [&service](const Request &r) { return service.set_timeline(r.body); });
  get("/_emulator/last-job", [&service](const Request &) { return service.last_job(); });
  get("/_emulator/requests", [&service](const Request &) { return service.requests(); });
  get("/_emulator/state", [&service](const Request &) { return service.state(); });
}

} // namespace emulator
