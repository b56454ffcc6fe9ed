// Taking finished lane work into the run, one unit per tick: the outcome of
// one finished leased job (folding a rollout chunk into its partial), or else
// the oldest evaluate item, which is checked for staleness first.

#include <algorithm>

#include <fmt/format.h>

#include "gepa/codex_app_server.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/finalisation.hpp"
#include "gepa/pending_jobs.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/pipeline/internal.hpp"
#include "gepa/run/durable_step.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/runtime.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "platform/base/record.hpp"
#include "platform/levers.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa::pipeline {

namespace workspace = quarn_optimizer_platform::workspace;
namespace json = quarn_optimizer_platform::json;
using quarn_optimizer_platform::jobs::OptimizerJob;
using quarn_optimizer_platform::jobs::OptimizerJobStatus;

namespace {

// Drops the job, effect and reservation ids that set_pending_from copied out of a lease. The
// consuming code calls it once the outcome has been taken in, so the cursor that is stored next no
// longer points at a finished job.
void clear_pending(GepaRunState& state) {
  state.cursor.pending_job_id.reset();
  state.cursor.pending_effect_id.reset();
  state.cursor.pending_reservation_ids.clear();
}

// Copies one lease's ids into the cursor's single pending slot. There is one slot but there can be
// many leases, so it is filled just before a lease's job is consumed and must be cleared before
// another lease takes its turn.
void set_pending_from(GepaRunState& state, const GepaAsyncLaneLease& lease) {
  state.cursor.pending_job_id = lease.job_id;
  state.cursor.pending_effect_id = lease.effect_id;
  state.cursor.pending_reservation_ids = lease.reservation_ids;
}

// Forgets leases, queues and partials together. A queue item refers to its partial by id, so
// clearing only some of these would leave ids that lead nowhere. It is used when a failed job ends
// the run, after the open effects have been closed.
void empty_lanes(GepaAsyncPipelineCursorState& pipeline) {
  pipeline.lane_leases.clear();
  pipeline.propose_queue.clear();
  pipeline.rollout_queue.clear();
  pipeline.evaluate_queue.clear();
  pipeline.candidate_partials.clear();
}

// Reads the wall time recorded in the effect's metadata. A missing effect id, a failed lookup, an
// absent key and a value that is not a number all give 0.0, because the figure only feeds an event
// and must not fail the fold. Callers have to treat 0.0 as unknown before dividing by it.
double effect_wall_seconds(GepaRunContext& context, const std::optional<std::string>& effect_id) {
  if (!effect_id) return 0.0;
  auto effect = workspace::runtime_effect(context.workspace.connection(), context.run_id(),
                                          *effect_id);
  if (!effect.ok()) return 0.0;
  const auto found = effect.value().metadata.find("wall_seconds");
  if (found == effect.value().metadata.end() || !found->second.is_number()) return 0.0;
  return found->second.get<double>();
}

// Statuses that obsolete_speculative_tail takes as final for a candidate. A status left out of
// this list keeps the tail's work alive, so a new final status has to be added here as well if
// tails are to be dropped for it.
bool settled_status(std::string_view status) {
  return status == "accepted" || status == "patched_stale" || status == "discarded_stale" ||
         status == "deferred_budget" || status == "rejected_minibatch" ||
         status == "rejected_full_train";
}

// Linear search that returns a pointer into the registry vector, or null when the id is not there.
// The pointer is good only until the vector grows, so it must not be held across a push_back of a
// new candidate.
const engine::CandidateRecord* find_candidate(const std::vector<engine::CandidateRecord>& registry,
                                              std::string_view id) {
  for (const auto& candidate : registry) {
    if (candidate.candidate_id == id) return &candidate;
  }
  return nullptr;
}

// The flag has to be present and a real boolean true. Metadata that is not an object, or a flag
// stored as a string or number, counts as an ordinary partial, which is then neither trimmed nor
// dropped as obsolete.
bool is_speculative_tail(const GepaAsyncCandidatePartial& partial) {
  if (!partial.metadata.is_object()) return false;
  const auto tail = partial.metadata.find("speculative_tail");
  return tail != partial.metadata.end() && tail->is_boolean() && tail->get<bool>();
}

// The candidates that the speculative release of this tail took out of its
// group. A group is released once, so this is looked up once per tail, and
// the newest releases are the likely ones.
std::vector<std::string> released_from_tail(const GepaAsyncPipelineCursorState& pipeline,
                                            const std::string& tail_partial_id) {
  const auto& releases = pipeline.speculative_releases;
  // Walks from the newest release to the oldest and stops at the first match. An empty result
  // means that no release names this tail, and trim_released_candidates then leaves the item as it
  // is.
  for (auto release = releases.rbegin(); release != releases.rend(); ++release) {
    if (release->source_partial_id == tail_partial_id) return release->candidate_ids;
  }
  return {};
}

// The released candidates are folded and judged by the released item, so
// the tail keeps only the others: its spending, its judgement and the
// staleness marks all concern those alone. The partial still lists every
// candidate of the group, so the lanes' in-flight count is unchanged.
// Returns false when the tail had a release but nothing of it is left.
bool trim_released_candidates(GepaRunState& state, GepaAsyncLaneWorkItem& item) {
  // Items without a partial, with a partial that is gone, or with one that is not a speculative
  // tail pass through untouched and return true. Only a real tail with a recorded release is
  // edited below.
  if (!item.partial_id) return true;
  const auto& pipeline = state.cursor.pipeline_state;
  const auto partial = pipeline.candidate_partials.find(*item.partial_id);
  if (partial == pipeline.candidate_partials.end() || !is_speculative_tail(partial->second)) {
    return true;
  }
  const std::vector<std::string> released = released_from_tail(pipeline, *item.partial_id);
  if (released.empty()) return true;
  const auto was_released = [&](const std::string& id) {
    return std::find(released.begin(), released.end(), id) != released.end();
  };
  // An item with no ids of its own stands for the whole group, so the partial's list is the
  // starting point. For a group of a, b, c, d with a and b released, the item leaves here with c
  // and d.
  std::vector<std::string> kept_ids =
      item.candidate_ids.empty() ? partial->second.candidate_ids : item.candidate_ids;
  std::erase_if(kept_ids, was_released);
  item.candidate_ids = std::move(kept_ids);
  // The caller has already restored the partial into active_evaluation, so the trim has to reach
  // that copy too. Otherwise finalizing it would still judge the released candidates a second
  // time.
  if (state.active_evaluation && state.active_evaluation->is_grouped()) {
    auto& entries = state.active_evaluation->candidate_evaluations;
    std::erase_if(entries, [&](const engine::GepaActiveCandidateEvaluation& entry) {
      return was_released(entry.candidate_id);
    });
    // The row keys are derived from the entries, so they are rebuilt after entries are removed.
    // Keys of released candidates left behind would describe rows that no remaining entry owns.
    state.active_evaluation->row_ids = candidate_row_keys(entries);
    // A grouped evaluation without entries has nothing to finalize or park, so the slot is emptied
    // instead of holding an empty group.
    if (entries.empty()) state.active_evaluation.reset();
  }
  return !item.candidate_ids.empty();
}

// True when every candidate the tail still concerns already has a final status, so that finishing
// its evaluation could change nothing. With candidates c "accepted" and d "rejected_minibatch" the
// tail is obsolete; if d is still undecided, it is not. It is asked after the trim, so released
// candidates do not count.
bool obsolete_speculative_tail(const GepaRunState& state, const GepaAsyncLaneWorkItem& item) {
  if (!item.partial_id) return false;
  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  const auto partial = partials.find(*item.partial_id);
  if (partial == partials.end() || !is_speculative_tail(partial->second)) return false;
  const auto& ids = item.candidate_ids.empty() ? partial->second.candidate_ids : item.candidate_ids;
  // std::all_of is true for an empty range, so without this check a tail that names no candidates
  // would be thrown away as settled.
  if (ids.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    const auto* candidate = find_candidate(state.candidates, id);
    // A candidate missing from the registry counts as unsettled, which keeps the work and leaves
    // the matter to finalization.
    return candidate != nullptr && settled_status(candidate->status);
  });
}

