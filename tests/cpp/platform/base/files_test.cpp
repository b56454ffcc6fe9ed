#include "platform/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/ordinary_user.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace files = quarn_optimizer_platform::files;
namespace fs = std::filesystem;
using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Status;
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

// Names what each sync asked for is of, by the descriptor's entry.
class SyncNaming final : public files::PosixFileSystem {
 public:
  mutable std::vector<std::string> synced;
  int sync_fd(int fd) const override {
    synced.push_back(fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)).string());
    return PosixFileSystem::sync_fd(fd);
  }
};

// Files written without their syncs are synced later all together: each
// file, then each of their directories once, every one of them even when
// one of the files cannot be opened, whose failure is returned.
TEST(FileReplace, FilesWrittenUnsyncedAreSyncedLaterWithTheirDirectoriesOnce) {
  ScratchDir scratch;
  const fs::path first_dir = fs::canonical(scratch.path());
  const fs::path second_dir = first_dir / "nested";
  fs::create_directories(second_dir);
  const fs::path a = first_dir / "a.json";
  const fs::path b = first_dir / "b.json";
  const fs::path c = second_dir / "c.json";
  const fs::path missing = first_dir / "missing.json";
  SyncNaming door;
  for (const auto& path : {a, b, c}) ASSERT_OK(door.replace_unsynced(path, "{}\n"));
  ASSERT_TRUE(door.synced.empty());
  struct Case {
    const char* name;
    std::vector<fs::path> given;
    std::vector<std::string> synced;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"all there", {a, b, c}, {a, b, c, first_dir, second_dir}, false},
      {"one missing", {a, missing, c}, {a, c, first_dir, second_dir}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    door.synced.clear();
    const Status synced = door.sync_files(c.given);
    EXPECT_EQ(synced.ok(), !c.fails);
    if (!synced.ok()) {
      EXPECT_NE(synced.error().to_string().find("missing.json"), std::string::npos);
    }
    EXPECT_EQ(door.synced, c.synced);
  }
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

// A failed append cuts back only its own bytes, whatever happened to the
// file since this writer's last append: another opening appended, or the
// file was cut short or emptied under it.
TEST(FileAppend, AFailedAppendCutsBackOnlyItsOwnBytes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, files::FaultyFileSystem&)> between;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"another opening appended",
       [](const fs::path& feed, files::FaultyFileSystem& faulty) {
         auto other = faulty.open_append(feed);
         ASSERT_TRUE(other.ok());
         ASSERT_OK((*other)->append("{\"o\":1}\n"));
       },
       "{\"a\":1}\n{\"o\":1}\n"},
      {"the file was emptied",
       [](const fs::path& feed, files::FaultyFileSystem&) { fs::resize_file(feed, 0); }, ""},
      {"the file was cut short",
       [](const fs::path& feed, files::FaultyFileSystem&) { fs::resize_file(feed, 3); },
       "{\"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path feed = scratch.path() / "events.jsonl";
    files::FaultyFileSystem faulty;
    ASSERT_OK_AND_ASSIGN(auto file, faulty.open_append(feed));
    ASSERT_OK(file->append("{\"a\":1}\n"));
    c.between(feed, faulty);
    faulty.fail_write_after(3);
    ASSERT_FALSE(file->append("{\"b\":2}\n").ok());
    EXPECT_EQ(read_file(feed), c.left);
    faulty.clear_faults();
    ASSERT_OK(file->append("{\"c\":3}\n"));
    EXPECT_EQ(read_file(feed), c.left + "{\"c\":3}\n");
  }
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

// Whether the scratch directory's file system has files without a name; the
// tests of the way they are linked skip where it has none.
bool unnamed_files_here(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions(); }

// Counts how new files get their names.
class NamingCounting final : public files::PosixFileSystem {
 public:
  mutable int links = 0;
  mutable int renames = 0;
  int link_unnamed(int fd, const char* to) const override {
    ++links;
    return PosixFileSystem::link_unnamed(fd, to);
  }
  int rename_path(const char* from, const char* to) const override {
    ++renames;
    return PosixFileSystem::rename_path(from, to);
  }
};

