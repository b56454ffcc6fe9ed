/*
 * Checks how the workspace judges its own health. The first tests hand counts straight to the
 * report builder and need no database. The others store rows, refresh the health of the whole
 * workspace and read back the stored freshness rows and invariant reports, which do not follow
 * later changes until the next refresh. Findings about the workspace itself are kept under the id
 * "__workspace__", the others under their run.
 */
#include "platform/workspace.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
namespace invariants = quarn_optimizer_platform::invariants;
namespace projections = quarn_optimizer_platform::projections;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;
using workspace::RunHealthCounts;

// The time is passed in and not taken from a clock, so the tests can compare it with what the
// report holds.
constexpr const char* kCheckedAt = "2026-01-02T03:04:05Z";

// The ids keep the order of the report, so comparing the lists checks the order of the violations
// as well as which ones fired.
std::vector<std::string> invariant_ids(const invariants::InvariantReport& report) {
  std::vector<std::string> ids;
  for (const auto& violation : report.violations) ids.push_back(violation.invariant_id);
  return ids;
}

// These ten fire together when a finished run has recorded nothing. The order is that of the
// report, so a check added or moved there has to be changed here too.
const std::vector<std::string> kTerminalRecorded = {
    "terminal_run_has_container_contract_snapshot", "terminal_run_has_prompt_program_snapshot",
    "terminal_run_has_taskset_snapshots",           "terminal_run_has_objective_set",
    "terminal_run_has_cache_profile",               "terminal_run_has_event_stream",
    "terminal_run_has_usage_ledger",                "terminal_run_has_stopper_state",
    "terminal_run_has_checkpoint",                  "terminal_run_has_manifest",
};

// The head is taken by value and extended, so the shared lists stay unchanged and calls can be
// nested.
std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// All counts are zero here, so the state and the best candidate alone decide which checks fire.
TEST(RunInvariantReportTest, EmptyRunFiresByStateInTableOrder) {
  const std::vector<std::string> start = {"run_has_resolved_config", "run_has_run_limits"};
  struct Case {
    const char* state;
    std::optional<std::string> best;
    std::vector<std::string> expected;
  };
  // The two start checks apply in every listed state. The ten for finished runs apply to the exact
  // words completed, failed and cancelled, so "canceled" with one l and "Completed" get none of
  // them. A best candidate of blanks counts as none, which gives a completed run 2 + 10 + 1 = 13
  // violations.
  const Case kCases[] = {
      {"initializing", std::nullopt, start},
      {"completed", std::nullopt,
       concat(concat(start, kTerminalRecorded), {"completed_run_has_best_candidate"})},
      {"completed", std::string("  \t"),
       concat(concat(start, kTerminalRecorded), {"completed_run_has_best_candidate"})},
      {"completed", std::string("c1"), concat(start, kTerminalRecorded)},
      {"failed", std::nullopt, concat(start, kTerminalRecorded)},
      {"cancelled", std::nullopt, concat(start, kTerminalRecorded)},
      {"canceled", std::nullopt, start},
      {"Completed", std::nullopt, start},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.state) + (c.best ? " best=" + *c.best : ""));
    const auto report =
        workspace::build_run_invariant_report("run_a", c.state, c.best, RunHealthCounts{}, kCheckedAt);
    EXPECT_EQ(invariant_ids(report), c.expected);
    EXPECT_EQ(report.status, "fail");
    EXPECT_EQ(report.violation_count, c.expected.size());
    EXPECT_EQ(report.checked_at, kCheckedAt);
    EXPECT_EQ(report.summary["state"], c.state);
  }
}