// Queues a "parent_minibatch_reference" of the parent on the patched
// candidate's rows, ahead of the patched minibatch, unless the parent already
// has its reference scores there. A parent outside the registry is left to
// the minibatch finalization to refuse.
Status queue_patch_parent_reference(GepaRunContext& context, GepaRunState& state,
                                    const std::string& parent_id, const std::vector<Json>& rows,
                                    std::uint64_t generation, std::uint64_t proposal_index,
                                    std::uint64_t pool_version, std::string_view review_id) {
  // The pointer is used for the parent's index further down, so nothing between here and there may
  // add to state.candidates. The caller registers the patched candidate before it calls this
  // function.
  const auto* parent = find_candidate(state.candidates, parent_id);
  if (parent == nullptr) return {};
  // Asks whether the parent already has a reward for these rows. An engaged result means the
  // reference is complete and nothing is queued; an empty one leads on to the rows that are still
  // unmeasured.
  QUARN_TRY(const auto reference_reward,
            parent_minibatch_reward_for_rows(parent->sensor_frames, rows,
                                             context.config.taskset.train_split));
  if (reference_reward) return {};
  // Both pointers lie in the same contiguous vector, so their difference is the parent's position:
  // a parent stored third gives 2. The evaluation refers to its candidate by this index.
  const auto parent_index = static_cast<std::uint64_t>(parent - state.candidates.data());
  // Only the rows the parent has no measure on yet, as the intake does.
  QUARN_TRY(const std::vector<Json> unmeasured,
            rows_without_parent_reference(parent->sensor_frames, rows,
                                          context.config.taskset.train_split));
  QUARN_TRY(auto reference,
            engine::new_rollout_evaluation(engine::kStageParentMinibatchReference, parent_index,
                                           unmeasured, generation, proposal_index));
  reference.candidate_id = parent_id;
  // The active slot is only borrowed here. The evaluation is placed in it because parking works
  // from that slot, and the caller then puts the patched candidate's own minibatch there, so the
  // caller must have set aside any earlier evaluation first.
  state.active_evaluation = std::move(reference);
  // Named after the review, like the patched minibatch's partial, so it never
  // meets the intake's own reference partial of the same generation.
  const std::string partial_id =
      fmt::format("async:reflective_patch:parent_minibatch_reference:generation_{:03}:{}",
                  generation, review_id);
  // The item is built while the evaluation is still in the active slot, since the next call parks
  // that evaluation under the partial id. The item carries the same id, which is how it later
  // finds its partial again.
  GepaAsyncLaneWorkItem item =
      async_work_item_from_active(*state.active_evaluation, "rollout", pool_version, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout", pool_version));
  state.cursor.pipeline_state.rollout_queue.push_back(std::move(item));
  return {};
}

// Whether finalizing this minibatch item now would find a parent without its
// reference scores on the item's rows while a reference is still on its way:
// the two run side by side on the rollout lane, so the minibatch can finish
// first.
Result<bool> waits_for_parent_reference(const GepaRunContext& context, const GepaRunState& state,
                                        const GepaStepResources& resources,
                                        const GepaAsyncLaneWorkItem& item) {
  // Only a candidate minibatch is compared with its parent's reference scores. Every other stage
  // answers false at once, the reference stage included, so two items can never hold each other
  // back.
  if (item.stage != engine::kStageCandidateMinibatch) return false;
  // Without a reference still in the pipeline, waiting could never end. In that case the item goes
  // on to finalization even if the scores are missing, and any complaint about them arises there.
  if (!async_stage_work_pending(state.cursor.pipeline_state,
                                {engine::kStageParentMinibatchReference})) {
    return false;
  }
  const auto& gepa = context.config.gepa;
  // The rows are not stored on the item. They are drawn again from the same pool and settings with
  // the item's own generation and proposal index, not the cursor's, because the cursor may have
  // moved on to a later generation.
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size,
                     item.generation, item.proposal_index, gepa.proposals_per_generation);
  for (const auto& id : item.candidate_ids) {
    const auto* candidate = find_candidate(state.candidates, id);
    // Candidates that are unknown, have no parent, or have a parent outside the registry cannot be
    // helped by waiting, so they do not hold the item.
    if (candidate == nullptr || !candidate->parent_id) continue;
    const auto* parent = find_candidate(state.candidates, *candidate->parent_id);
    if (parent == nullptr) continue;
    QUARN_TRY(const auto reference_reward,
              parent_minibatch_reward_for_rows(parent->sensor_frames, rows,
                                               context.config.taskset.train_split));
    // One parent without scores is enough to hold the whole item, because a group is finalized as
    // a unit and not candidate by candidate.
    if (!reference_reward) return true;
  }
  return false;
}

// Declared ahead of its definition so that the wrapper, which is the only way callers should
// enter, can stand first.
Result<GepaAdvanceOutcome> fold_evaluate_item_in_step(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan,
                                                      const GepaAsyncLaneWorkItem& item);

// Opens the durable step, runs the fold inside it and hands the fold's result to finish_after, so
// success and failure both pass through the step. Calling the inner function directly would store
// the stage's end and the cursor's change apart from each other.
Result<GepaAdvanceOutcome> fold_evaluate_item(GepaRunContext& context, GepaRunState& state,
                                              GepaStepResources& resources,
                                              const GepaAsyncPipelinePlan& plan,
                                              const GepaAsyncLaneWorkItem& item) {
  // The stage's end and its fold into the cursor are one durable step.
  DurableStep step(context, &state, &resources);
  QUARN_CHECK(step.begin());
  return step.finish_after(fold_evaluate_item_in_step(context, state, resources, plan, item));
}

