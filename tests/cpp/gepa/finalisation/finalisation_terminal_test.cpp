/*
 * Checks how a GEPA run is brought to its end, in the three ways the code offers: aborting it on
 * an error, terminalizing it as failed or cancelled, and finalizing it as completed. Most tests
 * open a run, fill its in-memory state by hand, call one of those entry points, and then compare
 * what is left in the run files, the workspace database, the run registry, the event records and
 * the stored cursor. The run must be opened before its context, store or paths are used, and
 * configuration is set before opening. The later tests also check order and concurrency, by
 * hanging temporary SQLite triggers on chosen tables and by passing file writes through a
 * recording file system.
 */
#include "gepa/finalisation.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/runtime/runtime_jobs.hpp"
#include "gepa/finalisation/terminal_support.hpp"
#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "gepa/runtime.hpp"
#include "platform/artifact_store.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "platform/events.hpp"
#include "platform/failures.hpp"
#include "platform/http.hpp"
#include "platform/registry.hpp"
#include "platform/sensors.hpp"
#include "platform/state_machine.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_history.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace engine = quarn_gepa::engine;
namespace runtime = quarn_gepa::runtime;
namespace registry = quarn_optimizer_platform::registry;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace system = quarn_optimizer_platform::system;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_gepa::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;
using quarn_writers_test::one;
using quarn_writers_test::rows;

// A text that does not parse is reported as a test failure and yields a null value, so the calling
// test goes on and its own checks show what else is wrong.
Json parse(const std::string& text) {
  auto value = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Json();
}

// Empty lines are dropped and a last line without a newline is kept. For "a\n\nb" the first pass
// takes "a" and moves to index 2, the second finds a newline right there and adds nothing, and the
// third finds none and takes "b" up to the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) lines.push_back(text.substr(start, stop - start));
    // Stepping one past the newline also ends the loop: for an unterminated last line, stop is the
    // text's size, so start ends up beyond it.
    start = stop + 1;
  }
  return lines;
}

// The normalization, read from the feed file alone, of the feed's events up
// to the manifest's terminal cursor (those the run's normalized feed holds).
std::string renormalized_feed(const quarn_gepa::ArtifactPaths& paths, const Json& manifest) {
  // The cursor serves as a count of lines here: a terminal cursor of 12 takes the first 12 lines
  // of the feed. This holds as long as the feed has one line for each sequence number, starting
  // from 1. Events emitted after the terminal one are cut off, since the run's normalized feed was
  // written without them.
  const auto cursor = manifest["optimizer_terminal_cursor"].get<std::size_t>();
  const auto lines = lines_of(quarn_test::read_file(paths.event_feed_path()));
  std::string head;
  for (std::size_t i = 0; i < std::min(cursor, lines.size()); ++i) head += lines[i] + "\n";
  // The copy and its normalized form get names of their own, so the run's real feed files stay
  // untouched and can be compared with them. They sit in the run directory, which is also the
  // directory passed to the normalization.
  const auto feed = paths.run_dir() / "head.jsonl";
  const auto out = paths.run_dir() / "head.normalized.jsonl";
  quarn_test::write_file(feed, head);
  EXPECT_TRUE(
      quarn_optimizer_platform::events::normalize_event_feed(feed, out, paths.run_dir()).ok());
  return quarn_test::read_file(out);
}

// Builds a candidate whose two train scores both equal its train reward, so their mean agrees with
// it. An empty heldout reward stands for a candidate that has no heldout measurement, which is
// what the tests of the missing heldout evidence rely on.
engine::CandidateRecord scored_candidate(const std::string& id, const std::string& source,
                                         const std::string& status, double train_reward,
                                         std::optional<double> heldout_reward) {
  engine::CandidateRecord candidate;
  candidate.candidate_id = id;
  candidate.payload["instructions"] = "text of " + id;
  candidate.source = source;
  candidate.status = status;
  candidate.train_reward = train_reward;
  candidate.heldout_reward = heldout_reward;
  candidate.train_scores = {{"t0", "t0", train_reward}, {"t1", "t1", train_reward}};
  // The parent id is the literal "seed", so a test that adds other candidates is expected to add
  // one with that id too. The seed itself is left without a parent.
  if (source != "seed") candidate.parent_id = "seed";
  return candidate;
}

// A run opened the way the driver opens it, in a private directory with a
// manual clock and an environment of its own.
struct TerminalRun {
  // Zero generations is also what the completed run reports as its reason to stop: its manifest is
  // expected to hold kind "max_generations" with n 0.
  TerminalRun() { config_.gepa.max_generations = 0; }

  // The assertion returns from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. Without that, a test would carry on after a failed opening and
  // dereference an empty context. Changes to config_ must come before this call to be seen by the
  // opening.
  void open() {
    auto opened = fixture_.open();
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    context_.emplace(std::move(opened).value());
    // The cursor is created for the same run id the fixture was built with; the loads and SQL
    // queries in these tests look the run up by that id.
    state_.cursor = quarn_gepa::GepaCursor::new_cursor("run-1");
  }

  // A run that got past initialization, as every finalized run has.
  void make_ready() {
    // The tests that expect a completed state call this first, then finalize. Tests of an abort
    // leave it out, so they also show that a run can be ended from the state it has right after
    // opening.
    ASSERT_OK(quarn_gepa::transition_run(context(), state_machine::OptimizerRunState::Ready,
                                         state_machine::OptimizerTransitionTrigger::ContainerReady,
                                         "GEPA run ready"));
  }

  // This and the two accessors below need a successful open(): before it the optional is empty and
  // must not be dereferenced.
  GepaRunContext& context() { return *context_; }
  workspace::WorkspaceStore& store() { return context_->workspace; }
  const quarn_gepa::ArtifactPaths& paths() { return context_->artifact_paths; }

  // The fields of one of the run's kept events: a record stored for good
  // keeps only its texts, its fields being read back from the stored stream.
  Json fields_of(const quarn_optimizer_platform::events::EventStreamRecord& record) {
    // Null fields are the sign that a record was stored and its fields let go. The search below
    // then goes by event id through the run's stored stream, on the same connection the run uses.
    if (!record.fields.is_null()) return record.fields;
    auto stored = workspace::event_stream_history(store().connection(), context().run_id());
    EXPECT_TRUE(stored.ok());
    if (!stored.ok()) return Json();
    for (const auto& event : *stored) {
      if (event.event_id == record.event_id) return event.fields;
    }
    // The failure is recorded explicitly because the null value returned below might otherwise
    // satisfy a check that expects a null field, such as the one on the finished event's cost.
    ADD_FAILURE() << "event " << record.event_id << " is neither kept whole nor stored";
    return Json();
  }

  quarn_gepa::GepaStepResources resources() { return quarn_test::empty_step_resources(); }

  // One planned rollout effect with its reservation and queued job.
  runtime::PlannedRuntimeEffect plan_rollout(const std::string& key) {
    // The item, the effect's payload and the estimate describe the same work: one rollout of
    // example t0 for the seed. The estimate of one rollout is what gets reserved from the budget,
    // which the overspending test later exceeds on purpose.
    runtime::RuntimeRolloutDispatchItem item;
    item.request = Json{{"task", {{"task_id", "t0"}}}};
    item.candidate_id = "seed";
    item.stage = "seed_full_train";
    item.example_id = "t0";
    item.task_id = "t0";
    runtime::RuntimeEffectPlanRequest request;
    request.estimate.max_rollouts = 1;
    request.dispatch_payload =
        runtime::RuntimeEffectDispatchPayload::rollout_batch("gepa:run-1", "rollout_request", {item});
    request.payload = Json{{"candidate_id", "seed"}, {"rollout_count", 1}};
    request.run_id = "run-1";
    request.effect_kind = "container_rollout";
    request.lane = "rollout";
    request.subject_type = "candidate_examples";
    request.subject_id = "seed";
    // Tests give each planned effect of a run its own key. It is also the handle by which they
    // find and order the effect rows afterwards.
    request.idempotency_key = key;
    request.candidate_id = "seed";
    auto planned = runtime::record_runtime_effect_planned(store(), std::move(request), clock_);
    EXPECT_TRUE(planned.ok()) << planned.error().to_string();
    return std::move(planned).value();
  }

  // An effect recorded without any reservation or job, as a checkpoint
  // effect is.
  void record_bare_effect(const std::string& status, Json payload, const std::string& key) {
    // The status is written as given, without passing through planning, so a test can place an
    // effect in the middle of its life or already closed. The payload may be something other than
    // an object, which lets the tests cover the code that has to add fields to it.
    quarn_optimizer_platform::runtime_records::RuntimeEffectInput input;
    input.run_id = "run-1";
    input.effect_kind = "checkpoint";
    input.lane = "control";
    input.status = status;
    input.subject_type = "run";
    input.subject_id = "run-1";
    input.idempotency_key = key;
    input.payload = std::move(payload);
    ASSERT_OK(workspace::record_runtime_effect(
        store(),
        quarn_optimizer_platform::runtime_records::RuntimeEffectRecord::from_input(input, clock_)));
  }

  // The file is read again on each call, so the answer reflects the last manifest written and not
  // an earlier one.
  Json manifest() { return parse(quarn_test::read_file(paths().manifest_path())); }

