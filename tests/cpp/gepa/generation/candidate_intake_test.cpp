/*
 * Checks how one proposer-waiting step takes in queued proposals: each is registered, reused,
 * skipped as a duplicate, deferred or rejected, and the step then starts a parent reference,
 * starts a grouped minibatch or closes the generation. A test opens a run through the fixture,
 * fills the queue with start_waiting and calls advance_proposer_waiting; one test drives the async
 * minibatch scheduler instead. Results are read back from the shared run state, the returned
 * action, the stored cursor and the recorded events. Config changes go in before open_run, except
 * in one test that writes to the open run's context.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/generation.hpp"
#include "gepa/pipeline.hpp"
#include "support/generation_run_fixture.hpp"

namespace quarn_gepa {
namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::state_machine::OptimizerRunState;

// The blanks around the proposal type reach the intake as they are.
// ParentReferenceFirstThenGroupedMinibatch expects the source "reflector:targeted_fix", so the
// intake has to trim the type before it builds the source. With no parents named, the child gets
// the generation's parent.
engine::ProposedCandidate proposal(engine::CandidatePayload payload,
                                   std::vector<std::string> parents = {}) {
  engine::ProposedCandidate proposed;
  proposed.payload = std::move(payload);
  proposed.proposal_type = " targeted_fix ";
  proposed.parent_candidate_ids = std::move(parents);
  return proposed;
}

class CandidateIntakeTest : public quarn_test::GenerationRunFixture {
 protected:
  void SetUp() override { open_run(); }

  // Needs an open run, because candidates[0] is read as parent and best candidate. The proposal
  // index is left alone: a test that starts further down the queue sets it after this call, and
  // one that reuses a run resets it. The best index is overwritten, so a test that wants none
  // clears it afterwards.
  void start_waiting(std::vector<engine::ProposedCandidate> proposals) {
    state.cursor.phase = GepaCursorPhase::ProposerWaiting;
    state.cursor.generation = 1;
    state.cursor.pipeline_state.parent_candidate_id = state.candidates[0].candidate_id;
    state.best_candidate_index = 0;
    state.proposal_queue = std::move(proposals);
  }
};

TEST_F(CandidateIntakeTest, ExhaustedQueueGoesToTheBoundary) {
  start_waiting({proposal({{"system", "Answer with the number only."}})});
  // One proposal and index 1 mean nothing is left to take in. The proposal itself is still in the
  // queue, so the missing registration below shows that the step goes by the index and not by an
  // empty queue.
  state.cursor.proposal_index = 1;
  ASSERT_OK_AND_ASSIGN(auto outcome, advance_proposer_waiting(*context, state, *resources));
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered(config.run.run_id, "generation_boundary"));
  // The boundary is completed inside the same step: generation 1 is closed and the cursor already
  // stands at 2, not merely about to move there.
  EXPECT_EQ(state.cursor.generation, 2u);
  EXPECT_EQ(state.candidates.size(), 1u);
  EXPECT_TRUE(event_fields("candidate.registered").empty());
}

// The proposals were paid for: a spent budget registers and defers them, and
// a candidate registered by an earlier pass (which measured the parent) is
// deferred too, instead of staying registered and unevaluated.
TEST_F(CandidateIntakeTest, SpentBudgetDefersTheProposalsItPaidFor) {
  struct Case {
    const char* name;
    std::uint64_t rollout_count;
    bool costless_entry;
    bool registered_before;
  };
  // The rollout limit is 100, so a count of 100 leaves nothing. The second case has used no
  // rollouts at all: with a cost limit set, one ledger entry of unknown cost is enough to count
  // the budget as spent.
  const Case kCases[] = {{"rollout limit reached", 100, false, false},
                         {"cost entry without a cost", 0, true, false},
                         {"registered by the pass that measured the parent", 100, false, true}};
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config = base_config();
    if (c.costless_entry) config.gepa.max_cost_usd = 10.0;
    open_run("case" + std::to_string(run++));
    start_waiting({proposal({{"system", "Answer with the number only."}}),
                   proposal({{"system", "Show the arithmetic, then the number."}})});
    // The first pass runs while the budget is still open. It registers the first proposal, stops
    // for the parent reference and leaves the index at 0, so the second pass meets a candidate
    // that is registered but has no result.
    if (c.registered_before) {
      ASSERT_OK_AND_ASSIGN(auto first, advance_proposer_waiting(*context, state, *resources));
      ASSERT_EQ(first.action.second, "parent_minibatch_reference");
      give_parent_reference_frames(0, resources->train_rows, 0.5);
      state.active_evaluation.reset();
    }
    // Set only now, after the optional first pass. Set before it, the first pass would already
    // defer the candidate and the third case would no longer test one left over from an earlier
    // pass.
    state.rollout_count = c.rollout_count;
    if (c.costless_entry) state.usage_ledger.emplace_back();
    ASSERT_OK_AND_ASSIGN(auto outcome, advance_proposer_waiting(*context, state, *resources));
    EXPECT_EQ(outcome.action, GepaTickAction::stage_entered(config.run.run_id, "proposer_waiting"));
    // The whole queue is passed in a single step that starts nothing. The cursor stays in proposer
    // waiting with index 2 of 2, the state from which the next step would go to the generation
    // boundary.
    EXPECT_EQ(state.cursor.proposal_index, 2u);
    ASSERT_EQ(state.candidates.size(), 3u);
    // Two events in the third case as well: the candidate registered by the first pass is taken up
    // again without a second event, and only the other proposal adds one.
    EXPECT_EQ(event_fields("candidate.registered").size(), 2u);
    const auto deferred = event_fields("candidate.deferred");
    ASSERT_EQ(deferred.size(), 2u);
    // Candidate 0 is the seed, so candidates 1 and 2 belong to events 0 and 1; the events must
    // come in queue order.
    for (std::size_t index = 1; index < 3; ++index) {
      EXPECT_EQ(state.candidates[index].status, "deferred_budget");
      EXPECT_EQ(deferred[index - 1]["candidate_id"], state.candidates[index].candidate_id);
      // Zero holds for the cost case too, where no rollout has been used: a spent budget of either
      // kind leaves no rollouts available.
      EXPECT_EQ(deferred[index - 1]["available_rollouts"], 0);
    }
    EXPECT_FALSE(state.active_evaluation.has_value());
  }
}

TEST_F(CandidateIntakeTest, ParentReferenceFirstThenGroupedMinibatch) {
  start_waiting({proposal({{"system", "Answer with the number only."}}),
                 proposal({{"system", "Show the arithmetic, then the number."}})});

  ASSERT_OK_AND_ASSIGN(auto first, advance_proposer_waiting(*context, state, *resources));
  EXPECT_EQ(first.action,
            GepaTickAction::stage_entered(config.run.run_id, "parent_minibatch_reference"));
  EXPECT_EQ(first.message, "parent minibatch reference evaluation started");
  // The index must not move while the parent is being measured. The first proposal is registered
  // but not yet queued for evaluation, and the next pass has to meet it again; with the index at 1
  // it would never get its minibatch.
  EXPECT_EQ(state.cursor.proposal_index, 0u);
  ASSERT_TRUE(state.active_evaluation.has_value());
  EXPECT_EQ(state.active_evaluation->stage, "parent_minibatch_reference");
  EXPECT_EQ(state.active_evaluation->candidate_index, std::optional<std::uint64_t>(0));
  EXPECT_EQ(state.active_evaluation->candidate_id, state.candidates[0].candidate_id);
  // Only the seed and the first child exist. The pass stops at the first proposal that needs the
  // reference, so the second proposal is not registered until the next pass.
  ASSERT_EQ(state.candidates.size(), 2u);
  // The stored phase is the same for a parent reference and for a candidate minibatch; the two are
  // told apart by the stage of the active evaluation.
  EXPECT_EQ(stored_cursor()->phase, GepaCursorPhase::CandidateMinibatch);
  ASSERT_EQ(event_fields("candidate.registered").size(), 1u);

  const auto& child = state.candidates[1];
  // The id is a function of the payload alone. This is what lets a later pass, or an equal
  // proposal, find the candidate that already exists.
  EXPECT_EQ(child.candidate_id, candidate_id(child.payload));
  EXPECT_EQ(child.parent_id, state.candidates[0].candidate_id);
  EXPECT_EQ(child.source, "reflector:targeted_fix");
  EXPECT_EQ(child.status, "registered");
  EXPECT_EQ(child.acceptance_metadata["generation"], 1);
  EXPECT_TRUE(child.acceptance_metadata["proposal"].is_object());
  const Json registered = event_fields("candidate.registered")[0];
  EXPECT_EQ(registered["values"], (Json{{"system", "Answer with the number only."}}));
  EXPECT_EQ(registered["proposal_index"], 0);

  // The parent has been measured on the sampled rows; the next pass takes the
  // same proposals again.
  std::vector<Json> reference_rows;
  for (const auto& id : state.active_evaluation->row_ids) {
    for (const auto& row : resources->minibatch_rows) {
      if (row["id"] == id) reference_rows.push_back(row);
    }
  }
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  // Stands for the end of the reference evaluation. The frames cover all training rows, so they
  // include the sampled ones whichever those are.
  state.active_evaluation.reset();

  ASSERT_OK_AND_ASSIGN(auto second, advance_proposer_waiting(*context, state, *resources));
  EXPECT_EQ(second.action, GepaTickAction::stage_entered(config.run.run_id, "candidate_minibatch"));
  EXPECT_EQ(second.message, "candidate minibatch evaluation started");
  // Both proposals go into one evaluation, so the index moves by two in this step. The group keeps
  // the link back: its entry 1 is candidate 2 and carries proposal index 1.
  EXPECT_EQ(state.cursor.proposal_index, 2u);
  ASSERT_EQ(state.candidates.size(), 3u);
  // The first candidate was reused: still one "candidate.registered" for it.
  EXPECT_EQ(event_fields("candidate.registered").size(), 2u);
  ASSERT_TRUE(state.active_evaluation.has_value());
  const auto& group = *state.active_evaluation;
  EXPECT_EQ(group.stage, "candidate_minibatch");
  ASSERT_EQ(group.candidate_evaluations.size(), 2u);
  EXPECT_EQ(group.candidate_evaluations[0].candidate_index, 1u);
  EXPECT_EQ(group.candidate_evaluations[1].candidate_index, 2u);
  EXPECT_EQ(group.candidate_evaluations[0].parent_id, state.candidates[0].candidate_id);
  EXPECT_EQ(group.candidate_evaluations[1].proposal_index, 1u);
  EXPECT_EQ(group.candidate_evaluations[0].row_ids.size(), 2u);
  EXPECT_EQ(stored_cursor()->phase, GepaCursorPhase::CandidateMinibatch);
}

TEST_F(CandidateIntakeTest, DuplicatesAreSkipped) {
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  // The copy is made after the parent was measured, then given its own payload, id and a rejected
  // status with a minibatch reward. That reward marks it as tried; without any result it could
  // pass for a candidate left over by an earlier pass and be reused.
  auto evaluated = state.candidates[0];
  evaluated.payload = {{"system", "Already tried."}};
  evaluated.candidate_id = candidate_id(evaluated.payload);
  evaluated.source = "reflector:x";
  evaluated.status = "rejected_minibatch";
  evaluated.minibatch_reward = 0.1;
  state.candidates.push_back(evaluated);
  // The three proposals cover both kinds of duplicate. The first is new and becomes candidate 2,
  // the second equals that candidate from the same pass, and the third equals the evaluated
  // candidate 1.
  start_waiting({proposal({{"system", "Answer with the number only."}}),
                 proposal({{"system", "Answer with the number only."}}),
                 proposal({{"system", "Already tried."}})});
  // Has to follow start_waiting, which sets the best index to 0. With a best candidate already
  // present, the check that a duplicate fills the gap would show nothing.
  state.best_candidate_index.reset();
  state.cursor.pipeline_state.parent_candidate_id = state.candidates[0].candidate_id;

  ASSERT_OK_AND_ASSIGN(auto outcome, advance_proposer_waiting(*context, state, *resources));
  EXPECT_EQ(outcome.action.second, "candidate_minibatch");
  EXPECT_EQ(state.candidates.size(), 3u);
  EXPECT_EQ(event_fields("candidate.registered").size(), 1u);
  const auto skipped = event_fields("candidate.duplicate_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  // Skipped events come in queue order: first the repeat of the candidate registered moments
  // before, then the one evaluated earlier. The whole event is compared here, so a field added to
  // it breaks this line.
  EXPECT_EQ(skipped[0], (Json{{"candidate_id", state.candidates[2].candidate_id}, {"generation", 1}}));
  EXPECT_EQ(skipped[1]["candidate_id"], evaluated.candidate_id);
  // An evaluated duplicate gives the run a best candidate when it had none.
  EXPECT_EQ(state.best_candidate_index, std::optional<std::size_t>(1));
  ASSERT_TRUE(state.active_evaluation.has_value());
  EXPECT_EQ(state.active_evaluation->candidate_evaluations.size(), 1u);
}

// A candidate whose evaluation is still on the pipeline's lanes has no
// result yet, but it is no candidate left over by an earlier pass: a
// proposal equal to it is a duplicate, or it would be evaluated twice.
TEST_F(CandidateIntakeTest, AProposalEqualToACandidateOnTheLanesIsADuplicate) {
  config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve;
  open_run("on-the-lanes");
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  auto running = state.candidates[0];
  running.payload = {{"system", "Still running."}};
  running.candidate_id = candidate_id(running.payload);
  running.source = "reflector:x";
  running.status = "registered";
  running.parent_id = state.candidates[0].candidate_id;
  // The copy carries the parent's results, so they are cleared one by one. If any remained, the
  // candidate could count as evaluated and the proposal would be skipped for that reason, not
  // because of the lanes.
  running.train_reward.reset();
  running.minibatch_reward.reset();
  running.sensor_frames.clear();
  state.candidates.push_back(running);
  start_waiting({proposal({{"system", "Still running."}}), proposal({{"system", "New."}})});
  planner::GepaAsyncLaneWorkItem item;
  item.item_id = "async:candidate_minibatch:generation_000";
  item.stage = "candidate_minibatch";
  // The lane item's candidate list is the only sign that this candidate is being worked on. Its
  // own status is "registered" and it has no result, just like one left over by an earlier pass,
  // which would be reused.
  item.candidate_ids = {running.candidate_id};
  state.cursor.pipeline_state.rollout_queue.push_back(item);

  (void)advance_proposer_waiting(*context, state, *resources);
  const auto skipped = event_fields("candidate.duplicate_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["candidate_id"], running.candidate_id);
  // The single event belongs to "New."; the running candidate was pushed into the state directly
  // and so has none of its own.
  EXPECT_EQ(event_fields("candidate.registered").size(), 1u);
  EXPECT_EQ(state.cursor.proposal_index, 2u);
  ASSERT_TRUE(state.active_evaluation.has_value());
  ASSERT_EQ(state.active_evaluation->candidate_evaluations.size(), 1u);
  EXPECT_NE(state.active_evaluation->candidate_evaluations[0].candidate_id, running.candidate_id);
}

TEST_F(CandidateIntakeTest, LeakedTrainingTextUnderEachPolicy) {
  struct Case {
    const char* policy;
    const char* status;
    std::size_t registered_events;
  };
  // The policy decides what happens to the candidate, not whether the leak is noted: both cases
  // keep the candidate, its leakage metadata and one detection event. The registered event and the
  // evaluation follow only under "warn".
  const Case kCases[] = {{"forbid", "rejected_leakage", 0}, {"warn", "registered", 1}};
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy);
    config = base_config();
    config.gepa.leakage.policy = c.policy;
    open_run("case" + std::to_string(run++));
    give_parent_reference_frames(0, resources->train_rows, 0.5);
    // The proposal spells the question with a small "w", while the reported span below has the
    // capital of the training row. The match therefore ignores case and reports the row's text;
    // the 33 characters run from "What" through the question mark.
    start_waiting({proposal({{"system", "Remember: what is nine minus four, exactly? It is 5."}})});

    ASSERT_OK(advance_proposer_waiting(*context, state, *resources));
    ASSERT_EQ(state.candidates.size(), 2u);
    EXPECT_EQ(state.candidates[1].status, c.status);
    EXPECT_EQ(state.candidates[1].acceptance_metadata["leakage"],
              (Json{{"chars", 33}, {"example_id", "t2"}, {"span", "What is nine minus four, exactly?"}}));
    const auto leaks = event_fields("candidate.leakage_detected");
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0]["policy"], c.policy);
    EXPECT_EQ(leaks[0]["example_id"], "t2");
    EXPECT_EQ(event_fields("candidate.registered").size(), c.registered_events);
    EXPECT_EQ(state.active_evaluation.has_value(), c.registered_events == 1);
  }
}

// The proposal record resolves the module-id form itself (its text trimmed);
// the intake then sees a plain one-field change.
TEST_F(CandidateIntakeTest, ModuleIdFormChangesOneField) {
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  // Blank content does not win over the prompt: "  " is passed over and " Be brief. " becomes "Be
  // brief.". The module id names the field that is changed and does not end up in the payload
  // itself.
  start_waiting({proposal({{"module_id", "system"}, {"content", "  "}, {"prompt", " Be brief. "}})});
  ASSERT_OK(advance_proposer_waiting(*context, state, *resources));
  ASSERT_EQ(state.candidates.size(), 2u);
  EXPECT_EQ(state.candidates[1].payload, (engine::CandidatePayload{{"system", "Be brief."}}));
}

TEST_F(CandidateIntakeTest, BadProposalsFailTheStep) {
  struct Case {
    const char* name;
    engine::CandidatePayload payload;
    const char* message;
  };
  const Case kCases[] = {
      {"empty payload", {}, "proposer proposal generation=1 index=0 returned no mutable payload; shape="},
      {"unknown field", {{"user", "x"}},
       "proposer returned unknown candidate field \"user\"; allowed fields: system"},
      {"required field the program cannot change", {{"system", "Fine."}},
       "candidate field \"style\" is required and must be non-empty"},
  };
  // "style" is required of every candidate, but neither the seed nor the
  // program's mutable fields give it a value.
  context->config.candidate.target_modules = {"system", "style"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start_waiting({proposal(c.payload)});
    // The cases share one run and start_waiting does not touch the index. The reset keeps each
    // case at the front of its queue whatever the case before it did.
    state.cursor.proposal_index = 0;
    const auto outcome = advance_proposer_waiting(*context, state, *resources);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Proposer);
    EXPECT_NE(outcome.error().to_string().find(c.message), std::string::npos)
        << outcome.error().to_string();
    // A failed step leaves the index on the bad proposal, so the failure does not count as having
    // taken it in.
    EXPECT_EQ(state.cursor.proposal_index, 0u);
  }
}

TEST_F(CandidateIntakeTest, MinibatchBeyondCapacityDefersTheCandidate) {
  config.gepa.max_total_rollouts = 11;
  open_run("small-budget");
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  start_waiting({proposal({{"system", "Answer with the number only."}}),
                 proposal({{"system", "Show the arithmetic, then the number."}})});
  // The parent is already measured, so only the candidate's own two rollouts are needed: 11 - 10 =
  // 1 is available and 2 are required. With an unmeasured parent the requirement would be 4, as in
  // the next test.
  state.rollout_count = 10;  // one rollout left, the minibatch needs two

  ASSERT_OK_AND_ASSIGN(auto outcome, advance_proposer_waiting(*context, state, *resources));
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered(config.run.run_id, "proposer_waiting"));
  EXPECT_EQ(outcome.message, "no new candidate minibatches queued");
  EXPECT_EQ(state.cursor.proposal_index, 2u);
  // Both proposals were paid for; each is deferred, neither dropped.
  ASSERT_EQ(state.candidates.size(), 3u);
  EXPECT_EQ(state.candidates[1].status, "deferred_budget");
  EXPECT_EQ(state.candidates[2].status, "deferred_budget");
  const auto deferred = event_fields("candidate.deferred");
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_EQ(deferred[0], (Json{{"candidate_id", state.candidates[1].candidate_id},
                               {"generation", 1},
                               {"stage", "candidate_minibatch"},
                               {"required_rollouts", 2},
                               {"available_rollouts", 1}}));
}

// A parent reference is started only when the candidate's own minibatch can
// follow it: one rollout measures the parent's row but leaves none for the
// candidate, so the candidate is deferred and nothing is spent.
TEST_F(CandidateIntakeTest, ParentReferenceWithoutRoomForTheMinibatchDefersTheCandidate) {
  struct Case {
    const char* name;
    std::uint64_t rollout_count;
    const char* action;
    const char* status;
  };
  // Two sampled rows: the reference needs two rollouts and the candidate two.
  const Case kCases[] = {{"room for the reference alone", 98, "proposer_waiting", "deferred_budget"},
                         {"one short", 97, "proposer_waiting", "deferred_budget"},
                         {"room for both", 96, "parent_minibatch_reference", "registered"}};
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No parent frames are given after this call, unlike in most of the other tests. That is what
    // makes the step ask for a reference and count its rollouts.
    open_run("reference" + std::to_string(run++));
    start_waiting({proposal({{"system", "Answer with the number only."}})});
    state.rollout_count = c.rollout_count;
    ASSERT_OK_AND_ASSIGN(auto outcome, advance_proposer_waiting(*context, state, *resources));
    EXPECT_EQ(outcome.action.second, c.action);
    EXPECT_EQ(state.candidates[1].status, c.status);
    if (std::string_view(c.status) == "deferred_budget") {
      EXPECT_FALSE(state.active_evaluation.has_value());
      EXPECT_EQ(event_fields("candidate.deferred"),
                (std::vector<Json>{{{"candidate_id", state.candidates[1].candidate_id},
                                    {"generation", 1},
                                    {"stage", "candidate_minibatch"},
                                    {"required_rollouts", 4},
                                    {"available_rollouts", 100 - c.rollout_count}}}));
    }
  }
}

TEST_F(CandidateIntakeTest, PipelinedStepQueuesAtMostTheInFlightCap) {
  config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve;
  config.gepa.pipeline.max_in_flight_candidates = 2;
  open_run("pipelined");
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  start_waiting({proposal({{"system", "One."}}), proposal({{"system", "Two."}}),
                 proposal({{"system", "Three."}})});
  // The checkpoint of a pipelined run may still be refused by the run state's
  // writer; the intake itself has stopped at the cap either way.
  const auto outcome = advance_proposer_waiting(*context, state, *resources);
  // The seed and two children: the third proposal is not even registered. It stays in the queue,
  // with the index at 2 pointing to it, for a step that finds room.
  EXPECT_EQ(state.candidates.size(), 3u);
  EXPECT_EQ(event_fields("candidate.registered").size(), 2u);
  if (outcome.ok()) {
    EXPECT_EQ(state.cursor.proposal_index, 2u);
    ASSERT_TRUE(state.active_evaluation.has_value());
    EXPECT_EQ(state.active_evaluation->candidate_evaluations.size(), 2u);
  }
}

// Candidates already on the lanes count against the in-flight limit: a step
// takes only the room they leave.
TEST_F(CandidateIntakeTest, PipelinedStepTakesOnlyTheRoomTheLanesLeave) {
  struct Case {
    const char* name;
    std::vector<std::string> in_flight;
    std::size_t queued;
  };
  // The limit is 2, so the room is 2 minus the ids in flight: 2, 1 and 0. The ids match no
  // candidate in the state, so they are counted from the lane item alone.
  const Case kCases[] = {{"nothing in flight", {}, 2},
                         {"one candidate in flight", {"busy-1"}, 1},
                         {"the limit in flight", {"busy-1", "busy-2"}, 0}};
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config = base_config();
    config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve;
    config.gepa.pipeline.max_in_flight_candidates = 2;
    open_run("room" + std::to_string(run++));
    give_parent_reference_frames(0, resources->train_rows, 0.5);
    start_waiting({proposal({{"system", "One."}}), proposal({{"system", "Two."}}),
                   proposal({{"system", "Three."}})});
    if (!c.in_flight.empty()) {
      planner::GepaAsyncLaneWorkItem item;
      item.item_id = "async:candidate_full_train:generation_000";
      // A later stage than the minibatch. A candidate keeps its place under the limit while its
      // full-train evaluation is on the lanes.
      item.stage = "candidate_full_train";
      item.candidate_ids = c.in_flight;
      state.cursor.pipeline_state.rollout_queue.push_back(item);
    }
    const auto outcome = advance_proposer_waiting(*context, state, *resources);
    EXPECT_EQ(event_fields("candidate.registered").size(), c.queued);
    // With no room left the index stays at 0 and nothing is registered, so no proposal is lost;
    // they wait for the lanes to free a place.
    EXPECT_EQ(state.cursor.proposal_index, c.queued);
    if (outcome.ok() && c.queued > 0) {
      ASSERT_TRUE(state.active_evaluation.has_value());
      EXPECT_EQ(state.active_evaluation->candidate_evaluations.size(), c.queued);
    }
  }
}

// The in-flight limit splits a generation's proposals into groups; a group
// the candidate queue opens while an earlier one of its generation is still
// on the lanes parks beside it instead of over it.
TEST_F(CandidateIntakeTest, TheCandidateQueueParksALaterGroupBesideTheFirst) {
  config.gepa.pipeline.mode = quarn_optimizer_platform::config::GepaPipelineMode::FlashEvolve;
  open_run("later-group");
  give_parent_reference_frames(0, resources->train_rows, 0.5);
  start_waiting({proposal({{"system", "One."}}), proposal({{"system", "Two."}})});
  // The first proposal belongs to the group parked below, so the scheduler begins at the second.
  // This index also gives the later group its suffix ":proposal_001".
  state.cursor.proposal_index = 1;
  const std::string first_id = "async:candidate_minibatch:generation_001";
  // A reference into the run state, so the checks after the scheduling call see what the scheduler
  // added.
  auto& partials = state.cursor.pipeline_state.candidate_partials;
  partials[first_id].partial_id = first_id;
  partials[first_id].stage = "candidate_minibatch";
  partials[first_id].generation = 1;
  partials[first_id].candidate_ids = {"first"};
  // The chunk stands for work already under way. If the later group were written under the same
  // id, this chunk and the candidate list would be lost, which the checks below would show.
  partials[first_id].rollout_chunks["chunk-1"].chunk_id = "chunk-1";
  ASSERT_OK_AND_ASSIGN(const auto runtime_plan,
                       engine::GepaPipelineRuntimePlan::from_config(config));
  ASSERT_NE(runtime_plan.async_plan(), nullptr);

  (void)pipeline::schedule_async_candidate_minibatches(*context, state, *resources,
                                                       *runtime_plan.async_plan());
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials.at(first_id).candidate_ids, std::vector<std::string>{"first"});
  EXPECT_EQ(partials.at(first_id).rollout_chunks.size(), 1u);
  // The plain generation id is taken, so the new group must go under an id of its own: the first
  // id followed by the index of the proposal it starts with.
  const auto later = partials.find(first_id + ":proposal_001");
  ASSERT_NE(later, partials.end());
  EXPECT_EQ(later->second.candidate_ids.size(), 1u);
  EXPECT_NE(later->second.candidate_ids, std::vector<std::string>{"first"});
}

TEST_F(CandidateIntakeTest, NamedParentWinsOverTheGenerationParent) {
  auto other = state.candidates[0];
  other.payload = {{"system", "Other parent."}};
  other.candidate_id = candidate_id(other.payload);
  state.candidates.push_back(other);
  give_parent_reference_frames(1, resources->train_rows, 0.5);
  // The unknown id comes first and is passed over, not treated as an error; the next id that
  // matches a candidate becomes the parent. start_waiting has set the seed as the generation's
  // parent, so a fallback to it would fail the check below.
  start_waiting({proposal({{"system", "Child of the other."}}, {"gepa_unknown", other.candidate_id})});
  ASSERT_OK(advance_proposer_waiting(*context, state, *resources));
  ASSERT_EQ(state.candidates.size(), 3u);
  EXPECT_EQ(state.candidates[2].parent_id, other.candidate_id);
}

}  // namespace
}  // namespace quarn_gepa
