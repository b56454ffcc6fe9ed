/*
 * Checks the report that workspace::status builds from a workspace database, and the read of a
 * single run by current_optimizer_state. Each test seeds rows with add_run, insert_row or plain
 * SQL, asks for the report and compares its counts, maps and records. The report has a part for
 * the workspace and one entry per run, and the freshness and invariant totals at the top add up
 * both. The call is more than a read: request leases that have run out are put back in the queue
 * first, so a request can come back with another status than the one seeded.
 */
#include "platform/workspace.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_test::insert_row;
using workspace::CountMap;

class StatusTest : public quarn_test::WorkspaceFixture {};

TEST_F(StatusTest, EmptyWorkspace) {
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  EXPECT_EQ(report.schema_version, "quarn_radizarari.workspace.v1");
  EXPECT_EQ(report.db_path, dir_.file("workspace.sqlite"));
  EXPECT_TRUE(report.runs.empty());
  EXPECT_TRUE(report.run_requests.empty());
  EXPECT_TRUE(report.run_requests_by_status.empty());
  EXPECT_TRUE(report.operations_by_status.empty());
  EXPECT_TRUE(report.resource_leases_by_status.empty());
  EXPECT_TRUE(report.resource_leases_by_resource_kind.empty());
  EXPECT_TRUE(report.invariant_violations_by_severity.empty());
  // Even with no runs there is one projection and one passing invariant report. They belong to the
  // workspace itself, so totals in the tests with runs include them as well.
  EXPECT_EQ(report.projection_freshness_by_status, (CountMap{{"fresh", 1}}));
  EXPECT_EQ(report.invariant_reports_by_status, (CountMap{{"pass", 1}}));
  ASSERT_EQ(report.projection_freshness.size(), 1u);
  EXPECT_EQ(report.projection_freshness[0].projection_name, "run_request_submit_operations");
  EXPECT_EQ(report.projection_freshness[0].status, "fresh");
  ASSERT_TRUE(report.invariant_report.has_value());
  EXPECT_EQ(report.invariant_report->status, "pass");
  EXPECT_TRUE(report.invariant_report->violations.empty());
}

TEST_F(StatusTest, MissingSchemaVersionReadsUnknown) {
  // The version is read from this row, not from a constant, and its absence gives "unknown"
  // instead of an error. The workspace's invariant report passes all the same.
  quarn_test::exec_sql(db(), "DELETE FROM workspace_metadata WHERE key = 'schema_version'");
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  EXPECT_EQ(report.schema_version, "unknown");
  EXPECT_EQ(report.invariant_reports_by_status, (CountMap{{"pass", 1}}));
}