TEST(RunInvariantReportTest, CountChecksAndTheirComparators) {
  RunHealthCounts base;
  // These two counts satisfy the checks that apply in any state, so a case reports only what its
  // own change causes.
  base.resolved_run_configs = 1;
  base.run_limits = 1;
  struct Case {
    const char* name;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*change)(RunHealthCounts&);
    std::vector<std::string> expected;
  };
  // The checks compare in different ways. Plan links only have to cover the candidates, so 3 links
  // for none is fine, while frontier cells must equal the train frontier, so 2 cells against 0 is
  // not.
  const Case kCases[] = {
      {"consistent", [](RunHealthCounts&) {}, {}},
      {"more plan links than candidates", [](RunHealthCounts& c) { c.plan_links = 3; }, {}},
      {"fewer plan links", [](RunHealthCounts& c) {
         // Payloads and decisions are raised along with the candidates so that their own checks
         // hold, which leaves 1 plan link for 2 candidates as the only fault.
         c.candidates = 2;
         c.candidate_payloads = 2;
         c.acceptance_decisions = 2;
         c.plan_links = 1;
       },
       {"plan_links_cover_candidates"}},
      {"more frontier cells than the train frontier",
       [](RunHealthCounts& c) { c.frontier_cells = 2; }, {"frontier_cells_match_train_frontier"}},
      {"surplus events, rollout events, scores, evidence",
       [](RunHealthCounts& c) {
         // More rollout events, stream events or evidence frames than their sources call for is no
         // violation. The scores have an objective and an objective set beside them, so those
         // checks hold too.
         c.rollout_events = 4;
         c.event_stream_events = 4;
         c.evidence_frames = 4;
         c.scores = 4;
         c.objectives = 1;
         c.objective_sets = 1;
         c.score_vector_sources = 0;
       },
       {}},
      {"scores without objectives",
       [](RunHealthCounts& c) { c.scores = 5; },
       {"scores_have_objectives", "scores_have_objective_set"}},
      {"one taskset snapshot on a terminal run",
       [](RunHealthCounts& c) { c.taskset_snapshots = 1; }, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the counts of one do not reach the next.
    RunHealthCounts counts = base;
    c.change(counts);
    // The state is running, so the checks for finished runs stay out of the expected lists.
    const auto report =
        workspace::build_run_invariant_report("run_a", "running", std::nullopt, counts, kCheckedAt);
    EXPECT_EQ(invariant_ids(report), c.expected);
    EXPECT_EQ(report.status, c.expected.empty() ? "pass" : "fail");
  }
}

TEST(RunInvariantReportTest, ViolationTextsAndDetails) {
  RunHealthCounts counts;
  // There are three candidates but one payload, while decisions and plan links match, so the
  // payload check is the one that shows up for candidates.
  counts.candidates = 3;
  counts.candidate_payloads = 1;
  counts.acceptance_decisions = 3;
  counts.plan_links = 3;
  // A finished run needs two taskset snapshots, train and heldout, so a single one still fires the
  // check.
  counts.taskset_snapshots = 1;
  // With one objective but no objective set, only the second of the two checks on scores fires.
  counts.scores = 2;
  counts.objectives = 1;
  counts.active_resource_leases = 2;
  const auto report =
      workspace::build_run_invariant_report("run_a", "failed", std::nullopt, counts, kCheckedAt);
  // The reference points into the report, which has to outlive it. For an unknown id the test is
  // marked failed and the first violation returned, so the list must not be empty.
  const auto find = [&](const std::string& id) -> const invariants::InvariantViolation& {
    for (const auto& violation : report.violations) {
      if (violation.invariant_id == id) return violation;
    }
    ADD_FAILURE() << "no violation " << id;
    return report.violations.front();
  };
  const auto& payloads = find("candidate_payloads_match_candidates");
  EXPECT_EQ(payloads.message,
            "workspace invariant candidate_payloads_match_candidates failed: candidate_payloads "
            "count 1 must equal candidates count 3");
  EXPECT_EQ(payloads.subject_type, "projection");
  EXPECT_EQ(payloads.subject_id, "candidate_payloads_match_candidates");
  // The details hold both counts and both table names, so the mismatch of 1 against 3 can be
  // understood without reading the message.
  EXPECT_EQ(payloads.details, Json::parse(R"({"comparator":"equal","derived_count":1,
      "derived_table":"candidate_payloads","source_count":3,"source_table":"candidates"})"));
  const auto& objective_set = find("scores_have_objective_set");
  EXPECT_EQ(objective_set.details, Json::parse(R"({"objective_sets":0,"scores":2})"));
  EXPECT_EQ(objective_set.subject_type, "scores");
  EXPECT_EQ(objective_set.subject_id, "objective_sets");
  const auto& tasksets = find("terminal_run_has_taskset_snapshots");
  EXPECT_EQ(tasksets.message, "terminal runs must record train and heldout taskset snapshots");
  EXPECT_EQ(tasksets.details, Json::parse(R"({"state":"failed","taskset_snapshots":1})"));
  EXPECT_EQ(tasksets.subject_type, "optimization_runs");
  EXPECT_EQ(tasksets.subject_id, "run_a");
  const auto& leases = find("terminal_run_releases_resource_leases");
  EXPECT_EQ(leases.details, Json::parse(R"({"active_resource_leases":2,"state":"failed"})"));
  EXPECT_EQ(leases.subject_type, "resource_leases");
  EXPECT_EQ(leases.repair_hint, "release or expire active resource leases for this run");
  // The lease check stands at the end of the table, after the ones for missing records.
  EXPECT_EQ(report.violations.back().invariant_id, "terminal_run_releases_resource_leases");
  EXPECT_EQ(report.summary["candidates"]["candidates"], 3);
  EXPECT_EQ(report.summary["objectives"]["scores"], 2);
  // The active leases appear in the details of the violation but not in the summary, although they
  // are part of the counts.
  EXPECT_FALSE(report.summary["runtime"].contains("active_resource_leases"));
}

