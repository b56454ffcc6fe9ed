/*
 * Tests the snapshots and summaries built as a GEPA run is finalised. The frontier tests pass
 * candidate records and training rows to one snapshot function and read back the resulting JSON:
 * its keys, its coverage figures, its comparison with the best candidate and its change from an
 * earlier frontier. The identity tests check how ledger costs are totalled and how the selected,
 * held-out and deployment candidates pass through run state into an overlay. The storage tests
 * check the summary's defaults, then run the recording step on a scratch directory and expect one
 * event carrying the same summary the call returned.
 */
#include "gepa/finalisation.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "platform/events.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace events = quarn_optimizer_platform::events;
namespace system = quarn_optimizer_platform::system;
using quarn_gepa::Json;
using quarn_gepa::engine::CandidateRecord;
using quarn_gepa::engine::RolloutScore;
using quarn_optimizer_platform::observability::OptimizerAlgorithm;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

// The smallest row the snapshot accepts: a stable task_id and nothing else.
Json task_row(const std::string& id) { return Json{{"task_id", id}}; }

// Builds a record whose source and parent follow from its status: "seed" gives source "seed" and
// leaves the parent unset, while any other status gives the reflector source and the parent
// "seed". The reward is stored as given and not computed from the scores, so a test may pair
// reward 0.5 with a single score of 1.0.
CandidateRecord candidate(const std::string& id, const std::string& status,
                          std::optional<double> train_reward,
                          std::vector<RolloutScore> train_scores) {
  CandidateRecord out;
  out.candidate_id = id;
  out.source = status == "seed" ? "seed" : "reflector:codex";
  out.status = status;
  out.train_reward = train_reward;
  out.train_scores = std::move(train_scores);
  if (status != "seed") out.parent_id = "seed";
  return out;
}

// Returns the keys in iteration order. Comparing the whole vector therefore catches a missing key,
// an extra key and a changed order, which lookups of single keys would not.
std::vector<std::string> snapshot_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// ---- Frontier snapshot ----

TEST(FrontierSnapshotTest, KeysOfTheSnapshotItsCoverageAndItsMembers) {
  // One solved example and one scored 0.0, so the covered and missing lists each have an entry.
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 1.0}, {"b", "b", 0.0}})};
  // The arguments after the rows are the index of the best candidate, the generation, the reason,
  // the changed candidate and the ids of the earlier frontier. The empty set here means a known
  // earlier frontier with no members, which differs from passing nullopt.
  ASSERT_OK_AND_ASSIGN(const Json snapshot,
                       quarn_gepa::frontier_snapshot_value(candidates, {task_row("a"), task_row("b")}, 0,
                                                           std::nullopt, "seed_full_train",
                                                           "seed", std::set<std::string>{}));
  // The list is alphabetical because it has to match the order in which the object is iterated. A
  // new key must be inserted at its sorted place.
  const std::vector<std::string> top = {
      "best_candidate_example_count", "best_candidate_example_coverage_percent",
      "best_candidate_id", "best_candidate_task_id_coverage_percent", "best_train_reward",
      "candidate_count", "changed_candidate_id", "coverage", "coverage_semantics",
      "covered_train_example_count", "covered_train_example_percent",
      "covered_train_task_id_count", "covered_train_task_id_percent", "covered_train_task_ids",
      "frontier", "frontier_added_candidate_ids", "frontier_added_count",
      "frontier_removed_candidate_ids", "frontier_removed_count", "frontier_size",
      "frontier_size_delta", "generation", "members", "previous_frontier_size", "reason",
      "train_row_count", "train_task_id_count", "train_task_ids"};
  EXPECT_EQ(snapshot_keys(snapshot), top);
  // The nested object repeats ten of the top-level names and adds two of its own,
  // best_candidate_task_id_count and train_example_count.
  const std::vector<std::string> coverage = {
      "best_candidate_example_count", "best_candidate_example_coverage_percent",
      "best_candidate_task_id_count", "best_candidate_task_id_coverage_percent",
      "coverage_semantics", "covered_train_example_count", "covered_train_example_percent",
      "covered_train_task_id_count", "covered_train_task_id_percent", "train_example_count",
      "train_row_count", "train_task_id_count"};
  EXPECT_EQ(snapshot_keys(snapshot["coverage"]), coverage);
  // The fatal form is needed because members[0] is read next, and indexing a const JSON array does
  // not check bounds.
  ASSERT_EQ(snapshot["members"].size(), 1u);
  const std::vector<std::string> member = {
      "candidate_id", "coverage_semantics", "covered_example_count", "covered_examples",
      "covered_task_id_count", "covered_task_ids", "evaluated_example_count",
      "evaluated_task_id_count", "heldout_reward", "is_best", "is_changed", "losses_vs_best",
      "missing_example_count", "missing_examples", "missing_task_id_count", "missing_task_ids",
      "parent_id", "source", "status", "ties_vs_best", "train_reward", "wins_vs_best"};
  EXPECT_EQ(snapshot_keys(snapshot["members"][0]), member);

  const Json& seed = snapshot["members"][0];
  // A score of 0.0 leaves "b" missing while 1.0 covers "a". One covered row out of two gives the
  // 50.0 percent checked below.
  EXPECT_EQ(seed["covered_examples"], Json::parse(R"(["a"])"));
  EXPECT_EQ(seed["missing_examples"], Json::parse(R"(["b"])"));
  // The best candidate is compared with itself too, so both of its examples count as ties.
  EXPECT_EQ(seed["ties_vs_best"], 2);
  EXPECT_EQ(seed["is_best"], true);
  EXPECT_EQ(seed["is_changed"], true);
  EXPECT_EQ(snapshot["covered_train_example_percent"], 50.0);
  // The earlier set was given but empty, so its size is 0 rather than null, the delta is 1 - 0 =
  // 1, and "seed" is reported as added.
  EXPECT_EQ(snapshot["previous_frontier_size"], 0);
  EXPECT_EQ(snapshot["frontier_size_delta"], 1);
  EXPECT_EQ(snapshot["frontier_added_candidate_ids"], Json::parse(R"(["seed"])"));
  EXPECT_EQ(snapshot["generation"], nullptr);
  EXPECT_EQ(snapshot["reason"], "seed_full_train");
}

