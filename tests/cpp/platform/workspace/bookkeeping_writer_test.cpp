/*
 * Tests what the workspace writers leave in the SQLite tables when records are written once,
 * written again, or refused. The fixture builds effects and ledger rows on a hand-driven clock,
 * the writers store them, and SQL queries read the columns back. Repeated writes land on the
 * existing row, where some times keep their first value and others take the latest. Effects must
 * be stored before the reservations that point to them, because foreign keys are enforced.
 */
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/data_models.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using namespace quarn_writers_test;
namespace limits = quarn_optimizer_platform::limits;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace usage = quarn_optimizer_platform::usage;
namespace data_models = quarn_optimizer_platform::data_models;
namespace system = quarn_optimizer_platform::system;

class BookkeepingWriterTest : public WorkspaceFixture {
 protected:
  // Everything but the status and the clock is the same in each call, so effects built here are
  // versions of one effect and share one row.
  runtime_records::RuntimeEffectRecord effect(std::string_view status) {
    runtime_records::RuntimeEffectInput input;
    input.run_id = "run-1";
    input.effect_kind = "rollout_batch";
    input.lane = "rollout";
    input.status = status;
    input.subject_type = "candidate";
    input.subject_id = "c1";
    input.idempotency_key = "key-1";
    input.payload = Json::object();
    // Given out of order on purpose, so that the stored text shows whether the keys were sorted.
    input.metadata = {{"b", 1}, {"a", 2}};
    // The clock has to move before from_input reads it; otherwise two effects would carry the same
    // time, and keeping the first could not be told from taking the last.
    clock_.advance(std::chrono::seconds(1));
    return runtime_records::RuntimeEffectRecord::from_input(std::move(input), clock_);
  }

  usage::UsageLedgerRecord ledger_row(std::string source_id) {
    usage::UsageLedgerInput input;
    input.boundary = usage::kRolloutBoundary;
    input.source_type = usage::kSensorFrameSource;
    // The text is parked in the fixture's deque, so whatever refers to it stays valid after this
    // method returns.
    input.source_id = source_ids_.emplace_back(std::move(source_id));
    input.usage = Json::parse(R"({"prompt_tokens":2,"completion_tokens":3,"total_tokens":5})");
    input.cost_usd = 0.25;
    return usage::UsageLedgerRecord::from_input(std::move(input));
  }

  system::ManualClock clock_;
  // A deque does not move its elements when it grows at the end; a vector would, and references to
  // earlier ids would dangle.
  std::deque<std::string> source_ids_;
};

// An access of the rollout boundary with everything but its id and status
// the same for every access of a test.
quarn_optimizer_platform::cache::CacheAccessRecord rollout_access(std::size_t i, std::string id,
                                                                  std::string status) {
  namespace cache = quarn_optimizer_platform::cache;
  // The hashes and the metadata stay unset, for a test to fill in where it needs them.
  cache::CacheAccessRecord access;
  access.schema_version = std::string(cache::kCacheAccessSchemaVersion);
  access.cache_access_id = std::move(id);
  // Sequence numbers start at 1 while the index starts at 0.
  access.sequence_number = i + 1;
  access.mode = "readwrite";
  access.namespace_ = "ns";
  access.boundary = "rollout";
  // The tab must be escaped in JSON, so the stored text also shows whether control characters are
  // handled.
  access.cache_key = "key\t" + std::to_string(i);
  access.action = "get";
  access.status = std::move(status);
  return access;
}

