/*
 * Pins down the transition rules and stored names of the rollout, candidate and proposer round
 * state machines. Each table row asks can_transition about one combination of current state, next
 * state and trigger, and check compares the answer with the expected one. Nothing is written or
 * kept between rows, so their order does not matter.
 */
#include "gepa/machines/machines.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace quarn_gepa::machines;

template <class E>
struct Case {
  const char* name;
  // Empty when the entity has no state yet, which makes the row a question about its first
  // transition.
  std::optional<typename E::State> from;
  typename E::State to;
  typename E::Trigger trigger;
  bool allowed;
};

// The table is taken by reference to an array, so its length is deduced and a new row needs no
// other change.
template <class E, std::size_t N>
void check(const Case<E> (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(E::can_transition(c.from, c.to, c.trigger), c.allowed);
  }
}

TEST(EntityMachines, Rollout) {
  using S = RolloutState;
  using T = RolloutTrigger;
  // The trigger is not looked at for a first "queued" row, nor when queued or running repeats
  // itself, but it must match for a move to another state. Finished states accept no repeat.
  const Case<RolloutEntity> kCases[] = {
      {"first row queued, any trigger", std::nullopt, S::Queued, T::CacheHit, true},
      {"first row running", std::nullopt, S::Running, T::Started, false},
      {"queued repeats", S::Queued, S::Queued, T::Failed, true},
      {"running repeats", S::Running, S::Running, T::Scheduled, true},
      {"terminal repeat", S::Completed, S::Completed, T::Succeeded, false},
      {"completed by failed", S::Running, S::Completed, T::Failed, false},
      {"completed by succeeded", S::Running, S::Completed, T::Succeeded, true},
      {"back to queued", S::Running, S::Queued, T::Scheduled, false},
      {"cached from queued", S::Queued, S::Cached, T::CacheHit, true},
      {"out of cancelled", S::Cancelled, S::Running, T::Started, false},
  };
  check(kCases);
}

TEST(EntityMachines, Candidate) {
  using S = CandidateState;
  using T = CandidateTrigger;
  // Accepted is not final here: a candidate may go back to heldout evaluation. One deferred for
  // budget can be archived but not registered again, even with the fitting trigger.
  const Case<CandidateEntity> kCases[] = {
      {"straight to full train", S::Registered, S::FullTrainEvaluating, T::EvaluationStarted,
       true},
      {"full train with wrong trigger", S::Registered, S::FullTrainEvaluating,
       T::EvaluationFinished, false},
      {"archived repeat", S::Archived, S::Archived, T::Archived, false},
      {"deferred to archived", S::DeferredBudget, S::Archived, T::Archived, true},
      {"deferred to registered", S::DeferredBudget, S::Registered, T::Registered, false},
      {"heldout scored accepted", S::HeldoutScored, S::Accepted, T::FullTrainAccepted, true},
      {"heldout scored wrong trigger", S::HeldoutScored, S::Accepted, T::HeldoutFinished, false},
      {"accepted again to heldout", S::Accepted, S::HeldoutEvaluating, T::HeldoutStarted, true},
      {"first row registered", std::nullopt, S::Registered, T::EvaluationStarted, true},
      {"first row accepted", std::nullopt, S::Accepted, T::FullTrainAccepted, false},
  };
  check(kCases);
}

TEST(EntityMachines, ProposerRound) {
  using S = ProposerRoundState;
  using T = ProposerRoundTrigger;
  // A failed parse can still be closed, but a closed round cannot be requested again, and
  // generating must pass through returned before parsing.
  const Case<ProposerRoundEntity> kCases[] = {
      {"returned to parse failed", S::Returned, S::ParseFailed, T::ParseFailed, true},
      {"parse failed closed", S::ParseFailed, S::Closed, T::Closed, true},
      {"closed to requested", S::Closed, S::Requested, T::Requested, false},
      {"generating skips returned", S::Generating, S::ParsedOk, T::Parsed, false},
  };
  check(kCases);
}

TEST(EntityMachines, NamesAreExact) {
  // Lookup by name ignores neither case nor trailing spaces; an unknown name gives an empty
  // result.
  EXPECT_EQ(RolloutEntity::state_from_name("queued"), RolloutState::Queued);
  EXPECT_FALSE(RolloutEntity::state_from_name("Queued").has_value());
  EXPECT_FALSE(RolloutEntity::state_from_name("queued ").has_value());
  EXPECT_EQ(CandidateEntity::state_name(CandidateState::RejectedFullTrain), "rejected_full_train");
  EXPECT_EQ(CandidateEntity::trigger_name(CandidateTrigger::LeakageDetected), "leakage_detected");
  EXPECT_EQ(ProposerRoundEntity::state_name(ProposerRoundState::ParsedOk), "parsed_ok");
  EXPECT_EQ(ProposerRoundEntity::trigger_name(ProposerRoundTrigger::GenerationReturned),
            "generation_returned");
  EXPECT_EQ(CandidateEntity::kEntityType, "candidate");
  EXPECT_EQ(ProposerRoundEntity::kEntityType, "proposer_round");
}

}  // namespace
