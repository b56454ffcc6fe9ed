/*
 * Drives the run controls (stop, cancel, pause, resume) and the manual step against a queue
 * database and run workspaces, and checks what each leaves behind. A typical test submits a
 * request, ticks it until it runs, stores a cursor in the run's workspace, sends a control, then
 * reads back both the request row and the cursor. The two are stored separately, so many tests
 * check that they still agree, or that one was deliberately left alone. The cursor helper opens an
 * existing workspace, so a run has to be started before a cursor can be stored for it. The
 * manual-step tests reuse the same fixture but advance the run by direct calls instead of worker
 * ticks.
 */
#include "gepa/service/run_control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/run_record.hpp"
#include "support/service_queue.hpp"

namespace {

using namespace quarn_service_test;
using quarn_gepa::GepaTickAction;
using quarn_gepa::planner::GepaCursor;
using quarn_gepa::planner::GepaCursorPhase;

// Fixture for the control tests. GoogleTest builds a new one for each test, so the notification
// count starts from zero, but the passes of a loop inside one test share the same database and
// count.
class RunControlTest : public ServiceQueue {
 protected:
  // The callback only counts, so a notification moves no run forward here; tests tick the workers
  // themselves. It captures `this`, so the settings must not outlive the fixture.
  service::RunControlSettings settings() {
    return {db_path(), [this] { ++notified_; }, services_, {}};
  }

  // Has three outcomes to tell apart: an error when the control is refused, an empty optional when
  // no such run exists, and otherwise the run as JSON after the change. Leaving `pause` out passes
  // no duration at all, not zero.
  Result<std::optional<Json>> control(const std::string& run_id, const std::string& action,
                                      std::optional<std::uint64_t> pause = std::nullopt) {
    return service::control_run(settings(), run_id, action, pause);
  }

  // Claims and starts the request of `run_id` (the only queued one).
  void start(const std::string& worker = "w-slot-01") {
    // Two ticks are needed because claiming and starting are separate units of work: the first
    // leases the request, the second sets it running.
    ASSERT_OK(service::tick_next_unit_inner(slot(worker), false, false, services_));
    ASSERT_OK(service::tick_next_unit_inner(slot(worker), false, false, services_));
  }

  // Puts the run's cursor in a chosen phase by writing a new checkpoint. It starts from the stored
  // cursor if there is one, so other fields survive, but the metadata is replaced whole: calling
  // it without metadata empties what was there.
  void store_cursor(const workspace::WorkspaceRunRequestStatus& request, GepaCursorPhase phase,
                    Json metadata = Json::object()) {
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
    ASSERT_OK(run_store);
    ASSERT_OK_AND_ASSIGN(auto loaded, service::load_gepa_cursor(*run_store, request.run_id));
    GepaCursor cursor = loaded ? *loaded : GepaCursor::new_cursor(request.run_id);
    cursor.phase = phase;
    cursor.metadata = std::move(metadata);
    ASSERT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "running", "test"));
  }

  // Reads the newest stored cursor. Uses EXPECT because GoogleTest's fatal assertions need a void
  // function. An empty result can mean no workspace, no cursor or a failed read, and only the last
  // also fails the test, so check it before dereferencing where a cursor may be absent.
  std::optional<GepaCursor> cursor_of(const workspace::WorkspaceRunRequestStatus& request) {
    auto run_store = service::run_workspace_store(request);
    EXPECT_TRUE(run_store.ok());
    if (!run_store.ok() || !*run_store) return std::nullopt;
    auto cursor = service::load_gepa_cursor(**run_store, request.run_id);
    EXPECT_TRUE(cursor.ok());
    return cursor.ok() ? *cursor : std::nullopt;
  }

  int notified_ = 0;
};

