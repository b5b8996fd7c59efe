#include "jobs/measurements_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include <locale.h>

#include <boost/json/basic_parser_impl.hpp>

#include "log/bounded_text.hpp"

namespace orvik::jobs {
namespace {

namespace bj = boost::json;

enum class Problem : std::uint8_t { none, result_format, value_format, qubit_value };

// One measurement key's entries: its bits, and the first entry that failed.
struct Column {
  bool is_array = false;
  std::size_t length = 0;
  std::vector<std::uint64_t> bits; // shot i is bit i % 64 of word i / 64, while no problem
  Problem problem = Problem::none;
  std::size_t problem_shot = 0;
  std::string problem_value; // the offending integer, for Problem::qubit_value
};

// First element of one shot entry, classified as it arrives.
enum class Element : std::uint8_t { zero, one, other_integer, not_integer };

// Nesting levels the reader follows; anything else is skipped as a whole.
enum Level : int { top = 0, in_artifact = 1, in_object = 2, in_column = 3, in_entry = 4 };

// The parser recurses once per nesting level: deeper bodies are refused rather
// than let a hostile one exhaust the caller's stack.
constexpr std::size_t max_nesting = 1024;

// An exponent beyond this is refused. The parser itself refuses those beyond 2^31
// and, near that bound, some that depend on the digit count; one plain bound
// below it makes the rule the same for every body.
constexpr long max_exponent = 999999999;

// The artifact's rules over the parser's events.
class Reader {
public:
  Reader(const std::string &job_id, std::optional<std::uint64_t> requested_shots)
      : job_id_(job_id), requested_(requested_shots) {}

  Measurements take() { return std::move(reading_); }
  void keep_objects_apart() { apart_ = true; }

  void not_integer() { scalar(Element::not_integer, {}); }
  template <typename Integer> [[gnu::always_inline]] void integer(Integer value) {
    if (in_entry_now()) { // the common case first: a shot entry's element
      if (++entry_elements_ == 1) {
        if (value == 0 || value == 1) {
          first_element_ = value == 0 ? Element::zero : Element::one;
        } else {
          first_other_integer(std::to_string(value));
        }
      }
      return;
    }
    integer_elsewhere(value);
  }

  void key(std::string name) {
    if (!failed() && skip_ == 0) {
      auto &column = columns_[std::move(name)];
      column = Column{}; // a repeated key replaces the earlier one, as in a parsed document
      column_ = &column;
    }
  }

