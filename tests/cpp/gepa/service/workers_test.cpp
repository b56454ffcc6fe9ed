#include "gepa/service/workers.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/engine/helpers.hpp"
#include "gepa/run.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/maintenance.hpp"
#include "gepa/service/read_models.hpp"
#include "gepa/service/run_control.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/checkpoints.hpp"
#include "support/service_queue.hpp"

namespace {

using namespace quarn_service_test;
using quarn_gepa::GepaTickAction;
using quarn_gepa::planner::GepaCursor;
using quarn_gepa::planner::GepaCursorPhase;

class WorkersTest : public ServiceQueue {
 protected:
  Result<service::GepaServiceWorkerOutcome> tick(const std::string& worker_id, bool manual = false) {
    return service::tick_next_unit_inner(slot(worker_id), manual,
                                         manual || service::is_primary_worker_id(worker_id),
                                         services_);
  }

  // Claims and starts the only queued request on `worker_id`.
  workspace::WorkspaceRunRequestStatus started(const std::string& run_id,
                                               const std::string& worker_id = "w-slot-00") {
    const auto request = submit(run_id);
    auto claim = tick(worker_id);
    EXPECT_TRUE(claim.ok() && claim->message == "run request claimed");
    auto start = tick(worker_id);
    EXPECT_TRUE(start.ok()) << start.error().to_string();
    EXPECT_EQ(start->message, "run request started");
    return row(request.request_id);
  }

  // Keeps a carry for the run's next step, as an earlier step would have
  // left it; watched through the open run it holds.
  std::weak_ptr<quarn_gepa::GepaOpenRun> keep_open_run(const std::string& run_id) {
    auto open_run = std::make_shared<quarn_gepa::GepaOpenRun>();
    std::weak_ptr<quarn_gepa::GepaOpenRun> watched = open_run;
    quarn_gepa::GepaStepCarry carry;
    carry.open_run = std::move(open_run);
    quarn_gepa::keep_gepa_step_carry(carries_dir(), run_id, std::move(carry));
    return watched;
  }
  quarn_gepa::GepaStepCarry kept_carry_of(const std::string& run_id) {
    return quarn_gepa::take_gepa_step_carry(carries_dir(), run_id);
  }
  std::filesystem::path carries_dir() const { return db_path().parent_path() / "runs"; }

  std::optional<GepaCursor> cursor_of(const workspace::WorkspaceRunRequestStatus& request) {
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
    EXPECT_TRUE(run_store.ok());
    if (!run_store.ok()) return std::nullopt;
    auto cursor = quarn_gepa::service::load_gepa_cursor(*run_store, request.run_id);
    EXPECT_TRUE(cursor.ok());
    return cursor.ok() ? *cursor : std::nullopt;
  }
};

// A run this process has stepped had its opening rows recorded by the
// step's own opening (and by the tick before its first step here): the tick
// leaves them to the step instead of opening the run's workspace to record
// them once more. Seen through the workspace file taken away before the
// tick (the scripted step opens nothing): only the tick of a run no step of
// this process left a carry for makes the file again.
TEST_F(WorkersTest, ATickOfARunSteppedHereLeavesTheOpeningRecordsToTheStep) {
  for (const bool stepped_here : {false, true}) {
    SCOPED_TRACE(stepped_here ? "stepped here before" : "not stepped here");
    const std::string run_id = stepped_here ? "run-stepped-here" : "run-new-here";
    // A slot of its own for each: the other's run stays held by its slot.
    const std::string worker = stepped_here ? "w-slot-01" : "w-slot-00";
    const auto request = started(run_id, worker);
    const fs::path workspace_file = service::run_workspace_path(request);
    ASSERT_TRUE(fs::exists(workspace_file));
    if (stepped_here) {
      quarn_gepa::keep_gepa_step_carry(config_for(run_id).run.output_dir, run_id, {});
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(workspace_file.string() + suffix);
    }
    script(step_outcome(GepaTickAction::waiting(), "stepped", false));
    ASSERT_OK(tick(worker));
    ASSERT_FALSE(stepped_.empty());
    EXPECT_EQ(stepped_.back().run_id, run_id);
    EXPECT_EQ(fs::exists(workspace_file), !stepped_here);
    quarn_gepa::take_gepa_step_carry(config_for(run_id).run.output_dir, run_id);
  }
}

TEST(WorkerIdentity, PrimaryRule) {
  struct Case {
    const char* id;
    bool primary;
  };
  const Case kCases[] = {
      {"quarn-gepa-service", true},       {"svc-slot-00", true},  {"svc-slot-01", false},
      {"svc-slot-02", false},             {"svc-slot-000", false}, {"-slot-0", false},
      {"-slot-00", true},                 {"a-slot-00-b", false},  {"", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(service::is_primary_worker_id(c.id), c.primary);
  }
  EXPECT_EQ(service::slot_worker_id("svc", 0), "svc-slot-00");
  EXPECT_EQ(service::slot_worker_id("svc", 9), "svc-slot-09");
}

TEST(WorkerIdentity, LeaseIdCountsMillisecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(service::service_lease_id("w", system_clock::time_point(std::chrono::milliseconds(1234))),
            "lease_w_1234");
  EXPECT_EQ(service::service_lease_id("w", system_clock::time_point(std::chrono::seconds(-5))),
            "lease_w_0");
}

TEST_F(WorkersTest, EmptyQueueAndManualOnlyQueue) {
  ASSERT_OK_AND_ASSIGN(auto idle, tick("w-slot-00"));
  EXPECT_EQ(idle.message, "no queued run requests");
  EXPECT_FALSE(idle.request.has_value());
  EXPECT_EQ(idle.action, GepaTickAction::waiting());

  const auto manual = submit("run-manual", true);
  for (const char* worker : {"w-slot-00", "w-slot-01"}) {
    ASSERT_OK_AND_ASSIGN(auto outcome, tick(worker));
    EXPECT_EQ(outcome.message, "no queued run requests") << worker;
  }
  ASSERT_OK_AND_ASSIGN(auto claimed, tick("w", true));
  EXPECT_EQ(claimed.message, "run request claimed");
  EXPECT_EQ(claimed.action, GepaTickAction::run_request_claimed(manual.request_id, "run-manual"));
}

TEST_F(WorkersTest, ClaimThenStartStoresTheServiceCursor) {
  const auto request = submit("run-a");
  ASSERT_OK_AND_ASSIGN(auto claimed, tick("w-slot-01"));
  EXPECT_EQ(claimed.message, "run request claimed");
  EXPECT_FALSE(claimed.terminal);
  ASSERT_TRUE(claimed.request.has_value());
  EXPECT_EQ(claimed.request->status, "leased");
  EXPECT_EQ(claimed.request->lease_id, "lease_w-slot-01_1700000000000");
  // The claim does not start the run: no run workspace yet.
  EXPECT_FALSE(fs::exists(service::run_workspace_path(*claimed.request)));

  ASSERT_OK_AND_ASSIGN(auto start, tick("w-slot-01"));
  EXPECT_EQ(start.message, "run request started");
  EXPECT_EQ(start.action, GepaTickAction::run_request_started(request.request_id, "run-a"));
  EXPECT_EQ(start.request->status, "running");
  EXPECT_TRUE(stepped_.empty());

  auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(*start.request));
  ASSERT_OK(run_store);
  ASSERT_OK_AND_ASSIGN(auto checkpoint,
                       workspace::latest_checkpoint(*run_store, "run-a", "gepa_cursor"));
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->status, "running");
  EXPECT_EQ(checkpoint->run_state, "running");
  EXPECT_EQ(checkpoint->reason, "run request started");
  EXPECT_EQ(checkpoint->evaluation_stage, "initializing");
  EXPECT_EQ(checkpoint->metadata, (Json{{"source", "gepa_service_tick"}}));
  const auto cursor = cursor_of(*start.request);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->metadata, (Json{{"service_db_path", db_path().string()},
                                    {"service_request_id", request.request_id}}));
}