// Pause and resume edit cursor metadata by merging, and resume turns a stored name back into a
// phase, so both helpers are pinned down on their own first.
TEST(RunControlHelpers, MergeAndPhaseNames) {
  EXPECT_EQ(service::merge_json_object(Json{{"a", 1}, {"paused", true}}, Json{{"paused", false}}),
            (Json{{"a", 1}, {"paused", false}}));
  // A base that is not an object counts as an empty one, so the patch alone is the result.
  EXPECT_EQ(service::merge_json_object(Json::array(), Json{{"paused", false}}),
            (Json{{"paused", false}}));
  // The merge is shallow: the patch's "a" replaces the whole nested object, and "b" is lost rather
  // than joined with "c".
  EXPECT_EQ(service::merge_json_object(Json{{"a", {{"b", 1}}}}, Json{{"a", {{"c", 2}}}}),
            (Json{{"a", {{"c", 2}}}}));
  // A patch that is not an object changes nothing.
  EXPECT_EQ(service::merge_json_object(Json{{"a", 1}}, Json(3)), (Json{{"a", 1}}));
  // Names must match exactly: no case folding and no trimming. A name that fails here is what
  // sends a resume to its fallback phase.
  EXPECT_EQ(service::gepa_cursor_phase_from_str("heldout"), GepaCursorPhase::Heldout);
  EXPECT_FALSE(service::gepa_cursor_phase_from_str("Heldout").has_value());
  EXPECT_FALSE(service::gepa_cursor_phase_from_str(" heldout").has_value());
}

TEST(RunControlHelpers, PauseBodies) {
  struct Case {
    const char* body;
    const char* outcome;
    std::uint64_t seconds;
  };
  // An empty body, or an object without the key, gives the default of 1800. Both ends of the range
  // are accepted: 1 and 14400 pass, 0 and 14401 do not. The largest unsigned 64-bit value is
  // refused as out of range instead of wrapping, while -5 and 10.5 already fail as not being
  // integers. An explicit null is an error, not a missing key.
  const Case kCases[] = {
      {"", "ok", 1800},
      {"{}", "ok", 1800},
      {"{\"other\": 1}", "ok", 1800},
      {"{\"timeout_seconds\": 14400}", "ok", 14400},
      {"{\"timeout_seconds\": 1}", "ok", 1},
      {"{\"timeout_seconds\": 0}",
       "configuration error: pause.timeout_seconds must be between 1 and 14400", 0},
      {"{\"timeout_seconds\": 14401}",
       "configuration error: pause.timeout_seconds must be between 1 and 14400", 0},
      {"{\"timeout_seconds\": 18446744073709551615}",
       "configuration error: pause.timeout_seconds must be between 1 and 14400", 0},
      {"{\"timeout_seconds\": -5}", "configuration error: pause.timeout_seconds must be an integer", 0},
      {"{\"timeout_seconds\": 10.5}", "configuration error: pause.timeout_seconds must be an integer", 0},
      {"{\"timeout_seconds\": \"60\"}", "configuration error: pause.timeout_seconds must be an integer", 0},
      {"{\"timeout_seconds\": null}", "configuration error: pause.timeout_seconds must be an integer", 0},
      {"[]", "configuration error: pause request body must be a JSON object", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto seconds = service::pause_seconds_from_body(c.body);
    EXPECT_EQ(quarn_test::outcome(seconds), c.outcome);
    // Failing rows carry a 0 that only fills the field; it is not compared.
    if (seconds.ok()) {
      EXPECT_EQ(*seconds, c.seconds);
    }
  }
  const auto garbled = service::pause_seconds_from_body("{nope");
  ASSERT_FALSE(garbled.ok());
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left unchecked.
  EXPECT_EQ(garbled.error().to_string().rfind("json error: ", 0), 0u);
}

TEST_F(RunControlTest, UnknownRunAndUnknownAction) {
  // An unknown run is a successful call with an empty answer, so callers must check the optional
  // as well as the result.
  ASSERT_OK_AND_ASSIGN(auto none, control("nope", "stop"));
  EXPECT_FALSE(none.has_value());
  submit("run-a");
  // The quote inside the action shows that the message escapes the name it repeats: `halt"`
  // appears as "halt\"".
  const auto odd = control("run-a", "halt\"");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().to_string(),
            "optimizer invariant violated: unknown run control action \"halt\\\"\"");
}