// The helpers read what the last refresh stored. A test that changes rows has to refresh again
// before it reads, or it sees the old findings.
class HealthTest : public quarn_test::WorkspaceFixture {
 protected:
  std::vector<projections::ProjectionFreshnessRecord> freshness(const std::string& run_id) {
    // A failed read is reported here and gives an empty list, so callers check the size or look
    // for null before they use a record.
    auto records = workspace::projection_freshness_for_run(db(), run_id);
    EXPECT_TRUE(records.ok()) << records.error().to_string();
    return records.ok() ? std::move(records).value()
                        : std::vector<projections::ProjectionFreshnessRecord>{};
  }
  // The pointer refers into the list the caller passed in, so that list has to stay alive and
  // unchanged while it is used. A name that is not there gives null.
  const projections::ProjectionFreshnessRecord* named(
      const std::vector<projections::ProjectionFreshnessRecord>& records, const std::string& name) {
    for (const auto& record : records) {
      if (record.projection_name == name) return &record;
    }
    return nullptr;
  }
  invariants::InvariantReport report(const std::string& run_id) {
    auto stored = workspace::invariant_report_for_run(db(), run_id);
    EXPECT_TRUE(stored.ok() && stored->has_value());
    // The stored report sits in an optional inside a result, hence the double dereference, which
    // is reached only when both hold a value. Otherwise an empty report lets the comparisons fail
    // normally.
    return stored.ok() && stored->has_value() ? **stored : invariants::InvariantReport{};
  }
  // The refresh covers the whole workspace and not one run. The assertion leaves only this helper,
  // so the calling test goes on after a failure.
  void refresh() { ASSERT_OK(workspace::refresh_workspace_health(db(), kCheckedAt)); }
  void add_request(const std::string& id, const std::string& status,
                   std::optional<std::string> lease_id = std::nullopt) {
    std::vector<quarn_test::Cell> cells = {{"request_id", id}, {"status", status}};
    // Without a lease the column is left out of the insert altogether, which is how a request
    // without a lease is stored here.
    if (lease_id) cells.emplace_back("lease_id", *lease_id);
    insert_row(db(), "run_requests", cells);
  }
  void add_submit() {
    insert_row(db(), "operations", {{"operation_type", "submit_run_request"}});
  }
  void add_lease(const std::string& subject_type, const std::string& subject_id,
                 const std::string& status = "active") {
    insert_row(db(), "resource_leases",
               {{"subject_type", subject_type}, {"subject_id", subject_id}, {"status", status}});
  }
};

