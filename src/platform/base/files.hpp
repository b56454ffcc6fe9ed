#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace quarn_optimizer_platform::files {

// One open descriptor, closed when the holder goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and returns the close's errno (0 on success), so that a
  // failing close after a write can be reported.
  int close();

 private:
  int fd_ = -1;
};

// A path as UTF-8 text, as error messages name it; bytes that are not valid
// UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

enum class EntryType { Missing, Directory, RegularFile, Symlink, Other };

struct Entry {
  EntryType type = EntryType::Missing;
  std::uint64_t size = 0;
};

// Which file a path names and how long it is: a reader that keeps its place
// in an append-only file knows by it whether the file is still the one it
// read (a file put in its place has another identity).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool same_file(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Where a reader of a file that is only ever appended to stopped: the file
// (device and inode), the offset just past the whole lines it has read, and
// the file's size and change time when it last looked. Every write to a
// file moves its change time, which nobody can set back, so while both are
// as seen the file holds what was read, to the byte (a line rewritten in
// place, or a file made anew at a reused inode, moves it); once either has
// moved, the mark proves nothing and the file is read again.
//
// A kernel stamps change times from a clock that moves once per tick (up to
// 10 ms), and some file systems keep whole seconds only, so a write in the
// same tick as the one the mark saw leaves the change time as it was. A mark
// is therefore trusted only once it is settled: the change time it saw lay
// further back, when the mark was taken, than the coarsest such step, so any
// later write stamps a later time.
struct ReadMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool settled = false;
};

// One append-only file. `append` either puts the whole text at the end of the
// file or leaves the file as it was: a failed write is cut back, so a torn
// line never reaches a reader or a resumed run.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Status append(std::string_view text) = 0;
  // Data-only sync.
  virtual Status sync_data() = 0;
};

// An exclusive advisory lock (flock) on one open file, held until this goes
// away or the process ends (a crashed holder never keeps it).
class FileLock {
 public:
  virtual ~FileLock() = default;
  // True while `path` still names the file this lock holds. A lock file that
  // was renamed or removed excludes nobody any more: the next locker creates
  // a new file under the name and locks that.
  virtual bool still_at(const std::filesystem::path& path) const = 0;
};

// One entry of a file that lists one entry per line and is only ever
// appended to (a registry of runs, an index of them).
struct ListedEntry {
  // What a line lists when it holds this entry.
  std::string key;
  // The entry's line, with its "\n".
  std::string line;
  // The keys one line of the file lists, given without its "\n". An error
  // for a whole line refuses the append, naming the file and the line, and
  // leaves the file as it was. A last line without its "\n" is what an
  // interrupted append leaves: when it reads, it is a whole entry and gets
  // its "\n" before the entry's line; when it does not, it is a torn piece
  // and is cut back before the entry's line is written.
  std::function<Result<std::vector<std::string>>(std::string_view line)> keys_of;
  // The file's data is synced once the line is in.
  bool sync = false;
  // An entry this process has read in the file is taken as there, while the
  // file is unchanged since this process last read or wrote it (its read
  // mark holds), without taking the file's lock: for a file appended to at
  // every step of a run.
  bool known_without_lock = false;
};

// Every file read, replacement, append and walk of the system. Failures are
// IO errors naming the path they concern.
class FileSystem {
 public:
  using EntryType = files::EntryType;
  using Entry = files::Entry;

  virtual ~FileSystem() = default;

  // The whole file.
  virtual Result<std::string> read(const std::filesystem::path& path) const = 0;
  // The file in pieces of at most 64 KiB, for files too large to hold.
  virtual Status read_chunks(const std::filesystem::path& path,
                             const std::function<void(std::string_view)>& chunk) const = 0;
  // As `read_chunks`, from byte `offset` on (nothing when the file is no
  // longer than that), until `chunk` answers false.
  virtual Status read_chunks_from(const std::filesystem::path& path, std::uint64_t offset,
                                  const std::function<bool(std::string_view)>& chunk) const;

