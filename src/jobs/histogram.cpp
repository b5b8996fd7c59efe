#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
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

int answer_histogram(const std::map<std::string, std::uint64_t> &histogram, std::int32_t selector,
                     std::size_t size, void *data, std::size_t *size_ret) {
  if (selector == orvik::result_kind::hist_values) {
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

// Built aside, so a count that cannot be read leaves nothing half-cached. nullopt, with
// the key in `unlistable`, for a key the keys result could not list.
std::optional<std::map<std::string, std::uint64_t>> histogram_of(const json &element,
                                                                 std::string &unlistable) {
  // A missing "counts" raises like a wrongly typed member.
  const auto &counts = element.at("counts").get_ref<const json::object_t &>();
  std::map<std::string, std::uint64_t> histogram;
  for (const auto &[key, value] : counts) {
    // The keys result joins them with commas: such a key would split or vanish
    // there, and the keys would no longer pair up with the values.
    if (key.empty() || key.find(',') != std::string::npos) {
      unlistable = key;
      return std::nullopt;
    }
    histogram[key] = count_value(value);
  }
  return histogram;
}

// The histogram of `element` into `histogram`; 0, or -1 after the line naming a key
// that cannot be listed.
int read_histogram(ORVIK_QDMI_Device_Job job, const json &element,
                   std::map<std::string, std::uint64_t> &histogram) {
  std::string unlistable;
  auto read = histogram_of(element, unlistable);
  if (!read) {
    Logger::instance().error("Histogram key '" + bounded(unlistable) + "' of job " +
                             bounded(job->id) + " cannot be listed");
    return code::fatal;
  }
  histogram = std::move(*read);
  return code::success;
}

bool has_counts(const json &document, std::size_t program) {
  if (!document.is_array() || program >= document.size()) {
    return false;
  }
  const json &element = document[program];
  return element.is_object() && element.contains("counts");
}

} // namespace

void adopt_counts(ORVIK_QDMI_Device_Job job, const nlohmann::json &document) {
  job->results.resize(std::max<std::size_t>(job->program_count, 1));
  for (std::size_t program = 0; program < job->results.size(); ++program) {
    auto &histogram = job->results[program].histogram;
    if (!histogram.empty() || !has_counts(document, program)) {
      continue;
    }
    try {
      std::string unlistable;
      histogram = histogram_of(document[program], unlistable).value_or(histogram);
    } catch (const json::exception &) {
      // Only the program read reports its element's fault.
    }
  }
}

int get_histogram_results(ORVIK_QDMI_Device_Job job, std::size_t program, std::int32_t selector,
                          std::size_t size, void *data, std::size_t *size_ret,
                          const InterfaceVersion &version) {
  auto &results = job->results[program];
  if (!results.histogram.empty()) {
    return answer_histogram(results.histogram, selector, size, data, size_ret);
  }
  auto &logger = Logger::instance();
  if (results.shots && !results.shots->empty()) {
    logger.info("Computing histogram counts from shots for job " + bounded(job->id));
    for (const auto &shot : *results.shots) {
      ++results.histogram[shot];
    }
    return answer_histogram(results.histogram, selector, size, data, size_ret);
  }
  logger.info("Fetching results for job " + bounded(job->id));
  std::string response;
  const int fetched = jobs::service_get(
      job, jobs::job_url(job, API_ENDPOINT::JOB_MEASUREMENT_COUNTS, job->id), response);
  if (fetched != code::success) {
    return fetched; // the job stays done: the next call fetches again
  }
  const auto document = json::parse(response);
  detail::log_document("Job results response:\n", document);
  if (!version.program_lists) {
    // An empty array raises like a wrongly typed member.
    const int read = read_histogram(job, document.at(0), results.histogram);
    return read == code::success
               ? answer_histogram(results.histogram, selector, size, data, size_ret)
               : read;
  }
  // Every program's element is kept that reads well: the artifact is fetched once.
  adopt_counts(job, document);
  auto &histogram = job->results[program].histogram;
  if (histogram.empty() && !has_counts(document, program)) {
    logger.error("No measurement counts for program " + std::to_string(program) + " in job " +
                 bounded(job->id));
    return code::fatal;
  }
  if (histogram.empty()) {
    // Raises the element's fault; empty counts answer an empty histogram.
    const int read = read_histogram(job, document[program], histogram);
    if (read != code::success) {
      return read;
    }
  }
  return answer_histogram(histogram, selector, size, data, size_ret);
}

} // namespace orvik
