/*
 * Checks a disk budget that measures the size of a directory tree and compares it with a soft and
 * a hard limit. Most budget tests run on an in-memory tree and a clock moved by hand, so sizes,
 * failures and elapsed time are exact, and the count of listings shows whether a check walked the
 * tree or answered from its cached measurement. Further tests cover reading and validating the
 * configuration and turning gibibytes into bytes. The last ones measure real directories, where
 * symbolic links and missing roots matter.
 */
#include "platform/disk_budget.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::system::ManualClock;
using namespace quarn_optimizer_platform::disk_budget;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default limits of 5 and 10 GiB in bytes: 5 * 1024^3 = 5368709120, and twice that for the
// hard limit.
constexpr std::uint64_t kSoftDefault = 5368709120ull;
constexpr std::uint64_t kHardDefault = 10737418240ull;

// An in-memory tree for the walk: directories and files by full path.
class FakeTree final : public quarn_optimizer_platform::files::PosixFileSystem {
 public:
  // Parent directories are not created along the way. A directory level that is not added itself
  // is missing from its parent's listing, so a walk never gets to what lies below it.
  void add_dir(const std::string& path) { entries_[path] = Entry{EntryType::Directory, 0}; }
  void add_file(const std::string& path, std::uint64_t size) {
    entries_[path] = Entry{EntryType::RegularFile, size};
  }
  // Meant for a path that was added before, as the map would otherwise create a default entry for
  // it.
  void set_size(const std::string& path, std::uint64_t size) { entries_[path].size = size; }
  // Listed by its directory, but gone when examined.
  void vanish_on_examination(const std::string& path) { vanishing_.insert(path); }
  // This affects entry_status() alone; list() and status() go on showing the path as usual.
  void fail_examination(const std::string& path, int os_code) { failing_[path] = os_code; }

  // Directories listed so far; one per walk of a root without subdirectories.
  int listings() const { return listings_; }
  // Runs inside list(), before the children are gathered, so a test can act on a budget in the
  // middle of its own measurement.
  std::function<void()> during_walk;

  std::optional<Entry> status(const fs::path& path) const override {
    const auto found = entries_.find(path.string());
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  Result<std::optional<std::vector<fs::path>>> list(const fs::path& directory) const override {
    ++listings_;
    if (during_walk) during_walk();
    std::vector<fs::path> children;
    for (const auto& [path, entry] : entries_) {
      // The parent path of "/" is "/" itself, so without the second condition the filesystem root
      // would be listed as its own child and a walk would not end.
      if (fs::path(path).parent_path() == directory && fs::path(path) != directory) {
        children.emplace_back(path);
      }
    }
    // These paths have no entry in the map, so they are added to the listing here and
    // entry_status() later finds nothing for them.
    for (const auto& path : vanishing_) {
      if (fs::path(path).parent_path() == directory) children.emplace_back(path);
    }
    return std::optional<std::vector<fs::path>>(children);
  }

  Result<Entry> entry_status(const fs::path& path) const override {
    if (const auto failing = failing_.find(path.string()); failing != failing_.end()) {
      return OptimizerError::io_errno(path.string(), failing->second);
    }
    const auto found = entries_.find(path.string());
    // An absent path is a success with a default entry, not an error. This is how a file deleted
    // between listing and examination looks to the walk, as opposed to a failure set by
    // fail_examination().
    if (found == entries_.end()) return Entry{};
    return found->second;
  }

 private:
  std::map<std::string, Entry> entries_;
  std::set<std::string> vanishing_;
  std::map<std::string, int> failing_;
  // Mutable because list() is const in the interface but still has to count its calls.
  mutable int listings_ = 0;
};

// A guarded root holding one file whose size the test sets.
struct SizedRoot {
  FakeTree tree;
  ManualClock clock;
  SizedRoot(std::uint64_t size = 0) {
    tree.add_dir("/data");
    tree.add_file("/data/blob", size);
  }
  // The budget keeps using this object's clock and tree after creation, which is how later changes
  // to them take effect. The SizedRoot must therefore outlive the budget.
  DiskBudget budget(DiskBudgetConfig config = {}) {
    auto made = DiskBudget::create(std::move(config), "/data", clock, tree);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
};

TEST(DiskBudgetConfigTest, MissingKeysTakeTheDefaults) {
  auto empty = read_disk_budget_config(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->enabled);
  EXPECT_EQ(empty->soft_limit_gb, 5.0);
  EXPECT_EQ(empty->hard_limit_gb, 10.0);
  EXPECT_EQ(empty->path, std::nullopt);

  // The soft limit is given as the integer 5 and must be accepted as 5.0.
  auto whole = read_disk_budget_config(
      Json{{"enabled", false}, {"soft_limit_gb", 5}, {"hard_limit_gb", 7.5}, {"path", "rel/dir"}});
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->enabled);
  EXPECT_EQ(whole->soft_limit_gb, 5.0);
  EXPECT_EQ(whole->hard_limit_gb, 7.5);
  EXPECT_EQ(whole->path, "rel/dir");