// A run that never started has found nothing a stop could keep: it is
// cancelled, saying why, and not reported as a success.
TEST_F(RunControlTest, StopARunThatNeverStartedCancelsIt) {
  // Submitted but never ticked, so the request is still queued when the stop arrives.
  const auto request = submit("run-a");
  ASSERT_OK_AND_ASSIGN(auto run, control("run-a", "stop"));
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ((*run)["status"], "cancelled");
  // The answer adds the result to the reason, while the row's error below stores the reason alone.
  EXPECT_EQ((*run)["outcome"], (Json{{"reason", "stopped_before_start"}, {"result", "cancelled"}}));
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_EQ(after.error, (Json{{"reason", "stopped_before_start"}}));
  EXPECT_EQ(notified_, 1);
  // A second stop (and any action on a terminal run) is refused, naming how
  // the run ended, and changes nothing.
  for (const char* action : {"stop", "cancel", "pause", "resume"}) {
    // The check for an ended run comes before any rule of the single action: resume is told the
    // run has ended, not that it is not paused.
    const auto again = control("run-a", action);
    ASSERT_FALSE(again.ok()) << action;
    EXPECT_EQ(again.error().message(),
              std::string("run run-a has already ended (cancelled); ") + action +
                  " changes nothing");
  }
  EXPECT_EQ(row(request.request_id).updated_at, after.updated_at);
}

// A started run is not ended by the stop: the stop record goes on its request
// for its next steps to see, and the run reaches its end with what it found.
TEST_F(RunControlTest, StopAStartedRunAsksItsStepsToFinishIt) {
  const auto request = submit("run-a");
  start();
  // Gives the stop something to carry over. The record checked below is built from these columns:
  // the candidate id is wrapped in an object and the usage text is parsed to JSON. No WHERE is
  // needed with a single request in the table.
  exec("UPDATE run_requests SET best_candidate_id = 'gepa_1', cost_usd = 0.5, "
       "usage_json = '{\"total_tokens\":3}'");
  ASSERT_OK_AND_ASSIGN(auto before, workspace::run_request_controls(store(), request.request_id));
  EXPECT_FALSE(before->stop_requested);
  const auto held = row(request.request_id);
  ASSERT_OK_AND_ASSIGN(auto run, control("run-a", "stop"));
  EXPECT_EQ((*run)["status"], "running");
  // Null, because the run has not ended yet and so has no outcome to report.
  EXPECT_EQ((*run)["outcome"], Json());
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "running");
  // The lease has to survive the stop, since the worker holding it is the one that brings the run
  // to its end.
  EXPECT_EQ(after.lease_id, held.lease_id);
  EXPECT_EQ(after.best_candidate_id, "gepa_1");
  EXPECT_EQ(after.result, (Json{{"best_candidate", {{"candidate_id", "gepa_1"}}},
                                {"cost_usd", 0.5},
                                {"stopped_by", {{"kind", "external_signal"}}},
                                {"usage", {{"total_tokens", 3}}}}));
  EXPECT_EQ(notified_, 1);
  ASSERT_OK_AND_ASSIGN(auto controls, workspace::run_request_controls(store(), request.request_id));
  EXPECT_EQ(controls->status, "running");
  EXPECT_TRUE(controls->stop_requested);
  // The run's end replaces the stop record with the run's result.
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/manifest.json";
  // Scripted before the tick, so that the step taken by that tick reports the run as completed.
  script(step_outcome(GepaTickAction::terminal("run-a", "completed"), "done", true, result));
  // Ticks the same slot that `start` used, as that worker holds the lease.
  ASSERT_OK(service::tick_next_unit_inner(slot("w-slot-01"), false, false, services_));
  const auto done = row(request.request_id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.result_manifest_path, "/tmp/manifest.json");
  ASSERT_OK_AND_ASSIGN(auto ended, workspace::run_request_controls(store(), request.request_id));
  EXPECT_FALSE(ended->stop_requested);
}