Result<GepaAdvanceOutcome> fold_evaluate_item_in_step(GepaRunContext& context,
                                                      GepaRunState& state,
                                                      GepaStepResources& resources,
                                                      const GepaAsyncPipelinePlan& plan,
                                                      const GepaAsyncLaneWorkItem& item) {
  // Works on state.active_evaluation, which consume_async_evaluate_item restored from the item's
  // partial. Finalizing may leave a new evaluation in that same slot, and the code below treats
  // whatever it finds there as follow-up work.
  QUARN_TRY(GepaAdvanceOutcome outcome,
            finalize_active_rollout_evaluation(context, state, resources));
  auto& pipeline = state.cursor.pipeline_state;
  // The partial is removed only after finalization has succeeded; an error above returns first and
  // leaves it in place. It also has to go before an id is chosen for the follow-up group, since
  // that choice looks at the pipeline.
  if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
  // What the fold opened (a full-train group after its minibatch) is a new
  // group, which another group of its generation may be ahead of.
  std::optional<std::string> continuation_id;
  if (state.active_evaluation) {
    continuation_id = async_new_group_partial_id(pipeline, *state.active_evaluation);
  }
  // The follow-up keeps the consumed item's pool version, not the current one. Its age is
  // therefore still measured from when the candidate was proposed, and a long chain of stages
  // cannot make stale work look fresh.
  QUARN_CHECK(queue_async_active_rollout_continuation(state, item.parent_pool_version,
                                                      continuation_id));
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "completed",
                                     "folded async evaluate work"));
  return with_message(std::move(outcome),
                      fmt::format("{} evaluate: {}", mode_name(plan), outcome.message));
}

// Common ending of the discard paths. The caller must already have dropped the item and its
// evaluation, because the cursor is refreshed here from what the pipeline still holds before the
// run moves on to waiting for proposals.
Result<GepaAdvanceOutcome> discard_and_wait_for_proposals(GepaRunContext& context,
                                                          GepaRunState& state,
                                                          GepaStepResources& resources,
                                                          const GepaAsyncPipelinePlan& plan,
                                                          std::string_view reason,
                                                          std::string message) {
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  QUARN_TRY(auto outcome, move_to_proposer_waiting(context, state, resources, reason));
  return with_message(std::move(outcome), std::move(message));
}

Result<GepaAdvanceOutcome> discard_obsolete_tail(GepaRunContext& context, GepaRunState& state,
                                                 GepaStepResources& resources,
                                                 const GepaAsyncPipelinePlan& plan,
                                                 const GepaAsyncLaneWorkItem& item) {
  // Moving out of an optional leaves it engaged with a moved-from value, so the slot is reset
  // explicitly. Otherwise later code that tests active_evaluation would take the hollow evaluation
  // for real work.
  std::optional<engine::GepaActiveEvaluation> taken = std::move(state.active_evaluation);
  state.active_evaluation.reset();
  // What the tail spent is the run's, even though its result is dropped.
  if (taken) fold_set_aside_evaluation_into_run_totals(state, *taken);
  if (item.partial_id) state.cursor.pipeline_state.candidate_partials.erase(*item.partial_id);
  QUARN_CHECK(context.events.emit("pipeline.speculative_tail.discarded",
                                  "Obsolete speculative tail discarded",
                                  Json{{"item_id", item.item_id},
                                       {"partial_id", json::optional_text(item.partial_id)},
                                       {"stage", item.stage},
                                       {"generation", item.generation},
                                       {"candidate_ids", json::array_of(item.candidate_ids)}}));
  return discard_and_wait_for_proposals(
      context, state, resources, plan, "discarded obsolete speculative tail work",
      fmt::format("{} evaluate: discarded obsolete speculative tail {}", mode_name(plan),
                  item.item_id));
}

// What one review attempt spent is the run's, as a proposer turn's is: its
// usage and cost go to the run's totals and usage ledger, stored with the
// run state, so an attempt run again after a resume (from a state that had
// not recorded it) is charged once. The ledger entry is named after the
// item, the pool version and the attempt.
Status charge_review_spending(GepaRunContext& context, GepaRunState& state,
                              const GepaAsyncLaneWorkItem& item, const std::string& review_key,
                              const engine::SpentWork& spent, bool failed) {
  const auto& config = context.config;
  // The item counts finished failures, so the attempt now being charged is one more: with
  // failed_reviews at 0 this is attempt 1, and after one failure it is attempt 2. The count itself
  // is raised in record_failed_review, which runs after the charge.
  const std::uint64_t attempt = item.failed_reviews + 1;
  // The review key is the same for each attempt on one item at one pool version, so the attempt
  // number is what keeps their ledger entries apart.
  const std::string source_id = fmt::format("{}:attempt_{}", review_key, attempt);
  // A review is not a proposal: it is counted in tokens and cost, not in the
  // proposer calls the generations are measured by.
  engine::UsageTotals usage = spent.usage;
  usage.proposer_calls = 0;
  engine::UsageTotals::merge(state.usage, usage);
  state.cost_usd += spent.cost_usd.value_or(0.0);
  const std::optional<double> charged =
      spent.cost_usd ? spent.cost_usd : config.gepa.proposer_estimated_cost_usd;
  // Stored in the entry's metadata so that a reader of the ledger can tell an amount the provider
  // reported from one that was filled in from the configuration.
  const char* cost_source =
      spent.cost_usd ? "provider_reported" : "configured_reservation_ceiling";

  quarn_optimizer_platform::usage::UsageLedgerInput ledger_input;
  ledger_input.boundary = "proposer.codex";
  ledger_input.source_type = "staleness_review";
  ledger_input.source_id = source_id;
  ledger_input.evaluation_stage = item.stage;
  if (config.proposer.model) ledger_input.model = *config.proposer.model;
  ledger_input.provider = config.proposer.provider;
  ledger_input.call_count = 1;
  ledger_input.usage = usage.to_json();
  ledger_input.cost_usd = charged;
  ledger_input.metadata = {{"cost_source", cost_source},
                           {"item_id", item.item_id},
                           {"review_attempt", attempt},
                           {"review_failed", failed}};
  state.usage_ledger.push_back(
      quarn_optimizer_platform::usage::UsageLedgerRecord::from_input(std::move(ledger_input)));

  return {};
}