  // A whole limit keeps its ".0" and an unset path is written as null, so the text shows all four
  // settings.
  EXPECT_EQ(quarn_optimizer_platform::json::write_compact(to_json(DiskBudgetConfig{})),
            "{\"enabled\":true,\"hard_limit_gb\":10.0,\"path\":null,\"soft_limit_gb\":5.0}");
}

TEST(DiskBudgetConfigTest, UnknownKeysAndWrongTypesAreRefused) {
  // If a misspelled key were ignored, the default limit would stay in force without notice.
  auto misspelled = read_disk_budget_config(Json{{"soft_limit", 1.0}});
  ASSERT_FALSE(misspelled.ok());
  EXPECT_EQ(misspelled.error().kind(), ErrorKind::Json);
  EXPECT_NE(misspelled.error().to_string().find(
                "unknown field `soft_limit`, expected one of `enabled`, `soft_limit_gb`, "
                "`hard_limit_gb`, `path`"),
            std::string::npos)
      << misspelled.error().to_string();

  // A number inside a string is not converted.
  auto wrong_type = read_disk_budget_config(Json{{"soft_limit_gb", "5"}});
  ASSERT_FALSE(wrong_type.ok());
}

TEST(DiskBudgetConfigTest, ValidationMessages) {
  struct Case {
    bool enabled;
    double soft;
    double hard;
    const char* message;  // nullptr: passes
  };
  // Comparisons with NaN are false, so a check written as "limit <= 0" would let it pass.
  const double nan = std::nan("");
  // The rows also fix the order of the checks: with soft 2.5 and hard 0 both hard-limit rules are
  // broken, and the message about being positive wins. Equal limits pass, and a disabled budget
  // accepts limits that would otherwise be refused. Numbers in messages carry neither a needless
  // ".0" nor an exponent, so 1e16 is spelled out in full.
  const Case cases[] = {
      {true, 0.0, 10.0, "disk_budget.soft_limit_gb must be > 0, got 0"},
      {true, -1.0, 10.0, "disk_budget.soft_limit_gb must be > 0, got -1"},
      {true, nan, 10.0, "disk_budget.soft_limit_gb must be > 0, got NaN"},
      {true, 2.5, 0.0, "disk_budget.hard_limit_gb must be > 0, got 0"},
      {true, 12.0, 10.0, "disk_budget.hard_limit_gb (10) must be >= soft_limit_gb (12)"},
      {true, 2.75, 2.5, "disk_budget.hard_limit_gb (2.5) must be >= soft_limit_gb (2.75)"},
      {true, 1e20, 1e16,
       "disk_budget.hard_limit_gb (10000000000000000) must be >= soft_limit_gb "
       "(100000000000000000000)"},
      {true, 10.0, 10.0, nullptr},
      {false, 0.0, -3.0, nullptr},
  };
  for (const auto& c : cases) {
    const DiskBudgetConfig config{c.enabled, c.soft, c.hard, std::nullopt};
    auto status = config.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << c.soft << " " << c.hard;
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().kind(), ErrorKind::Config);
    EXPECT_EQ(status.error().message(), c.message);
    // Construction refuses the same configurations with the same error.
    auto made = DiskBudget::create(config, "/data");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.message);
  }
}

TEST(DiskBudgetTest, GibibytesBecomeBytes) {
  EXPECT_EQ(gib_to_bytes(5.0), kSoftDefault);
  EXPECT_EQ(gib_to_bytes(10.0), kHardDefault);
  EXPECT_EQ(gib_to_bytes(0.5), 536870912u);
  // About 0.001 bytes, which is cut down to 0.
  EXPECT_EQ(gib_to_bytes(1e-12), 0u);
  EXPECT_EQ(gib_to_bytes(-1.0), 0u);
  EXPECT_EQ(gib_to_bytes(std::nan("")), 0u);
  // Converting a double that is too large for the integer type is undefined behaviour in C++, so
  // such values must be clamped to the maximum first.
  EXPECT_EQ(gib_to_bytes(1e30), UINT64_MAX);
  EXPECT_EQ(gib_to_bytes(INFINITY), UINT64_MAX);
}

