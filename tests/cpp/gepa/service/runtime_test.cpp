#include "gepa/service/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gepa/service/routes.hpp"
#include "gepa/service/service_ownership.hpp"
#include "platform/base/json.hpp"
#include "platform/jobs.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"
#include "support/outcome.hpp"
#include "support/proc_state.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_fixture.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace ownership = quarn_gepa::service::service_ownership;
namespace workspace = quarn_optimizer_platform::workspace;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::RunningService;

TEST(ServiceRuntime, ServiceUrlFromTheBoundAddress) {
  struct Case { const char* bind; const char* url; };
  const Case kCases[] = {
      {"0.0.0.0:8879", "http://127.0.0.1:8879"}, {"[::]:8879", "http://127.0.0.1:8879"},
      {"[::1]:8879", "http://[::1]:8879"},       {"127.0.0.1:5", "http://127.0.0.1:5"},
      {":7", "http://127.0.0.1:7"},              {"localhost", "http://127.0.0.1:8879"},
      {"example.org:80", "http://example.org:80"},
  };
  for (const Case& c : kCases) EXPECT_EQ(service::service_url_for(c.bind), c.url) << c.bind;
}

TEST(ServiceRuntime, LoopbackBindAddresses) {
  for (const char* bind : {"127.0.0.1:1", "127.8.9.10:1", "localhost:1", "[::1]:1", "LOCALHOST:2"}) {
    EXPECT_TRUE(service::is_loopback_bind_addr(bind)) << bind;
  }
  for (const char* bind : {"0.0.0.0:1", "[::]:1", "10.0.0.1:1", "example.org:1", ":1"}) {
    EXPECT_FALSE(service::is_loopback_bind_addr(bind)) << bind;
  }
}

TEST(ServiceRuntime, TransientAcceptErrors) {
  for (const int code : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPROTO}) {
    EXPECT_TRUE(service::is_transient_accept_error(code)) << code;
  }
  for (const int code : {EBADF, EINVAL, ENOTSOCK}) {
    EXPECT_FALSE(service::is_transient_accept_error(code)) << code;
  }
}

