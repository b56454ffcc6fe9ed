/*
 * Checks what the workspace reads back about a run's budget and usage: its limits, the ledger
 * snapshot summed from commits and reservations, single records by id, and usage per run and per
 * campaign. The fixtures write rows straight into the tables and the tests then call the read
 * functions on the same database, so a test can store states such as a missing cost or unreadable
 * text. Two reads keep results between calls, the limits memo and the commit totals; both are
 * compared with a fresh or full read of the same rows after each change. Expected numbers
 * elsewhere are worked out from the few rows a test stores.
 */
#include "platform/workspace.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/limits.hpp"
#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace limits = quarn_optimizer_platform::limits;
namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::exec_sql;
using quarn_test::insert_row;

// The text goes through from_input and to_json so that a stored row holds a record the reader can
// parse back. Only the cost and the stop policy vary between rows; the rollout limit stays at 100.
std::string limits_json(const std::string& run_id, std::optional<double> max_cost,
                        std::string stop_policy = "stop") {
  limits::RunLimitsInput input;
  input.run_id = run_id;
  input.max_cost_usd = max_cost;
  input.max_total_rollouts = 100;
  input.stop_policy = stop_policy;
  return cache::stable_json(limits::RunLimitsRecord::from_input(std::move(input)).to_json());
}

// The run row is added once per test, after the base fixture is set up, and the helpers below
// write for that run alone. Each helper fixes the columns no test varies, so the expected sums
// follow from the arguments and those constants.
class BudgetReadTest : public quarn_test::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    add_run("run_a");
  }
  void add_limits(const std::string& id, const std::string& updated_at,
                  const std::string& stop_policy) {
    // The stop policy doubles as a label: a test gives each row its own text and sees from it
    // which row was read.
    insert_row(db(), "run_limits", {{"run_id", "run_a"},
                                    {"run_limits_id", id},
                                    {"record_json", limits_json("run_a", 5.0, stop_policy)},
                                    {"updated_at", updated_at}});
  }
  // Each commit has one completion token and two wall seconds, so n commits add n to the
  // completion tokens and 2n to the wall seconds, and the total tokens are the prompt tokens plus
  // n.
  void add_commit(quarn_test::CellValue cost, int prompt, int rollouts) {
    std::vector<quarn_test::Cell> cells = {{"run_id", "run_a"},
                                           {"prompt_tokens", prompt},
                                           {"completion_tokens", 1},
                                           {"total_tokens", prompt + 1},
                                           {"rollout_count", rollouts},
                                           {"wall_seconds", 2}};
    // The cost may be null, an integer or a double, so the cell is made with a null and its value
    // replaced by whatever the caller gave. A null cost thus reaches the column as null and not as
    // zero.
    quarn_test::Cell cost_cell("cost_usd", nullptr);
    cost_cell.value = cost;
    cells.push_back(cost_cell);
    insert_row(db(), "budget_commits", cells);
  }
  // Each reservation asks for three rollouts whatever its status. The cost and prompt limits may
  // be null, and no wall time limit is written at all.
  void add_reservation(const std::string& status, quarn_test::CellValue cost,
                       quarn_test::CellValue prompt) {
    quarn_test::Cell cost_cell("max_cost_usd", nullptr);
    cost_cell.value = cost;
    quarn_test::Cell prompt_cell("max_prompt_tokens", nullptr);
    prompt_cell.value = prompt;
    insert_row(db(), "budget_reservations",
               {{"run_id", "run_a"}, {"status", status}, cost_cell, prompt_cell,
                {"max_rollouts", 3}});
  }
};

