#pragma once

// Internal to the cache module: the file layer under the request cache's
// SQLite connection.

namespace quarn_optimizer_platform::cache {

// The name of a SQLite VFS that passes every call to the default one, except
// that it writes each frame of a write-ahead log with one write where SQLite
// makes two, the frame's header and then its page: the header waits for the
// page written right behind it, and any other call on the file writes it
// first. The bytes of every file are those the default VFS leaves. Registered
// on first use; null when SQLite refused it.
const char* frame_joining_vfs_name();

}  // namespace quarn_optimizer_platform::cache
