/*
 * Prepares everything a worker needs to step queued runs without a real engine. Setup fills an
 * in-memory environment, opens the store and points the worker services at the fixture's clock,
 * log and attempts record. Tests queue answers, submit runs and hand the services to the code
 * under test; each step call is recorded and takes the next answer in order. The results are then
 * read back from the database, the recorded steps and the log lines.
 */
#pragma once

// A service workspace with run requests submitted from real configurations,
// a private GEPA home (for the per-run step locks) and a step door that
// answers what the test tells it, for the worker-pool tests.

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/workers.hpp"
#include "platform/base/system.hpp"
#include "platform/config.hpp"
#include "platform/workspace.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_fixture.hpp"

namespace quarn_service_test {

namespace fs = std::filesystem;
namespace service = quarn_gepa::service;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;

class ServiceQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("GEPA_HOME", (dir_.path() / "home").string());
    // The coding agent the runs' proposer starts, found on PATH as a
    // service finds it: a run whose agent is missing is not stepped.
    fs::create_directories(agent_dir());
    { std::ofstream(agent_dir() / "codex") << "#!/bin/sh\n"; }
    // PATH holds this one directory, so a lookup through environment_ finds the stub and not an
    // agent installed on the host.
    environment_.set("PATH", agent_dir().string());
    auto opened = workspace::WorkspaceStore::open(db_path());
    ASSERT_OK(opened);
    // The optional exists because a store comes only from open(), which can fail; store() may be
    // used only after this line.
    store_.emplace(std::move(opened).value());
    // The services keep plain pointers to fixture members, and the callbacks below capture this,
    // so workers must have ended before the fixture is destroyed.
    services_.environment = &environment_;
    services_.clock = &clock_;
    services_.log_line = [this](std::string_view line) { log_.emplace_back(line); };
    services_.terminalization_attempts = &attempts_;
    services_.step = [this](quarn_optimizer_platform::config::QuarnOptimizerConfig config,
                            quarn_gepa::GepaExecutionOptions options) {
      // Recorded before the script is looked at, so a step with no answer left still shows up in
      // stepped_. It then gets an invariant error instead of reading from an empty queue.
      stepped_.push_back({config.run.run_id, options});
      if (steps_.empty()) return Result<quarn_gepa::GepaAdvanceOutcome>(OptimizerError::invariant("no step scripted"));
      auto next = std::move(steps_.front());
      steps_.pop_front();
      return next;
    };
  }

  fs::path db_path() const { return dir_.path() / "service.sqlite"; }
  fs::path runs_root() const { return dir_.path() / "home" / "runs"; }
  fs::path agent_dir() const { return dir_.path() / "agent-bin"; }
  workspace::WorkspaceStore& store() { return *store_; }
  const fs::path& root() const { return dir_.path(); }

  // Default settings apart from the run id and the output root, which lies under the same
  // directory as GEPA_HOME so that run files stay in the scratch area.
  quarn_optimizer_platform::config::QuarnOptimizerConfig config_for(const std::string& run_id) {
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.run.run_id = run_id;
    config.run.output_dir = runs_root().string();
    return config;
  }

  // Goes through the store's own submission call with a serialized config, so the row is one the
  // service code wrote and not hand-made SQL.
  workspace::WorkspaceRunRequestStatus submit(const std::string& run_id, bool manual_step = false,
                                              std::int64_t priority = 0) {
    auto submitted = workspace::submit_run_config_with_identity(
        store(), config_for(run_id).to_json(), "http:gepa-service-v1", priority, manual_step,
        std::nullopt, std::nullopt, std::nullopt);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(submitted.ok()) << submitted.error().to_string();
    // The check above is non-fatal, so a failed submission hands back an empty status and the test
    // goes on.
    return submitted.ok() ? submitted->request : workspace::WorkspaceRunRequestStatus{};
  }

  // Reads the request afresh from the database; a status returned earlier by submit() does not
  // follow what workers change later.
  workspace::WorkspaceRunRequestStatus row(const std::string& request_id) {
    auto read = workspace::run_request(store(), request_id);
    EXPECT_TRUE(read.ok()) << read.error().to_string();
    return read.ok() ? *read : workspace::WorkspaceRunRequestStatus{};
  }

  void exec(const std::string& sql) { ASSERT_OK(store().connection().exec(sql)); }
  // Gives the single row as text, or a marker such as "<2 rows>" when the query does not return
  // exactly one.
  std::string one(const std::string& sql) { return quarn_writers_test::one(store().connection(), sql); }

  // Slots differ only in worker_id, so several of them compete for the requests of the same
  // database.
  service::GepaServiceSlotSettings slot(const std::string& worker_id) const {
    return {db_path(), worker_id, 600, std::string("http://127.0.0.1:1")};
  }

  // Scripts the next engine step's answer.
  void script(Result<quarn_gepa::GepaAdvanceOutcome> outcome) { steps_.push_back(std::move(outcome)); }
  // Builds a value for script(); leaving out the last argument gives an outcome without a run
  // result.
  static quarn_gepa::GepaAdvanceOutcome step_outcome(quarn_gepa::GepaTickAction action,
                                                     std::string message, bool finished,
                                                     std::optional<quarn_gepa::GepaRunResult> result = {}) {
    quarn_gepa::GepaAdvanceOutcome outcome;
    outcome.action = std::move(action);
    outcome.message = std::move(message);
    outcome.finished = finished;
    outcome.result = std::move(result);
    return outcome;
  }

  // One entry for each step call, in call order, with the options the worker passed.
  struct Stepped {
    std::string run_id;
    quarn_gepa::GepaExecutionOptions options;
  };

  // Declared before store_, so the store is closed before the directory with its database is
  // removed.
  quarn_test::ScratchDir dir_{"quarn-service"};
  quarn_optimizer_platform::system::MapEnvironment environment_;
  quarn_optimizer_platform::system::ManualClock clock_;
  service::TerminalizationAttempts attempts_;
  service::GepaServiceWorkerServices services_;
  std::optional<workspace::WorkspaceStore> store_;
  std::deque<Result<quarn_gepa::GepaAdvanceOutcome>> steps_;
  std::vector<Stepped> stepped_;
  std::vector<std::string> log_;
};

}  // namespace quarn_service_test
