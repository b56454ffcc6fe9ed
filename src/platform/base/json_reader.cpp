/*
 * Reads JSON text in one forward pass with a byte cursor, either into a Json tree or piece by
 * piece into typed record fields. Reader holds the cursor and the remaining nesting depth, and its
 * read, scan and skip methods check the grammar as they move. TextValue, TextMap and TextSeq put
 * the record interfaces on top of one shared Reader, so values must be taken in document order,
 * each read or skipped before the next key or element is asked for. A container is opened with
 * enter, walked with next_key or next_element, closed with end_object or end_array, and then
 * released with leave. A failure carries the line and column of the cursor, and returns without
 * restoring cursor or depth, so reading cannot go on after it.
 */
#include "platform/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/record.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::json_reader {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// True when a number whose conversion left the double range lies above it
// (the decimal point of its first significant digit is right of the units).
bool overflows(std::string_view number) {
  // The sign has no bearing on size, so only the digits and the exponent are weighed from here on.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  const std::size_t point = mantissa.find('.');
  const std::string_view integral = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // Counts the power of ten just above the first significant digit: "123.4" gives 3, "0.5" gives 0
  // and "0.001" gives -2. The exponent is added afterwards, so "1e400" ends at 401 and
  // "0.001e-400" at -402.
  long long magnitude = 0;
  const std::size_t first_integral = integral.find_first_not_of('0');
  if (first_integral != std::string_view::npos) {
    magnitude = static_cast<long long>(integral.size() - first_integral);
  } else {
    const std::size_t first_fraction = fraction.find_first_not_of('0');
    // A mantissa of zeros is zero whatever its exponent, so it cannot overflow.
    if (first_fraction == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(first_fraction);
  }
  if (exponent_at != std::string_view::npos) {
    std::string_view exponent = number.substr(exponent_at + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
      negative = exponent.front() == '-';
      exponent.remove_prefix(1);
    }
    long long value = 0;
    for (char c : exponent) {
      // The cap keeps an exponent of any length from overflowing the accumulator: the largest
      // intermediate is about ten times the cap, well within long long.
      value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    }
    magnitude += negative ? -value : value;
  }
  // The caller asks only about numbers already found outside the double range, so the sign of the
  // magnitude is enough to tell too large from too small.
  return magnitude > 0;
}

}  // namespace

Number Number::of_unsigned(std::uint64_t value) {
  Number number;
  number.kind = Kind::Unsigned;
  number.unsigned_value = value;
  return number;
}

// scan_number uses this kind for negative integers only; zero and above come out as Unsigned.
// TextValue::read_unsigned relies on that when it refuses every Signed number.
Number Number::of_signed(std::int64_t value) {
  Number number;
  number.kind = Kind::Signed;
  number.signed_value = value;
  return number;
}

Number Number::of_float(double value) {
  Number number;
  number.kind = Kind::Float;
  number.float_value = value;
  return number;
}

// Integers beyond 2^53 may be rounded here, since a double cannot hold all of them exactly.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: break;
  }
  return float_value;
}

// The kind carries over into the Json value, so "1" stays an integer and "1.0" a float, which
// json::same_value tells apart.
Json Number::to_json() const {
  switch (kind) {
    case Kind::Unsigned: return Json(unsigned_value);
    case Kind::Signed: return Json(signed_value);
    case Kind::Float: break;
  }
  return Json(float_value);
}

Reader::Reader(std::string_view text, RepeatedMembers repeated)
    : text_(text), repeated_(repeated) {}

