#pragma once

// The end of a GEPA run: the completed run's files, result and manifest; the
// failed, cancelled and aborted runs' failure manifest and open-work sweep;
// the terminal storage snapshot; the candidate identities and the selection
// authority of a finished run; and the frontier snapshot the engine emits at
// its frontier changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/events.hpp"
#include "platform/usage.hpp"

namespace quarn_gepa {

// ---- Completed run ----

// The handler of the cursor phase "finalizing": settles the final candidate,
// refuses to complete one without a held-out reward (the run then ends
// "failed"), writes every run file, the registry line and the manifest, and
// stores the cursor in phase "completed". Until that last checkpoint the
// stored cursor stays "finalizing", so a failed step finalizes again.
Result<GepaAdvanceOutcome> finalize_completed_gepa_run(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources);

// ---- Failed and cancelled runs ----

// Closes a run that cannot complete: identities, usage, stopper and cache
// bookkeeping, the run state moved to "failed" or "cancelled" (unless already
// terminal), the storage snapshot, "gepa.run.failed" or "gepa.run.cancelled",
// the failure manifest ("gepa_failure_manifest.v1") in "result_manifest.json"
// and the workspace, the registry line, and the cursor stored in `phase`
// with the manifest as its `error_summary`. `phase` is Failed or Cancelled
// (anything but Cancelled is treated as Failed). Repeating it is harmless.
Status terminalize_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                  GepaCursorPhase phase, std::string_view status,
                                  std::string_view message, const Json& failure);

// Closes every runtime effect of the run that is not terminal yet, settling
// its budget reservation and ending its job, as `abort_status` ("failed" or
// "cancelled") for `cause`: the work planned for a run that ends before
// that work runs.
Status close_open_runtime_effects(GepaRunContext& context, std::string_view abort_status,
                                  const OptimizerError& cause);
// The same for a run that completed: any runtime effect still open then
// (planned before a kill and never taken up again) is cancelled, its
// reservation released and its job ended.
Status settle_open_runtime_effects_of_completed_run(GepaRunContext& context);

// Ends a run whose step failed with an error it cannot survive (or that was
// cancelled): completes the pending job's effect, closes every other
// non-terminal runtime effect of the run (settling its reservation), then
// terminalizes the run "cancelled" for the cancelled error, else "failed".
// On success: terminal tick action with the run id and that status, the
// given message, finished, no run result.
Result<GepaAdvanceOutcome> terminalize_aborted_gepa_run(GepaRunContext& context,
                                                        GepaRunState& state,
                                                        const OptimizerError& error,
                                                        std::string_view message);

// ---- Terminal storage snapshot ----

inline constexpr std::string_view kStorageRegistrySummarySchema =
    "quarn.optimizer.storage_registry_summary.v1";

// Whether the storage report is synced as it is written, or left to a
// writer that syncs it later (through the file door's `sync_files`) before
// anything that must find it on disk.
enum class StorageReportSync : std::uint8_t { AsWritten, Later };

// Writes "storage_report.json" for the finished run directory, emits
// "storage.snapshot.recorded" and returns the compact storage summary that
// the registry line carries. The rollout traces' bytes are taken as given
// when measured already (nothing writes a trace once the run is finishing).
Result<Json> record_terminal_storage_snapshot(
    const ArtifactPaths& paths, std::string_view run_id,
    quarn_optimizer_platform::events::EventWriter& events,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock(),
    std::optional<std::uint64_t> rollout_trace_bytes = std::nullopt,
    StorageReportSync sync = StorageReportSync::AsWritten);

// The compact summary of a storage report: six keys copied with defaults.
Json storage_registry_summary(const Json& report);

// ---- Candidate identities and selection authority ----

namespace identities {

using quarn_optimizer_platform::artifacts::CandidateIdentitySet;
using quarn_optimizer_platform::artifacts::LedgerFigures;
using quarn_optimizer_platform::artifacts::SelectionCandidate;

// The identity set the run state keeps in its own fields, and back.
CandidateIdentitySet identity_set_of(const GepaRunState& state);
void store_identity_set(GepaRunState& state, const CandidateIdentitySet& identities);

std::vector<SelectionCandidate> selection_candidates(
    const std::vector<engine::CandidateRecord>& candidates);

LedgerFigures usage_ledger_figures(
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger);

// The sum of the ledger's costs, present only when the ledger is non-empty
// and every cost is present, finite and not negative.
std::optional<double> ledger_cost(
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger);

// The selection authority with `resolved_pipeline` added.
Json selection_authority_overlay_value(
    const std::vector<engine::CandidateRecord>& candidates, const CandidateIdentitySet& identities,
    std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger,
    std::optional<double> cost_usd, Json resolved_pipeline);

}  // namespace identities

// The overlay with the run's resolved pipeline settings.
Json selection_authority_overlay(
    const std::vector<engine::CandidateRecord>& candidates,
    const identities::CandidateIdentitySet& identity_set, std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger,
    std::optional<double> cost_usd, const GepaRunContext& context);

// Replaces the result's selection fields with those of the run.
void apply_identities_to_run_result(
    GepaRunResult& result, const std::vector<engine::CandidateRecord>& candidates,
    const identities::CandidateIdentitySet& identity_set, std::uint64_t rollout_count,
    const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger,
    std::optional<double> cost_usd, const GepaRunContext& context);

// ---- Frontier snapshot ----

// The frontier of the candidates with each member's coverage of the training
// rows, its row-by-row comparison with the best candidate, the change against
// `earlier_frontier` and the coverage of the whole frontier. A best index at
// or past the end is no best candidate. Fails only when a training row has no
// identity.
Result<Json> frontier_snapshot_value(const std::vector<engine::CandidateRecord>& candidates,
                                     const std::vector<Json>& train_rows,
                                     std::optional<std::size_t> best_index,
                                     std::optional<std::uint64_t> generation,
                                     std::string_view reason,
                                     std::optional<std::string_view> changed_candidate_id,
                                     const std::optional<std::set<std::string>>& earlier_frontier);

}  // namespace quarn_gepa
