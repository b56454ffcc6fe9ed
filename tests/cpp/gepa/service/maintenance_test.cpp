/*
 * Checks disk measuring, pruning, compaction and deletion of runs against a real queue database
 * and real run directories. The fixture submits a run through the queue, puts a file of known size
 * in its directory, then rewrites its status and time by SQL, so a test decides which runs a call
 * can select and in what order they are listed. Most tests then call the service with the
 * fixture's settings and look at the answer, at the directories left on disk and at the rows left
 * in run_requests. Order matters inside a test: dry runs and refusals come first, because a real
 * prune removes what the earlier checks read.
 */
#include "gepa/service/maintenance.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/admission.hpp"
#include "gepa/service/handlers.hpp"
#include "support/service_queue.hpp"

namespace {

using namespace quarn_service_test;

// An output stream does not create directories and would fail without a word, so the parent is
// made first. An existing file is overwritten, which keeps its size at exactly `count`.
void write_bytes(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(count, 'x');
}

class MaintenanceTest : public ServiceQueue {
 protected:
  // The settings hold a pointer to the fixture's environment_, not a copy, so they must not
  // outlive the test that asked for them.
  service::StorageRouteSettings settings() {
    service::StorageRouteSettings settings{db_path(), runs_root()};
    settings.environment = &environment_;
    return settings;
  }

  // A submitted request of `run_id` in `status`, its run directory holding
  // one file of `bytes` bytes.
  workspace::WorkspaceRunRequestStatus run_in(const std::string& run_id, const std::string& status,
                                              std::size_t bytes = 10) {
    const auto request = submit(run_id);
    write_bytes(fs::path(request.run_dir) / "events.jsonl", bytes);
    // Submissions within one second are ordered by their random ids; the
    // tests want their own order.
    exec("UPDATE run_requests SET status = '" + status + "', submitted_at = '2024-01-01 00:00:" +
         std::to_string(10 + submitted_++) + "' WHERE request_id = '" + request.request_id + "'");
    // Read back from the database, because `request` was filled in before the update and still
    // holds the old status.
    return row(request.request_id);
  }

  // Number of run_in calls so far, used as the seconds of submitted_at: the first run gets
  // 00:00:10, the second 00:00:11. Starting at ten keeps two digits, so the times sort as text in
  // call order.
  int submitted_ = 0;
};

// One tree grows step by step and is measured after each addition, so a wrong total points at the
// entry just added. The pipe has to come last, since the tree cannot be measured once it is there.
TEST_F(MaintenanceTest, DirectoryBytesFollowsLinksAndRefusesOddEntries) {
  const fs::path base = root() / "measure";
  fs::create_directories(base / "empty" / "deeper");
  // Directories add nothing of their own; the total is made of file sizes.
  EXPECT_EQ(*service::directory_bytes(base), 0u);
  write_bytes(base / "file", 10);
  fs::create_symlink(base / "file", base / "link");
  fs::create_symlink(base / "missing", base / "dangling");
  // Links are not followed (the name is older than that rule): the linked
  // file counts once, through its own entry.
  EXPECT_EQ(*service::directory_bytes(base), 10u);
  // This link leads from inside the tree back to its top. A walk that followed it would count the
  // file again or go round without end.
  fs::create_directory_symlink(base, base / "empty" / "loop");
  EXPECT_EQ(*service::directory_bytes(base), 10u);
  // A directory that does not exist measures as 0 and is no error. A queued run relies on this,
  // since its directory may not have been made yet.
  EXPECT_EQ(*service::directory_bytes(root() / "absent"), 0u);
  // A named pipe is neither a file, a directory nor a link. It makes the whole measurement fail
  // with an Io error instead of being left out of the sum.
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  const auto refused = service::directory_bytes(base);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
}

TEST_F(MaintenanceTest, UsageAndStorageRoots) {
  ASSERT_OK_AND_ASSIGN(auto empty, service::workspace_usage(settings()));
  // The answer names the runs root it measured.
  EXPECT_EQ(empty, (Json{{"runs", Json::array()},
                         {"runs_root", runs_root().string()},
                         {"total_bytes", 0}}));
  run_in("run-a", "completed", 10);
  submit("run-q");  // no directory yet
  // The fixed date places run-q behind run-a, which run_in dated 2024-01-01, so the expected list
  // has one possible order.
  exec("UPDATE run_requests SET submitted_at = '2024-01-02 00:00:00' WHERE run_id = 'run-q'");
  ASSERT_OK_AND_ASSIGN(auto usage, service::workspace_usage(settings()));
  EXPECT_EQ(usage, (Json{{"runs", {{{"bytes", 10}, {"run_id", "run-a"}}, {{"bytes", 0}, {"run_id", "run-q"}}}},
                         {"runs_root", runs_root().string()},
                         {"total_bytes", 10}}));
  ASSERT_OK_AND_ASSIGN(auto report, workspace::status(store()));
  const auto roots = service::workspace_storage_roots(report.run_requests);
  // Two requests share one runs root, and it is reported once.
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], runs_root());
  ASSERT_OK_AND_ASSIGN(auto health, service::workspace_storage(settings()));
  EXPECT_EQ(health["schema"], "quarn.optimizer.storage_health.v1");
  EXPECT_EQ(health["runs_root"], runs_root().string());
}