TEST_F(WorkersTest, RestartedRequestKeepsItsCursorButTakesTheServiceIdentity) {
  auto request = started("run-a");
  auto cursor = *cursor_of(request);
  cursor.phase = GepaCursorPhase::Heldout;
  cursor.generation = 4;
  cursor.metadata = Json{{"earlier", true}};
  {
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
    ASSERT_OK(run_store);
    ASSERT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "running", "elsewhere"));
  }
  // Back to the queue (an expired lease), claimed and started again.
  exec("UPDATE run_requests SET status = 'queued', lease_id = NULL, worker_id = NULL");
  ASSERT_OK(tick("w-slot-00"));
  ASSERT_OK(tick("w-slot-00"));
  const auto restored = cursor_of(request);
  EXPECT_EQ(restored->phase, GepaCursorPhase::Heldout);
  EXPECT_EQ(restored->generation, 4u);
  EXPECT_EQ(restored->metadata, (Json{{"service_db_path", db_path().string()},
                                      {"service_request_id", request.request_id}}));
}

TEST_F(WorkersTest, StepOutcomesEndTheRequestByTheirTable) {
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/manifest.json";
  struct Case {
    const char* name;
    Result<quarn_gepa::GepaAdvanceOutcome> step;
    const char* status;
    const char* message;
    bool terminal;
    Json error;
  };
  const std::vector<Case> kCases = {
      {"unfinished", step_outcome(GepaTickAction::stage_entered("r", "seed_full_train"), "moved", false),
       "running", "moved", false, Json()},
      {"configuration error", OptimizerError::config("bad thing"), "failed", "run request failed",
       true,
       Json{{"error_code", "quarn_optimizer_config_error"},
            {"message", "configuration error: bad thing"}}},
      {"cancelled error", OptimizerError::cancelled("x"), "cancelled", "run request cancelled",
       true, Json{{"reason", "cancelled during GEPA tick"}}},
      {"finished failed without result",
       step_outcome(GepaTickAction::terminal("r", "failed"), "GEPA run already failed", true),
       "failed", "run request failed", true,
       Json{{"error_code", "quarn_optimizer_failed"}, {"message", "GEPA run already failed"}}},
      // The run's outcome names the cause the run failed of, not the job.
      {"finished failed with its cause",
       [] {
         auto outcome = step_outcome(GepaTickAction::terminal("r", "failed"),
                                     "GEPA runtime job failed: job-1", true);
         outcome.failure = OptimizerError::failed("GEPA run r failed (proposer): key missing");
         outcome.failure_code = "proposer";
         return Result<quarn_gepa::GepaAdvanceOutcome>(std::move(outcome));
       }(),
       "failed", "run request failed", true,
       Json{{"error_code", "proposer"},
            {"message", "optimizer run failed: GEPA run r failed (proposer): key missing"}}},
      {"finished cancelled without result",
       step_outcome(GepaTickAction::terminal("r", "cancelled"), "GEPA run cancelled", true),
       "cancelled", "run request cancelled", true, Json{{"reason", "cancelled during GEPA tick"}}},
      {"completed", step_outcome(GepaTickAction::terminal("r", "completed"), "done", true, result),
       "completed", "done", true, Json()},
      // Descriptors out for a moment (a flood of connections): the run stays
      // as it was and is stepped again on a later cycle.
      {"descriptors out", OptimizerError::io_errno("/runs/run_registry.jsonl", EMFILE), "running",
       nullptr, false, Json()},
      {"database not opened for want of descriptors",
       OptimizerError::sqlite(quarn_optimizer_platform::error::SqliteError{
           SQLITE_CANTOPEN, "unable to open database file", ENFILE}),
       "running", nullptr, false, Json()},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string worker = "w-slot-0" + std::to_string(++index);
    const auto request = started("run-" + std::to_string(index), worker);
    script(c.step);
    const auto kept_open_run = keep_open_run(request.run_id);
    ASSERT_OK_AND_ASSIGN(auto outcome, tick(worker));
    // A run that ended lets go of what its steps kept; one still running
    // keeps it for its next step.
    const bool still_running = std::string(c.status) == "running";
    EXPECT_EQ(kept_open_run.expired(), !still_running);
    EXPECT_EQ(kept_carry_of(request.run_id).open_run != nullptr, still_running);
    if (c.message != nullptr) {
      EXPECT_EQ(outcome.message, c.message);
    } else {
      EXPECT_EQ(outcome.message.rfind("step deferred: ", 0), 0u) << outcome.message;
      EXPECT_FALSE(outcome.request.has_value()) << "the slot waits before its next cycle";
    }
    EXPECT_EQ(outcome.terminal, c.terminal);
    const auto after = row(request.request_id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error, c.error);
    if (c.terminal) {
      EXPECT_FALSE(after.lease_id.has_value());
      EXPECT_FALSE(after.worker_id.has_value());
    }
    EXPECT_EQ(outcome.result.has_value(), std::string(c.status) == "completed");
  }
  // The step ran with the request as its cancellation source under its lease.
  ASSERT_FALSE(stepped_.empty());
  const auto& binding = *stepped_.front().options.service;
  EXPECT_EQ(binding.db_path, db_path());
  EXPECT_TRUE(binding.lease_id.has_value());
  EXPECT_EQ(binding.lease_seconds, 600u);
  EXPECT_EQ(stepped_.front().options.owning_service_url, "http://127.0.0.1:1");
}

