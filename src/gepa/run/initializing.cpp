// The first phase of every run: the seed candidate is registered, the run's
// first stopper snapshot and checkpoint are recorded and the cursor moves on
// to the seed's full-train evaluation.

#include <utility>

#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "platform/levers.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;

namespace {

// This one text serves as the checkpoint's reason, the stored cursor's reason and the message of
// the returned outcome, so the three stay the same.
constexpr std::string_view kSeedRegistered = "seed candidate registered";

// The configured seed wins, and the program's is read only when the configured one is empty. With
// both empty the step ends in a config error before register_seed has changed the run state.
Result<engine::CandidatePayload> seed_payload(const GepaRunContext& context,
                                              const GepaStepResources& resources) {
  if (!context.config.seed_candidate.empty()) return context.config.seed_candidate;
  if (!resources.program.seed_candidate.empty()) return resources.program.seed_candidate.fields;
  return OptimizerError::config(
      "seed candidate must be provided by [seed_candidate] or /program.seed_candidate");
}

Status register_seed(GepaRunContext& context, GepaRunState& state,
                     const GepaStepResources& resources) {
  QUARN_TRY(auto payload, seed_payload(context, resources));
  engine::CandidateRecord seed;
  // The id is computed from the payload and the lever bundle takes a copy of it, so both steps
  // must stay ahead of the move into the record below.
  seed.candidate_id = candidate_id(payload);
  seed.lever_bundle = platform::levers::LeverBundle::from_prompt_payload(
      seed.candidate_id, std::nullopt, platform::prompt_program::PromptCandidatePayload{payload});
  seed.payload = std::move(payload);
  seed.source = std::string(engine::kSeedSource);
  seed.status = std::string(engine::kStatusRegistered);
  state.candidates.push_back(std::move(seed));
  // `registered` refers to the element inside the vector. A further push_back before its last use
  // could move the elements and leave the reference dangling.
  const engine::CandidateRecord& registered = state.candidates.back();

  Json value = Json::object();
  for (const auto& [field, text] : registered.payload) value[field] = text;
  QUARN_CHECK(context.events.emit("candidate.registered", "Seed candidate registered",
                                  Json{{"candidate_id", registered.candidate_id},
                                       {"source", registered.source},
                                       {"status", registered.status},
                                       {"value", std::move(value)}}));
  QUARN_CHECK(persist_candidate_snapshot(context.workspace, context.run_id(), registered));
  QUARN_CHECK(record_candidate_registered(context, registered, std::nullopt,
                                          Json{{"source", "seed"}, {"stage", "run_start"}}));

  const auto& gepa = context.config.gepa;
  // The status and reason of this first snapshot are fixed texts: no stop rule is evaluated here.
  // The rollout count and the cost come from the run state.
  platform::stopper::StopperStateInput stopper;
  stopper.status = "within_budget";
  stopper.reason = "run initialized within budget";
  stopper.evaluation_stage = "run_start";
  stopper.rollout_count = state.rollout_count;
  stopper.cost_usd = state.cost_usd;
  stopper.metadata = {{"stage", Json("run_start")},
                      {"max_generations", Json(gepa.max_generations)},
                      {"proposals_per_generation", Json(gepa.proposals_per_generation)}};
  push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context.config,
                        std::move(stopper), *context.services.clock);
  return platform::ok_status();
}

}  // namespace

// Registers the seed if the state has no candidate yet, puts the cursor's counters at their start,
// records the checkpoint and stores the run state last. A failure in any of these steps returns at
// once, so the store that names the next phase is reached only when all before it succeeded.
Result<GepaAdvanceOutcome> advance_initializing(GepaRunContext& context, GepaRunState& state,
                                                GepaStepResources& resources) {
  // A repeated step (the seed registered, the cursor not yet moved on)
  // registers nothing twice.
  if (state.candidates.empty()) QUARN_CHECK(register_seed(context, state, resources));

  state.cursor.generation = 0;
  state.cursor.proposal_index = 0;
  // No candidate has been evaluated at this point, so there is no best one to point at.
  state.best_candidate_index.reset();

  const Json snapshot = checkpoint_snapshot_value(CheckpointSnapshotState{
      std::nullopt, {}, context.config, state.candidates, context.state_machine, state.usage,
      state.rollout_count, state.cost_usd});
  const Json usage = state.usage.to_json();

  // front() is valid here because the guard above either found a candidate or registered one. The
  // seed is the first entry, as it is pushed into an empty list.
  const engine::CandidateRecord& seed = state.candidates.front();
  platform::checkpoints::CheckpointInput checkpoint;
  checkpoint.checkpoint_kind = "candidate_registry";
  checkpoint.status = "completed";
  checkpoint.reason = std::string(kSeedRegistered);
  checkpoint.candidate_id = seed.candidate_id;
  checkpoint.evaluation_stage = "seed_registered";
  // Straight after a first registration this is 1, while the frontier count is a fixed 0.
  checkpoint.candidate_count = state.candidates.size();
  checkpoint.frontier_count = 0;
  checkpoint.rollout_count = state.rollout_count;
  checkpoint.cost_usd = state.cost_usd;
  checkpoint.usage = usage;
  checkpoint.snapshot = snapshot;
  checkpoint.metadata = Json{{"stage", "seed_registered"}};
  QUARN_CHECK(record_checkpoint_snapshot(context.workspace, context.run_id(),
                                         state.checkpoint_sequence, context.state_machine.state,
                                         std::move(checkpoint), *context.services.clock));

  // Naming SeedFullTrain here is what moves the run on to its next phase. It stays behind the
  // checkpoint, so the cursor never points past a checkpoint that failed to be recorded.
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::SeedFullTrain,
                                     "completed", kSeedRegistered));
  return GepaAdvanceOutcome{GepaTickAction::seed_registered(context.run_id()), std::nullopt,
                            std::string(kSeedRegistered), false};
}

}  // namespace quarn_gepa