// With no limits row the snapshot and the required read fail with the same text, while the latest
// read succeeds with an empty optional. A caller that can go on without limits has to use the
// latter.
TEST_F(BudgetReadTest, MissingLimitsFailTheSnapshotButNotTheLatestRead) {
  const std::string message =
      "optimizer invariant violated: run_id=run_a has no run_limits record before runtime effect "
      "admission";
  EXPECT_EQ(quarn_test::outcome(workspace::budget_ledger_snapshot(db(), "run_a")), message);
  EXPECT_EQ(quarn_test::outcome(workspace::required_run_limits(db(), "run_a")), message);
  ASSERT_OK_AND_ASSIGN(const auto latest, workspace::latest_run_limits(db(), "run_a"));
  EXPECT_FALSE(latest.has_value());
}

// The update time decides first, then the higher id. limits_z has the highest id but the oldest
// time, so it loses; limits_a and limits_c share the newest time, and limits_c wins the tie.
TEST_F(BudgetReadTest, LatestLimitsByUpdateTimeThenId) {
  add_limits("limits_b", "2026-01-01 00:00:00", "older");
  add_limits("limits_z", "2025-12-31 00:00:00", "oldest_highest_id");
  add_limits("limits_a", "2026-01-02 00:00:00", "tie_low");
  add_limits("limits_c", "2026-01-02 00:00:00", "tie_high");
  ASSERT_OK_AND_ASSIGN(const auto latest, workspace::required_run_limits(db(), "run_a"));
  EXPECT_EQ(latest.stop_policy, "tie_high");
}

// The memo gives what a fresh read gives after every kind of change to the
// stored limits: none, a first row, a newer row, a row stored over with
// another text or the same one, a text that does not parse, and removal.
TEST_F(BudgetReadTest, KeptLimitsReadAsAFreshReadAfterEveryChange) {
  // Only the text of limits_b changes here and its updated_at stays as it was, so a memo that
  // looked at the id and the time alone would miss the change. Before limits_b is added this would
  // update no row.
  const auto store_over = [&](const std::string& text) {
    auto statement = db().prepare("UPDATE run_limits SET record_json = ?1 WHERE run_limits_id = ?2");
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(statement.value().bind_text(1, text).ok());
    ASSERT_TRUE(statement.value().bind_text(2, "limits_b").ok());
    ASSERT_TRUE(statement.value().run().ok());
  };
  // The steps build on each other and their order matters: limits_b has to be the newest row
  // before its text is stored over, or the changes would not reach the row that is read.
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"none stored", [] {}},
      {"a first row", [&] { add_limits("limits_a", "2026-01-01 00:00:00", "first"); }},
      {"read again unchanged", [] {}},
      {"a newer row", [&] { add_limits("limits_b", "2026-01-02 00:00:00", "newer"); }},
      {"stored over with another text",
       [&] { store_over(limits_json("run_a", 7.5, "raised")); }},
      {"stored over with the same text",
       [&] { store_over(limits_json("run_a", 7.5, "raised")); }},
      {"a text that does not parse", [&] { store_over("{\"run_id\": 3}"); }},
      {"the text before it again", [&] { store_over(limits_json("run_a", 7.5, "raised")); }},
      {"removed", [&] { quarn_test::exec_sql(db(), "DELETE FROM run_limits"); }},
      {"stored again", [&] { add_limits("limits_c", "2026-01-03 00:00:00", "again"); }},
  };
  // One memo lives through all the steps, so whatever it kept from an earlier step is still there
  // when the next change comes.
  workspace::RunLimitsMemo memo;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.change);
    change.apply();
    const auto fresh = workspace::required_run_limits(db(), "run_a");
    const auto kept = memo.required(db(), "run_a");
    ASSERT_EQ(kept.ok(), fresh.ok());
    // A failed read has no value to compare, so the outcomes are compared and the step ends. With
    // no stored row, for example, the memo must give the error a fresh read gives and not a record
    // it kept earlier.
    if (!fresh.ok()) {
      EXPECT_EQ(quarn_test::outcome(kept), quarn_test::outcome(fresh));
      continue;
    }
    // Comparing the stable JSON of both records covers every field they write out, not just the
    // one that changed.
    EXPECT_EQ(cache::stable_json(kept.value()->to_json()),
              cache::stable_json(fresh.value().to_json()));
  }
}

