/*
 * Feeds a job's measurements to a parser during the request, keeping the body's text only when
 * debug logging is on. The request drives an adapter that owns the parser and replaces it on
 * restart; finish() then yields the result or throws. The caller's output is assigned last, so a
 * failed fetch or an exception leaves it unchanged.
 */
#include "jobs/measurements_fetch.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/codes.hpp"
#include "device/records.hpp"
#include "jobs/service_requests.hpp"
#include "log/logger.hpp"
#include "model/service_documents.hpp"
#include "transport/body_stream.hpp"

namespace orvik::jobs {
namespace {

// A new reader for each attempt of the request, so a retried transfer never mixes two bodies.
class MeasurementsStream final : public BodyStream {
public:
  MeasurementsStream(std::string job_id, std::optional<std::uint64_t> requested_shots,
                     bool keep_objects_apart)
      : job_id_(std::move(job_id)), requested_shots_(requested_shots),
        keep_objects_apart_(keep_objects_apart) {
    // feed() and finish() dereference the reader, so one must exist before the request starts.
    restart();
  }

  void restart() override {
    reader_.emplace(job_id_, requested_shots_);
    // The setting belongs to the reader, so each new one must be told again.
    if (keep_objects_apart_) {
      reader_->keep_objects_apart();
    }
    refused_ = false;
  }
  bool feed(const char *data, std::size_t size) override {
    refused_ = !reader_->feed(data, size);
    return !refused_;
  }

  bool refused() const { return refused_; }
  Measurements finish() { return reader_->finish(); }

private:
  const std::string job_id_;
  const std::optional<std::uint64_t> requested_shots_;
  const bool keep_objects_apart_;
  std::optional<MeasurementsReader> reader_;
  bool refused_ = false;
};

} // namespace

int fetch_measurements(ORVIK_QDMI_Device_Job job, bool keep_objects_apart,
                       Measurements &measurements) {
  const bool keep_body = Logger::instance().debug_enabled();
  // Without a known shot count, the reader takes it from the first measurement array it checks and
  // holds later ones to it.
  MeasurementsStream stream(
      job->id, job->shots_known ? std::optional<std::uint64_t>(job->shots) : std::nullopt,
      keep_objects_apart);
  std::string response;
  const int fetched = service_get_streamed(
      job, job_url(job, API_ENDPOINT::JOB_MEASUREMENTS, job->id), stream, keep_body, response);
  // A refusal also makes the fetch fail, but its status would hide the cause; finish() throws the
  // parse error or the stored exception instead.
  if (fetched != code::success && !stream.refused()) {
    return fetched;
  }
  // A refused body reports here as the reader's own failure: read only once the whole body was.
  Measurements read = stream.finish();
  if (fetched != code::success) {
    return fetched;
  }
  if (keep_body) {
    detail::log_document("Job measurements response:\n", nlohmann::json::parse(response));
  }
  measurements = std::move(read);
  return code::success;
}

} // namespace orvik::jobs