  // Replaces `path` with exactly `bytes`: the bytes go to a temporary file in
  // the same directory, are synced and renamed over the target, so a reader or
  // a crash sees the old file or the whole new one. The directory must exist.
  virtual Status replace(const std::filesystem::path& path, std::string_view bytes) const = 0;
  // As `replace`, without syncing the file or its directory: a reader or a
  // crash of the process still sees the old file or the whole new one, but a
  // power cut may lose the new file. For files written at every step that
  // the run can do without.
  virtual Status replace_unsynced(const std::filesystem::path& path,
                                  std::string_view bytes) const {
    return replace(path, bytes);
  }
  // As `replace_unsynced`, for a target that is most likely not there yet
  // (one file per rollout): the bytes go to a file without a name that gets
  // the target's name only once it is whole, so neither a reader nor a crash
  // of the process ever finds part of it, and no temporary is left behind.
  // A target already there is replaced as `replace_unsynced` does.
  virtual Status write_new_unsynced(const std::filesystem::path& path,
                                    std::string_view bytes) const {
    return replace_unsynced(path, bytes);
  }

  // Opens for appending, creating a missing file; appends hold an exclusive
  // lock so two writers of one file never interleave their bytes.
  virtual Result<std::unique_ptr<AppendFile>> open_append(
      const std::filesystem::path& path) const = 0;

  // Appends `entry.line` to `path` unless a line of the file already lists
  // `entry.key`; the file and its directories are made when missing. The
  // read and the write happen under one exclusive lock on the file, so the
  // appends of threads and processes never duplicate or interleave lines,
  // and a failed write is cut back. What this process has read of the file
  // is kept by path: while the file is unchanged since this process last
  // read or wrote it (see ReadMark), only the lines past the mark are read;
  // a file changed otherwise (another process's line among the changes) is
  // read again from its start.
  virtual Status append_line_unless_listed(const std::filesystem::path& path,
                                           const ListedEntry& entry) const = 0;