// A paused run is resumed by the stop, in the phase it was paused in, to
// reach its end.
TEST_F(RunControlTest, StopAPausedRunResumesItToItsEnd) {
  const auto request = submit("run-a");
  start();
  // Stored before the pause so that there is a phase, other than the starting one, for the stop to
  // bring back.
  store_cursor(row(request.request_id), GepaCursorPhase::CandidateMinibatch);
  ASSERT_OK(control("run-a", "pause"));
  ASSERT_EQ(cursor_of(row(request.request_id))->phase, GepaCursorPhase::Paused);
  ASSERT_OK_AND_ASSIGN(auto run, control("run-a", "stop"));
  // Queued and not running: a worker has to claim the run again before it can finish.
  EXPECT_EQ((*run)["status"], "queued");
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "queued");
  EXPECT_EQ(after.result["stopped_by"], (Json{{"kind", "external_signal"}}));
  EXPECT_EQ(cursor_of(after)->phase, GepaCursorPhase::CandidateMinibatch);
  ASSERT_OK_AND_ASSIGN(auto controls, workspace::run_request_controls(store(), request.request_id));
  EXPECT_TRUE(controls->stop_requested);
}

// Unlike a stop, a cancel ends a started run at once, without waiting for its steps.
TEST_F(RunControlTest, CancelClearsTheLeaseAndWakesTheWorkers) {
  const auto request = submit("run-a");
  start();
  ASSERT_OK_AND_ASSIGN(auto run, control("run-a", "cancel"));
  EXPECT_EQ((*run)["status"], "cancelled");
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_EQ(after.error, (Json{{"reason", "cancelled_by_user"}}));
  // With the lease gone, the ended row no longer names a holder.
  EXPECT_FALSE(after.lease_id.has_value());
  EXPECT_EQ(notified_, 1);
}

// Follows one cursor through pause and resume, checking that its phase comes back and that
// unrelated metadata is kept.
TEST_F(RunControlTest, PauseAndResumeCarryTheCursorPhase) {
  const auto request = submit("run-a");
  start();
  store_cursor(row(request.request_id), GepaCursorPhase::Heldout, Json{{"keep", 1}});
  ASSERT_OK_AND_ASSIGN(auto paused, control("run-a", "pause", 60));
  EXPECT_EQ((*paused)["status"], "paused");
  // A pause leaves workers nothing new to do, so they are not woken; the resume below is what
  // raises the count to 1.
  EXPECT_EQ(notified_, 0);
  auto cursor = cursor_of(row(request.request_id));
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Paused);
  // The pause merges its keys into {"keep": 1} and saves the phase by name, as the phase field
  // itself now says paused.
  EXPECT_EQ(cursor->metadata, (Json{{"keep", 1}, {"paused", true}, {"previous_phase", "heldout"}}));
  // Measures the deadline from the row's own `updated_at`, so the 60 seconds do not depend on when
  // the test runs.
  EXPECT_EQ(one("SELECT CAST(strftime('%s', pause_expires_at) - strftime('%s', updated_at) AS TEXT) "
                "FROM run_requests"),
            "60");

  ASSERT_OK_AND_ASSIGN(auto resumed, control("run-a", "resume"));
  EXPECT_EQ((*resumed)["status"], "queued");
  EXPECT_EQ(notified_, 1);
  cursor = cursor_of(row(request.request_id));
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Heldout);
  // Resume merges too: "paused" turns false and "resumed" is added, while "previous_phase" stays
  // behind. Its presence alone therefore does not mean that the run is paused.
  EXPECT_EQ(cursor->metadata, (Json{{"keep", 1},
                                    {"paused", false},
                                    {"previous_phase", "heldout"},
                                    {"resumed", true}}));
}

