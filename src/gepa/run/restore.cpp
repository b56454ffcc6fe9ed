#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "gepa/run.hpp"
#include "platform/workspace/read_views.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace usage = quarn_optimizer_platform::usage;
namespace stopper = quarn_optimizer_platform::stopper;
using quarn_optimizer_platform::sensors::SensorFrame;

namespace {

bool non_empty_array(const Json& value) { return value.is_array() && !value.empty(); }

Result<GepaCursor> decode_cursor(const checkpoints::CheckpointRecord& checkpoint) {
  return GepaCursor::from_value(checkpoint.snapshot);
}

std::optional<std::size_t> index_of(const std::vector<engine::CandidateRecord>& candidates,
                                    const std::optional<std::string>& candidate_id) {
  if (!candidate_id) return std::nullopt;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (candidates[index].candidate_id == *candidate_id) return index;
  }
  return std::nullopt;
}

bool selection_settled(GepaCursorPhase phase) {
  return phase == GepaCursorPhase::Heldout || phase == GepaCursorPhase::Finalizing ||
         phase == GepaCursorPhase::Completed || phase == GepaCursorPhase::Failed;
}

Status restore_state_history(GepaRunContext& context, const Json& history_value) {
  if (history_value.is_null()) return {};
  if (!history_value.is_array()) {
    return OptimizerError::json(std::string("invalid type: state_history must be an array, found ") +
                                history_value.type_name());
  }
  QUARN_TRY(auto history, state_machine::transitions_from_value(history_value));
  if (history.empty()) return {};
  // A resumed run recorded its opening transition as the history's first
  // row before its cursor was read; the run's history is the cursor's, so
  // that row is put back to the first transition the cursor holds (a
  // history read back whole checks its rows against the cursor's entries).
  const workspace::StateTransitionFacts first = workspace::transition_facts(history.front());
  QUARN_TRY(const auto stored_first, workspace::state_history_rows(
                                         context.workspace.connection(),
                                         context.state_machine.run_id, 1, 1));
  if (!stored_first.empty() && stored_first.front().first == 1) {
    const workspace::StateTransitionFacts& row = stored_first.front().second;
    if (row.from_state != first.from_state || row.to_state != first.to_state ||
        row.trigger != first.trigger || row.message != first.message || row.at != first.at ||
        row.details != first.details) {
      QUARN_CHECK(workspace::record_state_transition(context.workspace, 1, first));
    }
  }
  context.state_machine.state = history.back().to;
  context.state_machine.history = std::move(history);
  // Read back whole: no entry of it has shed its details.
  context.state_machine.details_shed = 0;
  context.state_machine.shed_digests.clear();
  return {};
}

// The stages whose frames are stored as their batches are recorded: every
// stage whose frames go to the candidate it measures (a parent's minibatch
// reference is kept by its save).
bool stage_written_ahead(std::string_view stage) {
  return stage == engine::kStageSeedFullTrain || stage == engine::kStageHeldout ||
         stage == engine::kStageCandidateMinibatch || stage == engine::kStageCandidateFullTrain;
}

// Whether the candidate's record holds what the stage's end gives it, after
// which the stage's frames are its own.
bool stage_ended_for(const engine::CandidateRecord& candidate, std::string_view stage) {
  if (stage == engine::kStageHeldout) return candidate.heldout_reward.has_value();
  if (stage == engine::kStageCandidateMinibatch) return candidate.minibatch_reward.has_value();
  return candidate.train_reward.has_value();
}

using StageCandidate = std::pair<std::string, std::string>;

