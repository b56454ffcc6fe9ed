#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gepa/service/workers.hpp"
#include "platform/storage_maintenance.hpp"
#include "support/ordinary_user.hpp"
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

// A run directory, or a lock file in it, the service may not write (left by
// another user, or made read-only) is refused with the path and the cause,
// as a user held to the modes sees it; the service takes nothing it cannot
// lock, and leaves the file as it found it.
TEST(RunHolds, ALockTheServiceMayNotWriteIsRefusedNamingItsPath) {
  struct Case {
    const char* name;
    bool lock_file_read_only;  // else the run directory is
  };
  for (const Case& c : {Case{"a read-only lock file", true},
                        Case{"a read-only run directory", false}}) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir dir;
    const std::filesystem::path run_dir = std::filesystem::path(dir.path()) / "run-c";
    std::filesystem::create_directories(run_dir);
    const std::filesystem::path lock = run_dir / std::string(storage::kRunHolderLockFileName);
    const std::string shown = quarn_test::as_ordinary_user(dir.path(), [&]() -> std::string {
      if (c.lock_file_read_only) {
        { std::ofstream(lock) << "{}"; }
        if (::chmod(lock.c_str(), 0444) != 0) return "chmod failed";
      } else if (::chmod(run_dir.c_str(), 0555) != 0) {
        return "chmod failed";
      }
      service::RunHolds holds;
      auto held = holds.hold(run_dir, kHolder);
      if (held.ok()) return "the lock was taken";
      const std::string message = held.error().to_string();
      if (held.error().kind() != ErrorKind::Io) return "not an io error: " + message;
      if (message.find(lock.string()) == std::string::npos) return "no path in: " + message;
      if (message.find("ermission") == std::string::npos) return "no cause in: " + message;
      if (holds.holds(run_dir)) return "held after the refusal";
      if (!c.lock_file_read_only && std::filesystem::exists(lock)) return "a lock file was made";
      return "";
    });
    EXPECT_EQ(shown, "");
  }
}

}  // namespace