// Even with no rows the workspace gets its own projection and report: 0 requests against 0 submit
// operations is a match.
TEST_F(HealthTest, EmptyWorkspaceStoresOneFreshRowAndAPassingReport) {
  refresh();
  const auto records = freshness("__workspace__");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].projection_name, "run_request_submit_operations");
  EXPECT_EQ(records[0].status, "fresh");
  EXPECT_EQ(records[0].lag_count, 0u);
  EXPECT_EQ(records[0].source_table, "run_requests");
  EXPECT_EQ(records[0].projected_table, "operations.submit_run_request");
  EXPECT_EQ(records[0].checked_at, kCheckedAt);
  const auto stored = report("__workspace__");
  EXPECT_EQ(stored.status, "pass");
  EXPECT_TRUE(stored.violations.empty());
  EXPECT_EQ(stored.summary, Json::parse(R"({"run_requests":0,"submit_operations":0})"));
}

TEST_F(HealthTest, SubmitOperationsMustMatchRunRequestsExactly) {
  struct Case {
    int requests;
    int submits;
  };
  // The same difference is tried in both directions. Too many operations are as stale as too few,
  // and the lag is 1 both times, the distance between the counts and never a negative number.
  const Case kCases[] = {{3, 2}, {2, 3}};
  // The number runs on across the cases, so the request ids stay distinct.
  int next = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.requests) + " against " + std::to_string(c.submits));
    quarn_test::exec_sql(db(), "DELETE FROM run_requests; DELETE FROM operations");
    for (int i = 0; i < c.requests; ++i) add_request("req_" + std::to_string(++next), "queued");
    for (int i = 0; i < c.submits; ++i) add_submit();
    refresh();
    const auto records = freshness("__workspace__");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "stale");
    EXPECT_EQ(records[0].lag_count, 1u);
  }
}

TEST_F(HealthTest, BareRunRowsByState) {
  struct Case {
    const char* state;
    std::size_t rows;
    std::size_t stale;
  };
  // A bare run has 26 projections, and the two stale ones are what any started run should have.
  // Completing it adds 8 more, each of them stale since nothing was recorded: 26 + 8 = 34 rows and
  // 2 + 8 = 10 stale. The spelling "canceled" counts as not finished here as well.
  const Case kCases[] = {
      {"initializing", 26, 2}, {"completed", 34, 10}, {"canceled", 26, 2}, {"paused", 26, 2}};
  int next = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.state);
    // Each case has its own run, so the rows counted for it cannot come from an earlier state.
    const std::string run_id = "run_" + std::to_string(++next);
    add_run(run_id, c.state);
    refresh();
    const auto records = freshness(run_id);
    EXPECT_EQ(records.size(), c.rows);
    std::size_t stale = 0;
    for (const auto& record : records) stale += record.status == "stale" ? 1 : 0;
    EXPECT_EQ(stale, c.stale);
    const auto* config = named(records, "resolved_config_from_run_start");
    ASSERT_NE(config, nullptr);
    // The run calls for one resolved config and has none, so the lag is 1.
    EXPECT_EQ(config->lag_count, 1u);
    EXPECT_EQ(config->details, Json::parse(R"({"rule":"projected_count_must_cover_source_count"})"));
    if (c.rows == 34) {
      const auto* tasksets = named(records, "taskset_snapshots_from_terminal_run");
      ASSERT_NE(tasksets, nullptr);
      EXPECT_EQ(tasksets->status, "stale");
      // One finished run calls for two taskset snapshots, so the lag is 2 although there is only
      // one source run.
      EXPECT_EQ(tasksets->lag_count, 2u);
      EXPECT_EQ(tasksets->source_table, "optimization_runs.terminal");
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
      // The strict comparison checks two things at once: the rows are sorted by name and no
      // projection appears twice.
      EXPECT_LT(records[i - 1].projection_name, records[i].projection_name);
    }
  }
}

