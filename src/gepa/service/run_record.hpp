#pragma once

// The public Run record and what joins a run request of the service queue to
// the run's own workspace: which database a read opens, the run cursor in
// it, the public status, the event feed's path, the preparation of the run
// workspace, and the answer of a handler that returns a document or an error.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "gepa/planner/cursor.hpp"
#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config/run_config.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

using quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus;
using quarn_optimizer_platform::workspace::WorkspaceStore;

// "queued" stays, "leased" and "running" become "running", "paused" stays,
// "completed" becomes "succeeded", "cancelled" stays, anything else "failed".
std::string_view project_request_status(std::string_view status);
// "succeeded", "failed" or "cancelled".
bool is_terminal_public_status(std::string_view public_status);
// A failed request's error as its Run record's outcome names it:
// {"error": {"kind", "message"}, "result": "failed"}, the kind read from the
// error, else from the engine's summary of the failure when one is given.
Json failure_outcome_of_error(const Json& error, const Json& engine_summary = Json());

// The run's own workspace database: the request's recorded path, else
// "workspace.sqlite" in its run directory.
std::filesystem::path run_workspace_path(const WorkspaceRunRequestStatus& request);

// The run workspace opened when its file exists (none, and nothing created,
// when it does not); an error only when an existing file cannot be opened.
Result<std::optional<WorkspaceStore>> run_workspace_store(const WorkspaceRunRequestStatus& request);

// The run cursor of the newest "gepa_cursor" checkpoint, its segmented
// arrays reassembled; none without a checkpoint.
Result<std::optional<planner::GepaCursor>> load_gepa_cursor(WorkspaceStore& run_workspace,
                                                            std::string_view run_id);

// The run's event feed: the result's "event_feed_path" when it is a text,
// else "events.jsonl" in the run directory. Touches no file.
std::filesystem::path event_feed_path_for_request(const WorkspaceRunRequestStatus& request);

// Opens (creating when needed) the run's workspace and records the run's
// start and initial snapshots from the configuration stored with the
// request; safe to repeat. Writes nothing to the service's queue.
Result<WorkspaceStore> ensure_run_workspace(WorkspaceStore& service_store,
                                            const WorkspaceRunRequestStatus& request);

// The public Run record of one run request; writes nothing of its own.
Result<Json> project_run(WorkspaceStore& service_store, const WorkspaceRunRequestStatus& request);
// The same from the stored configuration and the run workspace (none when
// the run has none) that the caller has read and opened already.
Result<Json> project_run_from(
    const WorkspaceRunRequestStatus& request,
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& run_config,
    std::optional<WorkspaceStore>& run_workspace);

// The run's limit snapshot with its latest `latest_events` events only and
// `event_count`, the number of them all, carried forward from the last
// read of the same view (built whole on a first read).
Result<Json> run_limits_view(WorkspaceStore& run_workspace,
                             const quarn_optimizer_platform::config::QuarnOptimizerConfig& run_config,
                             const WorkspaceRunRequestStatus& request, std::size_t latest_events);

// Lets go of what the service's reads keep for the run (its carried-forward
// limits views, which hold a summary of each of its checkpoints) and hands
// memory freed since back to the system; called when the run ends.
void release_run_read_memos(std::string_view run_id);

// 200 with the document; a Config error "run not found: {id}" as 404 for
// that id; every other error by the common mapping.
HttpResponse result_response(Result<Json> outcome);

// GET /runs/{run_id}: 200 with the Run record, 404 "run_not_found".
HttpResponse run_response(const GepaServiceRuntime& runtime, std::string_view run_id);

// ---- Supplied by the read models ----

// The public configuration document of a run.
Json project_run_config(const quarn_optimizer_platform::config::QuarnOptimizerConfig& config,
                        bool manual_step);
// The summary of a run's phase timings.
Json timing_summary_from_records(
    const std::vector<quarn_optimizer_platform::runtime_records::RunPhaseTimingRecord>& records);

}  // namespace quarn_gepa::service