// A run directory is measured without following a link out of it, and a
// run directory that is itself a link, or lies outside the runs root, is
// not measured at all.
TEST_F(MaintenanceTest, UsageFollowsNoLinkAndStaysInTheRunsRoot) {
  const fs::path outside = root() / "outside";
  write_bytes(outside / "big", 1000);
  const auto linked_in = run_in("run-links", "completed", 10);
  // Following this link would walk the whole file system, and following the two after it would add
  // the 1000 bytes of `big`. The run's own file of 10 bytes is all that may count.
  fs::create_directory_symlink("/", fs::path(linked_in.run_dir) / "to_root");
  fs::create_directory_symlink(outside, fs::path(linked_in.run_dir) / "to_outside");
  fs::create_symlink(outside / "big", fs::path(linked_in.run_dir) / "big_link");

  const auto linked_dir = submit("run-linked-dir");
  // Only the parent is created, because the link made next needs the run directory's own name to
  // be free.
  fs::create_directories(fs::path(linked_dir.run_dir).parent_path());
  fs::create_directory_symlink(outside, linked_dir.run_dir);
  exec("UPDATE run_requests SET submitted_at = '2024-01-02 00:00:00' WHERE run_id = "
       "'run-linked-dir'");

  submit("run-elsewhere");
  exec("UPDATE run_requests SET run_dir = '" + outside.string() +
       "', submitted_at = '2024-01-03 00:00:00' WHERE run_id = 'run-elsewhere'");

  ASSERT_OK_AND_ASSIGN(auto usage, service::workspace_usage(settings()));
  // The two runs that are not measured stay in the list with 0 bytes, so the total is 10 and not
  // 1010 or more.
  EXPECT_EQ(usage, (Json{{"runs",
                          {{{"bytes", 10}, {"run_id", "run-links"}},
                           {{"bytes", 0}, {"run_id", "run-linked-dir"}},
                           {{"bytes", 0}, {"run_id", "run-elsewhere"}}}},
                         {"runs_root", runs_root().string()},
                         {"total_bytes", 10}}));
}

TEST(StorageMaintenanceRequest, Decoding) {
  struct Case {
    const char* body;
    const char* outcome;
    bool dry_run;
    const char* profile;
  };
  // An empty body means the same as an empty object, and an array gives the fields by position,
  // dry_run and then profile. The profile is taken as written: "Compact" decodes here and is
  // refused later by compact_workspace, which knows the names.
  const Case kCases[] = {
      {"", "ok", true, "compact"},
      {"{}", "ok", true, "compact"},
      {"{\"dry_run\": false, \"profile\": \"minimal\"}", "ok", false, "minimal"},
      {"{\"other\": [1, 2]}", "ok", true, "compact"},
      {"{\"status\": null}", "ok", true, "compact"},
      {"[false, \"debug\"]", "ok", false, "debug"},
      {"{\"profile\": \"Compact\"}", "ok", true, "Compact"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto decoded = service::storage_maintenance_request_from_body(c.body);
    EXPECT_EQ(quarn_test::outcome(decoded), c.outcome);
    if (!decoded.ok()) continue;
    EXPECT_EQ(decoded->dry_run, c.dry_run);
    EXPECT_EQ(decoded->profile, c.profile);
  }
  // Unlike the null status accepted above, a null profile is an error. So are text in place of a
  // boolean, a repeated key, an array that is too long, and a body of blanks, although the empty
  // body is accepted.
  for (const char* refused : {"{\"dry_run\": \"false\"}", "{\"dry_run\": true, \"dry_run\": true}",
                              "{\"profile\": null}", "[true, \"compact\", null, 4]", "3", "  ",
                              "{} x", "{\"status\": [1]}"}) {
    SCOPED_TRACE(refused);
    const auto decoded = service::storage_maintenance_request_from_body(refused);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind(), quarn_optimizer_platform::ErrorKind::Json);
  }
  const auto twice = service::storage_maintenance_request_from_body("{\"dry_run\": true, \"dry_run\": true}");
  EXPECT_NE(twice.error().to_string().find("duplicate field `dry_run`"), std::string::npos);
}

