/*
 * Turns a tresslin run manifest, a JSON document holding a trace tree, into one read model with a
 * summary, flat trace rows, optimizer triples and evidence references. Reading a manifest only
 * parses it; the shape test runs when the read model is built, so a value from any source can be
 * handed in. The tree is walked recursively into rows, the rows are sorted by address, and a
 * single pass over them fills the three lists. Malformed nodes end the build with a configuration
 * error rather than being skipped. No state is kept between calls.
 */
#include "platform/tresslin.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::tresslin {
namespace {

// Trace trees handed in as values rather than read from a file are not
// bounded by the reader's nesting limit; the walk refuses deeper ones
// instead of exhausting the stack.
constexpr std::uint64_t kMaxTraceDepth = 512;

// The pointer refers into `value` and lives no longer than it does. A key present with a JSON null
// gives a non-null pointer, so callers that care must test for null themselves.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(name));
  return found == value.end() ? nullptr : &*found;
}

// Anything but a non-negative integer (absent, negative, fractional, text) becomes "0". The
// unsigned case is tested first so that values above the signed 64-bit maximum print unchanged.
std::string counter_text(const Json* value) {
  if (value == nullptr) return "0";
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return std::to_string(value->get<std::int64_t>());
  }
  return "0";
}

// An absent key and an explicit null come out the same, as null.
Json copy_or_null(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr ? *found : Json();
}

}  // namespace

Result<Json> read_tresslin_manifest(const std::filesystem::path& path) {
  QUARN_TRY(std::string content, files::real_file_system().read(path));
  // Checked before parsing so that bad bytes are reported as an I/O error carrying the path.
  if (!text::is_valid_utf8(content)) {
    return OptimizerError::io(files::path_text(path),
                              error::IoSource::other("stream did not contain valid UTF-8"));
  }
  return json_reader::parse_json(content);
}

std::optional<std::string> string_field(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  const std::string& value = found->get_ref<const std::string&>();
  // Trimming only decides blankness: " a " is returned with its spaces, while "  " counts as
  // absent.
  if (text::trim_whitespace(value).empty()) return std::nullopt;
  return value;
}

// Both names must be non-blank strings, but either one of `stop_reason` and `spec_hash` is enough.
// Nodes inside the trace are not looked at here; `collect_trace_rows` checks them.
bool looks_like_tresslin_manifest(const Json& value) {
  if (!value.is_object()) return false;
  const Json* trace = member(value, "trace");
  if (trace == nullptr || !trace->is_object()) return false;
  const Json* events = member(value, "events");
  if (events == nullptr || !events->is_array()) return false;
  if (!string_field(value, "run_id") || !string_field(value, "workflow_name")) return false;
  return string_field(value, "stop_reason").has_value() || string_field(value, "spec_hash").has_value();
}

