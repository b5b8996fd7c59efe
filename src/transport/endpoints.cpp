/*
 * Turns an endpoint and up to two identifiers into a request URL. A constant table supplies the
 * path template, each identifier in turn fills the leftmost "%s" still in the path, and the result
 * is joined to the base URL. The functions keep no state between calls and share just that table.
 */
#include "transport/endpoints.hpp"

#include <unordered_map>

namespace orvik {
namespace {

// The enumerator's own number is the hash, so distinct endpoints get distinct hashes: JOB_CANCEL
// gives 4.
struct EndpointHash {
  std::size_t operator()(API_ENDPOINT endpoint) const noexcept {
    return static_cast<std::size_t>(endpoint);
  }
};

// Built at library load, read-only afterwards.
const std::unordered_map<API_ENDPOINT, std::string, EndpointHash> endpoint_table = {
    {API_ENDPOINT::JOB_CIRCUIT, "api/v1/jobs/%s/circuit"},
    {API_ENDPOINT::JOB_STATUS, "api/v1/jobs/%s"},
    {API_ENDPOINT::JOB_MEASUREMENT_COUNTS, "api/v1/jobs/%s/artifacts/measurement_counts"},
    {API_ENDPOINT::JOB_MEASUREMENTS, "api/v1/jobs/%s/artifacts/measurements"},
    {API_ENDPOINT::JOB_CANCEL, "api/v1/jobs/%s/cancel"},
    {API_ENDPOINT::QUANTUM_COMPUTERS, "api/v1/quantum-computers"},
    {API_ENDPOINT::STATIC_QUANTUM_ARCHITECTURE,
     "api/v1/quantum-computers/%s/artifacts/static-quantum-architectures"},
    {API_ENDPOINT::DYNAMIC_QUANTUM_ARCHITECTURE,
     "api/v1/calibration-sets/%s/%s/dynamic-quantum-architecture"},
    {API_ENDPOINT::CALIBRATION_SET_METRICS, "api/v1/calibration-sets/%s/%s/metrics"},
    {API_ENDPOINT::VETRA_HEALTH, "vetra/health"},
    {API_ENDPOINT::CALIBRATION_RUNS, "vetra/api/v4/calibration/runs"},
    {API_ENDPOINT::CALIBRATION_RUN_STATUS, "vetra/api/v4/calibration/runs/%s/status"},
    {API_ENDPOINT::CALIBRATION_RUN_ABORT, "vetra/api/v4/calibration/runs/%s/abort"},
};

} // namespace

std::string endpoint_template(API_ENDPOINT endpoint) {
  // The table is const, so operator[], which may insert a row, would not compile here.
  return endpoint_table.at(endpoint);
}

std::string substitute_placeholder(const std::string &text, const std::string &value) {
  if (text.size() < 2) {
    return text;
  }
  const auto at = text.find("%s");
  // Without a placeholder the value is dropped: an id passed along with QUANTUM_COMPUTERS leaves
  // its path unchanged.
  if (at == std::string::npos) {
    return text;
  }
  std::string result;
  result.reserve(text.size() - 2 + value.size());
  // For "api/v1/jobs/%s" and "abc", `at` is 12 and the tail starts at 14, the text's end, which
  // append accepts as an empty tail; the result has 14 - 2 + 3 = 15 characters.
  result.append(text, 0, at).append(value).append(text, at + 2, std::string::npos);
  return result;
}

std::string join_url(const std::string &base_url, const std::string &path) {
  if (base_url.empty()) {
    return path;
  }
  std::string url = base_url;
  if (url.back() != '/') {
    url.push_back('/');
  }
  // An empty path yields the base ending in "/"; returning here also keeps front() below off an
  // empty string.
  if (path.empty()) {
    return url;
  }
  if (path.front() == '/') {
    url.append(path, 1, std::string::npos);
  } else {
    url.append(path);
  }
  return url;
}

std::string build_url(const std::string &base_url, API_ENDPOINT endpoint, const std::string &id) {
  return join_url(base_url, substitute_placeholder(endpoint_template(endpoint), id));
}

std::string build_url(const std::string &base_url, API_ENDPOINT endpoint,
                      const std::string &first_id, const std::string &second_id) {
  // Both substitutions search from the start, so a "%s" inside the first
  // identifier receives the second one: the service's templates never need more.
  const std::string path = substitute_placeholder(
      substitute_placeholder(endpoint_template(endpoint), first_id), second_id);
  return join_url(base_url, path);
}

} // namespace orvik
