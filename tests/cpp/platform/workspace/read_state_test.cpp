/*
 * Checks how a run's rendered optimizer state is derived from workspace rows, and how the counts
 * behind it are kept up to date. The first two tests feed literal inputs to the status and phase
 * rules; the rest use a fixture that seeds rows for run_a, derives a record or records a
 * transition, and compares the result with expected values. Later tests hold the counts kept on a
 * connection against a fresh count over the rows, through edits, rollbacks, writes from elsewhere
 * and a hand-over to a new connection. Cost is bounded by counting SQLite virtual machine steps
 * instead of time, so the limits do not depend on the machine's speed. Deriving a state needs a
 * run_limits row first.
 */
#include "platform/workspace.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/cache.hpp"
#include "platform/limits.hpp"
#include "platform/workspace/read_state_counts.hpp"
#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace limits = quarn_optimizer_platform::limits;
namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;

TEST(RenderedRulesTest, BlockAndTerminalStatus) {
  struct Case {
    const char* state;
    std::uint64_t effects;
    std::uint64_t jobs;
    const char* block;
    std::optional<std::string> terminal;
  };
  // Jobs outrank effects: evaluating with 2 effects and 1 job waits for jobs, and with 2 effects
  // and 0 jobs it waits for effects. Paused, failed and cancelled ignore the counts, so failed
  // with 3 jobs still has block status none. The spelling "canceled" is not taken as a terminal
  // state: it falls through to the count rule and has no terminal status.
  const Case kCases[] = {
      {"paused", 0, 3, "operator_pause", std::nullopt},
      {"failed", 2, 3, "none", std::string("failed")},
      {"completed", 0, 0, "none", std::string("success")},
      {"cancelled", 1, 1, "none", std::string("cancelled")},
      {"evaluating", 2, 0, "waiting_for_effects", std::nullopt},
      {"evaluating", 2, 1, "waiting_for_jobs", std::nullopt},
      {"proposing", 0, 0, "none", std::nullopt},
      {"canceled", 0, 1, "waiting_for_jobs", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(workspace::rendered_block_status(c.state, c.effects, c.jobs), c.block);
    EXPECT_EQ(workspace::rendered_terminal_status(c.state), c.terminal);
  }
}

TEST(RenderedRulesTest, PhasesFromTransitionDetails) {
  struct Case {
    const char* details;
    std::optional<std::string> generation;
    std::optional<std::string> candidate;
  };
  // The generation is appended as JSON text, so the number 2 gives generation_2 while the string
  // "g" keeps its quotes. The stage counts only when it is a string: 3 gives no candidate phase. A
  // missing key gives no value instead of an error.
  const Case kCases[] = {
      {R"({"generation":2,"stage":"candidate_minibatch"})", std::string("generation_2"),
       std::string("candidate_minibatch")},
      {R"({"generation":"g","stage":3})", std::string("generation_\"g\""), std::nullopt},
      {R"({"stage":"train"})", std::nullopt, std::string("train")},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.details);
    const Json details = Json::parse(c.details);
    EXPECT_EQ(workspace::rendered_generation_phase(details), c.generation);
    EXPECT_EQ(workspace::rendered_candidate_phase(details), c.candidate);
  }
}

// Every test starts with run_a in place but with no run limits, candidates or queue rows added by
// this class, so each test adds just what its expected counts name.
class DerivedStateTest : public quarn_test::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a", "evaluating");
  }
  // Tests that expect a derived record call this first, since derivation fails without a limits
  // row. The JSON is built through RunLimitsRecord, so the reader gets the form that the record
  // itself writes.
  void add_limits() {
    limits::RunLimitsInput input;
    input.run_id = "run_a";
    input.stop_policy = "stop";
    insert_row(db(), "run_limits",
               {{"run_id", "run_a"},
                {"record_json",
                 cache::stable_json(limits::RunLimitsRecord::from_input(std::move(input)).to_json())}});
  }
  // The reward is a CellValue and not a double so that a test can pass nullptr for a candidate
  // without a reward.
  void add_candidate(const std::string& id, quarn_test::CellValue reward,
                     const std::string& updated_at) {
    quarn_test::Cell reward_cell("train_reward", nullptr);
    reward_cell.value = reward;
    insert_row(db(), "candidates",
               {{"run_id", "run_a"}, {"candidate_id", id}, reward_cell, {"updated_at", updated_at}});
  }
  // Returns no value both when there is no best candidate and when the read fails; the check
  // inside tells the two apart by failing the test. Null details stand for a lookup without a
  // transition.
  std::optional<std::string> best(const Json* details = nullptr) {
    auto result = workspace::best_candidate_id(db(), "run_a", details);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    return result.ok() ? *result : std::nullopt;
  }
  // Everything but the target state and the details is fixed, including the time and sequence
  // number 7, so two calls with the same arguments present the same facts. The record is returned
  // without being stored; a test that wants it in rendered_optimizer_states inserts it itself.
  quarn_optimizer_platform::Result<quarn_optimizer_platform::runtime_records::RenderedRadizararItateRecord>
  derive(const std::string& to_state, const Json& details) {
    workspace::StateTransitionFacts facts;
    facts.run_id = "run_a";
    facts.from_state = "proposing";
    facts.to_state = to_state;
    facts.trigger = "rollouts_completed";
    facts.message = "moved";
    facts.at = "2026-01-01T00:00:00Z";
    facts.details = details;
    return workspace::rendered_optimizer_state_for_transition(db(), 7, facts);
  }
};