  // One registry line can hold several entries. They are appended in file order, so back() is the
  // newest entry, the one the tests compare with the run's end.
  std::vector<registry::RunRegistryEntry> registry_entries() {
    std::vector<registry::RunRegistryEntry> entries;
    for (const auto& line : lines_of(quarn_test::read_file(context_->run_registry_path))) {
      auto read = registry::read_registry_line(line);
      EXPECT_TRUE(read.ok()) << line;
      if (read.ok()) entries.insert(entries.end(), read->begin(), read->end());
    }
    return entries;
  }

  // An empty result has two sources: the workspace holds no cursor for the run, or loading failed.
  // The second is also recorded as a test failure, so the two can be told apart in the output.
  std::optional<quarn_gepa::GepaCursor> stored_cursor() {
    auto cursor = quarn_gepa::load_gepa_cursor_from_workspace(store(), "run-1");
    EXPECT_TRUE(cursor.ok()) << cursor.error().to_string();
    return cursor.ok() ? std::move(cursor).value() : std::nullopt;
  }

  // The lane of every event after the first one of `type`, that one included.
  std::vector<std::string> lanes_from(const std::string& type) {
    // The flag stays set once the type has been met. With a feed of started, gepa.run.failed and
    // late.event, asking for gepa.run.failed gives the lanes of the last two lines. The type is
    // looked for under both keys, event_type and type.
    std::vector<std::string> lanes;
    bool seen = false;
    for (const auto& line : lines_of(quarn_test::read_file(paths().event_feed_path()))) {
      const Json event = parse(line);
      seen = seen || event.value("event_type", "") == type || event.value("type", "") == type;
      if (seen) lanes.push_back(event.value("lane", ""));
    }
    return lanes;
  }

  // The order of these members matters. The two references below bind to parts of the fixture, and
  // the constructor body writes through one of them, so the fixture has to be declared first.
  // Members are destroyed in reverse order, so the context goes before the fixture it was opened
  // from.
  quarn_test::GepaRunFixture fixture_{"run-1"};
  QuarnOptimizerConfig& config_ = fixture_.config;
  system::ManualClock& clock_ = fixture_.clock;
  // Empty until open() has succeeded, which leaves a test room to change the configuration between
  // construction and opening.
  std::optional<GepaRunContext> context_;
  GepaRunState state_;
};

// Gives the single-run tests a fresh run each, with its members usable by name in the test body.
// The table tests create a TerminalRun inside their loop instead, since each case needs a run of
// its own.
class TerminalRunTest : public ::testing::Test, protected TerminalRun {};

// A frame with every member set away from its default, its metadata holding
// texts a re-indent could trip on.
quarn_optimizer_platform::sensors::SensorFrame full_frame(const std::string& candidate_id, int n) {
  // The ids combine candidate and number, as in sensor_seed_0 and sensor_seed_1, so frames of
  // different candidates do not collide in the table that is keyed by frame id in these tests.
  quarn_optimizer_platform::sensors::SensorFrame frame;
  const std::string tag = std::to_string(n);
  frame.schema_version = "v";
  frame.sensor_frame_id = "sensor_" + candidate_id + "_" + tag;
  frame.candidate_id = candidate_id;
  frame.rollout_id = "r" + tag;
  frame.example_id = "e" + tag;
  frame.task_id = "t" + tag;
  frame.split = "train";
  frame.evaluation_stage = "train";
  // Multiples of a quarter are exact in binary, so the reward's text form is stable: 0, 0.25 and
  // 0.5 for the numbers 0, 1 and 2.
  frame.reward = 0.25 * n;
  frame.status = "ok";
  frame.success_status = "success";
  // The newline inside the text and the negative zero are both easy to lose when a value is
  // written, parsed and written again. The tests compare stored texts exactly, so either loss
  // would show.
  frame.objective_scores = {{"o", 0.5, "s", std::string("why\nnot"), Json{{"m", -0.0}}}};
  frame.usage = Json{{"tokens", n}};
  quarn_optimizer_platform::sensors::TraceDigest digest;
  digest.sha256 = "ab";
  digest.event_count = 2;
  frame.trace_digest = digest;
  frame.actionable_side_info = Json{{"hint", "line one\n  \"two\"\t"}, {"empty", Json::array()}};
  frame.artifact_refs = {quarn_optimizer_platform::artifacts::ArtifactRef{
      "a" + tag + ".json", "rollout_trace_payload", "aa", 1, "keep"}};
  frame.failure = quarn_optimizer_platform::failures::FailurePayload::make(
      quarn_optimizer_platform::failures::OptimizerFailureType::Timeout, "slow", "m", true);
  // The summary, the reward details and the transcript give the compaction several kinds of
  // metadata to deal with. The large number and the carriage return have more than one possible
  // spelling in JSON text, which an exact comparison would catch.
  frame.metadata = Json{{"summary", {{"reward", 1e21}, {"termination", "done\r\n"}}},
                        {"reward_details", {{"backend", "b"}, {"achievements", Json::object()}}},
                        {"transcript", "long"}};
  return frame;
}

// ---- Aborted runs: failed, cancelled and budget-exhausted ----

TEST(TerminalRunTableTest, AbortedRunsCloseTheirWorkAndLeaveAFailureManifest) {
  struct Case {
    const char* name;
    OptimizerError error;
    const char* message;
    const char* status;
    const char* event_type;
    const char* error_code;
  };
  // The budget case ends with the same status and event type as a plain failure. It is the error
  // code alone, in the manifest's failure object, that tells a reader the budget ran out.
  const Case kCases[] = {
      {"failed", OptimizerError::failed("container went away"), "GEPA runtime job failed",
       "failed", "gepa.run.failed", "quarn_optimizer_failed"},
      {"cancelled", OptimizerError::cancelled("request-1"), "GEPA run cancelled", "cancelled",
       "gepa.run.cancelled", "quarn_optimizer_cancelled"},
      {"budget", OptimizerError::budget_exceeded("run-1", "total_rollouts", "2", "1"),
       "GEPA budget exhausted", "failed", "gepa.run.failed", "quarn_optimizer_budget_exceeded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TerminalRun run;
    ASSERT_NO_FATAL_FAILURE(run.open());
    run.state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, std::nullopt));
    run.state_.best_candidate_index = 0;
    // Its frames' rows written compacted as the run went: the run ends with
    // them holding the frames as the run held them, no full form beside.
    for (int n = 0; n < 2; ++n) {
      run.state_.candidates[0].sensor_frames.push_back(full_frame("seed", n));
    }
    // Saves the frames in their full form first, which the count of 2 just below confirms. Without
    // this step the later check that no full frame is left would hold trivially and prove nothing
    // about the cleanup.
    ASSERT_OK(quarn_gepa::persist_candidate_snapshot(run.store(), "run-1",
                                                     run.state_.candidates[0]));
    ASSERT_EQ(one(run.store().connection(), "SELECT COUNT(*) FROM full_sensor_frames"), "2");

    // Two planned rollouts are needed to cover both ways of closing work: the cursor is made to
    // point at the first as the pending job, while the second has to be found among the run's open
    // effects.
    const auto pending = run.plan_rollout("pending");
    run.plan_rollout("other");
    run.record_bare_effect("running", Json{{"candidate_id", "seed"}}, "bare-object");
    run.record_bare_effect("planned", Json("not an object"), "bare-text");
    // This effect is closed before the abort begins, and its status is spelled with one l while
    // the run's own status has two. In the cancelled case the open rows become "cancelled" and
    // this one must still read "canceled", which shows it was not rewritten.
    run.record_bare_effect("canceled", Json::object(), "already-canceled");
    run.state_.cursor.pending_job_id = pending.job.job_id;
    run.state_.cursor.pending_effect_id = pending.effect.runtime_effect_id;

    // The abort itself is a success for the caller: the outcome is ok and finished, carries no
    // result, and names the terminal status in its action. The run's error goes into the manifest
    // instead.
    ASSERT_OK_AND_ASSIGN(auto outcome,
                         quarn_gepa::terminalize_aborted_gepa_run(run.context(), run.state_, c.error,
                                                                  c.message));
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.action, quarn_gepa::GepaTickAction::terminal("run-1", c.status));
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(quarn_test::read_file(run.paths().normalized_event_feed_path()),
              renormalized_feed(run.paths(), run.manifest()));

    // No effect stays open, no reservation stays held.
    for (const auto& status : rows(run.store().connection(),
                                   "SELECT status FROM runtime_effects WHERE run_id = 'run-1' "
                                   "ORDER BY idempotency_key")) {
      EXPECT_TRUE(status == c.status || status == "canceled") << status;
    }
    EXPECT_EQ(rows(run.store().connection(),
                   "SELECT status FROM budget_reservations WHERE status = 'reserved'"),
              std::vector<std::string>{});
    EXPECT_EQ(one(run.store().connection(),
                  "SELECT status FROM runtime_effects WHERE idempotency_key = 'already-canceled'"),
              "canceled");
    EXPECT_EQ(one(run.store().connection(),
                  "SELECT COUNT(*) FROM optimizer_jobs WHERE status IN ('pending', 'leased', "
                  "'running')"),
              "0");

    const Json written = run.manifest();
    EXPECT_EQ(written["schema_version"], "gepa_failure_manifest.v1");
    EXPECT_EQ(written["status"], c.status);
    EXPECT_EQ(written["best_candidate_id"], "seed");
    // The failure object is derived from the error passed in, its code and its full text, and not
    // from the shorter message, which goes to the outcome.
    EXPECT_EQ(written["failure"], (Json{{"error_code", c.error_code},
                                        {"message", c.error.to_string()}}));
    // No usage was recorded in this run, so the cost is null and not zero: unknown spending must
    // not read as free.
    EXPECT_EQ(written["cost_usd"], nullptr);
    EXPECT_EQ(written["optimizer_terminal_cursor"], written["optimizer_enrichment_cursor"]);
    EXPECT_FALSE(written.contains("correlation"));
    for (const char* key : {"optimization_selected_candidate", "heldout_measurements_by_candidate",
                            "heldout_best_candidate", "deployment_candidate",
                            "improvement_verdict", "rollout_count_authority", "cost_authority",
                            "reconciliation_status", "resolved_pipeline", "state_history",
                            "event_feed_path", "normalized_event_feed_path",
                            "cache_profile_path", "workspace_db_path", "usage", "run_id"}) {
      EXPECT_TRUE(written.contains(key)) << key;
    }
    // The manifest's file and its database row hold the same value in two layouts. Parsing the
    // file and writing it compactly has to give the row's text exactly, so key order and number
    // spelling must agree too.
    EXPECT_EQ(one(run.store().connection(),
                  "SELECT manifest_json FROM manifests WHERE run_id = 'run-1'"),
              quarn_optimizer_platform::json::write_compact(written));

    // The full copies saved earlier must be gone, and the row of each frame must hold exactly the
    // text of the frame still in memory. So the end of the run neither drops a frame nor leaves a
    // second, larger copy of it.
    EXPECT_EQ(one(run.store().connection(), "SELECT COUNT(*) FROM full_sensor_frames"), "0");
    for (const auto& frame : run.state_.candidates[0].sensor_frames) {
      EXPECT_EQ(one(run.store().connection(),
                    "SELECT frame_json FROM sensor_frames WHERE sensor_frame_id = '" +
                        frame.sensor_frame_id + "'"),
                quarn_optimizer_platform::record::record_text(frame));
    }

    const auto entries = run.registry_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().status, c.status);
    ASSERT_TRUE(entries.back().storage.has_value());
    EXPECT_EQ((*entries.back().storage)["schema"], "quarn.optimizer.storage_registry_summary.v1");

    // An event emitted after the end shows that the writer has changed lanes. The terminal event
    // itself must still be in the run lane, so the switch has to come after it is emitted. At
    // least two lanes are expected: that of the terminal event and that of this late one.
    ASSERT_OK(run.context().events.emit("late.event", "After the end", Json::object()));
    const auto lanes = run.lanes_from(c.event_type);
    ASSERT_GE(lanes.size(), 2u);
    EXPECT_EQ(lanes.front(), "run");
    EXPECT_EQ(lanes.back(), "enrichment");

    const auto cursor = run.stored_cursor();
    ASSERT_TRUE(cursor.has_value());
    // Budget exhaustion falls under Failed here: the cursor has no phase of its own for it, and
    // the cause can be read from the error summary, which carries the whole manifest.
    EXPECT_EQ(cursor->phase,
              std::string_view(c.status) == "cancelled" ? GepaCursorPhase::Cancelled
                                                        : GepaCursorPhase::Failed);
    EXPECT_EQ(cursor->error_summary, written);
    EXPECT_EQ(cursor->metadata, (Json{{"failure_manifest_path", run.paths().manifest_path().string()},
                                      {"status", c.status}}));
    // The pending job is closed by the abort, so the stored cursor must no longer point at it;
    // otherwise a reader would see work still waiting in a run that has ended.
    EXPECT_FALSE(cursor->pending_job_id.has_value());
    EXPECT_EQ(cursor->best_candidate_id, "seed");
    EXPECT_EQ(state_machine::as_str(run.context().state_machine.state), c.status);
  }
}

