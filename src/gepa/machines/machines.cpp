/*
 * Decides which state changes candidates, rollouts and proposer rounds may make. Each machine
 * consists of two name arrays, a table of moves and a test for its final states, and its entity's
 * methods hand these to the shared lookup and rule templates. Names are found by enumerator value,
 * so each array must keep the order of its enumeration in the header. Nothing is remembered
 * between calls: the caller supplies the current state and gets back a yes or no.
 */
#include "gepa/machines/machines.hpp"

#include <array>

#include "platform/fsm.hpp"

namespace quarn_gepa::machines {
namespace {

// Compares exactly, case included, and turns the position found into the enumerator: "running" is
// at index 1 of the rollout names and gives Running. An unknown name gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One permitted change. The trigger is part of the permission, so the right pair of states under
// another trigger is refused.
template <class State, class Trigger>
struct Move {
  State from;
  State to;
  Trigger trigger;
};

// The rules every machine shares, then its own table of moves.
template <class State, class Trigger, std::size_t N>
bool allowed(std::optional<State> from, State to, Trigger trigger, State initial,
             bool (*terminal)(State), const std::array<Move<State, Trigger>, N>& moves) {
  // An entity without a state may enter only the initial one. The trigger is not looked at here,
  // which is why the triggers for a first entry appear in no table.
  if (!from) return to == initial;
  // Has to come before the same-state rule; otherwise a final state would accept a repeat of
  // itself, such as Archived to Archived.
  if (terminal(*from)) return false;
  // Repeating the current state is accepted under any trigger, so the tables need no rows for it.
  if (*from == to) return true;
  for (const auto& move : moves) {
    if (move.from == *from && move.to == to && move.trigger == trigger) return true;
  }
  return false;
}

// ---- candidate ----

constexpr std::array<std::string_view, 14> kCandidateStates = {
    "registered",          "minibatch_evaluating", "minibatch_evaluated", "accepted_minibatch",
    "rejected_minibatch",  "full_train_evaluating", "full_train_evaluated", "accepted",
    "rejected_full_train", "rejected_leakage",      "deferred_budget",      "heldout_evaluating",
    "heldout_scored",      "archived"};

// In the order of CandidateTrigger. An entry left out would still compile and leave an empty name
// at the end, while one too many would not compile.
constexpr std::array<std::string_view, 12> kCandidateTriggers = {
    "registered",          "evaluation_started",  "evaluation_finished", "minibatch_accepted",
    "minibatch_rejected",  "full_train_accepted", "full_train_rejected", "leakage_detected",
    "deferred_budget",     "heldout_started",     "heldout_finished",    "archived"};

using CS = CandidateState;
using CT = CandidateTrigger;
// The longest way to acceptance runs through the minibatch states, AcceptedMinibatch and the
// full-train states to Accepted, but a Registered candidate may also go straight to full-train
// evaluation. HeldoutScored has one way on, back to Accepted, from where the candidate can be
// archived. The array's size must be raised with each added row, or the table does not compile.
constexpr std::array<Move<CS, CT>, 23> kCandidateMoves = {{
    {CS::Registered, CS::MinibatchEvaluating, CT::EvaluationStarted},
    {CS::Registered, CS::FullTrainEvaluating, CT::EvaluationStarted},
    {CS::Registered, CS::RejectedLeakage, CT::LeakageDetected},
    {CS::Registered, CS::DeferredBudget, CT::DeferredBudget},
    {CS::Registered, CS::Archived, CT::Archived},
    {CS::MinibatchEvaluating, CS::MinibatchEvaluated, CT::EvaluationFinished},
    {CS::MinibatchEvaluated, CS::AcceptedMinibatch, CT::MinibatchAccepted},
    {CS::MinibatchEvaluated, CS::RejectedMinibatch, CT::MinibatchRejected},
    {CS::MinibatchEvaluated, CS::DeferredBudget, CT::DeferredBudget},
    {CS::AcceptedMinibatch, CS::FullTrainEvaluating, CT::EvaluationStarted},
    {CS::AcceptedMinibatch, CS::DeferredBudget, CT::DeferredBudget},
    {CS::RejectedMinibatch, CS::Archived, CT::Archived},
    {CS::FullTrainEvaluating, CS::FullTrainEvaluated, CT::EvaluationFinished},
    {CS::FullTrainEvaluated, CS::Accepted, CT::FullTrainAccepted},
    {CS::FullTrainEvaluated, CS::RejectedFullTrain, CT::FullTrainRejected},
    {CS::Accepted, CS::HeldoutEvaluating, CT::HeldoutStarted},
    {CS::Accepted, CS::Archived, CT::Archived},
    {CS::RejectedFullTrain, CS::HeldoutEvaluating, CT::HeldoutStarted},
    {CS::RejectedFullTrain, CS::Archived, CT::Archived},
    {CS::RejectedLeakage, CS::Archived, CT::Archived},
    {CS::DeferredBudget, CS::Archived, CT::Archived},
    {CS::HeldoutEvaluating, CS::HeldoutScored, CT::HeldoutFinished},
    {CS::HeldoutScored, CS::Accepted, CT::FullTrainAccepted},
}};

// The rejected and deferred states are not final, because each can still be archived.
bool candidate_terminal(CS state) { return state == CS::Archived; }

// ---- rollout ----

constexpr std::array<std::string_view, 6> kRolloutStates = {"queued", "running", "completed",
                                                            "failed", "cached",  "cancelled"};
// "scheduled" belongs to no row of the moves below; it can accompany the first entry into Queued.
constexpr std::array<std::string_view, 6> kRolloutTriggers = {
    "scheduled", "started", "succeeded", "failed", "cache_hit", "cancelled"};

using RS = RolloutState;
using RT = RolloutTrigger;
// A cache hit can end a rollout before or after it starts, but Completed and Failed are reached
// from Running alone. No row leads back to Queued, so an ended rollout can't be run again under
// the same entity.
constexpr std::array<Move<RS, RT>, 7> kRolloutMoves = {{
    {RS::Queued, RS::Running, RT::Started},
    {RS::Queued, RS::Cached, RT::CacheHit},
    {RS::Queued, RS::Cancelled, RT::Cancelled},
    {RS::Running, RS::Completed, RT::Succeeded},
    {RS::Running, RS::Failed, RT::Failed},
    {RS::Running, RS::Cached, RT::CacheHit},
    {RS::Running, RS::Cancelled, RT::Cancelled},
}};

// Written by exclusion, so a state added to the enumeration counts as ended unless it is named
// here.
bool rollout_terminal(RS state) { return state != RS::Queued && state != RS::Running; }

// ---- proposer round ----

constexpr std::array<std::string_view, 7> kProposerStates = {
    "requested", "dispatched", "generating", "returned", "parsed_ok", "parse_failed", "closed"};
// Some trigger names differ from the state they lead to, such as "parsed" for "parsed_ok", so the
// two arrays can't stand in for each other.
constexpr std::array<std::string_view, 7> kProposerTriggers = {
    "requested", "dispatched", "generation_started", "generation_returned",
    "parsed",    "parse_failed", "closed"};

using PS = ProposerRoundState;
using PT = ProposerRoundTrigger;
// A single line that forks at Returned and joins again at Closed. A round can't be closed from
// Generating: it must first be Returned and then have a parse result.
constexpr std::array<Move<PS, PT>, 7> kProposerMoves = {{
    {PS::Requested, PS::Dispatched, PT::Dispatched},
    {PS::Dispatched, PS::Generating, PT::GenerationStarted},
    {PS::Generating, PS::Returned, PT::GenerationReturned},
    {PS::Returned, PS::ParsedOk, PT::Parsed},
    {PS::Returned, PS::ParseFailed, PT::ParseFailed},
    {PS::ParsedOk, PS::Closed, PT::Closed},
    {PS::ParseFailed, PS::Closed, PT::Closed},
}};

// Both parse results still have the move to Closed ahead of them.
bool proposer_terminal(PS state) { return state == PS::Closed; }

}  // namespace

// Gives nullopt for a name the array lacks, so a caller must handle text that matches no state.
std::optional<CandidateState> CandidateEntity::state_from_name(std::string_view name) {
  return lookup<CandidateState>(kCandidateStates, name);
}
// For example, Registered to Accepted is refused under every trigger, since no row joins the two.
bool CandidateEntity::can_transition(std::optional<State> from, State to, Trigger trigger) {
  return allowed(from, to, trigger, CS::Registered, &candidate_terminal, kCandidateMoves);
}
// The index is not checked, so the value must be a real enumerator; Archived, at 13, is the last
// of the 14 names.
std::string_view CandidateEntity::state_name(State state) {
  return kCandidateStates[static_cast<std::size_t>(state)];
}
std::string_view CandidateEntity::trigger_name(Trigger trigger) {
  return kCandidateTriggers[static_cast<std::size_t>(trigger)];
}

std::optional<RolloutState> RolloutEntity::state_from_name(std::string_view name) {
  return lookup<RolloutState>(kRolloutStates, name);
}
// With no current state only Queued is accepted; from Completed everything is refused, Completed
// itself included.
bool RolloutEntity::can_transition(std::optional<State> from, State to, Trigger trigger) {
  return allowed(from, to, trigger, RS::Queued, &rollout_terminal, kRolloutMoves);
}
std::string_view RolloutEntity::state_name(State state) {
  return kRolloutStates[static_cast<std::size_t>(state)];
}
std::string_view RolloutEntity::trigger_name(Trigger trigger) {
  return kRolloutTriggers[static_cast<std::size_t>(trigger)];
}
// Uses the same test as can_transition, so the two agree on which rollouts can still move.
bool RolloutEntity::ended(State state) { return rollout_terminal(state); }

std::optional<ProposerRoundState> ProposerRoundEntity::state_from_name(std::string_view name) {
  return lookup<ProposerRoundState>(kProposerStates, name);
}
// From Returned, the ParseFailed trigger allows ParseFailed and not ParsedOk; the state and the
// trigger must name the same result.
bool ProposerRoundEntity::can_transition(std::optional<State> from, State to, Trigger trigger) {
  return allowed(from, to, trigger, PS::Requested, &proposer_terminal, kProposerMoves);
}
std::string_view ProposerRoundEntity::state_name(State state) {
  return kProposerStates[static_cast<std::size_t>(state)];
}
std::string_view ProposerRoundEntity::trigger_name(Trigger trigger) {
  return kProposerTriggers[static_cast<std::size_t>(trigger)];
}

// These stop the build if an entity no longer has the shape the platform's state machine concept
// asks for.
static_assert(quarn_optimizer_platform::fsm::StateMachineEntity<CandidateEntity>);
static_assert(quarn_optimizer_platform::fsm::StateMachineEntity<RolloutEntity>);
static_assert(quarn_optimizer_platform::fsm::StateMachineEntity<ProposerRoundEntity>);

}  // namespace quarn_gepa::machines
