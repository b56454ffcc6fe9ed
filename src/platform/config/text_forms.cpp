#include "platform/config.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace quarn_optimizer_platform::config {

std::string trimmed_lowercase(std::string_view text) {
  return text::ascii_lowercase(text::trim_whitespace(text));
}

std::string normalize_enum_value(std::string_view text) {
  std::string out = trimmed_lowercase(text);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace quarn_optimizer_platform::config
