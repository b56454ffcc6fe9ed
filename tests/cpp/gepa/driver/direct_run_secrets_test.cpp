// A direct run's secrets reach the peers that need them and no row that no
// run reads back.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/driver.hpp"
#include "gepa/run.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace platform = quarn_optimizer_platform;
using platform::Json;
using platform::Result;
using quarn_gepa::GepaAdvanceOutcome;
using quarn_gepa::GepaRunContext;
using quarn_gepa::GepaRunState;
using quarn_gepa::GepaStepResources;
using quarn_gepa::GepaTickAction;

// Runs one direct run to its end with three distinct secrets in its config, two in request headers
// and one in a sandbox's environment, then looks at it from two sides. The requests recorded by
// the fake container must carry the real header values, and the config rows in the run's workspace
// database must hold none of the three. A small SQL helper reads those rows over its own
// connection once the run has returned, so the check sees what was stored and not a copy in
// memory.
constexpr std::string_view kBearer = "Bearer header-secret-1";
constexpr std::string_view kTeamToken = "team-secret-2";
constexpr std::string_view kSandboxValue = "sandbox-secret-3";

// Flattens the answer row by row and column by column, so one row of two columns gives two
// entries. A failed open or prepare fails the test and returns an empty list, and a column that
// does not read as text still takes its place as an empty string.
std::vector<std::string> column_texts(const std::filesystem::path& database,
                                      const std::string& sql) {
  std::vector<std::string> out;
  // The run's own close may still hold the database for a moment after the
  // run returned (it removes the log once it is folded), as any writer may:
  // the reader waits for it like every reader of a shared database.
  platform::sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(30);
  auto connection = platform::sqlite::Connection::open(database.string(), options);
  EXPECT_TRUE(connection.ok());
  if (!connection.ok()) return out;
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.ok()) << sql << ": "
                              << (statement.ok() ? std::string() : statement.error().to_string());
  if (!statement.ok()) return out;
  while (true) {
    auto row = statement->step();
    if (!row.ok() || !*row) break;
    for (int i = 0; i < statement->column_count(); ++i) {
      auto text = statement->column_text(i);
      out.push_back(text.ok() ? *text : std::string());
    }
  }
  return out;
}

TEST(DirectRunSecrets, HeadersAndSandboxValuesStayOutOfTheRunRows) {
  quarn_test::ScratchDir dir("direct-secrets");
  ASSERT_OK_AND_ASSIGN(auto fake, platform::testing::FakeTaskContainer::start());
  platform::system::ManualClock clock;
  platform::system::MapEnvironment environment;
  environment.set("GEPA_HOME", (dir.path() / "home").string());

  auto config = platform::config::QuarnOptimizerConfig::default_value();
  config.run.run_id = "run-secrets";
  config.run.output_dir = (dir.path() / "out").string();
  config.container.url = fake->url();
  // The names are in mixed case here, while the fake's records are looked up in lower case further
  // down.
  config.container.headers = {{"Authorization", std::string(kBearer)},
                              {"X-Team-Token", std::string(kTeamToken)}};
  config.proposer.daytona = platform::config::ProposerDaytonaConfig{};
  config.proposer.daytona->env = {{"SANDBOX_KEY", std::string(kSandboxValue)}};
  config.taskset.heldout_split = "heldout";
  config.gepa.task_pools.pareto = {"train-0", "train-1"};
  config.gepa.task_pools.minibatch = {"train-0", "train-1"};
  config.gepa.task_pools.reflection = {"train-0", "train-1"};
  config.gepa.task_pools.heldout = {"heldout-0"};

  // The run ends at its first phase, once its container inputs were loaded
  // through the configured headers.
  quarn_gepa::GepaPhaseHandlers handlers = quarn_gepa::default_gepa_phase_handlers();
  // Only this entry of the default table is replaced. Its outcome is finished and carries a
  // result, so no later phase runs and the proposer and its sandbox are not needed.
  handlers.initializing = [](GepaRunContext& context, GepaRunState&,
                             GepaStepResources&) -> Result<GepaAdvanceOutcome> {
    quarn_gepa::GepaRunResult result;
    result.manifest_path = "done";
    return GepaAdvanceOutcome{GepaTickAction::terminal(context.run_id(), "completed"), result,
                              "done", true};
  };
  quarn_gepa::GepaRunServices services;
  services.clock = &clock;
  services.environment = &environment;
  ASSERT_OK(quarn_gepa::execute_gepa_with_handlers(config, {}, services, handlers));

  ASSERT_OK_AND_ASSIGN(const auto requests, fake->requests());
  // Without a recorded request the loop below would pass and prove nothing.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["authorization"], kBearer) << request.dump();
    EXPECT_EQ(request["headers"]["x-team-token"], kTeamToken) << request.dump();
  }

  const auto database = dir.path() / "out" / "run-secrets" / "workspace.sqlite";
  const auto stored = column_texts(database, "SELECT config_json FROM optimization_runs");
  // One run in a fresh directory leaves one row, and the later front() relies on that.
  ASSERT_EQ(stored.size(), 1u);
  const auto resolved = column_texts(
      database, "SELECT config_json, record_json FROM resolved_run_configs");
  std::vector<std::string> rows = stored;
  rows.insert(rows.end(), resolved.begin(), resolved.end());
  for (const auto& row : rows) {
    // The first header is searched by its token alone, so a row that kept the token but dropped
    // the "Bearer " before it would still be caught.
    for (const auto secret : {std::string_view("header-secret-1"), kTeamToken, kSandboxValue}) {
      EXPECT_EQ(row.find(secret), std::string::npos) << secret << " in " << row;
    }
  }
  const Json config_json = Json::parse(stored.front());
  // The key has to survive with only its value replaced, so a stored config still shows which
  // headers were set.
  EXPECT_EQ(config_json["container"]["headers"]["X-Team-Token"], "<redacted>");
  EXPECT_EQ(config_json["proposer"]["daytona"]["env"]["SANDBOX_KEY"], "<redacted>");
  // What is not a secret stays readable.
  EXPECT_EQ(config_json["container"]["url"], fake->url());
}

}  // namespace