// Of the stages written ahead, the candidates whose evaluation the cursor
// holds open (active, or parked between the pipeline's chunks), by stage.
std::set<StageCandidate> open_stage_candidates(const GepaCursor& cursor,
                                               const std::vector<engine::CandidateRecord>& candidates) {
  std::set<StageCandidate> open;
  const auto add = [&](const std::string& stage, const std::string& candidate_id) {
    if (!stage_written_ahead(stage)) return;
    for (const auto& candidate : candidates) {
      if (candidate.candidate_id == candidate_id && !stage_ended_for(candidate, stage)) {
        open.emplace(stage, candidate_id);
      }
    }
  };
  const auto add_all = [&](const std::string& stage) {
    for (const auto& candidate : candidates) add(stage, candidate.candidate_id);
  };
  const Json& active = cursor.active_evaluation;
  if (active.is_object()) {
    const std::string stage = active.value("stage", std::string());
    if (stage == engine::kStageSeedFullTrain) add_all(stage);
    if (const auto id = active.find("candidate_id"); id != active.end() && id->is_string()) {
      add(stage, id->get<std::string>());
    }
    if (const auto index = active.find("candidate_index");
        index != active.end() && index->is_number_unsigned() &&
        index->get<std::uint64_t>() < candidates.size()) {
      add(stage, candidates[static_cast<std::size_t>(index->get<std::uint64_t>())].candidate_id);
    }
    if (const auto entries = active.find("candidate_evaluations");
        entries != active.end() && entries->is_array()) {
      for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        if (const auto id = entry.find("candidate_id"); id != entry.end() && id->is_string()) {
          add(stage, id->get<std::string>());
        }
      }
    }
  }
  for (const auto& [id, partial] : cursor.pipeline_state.candidate_partials) {
    if (partial.stage == engine::kStageSeedFullTrain) add_all(partial.stage);
    for (const auto& candidate_id : partial.candidate_ids) add(partial.stage, candidate_id);
  }
  return open;
}

// Persisted cursors carry no frames: each candidate whose list is empty gets
// the frames the workspace holds under its id, read once for the whole run.
// The frames of a stage written ahead are stored as the stage's batches are
// recorded, and become the candidate's when the stage ends with its reward:
// while the cursor holds the stage's evaluation (active, or parked between
// the pipeline's chunks) they are that evaluation's.
Status reattach_sensor_frames(GepaRunContext& context, const GepaCursor& cursor,
                              std::vector<engine::CandidateRecord>& candidates) {
  bool any_empty = false;
  for (const auto& candidate : candidates) any_empty = any_empty || candidate.sensor_frames.empty();
  if (!any_empty) return {};
  // In the order the live run held them, so that what is built from them
  // (the proposer's request and its digest among them) is the same.
  QUARN_TRY(auto frames, workspace::WorkspaceView(context.workspace)
                             .sensor_frames_as_recorded(context.run_id()));
  const std::set<StageCandidate> open = open_stage_candidates(cursor, candidates);
  std::map<std::string, std::vector<SensorFrame>> by_candidate;
  for (auto& frame : frames) {
    if (!open.empty() && open.contains(StageCandidate(frame.evaluation_stage, frame.candidate_id))) {
      continue;
    }
    by_candidate[frame.candidate_id].push_back(std::move(frame));
  }
  for (auto& candidate : candidates) {
    if (!candidate.sensor_frames.empty()) continue;
    const auto found = by_candidate.find(candidate.candidate_id);
    if (found != by_candidate.end()) candidate.sensor_frames = std::move(found->second);
  }
  return {};
}

// The turns a crash cut were paid for as far as they had reported, though
// no outcome of theirs reached the run: their rows (kept when the run was
// found cut) join the run's ledger and totals once.
Status adopt_cut_turn_usage(GepaRunContext& context, GepaRunState& state) {
  QUARN_TRY(auto rows, workspace::usage_ledger_rows_of_source(context.workspace, context.run_id(),
                                                              usage::kCutProposerTurnSource));
  for (auto& row : rows) {
    const bool known = std::any_of(state.usage_ledger.begin(), state.usage_ledger.end(),
                                   [&](const usage::UsageLedgerRecord& entry) {
                                     return entry.usage_ledger_id == row.usage_ledger_id;
                                   });
    if (known) continue;
    if (auto spent = engine::UsageTotals::from_value(row.usage); spent.ok()) {
      engine::UsageTotals::merge(state.usage, *spent);
    }
    state.cost_usd += row.cost_usd.value_or(0.0);
    state.usage_ledger.push_back(std::move(row));
  }
  return {};
}

}  // namespace

bool frames_written_ahead(const engine::GepaActiveEvaluation& evaluation) {
  return stage_written_ahead(evaluation.stage) &&
         (evaluation.is_grouped() || evaluation.candidate_index.has_value());
}

Result<std::optional<GepaCursor>> load_gepa_cursor_from_workspace(
    workspace::WorkspaceStore& store, std::string_view run_id) {
  QUARN_TRY(const auto checkpoint,
            workspace::latest_checkpoint(store, run_id, checkpoints::kGepaCursorKind));
  if (!checkpoint) return std::optional<GepaCursor>();
  QUARN_TRY(auto cursor, decode_cursor(*checkpoint));
  return std::optional<GepaCursor>(std::move(cursor));
}