// Walks the precedence from the bottom up: highest reward, then latest updated_at, then largest
// candidate id; above these the id set on the run, and above that the id in the transition
// details.
TEST_F(DerivedStateTest, BestCandidateRule) {
  EXPECT_EQ(best(), std::nullopt);
  add_candidate("c_a", 0.5, "2026-01-01 00:00:01");
  add_candidate("c_b", 0.9, "2026-01-01 00:00:01");
  EXPECT_EQ(best(), "c_b");
  // c_c ties with c_b at 0.9 and wins by being one second newer. c_d is newer still, but its null
  // reward keeps it behind them.
  add_candidate("c_c", 0.9, "2026-01-01 00:00:02");
  add_candidate("c_d", nullptr, "2026-01-01 00:00:09");
  EXPECT_EQ(best(), "c_c");
  // Levels the times of c_b and c_c, so that only the id is left to decide. The rename that
  // follows makes the former c_b the larger id, c_e against c_c, and so the winner.
  quarn_test::exec_sql(db(), "UPDATE candidates SET updated_at = '2026-01-01 00:00:02' WHERE candidate_id = 'c_b'");
  quarn_test::exec_sql(db(), "UPDATE candidates SET candidate_id = 'c_e' WHERE candidate_id = 'c_b'");
  EXPECT_EQ(best(), "c_e");
  // A run column holding just spaces counts as unset, so the choice by reward still applies.
  quarn_test::exec_sql(db(), "UPDATE optimization_runs SET best_candidate_id = '   '");
  EXPECT_EQ(best(), "c_e");
  // The column now wins although c_a has the lower reward, 0.5 against 0.9. The value comes back
  // with its spaces: blankness is tested, but the id is not trimmed.
  quarn_test::exec_sql(db(), "UPDATE optimization_runs SET best_candidate_id = ' c_a '");
  EXPECT_EQ(best(), " c_a ");
  // Text in the details is taken before the run's column. A value that is not text, such as 3, is
  // passed over and the column is used again.
  const Json chosen = Json::parse(R"({"best_candidate_id":""})");
  EXPECT_EQ(best(&chosen), "");
  const Json not_text = Json::parse(R"({"best_candidate_id":3})");
  EXPECT_EQ(best(&not_text), " c_a ");
}

// With no limits row there is nothing to derive a budget status from, and the call reports an
// Invariant error instead of returning a partial record.
TEST_F(DerivedStateTest, DerivationNeedsRunLimits) {
  const auto derived = derive("evaluating", Json::object());
  ASSERT_FALSE(derived.ok());
  EXPECT_EQ(derived.error().kind(), ErrorKind::Invariant);
}