TEST(ServiceRuntime, AStopLetsInNoChangeAndWaitsForThoseLetIn) {
  const auto lifetime = std::make_shared<service::ServiceLifetime>();
  auto held = std::make_unique<service::ServiceChange>(lifetime);
  ASSERT_TRUE(held->entered());
  lifetime->request_stop();
  EXPECT_FALSE(service::ServiceChange(lifetime).entered());
  EXPECT_EQ(lifetime->running_changes(), 1u);
  // The stop's wait says when it finds the held change and waits for it,
  // and when it returns; whichever comes first decides, with no time
  // involved: a wait that returned at once would say so first.
  std::mutex mutex;
  std::condition_variable said;
  bool waiting = false;  // guarded by mutex
  bool returned = false;  // guarded by mutex
  lifetime->on_waiting_for_changes = [&] {
    const std::lock_guard lock(mutex);
    waiting = true;
    said.notify_all();
  };
  std::thread stop([&] {
    lifetime->wait_for_changes();
    const std::lock_guard lock(mutex);
    returned = true;
    said.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    said.wait(lock, [&] { return waiting || returned; });
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(returned) << "the stop returned while a change it let in was running";
  }
  held.reset();
  stop.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(lifetime->running_changes(), 0u);
}

TEST(ServiceRuntime, ChangesAreRefusedOnceAStopIsAskedAndReadsAnswered) {
  service::GepaServiceRuntime runtime;
  quarn_test::ScratchDir scratch("quarn-stopping");
  runtime.config.db_path = scratch.file("service.sqlite");
  runtime.lifetime = std::make_shared<service::ServiceLifetime>();
  runtime.lifetime->request_stop();
  struct Case { const char* method; const char* target; std::uint16_t status; };
  const Case kCases[] = {
      {"POST", "/runs/run-1/step", 503}, {"POST", "/runs/run-1/cancel", 503},
      {"POST", "/runs", 503},            {"DELETE", "/runs/run-1", 503},
      {"POST", "/workspace/prune", 503}, {"GET", "/health", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    service::HttpRequest request{c.method, c.target, {}, {}};
    const auto answer = service::route_request(runtime, std::move(request));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 503) {
      EXPECT_EQ(Json::parse(answer.body)["error"]["code"], "service_busy");
    }
  }
}

TEST(ServiceRuntime, AStopShutsDownTheSocketsHeldAndAnyHeldAfter) {
  int first[2];
  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  service::ServiceLifetime lifetime;
  lifetime.hold_socket(first[0]);
  lifetime.shut_down_sockets();
  lifetime.hold_socket(second[0]);
  char byte = 0;
  // The peers see the end of the stream at once.
  EXPECT_EQ(::recv(first[1], &byte, 1, 0), 0);
  EXPECT_EQ(::recv(second[1], &byte, 1, 0), 0);
  lifetime.let_go_socket(first[0]);
  lifetime.let_go_socket(second[0]);
  for (const int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

TEST(ServiceRuntime, ConnectionCapsKeepAReserveOfDescriptors) {
  struct Case { std::size_t limit; std::size_t workers; std::size_t cap; };
  const Case kCases[] = {{1024, 10, 736}, {128, 2, 32}, {64, 2, 8}, {20000, 10, 19712}};
  for (const Case& c : kCases) {
    EXPECT_EQ(service::connection_cap_for(c.limit, c.workers), c.cap) << c.limit;
  }
}

TEST(ServiceRuntime, SchedulerSignalCountsAndWakes) {
  service::ServiceSchedulerSignal signal;
  signal.wait(std::chrono::milliseconds(1));
  signal.notify();
  signal.notify();
  EXPECT_EQ(signal.notifications(), 2u);
}

struct SlotRecord {
  std::mutex mutex;
  std::vector<service::ServiceWorkerSlot> slots;
};

TEST(ServiceRuntime, WorkerCountIsHeldBetweenTwoAndTen) {
  struct Case { std::size_t workers; std::size_t started; };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{5, 5}, Case{11, 10}, Case{50, 10}}) {
    SCOPED_TRACE(c.workers);
    auto record = std::make_shared<SlotRecord>();
    std::string url;
    {
      RunningService running([&](service::GepaServiceConfig& config,
                                 service::ServiceStartOptions& options) {
        config.workers = c.workers;
        config.worker_id = "svc";
        options.worker_slot = [record](service::ServiceWorkerSlot slot) {
          std::lock_guard lock(record->mutex);
          record->slots.push_back(std::move(slot));
        };
      });
      ASSERT_TRUE(running.ready()) << running.error().value_or("");
      EXPECT_EQ(running.runtime().config.workers, c.started);
      url = running.runtime().service_url;
    }
    std::lock_guard lock(record->mutex);
    ASSERT_EQ(record->slots.size(), c.started);
    std::set<std::string> ids;
    for (const auto& slot : record->slots) {
      ids.insert(slot.worker_id);
      EXPECT_EQ(slot.service_url, url);
      EXPECT_TRUE(slot.scheduler);
    }
    EXPECT_EQ(*ids.begin(), "svc-slot-00");
    EXPECT_EQ(*ids.rbegin(), service::slot_worker_id("svc", c.started - 1));
  }
}

TEST(ServiceRuntime, PortZeroIsReplacedByThePortBound) {
  RunningService running;
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  const auto& runtime = running.runtime();
  EXPECT_NE(runtime.config.bind_addr, "127.0.0.1:0");
  EXPECT_EQ(runtime.service_url, "http://" + runtime.config.bind_addr);
  // The heartbeat names the bound address after the refresh.
  const fs::path heartbeat =
      running.home() / "services" / (ownership::service_id_for(runtime.config) + ".json");
  const Json record = Json::parse(quarn_test::read_file(heartbeat));
  EXPECT_EQ(record["service_url"], runtime.service_url);
  EXPECT_EQ(record["started_at"], runtime.started_at);
}

TEST(ServiceRuntime, NonLoopbackBindNeedsAToken) {
  RunningService running([](service::GepaServiceConfig& config, service::ServiceStartOptions&) {
    config.bind_addr = "0.0.0.0:0";
  });
  EXPECT_FALSE(running.ready());
  EXPECT_EQ(running.error().value_or(""),
            "configuration error: binding 0.0.0.0:0 beyond the loopback interface requires a "
            "bearer token in QUARN_GEPA_SERVICE_TOKEN");
}

TEST(ServiceRuntime, BindFailureNamesTheAddress) {
  RunningService first;
  ASSERT_TRUE(first.ready());
  const std::string taken = first.runtime().config.bind_addr;
  quarn_test::ScratchDir other("quarn-service-other");
  RunningService second([&](service::GepaServiceConfig& config, service::ServiceStartOptions& options) {
    config.bind_addr = taken;
    options.home = other.path() / "home";
  });
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(second.error().value_or("").rfind("io error at gepa service bind " + taken + ": ", 0), 0u)
      << second.error().value_or("");
}

TEST(ServiceRuntime, SecondServiceOnTheSameDatabaseIsAlreadyRunning) {
  RunningService first;
  ASSERT_TRUE(first.ready());
  service::ServiceStartOptions options;
  options.home = first.home();
  const auto second = service::run_gepa_service(
      service::GepaServiceConfig::make(first.db_path(), "127.0.0.1:0"), options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().error_code(), "already_running");
}

TEST(ServiceRuntime, CrashedOwnersRequestsAreSettledBeforeRecovery) {
  quarn_test::ScratchDir scratch("quarn-crash");
  const std::string db = scratch.file("service.sqlite");
  {
    auto store = workspace::WorkspaceStore::open(db);
    ASSERT_OK(store);
    // Leased with an expired lease, and orphaned by a crash before: failed
    // by the crash rule, not requeued.
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_a"}, {"run_id", "run-a"}, {"status", "leased"},
                            {"submitted_at", "2026-01-01T00:00:00Z"},
                            {"lease_expires_at", "2000-01-01 00:00:00"}, {"run_dir", ""},
                            {"orphaned_count", 1}});
    // Held for the first time at a crash: counted, and back in the queue.
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_c"}, {"run_id", "run-c"}, {"status", "running"},
                            {"submitted_at", "2026-01-01T00:00:02Z"},
                            {"lease_expires_at", "2999-01-01 00:00:00"}, {"run_dir", ""}});
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_b"}, {"run_id", "run-b"}, {"status", "queued"},
                            {"submitted_at", "2026-01-01T00:00:01Z"}, {"run_dir", ""}});
  }
  // The previous owner's heartbeat names a process that no longer exists.
  auto config = service::GepaServiceConfig::make(db, "127.0.0.1:0");
  const fs::path services = scratch.path() / "home" / "services";
  fs::create_directories(services);
  const int dead = quarn_test::reaped_child_pid();
  ASSERT_GT(dead, 0) << "no child to stand for the previous owner";
  std::ofstream(services / (ownership::service_id_for(config) + ".json"))
      << Json{{"pid", dead}, {"last_seen", "2026-01-01T00:00:00Z"}}.dump();
  RunningService running([&](service::GepaServiceConfig& settings, service::ServiceStartOptions& options) {
    settings.db_path = db;
    options.home = scratch.path() / "home";
  });
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  auto store = workspace::WorkspaceStore::open(db);
  ASSERT_OK(store);
  ASSERT_OK_AND_ASSIGN(auto leased, workspace::run_request(*store, "runreq_a"));
  EXPECT_EQ(leased.status, "failed");
  EXPECT_NE(leased.error.dump().find("stale_heartbeat"), std::string::npos) << leased.error.dump();
  ASSERT_OK_AND_ASSIGN(auto queued, workspace::run_request(*store, "runreq_b"));
  EXPECT_EQ(queued.status, "queued");
  // A slot may have claimed it since; the count stays on the request.
  auto count = store->connection().prepare(
      "SELECT orphaned_count FROM run_requests WHERE request_id = 'runreq_c'");
  ASSERT_OK(count);
  ASSERT_OK_AND_ASSIGN(const bool has_row, count->step());
  ASSERT_TRUE(has_row);
  ASSERT_OK_AND_ASSIGN(const auto orphanings, count->column_int64(0));
  EXPECT_EQ(orphanings, 1);
}