  void start_array() {
    if (level_ == in_column && skip_ == 0 && !failed()) {
      entry_elements_ = 0; // the common case first: a shot entry opens
      level_ = in_entry;
      return;
    }
    if (failed()) {
      return;
    }
    if (skip_ > 0) {
      ++skip_;
      return;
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
  }

  void start_object() {
    if (failed()) {
      return;
    }
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (level_ == in_artifact) {
      reading_.is_empty_array = false;
      columns_.clear();
      level_ = in_object;
      return;
    }
    unexpected_value(Element::not_integer, {});
    skip_ = 1;
  }

  [[gnu::always_inline]] void end_container() {
    if (in_entry_now()) {
      finish_entry(); // the common case first: a shot entry closes
      level_ = in_column;
      return;
    }
    end_other_container();
  }

private:
  template <typename Integer> [[gnu::noinline]] void integer_elsewhere(Integer value) {
    if (!failed()) {
      bit_or_other(value == 0, value == 1, value);
    }
  }

  [[gnu::noinline]] void end_other_container() {
    if (failed()) {
      return;
    }
    if (skip_ > 0) {
      --skip_;
      return;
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
  }

  bool failed() const { return stopped_; }
  bool in_entry_now() const { return level_ == in_entry && skip_ == 0 && !failed(); }

  // The rare paths stay out of line so the common ones inline into the parser.
  [[gnu::noinline]] void first_other_integer(std::string text) {
    first_element_ = Element::other_integer;
    first_element_text_ = std::move(text);
  }

  void fail(std::string message) {
    reading_.error = std::move(message);
    reading_.objects.clear();
    reading_.objects.shrink_to_fit();
    reading_.object_faults.clear();
    columns_.clear();
    stopped_ = true;
  }

  // A faulty object: the whole reading fails, unless objects are kept apart; then the
  // object ends here unread and the reader goes on with the next one.
  void fail_object(std::string message) {
    if (!apart_) {
      fail(std::move(message));
      return;
    }
    if (!reading_.error) {
      reading_.error = message;
    }
    reading_.object_faults.emplace_back(std::move(message));
    columns_.clear();
  }

  template <typename Integer> void bit_or_other(bool zero, bool one, Integer value) {
    if (zero || one) {
      scalar(zero ? Element::zero : Element::one, {});
    } else {
      scalar(Element::other_integer, std::to_string(value));
    }
  }

  void scalar(Element element, std::string text) {
    if (!failed() && skip_ == 0) {
      unexpected_value(element, std::move(text));
    }
  }

  // A scalar, or a container the reader does not descend into, at the current level.
  void unexpected_value(Element element, std::string text) {
    switch (level_) {
    case top:
      fail("Expected array of measurement objects for job " + bounded(job_id_));
      break;
    case in_artifact:
      fail_object("Expected object in measurements array for job " + bounded(job_id_));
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

  [[gnu::always_inline]] void finish_entry() {
    Column &column = *column_;
    if (entry_elements_ == 1 && first_element_ <= Element::one && column.problem == Problem::none) {
      const std::size_t shot = column.length++;
      if (shot % 64 == 0) {
        column.bits.push_back(0);
      }
      column.bits.back() |= static_cast<std::uint64_t>(first_element_ == Element::one)
                            << (shot % 64);
      return;
    }
    finish_other_entry(column);
  }

  [[gnu::noinline]] void finish_other_entry(Column &column) {
    if (entry_elements_ == 1 && first_element_ <= Element::one) {
      // a well-formed entry after a faulty one: counted, not kept
    } else if (entry_elements_ == 0) {
      note_problem(Problem::result_format, {});
    } else if (entry_elements_ > 1 || first_element_ == Element::not_integer) {
      note_problem(Problem::value_format, {});
    } else {
      note_problem(Problem::qubit_value, std::move(first_element_text_));
    }
    ++column.length;
  }

  // The checks of one measurement object, in sorted key order; on success its
  // shots are kept, one character per key.
  void finish_object() {
    if (columns_.empty()) {
      fail_object("Expected non-empty measurement object for job " + bounded(job_id_));
      return;
    }
    const auto &first = *columns_.begin();
    if (!first.second.is_array) {
      fail_object(not_an_array(first.first));
      return;
    }
    const std::size_t n = first.second.length;
    if (!requested_) {
      requested_ = n;
    }
    if (n != *requested_) {
      fail_object("Number of shots in measurement response (" + std::to_string(n) +
                  ") does not match requested shots (" + std::to_string(*requested_) +
                  ") for job " + bounded(job_id_));
      return;
    }
    std::vector<const std::uint64_t *> ordered;
    ordered.reserve(columns_.size());
    for (const auto &[name, column] : columns_) {
      if (const auto message = column_problem(name, column, n)) {
        fail_object(*message);
        return;
      }
      ordered.push_back(column.bits.data());
    }
    const std::size_t width = ordered.size();
    std::string bits(n * width, '0');
    // Sixty-four shots at a time, so the writes stay within a few cache lines.
    for (std::size_t base = 0; base < n; base += 64) {
      const std::size_t block = std::min<std::size_t>(64, n - base);
      char *const out = bits.data() + base * width;
      for (std::size_t key = 0; key < width; ++key) {
        const std::uint64_t word = ordered[key][base / 64];
        for (std::size_t shot = 0; shot < block; ++shot) {
          out[shot * width + key] = static_cast<char>('0' + ((word >> shot) & 1U));
        }
      }
    }
    reading_.objects.emplace_back(n, width, std::move(bits));
    if (apart_) {
      reading_.object_faults.emplace_back();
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
  Measurements reading_;
  int level_ = top;
  std::size_t skip_ = 0;                  // depth inside a container that is skipped whole
  std::map<std::string, Column> columns_; // byte-wise key order, like a parsed object
  Column *column_ = nullptr;
  std::size_t entry_elements_ = 0;
  Element first_element_ = Element::not_integer;
  std::string first_element_text_;
  bool apart_ = false;   // a faulty object fails only itself
  bool stopped_ = false; // the reading failed: nothing more is read
};

// Whether a number the parser read as floating point lies beyond a double: such a
// body is refused, as a strict parse refuses it. Returns the refusal's text.
const char *floating_point_refusal(const std::string &text) {
  const auto exponent_at = text.find_first_of("eE");
  if (exponent_at != std::string::npos) {
    long exponent = 0;
    for (std::size_t i = exponent_at + 1; i < text.size(); ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        exponent = exponent * 10 + (text[i] - '0');
        if (exponent > max_exponent) {
          return "exponent overflow";
        }
      }
    }
  }
  // The C locale's decimal point whatever the host's locale is.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return std::isinf(strtod_l(text.c_str(), nullptr, c_locale)) ? "number overflow" : nullptr;
}

// The parser's events, translated for the reader. Keys and numbers may arrive in
// parts when a piece of the body ends inside them.
class Handler {
public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Handler(const std::string &job_id, std::optional<std::uint64_t> requested_shots)
      : reader_(job_id, requested_shots) {}

  Reader &reader() { return reader_; }
  const char *refusal() const { return refusal_; }

  bool on_document_begin(bj::error_code &) { return true; }
  bool on_document_end(bj::error_code &) { return true; }
  bool on_array_begin(bj::error_code &) {
    reader_.start_array();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code &) {
    reader_.end_container();
    return true;
  }
  bool on_object_begin(bj::error_code &) {
    reader_.start_object();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code &) {
    reader_.end_container();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code &) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code &) {
    reader_.not_integer();
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code &) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view last, std::size_t, bj::error_code &) {
    key_.append(last.data(), last.size());
    reader_.key(std::move(key_));
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view part, bj::error_code &) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t value, bj::string_view, bj::error_code &) {
    if (!number_.empty()) {
      number_.clear();
    }
    reader_.integer(value);
    return true;
  }
  bool on_uint64(std::uint64_t value, bj::string_view, bj::error_code &) {
    if (!number_.empty()) {
      number_.clear();
    }
    reader_.integer(value);
    return true;
  }
  bool on_double(double, bj::string_view last, bj::error_code &error) {
    number_.append(last.data(), last.size());
    refusal_ = floating_point_refusal(number_);
    number_.clear();
    if (refusal_ != nullptr) {
      error = bj::error::exception; // stops the parser; the text is `refusal_`
      return false;
    }
    reader_.not_integer();
    return true;
  }
  bool on_bool(bool, bj::error_code &) {
    reader_.not_integer();
    return true;
  }
  bool on_null(bj::error_code &) {
    reader_.not_integer();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
  bool on_comment(bj::string_view, bj::error_code &) { return true; }

private:
  Reader reader_;
  std::string key_;
  std::string number_;
  const char *refusal_ = nullptr;
};

bj::parse_options strict_options() {
  bj::parse_options options;
  options.max_depth = max_nesting;
  return options; // no comments, no trailing commas, valid UTF-8 only
}

constexpr unsigned char byte_order_mark[] = {0xEF, 0xBB, 0xBF};

// The parser's text for why a body is not JSON. Its codes for a bad \u escape
// depend on where the pieces were cut (a lone low surrogate is a bad leading one
// when read whole, a bad trailing one when the escape was resumed, and so on), so
// they share one text.
std::string parser_text(const bj::error_code &error) {
  if (error == bj::error::illegal_leading_surrogate ||
      error == bj::error::illegal_trailing_surrogate || error == bj::error::expected_hex_digit ||
      error == bj::error::expected_utf16_escape) {
    return "invalid \\u escape";
  }
  return error.message();
}

} // namespace

std::vector<std::string> Measurements::joined_shots() const {
  std::vector<std::string> shots;
  if (objects.empty()) {
    return shots;
  }
  std::size_t width = 0;
  for (const auto &object : objects) {
    width += object.width();
  }
  shots.resize(objects.front().count());
  for (std::size_t shot = 0; shot < shots.size(); ++shot) {
    auto &text = shots[shot];
    text.reserve(width);
    for (const auto &object : objects) {
      text += object.shot(shot);
    }
  }
  return shots;
}

struct MeasurementsReader::State {
  State(std::string id, std::optional<std::uint64_t> requested)
      : job_id(std::move(id)), parser(strict_options(), job_id, requested) {}

  // Hands a piece to the parser; records why the body is not JSON, if it is not.
  void write(const char *data, std::size_t size, bool more) {
    bj::error_code error;
    const std::size_t used = parser.write_some(more, data, size, error);
    if (error) {
      const char *refusal = parser.handler().refusal();
      not_json = refusal != nullptr ? refusal : parser_text(error);
    } else if (used < size) {
      // As in a strict parse of text, a NUL byte after the value ends the body.
      if (data[used] == '\0') {
        ended = true;
      } else {
        not_json = bj::make_error_code(bj::error::extra_data).message();
      }
    }
  }

  // Hands a piece on cut only between UTF-8 sequences: Boost.JSON 1.81 writes past
  // its unescaping buffer when an escaped string resumes inside a sequence. The
  // bytes of a sequence the piece does not complete wait for the next piece.
  void write_whole_sequences(const char *data, std::size_t size) {
    if (!held.empty()) {
      const std::size_t take = std::min(size, sequence_length(held.front()) - held.size());
      held.append(data, take);
      data += take;
      size -= take;
      if (held.size() < sequence_length(held.front())) {
        return; // still incomplete
      }
      hand_on(held.data(), held.size());
      held.clear();
    }
    const std::size_t tail = incomplete_tail(data, size);
    hand_on(data, size - tail);
    held.assign(data + size - tail, tail);
  }

  void hand_on(const char *data, std::size_t size) {
    if (!not_json && !ended && size > 0) {
      write(data, size, true);
    }
  }

  static std::size_t sequence_length(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  }

  // How many bytes at the end begin a multibyte sequence they do not complete.
  static std::size_t incomplete_tail(const char *data, std::size_t size) {
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
      const auto byte = static_cast<unsigned char>(data[size - back]);
      if ((byte & 0xC0) == 0x80) {
        continue; // a continuation byte: look for its lead
      }
      return byte >= 0xC0 && sequence_length(data[size - back]) > back ? back : 0;
    }
    return 0;
  }

  std::string job_id; // before the parser, whose reader refers to it
  bj::basic_parser<Handler> parser;
  std::size_t mark_bytes = 0; // bytes of a leading byte order mark seen so far
  bool mark_settled = false;  // the body's start has been handed on
  bool ended = false;         // the value was followed by a NUL byte: the rest is not read
  std::string held;           // the start of a UTF-8 sequence cut by the end of a piece
  std::optional<std::string> not_json;
  std::exception_ptr failure; // an allocation that failed inside feed
  bool finished = false;
};

MeasurementsReader::MeasurementsReader(std::string job_id,
                                       std::optional<std::uint64_t> requested_shots)
    : state_(std::make_unique<State>(std::move(job_id), requested_shots)) {}

MeasurementsReader::~MeasurementsReader() = default;

void MeasurementsReader::keep_objects_apart() {
  state_->parser.handler().reader().keep_objects_apart();
}

bool MeasurementsReader::feed(const char *data, std::size_t size) noexcept {
  State &state = *state_;
  if (state.not_json || state.failure || state.finished) {
    return false;
  }
  if (state.ended) {
    return true;
  }
  try {
    // A strict parse skips a UTF-8 byte order mark at the very start of the body.
    if (!state.mark_settled) {
      while (size > 0 && state.mark_bytes < sizeof byte_order_mark &&
             static_cast<unsigned char>(*data) == byte_order_mark[state.mark_bytes]) {
        ++state.mark_bytes;
        ++data;
        --size;
      }
      if (state.mark_bytes < sizeof byte_order_mark && size == 0) {
        return true; // the piece ended inside what may still be a mark
      }
      state.mark_settled = true;
      if (state.mark_bytes < sizeof byte_order_mark && state.mark_bytes > 0) {
        // A partial mark is no mark: the parser refuses its bytes.
        state.write(reinterpret_cast<const char *>(byte_order_mark), state.mark_bytes, true);
      }
    }
    state.write_whole_sequences(data, size);
  } catch (...) {
    state.failure = std::current_exception();
  }
  return !state.not_json && !state.failure;
}

Measurements MeasurementsReader::finish() {
  State &state = *state_;
  state.finished = true;
  if (state.failure) {
    std::rethrow_exception(state.failure);
  }
  if (!state.not_json && !state.mark_settled && state.mark_bytes > 0 &&
      state.mark_bytes < sizeof byte_order_mark) {
    state.write(reinterpret_cast<const char *>(byte_order_mark), state.mark_bytes, true);
  }
  state.hand_on(state.held.data(), state.held.size());
  if (!state.not_json && !state.ended) {
    state.write("", 0, false);
  }
  if (state.not_json) {
    throw MeasurementsNotJson("Measurements of job " + bounded(state.job_id) +
                              " are not valid JSON: " + *state.not_json);
  }
  return state.parser.handler().reader().take();
}

MeasurementsReading read_measurements(const std::string &body, const std::string &job_id,
                                      std::optional<std::uint64_t> requested_shots) {
  MeasurementsReader reader(job_id, requested_shots);
  reader.feed(body.data(), body.size());
  Measurements measurements = reader.finish();
  MeasurementsReading reading;
  reading.is_array = measurements.is_array;
  reading.is_empty_array = measurements.is_empty_array;
  reading.shots = measurements.joined_shots();
  reading.error = std::move(measurements.error);
  return reading;
}

} // namespace orvik::jobs