TEST_F(HealthTest, ExactAndDerivedRulesOnCountedRows) {
  add_run("run_a", "completed");
  // One profile is expected for a finished run, and this rule is exact, so a second one makes the
  // projection stale by 1 where a covering rule would accept it.
  insert_row(db(), "cache_profiles", {{"run_id", "run_a"}, {"cache_profile_id", "p1"}});
  insert_row(db(), "cache_profiles", {{"run_id", "run_a"}, {"cache_profile_id", "p2"}});
  refresh();
  const auto records = freshness("run_a");
  const auto* profile = named(records, "cache_profile_from_terminal_run");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->status, "stale");
  EXPECT_EQ(profile->lag_count, 1u);

  struct Case {
    int vectors;
    int comparisons;
    const char* status;
    std::uint64_t lag;
  };
  // The needed comparisons are derived from the vectors: a single vector needs none and three need
  // 3, one for each pair. So 2 comparisons lag by 1, while 5 are accepted because a surplus is
  // allowed here.
  const Case kCases[] = {{1, 0, "fresh", 0}, {3, 2, "stale", 1}, {3, 5, "fresh", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.vectors) + " vectors " + std::to_string(c.comparisons));
    // Both tables are emptied so that the counts of a case are just the ones it inserts. The run
    // itself stays.
    quarn_test::exec_sql(db(), "DELETE FROM score_vectors; DELETE FROM pareto_comparisons");
    for (int i = 0; i < c.vectors; ++i) insert_row(db(), "score_vectors", {{"run_id", "run_a"}});
    for (int i = 0; i < c.comparisons; ++i) {
      insert_row(db(), "pareto_comparisons", {{"run_id", "run_a"}});
    }
    refresh();
    const auto records = freshness("run_a");
    const auto* pareto = named(records, "pareto_comparisons_from_score_vectors");
    ASSERT_NE(pareto, nullptr);
    EXPECT_EQ(pareto->status, c.status);
    EXPECT_EQ(pareto->lag_count, c.lag);
  }
}

TEST_F(HealthTest, QueueInvariantsOfTheWorkspace) {
  // The first two requests are active but hold no lease, which gives the 2 in
  // active_without_lease. req_held is active with one and breaks no rule.
  add_request("req_leased", "leased");
  add_request("req_running", "running");
  add_request("req_held", "running", "lease_1");
  add_request("req_done", "completed", "lease_2");
  // Orphans are active leases on a run request that is missing or no longer active: those on
  // req_missing and on req_done make 2. The container lease has another subject type, the one on
  // req_held points to a running request, and the released one is not active.
  add_lease("run_request", "req_missing");
  add_lease("container", "req_done");
  add_lease("run_request", "req_done");
  add_lease("run_request", "req_held");
  add_lease("run_request", "req_missing", "released");
  refresh();
  const auto stored = report("__workspace__");
  EXPECT_EQ(stored.status, "fail");
  ASSERT_EQ(invariant_ids(stored),
            (std::vector<std::string>{"active_requests_have_lease",
                                      "terminal_requests_release_leases",
                                      "active_leases_point_to_active_requests"}));
  EXPECT_EQ(stored.violations[0].details, Json::parse(R"({"active_without_lease":2})"));
  EXPECT_EQ(stored.violations[0].subject_type, "run_requests");
  EXPECT_EQ(stored.violations[0].subject_id, "active");
  EXPECT_EQ(stored.violations[1].details, Json::parse(R"({"terminal_active_leases":2})"));
  EXPECT_EQ(stored.violations[2].details, Json::parse(R"({"orphan_active_leases":2})"));
}

// A refresh must take away the violation rows of the one before and not only add new ones, or a
// repaired run would keep its old faults.
TEST_F(HealthTest, StoredReportReplacesItsViolationRows) {
  add_run("run_a", "initializing");
  refresh();
  const auto count_violations = [&] {
    auto count = workspace::count_where(db(), "invariant_violations", "run_a");
    EXPECT_TRUE(count.ok());
    return count.ok() ? *count : 0;
  };
  // The two rows are the missing resolved config and the missing run limits.
  EXPECT_EQ(count_violations(), 2u);
  // Bare rows are enough, since the checks only count them and do not read the records.
  insert_row(db(), "resolved_run_configs", {{"run_id", "run_a"}});
  insert_row(db(), "run_limits", {{"run_id", "run_a"}});
  refresh();
  EXPECT_EQ(count_violations(), 0u);
  const auto stored = report("run_a");
  EXPECT_EQ(stored.status, "pass");
  EXPECT_EQ(stored.violation_count, 0u);
  // A run that was never checked has no report and no freshness rows. That is an empty result and
  // not an error, and differs from a run that passed.
  ASSERT_OK_AND_ASSIGN(const auto absent, workspace::invariant_report_for_run(db(), "run_zz"));
  EXPECT_FALSE(absent.has_value());
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::projection_freshness_for_run(db(), "run_zz"));
  EXPECT_TRUE(none.empty());
}

