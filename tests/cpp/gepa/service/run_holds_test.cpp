#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gepa/service/workers.hpp"
#include "platform/storage_maintenance.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace storage = quarn_optimizer_platform::storage_maintenance;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;

const Json kHolder = Json{{"db_path", "/srv/a/service.sqlite"},
                          {"pid", 4242},
                          {"service_url", "http://127.0.0.1:8879"},
                          {"worker_id", "w-slot-00"}};

// A run a service holds stays held between its steps: a second holder (a
// copy of the database in the same directories) and the storage tools are
// refused, naming the first, until it lets go.
TEST(RunHolds, AHeldRunIsRefusedToOthersUntilLetGo) {
  quarn_test::ScratchDir dir;
  const std::filesystem::path run_dir = std::filesystem::path(dir.path()) / "runs" / "run-a";
  service::RunHolds first;
  service::RunHolds copy;
  ASSERT_OK_AND_ASSIGN(auto refused_first, first.hold(run_dir, kHolder));
  EXPECT_FALSE(refused_first.has_value());
  EXPECT_TRUE(first.holds(run_dir));
  // Holding again is no new lock.
  ASSERT_OK_AND_ASSIGN(auto again, first.hold(run_dir, kHolder));
  EXPECT_FALSE(again.has_value());

  ASSERT_OK_AND_ASSIGN(auto held_by, copy.hold(run_dir, Json{{"service_url", "http://copy"}}));
  ASSERT_TRUE(held_by.has_value());
  EXPECT_EQ((*held_by)["service_url"], "http://127.0.0.1:8879");
  EXPECT_FALSE(copy.holds(run_dir));

  auto tool = storage::take_run_for_maintenance(run_dir);
  ASSERT_FALSE(tool.ok());
  EXPECT_EQ(tool.error().kind(), ErrorKind::AlreadyRunning);
  EXPECT_NE(tool.error().to_string().find("service_url=http://127.0.0.1:8879"), std::string::npos)
      << tool.error().to_string();

  first.let_go(run_dir);
  ASSERT_OK_AND_ASSIGN(auto taken, copy.hold(run_dir, Json{{"service_url", "http://copy"}}));
  EXPECT_FALSE(taken.has_value());
  copy.let_go_all();
  ASSERT_OK_AND_ASSIGN(auto maintenance, storage::take_run_for_maintenance(run_dir));
  EXPECT_TRUE(maintenance.valid());
}

// A directory no service ever held is left as it was by the tools' check.
TEST(RunHolds, TheToolsMakeNoLockInADirectoryNobodyHeld) {
  quarn_test::ScratchDir dir;
  const std::filesystem::path run_dir = std::filesystem::path(dir.path()) / "run-b";
  std::filesystem::create_directories(run_dir);
  ASSERT_OK_AND_ASSIGN(auto maintenance, storage::take_run_for_maintenance(run_dir));
  EXPECT_FALSE(maintenance.valid());
  EXPECT_FALSE(std::filesystem::exists(run_dir / std::string(storage::kRunHolderLockFileName)));
}

}  // namespace