TEST_F(DerivedStateTest, DerivesQueuesBudgetEvidenceAndDetails) {
  add_limits();
  add_candidate("c_a", 0.5, "2026-01-01 00:00:01");
  // Running and planned effects are active, canceled and rejected ones are not, which gives the
  // active count of 2. All four still appear in by_lane and by_status, and just the row with a
  // failure class reaches failures_by_class.
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "running"}, {"lane", "rollout"}});
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "canceled"}, {"lane", "rollout"}, {"failure_class", "timeout"}});
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "rejected"}, {"lane", "proposer"}});
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "planned"}, {"lane", "proposer"}});
  // The four jobs cover the four lease groups. A lease that ran out in 2000 is lease_expired, a
  // completed job is terminal even though it still has a lease id, a null lease id is unleased,
  // and a lease without an expiry time is lease_active.
  insert_row(db(), "optimizer_jobs", {{"run_id", "run_a"}, {"status", "leased"}, {"kind", "rollout"}, {"lease_id", "l1"}, {"lease_expires_at", "2000-01-01 00:00:00"}});
  insert_row(db(), "optimizer_jobs", {{"run_id", "run_a"}, {"status", "completed"}, {"kind", "rollout"}, {"lease_id", "l2"}});
  insert_row(db(), "optimizer_jobs", {{"run_id", "run_a"}, {"status", "pending"}, {"kind", "proposer"}, {"lease_id", nullptr}});
  insert_row(db(), "optimizer_jobs", {{"run_id", "run_a"}, {"status", "running"}, {"kind", "proposer"}, {"lease_id", "l3"}, {"lease_expires_at", nullptr}});
  // A queued rollout job adds to the active jobs as well: leased, pending and running from
  // optimizer_jobs make 3, and this one makes 4.
  insert_row(db(), "rollout_jobs", {{"run_id", "run_a"}, {"status", "queued"}, {"evaluation_stage", "train"}});
  insert_row(db(), "manifests", {{"run_id", "run_a"}});
  const Json details = Json::parse(R"({"generation":2,"stage":"candidate_minibatch"})");
  ASSERT_OK_AND_ASSIGN(const auto record, derive("evaluating", details));
  EXPECT_EQ(record.run_phase, "evaluating");
  EXPECT_EQ(record.sequence_number, 7u);
  EXPECT_EQ(record.active_effect_count, 2u);
  EXPECT_EQ(record.active_job_count, 4u);
  EXPECT_EQ(record.block_status, "waiting_for_jobs");
  EXPECT_EQ(record.terminal_status, std::nullopt);
  EXPECT_EQ(record.best_candidate_id, "c_a");
  EXPECT_EQ(record.frontier_size, 1u);
  EXPECT_EQ(record.generation_phase, "generation_2");
  EXPECT_EQ(record.candidate_phase, "candidate_minibatch");
  // The whole object is compared, so an additional or missing key fails too. Groups whose tables
  // have no rows appear as empty objects and are not left out.
  EXPECT_EQ(record.queue_counts, Json::parse(R"({
    "active_effect_count": 2, "active_job_count": 4,
    "budget_reservations": {"by_status": {}},
    "optimizer_jobs": {
      "by_kind": {"proposer": 2, "rollout": 2},
      "by_lease": {"lease_active": 1, "lease_expired": 1, "terminal": 1, "unleased": 1},
      "by_status": {"completed": 1, "leased": 1, "pending": 1, "running": 1}},
    "rollout_jobs": {"by_stage": {"train": 1}, "by_status": {"queued": 1}},
    "runtime_effects": {
      "admissions_by_status": {}, "by_lane": {"proposer": 2, "rollout": 2},
      "by_status": {"canceled": 1, "planned": 1, "rejected": 1, "running": 1},
      "failures_by_class": {"timeout": 1}}})"));
  // Tables without rows are reported as 0, so a reader of the evidence can rely on each key being
  // there.
  EXPECT_EQ(record.evidence_status, Json::parse(R"({"artifact_refs": 0, "evidence_frames": 0,
    "invariant_violations": 0, "manifests": 1, "subagent_invocations": 0,
    "trace_annotations": 0, "verifier_jobs": 0})"));
  EXPECT_EQ(record.budget_status["run_id"], "run_a");
  EXPECT_EQ(record.budget_status["status"], "within_limits");
  EXPECT_EQ(record.details["trigger"], "rollouts_completed");
  EXPECT_EQ(record.details["message"], "moved");
  EXPECT_EQ(record.details["transition"]["to"], "evaluating");
  // The same rows and facts must give the same id, so the id cannot depend on when or how often
  // the state is derived.
  ASSERT_OK_AND_ASSIGN(const auto again, derive("evaluating", details));
  EXPECT_EQ(again.rendered_state_id, record.rendered_state_id);
}