TEST_F(BookkeepingWriterTest, AnEffectKeepsItsFirstPlanningTimeAndItsTerminalTime) {
  const auto planned = effect("planned");
  ASSERT_OK(workspace::record_runtime_effect(store(), planned));
  const auto completed = effect("completed");
  ASSERT_TRUE(completed.terminal_at.has_value());
  // Guards the test itself: with equal times the next query would pass whichever one was kept.
  ASSERT_NE(completed.planned_at, planned.planned_at);
  ASSERT_OK(workspace::record_runtime_effect(store(), completed));
  // In SQL, joining with NULL gives NULL, so a terminal time that was not stored would spoil the
  // whole text.
  EXPECT_EQ(one(db(), "SELECT status || ' ' || planned_at || ' ' || terminal_at FROM "
                      "runtime_effects"),
            "completed " + planned.planned_at + " " + *completed.terminal_at);
  // A rewrite that carries no terminal time must not erase the stored one, whereas the failed
  // effect below brings its own and replaces it.
  auto rewritten = effect("completed");
  rewritten.terminal_at.reset();
  ASSERT_OK(workspace::record_runtime_effect(store(), rewritten));
  EXPECT_EQ(one(db(), "SELECT terminal_at FROM runtime_effects"), *completed.terminal_at);
  auto later = effect("failed");
  ASSERT_OK(workspace::record_runtime_effect(store(), later));
  EXPECT_EQ(one(db(), "SELECT terminal_at FROM runtime_effects"), *later.terminal_at);
  // Canonical JSON: sorted keys, no blanks.
  EXPECT_EQ(one(db(), "SELECT metadata_json FROM runtime_effects"), R"({"a":2,"b":1})");
}

TEST_F(BookkeepingWriterTest, AReservationKeepsItsFirstTimeWhileACommitTakesTheLatest) {
  const auto effect_record = effect("planned");
  // The reservation refers to this effect by a foreign key, so it has to be in the table first.
  ASSERT_OK(workspace::record_runtime_effect(store(), effect_record));
  // Each call is one second later with the same input, so the records differ in their time.
  const auto reservation = [&]() {
    clock_.advance(std::chrono::seconds(1));
    return limits::BudgetReservationRecord::from_input(
        {limits::RuntimeEffectBudgetEstimate{}, "run-1", effect_record.runtime_effect_id,
         "reserved", {}},
        clock_);
  };
  const auto first = reservation();
  ASSERT_OK(workspace::record_budget_reservation(store(), first));
  auto second = reservation();
  // The status is changed on the finished record, so from_input saw the same input for both
  // reservations. The second write then updates the first one's row: the status moves on and
  // reserved_at stays.
  second.status = "committed";
  ASSERT_OK(workspace::record_budget_reservation(store(), second));
  EXPECT_EQ(one(db(), "SELECT status || ' ' || reserved_at FROM budget_reservations"),
            "committed " + first.reserved_at);

  // Two commits for the same reservation, one second apart. Unlike a reservation, the row takes
  // the later time.
  const auto commit = [&]() {
    clock_.advance(std::chrono::seconds(1));
    limits::BudgetCommitInput input;
    input.run_id = "run-1";
    input.runtime_effect_id = effect_record.runtime_effect_id;
    input.budget_reservation_id = first.budget_reservation_id;
    return limits::BudgetCommitRecord::from_input(std::move(input), clock_);
  };
  ASSERT_OK(workspace::record_budget_commit(store(), commit()));
  const auto latest = commit();
  ASSERT_OK(workspace::record_budget_commit(store(), latest));
  // No cost was given, so the column is NULL. Without coalesce the joined text would be NULL as
  // well and hide the time.
  EXPECT_EQ(one(db(), "SELECT committed_at || ' ' || coalesce(cost_usd, 'NULL') FROM budget_commits"),
            latest.committed_at + " NULL");
}

TEST_F(BookkeepingWriterTest, AReservationWithoutItsEffectIsRefused) {
  const auto reservation = limits::BudgetReservationRecord::from_input(
      {limits::RuntimeEffectBudgetEstimate{}, "run-1", "missing-effect", "reserved", {}}, clock_);
  EXPECT_EQ(quarn_test::outcome(workspace::record_budget_reservation(store(), reservation)),
            "sqlite error: FOREIGN KEY constraint failed");
  // The refused write leaves no row behind.
  EXPECT_EQ(row_count(db(), "budget_reservations"), "0");
}

