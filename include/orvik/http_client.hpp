// Injectable transport for hosts that bring their own HTTP stack (or tests).
#ifndef ORVIK_HTTP_CLIENT_HPP
#define ORVIK_HTTP_CLIENT_HPP

#include <memory>
#include <string>

#include "orvik/qdmi_handles.h"

namespace orvik {

/**
 * HTTP transport used by a session for every request.
 *
 * Each call receives the full URL and the Authorization header value (empty:
 * send no Authorization header), fills `response` with the body of the final
 * answer (emptied first) and returns a QDMI status code: 0 for HTTP 2xx, a
 * negative QDMI error otherwise. Implementations log their own failures.
 */
class ORVIK_QDMI_EXPORT IHttpClient {
public:
  virtual ~IHttpClient();

  /** GET; failures are reported at error level. */
  virtual int get(const std::string &url, const std::string &authorization,
                  std::string &response) = 0;
  /** GET whose failure is expected; failures are reported at debug level only. */
  virtual int get_quiet(const std::string &url, const std::string &authorization,
                        std::string &response) = 0;
  /** POST of `body` as JSON; `extra_header` is one header line or empty. */
  virtual int post(const std::string &url, const std::string &authorization, std::string &response,
                   const std::string &body, const std::string &extra_header) = 0;
};

} // namespace orvik

/**
 * Initialises `session` like ORVIK_QDMI_device_session_init, but with the
 * given transport. The session takes the client over once the entry checks
 * pass; otherwise the client is destroyed before the call returns.
 */
ORVIK_QDMI_EXPORT int
ORVIK_QDMI_device_session_init_with_http_client(ORVIK_QDMI_Device_Session session,
                                                std::unique_ptr<orvik::IHttpClient> client);

#endif // ORVIK_HTTP_CLIENT_HPP