// No commits means that nothing was spent, which is a known cost of 0.0. An empty optional is kept
// for the case where some commit has no cost.
TEST_F(BudgetReadTest, EmptyLedgerHasAKnownZeroCost) {
  add_limits("limits_a", "2026-01-01 00:00:00", "stop");
  ASSERT_OK_AND_ASSIGN(const auto snapshot, workspace::budget_ledger_snapshot(db(), "run_a"));
  EXPECT_EQ(snapshot.spent_cost_usd, std::optional<double>(0.0));
  EXPECT_EQ(snapshot.reserved_cost_usd, 0.0);
  EXPECT_EQ(snapshot.spent_rollouts, 0u);
  EXPECT_EQ(snapshot.reserved_rollouts, 0u);
  EXPECT_EQ(snapshot.max_cost_usd, std::optional<double>(5.0));
}

// Two costs give 0.5 + 0.25 = 0.75. A third commit without one makes the whole sum unknown, since
// 0.75 would understate it.
TEST_F(BudgetReadTest, OneCommitWithoutCostMakesTheSpentCostUnknown) {
  add_limits("limits_a", "2026-01-01 00:00:00", "stop");
  add_commit(0.5, 10, 1);
  add_commit(0.25, 20, 2);
  ASSERT_OK_AND_ASSIGN(const auto known, workspace::budget_ledger_snapshot(db(), "run_a"));
  EXPECT_EQ(known.spent_cost_usd, std::optional<double>(0.75));
  add_commit(nullptr, 30, 3);
  ASSERT_OK_AND_ASSIGN(const auto unknown, workspace::budget_ledger_snapshot(db(), "run_a"));
  EXPECT_FALSE(unknown.spent_cost_usd.has_value());
  // The other sums still count all three commits: prompt tokens 10 + 20 + 30 = 60, total tokens 11
  // + 21 + 31 = 63, rollouts 1 + 2 + 3 = 6 and wall seconds 3 * 2 = 6.
  EXPECT_EQ(unknown.spent_prompt_tokens, 60u);
  EXPECT_EQ(unknown.spent_total_tokens, 63u);
  EXPECT_EQ(unknown.spent_rollouts, 6u);
  EXPECT_EQ(unknown.spent_wall_seconds, 6u);
  EXPECT_EQ(unknown.status, "unknown_cost");
}

// The committed and failed reservations hold nothing back any more, so only the leased and the
// running one count.
TEST_F(BudgetReadTest, OnlyLiveReservationsAreReserved) {
  add_limits("limits_a", "2026-01-01 00:00:00", "stop");
  add_reservation("committed", 1.0, 100);
  add_reservation("failed", 1.0, 100);
  add_reservation("leased", 0.5, 7);
  add_reservation("running", nullptr, nullptr);
  ASSERT_OK_AND_ASSIGN(const auto snapshot, workspace::budget_ledger_snapshot(db(), "run_a"));
  // Unlike a commit without a cost, a reservation with null limits leaves the sums known and adds
  // nothing to them: the cost stays 0.5 and the prompt tokens 7. Its rollouts still count, giving
  // 3 + 3 = 6.
  EXPECT_EQ(snapshot.reserved_cost_usd, 0.5);
  EXPECT_EQ(snapshot.reserved_prompt_tokens, 7u);
  EXPECT_EQ(snapshot.reserved_rollouts, 6u);
  EXPECT_EQ(snapshot.reserved_wall_seconds, 0u);
}

// Two commits of INT64_MAX tokens cannot be summed in a signed 64-bit integer. The snapshot has to
// report the database error and not a wrapped or rounded number.
TEST_F(BudgetReadTest, ASumBeyondSixtyFourBitsFailsTheSnapshot) {
  add_limits("limits_a", "2026-01-01 00:00:00", "stop");
  for (int i = 0; i < 2; ++i) {
    insert_row(db(), "budget_commits",
               {{"run_id", "run_a"}, {"prompt_tokens", std::int64_t{INT64_MAX}}, {"cost_usd", 0.0}});
  }
  const auto snapshot = workspace::budget_ledger_snapshot(db(), "run_a");
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error().kind(), ErrorKind::Sqlite);
}

