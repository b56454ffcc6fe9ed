#include "gepa/evaluation.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/machines/machines.hpp"
#include "platform/base/parallel.hpp"
#include "platform/configured_limits.hpp"
#include "gepa/evaluation/stage_finalization.hpp"
#include "gepa/run/durable_step.hpp"

namespace quarn_gepa {

namespace {

using machines::CandidateState;
using machines::CandidateTrigger;
using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;

std::string_view rollout_start_message(std::string_view stage) {
  if (stage == engine::kStageSeedFullTrain) return "Seed candidate rollouts started";
  if (stage == engine::kStageCandidateMinibatch) return "Candidate minibatch rollouts started";
  if (stage == engine::kStageParentMinibatchReference) {
    return "Parent minibatch reference rollouts started";
  }
  if (stage == engine::kStageCandidateFullTrain) return "Candidate full-train rollouts started";
  if (stage == engine::kStageHeldout) return "Heldout rollouts started";
  return "Rollouts started";
}

struct CandidateStart {
  CandidateState state;
  CandidateTrigger trigger;
};

// The candidate state a stage's rollouts start in; none for the parent's
// reference, which leaves the parent where it is.
std::optional<CandidateStart> candidate_start_for_stage(std::string_view stage) {
  if (stage == engine::kStageHeldout) {
    return CandidateStart{CandidateState::HeldoutEvaluating, CandidateTrigger::HeldoutStarted};
  }
  if (stage == engine::kStageSeedFullTrain || stage == engine::kStageCandidateFullTrain) {
    return CandidateStart{CandidateState::FullTrainEvaluating, CandidateTrigger::EvaluationStarted};
  }
  if (stage == engine::kStageCandidateMinibatch) {
    return CandidateStart{CandidateState::MinibatchEvaluating, CandidateTrigger::EvaluationStarted};
  }
  return std::nullopt;
}

// Skips a candidate already in the target state, so a stage re-planned
// after a failed step does not ask the machine for a self-transition.
Status record_candidate_start(GepaRunContext& context, std::string_view candidate_id,
                              std::optional<std::string_view> parent_id, std::uint64_t generation,
                              const CandidateStart& start, Json metadata) {
  QUARN_TRY(const auto latest, context.transitions.latest_state(
                                   machines::CandidateEntity::kEntityType, candidate_id));
  if (latest && *latest == machines::CandidateEntity::state_name(start.state)) {
    return quarn_optimizer_platform::ok_status();
  }
  return record_candidate_transition(context, candidate_id, parent_id, generation, start.state,
                                     start.trigger, std::move(metadata));
}

template <class Evaluation>
std::uint64_t done_count(const Evaluation& evaluation) {
  return evaluation.done_ids.done_count(evaluation.row_ids, evaluation.scores,
                                        evaluation.failed_attempts);
}

// The unscored rows of a loaded list, every row's identity read once per
// load: the first row without one fails the call, as a full scan would.
template <class Evaluation>
Result<std::vector<Json>> unscored_loaded_rows(const SharedRows& rows,
                                               const Evaluation& evaluation,
                                               std::uint64_t limit) {
  const RowIdentityIndex& index = rows.identity_index();
  if (index.first_unreadable) return *index.unreadable_error;
  std::vector<Json> out;
  for (const std::size_t position : evaluation.done_ids.unscored_positions(
           rows.list_serial(), index.identities, evaluation.row_ids, evaluation.scores,
           evaluation.failed_attempts, limit)) {
    out.push_back(rows[position]);
  }
  return out;
}

OptimizerError candidate_index_outside(std::uint64_t index) {
  return OptimizerError::invariant("active evaluation candidate index " + std::to_string(index) +
                                   " is outside candidate registry");
}

RolloutPlanningContext planning_context(const GepaRunContext& context, const GepaRunState& state,
                                        const GepaStepResources& resources) {
  RolloutPlanningContext planning;
  planning.configuration = &context.config;
  planning.run_id = context.run_id();
  planning.cache_namespace = context.cache_namespace;
  planning.rollout_task_id = resources.rollout_task_id;
  if (state.active_evaluation) {
    planning.measurement_round = state.active_evaluation->measurement_round;
  }
  return planning;
}

void record_planned_ids(GepaRunState& state, engine::GepaActiveEvaluation& active,
                        const runtime::PlannedRuntimeEffect& queued) {
  active.planned_job_id = queued.job.job_id;
  active.effect_id = queued.effect.runtime_effect_id;
  active.reservation_id = queued.reservation.budget_reservation_id;
  state.cursor.pending_job_id = queued.job.job_id;
  state.cursor.pending_effect_id = queued.effect.runtime_effect_id;
  state.cursor.pending_reservation_ids = {queued.reservation.budget_reservation_id};
}

GepaAdvanceOutcome job_planned_outcome(const GepaRunContext& context, const std::string& job_id,
                                       std::string message) {
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::runtime_job_planned(context.run_id(), job_id);
  outcome.message = std::move(message);
  return outcome;
}

// A grouped evaluation reads nothing ahead, but the rows read ahead for it
// before it began (the seed's held-out rows in a run that proposes nothing,
// sent after its last train rows) are its own: they are kept for its later
// batches, not dropped by its first.
std::optional<runtime::RolloutBatchDispatch> held_rows_of_group(
    const engine::GepaActiveEvaluation& active, const std::set<runtime::RolloutRowIdentity>& held) {
  runtime::RolloutBatchDispatch kept;
  for (const auto& identity : held) {
    if (identity.stage != active.stage) continue;
    for (const auto& entry : active.candidate_evaluations) {
      if (entry.candidate_id != identity.candidate_id) continue;
      if (!entry.done_ids.scored(identity.example_id, entry.row_ids, entry.scores,
                                 entry.failed_attempts)) {
        runtime::RuntimeRolloutDispatchItem item;
        item.candidate_id = identity.candidate_id;
        item.stage = identity.stage;
        item.example_id = identity.example_id;
        kept.rollouts.push_back(std::move(item));
      }
      break;
    }
  }
  if (kept.rollouts.empty()) return std::nullopt;
  return kept;
}

Result<GepaAdvanceOutcome> start_seed_full_train(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources) {
  if (!state.candidates.empty() && state.candidates.front().train_reward) {
    state.best_candidate_index = 0;
    return move_to_generation_start(context, state, resources, "seed already evaluated");
  }
  if (state.candidates.empty()) return candidate_index_outside(0);
  const auto& gepa = context.config.gepa;
  QUARN_TRY(const std::uint64_t capacity,
            remaining_train_rollout_capacity(context.workspace, context, state.rollout_count));
  const std::uint64_t row_count = resources.train_rows.size();
  if (capacity < row_count) {
    return rollout_budget_exceeded_error(context.run_id(), train_rollout_limit_name(gepa),
                                         row_count, capacity);
  }
  QUARN_TRY(const auto breach, next_rollout_budget_breach(context.workspace, context));
  if (breach) return budget_exceeded_error(context.run_id(), *breach);

  const std::string seed_id = state.candidates.front().candidate_id;
  QUARN_CHECK(transition_to_rollout_running(context, rollout_start_message(engine::kStageSeedFullTrain),
                                            Json{{"candidate_id", seed_id},
                                                 {"stage", engine::kStageSeedFullTrain},
                                                 {"row_count", row_count},
                                                 {"rollout_count", row_count}}));
  QUARN_TRY(auto evaluation,
            engine::new_rollout_evaluation(engine::kStageSeedFullTrain, 0, resources.train_rows,
                                           state.cursor.generation, state.cursor.proposal_index));
  state.active_evaluation = std::move(evaluation);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::SeedFullTrain,
                                     "planned", "seed full-train evaluation started",
                                     Json::object()));
  return plan_next_rollout_batch(context, state, resources);
}

}  // namespace