  // Copies the file `source` (a link followed) to `target` with the
  // permission bits `mode`, of which only the read, write and execute bits
  // are kept. The bytes go to a temporary beside the target that is renamed
  // over it, so a link at the target is replaced, never written through.
  // Not synced: for scratch copies.
  virtual Status copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::uint32_t mode) const = 0;
  // Removes the file or link at `path` (a link itself, never its target); a
  // directory is refused. Nothing to do when nothing is there.
  virtual Status remove_file(const std::filesystem::path& path) const = 0;

  virtual Status create_directories(const std::filesystem::path& directory) const = 0;
  virtual bool exists(const std::filesystem::path& path) const = 0;

  // Opens `path` (created when missing, never truncated, a symbolic link
  // refused) and locks it exclusively without waiting; none when another
  // open file holds the lock.
  virtual Result<std::optional<std::unique_ptr<FileLock>>> try_lock_exclusive(
      const std::filesystem::path& path) const = 0;
  // `path` made absolute, with the symbolic links of the part that exists
  // resolved and "." and ".." removed: two spellings of one file give one
  // path. A part that cannot be resolved is kept as written.
  virtual std::filesystem::path resolved(const std::filesystem::path& path) const = 0;

  // The size in bytes (following links), std::nullopt when nothing is there.
  virtual Result<std::optional<std::uint64_t>> size(const std::filesystem::path& path) const = 0;

  // Starts writing the file's changed bytes to disk without waiting for them,
  // so that a later sync of the file finds little left to do. Nothing to do
  // when nothing is there; a file system without the call does nothing.
  virtual Status start_writeback(const std::filesystem::path& path) const {
    (void)path;
    return ok_status();
  }
  // Syncs the files at `paths` written by `replace_unsynced` or
  // `write_new_unsynced`, then each of their directories once, as `replace`
  // syncs the file it wrote: for a writer that waits for their durability at
  // a later point of its own, not at each write. Every file is synced even
  // after one failed; the first failure is returned. A file system without
  // syncs has nothing to do.
  virtual Status sync_files(const std::vector<std::filesystem::path>& paths) const {
    (void)paths;
    return ok_status();
  }

  // ---- Beneath a directory a peer writes in ----
  // A peer that may write below `root` (the coding agent in its workspace)
  // may plant a symbolic link where the system expects a directory or a file
  // of its own. These calls never follow a link below `root`: each step is
  // opened relative to the directory before it, without following a link.
  // `root` itself is the caller's and is trusted. `relative`: no empty or
  // ".." names; failures are IO errors naming `root / relative`. A directory
  // made unwritable by the peer is given its owner's write right back.

  // Makes every directory of `relative` below `root` (and `root` when it is
  // missing). A link found in the way is removed, never its target, and a
  // directory made in its place; any other file in the way is refused.
  virtual Status create_directories_beneath(const std::filesystem::path& root,
                                            const std::filesystem::path& relative) const = 0;
  // As `replace`, for the file `relative` below `root`, whose directories
  // are made as `create_directories_beneath` makes them. A link at the
  // file's own name is replaced by the file, not written through.
  virtual Status replace_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative,
                                 std::string_view bytes) const = 0;
  // As `replace_beneath`, for a file that only its owner may read or write,
  // from its creation on (credentials).
  virtual Status replace_private_beneath(const std::filesystem::path& root,
                                         const std::filesystem::path& relative,
                                         std::string_view bytes) const = 0;
  // As `open_append`, for the file `relative` below `root`, whose
  // directories are made as `create_directories_beneath` makes them. A link
  // at the file's own name is removed, never its target, and a new file made
  // in its place; anything else there that is not a regular file is refused.
  virtual Result<std::unique_ptr<AppendFile>> open_append_beneath(
      const std::filesystem::path& root, const std::filesystem::path& relative) const = 0;
  // The whole file `relative` below `root`, reached without following any
  // link, when it is a regular file with one name of at most `limit` bytes;
  // else an error saying why (the limit named when the file is longer). A
  // missing file fails with ENOENT.
  virtual Result<std::string> read_beneath(const std::filesystem::path& root,
                                           const std::filesystem::path& relative,
                                           std::uint64_t limit) const = 0;
  // Removes `path` and, when it is a directory, everything below it; a link
  // is removed itself, never followed. A directory below it that its owner
  // may not write or list (a peer's read-only cache), or the one holding it,
  // is given back its owner's rights through its own descriptor first.
  // Nothing to do when nothing is there.
  virtual Status remove_tree(const std::filesystem::path& path) const = 0;

  // ---- Walking ----
  // Follows symbolic links. Any failure means "nothing to examine".
  virtual std::optional<Entry> status(const std::filesystem::path& path) const = 0;
  // Follows symbolic links; std::nullopt when nothing is there. A door that
  // cannot tell files apart gives every file the identity 0.
  virtual std::optional<FileStamp> stamp(const std::filesystem::path& path) const;
  // Does not follow symbolic links; an entry that no longer exists is Missing.
  virtual Result<Entry> entry_status(const std::filesystem::path& path) const = 0;
  // The entries' full paths; absent when the directory does not exist.
  virtual Result<std::optional<std::vector<std::filesystem::path>>> list(
      const std::filesystem::path& directory) const = 0;
};