// Work done aside during the completion answers what it threw as an error at
// its join: thrown again there, it would unwind out of the step and the
// Python call.
TEST(WorkAsideTest, AThrowingWorkIsAnErrorAtItsJoin) {
  // The first argument names the work and becomes part of the error's text, so a failure tells
  // which piece of work ran out of memory.
  quarn_gepa::finalisation_detail::WorkAside failing("the feed's normalization",
                                                      [] { throw std::bad_alloc(); });
  EXPECT_FALSE(failing.succeeded());
  // Asking twice shows that the error is kept and not used up by the first wait. Code that waits
  // again on a cleanup path must get the same answer.
  for (int asked = 0; asked < 2; ++asked) {
    const auto waited = failing.wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().to_string(),
              "optimizer invariant violated: the feed's normalization ran out of memory");
  }
  // The flag is declared before the work that sets it, so it outlives it. It is read after wait()
  // returns, which is when the work is known to have finished.
  bool ran = false;
  quarn_gepa::finalisation_detail::WorkAside fine("the work", [&] { ran = true; });
  EXPECT_OK(fine.wait());
  EXPECT_TRUE(ran);
}

// A failed or cancelled run's last cursor is what a reader of the workspace
// (a resume, the service's reads, storage tools) sees of it: it must read
// back whole through every checkpoint reader, the row lists holding what the
// last persist stored, though the persist kept them in segments.
TEST(TerminalCursorTableTest, TheFinalCursorReadsBackWithThePersistedRows) {
  struct Case {
    const char* name;
    GepaCursorPhase phase;
    const char* status;
    // The segments' cache dropped after the persist, as a failed store does.
    bool cache_dropped;
  };
  const Case kCases[] = {
      {"failed", GepaCursorPhase::Failed, "failed", false},
      {"cancelled", GepaCursorPhase::Cancelled, "cancelled", false},
      {"failed after the cache was dropped", GepaCursorPhase::Failed, "failed", true},
  };
  // The lists differ in content, so a reader that mixed up train, minibatch and heldout rows would
  // be caught. Reflection uses the train rows again, which puts the same rows under two names in
  // one cursor.
  const std::vector<Json> train = {Json{{"task_id", "t0"}, {"q", "a"}},
                                   Json{{"task_id", "t1"}, {"q", "b"}}};
  const std::vector<Json> minibatch = {Json{{"task_id", "t1"}, {"q", "b"}}};
  const std::vector<Json> heldout = {Json{{"task_id", "h0"}, {"q", "c"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TerminalRun run;
    ASSERT_NO_FATAL_FAILURE(run.open());
    run.state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, std::nullopt));
    run.state_.best_candidate_index = 0;
    auto resources = run.resources();
    resources.train_rows = train;
    resources.minibatch_rows = minibatch;
    resources.reflection_rows = train;
    resources.heldout_rows = heldout;
    run.context().train_rows = resources.train_rows;
    run.context().minibatch_rows = resources.minibatch_rows;
    run.context().heldout_rows = resources.heldout_rows;
    // This stores the first of two checkpoints, with the row lists. The terminalization below is
    // not handed the step resources, yet its own checkpoint must show the same rows.
    ASSERT_OK(quarn_gepa::persist_gepa_run_state(run.context(), run.state_, resources,
                                                 GepaCursorPhase::GenerationStart, "ok",
                                                 std::nullopt));
    if (c.cache_dropped) run.context().cursor_segments.reset();
    ASSERT_OK(quarn_gepa::terminalize_gepa_run_state(run.context(), run.state_, c.phase, c.status,
                                                     "the run ended",
                                                     Json{{"error_code", "x"}, {"message", "y"}}));

    // Each reader's answer is kept with a name, which the loop at the end puts into the failure
    // trace. That way one set of checks covers four ways of reading the same cursor.
    std::vector<std::pair<std::string, Json>> read_back;
    const auto cursor = run.stored_cursor();
    ASSERT_TRUE(cursor.has_value());
    read_back.emplace_back("newest cursor", cursor->to_json());
    auto& connection = run.store().connection();
    ASSERT_OK_AND_ASSIGN(const auto history,
                         workspace::checkpoint_history(connection, "run-1", std::string("gepa_cursor")));
    // The two entries are the persist and the terminalization. The older one is compacted once a
    // newer one exists, so the full snapshot has to be looked for in the last.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history.front().is_compacted());
    read_back.emplace_back("checkpoint history", history.back().snapshot);
    ASSERT_OK_AND_ASSIGN(const auto texts, workspace::checkpoint_json_history(
                                               connection, "run-1", std::string("gepa_cursor")));
    ASSERT_EQ(texts.size(), 2u);
    // This reader returns the checkpoint as text, with the cursor nested under "snapshot", while
    // the history above gives the snapshot as a value already.
    read_back.emplace_back("checkpoint texts", parse(texts.back())["snapshot"]);
    // Opens the run a second time from the same fixture and restores from that new context. What
    // it yields therefore comes from the workspace and not from the state this test still holds in
    // memory.
    ASSERT_OK_AND_ASSIGN(auto reopened, run.fixture_.open());
    ASSERT_OK_AND_ASSIGN(auto restored, quarn_gepa::restore_gepa_run_state(reopened));
    read_back.emplace_back("restored state", restored.cursor.to_json());

    for (const auto& [reader, snapshot] : read_back) {
      SCOPED_TRACE(reader);
      EXPECT_EQ(snapshot["phase"], c.status);
      EXPECT_EQ(snapshot["train_rows"], Json(train));
      EXPECT_EQ(snapshot["minibatch_rows"], Json(minibatch));
      EXPECT_EQ(snapshot["reflection_rows"], Json(train));
      EXPECT_EQ(snapshot["heldout_rows"], Json(heldout));
      ASSERT_EQ(snapshot["candidates"].size(), 1u);
      EXPECT_EQ(snapshot["candidates"][0]["candidate_id"], "seed");
      EXPECT_EQ(snapshot["rollout_task_id"], "task-1");
    }
  }
}