TEST_F(HealthTest, HealthCountsUseTheirOwnQueries) {
  add_run("run_a", "running");
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c1"}, {"train_reward", 0.9}});
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c2"}, {"train_reward", 0.9},
                                  {"parent_id", "c1"}});
  // c1 and c2 share the best train reward of 0.9, so both are on the frontier and c3 is not. The
  // 5.0 stored next belongs to run_b and must not raise the bar for run_a.
  insert_row(db(), "candidates", {{"run_id", "run_a"}, {"candidate_id", "c3"}, {"train_reward", 0.1},
                                  {"parent_id", "c1"}});
  insert_row(db(), "candidates", {{"run_id", "run_b"}, {"candidate_id", "c9"}, {"train_reward", 5.0}});
  insert_row(db(), "materializations", {{"run_id", "run_a"}, {"cache_key", "k1"}, {"platform_cache_key", nullptr}});
  // This row has k1 as its platform key, which is the first row's own key. The three rows give an
  // expected count of 2.
  insert_row(db(), "materializations", {{"run_id", "run_a"}, {"cache_key", "k2"}, {"platform_cache_key", "k1"}});
  insert_row(db(), "materializations", {{"run_id", "run_a"}, {"cache_key", "k3"}, {"platform_cache_key", nullptr}});
  // The access total is the number stored in the profile, 7, and not the count of profiles.
  insert_row(db(), "cache_profiles", {{"run_id", "run_a"}, {"total_accesses", 7}});
  insert_row(db(), "sensor_frames", {{"run_id", "run_a"}});
  insert_row(db(), "event_stream_events", {{"run_id", "run_a"}, {"event_type", "proposer.completed"}});
  insert_row(db(), "event_stream_events", {{"run_id", "run_a"}, {"event_type", "gepa.run.started"}});
  insert_row(db(), "scores", {{"run_id", "run_a"}, {"candidate_id", "c1"}, {"split", "train"}, {"evaluation_stage", "full"}, {"objective", "a"}});
  // This is a second objective of the same candidate, split and stage, so it adds no further
  // source: the three scores come from 2.
  insert_row(db(), "scores", {{"run_id", "run_a"}, {"candidate_id", "c1"}, {"split", "train"}, {"evaluation_stage", "full"}, {"objective", "b"}});
  insert_row(db(), "scores", {{"run_id", "run_a"}, {"candidate_id", "c2"}, {"split", "train"}, {"evaluation_stage", "full"}, {"objective", "a"}});
  // Both reservations enter the full count, but only the leased one the active count. The resource
  // leases below are told apart by status in the same way.
  insert_row(db(), "budget_reservations", {{"run_id", "run_a"}, {"status", "leased"}});
  insert_row(db(), "budget_reservations", {{"run_id", "run_a"}, {"status", "committed"}});
  insert_row(db(), "resource_leases", {{"run_id", "run_a"}, {"status", "active"}});
  insert_row(db(), "resource_leases", {{"run_id", "run_a"}, {"status", "released"}});
  ASSERT_OK_AND_ASSIGN(const auto counts, workspace::fill_run_health_counts(db(), "run_a"));
  EXPECT_EQ(counts.candidates, 3u);
  EXPECT_EQ(counts.parented_candidates, 2u);
  EXPECT_EQ(counts.train_frontier_candidates, 2u);
  EXPECT_EQ(counts.evaluation_cache_expected, 2u);
  EXPECT_EQ(counts.cache_profile_access_total, 7u);
  EXPECT_EQ(counts.usage_ledger_expected, 2u);
  EXPECT_EQ(counts.score_vector_sources, 2u);
  EXPECT_EQ(counts.active_budget_reservations, 1u);
  EXPECT_EQ(counts.budget_reservations, 2u);
  EXPECT_EQ(counts.active_resource_leases, 1u);
  // A count added to or removed from the field list has to be matched here, which brings such a
  // change to notice.
  EXPECT_EQ(workspace::run_health_count_fields().size(), 49u);
}

}  // namespace
