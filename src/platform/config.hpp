#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/gepa.hpp"
#include "platform/config/proposer.hpp"
#include "platform/config/run_config.hpp"

namespace quarn_optimizer_platform::config {

// The comparison form of an enumerated text setting: Unicode white space
// trimmed at both ends, ASCII letters lower-cased (every other character kept
// as it is), every "-" replaced by "_". Stored settings keep the text as
// written; checks and the engine compare this form with the accepted names.
std::string normalize_enum_value(std::string_view text);

// The same without replacing "-", for the settings compared in that form.
std::string trimmed_lowercase(std::string_view text);

// Texts shown in check messages, each as a quoted literal: a list in square
// brackets (["a", "b"]) and a set in curly braces ({"a", "b"}), items
// separated by a comma and a blank.
std::string quoted_list(const std::vector<std::string>& items);
std::string quoted_set(const std::set<std::string>& items);

}  // namespace quarn_optimizer_platform::config