// Covers open effects that have neither a reservation nor a job, so there is nothing to release or
// cancel along with them. Their rows must be closed all the same, with the reason kept in their
// metadata.
TEST_F(TerminalRunTest, EffectsWithoutReservationAreRewrittenDirectly) {
  ASSERT_NO_FATAL_FAILURE(open());
  record_bare_effect("running", Json{{"candidate_id", "seed"}}, "bare-object");
  record_bare_effect("planned", Json("not an object"), "bare-text");
  ASSERT_OK(quarn_gepa::terminalize_aborted_gepa_run(context(), state_,
                                                     OptimizerError::cancelled("request-1"),
                                                     "GEPA run cancelled"));
  ASSERT_OK_AND_ASSIGN(const auto effects,
                       workspace::WorkspaceView(store()).runtime_effect_records("run-1"));
  ASSERT_EQ(effects.size(), 2u);
  for (const auto& effect : effects) {
    SCOPED_TRACE(effect.idempotency_key);
    EXPECT_EQ(effect.status, "cancelled");
    // The scope marks effects closed by the sweep over open work. The cursor's pending job is
    // completed along another path and carries no such mark, which the next test checks.
    EXPECT_EQ(effect.metadata.at("abort_scope"), "pending_runtime_work");
    EXPECT_EQ(effect.metadata.at("abort_status"), "cancelled");
    EXPECT_EQ(effect.metadata.at("error_code"), "quarn_optimizer_cancelled");
    EXPECT_TRUE(effect.metadata.contains("failure"));
    EXPECT_TRUE(effect.terminal_at.has_value());
    // An object payload is extended with the completion status and the failure, and keeps its own
    // keys. A payload that is plain text has no place for them and must come through unchanged, so
    // for that effect the metadata is what explains the ending.
    if (effect.idempotency_key == "bare-object") {
      EXPECT_EQ(effect.payload["completion_status"], "cancelled");
      EXPECT_EQ(effect.payload["candidate_id"], "seed");
      EXPECT_TRUE(effect.payload.contains("failure"));
    } else {
      EXPECT_EQ(effect.payload, Json("not an object"));
    }
  }
  // With no known best candidate the manifest says so.
  EXPECT_EQ(manifest()["best_candidate_id"], "unavailable");
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());
  // The manifest writes the word "unavailable" where no best candidate is known, while the cursor
  // leaves the field empty. Code reading the manifest must not take that word for a candidate id.
  EXPECT_FALSE(cursor->best_candidate_id.has_value());
}

// Sets the cursor's job id but not its effect id, so the effect has to be reached through the job.
// Both must end as failed, with the abort status noted on the effect but no scope.
TEST_F(TerminalRunTest, PendingJobCompletionCarriesNoAbortScope) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto pending = plan_rollout("pending");
  state_.cursor.pending_job_id = pending.job.job_id;
  ASSERT_OK(quarn_gepa::terminalize_aborted_gepa_run(
      context(), state_, OptimizerError::failed("boom"), "GEPA runtime job failed"));
  ASSERT_OK_AND_ASSIGN(const auto effect,
                       workspace::runtime_effect(store().connection(), "run-1",
                                                 pending.effect.runtime_effect_id));
  EXPECT_EQ(effect.status, "failed");
  EXPECT_FALSE(effect.metadata.contains("abort_scope"));
  EXPECT_EQ(effect.metadata.at("abort_status"), "failed");
  ASSERT_OK_AND_ASSIGN(const auto job, workspace::optimizer_job(store(), "run-1", pending.job.job_id));
  EXPECT_EQ(job.status, quarn_optimizer_platform::jobs::OptimizerJobStatus::Failed);
}

// Closing work must not itself be refused for lack of budget. The run is first pushed over its
// limit, then aborted with the error its own ledger produces, while two more effects still hold
// reservations.
TEST_F(TerminalRunTest, BudgetAbortOfAnOverspentRunStillTerminalizes) {
  ASSERT_NO_FATAL_FAILURE(open());
  const auto spent = plan_rollout("spent");
  const auto pending = plan_rollout("pending");
  plan_rollout("open");
  // One effect spends far past the rollout limit: its completion commits
  // what it reported, and the ledger holds the limit passed.
  runtime::RuntimeEffectCompletion completion;
  // The completion refers to the effect and the reservation by pointer, so the planned effect they
  // belong to must stay alive until the call returns.
  completion.effect = &spent.effect;
  completion.reservation = &spent.reservation;
  completion.status = "completed";
  // The effect had reserved a single rollout and now reports a million. The call is still expected
  // to succeed, since the work was done and its spending has to be recorded whatever the limit
  // says.
  completion.rollout_count = 1'000'000;
  ASSERT_OK(runtime::record_runtime_effect_completed(store(), completion, clock_));
  ASSERT_OK_AND_ASSIGN(const auto ledger,
                       workspace::budget_ledger_snapshot(store().connection(), "run-1", clock_));
  // The ledger must name the limit that was passed, and the error is built from that. This keeps
  // the abort below on the same error a real overspent run would bring, with its kind checked
  // first.
  const auto exceeded = ledger.exceeded_limit();
  ASSERT_TRUE(exceeded.has_value());
  const OptimizerError over = exceeded->to_error("run-1");
  ASSERT_EQ(over.kind(), quarn_optimizer_platform::ErrorKind::BudgetExceeded) << over.to_string();

  state_.cursor.pending_job_id = pending.job.job_id;
  ASSERT_OK(quarn_gepa::terminalize_aborted_gepa_run(context(), state_, over,
                                                     "GEPA budget exhausted"));
  EXPECT_EQ(rows(store().connection(),
                 "SELECT status FROM budget_reservations WHERE status = 'reserved'"),
            std::vector<std::string>{});
  // The overspent effect keeps its completed status, and the two others must have become failed.
  // An effect in any other status would be listed here and fail the test.
  EXPECT_EQ(rows(store().connection(),
                 "SELECT status FROM runtime_effects WHERE status NOT IN ('completed', 'failed')"),
            std::vector<std::string>{});
  EXPECT_EQ(manifest()["failure"]["error_code"], "quarn_optimizer_budget_exceeded");
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Failed);
}

// The cursor names a job that was not recorded. The error must come out before anything final is
// written: no manifest exists and the state machine has not reached a terminal state, so the run
// is not left half ended.
TEST_F(TerminalRunTest, MissingPendingJobStopsBeforeTerminalization) {
  ASSERT_NO_FATAL_FAILURE(open());
  state_.cursor.pending_job_id = "effect:missing";
  const auto outcome = quarn_gepa::terminalize_aborted_gepa_run(
      context(), state_, OptimizerError::failed("boom"), "GEPA runtime job failed");
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().to_string().find("optimizer job does not exist"), std::string::npos)
      << outcome.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(paths().manifest_path()));
  EXPECT_FALSE(state_machine::is_terminal(context().state_machine.state));
}

// ---- Failed and cancelled terminalization ----

TEST_F(TerminalRunTest, AlreadyCompletedRunIsNotTransitionedAgain) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(make_ready());
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  state_.best_candidate_index = 0;
  ASSERT_OK(quarn_gepa::transition_run(context(), state_machine::OptimizerRunState::Completed,
                                       state_machine::OptimizerTransitionTrigger::RunCompleted,
                                       "GEPA run completed"));
  // The state machine is already terminal at this point. Its history length is the measure for the
  // rest of the test: a second transition would lengthen it, both on the first terminalization and
  // on the repeated one.
  const auto history_before = context().state_machine.history.size();
  ASSERT_OK(quarn_gepa::terminalize_gepa_run_state(context(), state_, GepaCursorPhase::Failed,
                                                   "failed", "Heldout required but skipped",
                                                   Json{{"reason", "limits"}}));
  EXPECT_EQ(context().state_machine.history.size(), history_before);
  const Json written = manifest();
  EXPECT_EQ(written["status"], "failed");
  const auto& records = context().events.records();
  const auto terminal = std::find_if(records.begin(), records.end(), [](const auto& record) {
    return record.event_type == "gepa.run.failed";
  });
  ASSERT_NE(terminal, records.end());
  // The two sources of a status part ways here. The manifest takes the status passed by the
  // caller, "failed", while the event's field reports the state the machine is in, which stays
  // "completed".
  EXPECT_EQ(terminal->fields["status"], "completed");
  EXPECT_EQ(terminal->fields["failure"], (Json{{"reason", "limits"}}));
  EXPECT_EQ(terminal->message, "Heldout required but skipped");

  // Entering again is harmless: same manifest status, still one run transition.
  ASSERT_OK(quarn_gepa::terminalize_gepa_run_state(context(), state_, GepaCursorPhase::Failed,
                                                   "failed", "Heldout required but skipped",
                                                   Json{{"reason", "limits"}}));
  EXPECT_EQ(context().state_machine.history.size(), history_before);
}