Status transition_to_rollout_running(GepaRunContext& context, std::string_view message,
                                     const Json& fields) {
  const auto stage = fields.find("stage");
  const auto candidate = fields.find("candidate_id");
  if (stage != fields.end() && stage->is_string() && candidate != fields.end() &&
      candidate->is_string()) {
    if (const auto start = candidate_start_for_stage(stage->get_ref<const std::string&>())) {
      std::uint64_t generation = 0;
      const auto found = fields.find("generation");
      if (found != fields.end() && found->is_number_unsigned()) {
        generation = found->get<std::uint64_t>();
      }
      QUARN_CHECK(record_candidate_start(context, candidate->get_ref<const std::string&>(),
                                         std::nullopt, generation, *start, fields));
    }
  }
  const OptimizerRunState current = context.state_machine.state;
  if (current == OptimizerRunState::Ready || current == OptimizerRunState::Evaluating) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::RolloutQueueing,
                               OptimizerTransitionTrigger::RolloutsQueued, message, fields));
  }
  if (context.state_machine.state == OptimizerRunState::RolloutQueueing) {
    QUARN_CHECK(transition_run(context, OptimizerRunState::RolloutRunning,
                               OptimizerTransitionTrigger::RolloutsStarted, message, fields));
  }
  return quarn_optimizer_platform::ok_status();
}

