#include "platform/base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::json {
namespace {

void write_number(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    default:
      out += format_float(value.get<double>());
      return;
  }
}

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
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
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
      for (const auto& [key, member] : value.items()) {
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
  std::string digits;
  int exponent = 0;
};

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
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), out.exponent);
  return out;
}

// Digits written positionally: "0.00123", "12.5", "1500.0".
void append_positional(std::string& out, const std::string& digits, int exponent) {
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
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

std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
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

std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const FloatDigits parts = float_digits(value);
  std::string out = parts.negative ? "-" : "";
  append_positional(out, parts.digits, parts.exponent);
  return out;
}

void append_quoted(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = text::to_valid_utf8(raw);
  out.push_back('"');
  for (const char byte : valid) {
    const auto c = static_cast<unsigned char>(byte);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(byte);
        }
    }
  }
  out.push_back('"');
}

std::string write_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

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

Json finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json optional_number(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool same_value(const Json& left, const Json& right) {
  if (left.is_number_integer() && right.is_number_integer()) {
    const bool left_negative = left.is_number_integer() && !left.is_number_unsigned() &&
                               left.get<std::int64_t>() < 0;
    const bool right_negative = right.is_number_integer() && !right.is_number_unsigned() &&
                                right.get<std::int64_t>() < 0;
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