// Skips blanks by moving the cursor itself, so a second call without a consume gives the same
// byte. Nothing is returned at the end of the text. Callers depend on the cursor resting on the
// returned byte when they go on to read_string, read_literal or scan_number.
std::optional<char> Reader::peek() {
  while (index_ < text_.size() && is_blank(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

void Reader::consume() {
  if (index_ < text_.size()) ++index_;
}

// The column is the number of bytes, not characters, between the last line break and the index, so
// it is 0 right after a break. The text before the index is scanned on every call, a cost paid
// when an error is built rather than during reading.
Position Reader::position_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  Position position;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++position.line;
  }
  position.column = index - line_start;
  return position;
}

Position Reader::position() const { return position_of(index_); }

// Counts the byte under the cursor as if it were consumed, clamped so that the end of the text
// does not go one past it.
Position Reader::peek_position() const {
  return position_of(std::min(text_.size(), index_ + 1));
}

// For faults found after the offending byte was consumed; peek_error is for a byte that was only
// looked at. With the cursor on the "x" of "[1 x", error gives column 3 and peek_error column 4.
// Choosing the wrong one shifts the reported column by one.
OptimizerError Reader::error(std::string_view message) const {
  const Position at = position();
  return OptimizerError::json(std::string(message), at.line, at.column);
}

OptimizerError Reader::peek_error(std::string_view message) const {
  const Position at = peek_position();
  return OptimizerError::json(std::string(message), at.line, at.column);
}

// Expects the cursor on the opening bracket and consumes it. The depth is lowered before the test,
// so a starting allowance of N admits N-1 nested containers. This bound is what keeps the
// recursion of read_value and skip_value from exhausting the stack.
Status Reader::enter() {
  --remaining_depth_;
  if (remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  consume();
  return ok_status();
}

void Reader::leave() { ++remaining_depth_; }

// Returns the next member name, or nothing at "}", which stays unread for end_object. The caller
// starts with `first` true and passes the same flag for the whole object; it decides whether a
// comma is required before the name.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing an object");
  if (*next == '}') return std::optional<std::string>();
  // A comma straight after "{" is not taken here: with `first` still true it falls through and is
  // refused as "key must be a string".
  if (*next == ',' && !first) {
    consume();
    next = peek();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (!next) return peek_error("EOF while parsing a value");
  if (*next == '"') {
    QUARN_TRY(std::string key, read_string());
    return std::optional<std::string>(std::move(key));
  }
  // Reachable only after a comma, because a "}" without one has already returned above: `{"a":1,}`
  // ends here.
  if (*next == '}') return peek_error("trailing comma");
  return peek_error("key must be a string");
}

Status Reader::object_colon() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing an object");
  if (*next != ':') return peek_error("expected `:`");
  consume();
  return ok_status();
}

Status Reader::end_object() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing an object");
  if (*next == '}') {
    consume();
    return ok_status();
  }
  if (*next == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

// Works as next_key does, with "]" left unread for end_array. For "[,1]" it returns true with the
// cursor on the comma, and the value read that follows refuses it.
Result<bool> Reader::next_element(bool& first) {
  std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a list");
  if (*next == ']') return false;
  if (*next == ',' && !first) {
    consume();
    next = peek();
  } else if (first) {
    first = false;
  } else {
    return peek_error("expected `,` or `]`");
  }
  if (!next) return peek_error("EOF while parsing a value");
  if (*next == ']') return peek_error("trailing comma");
  return true;
}

// Can be reached before next_element has seen the "]", when TextSeq::finish_record closes an array
// early. The extra branches serve that case: a leftover ",]" is a trailing comma, while a leftover
// ",3]" is reported as trailing characters.
Status Reader::end_array() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a list");
  if (*next == ']') {
    consume();
    return ok_status();
  }
  if (*next == ',') {
    consume();
    const std::optional<char> after = peek();
    if (after && *after == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

Result<std::uint16_t> Reader::read_hex4() {
  if (index_ + 4 > text_.size()) {
    // Moves to the end so that the error is placed where the text stops, not where the digits
    // began.
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_]);
    // The cursor moves before the digit is judged, so the reported column includes the bad byte.
    ++index_;
    if (digit < 0) return error("invalid escape");
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  return value;
}

// Expects the cursor just after the backslash, and appends the decoded character to `out` as
// UTF-8.
Status Reader::read_escape(std::string& out) {
  if (index_ >= text_.size()) return error("EOF while parsing a string");
  const char kind = text_[index_++];
  switch (kind) {
    case '"': out.push_back('"'); return ok_status();
    case '\\': out.push_back('\\'); return ok_status();
    case '/': out.push_back('/'); return ok_status();
    case 'b': out.push_back('\b'); return ok_status();
    case 'f': out.push_back('\f'); return ok_status();
    case 'n': out.push_back('\n'); return ok_status();
    case 'r': out.push_back('\r'); return ok_status();
    case 't': out.push_back('\t'); return ok_status();
    case 'u': break;
    default: return error("invalid escape");
  }
  QUARN_TRY(const std::uint16_t unit, read_hex4());
  // A trailing surrogate cannot stand first. It gets the same message as a leading one whose
  // partner is out of range.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    text::append_utf8(out, unit);
    return ok_status();
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    if (text_[index_++] != expected) return error("unexpected end of hex escape");
  }
  QUARN_TRY(const std::uint16_t trailing, read_hex4());
  if (trailing < 0xDC00 || trailing > 0xDFFF) {
    return error("lone leading surrogate in hex escape");
  }
  text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) |
                                    static_cast<char32_t>(trailing - 0xDC00)));
  return ok_status();
}

