/*
 * Decides which moves a run may make between its states, records the accepted ones, and converts
 * states, triggers and records to and from JSON. A request enters through the machine's transition
 * method, which asks transition_allowed and, on acceptance, changes the state and appends to the
 * history. The two name tables serve both directions: as_str indexes them, and the codecs built
 * from them parse names back. The record spec uses those same codecs for its state and trigger
 * fields.
 */
#include "platform/state_machine.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::state_machine {
namespace {

// Indexed by the enum's number, so order and length must match OptimizerRunState: Completed is 14
// and kStateNames[14] is "completed". A state inserted in one and not in the other shifts the
// names after it.
constexpr std::array<std::string_view, 17> kStateNames = {
    "created",       "initializing", "ready",         "proposing",
    "trial_queueing", "rollout_queueing", "rollout_running", "annotating",
    "verifying",     "evaluating",   "waiting_human_input", "paused",
    "checkpointing", "restoring",    "completed",     "failed",
    "cancelled"};

// Follows OptimizerTransitionTrigger position by position: FailureRaised is 19 and so is
// "failure_raised". The codec takes its members from this table too, so a misplaced name would be
// wrong both written and read.
constexpr std::array<std::string_view, 21> kTriggerNames = {
    "run_started",         "container_ready",      "proposer_started",
    "proposer_finished",   "rollouts_queued",      "rollouts_started",
    "rollouts_finished",   "annotation_started",   "annotation_finished",
    "verification_started", "verification_finished", "evaluation_finished",
    "checkpoint_started",  "checkpoint_finished",  "restore_started",
    "restore_finished",    "pause_requested",      "resume_requested",
    "cancel_requested",    "failure_raised",       "run_completed"};

using S = OptimizerRunState;

// Targets allowed from each non-terminal state other than "failed" and
// "cancelled", which have rules of their own. The trigger is not examined.
bool listed_target(S from, S to) {
  auto any_of = [to](std::initializer_list<S> targets) {
    for (const S target : targets) {
      if (target == to) return true;
    }
    return false;
  };
  // No state lists itself, so asking for the state the run is already in is refused. Failed and
  // Cancelled do not appear as targets because transition_allowed settles them before it comes
  // here.
  switch (from) {
    case S::Created: return any_of({S::Initializing, S::Restoring});
    case S::Initializing: return any_of({S::Ready});
    case S::Ready:
      return any_of({S::Proposing, S::RolloutQueueing, S::RolloutRunning, S::Evaluating,
                     S::Checkpointing, S::Completed});
    case S::Proposing:
      return any_of({S::Ready, S::TrialQueueing, S::RolloutQueueing, S::Evaluating});
    case S::TrialQueueing: return any_of({S::Proposing, S::RolloutQueueing});
    case S::RolloutQueueing: return any_of({S::Ready, S::RolloutRunning, S::Evaluating});
    case S::RolloutRunning:
      return any_of({S::RolloutQueueing, S::Annotating, S::Verifying, S::Evaluating});
    case S::Annotating: return any_of({S::RolloutQueueing, S::Verifying, S::Evaluating});
    case S::Verifying: return any_of({S::RolloutQueueing, S::Evaluating});
    case S::Evaluating:
      return any_of({S::Ready, S::Proposing, S::RolloutQueueing, S::Checkpointing, S::Completed});
    case S::WaitingHumanInput: return any_of({S::Ready, S::Proposing, S::Paused});
    case S::Paused: return any_of({S::Ready});
    case S::Checkpointing: return any_of({S::Ready, S::Proposing, S::Completed});
    case S::Restoring: return any_of({S::Ready});
    // transition_allowed has already turned these away; they are listed so that the switch covers
    // the whole enum.
    case S::Completed:
    case S::Failed:
    case S::Cancelled: return false;
  }
  // Reached only by a value outside the enum, which gets no targets.
  return false;
}

}  // namespace