// A review that failed is recorded on the item, which goes back to the head
// of the evaluate queue with its evaluation parked again, and the state is
// stored: the next tick tries again, and once the attempts are used up the
// item goes the way a "discard" verdict sends it.
Result<GepaAdvanceOutcome> record_failed_review(GepaRunContext& context, GepaRunState& state,
                                                GepaStepResources& resources,
                                                const GepaAsyncPipelinePlan& plan,
                                                const GepaAsyncLaneWorkItem& item,
                                                const GepaStaleItemDecision& decision,
                                                const OptimizerError& error) {
  // The queued copy carries the raised count while the caller's item stays as it was. The count
  // must travel with the item, because it is the only thing that ends the retries.
  GepaAsyncLaneWorkItem failed = item;
  failed.failed_reviews = item.failed_reviews + 1;
  // The failure in hand is already included, so the attempt that reaches the limit is also the one
  // that discards. With a limit of N, the Nth failure drops the item and no further review is
  // started.
  const bool exhausted = failed.failed_reviews >= kStalenessReviewAttempts;
  QUARN_CHECK(context.events.emit(
      "pipeline.stale_item.review_failed", "Staleness review failed",
      Json{{"item_id", item.item_id},
           {"attempt", failed.failed_reviews},
           {"max_attempts", kStalenessReviewAttempts},
           {"discarded", exhausted},
           {"error", error.to_string()}}));
  if (exhausted) {
    // Runs while the evaluation is still in the active slot and uses the original decision, as the
    // "discard" verdict does, so both routes treat the item's candidates and evaluation alike.
    QUARN_CHECK(pending_jobs::discard_stale_evaluate_item(context, state, item,
                                                          decision));
    return discard_and_wait_for_proposals(
        context, state, resources, plan, "discarded stale async evaluate work after failed reviews",
        fmt::format("{} evaluate: discarded stale work item {} after {} failed reviews ({})",
                    mode_name(plan), item.item_id, failed.failed_reviews, error.to_string()));
  }
  // Restoring the item had put its evaluation in the active slot. It must go back under the same
  // partial id and lane, or the next tick would take the item from the queue and find no
  // evaluation to review.
  if (item.partial_id && state.active_evaluation) {
    QUARN_CHECK(park_async_partial_from_active(state, *item.partial_id, "evaluate",
                                               item.parent_pool_version));
  }
  auto& queue = state.cursor.pipeline_state.evaluate_queue;
  // Inserted at the front, not appended, so that the item keeps its place as the oldest work.
  // Appending would let every newer item pass it after each failure.
  queue.insert(queue.begin(), failed);
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "waiting",
                                     "staleness review failed"));
  return GepaAdvanceOutcome{
      GepaTickAction::waiting(), std::nullopt,
      fmt::format("{} evaluate: staleness review of {} failed (attempt {}/{}): {}",
                  mode_name(plan), item.item_id, failed.failed_reviews, kStalenessReviewAttempts,
                  error.to_string()),
      false};
}

Result<GepaAdvanceOutcome> run_reflective_staleness_review(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneWorkItem& item,
    const GepaStaleItemDecision& decision, const GepaAsyncPipelineServices& services) {
  std::vector<std::string> ids = item.candidate_ids;
  // An item may name no candidates itself; the ids then come from the evaluation it stands for, so
  // that the reviewer is still shown the candidates it has to judge.
  if (ids.empty() && state.active_evaluation) {
    ids = planner::candidate_ids_for_active(*state.active_evaluation);
  }
  codex_app_server::CodexStalenessReviewerInput input;
  // The index is checked against the registry's size before use. Without a valid best candidate,
  // current_best keeps its default and the review still goes ahead.
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    input.current_best = state.candidates[*state.best_candidate_index];
  }
  input.stale_candidates = pending_jobs::reviewed_candidates(state.candidates, ids);
  // Built from the item and the pool version alone, so it comes out the same after a resume. A
  // retry at the same version shares the key and the workspace directory, while a retry after the
  // pool has moved gets new ones.
  const std::string review_key = planner::stable_gepa_id(
      "gepa_review", {item.item_id, std::to_string(decision.current_pool_version)});
  input.workspace_root = context.artifact_paths.run_dir() / "staleness_reviews" / review_key;
  input.item = item.to_json();
  input.pool_summary =
      reflective_pool_summary(state, state.cursor, decision.current_pool_version, decision.stale_gap);
  input.run_config = &context.config;
  input.program = &resources.program;
  // A reviewer supplied by the caller wins; an empty one falls back to the default service. Either
  // must fit the same contract: read the input, return JSON, and report spending through
  // input.spent if the turn fails.
  const StalenessReviewer& reviewer =
      services.staleness_reviewer ? services.staleness_reviewer
                                  : default_async_pipeline_services().staleness_reviewer;
  codex_app_server::SpentUsage spent_usage;
  // Points at a local variable, so it is valid only during the call below. It is how usage gets
  // out when the reviewer returns an error and there is no response to read it from.
  input.spent = &spent_usage;
  Result<Json> reviewed = reviewer(input);
  // A call that failed and a response that cannot be read end up as the same kind of error here.
  // Both therefore count as a failed attempt and follow the one retry path below.
  Result<ReflectiveStalenessVerdict> read =
      reviewed.ok() ? read_reflective_staleness_verdict(*reviewed)
                    : Result<ReflectiveStalenessVerdict>(reviewed.error());
  // A response carries its usage; a failed turn leaves what it had reported.
  std::optional<Json> usage;
  if (reviewed.ok() && reviewed->is_object()) {
    if (const auto found = reviewed->find("usage");
        found != reviewed->end() && found->is_object()) {
      // The usage is wrapped in an object under "usage" in both branches, giving
      // proposer_spending_from_answer one shape to read whether the figures came from a response
      // or from a failed turn.
      usage = Json{{"usage", *found}};
    }
  } else if (spent_usage.usage) {
    usage = Json{{"usage", *spent_usage.usage}};
  }
  // Charged before the verdict is acted on, because an answer that turns out to be unreadable has
  // still used tokens. With no usage reported from either source, nothing is charged and no ledger
  // entry is written.
  if (usage) {
    QUARN_CHECK(charge_review_spending(context, state, item, review_key,
                                       runtime::proposer_spending_from_answer(*usage, context.config),
                                       !read.ok()));
  }
  if (!read.ok()) {
    return record_failed_review(context, state, resources, plan, item, decision, read.error());
  }
  // The verdict is moved out of the result, so nothing may read the result's value after this
  // point.
  const ReflectiveStalenessVerdict verdict = std::move(read).value();

  planner::GepaStalenessReviewRecord record;
  record.review_id = verdict.review_id;
  record.item_id = item.item_id;
  record.stage = item.stage;
  record.generation = item.generation;
  record.candidate_ids = item.candidate_ids;
  record.verdict = verdict.verdict;
  record.reason = verdict.reason;
  record.stale_gap = decision.stale_gap;
  record.parent_pool_version = item.parent_pool_version;
  record.current_pool_version = decision.current_pool_version;
  record.reviewer_workspace = verdict.reviewer_workspace;
  // Recorded before the verdict is carried out, so that patch, accept and discard all leave a
  // review record in the state those paths go on to store. Failed attempts return earlier and
  // leave none.
  state.cursor.pipeline_state.staleness_reviews.push_back(std::move(record));

  if (verdict.verdict == "patch") {
    return requeue_reflective_patch_candidate(context, state, resources, plan, item,
                                              decision.current_pool_version, decision.stale_gap,
                                              verdict);
  }
  // An accepted item is folded just as a fresh one would be. The acceptance metadata is attached
  // first, so that it is on the candidates before finalization runs and the state is stored.
  if (verdict.verdict == "accept") {
    QUARN_CHECK(pending_jobs::attach_staleness_acceptance_metadata(context, state.candidates, item,
                                                                   decision, &verdict));
    return fold_evaluate_item(context, state, resources, plan, item);
  }
  // Any verdict other than "patch" or "accept" lands here, which makes dropping the stale work the
  // default.
  QUARN_CHECK(pending_jobs::discard_stale_evaluate_item(context, state, item, decision));
  return discard_and_wait_for_proposals(
      context, state, resources, plan, "discarded reflectively reviewed stale async evaluate work",
      fmt::format("{} evaluate: reviewer discarded stale work item {} ({})", mode_name(plan),
                  item.item_id, verdict.reason));
}

