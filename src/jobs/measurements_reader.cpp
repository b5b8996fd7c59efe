#include "jobs/measurements_reader.hpp"

#include <cstddef>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/bounded_text.hpp"

namespace orvik::jobs {
namespace {

using json = nlohmann::json;

enum class Problem : std::uint8_t { none, result_format, value_format, qubit_value };

// One measurement key's entries: its bits, and the first entry that failed.
struct Column {
  bool is_array = false;
  std::size_t length = 0;
  std::string bits;
  Problem problem = Problem::none;
  std::size_t problem_shot = 0;
  std::string problem_value; // the offending integer, for Problem::qubit_value
};

// First element of one shot entry, classified as it arrives.
enum class Element : std::uint8_t { zero, one, other_integer, not_integer };

// Nesting levels the reader follows; anything else is skipped as a whole.
enum Level : int { top = 0, in_artifact = 1, in_object = 2, in_column = 3, in_entry = 4 };

class Reader {
public:
  Reader(const std::string &job_id, std::optional<std::uint64_t> requested_shots)
      : job_id_(job_id), requested_(requested_shots) {}

  MeasurementsReading take() { return std::move(reading_); }

  bool null() { return scalar(Element::not_integer, {}); }
  bool boolean(bool) { return scalar(Element::not_integer, {}); }
  bool number_integer(json::number_integer_t value) {
    return failed() ? true : integer(value == 0, value == 1, value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return failed() ? true : integer(value == 0, value == 1, value);
  }
  bool number_float(json::number_float_t, const json::string_t &) {
    return scalar(Element::not_integer, {});
  }
  bool string(json::string_t &) { return scalar(Element::not_integer, {}); }
  bool binary(json::binary_t &) { return scalar(Element::not_integer, {}); }

  bool key(json::string_t &name) {
    if (!failed() && skip_ == 0) {
      auto &column = columns_[std::move(name)];
      column = Column{}; // a repeated key replaces the earlier one, as in a parsed document
      column_ = &column;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (failed()) {
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (level_) {
    case top:
      reading_.is_array = true;
      reading_.is_empty_array = true;
      level_ = in_artifact;
      break;
    case in_object:
      column_->is_array = true;
      level_ = in_column;
      break;
    case in_column:
      entry_elements_ = 0;
      level_ = in_entry;
      break;
    default:
      unexpected_value(Element::not_integer, {});
      skip_ = 1;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (failed()) {
      return true;
    }
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (level_ == in_artifact) {
      reading_.is_empty_array = false;
      columns_.clear();
      level_ = in_object;
      return true;
    }
    unexpected_value(Element::not_integer, {});
    skip_ = 1;
    return true;
  }

  bool end_array() { return end_container(); }
  bool end_object() { return end_container(); }

  // Rethrown with its own type, so the caller sees what a document parse would raise.
  template <class Exception>
  bool parse_error(std::size_t, const std::string &, const Exception &error) {
    throw error;
  }

private:
  bool failed() const { return reading_.error.has_value(); }

  void fail(std::string message) {
    reading_.error = std::move(message);
    reading_.shots.clear();
    reading_.shots.shrink_to_fit();
    columns_.clear();
  }

  template <typename Integer> bool integer(bool zero, bool one, Integer value) {
    if (zero || one) {
      return scalar(zero ? Element::zero : Element::one, {});
    }
    return scalar(Element::other_integer, std::to_string(value));
  }

  bool scalar(Element element, std::string text) {
    if (!failed() && skip_ == 0) {
      unexpected_value(element, std::move(text));
    }
    return true;
  }

  // A scalar, or a container the reader does not descend into, at the current level.
  void unexpected_value(Element element, std::string text) {
    switch (level_) {
    case top:
      fail("Expected array of measurement objects for job " + bounded(job_id_));
      break;
    case in_artifact:
      fail("Expected object in measurements array for job " + bounded(job_id_));
      break;
    case in_object:
      column_->is_array = false;
      break;
    case in_column:
      note_problem(Problem::result_format, {});
      ++column_->length;
      break;
    case in_entry:
      if (++entry_elements_ == 1) {
        first_element_ = element;
        first_element_text_ = std::move(text);
      }
      break;
    }
  }

  void note_problem(Problem problem, std::string value) {
    if (column_->problem == Problem::none) {
      column_->problem = problem;
      column_->problem_shot = column_->length;
      column_->problem_value = std::move(value);
    }
  }

  bool end_container() {
    if (failed()) {
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    switch (level_) {
    case in_artifact:
      level_ = top;
      break;
    case in_object:
      finish_object();
      level_ = in_artifact;
      break;
    case in_column:
      level_ = in_object;
      break;
    case in_entry:
      finish_entry();
      level_ = in_column;
      break;
    default:
      break;
    }
    return true;
  }

  void finish_entry() {
    if (entry_elements_ == 0) {
      note_problem(Problem::result_format, {});
    } else if (entry_elements_ > 1 || first_element_ == Element::not_integer) {
      note_problem(Problem::value_format, {});
    } else if (first_element_ == Element::other_integer) {
      note_problem(Problem::qubit_value, std::move(first_element_text_));
    } else if (column_->problem == Problem::none) {
      column_->bits.push_back(first_element_ == Element::zero ? '0' : '1');
    }
    ++column_->length;
  }

  // The checks of one measurement object, in sorted key order; on success its
  // bits are appended to every shot string.
  void finish_object() {
    if (columns_.empty()) {
      fail("Expected non-empty measurement object for job " + bounded(job_id_));
      return;
    }
    const auto &first = *columns_.begin();
    if (!first.second.is_array) {
      fail(not_an_array(first.first));
      return;
    }
    const std::size_t n = first.second.length;
    if (!requested_) {
      requested_ = n;
    }
    if (n != *requested_) {
      fail("Number of shots in measurement response (" + std::to_string(n) +
           ") does not match requested shots (" + std::to_string(*requested_) + ") for job " +
           bounded(job_id_));
      return;
    }
    std::vector<const std::string *> ordered;
    ordered.reserve(columns_.size());
    for (const auto &[name, column] : columns_) {
      if (const auto message = column_problem(name, column, n)) {
        fail(*message);
        return;
      }
      ordered.push_back(&column.bits);
    }
    if (reading_.shots.empty()) {
      reading_.shots.resize(n);
    }
    for (std::size_t shot = 0; shot < n; ++shot) {
      auto &text = reading_.shots[shot];
      const std::size_t start = text.size();
      text.resize(start + ordered.size());
      for (std::size_t key = 0; key < ordered.size(); ++key) {
        text[start + key] = (*ordered[key])[shot];
      }
    }
    columns_.clear();
  }

  std::string not_an_array(const std::string &name) const {
    return "Expected array for measurement key '" + bounded(name) + "' in job " + bounded(job_id_);
  }

  std::optional<std::string> column_problem(const std::string &name, const Column &column,
                                            std::size_t n) const {
    if (!column.is_array) {
      return not_an_array(name);
    }
    if (column.length != n) {
      return "Inconsistent number of shots for measurement key '" + bounded(name) + "': expected " +
             std::to_string(n) + ", got " + std::to_string(column.length) + " in job " +
             bounded(job_id_);
    }
    const std::string at_shot = "for measurement key '" + bounded(name) + "', shot " +
                                std::to_string(column.problem_shot) + " in job " + bounded(job_id_);
    switch (column.problem) {
    case Problem::none:
      return std::nullopt;
    case Problem::result_format:
      return "Invalid qubit result format " + at_shot;
    case Problem::value_format:
      return "Invalid qubit result value format " + at_shot;
    case Problem::qubit_value:
      return "Invalid qubit value " + column.problem_value + " " + at_shot;
    }
    return std::nullopt;
  }

  const std::string &job_id_;
  std::optional<std::uint64_t> requested_;
  MeasurementsReading reading_;
  int level_ = top;
  std::size_t skip_ = 0;                  // depth inside a container that is skipped whole
  std::map<std::string, Column> columns_; // byte-wise key order, like a parsed object
  Column *column_ = nullptr;
  std::size_t entry_elements_ = 0;
  Element first_element_ = Element::not_integer;
  std::string first_element_text_;
};

} // namespace

MeasurementsReading read_measurements(const std::string &body, const std::string &job_id,
                                      std::optional<std::uint64_t> requested_shots) {
  Reader reader(job_id, requested_shots);
  json::sax_parse(body, &reader);
  return reader.take();
}

} // namespace orvik::jobs
