#pragma once

// A SQLite VFS whose files are the default VFS's, except that each write to a
// file of one kind (the database, its log) first asks a test whether to fail.

#include <sqlite3.h>

namespace quarn_test_support {

// SQLITE_OK passes the write on; any other code is what the write returns.
using WriteVerdict = int (*)(int amount, sqlite3_int64 offset);

namespace failing_vfs_detail {

struct State {
  sqlite3_vfs* base = nullptr;
  const sqlite3_io_methods* methods = nullptr;
  sqlite3_io_methods failing{};
  int kind = 0;
  WriteVerdict verdict = nullptr;
  sqlite3_vfs vfs{};
};

inline State& state() {
  static State held;
  return held;
}

inline int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const int verdict = state().verdict(amount, offset);
  if (verdict != SQLITE_OK) return verdict;
  return state().methods->xWrite(file, data, amount, offset);
}

inline int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                int* out_flags) {
  State& held = state();
  const int rc = held.base->xOpen(held.base, name, file, flags, out_flags);
  if (rc == SQLITE_OK && (flags & held.kind) != 0 && file->pMethods != nullptr) {
    held.methods = file->pMethods;
    held.failing = *file->pMethods;
    held.failing.xWrite = write;
    file->pMethods = &held.failing;
  }
  return rc;
}

}  // namespace failing_vfs_detail

// Registers the VFS under `name` (once per process: later calls return the
// first one's name), for the files opened with `kind` among their flags
// (SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL), as the default VFS when asked.
// Null when SQLite refused it.
inline const char* register_failing_vfs(const char* name, int kind, WriteVerdict verdict,
                                        bool make_default) {
  static const char* registered = [&]() -> const char* {
    using namespace failing_vfs_detail;
    State& held = state();
    held.base = sqlite3_vfs_find(nullptr);
    held.kind = kind;
    held.verdict = verdict;
    held.vfs = *held.base;
    held.vfs.pNext = nullptr;
    held.vfs.zName = name;
    held.vfs.xOpen = open;
    return sqlite3_vfs_register(&held.vfs, make_default ? 1 : 0) == SQLITE_OK ? name : nullptr;
  }();
  return registered;
}

}  // namespace quarn_test_support