// A worker's step in flight holds the run's step lock: the pause leaves the
// cursor to that step (no paused cursor written beside its checkpoints), a
// resume waits briefly and is refused; with the lock free both go through.
TEST_F(RunControlTest, PauseAndResumeRewriteTheCursorOnlyUnderTheStepLock) {
  const auto request = submit("run-a");
  start();
  store_cursor(row(request.request_id), GepaCursorPhase::CandidateMinibatch);
  {
    // Stands in for a worker in the middle of a step. The lock lives as long as `held`, so the end
    // of this block releases it.
    ASSERT_OK_AND_ASSIGN(auto held, service::try_lock_run_step("run-a", services_));
    ASSERT_TRUE(held.has_value());
    ASSERT_OK_AND_ASSIGN(auto paused, control("run-a", "pause", 60));
    // The request is paused even though its cursor is not: the status change does not wait for the
    // step lock.
    EXPECT_EQ((*paused)["status"], "paused");
    EXPECT_EQ(cursor_of(row(request.request_id))->phase, GepaCursorPhase::CandidateMinibatch);
    const auto started = clock_.steady_now();
    EXPECT_EQ(quarn_test::outcome(control("run-a", "resume")),
              "configuration error: run run-a is being stepped by another caller; try again");
    // The refusal may come only after the whole waiting time has passed on the fixture's clock.
    EXPECT_GE(clock_.steady_now() - started, service::kManualStepLockPatience);
    EXPECT_EQ(row(request.request_id).status, "paused");
  }
  // The cursor never became paused here, so the resume has only to queue the request again and
  // leave the phase as it is.
  ASSERT_OK_AND_ASSIGN(auto resumed, control("run-a", "resume"));
  EXPECT_EQ((*resumed)["status"], "queued");
  EXPECT_EQ(cursor_of(row(request.request_id))->phase, GepaCursorPhase::CandidateMinibatch);
}

// The control reads the run unfinished, and before its change the run's
// worker ends the run (the engine's terminal cursor, then the completed
// request with its result). The control is refused as for a run that had
// ended, and leaves the worker's result and cursor as they are.
TEST_F(RunControlTest, AControlThatLosesTheRaceToTheWorkerAnswersTheFinishedRun) {
  int index = 0;
  // Resume is left out because these runs are running, not paused.
  for (const char* action : {"stop", "cancel", "pause"}) {
    SCOPED_TRACE(action);
    // Each pass takes its own slot and run, such as w-slot-01 with run-r1, then w-slot-02 with
    // run-r2.
    const std::string worker = "w-slot-0" + std::to_string(++index);
    const auto request = submit("run-r" + std::to_string(index));
    start(worker);
    quarn_gepa::GepaRunResult result;
    result.manifest_path = "/tmp/manifest.json";
    script(step_outcome(GepaTickAction::terminal(request.run_id, "completed"), "done", true,
                        result));
    auto racing = settings();
    // The hook runs after the control has read the run and before it writes, which makes the race
    // happen the same way each time. It captures locals by reference and is used only within this
    // pass.
    racing.before_change = [&] {
      store_cursor(row(request.request_id), GepaCursorPhase::Completed);
      ASSERT_OK(service::tick_next_unit_inner(slot(worker), false, false, services_));
      ASSERT_EQ(row(request.request_id).status, "completed");
    };
    const auto run = service::control_run(racing, request.run_id, action, 60);
    ASSERT_FALSE(run.ok());
    // The message says "succeeded" although the row's status is "completed": the two use different
    // words for the same end.
    EXPECT_NE(run.error().message().find("has already ended (succeeded)"), std::string::npos)
        << run.error().to_string();
    const auto after = row(request.request_id);
    EXPECT_EQ(after.status, "completed");
    EXPECT_EQ(after.result_manifest_path, "/tmp/manifest.json");
    // A losing cancel must not leave its reason on a run that completed.
    EXPECT_EQ(after.error, Json());
    // The stored result names no workspace; the run's own is where it began.
    const auto cursor = cursor_of(request);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->phase, GepaCursorPhase::Completed);
  }
}