// The kept totals against one query over every commit, bit for bit.
void expect_same_totals(quarn_optimizer_platform::sqlite::Connection& connection,
                        const std::string& context) {
  // A failed assertion leaves only this helper, not the test that called it, so the later steps of
  // a loop still run and the context tells which of them failed.
  ASSERT_OK_AND_ASSIGN(const auto kept, workspace::budget_commit_totals(connection, "run_a"));
  ASSERT_OK_AND_ASSIGN(const auto full,
                       workspace::budget_commit_totals_in_full(connection, "run_a"));
  // Presence is compared first because the costs are dereferenced below, and an unknown cost must
  // be unknown in both reads.
  ASSERT_EQ(kept.cost_usd.has_value(), full.cost_usd.has_value()) << context;
  if (full.cost_usd) {
    // Comparing the bits is stricter than ==, which takes -0.0 and 0.0 as equal and would hide a
    // lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*kept.cost_usd),
              std::bit_cast<std::uint64_t>(*full.cost_usd))
        << context << ": " << *kept.cost_usd << " vs " << *full.cost_usd;
  }
  EXPECT_EQ(kept.prompt_tokens, full.prompt_tokens) << context;
  EXPECT_EQ(kept.completion_tokens, full.completion_tokens) << context;
  EXPECT_EQ(kept.total_tokens, full.total_tokens) << context;
  EXPECT_EQ(kept.rollouts, full.rollouts) << context;
  EXPECT_EQ(kept.wall_seconds, full.wall_seconds) << context;
}

TEST_F(BudgetReadTest, KeptCommitTotalsEqualTheFullSumAfterEveryAppend) {
  // At this size a double no longer holds each whole number: adding 1.0 to 2^53 rounds back to
  // 2^53.
  const double big = 9007199254740992.0;  // 2^53
  // The costs are picked so that the way of adding shows in the result. In the case of large and
  // small numbers, plain addition from left to right loses the 1.0 beside 1e300 and ends at 3.5,
  // while the exact sum is 4.5. Totals carried on from one read to the next must still match the
  // full query.
  const std::vector<std::pair<std::string, std::vector<quarn_test::CellValue>>> cases = {
      {"tenths", {0.1, 0.1, 0.1, 0.2, 0.3}},
      {"tiny beside ones", {1e-17, 1.0, -1.0, 1e-17, 1e-17}},
      {"large and small", {1e300, 1.0, -1e300, 3.5}},
      {"whole numbers", {3.0, 4.0, -2.0, 1000000.0}},
      {"signed zeros", {-0.0, 0.0, -0.0}},
      {"whole numbers past exact", {big, 1.0, 1.0, -big}},
      {"a missing cost", {0.5, nullptr, 0.25}},
      {"integers", {std::int64_t{2}, std::int64_t{-7}, 0.5}},
  };
  for (const auto& [name, costs] : cases) {
    // The totals kept from the case before must not survive this delete, which the check before
    // the first commit confirms.
    exec_sql(db(), "DELETE FROM budget_commits");
    expect_same_totals(db(), name + " before any commit");
    int prompt = 1;
    for (const auto& cost : costs) {
      add_commit(cost, prompt, 1);
      // Prompt tokens go 1, 3, 9 and so on, so a row left out or added twice changes the sum
      // visibly. The number in the context below is the already tripled one: "after 3" means after
      // the first commit.
      prompt *= 3;
      expect_same_totals(db(), name + " after " + std::to_string(prompt));
    }
  }
}

