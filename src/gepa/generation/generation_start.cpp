/*
 * Opens a generation by either ending the search or planning one proposer job for a chosen parent.
 * A requested stop, the stop rules and the spending limits are tested in that order, and whichever
 * fires first leads to move_to_pre_heldout, the limit case after a stopper snapshot. When the
 * search goes on, the best candidate is refreshed, the parent selected, the job planned and the
 * round recorded. The job, effect and reservation ids then go into the cursor and the active
 * evaluation. Either way the state is persisted last, under the phase that the next step starts
 * from.
 */
#include <fmt/format.h>

#include "platform/event_visualization.hpp"
#include "gepa/engine/generation_stop.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/generation.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/run/projections.hpp"

namespace quarn_gepa {

namespace state_machine = quarn_optimizer_platform::state_machine;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

namespace {

// Each of these texts is both persisted as the reason and returned in the outcome, so the stored
// state and the reported step read the same.
constexpr std::string_view kPlannedProposerJob = "planned proposer job";
constexpr std::string_view kLoopCompleted = "optimization loop completed before heldout";

// The view borrows the candidates and the usage ledger by pointer, so it must not outlive the
// state; the caller builds it as a temporary within one expression.
engine::GenerationStopView stop_view(const GepaRunState& state,
                                     std::uint64_t proposal_rollouts) {
  engine::GenerationStopView view;
  view.generation = state.cursor.generation;
  view.rollout_count = state.rollout_count;
  view.cost_usd = state.cost_usd;
  view.candidates = &state.candidates;
  view.usage_ledger = &state.usage_ledger;
  view.ledger_costs_trusted = state.usage_ledger_costs_trusted();
  view.proposal_rollouts = proposal_rollouts;
  return view;
}

// Matches on the config key of the limit. A key other than the cost and time ones falls through to
// the token status, so a new kind of limit needs its own line here or it is reported as a token
// limit.
std::string_view limit_budget_status(std::string_view limit) {
  if (limit == "gepa.max_cost_usd") return "cost_budget_reached";
  if (limit == "gepa.max_time_seconds") return "time_budget_reached";
  return "token_budget_reached";
}

// The loop ends at a token, cost or time limit that cannot pay for the next
// proposal; the stopper record keeps which, for the run's stop reason.
Result<GepaAdvanceOutcome> end_loop_at_limit(GepaRunContext& context, GepaRunState& state,
                                             GepaStepResources& resources,
                                             const std::string& limit) {
  quarn_optimizer_platform::stopper::Metadata metadata;
  metadata["stopped_by"] = limit_stopped_by(context.config.gepa, limit);
  metadata["limit"] = limit;
  const std::string reason =
      fmt::format("{} leaves no room for a proposer call and what its proposal takes to be "
                  "accepted beside the final held-out evaluation",
                  limit);
  quarn_optimizer_platform::stopper::StopperStateInput input;
  input.generation = state.cursor.generation;
  input.status = limit_budget_status(limit);
  input.reason = reason;
  input.evaluation_stage = "generation_start";
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.metadata = std::move(metadata);
  // Pushed before move_to_pre_heldout because that call persists the state; a snapshot added
  // afterwards would miss that write.
  push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context.config,
                        std::move(input), *context.services.clock);
  return move_to_pre_heldout(context, state, resources);
}

// Describes the round as an evaluation of the parent, since no new candidate exists yet. The ids
// come from the same planned effect that fills the cursor, so both name one job. The caller must
// have checked parent_index against the registry.
engine::GepaActiveEvaluation proposer_round_evaluation(const GepaRunState& state,
                                                       std::size_t parent_index,
                                                       const runtime::PlannedRuntimeEffect& planned) {
  engine::GepaActiveEvaluation round;
  round.stage = "proposer";
  round.candidate_index = parent_index;
  round.candidate_id = state.candidates[parent_index].candidate_id;
  round.generation = state.cursor.generation;
  round.proposal_index = 0;
  round.next_row_index = 0;
  round.planned_job_id = planned.job.job_id;
  round.effect_id = planned.effect.runtime_effect_id;
  round.reservation_id = planned.reservation.budget_reservation_id;
  return round;
}

}  // namespace