// Uses the form of the call that takes a typed OptimizerTransition. Its enum values come out as
// text, such as proposer_started, and its own to_json() is what ends up under details.transition.
TEST_F(DerivedStateTest, RunTransitionCarriesItsOwnJsonForm) {
  add_limits();
  namespace state_machine = quarn_optimizer_platform::state_machine;
  state_machine::OptimizerTransition transition;
  transition.run_id = "run_a";
  transition.from = state_machine::OptimizerRunState::Ready;
  transition.to = state_machine::OptimizerRunState::Proposing;
  transition.trigger = state_machine::OptimizerTransitionTrigger::ProposerStarted;
  transition.message = "proposing";
  transition.at = "2026-01-01T00:00:00Z";
  // No candidate called c_forced is inserted, so this also shows that an id from the details is
  // used without being looked up in the candidates table.
  transition.details["best_candidate_id"] = "c_forced";
  ASSERT_OK_AND_ASSIGN(const auto record,
                       workspace::rendered_optimizer_state_for_transition(db(), 3, transition));
  EXPECT_EQ(record.details["transition"], transition.to_json());
  EXPECT_EQ(record.details["trigger"], "proposer_started");
  EXPECT_EQ(record.run_phase, "proposing");
  EXPECT_EQ(record.best_candidate_id, "c_forced");
}