// Counts the rows that were summed, not just the result, since adding up everything again would
// give the same totals.
TEST_F(BudgetReadTest, KeptCommitTotalsReadOnlyTheRowsStoredSinceTheLastRead) {
  for (int i = 0; i < 6; ++i) add_commit(1.0, 10, 1);
  ASSERT_OK(workspace::budget_commit_totals(db(), "run_a"));
  // The counter keeps growing, so the test looks at the difference from this point on.
  const auto before = workspace::budget_commit_rows_summed(db());
  add_commit(2.0, 5, 1);
  ASSERT_OK_AND_ASSIGN(const auto totals, workspace::budget_commit_totals(db(), "run_a"));
  EXPECT_EQ(workspace::budget_commit_rows_summed(db()) - before, 1u);
  // Six commits of 1.0 and one of 2.0 make 8.0, and the prompt tokens are 6 * 10 + 5 = 65, though
  // only the last row was read for it.
  EXPECT_EQ(totals.cost_usd, std::optional<double>(8.0));
  EXPECT_EQ(totals.prompt_tokens, 65u);
  // With nothing stored in between, a further read sums no row at all.
  ASSERT_OK(workspace::budget_commit_totals(db(), "run_a"));
  EXPECT_EQ(workspace::budget_commit_rows_summed(db()) - before, 1u);
}

// Each change the kept totals did not make themselves: the next read gives
// what the full query gives.
TEST_F(BudgetReadTest, KeptCommitTotalsFollowChangesTheyDidNotSee) {
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"another connection stores over a commit and appends one",
       [&] {
         ASSERT_OK_AND_ASSIGN(auto other, quarn_optimizer_platform::sqlite::Connection::open(
                                              dir_.file("workspace.sqlite")));
         // This setting belongs to a connection, so the second one needs it set for itself.
         exec_sql(other, "PRAGMA foreign_keys = OFF");
         // The lowest rowid is a commit that the read before the change already summed. Picking up
         // only newer rows would therefore miss the new cost.
         exec_sql(other, "UPDATE budget_commits SET cost_usd = 8.0, prompt_tokens = 9 WHERE "
                         "rowid = (SELECT min(rowid) FROM budget_commits)");
         insert_row(other, "budget_commits",
                    {{"run_id", "run_a"}, {"cost_usd", 4.0}, {"prompt_tokens", 1000}});
       }},
      {"a commit is stored over",
       [&] { exec_sql(db(), "UPDATE budget_commits SET cost_usd = 9.0, prompt_tokens = 7 "
                            "WHERE rowid = (SELECT min(rowid) FROM budget_commits)"); }},
      {"another run's commits come between",
       [&] {
         // These rows come after the last row summed but belong to another run, so they must not
         // enter the totals of run_a, nor hide the commit appended later.
         for (int i = 0; i < 3; ++i) {
           insert_row(db(), "budget_commits",
                      {{"run_id", "run_b"}, {"cost_usd", 50.0}, {"prompt_tokens", 500}});
         }
       }},
      {"a commit is deleted",
       [&] { exec_sql(db(), "DELETE FROM budget_commits WHERE rowid = "
                            "(SELECT min(rowid) FROM budget_commits)"); }},
      {"a transaction read within is undone",
       [&] {
         // The read inside the transaction sums a commit that the rollback then removes. What was
         // kept from that read must not outlive it.
         exec_sql(db(), "BEGIN");
         add_commit(5.0, 100, 1);
         expect_same_totals(db(), "inside the transaction");
         exec_sql(db(), "ROLLBACK");
       }},
      {"a savepoint read within is undone and its row taken again",
       [&] {
         // After the undo a new commit may get the rowid of one of the two undone rows.
         // Remembering the last rowid is then not enough to tell that the 5.0 and 6.0 are gone and
         // a 7.0 stands there.
         exec_sql(db(), "SAVEPOINT inner_write");
         add_commit(5.0, 100, 1);
         add_commit(6.0, 200, 1);
         expect_same_totals(db(), "inside the savepoint");
         exec_sql(db(), "ROLLBACK TO inner_write");
         // ROLLBACK TO undoes the writes but leaves the savepoint open; the release closes it, so
         // that the next commit is stored outside it.
         exec_sql(db(), "RELEASE inner_write");
         add_commit(7.0, 300, 1);
       }},
  };
  for (const auto& [name, change] : changes) {
    exec_sql(db(), "DELETE FROM budget_commits");
    add_commit(1.0, 10, 1);
    add_commit(2.0, 20, 1);
    // This read makes sure that there are kept totals, of 3.0 and 30 prompt tokens, before the
    // change is made.
    expect_same_totals(db(), name + " before");
    change();
    expect_same_totals(db(), name);
    // A further append shows that the totals also carry on from the right base and were not merely
    // correct once.
    add_commit(3.0, 30, 1);
    expect_same_totals(db(), name + " then an append");
  }
}

