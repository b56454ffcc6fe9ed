#include "gepa/engine/scoring.hpp"
#include "gepa/pipeline.hpp"
#include "gepa/run.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace usage = quarn_optimizer_platform::usage;
namespace stopper = quarn_optimizer_platform::stopper;
namespace config = quarn_optimizer_platform::config;

namespace {

std::optional<std::string> candidate_id_at(const std::vector<engine::CandidateRecord>& candidates,
                                           const std::optional<std::size_t>& index) {
  if (!index || *index >= candidates.size()) return std::nullopt;
  return candidates[*index].candidate_id;
}

Json rows_value(const std::vector<Json>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row);
  return list;
}

}  // namespace

Result<Json> metadata_with_pipeline_state(GepaRunContext& context, GepaRunState& /*state*/,
                                          Json metadata) {
  QUARN_TRY(const auto plan, pipeline::GepaPipelineRuntimePlan::from_config(context.config));
  if (plan.is_serial()) return metadata;
  return OptimizerError::config(
      "gepa.pipeline.mode = " + std::string(config::to_text(plan.mode())) +
      " is not available in this engine: its pipeline cursor state cannot be refreshed; use "
      "sync_serial");
}

Status persist_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                              const GepaStepResources& resources, GepaCursorPhase phase,
                              std::string_view status, std::optional<std::string_view> reason,
                              Json metadata) {
  // Counted before anything can fail, so a retried persist never reuses a
  // sequence number that a half-finished one may have taken.
  ++state.checkpoint_sequence;

  GepaCursor& cursor = state.cursor;
  cursor.schema_version = std::string(kGepaCursorSchemaVersion);
  cursor.run_id = context.run_id();
  cursor.phase = phase;
  cursor.proposal_queue = engine::ProposedCandidate::list_to_json(state.proposal_queue);
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  cursor.active_evaluation =
      state.active_evaluation ? state.active_evaluation->to_json() : Json(nullptr);
  Json candidates = Json::array();
  for (auto& value : checkpoint_candidate_records(state.candidates)) {
    candidates.push_back(std::move(value));
  }
  cursor.candidates = std::move(candidates);
  cursor.best_candidate_id = candidate_id_at(state.candidates, state.best_candidate_index);
  cursor.optimization_selected_candidate_id =
      candidate_id_at(state.candidates, state.optimization_selected_candidate_index);
  cursor.heldout_best_candidate_id =
      candidate_id_at(state.candidates, state.heldout_best_candidate_index);
  cursor.deployment_candidate_id =
      candidate_id_at(state.candidates, state.deployment_candidate_index);
  cursor.deployment_rule = state.deployment_rule;
  cursor.rollout_task_id = resources.rollout_task_id;
  cursor.rollout_count = state.rollout_count;
  cursor.cost_usd = state.cost_usd;
  cursor.usage = state.usage.to_json();
  cursor.usage_ledger = usage::UsageLedgerRecord::list_to_json(state.usage_ledger);
  cursor.stopper_states = stopper::stopper_states_to_json(state.stopper_states);
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  cursor.train_rows = rows_value(resources.train_rows);
  cursor.minibatch_rows = rows_value(resources.minibatch_rows);
  cursor.reflection_rows = rows_value(resources.reflection_rows);
  cursor.heldout_rows = rows_value(resources.heldout_rows);
  cursor.program = resources.program.to_json();
  cursor.objective_set = resources.objective_set.to_json();
  cursor.state_history = state_machine::transitions_to_json(context.state_machine.history);

  QUARN_TRY(Json cursor_metadata,
            metadata_with_pipeline_state(context, state, std::move(metadata)));
  cursor.metadata = cursor_metadata;

  checkpoints::CheckpointInput input;
  input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  input.sequence_number = state.checkpoint_sequence;
  input.status = std::string(status);
  if (reason) input.reason = std::string(*reason);
  input.run_state = std::string(planner::as_str(phase));
  input.evaluation_stage = input.run_state;
  input.generation = cursor.generation;
  input.candidate_id = cursor.best_candidate_id;
  input.best_candidate_id = cursor.best_candidate_id;
  input.candidate_count = state.candidates.size();
  input.frontier_count = engine::frontier_members(state.candidates).size();
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.usage = cursor.usage;
  input.snapshot = cursor.to_json();
  input.metadata = std::move(cursor_metadata);
  QUARN_CHECK(workspace::record_checkpoint_compacting_previous(
      context.workspace, context.run_id(),
      checkpoints::CheckpointRecord::from_input(std::move(input), *context.services.clock)));
  return {};
}

Status record_checkpoint_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                  std::uint64_t& checkpoint_sequence,
                                  state_machine::OptimizerRunState run_state,
                                  checkpoints::CheckpointInput input,
                                  const quarn_optimizer_platform::system::Clock& clock) {
  ++checkpoint_sequence;
  input.sequence_number = checkpoint_sequence;
  input.run_state = std::string(state_machine::as_str(run_state));
  return workspace::record_checkpoint(
      store, run_id, checkpoints::CheckpointRecord::from_input(std::move(input), clock));
}

Status persist_candidate_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                  const engine::CandidateRecord& candidate) {
  return workspace::persist_candidate_registry(store, run_id, {candidate.to_json()});
}

}  // namespace quarn_gepa