TEST_F(WorkersTest, CompletedResultTakesTheCursorsStopReason) {
  struct Case {
    const char* name;
    Json terminal_summary;
    Json stored;  // null: no "stopped_by" member stored
  };
  const Json kObject = {{"kind", "generation_limit"}};
  const Case kCases[] = {
      {"an object", Json{{"stopped_by", kObject}}, kObject},
      {"any JSON value", Json{{"stopped_by", 3}}, Json(3)},
      {"none in the cursor", Json::object(), Json()},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string worker = "w-slot-0" + std::to_string(++index);
    const auto request = started("run-s" + std::to_string(index), worker);
    auto cursor = *cursor_of(request);
    cursor.terminal_summary = c.terminal_summary;
    {
      auto run_store =
          workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
      ASSERT_OK(run_store);
      ASSERT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "completed", "done"));
    }
    quarn_gepa::GepaRunResult result;
    result.manifest_path = "/tmp/m.json";
    script(step_outcome(GepaTickAction::terminal("r", "completed"), "done", true, result));
    ASSERT_OK_AND_ASSIGN(auto outcome, tick(worker));
    const auto after = row(request.request_id);
    EXPECT_EQ(after.status, "completed");
    EXPECT_EQ(after.result_manifest_path, "/tmp/m.json");
    if (c.stored.is_null()) {
      EXPECT_FALSE(after.result.contains("stopped_by"));
    } else {
      EXPECT_EQ(after.result["stopped_by"], c.stored);
    }
    // The copy goes only into the stored JSON.
    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(quarn_optimizer_platform::artifacts::to_json(*outcome.result).contains("stopped_by"));
  }
}

TEST(UnreachablePeer, OnlyFailuresThatPassNameTheContainer) {
  struct Case {
    const char* name;
    OptimizerError error;
    bool unreachable;
  };
  const Case kCases[] = {
      {"connection refused", OptimizerError::http("Failed to connect to 127.0.0.1 port 1"), true},
      {"gateway answer", OptimizerError::http("bad gateway", 502), true},
      {"not found", OptimizerError::http("no such route", 404), false},
      {"overloaded", OptimizerError::container_http_status("/metadata", 429, ""), true},
      {"request time-out", OptimizerError::container_http_status("/rollout", 408, ""), true},
      {"restarting", OptimizerError::container_http_status("/metadata", 503, ""), true},
      {"refused request", OptimizerError::container_http_status("/rollout", 400, ""), false},
      {"broken contract", OptimizerError::container("metadata lacks the contract"), false},
      {"configuration", OptimizerError::config("boom"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::unreachable_peer(c.error).has_value(), c.unreachable);
  }
}

// A step that cannot reach the task container leaves the run where its last
// checkpoint put it and hands it back to the queue, saying what it waits for:
// no slot claims it before its wait is over, the waits grow, the window is
// counted from the first failure whichever slot claims the run, and once the
// window is over the run fails as "container_unreachable".
TEST_F(WorkersTest, AStepThatCannotReachTheContainerIsTriedAgainUntilTheWindowIsOver) {
  using namespace std::chrono_literals;
  services_.peer_outage_timings = {10s, 1s, 4s};
  const auto request = started("run-a");
  const std::string since =
      quarn_optimizer_platform::text::format_rfc3339(clock_.now());
  // Doubled from 1 s, held to 4 s, the last cut to end with the window; each
  // try claimed by another slot.
  const std::chrono::milliseconds kWaits[] = {1s, 2s, 4s, 3s};
  int slot_number = 0;
  std::string worker = "w-slot-00";
  for (const auto wait : kWaits) {
    SCOPED_TRACE(wait.count());
    script(OptimizerError::http("Failed to connect to 127.0.0.1 port 1"));
    ASSERT_OK_AND_ASSIGN(auto deferred, tick(worker));
    const auto waiting_row = row(request.request_id);
    EXPECT_EQ(waiting_row.status, "queued");
    ASSERT_TRUE(waiting_row.waiting_for.has_value());
    EXPECT_EQ(waiting_row.waiting_for->reason, "container");
    EXPECT_EQ(waiting_row.waiting_for->since, since);
    EXPECT_EQ(waiting_row.waiting_for->next_try_at,
              quarn_optimizer_platform::text::format_rfc3339(clock_.now() + wait));
    const auto steps = stepped_.size();
    worker = fmt::format("w-slot-0{}", ++slot_number);
    clock_.advance(wait - 1ms);
    ASSERT_OK_AND_ASSIGN(auto early, tick(worker));
    EXPECT_EQ(early.message, "no queued run requests");
    EXPECT_EQ(stepped_.size(), steps);
    clock_.advance(1ms);
    ASSERT_OK_AND_ASSIGN(auto claim, tick(worker));
    EXPECT_EQ(claim.message, "run request claimed");
    ASSERT_OK_AND_ASSIGN(auto start, tick(worker));
    EXPECT_EQ(start.message, "run request started");
  }
  script(OptimizerError::container_http_status("/metadata", 503, "restarting"));
  ASSERT_OK_AND_ASSIGN(auto failed, tick(worker));
  EXPECT_TRUE(failed.terminal);
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.error["error_code"], "container_unreachable");
  const std::string message = after.error["message"].get<std::string>();
  EXPECT_NE(message.find("could not be reached from " + since), std::string::npos) << message;
  EXPECT_NE(message.find("(5 tries)"), std::string::npos) << message;
}

// A run that goes on after a wait waits for nothing: its record says so.
TEST_F(WorkersTest, ARunThatGoesOnAfterAnOutageWaitsForNothing) {
  using namespace std::chrono_literals;
  services_.peer_outage_timings = {10s, 1s, 4s};
  const auto request = started("run-a");
  script(OptimizerError::container_http_status("/rollout", 502, "bad gateway"));
  ASSERT_OK(tick("w-slot-00"));
  ASSERT_OK_AND_ASSIGN(auto run, service::project_run(store(), row(request.request_id)));
  EXPECT_EQ(run["waiting_for"]["reason"], "container");
  EXPECT_EQ(run["waiting_for"]["detail"], "(unnamed)");
  clock_.advance(1s);
  ASSERT_OK(tick("w-slot-00"));
  ASSERT_OK(tick("w-slot-00"));
  script(step_outcome(GepaTickAction::waiting(), "stepped", false));
  ASSERT_OK(tick("w-slot-00"));
  EXPECT_FALSE(row(request.request_id).waiting_for.has_value());
  ASSERT_OK_AND_ASSIGN(auto going_on, service::project_run(store(), row(request.request_id)));
  EXPECT_TRUE(going_on["waiting_for"].is_null()) << going_on["waiting_for"].dump();
}