// A new file is the very file the replacement gives (bytes and mode), over
// awkward contents, and so is a second write over it; nothing else is left in
// the directory.
TEST(FileWriteNew, GivesTheFileTheReplacementGivesAndLeavesNoTemporary) {
  std::string patterned(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < patterned.size(); ++i) {
    patterned[i] = static_cast<char>((i * 131 + 7) % 251);
  }
  const std::string contents[] = {
      "",
      "x",
      "{\n  \"k\": 1\n}\n",
      std::string("nul\0inside\0", 11),
      "\r\n\t\xc3\xa9\xff\xfe not UTF-8",
      std::string(65536, 'a'),
      std::string(65537, 'b'),
      patterned,
  };
  ScratchDir scratch;
  NamingCounting door;
  int index = 0;
  for (const std::string& bytes : contents) {
    SCOPED_TRACE(index);
    const fs::path fresh = scratch.path() / fmt::format("sensor_{}.json", index);
    const fs::path replaced = scratch.path() / fmt::format("old_{}.json", index);
    ++index;
    ASSERT_OK(door.write_new_unsynced(fresh, bytes));
    ASSERT_OK(door.replace_unsynced(replaced, bytes));
    EXPECT_EQ(read_file(fresh), bytes);
    EXPECT_EQ(read_file(fresh), read_file(replaced));
    EXPECT_EQ(permissions_of(fresh), permissions_of(replaced));

    const std::string next = bytes + "and more";
    ASSERT_OK(door.write_new_unsynced(fresh, next));
    ASSERT_OK(door.replace_unsynced(replaced, next));
    EXPECT_EQ(read_file(fresh), next);
    EXPECT_EQ(read_file(fresh), read_file(replaced));
    EXPECT_EQ(permissions_of(fresh), permissions_of(replaced));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < index; ++i) {
    expected.push_back(fmt::format("old_{}.json", i));
    expected.push_back(fmt::format("sensor_{}.json", i));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(scratch.path()), expected);
}

// A new target is named by one link, with no temporary and no rename; one
// already there (a replacement, or what a crashed write left under the name)
// is replaced whole through a temporary.
TEST(FileWriteNew, NamesANewFileByALinkAndReplacesOneAlreadyThere) {
  ScratchDir scratch;
  if (!unnamed_files_here(scratch.path())) GTEST_SKIP() << "no files without a name here";
  NamingCounting door;
  const fs::path target = scratch.path() / "sensor_abc.json";
  ASSERT_OK(door.write_new_unsynced(target, "{\n  \"a\": 1\n}\n"));
  EXPECT_EQ(door.links, 1);
  EXPECT_EQ(door.renames, 0);

  quarn_test::write_file(target, "{\n  \"tru");
  ASSERT_OK(door.write_new_unsynced(target, "{\n  \"b\": 2\n}\n"));
  EXPECT_EQ(read_file(target), "{\n  \"b\": 2\n}\n");
  EXPECT_EQ(door.renames, 1);
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"sensor_abc.json"});
}

// Whatever step fails, no part of the new file is ever found under its name,
// an old file stays whole, and the failure names the path.
TEST(FileWriteNew, AFailedWriteOrLinkLeavesNoFileAndKeepsAnOldOne) {
  struct Case {
    const char* name;
    void (*arm)(files::FaultyFileSystem&);
    int os_code;
  };
  const Case cases[] = {
      {"write fails half-way", [](files::FaultyFileSystem& f) { f.fail_write_after(4, ENOSPC); },
       ENOSPC},
      {"nothing written", [](files::FaultyFileSystem& f) { f.fail_write_after(0, EIO); }, EIO},
      {"naming fails", [](files::FaultyFileSystem& f) { f.fail_rename(EIO); }, EIO},
  };
  for (const Case& c : cases) {
    for (const bool old_file : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, old file: {}", c.name, old_file));
      ScratchDir scratch;
      const fs::path target = scratch.path() / "sensor_1.json";
      files::FaultyFileSystem faulty;
      if (old_file) ASSERT_OK(faulty.write_new_unsynced(target, "old\n"));
      c.arm(faulty);
      const auto failed = faulty.write_new_unsynced(target, "new and longer\n");
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
      EXPECT_NE(failed.error().to_string().find(target.string()), std::string::npos)
          << failed.error().to_string();
      EXPECT_NE(failed.error().to_string().find(std::strerror(c.os_code)), std::string::npos)
          << failed.error().to_string();
      if (old_file) {
        EXPECT_EQ(read_file(target), "old\n");
        EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"sensor_1.json"});
      } else {
        EXPECT_TRUE(names_in(scratch.path()).empty());
      }
      faulty.clear_faults();
      ASSERT_OK(faulty.write_new_unsynced(target, "after\n"));
      EXPECT_EQ(read_file(target), "after\n");
    }
  }
}

