#pragma once

#include <string>
#include <string_view>

namespace quarn_optimizer_platform::config {

// The comparison form of an enumerated text setting: Unicode white space
// trimmed at both ends, ASCII letters lower-cased (every other character kept
// as it is), every "-" replaced by "_". Stored settings keep the text as
// written; checks and the engine compare this form with the accepted names.
std::string normalize_enum_value(std::string_view text);

// The same without replacing "-", for the settings compared in that form.
std::string trimmed_lowercase(std::string_view text);

}  // namespace quarn_optimizer_platform::config
