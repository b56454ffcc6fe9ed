#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_optimizer_platform::json {

// The system's JSON value. Objects are std::map-backed, so members are always
// held in ascending bytewise key order.
using Json = nlohmann::json;

// Compact text: no whitespace, keys in the value's (sorted) order, the number
// and escape rules of canonical JSON. Never fails: a text that is not valid
// UTF-8 has its bad sequences written as U+FFFD.
std::string write_compact(const Json& value);
// Appends the compact text of the value to `out`.
void append_compact(std::string& out, const Json& value);

// Compact text of an object whose members stand in the given order rather
// than sorted (record lines whose layout fixes a field order).
std::string write_compact_ordered(const std::vector<std::pair<std::string_view, Json>>& members);

// Pretty text with two-space indentation ("key": value, empty containers as
// "[]" and "{}"), the same number and escape rules; no trailing newline.
std::string write_pretty(const Json& value);

// Appends the pretty text of `value` as it stands `depth` levels inside an
// enclosing value: each of its line breaks is followed by two more spaces
// per level.
void append_pretty(std::string& out, const Json& value, int depth);

// Appends `pretty`, the pretty text of some value, as append_pretty writes
// that value `depth` levels down. Pretty text breaks lines between tokens
// only (a string's line breaks are escaped), so shifting every break by the
// indent gives those exact bytes without reading the value again.
void append_pretty_at_depth(std::string& out, std::string_view pretty, int depth);

// A member of an object whose text is at hand: the compact or the pretty text
// of its value, matching the writer it is given to.
struct GivenMemberText {
  std::string_view key;
  std::string_view text;
};

// The compact (pretty) text of the object, with the named members written as
// the texts given instead of from their values; the object holds a stand-in
// value for each (any value: it is not read). A value that is not an object
// is written as it is.
std::string write_compact_with(const Json& object, std::initializer_list<GivenMemberText> members);
std::string write_pretty_with(const Json& object, std::initializer_list<GivenMemberText> members);
// As write_pretty_with, the pretty texts given already shifted one level down
// (as append_pretty_at_depth writes them at depth 1), for a text that stands
// at that depth elsewhere too.
std::string write_pretty_with_nested(const Json& object,
                                     std::initializer_list<GivenMemberText> members);

// Text of one float by the canonical rules ("1.0", "1e+21", "0.00123",
// "null" when not finite).
std::string format_float(double value);

// A float as reading messages show it: never an exponent, ".0" on whole
// numbers ("1.0", "0.0000001", "10000000000000000.0"), "NaN", "inf", "-inf".
std::string display_float(double value);

// Appends the quoted, escaped form of a text; bytes that are not UTF-8 are
// written as U+FFFD.
void append_quoted(std::string& out, std::string_view text);
// The same form as a text of its own.
std::string quoted(std::string_view text);

// The index of the first byte at or after `from` that a JSON string cannot
// hold as it is: '"', '\\', a control byte below 0x20, or any byte from 0x80
// on (the start of a sequence to check); the text's size when there is none.
std::size_t plain_text_end(std::string_view text, std::size_t from);

// A float, or null when it is not finite (written records never hold NaN or infinity).
Json finite_or_null(double value);
// Null when absent or not finite.
Json optional_number(const std::optional<double>& value);
// The text, or null when absent.
Json optional_text(const std::optional<std::string>& value);

// A JSON array of the range's elements, in order.
template <class Range>
Json array_of(const Range& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// Structural equality that keeps integers and floats apart: 1 and 1.0 differ,
// while an unsigned and a signed integer of the same value are equal.
bool same_value(const Json& left, const Json& right);

// A JSON integer of zero or more, of either signedness; anything else
// (5.0, "5", -1) gives nothing.
inline std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The text member `key` of an object, or `fallback` when the value is no
// object or the member is missing or not a text.
inline std::string text_member_or(const Json& value, std::string_view key,
                                  std::string_view fallback) {
  if (value.is_object()) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace quarn_optimizer_platform::json

namespace quarn_optimizer_platform {
using json::Json;
}  // namespace quarn_optimizer_platform