// Linking refused (no privilege, no /proc): the file is written through a
// temporary instead, and later files do not try the link again.
class LinkRefusing final : public files::PosixFileSystem {
 public:
  mutable int links = 0;
  int link_unnamed(int, const char*) const override {
    ++links;
    return EPERM;
  }
};

TEST(FileWriteNew, RefusedLinkingFallsBackToATemporaryOnce) {
  ScratchDir scratch;
  LinkRefusing door;
  for (const char* name : {"a.json", "b.json", "c.json"}) {
    SCOPED_TRACE(name);
    ASSERT_OK(door.write_new_unsynced(scratch.path() / name, name));
    EXPECT_EQ(read_file(scratch.path() / name), name);
  }
  EXPECT_LE(door.links, 1);
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"a.json", "b.json", "c.json"}));
}

// The store makes a missing directory when told the write found none.
TEST(FileWriteNew, RefusesADirectoryPathAndNamesAMissingDirectory) {
  ScratchDir scratch;
  const auto& door = files::real_file_system();
  EXPECT_FALSE(door.write_new_unsynced(scratch.path() / "dir/", "x").ok());
  const auto missing = door.write_new_unsynced(scratch.path() / "absent" / "f.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("absent/f.json"), std::string::npos);
  const auto* io = missing.error().get_if<quarn_optimizer_platform::error::IoKind>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->source.os_code, ENOENT);
  EXPECT_TRUE(names_in(scratch.path()).empty());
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

namespace beneath {

// A workspace shared with a peer, and a directory outside it that the peer
// points its links at.
struct SharedTree {
  ScratchDir scratch;
  fs::path root = scratch.path() / "workspace";
  fs::path outside = scratch.path() / "outside";
  SharedTree() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
};

TEST(FileBeneath, WritesNeverFollowALinkPlantedBelowTheRoot) {
  struct Case {
    const char* name;
    void (*plant)(const SharedTree&);
    const char* relative;
  };
  const Case kCases[] = {
      {"a directory on the way is a link",
       [](const SharedTree& t) { fs::create_directory_symlink(t.outside, t.root / "state"); },
       "state/pack.json"},
      {"a deeper directory is a link",
       [](const SharedTree& t) {
         fs::create_directories(t.root / "a");
         fs::create_directory_symlink(t.outside, t.root / "a" / "b");
       },
       "a/b/c/pack.json"},
      {"the file itself is a link",
       [](const SharedTree& t) {
         fs::create_directories(t.root / "state");
         std::ofstream(t.outside / "pack.json") << "outside";
         fs::create_symlink(t.outside / "pack.json", t.root / "state" / "pack.json");
       },
       "state/pack.json"},
      {"a dangling link to a new outside file",
       [](const SharedTree& t) {
         fs::create_directories(t.root / "state");
         fs::create_symlink(t.outside / "new.json", t.root / "state" / "pack.json");
       },
       "state/pack.json"},
  };
  struct Writer {
    const char* name;
    Status (*write)(const fs::path& root, const fs::path& relative);
  };
  const Writer kWriters[] = {
      {"replace",
       [](const fs::path& root, const fs::path& relative) {
         return files::real_file_system().replace_beneath(root, relative, "inside");
       }},
      {"append",
       [](const fs::path& root, const fs::path& relative) -> Status {
         QUARN_TRY(auto file, files::real_file_system().open_append_beneath(root, relative));
         return file->append("inside");
       }},
      {"private replace",
       [](const fs::path& root, const fs::path& relative) {
         return files::real_file_system().replace_private_beneath(root, relative, "inside");
       }},
  };
  for (const Writer& writer : kWriters) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.name);
      SharedTree tree;
      c.plant(tree);
      const std::vector<std::string> outside_before = names_in(tree.outside);
      ASSERT_OK(writer.write(tree.root, c.relative));
      EXPECT_EQ(read_file(tree.root / c.relative), "inside");
      EXPECT_EQ(names_in(tree.outside), outside_before);
      if (fs::exists(tree.outside / "pack.json")) {
        EXPECT_EQ(read_file(tree.outside / "pack.json"), "outside");
      }
      ASSERT_OK(files::real_file_system().create_directories_beneath(tree.root, "state/deeper"));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree.root / "state")));
      EXPECT_EQ(names_in(tree.outside), outside_before);
    }
  }
}

