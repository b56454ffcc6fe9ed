#include "platform/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/base/digest.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::files {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 65536;

EntryType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::RegularFile;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path holding a NUL byte would be cut short by every system call.
Status refuse_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return OptimizerError::io(path_text(path), error::IoSource::other("path holds a NUL byte"));
  }
  return ok_status();
}

// errno of the first failure, 0 once every byte is written.
// `done`, when given, counts the bytes written, also of a write that then
// failed.
int write_all(const PosixFileSystem& files, int fd, std::string_view bytes,
              std::size_t* done = nullptr) {
  while (!bytes.empty()) {
    const ssize_t written = files.write_some(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress would loop for ever.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (done != nullptr) *done += static_cast<std::size_t>(written);
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Makes the rename itself durable. Some file systems refuse to sync a
// directory; the file is already complete then, so that is not a failure.
void sync_directory(const PosixFileSystem& files, const fs::path& directory) {
  UniqueFd fd(open_retrying(directory.empty() ? "." : directory.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)files.sync_fd(fd.get());
}

// Only the start of the target's name is kept, so that a name near the file
// system's length limit still leaves room for the suffix.
// The suffix is a random tag drawn once per process plus a count, so that a
// replacement draws no random bytes of its own; `fresh` draws one at random,
// for when a name is taken all the same (a process forked from this one
// counts alike).
std::string temporary_name(const fs::path& target, bool fresh) {
  const auto random_word = [] {
    const auto bytes = digest::random_bytes(8);
    std::uint64_t word = 0;
    for (const std::uint8_t byte : bytes) word = (word << 8) | byte;
    return word;
  };
  std::uint64_t suffix = 0;
  if (fresh) {
    suffix = random_word();
  } else {
    static const std::uint64_t tag = random_word();
    static std::atomic<std::uint64_t> count{0};
    suffix = tag + count.fetch_add(1, std::memory_order_relaxed);
  }
  const std::string name = target.filename().string();
  return fmt::format(".{}.{:016x}.tmp", std::string_view(name).substr(0, 64), suffix);
}

// A new temporary for `target` in `directory_fd` (AT_FDCWD: `directory` is
// its path, joined to the name), created exclusively and never through a
// link; a fresh name is drawn when one is taken. Holds its path as opened.
struct Temporary {
  UniqueFd file;
  std::string path;
};

Temporary create_temporary(int directory_fd, const fs::path& directory, const fs::path& target,
                           mode_t mode = 0666) {
  constexpr int kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const auto open_named = [&](bool fresh) {
    Temporary temporary;
    temporary.path = (directory / temporary_name(target, fresh)).native();
    int fd = -1;
    do {
      fd = ::openat(directory_fd, temporary.path.c_str(), kTemporaryFlags, mode);
    } while (fd < 0 && errno == EINTR);
    temporary.file = UniqueFd(fd);
    return temporary;
  };
  Temporary temporary = open_named(false);
  for (int attempt = 0; !temporary.file.valid() && errno == EEXIST && attempt < 4; ++attempt) {
    temporary = open_named(true);
  }
  return temporary;
}

// Writes the whole of `bytes` to the temporary, synced when asked, and
// closes it: 0, or the errno of the step that failed.
int fill_temporary(const PosixFileSystem& files, Temporary& temporary, std::string_view bytes,
                   bool sync) {
  int failure = write_all(files, temporary.file.get(), bytes);
  if (failure == 0 && sync) failure = files.sync_fd(temporary.file.get());
  if (failure == 0) failure = temporary.file.close();
  return failure;
}

// Writes `text` at the end of the appending file `fd`, whose lock the
// caller holds; a failed write is cut back, so a torn last line never makes
// the file unreadable on resume.
Status append_cutting_back(const PosixFileSystem& files, int fd, const std::string& shown,
                           std::string_view text) {
  std::size_t written = 0;
  const int failure = write_all(files, fd, text, &written);
  if (failure == 0) return ok_status();
  // Each write of an appending file ends at the file's end and leaves the
  // offset there, and under the lock no other writer appended in between:
  // the line began `written` bytes before it.
  if (written > 0) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written)) {
      (void)::ftruncate(fd, end - static_cast<off_t>(written));
    }
  }
  return OptimizerError::io_errno(shown, failure);
}

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(const PosixFileSystem& files, UniqueFd fd, std::string path)
      : files_(files), fd_(std::move(fd)), path_(std::move(path)) {}

  Status append(std::string_view text) override {
    // The exclusive lock keeps a second writer of the same file from
    // slipping its bytes between the pieces of a write that came back short.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return OptimizerError::io_errno(path_, errno);
    }
    Status status = append_cutting_back(files_, fd_.get(), path_, text);
    ::flock(fd_.get(), LOCK_UN);
    return status;
  }

  Status sync_data() override {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return OptimizerError::io_errno(path_, errno);
    }
    return ok_status();
  }

 private:
  const PosixFileSystem& files_;
  UniqueFd fd_;
  std::string path_;
};

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

Result<std::string> PosixFileSystem::read(const fs::path& path) const {
  std::string text;
  QUARN_CHECK(read_chunks(path, [&](std::string_view chunk) { text.append(chunk); }));
  return text;
}

