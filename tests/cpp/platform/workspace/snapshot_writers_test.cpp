/*
 * Runs the workspace's record writers against a SQLite store and reads the tables back with plain
 * SQL. The first test fills one record of each kind, then walks a table of cases that pairs a
 * database table and its whole-record column with a writer call and the text expected there. The
 * second takes the combined writer for evidence frames and plan links through an empty call, a
 * refused insert and a call that succeeds. Writes go through store() and checks through db(), and
 * both must reach the same database for the checks to mean anything.
 */
#include <functional>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/candidates.hpp"
#include "platform/evidence.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"
#include "platform/stopper.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

using namespace quarn_writers_test;
namespace limits = quarn_optimizer_platform::limits;
namespace runtime_records = quarn_optimizer_platform::runtime_records;
namespace stopper = quarn_optimizer_platform::stopper;
namespace cache = quarn_optimizer_platform::cache;
namespace candidates = quarn_optimizer_platform::candidates;
namespace evidence = quarn_optimizer_platform::evidence;
using quarn_optimizer_platform::Status;

class SnapshotWritersTest : public WorkspaceFixture {};

// Every writer not exercised by a save: one row each, its whole-record column
// the canonical text of the record, its metadata sorted.
TEST_F(SnapshotWritersTest, EachWriterStoresOneRowWithItsWholeRecord) {
  limits::RunLimitsRecord run_limits;
  run_limits.run_id = "run-1";
  run_limits.run_limits_id = "limits-1";
  run_limits.max_cost_usd = 2.0;
  run_limits.stop_policy = "hard";
  // The keys go in as b, a and must come back from metadata_json as {"a":1,"b":1} in the query
  // after the loop.
  run_limits.metadata = {{"b", 1}, {"a", 1}};

  runtime_records::RuntimeEffectRecord effect;
  // The reservation, release and admission below all name effect-1, and the case list writes this
  // effect before any of them.
  effect.run_id = "run-1";
  effect.runtime_effect_id = "effect-1";
  effect.planned_at = "2026-01-01T00:00:00Z";
  effect.payload = Json::object();

  limits::BudgetReservationRecord reservation;
  reservation.run_id = "run-1";
  reservation.budget_reservation_id = "reservation-1";
  reservation.runtime_effect_id = "effect-1";

  limits::BudgetReleaseRecord release;
  release.run_id = "run-1";
  release.budget_release_id = "release-1";
  release.runtime_effect_id = "effect-1";
  release.budget_reservation_id = "reservation-1";

  limits::RuntimeEffectAdmissionRecord admission;
  admission.run_id = "run-1";
  admission.admission_id = "admission-1";
  admission.runtime_effect_id = "effect-1";
  admission.rejection_reason = "budget_limit_exceeded";

  runtime_records::RunPhaseTimingRecord timing;
  timing.run_id = "run-1";
  timing.timing_id = "timing-1";
  timing.generation = 3;

  stopper::StopperStateRecord stopper_state;
  // Neither this record nor the two cache records get a run id here; their writers take "run-1" as
  // an argument of its own.
  stopper_state.stopper_state_id = "stopper-1";
  stopper_state.budget_exhausted = true;

  cache::CacheProfileRecord profile;
  profile.cache_profile_id = "profile-1";
  cache::CacheAccessRecord access;
  access.cache_access_id = "access-1";
  access.metadata = Json::object();

  runtime_records::PromptProgramSnapshotRecord program;
  program.run_id = "run-1";
  program.program_snapshot_id = "program-1";
  program.target_modules = {"m1"};
  program.program = Json::object();

  runtime_records::TasksetSnapshotRecord taskset;
  taskset.run_id = "run-1";
  taskset.taskset_snapshot_id = "taskset-1";
  taskset.task_ids = {"t1", "t2"};
  // Equal to the number of ids in task_ids; the last taskset query reads both back as ["t1","t2"]
  // 2.
  taskset.task_count = 2;

  // One writer call and what it must leave behind. The table and column names are pasted into SQL,
  // so they have to be plain identifiers, and write is a closure so that the loop can call it more
  // than once.
  struct Case {
    const char* table;
    const char* record_column;
    std::function<Status()> write;
    std::string expected_record;
  };
  // The closures hold references to the records above, while expected_record is computed as the
  // array is built. A record changed after this point would be written in its new form but
  // compared with the old text.
  const Case kCases[] = {
      {"run_limits", "record_json", [&] { return workspace::record_run_limits(store(), run_limits); },
       runtime_records::runtime_record_json(run_limits)},
      {"runtime_effects", "record_json",
       [&] { return workspace::record_runtime_effect(store(), effect); },
       runtime_records::runtime_record_json(effect)},
      {"budget_reservations", "record_json",
       [&] { return workspace::record_budget_reservation(store(), reservation); },
       runtime_records::runtime_record_json(reservation)},
      {"budget_releases", "record_json",
       [&] { return workspace::record_budget_release(store(), release); },
       runtime_records::runtime_record_json(release)},
      {"runtime_effect_admissions", "record_json",
       [&] { return workspace::record_runtime_effect_admission(store(), admission); },
       runtime_records::runtime_record_json(admission)},
      {"run_phase_timings", "record_json",
       [&] { return workspace::record_run_phase_timing(store(), timing); },
       runtime_records::runtime_record_json(timing)},
      {"stopper_states", "state_json",
       [&] { return workspace::record_stopper_states(store(), "run-1", {stopper_state}); },
       runtime_records::runtime_record_json(stopper_state)},
      {"cache_accesses", "access_json",
       [&] { return workspace::record_cache_profile(store(), "run-1", profile, {access}); },
       runtime_records::runtime_record_json(access)},
      {"prompt_program_snapshots", "record_json",
       [&] { return workspace::record_prompt_program_snapshot(store(), program); },
       runtime_records::runtime_record_json(program)},
      {"taskset_snapshots", "record_json",
       [&] { return workspace::record_taskset_snapshot(store(), taskset); },
       runtime_records::runtime_record_json(taskset)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    ASSERT_OK(c.write());
    // The same record is written a second time: the call must succeed and the table must still
    // hold one row, so a writer that merely inserts would fail on a key clash or leave two.
    ASSERT_OK(c.write());
    EXPECT_EQ(row_count(db(), c.table), "1");
    EXPECT_EQ(one(db(), std::string("SELECT ") + c.record_column + " FROM " + c.table),
              c.expected_record);
  }
  // In SQL, joining NULL with || makes the whole result NULL, hence the coalesce around the limit
  // that was never set. hard_limit reads 0 here even though stop_policy is "hard".
  EXPECT_EQ(one(db(), "SELECT metadata_json || ' ' || max_cost_usd || ' ' || "
                      "coalesce(max_total_rollouts, 'NULL') || ' ' || hard_limit FROM run_limits"),
            R"({"a":1,"b":1} 2.0 NULL 0)");
  EXPECT_EQ(one(db(), "SELECT budget_exhausted || ' ' || cost_budget_enabled FROM stopper_states"),
            "1 0");
  EXPECT_EQ(one(db(), "SELECT task_ids_json || ' ' || task_count FROM taskset_snapshots"),
            R"(["t1","t2"] 2)");
  // The loop looked only at cache_accesses for the cache writer; the profile goes in through the
  // same call and must also be one row after two writes.
  EXPECT_EQ(row_count(db(), "cache_profiles"), "1");
}

TEST_F(SnapshotWritersTest, EvidenceAndLinksAreWrittenTogetherOrNotAtAll) {
  evidence::EvidenceFrame frame;
  frame.evidence_frame_id = "evidence-1";
  frame.subject_type = "candidate";
  frame.subject_id = "c1";
  // The links differ in nothing but their target, yet c1 and c2 must end up as two rows, so the
  // target has to count in what tells links apart.
  const auto link = [](const char* target) {
    return candidates::PlanLinkRecord::from_input(
        {"evidence_frame", "evidence-1", "candidate", target, "supports", "active", 1.0, {}});
  };
  // Two empty lists are a valid call that succeeds without writing a row.
  EXPECT_OK(workspace::record_evidence_frames_and_plan_links(store(), "run-1", {}, {}));
  // A TEMP trigger is seen only by the connection that created it, so this works because the store
  // writes through db(). RAISE(ABORT) undoes just the failing statement; taking back the earlier
  // inserts is left to the writer's own transaction.
  ASSERT_OK(db().exec("CREATE TEMP TRIGGER refuse_link BEFORE INSERT ON plan_links "
                      "WHEN NEW.target_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_EQ(quarn_test::outcome(workspace::record_evidence_frames_and_plan_links(
                store(), "run-1", {frame}, {link("c1"), link("bad")})),
            "sqlite error: refused");
  // The accepted link c1 comes before the refused one in the list, so empty tables show that the
  // frame and the first link were taken back too.
  EXPECT_EQ(row_count(db(), "evidence_frames"), "0");
  EXPECT_EQ(row_count(db(), "plan_links"), "0");
  // The trigger is still in place but ignores these targets, and the earlier failure must not keep
  // evidence-1 from being stored now.
  ASSERT_OK(workspace::record_evidence_frames_and_plan_links(store(), "run-1", {frame},
                                                             {link("c1"), link("c2")}));
  EXPECT_EQ(row_count(db(), "evidence_frames"), "1");
  EXPECT_EQ(row_count(db(), "plan_links"), "2");
}

}  // namespace
