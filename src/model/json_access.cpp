/*
 * Reads parsed JSON with type checks and mostly by reference, which avoids copying parts of
 * service documents. An absent member comes back as a null pointer for the caller to test, and a
 * wrong type raises the JSON library's type error. Results point into the document passed in and
 * must not outlive it.
 */
#include "model/json_access.hpp"

#include "device/codes.hpp"
#include "log/logger.hpp"
#include "log/process_lifetime.hpp"

namespace orvik::detail {
namespace {

// Never destroyed at exit: a host's exit handler may still initialise a session.
ProcessWide<const json::array_t> empty_array;

// Passing the number 5 to string_ref gives "type must be string, but is number".
[[noreturn]] void wrong_type(const char *expected, const json &value) {
  throw json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

} // namespace

const json *find_member(const json &object, std::string_view key) {
  if (!object.is_object()) {
    throw json::type_error::create(
        305, std::string("cannot use operator[] with a string argument with ") + object.type_name(),
        &object);
  }
  // find() neither inserts a missing key nor requires it to exist, as operator[] on a const object
  // would.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string &string_ref(const json &value) {
  if (!value.is_string()) {
    wrong_type("string", value);
  }
  return value.get_ref<const std::string &>();
}

const json::array_t &array_ref(const json &value) {
  if (!value.is_array()) {
    wrong_type("array", value);
  }
  return value.get_ref<const json::array_t &>();
}

double number_value(const json &value) {
  if (!value.is_number()) {
    wrong_type("number", value);
  }
  return value.get<double>();
}

const json::array_t &array_or_empty(const json &value) {
  // Null counts as an empty list; the reference then points to the process-wide array, not into
  // `value`.
  return value.is_null() ? empty_array.get() : array_ref(value);
}

const json::object_t &object_ref(const json &value) {
  if (!value.is_object()) {
    wrong_type("object", value);
  }
  return value.get_ref<const json::object_t &>();
}

int malformed(const std::string &problem) {
  Logger::instance().error(problem);
  return orvik::code::fatal;
}

} // namespace orvik::detail
