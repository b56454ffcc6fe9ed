/*
 * Checks how stored run requests are turned into status reports for a workspace. The first tests
 * call the timestamp, lease and blocking rules directly, and the next ones feed hand-built
 * requests to the scheduler and run-status projections, where the same rules show up again as
 * counts, slots and reasons. The fixture tests then go through a database: requests are submitted,
 * bent into shape with SQL and read back with `workspace_summary`. A last test reads a run's own
 * workspace while another thread creates it.
 */
#include "gepa/service/workspace_summary.hpp"

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_queue.hpp"

namespace {

using namespace quarn_service_test;
using service::SchedulerBlockReason;
using workspace::WorkspaceRunRequestStatus;

// The parser is strict about some things and lenient about others, and the table pins both. A
// month of 13 or a day of 0 is refused, but day 31 passes in any month and rolls over. Hours,
// minutes and seconds have no upper bound: 25:61:61 is 90000 + 3660 + 61 = 93721 seconds. A piece
// that is not a number is skipped, so `2024-xx-01-01` reads as 2024-01-01, and pieces after the
// third are ignored. A year too large for the arithmetic saturates at INT64_MAX.
TEST(SqliteTimestamps, ParsingTable) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case kCases[] = {
      {"1970-01-01 00:00:00", 0},
      {"1970-01-01 00:00:01", 1},
      {"1969-12-31 23:59:59", -1},
      {"2024-02-31 00:00:00", 1709337600},  // leap year: the 2nd of March
      {"2023-02-31 00:00:00", 1677801600},  // the 3rd of March
      {"2024-13-01 00:00:00", std::nullopt},
      {"2024-01-00 00:00:00", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00.5", std::nullopt},
      {"2024-01-01 00:00", std::nullopt},
      {"2024-01-01 00:00:00:99", 1704067200},
      {"2024-xx-01-01 00:00:00", 1704067200},
      {"1970-01-01 25:61:61", 25 * 3600 + 61 * 60 + 61},
      {"+1970-+01-01 00:00:00", 0},
      {"", std::nullopt},
      {"99999999999999999-01-01 00:00:00", INT64_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(service::sqlite_timestamp_seconds(c.text), c.seconds);
  }
  EXPECT_EQ(service::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(service::days_from_civil(1969, 12, 31), -1);
  // From 1970 to 2000 there are 30 * 365 + 7 leap days = 10957 days, and January and February 2000
  // add 31 + 29. The sum 11017 holds only if 2000 counts as a leap year.
  EXPECT_EQ(service::days_from_civil(2000, 3, 1), 11017);
  EXPECT_FALSE(service::days_from_civil(2000, 0, 1).has_value());
  EXPECT_FALSE(service::days_from_civil(2000, 1, 32).has_value());
}

// Builds a request whose fields differ enough to be told apart in a report: the two ids have
// different prefixes, and `updated_at` lies five seconds after `submitted_at`. The run directory
// does not exist, so no event can be read from it. No lease expiry is set, which makes an active
// request stale until a test sets one.
WorkspaceRunRequestStatus request(const std::string& id, const std::string& status,
                                  const std::string& worker = "", const std::string& ns = "") {
  WorkspaceRunRequestStatus out;
  out.request_id = "req-" + id;
  out.run_id = "run-" + id;
  out.status = status;
  out.cache_namespace = ns;
  out.submitted_at = "2024-01-01 00:00:00";
  out.updated_at = "2024-01-01 00:00:05";
  out.run_dir = "/nonexistent/" + id;
  // An empty worker leaves `worker_id` unset instead of storing an empty string, so the request
  // reads as held by nobody.
  if (!worker.empty()) out.worker_id = worker;
  return out;
}

// A lease is judged for active requests only; a queued one is inactive even with a worker. The
// boundary is inclusive: with 0 seconds left the lease is already stale, with 1 second left it
// still heartbeats. When no current time is available, a well-formed expiry is also reported as
// `invalid_lease_expiry`, because the seconds left cannot be worked out.
TEST(HeartbeatProjection, Table) {
  const std::int64_t now = *service::sqlite_timestamp_seconds("2024-01-01 00:00:00");
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::string> expiry;
    std::optional<std::int64_t> now;
    const char* state;
    std::optional<std::int64_t> left;
    bool stale;
    std::optional<std::string> reason;
  };
  const Case kCases[] = {
      {"inactive", "queued", std::nullopt, now, "inactive", std::nullopt, false, std::nullopt},
      {"no expiry", "running", std::nullopt, now, "unknown", std::nullopt, true,
       "missing_lease_expiry"},
      {"bad expiry", "leased", "soon", now, "unknown", std::nullopt, true, "invalid_lease_expiry"},
      {"clock before 1970", "running", "2024-01-01 00:00:10", std::nullopt, "unknown",
       std::nullopt, true, "invalid_lease_expiry"},
      {"expiring now", "running", "2024-01-01 00:00:00", now, "stale", 0, true, "lease_expired"},
      {"one second left", "running", "2024-01-01 00:00:01", now, "heartbeating", 1, false,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row gets the same worker, so the differences in the result come from status, expiry and
    // clock alone.
    auto r = request("a", c.status, "w");
    r.lease_expires_at = c.expiry;
    const auto projected = service::heartbeat_projection(r, c.now);
    EXPECT_EQ(projected.heartbeat_state, c.state);
    EXPECT_EQ(projected.seconds_until_lease_expiry, c.left);
    EXPECT_EQ(projected.stale, c.stale);
    EXPECT_EQ(projected.stale_reason, c.reason);
  }
}

TEST(SchedulerBlockReason, RulesInOrder) {
  auto active = request("a", "running", "w-slot-00", "ns");
  active.lease_expires_at = "2000-01-01 00:00:00";  // expired: still blocks
  const std::vector<const WorkspaceRunRequestStatus*> holders = {&active};
  // This request shares the holder's namespace as well, so two rules apply to it at once. Getting
  // `manual_step` without a blocking run shows that the manual rule is tried before the namespace
  // rule.
  auto manual = request("m", "queued", "", "ns");
  manual.manual_step = true;
  const auto manual_reason = service::scheduler_block_reason(manual, holders, 1, 2);
  ASSERT_TRUE(manual_reason.has_value());
  EXPECT_EQ(manual_reason->reason, "manual_step");
  EXPECT_FALSE(manual_reason->blocked_by_run_id.has_value());

  // One of two workers is busy here, so capacity cannot be the cause; the shared namespace alone
  // blocks the request, and the answer names the run and request holding it.
  const auto conflict = service::scheduler_block_reason(request("q", "queued", "", "ns"), holders, 1, 2);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->reason, "cache_namespace_conflict");
  EXPECT_EQ(conflict->blocked_by_run_id, "run-a");
  EXPECT_EQ(conflict->blocked_by_request_id, "req-a");

  // Two empty namespaces are not a conflict. Without this exception, requests that use no cache
  // namespace would block one another.
  auto empty_namespace_holder = request("e", "running", "w", "");
  EXPECT_FALSE(service::scheduler_block_reason(request("q", "queued"), {&empty_namespace_holder}, 1, 2)
                   .has_value());
  // With 2 of 2 workers busy the request is blocked although its namespace is free. The `1, 2` of
  // the calls above leaves one worker spare.
  const auto capacity = service::scheduler_block_reason(request("q", "queued"), holders, 2, 2);
  ASSERT_TRUE(capacity.has_value());
  EXPECT_EQ(capacity->reason, "worker_capacity");
}

// One request for each way a status can be counted. Requests 1 to 3 are active, but the third is
// held by plain `svc`, which names no numbered slot. Request 7 has a status the projection does
// not know, and request 8 is queued behind a manual step.
TEST(RunStatusSummary, CountsSlotsAndReasons) {
  std::vector<WorkspaceRunRequestStatus> requests = {
      request("1", "running", "svc-slot-00"), request("2", "leased", "svc-slot-01"),
      request("3", "running", "svc"),         request("4", "queued"),
      request("5", "paused"),                 request("6", "completed"),
      request("7", "weird"),
  };
  requests[6].manual_step = false;
  auto manual = request("8", "queued");
  manual.manual_step = true;
  requests.push_back(manual);
  ASSERT_OK_AND_ASSIGN(auto summary,
                       service::project_run_status_summary("svc", 2, requests, std::nullopt));
  const Json& counts = summary["counts"];
  EXPECT_EQ(counts["total"], 8);
  EXPECT_EQ(counts["queued"], 2);
  EXPECT_EQ(counts["leased"], 1);
  EXPECT_EQ(counts["running"], 2);
  EXPECT_EQ(counts["paused"], 1);
  // Terminal covers `completed` and the unknown `weird`, which is counted as failed rather than
  // dropped; this keeps the groups adding up to the total: 2 queued + 1 leased + 2 running + 1
  // paused + 2 terminal = 8.
  EXPECT_EQ(counts["terminal"], 2);
  EXPECT_EQ(counts["succeeded"], 1);
  EXPECT_EQ(counts["failed"], 1);
  EXPECT_EQ(counts["cancelled"], 0);
  // Three requests are active, yet the service has two slots, so the busy count is 2 and the idle
  // count stays at 0 instead of going negative.
  EXPECT_EQ(counts["active_workers"], 2);
  EXPECT_EQ(counts["idle_workers"], 0);
  EXPECT_EQ(counts["worker_count"], 2);
  // Request 4 finds no idle worker and request 8 waits for its manual step, so both queued
  // requests are blocked, for different reasons.
  EXPECT_EQ(counts["queued_runnable"], 0);
  EXPECT_EQ(counts["queued_blocked"], 2);
  // Three active requests without a parseable expiry: all stale.
  EXPECT_EQ(counts["stale_leases"], 3);
  // The projected counts fold statuses together: leased joins running (1 + 2 = 3), `completed`
  // becomes succeeded and `weird` becomes failed. The raw counts below keep the stored words.
  EXPECT_EQ(summary["projected_status_counts"],
            (Json{{"failed", 1}, {"paused", 1}, {"queued", 2}, {"running", 3}, {"succeeded", 1}}));
  EXPECT_EQ(summary["raw_status_counts"]["weird"], 1);
  ASSERT_EQ(summary["queued_reasons"].size(), 2u);
  EXPECT_EQ(summary["queued_reasons"][0]["why_not_running"], "waiting for an idle service worker");
  EXPECT_EQ(summary["queued_reasons"][1]["why_not_running"], "manual step required");
  ASSERT_EQ(summary["worker_slots"].size(), 2u);
  EXPECT_EQ(summary["worker_slots"][0]["run_id"], "run-1");
  EXPECT_EQ(summary["worker_slots"][0]["worker_id"], "svc-slot-00");
  EXPECT_EQ(summary["worker_slots"][0]["last_progress_at"], "2024-01-01 00:00:05");
  // An absent time is shown in two ways, and readers of the report must expect both: a slot leaves
  // the key out, while an active lease carries `last_run_event_at` as null.
  EXPECT_FALSE(summary["worker_slots"][0].contains("last_heartbeat_at"));
  // The leases list all three active requests, the one outside the numbered slots included,
  // whereas `worker_slots` has exactly one entry per slot.
  EXPECT_EQ(summary["active_leases"].size(), 3u);
  EXPECT_EQ(summary["active_leases"][2]["worker_id"], "svc");
  EXPECT_TRUE(summary["active_leases"][0]["last_run_event_at"].is_null());
}

// With nothing stored, the counts must be empty objects rather than null, and each slot is still
// listed as idle. The worker count is bounded too: 0 comes out as 2 here, and 11 comes out as 10
// in the scheduler summary.
TEST(RunStatusSummary, NoRequests) {
  ASSERT_OK_AND_ASSIGN(auto summary, service::project_run_status_summary("svc", 0, {}, 0));
  EXPECT_EQ(summary["raw_status_counts"], Json::object());
  EXPECT_EQ(summary["projected_status_counts"], Json::object());
  EXPECT_EQ(summary["counts"]["worker_count"], 2);
  EXPECT_EQ(summary["counts"]["idle_workers"], 2);
  EXPECT_EQ(summary["counts"]["total"], 0);
  ASSERT_EQ(summary["worker_slots"].size(), 2u);
  // The whole object is compared, so a key added to an idle slot fails this test.
  EXPECT_EQ(summary["worker_slots"][1], (Json{{"heartbeat_state", "idle"},
                                              {"slot", 1},
                                              {"stale", false},
                                              {"state", "idle"},
                                              {"worker_id", "svc-slot-01"}}));
  const Json scheduler = service::project_scheduler_summary("svc", 11, {}, 0);
  EXPECT_EQ(scheduler["worker_count"], 10);
  // The scheduler view differs from the run-status view: an idle worker has a null `stale` instead
  // of false, and carries its full set of 15 keys.
  EXPECT_EQ(scheduler["workers"][0]["stale"], nullptr);
  EXPECT_EQ(scheduler["workers"][0].size(), 15u);
  EXPECT_FALSE(scheduler["workers"][0].contains("last_run_event_at"));
}

// A slot whose request a cancel took while its step still ends is busy, in
// both projections and in the counts: the queued run it would claim next
// waits for it. A step of a slot that holds its request changes nothing.
TEST(RunStatusSummary, ASlotEndingAStepOfARunItNoLongerHoldsIsBusy) {
  const std::vector<WorkspaceRunRequestStatus> requests = {request("1", "running", "svc-slot-00"),
                                                           request("3", "queued")};
  // The first step belongs to the run its slot still holds. The second names run-2, which no
  // request in the list mentions, so its slot can be known as busy only from the step.
  const std::vector<service::SlotStep> steps = {{"svc-slot-00", "req-1", "run-1"},
                                                {"svc-slot-01", "req-2", "run-2"}};
  const Json scheduler = service::project_scheduler_summary("svc", 2, requests, 0, steps);
  EXPECT_EQ(scheduler["active_workers"], 2);
  EXPECT_EQ(scheduler["idle_workers"], 0);
  const Json& ending = scheduler["workers"][1];
  EXPECT_EQ(ending["state"], "active");
  EXPECT_EQ(ending["run_id"], "run-2");
  EXPECT_EQ(ending["request_id"], "req-2");
  EXPECT_EQ(ending["heartbeat_state"], "ending_step");
  // A slot that is ending a step must have as many keys as an ordinary busy one, so that readers
  // need no special case for it.
  EXPECT_EQ(ending.size(), scheduler["workers"][0].size()) << ending.dump();
  EXPECT_EQ(scheduler["workers"][0]["run_id"], "run-1");

  ASSERT_OK_AND_ASSIGN(auto summary,
                       service::project_run_status_summary("svc", 2, requests, {}, 0, steps));
  EXPECT_EQ(summary["counts"]["active_workers"], 2);
  EXPECT_EQ(summary["counts"]["idle_workers"], 0);
  EXPECT_EQ(summary["worker_slots"][1]["state"], "active");
  EXPECT_EQ(summary["worker_slots"][1]["run_id"], "run-2");
  EXPECT_EQ(summary["worker_slots"][0]["run_id"], "run-1");
}

// The queue fixture supplies what the tests below use: the database path, `submit`, `exec` for raw
// SQL, and the manual clock.
class WorkspaceSummaryTest : public ServiceQueue {};

TEST_F(WorkspaceSummaryTest, EmptyAndBusyWorkspace) {
  service::WorkspaceSummarySettings settings{db_path(), "svc", 3, &clock_, {}};
  ASSERT_OK_AND_ASSIGN(auto empty, service::workspace_summary(settings));
  EXPECT_EQ(empty["runs"], (Json{{"by_status", Json::object()}, {"total", 0}}));
  EXPECT_EQ(empty["liveness"], (Json{{"last_progress_at", nullptr},
                                     {"oldest_queued_age_seconds", nullptr},
                                     {"running_count", 0}}));
  EXPECT_TRUE(empty["schema_version"].is_string());
  EXPECT_EQ(empty["scheduler"]["idle_workers"], 3);

  const auto queued = submit("run-q");
  const auto future = submit("run-future");
  const auto odd = submit("run-odd");
  // Only run-q has a usable age. The time of run-future lies ahead of the clock, and that of
  // run-odd has a `T` the parser refuses; if it were read, the oldest age would be 80000 seconds
  // instead of 60.
  exec("UPDATE run_requests SET submitted_at = '2023-11-14 22:12:20' WHERE run_id = 'run-q'");
  exec("UPDATE run_requests SET submitted_at = '2999-01-01 00:00:00' WHERE run_id = 'run-future'");
  exec("UPDATE run_requests SET submitted_at = '2023-11-14T00:00:00' WHERE run_id = 'run-odd'");
  // The manual clock reads 1,700,000,000 s: 2023-11-14 22:13:20.
  ASSERT_OK_AND_ASSIGN(auto busy, service::workspace_summary(settings));
  EXPECT_EQ(busy["liveness"]["oldest_queued_age_seconds"], 60);
  EXPECT_EQ(busy["runs"]["by_status"], (Json{{"queued", 3}}));
  EXPECT_EQ(busy["runs"]["total"], 3);
  EXPECT_TRUE(busy["liveness"]["last_progress_at"].is_string());
}

// The summary lists the live requests and counts the finished ones: the
// counters cover every request, the rows only the live ones.
TEST_F(WorkspaceSummaryTest, FinishedRequestsAreCountedButNotListed) {
  service::WorkspaceSummarySettings settings{db_path(), "svc", 2, &clock_, {}};
  submit("run-q");
  submit("run-done");
  submit("run-failed");
  submit("run-cancelled");
  exec("UPDATE run_requests SET status = 'completed' WHERE run_id = 'run-done'");
  exec("UPDATE run_requests SET status = 'failed' WHERE run_id = 'run-failed'");
  // The far-future time sits on a finished request, so it can become the latest progress only if
  // finished requests are looked at too.
  exec("UPDATE run_requests SET status = 'cancelled', "
       "updated_at = '2999-01-01 00:00:00' WHERE run_id = 'run-cancelled'");
  ASSERT_OK_AND_ASSIGN(auto summary, service::workspace_summary(settings));
  EXPECT_EQ(summary["runs"], (Json{{"by_status", {{"cancelled", 1}, {"failed", 1},
                                                  {"queued", 1}, {"succeeded", 1}}},
                                   {"total", 4}}));
  // The latest progress of any request, a finished one included.
  EXPECT_EQ(summary["liveness"]["last_progress_at"], "2999-01-01 00:00:00");
  const Json& counts = summary["run_status"]["counts"];
  EXPECT_EQ(counts["total"], 4);
  EXPECT_EQ(counts["terminal"], 3);
  EXPECT_EQ(counts["succeeded"], 1);
  EXPECT_EQ(summary["run_status"]["raw_status_counts"],
            (Json{{"cancelled", 1}, {"completed", 1}, {"failed", 1}, {"queued", 1}}));
  ASSERT_EQ(summary["run_status"]["queued_reasons"].size(), 1u);
  EXPECT_EQ(summary["run_status"]["queued_reasons"][0]["run_id"], "run-q");
  EXPECT_EQ(summary["scheduler"]["queued"].size(), 1u);
}

// A read writes nothing: it is answered while another connection holds the
// write lock (a write would wait out the busy time-out and fail).
TEST_F(WorkspaceSummaryTest, AnsweredWhileAWriterHoldsTheLock) {
  service::WorkspaceSummarySettings settings{db_path(), "svc", 2, &clock_, {}};
  submit("run-q");
  exec("BEGIN IMMEDIATE");
  // The result is checked only after the ROLLBACK: an assertion that returned early here would
  // leave the transaction open.
  auto summary = service::workspace_summary(settings);
  exec("ROLLBACK");
  ASSERT_OK(summary);
  EXPECT_EQ((*summary)["runs"]["total"], 1);
}

}  // namespace

namespace {

// A run's workspace read (its newest event) while a worker creates it.
TEST(RunWorkspaceRace, ReadingARunWorkspaceWhileItIsCreated) {
  quarn_test::ScratchDir dir;
  // Each round uses a new run directory, since the moment of creation happens only once per
  // workspace; thirty rounds give the two threads many chances to overlap.
  for (int round = 0; round < 30; ++round) {
    workspace::WorkspaceRunRequestStatus request;
    request.run_id = "run-" + std::to_string(round);
    request.run_dir = (dir.path() / request.run_id).string();
    std::atomic<bool> created{false};
    std::string failure;
    std::thread creator([&] {
      auto opened = workspace::WorkspaceStore::open(fs::path(request.run_dir) / "workspace.sqlite");
      // Set before the outcome is checked and whether or not the open succeeded, so the reading
      // loop can stop in either case.
      created = true;
      EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    });
    // The read comes before the look at `created`, so each round reads at least once. A missing or
    // half-made workspace must give a result without an error.
    for (int i = 0; i < 200 && failure.empty(); ++i) {
      auto latest = service::latest_run_event_at(request);
      if (!latest.ok()) failure = latest.error().debug_string();
      if (created) break;
    }
    // The thread uses locals of this round by reference, and destroying a thread that was not
    // joined ends the program, so nothing between its start and this line may return early.
    creator.join();
    EXPECT_EQ(failure, "") << "round " << round;
  }
}

}  // namespace