TEST(ServiceRuntime, RecoverySkipsRunsWithoutAWorkspaceAndFindsTheRunDirectory) {
  quarn_test::ScratchDir scratch("quarn-recover");
  const std::string db = scratch.file("service.sqlite");
  const fs::path run_dir = scratch.path() / "runs" / "run-a";
  {
    ASSERT_OK(workspace::WorkspaceStore::open(run_dir / "workspace.sqlite"));
    auto store = workspace::WorkspaceStore::open(db);
    ASSERT_OK(store);
    // Queued again after a worker held it: its workspace is looked for.
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_a"}, {"run_id", "run-a"}, {"status", "queued"},
                            {"submitted_at", "2026-01-01T00:00:00Z"},
                            {"leased_at", "2026-01-01 00:00:00"},
                            {"run_workspace_db_path", (scratch.path() / "gone.sqlite").string()},
                            {"run_dir", run_dir.string()}});
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_b"}, {"run_id", "run-b"}, {"status", "queued"},
                            {"submitted_at", "2026-01-01T00:00:01Z"},
                            {"run_dir", (scratch.path() / "nothing").string()}});
  }
  ASSERT_OK_AND_ASSIGN(auto outcome, service::recover_service_state(db));
  EXPECT_TRUE(outcome.run_requests.empty());
  EXPECT_TRUE(outcome.run_workspaces.empty()) << "no expired job to recover";
}

