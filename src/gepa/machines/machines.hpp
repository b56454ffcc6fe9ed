/*
 * Gives three state machines the same static interface, so that generic code can work with any of
 * them through its entity type. A stored name is turned into a state, the rule is asked about a
 * change, and the names of the new state and trigger are what can be written back. Enumerator
 * values index the name arrays in machines.cpp, so an enumerator added or moved here needs the
 * same change there.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The machines that say which candidate, rollout and proposer-round state
// changes a run's transition log accepts. Each is stateless: an entity type,
// two enumerations with their names, the exact name lookup and the rule.
namespace quarn_gepa::machines {

// Values run from 0 for Registered to 13 for Archived, matching the 14 names.
enum class CandidateState : std::uint8_t {
  Registered,
  MinibatchEvaluating,
  MinibatchEvaluated,
  AcceptedMinibatch,
  RejectedMinibatch,
  FullTrainEvaluating,
  FullTrainEvaluated,
  Accepted,
  RejectedFullTrain,
  RejectedLeakage,
  // The budget can defer a candidate before its minibatch, after it, or once the minibatch is
  // accepted; from here it can only be archived.
  DeferredBudget,
  HeldoutEvaluating,
  HeldoutScored,
  Archived,
};

enum class CandidateTrigger : std::uint8_t {
  Registered,
  // Starts both minibatch and full-train evaluation, so the target state tells which one is meant.
  EvaluationStarted,
  EvaluationFinished,
  MinibatchAccepted,
  MinibatchRejected,
  FullTrainAccepted,
  FullTrainRejected,
  LeakageDetected,
  DeferredBudget,
  HeldoutStarted,
  HeldoutFinished,
  Archived,
};

struct CandidateEntity {
  using State = CandidateState;
  using Trigger = CandidateTrigger;
  static constexpr std::string_view kEntityType = "candidate";
  static std::optional<State> state_from_name(std::string_view name);
  // An empty `from` means the entity has no state yet, which is different from being in the
  // initial state.
  static bool can_transition(std::optional<State> from, State to, Trigger trigger);
  static std::string_view state_name(State state);
  static std::string_view trigger_name(Trigger trigger);
};

// All but Queued and Running are final.
enum class RolloutState : std::uint8_t { Queued, Running, Completed, Failed, Cached, Cancelled };

enum class RolloutTrigger : std::uint8_t {
  // Accompanies a first entry and permits no move between two states.
  Scheduled,
  Started,
  Succeeded,
  Failed,
  CacheHit,
  Cancelled,
};

struct RolloutEntity {
  using State = RolloutState;
  using Trigger = RolloutTrigger;
  static constexpr std::string_view kEntityType = "rollout";
  static std::optional<State> state_from_name(std::string_view name);
  static bool can_transition(std::optional<State> from, State to, Trigger trigger);
  static std::string_view state_name(State state);
  static std::string_view trigger_name(Trigger trigger);
  // Whether a rollout in this state has ended: no move leaves it.
  static bool ended(State state);
};

enum class ProposerRoundState : std::uint8_t {
  Requested,
  Dispatched,
  Generating,
  Returned,
  ParsedOk,
  // Not final: a round whose answer could not be parsed is closed like any other.
  ParseFailed,
  Closed,
};

enum class ProposerRoundTrigger : std::uint8_t {
  Requested,
  Dispatched,
  GenerationStarted,
  GenerationReturned,
  Parsed,
  ParseFailed,
  Closed,
};

struct ProposerRoundEntity {
  using State = ProposerRoundState;
  using Trigger = ProposerRoundTrigger;
  static constexpr std::string_view kEntityType = "proposer_round";
  static std::optional<State> state_from_name(std::string_view name);
  static bool can_transition(std::optional<State> from, State to, Trigger trigger);
  static std::string_view state_name(State state);
  static std::string_view trigger_name(Trigger trigger);
};

}  // namespace quarn_gepa::machines