TEST_F(BudgetReadTest, SingleRecordsByIdWithinTheirRun) {
  limits::BudgetReservationInput input;
  input.run_id = "run_a";
  input.runtime_effect_id = "effect_1";
  input.status = "reserved";
  const auto reservation = limits::BudgetReservationRecord::from_input(std::move(input));
  insert_row(db(), "budget_reservations",
             {{"run_id", "run_a"},
              {"budget_reservation_id", "res_1"},
              {"record_json", cache::stable_json(reservation.to_json())}});
  // The broken text can be stored, so the failure shows only when the record is read.
  insert_row(db(), "budget_reservations",
             {{"run_id", "run_a"}, {"budget_reservation_id", "res_bad"}, {"record_json", "{"}});
  ASSERT_OK_AND_ASSIGN(const auto read, workspace::budget_reservation(db(), "run_a", "res_1"));
  EXPECT_EQ(read.runtime_effect_id, "effect_1");
  // The id exists, but under run_a. The lookup needs both run and id to match and reports the pair
  // it was asked for.
  EXPECT_EQ(quarn_test::outcome(workspace::budget_reservation(db(), "run_b", "res_1")),
            "optimizer invariant violated: budget reservation does not exist run_id=run_b "
            "budget_reservation_id=res_1");
  EXPECT_EQ(quarn_test::outcome(workspace::runtime_effect(db(), "run_a", "effect_9")),
            "optimizer invariant violated: runtime effect does not exist run_id=run_a "
            "runtime_effect_id=effect_9");
  // A row that is there but cannot be parsed gives a JSON error, which keeps it apart from a
  // missing one.
  const auto broken = workspace::budget_reservation(db(), "run_a", "res_bad");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
}

// Each ledger row has two completion tokens, so its total is the prompt tokens plus two.
class UsageReadTest : public quarn_test::WorkspaceFixture {
 protected:
  void add_ledger(const std::string& run_id, quarn_test::CellValue cost, int prompt) {
    quarn_test::Cell cost_cell("cost_usd", nullptr);
    cost_cell.value = cost;
    insert_row(db(), "usage_ledger", {{"run_id", run_id},
                                      cost_cell,
                                      {"prompt_tokens", prompt},
                                      {"completion_tokens", 2},
                                      {"total_tokens", prompt + 2}});
  }
};