// Takes one finished job into the run: the lease's partial becomes the active evaluation, the
// job's consumer works on it, and the result is parked again for a rollout or cleared for another
// lane. The key and lease must be copies owned by the caller, since the map entry is erased
// halfway through and the lease is read after that.
Result<GepaAdvanceOutcome> consume_completed_lease(GepaRunContext& context, GepaRunState& state,
                                                   GepaStepResources& resources,
                                                   const GepaAsyncPipelinePlan& plan,
                                                   const std::string& key,
                                                   const GepaAsyncLaneLease& lease,
                                                   OptimizerJob job) {
  auto& pipeline = state.cursor.pipeline_state;
  // A rollout chunk's batch, its end and its fold into the cursor are one
  // durable step: committed apart, a kill between them would have the
  // resumed run consume the chunk again and tell its events twice.
  std::optional<DurableStep> chunk_step;
  if (lease.lane == "rollout") {
    chunk_step.emplace(context, &state, &resources);
    QUARN_CHECK(chunk_step->begin());
  }
  // Several partials can be in flight, but the consumer works on the one active evaluation. The
  // lease says which partial its job belongs to, and that one is brought in before anything reads
  // the slot.
  QUARN_CHECK(restore_async_partial_as_active(state, lease.partial_id));
  // The proposal was made against the pool and parent of the time it was leased. The cursor is set
  // back to those values before the job is consumed, so that the new candidates are attributed to
  // them and not to whatever has become current since.
  if (lease.lane == "propose") {
    pipeline.parent_pool_version = lease.parent_pool_version;
    if (lease.metadata.is_object()) {
      const auto parent = lease.metadata.find("parent_candidate_id");
      if (parent != lease.metadata.end() && parent->is_string()) {
        pipeline.parent_candidate_id = parent->get<std::string>();
      }
    }
    if (state.active_evaluation) state.cursor.generation = state.active_evaluation->generation;
  }
  // Filled only around the consumer call and cleared once it has succeeded. An error returns
  // before the clearing, with the ids still in place.
  set_pending_from(state, lease);
  QUARN_TRY(GepaAdvanceOutcome outcome,
            pending_jobs::consume_completed_runtime_job(
                context, state, resources, std::move(job),
                pending_jobs::default_runtime_job_consumers()));
  // Erased before the chunk is completed, because the chunk event reports the number of leases.
  // With three leases held, the finished one is no longer counted and the event is built from the
  // two that remain.
  pipeline.lane_leases.erase(key);
  std::erase_if(pipeline.propose_queue, [&](const GepaAsyncLaneWorkItem& item) {
    return item.job_id == lease.job_id || item.partial_id == lease.partial_id;
  });
  clear_pending(state);
  // A rollout's evaluation may still need more chunks, so it is parked and queued again. For the
  // other lanes the consumed outcome is the end of the partial, so partial and active evaluation
  // are both dropped.
  if (lease.lane == "rollout") {
    if (state.active_evaluation) {
      QUARN_CHECK(complete_async_rollout_chunk(context, state, resources, plan, lease,
                                               RolloutChunkVariant::Completed));
    }
  } else if (lease.partial_id) {
    pipeline.candidate_partials.erase(*lease.partial_id);
    state.active_evaluation.reset();
  }
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "completed",
                                     "consumed async lane runtime outcome"));
  // Finished last, so that the stored cursor belongs to the same step as the chunk's results.
  // Every error return above leaves without finishing the step.
  if (chunk_step) QUARN_CHECK(chunk_step->finish());
  return with_message(std::move(outcome), fmt::format("{} {}: {}", mode_name(plan), lease.lane,
                                                      outcome.message));
}

// Tries three ways out in order: schedule a retry, take a failed rollout in as degraded rows, or
// end the run. Each one returns, so the lanes are emptied only when the first two do not apply.
Result<GepaAdvanceOutcome> consume_failed_lease(GepaRunContext& context, GepaRunState& state,
                                                GepaStepResources& resources,
                                                const GepaAsyncPipelinePlan& plan,
                                                const std::string& key,
                                                const GepaAsyncLaneLease& lease, OptimizerJob job) {
  auto& pipeline = state.cursor.pipeline_state;
  const auto& consumers = pending_jobs::default_runtime_job_consumers();
  QUARN_TRY(auto retry, pending_jobs::schedule_failed_runtime_retry_if_allowed(
                            context, state, resources, job, consumers));
  if (retry) {
    // The lease stays in the map with its new status, so the lane remains occupied while the retry
    // is due. It is looked up again because the scheduling call had the whole state in its hands.
    if (const auto held = pipeline.lane_leases.find(key); held != pipeline.lane_leases.end()) {
      held->second.status = "retry_scheduled";
    }
    return std::move(*retry);
  }
  if (lease.lane == "rollout") {
    // The degraded path needs the same setup as a completed chunk, the partial in the active slot
    // and the lease's ids as pending, since the rows that failed are recorded on that evaluation.
    QUARN_CHECK(restore_async_partial_as_active(state, lease.partial_id));
    set_pending_from(state, lease);
    // As a completed chunk's, a degraded chunk's end and fold are one step.
    DurableStep chunk_step(context, &state, &resources);
    QUARN_CHECK(chunk_step.begin());
    QUARN_TRY(const bool degraded, consume_failed_rollout_job_as_degraded(context, state, job));
    // When the job cannot be degraded, the step is closed here so that ending the run, below, does
    // not happen inside a step that was opened for a chunk.
    if (!degraded) QUARN_CHECK(chunk_step.finish());
    if (degraded) {
      // Same order as for a completed chunk: the lease goes first, so the event does not count it,
      // then the chunk is completed, the cursor refreshed and stored, and the step finished last.
      pipeline.lane_leases.erase(key);
      clear_pending(state);
      if (state.active_evaluation) {
        QUARN_CHECK(complete_async_rollout_chunk(context, state, resources, plan, lease,
                                                 RolloutChunkVariant::Degraded));
      }
      state.active_evaluation.reset();
      refresh_async_pipeline_cursor_state(context.config, state, plan);
      QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase,
                                         "completed", "degraded async rollout runtime outcome"));
      QUARN_CHECK(chunk_step.finish());
      // Dereferencing the job id relies on the caller, which passes over leases that have none.
      return GepaAdvanceOutcome{
          GepaTickAction::runtime_outcome_consumed(context.run_id(), *lease.job_id), std::nullopt,
          fmt::format("{} rollout: degraded failed runtime job", mode_name(plan)), false};
    }
  }
  // The jobs of the other leases will never run now: their effects, jobs and
  // reservations are closed before the run's terminal store, as an aborted
  // run closes its own.
  const bool cancelled = job.status == OptimizerJobStatus::Cancelled;
  QUARN_CHECK(close_open_runtime_effects(
      context, cancelled ? "cancelled" : "failed",
      OptimizerError::failed(fmt::format(
          "GEPA run ended by runtime job {} {}", job.job_id,
          quarn_optimizer_platform::jobs::optimizer_job_status_name(job.status)))));
  // Comes after the effects are closed and before the failed job is consumed, so that the run's
  // final state holds no lease or queue item that a resumed run would try to continue.
  empty_lanes(pipeline);
  return pending_jobs::consume_failed_runtime_job(context, state, std::move(job), consumers);
}

}  // namespace