TEST_F(StatusTest, BareCompletedRun) {
  // A run marked completed with nothing else stored brings out the projections and invariants that
  // a terminal run is held to.
  add_run("run_a", "completed",
          {{"cost_usd", nullptr}, {"usage_json", nullptr}, {"best_candidate_id", nullptr}});
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  ASSERT_EQ(report.runs.size(), 1u);
  const auto& run = report.runs[0];
  EXPECT_EQ(run.state, "completed");
  EXPECT_FALSE(run.cost_usd.has_value());
  EXPECT_FALSE(run.best_candidate_id.has_value());
  // A NULL usage_json reads as JSON null, which is distinct from the empty object that a stored
  // "{}" gives.
  EXPECT_TRUE(run.usage.is_null());
  // Each entry pairs a table name with a pointer to the member that holds its count, so
  // run.*table.count below reads the matching field of this run.
  for (const auto& table : workspace::run_table_counts()) {
    SCOPED_TRACE(table.table);
    // The three tables with rows hold the bookkeeping behind the report itself: 34 projections, 1
    // invariant report and 13 violations, the same numbers as in the lists checked further down.
    const std::uint64_t expected = table.table == "projection_freshness"   ? 34
                                   : table.table == "invariant_reports"    ? 1
                                   : table.table == "invariant_violations" ? 13
                                                                           : 0;
    EXPECT_EQ(run.*table.count, expected);
  }
  // A table added to the list changes this number, and if a bare run has rows in it, the
  // expression above needs a case for it too.
  EXPECT_EQ(workspace::run_table_counts().size(), 48u);
  EXPECT_TRUE(run.candidates_by_status.empty());
  EXPECT_EQ(run.invariant_violations_by_severity, (CountMap{{"error", 13}}));
  EXPECT_FALSE(run.has_manifest);
  EXPECT_EQ(run.budget_release_count, 0u);
  EXPECT_FALSE(run.latest_transition.has_value());
  EXPECT_FALSE(run.latest_rendered_state.has_value());
  EXPECT_TRUE(run.budget_status.is_null());

  ASSERT_EQ(run.projection_freshness.size(), 34u);
  std::vector<std::string> stale;
  for (const auto& record : run.projection_freshness) {
    if (record.status == "stale") stale.push_back(record.projection_name);
  }
  // 10 of the 34 projections are stale, which leaves 24 fresh for the totals below.
  EXPECT_EQ(stale, (std::vector<std::string>{
                       "cache_profile_from_terminal_run", "checkpoint_from_terminal_run",
                       "contract_snapshot_from_terminal_run", "manifest_from_terminal_run",
                       "objective_set_from_terminal_run", "prompt_program_snapshot_from_terminal_run",
                       "resolved_config_from_run_start", "run_limits_from_run_start",
                       "stopper_state_from_terminal_run", "taskset_snapshots_from_terminal_run"}))
      << "projection rows come back by name";
  ASSERT_TRUE(run.invariant_report.has_value());
  std::vector<std::string> violated;
  for (const auto& violation : run.invariant_report->violations) {
    violated.push_back(violation.invariant_id);
  }
  // This order is not alphabetical, so reordering the checks fails the test as well. Ten of the 13
  // match a stale projection above; the event stream, usage ledger and best candidate are reported
  // only here.
  EXPECT_EQ(violated,
            (std::vector<std::string>{
                "run_has_resolved_config", "run_has_run_limits",
                "terminal_run_has_container_contract_snapshot",
                "terminal_run_has_prompt_program_snapshot", "terminal_run_has_taskset_snapshots",
                "terminal_run_has_objective_set", "terminal_run_has_cache_profile",
                "terminal_run_has_event_stream", "terminal_run_has_usage_ledger",
                "terminal_run_has_stopper_state", "terminal_run_has_checkpoint",
                "terminal_run_has_manifest", "completed_run_has_best_candidate"}));
  // The run gives 24 fresh and 10 stale, and the workspace's own projection makes it 25 fresh. In
  // the next line the failed report is the run's and the passing one the workspace's.
  EXPECT_EQ(report.projection_freshness_by_status, (CountMap{{"fresh", 25}, {"stale", 10}}));
  EXPECT_EQ(report.invariant_reports_by_status, (CountMap{{"fail", 1}, {"pass", 1}}));
}