TEST(FileBeneath, AnAppendRefusesAPipeAndASecondNameOfAFileOutside) {
  SharedTree tree;
  ASSERT_EQ(::mkfifo((tree.root / "pipe.jsonl").c_str(), 0600), 0);
  std::ofstream(tree.outside / "log.jsonl") << "outside";
  fs::create_hard_link(tree.outside / "log.jsonl", tree.root / "log.jsonl");
  for (const char* relative : {"pipe.jsonl", "log.jsonl"}) {
    SCOPED_TRACE(relative);
    auto opened = files::real_file_system().open_append_beneath(tree.root, relative);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().to_string().find(relative), std::string::npos);
  }
  EXPECT_EQ(read_file(tree.outside / "log.jsonl"), "outside");
}

TEST(FileBeneath, RefusesAFileInTheWayAndAPathThatClimbsOut) {
  SharedTree tree;
  std::ofstream(tree.root / "state") << "a file";
  auto written = files::real_file_system().replace_beneath(tree.root, "state/pack.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().to_string().find("state/pack.json"), std::string::npos);
  for (const char* relative : {"../outside/x", "/etc/x", ""}) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(files::real_file_system().replace_beneath(tree.root, relative, "x").ok());
  }
  EXPECT_TRUE(names_in(tree.outside).empty());
}

TEST(FileBeneath, AFailedRenameLeavesNoTemporary) {
  SharedTree tree;
  files::FaultyFileSystem faulty;
  faulty.fail_rename(EIO);
  EXPECT_FALSE(faulty.replace_beneath(tree.root, "state/pack.json", "x").ok());
  EXPECT_TRUE(names_in(tree.root / "state").empty());
}

// The OS code of an IO error, or 0 for a refusal of our own (and any other
// error).
int os_code_of(const quarn_optimizer_platform::OptimizerError& error) {
  const auto* io = error.get_if<quarn_optimizer_platform::error::IoKind>();
  return io != nullptr ? io->source.os_code : 0;
}

