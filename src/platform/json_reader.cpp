/*
 * Reads JSON text by recursive descent, either into a Json value or piece by piece for callers
 * that drive the Reader themselves. The Reader holds one index into the text: peek skips
 * whitespace and shows the next byte without taking it, and the read functions then move past what
 * they accept. Containers follow a fixed order: enter, next_key or next_element until it reports
 * the end, then end_object or end_array, then leave. Errors carry the line and column found from
 * the index. After an error the Reader is not restored, so reading must stop there.
 */
#include "platform/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace quarn_optimizer_platform::json_reader {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for a byte that is not a hex digit, which read_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end a plain run inside a string.
bool ends_string_run(char c) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character.
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// True when a number whose conversion left the double range lies above it
// (the decimal point of its first significant digit is right of the units).
bool overflows(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  const std::size_t point = mantissa.find('.');
  const std::string_view integral = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // The magnitude is the place of the first significant digit: 123.4 is 0.1234e3 and gives 3,
  // while 0.001 is 0.1e-2 and gives -2. The exponent is added afterwards.
  long long magnitude = 0;
  const std::size_t first_integral = integral.find_first_not_of('0');
  if (first_integral != std::string_view::npos) {
    magnitude = static_cast<long long>(integral.size() - first_integral);
  } else {
    const std::size_t first_fraction = fraction.find_first_not_of('0');
    // A mantissa of zeros is zero whatever its exponent, so it cannot lie above the range.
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
      // The cap keeps a very long exponent from overflowing: the largest step, ten times
      // 1'000'000'000 plus 9, still fits in a long long.
      value = std::min(value * 10 + (c - '0'), 1'000'000'000LL);
    }
    magnitude += negative ? -value : value;
  }
  // "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives -2 - 400 = -402, too small. The
  // test makes sense only for numbers already known to be out of range.
  return magnitude > 0;
}

}  // namespace

Number Number::of_unsigned(std::uint64_t value) {
  // Each of the three factories sets the kind and the one field that belongs to it; readers must
  // look at the kind before they pick a field.
  Number number;
  number.kind = Kind::Unsigned;
  number.unsigned_value = value;
  return number;
}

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

// Integers above 2^53 may be rounded, since a double has 53 bits of precision.
double Number::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: break;
  }
  return float_value;
}

Json Number::to_json() const {
  switch (kind) {
    case Kind::Unsigned: return Json(unsigned_value);
    case Kind::Signed: return Json(signed_value);
    case Kind::Float: break;
  }
  return Json(float_value);
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", signed_value);
    case Kind::Float: break;
  }
  return fmt::format("floating point `{}`", json::format_float(float_value));
}

std::string describe_string(std::string_view text) {
  return "string " + text::quoted_literal(text);
}