TEST_F(StatusTest, RunsByStartTimeThenIdWithTheirColumns) {
  // run_b and run_a start at the same second and go in with b first, while run_c starts earlier
  // and goes in last. The result c, a, b therefore needs the start time first and the id as
  // tie-break.
  add_run("run_b", "ready", {{"started_at", "2026-01-01 00:00:01"}, {"cost_usd", 0.25},
                            {"usage_json", "{}"}, {"completed_at", "2026-01-02 00:00:00"}});
  add_run("run_a", "ready", {{"started_at", "2026-01-01 00:00:01"}, {"usage_json", "nope"}});
  add_run("run_c", "ready", {{"started_at", "2025-12-31 23:59:59"}});
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  ASSERT_EQ(report.runs.size(), 3u);
  EXPECT_EQ(report.runs[0].run_id, "run_c");
  EXPECT_EQ(report.runs[1].run_id, "run_a");
  EXPECT_EQ(report.runs[2].run_id, "run_b");
  // The text "nope" is not JSON, and for usage that reads as null without failing the report.
  EXPECT_TRUE(report.runs[1].usage.is_null());
  EXPECT_EQ(report.runs[2].usage, Json::object());
  EXPECT_EQ(report.runs[2].cost_usd, std::optional<double>(0.25));
  EXPECT_EQ(report.runs[2].completed_at, std::optional<std::string>("2026-01-02 00:00:00"));
  EXPECT_FALSE(report.runs[1].completed_at.has_value());

  ASSERT_OK_AND_ASSIGN(const auto one, workspace::current_optimizer_state(store(), "run_a"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->run_id, "run_a");
  // An unknown run id is a successful call with an empty optional, so callers have to check both
  // the status and the value.
  ASSERT_OK_AND_ASSIGN(const auto none, workspace::current_optimizer_state(store(), "run_zz"));
  EXPECT_FALSE(none.has_value());
}

TEST_F(StatusTest, LeaseStatesAndFailureClasses) {
  add_run("run_a", "evaluating");
  // Adds one job for run_a. Both cells start out null and then take the value passed in, so the
  // same helper can store either NULL or text.
  const auto job = [&](const std::string& status, quarn_test::CellValue lease_id,
                       quarn_test::CellValue expires) {
    quarn_test::Cell lease_cell("lease_id", nullptr);
    lease_cell.value = lease_id;
    quarn_test::Cell expires_cell("lease_expires_at", nullptr);
    expires_cell.value = expires;
    insert_row(db(), "optimizer_jobs", {{"run_id", "run_a"}, {"status", status}, lease_cell, expires_cell});
  };
  job("expired", std::string("l1"), std::string("2999-01-01 00:00:00"));
  job("pending", nullptr, nullptr);
  job("leased", std::string("l2"), std::string("2000-01-01 00:00:00"));
  job("running", std::string("l3"), nullptr);
  job("canceled", std::string("l4"), std::string("2999-01-01 00:00:00"));
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "failed"}, {"lane", "rollout"}, {"failure_class", nullptr}});
  insert_row(db(), "runtime_effects", {{"run_id", "run_a"}, {"status", "failed"}, {"lane", "rollout"}, {"failure_class", "http"}});
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  ASSERT_EQ(report.runs.size(), 1u);
  const auto& run = report.runs[0];
  // The job leased until 2000 is lease_expired, the canceled one terminal despite a lease until
  // 2999, and the pending one without a lease unleased. The other two are lease_active: a status
  // of "expired" does not outweigh a lease that still runs, and a lease without an expiry does not
  // lapse.
  EXPECT_EQ(run.optimizer_jobs_by_lease_state,
            (CountMap{{"lease_active", 2}, {"lease_expired", 1}, {"terminal", 1}, {"unleased", 1}}));
  EXPECT_EQ(run.runtime_effects_count, 2u);
  EXPECT_EQ(run.runtime_effects_by_status, (CountMap{{"failed", 2}}));
  EXPECT_EQ(run.runtime_effects_by_lane, (CountMap{{"rollout", 2}}));
  // Both effects failed, but the one with a NULL failure class is left out of this map and not
  // counted under a blank key.
  EXPECT_EQ(run.runtime_effects_by_failure_class, (CountMap{{"http", 1}}));
}

TEST_F(StatusTest, ExpiredLeasesAreRequeuedBeforeTheQueueIsRead) {
  // This request goes in first but has the later submission time and the greater id, so the order
  // checked below cannot be the order of insertion.
  insert_row(db(), "run_requests", {{"request_id", "req_b"},
                                    {"status", "leased"},
                                    {"lease_id", "lease_1"},
                                    {"lease_expires_at", "2000-01-01 00:00:00"},
                                    {"submitted_at", "2026-01-02 00:00:00"}});
  insert_row(db(), "run_requests", {{"request_id", "req_a"},
                                    {"status", "completed"},
                                    {"submitted_at", "2026-01-01 00:00:00"}});
  ASSERT_OK_AND_ASSIGN(const auto report, workspace::status(store()));
  ASSERT_EQ(report.run_requests.size(), 2u);
  EXPECT_EQ(report.run_requests[0].request_id, "req_a");
  EXPECT_EQ(report.run_requests[1].request_id, "req_b");
  // Stored as "leased" with an expiry in 2000, it must already be "queued" here, and the counts by
  // status are taken after that change too.
  EXPECT_EQ(report.run_requests[1].status, "queued");
  EXPECT_EQ(report.run_requests_by_status, (CountMap{{"completed", 1}, {"queued", 1}}));
}

// run_a starts first and is intact, yet no partial report comes back once the rendered state of
// run_b fails to parse. Unreadable usage_json is tolerated; an unreadable record_json in this
// table is not.
TEST_F(StatusTest, AFailingRunReadFailsTheWholeReport) {
  add_run("run_a", "ready", {{"started_at", "2026-01-01 00:00:00"}});
  add_run("run_b", "ready", {{"started_at", "2026-01-02 00:00:00"}});
  insert_row(db(), "rendered_optimizer_states",
             {{"run_id", "run_b"}, {"sequence_number", 1}, {"record_json", "broken"}});
  const auto report = workspace::status(store());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().kind(), ErrorKind::Json);
}

}  // namespace
