#pragma once

// A SQLite VFS whose files are the default VFS's, except that each write to a
// file of one kind (the database, its log) first asks a test whether to fail.

#include <deque>
#include <mutex>
#include <string>

#include <sqlite3.h>

namespace quarn_test_support {

// SQLITE_OK passes the write on; any other code is what the write returns.
using WriteVerdict = int (*)(int amount, sqlite3_int64 offset);

namespace failing_vfs_detail {

struct State {
  std::string name;
  sqlite3_vfs* base = nullptr;
  const sqlite3_io_methods* methods = nullptr;
  sqlite3_io_methods failing{};
  int kind = 0;
  WriteVerdict verdict = nullptr;
  sqlite3_vfs vfs{};
  // The failing methods are made from the first file's own, once: files are
  // opened on several threads (a connection's, its folding thread's).
  std::once_flag methods_made;
};

// One state per registered name: the test files of one program each register
// their own VFS, and must not see each other's verdicts. The list is only
// appended to, and a state never moves.
inline std::deque<State>& states() {
  static std::deque<State> held;
  return held;
}

inline int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  for (State& held : states()) {
    if (file->pMethods != &held.failing) continue;
    const int verdict = held.verdict(amount, offset);
    if (verdict != SQLITE_OK) return verdict;
    return held.methods->xWrite(file, data, amount, offset);
  }
  return SQLITE_IOERR_WRITE;
}

inline int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                int* out_flags) {
  State& held = *static_cast<State*>(vfs->pAppData);
  const int rc = held.base->xOpen(held.base, name, file, flags, out_flags);
  if (rc == SQLITE_OK && (flags & held.kind) != 0 && file->pMethods != nullptr) {
    const sqlite3_io_methods* own = file->pMethods;
    std::call_once(held.methods_made, [&held, own] {
      held.methods = own;
      held.failing = *own;
      held.failing.xWrite = write;
    });
    file->pMethods = &held.failing;
  }
  return rc;
}

}  // namespace failing_vfs_detail

// Registers the VFS under `name` (once per process and name: later calls
// return the first one's name), for the files opened with `kind` among their
// flags (SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL), as the default VFS when asked.
// Null when SQLite refused it.
inline const char* register_failing_vfs(const char* name, int kind, WriteVerdict verdict,
                                        bool make_default) {
  using namespace failing_vfs_detail;
  for (State& held : states()) {
    if (held.name == name) return held.vfs.zName;
  }
  State& held = states().emplace_back();
  held.name = name;
  held.base = sqlite3_vfs_find(nullptr);
  held.kind = kind;
  held.verdict = verdict;
  held.vfs = *held.base;
  held.vfs.pNext = nullptr;
  held.vfs.zName = held.name.c_str();
  held.vfs.pAppData = &held;
  held.vfs.xOpen = open;
  return sqlite3_vfs_register(&held.vfs, make_default ? 1 : 0) == SQLITE_OK ? held.vfs.zName
                                                                           : nullptr;
}

}  // namespace quarn_test_support