TEST(FileBeneath, ReadsOnlyABoundedRegularFileReachedWithoutLinks) {
  constexpr std::uint64_t kLimit = 1024;
  struct Case {
    const char* name;
    void (*plant)(const SharedTree&);
    const char* relative;
    // The cause: the OS code of the refused step, or (when 0) the text of
    // the refusal; both 0 and empty: the read succeeds with "manifest".
    int os_code;
    const char* refusal;
  };
  const Case kCases[] = {
      {"a regular file", [](const SharedTree& t) { std::ofstream(t.root / "m.json") << "manifest"; },
       "m.json", 0, ""},
      {"a link to a device",
       [](const SharedTree& t) { fs::create_symlink("/dev/zero", t.root / "m.json"); }, "m.json",
       ELOOP, ""},
      {"a link to a regular file",
       [](const SharedTree& t) {
         std::ofstream(t.outside / "m.json") << "manifest";
         fs::create_symlink(t.outside / "m.json", t.root / "m.json");
       },
       "m.json", ELOOP, ""},
      {"a hard link to a file outside",
       [](const SharedTree& t) {
         std::ofstream(t.outside / "m.json") << "manifest";
         fs::create_hard_link(t.outside / "m.json", t.root / "m.json");
       },
       "m.json", 0, "a file with more than one name"},
      {"a named pipe",
       [](const SharedTree& t) { ASSERT_EQ(::mkfifo((t.root / "m.json").c_str(), 0600), 0); },
       "m.json", 0, "not a regular file"},
      {"a sparse file past the limit",
       [](const SharedTree& t) {
         std::ofstream(t.root / "m.json") << "x";
         fs::resize_file(t.root / "m.json", 200ull << 20);
       },
       "m.json", 0, "longer than the limit of 1024 bytes"},
      {"a directory on the way is a link",
       [](const SharedTree& t) {
         fs::create_directories(t.outside / "proposal");
         std::ofstream(t.outside / "proposal" / "m.json") << "manifest";
         fs::create_directory_symlink(t.outside, t.root / "linked");
       },
       // A step opened as a directory without following a link finds none.
       "linked/proposal/m.json", ENOTDIR, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedTree tree;
    c.plant(tree);
    auto read = files::real_file_system().read_beneath(tree.root, c.relative, kLimit);
    if (c.os_code == 0 && *c.refusal == '\0') {
      ASSERT_OK(read);
      EXPECT_EQ(*read, "manifest");
      continue;
    }
    ASSERT_FALSE(read.ok());
    const std::string shown = read.error().to_string();
    EXPECT_NE(shown.find(c.relative), std::string::npos) << shown;
    EXPECT_EQ(os_code_of(read.error()), c.os_code) << shown;
    if (*c.refusal != '\0') {
      EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
    }
  }
  SharedTree tree;
  auto missing = files::real_file_system().read_beneath(tree.root, "m.json", kLimit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(os_code_of(missing.error()), ENOENT);
}

// Runs `remove` as an ordinary user (`quarn_test::as_ordinary_user`). The
// error text, empty on success.
std::string removed_as_ordinary_user(const fs::path& tree, const std::function<Status()>& remove) {
  return quarn_test::as_ordinary_user(tree, [&remove] {
    Status status = remove();
    return status.ok() ? std::string() : status.error().to_string();
  });
}

TEST(FileBeneath, RemovesATreeThePeerLeftReadOnlyWithoutFollowingItsLinks) {
  SharedTree tree;
  const fs::path cache = tree.root / "cache";
  fs::create_directories(cache / "module" / "deeper");
  std::ofstream(cache / "module" / "deeper" / "a.go") << "package a";
  std::ofstream(cache / "module" / "b.go") << "package b";
  std::ofstream(tree.outside / "keep.txt") << "outside";
  fs::create_directories(tree.outside / "dir");
  fs::create_directory_symlink(tree.outside / "dir", cache / "module" / "linked_dir");
  fs::create_symlink(tree.outside / "keep.txt", cache / "module" / "linked_file");
  // `chmod -R a-w`, and one directory that cannot even be listed.
  for (const fs::path& directory : {cache / "module" / "deeper", cache / "module", cache}) {
    ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);
  }
  ASSERT_EQ(::chmod((cache / "module" / "deeper").c_str(), 0), 0);
  const auto outside_mode = fs::status(tree.outside / "dir").permissions();

  const std::string removed = removed_as_ordinary_user(tree.scratch.path(), [&tree] {
    return files::real_file_system().remove_tree(tree.root);
  });
  EXPECT_EQ(removed, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root)));
  EXPECT_EQ(read_file(tree.outside / "keep.txt"), "outside");
  EXPECT_TRUE(fs::is_directory(tree.outside / "dir"));
  EXPECT_EQ(fs::status(tree.outside / "dir").permissions(), outside_mode);
  // Nothing there, or a link: removed as before, the link's target kept.
  ASSERT_OK(files::real_file_system().remove_tree(tree.root));
  fs::create_directory_symlink(tree.outside, tree.root);
  ASSERT_OK(files::real_file_system().remove_tree(tree.root));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.root)));
  EXPECT_EQ(read_file(tree.outside / "keep.txt"), "outside");
}

// An agent's `chmod a-w state` after writing into it: what it left is
// removed all the same, file or tree, and the host still writes its own
// files there and makes directories in it, as an ordinary user too.
TEST(FileBeneath, ADirectoryThePeerMadeReadOnlyIsRemovedFromAndWrittenIn) {
  SharedTree tree;
  const fs::path state = tree.root / "state";
  fs::create_directories(state / "cache");
  std::ofstream(state / "agent_note.txt") << "the key";
  std::ofstream(state / "cache" / "entry") << "cached";
  std::ofstream(state / "program.json") << "{}";
  const files::FileSystem& door = files::real_file_system();
  const std::function<Status()> kSteps[] = {
      [&] { return door.remove_tree(state / "agent_note.txt"); },
      [&] { return door.remove_tree(state / "cache"); },
      [&] { return door.replace_beneath(tree.root, "state/workspace_pack_manifest.json", "{}"); },
      [&] { return door.create_directories_beneath(tree.root, "state/made/below"); },
  };
  const std::string done = quarn_test::as_ordinary_user(tree.scratch.path(), [&] {
    // Each step meets the directory read-only again.
    for (const auto& step : kSteps) {
      if (::chmod(state.c_str(), 0555) != 0) return std::string("chmod failed");
      const Status status = step();
      if (!status.ok()) return status.error().to_string();
    }
    return std::string();
  });
  EXPECT_EQ(done, "");
  EXPECT_FALSE(fs::exists(state / "agent_note.txt"));
  EXPECT_FALSE(fs::exists(state / "cache"));
  EXPECT_EQ(read_file(state / "program.json"), "{}");
  EXPECT_EQ(read_file(state / "workspace_pack_manifest.json"), "{}");
  EXPECT_TRUE(fs::is_directory(state / "made" / "below"));
}

}  // namespace beneath

