#include "gepa/evaluation/stage_finalization.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "gepa/evaluation.hpp"
#include "gepa/evaluation/stage_finalization_internal.hpp"
#include "gepa/run/durable_step.hpp"
#include "platform/base/parallel.hpp"

namespace quarn_gepa {

namespace {

using engine::CandidateEvaluation;
using engine::GepaActiveEvaluation;
using quarn_optimizer_platform::state_machine::OptimizerRunState;
using quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger;

Status mark_rollouts_finished(GepaRunContext& context, std::string_view message,
                              const Json& metadata) {
  return transition_run_from(context, OptimizerRunState::RolloutRunning,
                             OptimizerRunState::Evaluating,
                             OptimizerTransitionTrigger::RolloutsFinished, message, metadata);
}

// Every candidate of a grouped held-out evaluation is checked before the
// first one is changed, so a group with one incomplete candidate leaves no
// candidate half-promoted.
Result<GepaAdvanceOutcome> finalize_heldout_group(GepaRunContext& context, GepaRunState& state,
                                                  const GepaStepResources& resources,
                                                  std::vector<CandidateEvaluationPair>& pairs) {
  for (const auto& pair : pairs) {
    if (pair.entry.candidate_index >= state.candidates.size()) {
      return OptimizerError::invariant(
          fmt::format("heldout candidate index {} is outside candidate registry",
                      pair.entry.candidate_index));
    }
    const auto& candidate = state.candidates[pair.entry.candidate_index];
    QUARN_CHECK(require_complete_heldout_coverage(context, candidate.candidate_id, pair.tally));
  }
  for (auto& pair : pairs) {
    auto& candidate = state.candidates[pair.entry.candidate_index];
    candidate.heldout_reward = pair.tally.mean_reward;
    // The tally's frames are not read again: they move to the candidate.
    candidate.sensor_frames.insert(candidate.sensor_frames.end(),
                                   std::make_move_iterator(pair.tally.sensor_frames.begin()),
                                   std::make_move_iterator(pair.tally.sensor_frames.end()));
    pair.tally.sensor_frames.clear();
    QUARN_CHECK(persist_candidate_snapshot(context, state.candidates,
                                           static_cast<std::size_t>(pair.entry.candidate_index)));
    Json fields = Json::object();
    fields["candidate_id"] = candidate.candidate_id;
    fields["train_reward"] = quarn_optimizer_platform::json::optional_number(candidate.train_reward);
    fields["heldout_reward"] = quarn_optimizer_platform::json::finite_or_null(pair.tally.mean_reward);
    QUARN_CHECK(context.events.emit("heldout.completed", "Heldout evaluation completed", fields));
    Json metadata = fields;
    metadata["stage"] = std::string(engine::kStageHeldout);
    QUARN_CHECK(stage_finalization::candidate_transition(
        context, candidate.candidate_id, candidate.parent_id, pair.entry.generation,
        machines::CandidateState::HeldoutScored, machines::CandidateTrigger::HeldoutFinished,
        std::move(metadata)));
    const std::uint64_t reached =
        pair.entry.heldout_candidate_index
            ? (*pair.entry.heldout_candidate_index == std::numeric_limits<std::uint64_t>::max()
                   ? *pair.entry.heldout_candidate_index
                   : *pair.entry.heldout_candidate_index + 1)
            : 1;
    state.heldout_candidate_index = std::max(state.heldout_candidate_index, reached);
  }
  state.active_evaluation.reset();
  constexpr std::string_view kMessage = "heldout candidate group completed";
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Heldout,
                                          "completed", kMessage, Json::object()));
  return stage_finalization::phase_outcome(context, GepaCursorPhase::Heldout, kMessage);
}

// Sets the frames of an evaluation (its own and its entries') aside for as
// long as it lives, so that the rest of it is copied without them.
class FramesAside {
 public:
  explicit FramesAside(GepaActiveEvaluation& evaluation) : evaluation_(evaluation) {
    frames_.swap(evaluation_.sensor_frames);
    entries_.resize(evaluation_.candidate_evaluations.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].swap(evaluation_.candidate_evaluations[i].sensor_frames);
    }
  }
  ~FramesAside() {
    frames_.swap(evaluation_.sensor_frames);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].swap(evaluation_.candidate_evaluations[i].sensor_frames);
    }
  }
  FramesAside(const FramesAside&) = delete;
  FramesAside& operator=(const FramesAside&) = delete;

 private:
  GepaActiveEvaluation& evaluation_;
  std::vector<quarn_optimizer_platform::sensors::SensorFrame> frames_;
  std::vector<std::vector<quarn_optimizer_platform::sensors::SensorFrame>> entries_;
};

// A frame's copy is most of an evaluation's (a stage of a thousand rows holds
// a thousand frames, each with the container's metadata): they are copied on
// a few threads, one for every so many.
constexpr std::size_t kFramesPerCopyThread = 64;

std::vector<quarn_optimizer_platform::sensors::SensorFrame> copy_of_frames(
    const std::vector<quarn_optimizer_platform::sensors::SensorFrame>& frames) {
  namespace parallel = quarn_optimizer_platform::parallel;
  return parallel::copy_on_threads(frames,
                                   parallel::threads_for(frames.size(), kFramesPerCopyThread));
}