// Terminalizes a run with recorded costs and with different candidates for selection and
// deployment. It checks that both reach the manifest, the database row and the cursor with the
// same values.
TEST_F(TerminalRunTest, LedgerCostAndSettledIdentitiesReachTheManifest) {
  // The rule is written with a hyphen here and is expected back in the manifest as "heldout_best",
  // so both spellings have to be accepted and one of them stored.
  config_.gepa.deployment_rule = "heldout-best";
  ASSERT_NO_FATAL_FAILURE(open());
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  state_.candidates.push_back(scored_candidate("next", "reflector:codex", "accepted", 0.7, 0.6));
  // Selection and deployment start apart: the best index points at the seed, and the heldout
  // winner is "next" with 0.6 against 0.4. After the call the best index must have moved to 1,
  // while the seed is still named as the candidate the optimization selected.
  state_.best_candidate_index = 0;
  state_.heldout_best_candidate_index = 1;
  state_.rollout_count = 2;
  state_.cost_usd = 0.75;
  // One record is filled twice, since push_back stores a copy of it. The costs 0.5 and 0.25 add up
  // to the state's 0.75, and the manifest is expected to report the reconciliation as aligned.
  quarn_optimizer_platform::usage::UsageLedgerRecord entry;
  entry.usage_ledger_id = "u1";
  entry.cost_usd = 0.5;
  state_.usage_ledger.push_back(entry);
  entry.usage_ledger_id = "u2";
  entry.cost_usd = 0.25;
  state_.usage_ledger.push_back(entry);
  ASSERT_OK(quarn_gepa::terminalize_gepa_run_state(context(), state_, GepaCursorPhase::Failed,
                                                   "failed", "GEPA runtime job failed",
                                                   Json{{"why", "test"}}));
  const Json written = manifest();
  EXPECT_EQ(written["cost_usd"], 0.75);
  EXPECT_EQ(written["best_candidate_id"], "next");
  EXPECT_EQ(written["deployment_candidate"], (Json{{"id", "next"}, {"rule", "heldout_best"}}));
  EXPECT_EQ(written["optimization_selected_candidate"]["id"], "seed");
  EXPECT_EQ(written["reconciliation_status"]["status"], "aligned");
  EXPECT_EQ(state_.best_candidate_index, 1u);
  EXPECT_EQ(one(store().connection(), "SELECT cost_usd FROM manifests WHERE run_id = 'run-1'"),
            "0.75");
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->cost_usd, 0.75);
  EXPECT_EQ(cursor->best_candidate_id, "next");
}

// ---- Completed run ----

TEST_F(TerminalRunTest, CompletedRunWritesEveryRunFileAndListsTheReferencesInOrder) {
  // The plain case of a completed run, checked across its outputs: the files, the references in
  // the manifest, the closing events, the registry entry, the database rows and the final cursor
  // must all tell the same story.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(make_ready());
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  state_.best_candidate_index = 0;
  state_.cursor.phase = GepaCursorPhase::Finalizing;
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.action, quarn_gepa::GepaTickAction::terminal("run-1", "completed"));
  EXPECT_EQ(outcome.message, "GEPA run completed");
  ASSERT_TRUE(outcome.result.has_value());

  for (const auto* path :
       {&paths().score_chart_path(), &paths().best_candidate_path(),
        &paths().candidate_registry_path(), &paths().frontier_path(),
        &paths().cache_profile_path(), &paths().event_feed_path(),
        &paths().normalized_event_feed_path(), &paths().storage_report_path(),
        &paths().manifest_path(), &paths().workspace_db_path()}) {
    EXPECT_TRUE(std::filesystem::exists(*path)) << path->string();
  }

  const Json written = manifest();
  // The references are compared as an ordered list, so a new kind of file or a changed order shows
  // up here. The manifest and the workspace database are run files too, yet they are not among the
  // nine references.
  std::vector<std::string> kinds;
  std::vector<std::string> retentions;
  for (const auto& ref : written["artifact_refs"]) {
    kinds.push_back(ref["kind"].get<std::string>());
    retentions.push_back(ref["retention"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "best_candidate", "candidate_registry", "frontier", "score_chart_svg",
                       "events_jsonl", "events_normalized_jsonl", "cache_profile",
                       "storage_report", "run_registry_jsonl"}));
  // Index 7 is the storage report, the eighth kind in the list above. Adding a kind before it
  // would shift this index.
  EXPECT_EQ(retentions[7], "local_ops");
  EXPECT_EQ(written["best_candidate"]["candidate_id"], "seed");
  EXPECT_EQ(written["cost_usd"], nullptr);
  EXPECT_FALSE(written.contains("correlation"));
  EXPECT_EQ(written["optimizer_terminal_cursor"], written["optimizer_enrichment_cursor"]);
  EXPECT_EQ(written["stopped_by"], (Json{{"kind", "max_generations"}, {"n", 0}}));
  EXPECT_EQ(written["tresslin_workflow"]["enabled"], false);
  EXPECT_EQ(written["tresslin_workflow"]["receipts"], Json::array());
  EXPECT_TRUE(written["tresslin_workflow"]["config"].is_object());
  // The seed is the only candidate, so there is nothing it could have improved on.
  EXPECT_EQ(written["improvement_verdict"], "no_measured_improvement");

  const auto& records = context().events.records();
  // Keeps the event types that belong to the closing sequence, in the order they were emitted.
  // State transitions from earlier in the run can match as well, so only the last five are
  // compared.
  std::vector<std::string> closing;
  for (const auto& record : records) {
    const auto& type = record.event_type;
    if (type == "score_chart.written" || type == "optimizer.state.transitioned" ||
        type == "workspace.persisted" || type == "storage.snapshot.recorded" ||
        type == "gepa.run.finished") {
      closing.push_back(type);
    }
  }
  ASSERT_GE(closing.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(closing.end() - 5, closing.end()),
            (std::vector<std::string>{"score_chart.written", "optimizer.state.transitioned",
                                      "workspace.persisted", "storage.snapshot.recorded",
                                      "gepa.run.finished"}));
  // The terminal cursor's checkpoint may still add a limit estimate after it,
  // in the enrichment lane.
  const auto finished_at = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
    return record.event_type == "gepa.run.finished";
  });
  ASSERT_NE(finished_at, records.rend());
  const auto& finished = *finished_at;
  for (auto later = records.rbegin(); later != finished_at; ++later) {
    EXPECT_EQ(later->event_type, "optimizer.limit.estimate_updated");
  }
  // The terminal cursor in the manifest is the sequence number of the finished event itself, so a
  // reader who takes the feed up to that cursor gets this event as the last one.
  EXPECT_EQ(written["optimizer_terminal_cursor"], finished.sequence_number);
  EXPECT_EQ(fields_of(finished)["state"], "completed");
  EXPECT_EQ(fields_of(finished)["cost_usd"], nullptr);
  EXPECT_EQ(fields_of(finished)["heldout_skipped"], false);
  EXPECT_EQ(context().events.lane(), "enrichment");

  const auto entries = registry_entries();
  ASSERT_FALSE(entries.empty());
  // The registry calls the run "finished" where the database, the event and the cursor say
  // "completed". Code that matches on the status has to know which of the two places it is
  // reading.
  EXPECT_EQ(entries.back().status, "finished");
  EXPECT_EQ(entries.back().best_candidate_id, "seed");
  EXPECT_FALSE(entries.back().cost_usd.has_value());

  EXPECT_EQ(parse(quarn_test::read_file(paths().frontier_path()))[0]["candidate_id"], "seed");
  // One row for each of the nine references listed in the manifest, so the database and the file
  // can be checked against each other.
  EXPECT_EQ(one(store().connection(), "SELECT COUNT(*) FROM artifact_refs WHERE run_id = 'run-1'"),
            "9");
  EXPECT_EQ(one(store().connection(),
                "SELECT state FROM optimization_runs WHERE run_id = 'run-1'"),
            "completed");
  EXPECT_EQ(one(store().connection(),
                "SELECT status || ' ' || evaluation_stage FROM checkpoints WHERE run_id = 'run-1' "
                "AND checkpoint_kind = 'terminal'"),
            "completed heldout");

  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Completed);
  EXPECT_EQ(cursor->terminal_summary["schema_version"], "quarn_gepa.terminal_summary_ref.v1");
  EXPECT_EQ(cursor->terminal_summary["best_candidate_id"], "seed");
  EXPECT_EQ(state_.stopper_states.back().status, "completed");
}