// Expects the cursor on the opening quote and leaves it after the closing one. Bytes that need no
// decoding are not copied singly: run_start marks where the pending run began, and the run is
// appended when an escape or the closing quote ends it.
Result<std::string> Reader::read_string() {
  consume();
  std::string out;
  std::size_t run_start = index_;
  // UTF-8 is checked as the string is scanned; an ill-formed sequence is
  // reported where the string ends, after any other fault of the string, as
  // a check of the whole string would.
  bool ill_formed = false;
  for (;;) {
    index_ = json::plain_text_end(text_, index_);
    if (index_ < text_.size() && static_cast<unsigned char>(text_[index_]) >= 0x80) {
      const std::size_t start = index_;
      // decode_utf8 moves index_ past the sequence. It yields the replacement character for bad
      // input, but a text may also hold a genuine U+FFFD, so the raw bytes are compared to tell
      // the two apart.
      if (text::decode_utf8(text_, index_) == text::kReplacementCharacter &&
          text_.substr(start, index_ - start) != "\xEF\xBF\xBD") {
        ill_formed = true;
      }
      continue;
    }
    if (index_ == text_.size()) return error("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      // The closing quote is consumed first, so this error points at the end of the string.
      if (ill_formed) return error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      QUARN_CHECK(read_escape(out));
      // The escape's source bytes must not be copied, so the next run starts after them.
      run_start = index_;
      continue;
    }
    // An unescaped line break or tab inside a string ends up here; the step forward makes the
    // column include it.
    ++index_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// The first byte is consumed unchecked, since callers have already matched it by peeking. What
// follows the word is not examined either: for "nullx" the literal succeeds, and the next
// structural read or finish refuses the "x".
Status Reader::read_literal(std::string_view word) {
  consume();
  for (const char expected : word.substr(1)) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[index_++] != expected) return error("expected ident");
  }
  return ok_status();
}