TEST_F(BookkeepingWriterTest, AFailingThirdUsageRowRollsBackAllThree) {
  // Written beforehand and successfully, so it must survive the rollback of the later write.
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {ledger_row("earlier")}));
  // The trigger refuses one chosen row, which makes the third insert fail after two have gone in.
  // RAISE(ABORT) undoes only the failing statement, so rows from earlier statements go away only
  // if the writer rolls back its transaction. As a TEMP trigger it lives in this connection alone.
  ASSERT_OK(db().exec("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON usage_ledger "
                      "WHEN NEW.source_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused row'); END"));
  const auto written = workspace::record_usage_ledger(
      store(), "run-1", {ledger_row("one"), ledger_row("two"), ledger_row("bad")});
  EXPECT_EQ(quarn_test::outcome(written), "sqlite error: refused row");
  EXPECT_EQ(rows(db(), "SELECT source_id FROM usage_ledger"), std::vector<std::string>{"earlier"});
  // An empty list is a valid write. It and the next one also show that the failed write left no
  // open transaction in the way, and that "one" can still be stored.
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {}));
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {ledger_row("one")}));
  EXPECT_EQ(one(db(), "SELECT usage_json FROM usage_ledger WHERE source_id = 'one'"),
            R"({"completion_tokens":3,"prompt_tokens":2,"total_tokens":5})");
}

TEST_F(BookkeepingWriterTest, ACutTurnsInFlightRowIsKeptOnceUnderARowOfItsOwn) {
  // The members are overwritten after from_input has run, so the ledger id remains the one made
  // from the rollout boundary, the sensor frame source and the job id. The usage JSON likewise
  // still says 2 prompt tokens while the column gets the value passed in.
  const auto in_flight = [&](std::string job_id, std::uint64_t prompt) {
    auto row = ledger_row(std::move(job_id));
    row.boundary = std::string(usage::kProposerBoundary);
    row.source_type = std::string(usage::kProposerTurnInFlightSource);
    row.prompt_tokens = prompt;
    return row;
  };
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {in_flight("job-a", 30)}));
  // Keeping turns the in-flight row into a cut-turn row whose source id has a number in front of
  // the job id. This frees the in-flight place, so the same job can report again without
  // overwriting what was spent before.
  ASSERT_OK_AND_ASSIGN(const auto kept, workspace::keep_cut_turn_usage_reports(store(), "run-1"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].source_id, "cut_turn_0:job-a");
  // Nothing is left to keep: the row counts once, whoever looks again.
  ASSERT_OK_AND_ASSIGN(const auto again, workspace::keep_cut_turn_usage_reports(store(), "run-1"));
  EXPECT_TRUE(again.empty());
  // The job run again and cut again: a second row beside the first.
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {in_flight("job-a", 20)}));
  ASSERT_OK(workspace::keep_cut_turn_usage_reports(store(), "run-1"));
  // The number rises with each cut of job-a, so 30 and 20 stand side by side and both count. That
  // only two rows are listed shows that no in-flight row remained.
  EXPECT_EQ(rows(db(), "SELECT source_type || ' ' || source_id || ' ' || prompt_tokens "
                       "FROM usage_ledger ORDER BY source_id"),
            (std::vector<std::string>{"proposer_turn_cut cut_turn_0:job-a 30",
                                      "proposer_turn_cut cut_turn_1:job-a 20"}));
  // A turn that ended leaves no in-flight row.
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {in_flight("job-b", 5)}));
  // Forgetting removes the in-flight row of job-b by its job id; the two kept rows of job-a stay.
  ASSERT_OK(workspace::forget_turn_usage_report(store(), "run-1", "job-b"));
  EXPECT_EQ(row_count(db(), "usage_ledger"), "2");
}