// The kept events' rows are stored while the feed is normalized: they are
// committed only once the normalized feed is written, and the failure of the
// normalization comes before theirs, as when the two are done in turn. The
// completion's rows that name no later file (the cache profile and its
// accesses, the usage ledger, the stopper states) are committed with them,
// and the artifact references with the manifest's row and the run's end:
// a failure of any of a commit's rows leaves none of its rows stored.
// The cache profile and the stopper states, rows that name no file and stay
// as they are, are committed with the registry save, before the feed is
// normalized: they stand when the normalization or the kept events fail, and
// a failure of theirs stops the finish before the normalization.
TEST(CompletedRunTableTest, TheKeptEventsAreStoredOnlyOnceTheFeedIsNormalized) {
  struct Case {
    const char* name;
    bool feed_blocked;
    const char* refused;  // the table whose rows are refused, if any
    const char* failure;  // a text of the error; empty when the run completes
    const char* lane;     // the writer's lane afterwards
    // The rows stored afterwards: the run's finished event, cache profiles,
    // stopper states, artifact references and manifests.
    const char* stored[5];
    // Tells a missing feed from a failure that comes later: when the rows are refused, the
    // normalized feed is already in place although the finish returns an error.
    bool normalized;  // whether the normalized feed is written
  };
  // The columns show how far each finish got. With the manifest's row refused, the finished event,
  // the cache profile and the stopper state stay at 1 from earlier commits, while the nine
  // artifact references fall back to 0, since they share the commit that failed. With the cache
  // profile refused, nothing is stored and the feed is not written either.
  const Case kCases[] = {
      {"both succeed", false, nullptr, "", "enrichment", {"1", "1", "1", "9", "1"}, true},
      {"the normalized feed cannot be written", true, nullptr, "events.normalized.jsonl", "run",
       {"0", "1", "1", "0", "0"}, false},
      {"the rows are refused", false, "event_stream_events", "rows refused", "enrichment",
       {"0", "1", "1", "0", "0"}, true},
      {"both fail", true, "event_stream_events", "events.normalized.jsonl", "run",
       {"0", "1", "1", "0", "0"}, false},
      {"the cache profile is refused", false, "cache_profiles", "rows refused", "run",
       {"0", "0", "0", "0", "0"}, false},
      {"the stopper states are refused", false, "stopper_states", "rows refused", "run",
       {"0", "0", "0", "0", "0"}, false},
      {"the manifest's row is refused", false, "manifests", "rows refused", "enrichment",
       {"1", "1", "1", "0", "0"}, true},
  };
  // These go by position with a case's stored counts, so the two lists must be kept in the same
  // order. Each text is the tail of a counting query.
  const char* const kCounted[] = {
      "event_stream_events WHERE run_id = 'run-1' AND event_type = 'gepa.run.finished'",
      "cache_profiles WHERE run_id = 'run-1'", "stopper_states WHERE run_id = 'run-1'",
      "artifact_refs WHERE run_id = 'run-1'", "manifests WHERE run_id = 'run-1'"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TerminalRun run;
    ASSERT_NO_FATAL_FAILURE(run.open());
    ASSERT_NO_FATAL_FAILURE(run.make_ready());
    run.state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
    run.state_.best_candidate_index = 0;
    run.state_.cursor.phase = GepaCursorPhase::Finalizing;
    const std::filesystem::path normalized = run.paths().normalized_event_feed_path();
    if (c.feed_blocked) {
      // A directory that is not empty stands where the feed is put in place.
      std::filesystem::create_directories(normalized);
      quarn_test::write_file(normalized / "kept", "x");
    }
    if (c.refused != nullptr) {
      // A temporary trigger belongs to the connection that creates it, so it has to be made on the
      // store's own connection to have an effect, and it leaves the database file's schema alone.
      // Raising ABORT makes the insert fail as a constraint violation would.
      ASSERT_OK(run.store().connection().exec(
          fmt::format("CREATE TEMP TRIGGER refuse_rows BEFORE INSERT ON {} "
                      "BEGIN SELECT RAISE(ABORT, 'rows refused'); END",
                      c.refused)));
    }
    auto step_resources = run.resources();
    const auto outcome =
        quarn_gepa::finalize_completed_gepa_run(run.context(), run.state_, step_resources);
    // Checked before the outcome, so that failed finishes are covered as well. The lane changes
    // once the normalized feed has been written: a failure before that leaves the writer in the
    // run lane.
    EXPECT_EQ(run.context().events.lane(), std::string(c.lane));
    for (std::size_t i = 0; i < std::size(kCounted); ++i) {
      EXPECT_EQ(one(run.store().connection(), fmt::format("SELECT COUNT(*) FROM {}", kCounted[i])),
                c.stored[i])
          << kCounted[i];
    }
    if (std::string(c.failure).empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
      EXPECT_TRUE(std::filesystem::is_regular_file(normalized));
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    // When both steps fail, the error must name the normalized feed and not the refused rows. The
    // order of the errors is thus fixed even though the two steps overlap in time.
    EXPECT_NE(outcome.error().to_string().find(c.failure), std::string::npos)
        << outcome.error().to_string();
    // Asks for a regular file and not for mere existence, because in the blocked cases a directory
    // of that name does exist.
    EXPECT_EQ(std::filesystem::is_regular_file(normalized), c.normalized);
  }
}

// The run files whose writes (synced or not) this door has seen, by name,
// and those it has synced since; a waiter is woken at each write.
class SeenReplaces final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  // The real write is done first, as an argument, and noted afterwards. The lock is therefore not
  // held during file access, and a name appears in the record once its write has returned.
  quarn_optimizer_platform::Status replace(const std::filesystem::path& path,
                                           std::string_view bytes) const override {
    return seen(path, PosixFileSystem::replace(path, bytes), true);
  }
  quarn_optimizer_platform::Status replace_unsynced(const std::filesystem::path& path,
                                                    std::string_view bytes) const override {
    return seen(path, PosixFileSystem::replace_unsynced(path, bytes), false);
  }
  quarn_optimizer_platform::Status write_new_unsynced(const std::filesystem::path& path,
                                                      std::string_view bytes) const override {
    return seen(path, PosixFileSystem::write_new_unsynced(path, bytes), false);
  }
  // Names move to the synced set when the sync has succeeded; after a failed one they still count
  // as unsynced. A file written with an immediate sync does not enter the synced set, so that set
  // lists just the files whose sync came as a separate step.
  quarn_optimizer_platform::Status sync_files(
      const std::vector<std::filesystem::path>& paths) const override {
    auto synced = PosixFileSystem::sync_files(paths);
    std::lock_guard lock(mutex_);
    if (synced.ok()) {
      for (const auto& path : paths) {
        unsynced_.erase(path.filename().string());
        synced_.insert(path.filename().string());
      }
    }
    return synced;
  }

  // The files written and not synced since, by name.
  std::set<std::string> unsynced() const {
    std::lock_guard lock(mutex_);
    return unsynced_;
  }
  // The files synced later, after their writing, by name.
  std::set<std::string> synced() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }

  // Until every file named is seen, or a bound passed that only a run that
  // never writes them reaches: whether they were seen.
  bool wait_for(const std::set<std::string>& names) const {
    // The condition is tested before the first wait, so files already written cause no delay. The
    // call blocks its thread, which means the awaited writes have to come from another one. The
    // subset test needs both ranges sorted, which the sets guarantee.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::includes(seen_.begin(), seen_.end(), names.begin(), names.end());
    });
  }

 private:
  // Notes the name whatever status the write returned and hands that status on unchanged, so the
  // code under test sees the result of the real file system. Writing a file again without a sync
  // puts it back among the unsynced ones, even if it was synced before.
  quarn_optimizer_platform::Status seen(const std::filesystem::path& path,
                                        quarn_optimizer_platform::Status written,
                                        bool synced) const {
    std::lock_guard lock(mutex_);
    const std::string name = path.filename().string();
    seen_.insert(name);
    if (synced) {
      unsynced_.erase(name);
    } else {
      unsynced_.insert(name);
    }
    changed_.notify_all();
    return written;
  }

  // The overridden write methods are const, so what they record has to be mutable. The mutex
  // guards all three sets, since writes may arrive from several threads while a test reads them.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::set<std::string> seen_;
  mutable std::set<std::string> unsynced_;
  mutable std::set<std::string> synced_;
};

// Readies a one-candidate run for its finish with its files written through
// a door that sees their replaces and syncs.
void finishing_through_door(TerminalRun& run, std::shared_ptr<SeenReplaces>& door) {
  // The run is handed back through references because the fatal assertions need a function that
  // returns nothing. Callers wrap the call, so that a failure here ends their test as well.
  ASSERT_NO_FATAL_FAILURE(run.open());
  ASSERT_NO_FATAL_FAILURE(run.make_ready());
  door = std::make_shared<SeenReplaces>();
  const std::filesystem::path run_dir = run.paths().run_dir();
  // Replaces the paths of a run that is already open with paths to the same run directory, so the
  // files land where the run expects them. What changes is the store underneath, which now goes
  // through the recording door.
  run.context().artifact_paths = quarn_gepa::ArtifactPaths::with_artifact_store(
      run_dir.parent_path(), "run-1",
      std::make_shared<quarn_optimizer_platform::artifact_store::LocalDevStore>(run_dir, *door));
  run.state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  run.state_.best_candidate_index = 0;
  run.state_.cursor.phase = GepaCursorPhase::Finalizing;
}

