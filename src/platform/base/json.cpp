/*
 * Writes JSON values as compact or two-space indented text and compares two values for equality.
 * The writers for whole values share one recursive routine that appends to the caller's string,
 * handing strings to the quoting code and numbers to the digit code; an indent of zero selects the
 * compact form. Floats go through their shortest round-trip digits, and non-finite ones come out
 * as null. A second group of writers puts member texts that are already serialised into an object,
 * which spares building and walking those members again. Nothing is kept between calls.
 */
#include "platform/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::json {
namespace {

// The longest 64-bit integers take 20 characters, sign included, so the buffer cannot run out.
// `to_chars` writes no terminator; the length comes from the end pointer it returns.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// Signed and unsigned integers are read through their own types, so a value above the signed
// 64-bit maximum keeps its digits. Whatever else arrives is treated as a float, so callers must
// pass numbers.
void write_number(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      append_integer(out, value.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get_ref<const Json::number_integer_t&>());
      return;
    default:
      out += format_float(value.get<double>());
      return;
  }
}

// `depth` is the level of the line the value starts on; that line itself is not indented here.
// With indent 2 and depth 1, members start after 4 spaces and the closing bracket after 2.
void write_value(std::string& out, const Json& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level * indent), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      write_number(out, value);
      return;
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    // JSON has no form for raw bytes, so their content is not kept in the text.
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Without this case the indented form would put a line break between the two brackets.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, element, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // The map itself: the iteration proxy of `items()` costs a copy of
      // every key on this, the hashing path.
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        append_quoted(out, key);
        out += indent ? ": " : ":";
        write_value(out, member, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

namespace {

// The shortest round-trip digits of a finite, non-zero float and the decimal
// exponent of its first digit.
struct FloatDigits {
  bool negative = false;
  // Without the decimal point: 12.5 is "125" with exponent 1, and 0.00123 is "123" with exponent
  // -3.
  std::string digits;
  int exponent = 0;
};

// Called without a precision, `to_chars` gives the shortest text that reads back as the same
// double: -12.5 becomes "-1.25e+01", which is split into the sign, "125" and 1. Infinities and NaN
// have no exponent part to split, so callers sort them out first.
FloatDigits float_digits(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  FloatDigits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  const std::string_view exponent_text = text.substr(e_pos + 1);
  // `from_chars` accepts a leading minus but no plus, so a plus is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), out.exponent);
  return out;
}

// Digits written positionally: "0.00123", "12.5", "1500.0".
void append_positional(std::string& out, const std::string& digits, int exponent) {
  // The first digit stands at place -exponent after the point: "123" with exponent -3 needs two
  // zeros, giving 0.00123.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Digits that belong before the point: 2 for "125" with exponent 1, giving 12.5. For "15" with
  // exponent 3 it is 4, so two zeros are filled in, giving 1500.0.
  const std::size_t integral = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() > integral) {
    out += digits.substr(0, integral);
    out.push_back('.');
    out += digits.substr(integral);
  } else {
    out += digits;
    out.append(integral - digits.size(), '0');
    out += ".0";
  }
}

}  // namespace

// Whole numbers keep a ".0", so they still read as floats. Exponents from -5 to 15 are written
// positionally and others in exponent form: 0.00001 stays as it is, while 1e16 becomes "1e+16" and
// 0.00000015 becomes "1.5e-7".
std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  // Negative zero compares equal to zero, so only its sign bit tells the two apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const FloatDigits parts = float_digits(value);
  const std::string& digits = parts.digits;
  const int exponent = parts.exponent;
  std::string out = parts.negative ? "-" : "";
  if (exponent >= -5 && exponent <= 15) {
    append_positional(out, digits, exponent);
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

// Never uses an exponent, so very large or small values get long: 1e300 is written with 301 digits
// before the ".0". NaN and infinities are named here, so the result is not always valid JSON.
std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const FloatDigits parts = float_digits(value);
  std::string out = parts.negative ? "-" : "";
  append_positional(out, parts.digits, parts.exponent);
  return out;
}

