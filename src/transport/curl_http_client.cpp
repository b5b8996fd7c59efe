#include "transport/curl_http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <new>

#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "transport/body_stream.hpp"
#include "transport/curl_library.hpp"
#include "transport/random_source.hpp"
#include "transport/redacted_url.hpp"
#include "transport/response_check.hpp"
#include "transport/timing.hpp"
#include "transport/transfer_limits.hpp"
#include "transport/trust.hpp"

namespace orvik {

/// What a POST carries beyond a GET.
struct PostContent {
  const std::string &body;
  const std::string &extra_header; // one header line or empty
};

/// Where a streamed GET's 2xx body goes.
struct StreamTarget {
  BodyStream &stream;
  bool keep_body;          // the body goes into the response as well
  std::uint64_t max_bytes; // bound of the streamed body
};

struct CurlHttpClient::Request {
  const char *method; // "GET" or "POST"
  std::string url;
  std::string authorization;
  const PostContent *content;           // null for a GET
  bool quiet;                           // failures at DEBUG only
  const StreamTarget *stream = nullptr; // null: every body goes into the response
};

namespace {

// libcurl 7.88 follows redirects without limit; newer releases stop at 30.
constexpr long max_redirects = 30;

struct HeaderListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// What the write callback fills with one attempt's decoded answer. An exception must not unwind
// through libcurl's C frames, so it is parked here and rethrown after the transfer.
struct ResponseSink {
  CURL *curl;
  std::string *response;
  const StreamTarget *stream; // null: the body goes into `response`
  bool streaming = false;     // this answer is 2xx and goes to `stream`
  bool route_chosen = false;
  std::uint64_t max_bytes = max_response_bytes;
  std::uint64_t received = 0;
  bool too_large = false;
  bool refused_by_stream = false;
  std::exception_ptr failure{};

  // At the first piece the answer's status is known (followed redirects deliver no body).
  void choose_route() {
    route_chosen = true;
    if (stream == nullptr) {
      return;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    streaming = status >= 200 && status < 300;
    if (streaming) {
      max_bytes = stream->max_bytes;
    }
  }
};

// Returning less than `bytes` abandons the transfer.
std::size_t write_callback(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *sink = static_cast<ResponseSink *>(userdata);
  const std::size_t bytes = size * count;
  try {
    if (!sink->route_chosen) {
      sink->choose_route();
    }
    if (bytes > sink->max_bytes - sink->received) {
      sink->too_large = true;
      return 0;
    }
    sink->received += bytes;
    if (sink->streaming) {
      if (!sink->stream->stream.feed(data, bytes)) {
        sink->refused_by_stream = true;
        return 0;
      }
      if (!sink->stream->keep_body) {
        return bytes;
      }
    }
    sink->response->append(data, bytes);
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
  return bytes;
}

CURLcode install_trusted_certificates(CURL *, void *ssl_ctx, void *userdata) {
  return static_cast<const Trust *>(userdata)->install(ssl_ctx) ? CURLE_OK
                                                                : CURLE_SSL_CACERT_BADFILE;
}

void append_header(HeaderList &list, const std::string &line) {
  curl_slist *const head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    throw std::bad_alloc(); // the old list is unchanged and still owned
  }
  static_cast<void>(list.release());
  list.reset(head);
}

HeaderList headers_of(const CurlHttpClient::Request &request) {
  HeaderList headers;
  append_header(headers, "User-Agent: ORVIK QDMI C++ API");
  if (!request.authorization.empty()) {
    append_header(headers, "Authorization: " + request.authorization);
  }
  if (request.content != nullptr) {
    append_header(headers, "Content-Type: application/json");
    if (!request.content->extra_header.empty()) {
      append_header(headers, request.content->extra_header);
    }
  }
  return headers;
}

void set_tls_options(CURL *curl, const Trust &trust) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file or directory for libcurl to parse per connection: the trusted certificates come
  // from a store read once (see certificate_store.cpp). A libcurl whose TLS backend has no
  // SSL_CTX callback keeps its own loading, from the bundle's file when one is set.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_trusted_certificates) == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Trust *>(&trust));
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (!trust.bundle_path().empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, trust.bundle_path().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
}

// The options of one transfer; `headers` and `sink` must outlive it.
void set_transfer_options(CURL *curl, const CurlHttpClient::Request &request, const Trust &trust,
                          const HeaderList &headers, ResponseSink &sink) {
  const TransferLimits limits = transfer_limits();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.overall_timeout.count()));
  // Sessions run on several host threads; without this libcurl changes the
  // process-wide SIGPIPE handling around each transfer.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A silent or dripping server is given up on instead of holding the thread for an hour.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(limits.max_connection_idle.count()));
  // "": every encoding this libcurl decodes; the write callback sees the decoded body.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  set_tls_options(curl, trust);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.content != nullptr) {
    // No explicit size: libcurl sends the text up to its first NUL, and an
    // empty string still makes it a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.content->body.c_str());
  }
}