// Finishes a run whose first insert into `held_table` waits until the door
// has seen every file of `names` replaced (or a bound passed): whether it
// saw them, the finish having succeeded.
void expect_written_while_held(const char* held_table, const std::set<std::string>& names,
                               TerminalRun& run) {
  std::shared_ptr<SeenReplaces> door;
  ASSERT_NO_FATAL_FAILURE(finishing_through_door(run, door));
  // The data shared with the SQL function below. SQLite passes it along as a bare pointer, so it
  // has to stay alive while the finish runs and may call the function.
  struct Hold {
    const SeenReplaces* door;
    const std::set<std::string>* names;
    int calls = 0;
    bool seen = false;
  } hold{door.get(), &names};
  sqlite3* handle = run.store().connection().handle();
  // A lambda without captures is needed here, as SQLite takes a plain function pointer. Its data
  // arrives through sqlite3_user_data instead.
  ASSERT_EQ(sqlite3_create_function(
                handle, "hold_the_write", 0, SQLITE_UTF8, &hold,
                [](sqlite3_context* call, int, sqlite3_value**) {
                  auto* held = static_cast<Hold*>(sqlite3_user_data(call));
                  // The counter rises on each call but the wait happens on the first alone. With
                  // three rows inserted, the first is held until the files are seen and the other
                  // two pass at once.
                  if (held->calls++ == 0) held->seen = held->door->wait_for(*held->names);
                  sqlite3_result_int(call, 1);
                },
                nullptr, nullptr),
            SQLITE_OK);
  // The trigger fires before the row goes in, so the commit cannot proceed while the function
  // waits. If the files were written only after this save, the wait would run out after its 20
  // seconds and the finish would go on, giving a failed check and not a hang.
  ASSERT_OK(run.store().connection().exec(
      fmt::format("CREATE TEMP TRIGGER hold_the_write BEFORE INSERT ON {} "
                  "BEGIN SELECT hold_the_write(); END",
                  held_table)));
  auto step_resources = run.resources();
  const auto outcome =
      quarn_gepa::finalize_completed_gepa_run(run.context(), run.state_, step_resources);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Shows that the trigger fired at all. A finish that inserted nothing into the table would also
  // leave the flag below unset, and this check tells that cause apart from files that came too
  // late.
  EXPECT_GE(hold.calls, 1);
  EXPECT_TRUE(hold.seen);
}

// The frontier and cache profile files are known before the registry save
// and read by nothing it writes: they are written while it goes on. The
// save is held at its first candidate row until both files are in place.
TEST(CompletedRunFilesTest, TheFrontierAndCacheProfileAreWrittenWhileTheRegistryIsSaved) {
  // Once both files have been seen during the held save, the frontier is parsed to make sure the
  // file put in place is complete and holds an array.
  TerminalRun run;
  ASSERT_NO_FATAL_FAILURE(
      expect_written_while_held("candidates", {"frontier.json", "cache_profile.json"}, run));
  const Json frontier = Json::parse(quarn_test::read_file(run.paths().frontier_path()));
  EXPECT_TRUE(frontier.is_array()) << frontier.dump();
  EXPECT_TRUE(std::filesystem::is_regular_file(run.paths().cache_profile_path()));
}

// The files the finish writes without syncing them are synced, all of them,
// before the run is recorded completed: the first manifest row, committed
// with the run's end, looks at what the run's file door has synced by then.
TEST(CompletedRunFilesTest, EveryFileWrittenUnsyncedIsSyncedBeforeTheRunIsRecordedCompleted) {
  TerminalRun run;
  std::shared_ptr<SeenReplaces> door;
  ASSERT_NO_FATAL_FAILURE(finishing_through_door(run, door));
  // Filled by the SQL function at the moment the first manifest row is inserted. It holds copies
  // of the door's sets, so syncs that follow cannot change what the test later examines.
  struct Look {
    const SeenReplaces* door;
    int calls = 0;
    std::set<std::string> synced;
    std::set<std::string> unsynced;
  } look{door.get(), 0, {}, {}};
  sqlite3* handle = run.store().connection().handle();
  ASSERT_EQ(sqlite3_create_function(
                handle, "look_at_the_syncs", 0, SQLITE_UTF8, &look,
                [](sqlite3_context* call, int, sqlite3_value**) {
                  auto* seen = static_cast<Look*>(sqlite3_user_data(call));
                  // One look is enough: the row goes in with the commit that ends the run, and
                  // what counts is the state of the files just before it.
                  if (seen->calls++ == 0) {
                    seen->synced = seen->door->synced();
                    seen->unsynced = seen->door->unsynced();
                  }
                  sqlite3_result_int(call, 1);
                },
                nullptr, nullptr),
            SQLITE_OK);
  ASSERT_OK(run.store().connection().exec(
      "CREATE TEMP TRIGGER look_at_the_syncs BEFORE INSERT ON manifests "
      "BEGIN SELECT look_at_the_syncs(); END"));
  auto step_resources = run.resources();
  const auto outcome =
      quarn_gepa::finalize_completed_gepa_run(run.context(), run.state_, step_resources);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Exactly one row is expected. No call would mean that the sets below were left empty because
  // nobody looked, and not because the files were synced.
  EXPECT_EQ(look.calls, 1);
  EXPECT_EQ(look.unsynced, std::set<std::string>());
  // The manifest file is not in this list, as it is written alongside its row and not before it.
  // The event feed is absent too, so its sync does not pass through this step of the door. A new
  // run file written without a sync has to be added here.
  const std::set<std::string> synced_later = {
      "best_candidate.json", "cache_profile.json",     "candidate_registry.json",
      "events.normalized.jsonl", "frontier.json", "score_chart.svg", "storage_report.json"};
  EXPECT_EQ(look.synced, synced_later);
  EXPECT_EQ(run.state_.cursor.phase, GepaCursorPhase::Completed);
}

// The manifest file is written while its row is committed; the terminal
// cursor, which names the run completed, comes after both.
TEST(CompletedRunFilesTest, TheManifestFileIsWrittenWhileItsRowIsCommitted) {
  // Holding the insert of the manifest's row until the manifest file is seen proves that the two
  // overlap: if the file waited for the commit, the insert would wait for it in vain.
  TerminalRun run;
  ASSERT_NO_FATAL_FAILURE(expect_written_while_held("manifests", {"result_manifest.json"}, run));
  const Json manifest = Json::parse(quarn_test::read_file(run.paths().manifest_path()));
  EXPECT_EQ(manifest["best_candidate"].value("candidate_id", ""), "seed");
  EXPECT_EQ(run.state_.cursor.phase, GepaCursorPhase::Completed);
}

TEST_F(TerminalRunTest, CompletedRunFilesAndManifestRowAreTheTextsOfTheWholeValues) {
  // The best record's texts are built once and put into the registry file,
  // the manifest file and the manifest row: each must read exactly as the
  // whole value written at once.
  namespace json = quarn_optimizer_platform::json;
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(make_ready());
  for (const char* id : {"seed", "next", "last"}) {
    auto candidate = scored_candidate(id, id == std::string("seed") ? "seed" : "reflector:x",
                                      "accepted", 0.5, 0.4);
    for (int n = 0; n < 3; ++n) candidate.sensor_frames.push_back(full_frame(id, n));
    // Texts holding what the pretty text puts between tokens, and brackets,
    // commas, colons and escapes that are no tokens.
    candidate.acceptance_metadata = Json{
        {"why", "a\nb"},
        {"say", "he said \"x\": [1, 2], {y}"},
        {"tail \\", "ends in a backslash \\"},
        {"spaced", "  lead, trail  "},
        {"unicode", "\xc3\xa9 \xe2\x82\xac \x01\t"},
        {"nested", {{"a b", Json::array({" ", "\\\"", Json::object(), Json::array()})},
                    {"empty", Json::object()},
                    {"numbers", Json::array({-0.0, 1e21, 0.1, -7, 18446744073709551615ull})}}},
        {"", ""}};
    state_.candidates.push_back(std::move(candidate));
  }
  // Raises the middle candidate above the others, whose rewards are 0.5 and 0.4. The best record
  // then sits between two others in the registry file, so both its start and its end are next to
  // other text.
  state_.candidates[1].heldout_reward = 0.9;
  state_.candidates[1].train_reward = 0.9;
  state_.best_candidate_index = 1;
  state_.cursor.phase = GepaCursorPhase::Finalizing;
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  ASSERT_TRUE(outcome.result.has_value());

  // The expected texts are made the simple way, by turning each record into a whole JSON value and
  // writing that. They are built after the finish, from the candidates it left in the state.
  Json registry = Json::array();
  for (const auto& candidate : state_.candidates) {
    registry.push_back(quarn_gepa::artifact_candidate_record(candidate).to_json());
  }
  const std::size_t best = *state_.best_candidate_index;
  EXPECT_EQ(quarn_test::read_file(paths().best_candidate_path()),
            json::write_pretty(registry[best]) + "\n");
  EXPECT_EQ(quarn_test::read_file(paths().candidate_registry_path()),
            json::write_pretty(registry) + "\n");
  EXPECT_TRUE(json::same_value(outcome.result->best_candidate, registry[best]));

  const std::string manifest_text = quarn_test::read_file(paths().manifest_path());
  const Json written = parse(manifest_text);
  EXPECT_TRUE(json::same_value(written["best_candidate"], registry[best]));
  // Parsing the manifest and writing it again must reproduce the file byte for byte, including the
  // final newline. Parts indented at the wrong depth would pass the comparison of values above and
  // fail here.
  EXPECT_EQ(manifest_text, json::write_pretty(written) + "\n");
  EXPECT_EQ(one(store().connection(), "SELECT manifest_json FROM manifests WHERE run_id = 'run-1'"),
            json::write_compact(written));
  EXPECT_EQ(stored_cursor()->terminal_summary["best_candidate_id"],
            registry[best]["candidate_id"]);

  // The normalized feed, written with the events the writer kept, is the
  // normalization of the feed file itself.
  EXPECT_EQ(quarn_test::read_file(paths().normalized_event_feed_path()),
            renormalized_feed(paths(), written));
}