TEST_F(MaintenanceTest, PruneSelectsTerminalRunsByPublicStatus) {
  const auto done = run_in("run-done", "completed");
  const auto failed = run_in("run-failed", "failed");
  const auto running = run_in("run-running", "running");
  struct Case {
    const char* body;
    Json run_ids;
  };
  // A prune removes something only when dry_run is the boolean false: the text "false" leaves it a
  // dry run, where storage_maintenance_request_from_body refuses the same body. An empty status
  // list selects nothing, while null selects as if no filter were given.
  const Case kCases[] = {
      {"", Json{"run-done", "run-failed"}},
      {"{\"dry_run\": \"false\"}", Json{"run-done", "run-failed"}},
      {"{\"status\": []}", Json::array()},
      {"{\"status\": null}", Json{"run-done", "run-failed"}},
      {"{\"status\": [\"failed\", \"cancelled\"]}", Json{"run-failed"}},
      {"[1, 2]", Json{"run-done", "run-failed"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    ASSERT_OK_AND_ASSIGN(auto pruned, service::prune_workspace(settings(), c.body));
    EXPECT_EQ(pruned, (Json{{"dry_run", true}, {"run_ids", c.run_ids}}));
  }
  // A filter that names no terminal status would select nothing (or, not
  // read as a list, everything): it is refused, naming what it holds.
  struct Refused {
    const char* body;
    const char* message;
  };
  // One bad entry refuses the whole filter, even beside a good one. "completed" is the status as
  // stored; the filter takes the public name "succeeded", so the stored name is unknown to it.
  const Refused kRefused[] = {
      {"{\"dry_run\": false, \"status\": [\"falied\"]}",
       "configuration error: unknown run status \"falied\" in status; a prune selects "
       "\"succeeded\", \"failed\" or \"cancelled\" runs"},
      {"{\"status\": [\"failed\", \"completed\"]}",
       "configuration error: unknown run status \"completed\" in status; a prune selects "
       "\"succeeded\", \"failed\" or \"cancelled\" runs"},
      {"{\"status\": [\"failed\", 3]}",
       "configuration error: status must be a list of run statuses, not 3"},
      {"{\"dry_run\": false, \"status\": \"failed\"}",
       "configuration error: status must be a list of run statuses, not \"failed\""},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.body);
    const auto refused = service::prune_workspace(settings(), c.body);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), quarn_optimizer_platform::ErrorKind::Config);
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
  // Two of the refused bodies asked for a real prune, so the directory still being here shows that
  // the filter is checked before anything is removed.
  EXPECT_TRUE(fs::exists(done.run_dir));
  ASSERT_OK_AND_ASSIGN(auto real, service::prune_workspace(
                                      settings(), "{\"dry_run\": false, \"older_than\": \"2999\"}"));
  EXPECT_EQ(real["run_ids"], (Json{"run-done", "run-failed"}));
  EXPECT_FALSE(fs::exists(done.run_dir));
  EXPECT_FALSE(fs::exists(failed.run_dir));
  EXPECT_TRUE(fs::exists(running.run_dir));
  // group_concat joins the remaining ids with commas, so a single name proves that the two pruned
  // rows are gone.
  EXPECT_EQ(one("SELECT group_concat(run_id) FROM run_requests"), "run-running");
}

