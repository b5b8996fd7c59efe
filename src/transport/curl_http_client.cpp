#include "transport/curl_http_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <new>

#include "log/logger.hpp"
#include "transport/response_check.hpp"
#include "transport/timing.hpp"

namespace orvik {
namespace {

constexpr int max_rate_limit_retries = 5;
constexpr long transfer_timeout_seconds = 3600;
// libcurl 7.88 follows redirects without limit; newer releases stop at 30.
constexpr long max_redirects = 30;

struct EasyHandleDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// What the write callback fills. An exception must not unwind through
// libcurl's C frames, so it is parked here and rethrown after the transfer.
struct ResponseSink {
  std::string *response;
  std::exception_ptr failure;
};

std::size_t write_callback(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *sink = static_cast<ResponseSink *>(userdata);
  const std::size_t bytes = size * count;
  try {
    sink->response->append(data, bytes);
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
  return bytes;
}

void append_header(HeaderList &list, const std::string &line) {
  curl_slist *const head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    throw std::bad_alloc(); // the old list is unchanged and still owned
  }
  static_cast<void>(list.release());
  list.reset(head);
}

struct Request {
  const char *method; // "GET" or "POST"
  const std::string &url;
  const std::string &authorization;
  std::string &response;
  const std::string *body; // POST only
  const std::string *extra_header;
  bool quiet;
};

int perform(const Request &request) {
  Logger &log = Logger::instance();
  log.info(std::string("Performing ") + request.method + " request to " + request.url);

  // Declared first so it is released after the handle that points to it.
  HeaderList headers;
  const EasyHandle handle(curl_easy_init());
  if (!handle) {
    log.error("curl_easy_init() failed");
    return -1;
  }
  CURL *const curl = handle.get();

  ResponseSink sink{&request.response, nullptr};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, transfer_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Sessions run on several host threads; without this libcurl changes the
  // process-wide SIGPIPE handling around each transfer.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);

  append_header(headers, "User-Agent: ORVIK QDMI C++ API");
  if (!request.authorization.empty()) {
    append_header(headers, "Authorization: " + request.authorization);
  }
  if (request.body != nullptr) {
    append_header(headers, "Content-Type: application/json");
    if (!request.extra_header->empty()) {
      append_header(headers, *request.extra_header);
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  if (request.body != nullptr) {
    if (!request.body->empty()) {
      log.debug("POST data: " + *request.body);
    }
    // No explicit size: libcurl sends the text up to its first NUL, and an
    // empty string still makes it a POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->c_str());
  }

  for (int attempt = 0;; ++attempt) {
    request.response.clear();
    const CURLcode code = curl_easy_perform(curl);
    if (sink.failure) {
      std::rethrow_exception(sink.failure);
    }
    if (code != CURLE_OK) {
      const std::string line =
          std::string("curl_easy_perform() failed: ") + curl_easy_strerror(code);
      request.quiet ? log.debug(line) : log.error(line);
      return -1;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 429 || attempt == max_rate_limit_retries) {
      return check_response(status, request.url, request.response, request.quiet);
    }
    const unsigned delay = 2U << attempt;
    log.debug("Request to URL '" + request.url + "' hit HTTP 429 rate limiting; retrying in " +
              std::to_string(delay) + " second(s) (attempt " + std::to_string(attempt + 1) + "/" +
              std::to_string(max_rate_limit_retries) + ")");
    sleep_seconds(delay);
  }
}

} // namespace

int CurlHttpClient::get(const std::string &url, const std::string &authorization,
                        std::string &response) {
  return perform(Request{"GET", url, authorization, response, nullptr, nullptr, false});
}

int CurlHttpClient::get_quiet(const std::string &url, const std::string &authorization,
                              std::string &response) {
  return perform(Request{"GET", url, authorization, response, nullptr, nullptr, true});
}

int CurlHttpClient::post(const std::string &url, const std::string &authorization,
                         std::string &response, const std::string &body,
                         const std::string &extra_header) {
  return perform(Request{"POST", url, authorization, response, &body, &extra_header, false});
}

} // namespace orvik