// A run whose proposer needs what this service lacks (its key's variable,
// the coding agent it starts) is not stepped, whether it was missing when
// the run started or went missing after: it goes back to the queue saying
// what it waits for. A run whose proposer is a chat endpoint, or that never
// proposes, starts no agent and is stepped without one.
TEST_F(WorkersTest, ARunIsNotSteppedWithoutWhatItsProposerNeeds) {
  using Config = quarn_optimizer_platform::config::QuarnOptimizerConfig;
  struct Case {
    const char* name;
    const char* lacking;  // "key" or "agent"
    bool present_at_start;
    std::function<void(Config&)> shape;
    // None: the run is stepped.
    std::optional<std::pair<std::string, std::string>> waits_for;
  };
  const auto api_key = [](Config& config) {
    config.proposer.auth_mode = "api_key";
    config.proposer.api_key_env = "PROPOSER_KEY";
  };
  // Room past the seed's evaluation for proposals.
  const auto proposes = [](Config& config) { config.gepa.max_train_rollouts = 100; };
  const auto and_then = [proposes](std::function<void(Config&)> shape) {
    return [proposes, shape](Config& config) {
      proposes(config);
      shape(config);
    };
  };
  const std::pair<std::string, std::string> key{"environment_variable", "PROPOSER_KEY"};
  const std::pair<std::string, std::string> agent{"agent", "[\"codex\", \"app-server\"]"};
  const std::vector<Case> kCases = {
      {"key missing at its start", "key", false, api_key, key},
      {"key gone after its start", "key", true, api_key, key},
      {"agent missing at its start", "agent", false, proposes, agent},
      {"agent gone after its start", "agent", true, proposes, agent},
      {"agent of its own command missing", "agent", false,
       and_then([](Config& config) { config.proposer.command = {"codex", "app-server", "-v"}; }),
       std::pair<std::string, std::string>{"agent", "[\"codex\", \"app-server\", \"-v\"]"}},
      {"chat endpoint without an agent", "agent", false,
       and_then([](Config& config) { config.proposer.backend = "chat_completions"; }),
       std::nullopt},
      {"no generation without an agent", "agent", false,
       and_then([](Config& config) { config.gepa.max_generations = 0; }), std::nullopt},
      {"no room past the seed without an agent", "agent", false,
       [](Config& config) { config.gepa.max_train_rollouts = config.gepa.task_pools.pareto.size(); },
       std::nullopt},
  };
  service::RunsWaitingForVariables held_back;
  services_.waiting_for_variables = &held_back;
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string run_id = fmt::format("run-{}", ++index);
    auto config = config_for(run_id);
    c.shape(config);
    const auto lack = [&] {
      if (std::string_view(c.lacking) == "key") {
        environment_.unset("PROPOSER_KEY");
      } else {
        environment_.set("PATH", (root() / "no-agent").string());
      }
    };
    environment_.set("PROPOSER_KEY", "sk-test");
    environment_.set("PATH", agent_dir().string());
    if (!c.present_at_start) lack();
    ASSERT_OK_AND_ASSIGN(auto submitted,
                         workspace::submit_run_config_with_identity(
                             store(), config.to_json(), "http:gepa-service-v1", 0, false,
                             std::nullopt, std::nullopt, std::nullopt));
    const std::string request_id = submitted.request.request_id;
    ASSERT_OK_AND_ASSIGN(auto claim, tick("w-slot-00"));
    EXPECT_EQ(claim.message, "run request claimed");
    if (c.present_at_start || !c.waits_for) {
      ASSERT_OK_AND_ASSIGN(auto start, tick("w-slot-00"));
      EXPECT_EQ(start.message, "run request started");
      lack();
    }
    const auto steps = stepped_.size();
    const auto lines = log_.size();
    script(step_outcome(GepaTickAction::waiting(), "stepped", false));
    ASSERT_OK_AND_ASSIGN(auto held, tick("w-slot-00"));
    EXPECT_EQ(held.action, GepaTickAction::waiting());
    const auto waiting = row(request_id);
    if (!c.waits_for) {
      EXPECT_EQ(stepped_.size(), steps + 1);
      EXPECT_EQ(waiting.status, "running");
      EXPECT_FALSE(waiting.waiting_for.has_value());
    } else {
      EXPECT_EQ(stepped_.size(), steps);
      EXPECT_EQ(waiting.status, "queued");
      ASSERT_TRUE(waiting.waiting_for.has_value());
      EXPECT_EQ(waiting.waiting_for->reason, c.waits_for->first);
      EXPECT_EQ(waiting.waiting_for->detail, c.waits_for->second);
      EXPECT_FALSE(waiting.waiting_for->next_try_at.has_value());
      // Said once, naming what is missing; this service claims it no more.
      ASSERT_EQ(log_.size(), lines + 1);
      EXPECT_NE(log_.back().find(fmt::format("run {} stays queued: ", run_id)), std::string::npos)
          << log_.back();
      EXPECT_NE(log_.back().find(c.waits_for->first == "agent" ? "coding agent" : "PROPOSER_KEY"),
                std::string::npos)
          << log_.back();
      ASSERT_OK_AND_ASSIGN(auto passed_over, tick("w-slot-00"));
      EXPECT_EQ(passed_over.message, "no queued run requests");
    }
    steps_.clear();
    // Ended so that the next case's claim takes its own run (failed: a
    // cancelled run's workspace would be the primary slot's next work).
    exec("UPDATE run_requests SET status = 'failed', lease_id = NULL, worker_id = NULL "
         "WHERE request_id = '" + request_id + "'");
  }
}

TEST_F(WorkersTest, LostLeaseRefusesTheEnd) {
  const auto request = started("run-a");
  // The lease ran out and another slot claimed the run while this holder's
  // step ran: its copy of the row still names its own lease.
  const auto stale = row(request.request_id);
  exec("UPDATE run_requests SET lease_id = 'lease_other', worker_id = 'w-slot-03'");
  script(OptimizerError::config("boom"));
  const auto outcome = service::tick_active_run_request(store(), db_path(), stale, 60,
                                                        std::nullopt, services_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(),
            "optimizer invariant violated: run request " + request.request_id +
                " is no longer owned by lease " + *stale.lease_id);
  // The lease-conditioned end changed nothing, and the old holder no longer
  // finds the request as its own.
  EXPECT_EQ(row(request.request_id).status, "running");
  ASSERT_OK_AND_ASSIGN(auto held, service::active_run_request(store(), "w-slot-00"));
  EXPECT_FALSE(held.has_value());
}