Result<std::vector<Json>> unscored_rows_of_evaluation(const std::vector<Json>& rows,
                                                      const engine::GepaActiveEvaluation& active,
                                                      std::uint64_t limit) {
  return unscored_rows_of_evaluation(rows, nullptr, active, limit);
}

Result<std::vector<Json>> unscored_rows_of_entry(const std::vector<Json>& rows,
                                                 const SharedRows* loaded,
                                                 const engine::GepaActiveCandidateEvaluation& entry,
                                                 std::uint64_t limit) {
  if (loaded != nullptr && &loaded->list() == &rows) {
    return unscored_loaded_rows(*loaded, entry, limit);
  }
  return unscored_rollout_rows(rows, entry.scores, entry.failed_attempts, limit);
}

Result<std::vector<Json>> unscored_rows_of_evaluation(const std::vector<Json>& rows,
                                                      const SharedRows* loaded,
                                                      const engine::GepaActiveEvaluation& active,
                                                      std::uint64_t limit) {
  if (active.row_ids.size() >= rows.size()) {
    if (loaded != nullptr && &loaded->list() == &rows) {
      return unscored_loaded_rows(*loaded, active, limit);
    }
    return unscored_rollout_rows(rows, active.scores, active.failed_attempts, limit);
  }
  const std::unordered_set<std::string_view> listed(active.row_ids.begin(), active.row_ids.end());
  std::vector<Json> own;
  own.reserve(active.row_ids.size());
  for (const auto& row : rows) {
    QUARN_TRY(const std::string id, engine::row_example_id(row));
    if (listed.contains(id)) own.push_back(row);
  }
  return unscored_rollout_rows(own, active.scores, active.failed_attempts, limit);
}

Result<GepaAdvanceOutcome> advance_rollout_stage(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources,
                                                 std::string_view stage) {
  if (state.active_evaluation && state.active_evaluation->stage == stage) {
    if (rollout_evaluation_complete(*state.active_evaluation)) {
      return finalize_active_rollout_evaluation(context, state, resources);
    }
    return plan_next_rollout_batch(context, state, resources);
  }
  if (stage == engine::kStageCandidateMinibatch || stage == engine::kStageCandidateFullTrain) {
    // The parent's reference runs inside the minibatch phase under its own stage.
    if (state.active_evaluation) return plan_next_rollout_batch(context, state, resources);
    return OptimizerError::invariant("phase " + std::string(stage) +
                                     " has no active candidate evaluation");
  }
  if (stage != engine::kStageSeedFullTrain) {
    return OptimizerError::invariant("unsupported rollout stage " + std::string(stage));
  }
  return start_seed_full_train(context, state, resources);
}

