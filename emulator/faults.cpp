/*
 * Decides the fate of each request from one set of switches that can change while requests arrive.
 * next reads the switches, spends a counter or draws from the random generator, and returns a
 * decision that the caller has to carry out. update and to_json write and report the same
 * switches, and one mutex covers all three along with the generator's state.
 */
#include "faults.hpp"

#include <stdexcept>

namespace emulator {

FaultDecision Faults::next(const std::string &method, const std::string &path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  FaultDecision decision;
  // A request outside the filter spends no counter, makes no draw and gets no delay. The text may
  // sit anywhere in the path: "jobs" matches "/v1/jobs/7".
  if (!settings_.path.empty() && path.find(settings_.path) == std::string::npos) {
    return decision;
  }
  // Set before the choice of a fault, so slowness adds to whichever fault follows; only a stall
  // replaces it.
  decision.delay_ms = settings_.slow_ms;
  // A stall has no counter: it lasts until stall_ms is set to 0, and the counters below stay
  // unspent meanwhile.
  if (settings_.stall_ms > 0) {
    decision.kind = FaultDecision::Kind::stall;
    decision.delay_ms = settings_.stall_ms;
  } else if (settings_.drop > 0) {
    --settings_.drop;
    decision.kind = FaultDecision::Kind::drop;
  } else if (settings_.burst_429 > 0) {
    --settings_.burst_429;
    decision.kind = FaultDecision::Kind::status;
    decision.status = 429;
  } else if (settings_.fail_5xx > 0) {
    --settings_.fail_5xx;
    decision.kind = FaultDecision::Kind::status;
    decision.status = settings_.status_5xx;
    decision.error_body_bytes = settings_.error_body_bytes;
  } else if (settings_.truncate > 0) {
    --settings_.truncate;
    decision.kind = FaultDecision::Kind::truncate;
  } else if (settings_.drip > 0) {
    --settings_.drip;
    decision.kind = FaultDecision::Kind::drip;
  } else if (settings_.random_rate > 0 && method == "GET") {
    // 53 random bits make a uniform draw in [0, 1), the same on every platform for a seed.
    const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    // The draw stays below 1, so a rate of 1 hits every GET that gets here.
    if (draw < settings_.random_rate) {
      // A plain remainder keeps the sequence the same across standard libraries, which a std
      // distribution would not promise. Adding or reordering draws changes what a given seed
      // produces.
      switch (random_() % 3) {
      case 0:
        decision.kind = FaultDecision::Kind::status;
        decision.status = 503;
        decision.retry_after = (random_() & 1U) != 0;
        break;
      case 1:
        decision.kind = FaultDecision::Kind::close;
        break;
      default:
        decision.kind = FaultDecision::Kind::cut;
        break;
      }
    }
  }
  if (decision.kind == FaultDecision::Kind::status && decision.status == 429) {
    decision.retry_after = true;
  }
  return decision;
}

void Faults::update(const nlohmann::json &update) {
  if (!update.is_object()) {
    throw std::invalid_argument("fault settings must be a JSON object");
  }
  // Validate everything before changing anything.
  const std::lock_guard<std::mutex> lock(mutex_);
  // Edits go to a copy, so an exception from a later key leaves the live switches as they were.
  FaultSettings next = settings_;
  const auto count = [&](const char *key, unsigned &field, unsigned max) {
    if (!update.contains(key)) {
      return;
    }
    const auto &value = update.at(key);
    // Compared in the wide type before narrowing, so a huge number is refused instead of wrapping.
    // Negative numbers and fractions fail the type test.
    if (!value.is_number_unsigned() || value.get<unsigned long long>() > max) {
      throw std::invalid_argument(std::string("\"") + key + "\" must be a whole number up to " +
                                  std::to_string(max));
    }
    field = value.get<unsigned>();
  };
  count("burst_429", next.burst_429, 1000000);
  count("fail_5xx", next.fail_5xx, 1000000);
  count("drop", next.drop, 1000000);
  count("slow_ms", next.slow_ms, 600000);
  count("truncate", next.truncate, 1000000);
  count("error_body_bytes", next.error_body_bytes, 100000000);
  count("stall_ms", next.stall_ms, 3600000);
  count("drip", next.drip, 1000000);
  if (update.contains("status_5xx")) {
    const auto &value = update.at("status_5xx");
    if (!value.is_number_integer() || value.get<long long>() < 500 ||
        value.get<long long>() > 599) {
      throw std::invalid_argument("\"status_5xx\" must be from 500 to 599");
    }
    next.status_5xx = value.get<int>();
  }
  if (update.contains("fault_rate")) {
    const auto &value = update.at("fault_rate");
    // The negated range test also refuses NaN, for which both comparisons are false.
    if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= 1)) {
      throw std::invalid_argument("\"fault_rate\" must be a number from 0 to 1");
    }
    next.random_rate = value.get<double>();
  }
  bool reseed = false;
  if (update.contains("fault_seed")) {
    const auto &value = update.at("fault_seed");
    if (!value.is_number_unsigned()) {
      throw std::invalid_argument("\"fault_seed\" must be a whole number");
    }
    next.random_seed = value.get<std::uint64_t>();
    // Noted apart from the value, so sending the current seed again still restarts the sequence,
    // while updates without a seed let it run on.
    reseed = true;
  }
  if (update.contains("path")) {
    if (!update.at("path").is_string()) {
      throw std::invalid_argument("\"path\" must be a string");
    }
    next.path = update.at("path").get<std::string>();
  }
  settings_ = next;
  if (reseed) {
    random_.seed(settings_.random_seed);
  }
}

nlohmann::json Faults::to_json() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Counters show what is left to spend, not what was first armed.
  return {{"burst_429", settings_.burst_429},
          {"fail_5xx", settings_.fail_5xx},
          {"status_5xx", settings_.status_5xx},
          {"drop", settings_.drop},
          {"slow_ms", settings_.slow_ms},
          {"stall_ms", settings_.stall_ms},
          {"drip", settings_.drip},
          {"truncate", settings_.truncate},
          {"error_body_bytes", settings_.error_body_bytes},
          {"path", settings_.path},
          {"fault_rate", settings_.random_rate},
          {"fault_seed", settings_.random_seed}};
}

} // namespace emulator
