#include "routes.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace emulator {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

void send(Response &response, const Answer &answer) {
  response.status = answer.status;
  response.set_content(answer.body.dump(), "application/json");
}

/// Marks injected faults, for the request log and for curious clients.
constexpr const char *fault_header = "X-Emulator-Fault";

bool is_control_path(const std::string &path) {
  return path.rfind("/_emulator/", 0) == 0;
}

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

/// Answers a request with an armed fault or a token refusal; false lets the route answer,
/// with `truncate` set when only the first half of its body may go out.
/// Runs inside the route handlers, after the body was read: answering earlier would leave
/// a POST body unread on a kept-alive connection, to be parsed as the next request.
bool intercept(Service &service, const Request &request, Response &response, bool &truncate) {
  const FaultDecision fault = service.faults().next(request.path);
  if (fault.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  }
  if (fault.kind == FaultDecision::Kind::drip) {
    response.set_header(fault_header, "drip"); // the route answers; drip_answer sends it
    return false;
  }
  if (fault.kind == FaultDecision::Kind::drop || fault.kind == FaultDecision::Kind::stall) {
    response.set_header(fault_header, fault.kind == FaultDecision::Kind::drop ? "drop" : "stall");
    // Promise a body and close the connection without sending it.
    response.status = 200;
    response.set_content_provider(
        64, "application/json",
        [](std::size_t, std::size_t, httplib::DataSink &) { return false; });
    return true;
  }
  if (fault.kind == FaultDecision::Kind::status) {
    response.set_header(fault_header, std::to_string(fault.status));
    if (fault.status == 429) {
      response.set_header("Retry-After", "1");
      send(response, error_answer(429, "rate_limited", "Too many requests, slow down"));
    } else if (fault.error_body_bytes > 0) {
      response.status = fault.status;
      std::string text(fault.error_body_bytes, ' ');
      const std::string line = "Injected server fault. ";
      for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = line[i % line.size()];
      }
      response.set_content(std::move(text), "text/plain");
    } else {
      send(response, error_answer(fault.status, "server_error", "Injected server fault"));
    }
    return true;
  }
  truncate = fault.kind == FaultDecision::Kind::truncate;
  if (!service.authorised(request.get_header_value("Authorization"))) {
    response.set_header("WWW-Authenticate", "Bearer");
    send(response, error_answer(401, "unauthorized", "missing or invalid bearer token"));
    return true;
  }
  return false;
}

void cut_if(bool truncate, Response &response) {
  if (truncate) {
    response.set_header(fault_header, "truncate");
    response.body.resize(response.body.size() / 2);
  }
}

/// Sends the answer already in `response` one byte a second.
void drip_answer(Response &response) {
  if (response.get_header_value(fault_header) != "drip") {
    return;
  }
  auto body = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  response.set_content_provider(body->size(), "application/json",
                                [body](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                  std::this_thread::sleep_for(std::chrono::seconds(1));
                                  return sink.write(body->data() + offset, 1);
                                });
}

} // namespace

void install_routes(httplib::Server &server, Service &service, bool log_requests) {
  server.set_payload_max_length(16 * 1024 * 1024);

  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const Request &request, Response &response) {
        if (!response.body.empty()) {
          return HandlerResponse::Unhandled;
        }
        send(response, error_answer(response.status, reason_code(response.status),
                                    "no route for " + request.method + " " + request.path));
        return HandlerResponse::Handled;
      }));

  server.set_exception_handler([](const Request &, Response &response, std::exception_ptr error) {
    std::string text = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception &e) {
      text = e.what();
    } catch (...) {
    }
    send(response, error_answer(500, "internal_error", text));
  });

  // Recorded as the answer is about to go out, not in the logger, which runs once it has gone:
  // a client could otherwise read the request log before its previous request is in it.
  server.set_post_routing_handler(
      [&service, log_requests](const Request &request, Response &response) {
        service.record_request(request.method, request.path, response.status,
                               response.get_header_value(fault_header));
        if (log_requests) {
          // Headers are never printed: they may carry the bearer token.
          std::fprintf(stderr, "orvik-emulator: %s %s -> %d\n", request.method.c_str(),
                       request.path.c_str(), response.status);
        }
      });

  // Service routes: faults and the token apply. Control routes: neither does.
  const auto get = [&server, &service](const std::string &pattern, auto handler) {
    server.Get(pattern, [handler, &service](const Request &request, Response &response) {
      bool truncate = false;
      if (is_control_path(request.path) || !intercept(service, request, response, truncate)) {
        send(response, handler(request));
        cut_if(truncate, response);
        drip_answer(response);
      }
    });
  };
  const auto post = [&server, &service](const std::string &pattern, auto handler) {
    server.Post(pattern, [handler, &service](const Request &request, Response &response) {
      bool truncate = false;
      if (is_control_path(request.path) || !intercept(service, request, response, truncate)) {
        send(response, handler(request));
        cut_if(truncate, response);
        drip_answer(response);
      }
    });
  };
  const auto match = [](const Request &request, std::size_t i) {
    return request.matches[static_cast<int>(i)].str();
  };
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
  post("/vetra/api/v4/calibration/runs",
       [&service](const Request &r) { return service.submit_calibration_run(r.body); });
  get("/vetra/api/v4/calibration/runs/" + id + "/status",
      [&service, match](const Request &r) { return service.calibration_run_status(match(r, 1)); });
  post("/vetra/api/v4/calibration/runs/" + id + "/abort",
       [&service, match](const Request &r) { return service.abort_calibration_run(match(r, 1)); });

  // Control and inspection: no token, no faults.
  post("/_emulator/faults", [&service](const Request &r) { return service.set_faults(r.body); });
  post("/_emulator/calibration-service",
       [&service](const Request &r) { return service.set_calibration_service(r.body); });
  post("/_emulator/timeline",
       [&service](const Request &r) { return service.set_timeline(r.body); });
  get("/_emulator/last-job", [&service](const Request &) { return service.last_job(); });
  get("/_emulator/requests", [&service](const Request &) { return service.requests(); });
  get("/_emulator/state", [&service](const Request &) { return service.state(); });
}

} // namespace emulator