TEST(DiskBudgetTest, StatusAtExactlyTheLimits) {
  struct Case {
    std::uint64_t used;
    DiskBudgetStatusKind kind;
    std::uint64_t limit;
  };
  // Reaching a limit counts as exceeding it: 5368709120 bytes is SoftExceeded and one byte less is
  // BelowSoft. The reported limit is the soft one until the hard one is reached.
  const Case cases[] = {
      {0, DiskBudgetStatusKind::BelowSoft, kSoftDefault},
      {kSoftDefault - 1, DiskBudgetStatusKind::BelowSoft, kSoftDefault},
      {kSoftDefault, DiskBudgetStatusKind::SoftExceeded, kSoftDefault},
      {kHardDefault - 1, DiskBudgetStatusKind::SoftExceeded, kSoftDefault},
      {kHardDefault, DiskBudgetStatusKind::HardExceeded, kHardDefault},
      {UINT64_MAX, DiskBudgetStatusKind::HardExceeded, kHardDefault},
  };
  for (const auto& c : cases) {
    // A new root and budget for each case, so no cached measurement carries over from the one
    // before.
    SizedRoot root(c.used);
    auto status = root.budget().evaluate();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, (DiskBudgetStatus{c.kind, c.used, c.limit})) << c.used;
  }
}

TEST(DiskBudgetTest, RequireBelowSoftNamesTheLimitWhoseBytesItGives) {
  struct Case {
    std::uint64_t used;
    const char* message;  // nullptr: passes
    const char* limit_kind;
  };
  // The check already refuses at the soft limit. Once usage reaches the hard limit too, the error
  // names that one and gives its bytes, not those of the soft limit.
  const Case cases[] = {
      {kSoftDefault - 1, nullptr, nullptr},
      {kSoftDefault,
       "disk budget soft limit exceeded path=/data used_bytes=5368709120 "
       "limit_bytes=5368709120",
       "soft"},
      {kHardDefault,
       "disk budget hard limit exceeded path=/data used_bytes=10737418240 "
       "limit_bytes=10737418240",
       "hard"},
  };
  for (const auto& c : cases) {
    SizedRoot root(c.used);
    auto status = root.budget().require_below_soft();
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok());
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::DiskBudgetExceeded);
    EXPECT_EQ(status.error().to_string(), c.message);
    // The typed payload lets a caller tell soft from hard without parsing the message.
    const auto* payload =
        status.error().get_if<quarn_optimizer_platform::error::DiskBudgetExceededKind>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->limit_kind, c.limit_kind);
  }
}

TEST(DiskBudgetTest, DisabledBudgetNeverMeasures) {
  SizedRoot root(UINT64_MAX);
  // Limits of 0 pass creation because the budget is disabled. The root reports the largest
  // possible size, so the check below could not succeed if it measured.
  const DiskBudget budget = root.budget(DiskBudgetConfig{false, 0.0, 0.0, std::nullopt});
  EXPECT_FALSE(budget.enabled());
  EXPECT_TRUE(budget.require_below_soft().ok());
  budget.note_appended_bytes(10);
  EXPECT_EQ(root.tree.listings(), 0);
}

TEST(DiskBudgetTest, MeasurementIsFreshForLessThanTenSeconds) {
  SizedRoot root(100);
  const DiskBudget budget = root.budget();
  // Copies share one measurement: bytes noted through one object show up in the other.
  const DiskBudget copy = budget;

  ASSERT_EQ(budget.evaluate()->used_bytes, 100u);
  // The new size stays unseen while the measurement is fresh, so the next check gives 100 + 7 =
  // 107 and not 500.
  root.tree.set_size("/data/blob", 500);
  copy.note_appended_bytes(7);
  root.clock.advance(9900ms);
  // From the cache: the walked size plus what was noted through any copy.
  EXPECT_EQ(budget.evaluate()->used_bytes, 107u);
  EXPECT_EQ(root.tree.listings(), 1);

  budget.note_appended_bytes(3);
  // This brings the age to 9900 + 100 ms, exactly ten seconds, which no longer counts as fresh.
  root.clock.advance(100ms);
  // Ten seconds old is stale: the walk replaces the noted bytes.
  EXPECT_EQ(copy.evaluate()->used_bytes, 500u);
  EXPECT_EQ(root.tree.listings(), 2);
}

TEST(DiskBudgetTest, WalkReplacesBytesNotedBeforeOrDuringIt) {
  SizedRoot root(40);
  const DiskBudget budget = root.budget();
  budget.note_appended_bytes(1000);
  // The bytes arrive while the walk is running, when it is open whether the walk has counted them,
  // so the walked size of 40 stands alone. The callback enters the budget on the walking thread,
  // so holding a non-recursive lock that noting bytes also takes would hang here.
  root.tree.during_walk = [&] { budget.note_appended_bytes(2000); };
  EXPECT_EQ(budget.evaluate()->used_bytes, 40u);
  root.tree.during_walk = nullptr;
  // The clock has not moved, so this answer comes from the cache and shows that the 2000 bytes
  // were not kept for later either.
  EXPECT_EQ(budget.evaluate()->used_bytes, 40u);
}

