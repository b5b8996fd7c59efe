#include "transport/curl_http_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "log/logger.hpp"
#include "transport/certificate_store.hpp"
#include "transport/redacted_url.hpp"
#include "transport/response_check.hpp"
#include "transport/timing.hpp"
#include "transport/transfer_limits.hpp"

namespace orvik {

struct CurlHttpClient::Request {
  const char *method; // "GET" or "POST"
  const std::string &url;
  const std::string &authorization;
  std::string &response;
  const std::string *body; // POST only
  const std::string *extra_header;
  bool quiet;
};

namespace {

constexpr int max_rate_limit_retries = 5;
// libcurl 7.88 follows redirects without limit; newer releases stop at 30.
constexpr long max_redirects = 30;

struct HeaderListDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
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

CURLcode install_trusted_certificates(CURL *, void *ssl_ctx, void *userdata) {
  const auto *store = static_cast<const CertificateStore *>(userdata);
  if (store == nullptr) {
    store = CertificateStore::system().get();
  }
  if (store == nullptr) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  store->install(ssl_ctx);
  return CURLE_OK;
}

// TLS sessions and resolved host names are shared by the handles that trust the same
// certificates, so a new session's first handshake with a known server resumes instead of
// starting over. Never across trusts: a resumed handshake shows no certificate, so a session
// trusting other certificates would accept a server it never verified.
class TransportShare {
public:
  /// The share of the handles trusting `trust` (null: the system's certificates). Stores live
  /// for the whole process (see certificate_store.cpp), so the address names one trust.
  static CURLSH *for_trust(const CertificateStore *trust) {
    static std::mutex mutex;
    // Never destroyed: a session may still be released from a static destructor.
    static auto *const shares = new std::map<const CertificateStore *, TransportShare *>();
    const std::lock_guard<std::mutex> lock(mutex);
    TransportShare *&share = (*shares)[trust];
    if (share == nullptr) {
      share = new TransportShare();
    }
    return share->share_;
  }

private:
  TransportShare() : share_(curl_share_init()) {
    if (share_ == nullptr) {
      return;
    }
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // A new handle's own cache is empty: without this every session resolves the host again.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void lock(CURL *, curl_lock_data data, curl_lock_access, void *userdata) {
    static_cast<TransportShare *>(userdata)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL *, curl_lock_data data, void *userdata) {
    static_cast<TransportShare *>(userdata)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return data < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(data) : 0;
  }

  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
  CURLSH *share_;
};

void append_header(HeaderList &list, const std::string &line) {
  curl_slist *const head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) {
    throw std::bad_alloc(); // the old list is unchanged and still owned
  }
  static_cast<void>(list.release());
  list.reset(head);
}

} // namespace

void CurlHttpClient::EasyHandleDeleter::operator()(void *handle) const {
  curl_easy_cleanup(handle);
}

CurlHttpClient::CurlHttpClient() = default;

CurlHttpClient::CurlHttpClient(std::shared_ptr<const CertificateStore> trusted)
    : trusted_(std::move(trusted)) {}

CurlHttpClient::~CurlHttpClient() = default;

int CurlHttpClient::perform(const Request &request) {
  Logger &log = Logger::instance();
  const std::string shown_url = redacted_url(request.url);
  log.info(std::string("Performing ") + request.method + " request to " + shown_url);

  if (!handle_) {
    handle_.reset(curl_easy_init());
    if (!handle_) {
      log.error("curl_easy_init() failed");
      return -1;
    }
    // Survives curl_easy_reset, like the handle's connections.
    if (CURLSH *const share = TransportShare::for_trust(trusted_.get())) {
      curl_easy_setopt(handle_.get(), CURLOPT_SHARE, share);
    }
  }
  CURL *const curl = handle_.get();
  // Every request starts from the same options; the reset keeps the live connections and the
  // TLS session cache.
  curl_easy_reset(curl);

  // Released when this call ends, after the transfer that points to it.
  HeaderList headers;
  const TransferLimits limits = transfer_limits();

  ResponseSink sink{&request.response, nullptr};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.overall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Sessions run on several host threads; without this libcurl changes the
  // process-wide SIGPIPE handling around each transfer.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
  // A silent or dripping server is given up on instead of holding the thread for an hour.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // No CA file or directory for libcurl to parse per connection: the trusted certificates come
  // from a store read once per process (see certificate_store.cpp). A libcurl whose TLS backend
  // has no SSL_CTX callback keeps its own loading, from the bundle's file when one is set.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_trusted_certificates) == CURLE_OK) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<CertificateStore *>(trusted_.get()));
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (trusted_) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, trusted_->path().c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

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
    // libcurl silently sends a request again when a reused connection turns out to be dead;
    // a repeated submission could start a second job. On a new connection it never does. That
    // connection is closed afterwards, so a session keeps one connection, its GETs'.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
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
    log.debug("Request to URL '" + shown_url + "' hit HTTP 429 rate limiting; retrying in " +
              std::to_string(delay) + " second(s) (attempt " + std::to_string(attempt + 1) + "/" +
              std::to_string(max_rate_limit_retries) + ")");
    sleep_seconds(delay);
  }
}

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