// ---- Rollout chunk completion ----

Status complete_async_rollout_chunk(GepaRunContext& context, GepaRunState& state,
                                    GepaStepResources& resources,
                                    const GepaAsyncPipelinePlan& plan,
                                    const GepaAsyncLaneLease& lease, RolloutChunkVariant variant) {
  // Read where it is, then moved into its partial: a copy costs every row.
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  auto& pipeline = state.cursor.pipeline_state;
  // A lease without a partial id falls back to one made from stage and generation. The same id is
  // used for marking the chunk, parking the evaluation and labelling the queue item, so all three
  // meet at one entry.
  const std::string partial_id =
      lease.partial_id ? *lease.partial_id : async_partial_id(active.stage, active.generation);
  std::optional<std::string> chunk_id;
  std::uint64_t chunk_rows = 0;
  if (lease.metadata.is_object()) {
    const auto id = lease.metadata.find("chunk_id");
    if (id != lease.metadata.end() && id->is_string()) chunk_id = id->get<std::string>();
    const auto rows = lease.metadata.find("chunk_rows");
    // Unsigned and signed integers are separate kinds in the JSON value, so both are accepted as
    // long as the number is not negative. A count of 8 is taken as 8 either way; -1, a fraction or
    // a string leaves the count at 0.
    if (rows != lease.metadata.end() && rows->is_number_unsigned()) {
      chunk_rows = rows->get<std::uint64_t>();
    } else if (rows != lease.metadata.end() && rows->is_number_integer() &&
               rows->get<std::int64_t>() >= 0) {
      chunk_rows = static_cast<std::uint64_t>(rows->get<std::int64_t>());
    }
  }
  // Marks the chunk as folded on the parked partial's own bookkeeping, which is apart from the
  // rows in the active evaluation. A lease without a chunk id, or with one the partial does not
  // know, changes nothing.
  if (chunk_id) {
    if (const auto partial = pipeline.candidate_partials.find(partial_id);
        partial != pipeline.candidate_partials.end()) {
      if (const auto chunk = partial->second.rollout_chunks.find(*chunk_id);
          chunk != partial->second.rollout_chunks.end()) {
        chunk->second.status = "folded";
        chunk->second.folded = true;
      }
    }
  }
  Json fields = {{"chunk_id", chunk_id ? Json(*chunk_id) : Json(nullptr)},
                 {"job_id", json::optional_text(lease.job_id)},
                 {"stage", active.stage},
                 {"rows", chunk_rows},
                 {"completed_rows", pending_jobs::active_rollout_completed_rows(active)},
                 {"total_rows", total_rows(active)},
                 {"active_rollout_workers", async_lane_lease_count(pipeline)}};
  // Timing is given only for chunks that really completed. For example, 24 rows in 12 seconds are
  // reported as 2 rows per second, and an unknown duration of 0.0 yields a rate of 0.0 instead of
  // a division by zero. A degraded chunk carries a flag instead.
  if (variant == RolloutChunkVariant::Completed) {
    const double wall_seconds = effect_wall_seconds(context, lease.effect_id);
    fields["wall_seconds"] = wall_seconds;
    fields["rows_per_second"] =
        wall_seconds > 0.0 ? static_cast<double>(chunk_rows) / wall_seconds : 0.0;
  } else {
    fields["degraded"] = true;
  }
  QUARN_CHECK(context.events.emit("rollout.chunk.finished", "Rollout chunk finished",
                                  std::move(fields)));
  // The minibatch threshold measures the parent on the rows the candidate's
  // minibatch was sampled from, which are the minibatch pool's.
  QUARN_CHECK(maybe_enqueue_speculative_evaluate_item(context, state, resources.minibatch_rows,
                                                      plan, partial_id, lease.parent_pool_version,
                                                      active));
  // Decided while the evaluation can still be read, because parking takes it out of the active
  // slot that this reference points into. The lane, the queue item and the choice of queue all
  // follow from this one answer.
  const bool complete = pending_jobs::active_rollout_evaluation_complete(active);
  const std::string_view lane = complete ? "evaluate" : "rollout";
  // A complete evaluation goes to the evaluate queue to be judged, and an incomplete one returns
  // to the rollout queue for its remaining rows. The item keeps the lease's pool version, so its
  // staleness is counted from the start of the work.
  auto item = async_work_item_from_active(active, lane, lease.parent_pool_version, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, lane, lease.parent_pool_version));
  (complete ? pipeline.evaluate_queue : pipeline.rollout_queue).push_back(std::move(item));
  return {};
}

// ---- Evaluate items and the staleness review ----

Result<ReflectiveStalenessVerdict> read_reflective_staleness_verdict(const Json& response) {
  namespace record = quarn_optimizer_platform::record;
  // The word, the reason and the review id are read as the cursor's review
  // records have always been read; the payload and the workspace are the
  // evaluate lane's own.
  QUARN_TRY(const planner::StalenessVerdict normalized,
            planner::normalize_staleness_verdict(response));
  ReflectiveStalenessVerdict out;
  out.verdict = normalized.verdict;
  out.reason = normalized.reason;
  out.review_id = normalized.review_id;
  const Json& verdict = response.at("verdict");
  // Stays null when the verdict is a bare word or an object without a payload key. Null is also
  // accepted as a value, so a reviewer may state outright that it offers no payload.
  const Json* payload = nullptr;
  if (verdict.is_object()) {
    // "patched_payload" takes precedence and "payload" is tried only when the first key is absent.
    // If "patched_payload" is present but null, the other key is not looked at and the verdict has
    // no payload.
    auto found = verdict.find("patched_payload");
    if (found == verdict.end()) found = verdict.find("payload");
    if (found != verdict.end()) payload = &*found;
  }
  if (payload != nullptr && !payload->is_null()) {
    if (!payload->is_object()) {
      return OptimizerError::proposer(
          "reflective staleness reviewer patched_payload must be an object or null");
    }
    auto source = record::json_value_source(*payload);
    // Decoding through the record codec applies the payload's own format rules, so a malformed
    // patch is refused here, before any candidate is marked or registered. The error prefers the
    // underlying cause when there is one.
    auto patched = record::read_document(*source, record::Codec<engine::CandidatePayload>{});
    if (!patched.ok()) {
      const OptimizerError& refused = patched.error();
      return OptimizerError::proposer(
          fmt::format("reflective staleness reviewer returned invalid patched_payload: {}",
                      refused.source().value_or(refused.to_string())));
    }
    out.patched_payload = std::move(patched).value();
  }
  // A bare "patch" has no payload to build a candidate from, so it is an error and the calling
  // review counts it as a failed attempt. The other verdicts may carry a payload, but it is not
  // used.
  if (out.verdict == "patch" && !out.patched_payload) {
    return OptimizerError::proposer(
        "reflective staleness reviewer verdict patch requires patched_payload");
  }
  const auto workspace_value = response.find("workspace");
  // The workspace is informative only, so a missing or non-text value is passed over and does not
  // spoil an otherwise readable verdict.
  if (workspace_value != response.end() && workspace_value->is_string()) {
    out.reviewer_workspace = workspace_value->get<std::string>();
  }
  // The whole response is kept, not just the parts read above, because a patched candidate stores
  // it as the "proposal" in its acceptance metadata.
  out.run_record = response;
  return out;
}