// GETs share the session's kept connection and follow redirects inside libcurl. libcurl silently
// sends a request again when a reused connection turns out to be dead, and a repeated submission
// could start a second job, so a POST goes on a new connection, closed afterwards (a session
// keeps one connection, its GETs'). libcurl 7.88 would send a redirected request on a kept
// connection whatever CURLOPT_FRESH_CONNECT says, so POST redirects are followed by the caller.
void set_connection_policy(CURL *curl, bool is_post) {
  if (is_post) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  }
}

struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

// Scheme, host and port as libcurl reads them; "" when `url` does not parse.
std::string origin_of(const std::string &url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char *text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin.append(text).append(" ");
      curl_free(text);
    }
  }
  return origin;
}

// What the retry policy needs to know of a finished transfer.
AttemptOutcome outcome_of(CURL *curl, CURLcode code, const CurlHttpClient::Request &request) {
  AttemptOutcome outcome;
  outcome.is_post = request.content != nullptr;
  outcome.quiet = request.quiet;
  outcome.curl_code = code;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.http_status);
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &outcome.request_bytes);
  curl_off_t retry_after = 0;
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after);
  outcome.retry_after_seconds = retry_after;
  return outcome;
}

void log_transport_failure(const AttemptOutcome &outcome, bool at_debug) {
  const std::string line = std::string("curl_easy_perform() failed: ") +
                           curl_easy_strerror(static_cast<CURLcode>(outcome.curl_code));
  Logger &log = Logger::instance();
  at_debug ? log.debug(line) : log.error(line);
}

// "1.250" for 1250 ms.
std::string seconds_text(std::chrono::milliseconds wait) {
  const std::string millis = std::to_string(wait.count() % 1000);
  return std::to_string(wait.count() / 1000) + "." + std::string(3 - millis.size(), '0') + millis;
}

// The URL's path may hold the service's own names (the computer's alias).
std::string url_for_log(const CurlHttpClient::Request &request) {
  return bounded(redacted_url(request.url));
}

// The failed attempt's own lines at DEBUG, then what happens next.
void log_retry(const CurlHttpClient::Request &request, const AttemptOutcome &outcome,
               const std::string &response, const RetrySchedule::Decision &decision,
               int max_retries) {
  if (outcome.curl_code == CURLE_OK) {
    static_cast<void>(check_response(outcome.http_status, request.url, response, true));
  } else {
    log_transport_failure(outcome, true);
  }
  Logger::instance().info(
      std::string("Retrying ") + request.method + " request to " + url_for_log(request) + " in " +
      seconds_text(decision.wait) + " s after " + describe_failure(outcome) + " (retry " +
      std::to_string(decision.retry) + " of " + std::to_string(max_retries) + ")");
}

