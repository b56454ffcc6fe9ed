#include "platform/base/sqlite_log_writes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/parallel.hpp"

namespace quarn_optimizer_platform::sqlite {
namespace {

constexpr const char* kVfsName = "quarn_frame_joining";
// The header SQLite writes before each page of the log.
constexpr int kFrameHeaderBytes = 24;
// At most this many log bytes are held: the default VFS writes no more than
// 128 KiB in one call, and a transaction that spills its cache into the log
// writes many frames before its commit frame.
constexpr std::size_t kMostHeldBytes = std::size_t{64} << 10;

sqlite3_vfs* g_default_vfs = nullptr;

// The file SQLite holds: this, then the default VFS's own file behind it.
struct JoiningFile {
  sqlite3_file base;
  sqlite3_file* inner = nullptr;
  bool is_log = false;
  // Log bytes SQLite wrote that are not passed on yet: one run of them,
  // contiguous from `held_offset`.
  std::vector<unsigned char> held;
  sqlite3_int64 held_offset = 0;
  // The last write held is the header of a commit frame: the page behind it
  // ends the commit, and everything held goes out with it.
  bool commit_page_next = false;
  // The failure of a write passed on by a call that returns no code,
  // returned by the next call instead.
  int deferred_failure = SQLITE_OK;
};

constexpr int kInnerOffset =
    static_cast<int>((sizeof(JoiningFile) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

JoiningFile* joining(sqlite3_file* file) { return reinterpret_cast<JoiningFile*>(file); }

const sqlite3_io_methods& inner_methods(JoiningFile* file) { return *file->inner->pMethods; }

// Passes the held bytes on in one write.
int write_held(JoiningFile* file) {
  if (const int failed = file->deferred_failure; failed != SQLITE_OK) {
    file->deferred_failure = SQLITE_OK;
    file->held.clear();
    return failed;
  }
  if (file->held.empty()) return SQLITE_OK;
  const int written = inner_methods(file).xWrite(
      file->inner, file->held.data(), static_cast<int>(file->held.size()), file->held_offset);
  file->held.clear();
  return written;
}

int joining_close(sqlite3_file* handle) {
  JoiningFile* file = joining(handle);
  const int written = write_held(file);
  const int closed = inner_methods(file).xClose(file->inner);
  file->~JoiningFile();
  return written != SQLITE_OK ? written : closed;
}

// A frame's header holds the database size after the commit in its bytes
// 4-7 when the frame ends a commit, zero otherwise.
bool is_commit_header(const void* data, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int joining_write(sqlite3_file* handle, const void* data, int amount, sqlite3_int64 offset) {
  JoiningFile* file = joining(handle);
  if (!file->is_log || amount <= 0) {
    if (const int written = write_held(file); written != SQLITE_OK) return written;
    return inner_methods(file).xWrite(file->inner, data, amount, offset);
  }
  // Whatever went out meanwhile, the page behind a commit frame's header
  // ends the commit: it is never left held.
  const bool ends_commit = file->commit_page_next;
  file->commit_page_next = false;
  const bool follows =
      offset == file->held_offset + static_cast<sqlite3_int64>(file->held.size());
  if (!follows || file->deferred_failure != SQLITE_OK ||
      file->held.size() + static_cast<std::size_t>(amount) > kMostHeldBytes) {
    if (const int written = write_held(file); written != SQLITE_OK) return written;
  }
  if (file->held.empty()) file->held_offset = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  file->held.insert(file->held.end(), bytes, bytes + amount);
  if (ends_commit) return write_held(file);
  file->commit_page_next = is_commit_header(data, amount);
  return SQLITE_OK;
}

// Every other call passes the held bytes on first, then the call itself.
template <auto Member, typename... Arguments>
int passed_on(sqlite3_file* handle, Arguments... arguments) {
  JoiningFile* file = joining(handle);
  if (const int written = write_held(file); written != SQLITE_OK) return written;
  return (inner_methods(file).*Member)(file->inner, arguments...);
}

template <auto Member, typename... Arguments>
void passed_on_void(sqlite3_file* handle, Arguments... arguments) {
  JoiningFile* file = joining(handle);
  if (!file->held.empty()) {
    const int written = write_held(file);
    if (written != SQLITE_OK) file->deferred_failure = written;
  }
  (inner_methods(file).*Member)(file->inner, arguments...);
}

sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods methods{};
  methods.iVersion = version;
  methods.xClose = joining_close;
  methods.xRead = passed_on<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
  methods.xWrite = joining_write;
  methods.xTruncate = passed_on<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
  methods.xSync = passed_on<&sqlite3_io_methods::xSync, int>;
  methods.xFileSize = passed_on<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
  methods.xLock = passed_on<&sqlite3_io_methods::xLock, int>;
  methods.xUnlock = passed_on<&sqlite3_io_methods::xUnlock, int>;
  methods.xCheckReservedLock = passed_on<&sqlite3_io_methods::xCheckReservedLock, int*>;
  methods.xFileControl = passed_on<&sqlite3_io_methods::xFileControl, int, void*>;
  methods.xSectorSize = passed_on<&sqlite3_io_methods::xSectorSize>;
  methods.xDeviceCharacteristics = passed_on<&sqlite3_io_methods::xDeviceCharacteristics>;
  if (version >= 2) {
    methods.xShmMap = passed_on<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>;
    methods.xShmLock = passed_on<&sqlite3_io_methods::xShmLock, int, int, int>;
    methods.xShmBarrier = passed_on_void<&sqlite3_io_methods::xShmBarrier>;
    methods.xShmUnmap = passed_on<&sqlite3_io_methods::xShmUnmap, int>;
  }
  if (version >= 3) {
    methods.xFetch = passed_on<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>;
    methods.xUnfetch = passed_on<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>;
  }
  return methods;
}

// One table per version of the default VFS's files, so that SQLite asks ours
// only for what theirs can do.
const sqlite3_io_methods* methods_for(int version) {
  static const sqlite3_io_methods tables[] = {methods_of_version(1), methods_of_version(2),
                                              methods_of_version(3)};
  if (version < 1) version = 1;
  if (version > 3) version = 3;
  return &tables[version - 1];
}

int joining_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* handle, int flags,
                 int* out_flags) {
  auto* file = new (handle) JoiningFile();
  file->base.pMethods = nullptr;
  file->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(handle) + kInnerOffset);
  file->inner->pMethods = nullptr;
  file->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int opened = g_default_vfs->xOpen(g_default_vfs, name, file->inner, flags, out_flags);
  if (opened != SQLITE_OK || file->inner->pMethods == nullptr) {
    if (file->inner->pMethods != nullptr) file->inner->pMethods->xClose(file->inner);
    file->~JoiningFile();
    handle->pMethods = nullptr;
    return opened != SQLITE_OK ? opened : SQLITE_CANTOPEN;
  }
  file->base.pMethods = methods_for(file->inner->pMethods->iVersion);
  return SQLITE_OK;
}

std::mutex g_release_mutex;
// Guarded by g_release_mutex; empty for the default (a background release).
HeldLogRelease g_release;

void release_held_log(int fd) {
  HeldLogRelease release;
  {
    std::lock_guard lock(g_release_mutex);
    release = g_release;
  }
  auto close_it = [fd]() noexcept { ::close(fd); };
  if (release) {
    release(std::move(close_it));
    return;
  }
  if (!parallel::release_in_background(close_it)) close_it();
}

// A connection that closes a database last deletes its log. The log is kept
// open while its name is removed, and closed on a thread of its own: the name
// is gone at once, and the kernel frees the log's cached pages (a finished
// run's log is tens of megabytes; freeing them took most of its close) when
// that thread closes it, not while the closing connection waits.
int joining_delete(sqlite3_vfs*, const char* name, int sync_directory) {
  int held = -1;
  if (name != nullptr && std::string_view(name).ends_with("-wal")) {
    held = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  const int deleted = g_default_vfs->xDelete(g_default_vfs, name, sync_directory);
  if (held >= 0) release_held_log(held);
  return deleted;
}

}  // namespace

HeldLogRelease set_held_log_release(HeldLogRelease release) {
  std::lock_guard lock(g_release_mutex);
  return std::exchange(g_release, std::move(release));
}

const char* frame_joining_vfs_name() {
  static const bool registered = [] {
    g_default_vfs = sqlite3_vfs_find(nullptr);
    if (g_default_vfs == nullptr) return false;
    // Every call but the opening of a file goes to the default VFS's own
    // functions, which read nothing of the VFS but what this copy keeps.
    static sqlite3_vfs vfs = *g_default_vfs;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.szOsFile = kInnerOffset + g_default_vfs->szOsFile;
    vfs.xOpen = joining_open;
    vfs.xDelete = joining_delete;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kVfsName : nullptr;
}

std::string file_uri(std::string_view path, std::string_view vfs) {
  std::string uri = "file:";
  uri.reserve(path.size() + vfs.size() + 16);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '.' || byte == '-' || byte == '_' ||
        byte == '~') {
      uri += c;
    } else {
      uri += fmt::format("%{:02X}", byte);
    }
  }
  uri += "?vfs=";
  uri += vfs;
  return uri;
}

}  // namespace quarn_optimizer_platform::sqlite