Json reflective_pool_summary(const GepaRunState& state, const planner::GepaCursor& cursor,
                             std::uint64_t current_pool_version, std::uint64_t stale_gap) {
  // The gap sets how much recent pool content is requested, with 1 as the least: a gap of 4 asks
  // for 4 and a gap of 0 still asks for 1.
  const auto recent = pending_jobs::reflective_pool_candidates(
      state.candidates, static_cast<std::size_t>(std::max<std::uint64_t>(stale_gap, 1)));
  return Json{{"current_pool_version", current_pool_version},
              {"stale_gap", stale_gap},
              {"best_candidate_id", json::optional_text(cursor.best_candidate_id)},
              {"frontier", engine::FrontierMember::list_to_json(
                               engine::frontier_members(state.candidates))},
              {"recent_pool_items", engine::CandidateRecord::list_to_json(recent)}};
}

// Replaces a stale item by a new candidate built from the reviewer's payload. It sets the old
// evaluation aside, marks the stale candidates, registers the patched one if it is new, and queues
// its minibatch, with the parent's reference ahead of it when needed. The patched work is tied to
// the current pool version, so it starts out fresh.
Result<GepaAdvanceOutcome> requeue_reflective_patch_candidate(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncLaneWorkItem& item,
    std::uint64_t current_pool_version, std::uint64_t stale_gap,
    const ReflectiveStalenessVerdict& verdict) {
  if (!verdict.patched_payload) {
    return OptimizerError::proposer("reflective patch verdict missing patched payload");
  }
  std::optional<std::string> parent;
  // The patch was written with the current best in view, so that candidate becomes the parent.
  // Only without a valid best does the stale item's own parent stand in, and with neither there is
  // nothing to judge the patch against.
  if (state.best_candidate_index && *state.best_candidate_index < state.candidates.size()) {
    parent = state.candidates[*state.best_candidate_index].candidate_id;
  } else {
    parent = item.parent_candidate_id;
  }
  if (!parent) {
    return OptimizerError::invariant(
        "reflective patch has no current best or stale parent candidate");
  }
  // The stale evaluation gives way to the patched candidate's; the rollouts
  // it ran were charged all the same.
  if (state.active_evaluation) {
    fold_set_aside_evaluation_into_run_totals(state, *state.active_evaluation);
    state.active_evaluation.reset();
  }
  const auto workspace_value = json::optional_text(verdict.reviewer_workspace);
  // Gives each stale candidate its final status and the reason for it, and stores its snapshot at
  // once. "patched_stale" is one of the settled statuses, so a speculative tail that concerns only
  // such candidates is later dropped as obsolete.
  for (const auto& id : item.candidate_ids) {
    for (auto& candidate : state.candidates) {
      if (candidate.candidate_id != id) continue;
      candidate.status = "patched_stale";
      // Assigning by key needs an object, so metadata of another kind, null included, is replaced
      // by an empty object first. Existing object metadata keeps its other entries.
      if (!candidate.acceptance_metadata.is_object()) candidate.acceptance_metadata = Json::object();
      candidate.acceptance_metadata["staleness"] = Json{{"disposition", "patch"},
                                                        {"reason", verdict.reason},
                                                        {"stale_gap", stale_gap},
                                                        {"current_pool_version", current_pool_version},
                                                        {"review_id", verdict.review_id}};
      QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), candidate));
      break;
    }
  }
  // The id is computed from the payload, so a patch that equals a candidate already in the
  // registry gets that candidate's id. The search below then finds it and it is evaluated again
  // under its existing record instead of being registered twice.
  const std::string patched_id = candidate_id(*verdict.patched_payload);
  std::optional<std::size_t> patched_index;
  for (std::size_t i = 0; i < state.candidates.size(); ++i) {
    if (state.candidates[i].candidate_id == patched_id) {
      patched_index = i;
      break;
    }
  }
  // The patched candidate belongs to the generation the run is in now, not the one the stale item
  // came from. Its rows, partial id and metadata all use this value.
  const std::uint64_t generation = state.cursor.generation;
  if (!patched_index) {
    engine::CandidateRecord record;
    record.candidate_id = patched_id;
    record.payload = *verdict.patched_payload;
    record.lever_bundle = quarn_optimizer_platform::levers::LeverBundle::from_prompt_payload(
        record.candidate_id, *parent,
        quarn_optimizer_platform::prompt_program::PromptCandidatePayload{record.payload});
    record.parent_id = parent;
    record.source = std::string(engine::kStalenessPatchSource);
    record.status = std::string(engine::kStatusRegistered);
    record.acceptance_score = nullptr;
    record.acceptance_metadata = Json{{"generation", generation},
                                      {"proposal", verdict.run_record},
                                      {"staleness_review_id", verdict.review_id},
                                      {"staleness_patch_parent", *parent}};
    QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), record));
    QUARN_CHECK(record_candidate_registered(context, record, generation,
                                            Json{{"source", record.source},
                                                 {"parent_id", *parent},
                                                 {"generation", generation},
                                                 {"staleness_review_id", verdict.review_id}}));
    // Appending may move the whole vector, so the code keeps an index, not a pointer or reference
    // into it. The new record sits at the end, at size minus one.
    state.candidates.push_back(std::move(record));
    patched_index = state.candidates.size() - 1;
  }
  const auto& gepa = context.config.gepa;
  // Combines the current generation with the stale item's proposal index. The same rows go to the
  // parent's reference and to the patched candidate, which is what makes their scores comparable.
  const std::vector<Json> rows =
      minibatch_rows(resources.minibatch_rows, gepa.batch_sampler, gepa.minibatch_size, generation,
                     item.proposal_index, gepa.proposals_per_generation);
  auto& pipeline = state.cursor.pipeline_state;
  // The minibatch is judged against the parent's reference scores on these
  // rows; a current best that has never been a parent here has none, so it
  // is measured first, as the intake measures a parent before its proposals.
  QUARN_CHECK(queue_patch_parent_reference(context, state, *parent, rows, generation,
                                           item.proposal_index, current_pool_version,
                                           verdict.review_id));
  QUARN_TRY(auto evaluation, engine::new_rollout_evaluation("candidate_minibatch", *patched_index,
                                                            rows, generation, item.proposal_index));
  // The candidate and parent ids are set on the evaluation in addition to the index it was created
  // with, so that the parked partial and the queue item made from it can name them.
  evaluation.candidate_id = patched_id;
  evaluation.parent_id = parent;
  // The slot is free to take over at this point: the stale evaluation was folded away above, and a
  // reference queued for the parent has already been parked under its own id.
  state.active_evaluation = std::move(evaluation);
  const std::string partial_id = pending_jobs::reflective_patch_partial_id(generation,
                                                                           verdict.review_id);
  GepaAsyncLaneWorkItem patched_item = async_work_item_from_active(
      *state.active_evaluation, "rollout", current_pool_version, partial_id);
  QUARN_CHECK(park_async_partial_from_active(state, partial_id, "rollout", current_pool_version));
  // Appended after the parent's reference, which gives the reference the earlier place in the
  // queue. The two can still finish out of order, and waits_for_parent_reference covers that case.
  pipeline.rollout_queue.push_back(std::move(patched_item));
  // The stale item has already left the evaluate queue, so removing its partial takes away the
  // last trace of it in the pipeline. Left behind, it would go on counting as work in flight.
  if (item.partial_id) pipeline.candidate_partials.erase(*item.partial_id);
  QUARN_CHECK(context.events.emit("pipeline.stale_item.patched",
                                  "Stale pipeline item patched by reviewer",
                                  Json{{"review_id", verdict.review_id},
                                       {"item_id", item.item_id},
                                       {"stale_candidate_ids", json::array_of(item.candidate_ids)},
                                       {"patched_candidate_id", patched_id},
                                       {"parent_candidate_id", *parent},
                                       {"stale_gap", stale_gap},
                                       {"workspace", workspace_value}}));
  refresh_async_pipeline_cursor_state(context.config, state, plan);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                     "queued reflective staleness patch candidate"));
  return GepaAdvanceOutcome{
      GepaTickAction::stage_entered(context.run_id(), std::string(planner::as_str(state.cursor.phase))),
      std::nullopt,
      fmt::format("{}, evaluate: reviewer patched stale work item {} as {}", mode_name(plan),
                  item.item_id, patched_id),
      false};
}