// Why a retry the policy would allow is not made.
void log_no_retry(const CurlHttpClient::Request &request, const RetrySchedule::Decision &decision) {
  const char *reason = nullptr;
  switch (decision.verdict) {
  case RetrySchedule::Verdict::quota_empty:
    reason = "the session's retry quota is empty";
    break;
  case RetrySchedule::Verdict::past_deadline:
    reason = "the wait would end past the request's deadline";
    break;
  default:
    return;
  }
  Logger::instance().debug(std::string("Not retrying ") + request.method + " request to " +
                           url_for_log(request) + ": " + reason);
}

} // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(nullptr) {}

CurlHttpClient::CurlHttpClient(std::shared_ptr<const Trust> trust, RetryPolicy policy,
                               std::uint64_t max_streamed_bytes)
    : trust_(trust ? std::move(trust) : Trust::system()), max_streamed_bytes_(max_streamed_bytes),
      retry_policy_(policy) {}

CurlHttpClient::~CurlHttpClient() {
  if (!handle_) {
    return;
  }
  if (handle_process_ != getpid()) {
    // Inherited through a fork: cleaning it up would close the parent's connection (a TLS
    // shutdown, libcurl's closing read), so it is abandoned.
    static_cast<void>(handle_.release());
    return;
  }
  trust_->idle_handles().give_back(std::move(handle_));
}

void *CurlHttpClient::easy_handle() {
  if (handle_ && handle_process_ != getpid()) {
    static_cast<void>(handle_.release()); // the parent's; see the destructor
  }
  if (!handle_) {
    use_curl_library();
    handle_ = trust_->idle_handles().take();
    if (!handle_) {
      handle_.reset(curl_easy_init());
      if (!handle_) {
        return nullptr;
      }
      // Survives curl_easy_reset, like the handle's connections.
      if (void *const share = trust_->share()) {
        curl_easy_setopt(handle_.get(), CURLOPT_SHARE, share);
      }
    }
    handle_process_ = getpid();
  }
  return handle_.get();
}

// One transfer, unlogged unless the library refused its answer: the retry loop decides at which
// level its failure is reported.
AttemptOutcome CurlHttpClient::transfer(const Request &request, std::string &response) {
  CURL *const curl = handle_.get();
  // Every transfer starts from the same options; the reset keeps the live connections and the
  // TLS session cache.
  curl_easy_reset(curl);
  const HeaderList headers = headers_of(request);
  ResponseSink sink{curl, &response, request.stream};
  set_transfer_options(curl, request, *trust_, headers, sink);
  set_connection_policy(curl, request.content != nullptr);
  response.clear();
  if (request.stream != nullptr) {
    request.stream->stream.restart();
  }
  const CURLcode code = curl_easy_perform(curl);
  if (sink.failure) {
    std::rethrow_exception(sink.failure);
  }
  AttemptOutcome outcome = outcome_of(curl, code, request);
  // An answer the library refused is final: its size line stands in for the transport failure
  // line, and a refusing stream's owner reports the stream's own reason.
  outcome.refused_by_library = sink.too_large || sink.refused_by_stream;
  if (sink.too_large) {
    const std::string line = "Response from " + url_for_log(request) + " exceeds " +
                             std::to_string(sink.max_bytes) + " bytes";
    Logger &log = Logger::instance();
    request.quiet ? log.debug(line) : log.error(line);
  }
  return outcome;
}

