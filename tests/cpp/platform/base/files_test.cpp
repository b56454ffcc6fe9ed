#include "platform/base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace files = quarn_optimizer_platform::files;
namespace fs = std::filesystem;
using quarn_optimizer_platform::ErrorKind;
using quarn_test::read_file;
using quarn_test::ScratchDir;

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileReplace, WritesTheWholeFileAndLeavesNoTemporary) {
  ScratchDir scratch;
  const fs::path target = scratch.path() / "cache_profile.json";
  ASSERT_OK(files::real_file_system().replace(target, "old"));
  ASSERT_OK(files::real_file_system().replace(target, "new and longer"));
  EXPECT_EQ(read_file(target), "new and longer");
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"cache_profile.json"});
}

// A crash-safe writer must keep the old file whole whatever step fails, and
// say which file it could not write.
TEST(FileReplace, AFailedWriteOrRenameKeepsTheOldFileAndNamesThePath) {
  struct Case {
    const char* name;
    void (*arm)(files::FaultyFileSystem&);
    int os_code;
  };
  const Case cases[] = {
      {"write fails half-way", [](files::FaultyFileSystem& f) { f.fail_write_after(4, ENOSPC); },
       ENOSPC},
      {"nothing written", [](files::FaultyFileSystem& f) { f.fail_write_after(0, EIO); }, EIO},
      {"rename fails", [](files::FaultyFileSystem& f) { f.fail_rename(EXDEV); }, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path target = scratch.path() / "normalized.jsonl";
    files::FaultyFileSystem faulty;
    ASSERT_OK(faulty.replace(target, "old line\n"));
    c.arm(faulty);
    const auto failed = faulty.replace(target, "new line one\nnew line two\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_NE(failed.error().to_string().find(target.string()), std::string::npos)
        << failed.error().to_string();
    EXPECT_NE(failed.error().to_string().find(std::strerror(c.os_code)), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(read_file(target), "old line\n");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"normalized.jsonl"});

    faulty.clear_faults();
    ASSERT_OK(faulty.replace(target, "after\n"));
    EXPECT_EQ(read_file(target), "after\n");
  }
}

// Counts the syncs a replacement asks for, the file's and its directory's.
class SyncCounting final : public files::PosixFileSystem {
 public:
  mutable int syncs = 0;
  int sync_fd(int fd) const override {
    ++syncs;
    return PosixFileSystem::sync_fd(fd);
  }
};

TEST(FileReplace, TheUnsyncedReplacementWritesTheSameFileWithoutSyncing) {
  ScratchDir scratch;
  const fs::path synced = scratch.path() / "a.json";
  const fs::path unsynced = scratch.path() / "b.json";
  SyncCounting door;
  ASSERT_OK(door.replace(synced, "old"));
  ASSERT_OK(door.replace(synced, "{\n  \"k\": 1\n}\n"));
  EXPECT_EQ(door.syncs, 4);
  door.syncs = 0;
  ASSERT_OK(door.replace_unsynced(unsynced, "old"));
  ASSERT_OK(door.replace_unsynced(unsynced, "{\n  \"k\": 1\n}\n"));
  EXPECT_EQ(door.syncs, 0);
  EXPECT_EQ(read_file(unsynced), read_file(synced));
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

// Without its syncs the replacement is still whole or nothing.
TEST(FileReplace, AFailedUnsyncedReplacementKeepsTheOldFile) {
  ScratchDir scratch;
  const fs::path target = scratch.path() / "trace.json";
  files::FaultyFileSystem faulty;
  ASSERT_OK(faulty.replace_unsynced(target, "old\n"));
  for (int step = 0; step < 2; ++step) {
    if (step == 0) faulty.fail_write_after(3, ENOSPC);
    if (step == 1) faulty.fail_rename(EIO);
    const auto failed = faulty.replace_unsynced(target, "new and longer\n");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find(target.string()), std::string::npos);
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"trace.json"});
    faulty.clear_faults();
  }
}