TEST(FrontierSnapshotTest, WinsLossesAndTiesAgainstTheBestCandidate) {
  // The smallest double above 0.5, used as the score of the example that "wide" alone has.
  const double next_after_half = std::nextafter(0.5, 1.0);
  // "wide" beats "seed" on "a" and loses on "b", so both stay on the frontier.
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 0.5}, {"b", "b", 0.51}, {"c", "c", 1.0}}),
      candidate("wide", "accepted", 0.5,
                {{"a", "a", 0.51}, {"b", "b", 0.5}, {"c", "c", 1.0}, {"d", "d", next_after_half}}),
  };
  // Same call with a generation, but with no changed candidate and no earlier frontier.
  ASSERT_OK_AND_ASSIGN(
      const Json snapshot,
      quarn_gepa::frontier_snapshot_value(candidates, {task_row("a"), task_row("b"), task_row("c"), task_row("d")}, 0,
                                          3, "generation_complete", std::nullopt, std::nullopt));
  ASSERT_EQ(snapshot["members"].size(), 2u);
  const Json& seed = snapshot["members"][0];
  const Json& wide = snapshot["members"][1];
  EXPECT_EQ(seed["candidate_id"], "seed");
  // "seed" has index 0 and is the best, so it ties with itself on each of its three examples.
  EXPECT_EQ(seed["ties_vs_best"], 3);
  // On "a" 0.51 beats 0.5, on "b" 0.5 loses to 0.51, and "c" is equal at 1.0.
  EXPECT_EQ(wide["wins_vs_best"], 1);
  EXPECT_EQ(wide["losses_vs_best"], 1);
  // "d" was not scored by the best candidate, so it is not compared.
  EXPECT_EQ(wide["ties_vs_best"], 1);
  EXPECT_EQ(wide["evaluated_example_count"], 4);
  EXPECT_EQ(snapshot["generation"], 3);
  // With no earlier frontier the previous size and the delta are unknown and become null, yet the
  // added count is 0, so members are not reported as new when there is nothing to compare them
  // with.
  EXPECT_EQ(snapshot["previous_frontier_size"], nullptr);
  EXPECT_EQ(snapshot["frontier_size_delta"], nullptr);
  EXPECT_EQ(snapshot["frontier_added_count"], 0);
  // "d" is left out of the comparison but still counts as covered, which brings the total to 4.
  EXPECT_EQ(snapshot["covered_train_example_count"], 4);
  EXPECT_EQ(snapshot["changed_candidate_id"], nullptr);
}