Status PosixFileSystem::read_chunks(const fs::path& path,
                                    const std::function<void(std::string_view)>& chunk) const {
  QUARN_CHECK(refuse_nul(path));
  // Non-blocking so that a named pipe put in a file's place cannot stall the
  // run waiting for a writer; regular files read the same either way.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return OptimizerError::io_errno(path_text(path), errno);
  std::string buffer(kChunkBytes, '\0');
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(path_text(path), errno);
    }
    if (count == 0) break;
    chunk(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  return ok_status();
}

Status FileSystem::read_chunks_from(const fs::path& path, std::uint64_t offset,
                                    const std::function<bool(std::string_view)>& chunk) const {
  std::uint64_t skipped = 0;
  bool more = true;
  return read_chunks(path, [&](std::string_view piece) {
    if (!more) return;
    if (skipped < offset) {
      const auto skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(offset - skipped, piece.size()));
      skipped += skip;
      piece.remove_prefix(skip);
    }
    if (!piece.empty()) more = chunk(piece);
  });
}

std::optional<FileStamp> FileSystem::stamp(const fs::path& path) const {
  const auto entry = status(path);
  if (!entry.has_value()) return std::nullopt;
  return FileStamp{0, 0, entry->size};
}

Status PosixFileSystem::read_chunks_from(const fs::path& path, std::uint64_t offset,
                                         const std::function<bool(std::string_view)>& chunk) const {
  QUARN_CHECK(refuse_nul(path));
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return OptimizerError::io_errno(path_text(path), errno);
  std::string buffer(kChunkBytes, '\0');
  auto position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t count = ::pread(fd.get(), buffer.data(), buffer.size(), position);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(path_text(path), errno);
    }
    if (count == 0) break;
    position += count;
    if (!chunk(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) break;
  }
  return ok_status();
}

Status PosixFileSystem::replace(const fs::path& path, std::string_view bytes) const {
  return replace_file(path, bytes, true);
}

Status PosixFileSystem::replace_unsynced(const fs::path& path, std::string_view bytes) const {
  return replace_file(path, bytes, false);
}

int PosixFileSystem::sync_fd(int fd) const { return fsync_retrying(fd); }

namespace {

// How a file without a name gets one: linked by its descriptor (which wants
// a privilege), by its /proc entry, or not at all (no such files on this
// kernel or file system, or no way to link them), learned once per door.
enum class UnnamedLinking : int { ByDescriptor = 0, ByProcEntry, Unavailable };

UnnamedLinking current(const std::atomic<int>& linking) {
  return static_cast<UnnamedLinking>(linking.load(std::memory_order_relaxed));
}

void learn(std::atomic<int>& linking, UnnamedLinking way) {
  linking.store(static_cast<int>(way), std::memory_order_relaxed);
}

// The errors that say files without a name are not to be had here, rather
// than that this one file cannot be written: from their open (a kernel
// without them opens the directory as one) and from both ways of linking
// one (no privilege and no /proc).
bool unnamed_files_unsupported(int open_code) {
  return open_code == EOPNOTSUPP || open_code == EISDIR || open_code == EINVAL;
}

bool unnamed_linking_refused(int link_code) {
  return link_code == ENOENT || link_code == EPERM || link_code == EACCES ||
         link_code == EOPNOTSUPP || link_code == EXDEV;
}

}  // namespace

int PosixFileSystem::link_unnamed(int fd, const char* to) const {
  if (current(unnamed_linking_) == UnnamedLinking::ByDescriptor) {
    if (::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0) return 0;
    // Without the privilege the call fails as if the file were missing.
    if (errno != ENOENT && errno != EPERM) return errno;
  }
  const std::string entry = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) return errno;
  learn(unnamed_linking_, UnnamedLinking::ByProcEntry);
  return 0;
}

Status PosixFileSystem::write_new_unsynced(const fs::path& path, std::string_view bytes) const {
  if (current(unnamed_linking_) == UnnamedLinking::Unavailable) {
    return replace_file(path, bytes, false);
  }
  QUARN_CHECK(refuse_nul(path));
  if (path.empty() || path.native().back() == '/') {
    return OptimizerError::io_errno(path_text(path), EISDIR);
  }
  const fs::path directory = path.parent_path();
  UniqueFd file(open_retrying(directory.empty() ? "." : directory.c_str(),
                              O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666));
  if (!file.valid()) {
    if (unnamed_files_unsupported(errno)) learn(unnamed_linking_, UnnamedLinking::Unavailable);
    // The named temporary reports a missing directory and the like.
    return replace_file(path, bytes, false);
  }
  // A failed write leaves nothing behind: the file has no name yet.
  const int failure = write_all(*this, file.get(), bytes);
  if (failure != 0) return OptimizerError::io_errno(path_text(path), failure);
  const int link_failure = link_unnamed(file.get(), path.c_str());
  if (link_failure != 0) {
    // A target already there (a replacement, or what a crashed run left) is
    // replaced whole; any other refusal is settled by the same way, which
    // names the failure if it has one.
    file.reset();
    Status replaced = replace_file(path, bytes, false);
    if (replaced.ok() && unnamed_linking_refused(link_failure)) {
      learn(unnamed_linking_, UnnamedLinking::Unavailable);
    }
    return replaced;
  }
  if (const int closed = file.close(); closed != 0) {
    ::unlink(path.c_str());
    return OptimizerError::io_errno(path_text(path), closed);
  }
  return ok_status();
}