// Expects the cursor on "-" or a digit, as the first access has no bounds check. With `convert`
// false only the grammar is checked and the returned Number carries no value, so "1e400" passes in
// skip_value but fails in read_number.
Result<Number> Reader::scan_number(bool convert) {
  const std::size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const char lead = text_[index_++];
  if (!is_digit(lead)) return error("invalid number");
  if (lead == '0') {
    // A zero may not be followed by another digit, so "01" is refused while "0", "0.1" and "0e1"
    // pass.
    if (index_ < text_.size() && is_digit(text_[index_])) return peek_error("invalid number");
  } else {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    const std::size_t fraction_start = index_;
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    // At least one digit must follow the point: "1." at the end of the text is an EOF, "1.x" an
    // invalid number.
    if (index_ == fraction_start) {
      return peek_error(index_ < text_.size() ? "invalid number" : "EOF while parsing a value");
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    if (!is_digit(text_[index_++])) return error("invalid number");
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (!convert) return Number();
  const std::string_view number = text_.substr(start, index_ - start);
  // Integers are tried exactly first. The sign is left out so that the full unsigned 64-bit range
  // can be parsed; one that does not fit, such as 18446744073709551616, falls through and becomes
  // a float.
  if (!is_float) {
    const std::string_view digits = number.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto [end, parsed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (parsed == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) return Number::of_unsigned(magnitude);
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      // The magnitude 2^63 has no positive int64 counterpart, so casting and negating it would not
      // work; -9223372036854775808 is given directly instead.
      if (magnitude == kMostNegative) {
        return Number::of_signed(std::numeric_limits<std::int64_t>::min());
      }
      // "-0" is kept out of the integers because they cannot hold its sign; it goes on to the
      // float path and becomes -0.0.
      if (magnitude != 0 && magnitude < kMostNegative) {
        return Number::of_signed(-static_cast<std::int64_t>(magnitude));
      }
    }
  }
  double value = 0.0;
  const auto [end, parsed] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports too large and too small alike and leaves `value` unset. "1e400" is an
  // error, whereas "-1e-400" is rounded to -0.0.
  if (parsed == std::errc::result_out_of_range) {
    if (overflows(number)) return error("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (parsed != std::errc() || end != number.data() + number.size()) {
    return error("invalid number");
  }
  return Number::of_float(value);
}

Result<Number> Reader::read_number() { return scan_number(true); }

// Builds a whole value, calling itself for elements and members. It stops right after the value,
// so the caller must check what follows, as parse_json does with finish.
Result<Json> Reader::read_value() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a value");
  switch (*next) {
    case 'n':
      QUARN_CHECK(read_literal("null"));
      return Json(nullptr);
    case 't':
      QUARN_CHECK(read_literal("true"));
      return Json(true);
    case 'f':
      QUARN_CHECK(read_literal("false"));
      return Json(false);
    case '"': {
      QUARN_TRY(std::string value, read_string());
      return Json(std::move(value));
    }
    case '[': {
      QUARN_CHECK(enter());
      Json array = Json::array();
      bool first = true;
      for (;;) {
        QUARN_TRY(const bool more, next_element(first));
        if (!more) break;
        QUARN_TRY(Json element, read_value());
        array.push_back(std::move(element));
      }
      QUARN_CHECK(end_array());
      leave();
      return array;
    }
    case '{': {
      QUARN_CHECK(enter());
      Json object = Json::object();
      bool first = true;
      for (;;) {
        QUARN_TRY(std::optional<std::string> key, next_key(first));
        if (!key) break;
        // Checked before the colon and the member's value are read, so a repeated name is reported
        // at the end of that name, ahead of any fault later in the member. Under KeepLast the
        // assignment below replaces the earlier value.
        if (repeated_ == RepeatedMembers::Refuse && object.contains(*key)) {
          return error(fmt::format("duplicate field `{}`", *key));
        }
        QUARN_CHECK(object_colon());
        QUARN_TRY(Json member, read_value());
        object[std::move(*key)] = std::move(member);
      }
      QUARN_CHECK(end_object());
      leave();
      return object;
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        QUARN_TRY(const Number number, read_number());
        return number.to_json();
      }
      return peek_error("expected value");
  }
}

// Walks the same grammar as read_value without building a tree. It is more lenient in two ways:
// repeated names are not refused, even under Refuse, and number ranges are not checked.
Status Reader::skip_value() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a value");
  switch (*next) {
    case 'n': return read_literal("null");
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case '"': {
      // Strings are still decoded in full, so bad escapes and ill-formed UTF-8 fail in a skipped
      // value too.
      QUARN_CHECK(read_string());
      return ok_status();
    }
    case '[': {
      QUARN_CHECK(enter());
      bool first = true;
      for (;;) {
        QUARN_TRY(const bool more, next_element(first));
        if (!more) break;
        QUARN_CHECK(skip_value());
      }
      QUARN_CHECK(end_array());
      leave();
      return ok_status();
    }
    case '{': {
      QUARN_CHECK(enter());
      bool first = true;
      for (;;) {
        QUARN_TRY(const std::optional<std::string> key, next_key(first));
        if (!key) break;
        QUARN_CHECK(object_colon());
        QUARN_CHECK(skip_value());
      }
      QUARN_CHECK(end_object());
      leave();
      return ok_status();
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        QUARN_CHECK(scan_number(false));
        return ok_status();
      }
      return peek_error("expected value");
  }
}

// Expects the cursor on the first byte of the unwanted value. A scalar is read through, which
// places the error after it and lets the message describe what was found; if the scalar is itself
// malformed, that fault is returned instead. Arrays and objects are named but not entered, so the
// error stays at their bracket.
OptimizerError Reader::invalid_type(std::string_view expected) {
  std::string found;
  // The end of the text becomes a NUL byte, which takes the default branch and yields "expected
  // value".
  const char next = index_ < text_.size() ? text_[index_] : '\0';
  switch (next) {
    case 'n': {
      const Status read = read_literal("null");
      if (!read) return read.error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      const bool value = next == 't';
      const Status read = read_literal(value ? "true" : "false");
      if (!read) return read.error();
      found = record::describe_json(Json(value));
      break;
    }
    case '"': {
      Result<std::string> read = read_string();
      if (!read) return std::move(read).error();
      found = record::describe_json(Json(*read));
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (next != '-' && !is_digit(next)) return peek_error("expected value");
      Result<Number> read = read_number();
      if (!read) return std::move(read).error();
      found = record::describe_json(read->to_json());
    }
  }
  return error(record::invalid_type_message(found, expected));
}

// Blanks may follow the last value; any other byte is a failure.
Status Reader::finish() {
  if (peek()) return peek_error("trailing characters");
  return ok_status();
}

Result<Json> parse_json(std::string_view text) {
  Reader reader(text, Reader::RepeatedMembers::KeepLast);
  QUARN_TRY(Json value, reader.read_value());
  QUARN_CHECK(reader.finish());
  return value;
}

namespace {

// A value of the text at the reader's cursor. Member values first read the
// ":" that follows their name, so that a refused name fails before it.
class TextValue final : public record::DocumentSource {
 public:
  explicit TextValue(std::string_view text)
      : owned_reader_(std::make_unique<Reader>(text)), reader_(*owned_reader_) {}
  explicit TextValue(Reader& reader) : reader_(reader) {}

  // Called by TextMap after each name. The colon is then read once, by whichever read method comes
  // first.
  void expect_colon() { colon_pending_ = true; }

  Result<bool> read_bool(std::string_view expected) override {
    QUARN_TRY(const char next, start());
    if (next == 't' || next == 'f') {
      QUARN_CHECK(reader_.read_literal(next == 't' ? "true" : "false"));
      return next == 't';
    }
    return reader_.invalid_type(expected);
  }

  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max) override {
    QUARN_TRY(const Number number, read_number_for(expected));
    if (number.kind == Number::Kind::Float) return type_error(number, expected);
    // Negative integers are the right type but out of range, so "-1" is a value error, while "1.0"
    // is a type error even though it is whole.
    if (number.kind == Number::Kind::Signed || number.unsigned_value > max) {
      return value_error(number, expected);
    }
    return number.unsigned_value;
  }

  // The range is expected to include zero. A non-negative number is compared with `max` alone, and
  // the cast of `max` to unsigned needs it not to be negative; `min` is tested just for negative
  // numbers.
  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min,
                                   std::int64_t max) override {
    QUARN_TRY(const Number number, read_number_for(expected));
    switch (number.kind) {
      case Number::Kind::Float: return type_error(number, expected);
      case Number::Kind::Unsigned:
        if (number.unsigned_value > static_cast<std::uint64_t>(max)) {
          return value_error(number, expected);
        }
        return static_cast<std::int64_t>(number.unsigned_value);
      case Number::Kind::Signed: break;
    }
    if (number.signed_value < min || number.signed_value > max) {
      return value_error(number, expected);
    }
    return number.signed_value;
  }

  // Integers are accepted too and widened, so "3" reads as 3.0.
  Result<double> read_float(std::string_view expected) override {
    QUARN_TRY(const Number number, read_number_for(expected));
    return number.as_double();
  }

  Result<std::string> read_string(std::string_view expected) override {
    QUARN_TRY(const char next, start());
    if (next == '"') return reader_.read_string();
    return reader_.invalid_type(expected);
  }

  Result<Json> read_json() override {
    QUARN_CHECK(ready());
    return reader_.read_value();
  }

  // On false the value is still unread and can be taken by another method. A pending colon has
  // been consumed and its flag cleared by then, so that later read does not look for it twice. At
  // the end of the text this is also false, leaving the next read to report it.
  Result<bool> take_null() override {
    QUARN_CHECK(ready());
    if (reader_.peek() != 'n') return false;
    QUARN_CHECK(reader_.read_literal("null"));
    return true;
  }

  Status skip() override {
    QUARN_CHECK(ready());
    return reader_.skip_value();
  }

  Result<std::unique_ptr<record::MapAccess>> read_map(std::string_view expected) override;
  Result<std::unique_ptr<record::SeqAccess>> read_seq(std::string_view expected) override;
  Result<RecordAccess> read_record(std::string_view record_name,
                                   std::string_view key_list) override;

  // A member name as a string, or an object with the name as its one member
  // and null as that member's value. The name is judged where it ends.
  Result<std::string> read_variant(std::string_view enum_name,
                                   const std::vector<std::string_view>& members) override {
    (void)enum_name;
    QUARN_TRY(const char next, start());
    if (next == '"') return read_member_name(members);
    if (next != '{') return reader_.peek_error("expected value");
    // The object form is read by hand: for a member named "a", `{"a":null}` gives the same result
    // as `"a"`. A second member or a value other than null is refused.
    QUARN_CHECK(reader_.enter());
    const std::optional<char> name_start = reader_.peek();
    if (!name_start) return reader_.peek_error("EOF while parsing a value");
    if (*name_start != '"') return reader_.invalid_type("variant identifier");
    QUARN_TRY(std::string name, read_member_name(members));
    QUARN_CHECK(reader_.object_colon());
    const std::optional<char> value_start = reader_.peek();
    if (!value_start) return reader_.peek_error("EOF while parsing a value");
    if (*value_start != 'n') return reader_.invalid_type("unit");
    QUARN_CHECK(reader_.read_literal("null"));
    const std::optional<char> close = reader_.peek();
    // From here errors use the cursor's own position, so the byte found in place of "}" is not
    // counted in the column.
    if (!close) return reader_.error("EOF while parsing an object");
    if (*close != '}') return reader_.error("expected value");
    reader_.consume();
    reader_.leave();
    return name;
  }

  OptimizerError error_here(std::string message) override { return reader_.error(message); }

  Status finish() override { return reader_.finish(); }

 private:
  // Must run before any look at the value, because for a member the cursor may still stand before
  // the colon.
  Status ready() {
    if (!colon_pending_) return ok_status();
    colon_pending_ = false;
    return reader_.object_colon();
  }

  Result<std::string> read_member_name(const std::vector<std::string_view>& members) {
    QUARN_TRY(std::string name, reader_.read_string());
    if (std::find(members.begin(), members.end(), name) == members.end()) {
      return reader_.error(record::unknown_variant_message(name, members));
    }
    return name;
  }

  // The first byte of the value, which must exist.
  Result<char> start() {
    QUARN_CHECK(ready());
    const std::optional<char> next = reader_.peek();
    if (!next) return reader_.peek_error("EOF while parsing a value");
    return *next;
  }

  // A number, or the invalid-type failure for any other value.
  Result<Number> read_number_for(std::string_view expected) {
    QUARN_TRY(const char next, start());
    if (next != '-' && !is_digit(next)) return reader_.invalid_type(expected);
    return reader_.read_number();
  }

  // The number has been consumed by now, so the error is placed after its last digit.
  OptimizerError type_error(const Number& number, std::string_view expected) const {
    return reader_.error(
        record::invalid_type_message(record::describe_json(number.to_json()), expected));
  }
  OptimizerError value_error(const Number& number, std::string_view expected) const {
    return reader_.error(
        record::invalid_value_message(record::describe_json(number.to_json()), expected));
  }

  // Set only for the root value; values inside maps and arrays borrow the root's reader. It must
  // stay declared before reader_, which is bound to it during construction.
  std::unique_ptr<Reader> owned_reader_;
  Reader& reader_;
  bool colon_pending_ = false;
};