// A run whose engine has already ended it (its worker has not recorded the
// end yet, or died before it could) is paused in the queue only: its
// terminal cursor is what a later step finishes the request from.
TEST_F(RunControlTest, PauseNeverWritesOverATerminalCursor) {
  int index = 0;
  for (const auto phase :
       {GepaCursorPhase::Completed, GepaCursorPhase::Failed, GepaCursorPhase::Cancelled}) {
    SCOPED_TRACE(quarn_gepa::planner::as_str(phase));
    const std::string worker = "w-slot-0" + std::to_string(++index);
    const auto request = submit("run-t" + std::to_string(index));
    start(worker);
    store_cursor(row(request.request_id), phase, Json{{"ended", true}});
    ASSERT_OK_AND_ASSIGN(auto paused, control(request.run_id, "pause", 60));
    EXPECT_EQ((*paused)["status"], "paused");
    auto cursor = cursor_of(row(request.request_id));
    EXPECT_EQ(cursor->phase, phase);
    // No "paused" or "previous_phase" key has been added, so the pause wrote nothing into this
    // cursor.
    EXPECT_EQ(cursor->metadata, (Json{{"ended", true}}));
    ASSERT_OK(control(request.run_id, "resume"));
    EXPECT_EQ(cursor_of(row(request.request_id))->phase, phase);
    // The resume has put the request back in the queue. Ending it keeps the next pass's `start`
    // from claiming this run instead of its own.
    ASSERT_OK(control(request.run_id, "cancel"));
  }
}

// A resume must work even when the cursor does not say usefully where it was paused; it then goes
// back to the start of a generation.
TEST_F(RunControlTest, ResumeFallsBackToGenerationStart) {
  struct Case {
    const char* name;
    Json metadata;
  };
  // The three ways the saved phase can be unusable: no key, a name in the wrong case, and a value
  // that is not a string.
  const Case kCases[] = {
      {"missing", Json{{"paused", true}}},
      {"not a phase name", Json{{"previous_phase", "Heldout"}}},
      {"not a string", Json{{"previous_phase", 3}}},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto request = submit("run-f" + std::to_string(++index));
    start("w-slot-0" + std::to_string(index));
    store_cursor(row(request.request_id), GepaCursorPhase::Paused, c.metadata);
    // Marks only the request as paused, bypassing the pause control, so the cursor keeps exactly
    // the metadata of this case.
    ASSERT_OK(workspace::mark_run_request_paused(store(), request.request_id, "x", 60));
    ASSERT_OK(control(request.run_id, "resume"));
    EXPECT_EQ(cursor_of(row(request.request_id))->phase, GepaCursorPhase::GenerationStart);
    // Out of the way of the next case's claim.
    ASSERT_OK(control(request.run_id, "cancel"));
  }
}

TEST_F(RunControlTest, PausingAPausedCursorKeepsItsEarlierPhase) {
  const auto request = submit("run-a");
  start();
  // A pause whose status change failed left the cursor paused while the
  // request kept running.
  store_cursor(row(request.request_id), GepaCursorPhase::Paused,
               Json{{"paused", true}, {"previous_phase", "candidate_minibatch"}});
  ASSERT_OK(control("run-a", "pause"));
  // Saving the current phase again would store "paused" as the earlier one, and the resume would
  // then have no real phase to return to.
  EXPECT_EQ(cursor_of(row(request.request_id))->metadata["previous_phase"], "candidate_minibatch");
  ASSERT_OK(control("run-a", "resume"));
  EXPECT_EQ(cursor_of(row(request.request_id))->phase, GepaCursorPhase::CandidateMinibatch);
}