// A cancel clears the request's lease while the slot is in the middle of the
// run's step; the step then ends the run as cancelled (or fails). The slot
// finds its request already ended by the cancel: no error, nothing changed.
TEST_F(WorkersTest, ARunCancelledDuringItsStepEndsWithoutAnError) {
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/manifest.json";
  struct Case {
    const char* name;
    Result<quarn_gepa::GepaAdvanceOutcome> step;
  };
  const std::vector<Case> kCases = {
      {"cancelled error", OptimizerError::cancelled("x")},
      {"cancelled outcome",
       step_outcome(GepaTickAction::terminal("r", "cancelled"), "GEPA run cancelled", true)},
      {"failed step", OptimizerError::config("boom")},
      {"completed", step_outcome(GepaTickAction::terminal("r", "completed"), "done", true, result)},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++index;
    const auto request = started("run-x" + std::to_string(index), "w-slot-0" + std::to_string(index));
    const auto held = row(request.request_id);
    ASSERT_OK(workspace::mark_run_request_cancelled(store(), request.request_id, "cancelled_by_user"));
    script(c.step);
    ASSERT_OK_AND_ASSIGN(auto outcome, service::tick_active_run_request(
                                           store(), db_path(), held, 60, std::nullopt, services_));
    EXPECT_TRUE(outcome.terminal);
    EXPECT_EQ(outcome.message, "run request already cancelled");
    const auto after = row(request.request_id);
    EXPECT_EQ(after.status, "cancelled");
    EXPECT_EQ(after.error, (Json{{"reason", "cancelled_by_user"}}));
  }
}

// A run's end leaves what the reads keep of its feed: the stream that
// comes for the end (its last status, its terminal frame) reads on from the
// lines a stream read during the run, not the long run's whole feed again.
// Seen by the lines the projections read: with the projection let go at the
// end, the first read after it reads every line again.
TEST_F(WorkersTest, ARunsEndLeavesTheProjectionKeptOfItsFeed) {
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/run-end/manifest.json";
  const auto request = started("run-end");
  const fs::path feed = service::event_feed_path_for_request(request);
  // The ended request names its feed, as a finished run's result does.
  result.event_feed_path = feed.string();
  fs::create_directories(feed.parent_path());
  constexpr int kLines = 300;
  {
    std::ofstream out(feed, std::ios::binary);
    for (int seq = 1; seq <= kLines; ++seq) {
      out << R"({"type":"usage","sequence_number":)" << seq << R"(,"fields":{"n":)" << seq
          << "}}\n";
    }
  }
  // A stream follows the run while it runs.
  ASSERT_OK_AND_ASSIGN(const auto during, service::project_run_events(request));
  ASSERT_EQ(during.size(), static_cast<std::size_t>(kLines));

  script(step_outcome(GepaTickAction::terminal("run-end", "completed"), "done", true, result));
  std::vector<std::chrono::milliseconds> waits;
  service::run_service_worker_slot_pass(
      slot("w-slot-00"), [&](std::chrono::milliseconds timeout) { waits.push_back(timeout); },
      services_);
  const auto ended = row(request.request_id);
  ASSERT_EQ(ended.status, "completed");
  ASSERT_EQ(service::event_feed_path_for_request(ended), feed);
  EXPECT_TRUE(waits.empty());
  // The finish's last line, then a stream opened for the end.
  std::ofstream(feed, std::ios::binary | std::ios::app)
      << R"({"type":"usage","sequence_number":301,"fields":{"n":301}})" << "\n";
  const std::uint64_t lines_before = service::kept_run_feed_lines_read();
  service::RunEventFollower fresh;
  ASSERT_OK_AND_ASSIGN(const auto answer, fresh.first_events_after(feed, 299));
  EXPECT_EQ(service::kept_run_feed_lines_read() - lines_before, 1u);
  ASSERT_EQ(answer.events.size(), 2u);
  EXPECT_EQ(answer.events.back().seq, 301u);
  EXPECT_EQ(answer.events.back().payload["n"], 301);
  EXPECT_EQ(answer.first_seq, std::optional<std::uint64_t>(1));
  service::forget_kept_run_events(request);
}

// The process dies after the step has ended a run (the engine's completed
// cursor and manifest are in the run's workspace) and before the request is
// completed, and the service starts again under the same identity. What the
// dead owner held is settled by what each run had stored.
TEST_F(WorkersTest, ARestartAfterACrashCompletesTheRunsWhoseResultIsStored) {
  const Json kStop = {{"kind", "generation_limit"}};
  quarn_gepa::GepaRunResult result;
  result.manifest_path = "/tmp/run-a/manifest.json";
  result.best_candidate = Json{{"candidate_id", "gepa_1"}};
  const auto ended = started("run-a", "w-slot-00");
  {
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(ended));
    ASSERT_OK(run_store);
    auto cursor = *cursor_of(ended);
    cursor.phase = GepaCursorPhase::Completed;
    cursor.terminal_summary = Json{{"manifest_path", result.manifest_path},
                                   {"best_candidate_id", "gepa_1"},
                                   {"stopped_by", kStop}};
    ASSERT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "completed", "done"));
    ASSERT_OK(workspace::record_manifest_text(
        *run_store, "run-a", result.manifest_path, "gepa_1", std::nullopt, Json(),
        quarn_optimizer_platform::artifacts::to_json(result).dump()));
  }
  script(step_outcome(GepaTickAction::terminal("run-a", "completed"), "done", true, result));
  services_.before_completion = [] {
    return quarn_optimizer_platform::Status(OptimizerError::invariant("killed"));
  };
  EXPECT_EQ(quarn_test::outcome(tick("w-slot-00")), "optimizer invariant violated: killed");
  ASSERT_EQ(row(ended.request_id).status, "running");

  // A result left on a held request by a service that stored the result and
  // the completion apart.
  const auto older = started("run-b", "w-slot-01");
  ASSERT_OK(workspace::record_run_request_result_for_lease(
      store(), older.request_id, *older.lease_id,
      Json{{"manifest_path", "/tmp/run-b/manifest.json"}, {"stopped_by", kStop}}));
  const auto midway = started("run-c", "w-slot-02");

  ASSERT_OK(service::settle_orphaned_run_requests(store(), Json{{"previous_pid", 7}}));
  struct Case {
    const char* name;
    std::string request_id;
    const char* status;
    std::optional<std::string> manifest;
  };
  const Case kCases[] = {
      {"ended in its workspace", ended.request_id, "completed", "/tmp/run-a/manifest.json"},
      {"result on the request", older.request_id, "completed", "/tmp/run-b/manifest.json"},
      {"mid-run, orphaned for the first time", midway.request_id, "queued", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto after = row(c.request_id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.result_manifest_path, c.manifest);
    EXPECT_FALSE(after.lease_id.has_value());
    if (c.manifest) {
      EXPECT_EQ(after.error, Json());
      EXPECT_EQ(after.result.is_object() ? after.result.at("stopped_by") : Json(), kStop);
    } else {
      ASSERT_TRUE(after.error.is_object());
      EXPECT_EQ(after.error.at("cause"), "service_crash");
      EXPECT_EQ(after.error.at("leased_run_ids"), (Json{"run-c"}));
    }
  }
  EXPECT_EQ(row(ended.request_id).best_candidate_id, "gepa_1");
}

