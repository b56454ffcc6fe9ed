#pragma once

#include <functional>
#include <string>
#include <string_view>

// The file layer under the connections that write a write-ahead log at every
// step of a run (the workspace, a run's transition log, the request cache).
// Connection::open puts it under a connection when OpenOptions asks for it.

namespace quarn_optimizer_platform::sqlite {

// The name of a SQLite VFS that passes every call to the default one, except
// that it writes each commit to a write-ahead log with one write where SQLite
// makes two per frame, the frame's header and then its page: the bytes SQLite
// writes to the log one behind the other are held and go out together with
// the page of the frame that ends the commit, or before any other call on the
// file, any write elsewhere, or once 64 KiB are held. The bytes of every
// file are those the default VFS leaves, and its locks are the default VFS's
// own, so connections of either VFS share a file.
// A log it deletes (as the last connection to a database closes) loses its
// name at once but is closed, and its cached pages freed, by the release of
// the file held open meanwhile, on a background thread.
// Registered on first use; null when SQLite refused it.
const char* frame_joining_vfs_name();

// Runs the closing of a deleted log that was held open (a test holds it to
// see the log's name gone while its file is still held). Empty: on a
// background thread, or at once when none could be started.
using HeldLogRelease = std::function<void(std::function<void()> close_held)>;

// Sets the release used from here on; gives the one set before.
HeldLogRelease set_held_log_release(HeldLogRelease release);

// A URI naming the file at `path` and the VFS that opens it. Every byte of the
// path but letters, digits and ".-_~" is percent-encoded, so that the path
// reads back whole and nothing in it can pass for a parameter or an authority.
std::string file_uri(std::string_view path, std::string_view vfs);

}  // namespace quarn_optimizer_platform::sqlite