Result<GepaAdvanceOutcome> advance_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    GepaStepResources& resources) {
  const auto& config = context.config;
  // Which rule fired is not recorded here: the terminal summary evaluates the
  // rules again when it reports why the run stopped.
  // A stop asked of a service run ends the search here, at the generation
  // boundary, like a rule: the candidate in flight has been evaluated whole.
  if (state.stop_requested) return move_to_pre_heldout(context, state, resources);
  // Worked out once and given to both the stop rules and the limit check, so the two judge the
  // same cost of getting one proposal accepted.
  QUARN_TRY(const std::uint64_t proposal_rollouts,
            proposal_acceptance_rollouts(context, state, resources.minibatch_rows,
                                         resources.train_rows.size()));
  // The rules come before the limit check: when both would fire, the loop ends here and no stopper
  // snapshot is pushed.
  if (engine::first_generation_stop_rule(config.gepa, stop_view(state, proposal_rollouts))) {
    return move_to_pre_heldout(context, state, resources);
  }
  QUARN_TRY(const auto short_limit, proposal_limit_shortfall(context, proposal_rollouts));
  if (short_limit) return end_loop_at_limit(context, state, resources, *short_limit);

  // The memo hangs on the context and not on the run state, so a context that has none yet gets
  // one here, and later generations with the same context reuse it.
  if (!context.best_train_candidate) {
    context.best_train_candidate = std::make_shared<engine::BestTrainCandidateMemo>();
  }
  QUARN_TRY(const auto best,
            context.best_train_candidate->select(state.candidates, resources.objective_set,
                                                 config.taskset.train_split, resources.train_rows));
  // An empty result keeps the earlier best index instead of clearing it, and the parent selection
  // below works with whichever value stands.
  if (best) state.best_candidate_index = *best;

  const std::uint64_t generation = state.cursor.generation;
  QUARN_TRY(auto selection, engine::select_proposer_parent_candidate(
                                state.candidates, resources.train_rows, resources.objective_set,
                                config.gepa.candidate_selector, generation, context.run_id(),
                                state.best_candidate_index));
  // Checked before the index is used as a subscript: with 3 candidates, index 2 passes and index 3
  // is an invariant error.
  if (selection.index >= state.candidates.size()) {
    return OptimizerError::invariant(
        fmt::format("parent index {} is outside candidate registry", selection.index));
  }
  const std::size_t parent_index = selection.index;
  const std::string parent_id = state.candidates[parent_index].candidate_id;

  // A run in another state skips both the transition and the standing line and goes straight to
  // planning, so entering this step again after the transition does not record it twice.
  if (context.state_machine.state == OptimizerRunState::Ready) {
    const Json details =
        proposer_started_details(context, state.candidates, generation, parent_id,
                                 selection.metadata, context.artifact_paths.run_dir());
    QUARN_CHECK(transition_run(context, OptimizerRunState::Proposing,
                             OptimizerTransitionTrigger::ProposerStarted, "Proposer started",
                             details));
    context.events.echo_terminal_line(
        quarn_optimizer_platform::event_visualization::terminal_standing_line(
            run_standing(context, state)));
  }

  // Planning precedes the round's records because they need the job and effect ids it returns. If
  // it fails, this step has not yet touched the cursor's pending ids.
  QUARN_TRY(auto planned,
            plan_proposer_runtime_job(context, resources, parent_index, state));
  if (context.services.proposer_job_planned) {
    QUARN_CHECK(context.services.proposer_job_planned(generation));
  }
  const std::string job_id = planned.job.job_id;
  const Json round_metadata = {
      {"job_id", job_id},
      {"runtime_effect_id", planned.effect.runtime_effect_id},
      {"parent_candidate_id", parent_id},
      {"generation", generation},
      {"model", config.proposer.model ? Json(*config.proposer.model) : Json(nullptr)},
      {"provider", config.proposer.provider},
  };
  // The job id doubles as the round id, which ties the round's transitions to the runtime job.
  QUARN_CHECK(record_proposer_round_started(context, job_id, generation, parent_id, round_metadata));

  auto& pipeline_state = state.cursor.pipeline_state;
  // Notes the pool version the parent was picked from. The parent id stored beside it is what
  // default_parent_index reads first when a proposal names no known parent.
  pipeline_state.parent_pool_version = pipeline_state.pool_version;
  pipeline_state.parent_candidate_id = parent_id;
  state.active_evaluation = proposer_round_evaluation(state, parent_index, planned);
  // These three fields mark the job as outstanding. complete_generation_boundary empties them
  // again before the next generation starts.
  state.cursor.pending_job_id = job_id;
  state.cursor.pending_effect_id = planned.effect.runtime_effect_id;
  state.cursor.pending_reservation_ids = {planned.reservation.budget_reservation_id};

  // Comes after the assignments above, so that the state saved under ProposerWaiting already holds
  // the active evaluation and the pending ids.
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::ProposerWaiting,
                                   "planned", kPlannedProposerJob));
  return GepaAdvanceOutcome{GepaTickAction::runtime_job_planned(context.run_id(), job_id),
                            std::nullopt, std::string(kPlannedProposerJob), false};
}