TEST(DiskBudgetTest, NotedBytesSaturate) {
  SizedRoot root(UINT64_MAX - 5);
  const DiskBudget budget = root.budget();
  // The walk has to come first, since it would replace bytes noted before it.
  ASSERT_TRUE(budget.evaluate().ok());
  // Plain unsigned addition would wrap from UINT64_MAX - 5 to 94, and a full disk would look
  // almost empty.
  budget.note_appended_bytes(100);
  EXPECT_EQ(budget.evaluate()->used_bytes, UINT64_MAX);
}

TEST(DiskBudgetTest, ConfiguredPathReplacesTheDefaultRoot) {
  FakeTree tree;
  tree.add_dir("/configured");
  // The two roots hold different sizes, 9 and 1, so the result tells which one was walked.
  tree.add_file("/configured/f", 9);
  tree.add_dir("/default");
  tree.add_file("/default/f", 1);
  ManualClock clock;
  auto budget = DiskBudget::create(DiskBudgetConfig{true, 5.0, 10.0, "/configured"}, "/default",
                                   clock, tree);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->root(), fs::path("/configured"));
  EXPECT_EQ(budget->evaluate()->used_bytes, 9u);
}

TEST(DirectorySizeTest, WalkSkipsVanishedEntriesAndReportsOtherFailures) {
  FakeTree tree;
  tree.add_dir("/r");
  tree.add_dir("/r/sub");
  tree.add_dir("/r/sub/deeper");
  tree.add_file("/r/a", 10);
  tree.add_file("/r/sub/b", 20);
  tree.add_file("/r/sub/deeper/c", 30);
  // Listed under /r/sub but absent when examined, it adds nothing: 10 + 20 + 30 = 60.
  tree.vanish_on_examination("/r/sub/gone");
  auto size = directory_size_bytes("/r", tree);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 60u);

  // A failure other than absence fails the whole measurement instead of giving a total that is too
  // small.
  tree.fail_examination("/r/sub/b", EACCES);
  auto failed = directory_size_bytes("/r", tree);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_NE(failed.error().to_string().find("/r/sub/b"), std::string::npos);
}

TEST(DirectorySizeTest, RealTreeCountsRegularFilesOnly) {
  quarn_test::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  fs::create_directories(root / "a/b");
  quarn_test::write_file(root / "one", std::string(100, 'x'));
  quarn_test::write_file(root / "a/b/two", std::string(23, 'y'));
  // The link targets lie outside the root and have sizes of their own, 5000 and 7000, so a wrong
  // total would show which link was followed. The expected 123 is 100 + 23 from the two files
  // inside.
  quarn_test::write_file(scratch.path() / "big", std::string(5000, 'z'));
  fs::create_directories(scratch.path() / "bigdir");
  quarn_test::write_file(scratch.path() / "bigdir/f", std::string(7000, 'z'));
  fs::create_symlink(scratch.path() / "big", root / "link_to_file");
  fs::create_directory_symlink(scratch.path() / "bigdir", root / "a/link_to_dir");
  fs::create_symlink(scratch.path() / "nowhere", root / "dangling");

  auto size = directory_size_bytes(root);
  ASSERT_TRUE(size.ok()) << size.error().to_string();
  EXPECT_EQ(*size, 123u);

  // A root that is itself a link to a directory is walked.
  fs::create_directory_symlink(root, scratch.path() / "root_link");
  EXPECT_EQ(directory_size_bytes(scratch.path() / "root_link").value_or(0), 123u);
}

TEST(DirectorySizeTest, RootThatCannotBeMeasured) {
  quarn_test::ScratchDir scratch;
  // The fallback of 99 tells a successful measurement of 0 from a failed one.
  EXPECT_EQ(directory_size_bytes(scratch.path() / "missing").value_or(99), 0u);
  EXPECT_EQ(directory_size_bytes("").value_or(99), 0u);

  // A root that exists but is not a directory is an error naming its path, not a size of 3.
  quarn_test::write_file(scratch.path() / "file", "abc");
  auto file_root = directory_size_bytes(scratch.path() / "file");
  ASSERT_FALSE(file_root.ok());
  EXPECT_EQ(file_root.error().kind(), ErrorKind::Io);
  EXPECT_NE(file_root.error().to_string().find((scratch.path() / "file").string()),
            std::string::npos);

  // A missing root never fails a check.
  auto budget = DiskBudget::create(DiskBudgetConfig{}, scratch.path() / "missing");
  ASSERT_TRUE(budget.ok());
  EXPECT_TRUE(budget->require_below_soft().ok());
}

}  // namespace