TEST_F(BookkeepingWriterTest, LedgerAndAccessRowsHoldTheTextsOfTheWholeRecords) {
  // The rows' record texts are written without a tree: they must read as the
  // records' values written whole, with every member set.
  auto ledger = ledger_row("full");
  // A quote and a line break need escaping, and further down a negative zero and a non-ASCII key
  // test number and text output, places where a hand-written JSON text could drift from the one
  // made from a tree.
  ledger.candidate_id = "c \"1\"\n";
  ledger.evaluation_stage = "train";
  ledger.model = "m";
  ledger.provider = "p";
  ledger.metadata = {{"k", Json::array({1, -0.0})}, {"\u00e9", "x"}};
  ASSERT_OK(workspace::record_usage_ledger(store(), "run-1", {ledger}));
  EXPECT_EQ(one(db(), "SELECT ledger_json FROM usage_ledger WHERE source_id = 'full'"),
            runtime_records::runtime_record_json(ledger));

  namespace cache = quarn_optimizer_platform::cache;
  // Three shapes of access: one with both hashes and nested metadata, one whose metadata is an
  // array, and one left as built.
  std::vector<cache::CacheAccessRecord> accesses;
  for (std::size_t i = 0; i < 3; ++i) {
    accesses.push_back(rollout_access(i, "access-" + std::to_string(i), "hit"));
  }
  accesses[0].request_hash = "rq";
  accesses[0].response_hash = "rs";
  accesses[0].metadata = Json{{"nested", {{"a", 1.5}}}};
  accesses[1].metadata = Json::array({1});  // not an object: stored as {}
  cache::CacheProfile profile;
  profile.mode = "readwrite";
  ASSERT_OK(workspace::record_cache_profile(
      store(), "run-1", cache::CacheProfileRecord::from_profile(profile), accesses));
  for (const auto& access : accesses) {
    const std::string where = " FROM cache_accesses WHERE cache_access_id = '" +
                              access.cache_access_id + "'";
    // The record text must match the whole record as given, array metadata included; only the
    // separate metadata column falls back to {}.
    EXPECT_EQ(one(db(), "SELECT access_json" + where), runtime_records::runtime_record_json(access));
    EXPECT_EQ(one(db(), "SELECT metadata_json" + where),
              access.metadata.is_object() ? cache::stable_json(access.metadata) : "{}");
  }
}

// The access rows are made on another thread before the write that stores
// them, and the accesses gone by then: the rows stored, in their order, are
// those the accesses themselves store.
TEST_F(BookkeepingWriterTest, AccessRowsMadeAheadStoreWhatTheAccessesStore) {
  namespace cache = quarn_optimizer_platform::cache;
  // Builds an equal list each time, because the two ways of writing need the same input and the
  // second destroys its list before the write.
  const auto accesses_with = [] {
    std::vector<cache::CacheAccessRecord> accesses;
    for (std::size_t i = 0; i < 4; ++i) {
      // Ids out of their order: the rows keep the list's.
      accesses.push_back(
          rollout_access(i, "access-" + std::to_string(4 - i), i % 2 == 0 ? "hit" : "miss"));
    }
    accesses[0].request_hash = "rq";
    accesses[2].metadata = Json{{"nested", {{"a", 1.5}}}};
    return accesses;
  };
  cache::CacheProfile profile;
  profile.mode = "readwrite";
  const auto record = cache::CacheProfileRecord::from_profile(profile);
  // Ordering by rowid shows the order of insertion, which the descending ids would reveal if the
  // rows had been sorted by id. The coalesce matters because group_concat skips NULL, so a row
  // without a request hash would vanish from the text.
  const char* const kRows =
      "SELECT group_concat(cache_access_id || ' ' || sequence_number || ' ' || status || ' ' || "
      "coalesce(request_hash, '-') || ' ' || metadata_json || ' ' || access_json, '|') "
      "FROM (SELECT * FROM cache_accesses ORDER BY rowid)";
  std::string expected;
  {
    auto accesses = accesses_with();
    ASSERT_OK(workspace::record_cache_profile(store(), "run-1", record, accesses));
    expected = one(db(), kRows);
    // Clears the access rows so that the second way starts from an empty table. The profile row
    // stays, so the second write also meets a profile that is already stored.
    ASSERT_OK(db().exec("DELETE FROM cache_accesses"));
  }
  // Declared outside the block and filled inside it, so the rows outlive the accesses they were
  // made from.
  std::optional<workspace::CacheAccessRows> rows;
  {
    auto accesses = accesses_with();
    // The join ends the thread before the block does, so the captured references are valid while
    // it runs. The accesses are then destroyed, and rows that still pointed into them would show
    // up as wrong text in the comparison.
    std::thread([&] { rows.emplace("run-1", accesses); }).join();
  }
  // The prepared rows are moved into the write and are not used again.
  ASSERT_OK(workspace::record_cache_profile(store(), "run-1", record, std::move(*rows)));
  EXPECT_EQ(one(db(), kRows), expected);
  EXPECT_EQ(row_count(db(), "cache_accesses"), "4");
}