TEST(FrontierSnapshotTest, ShrunkFrontierGivesANegativeDelta) {
  // Each candidate solves one row with 1.0 that the other does not, so both stay on the frontier
  // although the reward of "next" is 0.0.
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 1.0}}),
      candidate("next", "accepted", 0.0, {{"a", "a", 0.0}, {"b", "b", 1.0}}),
  };
  // Three earlier ids against two current ones: 2 - 3 = -1, with "gone" removed and nobody added.
  const std::set<std::string> earlier = {"gone", "next", "seed"};
  ASSERT_OK_AND_ASSIGN(const Json snapshot,
                       quarn_gepa::frontier_snapshot_value(candidates, {task_row("a"), task_row("b")}, 1, 2,
                                                           "candidate_accepted", "next", earlier));
  EXPECT_EQ(snapshot["frontier_size"], 2);
  EXPECT_EQ(snapshot["frontier_size_delta"], -1);
  // Numbers compare by value across JSON types, so -1.0 would also pass the check above. This one
  // requires an integer.
  EXPECT_TRUE(snapshot["frontier_size_delta"].is_number_integer());
  EXPECT_EQ(snapshot["frontier_removed_candidate_ids"], Json::parse(R"(["gone"])"));
  EXPECT_EQ(snapshot["frontier_removed_count"], 1);
  EXPECT_EQ(snapshot["frontier_added_count"], 0);
}

// Index 1 with a single candidate is treated like an absent best: the call still succeeds, the
// best id and reward are null, and the win, loss and tie counts stay at 0 even though the member
// has a score.
TEST(FrontierSnapshotTest, BestIndexPastTheEndIsNoBestCandidate) {
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 1.0}})};
  ASSERT_OK_AND_ASSIGN(const Json snapshot,
                       quarn_gepa::frontier_snapshot_value(candidates, {task_row("a")}, 1, std::nullopt,
                                                           "proposer_request", std::nullopt,
                                                           std::nullopt));
  EXPECT_EQ(snapshot["best_candidate_id"], nullptr);
  EXPECT_EQ(snapshot["best_train_reward"], nullptr);
  EXPECT_EQ(snapshot["best_candidate_example_count"], 0);
  const Json& seed = snapshot["members"][0];
  EXPECT_EQ(seed["is_best"], false);
  EXPECT_EQ(seed["wins_vs_best"], 0);
  EXPECT_EQ(seed["losses_vs_best"], 0);
  EXPECT_EQ(seed["ties_vs_best"], 0);
}

TEST(FrontierSnapshotTest, NoRowsAndNoCandidates) {
  const std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 1.0}})};
  ASSERT_OK_AND_ASSIGN(const Json no_rows,
                       quarn_gepa::frontier_snapshot_value(candidates, {}, 0, std::nullopt,
                                                           "proposer_request", std::nullopt,
                                                           std::nullopt));
  EXPECT_EQ(no_rows["train_task_id_count"], 0);
  // With zero training rows the percentage is reported as 0.0, so the empty denominator yields no
  // NaN.
  EXPECT_EQ(no_rows["covered_train_example_percent"], 0.0);
  // Solved rows outside the given training rows still count for the best.
  EXPECT_EQ(no_rows["best_candidate_example_count"], 1);
  EXPECT_EQ(no_rows["best_candidate_example_coverage_percent"], 0.0);
  EXPECT_EQ(no_rows["members"][0]["covered_examples"], Json::array());
  // Comparison is limited to the given rows. Otherwise the best would tie with itself on "a" and
  // this would be 1.
  EXPECT_EQ(no_rows["members"][0]["ties_vs_best"], 0);

  // The opposite case: a row but no candidates. Members and frontier come back as empty arrays,
  // not null.
  ASSERT_OK_AND_ASSIGN(const Json empty,
                       quarn_gepa::frontier_snapshot_value({}, {task_row("a")}, std::nullopt,
                                                           std::nullopt, "proposer_request",
                                                           std::nullopt, std::nullopt));
  EXPECT_EQ(empty["candidate_count"], 0);
  EXPECT_EQ(empty["frontier_size"], 0);
  EXPECT_EQ(empty["members"], Json::array());
  EXPECT_EQ(empty["frontier"], Json::array());
}