// A slot reads its held request, and before it has the run's step lock the
// run is stopped and deleted (the deletion holds the same lock). The slot
// must not step the copy it read: the step would write the removed run's
// workspace anew.
TEST_F(WorkersTest, ARunRemovedBeforeTheSlotHasItsLockIsNotSteppedAgain) {
  const auto request = started("run-a");
  ASSERT_TRUE(fs::exists(request.run_dir));
  service::StorageRouteSettings storage{db_path(), runs_root()};
  storage.environment = &environment_;
  int removed = 0;
  services_.before_step_lock = [&](const workspace::WorkspaceRunRequestStatus& held) {
    ASSERT_EQ(held.request_id, request.request_id);
    ASSERT_OK(workspace::mark_run_request_completed_with_result(store(), held.request_id,
                                                                Json::object()));
    ASSERT_EQ(service::delete_run_response(storage, held.run_id).status, 204);
    ++removed;
  };
  ASSERT_OK_AND_ASSIGN(auto outcome, tick("w-slot-00"));
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(outcome.request.has_value());
  EXPECT_TRUE(stepped_.empty());
  EXPECT_FALSE(fs::exists(request.run_dir));
  EXPECT_EQ(one("SELECT COUNT(*) FROM run_requests"), "0");
}

// A cursor left paused under a request that is still held (a pause whose
// status change failed) makes every engine step answer "paused": the slot
// lets the request go as paused instead of stepping it again at once, pass
// after pass.
TEST_F(WorkersTest, APausedCursorUnderAHeldRequestIsLetGo) {
  const auto request = started("run-a");
  auto cursor = *cursor_of(request);
  cursor.phase = GepaCursorPhase::Paused;
  cursor.metadata = Json{{"paused", true}, {"previous_phase", "generation_start"}};
  {
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
    ASSERT_OK(run_store);
    ASSERT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "paused", "run paused"));
  }
  script(step_outcome(GepaTickAction::stage_entered("run-a", "paused"), "GEPA run is paused", false));
  const auto kept_open_run = keep_open_run("run-a");
  ASSERT_OK_AND_ASSIGN(auto outcome, tick("w-slot-00"));
  EXPECT_FALSE(outcome.terminal);
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "paused");
  // What its steps kept goes with the slot that let it go.
  EXPECT_TRUE(kept_open_run.expired());
  EXPECT_TRUE(kept_carry_of("run-a").open_run == nullptr);
  EXPECT_FALSE(after.worker_id.has_value());
  EXPECT_FALSE(after.lease_id.has_value());
  EXPECT_TRUE(after.pause_expires_at.has_value());
  // The slot holds nothing now: its next pass finds no work and waits.
  std::vector<std::chrono::milliseconds> waits;
  service::run_service_worker_slot_pass(
      slot("w-slot-00"), [&](std::chrono::milliseconds timeout) { waits.push_back(timeout); },
      services_);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  EXPECT_EQ(stepped_.size(), 1u);
  EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST_F(WorkersTest, ActiveRequestWithoutLeaseIdIsAnInvariantError) {
  const auto request = started("run-a");
  auto held = row(request.request_id);
  held.lease_id.reset();
  const auto outcome = service::tick_active_run_request(store(), db_path(), held, 60,
                                                        std::nullopt, services_);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "optimizer invariant violated: active run request " +
                                             request.request_id + " has no lease_id");
}

TEST_F(WorkersTest, HolderNeverClaimsAnotherAndTheEarliestHeldIsAdvanced) {
  const auto first = started("run-a");
  submit("run-b");
  script(step_outcome(GepaTickAction::stage_entered("run-a", "x"), "stepped", false));
  ASSERT_OK_AND_ASSIGN(auto outcome, tick("w-slot-00"));
  EXPECT_EQ(outcome.message, "stepped");
  EXPECT_EQ(outcome.request->request_id, first.request_id);
  EXPECT_EQ(one("SELECT status FROM run_requests WHERE run_id = 'run-b'"), "queued");

  // Two requests held under one worker id: the earlier submission is stepped.
  exec("UPDATE run_requests SET status = 'running', worker_id = 'w-slot-00', "
       "lease_id = 'lease_b', lease_expires_at = datetime('now', '+600 seconds'), "
       "submitted_at = '2000-01-01 00:00:00' WHERE run_id = 'run-b'");
  ASSERT_OK_AND_ASSIGN(auto held, service::active_run_request(store(), "w-slot-00"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->run_id, "run-b");
}

TEST_F(WorkersTest, LockedRunIsLeftForALaterCycle) {
  const auto request = started("run-a");
  ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-a", services_));
  ASSERT_TRUE(lock.has_value());
  ASSERT_OK_AND_ASSIGN(auto busy, tick("w-slot-00"));
  EXPECT_EQ(busy.message, "run run-a is being stepped elsewhere");
  // No request: the slot waits instead of spinning on the lock.
  EXPECT_FALSE(busy.request.has_value());
  EXPECT_TRUE(stepped_.empty());
  // A second hold of the same run is refused, in this process too.
  ASSERT_OK_AND_ASSIGN(auto second, service::try_lock_run_step("run-a", services_));
  EXPECT_FALSE(second.has_value());
  ASSERT_OK_AND_ASSIGN(auto other, service::try_lock_run_step("run-b", services_));
  EXPECT_TRUE(other.has_value());
}

TEST_F(WorkersTest, ADirectRunOfARunTheServiceStepsIsRefused) {
  ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-a", services_));
  ASSERT_TRUE(lock.has_value());
  const auto direct = quarn_gepa::DirectRunLock::acquire(
      quarn_gepa::engine::gepa_home_dir(environment_), dir_.path() / "runs" / "run-a", "run-a");
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().to_string().find(
                "GEPA run run-a is already being stepped by another process or a service worker"),
            std::string::npos)
      << direct.error().to_string();
}

TEST_F(WorkersTest, SlotPassWaitsByItsOutcome) {
  std::vector<std::chrono::milliseconds> waits;
  const auto wait = [&](std::chrono::milliseconds timeout) { waits.push_back(timeout); };
  service::run_service_worker_slot_pass(slot("w-slot-00"), wait, services_);
  submit("run-a");
  service::run_service_worker_slot_pass(slot("w-slot-00"), wait, services_);
  auto missing = slot("w-slot-01");
  missing.db_path = root() / "absent" / "service.sqlite";
  service::run_service_worker_slot_pass(missing, wait, services_);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(500));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(2000));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[gepa-worker:w-slot-01] run loop error: ", 0), 0u) << log_[0];
}

// ---- Cancelled runs ----

