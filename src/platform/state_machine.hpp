#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::state_machine {

enum class OptimizerRunState : std::uint8_t {
  Created,
  Initializing,
  Ready,
  Proposing,
  TrialQueueing,
  RolloutQueueing,
  RolloutRunning,
  Annotating,
  Verifying,
  Evaluating,
  WaitingHumanInput,
  Paused,
  Checkpointing,
  Restoring,
  Completed,
  Failed,
  Cancelled,
};

enum class OptimizerTransitionTrigger : std::uint8_t {
  RunStarted,
  ContainerReady,
  ProposerStarted,
  ProposerFinished,
  RolloutsQueued,
  RolloutsStarted,
  RolloutsFinished,
  AnnotationStarted,
  AnnotationFinished,
  VerificationStarted,
  VerificationFinished,
  EvaluationFinished,
  CheckpointStarted,
  CheckpointFinished,
  RestoreStarted,
  RestoreFinished,
  PauseRequested,
  ResumeRequested,
  CancelRequested,
  FailureRaised,
  RunCompleted,
};

std::string_view as_str(OptimizerRunState state);
std::string_view as_str(OptimizerTransitionTrigger trigger);
std::optional<OptimizerRunState> run_state_from_name(std::string_view name);
std::optional<OptimizerTransitionTrigger> transition_trigger_from_name(std::string_view name);
const record::EnumCodec<OptimizerRunState>& run_state_codec();
const record::EnumCodec<OptimizerTransitionTrigger>& transition_trigger_codec();

// "completed", "failed" and "cancelled".
bool is_terminal(OptimizerRunState state);

using Details = std::map<std::string, Json>;

// One accepted run transition.
struct OptimizerTransition {
  std::string run_id;
  OptimizerRunState from = OptimizerRunState::Created;
  OptimizerRunState to = OptimizerRunState::Created;
  OptimizerTransitionTrigger trigger = OptimizerTransitionTrigger::RunStarted;
  std::string message;
  // RFC 3339 UTC time of acceptance.
  std::string at;
  Details details;

  // All seven keys required (others ignored), or an array of seven in field order.
  static const record::RecordSpec<OptimizerTransition>& spec();
  static Result<OptimizerTransition> from_value(const Json& value);
  static Result<OptimizerTransition> from_json_text(std::string_view text);
  Json to_json() const;
  friend bool operator==(const OptimizerTransition&, const OptimizerTransition&) = default;
};

// The history as a JSON array, oldest first, and back.
Json transitions_to_json(const std::vector<OptimizerTransition>& history);
Result<std::vector<OptimizerTransition>> transitions_from_value(const Json& value);

// Whether the run machine accepts `from` -> `to` under `trigger`.
bool transition_allowed(OptimizerRunState from, OptimizerRunState to,
                        OptimizerTransitionTrigger trigger);

// The state machine of one run. A resumed run puts its stored history back
// and sets `state` to the last entry's `to`.
struct RadizararItateMachine {
  std::string run_id;
  OptimizerRunState state = OptimizerRunState::Created;
  std::vector<OptimizerTransition> history;
  // A long run's history would hold every proposer turn's parent selection
  // (tens of kilobytes each) for as long as the run: the entries before
  // `details_shed` whose digest below is not empty were stored and hold
  // their header alone, their details read back by whoever needs the whole
  // history. Each digest is the SHA-256 of the entry's whole record text,
  // so that what is read back can be told to be what was shed.
  std::size_t details_shed = 0;
  std::vector<std::string> shed_digests;

  explicit RadizararItateMachine(std::string run_id_value) : run_id(std::move(run_id_value)) {}

  // Refusal leaves the machine unchanged and returns the state-transition
  // error naming the current state, the target and the trigger.
  Result<OptimizerTransition> transition(OptimizerRunState to, OptimizerTransitionTrigger trigger,
                                         std::string_view message, Details details,
                                         const system::Clock& clock = system::real_clock());
};

}  // namespace quarn_optimizer_platform::state_machine