// The real file system. Not final: a test fakes a few calls by deriving from
// it, and `FaultyFileSystem` fails the two system calls a crash-safe writer
// must survive.
class PosixFileSystem : public FileSystem {
 public:
  Result<std::string> read(const std::filesystem::path& path) const override;
  Status read_chunks(const std::filesystem::path& path,
                     const std::function<void(std::string_view)>& chunk) const override;
  Status read_chunks_from(const std::filesystem::path& path, std::uint64_t offset,
                          const std::function<bool(std::string_view)>& chunk) const override;
  Status replace(const std::filesystem::path& path, std::string_view bytes) const override;
  Status replace_unsynced(const std::filesystem::path& path,
                          std::string_view bytes) const override;
  Status write_new_unsynced(const std::filesystem::path& path,
                            std::string_view bytes) const override;
  Result<std::unique_ptr<AppendFile>> open_append(const std::filesystem::path& path) const override;
  Status append_line_unless_listed(const std::filesystem::path& path,
                                   const ListedEntry& entry) const override;
  Status copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                   std::uint32_t mode) const override;
  Status remove_file(const std::filesystem::path& path) const override;
  Status create_directories(const std::filesystem::path& directory) const override;
  bool exists(const std::filesystem::path& path) const override;
  Result<std::optional<std::unique_ptr<FileLock>>> try_lock_exclusive(
      const std::filesystem::path& path) const override;
  std::filesystem::path resolved(const std::filesystem::path& path) const override;
  Result<std::optional<std::uint64_t>> size(const std::filesystem::path& path) const override;
  Status start_writeback(const std::filesystem::path& path) const override;
  Status sync_files(const std::vector<std::filesystem::path>& paths) const override;
  std::optional<Entry> status(const std::filesystem::path& path) const override;
  std::optional<FileStamp> stamp(const std::filesystem::path& path) const override;
  Result<Entry> entry_status(const std::filesystem::path& path) const override;
  Result<std::optional<std::vector<std::filesystem::path>>> list(
      const std::filesystem::path& directory) const override;
  Status create_directories_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative) const override;
  Status replace_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                         std::string_view bytes) const override;
  Status replace_private_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative,
                                 std::string_view bytes) const override;
  Result<std::unique_ptr<AppendFile>> open_append_beneath(
      const std::filesystem::path& root, const std::filesystem::path& relative) const override;
  Result<std::string> read_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& relative,
                                   std::uint64_t limit) const override;
  Status remove_tree(const std::filesystem::path& path) const override;

  // The system calls that put bytes on disk, as ::write and ::rename report.
  virtual ssize_t write_some(int fd, const char* data, std::size_t size) const;
  virtual int rename_path(const char* from, const char* to) const;
  // As `rename_path`, for two names in the open directory `directory_fd`.
  virtual int rename_at(int directory_fd, const char* from, const char* to) const;
  // Gives the open file without a name `fd` the name `to`; 0 or the errno.
  virtual int link_unnamed(int fd, const char* to) const;
  // The full sync of a replaced file or of its directory, as ::fsync reports.
  virtual int sync_fd(int fd) const;
  // The open file's status, as ::fstat reports, and the wall clock its
  // change times are stamped from.
  virtual int stat_fd(int fd, struct stat* status) const;
  virtual struct timespec wall_clock_now() const;

  // Whether the open file is the one the mark was taken of, unchanged since.
  bool read_mark_holds(int fd, const ReadMark& mark) const;
  // A mark on the open file at `offset` (which lies within it), with the
  // file's size and change time as they are now.
  Result<ReadMark> read_mark_at(int fd, std::uint64_t offset) const;

 private:
  Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                      bool sync) const;
  Status replace_file_beneath(const std::filesystem::path& root,
                              const std::filesystem::path& relative, std::string_view bytes,
                              bool owner_only) const;

  // How a file without a name gets one on this door, learned at its first
  // uses (see files.cpp).
  mutable std::atomic<int> unnamed_linking_{0};
};

const FileSystem& real_file_system();

// The real file system with injected faults, for tests of writers.
class FaultyFileSystem final : public PosixFileSystem {
 public:
  // Once `bytes` more bytes have been written, the write that would pass them
  // writes up to the limit and the next fails with `os_code`: a short write
  // followed by a failure, as a full disk gives.
  void fail_write_after(std::uint64_t bytes, int os_code = ENOSPC);
  // Fails the call that puts a new file under its name: the rename of a
  // temporary or the link of a file without a name.
  void fail_rename(int os_code = EIO);
  // Reports change times cut down to whole steps of `nanoseconds`, as a
  // kernel without fine-grained timestamps (or a file system keeping whole
  // seconds) stamps them.
  void coarsen_change_times(std::int64_t nanoseconds);
  // Moves the wall clock the change times are judged by, as if that much
  // time had passed since every write.
  void shift_wall_clock(std::int64_t nanoseconds);
  void clear_faults();

  ssize_t write_some(int fd, const char* data, std::size_t size) const override;
  int rename_path(const char* from, const char* to) const override;
  int rename_at(int directory_fd, const char* from, const char* to) const override;
  int link_unnamed(int fd, const char* to) const override;
  int stat_fd(int fd, struct stat* status) const override;
  struct timespec wall_clock_now() const override;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::uint64_t> write_budget_;
  int write_code_ = 0;
  int rename_code_ = 0;
  std::int64_t change_time_step_ = 0;
  std::int64_t wall_clock_shift_ = 0;
};

}  // namespace quarn_optimizer_platform::files