namespace beneath {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Credentials are the owner's alone whatever the umask lets through, and a
// failed rename keeps the old file and leaves no temporary.
TEST(FileBeneath, APrivateReplacementIsTheOwnersAloneAndSurvivesAFailedRename) {
  SharedTree tree;
  const mode_t umask_before = ::umask(0);
  const Status written =
      files::real_file_system().replace_private_beneath(tree.root, "home/auth.json", "first");
  ::umask(umask_before);
  ASSERT_OK(written);
  EXPECT_EQ(mode_of(tree.root / "home" / "auth.json"), 0600u);
  ASSERT_EQ(::chmod((tree.root / "home" / "auth.json").c_str(), 0644), 0);
  ASSERT_OK(files::real_file_system().replace_private_beneath(tree.root, "home/auth.json", "second"));
  EXPECT_EQ(read_file(tree.root / "home" / "auth.json"), "second");
  EXPECT_EQ(mode_of(tree.root / "home" / "auth.json"), 0600u);

  files::FaultyFileSystem faulty;
  faulty.fail_rename(EIO);
  const Status failed = faulty.replace_private_beneath(tree.root, "home/auth.json", "third");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find("auth.json"), std::string::npos);
  EXPECT_EQ(read_file(tree.root / "home" / "auth.json"), "second");
  EXPECT_EQ(names_in(tree.root / "home"), std::vector<std::string>{"auth.json"});
}

// A copy takes the bytes and the permission bits (never setuid, setgid or
// sticky), puts a file in place of a link at the target without writing
// through it, and a failed write keeps the old target.
TEST(FileCopy, CopiesBytesAndModeAndNeverWritesThroughALink) {
  SharedTree tree;
  const fs::path source = tree.outside / "tool.sh";
  quarn_test::write_file(source, "#!/bin/sh\nexit 0\n");
  quarn_test::write_file(tree.outside / "kept.txt", "outside");
  const fs::path target = tree.root / "tool.sh";
  fs::create_symlink(tree.outside / "kept.txt", target);

  ASSERT_OK(files::real_file_system().copy_file(source, target, 04755));
  EXPECT_EQ(read_file(target), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(read_file(tree.outside / "kept.txt"), "outside");

  files::FaultyFileSystem faulty;
  faulty.fail_write_after(3);
  quarn_test::write_file(source, "a longer script");
  const Status failed = faulty.copy_file(source, target, 0644);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find(target.string()), std::string::npos);
  EXPECT_EQ(read_file(target), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(names_in(tree.root), std::vector<std::string>{"tool.sh"});

  const Status missing = files::real_file_system().copy_file(tree.outside / "none", target, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("none"), std::string::npos);
}

TEST(FileRemove, RemovesAFileOrALinkItselfAndRefusesADirectory) {
  SharedTree tree;
  quarn_test::write_file(tree.root / "file.json", "x");
  quarn_test::write_file(tree.outside / "kept.txt", "outside");
  fs::create_symlink(tree.outside / "kept.txt", tree.root / "link");
  fs::create_directories(tree.root / "empty_dir");
  const auto& door = files::real_file_system();
  ASSERT_OK(door.remove_file(tree.root / "file.json"));
  ASSERT_OK(door.remove_file(tree.root / "link"));
  ASSERT_OK(door.remove_file(tree.root / "missing"));
  ASSERT_OK(door.remove_file(tree.root / "missing_dir" / "file"));
  EXPECT_EQ(read_file(tree.outside / "kept.txt"), "outside");
  const Status refused = door.remove_file(tree.root / "empty_dir");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Io);
  EXPECT_EQ(names_in(tree.root), std::vector<std::string>{"empty_dir"});
}

}  // namespace beneath