namespace {

Result<GepaAdvanceOutcome> plan_next_rollout_batch_in_step(GepaRunContext& context,
                                                           GepaRunState& state,
                                                           const GepaStepResources& resources) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot plan rollout batch without active evaluation");
  }
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  if (!engine::GepaActiveEvaluation::is_rollout_stage(active.stage)) {
    return OptimizerError::invariant("active evaluation stage " + active.stage +
                                     " is not a rollout stage");
  }
  if (active.is_grouped()) return plan_next_rollout_group_batch(context, state, resources);
  if (!active.candidate_index) {
    return OptimizerError::invariant("active evaluation stage " + active.stage +
                                     " has no candidate_index");
  }
  if (*active.candidate_index >= state.candidates.size()) {
    return candidate_index_outside(*active.candidate_index);
  }
  const std::string stage = active.stage;
  const engine::CandidateRecord& candidate =
      state.candidates[static_cast<std::size_t>(*active.candidate_index)];
  std::vector<Json> sampled_rows;
  const std::vector<Json>& rows = rows_for_rollout_stage(
      context, resources, stage, active.generation, active.proposal_index, sampled_rows);
  const std::uint64_t done = done_count(active);
  if (std::min<std::uint64_t>(active.row_ids.size(), done) == 0) {
    QUARN_CHECK(transition_to_rollout_running(
        context, rollout_start_message(stage),
        Json{{"candidate_id", candidate.candidate_id},
             {"generation", active.generation},
             {"stage", stage},
             {"row_count", std::min<std::size_t>(rows.size(), active.row_ids.size())}}));
  }
  const std::uint64_t chunk_limit = rollout_rows_for_chunk(context.config.gepa);
  // A chunk of none would read as a finished stage; a positive chunk is one.
  QUARN_TRY(std::vector<Json> unscored,
            unscored_rows_of_evaluation(rows, loaded_rows_for_rollout_stage(resources, stage),
                                        active, std::max<std::uint64_t>(chunk_limit, 1)));
  if (unscored.empty()) return finalize_active_rollout_evaluation(context, state, resources);

  if (unscored.size() > chunk_limit) unscored.resize(static_cast<std::size_t>(chunk_limit));
  const std::uint64_t chunk_rows = unscored.size();
  QUARN_TRY(const std::uint64_t capacity,
            remaining_rollout_capacity_for_stage(
                context.workspace, context.config.gepa, context.run_id(), state.candidates,
                state.rollout_count, stage, *context.services.clock));
  // The batch is never shrunk to fit: a stage that cannot finish is deferred.
  if (capacity < chunk_rows) {
    return defer_active_rollout_evaluation_for_budget(context, state, resources, chunk_rows,
                                                      capacity);
  }
  std::vector<std::string> chunk_ids;
  chunk_ids.reserve(unscored.size());
  for (const auto& row : unscored) {
    QUARN_TRY(auto id, row_identity(row));
    chunk_ids.push_back(std::move(id));
  }
  const std::string chunk_id = planner::async_rollout_chunk_id(
      active, active.done_ids.next_unscored(active.row_ids, active.scores, active.failed_attempts),
      chunk_ids);
  QUARN_TRY(auto queued,
            plan_rollout_runtime_batch_job(context.workspace,
                                           planning_context(context, state, resources), candidate,
                                           std::move(unscored), stage, *context.services.clock));
  if (!state.active_evaluation) {
    return OptimizerError::invariant("active evaluation disappeared while planning rollout");
  }
  state.active_evaluation->candidate_id = candidate.candidate_id;
  record_planned_ids(state, *state.active_evaluation, queued);
  QUARN_CHECK(persist_gepa_run_state(
      context, state, resources, state.cursor.phase, "planned", "planned rollout batch job",
      Json{{"rollout_chunk_id", chunk_id}, {"rollout_chunk_rows", chunk_rows}}));
  auto planned = job_planned_outcome(context, queued.job.job_id, "planned rollout batch job");
  // The planned effect holds the batch's whole request: it is freed while
  // the run goes on to send it.
  quarn_optimizer_platform::parallel::free_in_background(std::move(queued));
  return planned;
}

}  // namespace

