#pragma once

// Small read-only summaries of a finished run: the rule that ended its loop,
// the compact reference its terminal cursor keeps, and the receipts of the
// trace-annotation workflow read back from the run directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "gepa/engine/generation_stop.hpp"
#include "gepa/engine/records.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/config/gepa.hpp"
#include "platform/usage.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::config::GepaConfig;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

inline constexpr std::string_view kTerminalSummaryRefSchema = "quarn_gepa.terminal_summary_ref.v1";
inline constexpr std::string_view kTresslinReceiptsFileName = "tresslin_workflow_receipts.jsonl";

// Non-empty, and every entry's cost present, finite and not negative.
bool usage_ledger_priced(const std::vector<UsageLedgerRecord>& ledger);

// The final facts of a run that the stop label reads. `no_improvement_reached`
// is the loop's own verdict on the no-improvement window, taken as given.
struct StopReasonState {
  const std::vector<CandidateRecord>& candidates;
  const std::vector<UsageLedgerRecord>& usage_ledger;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  bool no_improvement_reached = false;
  // Rollouts a proposal of the last generation would have taken up to its
  // acceptance; fewer left also count as the rollout limit reached.
  std::uint64_t proposal_rollouts = 0;
};

// The `stopped_by` object of a completed run's manifest: the first of score
// threshold, no improvement, cost, rollouts, generations that matches. Only a
// label; it never stops anything.
Json stopped_by_value(const GepaConfig& gepa, const StopReasonState& state);

// The short reference of a result manifest that the run cursor keeps.
Json compact_terminal_summary(const Json& manifest);

// The receipt log of the run directory, one parsed value per readable line;
// anything unreadable is left out, never reported.
std::vector<Json> load_tresslin_workflow_receipts(
    const std::filesystem::path& run_directory,
    const quarn_optimizer_platform::files::FileSystem& files =
        quarn_optimizer_platform::files::real_file_system());

}  // namespace quarn_gepa::engine