Result<GepaAdvanceOutcome> move_to_pre_heldout(GepaRunContext& context, GepaRunState& state,
                                               GepaStepResources& resources) {
  // Without a best candidate the checkpoint uses index 0, the first one registered. The selected
  // index below copies the optional itself, so it stays empty in that case.
  const std::size_t best_index = state.best_candidate_index.value_or(0);
  // A selection that already stands is kept, so coming here again does not replace it.
  if (!state.optimization_selected_candidate_index) {
    state.optimization_selected_candidate_index = state.best_candidate_index;
  }
  auto frontier = engine::frontier_members(state.candidates);
  // Counted before the frontier is moved into the snapshot state below, after which its size could
  // no longer be relied on.
  const std::uint64_t frontier_count = frontier.size();
  const Json metadata = {{"stage", "pre_heldout"},
                         {"heldout_rows", resources.heldout_rows.size()}};

  // An empty registry cannot happen once the seed is registered; the
  // checkpoint then simply names no candidate.
  std::optional<std::string> best_id;
  if (best_index < state.candidates.size()) best_id = state.candidates[best_index].candidate_id;

  quarn_optimizer_platform::checkpoints::CheckpointInput input;
  input.checkpoint_kind = "pre_heldout";
  input.status = "completed";
  input.reason = std::string(kLoopCompleted);
  input.candidate_id = best_id;
  input.best_candidate_id = best_id;
  input.evaluation_stage = "pre_heldout";
  input.candidate_count = state.candidates.size();
  input.frontier_count = frontier_count;
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.usage = state.usage.to_json();
  input.metadata = metadata;
  QUARN_CHECK(record_checkpoint_snapshot(
      context, state.checkpoint_sequence, std::move(input),
      CheckpointSnapshotState{best_index, std::move(frontier), context.config, state.candidates,
                              context.state_machine, state.usage, state.rollout_count,
                              state.cost_usd}));

  // Held-out work begins at index 0 with no active evaluation, so nothing left over from the loop
  // is carried into that phase.
  state.heldout_candidate_index = 0;
  state.active_evaluation.reset();
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                   "completed", kLoopCompleted));
  return GepaAdvanceOutcome{GepaTickAction::stage_entered(context.run_id(), "pre_heldout"),
                            std::nullopt, std::string(kLoopCompleted), false};
}

}  // namespace quarn_gepa
