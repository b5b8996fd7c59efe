#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "device/records.hpp"
#include "jobs/jobs.hpp"
#include "jobs/result_buffer.hpp"
#include "jobs/service_requests.hpp"
#include "log/bounded_text.hpp"
#include "log/logger.hpp"
#include "model/service_documents.hpp"

namespace orvik {
namespace {

using json = nlohmann::json;

// Integers as they are, fractions truncated toward zero; a negative count or one
// beyond 64 bits is refused rather than wrapped into a huge number.
std::uint64_t count_value(const json &value) {
  const bool negative =
      value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
  if (value.is_number_float()) {
    const double count = value.get<double>();
    if (!(count > -1.0 && count < 18446744073709551616.0)) {
      throw json::out_of_range::create(406, "count out of range: " + value.dump(), &value);
    }
  } else if (negative) {
    throw json::out_of_range::create(406, "count out of range: " + value.dump(), &value);
  }
  return value.get<std::uint64_t>();
}

int answer_histogram(ORVIK_QDMI_Device_Job job, std::int32_t selector, std::size_t size, void *data,
                     std::size_t *size_ret) {
  const auto &histogram = job->histogram;
  if (selector == QDMI_JOB_RESULT_HIST_VALUES) {
    return jobs::answer_result(histogram.size() * sizeof(std::uint64_t), size, data, size_ret,
                               [&histogram](char *out) {
                                 for (const auto &entry : histogram) {
                                   std::memcpy(out, &entry.second, sizeof(std::uint64_t));
                                   out += sizeof(std::uint64_t);
                                 }
                               });
  }
  if (histogram.empty()) {
    return jobs::answer_result(1, size, data, size_ret, [](char *out) { *out = '\0'; });
  }
  std::size_t required = 0;
  for (const auto &entry : histogram) {
    required += entry.first.size() + 1;
  }
  return jobs::answer_result(required, size, data, size_ret, [&histogram](char *out) {
    for (const auto &entry : histogram) {
      out = std::copy(entry.first.begin(), entry.first.end(), out);
      *out++ = ',';
    }
    out[-1] = '\0';
  });
}

} // namespace

int get_histogram_results(ORVIK_QDMI_Device_Job job, std::int32_t selector, std::size_t size,
                          void *data, std::size_t *size_ret) {
  if (!job->histogram.empty()) {
    return answer_histogram(job, selector, size, data, size_ret);
  }
  auto &logger = Logger::instance();
  if (job->shot_results && !job->shot_results->empty()) {
    logger.info("Computing histogram counts from shots for job " + bounded(job->id));
    for (const auto &shot : *job->shot_results) {
      ++job->histogram[shot];
    }
    return answer_histogram(job, selector, size, data, size_ret);
  }
  logger.info("Fetching results for job " + bounded(job->id));
  std::string response;
  const int fetched = jobs::service_get(
      job, jobs::job_url(job, API_ENDPOINT::JOB_MEASUREMENT_COUNTS, job->id), response);
  if (fetched != QDMI_SUCCESS) {
    return fetched; // the job stays done: the next call fetches again
  }
  const auto document = json::parse(response);
  detail::log_document("Job results response:\n", document);
  // An empty array or a missing "counts" raises like a wrongly typed member.
  const auto &counts = document.at(0).at("counts").get_ref<const json::object_t &>();
  // Built aside, so a count that cannot be read leaves nothing half-cached.
  std::map<std::string, std::uint64_t> histogram;
  for (const auto &[key, value] : counts) {
    // The keys result joins them with commas: such a key would split or vanish
    // there, and the keys would no longer pair up with the values.
    if (key.empty() || key.find(',') != std::string::npos) {
      logger.error("Histogram key '" + bounded(key) + "' of job " + bounded(job->id) +
                   " cannot be listed");
      return QDMI_ERROR_FATAL;
    }
    histogram[key] = count_value(value);
  }
  job->histogram = std::move(histogram);
  return answer_histogram(job, selector, size, data, size_ret);
}

} // namespace orvik
