/*
 * Checks how a GEPA run is stepped, ended and locked, with handler doubles in place of the real
 * phases. Most tests open a run context in a scratch directory, preload the container inputs, put
 * a cursor in a chosen phase, and call either a single step or the loop over steps. The last tests
 * go through the whole direct run, which opens its own context under the run's lock. The doubles
 * write to a Calls record that they hold by reference, so the record must outlive the handler
 * table.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/driver.hpp"
#include "gepa/run/run_index.hpp"
#include "gepa/serial_step.hpp"
#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/sqlite_log_writes.hpp"
#include "platform/base/system.hpp"
#include "platform/runtime_records.hpp"
#include "platform/workspace.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace platform = quarn_optimizer_platform;
namespace workspace = quarn_optimizer_platform::workspace;
namespace jobs = quarn_optimizer_platform::jobs;
using platform::ErrorKind;
using platform::Json;
using platform::OptimizerError;
using platform::Result;
using quarn_gepa::GepaAdvanceOutcome;
using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaExecutionOptions;
using quarn_gepa::GepaPhaseHandlers;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunResult;
using quarn_gepa::GepaRunState;
using quarn_gepa::GepaServiceBinding;
using quarn_gepa::GepaStepResources;
using quarn_gepa::GepaTickAction;

// Every call a double receives, in order.
struct Calls {
  std::vector<std::string> names;
  // Filled together with aborted_kinds by the aborting double, so equal positions in the two lists
  // belong to the same call.
  std::vector<std::string> reasons;
  std::vector<ErrorKind> aborted_kinds;
};

// The name becomes the action's second part, which lets a test tell from the outcome alone which
// handler answered.
GepaAdvanceOutcome phase_outcome(const GepaRunContext& context, std::string name) {
  return GepaAdvanceOutcome{GepaTickAction::stage_entered(context.run_id(), std::move(name)),
                            std::nullopt, "stepped", false};
}

// A table whose every entry records its name and answers a plain step.
GepaPhaseHandlers recording_handlers(Calls& calls) {
  GepaPhaseHandlers table;
  // The inner lambda copies the name, because this parameter is gone by the time the handler is
  // called. Only the record is held by reference.
  auto phase = [&calls](std::string name) {
    return [&calls, name](GepaRunContext& context, GepaRunState&, GepaStepResources&)
               -> Result<GepaAdvanceOutcome> {
      calls.names.push_back(name);
      return phase_outcome(context, name);
    };
  };
  table.initializing = phase("initializing");
  table.seed_full_train = phase("seed_full_train");
  table.generation_start = phase("generation_start");
  table.proposer_waiting = phase("proposer_waiting");
  table.candidate_minibatch = phase("candidate_minibatch");
  table.candidate_full_train = phase("candidate_full_train");
  table.heldout = phase("heldout");
  table.finalizing = phase("finalizing");
  table.pending_runtime_job = [&calls](GepaRunContext& context, GepaRunState&, GepaStepResources&,
                                       const std::string& job_id) -> Result<GepaAdvanceOutcome> {
    // The prefix keeps a consumed job apart from the phase names in the same list, so job-7 is
    // recorded as "pending:job-7".
    calls.names.push_back("pending:" + job_id);
    return GepaAdvanceOutcome{GepaTickAction::runtime_outcome_consumed(context.run_id(), job_id),
                              std::nullopt, "consumed", false};
  };
  table.refresh_terminal_projection = [&calls](GepaRunContext&,
                                               const GepaRunState&) -> platform::Status {
    calls.names.push_back("refresh");
    return platform::ok_status();
  };
  table.terminalize_aborted = [&calls](GepaRunContext& context, GepaRunState& state,
                                       const OptimizerError& error,
                                       std::string_view reason) -> Result<GepaAdvanceOutcome> {
    calls.names.push_back("aborted");
    calls.reasons.emplace_back(reason);
    calls.aborted_kinds.push_back(error.kind());
    const bool cancelled = error.kind() == ErrorKind::Cancelled;
    // The double moves the cursor itself, so a later step on the same state finds a terminal
    // phase. Cancelled errors end as cancelled and every other kind as failed.
    state.cursor.phase = cancelled ? GepaCursorPhase::Cancelled : GepaCursorPhase::Failed;
    return GepaAdvanceOutcome{
        GepaTickAction::terminal(context.run_id(), cancelled ? "cancelled" : "failed"),
        std::nullopt, std::string(reason), true};
  };
  return table;
}

// Set on the thread that runs a direct run, which a held close must not hold.
thread_local bool t_runs_the_direct_run = false;

// The manifest path serves as a marker: each test passes its own text and finds it again in the
// result, which shows where that result came from.
GepaRunResult sample_result(const std::string& manifest_path) {
  GepaRunResult result;
  result.best_candidate = Json{{"candidate_id", "gepa_seed"}};
  result.manifest_path = manifest_path;
  return result;
}

class RunDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps what the run writes under its home inside the scratch directory, away from the home of
    // whoever runs the tests.
    environment_.set("GEPA_HOME", (dir_.path() / "home").string());
    config_ = platform::config::QuarnOptimizerConfig::default_value();
    config_.run.run_id = "run-drv";
    config_.run.output_dir = (dir_.path() / "out").string();
    // Nothing listens there: a step that reached the container would fail.
    config_.container.url = "http://127.0.0.1:9";
    services_.clock = &clock_;
    services_.environment = &environment_;
  }

  // Uses config_ as it stands at the call, so a test that changes the run id or the container
  // address must do so first. The message is built only when the expectation fails, so error() is
  // not asked of a good result.
  GepaRunContext open() {
    auto opened = quarn_gepa::open_gepa_run_context(config_, GepaExecutionOptions{}, services_);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // Container inputs as a first step would have loaded them, so the step
  // resources are ready without a container.
  static void preload(GepaRunContext& context) {
    // Building the client does not need a listener at the address, so this succeeds although a
    // request would fail.
    auto client = platform::http::ContainerClient::for_url("http://127.0.0.1:9");
    ASSERT_TRUE(client.ok());
    context.container_client.emplace(std::move(client).value());
    platform::prompt_program::PromptProgram program;
    program.program_id = "prog";
    context.program = program;
    context.objective_set = platform::scores::ObjectiveSetRecord{};
    context.train_rows = {Json{{"task_id", "t1"}}};
    context.rollout_task_id = "task";
  }

  // The run id is the one SetUp puts in the config. A test that opens its context under another id
  // has to build its own cursor.
  static GepaRunState state_in(GepaCursorPhase phase) {
    GepaRunState state;
    state.cursor = quarn_gepa::GepaCursor::new_cursor("run-drv");
    state.cursor.phase = phase;
    return state;
  }

  quarn_test::ScratchDir dir_;
  platform::system::MapEnvironment environment_;
  platform::system::ManualClock clock_;
  // Holds plain pointers to the clock and the environment. Both are declared before it and so are
  // destroyed after it.
  quarn_gepa::GepaRunServices services_;
  platform::config::QuarnOptimizerConfig config_;
};

TEST_F(RunDriverTest, EachPhaseRunsItsOwnHandler) {
  struct Case {
    GepaCursorPhase phase;
    const char* handler;
  };
  const Case kCases[] = {
      {GepaCursorPhase::Initializing, "initializing"},
      {GepaCursorPhase::SeedFullTrain, "seed_full_train"},
      {GepaCursorPhase::GenerationStart, "generation_start"},
      {GepaCursorPhase::ProposerWaiting, "proposer_waiting"},
      {GepaCursorPhase::CandidateMinibatch, "candidate_minibatch"},
      {GepaCursorPhase::CandidateFullTrain, "candidate_full_train"},
      {GepaCursorPhase::Heldout, "heldout"},
      {GepaCursorPhase::Finalizing, "finalizing"},
  };
  // One context serves all the cases, since the phase to run is taken from the state, and that is
  // new for each case.
  auto context = open();
  preload(context);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.handler);
    Calls calls;
    auto state = state_in(c.phase);
    ASSERT_OK_AND_ASSIGN(auto outcome,
                         quarn_gepa::advance_gepa_sync_serial_once(context, state, {},
                                                                   recording_handlers(calls)));
    // The whole list is compared, so a step that ran the right handler and then a second one would
    // fail too.
    EXPECT_EQ(calls.names, (std::vector<std::string>{c.handler}));
    EXPECT_EQ(outcome.action.second, c.handler);
  }
}

TEST_F(RunDriverTest, PendingJobIsAdvancedBeforeThePhaseHandler) {
  auto context = open();
  preload(context);
  // The table has a working handler for both phases. If the step went on to the phase after
  // advancing the job, that name would follow "pending:job-7" in the list.
  for (const auto phase : {GepaCursorPhase::GenerationStart, GepaCursorPhase::Heldout}) {
    SCOPED_TRACE(std::string(quarn_gepa::planner::as_str(phase)));
    Calls calls;
    auto state = state_in(phase);
    state.cursor.pending_job_id = "job-7";
    ASSERT_OK_AND_ASSIGN(auto outcome,
                         quarn_gepa::advance_gepa_sync_serial_once(context, state, {},
                                                                   recording_handlers(calls)));
    EXPECT_EQ(calls.names, (std::vector<std::string>{"pending:job-7"}));
    EXPECT_EQ(outcome.action, GepaTickAction::runtime_outcome_consumed("run-drv", "job-7"));
  }
}

TEST_F(RunDriverTest, MissingHandlerIsAnInvariantErrorNamingThePhase) {
  auto context = open();
  preload(context);
  auto state = state_in(GepaCursorPhase::ProposerWaiting);
  // The table is empty and the context is preloaded, so the lack of a handler is the one thing
  // that can stop this step.
  auto stepped = quarn_gepa::advance_gepa_sync_serial_once(context, state, {}, GepaPhaseHandlers{});
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.error().kind(), ErrorKind::Invariant);
  EXPECT_NE(stepped.error().to_string().find("proposer_waiting"), std::string::npos);
}

TEST_F(RunDriverTest, TerminalCursorsAnswerWithoutTheContainer) {
  // No preload: a step that needed the step resources would reach the
  // container, which is not there.
  auto context = open();
  const std::string manifest = (dir_.path() / "manifest.json").string();
  {
    Calls calls;
    auto state = state_in(GepaCursorPhase::Completed);
    // The finished run's result is rebuilt from this summary, so the manifest path checked below
    // needs no file on disk.
    state.cursor.terminal_summary = platform::artifacts::to_json(sample_result(manifest));
    GepaExecutionOptions options;
    // Cancellation is not even looked at once the run has completed.
    options.service = GepaServiceBinding{};
    // The flag is already set, so a step that looked at it first would answer cancelled instead of
    // completed.
    options.service->cancel_flag = std::make_shared<std::atomic<bool>>(true);
    ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::advance_gepa_sync_serial_once(
                                           context, state, options, recording_handlers(calls)));
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.action, GepaTickAction::terminal("run-drv", "completed"));
    EXPECT_EQ(outcome.message, "GEPA run already completed");
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_EQ(outcome.result->manifest_path, manifest);
    // A completed run still has its terminal projection refreshed, but no phase handler and no
    // terminalization is called.
    EXPECT_EQ(calls.names, (std::vector<std::string>{"refresh"}));
  }
  // These two phases answer without a result even though the step itself succeeds. It is the
  // message and the action that tell the caller how the run ended.
  for (const auto phase : {GepaCursorPhase::Failed, GepaCursorPhase::Cancelled}) {
    const std::string name(quarn_gepa::planner::as_str(phase));
    SCOPED_TRACE(name);
    Calls calls;
    auto state = state_in(phase);
    ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::advance_gepa_sync_serial_once(
                                           context, state, {}, recording_handlers(calls)));
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.action, GepaTickAction::terminal("run-drv", name));
    EXPECT_EQ(outcome.message, "GEPA run already " + name);
  }
}

TEST_F(RunDriverTest, CompletedCursorWithoutSummaryReadsTheManifestFile) {
  auto context = open();
  auto state = state_in(GepaCursorPhase::Completed);
  // With no summary at all the answer is an empty optional and not an error.
  ASSERT_OK_AND_ASSIGN(auto none, quarn_gepa::terminal_result_from_cursor(context, state));
  EXPECT_FALSE(none.has_value());

  const auto manifest = dir_.path() / "result_manifest.json";
  ASSERT_OK(platform::files::real_file_system().replace(
      manifest, platform::artifacts::to_json(sample_result("from-file")).dump()));
  // This summary holds nothing but the path of the file. The file's own manifest_path is
  // "from-file", so reading that value back proves that the content was parsed and the summary was
  // not taken as the result.
  state.cursor.terminal_summary = Json{{"manifest_path", manifest.string()}};
  ASSERT_OK_AND_ASSIGN(auto read, quarn_gepa::terminal_result_from_cursor(context, state));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->manifest_path, "from-file");

  // A path to a file that does not exist counts as having no result, and the call still succeeds.
  state.cursor.terminal_summary = Json{{"manifest_path", (dir_.path() / "gone.json").string()}};
  ASSERT_OK_AND_ASSIGN(auto missing, quarn_gepa::terminal_result_from_cursor(context, state));
  EXPECT_FALSE(missing.has_value());
}

TEST_F(RunDriverTest, CancelFlagAbortsTheRunThroughTheTerminalization) {
  auto context = open();
  preload(context);
  Calls calls;
  // This phase has a recording handler, so its absence from the names below shows that the flag is
  // looked at before the phase runs.
  auto state = state_in(GepaCursorPhase::GenerationStart);
  GepaExecutionOptions options;
  options.service = GepaServiceBinding{};
  options.service->request_id = "req-1";
  options.service->cancel_flag = std::make_shared<std::atomic<bool>>(true);
  // The cancellation does not come back as an error: the step succeeds with the outcome that the
  // terminalization gave.
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::advance_gepa_sync_serial_once(
                                         context, state, options, recording_handlers(calls)));
  EXPECT_EQ(calls.names, (std::vector<std::string>{"aborted"}));
  EXPECT_EQ(calls.reasons, (std::vector<std::string>{"GEPA run cancelled"}));
  EXPECT_EQ(calls.aborted_kinds, (std::vector<ErrorKind>{ErrorKind::Cancelled}));
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.action, GepaTickAction::terminal("run-drv", "cancelled"));
}

TEST_F(RunDriverTest, PausedCursorAnswersPausedAndTheDirectRunStops) {
  auto context = open();
  preload(context);
  Calls calls;
  auto state = state_in(GepaCursorPhase::Paused);
  const auto table = recording_handlers(calls);
  ASSERT_OK_AND_ASSIGN(auto outcome,
                       quarn_gepa::advance_gepa_sync_serial_once(context, state, {}, table));
  // For a single step a pause is an ordinary, unfinished outcome, which leaves the decision to the
  // caller.
  EXPECT_EQ(outcome.action, GepaTickAction::stage_entered("run-drv", "paused"));
  EXPECT_EQ(outcome.message, "GEPA run is paused");
  EXPECT_FALSE(outcome.finished);

  // The loop has to turn the same answer into an error, because nothing inside a direct run would
  // lift the pause and stepping again would give it forever.
  auto ran = quarn_gepa::run_gepa_steps(context, state, {}, table);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().kind(), ErrorKind::Invariant);
  EXPECT_EQ(ran.error().message(), "GEPA run run-drv is paused and cannot resume in a direct run");
  // The terminalization was not called either, so stopping here does not mark the run as failed.
  EXPECT_TRUE(calls.names.empty());
}

TEST_F(RunDriverTest, WaitingStepsSleepOnTheClockThenTheResultIsReturned) {
  auto context = open();
  preload(context);
  Calls calls;
  auto table = recording_handlers(calls);
  int steps = 0;
  table.seed_full_train = [&](GepaRunContext& ctx, GepaRunState&,
                              GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    ++steps;
    // Calls one and two wait, call three is a plain step and call four finishes, which makes the
    // four steps counted below.
    if (steps <= 2) return GepaAdvanceOutcome{GepaTickAction::waiting(), std::nullopt, "", false};
    if (steps == 3) return phase_outcome(ctx, "seed_full_train");
    return GepaAdvanceOutcome{GepaTickAction::terminal(ctx.run_id(), "completed"),
                              sample_result("done"), "done", true};
  };
  auto state = state_in(GepaCursorPhase::SeedFullTrain);
  const auto before = clock_.steady_now();
  ASSERT_OK_AND_ASSIGN(auto result, quarn_gepa::run_gepa_steps(context, state, {}, table));
  EXPECT_EQ(result.manifest_path, "done");
  EXPECT_EQ(steps, 4);
  // The two waits add up to 500 ms, 250 ms each on average, and the plain third step adds nothing.
  // The time passes on the manual clock, so the test itself does not sleep.
  EXPECT_EQ(clock_.steady_now() - before, std::chrono::milliseconds(500));
}

TEST_F(RunDriverTest, BudgetErrorAbortsTheRunAndIsStillReturned) {
  auto context = open();
  preload(context);
  Calls calls;
  auto table = recording_handlers(calls);
  table.generation_start = [](GepaRunContext&, GepaRunState&,
                              GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    return OptimizerError::budget_exceeded("run-drv", "max_total_rollouts", "10", "11");
  };
  auto state = state_in(GepaCursorPhase::GenerationStart);
  // The terminalization double answers with a successful, finished outcome, yet the caller gets
  // the budget error that caused it.
  auto ran = quarn_gepa::run_gepa_steps(context, state, {}, table);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().kind(), ErrorKind::BudgetExceeded);
  EXPECT_EQ(calls.reasons, (std::vector<std::string>{"GEPA budget exhausted"}));

  // A terminalization that fails gives its own error.
  table.terminalize_aborted = [](GepaRunContext&, GepaRunState&, const OptimizerError&,
                                 std::string_view) -> Result<GepaAdvanceOutcome> {
    return OptimizerError::io_errno("somewhere", 5);
  };
  // The first run left the cursor in the failed phase. Without a new state the loop would meet a
  // finished run and not reach the handler again.
  state = state_in(GepaCursorPhase::GenerationStart);
  auto failed = quarn_gepa::run_gepa_steps(context, state, {}, table);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);

  // Any other error leaves the run alone.
  calls = Calls{};
  // Brings back the recording terminalization that was replaced above. Otherwise a wrongly aborted
  // run would leave no name for the last check to find.
  table = recording_handlers(calls);
  table.generation_start = [](GepaRunContext&, GepaRunState&,
                              GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    return OptimizerError::proposer("no answer");
  };
  state = state_in(GepaCursorPhase::GenerationStart);
  auto other = quarn_gepa::run_gepa_steps(context, state, {}, table);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), ErrorKind::Proposer);
  EXPECT_TRUE(calls.names.empty());
}

// A tripped rollout circuit breaker ends the run as failed with its message,
// so the run neither stays resumable into the same failures nor leaves its
// directory without a word; any other run-failed error of a step is passed
// on unchanged.
TEST_F(RunDriverTest, TrippedBreakerFailsTheRunWithItsMessage) {
  // Two things must hold together for a failure to count as the breaker's: a trip recorded in the
  // cursor and an error with the trip's own text. The second and third cases each take one of them
  // away.
  struct Case {
    const char* name;
    bool trip_recorded;
    const char* message;
    bool terminal;
  };
  // The numbers match the trip recorded by the handler below: rate 1.0 is written as 1.00, with
  // tolerance 0.25 and window 8. Changing one side alone would turn the first case into an
  // ordinary error.
  const char* kTripMessage = "rollout infra failure rate 1.00 exceeds tolerance 0.25 (window=8 rollouts)";
  const Case kCases[] = {
      {"the breaker's trip", true, kTripMessage, true},
      {"another run-failed error after a trip", true, "the container went away", false},
      {"the same text without a trip", false, kTripMessage, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives run-trip-t1, run-trip-t0 and run-trip-f0, so each case opens a run of its own and
    // finds nothing left by the one before.
    config_.run.run_id = std::string("run-trip-") + (c.trip_recorded ? "t" : "f") +
                         (c.terminal ? "1" : "0");
    auto context = open();
    preload(context);
    GepaRunState state;
    // Built by hand because state_in fixes the run id to run-drv, which is not the id of this
    // context.
    state.cursor = quarn_gepa::GepaCursor::new_cursor(context.run_id());
    state.cursor.phase = GepaCursorPhase::SeedFullTrain;
    Calls calls;
    auto table = recording_handlers(calls);
    table.seed_full_train = [&](GepaRunContext&, GepaRunState& stepped,
                                GepaStepResources&) -> Result<GepaAdvanceOutcome> {
      // The trip is written to the state that the step was given, before the error is returned, so
      // the step can find it there when it handles the error.
      if (c.trip_recorded) {
        stepped.cursor.pipeline_state.rollout_resilience.last_circuit_breaker =
            quarn_gepa::planner::GepaRolloutCircuitBreaker{1.0, 0.25, 8,
                                                           "rolling_failure_rate_exceeded"};
      }
      return OptimizerError::failed(c.message);
    };
    auto stepped = quarn_gepa::advance_gepa_sync_serial_once(context, state, {}, table);
    if (!c.terminal) {
      ASSERT_FALSE(stepped.ok());
      EXPECT_EQ(stepped.error().to_string(), std::string("optimizer run failed: ") + c.message);
      // The cursor stays in the phase it was in, so the run can still be resumed there.
      EXPECT_EQ(state.cursor.phase, GepaCursorPhase::SeedFullTrain);
      continue;
    }
    ASSERT_OK(stepped);
    EXPECT_TRUE(stepped->finished);
    EXPECT_EQ(stepped->action, GepaTickAction::terminal(context.run_id(), "failed"));
    EXPECT_EQ(stepped->message, kTripMessage);
    EXPECT_EQ(state.cursor.phase, GepaCursorPhase::Failed);
    // The reason code is what marks this as a breaker failure, since the error code beside it is a
    // general one.
    EXPECT_EQ(state.cursor.error_summary["failure"],
              (Json{{"error_code", "quarn_optimizer_failed"},
                    {"message", kTripMessage},
                    {"reason_code", "rollout_failure_rate_exceeded"}}));
    // The message appears once in the text although both the cursor's summary and the outcome
    // carry it.
    const auto failed = quarn_gepa::gepa_run_failed_error(context, state, stepped->message);
    EXPECT_EQ(failed.to_string(),
              "optimizer run failed: GEPA run " + context.run_id() +
                  " failed (quarn_optimizer_failed): " + kTripMessage + " [manifest: " +
                  context.artifact_paths.manifest_path().string() + "]");
    // The run is over: the next step answers from the terminal cursor.
    ASSERT_OK_AND_ASSIGN(auto again,
                         quarn_gepa::advance_gepa_sync_serial_once(context, state, {}, table));
    // The table still holds the failing handler, so this answer also shows that the phase was not
    // run again.
    EXPECT_EQ(again.message, "GEPA run already failed");
  }
}

TEST_F(RunDriverTest, FinishedWithoutResultFailsByTheCursorPhase) {
  auto context = open();
  preload(context);
  struct Case {
    GepaCursorPhase phase;
    ErrorKind kind;
    const char* message;
  };
  // The error kind follows the phase in which the handler leaves the cursor. A completed run
  // without a result breaks an invariant, since there is nothing to return and no failure to
  // report.
  const Case kCases[] = {
      {GepaCursorPhase::Failed, ErrorKind::Failed, "GEPA run run-drv failed: finalizing failed"},
      {GepaCursorPhase::Cancelled, ErrorKind::Cancelled, "run-drv"},
      {GepaCursorPhase::Completed, ErrorKind::Invariant,
       "GEPA run run-drv reached terminal state completed without a result"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    Calls calls;
    auto table = recording_handlers(calls);
    table.finalizing = [phase = c.phase](GepaRunContext& ctx, GepaRunState& state,
                                         GepaStepResources&) -> Result<GepaAdvanceOutcome> {
      state.cursor.phase = phase;
      // The action's name is "x" for all three cases, so it cannot be what the loop chooses the
      // error by.
      return GepaAdvanceOutcome{GepaTickAction::terminal(ctx.run_id(), "x"), std::nullopt,
                                "finalizing failed", true};
    };
    auto state = state_in(GepaCursorPhase::Finalizing);
    auto ran = quarn_gepa::run_gepa_steps(context, state, {}, table);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().kind(), c.kind);
    EXPECT_NE(ran.error().to_string().find(c.message), std::string::npos)
        << ran.error().to_string();
  }
}

TEST_F(RunDriverTest, RunFailedMessageNamesCodeMessageRuntimeFailureAndManifest) {
  auto context = open();
  // Stores a failed rollout effect in the run's workspace, where the error text looks for a
  // runtime failure. The subject is also the idempotency key, so the two calls below use different
  // subjects to stay two records.
  const auto record_failed_effect = [&](const std::string& subject, const std::string& message) {
    platform::runtime_records::RuntimeEffectInput input;
    input.run_id = "run-drv";
    input.effect_kind = "container_rollout";
    input.lane = "rollout";
    input.status = "failed";
    input.subject_type = "candidate_examples";
    input.subject_id = subject;
    input.idempotency_key = subject;
    input.payload = Json::object();
    input.metadata = {{"failure", Json{{"message", message}}}};
    ASSERT_OK(workspace::record_runtime_effect(
        context.workspace, platform::runtime_records::RuntimeEffectRecord::from_input(input, clock_)));
  };

  struct Case {
    const char* name;
    Json error_summary;
    Json metadata;
    const char* outcome_message;
    const char* expected;
  };
  // In the first case the summary's message equals the latest runtime failure, so it is said once.
  // In the second the summary's message is only spaces, so the outcome's "step said" takes its
  // place and the runtime failure follows. In the third both are blank, so the text goes from
  // "failed" straight to the runtime failure, and the manifest path comes from the metadata.
  const Case kCases[] = {
      {"code and message, runtime failure already said",
       Json{{"failure", {{"message", "rollout broke"}, {"error_code", "E42"}}}}, Json::object(),
       "", "GEPA run run-drv failed (E42): rollout broke"},
      {"blank summary message gives the outcome's",
       Json{{"message", "   "}, {"failure_manifest_path", "/m.json"}}, Json::object(), "step said",
       "GEPA run run-drv failed: step said; runtime failure: rollout broke [manifest: /m.json]"},
      {"manifest from the cursor metadata", Json(), Json{{"failure_manifest_path", "/meta.json"}},
       " ", "GEPA run run-drv failed; runtime failure: rollout broke [manifest: /meta.json]"},
  };
  record_failed_effect("older", "older failure");
  // Sets the two effects five seconds apart, so it is clear which is the later one. The expected
  // texts name "rollout broke" and not "older failure".
  clock_.advance(std::chrono::seconds(5));
  record_failed_effect("newer", "rollout broke");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto state = state_in(GepaCursorPhase::Failed);
    state.cursor.error_summary = c.error_summary;
    state.cursor.metadata = c.metadata;
    const auto error = quarn_gepa::gepa_run_failed_error(context, state, c.outcome_message);
    EXPECT_EQ(error.kind(), ErrorKind::Failed);
    EXPECT_EQ(error.message(), c.expected);
  }
}

TEST(CheckCancelled, BindingFlagStatusAndLease) {
  // A direct run has no service binding, and then there is nothing that could cancel it here.
  EXPECT_OK(quarn_gepa::check_cancelled(std::nullopt));
  GepaServiceBinding binding;
  binding.request_id = "req-x";
  // A binding with only a request id has no flag to read and no database to ask, so it counts as
  // not cancelled.
  EXPECT_OK(quarn_gepa::check_cancelled(binding));
  binding.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto flagged = quarn_gepa::check_cancelled(binding);
  ASSERT_FALSE(flagged.ok());
  EXPECT_EQ(flagged.error().kind(), ErrorKind::Cancelled);
  EXPECT_NE(flagged.error().to_string().find("req-x"), std::string::npos);

  quarn_test::ScratchDir dir;
  const auto db_path = dir.path() / "service.sqlite";
  std::string request_id;
  {
    // The store lives only inside this block. The checks that follow get just the database path,
    // as a run inside a service would.
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(db_path));
    const Json config{{"run", {{"run_id", "run-svc"}, {"output_dir", "/tmp/out"}}},
                      {"container", {{"url", "http://127.0.0.1:9"}}},
                      {"cache", {{"mode", "readwrite"}}}};
    ASSERT_OK_AND_ASSIGN(auto submitted, workspace::submit_run_config_with_identity(
                                             store, config, "test", 0, false, std::nullopt,
                                             std::nullopt, std::nullopt));
    request_id = submitted.request.request_id;
    // Makes lease-1 the holder of the request for 60 seconds, which the lease checks below depend
    // on.
    ASSERT_OK_AND_ASSIGN(auto claimed, workspace::claim_next_run_request(
                                           store, "lease-1", std::string("worker"), 60));
    ASSERT_TRUE(claimed.has_value());
  }
  GepaServiceBinding service;
  service.db_path = db_path;
  service.request_id = request_id;
  service.lease_seconds = 60;
  // Without a lease id the binding makes no claim to hold the request, so only cancellation can
  // stop it.
  EXPECT_OK(quarn_gepa::check_cancelled(service));
  service.lease_id = "lease-1";
  EXPECT_OK(quarn_gepa::check_cancelled(service));

  // The request is still held by lease-1, so a run that believes it holds lease-2 has to stop.
  // This is reported as a broken invariant and not as a cancellation.
  service.lease_id = "lease-2";
  auto lost = quarn_gepa::check_cancelled(service);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind(), ErrorKind::Invariant);
  EXPECT_EQ(lost.error().message(),
            "run request " + request_id + " lost service lease lease-2 during execution");

  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open_existing(db_path));
    ASSERT_OK(workspace::mark_run_request_cancelled(store, request_id, "test"));
  }
  // The binding still names the wrong lease-2, yet the answer is now Cancelled: a cancelled
  // request is reported ahead of a lost lease.
  auto cancelled = quarn_gepa::check_cancelled(service);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

// ---- The direct run ----

TEST_F(RunDriverTest, SecondDirectRunOnTheSameRunFailsAtOnce) {
  // The lock is held until the end of the test, so both runs below start while it is taken. It is
  // refused within the same process too, which is why no second process is needed here.
  ASSERT_OK_AND_ASSIGN(auto held, quarn_gepa::DirectRunLock::acquire(
                                      dir_.path() / "home", dir_.path() / "out" / "run-drv",
                                      "run-drv"));
  Calls calls;
  // No context was opened by the test, so the directory check below shows that the lock is asked
  // for before anything of the run is created.
  auto ran = quarn_gepa::execute_gepa_with_handlers(config_, {}, services_,
                                                    recording_handlers(calls));
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().to_string().find("already being stepped by another process"),
            std::string::npos)
      << ran.error().to_string();
  // Nothing of the run was opened.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out" / "run-drv"));
  EXPECT_TRUE(calls.names.empty());

  // The same run id in another output directory is another run: it steps
  // while the first is held.
  config_.run.output_dir = (dir_.path() / "elsewhere").string();
  auto table = recording_handlers(calls);
  table.initializing = [](GepaRunContext& context, GepaRunState&,
                          GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "completed"),
                              sample_result("elsewhere"), "done", true};
  };
  quarn_gepa::GepaRunServices services = services_;
  auto ran_elsewhere = quarn_gepa::execute_gepa_with_handlers(config_, {}, services, table);
  // It gets past the lock; the step itself needs the container, which is
  // not there.
  if (!ran_elsewhere.ok()) {
    EXPECT_EQ(ran_elsewhere.error().to_string().find("already being stepped"), std::string::npos)
        << ran_elsewhere.error().to_string();
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "elsewhere" / "run-drv"));
}

// A process that died while the inline executor held a job leaves it
// "running" under a lease of an hour; the next direct run gives it back at
// once and holds the run's lock while it steps.
TEST_F(RunDriverTest, ResumedDirectRunReturnsTheInlineExecutorsJobsAndHoldsTheLock) {
  // The direct run opens a context of its own, which preload cannot reach, so a container has to
  // answer for its inputs and the task pools have to name tasks.
  ASSERT_OK_AND_ASSIGN(auto fake, platform::testing::FakeTaskContainer::start());
  config_.container.url = fake->url();
  config_.taskset.heldout_split = "heldout";
  config_.gepa.task_pools.pareto = {"train-0", "train-1"};
  config_.gepa.task_pools.minibatch = {"train-0", "train-1"};
  config_.gepa.task_pools.reflection = {"train-0", "train-1"};
  config_.gepa.task_pools.heldout = {"heldout-0"};
  {
    // The context closes at the end of this block, while the job stays running in the database,
    // which is what a dead process leaves behind.
    auto context = open();
    auto job = jobs::OptimizerJob::create("job-left", "run-drv", jobs::OptimizerJobKind::Rollout);
    ASSERT_OK(workspace::record_optimizer_job(context.workspace, job));
    // The worker id marks the job as the inline executor's. The lease lasts 3600 seconds, so it
    // cannot run out during the test, and the job is claimable again only if the direct run gives
    // it back.
    ASSERT_OK_AND_ASSIGN(auto claimed, workspace::claim_optimizer_job(
                                           context.workspace, "run-drv", "job-left", "lease-dead",
                                           quarn_gepa::runtime::kInlineExecutorWorkerId, 3600));
    ASSERT_TRUE(claimed.has_value());
    ASSERT_OK(workspace::mark_optimizer_job_running(context.workspace, "run-drv", "job-left",
                                                    "lease-dead", 3600));
  }

  Calls calls;
  auto table = recording_handlers(calls);
  // Both stay empty if the handler is not reached, so comparing them with true later also proves
  // that it ran.
  std::optional<bool> claimable;
  std::optional<bool> second_lock_refused;
  table.initializing = [&](GepaRunContext& context, GepaRunState&,
                           GepaStepResources& resources) -> Result<GepaAdvanceOutcome> {
    // Asked from inside the first step, because the job must be back by then and not just by the
    // end of the run. A failed query becomes the step's own error.
    QUARN_TRY(claimable, workspace::optimizer_job_claimable(context.workspace, "run-drv", "job-left"));
    // Only the success of the attempt is kept. If the lock were granted by mistake, the temporary
    // would let it go again at the end of this statement.
    second_lock_refused =
        !quarn_gepa::DirectRunLock::acquire(dir_.path() / "home",
                                                    dir_.path() / "out" / "run-drv", "run-drv")
             .ok();
    // The program comes from the fake container, so the resources were loaded before the handler
    // was called.
    EXPECT_EQ(resources.program.program_id, "fake_program");
    return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "completed"),
                              sample_result("resumed"), "done", true};
  };
  ASSERT_OK_AND_ASSIGN(auto result,
                       quarn_gepa::execute_gepa_with_handlers(config_, {}, services_, table));
  EXPECT_EQ(result.manifest_path, "resumed");
  EXPECT_EQ(claimable, std::optional<bool>(true));
  EXPECT_EQ(second_lock_refused, std::optional<bool>(true));
  // The lock went with the run.
  EXPECT_OK(quarn_gepa::DirectRunLock::acquire(
      dir_.path() / "home", dir_.path() / "out" / "run-drv", "run-drv"));
}

// The run's databases are closed after it returns: each close folds the
// rest of its log into its file and syncs it, which nothing after the return
// needs. Held here where a close releases its log, on every thread but the
// run's own, the closes cannot keep the run from returning; the process's
// exit (here the wait for the background releases) is what waits for them.
TEST_F(RunDriverTest, DirectRunReturnsWithoutWaitingForItsDatabasesToClose) {
  ASSERT_OK_AND_ASSIGN(auto fake, platform::testing::FakeTaskContainer::start());
  config_.container.url = fake->url();
  Calls calls;
  auto table = recording_handlers(calls);
  table.initializing = [](GepaRunContext& context, GepaRunState&,
                          GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "completed"),
                              sample_result("closed-later"), "done", true};
  };

  // Guards what the run's thread, the threads that close databases and the test share. The
  // condition variable below serves both waits: for the run's return and for the release of the
  // closes.
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`.
  bool closes_released = false;
  bool returned = false;
  std::size_t closes_held = 0;
  // The hook refers to locals of this test, so the earlier one must be put back before they go out
  // of scope, and only after the last background close has passed through it.
  const platform::sqlite::HeldLogRelease before = platform::sqlite::set_held_log_release(
      [&](std::function<void()> close_held) {
        // A close on the run's own thread passes straight through. Held here, it would keep the
        // run from returning, while the test lets the closes go only after that return or after
        // its time limit.
        if (!t_runs_the_direct_run) {
          std::unique_lock lock(mutex);
          ++closes_held;
          changed.wait(lock, [&] { return closes_released; });
        }
        // Called after the lock's scope has ended, so the real close does not run under the mutex
        // and several closes do not wait for each other.
        close_held();
      });

  // Starts as an error, so a run that reported nothing could not be taken for a success.
  Result<GepaRunResult> ran = OptimizerError::invariant("the direct run did not run");
  // The run gets a thread of its own so that the test can stop waiting for it. Called directly, a
  // run that waited for its closes would hang the test.
  std::thread run([&] {
    t_runs_the_direct_run = true;
    auto result = quarn_gepa::execute_gepa_with_handlers(config_, {}, services_, table);
    std::lock_guard lock(mutex);
    ran = std::move(result);
    returned = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The 60 seconds are used up only when the run does not return. This is an EXPECT because the
    // lines below must run even then: the closes have to be let go, and leaving with an unjoined
    // thread would end the process.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned; }))
        << "the direct run's return, with its databases' closes held";
    closes_released = true;
    changed.notify_all();
  }
  run.join();
  // After the join no new work comes from the run's thread, and this waits for the closes still
  // under way. The order matters for the hook, the counter and the log file, which are touched
  // only afterwards.
  platform::parallel::wait_for_background_releases();
  platform::sqlite::set_held_log_release(before);

  ASSERT_OK_AND_ASSIGN(auto result, std::move(ran));
  EXPECT_EQ(result.manifest_path, "closed-later");
  // The closes did reach their logs' release, after the return.
  EXPECT_GE(closes_held, 2u);
  // The log file is gone once the last close has folded it into the database, so the closes were
  // delayed and not skipped.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "out" / "run-drv" / "workspace.sqlite-wal"));
}

}  // namespace
