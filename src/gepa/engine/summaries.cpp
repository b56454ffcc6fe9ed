/*
 * Builds the JSON that tells how a run ended and reads back receipts kept in its directory. The
 * stop reason is worked out from the configured limits and the run's state, with the cost limit
 * relying on whether the whole usage ledger is priced. A manifest can be cut down to a few keys
 * for storage, and receipts are parsed one JSON value per line. Missing data is no error here:
 * absent manifest keys are left out, and an unreadable receipts file gives an empty list.
 */
#include "gepa/engine/summaries.hpp"

#include <cmath>
#include <string>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/configured_limits.hpp"

namespace quarn_gepa::engine {
namespace {

Json kind_object(std::string_view kind) {
  Json value = Json::object();
  value["kind"] = kind;
  return value;
}

std::string metric_or_default(const std::optional<std::string>& metric) {
  return metric ? *metric : std::string(kDefaultStopMetric);
}

// An absent key stays absent in the target, while a key present with a null value is copied as
// null.
void copy_if_present(const Json& from, Json& to, const char* key) {
  const auto found = from.find(key);
  if (found != from.end()) to[key] = *found;
}

}  // namespace

// One entry with a missing, negative or non-finite cost makes the whole ledger unpriced. A cost of
// zero counts as priced, but an empty ledger does not.
bool usage_ledger_priced(const std::vector<UsageLedgerRecord>& ledger) {
  if (ledger.empty()) return false;
  for (const auto& entry : ledger) {
    if (!entry.cost_usd || !std::isfinite(*entry.cost_usd) || *entry.cost_usd < 0.0) return false;
  }
  return true;
}

// The order of the checks is their precedence: a run that met its score threshold and also stopped
// improving reports "score_threshold". "max_generations" is what remains when no other reason
// applies, and is not itself tested.
Json stopped_by_value(const GepaConfig& gepa, const StopReasonState& state) {
  if (gepa.score_threshold_value) {
    const std::string metric = metric_or_default(gepa.score_threshold_metric);
    const double threshold = *gepa.score_threshold_value;
    // Any candidate that reaches the threshold is enough, not just the best one.
    for (const auto& candidate : state.candidates) {
      const auto score = candidate_metric_score(candidate, metric);
      // A NaN compares false either way and so never matches.
      if (score && *score >= threshold) {
        Json value = kind_object("score_threshold");
        value["metric"] = metric;
        value["value"] = quarn_optimizer_platform::json::finite_or_null(threshold);
        return value;
      }
    }
  }
  if (state.no_improvement_reached) {
    Json value = kind_object("no_improvement");
    value["metric"] = metric_or_default(gepa.no_improvement_metric);
    value["generations"] = gepa.no_improvement_generations ? Json(*gepa.no_improvement_generations)
                                                           : Json(nullptr);
    return value;
  }
  // A limit of zero or less turns off both cost reasons.
  if (gepa.max_cost_usd > 0.0) {
    const bool priced = usage_ledger_priced(state.usage_ledger);
    // When the limit is reached but the ledger is unpriced or empty, the total can't be vouched
    // for, so the reason is "unknown_cost" instead.
    if (state.cost_usd >= gepa.max_cost_usd) {
      if (priced) {
        Json value = kind_object("max_cost_usd");
        value["value"] = quarn_optimizer_platform::json::finite_or_null(gepa.max_cost_usd);
        return value;
      }
      Json value = kind_object("unknown_cost");
      value["value"] = nullptr;
      return value;
    }
    // Below the limit, an empty ledger is not a reason to stop; only entries without a usable
    // price are.
    if (!state.usage_ledger.empty() && !priced) {
      Json value = kind_object("unknown_cost");
      value["value"] = nullptr;
      return value;
    }
  }
  const std::uint64_t rollout_limit =
      quarn_optimizer_platform::configured_limits::train_loop_rollout_limit(gepa);
  // Also stops when the rollouts left can't cover the next proposal: with a limit of 100, 95 used
  // and 10 needed, 5 < 10. The first test must come first, as it keeps the subtraction from
  // wrapping below zero.
  if (state.rollout_count >= rollout_limit ||
      rollout_limit - state.rollout_count < state.proposal_rollouts) {
    // Named by the total limit even when the train limit was the one reached.
    Json value = kind_object("max_rollouts");
    value["n"] = gepa.max_total_rollouts;
    return value;
  }
  Json value = kind_object("max_generations");
  value["n"] = gepa.max_generations;
  return value;
}

// A manifest that isn't an object still gives a valid summary holding just the schema version and
// the compacted flag. Of the best candidate only its id is kept, lifted to the top level.
Json compact_terminal_summary(const Json& manifest) {
  Json summary = Json::object();
  summary["schema_version"] = kTerminalSummaryRefSchema;
  summary["storage_compacted"] = true;
  if (!manifest.is_object()) return summary;
  copy_if_present(manifest, summary, "manifest_path");
  copy_if_present(manifest, summary, "workspace_db_path");
  const auto best = manifest.find("best_candidate");
  if (best != manifest.end() && best->is_object()) {
    const auto id = best->find("candidate_id");
    if (id != best->end()) summary["best_candidate_id"] = *id;
  }
  copy_if_present(manifest, summary, "cost_usd");
  copy_if_present(manifest, summary, "stopped_by");
  return summary;
}

// Reads as much as it can: a line that doesn't parse is skipped and the others keep their order,
// but invalid UTF-8 anywhere drops the whole file.
std::vector<Json> load_tresslin_workflow_receipts(
    const std::filesystem::path& run_directory,
    const quarn_optimizer_platform::files::FileSystem& files) {
  std::vector<Json> receipts;
  auto text = files.read(run_directory / std::string(kTresslinReceiptsFileName));
  if (!text.ok()) return receipts;
  const std::string& content = text.value();
  if (!quarn_optimizer_platform::text::is_valid_utf8(content)) return receipts;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a newline `end` is npos and the rest of the text is taken, so a last line with no
    // line break is still read.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = quarn_optimizer_platform::text::trim_whitespace(line);
    if (line.empty()) continue;
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(line);
    if (parsed.ok()) receipts.push_back(std::move(parsed).value());
  }
  return receipts;
}

}  // namespace quarn_gepa::engine