Status PosixFileSystem::replace_file(const fs::path& path, std::string_view bytes,
                                     bool sync) const {
  const std::string target_text = path_text(path);
  QUARN_CHECK(refuse_nul(path));
  // A path ending in "/" names a directory; never turn it into a file.
  if (path.empty() || path.native().back() == '/') {
    return OptimizerError::io_errno(target_text, EISDIR);
  }
  const fs::path directory = path.parent_path();
  Temporary temporary = create_temporary(AT_FDCWD, directory, path);
  if (!temporary.file.valid()) return OptimizerError::io_errno(target_text, errno);

  int failure = fill_temporary(*this, temporary, bytes, sync);
  if (failure == 0 && rename_path(temporary.path.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.path.c_str());
    return OptimizerError::io_errno(target_text, failure);
  }
  if (sync) sync_directory(*this, directory);
  return ok_status();
}

Result<std::unique_ptr<AppendFile>> PosixFileSystem::open_append(const fs::path& path) const {
  QUARN_CHECK(refuse_nul(path));
  UniqueFd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.valid()) return OptimizerError::io_errno(path_text(path), errno);
  return std::unique_ptr<AppendFile>(
      std::make_unique<PosixAppendFile>(*this, std::move(fd), path_text(path)));
}

namespace {

// Lines of a line-per-entry file are read through one buffer of this size,
// whatever their length.
constexpr std::size_t kLineReadBuffer = 8192;

// What this process has read of one line-per-entry file: the keys of its
// whole lines up to a mark, and how many lines those are. Lines are only
// ever appended, so while the mark holds only what lies past it is new.
struct ReadLines {
  ReadMark mark;
  std::uint64_t lines = 0;
  std::unordered_set<std::string> keys;
};

std::mutex& read_lines_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by read_lines_mutex(), by the file's path.
std::map<std::string, ReadLines>& read_lines() {
  static auto* read = new std::map<std::string, ReadLines>();
  return *read;
}

// Whether the file as it stands now is known to list `key`.
bool known_to_list(const PosixFileSystem& door, const fs::path& path, const std::string& shown,
                   const std::string& key) {
  const UniqueFd file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  const std::lock_guard lock(read_lines_mutex());
  const auto found = read_lines().find(shown);
  return found != read_lines().end() && found->second.keys.contains(key) &&
         door.read_mark_holds(file.get(), found->second.mark);
}

struct LineScan {
  bool listed = false;
  // Just past the last whole line read, so that a line still cut short is
  // read again next time.
  std::uint64_t whole_lines_end = 0;
  // The last line, when it lacks its "\n", and whether it reads as lines do.
  std::string unended_line;
  bool unended_line_reads = false;
};

// Reads the lines of `fd` past the mark into `read` until one lists the
// entry's key.
Result<LineScan> scan_lines(int fd, const std::string& shown, ReadLines& read,
                            const ListedEntry& entry) {
  LineScan scan;
  std::uint64_t offset = read.mark.offset;
  scan.whole_lines_end = offset;
  std::string pending;
  char buffer[kLineReadBuffer];
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(shown, errno);
    }
    if (count == 0) break;
    offset += static_cast<std::uint64_t>(count);
    std::string_view chunk(buffer, static_cast<std::size_t>(count));
    for (;;) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, newline));
      chunk.remove_prefix(newline + 1);
      scan.whole_lines_end = offset - chunk.size();
      ++read.lines;
      auto keys = entry.keys_of(pending);
      if (!keys.ok()) {
        return std::move(keys).error().with_context(fmt::format("{} line {}", shown, read.lines));
      }
      pending.clear();
      for (std::string& key : *keys) {
        scan.listed = scan.listed || key == entry.key;
        read.keys.insert(std::move(key));
      }
      if (scan.listed) return scan;
    }
  }
  if (!pending.empty()) {
    // Looked at as it stands, but not kept: it is ended or cut back before
    // anything is written after it.
    auto keys = entry.keys_of(pending);
    scan.unended_line_reads = keys.ok();
    scan.listed = keys.ok() && std::find(keys->begin(), keys->end(), entry.key) != keys->end();
    scan.unended_line = std::move(pending);
  }
  return scan;
}

}  // namespace

