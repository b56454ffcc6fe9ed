/*
 * Checks how a run's state changes are recorded: transition_run and transition_run_from move the
 * run-level machine, and refresh_terminal_run_projection copies the outcome of a finished cursor
 * into the run's database row. An accepted move shows up in the machine in memory, in
 * events.jsonl, in the transition log and in the workspace database, and the tests read these back
 * separately. One test covers DurableStep, whose finish must leave no changed artifact rows
 * waiting. Tests with a table of cases open a run of their own for each case, while the others use
 * the one opened in SetUp.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run.hpp"
#include "gepa/run/durable_step.hpp"
#include "platform/artifacts.hpp"
#include "platform/fsm.hpp"
#include "platform/workspace/writers.hpp"
#include "support/gepa_run_fixture.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using quarn_gepa::GepaCursorPhase;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::GepaRunFixture;
namespace fsm = quarn_optimizer_platform::fsm;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace usage = quarn_optimizer_platform::usage;
using state_machine::OptimizerRunState;
using state_machine::OptimizerTransitionTrigger;

// run_ is declared before context_, so the context is destroyed first and the run's fixture
// outlives it.
class RunLevelTransitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_.open();
    // A fatal failure in SetUp keeps the test body from running, so context() never dereferences
    // an empty optional there.
    ASSERT_OK(opened);
    context_.emplace(std::move(opened).value());
  }

  GepaRunContext& context() { return *context_; }

  // The log can hold rows of other entities, such as candidates, so only those of type "run" are
  // kept, in the order in which they were read.
  std::vector<fsm::TransitionRow> run_rows() {
    auto rows = fsm::TransitionLog::read_run_dir(run_.run_dir());
    EXPECT_TRUE(rows.ok());
    std::vector<fsm::TransitionRow> out;
    for (auto& row : *rows) {
      if (row.entity_type == "run") out.push_back(row);
    }
    return out;
  }

  // Reads the file itself, so the count covers what has reached the disk and not what the context
  // holds in memory.
  std::size_t event_count() { return quarn_test::json_lines(run_.run_dir() / "events.jsonl").size(); }

  GepaRunFixture run_;
  std::optional<GepaRunContext> context_;
};

TEST_F(RunLevelTransitionTest, WritesTheEventTheLogRowAndTheWorkspaceHistory) {
  // The metadata goes two ways: the integer generation fills the log row's own column, while the
  // note stays among the row's metadata and the event's details.
  ASSERT_OK(quarn_gepa::transition_run(context(), OptimizerRunState::Ready,
                                       OptimizerTransitionTrigger::ContainerReady,
                                       "container ready", Json{{"generation", 3}, {"note", "x"}}));
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::Ready);

  const auto lines = quarn_test::json_lines(run_.run_dir() / "events.jsonl");
  // Three lines in all once the run is open and the move is made; the move's line is the last.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back()["type"], "optimizer.state.transitioned");
  EXPECT_EQ(lines.back()["message"], "container ready");
  EXPECT_EQ(lines.back()["fields"]["from"], "initializing");
  EXPECT_EQ(lines.back()["fields"]["to"], "ready");
  EXPECT_EQ(lines.back()["fields"]["trigger"], "container_ready");
  EXPECT_EQ(lines.back()["fields"]["details"]["note"], "x");

  const auto rows = run_rows();
  // One row is there from the opening, as RefusedMoveWritesNothing confirms, and the move adds the
  // second.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.back().entity_id, "run-test");
  EXPECT_EQ(rows.back().from_state, "initializing");
  EXPECT_EQ(rows.back().to_state, "ready");
  EXPECT_EQ(rows.back().generation, 3);
  EXPECT_EQ(rows.back().metadata["message"], "container ready");
  EXPECT_EQ(rows.back().metadata["note"], "x");
  EXPECT_TRUE(rows.back().metadata.contains("at"));

  auto& db = context().workspace.connection();
  // The helper joins the columns of a row with " | ". The initial state has an entry of its own,
  // so the move gets sequence number 2.
  EXPECT_EQ(quarn_writers_test::rows(db,
                                     "SELECT sequence_number, to_state FROM optimizer_state_history "
                                     "ORDER BY sequence_number"),
            (std::vector<std::string>{"1 | initializing", "2 | ready"}));
  EXPECT_EQ(quarn_writers_test::one(db, "SELECT state FROM optimization_runs"), "ready");
}

// A durable step leaves the run's rendered-state counts up to date with the
// rows it committed: the transitions of the steps after it (those made
// inside a step's transaction too) read only what changed since.
TEST_F(RunLevelTransitionTest, ADurableStepLeavesTheRenderedCountsUpToDateWithItsRows) {
  // The first rendering keeps the counts.
  ASSERT_OK(quarn_gepa::transition_run(context(), OptimizerRunState::Ready,
                                       OptimizerTransitionTrigger::ContainerReady,
                                       "container ready", Json::object()));
  auto& db = context().workspace.connection();
  // Counts the rows of artifact_refs that the connection reports as changed. An empty optional
  // counts as zero.
  const auto pending = [&db] {
    const auto changed = db.changed_rowids("artifact_refs");
    return changed ? changed->size() : std::size_t{0};
  };
  quarn_optimizer_platform::artifacts::ArtifactRef ref;
  ref.path = "runs/run-test/frontier.json";
  ref.kind = "frontier";
  // 64 characters is the length of a SHA-256 in hex. The value is made up; no file is hashed here.
  ref.sha256 = std::string(64, 'a');
  ref.bytes = 2;
  ref.retention = "release_evidence";
  {
    // The order is begin, write, finish. Within the step the new row still counts as changed (1),
    // and finish() has to bring the count back to 0. The block ends the step's life before the
    // next write.
    quarn_gepa::DurableStep step(context());
    ASSERT_OK(step.begin());
    ASSERT_OK(quarn_optimizer_platform::workspace::record_artifact_refs(context().workspace,
                                                                       "run-test", {ref}));
    EXPECT_EQ(pending(), 1u);
    ASSERT_OK(step.finish());
  }
  EXPECT_EQ(pending(), 0u);
  // Written outside a step, the row waits for the next rendering.
  ref.kind = "cache_profile";
  // Kind and path both differ from the first reference, so this is a second one and not a repeat.
  ref.path = "runs/run-test/cache_profile.json";
  ASSERT_OK(quarn_optimizer_platform::workspace::record_artifact_refs(context().workspace,
                                                                     "run-test", {ref}));
  EXPECT_GE(pending(), 1u);
}

// Only a JSON integer under "generation" reaches the row's generation column: 3 does, 2.5 and "3"
// do not. Metadata that is not an object is accepted and adds no keys.
TEST_F(RunLevelTransitionTest, MetadataShapesTheLogRow) {
  struct Case {
    const char* name;
    Json metadata;
    std::optional<std::int64_t> generation;
    // Two keys, "message" and "at", are added to the row. A generation stays in the metadata
    // whether or not it also fills the column, which makes three.
    std::size_t metadata_keys;
  };
  const Case kCases[] = {
      {"null", Json(nullptr), std::nullopt, 2},
      {"number", Json(7), std::nullopt, 2},
      {"fractional generation", Json{{"generation", 2.5}}, std::nullopt, 3},
      {"text generation", Json{{"generation", "3"}}, std::nullopt, 3},
      {"integer generation", Json{{"generation", 3}}, 3, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new run per case, so the move to Ready starts from initializing and the last row of the
    // log belongs to this case.
    GepaRunFixture run;
    ASSERT_OK_AND_ASSIGN(auto context, run.open());
    ASSERT_OK(quarn_gepa::transition_run(context, OptimizerRunState::Ready,
                                         OptimizerTransitionTrigger::ContainerReady, "move",
                                         c.metadata));
    auto rows = fsm::TransitionLog::read_run_dir(run.run_dir());
    ASSERT_OK(rows);
    const auto& row = rows->back();
    EXPECT_EQ(row.generation, c.generation);
    EXPECT_EQ(row.metadata.size(), c.metadata_keys) << row.metadata.dump();
    EXPECT_EQ(row.metadata["message"], "move");
  }
}

TEST_F(RunLevelTransitionTest, RefusedMoveWritesNothing) {
  const std::size_t events_before = event_count();
  // Completed cannot be reached from initializing with this trigger. The refusal has to come
  // before anything is written, or the machine, the event file and the log would disagree.
  const auto status = quarn_gepa::transition_run(context(), OptimizerRunState::Completed,
                                                 OptimizerTransitionTrigger::ProposerStarted,
                                                 "not allowed");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::StateTransition) << status.error().to_string();
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::Initializing);
  EXPECT_EQ(event_count(), events_before);
  EXPECT_EQ(run_rows().size(), 1u);
}

TEST_F(RunLevelTransitionTest, MoveFromAnotherStateIsSkipped) {
  const std::size_t events_before = event_count();
  // The second argument is the state the run is expected to be in. The run is still initializing,
  // not evaluating, so the call succeeds without moving, whereas transition_run reports a move it
  // cannot make as an error.
  ASSERT_OK(quarn_gepa::transition_run_from(context(), OptimizerRunState::Evaluating,
                                            OptimizerRunState::RolloutQueueing,
                                            OptimizerTransitionTrigger::EvaluationFinished,
                                            "Candidate evaluation finished"));
  EXPECT_EQ(context().state_machine.state, OptimizerRunState::Initializing);
  EXPECT_EQ(event_count(), events_before);
}

// An empty optional means that the cost is missing, which is not the same as a cost of 0.
usage::UsageLedgerRecord ledger_entry_of_cost(std::optional<double> cost) {
  usage::UsageLedgerRecord entry;
  entry.cost_usd = cost;
  return entry;
}

// Only a terminal cursor phase changes the run's row, and a completed one also needs a best
// candidate, known by index or by the cursor's id. The cost is the sum of the ledger, 0.5 + 0.25 =
// 0.75 in the first case. It is left null when the ledger is empty or when an entry is negative or
// missing, so no partial sum is stored.
TEST_F(RunLevelTransitionTest, TerminalProjectionRecordsTheOutcomeOfTheCursorPhase) {
  const auto seed = quarn_test::test_candidate({{"system", "Seed."}});
  struct Case {
    const char* name;
    GepaCursorPhase phase;
    std::vector<std::optional<double>> costs;
    bool best_index;
    std::optional<std::string> cursor_best;
    std::string expected;  // state | best | cost
  };
  const Case kCases[] = {
      {"completed by index", GepaCursorPhase::Completed, {0.5, 0.25}, true, std::nullopt,
       "completed | " + seed.candidate_id + " | 0.75"},
      {"completed by cursor id", GepaCursorPhase::Completed, {0.5}, false,
       std::string("gepa_cursor"), "completed | gepa_cursor | 0.5"},
      {"completed without a best", GepaCursorPhase::Completed, {0.5}, false, std::nullopt,
       "initializing | <null> | <null>"},
      {"failed with an empty ledger", GepaCursorPhase::Failed, {}, false, std::nullopt,
       "failed | <null> | <null>"},
      {"failed with a negative cost", GepaCursorPhase::Failed, {0.5, -1.0}, false, std::nullopt,
       "failed | <null> | <null>"},
      {"cancelled with a missing cost", GepaCursorPhase::Cancelled, {0.5, std::nullopt}, false,
       std::string("gepa_x"), "cancelled | gepa_x | <null>"},
      {"live phase", GepaCursorPhase::GenerationStart, {0.5}, true, std::nullopt,
       "initializing | <null> | <null>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaRunFixture run;
    ASSERT_OK_AND_ASSIGN(auto context, run.open());
    GepaRunState state;
    state.cursor = quarn_gepa::GepaCursor::new_cursor("run-test");
    state.cursor.phase = c.phase;
    state.cursor.best_candidate_id = c.cursor_best;
    // The seed is in the list in every case, so "completed without a best" also shows that a sole
    // candidate is not taken as the best one.
    state.candidates.push_back(seed);
    if (c.best_index) state.best_candidate_index = 0;
    for (const auto& cost : c.costs) state.usage_ledger.push_back(ledger_entry_of_cost(cost));
    ASSERT_OK(quarn_gepa::refresh_terminal_run_projection(context, state));
    EXPECT_EQ(quarn_writers_test::one(context.workspace.connection(),
                                      "SELECT state, best_candidate_id, cost_usd FROM "
                                      "optimization_runs"),
              c.expected);
  }
}

// The Failed phase would turn the row to "failed", as in the table above. A manifest recorded
// beforehand prevents this, and the state stays as it was.
TEST_F(RunLevelTransitionTest, TerminalProjectionLeavesARunWithAManifestAlone) {
  ASSERT_OK(quarn_optimizer_platform::workspace::record_manifest(
      context().workspace, "run-test", run_.run_dir() / "result_manifest.json", "gepa_manifest",
      1.0, Json::object(), Json::object()));
  GepaRunState state;
  state.cursor = quarn_gepa::GepaCursor::new_cursor("run-test");
  state.cursor.phase = GepaCursorPhase::Failed;
  ASSERT_OK(quarn_gepa::refresh_terminal_run_projection(context(), state));
  EXPECT_EQ(quarn_writers_test::one(context().workspace.connection(),
                                    "SELECT state FROM optimization_runs"),
            "initializing");
}

}  // namespace
