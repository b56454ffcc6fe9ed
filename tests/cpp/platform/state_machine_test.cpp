/*
 * Tests the run state machine: which moves it accepts, what an accepted or refused move leaves
 * behind, and how transitions and names are written as text. The table test puts a fresh machine
 * straight into a starting state and asks for one move, checking the result against the state and
 * history. The other tests walk a machine on from its initial state, take a transition through its
 * object and array JSON forms, and map enum values to names and back. A refusal is expected to
 * change nothing, so state and history are checked after failures as well as after successes.
 */
#include "platform/state_machine.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/json_reader.hpp"
#include "support/outcome.hpp"

namespace {

namespace sm = quarn_optimizer_platform::state_machine;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using sm::OptimizerRunState;
using S = sm::OptimizerRunState;
using T = sm::OptimizerTransitionTrigger;

// Sets the state directly instead of walking to it, so the history stays empty and a single
// accepted move must leave exactly one entry.
sm::RadizararItateMachine machine_in(S state) {
  sm::RadizararItateMachine machine("run-1");
  machine.state = state;
  return machine;
}

// One requested move and whether the machine should take it; the expected error text is built from
// the same three values.
struct Case {
  S from;
  S to;
  T trigger;
  bool accepted;
};

TEST(RunStateMachine, TransitionTable) {
  // The rows pair allowed moves with near misses. Staying in Ready is refused under both triggers
  // tried, a finished run cannot even fail, and a paused run may go to Ready but not straight to
  // Proposing. Failed and Cancelled also need their own trigger, so the same pair appears with a
  // right and a wrong one.
  const Case kCases[] = {
      {S::Created, S::Initializing, T::RunStarted, true},
      {S::Created, S::Restoring, T::RestoreStarted, true},
      {S::Created, S::Ready, T::RunStarted, false},
      {S::Ready, S::Ready, T::RunStarted, false},
      {S::Ready, S::Ready, T::ContainerReady, false},
      {S::Evaluating, S::Completed, T::RunCompleted, true},
      // Outside "failed" and "cancelled" the trigger is never examined.
      {S::Evaluating, S::Completed, T::CheckpointStarted, true},
      {S::RolloutRunning, S::Failed, T::FailureRaised, true},
      {S::RolloutRunning, S::Failed, T::RunCompleted, false},
      {S::Paused, S::Cancelled, T::CancelRequested, true},
      {S::Paused, S::Cancelled, T::FailureRaised, false},
      {S::Created, S::Failed, T::FailureRaised, true},
      {S::Completed, S::Ready, T::ResumeRequested, false},
      {S::Completed, S::Failed, T::FailureRaised, false},
      {S::Failed, S::Failed, T::FailureRaised, false},
      {S::Cancelled, S::Cancelled, T::CancelRequested, false},
      {S::WaitingHumanInput, S::Paused, T::PauseRequested, true},
      {S::Paused, S::Proposing, T::ResumeRequested, false},
      {S::Paused, S::Ready, T::ResumeRequested, true},
      {S::Ready, S::WaitingHumanInput, T::PauseRequested, false},
      {S::Ready, S::Paused, T::PauseRequested, false},
      {S::Checkpointing, S::Proposing, T::CheckpointFinished, true},
      {S::TrialQueueing, S::Evaluating, T::RolloutsQueued, false},
      {S::Annotating, S::Verifying, T::VerificationStarted, true},
      {S::Verifying, S::Annotating, T::AnnotationStarted, false},
  };
  for (const auto& c : kCases) {
    // The " / " separator matters beyond the trace: the refusal check below cuts the name there to
    // get the "from -> to" part of the expected message.
    const std::string name = std::string(sm::as_str(c.from)) + " -> " +
                             std::string(sm::as_str(c.to)) + " / " +
                             std::string(sm::as_str(c.trigger));
    SCOPED_TRACE(name);
    auto machine = machine_in(c.from);
    const auto result = machine.transition(c.to, c.trigger, "m", {});
    // This has to be an ASSERT, since the lines below read either the value or the error, and just
    // one of them exists. A mismatch ends the test, so later rows do not run.
    ASSERT_EQ(result.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(machine.state, c.to);
      ASSERT_EQ(machine.history.size(), 1u);
      // Compares the whole record, time and details included, so the caller gets the same
      // transition that was stored.
      EXPECT_EQ(machine.history.back(), *result);
      continue;
    }
    EXPECT_EQ(result.error().kind(), ErrorKind::StateTransition);
    EXPECT_EQ(result.error().error_code(), "quarn_optimizer_state_transition_error");
    // For a refused move from ready to waiting_human_input, the cut name gives "ready ->
    // waiting_human_input", and the trigger's name is appended after "for trigger".
    EXPECT_EQ(result.error().to_string(), "invalid optimizer state transition " + name.substr(
                                              0, name.find(" / ")) + " for trigger " +
                                              std::string(sm::as_str(c.trigger)));
    EXPECT_EQ(machine.state, c.from);
    EXPECT_TRUE(machine.history.empty());
  }
}

// Starts from an untouched machine, which also pins the initial state: the first record must say
// it came from Created.
TEST(RunStateMachine, FirstTransitionIsRecorded) {
  sm::RadizararItateMachine machine("run-7");
  ASSERT_OK_AND_ASSIGN(auto transition,
                       machine.transition(S::Initializing, T::RunStarted, "starting",
                                          {{"generation", 0}, {"b", "x"}}));
  EXPECT_EQ(machine.state, S::Initializing);
  ASSERT_EQ(machine.history.size(), 1u);
  EXPECT_EQ(transition.run_id, "run-7");
  EXPECT_EQ(transition.from, S::Created);
  EXPECT_EQ(transition.message, "starting");
  // The call passes no time, so the exact stamp cannot be predicted; the test settles for the UTC
  // suffix.
  EXPECT_EQ(transition.at.back(), 'Z');
  // The machine is now in Initializing, and the refusal names that state, which shows that the
  // earlier move really took effect.
  const auto refused = machine.transition(S::Proposing, T::ProposerStarted, "", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "invalid optimizer state transition initializing -> proposing for trigger "
            "proposer_started");
  EXPECT_EQ(machine.history.size(), 1u);
}

TEST(RunStateMachine, TransitionJsonForms) {
  // The details are given with "z" before "a", while the expected text has "a" first: keys are
  // written in sorted order, whatever the order of insertion.
  sm::OptimizerTransition transition{"run-1",  S::Evaluating,      S::Completed,
                                     T::RunCompleted, "done", "2024-05-01T10:00:00.5Z",
                                     {{"z", 1}, {"a", Json::array({1, 2})}}};
  const Json value = transition.to_json();
  EXPECT_EQ(quarn_optimizer_platform::json::write_compact(value),
            "{\"at\":\"2024-05-01T10:00:00.5Z\",\"details\":{\"a\":[1,2],\"z\":1},"
            "\"from\":\"evaluating\",\"message\":\"done\",\"run_id\":\"run-1\","
            "\"to\":\"completed\",\"trigger\":\"run_completed\"}");
  ASSERT_OK_AND_ASSIGN(auto back, sm::OptimizerTransition::from_value(value));
  EXPECT_EQ(back, transition);

  // The array form is positional and follows the order of the struct's fields, from run_id to
  // details, not the alphabetical order of the object form. Reordering the fields would break this
  // form without changing the object text.
  ASSERT_OK_AND_ASSIGN(auto from_array,
                       sm::OptimizerTransition::from_json_text(
                           "[\"run-1\",\"evaluating\",\"completed\",\"run_completed\",\"done\","
                           "\"2024-05-01T10:00:00.5Z\",{\"z\":1,\"a\":[1,2]}]"));
  EXPECT_EQ(from_array, transition);

  struct Refused {
    const char* name;
    const char* text;
  };
  // Details must be present even when empty, names are matched with their case, and an array with
  // six of the seven values is refused rather than filled with defaults.
  const Refused kRefused[] = {
      {"no details", "{\"at\":\"t\",\"from\":\"ready\",\"message\":\"\",\"run_id\":\"r\","
                     "\"to\":\"proposing\",\"trigger\":\"proposer_started\"}"},
      {"unknown state", "{\"at\":\"t\",\"details\":{},\"from\":\"Ready\",\"message\":\"\","
                        "\"run_id\":\"r\",\"to\":\"proposing\",\"trigger\":\"proposer_started\"}"},
      {"unknown trigger", "{\"at\":\"t\",\"details\":{},\"from\":\"ready\",\"message\":\"\","
                          "\"run_id\":\"r\",\"to\":\"proposing\",\"trigger\":\"go\"}"},
      {"short array", "[\"r\",\"ready\",\"proposing\",\"proposer_started\",\"\",\"t\"]"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    const auto read = sm::OptimizerTransition::from_json_text(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
  }

  // Passes the same transition twice and expects two back: a list keeps duplicates.
  ASSERT_OK_AND_ASSIGN(auto history, sm::transitions_from_value(sm::transitions_to_json(
                                         {transition, transition})));
  EXPECT_EQ(history.size(), 2u);
}

TEST(RunStateMachine, NamesRoundTrip) {
  // The loop counts from zero to Cancelled, so it relies on the enumerators being contiguous and
  // Cancelled being the last. A state added after it would not be covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(S::Cancelled); ++i) {
    const auto state = static_cast<S>(i);
    EXPECT_EQ(sm::run_state_from_name(sm::as_str(state)), state);
  }
  // The same condition holds here with RunCompleted as the last trigger.
  for (int i = 0; i <= static_cast<int>(T::RunCompleted); ++i) {
    const auto trigger = static_cast<T>(i);
    EXPECT_EQ(sm::transition_trigger_from_name(sm::as_str(trigger)), trigger);
  }
  // A round trip passes for any consistent pair of tables, so two spellings are also fixed as
  // literals.
  EXPECT_EQ(sm::as_str(S::WaitingHumanInput), "waiting_human_input");
  EXPECT_EQ(sm::as_str(T::VerificationFinished), "verification_finished");
  EXPECT_FALSE(sm::run_state_from_name("Created").has_value());
}

}  // namespace