class TextMap final : public record::MapAccess {
 public:
  explicit TextMap(Reader& reader) : reader_(reader), value_(reader) {}

  // The previous member's value must have been read or skipped: otherwise the cursor stands on its
  // colon and the call fails with "expected `,` or `}`". At the end it consumes the "}" and gives
  // back the depth taken in read_map or read_record. Later calls return nothing without touching
  // the cursor, which by then belongs to the enclosing value.
  Result<std::optional<std::string>> next_key() override {
    if (ended_) return std::optional<std::string>();
    QUARN_TRY(std::optional<std::string> key, reader_.next_key(first_));
    if (!key) {
      QUARN_CHECK(reader_.end_object());
      reader_.leave();
      ended_ = true;
      return key;
    }
    value_.expect_colon();
    return key;
  }

  // The same object serves every member, so the reference reads whichever value the cursor has
  // reached.
  record::ValueSource& value() override { return value_; }

  // A refused member name is reported where the reader stands once the blanks
  // after the name are passed; a missing member just after the closing "}".
  OptimizerError error_here(std::string message) override {
    if (!ended_) reader_.peek();
    return reader_.error(message);
  }

 private:
  Reader& reader_;
  TextValue value_;
  bool first_ = true;
  bool ended_ = false;
};

class TextSeq final : public record::SeqAccess {
 public:
  explicit TextSeq(Reader& reader) : reader_(reader), element_(reader) {}