class TerminalizationTest : public WorkersTest {
 protected:
  // A cancelled request whose run workspace holds a cursor in `phase`
  // (none: a workspace without a cursor).
  workspace::WorkspaceRunRequestStatus cancelled_with(const std::string& run_id,
                                                      std::optional<GepaCursorPhase> phase,
                                                      const std::string& submitted_at) {
    const auto request = started(run_id, "w-slot-05");
    auto run_store = workspace::WorkspaceStore::open_existing(service::run_workspace_path(request));
    EXPECT_TRUE(run_store.ok());
    if (phase) {
      auto cursor = *cursor_of(request);
      cursor.phase = *phase;
      cursor.checkpoint_sequence = 7;
      EXPECT_OK(service::persist_cursor_checkpoint(*run_store, cursor, "x", "y"));
    } else {
      EXPECT_OK(run_store->connection().exec("DELETE FROM checkpoints"));
    }
    EXPECT_OK(workspace::mark_run_request_cancelled(store(), request.request_id, "cancelled_by_user"));
    exec("UPDATE run_requests SET submitted_at = '" + submitted_at + "' WHERE request_id = '" +
         request.request_id + "'");
    return row(request.request_id);
  }

  std::optional<std::string> selected() {
    auto chosen = service::cancelled_run_request_needing_workspace_terminalization(store(), services_);
    EXPECT_TRUE(chosen.ok()) << chosen.error().to_string();
    return chosen.ok() && *chosen ? std::optional<std::string>((*chosen)->run_id) : std::nullopt;
  }
};

TEST_F(TerminalizationTest, SelectionByCursorPhaseAndSubmissionOrder) {
  struct Case {
    const char* name;
    std::optional<GepaCursorPhase> phase;
    bool selected;
  };
  const Case kCases[] = {
      {"no cursor", std::nullopt, true},
      {"paused", GepaCursorPhase::Paused, true},
      {"generation_start", GepaCursorPhase::GenerationStart, true},
      {"cancelled", GepaCursorPhase::Cancelled, false},
      {"completed", GepaCursorPhase::Completed, false},
      {"failed", GepaCursorPhase::Failed, false},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE run_requests SET status = 'failed' WHERE status = 'cancelled'");
    const std::string run_id = "run-c" + std::to_string(++index);
    cancelled_with(run_id, c.phase, "2020-01-01 00:00:00");
    EXPECT_EQ(selected().has_value(), c.selected);
  }

  exec("UPDATE run_requests SET status = 'failed' WHERE status = 'cancelled'");
  // Without a run workspace a cancelled request is never picked.
  const auto never_started = submit("run-never");
  ASSERT_OK(workspace::mark_run_request_cancelled(store(), never_started.request_id, "x"));
  EXPECT_FALSE(selected().has_value());
  cancelled_with("run-late", GepaCursorPhase::Paused, "2020-01-02 00:00:00");
  cancelled_with("run-early", GepaCursorPhase::Paused, "2020-01-01 00:00:00");
  EXPECT_EQ(selected(), "run-early");
}

TEST_F(TerminalizationTest, OnlyThePrimarySlotTerminalizesAndTheRowStays) {
  const auto request = cancelled_with("run-c", GepaCursorPhase::Paused, "2020-01-01 00:00:00");
  submit("run-queued");
  ASSERT_OK_AND_ASSIGN(auto secondary, tick("w-slot-01"));
  EXPECT_EQ(secondary.message, "run request claimed");
  EXPECT_EQ(secondary.request->run_id, "run-queued");
  EXPECT_TRUE(stepped_.empty());

  script(step_outcome(GepaTickAction::terminal("run-c", "cancelled"), "GEPA run cancelled", true));
  ASSERT_OK_AND_ASSIGN(auto primary, tick("w-slot-00"));
  EXPECT_EQ(primary.message, "GEPA run cancelled");
  EXPECT_TRUE(primary.terminal);
  EXPECT_EQ(primary.request->request_id, request.request_id);
  ASSERT_EQ(stepped_.size(), 1u);
  const auto& binding = *stepped_.front().options.service;
  EXPECT_EQ(binding.request_id, request.request_id);
  EXPECT_FALSE(binding.lease_id.has_value());
  EXPECT_FALSE(stepped_.front().options.owning_service_url.has_value());
  const auto after = row(request.request_id);
  EXPECT_EQ(after.status, "cancelled");
  EXPECT_EQ(after.error, request.error);
  EXPECT_EQ(after.finished_at, request.finished_at);
}

TEST_F(TerminalizationTest, ARunThatKeepsFailingIsPassedOverOnce) {
  const auto stuck = cancelled_with("run-stuck", GepaCursorPhase::Paused, "2020-01-01 00:00:00");
  submit("run-next");
  for (std::size_t attempt = 0; attempt < service::TerminalizationAttempts::kMaxFailures; ++attempt) {
    script(OptimizerError::container("container gone"));
    const auto outcome = tick("w-slot-00");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "container error: container gone");
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("passing over cancelled run run-stuck"), std::string::npos) << log_[0];
  // Passed over: the primary slot claims queued work again.
  ASSERT_OK_AND_ASSIGN(auto next, tick("w-slot-00"));
  EXPECT_EQ(next.message, "run request claimed");
  EXPECT_EQ(next.request->run_id, "run-next");
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(row(stuck.request_id).status, "cancelled");
}

// Once a cancelled run is known to be settled its row is no longer read on
// the idle cycles: a row that could not even be read back (a priority
// stored as text) stops failing the selection after it was settled.
TEST_F(TerminalizationTest, ASettledRunIsNotReadAgain) {
  const auto settled = cancelled_with("run-settled", GepaCursorPhase::Cancelled, "2020-01-01 00:00:00");
  EXPECT_FALSE(selected().has_value());
  ASSERT_TRUE(attempts_.settled(settled.request_id));
  exec("UPDATE run_requests SET priority = 'not a number' WHERE request_id = '" +
       settled.request_id + "'");
  EXPECT_FALSE(selected().has_value());
  cancelled_with("run-open", GepaCursorPhase::Paused, "2020-01-03 00:00:00");
  EXPECT_EQ(selected(), "run-open");
}

// What a cycle found settled is kept in the row, so a restarted service
// (which remembers nothing) does not read those rows again either: a run
// ended in its workspace and a cancelled run that never started.
TEST_F(TerminalizationTest, ASettledRunIsNotReadAgainAfterARestart) {
  const auto ended = cancelled_with("run-ended", GepaCursorPhase::Cancelled, "2020-01-01 00:00:00");
  const auto never_started = submit("run-never");
  ASSERT_OK(workspace::mark_run_request_cancelled(store(), never_started.request_id, "x"));
  EXPECT_FALSE(selected().has_value());
  for (const auto* request_id : {&ended.request_id, &never_started.request_id}) {
    exec("UPDATE run_requests SET priority = 'not a number' WHERE request_id = '" + *request_id +
         "'");
  }
  service::TerminalizationAttempts restarted;
  services_.terminalization_attempts = &restarted;
  EXPECT_FALSE(selected().has_value());
  cancelled_with("run-open", GepaCursorPhase::Paused, "2020-01-03 00:00:00");
  EXPECT_EQ(selected(), "run-open");
}

