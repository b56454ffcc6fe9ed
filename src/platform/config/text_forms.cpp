/*
 * Brings configuration text into a form fit for comparison and renders string collections as
 * quoted lists.
 */
#include "platform/config.hpp"

#include <algorithm>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::config {
namespace {

// Works for vectors and sets alike; an empty collection gives just the two brackets.
template <class Items>
std::string quoted_items(const Items& items, char open, char close) {
  std::string out(1, open);
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text::quoted_literal(item);
  }
  out.push_back(close);
  return out;
}

}  // namespace

std::string trimmed_lowercase(std::string_view text) {
  return text::ascii_lowercase(text::trim_whitespace(text));
}

// " Proxy-Only " becomes "proxy_only". Spaces inside the text stay, so "proxy only" does not match
// it.
std::string normalize_enum_value(std::string_view text) {
  std::string out = trimmed_lowercase(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  return quoted_items(items, '[', ']');
}

std::string quoted_set(const std::set<std::string>& items) {
  return quoted_items(items, '{', '}');
}

}  // namespace quarn_optimizer_platform::config