std::optional<std::string> addr_value_as_string(const Json& addr) {
  if (addr.is_string()) {
    const std::string_view trimmed = text::trim_whitespace(addr.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (!addr.is_object()) return std::nullopt;
  const Json* run_id = member(addr, "run_id");
  const std::string run = run_id != nullptr && run_id->is_string() ? run_id->get<std::string>() : "";
  std::string path;
  if (const Json* node_path = member(addr, "node_path")) {
    if (node_path->is_string()) {
      path = node_path->get<std::string>();
    } else if (node_path->is_array()) {
      for (const Json& part : *node_path) {
        // Parts that are not strings drop out without leaving a separator: ["a", 3, "b"] becomes
        // "a/b".
        if (!part.is_string()) continue;
        if (!path.empty()) path.push_back('/');
        path += part.get<std::string>();
      }
    } else {
      path = json::write_compact(*node_path);
    }
  }
  return fmt::format("{}:{}@{}.{}", run, path, counter_text(member(addr, "iteration")),
                     counter_text(member(addr, "local_seq")));
}

// Appends the node, then its subtree, depth first. On failure the rows appended before the bad
// node stay in `rows`, so the caller should discard them.
Status collect_trace_rows(const Json& node, std::uint64_t depth, std::vector<TraceRow>& rows) {
  if (!node.is_object()) return OptimizerError::config("tresslin trace node must be a JSON object");
  // The root is depth 0, so a node at depth 512 is still accepted and one at 513 is refused.
  if (depth > kMaxTraceDepth) {
    return OptimizerError::config(fmt::format("tresslin trace is deeper than {} levels", kMaxTraceDepth));
  }
  const Json* addr = member(node, "addr");
  if (addr == nullptr) return OptimizerError::config("tresslin trace node missing field addr");
  const auto address = addr_value_as_string(*addr);
  if (!address) {
    return OptimizerError::config("tresslin trace node field addr must be a non-empty string or Addr object");
  }
  const auto label = string_field(node, "label");
  if (!label) return OptimizerError::config("tresslin trace node missing string field label");
  const Json* children_member = member(node, "children");
  // A `children` value that is missing or not an array makes the node a leaf.
  const Json children = children_member != nullptr && children_member->is_array() ? *children_member : Json::array();
  const Json* score = member(node, "score");
  const Json* artifacts = member(node, "artifacts");
  TraceRow row;
  row.has_children = !children.empty();
  // An explicit null score counts as unscored; a score of 0 counts as scored.
  row.has_score = score != nullptr && !score->is_null();
  row.row = Json{{"addr", *address},
                 {"artifacts", artifacts != nullptr ? *artifacts : Json::array()},
                 {"child_count", children.size()},
                 {"depth", depth},
                 {"inputs", copy_or_null(node, "inputs")},
                 {"is_leaf", children.empty()},
                 {"label", *label},
                 {"outputs", copy_or_null(node, "outputs")},
                 {"score", copy_or_null(node, "score")},
                 {"signal", copy_or_null(node, "signal")}};
  rows.push_back(std::move(row));
  for (const Json& child : children) QUARN_CHECK(collect_trace_rows(child, depth + 1, rows));
  return ok_status();
}

// Keeps the row's content but drops its tree position, `depth` and `child_count`.
Json optimizer_triple_row(const Json& row) {
  Json triple = Json::object();
  for (const char* key : {"addr", "artifacts", "inputs", "is_leaf", "label", "outputs", "score", "signal"}) {
    triple[key] = copy_or_null(row, key);
  }
  return triple;
}

Result<Json> tresslin_workspace_read_model(const Json& manifest) {
  if (!looks_like_tresslin_manifest(manifest)) {
    return OptimizerError::config(
        "tresslin manifest adapter received a value that does not match the RunManifest shape");
  }
  std::vector<TraceRow> rows;
  // The shape test above guarantees that "trace" exists, which indexing a const object requires.
  QUARN_CHECK(collect_trace_rows(manifest["trace"], 0, rows));
  std::stable_sort(rows.begin(), rows.end(), [](const TraceRow& left, const TraceRow& right) {
    return left.row["addr"].get_ref<const std::string&>() < right.row["addr"].get_ref<const std::string&>();
  });
  Json trace_rows = Json::array();
  Json triples = Json::array();
  Json refs = Json::array();
  std::size_t scored = 0;
  for (const TraceRow& row : rows) {
    trace_rows.push_back(row.row);
    // Leaves are kept with or without a score, interior nodes only with one. An unscored root over
    // two leaves, one of them scored, gives three trace rows, two triples and a scored count of 1.
    if (!(row.has_children && !row.has_score)) {
      triples.push_back(optimizer_triple_row(row.row));
      if (row.has_score) ++scored;
    }
    // Each row yields one address reference plus one for each artifact, so a node with two
    // artifacts adds three.
    refs.push_back(Json{{"addr", row.row["addr"]}, {"kind", "tresslin_process_addr"}, {"label", row.row["label"]}});
    // A node's own `artifacts` value is copied whatever its kind, so it may not be an array.
    if (row.row["artifacts"].is_array()) {
      for (const Json& artifact : row.row["artifacts"]) {
        refs.push_back(Json{{"addr", row.row["addr"]},
                            {"artifact", artifact},
                            {"kind", "tresslin_artifact"},
                            {"label", row.row["label"]}});
      }
    }
  }
  const Json* recorded = member(manifest, "recorded");
  const auto text_or_empty = [&manifest](const char* key) { return string_field(manifest, key).value_or(""); };
  const Json summary{
      {"budgets", copy_or_null(manifest, "budgets")},
      {"contract_notes", Json::array({"Read stop_reason and typed fields; never parse failure strings.",
                                      "Use Addr for alignment and sorting.",
                                      "Grade outcomes only. This adapter never invents quality scores."})},
      {"counts", Json{{"events", manifest["events"].size()},
                      {"evidence_refs", refs.size()},
                      {"optimizer_triples", triples.size()},
                      {"recorded", recorded != nullptr && recorded->is_array() ? recorded->size() : 0},
                      {"scored_nodes", scored},
                      {"trace_rows", trace_rows.size()}}},
      {"goals", copy_or_null(manifest, "goals")},
      {"identity", Json{{"run_id", text_or_empty("run_id")},
                        {"spec_hash", text_or_empty("spec_hash")},
                        {"workflow_name", text_or_empty("workflow_name")}}},
      {"invariants", copy_or_null(manifest, "invariants")},
      {"manifest_hash", cache::stable_json_hash(manifest)},
      {"schema_version", "quarn_radizarari.tresslin_manifest_summary.v1"},
      {"typed_outcome", Json{{"status", text_or_empty("status")}, {"stop_reason", text_or_empty("stop_reason")}}},
  };
  // Sizes are taken before the arrays are moved into the result; `triple_count`, for one, is
  // placed after the move of `triples` and would otherwise read an emptied value.
  const std::size_t row_count = trace_rows.size();
  const std::size_t triple_count = triples.size();
  const std::size_t ref_count = refs.size();
  return Json{
      {"evidence_refs", Json{{"ref_count", ref_count}, {"refs", std::move(refs)},
                             {"schema_version", "quarn_radizarari.tresslin_evidence_refs.v1"}}},
      {"optimizer_triples",
       Json{{"contract",
             "inputs -> outputs -> score per leaf, plus scored interior nodes; scores are copied only from the "
             "tresslin manifest"},
            {"rows", std::move(triples)},
            {"schema_version", "quarn_radizarari.tresslin_optimizer_triples.v1"},
            {"triple_count", triple_count}}},
      {"schema_version", "quarn_radizarari.tresslin_workspace_read_model.v1"},
      {"summary", summary},
      {"trace_rows", Json{{"row_count", row_count}, {"rows", std::move(trace_rows)},
                          {"schema_version", "quarn_radizarari.tresslin_trace_rows.v1"}}},
  };
}

}  // namespace quarn_optimizer_platform::tresslin