Status PosixFileSystem::append_line_unless_listed(const fs::path& path,
                                                  const ListedEntry& entry) const {
  QUARN_CHECK(refuse_nul(path));
  const std::string shown = path_text(path);
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    QUARN_CHECK(create_directories(parent));
  }
  // An entry, once read in the file, stays there while the file is unchanged.
  if (entry.known_without_lock && known_to_list(*this, path, shown, entry.key)) return ok_status();
  UniqueFd file(open_retrying(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return OptimizerError::io_errno(shown, errno);
  // Held until the descriptor closes, on every way out below.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return OptimizerError::io_errno(shown, errno);
  }
  // Taken out while the file's lock is held, so that no other thread of the
  // process reads or writes the file meanwhile.
  ReadLines read;
  {
    const std::lock_guard lock(read_lines_mutex());
    const auto found = read_lines().find(shown);
    if (found != read_lines().end()) {
      if (read_mark_holds(file.get(), found->second.mark)) read = std::move(found->second);
      read_lines().erase(found);
    }
  }
  const bool read_before = read.keys.contains(entry.key);
  QUARN_TRY(const LineScan scan, scan_lines(file.get(), shown, read, entry));
  if (!read_before && !scan.listed) {
    std::string text;
    if (!scan.unended_line.empty()) {
      if (scan.unended_line_reads) {
        // A whole entry whose "\n" was lost: kept, and ended so that the
        // two lines never merge.
        text.push_back('\n');
      } else {
        // A piece of a line an interrupted append left; under the lock
        // nobody is still writing it.
        if (::ftruncate(file.get(), static_cast<off_t>(scan.whole_lines_end)) != 0) {
          return OptimizerError::io_errno(shown, errno);
        }
      }
    }
    text += entry.line;
    QUARN_CHECK(append_cutting_back(*this, file.get(), shown, text));
    if (entry.sync) {
      while (::fdatasync(file.get()) != 0) {
        if (errno != EINTR) return OptimizerError::io_errno(shown, errno);
      }
    }
  }
  // Taken after the write, so that the file as this process left it is the
  // one the mark knows; the mark stays before the line just written, which
  // the next append reads back as another process's line.
  QUARN_TRY(read.mark, read_mark_at(file.get(), scan.whole_lines_end));
  const std::lock_guard lock(read_lines_mutex());
  read_lines()[shown] = std::move(read);
  return ok_status();
}

Status PosixFileSystem::copy_file(const fs::path& source, const fs::path& target,
                                  std::uint32_t mode) const {
  QUARN_CHECK(refuse_nul(source));
  QUARN_CHECK(refuse_nul(target));
  const std::string target_text = path_text(target);
  if (target.empty() || target.native().back() == '/') {
    return OptimizerError::io_errno(target_text, EISDIR);
  }
  const UniqueFd in(open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return OptimizerError::io_errno(path_text(source), errno);
  const fs::path directory = target.parent_path();
  const auto kept_mode = static_cast<mode_t>(mode & 0777);
  Temporary temporary = create_temporary(AT_FDCWD, directory, target, kept_mode);
  if (!temporary.file.valid()) return OptimizerError::io_errno(target_text, errno);
  const auto fail = [&](const std::string& shown, int code) {
    ::unlink(temporary.path.c_str());
    return OptimizerError::io_errno(shown, code);
  };
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(path_text(source), errno);
    }
    if (count == 0) break;
    const int failure = write_all(*this, temporary.file.get(),
                                  std::string_view(buffer, static_cast<std::size_t>(count)));
    if (failure != 0) return fail(target_text, failure);
  }
  // The mode given at creation is narrowed by the umask.
  if (::fchmod(temporary.file.get(), kept_mode) != 0) return fail(target_text, errno);
  if (const int closed = temporary.file.close(); closed != 0) return fail(target_text, closed);
  if (rename_path(temporary.path.c_str(), target.c_str()) != 0) return fail(target_text, errno);
  return ok_status();
}

Status PosixFileSystem::remove_file(const fs::path& path) const {
  QUARN_CHECK(refuse_nul(path));
  // An unlink never removes a directory (it answers EISDIR) and removes a
  // link itself.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return OptimizerError::io_errno(path_text(path), errno);
  }
  return ok_status();
}

Status PosixFileSystem::create_directories(const fs::path& directory) const {
  QUARN_CHECK(refuse_nul(directory));
  std::error_code code;
  fs::create_directories(directory, code);
  if (code) return OptimizerError::io_errno(path_text(directory), code.value());
  return ok_status();
}

namespace {

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  ~PosixFileLock() override { ::flock(fd_.get(), LOCK_UN); }

  bool still_at(const fs::path& path) const override {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::optional<std::unique_ptr<FileLock>>> PosixFileSystem::try_lock_exclusive(
    const fs::path& path) const {
  using Held = std::optional<std::unique_ptr<FileLock>>;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return OptimizerError::io_errno(path_text(path), errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Held();
    if (errno != EINTR) return OptimizerError::io_errno(path_text(path), errno);
  }
  return Held(std::make_unique<PosixFileLock>(std::move(fd)));
}

fs::path PosixFileSystem::resolved(const fs::path& path) const {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path.lexically_normal();
  const fs::path canonical = fs::weakly_canonical(absolute, error);
  if (error) return absolute.lexically_normal();
  return canonical;
}

bool PosixFileSystem::exists(const fs::path& path) const {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<std::optional<std::uint64_t>> PosixFileSystem::size(const fs::path& path) const {
  QUARN_CHECK(refuse_nul(path));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return std::optional<std::uint64_t>();
    return OptimizerError::io_errno(path_text(path), code);
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size));
}

Status PosixFileSystem::start_writeback(const fs::path& path) const {
  QUARN_CHECK(refuse_nul(path));
  const UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return ok_status();
    return OptimizerError::io_errno(path_text(path), code);
  }
  // Offsets 0 and 0: the whole file, however long it grows meanwhile.
  while (::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != EINTR) return OptimizerError::io_errno(path_text(path), errno);
  }
  return ok_status();
}

