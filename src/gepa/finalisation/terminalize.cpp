/*
 * Ends a run that was cancelled or has failed and writes its last records. It settles which
 * candidates the run names, stores usage and cache facts, moves the state machine to its terminal
 * state, emits the closing event, writes the failure manifest, records the outcome in the
 * workspace and the registry, and finishes with a checkpoint of the refreshed cursor. The order
 * carries data: the history needs the transition, the manifest needs the closing event's sequence
 * number, and the cursor needs the finished manifest. A step that fails returns its error at once,
 * and the steps after it do not run.
 */
#include "gepa/finalisation.hpp"

#include <iterator>
#include <utility>

#include "gepa/engine/helpers.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/finalisation/terminal_support.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "gepa/run/projections.hpp"
#include "platform/event_feed_normalization.hpp"
#include "platform/registry.hpp"
#include "platform/stopper.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

namespace {

namespace registry = quarn_optimizer_platform::registry;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace workspace = quarn_optimizer_platform::workspace;
using finalisation_detail::candidate_id_at;
using finalisation_detail::last_event_sequence;

constexpr std::string_view kUnavailableCandidate = "unavailable";

Json rows_value(const SharedRows& rows) { return Json(rows.list()); }

// The four row lists as the cursor's last persist stored them. A persist of
// this context keeps them in segments and the cursor in memory holds them
// empty; the terminal checkpoint is stored whole, so it takes them back: from
// the segments' cache, or, when a failed store dropped that, from the lists
// the step resources are made of (the lists every persist of this context
// stored). A cursor that holds them itself (restored, not persisted since)
// keeps them.
void take_back_persisted_rows(const GepaRunContext& context, GepaCursor& cursor) {
  // Paired by index with the stored lists and with `loaded` below, so all three have to keep the
  // order train, minibatch, reflection, held-out.
  Json* lists[] = {&cursor.train_rows, &cursor.minibatch_rows, &cursor.reflection_rows,
                   &cursor.heldout_rows};
  if (context.cursor_segments) {
    if (const auto stored = context.cursor_segments->stored_row_lists()) {
      // With the cache at hand all four lists are overwritten, whatever the cursor held.
      for (std::size_t i = 0; i < stored->size(); ++i) *lists[i] = rows_value((*stored)[i]);
      return;
    }
  }
  const SharedRows& train = context.train_rows;
  const SharedRows* loaded[] = {
      &train, context.minibatch_rows.empty() ? &train : &context.minibatch_rows,
      context.reflection_rows.empty() ? &train : &context.reflection_rows, &context.heldout_rows};
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    // A list that the cursor holds with rows in it is kept; an empty one, or a value that is not
    // an array, is filled when there are rows to fill it with.
    if (lists[i]->is_array() && !lists[i]->empty()) continue;
    if (!loaded[i]->empty()) *lists[i] = rows_value(*loaded[i]);
  }
}

// The cursor keys a terminal checkpoint rewrites from the run state; every
// other key keeps what the last persist stored.
void refresh_terminal_cursor(GepaRunState& state, std::string_view run_id, GepaCursorPhase phase,
                             const std::optional<std::string>& best_candidate_id,
                             const Json& usage, const Json& state_history, Json usage_ledger,
                             const Json& manifest, std::string_view status,
                             const ArtifactPaths& paths) {
  // Raised before it is copied into the cursor, and the caller reads it from the state afterwards.
  // At 7 before this call, the state, the cursor and the checkpoint record all carry 8.
  state.checkpoint_sequence += 1;
  GepaCursor& cursor = state.cursor;
  cursor.schema_version = std::string(kGepaCursorSchemaVersion);
  cursor.run_id = std::string(run_id);
  cursor.phase = phase;
  cursor.proposal_queue = engine::ProposedCandidate::list_to_json(state.proposal_queue);
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  cursor.active_evaluation =
      state.active_evaluation ? state.active_evaluation->to_json() : Json(nullptr);
  cursor.candidates = Json(checkpoint_candidate_records(state.candidates));
  cursor.best_candidate_id = best_candidate_id;
  cursor.rollout_count = state.rollout_count;
  cursor.cost_usd = state.cost_usd;
  cursor.usage = usage;
  cursor.usage_ledger = std::move(usage_ledger);
  cursor.stopper_states = quarn_optimizer_platform::stopper::stopper_states_to_json(
      state.stopper_states);
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  cursor.state_history = state_history;
  // The pending ids are cleared so that the stored terminal cursor names no job, effect or
  // reservation as still outstanding.
  cursor.pending_job_id.reset();
  cursor.pending_effect_id.reset();
  cursor.pending_reservation_ids.clear();
  // The whole failure manifest serves as the error summary, so it must be complete before this
  // call.
  cursor.error_summary = manifest;
  Json metadata = Json::object();
  metadata["status"] = status;
  metadata["failure_manifest_path"] = paths.manifest_path().string();
  cursor.metadata = std::move(metadata);
}

}  // namespace

