/*
 * Reduces a JSON value to a signed 64-bit hash: a recursive walk appends a byte form to one
 * string, whose SHA-256 digest is cut to eight bytes. Containers are opened with a blank count
 * that is filled in after their members, and scalars carry a type tag. A separate recursive check
 * tells whether a value can be written as JSON text and read back unchanged.
 */
#include "platform/cache/equivalence.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

// Low byte first whatever the host's byte order: 258 becomes 02 01 and six zero bytes.
void append_u64(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, sizeof bytes);
}

}  // namespace

namespace equality_form {

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.push_back('n'); return;
    case Json::value_t::boolean: out.push_back(value.get<bool>() ? 't' : 'f'); return;
    case Json::value_t::number_unsigned:
      out.push_back('u');
      append_u64(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      // A non-negative signed number shares the unsigned tag, so 5 gives the same bytes in either
      // type. Without its own tag, -1 would look like the largest unsigned value.
      out.push_back(number < 0 ? 'i' : 'u');
      append_u64(out, static_cast<std::uint64_t>(number));
      return;
    }
    case Json::value_t::number_float: {
      double number = value.get<double>();
      // Turns -0.0, which compares equal to 0.0 but has other bits, into +0.0. The next line
      // likewise gives every NaN one bit pattern.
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
    case Json::value_t::object:
    case Json::value_t::binary:
    case Json::value_t::discarded: out.push_back('x'); return;
  }
}

// Returns an offset, not a pointer, because later appends may reallocate the string.
std::size_t open(std::string& out, char tag) {
  out.push_back(tag);
  const std::size_t at = out.size();
  append_u64(out, 0);
  return at;
}

// `at` must come from `open` on the same string; the byte order must match `append_u64`.
void close(std::string& out, std::size_t at, std::uint64_t count) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>(count >> (8 * i));
}

void append_key(std::string& out, std::string_view key) {
  append_u64(out, key.size());
  out += key;
}

// The first eight bytes of the digest, big-endian: the number its first 16
// hex digits spell.
std::int64_t hash(std::string_view form) {
  const digest::Sha256Digest digest = digest::sha256(form);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return static_cast<std::int64_t>(value);
}

}  // namespace equality_form

namespace {

// A tagged, length-prefixed byte form: no two different values (under
// `same_value`) share it.
void append_value(std::string& out, const Json& value) {
  // [1] takes 18 bytes: the tag, the count 1 in eight bytes, then 'u' and the number in eight.
  if (value.is_array()) {
    const std::size_t at = equality_form::open(out, '[');
    for (const auto& element : value) append_value(out, element);
    equality_form::close(out, at, value.size());
    return;
  }
  if (value.is_object()) {
    const std::size_t at = equality_form::open(out, '{');
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      equality_form::append_key(out, key);
      append_value(out, member);
    }
    equality_form::close(out, at, value.size());
    return;
  }
  equality_form::append_scalar(out, value);
}

}  // namespace

bool reads_back_whole(const Json& value, int depth) {
  // Also bounds the recursion.
  if (depth > 64) return false;
  // JSON has no number for NaN or infinity.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!reads_back_whole(element, depth + 1)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (!text::is_valid_utf8(key) || !reads_back_whole(member, depth + 1)) return false;
    }
    return true;
  }
  // Only binary and discarded values fail here.
  return value.is_null() || value.is_boolean() || value.is_number();
}

// Different values can collide in 64 bits, so a match alone does not prove equality.
std::int64_t equality_hash(const Json& value) {
  std::string bytes;
  bytes.reserve(1024);
  append_value(bytes, value);
  return equality_form::hash(bytes);
}

}  // namespace quarn_optimizer_platform::cache
