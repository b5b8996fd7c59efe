// Reading service documents: members that may be absent, values whose type the
// JSON library checks, and the one way a malformed answer fails a step.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik::detail {

using json = nlohmann::json;

/// The member `key`, or nullptr when `object` lacks it. A value that is not an
/// object raises the JSON library's type error, as its operator[] would.
const json *find_member(const json &object, std::string_view key);

/// The text of a string value without copying it; other types raise the JSON
/// library's type error.
const std::string &string_ref(const json &value);

/// The elements of an array value; other types raise the JSON library's type error.
const json::array_t &array_ref(const json &value);

/// A number as double. Unlike the JSON library's own conversion, a boolean is
/// refused with its type error rather than read as 0 or 1.
double number_value(const json &value);

/// Like array_ref, but null counts as an empty array.
const json::array_t &array_or_empty(const json &value);

/// The members of an object value; other types raise the JSON library's type error.
const json::object_t &object_ref(const json &value);

/// Logs `problem` as an error line and returns orvik::code::fatal: the answer
/// lacks something the device model cannot do without.
int malformed(const std::string &problem);

} // namespace orvik::detail