// An optimizer job of the run held under a lease that ended long ago.
void store_expired_job(const fs::path& run_workspace, const std::string& run_id) {
  auto store = workspace::WorkspaceStore::open(run_workspace);
  ASSERT_OK(store);
  ASSERT_OK(store->connection().exec(
      "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, cache_namespace, "
      "output_dir, run_dir, manifest_path, started_at, updated_at) VALUES ('" + run_id +
      "', 'running', '{}', 'off', '', 'o', 'o/r', 'm', datetime('now'), datetime('now'))"));
  auto job = quarn_optimizer_platform::jobs::OptimizerJob::create(
      "job-1", run_id, quarn_optimizer_platform::jobs::OptimizerJobKind::Rollout);
  job.status = quarn_optimizer_platform::jobs::OptimizerJobStatus::Running;
  job.attempt = 1;
  job.lease_id = "lease-old";
  job.worker_id = "worker-old";
  job.leased_at = "1999-12-31 23:00:00";
  job.lease_expires_at = "2000-01-01 00:00:00";
  job.retry_policy = quarn_optimizer_platform::jobs::RetryPolicy{3, 0, {}};
  ASSERT_OK(workspace::record_optimizer_job(*store, job));
}

// The pass runs on every cycle of the primary slot: it visits the run
// workspaces of the requests a worker holds or held, not one per request
// the queue has ever had.
TEST(ServiceRuntime, RecoveryVisitsOnlyTheRunsAWorkerHoldsOrHeld) {
  quarn_test::ScratchDir scratch("quarn-recover");
  const std::string db = scratch.file("service.sqlite");
  struct Case {
    const char* run_id;
    const char* status;
    const char* leased_at;
    bool visited;
  };
  const Case kCases[] = {
      {"run-running", "running", "2026-01-01 00:00:00", true},
      {"run-paused", "paused", "2026-01-01 00:00:00", true},
      {"run-requeued", "queued", "2026-01-01 00:00:00", true},
      {"run-never-claimed", "queued", nullptr, false},
      {"run-done", "completed", "2026-01-01 00:00:00", false},
      {"run-failed", "failed", "2026-01-01 00:00:00", false},
  };
  {
    auto store = workspace::WorkspaceStore::open(db);
    ASSERT_OK(store);
    int second = 0;
    for (const auto& c : kCases) {
      const fs::path run_dir = scratch.path() / "runs" / c.run_id;
      store_expired_job(run_dir / "workspace.sqlite", c.run_id);
      std::vector<quarn_test::Cell> row = {
          {"request_id", std::string("req-") + c.run_id},
          {"run_id", c.run_id},
          {"status", c.status},
          {"submitted_at", "2026-01-01 00:00:0" + std::to_string(second++)},
          {"run_dir", run_dir.string()}};
      if (c.leased_at != nullptr) row.emplace_back("leased_at", c.leased_at);
      if (std::string(c.status) == "running") {
        // A lease that has not run out: the request stays where it is.
        row.emplace_back("lease_id", "lease-live");
        row.emplace_back("worker_id", "svc-slot-01");
        row.emplace_back("lease_expires_at", "2999-01-01 00:00:00");
      }
      quarn_test::insert_row(store->connection(), "run_requests", row);
    }
  }
  ASSERT_OK_AND_ASSIGN(auto outcome, service::recover_service_state(db));
  std::set<std::string> visited;
  for (const auto& recovery : outcome.run_workspaces) {
    visited.insert(recovery.run_id);
    ASSERT_EQ(recovery.jobs.size(), 1u);
    EXPECT_EQ(recovery.jobs[0].job_id, "job-1");
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.run_id);
    EXPECT_EQ(visited.count(c.run_id) == 1, c.visited);
  }
}

}  // namespace

namespace {

TEST(ServiceRuntime, WorkerIdsNameTheInstance) {
  struct Case { const char* name; std::optional<std::string> instance; const char* base; };
  const Case kCases[] = {
      {"no instance", std::nullopt, "svc"},
      {"empty instance", std::string(), "svc"},
      {"instance", std::string("prod-2"), "svc@prod-2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service::GepaServiceRuntime runtime;
    runtime.config.worker_id = "svc";
    runtime.config.instance_id = c.instance;
    runtime.config.workers = 3;
    EXPECT_EQ(service::service_worker_id(runtime.config), c.base);
    const auto slots = service::service_worker_slots(runtime);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].worker_id, std::string(c.base) + "-slot-00");
    EXPECT_EQ(slots[2].worker_id, std::string(c.base) + "-slot-02");
  }
}