// `message` becomes both the closing event's text and the checkpoint's reason. `failure` goes
// unchanged into the transition details, the event and the manifest. `status` reaches only the
// cursor's metadata and the checkpoint; the manifest's own status follows from `phase`.
Status terminalize_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                                  GepaCursorPhase phase, std::string_view status,
                                  std::string_view message, const Json& failure) {
  // Any phase other than Cancelled ends as Failed, so a caller may pass a phase that is not
  // terminal.
  const bool cancelled = phase == GepaCursorPhase::Cancelled;
  const GepaCursorPhase terminal_phase = cancelled ? GepaCursorPhase::Cancelled
                                                   : GepaCursorPhase::Failed;
  const std::string& run_id = context.run_id();
  const auto& clock = *context.services.clock;
  workspace::WorkspaceStore& store = context.workspace;

  const Json usage = state.usage.to_json();
  const std::optional<double> ledger_cost = identities::ledger_cost(state.usage_ledger);

  identities::CandidateIdentitySet identity_set = identities::identity_set_of(state);
  // Filled in before the deployment rule is applied, so that the rule works on a set that already
  // has the fallback selection.
  if (!identity_set.optimization_selected) {
    identity_set.optimization_selected = state.best_candidate_index;
  }
  identity_set.apply_deployment_rule(context.config.gepa.deployment_rule);
  identities::store_identity_set(state, identity_set);
  // Deployment wins over the optimisation's selection, and that over the held-out best. With
  // selected 2, held-out best 5 and deployment 5, the best index becomes 5. With none of them set
  // it stays as it was.
  if (identity_set.deployment) {
    state.best_candidate_index = identity_set.deployment;
  } else if (identity_set.optimization_selected) {
    state.best_candidate_index = identity_set.optimization_selected;
  } else if (identity_set.heldout_best) {
    state.best_candidate_index = identity_set.heldout_best;
  }

  QUARN_CHECK(workspace::record_usage_ledger(store, run_id, unrecorded_usage_ledger(context, state)));
  QUARN_CHECK(workspace::record_stopper_states(store, run_id, state.stopper_states));

  QUARN_TRY(auto cache_profile, finalisation_detail::read_cache_profile(context));
  const auto accesses = context.request_cache.accesses();
  // The file receives the profile alone; the single accesses go only to the workspace record
  // below.
  QUARN_CHECK(context.artifact_paths.write_json(context.artifact_paths.cache_profile_path(),
                                                cache_profile.value));
  QUARN_CHECK(workspace::record_cache_profile(store, run_id, cache_profile.record, accesses));

  // An index outside the candidate list gives no id, so from here on it is treated like having no
  // best candidate.
  const std::optional<std::string> best_candidate_id =
      candidate_id_at(state.candidates, state.best_candidate_index);
  Json transition_details = Json::object();
  if (best_candidate_id) transition_details["best_candidate_id"] = *best_candidate_id;
  transition_details["error"] = failure;

  // A run that is already in a terminal state, as when a finish is taken again, gets no second
  // transition.
  if (!state_machine::is_terminal(context.state_machine.state)) {
    QUARN_CHECK(cancelled ? transition_run(context, state_machine::OptimizerRunState::Cancelled,
                                           state_machine::OptimizerTransitionTrigger::CancelRequested,
                                           "GEPA run cancelled", transition_details)
                          : transition_run(context, state_machine::OptimizerRunState::Failed,
                                           state_machine::OptimizerTransitionTrigger::FailureRaised,
                                           "GEPA run failed", transition_details));
  }
  // Read after the transition, so that the history in the manifest and the cursor includes the
  // move to the terminal state.
  QUARN_TRY(const auto whole_history, whole_state_history(context));
  const Json state_history = state_machine::transitions_to_json(whole_history);

  // This may emit an event of its own, so it runs before the closing event; otherwise the terminal
  // cursor below could not stand for the run's last event.
  QUARN_TRY(const Json storage,
            record_terminal_storage_snapshot(context.artifact_paths, run_id, context.events, clock));

  Json event_fields = Json::object();
  event_fields["cost_usd"] = quarn_optimizer_platform::json::optional_number(ledger_cost);
  event_fields["failure"] = failure;
  event_fields["run_id"] = run_id;
  event_fields["status"] = state_machine::as_str(context.state_machine.state);
  event_fields["usage"] = usage;
  QUARN_CHECK(context.events.emit(cancelled ? "gepa.run.cancelled" : "gepa.run.failed", message,
                                  std::move(event_fields)));
  // Has to be read directly after the closing event, before anything else can add to the writer's
  // records.
  const std::uint64_t terminal_cursor = last_event_sequence(context.events);

  const Json overlay = selection_authority_overlay(state.candidates, identity_set,
                                                   state.rollout_count, state.usage_ledger,
                                                   ledger_cost, context);

  const ArtifactPaths& paths = context.artifact_paths;
  Json manifest = Json::object();
  manifest["schema_version"] = "gepa_failure_manifest.v1";
  manifest["run_id"] = run_id;
  manifest["status"] = cancelled ? "cancelled" : "failed";
  // The manifest says "unavailable" where there is no best candidate, while the event details
  // leave the key out and the checkpoint keeps an empty optional.
  manifest["best_candidate_id"] = best_candidate_id.value_or(std::string(kUnavailableCandidate));
  manifest["cost_usd"] = quarn_optimizer_platform::json::optional_number(ledger_cost);
  manifest["usage"] = usage;
  manifest["failure"] = failure;
  manifest["state_history"] = state_history;
  manifest["optimizer_terminal_cursor"] = terminal_cursor;
  manifest["event_feed_path"] = paths.event_feed_path().string();
  manifest["normalized_event_feed_path"] = paths.normalized_event_feed_path().string();
  manifest["cache_profile_path"] = paths.cache_profile_path().string();
  manifest["workspace_db_path"] = paths.workspace_db_path().string();
  if (auto correlation = engine::correlation_value(context.config)) {
    manifest["correlation"] = std::move(*correlation);
  }
  // Merged last, so an overlay key replaces a manifest key of the same name.
  for (const auto& item : overlay.items()) manifest[item.key()] = item.value();

  // Flushed first, because the normalization is given the feed by its path and events still in the
  // buffer would not be in the file.
  QUARN_CHECK(context.events.flush());
  QUARN_CHECK(quarn_optimizer_platform::events::normalize_event_feed_with_kept(
      paths.event_feed_path(), context.events.records(), paths.normalized_event_feed_path(),
      paths.run_dir()));
  context.events.set_lane("enrichment");
  // The last key to be added; the manifest is then written to its file and to the workspace, and
  // must not change between the two.
  manifest["optimizer_enrichment_cursor"] = last_event_sequence(context.events);

  QUARN_CHECK(paths.write_json(paths.manifest_path(), manifest));
  QUARN_CHECK(workspace::record_manifest(
      store, run_id, paths.manifest_path(),
      best_candidate_id.value_or(std::string(kUnavailableCandidate)), ledger_cost, usage,
      manifest));

  // Flushed again before the kept events are stored in the workspace, so a feed that cannot be
  // written stops the finish here.
  QUARN_CHECK(context.events.flush());
  QUARN_CHECK(store_new_kept_events(context));

  // The frames' rows end holding the frames as the run held them, which
  // only a completed run stores compacted.
  QUARN_CHECK(workspace::restore_full_sensor_frames(store, run_id));
  const auto registry_facts = registry::RunRegistryConfig::from_config(context.config);
  registry::RunRegistryEntry entry;
  if (cancelled) {
    QUARN_CHECK(
        workspace::record_run_cancelled_result(store, run_id, best_candidate_id, ledger_cost, usage));
    entry = registry::RunRegistryEntry::cancelled(paths, registry_facts, context.request_cache.mode(),
                                                  context.cache_namespace, ledger_cost, usage,
                                                  storage, clock);
  } else {
    QUARN_CHECK(workspace::record_run_failed(store, run_id, best_candidate_id, ledger_cost, usage));
    entry = registry::RunRegistryEntry::failed(paths, registry_facts, context.request_cache.mode(),
                                               context.cache_namespace, ledger_cost, usage, storage,
                                               clock);
  }
  // Appended only after the workspace holds the outcome, so a failed store leaves no registry
  // entry for a result that was not recorded.
  QUARN_CHECK(registry::RunRegistry(context.run_registry_path).append(entry));

  // The row lists must be back in the cursor before to_json below takes the snapshot. The refresh
  // that follows does not touch them.
  take_back_persisted_rows(context, state.cursor);
  // The cursor members written here are no longer those the checkpoint kept.
  if (context.cursor_segments) context.cursor_segments->members = {};
  QUARN_TRY(const auto whole_ledger, whole_usage_ledger(context, state));
  refresh_terminal_cursor(
      state, run_id, terminal_phase, best_candidate_id, usage, state_history,
      quarn_optimizer_platform::usage::UsageLedgerRecord::list_to_json(whole_ledger), manifest,
      status, paths);

  quarn_optimizer_platform::checkpoints::CheckpointInput input;
  input.sequence_number = state.checkpoint_sequence;
  input.checkpoint_kind = "gepa_cursor";
  input.status = std::string(status);
  input.run_state = std::string(as_str(terminal_phase));
  input.reason = std::string(message);
  // Taken from the cursor, where the refresh leaves it alone, so it is the generation of the last
  // persist.
  input.generation = state.cursor.generation;
  input.candidate_id = best_candidate_id;
  input.evaluation_stage = std::string(as_str(terminal_phase));
  input.best_candidate_id = best_candidate_id;
  input.candidate_count = state.candidates.size();
  input.frontier_count = engine::frontier_members(state.candidates).size();
  input.rollout_count = state.rollout_count;
  // The checkpoint and the cursor carry the state's own cost, while the manifest, the closing
  // event and the registry entry carry the cost worked out from the ledger.
  input.cost_usd = state.cost_usd;
  input.usage = usage;
  input.snapshot = state.cursor.to_json();
  input.metadata = Json::object();
  // The last step, whose result is the function's answer: success means that each earlier step
  // succeeded too.
  return workspace::record_checkpoint_compacting_previous(
      store, run_id,
      quarn_optimizer_platform::checkpoints::CheckpointRecord::from_input(std::move(input), clock));
}

}  // namespace quarn_gepa