// The selection lets go of the run's step lock before the terminalizing
// step takes it again; a deletion in between removes the run. The step must
// not run on the removed run.
TEST_F(TerminalizationTest, ARunDeletedAfterItsSelectionIsNotStepped) {
  const auto request = cancelled_with("run-c", GepaCursorPhase::Paused, "2020-01-01 00:00:00");
  ASSERT_OK_AND_ASSIGN(auto chosen,
                       service::cancelled_run_request_needing_workspace_terminalization(store(),
                                                                                      services_));
  ASSERT_TRUE(chosen.has_value());
  service::StorageRouteSettings storage{db_path(), runs_root()};
  storage.environment = &environment_;
  ASSERT_EQ(service::delete_run_response(storage, "run-c").status, 204);
  ASSERT_FALSE(fs::exists(request.run_dir));

  ASSERT_OK_AND_ASSIGN(auto outcome, service::tick_cancelled_run_request_workspace(
                                         db_path(), *chosen, 60, services_));
  EXPECT_FALSE(outcome.request.has_value());
  EXPECT_TRUE(stepped_.empty());
  EXPECT_FALSE(fs::exists(request.run_dir));
}

TEST_F(TerminalizationTest, ALockedCancelledRunIsLeftToItsStepper) {
  cancelled_with("run-c", GepaCursorPhase::Paused, "2020-01-01 00:00:00");
  ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-c", services_));
  EXPECT_FALSE(selected().has_value());
}

}  // namespace

namespace {

TEST_F(WorkersTest, AStoppingSlotHandsBackWhatItHoldsUnlessItsRunIsSteppedElsewhere) {
  const auto free_run = started("run-a", "w-slot-00");
  const auto busy_run = started("run-b", "w-slot-01");
  ASSERT_EQ(free_run.status, "running");
  ASSERT_OK_AND_ASSIGN(auto lock, service::try_lock_run_step("run-b", services_));
  ASSERT_TRUE(lock.has_value());
  const auto free_open_run = keep_open_run("run-a");
  const auto busy_open_run = keep_open_run("run-b");
  ASSERT_OK(service::release_held_run_requests(slot("w-slot-00"), services_));
  ASSERT_OK(service::release_held_run_requests(slot("w-slot-01"), services_));
  // What the steps of the run handed back kept for the next one goes with
  // it; the run stepped elsewhere keeps what its steps keep.
  EXPECT_TRUE(free_open_run.expired());
  EXPECT_FALSE(busy_open_run.expired());

  const auto released = row(free_run.request_id);
  EXPECT_EQ(released.status, "queued");
  EXPECT_EQ(released.lease_id, std::nullopt);
  EXPECT_EQ(released.worker_id, std::nullopt);
  const auto kept = row(busy_run.request_id);
  EXPECT_EQ(kept.status, "running") << "its stepper still writes under the lease";
  EXPECT_EQ(kept.lease_id, busy_run.lease_id);

  // Claimed again, the run starts from the cursor it had.
  const auto before = cursor_of(free_run);
  ASSERT_TRUE(before.has_value());
  ASSERT_OK_AND_ASSIGN(auto claim, tick("w-slot-02"));
  EXPECT_EQ(claim.message, "run request claimed");
  ASSERT_OK_AND_ASSIGN(auto start, tick("w-slot-02"));
  EXPECT_EQ(start.message, "run request started");
  const auto after = cursor_of(row(free_run.request_id));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->phase, before->phase);
  EXPECT_EQ(after->generation, before->generation);
}

}  // namespace

namespace {

using quarn_service_test::ServiceQueue;

class StepInterruptTest : public ServiceQueue {};

// A cancel, a pause and the service's stop each reach the step in flight
// through its interrupt. The cancel and the pause have taken the request:
// the slot lets it go as they left it. The stop leaves it held for the
// slot's own stop to hand back, never cancelled.
TEST_F(StepInterruptTest, AControlOrAStopReachesTheStepInFlightAndLeavesTheRequestAsItSaid) {
  struct Case {
    const char* name;
    const char* action;  // a control of the run, else the service's stop
    const char* status;
    bool terminal;
    bool waits_on_turn;  // the step waits on work its interrupt ends
    std::size_t cut_by_stop;
  };
  const Case kCases[] = {{"cancel", "cancel", "cancelled", true, true, 0},
                         {"pause", "pause", "paused", false, true, 0},
                         {"stop", nullptr, "running", false, true, 1},
                         // Asked all the same, but nothing of it is cut.
                         {"stop between waits", nullptr, "running", false, false, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service::StepsInFlight steps;
    services_.steps_in_flight = &steps;
    const std::string run_id = fmt::format("run-{}", c.name);
    const auto request = submit(run_id);
    ASSERT_OK(service::tick_next_unit_inner(slot("w-slot-01"), false, false, services_));
    ASSERT_OK(service::tick_next_unit_inner(slot("w-slot-01"), false, false, services_));
    bool interrupted_in_step = false;
    services_.step = [&](quarn_optimizer_platform::config::QuarnOptimizerConfig,
                         quarn_gepa::GepaExecutionOptions options)
        -> Result<quarn_gepa::GepaAdvanceOutcome> {
      int ended = 0;
      if (c.waits_on_turn && options.service && options.service->interrupt) {
        options.service->interrupt->set_ender([&] { ++ended; });
      }
      if (c.action != nullptr) {
        service::RunControlSettings control{db_path(), nullptr, services_, {}};
        EXPECT_OK(service::control_run(control, run_id, c.action, 60));
      } else {
        EXPECT_EQ(steps.interrupt_worker("w", "the service is stopping"), c.cut_by_stop);
      }
      EXPECT_EQ(ended, c.waits_on_turn ? 1 : 0);
      if (options.service && options.service->interrupt) options.service->interrupt->clear_ender();
      interrupted_in_step = options.service && options.service->interrupt &&
                            options.service->interrupt->interrupted();
      return OptimizerError::cancelled(run_id);
    };
    ASSERT_OK_AND_ASSIGN(auto outcome,
                         service::tick_next_unit_inner(slot("w-slot-01"), false, false, services_));
    EXPECT_TRUE(interrupted_in_step);
    EXPECT_EQ(outcome.terminal, c.terminal);
    // The slot goes on to its next claim without waiting.
    ASSERT_TRUE(outcome.request.has_value()) << outcome.message;
    EXPECT_EQ(row(request.request_id).status, c.status);
    // The step's entry went with it: nothing is left to interrupt.
    EXPECT_FALSE(steps.interrupt(request.request_id, "late"));
    if (c.action == nullptr) {
      ASSERT_OK(service::release_held_run_requests(slot("w-slot-01"), services_));
      // Handed back to the queue, the run would be the next case's claim.
      service::RunControlSettings control{db_path(), nullptr, services_, {}};
      ASSERT_OK(service::control_run(control, run_id, "cancel", 60));
    }
  }
}

}  // namespace