  Result<bool> next() override {
    if (ended_) return false;
    QUARN_TRY(const bool more, reader_.next_element(first_));
    // Closing at once, rather than leaving it to finish_record, means a caller that loops until
    // false needs no further call.
    if (!more) QUARN_CHECK(close());
    return more;
  }

  record::ValueSource& element() override { return element_; }

  // For a record written as an array, whose reader may stop after its last field without asking
  // for another element. Elements left over make close fail. If next already closed the array,
  // closing again would act on the enclosing value's text.
  Status finish_record(std::size_t fields_read) override {
    (void)fields_read;
    if (ended_) return ok_status();
    return close();
  }

  OptimizerError error_here(std::string message) override { return reader_.error(message); }

 private:
  Status close() {
    QUARN_CHECK(reader_.end_array());
    reader_.leave();
    ended_ = true;
    return ok_status();
  }

  Reader& reader_;
  TextValue element_;
  bool first_ = true;
  bool ended_ = false;
};

// The depth taken by enter is given back by TextMap when it reaches the "}", so a map left half
// read keeps its level. The returned object refers to this value's reader and must not outlive its
// owner.
Result<std::unique_ptr<record::MapAccess>> TextValue::read_map(std::string_view expected) {
  QUARN_TRY(const char next, start());
  if (next != '{') return reader_.invalid_type(expected);
  QUARN_CHECK(reader_.enter());
  return std::unique_ptr<record::MapAccess>(std::make_unique<TextMap>(reader_));
}

