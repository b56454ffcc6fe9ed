// The run kept open from one service step to the next: taken in place of a
// restore while the newest cursor checkpoint is the one it stored, so that a
// step costs what its work costs rather than a read of the whole cursor.

#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "gepa/run.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "platform/workspace/read_state_counts.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace checkpoints = quarn_optimizer_platform::checkpoints;

namespace {

Json rows_value(const SharedRows& rows) {
  Json value = Json::array();
  for (const auto& row : rows) value.push_back(row);
  return value;
}

// A checkpoint restored gives the cursor the task rows it stored, which win
// over what the container answers this step; the cursor in memory holds
// them empty once stored, so they are given back from what was stored.
void give_back_stored_rows(GepaRunState& state, const cursor_segments::CursorSegmentCache& cache) {
  const auto stored = cache.stored_row_lists();
  if (!stored) return;
  GepaCursor& cursor = state.cursor;
  std::array<Json*, 4> members = {&cursor.train_rows, &cursor.minibatch_rows,
                                  &cursor.reflection_rows, &cursor.heldout_rows};
  for (std::size_t i = 0; i < members.size(); ++i) *members[i] = rows_value((*stored)[i]);
}

Result<bool> still_as_stored(workspace::WorkspaceStore& store, const GepaOpenRun& kept) {
  if (!kept.checkpoint_memo || !kept.cursor_segments) return false;
  return workspace::checkpoint_memo_is_newest(store, *kept.checkpoint_memo);
}

long this_process() { return static_cast<long>(::getpid()); }

// Connections a forked child found kept by its parent: never closed here.
struct LeftOpen {
  std::optional<workspace::WorkspaceStore> workspace;
  std::optional<quarn_optimizer_platform::fsm::TransitionSink> transitions;
  std::optional<quarn_optimizer_platform::cache::RequestCache> request_cache;
};

void leave_open_for_good(LeftOpen left) {
  static std::mutex mutex;
  static auto* kept = new std::vector<LeftOpen*>();
  const std::lock_guard lock(mutex);
  kept->push_back(new LeftOpen(std::move(left)));
}

}  // namespace

GepaRunConnections::~GepaRunConnections() {
  if (process == this_process()) return;
  leave_open_for_good(
      LeftOpen{std::move(workspace), std::move(transitions), std::move(request_cache)});
}

std::shared_ptr<GepaRunConnections> take_gepa_run_connections(
    GepaOpenRun& open, const ArtifactPaths& paths,
    const quarn_optimizer_platform::system::Clock& clock) {
  auto kept = std::exchange(open.connections, nullptr);
  if (!kept || kept->process != this_process() || kept->run_dir != paths.run_dir() ||
      !kept->workspace || !kept->transitions ||
      kept->workspace->path() != paths.workspace_db_path() ||
      !kept->workspace->can_serve_another_opening() ||
      !kept->transitions->can_serve_another_opening(clock)) {
    return nullptr;
  }
  const auto current = still_as_stored(*kept->workspace, open);
  if (!current.ok() || !*current) return nullptr;
  return kept;
}

std::shared_ptr<GepaRunConnections> keep_gepa_run_connections(GepaRunContext& context) {
  if (!context.workspace.can_serve_another_opening() ||
      !context.transitions.can_serve_another_opening(*context.services.clock)) {
    return nullptr;
  }
  auto kept = std::make_shared<GepaRunConnections>();
  kept->process = this_process();
  kept->run_dir = context.artifact_paths.run_dir();
  context.workspace.forget_what_was_written();
  // Between two steps the run reads nothing: the pages its connections
  // cache go back, so that a run kept open holds no more than one opened
  // afresh at every step, and the next step reads them from the file (most
  // often from the system's cache of it) as a new connection would.
  context.workspace.connection().release_memory();
  context.request_cache.release_memory();
  kept->opening_recorded = context.opening_recorded;
  kept->workspace.emplace(std::move(context.workspace));
  kept->transitions.emplace(std::move(context.transitions));
  if (context.request_cache.has_store()) {
    kept->request_cache.emplace(std::move(context.request_cache));
  }
  return kept;
}

Result<std::shared_ptr<GepaOpenRun>> continue_or_restore_gepa_run(
    GepaRunContext& context, std::shared_ptr<GepaOpenRun> kept) {
  if (kept) {
    // Read before the check: a commit of another connection after it drops
    // the registry memo at its next save, one before it shows in the check.
    QUARN_TRY(const std::int64_t data_version, context.workspace.connection().data_version());
    QUARN_TRY(const bool current, still_as_stored(context.workspace, *kept));
    if (current) {
      // What a restore would have made of the context: the machine as the
      // cursor stored it, the segment cache of the stored cursor.
      context.state_machine = std::move(kept->state_machine);
      context.cursor_segments = std::move(kept->cursor_segments);
      context.limit_projection = std::move(kept->limit_projection);
      context.best_train_candidate = std::move(kept->best_train_candidate);
      workspace::adopt_checkpoint_memo(context.workspace, std::move(kept->checkpoint_memo));
      // No other process stepped the run since it was kept (it would have
      // stored a cursor checkpoint), so its rows are as the saves left them.
      workspace::adopt_registry_run_memo(context.workspace, context.run_id(),
                                         std::move(kept->registry_memo), data_version);
      QUARN_CHECK(workspace::adopt_rendered_state_counts(
          context.workspace.connection(), std::move(kept->render_counts), data_version));
      give_back_stored_rows(kept->state, *context.cursor_segments);
      // Kept in memory only within one opening of the run: a restore forgets it.
      kept->state.best_train_candidate_index.reset();
      return kept;
    }
  }
  // A kept run that no longer fits goes before the restore builds its
  // replacement: a long run's state is not held twice over.
  kept.reset();
  auto open = std::make_shared<GepaOpenRun>();
  QUARN_TRY(open->state, restore_gepa_run_state(context));
  return open;
}

std::shared_ptr<GepaOpenRun> leave_gepa_run_open(GepaRunContext& context,
                                                 std::shared_ptr<GepaOpenRun> open) {
  if (!open || !context.cursor_segments) return nullptr;
  open->checkpoint_memo = workspace::take_checkpoint_memo(context.workspace, context.run_id(),
                                                          checkpoints::kGepaCursorKind);
  if (!open->checkpoint_memo) return nullptr;
  open->state_machine = std::move(context.state_machine);
  open->cursor_segments = std::move(context.cursor_segments);
  open->limit_projection = std::move(context.limit_projection);
  open->best_train_candidate = std::move(context.best_train_candidate);
  open->registry_memo = workspace::take_registry_run_memo(context.workspace, context.run_id());
  // Counted afresh by the next step when they cannot be brought up to date.
  auto counts = workspace::take_rendered_state_counts(context.workspace.connection(),
                                                      context.run_id());
  if (counts.ok()) open->render_counts = std::move(counts).value();
  return open;
}

}  // namespace quarn_gepa
