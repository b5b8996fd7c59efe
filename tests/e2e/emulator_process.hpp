// Runs orvik-emulator as a child process for one test; always stopped, even on failure.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace orvik::e2e {

/// An HTTP answer from the emulator.
struct HttpAnswer {
  int status = 0; ///< 0 when the connection failed
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class EmulatorProcess {
public:
  /// Starts the emulator on a free port with `arguments` and waits for its base URL.
  /// Throws std::runtime_error when it does not come up.
  explicit EmulatorProcess(const std::vector<std::string> &arguments = {});
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess &) = delete;
  EmulatorProcess &operator=(const EmulatorProcess &) = delete;

  const std::string &base_url() const { return base_url_; }
  /// With --tls: the certificate file the emulator named (its second line); "" otherwise.
  const std::string &ca_file() const { return ca_file_; }

  HttpAnswer get(const std::string &path, const std::string &authorization = std::string()) const;
  HttpAnswer post(const std::string &path, const std::string &body,
                  const std::string &authorization = std::string()) const;

  /// Parsed body of a control or inspection call that must succeed.
  nlohmann::json control(const std::string &path, const nlohmann::json &body) const;
  nlohmann::json inspect(const std::string &path) const;

private:
  void stop() noexcept;
  httplib::Client client() const;

  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
  std::string base_url_;
  std::string ca_file_;
};

} // namespace orvik::e2e