TEST_F(UsageReadTest, RunRowWinsOverTheLedger) {
  // The run rows differ in what they know: a cost without usage, an empty but valid usage object,
  // and a usage text that is not JSON. run_missing gets no run row at all.
  add_run("run_cost", "completed", {{"cost_usd", 1.5}, {"usage_json", nullptr}});
  add_run("run_empty_usage", "completed", {{"cost_usd", nullptr}, {"usage_json", "{}"}});
  add_run("run_bad_usage", "completed", {{"cost_usd", nullptr}, {"usage_json", "not json"}});
  // These four get the same two ledger rows, so differences in their results come from the run row
  // alone.
  for (const auto* run : {"run_cost", "run_empty_usage", "run_bad_usage", "run_missing"}) {
    add_ledger(run, 0.25, 10);
    add_ledger(run, 0.5, 5);
  }
  add_ledger("run_unknown", 0.25, 10);
  add_ledger("run_unknown", nullptr, -4);

  struct Case {
    const char* run_id;
    std::optional<double> cost;
    Json usage;
  };
  const Json ledger = Json::parse(R"({"completion_tokens":4,"prompt_tokens":15,"total_tokens":19})");
  // A cost or a readable usage on the run row is enough to leave the ledger aside, even if the
  // other value is then null. Otherwise the ledger sums apply: 0.25 + 0.5 = 0.75 and 10 + 5 = 15
  // prompt tokens. In run_unknown the negative count adds nothing, so the prompt tokens are 10 and
  // not 6, and the null cost makes the cost unknown.
  const Case kCases[] = {
      {"run_cost", 1.5, nullptr},
      {"run_empty_usage", std::nullopt, Json::object()},
      {"run_bad_usage", 0.75, ledger},
      {"run_missing", 0.75, ledger},
      {"run_unknown", std::nullopt,
       Json::parse(R"({"completion_tokens":4,"prompt_tokens":10,"total_tokens":12})")},
      {"run_nothing", std::nullopt, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.run_id);
    ASSERT_OK_AND_ASSIGN(const auto totals, workspace::usage_totals_for_run(store(), c.run_id));
    EXPECT_EQ(totals.cost_usd, c.cost);
    EXPECT_EQ(totals.usage, c.usage);
  }
}

TEST_F(UsageReadTest, CampaignListsFinishedRequestsInSubmissionOrder) {
  // The result text is broken in each request on purpose: the listing gives a null result for it
  // and does not fail.
  const auto add = [&](const std::string& id, const std::string& campaign,
                       const std::string& status, quarn_test::CellValue cost,
                       const std::string& submitted_at) {
    quarn_test::Cell cost_cell("cost_usd", nullptr);
    cost_cell.value = cost;
    insert_row(db(), "run_requests", {{"request_id", id},
                                      {"run_id", "run_" + id},
                                      {"campaign_id", campaign},
                                      {"status", status},
                                      cost_cell,
                                      {"usage_json", "{\"total_tokens\":3}"},
                                      {"result_json", "{"},
                                      {"submitted_at", submitted_at}});
  };
  // req_b is stored before req_a with the same submission time, so the expected order shows that
  // the request id breaks the tie. req_c is still running and req_d belongs to another campaign,
  // so neither is listed.
  add("req_b", "camp", "failed", nullptr, "2026-01-01 00:00:00");
  add("req_a", "camp", "completed", 1.0, "2026-01-01 00:00:00");
  add("req_c", "camp", "running", 9.0, "2025-01-01 00:00:00");
  add("req_d", "other", "completed", 2.0, "2025-01-01 00:00:00");
  ASSERT_OK_AND_ASSIGN(const auto usage, workspace::campaign_usage(db(), "camp"));
  // The campaign cost is null because req_b has no cost, although req_a cost 1.0. A failed request
  // counts as finished too, hence two terminal runs.
  EXPECT_EQ(usage, Json::parse(R"({
    "campaign_id": "camp", "cancelled_run_count": 0, "cost_usd": null, "failed_run_count": 1,
    "terminal_run_count": 2,
    "runs": [
      {"cost_usd": 1.0, "request_id": "req_a", "result": null, "run_id": "run_req_a",
       "status": "completed", "usage": {"total_tokens": 3}},
      {"cost_usd": null, "request_id": "req_b", "result": null, "run_id": "run_req_b",
       "status": "failed", "usage": {"total_tokens": 3}}]})"));
  // An unknown campaign is no error: the counts are zero and the list is empty, but the cost is
  // null and not 0.0.
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::campaign_usage(db(), "nobody"));
  EXPECT_EQ(none, Json::parse(R"({"campaign_id": "nobody", "cancelled_run_count": 0,
    "cost_usd": null, "failed_run_count": 0, "runs": [], "terminal_run_count": 0})"));
}

}  // namespace