Result<GepaAdvanceOutcome> plan_next_rollout_batch(GepaRunContext& context, GepaRunState& state,
                                                   const GepaStepResources& resources) {
  // A batch's planning (the moves of its stage's start, its job and the
  // cursor naming it) is one durable step: one synced commit with its events
  // rather than a commit or a sync of the feeds for each, each of which
  // queued behind the fold of the log the stage before filled. A kill before
  // the commit leaves none of it, and the resumed run plans the batch anew;
  // where the planning fails part way, what it wrote stands. Within a step
  // already (a lane's), it is part of that one.
  DurableStep step(context, &state, &resources);
  QUARN_CHECK(step.begin());
  return step.finish_after(plan_next_rollout_batch_in_step(context, state, resources));
}

Result<std::optional<runtime::RolloutBatchDispatch>> next_rollout_batch_after(
    GepaRunContext& context, const GepaRunState& state, const GepaStepResources& resources,
    const engine::GepaActiveEvaluation& active, const runtime::RolloutBatchDispatch& current,
    const std::set<runtime::RolloutRowIdentity>& held, std::uint64_t batches_room) {
  using None = std::optional<runtime::RolloutBatchDispatch>;
  if (active.is_grouped()) return None(held_rows_of_group(active, held));
  if (!active.candidate_index || current.rollouts.empty()) return None();
  if (*active.candidate_index >= state.candidates.size() || batches_room == 0) return None();
  const std::string& stage = active.stage;
  if (stage != engine::kStageSeedFullTrain && stage != engine::kStageCandidateFullTrain &&
      stage != engine::kStageHeldout) {
    return None();
  }
  // A row is sent ahead only where no overrun can take its job's room: the
  // seed's full train and the final held-out evaluation spend the room kept
  // for them, and a rollout count is never passed by what a call reports. A
  // candidate's full train under a token, cost or time limit sends nothing
  // ahead: a batch reporting more than its estimate could leave the next
  // batch no room, and the answers sent for it would be paid and never used.
  if (stage == engine::kStageCandidateFullTrain &&
      !quarn_optimizer_platform::configured_limits::estimated_limits(context.config.gepa, 0)
           .empty()) {
    return None();
  }
  const engine::CandidateRecord& candidate =
      state.candidates[static_cast<std::size_t>(*active.candidate_index)];
  std::set<std::string_view> sent;
  for (const auto& item : current.rollouts) {
    if (item.stage != stage || item.candidate_id != candidate.candidate_id) return None();
    sent.insert(item.example_id);
  }
  std::vector<Json> sampled_rows;
  const std::vector<Json>& rows = rows_for_rollout_stage(
      context, resources, stage, active.generation, active.proposal_index, sampled_rows);
  if (&rows == &sampled_rows) return None();
  const auto& gepa = context.config.gepa;
  const std::uint64_t chunk = std::max<std::uint64_t>(rollout_rows_for_chunk(gepa), 1);
  std::uint64_t window = rollout_rows_read_ahead(gepa);
  // A rollout lane that may hold only so many jobs has no more batches sent
  // ahead than it could lease.
  if (batches_room <= window / chunk) window = batches_room * chunk;
  // One row more than the window tells whether the stage's rows end in it.
  QUARN_TRY(std::vector<Json> unscored,
            unscored_rows_of_evaluation(rows, loaded_rows_for_rollout_stage(resources, stage),
                                        active, window + sent.size() + 1));
  std::vector<Json> next;
  bool stage_ends = true;
  for (auto& row : unscored) {
    QUARN_TRY(const std::string id, row_identity(row));
    if (sent.contains(id)) continue;
    if (next.size() >= window) {
      stage_ends = false;
      break;
    }
    next.push_back(std::move(row));
  }
  // Only batches the limits hold room for are read ahead, each whole: a
  // batch they cannot hold is deferred, not sent in part. The rows of
  // `current` are counted too, its reservation being made already or not.
  const auto keep_within_capacity = [&](std::vector<Json>& ahead, std::string_view ahead_stage,
                                        std::uint64_t before) -> Status {
    if (ahead.empty()) return {};
    QUARN_TRY(const std::uint64_t capacity,
              remaining_rollout_capacity_for_stage(
                  context.workspace, gepa, context.run_id(), state.candidates, state.rollout_count,
                  ahead_stage, *context.services.clock));
    const std::uint64_t room = capacity > before ? capacity - before : 0;
    if (ahead.size() <= room) return {};
    ahead.resize(static_cast<std::size_t>(room / chunk * chunk));
    stage_ends = false;
    return {};
  };
  std::vector<RolloutBatchCandidate> batch;
  QUARN_CHECK(keep_within_capacity(next, stage, current.rollouts.size()));
  const std::uint64_t left = window - next.size();
  if (!next.empty()) batch.push_back(RolloutBatchCandidate{&candidate, std::move(next), stage});
  // The seed's last train rows of a run that proposes nothing: the seed's
  // held-out rows come next, it being the one candidate there is.
  const bool proposes = gepa.max_generations != 0 && gepa.proposals_per_generation != 0;
  if (stage_ends && left > 0 && stage == engine::kStageSeedFullTrain && !proposes &&
      state.candidates.size() == 1) {
    const std::vector<Json>& heldout = resources.heldout_rows.list();
    const std::size_t take = std::min<std::size_t>(heldout.size(), left);
    std::vector<Json> heldout_ahead(heldout.begin(),
                                    heldout.begin() + static_cast<std::ptrdiff_t>(take));
    QUARN_CHECK(keep_within_capacity(heldout_ahead, engine::kStageHeldout, 0));
    if (!heldout_ahead.empty()) {
      batch.push_back(RolloutBatchCandidate{&candidate, std::move(heldout_ahead),
                                            std::string(engine::kStageHeldout)});
    }
  }
  if (batch.empty()) return None();
  // The rows read ahead already are kept by identity: building their
  // requests again (and looking them up) would only find them held.
  std::vector<runtime::RuntimeRolloutDispatchItem> kept;
  for (auto& entry : batch) {
    std::erase_if(entry.rows, [&](const Json& row) {
      auto id = row_identity(row);
      if (!id.ok()) return false;
      runtime::RolloutRowIdentity identity{entry.candidate->candidate_id, entry.stage,
                                           std::move(id).value()};
      if (!held.contains(identity)) return false;
      runtime::RuntimeRolloutDispatchItem item;
      item.candidate_id = std::move(identity.candidate_id);
      item.stage = std::move(identity.stage);
      item.example_id = std::move(identity.example_id);
      kept.push_back(std::move(item));
      return true;
    });
  }
  // Each stage's rows in the order its jobs send them, the stage's before
  // the next's: a batch of several entries takes their rows in turns, and
  // the held-out rows taken in turns with the last train rows went out
  // before those, leaving the train stage's end to wait for its last rows.
  runtime::RolloutBatchDispatch dispatch;
  for (auto& entry : batch) {
    if (entry.rows.empty()) continue;
    std::vector<RolloutBatchCandidate> one;
    one.push_back(std::move(entry));
    QUARN_TRY(auto built,
              rollout_batch_dispatch(planning_context(context, state, resources), one));
    dispatch.cache_namespace = std::move(built.cache_namespace);
    dispatch.cache_profile = std::move(built.cache_profile);
    for (auto& item : built.rollouts) dispatch.rollouts.push_back(std::move(item));
  }
  for (auto& item : kept) dispatch.rollouts.push_back(std::move(item));
  return None(std::move(dispatch));
}