// The completion saves the compacted records with their frames as they are,
// over the full ones the run saved before: the rows must be those a save of
// the records' JSON forms by a writer that remembers nothing leaves.
TEST_F(TerminalRunTest, CompletedRunStoresTheRowsOfItsRecordsJsonForms) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(make_ready());
  for (const char* id : {"seed", "next"}) {
    auto candidate = scored_candidate(id, id == std::string("seed") ? "seed" : "reflector:x",
                                      "accepted", 0.5, 0.4);
    for (int n = 0; n < 3; ++n) candidate.sensor_frames.push_back(full_frame(id, n));
    state_.candidates.push_back(std::move(candidate));
  }
  // Metadata that is not an object is not the frame's own text.
  state_.candidates[0].sensor_frames[1].metadata = Json::array({"\x01", "metadata"});
  // The note contains the very characters that introduce the metadata in the frame's text. Code
  // that looked for them without regard to quoting would cut the text at the wrong place.
  state_.candidates[1].sensor_frames[2].metadata["note"] = "\x01 \"metadata\":";
  state_.candidates[1].heldout_reward = 0.9;
  state_.candidates[1].train_reward = 0.9;
  state_.best_candidate_index = 1;
  // Stores the full frames first, so the completion has to overwrite existing rows and not merely
  // insert new ones.
  for (const auto& candidate : state_.candidates) {
    ASSERT_OK(quarn_gepa::persist_candidate_snapshot(store(), "run-1", candidate));
  }
  state_.cursor.phase = GepaCursorPhase::Finalizing;
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  ASSERT_TRUE(outcome.result.has_value());

  const char* const kTables[] = {"candidates",     "candidate_payloads", "candidate_deltas",
                                 "acceptance_decisions", "plan_links", "sensor_frames",
                                 "candidate_seed_rewards", "rollout_jobs", "rollouts",
                                 "rollout_events", "objectives", "scores", "trace_annotations",
                                 "evidence_frames", "verifier_jobs", "subagent_invocations",
                                 "optimizer_jobs", "score_vectors", "pareto_comparisons",
                                 "frontier_cells"};
  // Ordering by the first two columns makes two dumps comparable position by position, and the
  // table's name in front of each row tells where a difference lies.
  const auto dump = [&] {
    std::vector<std::string> out;
    for (const char* table : kTables) {
      for (auto& row : rows(store().connection(),
                            std::string("SELECT * FROM ") + table + " ORDER BY 1, 2",
                            {"updated_at", "created_at"})) {
        out.push_back(std::string(table) + ": " + std::move(row));
      }
    }
    return out;
  };
  const auto completed = dump();
  std::vector<Json> registry;
  for (const auto& candidate : state_.candidates) {
    registry.push_back(quarn_gepa::artifact_candidate_record(candidate).to_json());
  }
  // Clears what the store remembers of the rows it has saved. Otherwise the save below could take
  // the records as unchanged and skip them, and the two dumps would agree without anything having
  // been compared.
  store().registry_memo().reset();
  ASSERT_OK(workspace::persist_candidate_registry(store(), "run-1", registry));
  EXPECT_EQ(dump(), completed);
  // Two candidates with three frames each give six rows, and the marker must be in all six. Equal
  // dumps alone would not show that the frames were compacted.
  EXPECT_EQ(one(store().connection(),
                "SELECT COUNT(*) FROM sensor_frames WHERE frame_json LIKE '%storage_compacted%'"),
            "6");
}

// Finalizes a run whose machine was already cancelled. The finish still produces a result and its
// files, but adds no transition, so the finished event has to report "cancelled".
TEST_F(TerminalRunTest, CompletedRunOfATerminalMachineKeepsItsStateAndReadsTheReceipts) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_OK(quarn_gepa::transition_run(context(), state_machine::OptimizerRunState::Cancelled,
                                       state_machine::OptimizerTransitionTrigger::CancelRequested,
                                       "GEPA run cancelled"));
  // Four lines put the reading of receipts to the test: a good one ending in a carriage return, an
  // empty one, one of blanks, and a last one cut off in the middle. Just the first may come back,
  // and the broken line must not make the finish fail.
  quarn_test::write_file(paths().run_dir() / "tresslin_workflow_receipts.jsonl",
                         "{\"run_id\":\"run-1\",\"annotated\":2}\r\n\n   \n{\"trunc");
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  const auto transitions_before = context().state_machine.history.size();
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(context().state_machine.history.size(), transitions_before);
  const auto& records = context().events.records();
  const auto finished = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
    return record.event_type == "gepa.run.finished";
  });
  ASSERT_NE(finished, records.rend());
  EXPECT_EQ(fields_of(*finished)["state"], "cancelled");
  // No identity and no best index: the first candidate is final, the index stays unset.
  EXPECT_FALSE(state_.best_candidate_index.has_value());
  EXPECT_EQ(outcome.result->best_candidate["candidate_id"], "seed");
  EXPECT_EQ(manifest()["tresslin_workflow"]["receipts"],
            Json::parse(R"([{"annotated":2,"run_id":"run-1"}])"));
}

// The best candidate by train reward has no heldout measurement. The finish then turns into a
// failed termination by itself: the call returns an ok outcome without a result, so callers have
// to look at the result and the action and not just at the status of the call.
TEST_F(TerminalRunTest, FinalCandidateWithoutHeldoutRewardFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(open());
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.4));
  state_.candidates.push_back(scored_candidate("mid", "reflector:codex", "accepted", 0.6, 0.5));
  state_.candidates.push_back(
      scored_candidate("top", "reflector:codex", "accepted", 0.8, std::nullopt));
  state_.best_candidate_index = 2;
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  EXPECT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.action, quarn_gepa::GepaTickAction::terminal("run-1", "failed"));
  EXPECT_EQ(outcome.message, "best candidate missing terminal heldout evidence");

  const Json written = manifest();
  EXPECT_EQ(written["schema_version"], "gepa_failure_manifest.v1");
  EXPECT_EQ(written["failure"]["schema_version"], "gepa_terminal_heldout_required.v1");
  EXPECT_EQ(written["failure"]["error_code"], "gepa_best_candidate_missing_heldout");
  EXPECT_EQ(written["failure"]["best_candidate_id"], "top");
  EXPECT_EQ(written["failure"]["train_reward"], 0.8);
  // Two of the three candidates were measured on heldout, the seed and "mid". The count tells a
  // reader that heldout evaluation took place and merely missed the chosen candidate.
  EXPECT_EQ(written["failure"]["heldout_evaluated_candidate_count"], 2);
  // The check for heldout evidence has to come before the first completion file is written.
  // Otherwise a failed run would leave a score chart and a best candidate that look like results.
  EXPECT_FALSE(std::filesystem::exists(paths().score_chart_path()));
  EXPECT_FALSE(std::filesystem::exists(paths().best_candidate_path()));
  for (const auto& record : context().events.records()) {
    EXPECT_NE(record.event_type, "gepa.run.finished");
  }
  const auto cursor = stored_cursor();
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->phase, GepaCursorPhase::Failed);
  // The stored cursor and the state in memory must agree on the sequence, which shows that the
  // final checkpoint was counted in the state as well.
  EXPECT_EQ(cursor->checkpoint_sequence, state_.checkpoint_sequence);
}

// The optimization chose "next" for its train reward of 0.8, but the rule deploys the heldout
// winner, the seed with 0.7 against 0.4. The best index has to be settled before the files and
// events are written, so that they all name the same candidate.
TEST_F(TerminalRunTest, HeldoutBestRuleNamesTheFinalCandidateEverywhere) {
  config_.gepa.deployment_rule = "heldout_best";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(make_ready());
  state_.candidates.push_back(scored_candidate("seed", "seed", "seed", 0.5, 0.7));
  state_.candidates.push_back(scored_candidate("next", "reflector:codex", "accepted", 0.8, 0.4));
  state_.optimization_selected_candidate_index = 1;
  state_.heldout_best_candidate_index = 0;
  state_.best_candidate_index = 1;
  auto step_resources = resources();
  ASSERT_OK_AND_ASSIGN(auto outcome, quarn_gepa::finalize_completed_gepa_run(context(), state_,
                                                                             step_resources));
  ASSERT_TRUE(outcome.result.has_value());
  // The index moves from 1 to 0 in the state itself. The candidate the optimization selected is
  // kept apart in the result, so the original choice is not lost.
  EXPECT_EQ(state_.best_candidate_index, 0u);
  EXPECT_EQ(parse(quarn_test::read_file(paths().best_candidate_path()))["candidate_id"], "seed");
  EXPECT_EQ(outcome.result->deployment_candidate->id, "seed");
  EXPECT_EQ(outcome.result->optimization_selected_candidate->id, "next");
  const auto& records = context().events.records();
  // Looks at the two closing events that name the best candidate. The chart is written early in
  // the closing sequence and the finished event at its end, so checking both covers the span
  // between them.
  for (const auto& record : records) {
    if (record.event_type == "score_chart.written") {
      EXPECT_EQ(fields_of(record)["best_candidate_id"], "seed");
    }
    if (record.event_type == "gepa.run.finished") {
      EXPECT_EQ(fields_of(record)["best_candidate_id"], "seed");
    }
  }
  EXPECT_EQ(registry_entries().back().best_candidate_id, "seed");
}

}  // namespace