namespace listed {

using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;

// An entry whose lines list the words they hold; a line "bad" cannot be
// read. `reads` counts the lines read.
files::ListedEntry entry_of(const std::string& key, int* reads = nullptr) {
  files::ListedEntry entry;
  entry.key = key;
  entry.line = key + "\n";
  entry.keys_of = [reads](std::string_view line) -> Result<std::vector<std::string>> {
    if (reads != nullptr) ++*reads;
    if (line == "bad") return OptimizerError::invariant("an unreadable line");
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      if (end > start) words.emplace_back(line.substr(start, end - start));
      start = end + 1;
    }
    return words;
  };
  return entry;
}

TEST(FileListedAppend, AddsTheLineUnlessALineListsTheKey) {
  struct Case {
    const char* name;
    std::string existing;
    const char* key;
    std::string after;
  };
  const Case kCases[] = {
      {"an empty file", "", "a", "a\n"},
      {"listed on a line of its own", "a\nb\n", "b", "a\nb\n"},
      {"listed among others", "a b c\n", "b", "a b c\n"},
      {"not listed", "a\n", "b", "a\nb\n"},
      {"listed on a last line without its line end", "a\nb", "b", "a\nb"},
      // What an interrupted append leaves: a whole entry that lost its line
      // end is kept and ended; a piece that does not read is cut back.
      {"a whole last line is ended first", "a\nc", "b", "a\nc\nb\n"},
      {"a torn last line is cut back", "a\nbad", "b", "a\nb\n"},
      {"a torn only line is cut back", "bad", "b", "b\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path path = scratch.path() / "index.jsonl";
    quarn_test::write_file(path, c.existing);
    ASSERT_OK(files::real_file_system().append_line_unless_listed(path, entry_of(c.key)));
    EXPECT_EQ(read_file(path), c.after);
  }

  ScratchDir scratch;
  const fs::path made = scratch.path() / "nested" / "home" / "index.jsonl";
  ASSERT_OK(files::real_file_system().append_line_unless_listed(made, entry_of("a")));
  EXPECT_EQ(read_file(made), "a\n");
  // A whole line that does not read is refused, by file and line, and the
  // file left as it was.
  const fs::path damaged = scratch.path() / "damaged.jsonl";
  quarn_test::write_file(damaged, "a\n\nbad\nc");
  const Status refused =
      files::real_file_system().append_line_unless_listed(damaged, entry_of("b"));
  EXPECT_EQ(quarn_test::outcome(refused),
            damaged.string() + " line 3: optimizer invariant violated: an unreadable line");
  EXPECT_EQ(read_file(damaged), "a\n\nbad\nc");
}

// Lines of `width` bytes, each listing its key, so that the file is longer
// than any fixed tail a reader might compare.
files::ListedEntry wide_entry(const std::string& key, bool known_without_lock) {
  files::ListedEntry entry = entry_of(key);
  entry.line = key + " " + std::string(40, '.') + "\n";
  entry.known_without_lock = known_without_lock;
  return entry;
}

std::size_t lines_listing(const std::string& text, const std::string& key) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    count += text.compare(start, key.size() + 1, key + " ") == 0 ? 1 : 0;
    start = end + 1;
  }
  return count;
}

