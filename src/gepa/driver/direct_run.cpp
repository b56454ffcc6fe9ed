// The entry points that open a run: the direct run on the calling thread
// and the service's one-step tick, and the choice between the serial step
// and the asynchronous pipeline.

#include <algorithm>
#include <cstdio>
#include <array>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gepa/codex_app_server.hpp"
#include "gepa/driver.hpp"
#include "gepa/engine/helpers.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/run/run_index.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/serial_step.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/system.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;

bool run_still_proposes(const QuarnOptimizerConfig& config, GepaCursorPhase phase) {
  if (config.gepa.max_generations == 0 || config.gepa.proposals_per_generation == 0) return false;
  switch (phase) {
    case GepaCursorPhase::Heldout:
    case GepaCursorPhase::Finalizing:
    case GepaCursorPhase::Completed:
    case GepaCursorPhase::Failed:
    case GepaCursorPhase::Cancelled:
      return false;
    default:
      return true;
  }
}

namespace {

void write_notice(const GepaRunServices& services, std::string_view text) {
  if (services.notice) {
    services.notice(text);
    return;
  }
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_ended(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed ||
         phase == GepaCursorPhase::Cancelled;
}

// A stored run answered again gives its stored answer, and says so: the
// configuration may have changed since, or the cause of a failure been
// mended, and neither makes the run run again.
struct StoredRunAnswer {
  std::string run_id;
  std::string ended_at;
  std::string run_dir;
  std::vector<std::string> changed_keys;

  std::string changes() const {
    if (changed_keys.empty()) return {};
    constexpr std::size_t kShown = 8;
    std::string names;
    for (std::size_t i = 0; i < changed_keys.size() && i < kShown; ++i) {
      if (i > 0) names += ", ";
      names += changed_keys[i];
    }
    if (changed_keys.size() > kShown) {
      names += fmt::format(" and {} more", changed_keys.size() - kShown);
    }
    return fmt::format("; the configuration differs from the stored run's in {}", names);
  }
  std::string start_over() const {
    return fmt::format("to start over, give run.run_id a new id or remove {}", run_dir);
  }
  std::string completed_notice() const {
    return fmt::format("run {} already completed at {}; returning its stored result{} ({})",
                       run_id, ended_at, changes(), start_over());
  }
  OptimizerError failed_earlier(const OptimizerError& error) const {
    return OptimizerError::failed(fmt::format("run {} failed earlier, at {}{}; {}: {}", run_id,
                                              ended_at, changes(), start_over(),
                                              error.message()));
  }
};

Result<std::optional<StoredRunAnswer>> stored_run_answer(GepaRunContext& context,
                                                         const GepaRunState& state) {
  if (!is_ended(state.cursor.phase)) return std::optional<StoredRunAnswer>();
  QUARN_TRY(const auto facts, platform::workspace::ended_run_facts(
                                  context.workspace, context.run_id(), context.config.to_json()));
  StoredRunAnswer answer;
  answer.run_id = context.run_id();
  answer.ended_at = facts ? facts->completed_at + " UTC" : "an earlier execution";
  answer.run_dir = platform::files::path_text(context.artifact_paths.run_dir());
  if (facts) answer.changed_keys = facts->changed_keys;
  return std::optional<StoredRunAnswer>(std::move(answer));
}

// The keys whose values an unfinished run has already fixed: the rows it
// evaluates, the fields it rewrites and the objectives it scores are stored
// with it, and its pipeline's state has the shape of its mode.
bool fixed_by_a_started_run(std::string_view key) {
  static constexpr std::string_view kFixed[] = {
      "taskset",        "gepa.task_pools",           "candidate",
      "seed_candidate", "gepa.objective_keys",       "gepa.objective_directions",
      "gepa.frontier_type", "gepa.selection_objective", "gepa.pipeline.mode"};
  for (const std::string_view fixed : kFixed) {
    if (key == fixed || (key.starts_with(fixed) && key.size() > fixed.size() &&
                         key[fixed.size()] == '.')) {
      return true;
    }
  }
  return false;
}

// An unfinished run executed again with an edited configuration: a change
// of what the run has fixed would be shown (the header reads the file) but
// not applied, so it is refused; every other change is named, and takes
// effect from here. Judged before the run is opened, which records the
// configuration it is executed with.
Status judge_edited_configuration(const QuarnOptimizerConfig& config,
                                  const GepaRunServices& services) {
  const ArtifactPaths paths(config.run.output_dir, config.run.run_id);
  if (!platform::files::real_file_system().exists(paths.workspace_db_path())) {
    return platform::ok_status();
  }
  QUARN_TRY(auto store, platform::workspace::WorkspaceStore::open_existing(paths.workspace_db_path()));
  QUARN_TRY(const auto facts,
            platform::workspace::unfinished_run_facts(store, config.run.run_id, config.to_json()));
  if (!facts || facts->changed_keys.empty()) return platform::ok_status();
  // Before the container was read nothing is fixed yet: every change applies.
  const bool begun = facts->state != "initializing";
  std::vector<std::string> fixed;
  std::vector<std::string> applied;
  for (const auto& key : facts->changed_keys) {
    (begun && fixed_by_a_started_run(key) ? fixed : applied).push_back(key);
  }
  if (!fixed.empty()) {
    return OptimizerError::config(fmt::format(
        "run {} is unfinished and the configuration changed {}, which the run has already "
        "fixed; put them back to continue it, or give run.run_id a new id (or remove {}) to "
        "start over",
        config.run.run_id, fmt::join(fixed, ", "), platform::files::path_text(paths.run_dir())));
  }
  write_notice(services, fmt::format("run {} continues with the configuration changed in {}; "
                                     "the changes take effect from here",
                                     config.run.run_id, fmt::join(applied, ", ")));
  return platform::ok_status();
}

// The run's workspace, closed once its log is folded: the fold keeps no
// reader out, and the close, which locks every reader out while it folds
// what is left, then holds the database only to remove the log. A reader
// opening the run just after it returned waits the less for it.
struct WorkspaceFoldedBeforeClose {
  explicit WorkspaceFoldedBeforeClose(platform::workspace::WorkspaceStore opened)
      : store(std::move(opened)) {}
  WorkspaceFoldedBeforeClose(WorkspaceFoldedBeforeClose&&) noexcept = default;
  WorkspaceFoldedBeforeClose& operator=(WorkspaceFoldedBeforeClose&&) noexcept = default;
  ~WorkspaceFoldedBeforeClose() {
    // A failed fold leaves the rest to the close, which folds it as before.
    if (store.connection().is_open()) (void)store.connection().fold_log();
  }

  platform::workspace::WorkspaceStore store;
};

}  // namespace

Result<GepaAdvanceOutcome> advance_gepa_once(GepaRunContext& context, GepaRunState& state,
                                             bool service_tick,
                                             const GepaExecutionOptions& options,
                                             const GepaPhaseHandlers& handlers) {
  QUARN_TRY(const auto plan, engine::GepaPipelineRuntimePlan::from_config(context.config));
  const auto* async_plan = plan.async_plan();
  if (async_plan == nullptr) {
    return advance_gepa_sync_serial_once(context, state, options, handlers);
  }
  if (!handlers.async_pipeline) {
    return OptimizerError::invariant(
        fmt::format("GEPA pipeline mode {} has no step handler in this build",
                    platform::config::to_text(async_plan->mode)));
  }
  return handlers.async_pipeline(context, state, service_tick, options, *async_plan);
}

Result<GepaRunResult> execute_gepa_with_options(QuarnOptimizerConfig config,
                                                GepaExecutionOptions options,
                                                GepaRunServices services) {
  return execute_gepa_with_handlers(std::move(config), std::move(options), services,
                                    default_gepa_phase_handlers());
}

Result<GepaRunResult> execute_gepa_with_handlers(QuarnOptimizerConfig config,
                                                 GepaExecutionOptions options,
                                                 GepaRunServices services,
                                                 const GepaPhaseHandlers& handlers) {
  platform::system::keep_freed_memory_for_reuse();
  QUARN_CHECK(config.resolve_runtime_targets(*services.environment));
  // Taken before anything of the run is written, so a second process on the
  // same run fails at once and leaves no trace in the run's feeds.
  QUARN_TRY(const auto run_lock,
            DirectRunLock::acquire(
                engine::gepa_home_dir(*services.environment),
                ArtifactPaths(config.run.output_dir, config.run.run_id).run_dir(),
                config.run.run_id));
  QUARN_CHECK(judge_edited_configuration(config, services));
  // Declared before the context, so that it holds the parts it frees once
  // the context is closed.
  platform::parallel::FreedOnThreads freed;
  QUARN_TRY(auto context, open_gepa_run_context(std::move(config), options, services));
  // The lock proves that no other process steps this run: an agent home
  // found now is one a killed process's turn left, with the key it was
  // given, and an in-flight usage row is what that turn had reported.
  QUARN_CHECK(platform::storage_maintenance::remove_generated_agent_homes(
      context.artifact_paths.run_dir()));
  // Nor is anyone writing its files: a temporary found in its directory is
  // one a killed process's write left, never to be renamed into place.
  QUARN_CHECK(platform::storage_maintenance::remove_leftover_write_temporaries(
      context.artifact_paths.run_dir()));
  QUARN_CHECK(platform::workspace::keep_cut_turn_usage_reports(context.workspace, context.run_id()));
  QUARN_TRY(auto state, restore_gepa_run_state(context));
  // An ended run is answered with what it stored: its unscored rows stay
  // unscored, and nothing says they would be measured.
  const std::size_t reopened = is_ended(state.cursor.phase) ? 0 : reopen_failed_heldout_rows(state);
  if (reopened != 0) {
    write_notice(services, fmt::format("run {} failed earlier with {} held-out row(s) unscored; "
                                       "measuring them again",
                                       context.run_id(), reopened));
  }
  // A proposer that cannot be called is found before the seed's rollouts are
  // paid for; the run stays where it is and goes on once the key is set.
  if (run_still_proposes(context.config, state.cursor.phase)) {
    QUARN_CHECK(codex_app_server::check_proposer_credentials(context.config.proposer,
                                                             *services.environment));
  }
  // The lock proves that no other process steps this run, so the jobs the
  // inline executor held when an earlier process died have no holder left.
  // Waiting for their leases to run out would stall the resumed run for up
  // to an hour. An ended run holds none, and is answered without a write.
  if (!is_ended(state.cursor.phase)) {
    QUARN_CHECK(platform::workspace::release_worker_optimizer_jobs(
        context.workspace, context.run_id(), runtime::kInlineExecutorWorkerId));
  }
  QUARN_TRY(const auto stored, stored_run_answer(context, state));
  auto result = run_gepa_steps(context, state, options, handlers);
  if (stored) {
    if (result.ok()) {
      write_notice(services, stored->completed_notice());
    } else if (result.error().kind() == platform::ErrorKind::Failed) {
      result = stored->failed_earlier(result.error());
    }
  }
  // The parts that hold memory alone are freed after the run has returned
  // (its caller has nothing to wait for there), once the databases below
  // are closed.
  freed.free_after(context.events.take_records());
  freed.free_after(std::move(state));
  freed.free_after(platform::workspace::take_registry_run_memos(context.workspace));
  freed.free_after(std::move(context.cursor_segments));
  freed.free_after(std::array<SharedRows, 4>{
      std::exchange(context.train_rows, SharedRows()),
      std::exchange(context.minibatch_rows, SharedRows()),
      std::exchange(context.reflection_rows, SharedRows()),
      std::exchange(context.heldout_rows, SharedRows())});
  // The request cache goes with its access list, and its file is closed on
  // that thread.
  freed.free(std::move(context.request_cache));
  // The workspace and the transition log are closed on threads of their own
  // too: closing folds what is left of each log into its file and frees its
  // page cache, while the rest of the context goes here.
  freed.free(std::move(context.transitions));
  freed.free(WorkspaceFoldedBeforeClose(std::move(context.workspace)));
  // The run returns without waiting for the three closes: everything was
  // committed before them, and nothing after the return needs the logs
  // folded (a reader, or the run opened again, reads the log as it stands).
  // The process waits for them at its exit instead. The run lock goes with
  // the return: a run opened again meanwhile is one more connection to the
  // same files, which SQLite serves as any other.
  freed.leave_to_background();
  return result;
}

Result<GepaAdvanceOutcome> advance_gepa_config_once(QuarnOptimizerConfig config,
                                                    GepaExecutionOptions options,
                                                    bool service_tick,
                                                    GepaRunServices services) {
  // A service steps its runs one step per call: what one step has read of
  // the run is handed to its next step rather than read again.
  const std::filesystem::path output_dir = config.run.output_dir;
  const std::string run_id = config.run.run_id;
  GepaStepCarry carry = take_gepa_step_carry(output_dir, run_id);
  if (options.service && options.service->interrupt) {
    services.step_interrupt = options.service->interrupt;
  }
  QUARN_TRY(auto context,
            open_gepa_run_context_carried(std::move(config), options, services, carry));
  std::shared_ptr<GepaOpenRun> open;
  auto outcome = [&]() -> Result<GepaAdvanceOutcome> {
    QUARN_TRY(open, continue_or_restore_gepa_run(context, std::exchange(carry.open_run, nullptr)));
    return advance_gepa_once(context, open->state, service_tick, options);
  }();
  const bool finished = outcome.ok() && outcome->finished;
  if (finished && !outcome->result && open && open->state.cursor.phase == GepaCursorPhase::Failed) {
    outcome->failure = gepa_run_failed_error(context, open->state, outcome->message);
    outcome->failure_code = gepa_run_failure_code(open->state);
  }
  if (!finished) {
    carry.event_feed = context.events.take_read_back();
    carry.stored_events = std::min(context.stored_events, carry.event_feed.records.size());
    // A failed step may have left the state changed past what it stored:
    // the next step restores what was stored.
    if (outcome.ok()) carry.open_run = leave_gepa_run_open(context, std::move(open));
    // Its connections go with it: the next step takes them up only with it.
    if (carry.open_run) carry.open_run->connections = keep_gepa_run_connections(context);
    carry.rollout_read_ahead = std::move(context.rollout_read_ahead);
    keep_gepa_step_carry(output_dir, run_id, std::move(carry));
  }
  return outcome;
}

}  // namespace quarn_gepa