// The retry loop: every repetition of a request is decided here, and so is the level at which a
// failed attempt is reported: DEBUG when it is retried, so an absorbed fault leaves no ERROR line.
// The status of the last answer, or nothing after a logged transport failure.
std::optional<long> CurlHttpClient::transfer_with_retries(const Request &request,
                                                          std::string &response,
                                                          RetrySchedule &schedule) {
  for (;;) {
    const AttemptOutcome outcome = transfer(request, response);
    if (outcome.curl_code == CURLE_OK && outcome.http_status < 400) {
      if (outcome.http_status >= 200 && outcome.http_status <= 299) {
        schedule.after_success();
      }
      return outcome.http_status; // a redirect is its caller's to follow
    }
    const RetrySchedule::Decision decision =
        schedule.after_failure(outcome, monotonic_now(), random_unit());
    if (decision.verdict == RetrySchedule::Verdict::retry) {
      log_retry(request, outcome, response, decision, retry_policy_.max_retries());
      sleep_for(decision.wait);
      continue;
    }
    log_no_retry(request, decision);
    if (outcome.curl_code == CURLE_OK) {
      return outcome.http_status; // reported by the response check
    }
    if (outcome.refused_by_library) {
      return std::nullopt; // reported where it was refused
    }
    log_transport_failure(outcome, request.quiet);
    return std::nullopt;
  }
}

// A POST answered 307 or 308 goes again, with its body, to the new location as a transfer of its
// own; 301, 302 and 303 turn it into a GET, as libcurl does. The Authorization header goes only
// to the origin it was given for.
int CurlHttpClient::post_following_redirects(const Request &request, std::string &response) {
  Request hop = request;
  const std::string origin = origin_of(request.url);
  // One deadline and one count of retries over every hop.
  RetrySchedule schedule(retry_policy_, retry_quota_, monotonic_now());
  for (long hops = 0;; ++hops) {
    const std::optional<long> status = transfer_with_retries(hop, response, schedule);
    if (!status) {
      return -1;
    }
    char *location = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &location);
    const bool moved = *status == 301 || *status == 302 || *status == 303;
    const bool repeated = *status == 307 || *status == 308;
    if (location == nullptr || (!moved && !repeated)) {
      return check_response(*status, hop.url, response, hop.quiet);
    }
    if (hops == max_redirects) {
      const std::string line = std::string("curl_easy_perform() failed: ") +
                               curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
      Logger &log = Logger::instance();
      hop.quiet ? log.debug(line) : log.error(line);
      return -1;
    }
    hop.url = location;
    if (origin_of(hop.url) != origin) {
      hop.authorization.clear();
    }
    if (moved) {
      hop.method = "GET";
      hop.content = nullptr;
      return perform(hop, response);
    }
    Logger::instance().info("Following redirect: performing POST request to " +
                            redacted_url(hop.url));
  }
}

int CurlHttpClient::perform(const Request &request, std::string &response) {
  Logger &log = Logger::instance();
  log.info(std::string("Performing ") + request.method + " request to " +
           redacted_url(request.url));
  if (request.content != nullptr && !request.content->body.empty()) {
    log.debug("POST data: " + request.content->body);
  }
  if (easy_handle() == nullptr) {
    log.error("curl_easy_init() failed");
    return -1;
  }
  if (request.content != nullptr) {
    return post_following_redirects(request, response);
  }
  RetrySchedule schedule(retry_policy_, retry_quota_, monotonic_now());
  const std::optional<long> status = transfer_with_retries(request, response, schedule);
  return status ? check_response(*status, request.url, response, request.quiet) : -1;
}

int CurlHttpClient::get(const std::string &url, const std::string &authorization,
                        std::string &response) {
  return perform(Request{"GET", url, authorization, nullptr, false}, response);
}

int CurlHttpClient::get_quiet(const std::string &url, const std::string &authorization,
                              std::string &response) {
  return perform(Request{"GET", url, authorization, nullptr, true}, response);
}

int CurlHttpClient::get_streamed(const std::string &url, const std::string &authorization,
                                 BodyStream &stream, bool keep_body, std::string &response) {
  const StreamTarget target{stream, keep_body, max_streamed_bytes_};
  return perform(Request{"GET", url, authorization, nullptr, false, &target}, response);
}

int CurlHttpClient::post(const std::string &url, const std::string &authorization,
                         std::string &response, const std::string &body,
                         const std::string &extra_header) {
  const PostContent content{body, extra_header};
  return perform(Request{"POST", url, authorization, &content, false}, response);
}

} // namespace orvik