TEST_F(BookkeepingWriterTest, ACacheProfileWithoutAccessesWritesItsRowAlone) {
  quarn_optimizer_platform::cache::CacheProfile profile;
  profile.mode = "readwrite";
  profile.path = "cache.sqlite";
  const auto record = quarn_optimizer_platform::cache::CacheProfileRecord::from_profile(profile);
  // An empty list of accesses must not keep the profile from being stored.
  ASSERT_OK(workspace::record_cache_profile(store(), "run-1", record, {}));
  EXPECT_EQ(row_count(db(), "cache_profiles"), "1");
  EXPECT_EQ(row_count(db(), "cache_accesses"), "0");
}

TEST_F(BookkeepingWriterTest, EvaluationCacheAndMaterializationKeepTheirFirstCreationTime) {
  data_models::MaterializationInput input;
  input.identity = data_models::RolloutMaterializationIdentity::lever_bundle("quarn_gepa.v1", "p",
                                                                             "l", "o");
  input.candidate_id = "c1";
  input.candidate_payload = Json::object();
  input.task = Json::object();
  input.request = Json::object();
  input.example_id = "e1";
  input.status = "materialized";
  // The input is passed without a move because the cache entry below takes over its identity,
  // payload, task and request.
  const auto materialization = data_models::MaterializationRecord::from_input(input);
  ASSERT_OK(workspace::record_materialization(store(), "run-1", materialization));
  // Marks the stored times with a text no clock would give, so a kept value and a refreshed one
  // can be told apart without waiting between the writes.
  ASSERT_OK(db().exec("UPDATE materializations SET created_at = 'first', updated_at = 'first'"));
  ASSERT_OK(workspace::record_materialization(store(), "run-1", materialization));
  // The comparison yields 1 when updated_at was rewritten, so "first 1" means that creation was
  // kept and the update time moved.
  EXPECT_EQ(one(db(), "SELECT created_at || ' ' || (updated_at <> 'first') FROM materializations"),
            "first 1");

  data_models::EvaluationCacheInput cache_input;
  // Identity, payload, task and request are the same as for the materialization, so both records
  // come to the same cache key, which the join below relies on.
  cache_input.identity = input.identity;
  cache_input.candidate_payload = input.candidate_payload;
  cache_input.task = input.task;
  cache_input.request = input.request;
  cache_input.example_id = "e1";
  cache_input.status = "completed";
  cache_input.cache_hit = true;
  const auto entry = data_models::EvaluationCacheRecord::from_input(cache_input);
  ASSERT_OK(workspace::record_evaluation_cache(store(), "run-1", entry));
  ASSERT_OK(db().exec("UPDATE evaluation_cache SET created_at = 'first'"));
  ASSERT_OK(workspace::record_evaluation_cache(store(), "run-1", entry));
  // The flag is stored as 1 for true, and the trace reference that was never set is NULL.
  EXPECT_EQ(one(db(), "SELECT created_at || ' ' || cache_hit || ' ' || coalesce(trace_ref, 'NULL') "
                      "FROM evaluation_cache"),
            "first 1 NULL");
  // The cache entry finds its materialization by run and cache key, and finds exactly one,
  // although each was written twice.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM evaluation_cache e JOIN materializations m "
                      "ON m.run_id = e.run_id AND m.cache_key = e.cache_key"),
            "1");
  // No run called "nobody" was recorded, so the entry has nothing to refer to and the write is
  // refused.
  EXPECT_EQ(quarn_test::outcome(workspace::record_evaluation_cache(store(), "nobody", entry)),
            "sqlite error: FOREIGN KEY constraint failed");
}

}  // namespace