Result<GepaAdvanceOutcome> consume_async_evaluate_item(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources,
                                                       const GepaAsyncPipelinePlan& plan,
                                                       const GepaAsyncLaneWorkItem& queued,
                                                       const GepaAsyncPipelineServices& services) {
  // Every path below, whether it folds, reviews or discards, works on the active evaluation, so
  // the item's partial is brought into that slot first.
  QUARN_CHECK(restore_async_partial_as_active(state, queued.partial_id));
  // A working copy, because trimming rewrites the list of candidate ids. All later steps must use
  // this copy and not the queued item, or released candidates would come back in.
  GepaAsyncLaneWorkItem item = queued;
  // False means that every candidate of the tail has been released. The released item answers for
  // them, so the slot is emptied first and the discard below finds no evaluation to add to the
  // run's totals.
  if (!trim_released_candidates(state, item)) {
    state.active_evaluation.reset();
    return discard_obsolete_tail(context, state, resources, plan, item);
  }
  if (obsolete_speculative_tail(state, item)) {
    return discard_obsolete_tail(context, state, resources, plan, item);
  }
  // Compares the pool version the work was started from with the present one. The plan makes the
  // choice, and its decision also carries the gap and the reason that the metadata, messages and
  // review record use.
  const GepaStaleItemDecision decision =
      plan.stale_item_disposition(item.parent_pool_version, state.cursor.pipeline_state.pool_version);
  switch (decision.disposition) {
    case GepaStaleItemDisposition::Accept:
      // The null argument says that the plan accepted the item by itself; an acceptance after a
      // review passes the reviewer's verdict in its place.
      QUARN_CHECK(pending_jobs::attach_staleness_acceptance_metadata(
          context, state.candidates, item, decision, nullptr));
      return fold_evaluate_item(context, state, resources, plan, item);
    case GepaStaleItemDisposition::Discard:
      QUARN_CHECK(pending_jobs::discard_stale_evaluate_item(context, state, item,
                                                            decision));
      return discard_and_wait_for_proposals(
          context, state, resources, plan, "discarded stale async evaluate work",
          fmt::format("{} evaluate: discarded stale work item {} ({})", mode_name(plan),
                      item.item_id, decision.reason));
    // Leaves the switch so that the review is the function's last step. Accept and Discard have
    // both returned by then, so only items that need a reviewer get that far.
    case GepaStaleItemDisposition::Review:
      break;
  }
  return run_reflective_staleness_review(context, state, resources, plan, item, decision,
                                         services);
}

// ---- Consumption ----

Result<std::optional<GepaAdvanceOutcome>> consume_async_lane_work(
    GepaRunContext& context, GepaRunState& state, GepaStepResources& resources,
    const GepaAsyncPipelinePlan& plan, const GepaAsyncPipelineServices& services) {
  auto& pipeline = state.cursor.pipeline_state;
  std::vector<std::string> keys;
  keys.reserve(pipeline.lane_leases.size());
  // The keys are copied because consuming a lease erases its map entry. The key handed on must
  // outlive that entry, which a reference into the map would not.
  for (const auto& [key, lease] : pipeline.lane_leases) keys.push_back(key);
  for (const auto& key : keys) {
    // Taken by value for the same reason: the consumers go on reading the lease after erasing it
    // from the map.
    const GepaAsyncLaneLease lease = pipeline.lane_leases.at(key);
    // A lease without a job id has no job to ask about yet, so it is passed over and the next one
    // is tried.
    if (!lease.job_id) continue;
    QUARN_TRY(OptimizerJob job, workspace::optimizer_job_keeping_completed_member(
                                    context.workspace, context.run_id(), *lease.job_id,
                                    runtime::kRuntimeOutcomeKey));
    // The first lease with a finished job ends the search, so a tick takes in one outcome and the
    // others wait for later ticks. A job in any other state than the ones tested here is still
    // under way, and its lease is left alone.
    if (job.status == OptimizerJobStatus::Completed) {
      QUARN_TRY(auto outcome,
                consume_completed_lease(context, state, resources, plan, key, lease, std::move(job)));
      return std::optional<GepaAdvanceOutcome>(std::move(outcome));
    }
    if (job.status == OptimizerJobStatus::Failed || job.status == OptimizerJobStatus::Cancelled ||
        job.status == OptimizerJobStatus::Expired) {
      QUARN_TRY(auto outcome,
                consume_failed_lease(context, state, resources, plan, key, lease, std::move(job)));
      return std::optional<GepaAdvanceOutcome>(std::move(outcome));
    }
  }
  // The oldest item whose parent reference is not still on its way; a
  // reference itself never waits, so a held item is freed once it folds.
  for (auto next = pipeline.evaluate_queue.begin(); next != pipeline.evaluate_queue.end(); ++next) {
    QUARN_TRY(const bool waits, waits_for_parent_reference(context, state, resources, *next));
    // A held item keeps its position, and a newer item may be taken ahead of it in this tick. It
    // is asked again on the next tick from the front of the queue.
    if (waits) continue;
    // Moved out and erased before it is consumed, because consuming can change this very queue: a
    // failed review puts the item back at the front. The iterator is not used after the erase,
    // since the function returns.
    GepaAsyncLaneWorkItem item = std::move(*next);
    pipeline.evaluate_queue.erase(next);
    QUARN_TRY(auto outcome,
              consume_async_evaluate_item(context, state, resources, plan, item, services));
    return std::optional<GepaAdvanceOutcome>(std::move(outcome));
  }
  // An empty optional is not an error. It says that no lease had a finished job and no evaluate
  // item was ready, which leaves the caller free to do other work in this tick.
  return std::optional<GepaAdvanceOutcome>();
}

}  // namespace quarn_gepa::pipeline