TEST_F(MaintenanceTest, PruneKeepsTheRowsOfADirectoryItCouldNotRemove) {
  const auto gone = run_in("run-gone", "completed");
  // The row stays while its directory goes, as after a removal that was interrupted between the
  // two.
  fs::remove_all(gone.run_dir);
  // A file where the run directory should be cannot be removed as one.
  const auto stuck = run_in("run-stuck", "failed");
  fs::remove_all(stuck.run_dir);
  write_bytes(stuck.run_dir, 4);
  const auto pruned = service::prune_workspace(settings(), "{\"dry_run\": false}");
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(pruned.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
  // The missing directory was no failure and its rows went; the stuck run is
  // still listed, so the prune can be repeated once it is repaired.
  EXPECT_EQ(one("SELECT group_concat(run_id) FROM run_requests"), "run-stuck");
  EXPECT_TRUE(fs::exists(stuck.run_dir));
}

TEST_F(MaintenanceTest, StorageRoutesStayInsideTheRunsRoot) {
  const auto inside = run_in("run-in", "completed");
  const auto outside = run_in("run-out", "completed");
  // The directory run_in made stays under the runs root; only the row is pointed elsewhere, which
  // is what the confinement check looks at.
  const fs::path elsewhere = root() / "elsewhere" / "run-out";
  write_bytes(elsewhere / "keep", 3);
  exec("UPDATE run_requests SET run_dir = '" + elsewhere.string() + "' WHERE run_id = 'run-out'");
  EXPECT_OK(service::check_run_dir_confined(settings(), inside.run_dir));
  // The runs root itself is refused too, since removing it would take every run with it. The last
  // path begins with the root as text but climbs out: root/a/../.. is the root's parent.
  for (const std::string& refused :
       {elsewhere.string(), runs_root().string(), (runs_root() / "..").string(),
        (runs_root() / "a" / ".." / "..").string()}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(service::check_run_dir_confined(settings(), refused).ok());
  }
  ASSERT_OK_AND_ASSIGN(auto pruned, service::prune_workspace(settings(), "{\"dry_run\": false}"));
  // A run outside the root is passed over without failing the prune, and it keeps both its files
  // and its row.
  EXPECT_EQ(pruned["run_ids"], (Json{"run-in"}));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_EQ(one("SELECT run_id FROM run_requests"), "run-out");
  (void)outside;
}

TEST_F(MaintenanceTest, CompactionOfTheWorkspace) {
  run_in("run-done", "completed");
  run_in("run-queued", "queued");
  EXPECT_EQ(quarn_test::outcome(service::compact_workspace(settings(), "{\"profile\": \"Compact\"}")),
            "configuration error: unknown storage maintenance profile \"Compact\"");
  ASSERT_OK_AND_ASSIGN(auto dry, service::compact_workspace(settings(), ""));
  EXPECT_EQ(dry["schema"], "quarn.gepa.workspace_compaction.v1");
  EXPECT_EQ(dry["profile"], "compact");
  EXPECT_EQ(dry["dry_run"], true);
  // The queued run is not listed, because compaction covers runs that have ended.
  ASSERT_EQ(dry["runs"].size(), 1u);
  EXPECT_EQ(dry["runs"][0]["run_id"], "run-done");
  // A dry run reports what it would do and leaves no manifest behind.
  EXPECT_FALSE(fs::exists(runs_root() / "run-done" / "compaction_manifest.json"));
  // A filter that matches no run gives an empty list, not an error.
  ASSERT_OK_AND_ASSIGN(auto none, service::compact_workspace(settings(), "{\"status\": [\"cancelled\"]}"));
  EXPECT_EQ(none["runs"], Json::array());
}

// A step of the run in flight (a worker finishing a run that a stop or a
// cancel has already ended, the terminalizer bringing a cancelled run to its
// end) writes in the run's directory and workspace: nothing of that run is
// removed or compacted meanwhile. The bulk routes pass over it; the routes
// of that one run refuse it. A dry run changes nothing and still lists it.
TEST_F(MaintenanceTest, ARunWhoseStepIsInFlightIsLeftAlone) {
  const auto busy = run_in("run-busy", "completed");
  const auto idle = run_in("run-idle", "completed");
  {
    // Takes the step lock of run-busy as another caller would. It is held until the enclosing
    // block closes, so the checks that expect a busy run have to stay inside that block.
    ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-busy", services_));
    ASSERT_TRUE(lock.has_value());
    ASSERT_OK_AND_ASSIGN(auto compacted,
                         service::compact_workspace(settings(), "{\"dry_run\": false}"));
    ASSERT_EQ(compacted["runs"].size(), 1u);
    EXPECT_EQ(compacted["runs"][0]["run_id"], "run-idle");
    EXPECT_FALSE(fs::exists(fs::path(busy.run_dir) / "compaction_manifest.json"));

    struct Case {
      const char* name;
      // The calls are kept as functions and made in the loop below, so that each runs while the
      // lock is held and under its own trace name.
      std::function<service::HttpResponse()> call;
    };
    const Case kCases[] = {
        {"delete", [&] { return service::delete_run_response(settings(), "run-busy"); }},
        {"compact",
         [&] { return service::compact_run_response(settings(), "run-busy", "{\"dry_run\": false}"); }},
        {"drop artifacts", [&] { return service::drop_artifacts_response(settings(), "run-busy"); }},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const auto answer = c.call();
      EXPECT_EQ(answer.status, 409);
      EXPECT_NE(answer.body.find("run run-busy is being stepped by another caller; try again"),
                std::string::npos)
          << answer.body;
    }
    // The dry listing comes before the real prune, which removes run-idle and would leave one name
    // to list.
    ASSERT_OK_AND_ASSIGN(auto listed, service::prune_workspace(settings(), ""));
    EXPECT_EQ(listed["run_ids"], (Json{"run-busy", "run-idle"}));
    // An empty body is a dry run, so this route answers 200 for the same run it refused with 409
    // when asked for a real compaction.
    EXPECT_EQ(service::compact_run_response(settings(), "run-busy", "").status, 200);
    ASSERT_OK_AND_ASSIGN(auto pruned, service::prune_workspace(settings(), "{\"dry_run\": false}"));
    EXPECT_EQ(pruned["run_ids"], (Json{"run-idle"}));
    EXPECT_TRUE(fs::exists(fs::path(busy.run_dir) / "events.jsonl"));
    EXPECT_FALSE(fs::exists(idle.run_dir));
    EXPECT_EQ(one("SELECT group_concat(run_id) FROM run_requests"), "run-busy");
  }
  // Once the step is over the run goes like any other.
  EXPECT_EQ(service::delete_run_response(settings(), "run-busy").status, 204);
  EXPECT_FALSE(fs::exists(busy.run_dir));
}

// The storage routes confine their runs to the root that submission puts
// them under, the setting included.
TEST_F(MaintenanceTest, StorageRoutesUseTheRunsRootOfSubmission) {
  quarn_gepa::service::GepaServiceRuntime runtime;
  runtime.config.db_path = db_path().string();
  // The default root has to be tried first: the setting made in the second pass stays in
  // environment_ and is what the rest of the test runs under.
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set ? "setting given" : "default root");
    if (set) environment_.set(std::string(service::kRunsRootSetting), (root() / "custom").string());
    const auto stored = service::service_storage_settings(environment_);
    EXPECT_EQ(fs::path(stored.runs_root), set ? root() / "custom" : runs_root());
    const auto route_settings = service::storage_route_settings(runtime, environment_);
    ASSERT_TRUE(route_settings.runs_root.has_value());
    EXPECT_EQ(*route_settings.runs_root, fs::path(stored.runs_root));
    // Submission and the storage routes read the setting through different functions. If they
    // disagreed, a submitted run would lie outside the root that the routes accept.
    EXPECT_EQ(service::submission_limits_from_environment(environment_).runs_root, stored.runs_root);
  }
  const auto request = run_in("run-custom", "completed");
  const fs::path custom_dir = root() / "custom" / "run-custom";
  write_bytes(custom_dir / "events.jsonl", 5);
  // No WHERE clause is needed, as this run is the only row in the table.
  exec("UPDATE run_requests SET run_dir = '" + custom_dir.string() + "'");
  const auto route_settings = service::storage_route_settings(runtime, environment_);
  ASSERT_OK_AND_ASSIGN(auto listed, service::prune_workspace(route_settings, ""));
  EXPECT_EQ(listed["run_ids"], (Json{"run-custom"}));
  EXPECT_EQ(service::compact_run_response(route_settings, "run-custom", "").status, 200);
  // Deletion comes last, because the listing and the dry compaction before it need the row to
  // exist.
  EXPECT_EQ(service::delete_run_response(route_settings, "run-custom").status, 204);
  EXPECT_FALSE(fs::exists(custom_dir));
  (void)request;
}

TEST(ArtifactKinds, TheEightDroppableKinds) {
  for (const char* kind : {"manifest", "frontier", "score_chart", "score_chart_svg", "events_jsonl",
                           "events_normalized_jsonl", "result_manifest", "candidate_registry"}) {
    EXPECT_TRUE(service::is_droppable_artifact_kind(kind)) << kind;
  }
  // Kinds are matched exactly: "Manifest" differs from a droppable kind by one capital letter and
  // is refused, as is the empty name.
  for (const char* kind : {"workspace_db", "Manifest", "", "cache_profile"}) {
    EXPECT_FALSE(service::is_droppable_artifact_kind(kind)) << kind;
  }
}

}  // namespace
