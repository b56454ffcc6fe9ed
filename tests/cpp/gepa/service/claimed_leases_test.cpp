// The leases a service process remembers having claimed: they let a slot
// adopt a dead predecessor's held request once, and they are as many as
// the requests held, however many claims the service made in its life.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "gepa/runtime.hpp"
#include "gepa/service/run_record.hpp"
#include "gepa/service/workers.hpp"
#include "platform/jobs.hpp"
#include "support/service_queue.hpp"

namespace {

using namespace quarn_service_test;
using quarn_gepa::GepaTickAction;
namespace jobs = quarn_optimizer_platform::jobs;

class ClaimedLeasesTest : public ServiceQueue {
 protected:
  Result<service::GepaServiceWorkerOutcome> tick(const std::string& worker_id) {
    // Each claim gets a lease id of its own (they count milliseconds).
    clock_.advance(std::chrono::milliseconds(5));
    return service::tick_next_unit_inner(slot(worker_id), false,
                                         service::is_primary_worker_id(worker_id), services_);
  }

  workspace::WorkspaceRunRequestStatus started(const std::string& run_id,
                                               const std::string& worker_id) {
    const auto request = submit(run_id);
    auto claim = tick(worker_id);
    EXPECT_TRUE(claim.ok() && claim->message == "run request claimed");
    auto start = tick(worker_id);
    EXPECT_TRUE(start.ok()) << start.error().to_string();
    EXPECT_EQ(start->message, "run request started");
    return row(request.request_id);
  }

  // One engine step of the request `worker_id` holds, which goes on.
  void step_on(const std::string& worker_id) {
    script(step_outcome(GepaTickAction::stage_entered("r", "seed_full_train"), "moved", false));
    auto stepped = tick(worker_id);
    ASSERT_OK(stepped);
    EXPECT_EQ(stepped->message, "moved");
  }

  std::size_t held_requests() {
    return std::stoul(one("SELECT COUNT(*) FROM run_requests WHERE status IN ('leased', 'running')"));
  }

  std::size_t remembered() { return service::remembered_claimed_leases(db_path()); }
};

TEST_F(ClaimedLeasesTest, ALifeOfClaimsRemembersTheHeldRequestsAloneAndAdoptsOnce) {
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/manifest.json";
  // One request held all along on one slot; on another, many runs one after
  // the other, each claimed, started and ended.
  const auto long_run = started("run-long", "w-slot-01");
  for (int index = 0; index < 12; ++index) {
    SCOPED_TRACE(index);
    started("run-" + std::to_string(index), "w-slot-00");
    EXPECT_EQ(held_requests(), 2u);
    EXPECT_LE(remembered(), held_requests());
    script(step_outcome(GepaTickAction::terminal("r", "completed"), "done", true, result));
    ASSERT_OK_AND_ASSIGN(auto ended, tick("w-slot-00"));
    EXPECT_EQ(ended.message, "done");
  }
  // Handed back to the queue and claimed again under another lease: one
  // entry, the newest lease's.
  exec("UPDATE run_requests SET status = 'queued', lease_id = NULL, worker_id = NULL, "
       "lease_expires_at = NULL WHERE request_id = '" + long_run.request_id + "'");
  ASSERT_OK_AND_ASSIGN(auto again, tick("w-slot-01"));
  EXPECT_EQ(again.message, "run request claimed");
  EXPECT_NE(row(long_run.request_id).lease_id, long_run.lease_id);
  EXPECT_EQ(remembered(), 1u);

  // A request a dead predecessor's slot of the same number held, under a
  // lease this process never claimed, with a job its inline executor held.
  const auto adopted = started("run-adopted", "w-slot-02");
  exec("UPDATE run_requests SET lease_id = 'lease-of-a-dead-service' WHERE request_id = '" +
       adopted.request_id + "'");
  ASSERT_OK_AND_ASSIGN(auto run_store,
                       workspace::WorkspaceStore::open_existing(service::run_workspace_path(adopted)));
  auto job = jobs::OptimizerJob::create("effect:held", adopted.run_id, jobs::OptimizerJobKind::Proposer);
  ASSERT_OK(workspace::record_optimizer_job(run_store, job));
  const auto hold_job = [&] {
    ASSERT_OK(run_store.connection().exec(
        "UPDATE optimizer_jobs SET status = 'running', worker_id = 'gepa_inline_executor', "
        "lease_id = 'inline-lease', lease_expires_at = '2999-01-01T00:00:00Z' "
        "WHERE job_id = 'effect:held'"));
  };
  const std::string job_status = "SELECT status FROM optimizer_jobs WHERE job_id = 'effect:held'";
  hold_job();
  step_on("w-slot-02");
  EXPECT_EQ(quarn_writers_test::one(run_store.connection(), job_status), "retry_scheduled");
  // Adopted once: the job held again by the run's own steps (an inline
  // executor of this process) is left to them, also after claims of other
  // requests meanwhile and the ends of others.
  hold_job();
  started("run-after", "w-slot-00");
  script(step_outcome(GepaTickAction::terminal("r", "completed"), "done", true, result));
  ASSERT_OK(tick("w-slot-00"));
  started("run-last", "w-slot-03");
  step_on("w-slot-02");
  EXPECT_EQ(quarn_writers_test::one(run_store.connection(), job_status), "running");
  EXPECT_LE(remembered(), held_requests());
  EXPECT_EQ(held_requests(), 3u);
}

}  // namespace