TEST_F(RunControlTest, PauseTwiceLeavesTheCursorAndSetsANewDeadline) {
  const auto request = submit("run-a");
  start();
  // Returns the sequence number of the newest cursor checkpoint. Another checkpoint would change
  // it, so equal numbers before and after a call show that none was written.
  const auto newest_cursor_sequence = [&]() -> std::uint64_t {
    auto run_store = service::run_workspace_store(row(request.request_id));
    EXPECT_TRUE(run_store.ok() && run_store->has_value());
    auto latest = workspace::latest_checkpoint(**run_store, "run-a", "gepa_cursor");
    EXPECT_TRUE(latest.ok() && latest->has_value());
    return (*latest)->sequence_number;
  };
  ASSERT_OK(control("run-a", "pause", 60));
  const auto first = newest_cursor_sequence();
  ASSERT_OK(control("run-a", "pause", 120));
  EXPECT_EQ(newest_cursor_sequence(), first);
  // The second pause counts from its own time and replaces the first deadline: 120 seconds, not 60
  // + 120.
  EXPECT_EQ(one("SELECT CAST(strftime('%s', pause_expires_at) - strftime('%s', updated_at) AS TEXT) "
                "FROM run_requests"),
            "120");
}

// Refusals that do not come from the run having ended: a manual-step run cannot be paused, and a
// run that is not paused cannot be resumed.
TEST_F(RunControlTest, RefusedTransitions) {
  const auto manual = submit("run-manual", true);
  const auto refused = control("run-manual", "pause");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "run run-manual is manual_step and cannot be paused");
  submit("run-a");
  start();
  const auto not_paused = control("run-a", "resume");
  ASSERT_FALSE(not_paused.ok());
  EXPECT_EQ(not_paused.error().kind(), quarn_optimizer_platform::ErrorKind::Config);
  EXPECT_EQ(not_paused.error().message(), "run run-a is not paused");
}

TEST_F(RunControlTest, QueuedRunWithoutWorkspacePausesAndResumesWithoutACursor) {
  const auto request = submit("run-a");
  ASSERT_OK(control("run-a", "pause"));
  // Pausing a run that has not started must not create its workspace as a side effect of looking
  // for a cursor.
  EXPECT_FALSE(fs::exists(service::run_workspace_path(request)));
  ASSERT_OK_AND_ASSIGN(auto resumed, control("run-a", "resume"));
  EXPECT_EQ((*resumed)["status"], "queued");
}

TEST_F(RunControlTest, ResumeAfterThePauseDeadlineFindsTheRunCancelled) {
  const auto request = submit("run-a");
  ASSERT_OK(control("run-a", "pause", 60));
  // Moves the deadline into the past instead of waiting for it.
  exec("UPDATE run_requests SET pause_expires_at = datetime('now', '-1 seconds')");
  // The expired pause is applied before the resume is judged, so a late resume cannot revive the
  // run. The row records the timeout as the reason, not a user's cancel.
  const auto resumed = control("run-a", "resume");
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().message(),
            "run run-a has already ended (cancelled); resume changes nothing");
  EXPECT_EQ(row(request.request_id).error, (Json{{"reason", "pause_timeout"}}));
}

// ---- Manual step ----

class ManualStepTest : public RunControlTest {
 protected:
  // Steps as worker "svc", which is the id a claim writes on the row.
  Result<Json> step(const std::string& run_id) {
    return service::step_run({db_path(), "svc", 600, std::nullopt}, run_id, services_);
  }
};

TEST_F(ManualStepTest, RefusalsAndTerminalRuns) {
  EXPECT_EQ(quarn_test::outcome(step("nope")), "configuration error: run not found: nope");
  submit("run-auto");
  EXPECT_EQ(quarn_test::outcome(step("run-auto")),
            "configuration error: run run-auto was not created with manual_step=true");
  struct Case {
    const char* status;
    const char* phase;
  };
  // The status is written straight into a request that was never started, so the phase in the
  // answer has to come from the row, not from a stored cursor.
  const Case kCases[] = {{"completed", "completed"}, {"failed", "failed"}, {"cancelled", "cancelled"}};
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    const auto request = submit("run-t" + std::to_string(++index), true);
    exec(std::string("UPDATE run_requests SET status = '") + c.status + "' WHERE request_id = '" +
         request.request_id + "'");
    ASSERT_OK_AND_ASSIGN(auto answer, step(request.run_id));
    EXPECT_EQ(answer, (Json{{"cursor_phase", c.phase},
                            {"events", Json::array()},
                            {"run_id", request.run_id},
                            {"terminal", true}}));
  }
  // None of these calls, refused or answered, reached the engine.
  EXPECT_TRUE(stepped_.empty());
}