Result<std::optional<GepaCursor>> load_gepa_cursor_counts_from_workspace(
    workspace::WorkspaceStore& store, std::string_view run_id) {
  QUARN_TRY(const auto checkpoint, workspace::latest_checkpoint_as_stored(
                                       store, run_id, checkpoints::kGepaCursorKind));
  if (!checkpoint) return std::optional<GepaCursor>();
  QUARN_TRY(auto cursor, decode_cursor(*checkpoint));
  // A candidate list stored in segments reads empty here; its length is the
  // checkpoint's candidate count.
  if (cursor.candidates.is_array() && cursor.candidates.empty()) {
    for (std::uint64_t i = 0; i < checkpoint->candidate_count; ++i) {
      cursor.candidates.push_back(nullptr);
    }
  }
  return std::optional<GepaCursor>(std::move(cursor));
}

Result<GepaRunState> restore_gepa_run_state(GepaRunContext& context) {
  // The state read back is a new one: the segment cache, which takes the
  // lists it kept to have only grown since, starts again.
  context.cursor_segments.reset();
  QUARN_TRY(const auto checkpoint, workspace::latest_checkpoint(context.workspace, context.run_id(),
                                                                checkpoints::kGepaCursorKind));
  GepaRunState state;
  if (checkpoint) {
    QUARN_TRY(state.cursor, decode_cursor(*checkpoint));
    if (state.cursor.run_id.empty()) state.cursor.run_id = context.run_id();
  } else {
    state.cursor = GepaCursor::new_cursor(context.run_id());
  }
  GepaCursor& cursor = state.cursor;

  QUARN_CHECK(restore_state_history(context, cursor.state_history));

  if (non_empty_array(cursor.candidates)) {
    QUARN_TRY(state.candidates, engine::CandidateRecord::list_from_value(cursor.candidates));
  }
  QUARN_CHECK(reattach_sensor_frames(context, cursor, state.candidates));

  state.best_candidate_index = index_of(state.candidates, cursor.best_candidate_id);
  state.optimization_selected_candidate_index =
      index_of(state.candidates, cursor.optimization_selected_candidate_id);
  if (!state.optimization_selected_candidate_index && selection_settled(cursor.phase)) {
    state.optimization_selected_candidate_index = state.best_candidate_index;
  }
  state.heldout_best_candidate_index = index_of(state.candidates, cursor.heldout_best_candidate_id);
  state.deployment_candidate_index = index_of(state.candidates, cursor.deployment_candidate_id);
  state.deployment_rule = cursor.deployment_rule.value_or(std::string(kDefaultDeploymentRule));

  if (non_empty_array(cursor.proposal_queue)) {
    QUARN_TRY(state.proposal_queue,
              engine::ProposedCandidate::list_from_value(cursor.proposal_queue));
  }
  if (!cursor.active_evaluation.is_null()) {
    QUARN_TRY(auto active, engine::GepaActiveEvaluation::from_value(cursor.active_evaluation));
    state.active_evaluation = std::move(active);
  }
  if (!cursor.usage.is_null()) {
    QUARN_TRY(state.usage, engine::UsageTotals::from_value(cursor.usage));
  }

  if (non_empty_array(cursor.usage_ledger)) {
    QUARN_TRY(state.usage_ledger, usage::UsageLedgerRecord::list_from_value(cursor.usage_ledger));
  }
  if (state.usage_ledger.empty()) {
    for (const auto& candidate : state.candidates) {
      for (const auto& frame : candidate.sensor_frames) {
        state.usage_ledger.push_back(usage::UsageLedgerRecord::from_sensor_frame(frame));
      }
    }
  }
  if (non_empty_array(cursor.stopper_states)) {
    QUARN_TRY(state.stopper_states, stopper::stopper_states_from_value(cursor.stopper_states));
  }

  state.heldout_candidate_index = cursor.heldout_candidate_index;
  state.cost_usd = cursor.cost_usd;
  state.rollout_count = cursor.rollout_count;
  state.stopper_sequence = cursor.stopper_sequence;
  state.checkpoint_sequence = cursor.checkpoint_sequence;
  if (!planner::is_terminal_phase(cursor.phase)) QUARN_CHECK(adopt_cut_turn_usage(context, state));
  return state;
}

}  // namespace quarn_gepa