// Returns the index of the first byte at or after `from` that cannot be copied as it stands, or
// the text's size when there is none.
std::size_t plain_text_end(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* data = text.data();
  std::size_t index = from;
  // Eight bytes at a time: a word holds no byte to stop at when no byte is
  // below 0x20, none is '"' or '\\', and none has its high bit set.
  while (index + 8 <= text.size()) {
    std::uint64_t word;
    // Copying through `memcpy` allows a read from any alignment. Byte order does not matter, as
    // the mask only answers whether some byte stops the run.
    std::memcpy(&word, data + index, 8);
    // A byte below 0x20 wraps and sets its high bit: 0x1F becomes 0xFF, while 'A' (0x41) becomes
    // 0x21.
    const std::uint64_t below_space = word - kOnes * 0x20;
    // The XOR turns a matching byte into 0, and subtracting 1 from that gives 0xFF. Any other
    // ASCII byte becomes 1 to 0x7F and stays below 0x80 after the subtraction.
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    const std::uint64_t stops = (below_space | (quote - kOnes) | (backslash - kOnes) | word) &
                                kHighs;
    // The subtractions borrow across bytes only after a byte that already
    // stops the run, so a zero mask is exact; a non-zero one is located below.
    if (stops != 0) break;
    index += 8;
  }
  // Finds the exact byte inside a word that stopped the loop above, and checks the last bytes when
  // fewer than eight remain.
  while (index < text.size()) {
    const auto c = static_cast<unsigned char>(data[index]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++index;
  }
  return index;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// `raw` must not point into `out`, because growing `out` may move its buffer.
void append_quoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t first_stop = plain_text_end(raw, 0);
  if (first_stop == raw.size()) {
    // Most texts need no escape: they go in with their quotes in one step.
    const std::size_t at = out.size();
    out.resize(at + raw.size() + 2);
    char* to = out.data() + at;
    to[0] = '"';
    // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
    if (!raw.empty()) std::memcpy(to + 1, raw.data(), raw.size());
    to[raw.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t index = 0;
  while (index < raw.size()) {
    // Plain ASCII is copied a run at a time; only the bytes that end a run
    // are looked at one by one.
    const std::size_t end = index == 0 ? first_stop : plain_text_end(raw, index);
    out.append(raw.data() + index, end - index);
    index = end;
    if (index == raw.size()) break;
    const auto c = static_cast<unsigned char>(raw[index]);
    if (c >= 0x80) {
      // A well-formed sequence is copied as it is; an ill-formed one becomes
      // U+FFFD, exactly as text::to_valid_utf8 repairs it.
      const std::size_t start = index;
      // The call moves `index` past the bytes it consumed, which the loop needs to advance. A
      // genuine U+FFFD in the input also takes this branch and comes out as the same three bytes.
      if (text::decode_utf8(raw, index) == text::kReplacementCharacter) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(raw.data() + start, index - start);
      }
      continue;
    }
    ++index;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string write_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

void append_compact(std::string& out, const Json& value) { write_value(out, value, 0, 0); }

// Members go out in the order of the vector, and a key given twice is written twice.
std::string write_compact_ordered(const std::vector<std::pair<std::string_view, Json>>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    append_quoted(out, key);
    out += ':';
    write_value(out, value, 0, 0);
  }
  out += '}';
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

// For a value placed inside a text already indented to `depth`; the caller has written whatever
// stands before it on its first line.
void append_pretty(std::string& out, const Json& value, int depth) {
  write_value(out, value, 2, depth);
}

// Shifts a text written at depth 0 by padding after each line break. This cannot alter a string
// value, since line breaks inside JSON strings are escaped. At depth 1, a line indented by 2
// spaces ends up at 4.
void append_pretty_at_depth(std::string& out, std::string_view pretty, int depth) {
  if (depth <= 0) {
    out.append(pretty);
    return;
  }
  const auto pad = static_cast<std::size_t>(2 * depth);
  // Counting the breaks first gives the exact final size, so the string grows at most once.
  std::size_t breaks = 0;
  for (const char c : pretty) breaks += c == '\n' ? 1 : 0;
  out.reserve(out.size() + pretty.size() + breaks * pad);
  std::size_t from = 0;
  for (std::size_t at = pretty.find('\n'); at != std::string_view::npos;
       at = pretty.find('\n', from)) {
    out.append(pretty.substr(from, at + 1 - from));
    out.append(pad, ' ');
    from = at + 1;
  }
  out.append(pretty.substr(from));
}

namespace {

// Given texts replace the values of keys the object already has; a given key that is not in the
// object is ignored. A value that is empty or no object is written plainly, without any given
// text. The texts are inserted unchecked, so each must be valid JSON.
std::string write_object_with(const Json& object, std::initializer_list<GivenMemberText> members,
                              int indent, bool given_nested = false) {
  std::string out;
  if (!object.is_object() || object.empty()) {
    write_value(out, object, indent, 0);
    return out;
  }
  std::size_t given_size = 0;
  for (const auto& member : members) given_size += member.text.size();
  // Only an estimate of the final size; a low one costs a reallocation, not correctness.
  out.reserve(given_size + given_size / 8 + 256);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(indent), ' ');
    }
    append_quoted(out, key);
    out += indent ? ": " : ":";
    const GivenMemberText* given = nullptr;
    // The search runs to the end, so the last of several entries for the same key wins.
    for (const auto& candidate : members) {
      if (candidate.key == key) given = &candidate;
    }
    if (given == nullptr) {
      write_value(out, member, indent, 1);
    } else if (indent && !given_nested) {
      // The given text was written as if it stood alone, so its later lines move in by one level.
      append_pretty_at_depth(out, given->text, 1);
    } else {
      out.append(given->text);
    }
  }
  if (indent) out.push_back('\n');
  out.push_back('}');
  return out;
}

}  // namespace

std::string write_compact_with(const Json& object, std::initializer_list<GivenMemberText> members) {
  return write_object_with(object, members, 0);
}

std::string write_pretty_with(const Json& object, std::initializer_list<GivenMemberText> members) {
  return write_object_with(object, members, 2);
}

// Here the given texts must already be laid out for depth 1, as `append_pretty` does with that
// depth; they are copied without shifting.
std::string write_pretty_with_nested(const Json& object,
                                     std::initializer_list<GivenMemberText> members) {
  return write_object_with(object, members, 2, true);
}

Json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// An absent number and a non-finite one both become null and cannot be told apart afterwards.
Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Integers are equal by value whether stored signed or unsigned, but an integer never equals a
// float: 1 and 1.0 differ. NaN equals NaN here, so a value holding one still matches its own copy.
bool same_value(const Json& left, const Json& right) {
  if (left.is_number_integer() && right.is_number_integer()) {
    const bool left_negative = left.is_number_integer() && !left.is_number_unsigned() &&
                               left.get<std::int64_t>() < 0;
    const bool right_negative = right.is_number_integer() && !right.is_number_unsigned() &&
                                right.get<std::int64_t>() < 0;
    // Signs are compared before the unsigned read below, where -1 would turn into
    // 18446744073709551615 and match that number.
    if (left_negative != right_negative) return false;
    if (left_negative) return left.get<std::int64_t>() == right.get<std::int64_t>();
    return left.get<std::uint64_t>() == right.get<std::uint64_t>();
  }
  if (left.type() != right.type()) return false;
  switch (left.type()) {
    case Json::value_t::number_float: {
      const double a = left.get<double>();
      const double b = right.get<double>();
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Json::value_t::array: {
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!same_value(left[i], right[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (left.size() != right.size()) return false;
      // Both objects are walked in step, which relies on them listing their keys in the same
      // order. The size check above keeps `right_it` from passing the end.
      auto right_it = right.begin();
      for (auto left_it = left.begin(); left_it != left.end(); ++left_it, ++right_it) {
        if (left_it.key() != right_it.key()) return false;
        if (!same_value(left_it.value(), right_it.value())) return false;
      }
      return true;
    }
    default:
      return left == right;
  }
}

}  // namespace quarn_optimizer_platform::json