TEST(FileReplace, RefusesADirectoryPathAndAMissingDirectory) {
  ScratchDir scratch;
  const auto& door = files::real_file_system();
  EXPECT_FALSE(door.replace(scratch.path() / "dir/", "x").ok());
  const auto missing = door.replace(scratch.path() / "absent" / "f.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("absent/f.json"), std::string::npos);
}

TEST(FileAppend, AFailedAppendIsCutBackAndTheNextOneLandsWhole) {
  ScratchDir scratch;
  const fs::path feed = scratch.path() / "events.jsonl";
  files::FaultyFileSystem faulty;
  ASSERT_OK_AND_ASSIGN(auto file, faulty.open_append(feed));
  ASSERT_OK(file->append("{\"a\":1}\n"));
  faulty.fail_write_after(3);
  const auto failed = file->append("{\"b\":2}\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find(feed.string()), std::string::npos);
  EXPECT_EQ(read_file(feed), "{\"a\":1}\n");
  faulty.clear_faults();
  ASSERT_OK(file->append("{\"c\":3}\n"));
  ASSERT_OK(file->sync_data());
  EXPECT_EQ(read_file(feed), "{\"a\":1}\n{\"c\":3}\n");

  // A second opening appends after what is there.
  ASSERT_OK_AND_ASSIGN(auto again, faulty.open_append(feed));
  ASSERT_OK(again->append("x\n"));
  EXPECT_EQ(read_file(feed), "{\"a\":1}\n{\"c\":3}\nx\n");
}

TEST(FileRead, ReadsWholeFilesInChunksAndNamesAMissingPath) {
  ScratchDir scratch;
  const auto& door = files::real_file_system();
  const fs::path big = scratch.path() / "big.bin";
  std::string bytes(200000, 'x');
  bytes[100000] = '\0';
  ASSERT_OK(door.replace(big, bytes));
  ASSERT_OK_AND_ASSIGN(const std::string read_back, door.read(big));
  EXPECT_EQ(read_back, bytes);
  std::size_t pieces = 0;
  ASSERT_OK(door.read_chunks(big, [&](std::string_view) { ++pieces; }));
  EXPECT_GE(pieces, 3u);

  const auto missing = door.read(scratch.path() / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("none.json"), std::string::npos);
  EXPECT_FALSE(door.read(std::string("a\0b", 3)).ok());
}

TEST(FileWalk, SizesStatusesAndListings) {
  ScratchDir scratch;
  const auto& door = files::real_file_system();
  ASSERT_OK(door.create_directories(scratch.path() / "a" / "b"));
  ASSERT_OK(door.replace(scratch.path() / "a" / "f", "12345"));
  fs::create_symlink(scratch.path() / "a" / "f", scratch.path() / "a" / "link");

  ASSERT_OK_AND_ASSIGN(const auto size, door.size(scratch.path() / "a" / "f"));
  EXPECT_EQ(size, std::optional<std::uint64_t>(5));
  ASSERT_OK_AND_ASSIGN(const auto no_size, door.size(scratch.path() / "nothing"));
  EXPECT_EQ(no_size, std::nullopt);

  ASSERT_OK_AND_ASSIGN(const auto link, door.entry_status(scratch.path() / "a" / "link"));
  EXPECT_EQ(link.type, files::EntryType::Symlink);
  EXPECT_EQ(door.status(scratch.path() / "a" / "link")->type, files::EntryType::RegularFile);
  ASSERT_OK_AND_ASSIGN(const auto gone, door.entry_status(scratch.path() / "gone"));
  EXPECT_EQ(gone.type, files::EntryType::Missing);

  ASSERT_OK_AND_ASSIGN(auto listed, door.list(scratch.path() / "a"));
  ASSERT_TRUE(listed.has_value());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(listed->size(), 3u);
  ASSERT_OK_AND_ASSIGN(const auto absent, door.list(scratch.path() / "absent"));
  EXPECT_FALSE(absent.has_value());
  EXPECT_TRUE(door.exists(scratch.path() / "a" / "b"));
}

TEST(FileWriteback, StartsOnAFileLeavesItsBytesAndSkipsWhatIsMissing) {
  ScratchDir scratch;
  const auto& door = files::real_file_system();
  const fs::path file = scratch.path() / "log";
  ASSERT_OK(door.replace(file, "written"));
  EXPECT_OK(door.start_writeback(file));
  EXPECT_EQ(read_file(file), "written");
  EXPECT_OK(door.start_writeback(scratch.path() / "missing"));
  EXPECT_OK(door.start_writeback(scratch.path() / "missing" / "below"));
  const auto refused = door.start_writeback(fs::path(std::string("with\0nul", 8)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
}

}  // namespace

// Records the temporary each replacement writes through.
class TemporaryNaming final : public files::PosixFileSystem {
 public:
  mutable std::vector<std::string> temporaries;
  ssize_t write_some(int fd, const char* data, std::size_t size) const override {
    std::error_code code;
    const fs::path written = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), code);
    if (!code) temporaries.push_back(written.filename().string());
    return PosixFileSystem::write_some(fd, data, size);
  }
};

// Temporaries are named by count; a name already taken (left by a process
// forked from this one, say) is passed over, and the file holding it is left
// alone.
TEST(FileReplace, ATemporaryNameAlreadyTakenIsPassedOver) {
  ScratchDir scratch;
  const fs::path target = scratch.path() / "trace.json";
  TemporaryNaming door;
  ASSERT_OK(door.replace_unsynced(target, "first"));
  ASSERT_EQ(door.temporaries.size(), 1u);
  const std::string& first = door.temporaries[0];
  const std::string prefix = ".trace.json.";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  ASSERT_EQ(first.size(), prefix.size() + 16 + 4) << first;
  const std::uint64_t count = std::stoull(first.substr(prefix.size(), 16), nullptr, 16);

  std::vector<std::string> taken;
  for (std::uint64_t next = count + 1; next <= count + 8; ++next) {
    taken.push_back(fmt::format("{}{:016x}.tmp", prefix, next));
    quarn_test::write_file(scratch.path() / taken.back(), "someone else's");
  }
  for (const char* bytes : {"second", "third"}) {
    SCOPED_TRACE(bytes);
    ASSERT_OK(door.replace_unsynced(target, bytes));
    EXPECT_EQ(read_file(target), bytes);
  }
  for (const auto& name : taken) EXPECT_EQ(read_file(scratch.path() / name), "someone else's");
  std::vector<std::string> expected = taken;
  expected.push_back("trace.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(scratch.path()), expected);
}