TEST_F(ManualStepTest, ClaimsStartsAndStepsExactlyTheAddressedRun) {
  // An older manual-step request of another run stays queued.
  const auto other = submit("run-other", true, 5);
  const auto request = submit("run-m", true);
  // Each call does one unit of work: this one leases the request, the second sets it running, and
  // the third runs an engine step.
  ASSERT_OK_AND_ASSIGN(auto claim, step("run-m"));
  EXPECT_EQ(claim, (Json{{"cursor_phase", "initializing"},
                         {"events", Json::array()},
                         {"run_id", "run-m"},
                         {"terminal", false}}));
  EXPECT_EQ(row(request.request_id).status, "leased");
  EXPECT_EQ(row(request.request_id).worker_id, "svc");
  EXPECT_EQ(row(other.request_id).status, "queued");

  ASSERT_OK_AND_ASSIGN(auto start, step("run-m"));
  EXPECT_EQ(start["cursor_phase"], "initializing");
  EXPECT_EQ(row(request.request_id).status, "running");

  // Needed only now, as the first two calls do not reach the engine; the single entry in
  // `stepped_` confirms it.
  script(step_outcome(GepaTickAction::terminal("run-m", "failed"), "GEPA run already failed", true));
  ASSERT_OK_AND_ASSIGN(auto failed, step("run-m"));
  EXPECT_EQ(failed["terminal"], true);
  EXPECT_EQ(row(request.request_id).status, "failed");
  ASSERT_EQ(stepped_.size(), 1u);
  EXPECT_FALSE(stepped_.front().options.owning_service_url.has_value());
  EXPECT_EQ(row(other.request_id).status, "queued");
}

TEST_F(ManualStepTest, ARunHeldByAnotherWorkerIsRefusedNamingTheHolder) {
  // Left running under another instance's base worker id (a service that
  // stopped mid-step): no step here, and never an answer without events.
  const auto request = submit("run-m", true);
  // The far-off expiry keeps the lease live, so the run cannot be taken over as abandoned.
  // "svc@old" differs from "svc", so it also does not count as this caller's own.
  exec("UPDATE run_requests SET status = 'running', worker_id = 'svc@old', lease_id = 'lease_old',"
       " lease_expires_at = '2999-01-01 00:00:00' WHERE request_id = '" + request.request_id + "'");
  const auto held = step("run-m");
  ASSERT_FALSE(held.ok());
  // Both kinds of busy run, held by a lease or by the step lock, start their message with this
  // prefix, so it can be tested without matching the full text.
  EXPECT_EQ(held.error().message().rfind(service::kRunStepBusyPrefix, 0), 0u)
      << held.error().to_string();
  EXPECT_NE(held.error().message().find("svc@old"), std::string::npos) << held.error().to_string();
  EXPECT_TRUE(stepped_.empty());
  EXPECT_EQ(row(request.request_id).status, "running");
}

TEST_F(ManualStepTest, ABusyRunIsRefusedAfterAShortWait) {
  submit("run-m", true);
  // The request is still queued and has no lease, so the refusal comes from the step lock alone.
  // `lock` is kept until the test ends.
  ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-m", services_));
  const auto started = clock_.steady_now();
  const auto busy = step("run-m");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message().rfind(service::kRunStepBusyPrefix, 0), 0u);
  EXPECT_GE(clock_.steady_now() - started, service::kManualStepLockPatience);
}

}  // namespace