// A service run on a thread of the test's own, with slots that stand for a
// step in flight: each, once it sees the stop, waits for the test's gate.
class StoppedService : public ::testing::Test {
 protected:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;      // guarded by mutex
    int stopping = 0;       // guarded by mutex
    bool ready = false;     // guarded by mutex
    bool ended = false;     // guarded by mutex
    std::optional<std::string> error;  // guarded by mutex
  };

  void start(std::function<void(service::ServiceStartOptions&)> tweak = {}) {
    config_ = service::GepaServiceConfig::make(scratch_.file("service.sqlite"), "127.0.0.1:0");
    config_.auth_token.reset();
    config_.instance_id.reset();
    config_.workers = 2;
    service::ServiceStartOptions options;
    options.home = home();
    options.stop_requested = stop_;
    auto gate = gate_;
    options.worker_slot = [gate](service::ServiceWorkerSlot slot) {
      while (!slot.lifetime->stop_requested()) {
        slot.scheduler->wait(std::chrono::milliseconds(20));
      }
      std::unique_lock lock(gate->mutex);
      ++gate->stopping;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    };
    options.on_serving = [this, gate](const service::GepaServiceRuntime& runtime) {
      std::lock_guard lock(gate->mutex);
      runtime_ = runtime;
      gate->ready = true;
      gate->changed.notify_all();
    };
    if (tweak) tweak(options);
    thread_ = std::thread([this, gate, options = std::move(options)]() mutable {
      const auto status = service::run_gepa_service(config_, std::move(options));
      std::lock_guard lock(gate->mutex);
      gate->ended = true;
      if (!status.ok()) gate->error = status.error().to_string();
      gate->changed.notify_all();
    });
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->ready || gate_->ended; });
  }
  ~StoppedService() override {
    stop_->store(true);
    open_gate();
    if (thread_.joinable()) thread_.join();
  }
  void open_gate() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  void wait_for_stopping_slots(int count) {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->stopping >= count; });
  }
  bool ended() {
    std::lock_guard lock(gate_->mutex);
    return gate_->ended;
  }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path heartbeat() const {
    return home() / "services" / (ownership::service_id_for(config_) + ".json");
  }

  quarn_test::ScratchDir scratch_{"quarn-stop"};
  service::GepaServiceConfig config_;
  service::GepaServiceRuntime runtime_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread thread_;
};

TEST_F(StoppedService, AStopWaitsForTheSlotsThenLetsGoOfTheOwnership) {
  start();
  ASSERT_TRUE(gate_->ready) << gate_->error.value_or("");
  const fs::path owner =
      ownership::database_owner_path(ownership::resolved_db_path(config_));
  stop_->store(true);
  wait_for_stopping_slots(2);
  // Both slots are in their last step: the service still owns everything.
  EXPECT_FALSE(ended());
  EXPECT_TRUE(fs::exists(heartbeat()));
  EXPECT_TRUE(fs::exists(owner));
  open_gate();
  thread_.join();
  EXPECT_TRUE(ended());
  EXPECT_EQ(gate_->error, std::nullopt) << "an ordered stop is no error";
  EXPECT_FALSE(fs::exists(heartbeat()));
  EXPECT_FALSE(fs::exists(owner));
  // Nothing is left for a crash: the next owner, of any identity, finds no
  // previous one.
  ASSERT_OK_AND_ASSIGN(auto next, ownership::acquire_service_ownership_in(
                                      scratch_.path() / "other-home", config_));
  EXPECT_FALSE(next.crash());
}

TEST_F(StoppedService, TheStopRouteWithStopTrueStopsTheServiceInOrder) {
  start();
  ASSERT_TRUE(gate_->ready) << gate_->error.value_or("");
  const std::uint16_t port = static_cast<std::uint16_t>(
      std::stoi(runtime_.config.bind_addr.substr(runtime_.config.bind_addr.rfind(':') + 1)));
  // The question alone stops nothing.
  const std::string asked = quarn_test::http_exchange(port, "POST /service/stop HTTP/1.1\r\n\r\n");
  EXPECT_NE(asked.find("200 OK"), std::string::npos) << asked;
  EXPECT_FALSE(runtime_.lifetime->stop_requested());
  const std::string body = R"({"stop": true})";
  const std::string answer = quarn_test::http_exchange(
      port, fmt::format("POST /service/stop HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body));
  EXPECT_NE(answer.find("202 Accepted"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"status\": \"stopping\""), std::string::npos) << answer;
  wait_for_stopping_slots(2);
  EXPECT_FALSE(ended());
  open_gate();
  thread_.join();
  EXPECT_EQ(gate_->error, std::nullopt);
  EXPECT_FALSE(fs::exists(heartbeat()));
}

}  // namespace