TEST(FrontierSnapshotTest, LastScoreOfAnExampleIsComparedAndAnyPositiveScoreSolves) {
  // "seed" scores "a" twice, first 1.0 and then 0.0. Coverage accepts either positive score, so
  // "a" stays covered, while comparison uses the later 0.0.
  std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 1.0}, {"a", "a", 0.0}, {"b", "b", 0.2}}),
      candidate("peer", "accepted", std::numeric_limits<double>::infinity(),
                {{"a", "a", 0.1}, {"b", "b", 0.1}}),
  };
  ASSERT_OK_AND_ASSIGN(const Json snapshot,
                       quarn_gepa::frontier_snapshot_value(candidates, {task_row("a"), task_row("b")}, 0,
                                                           std::nullopt, "proposer_request",
                                                           std::nullopt, std::nullopt));
  ASSERT_EQ(snapshot["members"].size(), 2u);
  // "peer" is second in the input but first among the members, so a member's position must not be
  // taken for its candidate index.
  const Json& peer = snapshot["members"][0];
  const Json& seed = snapshot["members"][1];
  EXPECT_EQ(seed["covered_examples"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(peer["candidate_id"], "peer");
  // "a": 0.1 against the best's last score 0.0 wins; "b": 0.1 against 0.2 loses.
  EXPECT_EQ(peer["wins_vs_best"], 1);
  EXPECT_EQ(peer["losses_vs_best"], 1);
  // JSON has no way to write infinity, so the non-finite reward appears as null.
  EXPECT_EQ(peer["train_reward"], nullptr);
}

// The second row lacks an id, and that alone fails the whole call, even with no candidates to
// report on.
TEST(FrontierSnapshotTest, RowWithoutIdentityFailsTheSnapshot) {
  const auto result = quarn_gepa::frontier_snapshot_value(
      {}, {task_row("a"), Json{{"prompt", "no id"}}}, std::nullopt, std::nullopt, "proposer_request",
      std::nullopt, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().to_string().find("task must include stable task_id"),
            std::string::npos)
      << result.error().to_string();
}

// ---- Identities ----

UsageLedgerRecord ledger_entry(std::optional<double> cost) {
  UsageLedgerRecord entry;
  entry.cost_usd = cost;
  return entry;
}

// The total is all or nothing: one missing, negative or non-finite cost makes it nullopt instead
// of a partial sum. An empty ledger is also unknown, not free.
TEST(IdentitiesTest, LedgerCostIsKnownOnlyForACompletePricedLedger) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<std::optional<double>> costs;
    std::optional<double> expected;
  };
  // 0.25, 0.5 and 0.75 are exact in binary, so the sum can be compared with plain equality.
  // Negative zero equals 0.0 and is not rejected as negative.
  const Case kCases[] = {
      {"empty", {}, std::nullopt},
      {"priced", {0.25, 0.5}, 0.75},
      {"zero and negative zero", {0.0, -0.0}, 0.0},
      {"one without cost", {0.25, std::nullopt}, std::nullopt},
      {"negative", {0.25, -0.1}, std::nullopt},
      {"infinite", {inf}, std::nullopt},
      {"nan", {nan}, std::nullopt},
  };
  for (const Case& c : kCases) {
    // Adds the case name to a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    std::vector<UsageLedgerRecord> ledger;
    for (const auto& cost : c.costs) ledger.push_back(ledger_entry(cost));
    EXPECT_EQ(quarn_gepa::identities::ledger_cost(ledger), c.expected);
  }
}

TEST(IdentitiesTest, IdentitySetRoundTripsThroughTheRunState) {
  quarn_gepa::GepaRunState state;
  quarn_gepa::identities::CandidateIdentitySet set;
  // The two indexes differ so that the deployment index shows which one the rule picked.
  set.optimization_selected = 2;
  set.heldout_best = 1;
  // The rule text is normalised: surrounding spaces, capitals, the hyphen and the "winner" wording
  // all resolve to "heldout_best", which selects index 1.
  set.apply_deployment_rule(" Heldout-Winner ");
  quarn_gepa::identities::store_identity_set(state, set);
  EXPECT_EQ(state.deployment_candidate_index, 1u);
  EXPECT_EQ(state.deployment_rule, "heldout_best");
  // Reads the set back from state alone, so a field that was not stored would show up here.
  const auto back = quarn_gepa::identities::identity_set_of(state);
  EXPECT_EQ(back.optimization_selected, 2u);
  EXPECT_EQ(back.heldout_best, 1u);
  EXPECT_EQ(back.deployment, 1u);
  EXPECT_EQ(back.deployment_rule, "heldout_best");
}

