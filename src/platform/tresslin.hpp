#pragma once

// The run manifest of the trace-annotation command: reading it, telling it
// apart from other values, flattening its trace tree, and the read model the
// proposer sees.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::tresslin {

struct TraceRow {
  Json row;
  bool has_children = false;
  bool has_score = false;
};

Result<Json> read_tresslin_manifest(const std::filesystem::path& path);
bool looks_like_tresslin_manifest(const Json& value);
// The whole string when it is not blank.
std::optional<std::string> string_field(const Json& object, std::string_view key);
std::optional<std::string> addr_value_as_string(const Json& addr);
Status collect_trace_rows(const Json& node, std::uint64_t depth, std::vector<TraceRow>& rows);

Json optimizer_triple_row(const Json& row);
Result<Json> tresslin_workspace_read_model(const Json& manifest);

}  // namespace quarn_optimizer_platform::tresslin