// A file this process has read, then rewritten behind its back at the same
// length: what was read proves nothing about it any more, so every key ends
// up listed exactly once.
TEST(FileListedAppend, AFileRewrittenAtTheSameLengthIsReadAgain) {
  constexpr int kKeys = 10;
  const auto key = [](int i) { return fmt::format("k{}", i); };
  // Each rewrite puts "q{i}" where "k{i}" was, leaving the length as it was.
  const auto rewritten = [&](std::string text, int i) {
    const std::size_t at = text.find(key(i) + " ");
    text[at] = 'q';
    return text;
  };
  struct Case {
    const char* name;
    int replaced;
    // Removes the file and makes it anew rather than writing in place.
    bool remade;
  };
  // Lines are 44 bytes: the first five lie before the file's last 256 bytes.
  const Case kCases[] = {
      {"in place, before the last 256 bytes", 1, false},
      {"in place, within the last 256 bytes", 8, false},
      {"removed and made anew", 3, true},
  };
  // Change times as a kernel with fine-grained timestamps stamps them, as one
  // that moves them once per 4 ms tick does, and as a file system keeping
  // whole seconds does: a rewrite in the same tick as the last append must be
  // seen all the same.
  struct Door {
    const char* name;
    std::int64_t change_time_step;
  };
  const Door kDoors[] = {{"fine", 0}, {"4 ms ticks", 4'000'000}, {"whole seconds", 1'000'000'000}};
  for (const Door& d : kDoors) {
  files::FaultyFileSystem door;
  door.coarsen_change_times(d.change_time_step);
  for (const Case& c : kCases) {
    for (const bool known_without_lock : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}, known without the lock: {}", d.name, c.name,
                               known_without_lock));
      ScratchDir scratch;
      const fs::path path = scratch.path() / "run_registry.jsonl";
      for (int i = 0; i < kKeys; ++i) {
        ASSERT_OK(door.append_line_unless_listed(path, wide_entry(key(i), false)));
      }
      // Read back to the end, so that this process knows every line.
      ASSERT_OK(door.append_line_unless_listed(path, wide_entry(key(0), false)));
      const std::string before = read_file(path);
      ASSERT_EQ(before.size(), 44u * kKeys);
      const std::string after = rewritten(before, c.replaced);
      if (c.remade) {
        fs::remove(path);
        quarn_test::write_file(path, after);
      } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        ::close(fd);
      }
      for (int i = 0; i < kKeys; ++i) {
        ASSERT_OK(door.append_line_unless_listed(path, wide_entry(key(i), known_without_lock)));
      }
      const std::string text = read_file(path);
      for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(lines_listing(text, key(i)), 1u) << key(i) << " in\n" << text;
      }
      EXPECT_EQ(lines_listing(text, "q" + std::to_string(c.replaced)), 1u);
    }
  }
  }
}

// A line read once is not read again while the file is the one read and
// its last change lies further back than a change time's coarsest step (the
// door's clock runs a minute ahead, as if every write were that old); a file
// made anew in its place is read whole.
TEST(FileListedAppend, ReadsOnlyTheLinesAddedSinceItLastRead) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "run_registry.jsonl";
  files::FaultyFileSystem door;
  door.shift_wall_clock(60'000'000'000);
  for (const char* key : {"a", "b", "c"}) ASSERT_OK(door.append_line_unless_listed(path, entry_of(key)));
  // The line this process wrote last is read back once, as another's.
  int reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("a", &reads)));
  EXPECT_EQ(reads, 1);
  reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("d", &reads)));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(read_file(path), "a\nb\nc\nd\n");
  // Known without the lock: nothing is read.
  files::ListedEntry known = entry_of("b", &reads);
  known.known_without_lock = true;
  ASSERT_OK(door.append_line_unless_listed(path, known));
  EXPECT_EQ(reads, 0);

  fs::remove(path);
  quarn_test::write_file(path, "b\n");
  reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("a", &reads)));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(read_file(path), "b\na\n");
}

// A mark taken within a change time's step of the file's last write proves
// nothing (a write in the same tick would leave the change time as it was),
// so the next append reads the file whole; once the write lies further
// back, only what is new is read.
TEST(FileListedAppend, AFileChangedWithinAStepOfItsMarkIsReadWhole) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "run_registry.jsonl";
  files::FaultyFileSystem door;
  for (const char* key : {"a", "b", "c"}) ASSERT_OK(door.append_line_unless_listed(path, entry_of(key)));
  int reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("d", &reads)));
  EXPECT_EQ(reads, 3);
  door.shift_wall_clock(60'000'000'000);
  // Read from the start once more (up to "b"), since "d" was written within
  // the step; from then on the mark holds and only the line past it is read.
  reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("b", &reads)));
  EXPECT_EQ(reads, 2);
  reads = 0;
  ASSERT_OK(door.append_line_unless_listed(path, entry_of("c", &reads)));
  EXPECT_EQ(reads, 1);
}

TEST(FileListedAppend, AFailedWriteIsCutBackAndTheNextAppendLandsWhole) {
  ScratchDir scratch;
  const fs::path path = scratch.path() / "index.jsonl";
  files::FaultyFileSystem faulty;
  ASSERT_OK(faulty.append_line_unless_listed(path, entry_of("first")));
  faulty.fail_write_after(3);
  files::ListedEntry synced = entry_of("second");
  synced.sync = true;
  const Status failed = faulty.append_line_unless_listed(path, synced);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().to_string().find(path.string()), std::string::npos);
  EXPECT_EQ(read_file(path), "first\n");
  faulty.clear_faults();
  ASSERT_OK(faulty.append_line_unless_listed(path, synced));
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

}  // namespace listed
