#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/error.hpp"

struct sqlite3;

// Folding a connection's write-ahead log back into its database file on a
// thread of its own, so that the commit that fills the log returns without
// copying a thousand pages (and, with syncs, syncing two files) first.
// Connection::checkpoint_in_background sets it up; this is its machinery.

namespace quarn_optimizer_platform::sqlite {

// When a connection's log is folded.
struct CheckpointSettings {
  // A commit that leaves at least this many pages in the log, or this many
  // more than when it last asked, asks the folding thread for a pass
  // (SQLite folds inline at the same count).
  int threshold_pages = 1000;
  // A commit that leaves at least this many pages, when the log held that
  // many before it too and no pass has run since the commit before it, folds
  // the log itself before it returns, as SQLite's own automatic checkpoint
  // would: the log stays bounded when the folding thread falls behind. (The
  // commit that crosses the bound asks the thread.) A pass that ran or is
  // running since then has copied, or is copying, the log: folding it again
  // inline would copy a few pages and sync the database file on the
  // writer's thread, which is what the thread is there to spare it.
  int inline_pages = 8000;
  // Past this many pages the commit folds the log inline all the same, pass
  // or no pass: the bound of a log that grows faster than the passes fold it.
  int hard_inline_pages = 32000;
  // No thread: a pass asked for runs when `Connection::run_requested_checkpoint`
  // is called. For tests, which drive the passes one at a time.
  bool manual = false;
};

namespace detail {

// The folding thread of one writing connection, with a connection of its own
// on the same file and VFS. Its passes are PASSIVE: they copy what no reader
// still needs and never wait for the writer, so they never hold up a commit.
// The log restarts from its beginning at the first write after a pass that
// copied everything, as after an inline fold.
class BackgroundCheckpoints {
 public:
  BackgroundCheckpoints(CheckpointSettings settings, std::string file_name, std::string vfs,
                        int synchronous);
  ~BackgroundCheckpoints();
  BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
  BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

  // The writer's log hook: runs after each of its commits, on its thread.
  static int on_commit(void* self, sqlite3* writer, const char* database, int pages);

  // Manual mode: runs the pass asked for, if any, on the calling thread;
  // false when none was asked for. Its failure is reported as the thread's.
  bool run_requested();
  // Returns once no pass is asked for or running.
  void wait_until_idle();
  // Ends the thread and closes its connection; the failure of a pass that no
  // commit has reported yet comes back here.
  Status stop();

 private:
  void request();
  void thread_main();
  // Opens the own connection when it is not open yet; SQLite's code or OK.
  int open_own();
  // One pass; a pass that found another one running is no failure.
  int pass();
  void record(int code, OptimizerError failure);

  const CheckpointSettings settings_;
  const std::string file_name_;
  const std::string vfs_;
  const int synchronous_;
  sqlite3* own_ = nullptr;
  // The log's length at the commit that last asked for a pass (the writer's
  // thread only).
  int asked_at_pages_ = 0;
  // The log's length at the writer's last commit (the writer's thread only).
  int last_pages_ = 0;
  // The passes begun so far (under the mutex), and how many had begun at the
  // writer's last commit (the writer's thread only).
  std::uint64_t passes_begun_ = 0;
  std::uint64_t passes_at_last_commit_ = 0;
  // Whether a pass was asked for and not yet begun when the writer's last
  // commit ended (the writer's thread only).
  bool asked_at_last_commit_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool requested_ = false;
  bool running_ = false;
  bool stopping_ = false;
  // The thread has ended on its own: its connection could not be opened.
  bool ended_ = false;
  std::thread thread_;
  // The first failure of a pass that neither a commit nor stop has reported.
  std::optional<OptimizerError> failure_;
  int failure_code_ = 0;
};

}  // namespace detail
}  // namespace quarn_optimizer_platform::sqlite