Result<GepaAdvanceOutcome> plan_next_rollout_group_batch(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot plan rollout group without active evaluation");
  }
  const engine::GepaActiveEvaluation& active = *state.active_evaluation;
  const std::string stage = active.stage;
  const std::uint64_t chunk_limit = rollout_rows_for_chunk(context.config.gepa);
  std::uint64_t remaining = chunk_limit;
  std::vector<RolloutBatchCandidate> batch;
  std::vector<std::string> batch_ids;
  std::uint64_t total = 0;
  for (const auto& entry : active.candidate_evaluations) {
    if (entry.candidate_index >= state.candidates.size()) {
      return candidate_index_outside(entry.candidate_index);
    }
    std::vector<Json> sampled_rows;
    const std::vector<Json>& rows = rows_for_rollout_stage(
        context, resources, stage, entry.generation, entry.proposal_index, sampled_rows);
    // Only whether any is left counts once the chunk is full.
    QUARN_TRY(std::vector<Json> unscored,
              unscored_rows_of_entry(rows, loaded_rows_for_rollout_stage(resources, stage), entry,
                                     std::max<std::uint64_t>(remaining, 1)));
    if (unscored.empty()) continue;
    if (remaining == 0) break;
    const std::uint64_t take = std::min<std::uint64_t>(remaining, unscored.size());
    remaining -= take;
    unscored.resize(static_cast<std::size_t>(take));
    total += take;
    const auto& candidate = state.candidates[static_cast<std::size_t>(entry.candidate_index)];
    batch.push_back(RolloutBatchCandidate{&candidate, std::move(unscored), stage});
    batch_ids.push_back(candidate.candidate_id);
  }
  if (batch.empty()) {
    if (rollout_evaluation_complete(active)) {
      return finalize_active_rollout_evaluation(context, state, resources);
    }
    return defer_active_rollout_evaluation_for_budget(context, state, resources, 1, 0);
  }
  QUARN_TRY(const std::uint64_t capacity,
            remaining_rollout_capacity_for_stage(
                context.workspace, context.config.gepa, context.run_id(), state.candidates,
                state.rollout_count, stage, *context.services.clock));
  if (capacity < total) {
    return defer_active_rollout_evaluation_for_budget(context, state, resources, total, capacity);
  }

  const bool first_batch = std::all_of(
      active.candidate_evaluations.begin(), active.candidate_evaluations.end(),
      [](const engine::GepaActiveCandidateEvaluation& entry) {
        return std::min<std::uint64_t>(entry.row_ids.size(),
                                       done_count(entry)) == 0;
      });
  if (first_batch) {
    const auto start = candidate_start_for_stage(stage);
    for (const auto& entry : active.candidate_evaluations) {
      if (entry.candidate_index >= state.candidates.size()) {
        return candidate_index_outside(entry.candidate_index);
      }
      // The seed's full-train start is the seed path's own business.
      if (!start || stage == engine::kStageSeedFullTrain) continue;
      const auto& candidate = state.candidates[static_cast<std::size_t>(entry.candidate_index)];
      std::optional<std::string_view> parent_id;
      if (candidate.parent_id) parent_id = *candidate.parent_id;
      QUARN_CHECK(record_candidate_start(context, candidate.candidate_id, parent_id,
                                         entry.generation, *start,
                                         Json{{"stage", stage},
                                              {"candidate_id", candidate.candidate_id},
                                              {"row_count", entry.row_ids.size()}}));
    }
    QUARN_CHECK(transition_to_rollout_running(
        context, rollout_start_message(stage),
        Json{{"generation", active.generation},
             {"stage", stage},
             {"candidate_count", active.candidate_evaluations.size()},
             {"rollout_count", total}}));
  }

  QUARN_TRY(const auto queued,
            plan_rollout_runtime_batch_job_for_candidates(
                context.workspace, planning_context(context, state, resources), batch,
                *context.services.clock));
  if (!state.active_evaluation) {
    return OptimizerError::invariant("active evaluation disappeared while planning rollout group");
  }
  state.active_evaluation->candidate_id.reset();
  record_planned_ids(state, *state.active_evaluation, queued);
  Json candidate_ids = Json::array();
  for (const auto& id : batch_ids) candidate_ids.push_back(id);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, state.cursor.phase, "planned",
                                     "planned rollout group batch job",
                                     Json{{"stage", stage},
                                          {"candidate_ids", std::move(candidate_ids)},
                                          {"rollout_chunk_rows", total},
                                          {"rollout_chunk_size", chunk_limit}}));
  return job_planned_outcome(context, queued.job.job_id, "planned rollout group batch job");
}

}  // namespace quarn_gepa