Status PosixFileSystem::sync_files(const std::vector<fs::path>& paths) const {
  Status first;
  const auto keep = [&first](Status status) {
    if (first.ok() && !status.ok()) first = std::move(status);
  };
  std::vector<fs::path> directories;
  for (const fs::path& path : paths) {
    if (Status named = refuse_nul(path); !named.ok()) {
      keep(std::move(named));
      continue;
    }
    const UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      keep(OptimizerError::io_errno(path_text(path), errno));
      continue;
    }
    if (const int failure = sync_fd(fd.get()); failure != 0) {
      keep(OptimizerError::io_errno(path_text(path), failure));
    }
    const fs::path directory = path.parent_path();
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  // As after a replacement, the directory's sync is tried and not reported.
  for (const fs::path& directory : directories) sync_directory(*this, directory);
  return first;
}

std::optional<Entry> PosixFileSystem::status(const fs::path& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Entry{type_of(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

std::optional<FileStamp> PosixFileSystem::stamp(const fs::path& path) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size)};
}

Result<Entry> PosixFileSystem::entry_status(const fs::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Entry{};
    return OptimizerError::io_errno(path_text(path), errno);
  }
  return Entry{type_of(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

Result<std::optional<std::vector<fs::path>>> PosixFileSystem::list(
    const fs::path& directory) const {
  DIR* handle = ::opendir(directory.c_str());
  if (handle == nullptr) {
    if (errno == ENOENT) return std::optional<std::vector<fs::path>>();
    return OptimizerError::io_errno(path_text(directory), errno);
  }
  std::vector<fs::path> entries;
  int failure = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(directory / name);
  }
  ::closedir(handle);
  if (failure != 0) return OptimizerError::io_errno(path_text(directory), failure);
  return std::optional<std::vector<fs::path>>(std::move(entries));
}

ssize_t PosixFileSystem::write_some(int fd, const char* data, std::size_t size) const {
  return ::write(fd, data, size);
}

int PosixFileSystem::rename_path(const char* from, const char* to) const {
  return ::rename(from, to);
}

// ---- Beneath a directory a peer writes in ----

namespace {

// The names of `relative`, each one step below the one before.
Result<std::vector<std::string>> names_beneath(const fs::path& root, const fs::path& relative) {
  const std::string shown = path_text(root / relative);
  QUARN_CHECK(refuse_nul(root / relative));
  if (relative.is_absolute()) return OptimizerError::io_errno(shown, EINVAL);
  std::vector<std::string> names;
  for (const fs::path& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return OptimizerError::io_errno(shown, EINVAL);
    names.push_back(name);
  }
  if (names.empty()) return OptimizerError::io_errno(shown, EINVAL);
  return names;
}

int openat_retrying(int directory, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(directory, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Gives the open directory `directory` its owner's write and search rights
// when it lacks them: the peer may have taken them away (`chmod a-w`) from a
// directory the host must write in or remove from. The directory keeps
// them. False when it had them or they could not be given (another user's).
bool give_owner_write(int directory) {
  struct stat info {};
  if (::fstat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  constexpr mode_t kWriteSearch = S_IWUSR | S_IXUSR;
  if ((info.st_mode & kWriteSearch) == kWriteSearch) return false;
  return ::fchmod(directory, (info.st_mode & 07777) | kWriteSearch) == 0;
}

// The directory `name` in `parent`, made when `make` is set (a link in its
// place removed first). A few rounds, since the peer may put something back
// between our steps.
Result<UniqueFd> enter_directory(int parent, const std::string& name, bool make,
                                 const std::string& shown) {
  for (int round = 0; round < 8; ++round) {
    UniqueFd step(openat_retrying(parent, name.c_str(), kStepFlags));
    if (step.valid()) return step;
    const int code = errno;
    if (!make) return OptimizerError::io_errno(shown, code);
    if (code == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int refused = errno;
        if (refused == EACCES && give_owner_write(parent)) continue;
        return OptimizerError::io_errno(shown, refused);
      }
      continue;
    }
    if (code != ELOOP && code != ENOTDIR) return OptimizerError::io_errno(shown, code);
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return OptimizerError::io_errno(shown, errno);
    }
    if (!S_ISLNK(info.st_mode)) return OptimizerError::io_errno(shown, ENOTDIR);
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return OptimizerError::io_errno(shown, errno);
    }
  }
  return OptimizerError::io_errno(shown, ELOOP);
}

// The directory holding the last of `names`: every step before it entered
// without following a link.
Result<UniqueFd> parent_beneath(const fs::path& root, const std::vector<std::string>& names,
                                bool make, const std::string& shown) {
  if (make) {
    std::error_code code;
    fs::create_directories(root, code);
    if (code) return OptimizerError::io_errno(path_text(root), code.value());
  }
  UniqueFd directory(open_retrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return OptimizerError::io_errno(path_text(root), errno);
  for (std::size_t index = 0; index + 1 < names.size(); ++index) {
    QUARN_TRY(directory, enter_directory(directory.get(), names[index], make, shown));
  }
  return directory;
}

}  // namespace

Status PosixFileSystem::create_directories_beneath(const fs::path& root,
                                                   const fs::path& relative) const {
  const std::string shown = path_text(root / relative);
  QUARN_TRY(const std::vector<std::string> names, names_beneath(root, relative));
  QUARN_TRY(UniqueFd parent, parent_beneath(root, names, true, shown));
  QUARN_TRY(UniqueFd last, enter_directory(parent.get(), names.back(), true, shown));
  return ok_status();
}

Status PosixFileSystem::replace_beneath(const fs::path& root, const fs::path& relative,
                                        std::string_view bytes) const {
  return replace_file_beneath(root, relative, bytes, false);
}

Status PosixFileSystem::replace_private_beneath(const fs::path& root, const fs::path& relative,
                                                std::string_view bytes) const {
  return replace_file_beneath(root, relative, bytes, true);
}

Status PosixFileSystem::replace_file_beneath(const fs::path& root, const fs::path& relative,
                                             std::string_view bytes, bool owner_only) const {
  const std::string shown = path_text(root / relative);
  QUARN_TRY(const std::vector<std::string> names, names_beneath(root, relative));
  QUARN_TRY(UniqueFd directory, parent_beneath(root, names, true, shown));
  const std::string& name = names.back();
  constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
  Temporary temporary =
      create_temporary(directory.get(), fs::path(), name, owner_only ? kOwnerOnly : 0666);
  if (!temporary.file.valid() && errno == EACCES && give_owner_write(directory.get())) {
    temporary = create_temporary(directory.get(), fs::path(), name, owner_only ? kOwnerOnly : 0666);
  }
  if (!temporary.file.valid()) return OptimizerError::io_errno(shown, errno);
  int failure = 0;
  // The mode given at creation is narrowed by the umask; a private file's is
  // set exactly before any byte is in it.
  if (owner_only && ::fchmod(temporary.file.get(), kOwnerOnly) != 0) failure = errno;
  if (failure == 0) failure = fill_temporary(*this, temporary, bytes, true);
  // A rename puts the file in place of a link at the name; the link's
  // target is never opened.
  if (failure == 0 && rename_at(directory.get(), temporary.path.c_str(), name.c_str()) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ::unlinkat(directory.get(), temporary.path.c_str(), 0);
    return OptimizerError::io_errno(shown, failure);
  }
  (void)sync_fd(directory.get());
  return ok_status();
}

Result<std::unique_ptr<AppendFile>> PosixFileSystem::open_append_beneath(
    const fs::path& root, const fs::path& relative) const {
  const std::string shown = path_text(root / relative);
  QUARN_TRY(const std::vector<std::string> names, names_beneath(root, relative));
  QUARN_TRY(UniqueFd directory, parent_beneath(root, names, true, shown));
  const char* name = names.back().c_str();
  // Non-blocking, so that a named pipe put there cannot hold the open; a few
  // rounds, since the peer may put a link back between our steps.
  constexpr int kAppendFlags =
      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int round = 0; round < 8; ++round) {
    UniqueFd file(openat_retrying(directory.get(), name, kAppendFlags, 0666));
    if (!file.valid()) {
      const int code = errno;
      if (code != ELOOP) return OptimizerError::io_errno(shown, code);
      if (::unlinkat(directory.get(), name, 0) != 0 && errno != ENOENT) {
        return OptimizerError::io_errno(shown, errno);
      }
      continue;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return OptimizerError::io_errno(shown, errno);
    if (!S_ISREG(info.st_mode)) {
      return OptimizerError::io(shown, error::IoSource::other("not a regular file"));
    }
    // A second name for a file elsewhere (a hard link the peer made) would
    // take our lines there.
    if (info.st_nlink > 1) {
      return OptimizerError::io(shown, error::IoSource::other("a file with more than one name"));
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return OptimizerError::io_errno(shown, errno);
    }
    return std::unique_ptr<AppendFile>(
        std::make_unique<PosixAppendFile>(*this, std::move(file), shown));
  }
  return OptimizerError::io_errno(shown, ELOOP);
}

Result<std::string> PosixFileSystem::read_beneath(const fs::path& root, const fs::path& relative,
                                                  std::uint64_t limit) const {
  const std::string shown = path_text(root / relative);
  QUARN_TRY(const std::vector<std::string> names, names_beneath(root, relative));
  QUARN_TRY(UniqueFd directory, parent_beneath(root, names, false, shown));
  // Non-blocking, so that a named pipe put there cannot hold the open.
  UniqueFd file(openat_retrying(directory.get(), names.back().c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return OptimizerError::io_errno(shown, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return OptimizerError::io_errno(shown, errno);
  if (!S_ISREG(info.st_mode)) {
    return OptimizerError::io(shown, error::IoSource::other("not a regular file"));
  }
  // A second name of a file elsewhere (a hard link the peer made to a file
  // it could not otherwise hand us) would bring that file's bytes in.
  if (info.st_nlink > 1) {
    return OptimizerError::io(shown, error::IoSource::other("a file with more than one name"));
  }
  const auto too_long = [&] {
    return OptimizerError::io(
        shown, error::IoSource::other(fmt::format("longer than the limit of {} bytes", limit)));
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_long();
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(shown, errno);
    }
    if (count == 0) break;
    // The file may have grown since it was measured.
    if (content.size() + static_cast<std::size_t>(count) > limit) return too_long();
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

namespace {

constexpr mode_t kOwnerAll = S_IRUSR | S_IWUSR | S_IXUSR;

// The directory `name` in `parent`, opened without following a link and
// made readable, writable and searchable by its owner: a peer may leave a
// tree it made read-only (`chmod -R a-w` of a module cache), and its entries
// can only be removed from a writable directory. A link in its place gives
// ELOOP or ENOTDIR.
Result<UniqueFd> open_for_removal(int parent, const char* name, const std::string& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd directory(openat_retrying(parent, name, kFlags));
  if (!directory.valid() && errno == EACCES) {
    // Not even readable: its mode is changed through the parent, refusing
    // a link in its place.
    if (::fchmodat(parent, name, kOwnerAll, AT_SYMLINK_NOFOLLOW) != 0) {
      return OptimizerError::io_errno(shown, errno);
    }
    directory = UniqueFd(openat_retrying(parent, name, kFlags));
  }
  if (!directory.valid()) return OptimizerError::io_errno(shown, errno);
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) return OptimizerError::io_errno(shown, errno);
  if ((info.st_mode & kOwnerAll) != kOwnerAll &&
      ::fchmod(directory.get(), (info.st_mode & 07777) | kOwnerAll) != 0) {
    return OptimizerError::io_errno(shown, errno);
  }
  return directory;
}

// As unlinkat, with the directory given its owner's write right when the
// removal is refused for the want of it; 0 or the errno.
int unlink_in(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) == 0) return 0;
  if (errno != EACCES || !give_owner_write(parent)) return errno;
  return ::unlinkat(parent, name, flags) == 0 ? 0 : errno;
}

// Removes the entry `name` of `parent` and, when it is a directory,
// everything below it, never following a link.
Status remove_entry_at(int parent, const std::string& name, const fs::path& shown_path) {
  const std::string shown = path_text(shown_path);
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? ok_status() : OptimizerError::io_errno(shown, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    Result<UniqueFd> opened = open_for_removal(parent, name.c_str(), shown);
    if (!opened.ok()) {
      const auto* io = opened.error().get_if<error::IoKind>();
      const int code = io != nullptr ? io->source.os_code : 0;
      // Gone, or put back as something else, since it was looked at: that
      // is removed below as it is now.
      if (code == ENOENT) return ok_status();
      if (code != ELOOP && code != ENOTDIR) return std::move(opened).error();
    } else {
      UniqueFd directory = std::move(opened).value();
      // The listing reads a descriptor of its own, so that `directory`
      // stays open for the removals.
      DIR* handle = ::fdopendir(::dup(directory.get()));
      if (handle == nullptr) return OptimizerError::io_errno(shown, errno);
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(handle)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") names.emplace_back(child);
      }
      ::closedir(handle);
      for (const std::string& child : names) {
        QUARN_CHECK(remove_entry_at(directory.get(), child, shown_path / child));
      }
      const int removed = unlink_in(parent, name.c_str(), AT_REMOVEDIR);
      if (removed == 0 || removed == ENOENT) return ok_status();
      if (removed != ENOTDIR) return OptimizerError::io_errno(shown, removed);
    }
  }
  const int removed = unlink_in(parent, name.c_str(), 0);
  if (removed != 0 && removed != ENOENT) return OptimizerError::io_errno(shown, removed);
  return ok_status();
}

}  // namespace

Status PosixFileSystem::remove_tree(const fs::path& path) const {
  QUARN_CHECK(refuse_nul(path));
  const fs::path normal = path.lexically_normal();
  fs::path name = normal.filename();
  fs::path parent = normal.parent_path();
  if (name.empty() || name == "." || name == "..") {
    // "dir/" or "dir/..": the directory is named by the whole path.
    std::error_code code;
    fs::remove_all(path, code);
    if (code) return OptimizerError::io_errno(path_text(path), code.value());
    return ok_status();
  }
  if (parent.empty()) parent = ".";
  UniqueFd directory(open_retrying(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    return errno == ENOENT ? ok_status() : OptimizerError::io_errno(path_text(path), errno);
  }
  return remove_entry_at(directory.get(), name.native(), path);
}

int PosixFileSystem::rename_at(int directory_fd, const char* from, const char* to) const {
  return ::renameat(directory_fd, from, directory_fd, to);
}

const FileSystem& real_file_system() {
  static const PosixFileSystem file_system;
  return file_system;
}

// ---- FaultyFileSystem ----

void FaultyFileSystem::fail_write_after(std::uint64_t bytes, int os_code) {
  std::lock_guard lock(mutex_);
  write_budget_ = bytes;
  write_code_ = os_code;
}

void FaultyFileSystem::fail_rename(int os_code) {
  std::lock_guard lock(mutex_);
  rename_code_ = os_code;
}

void FaultyFileSystem::clear_faults() {
  std::lock_guard lock(mutex_);
  write_budget_.reset();
  write_code_ = 0;
  rename_code_ = 0;
}

ssize_t FaultyFileSystem::write_some(int fd, const char* data, std::size_t size) const {
  std::size_t allowed = size;
  {
    std::lock_guard lock(mutex_);
    if (write_budget_) {
      if (*write_budget_ == 0) {
        errno = write_code_;
        return -1;
      }
      if (allowed > *write_budget_) allowed = static_cast<std::size_t>(*write_budget_);
    }
  }
  const ssize_t written = PosixFileSystem::write_some(fd, data, allowed);
  if (written > 0) {
    std::lock_guard lock(mutex_);
    if (write_budget_) *write_budget_ -= static_cast<std::uint64_t>(written);
  }
  return written;
}

int FaultyFileSystem::link_unnamed(int fd, const char* to) const {
  {
    std::lock_guard lock(mutex_);
    if (rename_code_ != 0) return rename_code_;
  }
  return PosixFileSystem::link_unnamed(fd, to);
}

int FaultyFileSystem::rename_path(const char* from, const char* to) const {
  {
    std::lock_guard lock(mutex_);
    if (rename_code_ != 0) {
      errno = rename_code_;
      return -1;
    }
  }
  return PosixFileSystem::rename_path(from, to);
}

int FaultyFileSystem::rename_at(int directory_fd, const char* from, const char* to) const {
  {
    std::lock_guard lock(mutex_);
    if (rename_code_ != 0) {
      errno = rename_code_;
      return -1;
    }
  }
  return PosixFileSystem::rename_at(directory_fd, from, to);
}

int PosixFileSystem::stat_fd(int fd, struct stat* status) const { return ::fstat(fd, status); }

struct timespec PosixFileSystem::wall_clock_now() const {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

int FaultyFileSystem::stat_fd(int fd, struct stat* status) const {
  const int code = PosixFileSystem::stat_fd(fd, status);
  std::int64_t step = 0;
  {
    std::lock_guard lock(mutex_);
    step = change_time_step_;
  }
  if (code == 0 && step > 0) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t at = static_cast<std::int64_t>(status->st_ctim.tv_sec) * kSecond +
                            static_cast<std::int64_t>(status->st_ctim.tv_nsec);
    const std::int64_t cut = at - at % step;
    status->st_ctim.tv_sec = static_cast<time_t>(cut / kSecond);
    status->st_ctim.tv_nsec = static_cast<long>(cut % kSecond);
  }
  return code;
}

void FaultyFileSystem::shift_wall_clock(std::int64_t nanoseconds) {
  std::lock_guard lock(mutex_);
  wall_clock_shift_ = nanoseconds;
}

struct timespec FaultyFileSystem::wall_clock_now() const {
  struct timespec now = PosixFileSystem::wall_clock_now();
  std::int64_t shift = 0;
  {
    std::lock_guard lock(mutex_);
    shift = wall_clock_shift_;
  }
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t at = static_cast<std::int64_t>(now.tv_sec) * kSecond +
                          static_cast<std::int64_t>(now.tv_nsec) + shift;
  now.tv_sec = static_cast<time_t>(at / kSecond);
  now.tv_nsec = static_cast<long>(at % kSecond);
  return now;
}

void FaultyFileSystem::coarsen_change_times(std::int64_t nanoseconds) {
  std::lock_guard lock(mutex_);
  change_time_step_ = nanoseconds;
}

namespace {

// The coarsest step a change time may take: a kernel clock tick is at most
// 10 ms, kept well clear of here; a change time that falls on a whole second
// may come from a file system that keeps seconds only, and some of those
// round to two.
constexpr std::int64_t kChangeTimeStepNanoseconds = 50'000'000;
constexpr std::int64_t kWholeSecondsStepNanoseconds = 2'000'000'000;

}  // namespace

bool PosixFileSystem::read_mark_holds(int fd, const ReadMark& mark) const {
  if (!mark.settled) return false;
  struct stat status {};
  if (stat_fd(fd, &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == mark.device &&
         static_cast<std::uint64_t>(status.st_ino) == mark.inode &&
         static_cast<std::uint64_t>(status.st_size) == mark.size && mark.offset <= mark.size &&
         static_cast<std::int64_t>(status.st_ctim.tv_sec) == mark.changed_seconds &&
         static_cast<std::int64_t>(status.st_ctim.tv_nsec) == mark.changed_nanoseconds;
}

Result<ReadMark> PosixFileSystem::read_mark_at(int fd, std::uint64_t offset) const {
  struct stat status {};
  if (stat_fd(fd, &status) != 0) return OptimizerError::io_errno("read mark", errno);
  ReadMark mark;
  mark.device = static_cast<std::uint64_t>(status.st_dev);
  mark.inode = static_cast<std::uint64_t>(status.st_ino);
  mark.size = static_cast<std::uint64_t>(status.st_size);
  mark.offset = std::min(offset, mark.size);
  mark.changed_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
  mark.changed_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
  // Read after the status, so that the age is never overstated.
  const struct timespec now = wall_clock_now();
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - mark.changed_seconds) * kSecond +
                           (static_cast<std::int64_t>(now.tv_nsec) - mark.changed_nanoseconds);
  const std::int64_t step =
      mark.changed_nanoseconds == 0 ? kWholeSecondsStepNanoseconds : kChangeTimeStepNanoseconds;
  mark.settled = age > step;
  return mark;
}

}  // namespace quarn_optimizer_platform::files