TEST_F(DerivedStateTest, LatestTransitionAndRenderedState) {
  // Empty tables give a successful result with no value, which callers must keep apart from a
  // failed read.
  ASSERT_OK_AND_ASSIGN(const auto no_transition, workspace::latest_transition(db(), "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto no_state, workspace::latest_rendered_state(db(), "run_a"));
  EXPECT_FALSE(no_transition.has_value());
  EXPECT_FALSE(no_state.has_value());
  insert_row(db(), "optimizer_state_history", {{"run_id", "run_a"}, {"sequence_number", 1}, {"to_state", "ready"}, {"details_json", "{\"a\":1}"}});
  // The details are cut off after the opening brace. The transition is still returned, with null
  // details, so a damaged details column does not hide the latest state.
  insert_row(db(), "optimizer_state_history", {{"run_id", "run_a"}, {"sequence_number", 2}, {"to_state", "proposing"}, {"details_json", "{"}});
  ASSERT_OK_AND_ASSIGN(const auto transition, workspace::latest_transition(db(), "run_a"));
  ASSERT_TRUE(transition.has_value());
  EXPECT_EQ(transition->sequence_number, 2);
  EXPECT_EQ(transition->to_state, "proposing");
  EXPECT_TRUE(transition->details.is_null());

  add_limits();
  ASSERT_OK_AND_ASSIGN(const auto first, derive("ready", Json::object()));
  ASSERT_OK_AND_ASSIGN(const auto second, derive("proposing", Json::object()));
  // Both records carry sequence number 7 from derive(), so which one is latest rests on the column
  // value passed in here.
  const auto store_state = [&](const auto& record, int sequence) {
    insert_row(db(), "rendered_optimizer_states",
               {{"run_id", "run_a"}, {"sequence_number", sequence},
                {"run_phase", record.run_phase},
                {"record_json", cache::stable_json(record.to_json())}});
  };
  // The newer state goes in first, so picking the last inserted row would return "ready" and fail
  // the check below.
  store_state(second, 2);
  store_state(first, 1);
  ASSERT_OK_AND_ASSIGN(const auto latest, workspace::latest_rendered_state(db(), "run_a"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->run_phase, "proposing");
  // An array is valid JSON but not a record. Unlike damaged transition details, this makes the
  // read fail, and it does not fall back to the intact state with sequence number 1.
  quarn_test::exec_sql(db(), "UPDATE rendered_optimizer_states SET record_json = '[]' WHERE sequence_number = 2");
  const auto broken = workspace::latest_rendered_state(db(), "run_a");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

TEST_F(DerivedStateTest, TransitionWriterStoresTheDerivedState) {
  workspace::StateTransitionFacts facts;
  facts.run_id = "run_a";
  facts.from_state = "created";
  facts.to_state = "initializing";
  facts.trigger = "run_started";
  facts.message = "starting";
  facts.at = "2026-01-01T00:00:00Z";
  facts.details = Json::parse(R"({"generation":1})");
  // Recording a transition also derives the rendered state, so missing limits make the call fail
  // with the same error kind as the derivation on its own.
  const auto without_limits = workspace::record_state_transition(store(), 1, facts);
  ASSERT_FALSE(without_limits.ok());
  EXPECT_EQ(without_limits.error().kind(), ErrorKind::Invariant);

  add_limits();
  // The same facts go through once limits exist. This one call leaves both a rendered state and a
  // history row, which the two reads below check.
  ASSERT_OK(workspace::record_state_transition(store(), 2, facts));
  ASSERT_OK_AND_ASSIGN(const auto latest, workspace::latest_rendered_state(db(), "run_a"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->sequence_number, 2u);
  EXPECT_EQ(latest->run_phase, "initializing");
  EXPECT_EQ(latest->generation_phase, "generation_1");
  EXPECT_EQ(latest->details["transition"], Json::parse(R"({"at":"2026-01-01T00:00:00Z",
      "details":{"generation":1},"from":"created","message":"starting","run_id":"run_a",
      "to":"initializing","trigger":"run_started"})"));
  ASSERT_OK_AND_ASSIGN(const auto transition, workspace::latest_transition(db(), "run_a"));
  ASSERT_TRUE(transition.has_value());
  EXPECT_EQ(transition->details, Json::parse(R"({"generation":1})"));
}


// Turns the counts into one JSON value so that a single comparison covers all four fields and a
// failure prints both sides.
Json counts_json(const workspace::RenderedStateCounts& counts) {
  return Json{{"live_effects", counts.live_effects},
              {"live_jobs", counts.live_jobs},
              {"queue_counts", counts.queue_counts},
              {"evidence", counts.evidence}};
}

// Virtual machine steps, in hundreds, that `body` takes on `connection`.
template <class Body>
int hundreds_of_steps(quarn_optimizer_platform::sqlite::Connection& connection, Body&& body) {
  int ticks = 0;
  // SQLite calls the handler about once per 100 virtual machine instructions, so fewer than 100
  // steps can show as 0. Returning 0 lets the statement go on; any other value would interrupt it.
  // The lambda captures nothing because it has to convert to a C function pointer, so the counter
  // travels through the void pointer.
  sqlite3_progress_handler(
      connection.handle(), 100,
      [](void* counter) {
        ++*static_cast<int*>(counter);
        return 0;
      },
      &ticks);
  // A failing ASSERT_ in the body returns from the body's own lambda, so the handler is still
  // removed below.
  body();
  // The handler holds a pointer to the local ticks, so leaving it installed would let later
  // statements write to a dead stack slot.
  sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
  return ticks;
}


// Runs each action and then compares the kept counts with a fresh count, so a missed change shows
// at the action that caused it. Rows of run_b are mixed in to show that other runs stay out, until
// one of them is moved into run_a.
TEST_F(DerivedStateTest, KeptCountsFollowEveryChangeAsACountOverTheRowsWould) {
  // A statement, or a row inserted when `table` is named.
  struct Action {
    std::string sql;
    std::string table;
    std::vector<quarn_test::Cell> cells;
  };
  const auto sql = [](std::string text) { return Action{std::move(text), {}, {}}; };
  const auto job = [](const char* run, const char* id, const char* status, const char* kind) {
    return Action{{}, "optimizer_jobs",
                  {{"run_id", run}, {"job_id", id}, {"status", status}, {"kind", kind},
                   {"lease_id", nullptr}}};
  };
  const auto effect = [](const char* status, quarn_test::CellValue failure_class) {
    quarn_test::Cell failure("failure_class", nullptr);
    failure.value = std::move(failure_class);
    return Action{{}, "runtime_effects",
                  {{"run_id", "run_a"}, {"status", status}, {"lane", "rollout"}, failure}};
  };
  const auto row = [](const char* table, const char* run) {
    return Action{{}, table, {{"run_id", run}}};
  };
  struct Step {
    const char* name;
    std::vector<Action> actions;
    // Written through a connection of its own.
    bool other_connection = false;
  };
  // The steps build on each other, since later statements name jobs inserted earlier. The full
  // rollback must bring j4 back to leased and drop j6. In the savepoint step, rolling back to
  // "undone" restores the manifest and drops j7, while releasing "kept" commits j3 as running. The
  // last step checks that the connection's own writes are still followed after another connection
  // has written.
  const std::vector<Step> kSteps = {
      {"first rows",
       {job("run_a", "j1", "pending", "rollout"), job("run_a", "j2", "completed", "rollout"),
        job("run_b", "j3", "pending", "proposer"), effect("running", nullptr),
        effect("failed", std::string("timeout")),
        Action{{}, "rollout_jobs",
               {{"run_id", "run_a"}, {"status", "queued"}, {"evaluation_stage", "train"}}},
        Action{{}, "rollout_jobs",
               {{"run_id", "run_b"}, {"status", "queued"}, {"evaluation_stage", "heldout"}}},
        row("manifests", "run_a")}},
      {"appended rows",
       {job("run_a", "j4", "leased", "proposer"), job("run_b", "j5", "leased", "rollout"),
        Action{{}, "budget_reservations", {{"run_id", "run_a"}, {"status", "held"}}}}},
      {"statuses, kinds and runs changed",
       {sql("UPDATE optimizer_jobs SET status = 'completed' WHERE job_id = 'j1'"),
        sql("UPDATE optimizer_jobs SET kind = 'annotation' WHERE job_id = 'j4'"),
        sql("UPDATE optimizer_jobs SET run_id = 'run_a' WHERE job_id = 'j3'"),
        sql("UPDATE runtime_effects SET failure_class = 'http' WHERE status = 'running'")}},
      {"rows deleted",
       {sql("DELETE FROM rollout_jobs WHERE run_id = 'run_a'"),
        sql("DELETE FROM optimizer_jobs WHERE job_id = 'j2'")}},
      {"a transaction rolled back",
       {sql("BEGIN"), job("run_a", "j6", "pending", "rollout"),
        sql("UPDATE optimizer_jobs SET status = 'failed' WHERE job_id = 'j4'"), sql("ROLLBACK")}},
      {"a savepoint rolled back",
       {sql("SAVEPOINT kept"), sql("UPDATE optimizer_jobs SET status = 'running' WHERE job_id = 'j3'"),
        sql("SAVEPOINT undone"), sql("DELETE FROM manifests WHERE run_id = 'run_a'"),
        job("run_a", "j7", "pending", "rollout"), sql("ROLLBACK TO undone"), sql("RELEASE kept")}},
      {"another connection's writes",
       {job("run_a", "j8", "pending", "verification"),
        sql("UPDATE optimizer_jobs SET status = 'expired' WHERE job_id = 'j4'"),
        row("trace_annotations", "run_a")},
       true},
      {"rows written after another connection's", {job("run_a", "j9", "pending", "rollout")}},
  };
  // A second connection to the same file, so its writes do not pass through db() and have to be
  // noticed some other way.
  auto other = quarn_optimizer_platform::sqlite::Connection::open(
      store().path().string(), quarn_optimizer_platform::sqlite::OpenOptions{});
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  quarn_test::exec_sql(*other, "PRAGMA foreign_keys = OFF");
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    // The step for the other connection opens no transaction, so each of its statements commits at
    // once and db() can see it on the next read.
    auto& connection = step.other_connection ? *other : db();
    for (const auto& action : step.actions) {
      if (action.table.empty()) {
        quarn_test::exec_sql(connection, action.sql);
      } else {
        quarn_test::insert_row(connection, action.table, action.cells);
      }
      // Read inside a transaction too: those counts may yet be undone.
      ASSERT_OK_AND_ASSIGN(const auto kept, workspace::rendered_state_counts(db(), "run_a"));
      ASSERT_OK_AND_ASSIGN(const auto counted,
                           workspace::counted_rendered_state_counts(db(), "run_a"));
      // One of sql and table is empty for each action, so printing both names the action that
      // failed.
      EXPECT_EQ(counts_json(kept), counts_json(counted)) << action.sql << action.table;
    }
  }
}

TEST_F(DerivedStateTest, TransitionCostsWhatChangedSinceTheOneBeforeWhateverTheRunsSize) {
  add_limits();
  // Adds one job and one evidence frame per index, so that both the queue counts and the evidence
  // grow with the run. The surrounding transaction makes one commit of all the inserts.
  const auto add_jobs = [&](int first, int count) {
    quarn_test::exec_sql(db(), "BEGIN");
    for (int index = first; index < first + count; ++index) {
      insert_row(db(), "optimizer_jobs",
                 {{"run_id", "run_a"}, {"job_id", fmt::format("j{}", index)},
                  {"status", "completed"}, {"kind", "rollout"}});
      insert_row(db(), "evidence_frames", {{"run_id", "run_a"}});
    }
    quarn_test::exec_sql(db(), "COMMIT");
  };
  // One job changed since the transition before, in a run of few rows and
  // in one of many; the change and the transition made in a transaction of
  // their own or in one still open (as a step records its transitions with
  // the rows it writes, before its commit).
  const auto one_change_then_transition = [&](int job, bool in_transaction) {
    // Brings the kept counts up to date before measuring. Without it, the measured derivation
    // would also have to take in the rows added just before, and the figure would grow with their
    // number.
    EXPECT_TRUE(derive("evaluating", Json::object()).ok());
    if (in_transaction) quarn_test::exec_sql(db(), "BEGIN");
    // Falls outside the measured part: just the derivation after the change is counted, not the
    // cost of the update.
    quarn_test::exec_sql(
        db(), fmt::format("UPDATE optimizer_jobs SET status = 'failed' WHERE job_id = 'j{}'", job));
    const int steps =
        hundreds_of_steps(db(), [&] { EXPECT_TRUE(derive("evaluating", Json::object()).ok()); });
    if (in_transaction) quarn_test::exec_sql(db(), "COMMIT");
    return steps;
  };
  add_jobs(0, 20);
  const int few = one_change_then_transition(3, false);
  const int few_inside = one_change_then_transition(4, true);
  add_jobs(20, 4000);
  const int many = one_change_then_transition(3000, false);
  const int many_inside = one_change_then_transition(3001, true);
  // The margin of 5 ticks is about 500 steps. A loop over the 4,000 added jobs, at one step or
  // more for each, would add at least 40 ticks and fail.
  EXPECT_LE(many, few + 5) << "few rows: " << few << ", many rows: " << many;
  EXPECT_LE(many_inside, few_inside + 5)
      << "in a transaction, few rows: " << few_inside << ", many rows: " << many_inside;
}

// Counts brought up to date after a commit (as a step does once it has
// committed its rows) leave a transition inside the next transaction reading
// what changed after them, not every row the commit wrote; and a refresh
// where nothing is kept, or inside a transaction, leaves things as they are.
TEST_F(DerivedStateTest, CountsRefreshedAfterACommitLeaveTheNextTransactionItsOwnChanges) {
  add_limits();
  // Shared by all calls of add_jobs, so job ids go on from the last batch: j0 to j4 first, then j5
  // to j4004.
  int next_job = 0;
  const auto add_jobs = [&](int count) {
    quarn_test::exec_sql(db(), "BEGIN");
    for (int index = 0; index < count; ++index, ++next_job) {
      insert_row(db(), "optimizer_jobs",
                 {{"run_id", "run_a"}, {"job_id", fmt::format("j{}", next_job)},
                  {"status", "completed"}, {"kind", "rollout"}});
      insert_row(db(), "evidence_frames", {{"run_id", "run_a"}});
    }
    quarn_test::exec_sql(db(), "COMMIT");
  };
  // Nothing kept yet: the refresh reads nothing and keeps nothing.
  ASSERT_OK(workspace::refresh_rendered_state_counts(db(), "run_a"));
  EXPECT_EQ(hundreds_of_steps(
                db(), [&] { ASSERT_OK(workspace::refresh_rendered_state_counts(db(), "run_a")); }),
            0);
  // The first derivation is what leaves counts on the connection; from here on a refresh has
  // something to bring up to date.
  EXPECT_TRUE(derive("evaluating", Json::object()).ok());
  const auto refreshed_then_transition_inside = [&](int added) {
    add_jobs(added);
    // Runs after the commit and before the next BEGIN, so the rows just added are taken in here
    // and not during the measured derivation.
    EXPECT_TRUE(workspace::refresh_rendered_state_counts(db(), "run_a").ok());
    quarn_test::exec_sql(db(), "BEGIN");
    // Inside a transaction the refresh leaves the changes to its end.
    EXPECT_TRUE(workspace::refresh_rendered_state_counts(db(), "run_a").ok());
    quarn_test::exec_sql(db(), "UPDATE optimizer_jobs SET status = 'failed' WHERE job_id = 'j1'");
    const int steps =
        hundreds_of_steps(db(), [&] { EXPECT_TRUE(derive("evaluating", Json::object()).ok()); });
    quarn_test::exec_sql(db(), "COMMIT");
    // Being cheap is not enough: after the commit the kept counts must also include the one job
    // changed inside the transaction.
    const auto kept = workspace::rendered_state_counts(db(), "run_a");
    const auto counted = workspace::counted_rendered_state_counts(db(), "run_a");
    EXPECT_TRUE(kept.ok() && counted.ok());
    // This lambda returns a value, so it cannot use ASSERT_ macros, which return nothing. The
    // condition keeps a failed result from being dereferenced after the EXPECT_ above has let the
    // test go on.
    if (kept.ok() && counted.ok()) {
      EXPECT_EQ(kept->queue_counts, counted->queue_counts);
      EXPECT_EQ(kept->evidence, counted->evidence);
    }
    return steps;
  };
  const int after_few = refreshed_then_transition_inside(5);
  const int after_many = refreshed_then_transition_inside(4000);
  EXPECT_LE(after_many, after_few + 5) << "after few rows: " << after_few
                                       << ", after many: " << after_many;
}

// Counts taken from one connection and given to another (as a run's next
// step opens the workspace again) go on there from what changed since, not
// from a count over every row, and stay what a count over the rows gives.
TEST_F(DerivedStateTest, CountsGivenToAnotherConnectionGoOnFromWhatChanged) {
  namespace sqlite = quarn_optimizer_platform::sqlite;
  // Counts across both connections, since they write to the same file and the job ids must not
  // repeat.
  int next_job = 0;
  const auto add_jobs = [&](sqlite::Connection& connection, int count) {
    quarn_test::exec_sql(connection, "BEGIN");
    for (int index = 0; index < count; ++index, ++next_job) {
      insert_row(connection, "optimizer_jobs",
                 {{"run_id", "run_a"}, {"job_id", fmt::format("j{}", next_job)},
                  {"status", "completed"}, {"kind", "rollout"}});
      insert_row(connection, "evidence_frames", {{"run_id", "run_a"}});
    }
    quarn_test::exec_sql(connection, "COMMIT");
  };
  // What a rendering costs on a connection opened afresh, given the counts
  // the one before kept, after one change of its own.
  const auto render_on_a_new_connection = [&](int changed_job, int& steps) {
    // Reads the counts on db() so that there is something to hand over; the null check below
    // relies on it.
    ASSERT_OK(workspace::rendered_state_counts(db(), "run_a"));
    ASSERT_OK(workspace::rendered_state_counts(db(), "run_a"));
    ASSERT_OK_AND_ASSIGN(auto counts, workspace::take_rendered_state_counts(db(), "run_a"));
    EXPECT_NE(counts, nullptr);
    ASSERT_OK_AND_ASSIGN(auto next,
                         sqlite::Connection::open(store().path().string(), sqlite::OpenOptions{}));
    quarn_test::exec_sql(next, "PRAGMA foreign_keys = OFF");
    // Read before this connection writes anything, so the update and the insert below come after
    // the point at which the counts are adopted.
    ASSERT_OK_AND_ASSIGN(const std::int64_t version, next.data_version());
    // Ownership moves to the new connection here, and counts must not be used afterwards.
    ASSERT_OK(workspace::adopt_rendered_state_counts(next, std::move(counts), version));
    quarn_test::exec_sql(
        next, fmt::format("UPDATE optimizer_jobs SET status = 'failed' WHERE job_id = 'j{}'",
                          changed_job));
    // Together with the update above, this gives the adopted counts both a changed row and new
    // rows to pick up.
    add_jobs(next, 1);
    steps = hundreds_of_steps(
        next, [&] { EXPECT_TRUE(workspace::rendered_state_counts(next, "run_a").ok()); });
    ASSERT_OK_AND_ASSIGN(const auto kept, workspace::rendered_state_counts(next, "run_a"));
    ASSERT_OK_AND_ASSIGN(const auto counted, workspace::counted_rendered_state_counts(next, "run_a"));
    EXPECT_EQ(counts_json(kept), counts_json(counted));
  };
  add_jobs(db(), 20);
  int few = 0;
  // A failed ASSERT_ in the lambda leaves just the lambda. This macro stops the test as well, so
  // that a few or many still at 0 is not compared.
  ASSERT_NO_FATAL_FAILURE(render_on_a_new_connection(3, few));
  add_jobs(db(), 4000);
  int many = 0;
  ASSERT_NO_FATAL_FAILURE(render_on_a_new_connection(3000, many));
  EXPECT_LE(many, few + 5) << "few rows: " << few << ", many rows: " << many;
}

}  // namespace