// There is no bounds check: the value must be a real enumerator, since a larger number would index
// past the table.
std::string_view as_str(OptimizerRunState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::string_view as_str(OptimizerTransitionTrigger trigger) {
  return kTriggerNames[static_cast<std::size_t>(trigger)];
}

std::optional<OptimizerRunState> run_state_from_name(std::string_view name) {
  return run_state_codec().parse(name);
}

std::optional<OptimizerTransitionTrigger> transition_trigger_from_name(std::string_view name) {
  return transition_trigger_codec().parse(name);
}

// Built once on first use, even when several threads call together, so OptimizerTransition::spec
// can take the reference whatever the order of static initialisation.
const record::EnumCodec<OptimizerRunState>& run_state_codec() {
  static const record::EnumCodec<OptimizerRunState> codec = [] {
    record::EnumCodec<OptimizerRunState> out{"enum OptimizerRunState", {}};
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
      // The index doubles as the enum value: i = 2 pairs "ready" with Ready.
      out.members.emplace_back(kStateNames[i], static_cast<OptimizerRunState>(i));
    }
    return out;
  }();
  return codec;
}

const record::EnumCodec<OptimizerTransitionTrigger>& transition_trigger_codec() {
  static const record::EnumCodec<OptimizerTransitionTrigger> codec = [] {
    record::EnumCodec<OptimizerTransitionTrigger> out{"enum OptimizerTransitionTrigger", {}};
    for (std::size_t i = 0; i < kTriggerNames.size(); ++i) {
      out.members.emplace_back(kTriggerNames[i], static_cast<OptimizerTransitionTrigger>(i));
    }
    return out;
  }();
  return codec;
}

bool is_terminal(OptimizerRunState state) {
  return state == S::Completed || state == S::Failed || state == S::Cancelled;
}

// The listing order is also the position order of the array form, so moving a field changes how
// stored arrays are read.
const record::RecordSpec<OptimizerTransition>& OptimizerTransition::spec() {
  static const record::RecordSpec<OptimizerTransition> spec{
      "OptimizerTransition",
      record::UnknownFields::Ignore,
      {
          record::field("run_id", &OptimizerTransition::run_id),
          record::field("from", &OptimizerTransition::from, run_state_codec()),
          record::field("to", &OptimizerTransition::to, run_state_codec()),
          record::field("trigger", &OptimizerTransition::trigger, transition_trigger_codec()),
          record::field("message", &OptimizerTransition::message),
          record::field("at", &OptimizerTransition::at),
          record::field("details", &OptimizerTransition::details, record::JsonMapCodec{}),
      }};
  return spec;
}

Result<OptimizerTransition> OptimizerTransition::from_value(const Json& value) {
  return record::read_json_value<OptimizerTransition>(value);
}

Result<OptimizerTransition> OptimizerTransition::from_json_text(std::string_view text) {
  return record::read_json_text<OptimizerTransition>(text);
}

Json OptimizerTransition::to_json() const { return record::write_record(*this); }

Json transitions_to_json(const std::vector<OptimizerTransition>& history) {
  // Starts as an array so that an empty history gives [] and not null.
  Json out = Json::array();
  for (const auto& transition : history) out.push_back(transition.to_json());
  return out;
}

Result<std::vector<OptimizerTransition>> transitions_from_value(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::Codec<std::vector<OptimizerTransition>>{});
}

bool transition_allowed(OptimizerRunState from, OptimizerRunState to,
                        OptimizerTransitionTrigger trigger) {
  // The order of these checks matters. A finished run refuses even Failed; after that, Failed and
  // Cancelled depend on the trigger alone. For example, Ready to Failed passes with FailureRaised
  // and is refused with CancelRequested, while Ready to Proposing passes with either.
  if (is_terminal(from)) return false;
  if (to == S::Failed) return trigger == OptimizerTransitionTrigger::FailureRaised;
  if (to == S::Cancelled) return trigger == OptimizerTransitionTrigger::CancelRequested;
  return listed_target(from, to);
}

Result<OptimizerTransition> RadizararItateMachine::transition(OptimizerRunState to,
                                                              OptimizerTransitionTrigger trigger,
                                                              std::string_view message,
                                                              Details details,
                                                              const system::Clock& clock) {
  if (!transition_allowed(state, to, trigger)) {
    return OptimizerError::state_transition(std::string(as_str(state)), std::string(as_str(to)),
                                            std::string(as_str(trigger)));
  }
  // Takes the current state as the record's from, so it has to be built before state is
  // overwritten below.
  OptimizerTransition accepted{run_id,
                               state,
                               to,
                               trigger,
                               std::string(message),
                               text::format_rfc3339(clock.now()),
                               std::move(details)};
  state = to;
  // The history gets a copy because the same record is returned. Its to now equals state, the
  // agreement a resumed run relies on.
  history.push_back(accepted);
  return accepted;
}

}  // namespace quarn_optimizer_platform::state_machine