GepaActiveEvaluation copy_of_evaluation(GepaActiveEvaluation& source) {
  GepaActiveEvaluation copy = [&source] {
    const FramesAside aside(source);
    return GepaActiveEvaluation(source);
  }();
  copy.sensor_frames = copy_of_frames(source.sensor_frames);
  for (std::size_t i = 0; i < copy.candidate_evaluations.size(); ++i) {
    copy.candidate_evaluations[i].sensor_frames =
        copy_of_frames(source.candidate_evaluations[i].sensor_frames);
  }
  return copy;
}

Result<GepaAdvanceOutcome> finalize_active_stage(GepaRunContext& context, GepaRunState& state,
                                                 const GepaStepResources& resources) {
  if (!state.active_evaluation) {
    return OptimizerError::invariant("cannot finalize without active evaluation");
  }
  // The run state keeps its own copy until a stage finalizer clears it, so a
  // failed finalization is repeated from the same evaluation.
  GepaActiveEvaluation evaluation = copy_of_evaluation(*state.active_evaluation);
  if (evaluation.is_grouped()) {
    return finalize_active_rollout_group(context, state, resources, std::move(evaluation));
  }
  Json metadata = Json::object();
  metadata["stage"] = evaluation.stage;
  metadata["candidate_id"] = quarn_optimizer_platform::json::optional_text(evaluation.candidate_id);
  QUARN_CHECK(mark_rollouts_finished(context, "Rollouts finished", metadata));
  // The frames move on to the tally and from there to the candidate; no
  // finalizer reads them from the evaluation.
  CandidateEvaluation tally = candidate_evaluation_taking_frames(evaluation);
  QUARN_CHECK(
      emit_evaluation_coverage(context, evaluation.candidate_id, evaluation.stage, tally));
  fold_evaluation_into_run_totals(state, tally);

  const std::string stage = evaluation.stage;
  if (stage == engine::kStageHeldout) {
    return finalize_heldout_candidate(context, state, resources, std::move(evaluation),
                                      std::move(tally));
  }
  if (stage == engine::kStageSeedFullTrain) {
    return finalize_seed_full_train(context, state, resources, std::move(evaluation),
                                    std::move(tally));
  }
  if (stage == engine::kStageCandidateMinibatch) {
    return finalize_candidate_minibatch(context, state, resources, std::move(evaluation),
                                        std::move(tally));
  }
  if (stage == engine::kStageCandidateFullTrain) {
    return finalize_candidate_full_train(context, state, resources, std::move(evaluation),
                                         std::move(tally));
  }
  if (stage == engine::kStageParentMinibatchReference) {
    return finalize_parent_minibatch_reference(context, state, resources, std::move(evaluation),
                                               std::move(tally));
  }
  return OptimizerError::invariant(fmt::format("unsupported active rollout stage {}", stage));
}

}  // namespace

Result<GepaAdvanceOutcome> finalize_active_rollout_evaluation(GepaRunContext& context,
                                                              GepaRunState& state,
                                                              const GepaStepResources& resources) {
  // A stage's end is one durable step with its events (the run's state and
  // coverage events, the candidates' scores): told only once the checkpoint
  // that records the stage's end is committed, so a kill before it leaves
  // none of them to be told again by the resumed run, which ends the stage
  // anew. Where the end fails part way, what it wrote stands, as it did when
  // each write was committed on its own.
  DurableStep step(context, &state, &resources);
  QUARN_CHECK(step.begin());
  return step.finish_after(finalize_active_stage(context, state, resources));
}

Result<GepaAdvanceOutcome> finalize_active_rollout_group(GepaRunContext& context,
                                                         GepaRunState& state,
                                                         const GepaStepResources& resources,
                                                         GepaActiveEvaluation evaluation) {
  Json metadata = Json::object();
  metadata["stage"] = evaluation.stage;
  metadata["candidate_count"] = evaluation.candidate_evaluations.size();
  QUARN_CHECK(mark_rollouts_finished(context, "Rollout batch finished", metadata));

  std::vector<CandidateEvaluationPair> pairs;
  pairs.reserve(evaluation.candidate_evaluations.size());
  // `evaluation` is this finalization's own copy, and no finalizer reads the
  // entries' frames: they move on to the tallies rather than being copied
  // once for the entry and again for its tally.
  for (auto& entry : evaluation.candidate_evaluations) {
    std::vector<quarn_optimizer_platform::sensors::SensorFrame> frames =
        std::move(entry.sensor_frames);
    entry.sensor_frames.clear();
    CandidateEvaluationPair pair{std::move(entry), {}};
    pair.tally = engine::evaluation_from_active_candidate(pair.entry);
    pair.tally.sensor_frames = std::move(frames);
    fold_evaluation_into_run_totals(state, pair.tally);
    pairs.push_back(std::move(pair));
  }
  for (const auto& pair : pairs) {
    QUARN_CHECK(emit_evaluation_coverage(context, pair.entry.candidate_id, evaluation.stage,
                                              pair.tally));
  }

  if (evaluation.stage == engine::kStageCandidateMinibatch) {
    return finalize_candidate_minibatch_group(context, state, resources, std::move(evaluation),
                                              std::move(pairs));
  }
  if (evaluation.stage == engine::kStageCandidateFullTrain) {
    return finalize_candidate_full_train_group(context, state, resources, std::move(pairs));
  }
  if (evaluation.stage == engine::kStageHeldout) {
    return finalize_heldout_group(context, state, resources, pairs);
  }
  return OptimizerError::invariant(
      fmt::format("unsupported grouped rollout stage {}", evaluation.stage));
}

}  // namespace quarn_gepa