TEST(IdentitiesTest, OverlayAddsTheResolvedPipelineToTheAuthority) {
  std::vector<CandidateRecord> candidates = {
      candidate("seed", "seed", 0.5, {{"a", "a", 0.5}}),
      candidate("next", "accepted", 0.75, {{"a", "a", 0.75}}),
  };
  // Only "next" gets a held-out reward, so the measurement list below has one entry and "seed" is
  // left out of it.
  candidates[1].heldout_reward = 0.7;
  quarn_gepa::identities::CandidateIdentitySet set;
  set.optimization_selected = 1;
  set.heldout_best = 1;
  set.apply_deployment_rule("optimization_selected");
  const std::vector<UsageLedgerRecord> ledger = {ledger_entry(0.5), ledger_entry(0.25)};
  const Json overlay = quarn_gepa::identities::selection_authority_overlay_value(
      candidates, set, 2, ledger, quarn_gepa::identities::ledger_cost(ledger),
      Json{{"mode", "serial"}});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces, which the preprocessor does not treat as grouping.
  EXPECT_EQ(snapshot_keys(overlay),
            (std::vector<std::string>{"cost_authority", "deployment_candidate",
                                      "heldout_best_candidate",
                                      "heldout_measurements_by_candidate", "improvement_verdict",
                                      "optimization_selected_candidate", "reconciliation_status",
                                      "resolved_pipeline", "rollout_count_authority"}));
  EXPECT_EQ(overlay["resolved_pipeline"], (Json{{"mode", "serial"}}));
  EXPECT_EQ(overlay["improvement_verdict"], "improvement_demonstrated");
  EXPECT_EQ(overlay["reconciliation_status"]["status"], "aligned");
  // The value is the ledger total passed in, 0.5 + 0.25 = 0.75.
  EXPECT_EQ(overlay["cost_authority"], (Json{{"source", "manifest"}, {"value", 0.75}}));
  EXPECT_EQ(overlay["heldout_measurements_by_candidate"],
            Json::parse(R"([{"id":"next","score":0.7}])"));
}

// ---- Terminal storage snapshot ----

TEST(StorageSnapshotTest, SummaryCopiesSixKeysWithDefaults) {
  // The defaults differ by key: byte counts fall back to 0, terminal to false, and the
  // recommendation, report path and terminal status to null. The schema is present whatever the
  // input holds.
  const Json empty = quarn_gepa::storage_registry_summary(Json::object());
  EXPECT_EQ(empty, Json::parse(R"({"bytes":0,"reclaimable_bytes":0,"recommendation":null,
      "schema":"quarn.optimizer.storage_registry_summary.v1","storage_report_path":null,
      "terminal":false,"terminal_status":null})"));
  // Input that is not an object is treated as an empty one instead of failing.
  EXPECT_EQ(quarn_gepa::storage_registry_summary(Json("not an object")), empty);
  const Json full = quarn_gepa::storage_registry_summary(Json::parse(
      R"({"bytes":"12","reclaimable_bytes":3,"terminal":true,"terminal_status":"completed",
          "storage_report_path":"x/storage_report.json","recommendation":{"action":"keep"},
          "other":1})"));
  // Values are copied as they are, so a string stays a string and is not turned into the number
  // 12.
  EXPECT_EQ(full["bytes"], "12");
  EXPECT_EQ(full["terminal_status"], "completed");
  EXPECT_EQ(full["recommendation"], (Json{{"action", "keep"}}));
  // Keys outside the fixed set are dropped.
  EXPECT_FALSE(full.contains("other"));
}

TEST(StorageSnapshotTest, WritesTheReportAndEmitsTheSummary) {
  quarn_test::ScratchDir scratch("quarn-fin-storage");
  quarn_gepa::ArtifactPaths paths(scratch.path(), "run-1");
  // The run's directories are created before the event feed is opened inside them.
  ASSERT_OK(paths.create());
  system::ManualClock clock;
  system::MapEnvironment environment;
  // The context holds plain pointers, so the clock and environment are declared before the writer
  // and outlive it.
  events::EventWriterContext context;
  context.clock = &clock;
  context.environment = &environment;
  ASSERT_OK_AND_ASSIGN(auto writer, events::EventWriter::open(paths.event_feed_path(), false,
                                                              "run-1", OptimizerAlgorithm::Gepa,
                                                              context));
  ASSERT_OK_AND_ASSIGN(const Json summary,
                       quarn_gepa::record_terminal_storage_snapshot(paths, "run-1", writer, clock));
  EXPECT_EQ(summary["schema"], "quarn.optimizer.storage_registry_summary.v1");
  EXPECT_EQ(summary["terminal"], true);
  const std::string report = quarn_test::read_file(paths.storage_report_path());
  ASSERT_FALSE(report.empty());
  // Recording emits exactly one event; this must hold before back() is called on the list.
  ASSERT_EQ(writer.records().size(), 1u);
  const auto& event = writer.records().back();
  EXPECT_EQ(event.event_type, "storage.snapshot.recorded");
  EXPECT_EQ(event.message, "GEPA terminal storage snapshot recorded");
  EXPECT_EQ(event.fields["run_id"], "run-1");
  // The event carries the very summary that was returned, so readers of the feed and the caller
  // see the same figures.
  EXPECT_EQ(event.fields["storage"], summary);
  EXPECT_EQ(event.fields["storage_report_path"], paths.storage_report_path().string());
}

}  // namespace
