#include "platform/cache/equivalence.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/base/digest.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

void append_u64(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, sizeof bytes);
}

// A tagged, length-prefixed byte form: no two different values (under
// `same_value`) share it.
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.push_back('n'); return;
    case Json::value_t::boolean: out.push_back(value.get<bool>() ? 't' : 'f'); return;
    case Json::value_t::number_unsigned:
      out.push_back('u');
      append_u64(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      out.push_back(number < 0 ? 'i' : 'u');
      append_u64(out, static_cast<std::uint64_t>(number));
      return;
    }
    case Json::value_t::number_float: {
      double number = value.get<double>();
      if (number == 0.0) number = 0.0;
      if (std::isnan(number)) number = std::numeric_limits<double>::quiet_NaN();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      out.push_back('d');
      append_u64(out, bits);
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      out.push_back('s');
      append_u64(out, text.size());
      out += text;
      return;
    }
    case Json::value_t::array:
      out.push_back('[');
      append_u64(out, value.size());
      for (const auto& element : value) append_value(out, element);
      return;
    case Json::value_t::object:
      out.push_back('{');
      append_u64(out, value.size());
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        append_u64(out, key.size());
        out += key;
        append_value(out, member);
      }
      return;
    case Json::value_t::binary:
    case Json::value_t::discarded: out.push_back('x'); return;
  }
}

}  // namespace

std::int64_t equality_hash(const Json& value) {
  std::string bytes;
  bytes.reserve(1024);
  append_value(bytes, value);
  const std::string hex = digest::sha256_hex(bytes);
  return static_cast<std::int64_t>(std::stoull(hex.substr(0, 16), nullptr, 16));
}

}  // namespace quarn_optimizer_platform::cache