Result<std::unique_ptr<record::SeqAccess>> TextValue::read_seq(std::string_view expected) {
  QUARN_TRY(const char next, start());
  if (next != '[') return reader_.invalid_type(expected);
  QUARN_CHECK(reader_.enter());
  return std::unique_ptr<record::SeqAccess>(std::make_unique<TextSeq>(reader_));
}

// A record may be written as an object or as an array of its fields in order. Exactly one of `map`
// and `seq` is set on success, which tells the caller which form it has.
Result<record::ValueSource::RecordAccess> TextValue::read_record(std::string_view record_name,
                                                                 std::string_view key_list) {
  (void)key_list;
  QUARN_TRY(const char next, start());
  if (next != '{' && next != '[') return reader_.invalid_type(record_name);
  QUARN_CHECK(reader_.enter());
  RecordAccess access;
  if (next == '{') {
    access.map = std::make_unique<TextMap>(reader_);
  } else {
    access.seq = std::make_unique<TextSeq>(reader_);
  }
  return access;
}

}  // namespace
}  // namespace quarn_optimizer_platform::json_reader

namespace quarn_optimizer_platform::record {

// The source owns its reader but only views the text, so the caller must keep the bytes alive
// while it, or any map or sequence obtained from it, is in use. Text after the root value is
// refused only when finish is called.
std::unique_ptr<DocumentSource> json_text_source(std::string_view text) {
  return std::make_unique<json_reader::TextValue>(text);
}

}  // namespace quarn_optimizer_platform::record
