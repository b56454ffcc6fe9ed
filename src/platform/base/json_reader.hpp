#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::json_reader {

// Where the reader stands: the line counted from 1 and the column as the
// number of bytes read on that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// A JSON number as read: a non-negative integer that fits is unsigned, a
// negative one that fits is signed; a fraction, an exponent, an integer beyond
// both ranges and "-0" make a float.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;

  static Number of_unsigned(std::uint64_t value);
  static Number of_signed(std::int64_t value);
  static Number of_float(double value);

  double as_double() const;
  Json to_json() const;
};

// A pull reader over UTF-8 JSON text. Callers look at the next significant
// byte with `peek`, then read the value standing there with the matching call.
// Every failure is a JSON-kind OptimizerError whose text ends with the line
// and column at which the reader stood.
//
// Two positions exist, as in the reader whose messages these are: `position`
// counts the bytes already consumed, `peek_position` also counts the byte
// under the cursor. Syntax errors about the byte under the cursor use the
// latter; errors about something already read use the former.
class Reader {
 public:
  // Objects and arrays may nest this many levels; one more fails.
  static constexpr int kMaxDepth = 127;

  // What `read_value` does with a member name repeated in one object.
  enum class RepeatedMembers {
    Refuse,    // "duplicate field `{}`", as record reading wants
    KeepLast,  // the later value replaces the earlier one
  };

  explicit Reader(std::string_view text, RepeatedMembers repeated = RepeatedMembers::Refuse);

  // Skips blanks (space, tab, line feed, carriage return) and returns the next
  // byte without consuming it; nothing at the end of the text.
  std::optional<char> peek();
  // Consumes the byte under the cursor.
  void consume();

  Position position() const;
  Position peek_position() const;
  // A failure at `position()` / `peek_position()`.
  OptimizerError error(std::string_view message) const;
  OptimizerError peek_error(std::string_view message) const;

  // Enters the object or array whose opening byte is under the cursor,
  // consuming it; fails with "recursion limit exceeded" past kMaxDepth.
  Status enter();
  // Leaves the level entered last (after `end_object` / `end_array`).
  void leave();

  // Object members, after `enter` on "{". Returns the next member name, or
  // nothing when "}" is under the cursor (not consumed). `first` must start
  // true and is kept by the reader.
  Result<std::optional<std::string>> next_key(bool& first);
  // The ":" between a member name and its value.
  Status object_colon();
  // Consumes the "}" that `next_key` stopped at.
  Status end_object();

  // Array elements, after `enter` on "[". True when an element stands under
  // the cursor, false at "]" (not consumed).
  Result<bool> next_element(bool& first);
  // Consumes the "]" that `next_element` stopped at; an element that was not
  // read fails with "trailing characters" (or "trailing comma").
  Status end_array();

  // Scalars; the cursor stands on their first byte (`peek` was called).
  Result<std::string> read_string();
  // The literal `word` ("null", "true", "false").
  Status read_literal(std::string_view word);
  // A number starting with "-" or a digit; out-of-range floats fail with
  // "number out of range" instead of becoming infinite.
  Result<Number> read_number();

  // Any value, as a JSON value; a member name repeated in one object fails
  // with "duplicate field `{}`" or keeps its last value (RepeatedMembers).
  Result<Json> read_value();
  // Reads and discards any value, checking its syntax and nesting.
  Status skip_value();

  // The failure for a value of the wrong kind under the cursor: a scalar is
  // read to describe it ("invalid type: integer `5`, expected a string"); an
  // object or array is described without being read. Malformed text gives the
  // syntax error instead. The cursor must stand on a byte (`peek` returned one).
  OptimizerError invalid_type(std::string_view expected);

  // After the top-level value: only blanks may follow ("trailing characters").
  Status finish();

 private:
  Position position_of(std::size_t index) const;
  Result<Number> scan_number(bool convert);
  Status read_escape(std::string& out);
  Result<std::uint16_t> read_hex4();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  RepeatedMembers repeated_;
};

// A whole document: one value and nothing but blanks after it. A member name
// repeated in one object keeps its last value, as in every parsed JSON value
// that records are later read from.
Result<Json> parse_json(std::string_view text);

// Record reading straight from the text is `record::json_text_source`, built
// on this reader.

}  // namespace quarn_optimizer_platform::json_reader