std::string describe_boolean(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  // Gives texts such as "invalid type: boolean `true`, expected a string".
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

Reader::Reader(std::string_view text) : text_(text) {}

std::optional<char> Reader::peek() {
  while (index_ < text_.size() && is_blank(text_[index_])) ++index_;
  // The index stays on the byte shown, so a second peek gives the same answer.
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

void Reader::consume() {
  if (index_ < text_.size()) ++index_;
}

Position Reader::position_of(std::size_t index) const {
  // Finds the last newline before the index, counts newlines up to there and takes the distance in
  // bytes as the column. For "ab\ncd" and index 4 the line starts at 3, so the column is 1. This
  // scans the text from the beginning, which is acceptable because the shown code does it only for
  // errors.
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

Position Reader::peek_position() const {
  // A peeked byte has not been taken yet, so one is added to make the column count it, as error
  // does for bytes already consumed. At the end of the text the position stays at the end.
  return position_of(std::min(text_.size(), index_ + 1));
}

OptimizerError Reader::error(std::string_view message) const {
  const Position at = position();
  return OptimizerError::json(std::string(message), at.line, at.column);
}

OptimizerError Reader::peek_error(std::string_view message) const {
  const Position at = peek_position();
  return OptimizerError::json(std::string(message), at.line, at.column);
}

// Call this with the index on the opening bracket, which it takes. The budget is lowered before
// the test, so a Reader starting with N levels accepts N - 1 nested containers. This bounds the
// recursion of read_value and skip_value; each successful enter needs one leave.
Status Reader::enter() {
  --remaining_depth_;
  if (remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  consume();
  return ok_status();
}

void Reader::leave() { ++remaining_depth_; }

// Returns the next key, or an empty optional at "}", which is left for end_object to take. The
// caller starts with `first` true and must read the colon and the value before calling again.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing an object");
  if (*next == '}') return std::optional<std::string>();
  // A comma is accepted only after a member. In "{,": `first` is still true, so the comma falls
  // through to "key must be a string".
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
  // Reached with "}" only after a comma was taken, as in {"a":1,}.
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
  // After next_key has reported the end this branch is taken; the errors below serve callers that
  // stop asking for keys earlier.
  if (*next == '}') {
    consume();
    return ok_status();
  }
  if (*next == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

Result<bool> Reader::next_element(bool& first) {
  std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a list");
  // The bracket is left for end_array. As with keys, `first` decides whether a comma is required:
  // "[1 2]" fails at the 2, and "[,1]" is passed on here and fails in read_value.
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

Status Reader::end_array() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a list");
  if (*next == ']') {
    consume();
    return ok_status();
  }
  if (*next == ',') {
    // The comma is taken to look behind it, which tells "[1,]" from a list that has more elements
    // than the caller wanted.
    consume();
    const std::optional<char> after = peek();
    if (after && *after == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

Result<std::uint16_t> Reader::read_hex4() {
  if (index_ + 4 > text_.size()) {
    // Moves to the end so that the error points there and not at the start of the cut-off escape.
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_]);
    // Moves on before the digit is judged, so the error column includes the bad digit. For "00e9"
    // the value grows 0, 0, 14, 233.
    ++index_;
    if (digit < 0) return error("invalid escape");
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  return value;
}

Status Reader::read_escape(std::string& out) {
  // The backslash has already been taken by read_string; the decoded character is appended to
  // `out`.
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
  if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone leading surrogate in hex escape");
  // Outside the surrogate range one unit is a whole code point and needs no partner.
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

Result<std::string> Reader::read_string() {
  // Takes the opening quote, so the index must stand on it. Plain bytes are copied in runs, from
  // run_start up to the next quote, backslash or control byte.
  consume();
  std::string out;
  std::size_t run_start = index_;
  for (;;) {
    while (index_ < text_.size() && !ends_string_run(text_[index_])) ++index_;
    if (index_ == text_.size()) return error("EOF while parsing a string");
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      // Checked once on the finished string, which covers the raw bytes copied from the text.
      if (!text::is_valid_utf8(out)) return error("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(run_start, index_ - run_start));
      ++index_;
      QUARN_CHECK(read_escape(out));
      // A new run starts behind the escape; otherwise its raw text would be copied along with the
      // decoded character.
      run_start = index_;
      continue;
    }
    ++index_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

Status Reader::read_literal(std::string_view word) {
  // The caller has already matched the first letter. What follows the word is not looked at: in
  // "nullx" the x is left for the next read or for finish to refuse.
  consume();
  for (const char expected : word.substr(1)) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[index_++] != expected) return error("expected ident");
  }
  return ok_status();
}

// Walks the number grammar first and converts only when asked. Without conversion the range is not
// checked, so skip_value accepts "1e999" while read_value refuses it. The index must stand on "-"
// or a digit.
Result<Number> Reader::scan_number(bool convert) {
  const std::size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) ++index_;
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  const char lead = text_[index_++];
  if (!is_digit(lead)) return error("invalid number");
  if (lead == '0') {
    // JSON allows no digit after a leading zero, so "01" is an error while "0" and "0.5" go on.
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
    // At least one digit must follow the point, so "1." fails.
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
  // Integers stay exact where 64 bits can hold them; the rest fall through to double.
  // 18446744073709551615 is kept as unsigned, and one more becomes a float.
  if (!is_float) {
    const std::string_view digits = number.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto [end, parsed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (parsed == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) return Number::of_unsigned(magnitude);
      constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
      // The magnitude 2^63 has no positive int64 counterpart, so it cannot be made by negation and
      // is given directly.
      if (magnitude == kMostNegative) {
        return Number::of_signed(std::numeric_limits<std::int64_t>::min());
      }
      // "-0" is left out on purpose of the integer path: as a float it keeps its sign.
      if (magnitude != 0 && magnitude < kMostNegative) {
        return Number::of_signed(-static_cast<std::int64_t>(magnitude));
      }
    }
  }
  double value = 0.0;
  const auto [end, parsed] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports too large and too small alike and leaves the value untouched. Overflow is
  // an error, while "-1e-400" becomes -0.0.
  if (parsed == std::errc::result_out_of_range) {
    if (overflows(number)) return error("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (parsed != std::errc() || end != number.data() + number.size()) {
    return error("invalid number");
  }
  return Number::of_float(value);
}

Result<Number> Reader::read_number() { return scan_number(true); }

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
        // Refused before the value is read, so a repeated key can neither replace the first one
        // nor be dropped silently. skip_value makes no such check.
        if (object.contains(*key)) return error(fmt::format("duplicate field `{}`", *key));
        QUARN_CHECK(object_colon());
        QUARN_TRY(Json member, read_value());
        object.emplace(std::move(*key), std::move(member));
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

// Moves past one value without building it, under the same grammar, depth limit and string checks
// as read_value.
Status Reader::skip_value() {
  const std::optional<char> next = peek();
  if (!next) return peek_error("EOF while parsing a value");
  switch (*next) {
    case 'n': return read_literal("null");
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case '"': {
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

// Reads the value that stands at the index in order to describe it, so the caller must have peeked
// first to get past whitespace. If that value is itself malformed, its syntax error is returned in
// place of the type error.
OptimizerError Reader::invalid_type(std::string_view expected) {
  std::string found;
  // At the end of the text the zero byte leads to "expected value" in the default branch.
  const char next = index_ < text_.size() ? text_[index_] : '\0';
  switch (next) {
    case 'n': {
      const Status read = read_literal("null");
      if (!read) return read.error();
      found = kDescribedNull;
      break;
    }
    case 't':
    case 'f': {
      const bool value = next == 't';
      const Status read = read_literal(value ? "true" : "false");
      if (!read) return read.error();
      found = describe_boolean(value);
      break;
    }
    case '"': {
      Result<std::string> read = read_string();
      if (!read) return std::move(read).error();
      found = describe_string(*read);
      break;
    }
    // Containers are named without being read, so the position stays at the opening bracket.
    case '[': found = kDescribedSequence; break;
    case '{': found = kDescribedMap; break;
    default: {
      if (next != '-' && !is_digit(next)) return peek_error("expected value");
      Result<Number> read = read_number();
      if (!read) return std::move(read).error();
      found = read->describe();
    }
  }
  return error(invalid_type_message(found, expected));
}

Status Reader::finish() {
  // peek passes over trailing whitespace, so anything still there is a second value or stray text.
  if (peek()) return peek_error("trailing characters");
  return ok_status();
}

Result<Json> parse_json(std::string_view text) {
  Reader reader(text);
  QUARN_TRY(Json value, reader.read_value());
  // Without this step "1 2" would be accepted as 1.
  QUARN_CHECK(reader.finish());
  return value;
}

}  // namespace quarn_optimizer_platform::json_reader
