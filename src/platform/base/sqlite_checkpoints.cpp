#include "platform/base/sqlite_checkpoints.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace quarn_optimizer_platform::sqlite::detail {
namespace {

// Another pass (the writer's inline one, another connection's) holds the
// log's checkpoint lock: nothing failed, the log is being folded.
bool is_benign(int code) {
  const int primary = code & 0xff;
  return code == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

OptimizerError pass_failure(sqlite3* handle, int code) {
  const char* text = handle != nullptr ? sqlite3_errmsg(handle) : nullptr;
  std::string message = text != nullptr && std::strcmp(text, "not an error") != 0
                            ? std::string(text)
                            : std::string(sqlite3_errstr(code));
  return OptimizerError::sqlite(code, fmt::format("folding the write-ahead log: {}", message));
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(CheckpointSettings settings, std::string file_name,
                                             std::string vfs, int synchronous)
    : settings_(settings),
      file_name_(std::move(file_name)),
      vfs_(std::move(vfs)),
      synchronous_(synchronous) {}

BackgroundCheckpoints::~BackgroundCheckpoints() { (void)stop(); }

int BackgroundCheckpoints::on_commit(void* data, sqlite3* writer, const char* database,
                                     int pages) {
  auto* self = static_cast<BackgroundCheckpoints*>(data);
  if (database == nullptr || std::strcmp(database, "main") != 0) return SQLITE_OK;
  bool folded_since = false;
  {
    std::lock_guard lock(self->mutex_);
    if (self->failure_code_ != 0) {
      // The commit itself is done; its caller learns that the log is not
      // being folded. Reported once.
      const int code = self->failure_code_;
      self->failure_code_ = 0;
      self->failure_.reset();
      return code;
    }
    folded_since = self->passes_begun_ != self->passes_at_last_commit_;
    self->passes_at_last_commit_ = self->passes_begun_;
  }
  // The thread has fallen behind when a pass asked for by the commit before
  // has not begun since; one that was not asked for is idle, and is asked.
  const bool behind = !folded_since && self->asked_at_last_commit_;
  const auto note_asked = [self] {
    std::lock_guard lock(self->mutex_);
    self->asked_at_last_commit_ = self->requested_;
  };
  // The log's length before this commit, as far as this writer knows: none
  // when the log was begun again since its last commit.
  const int before = pages < self->last_pages_ ? 0 : self->last_pages_;
  self->last_pages_ = pages;
  if (pages < self->asked_at_pages_) self->asked_at_pages_ = 0;  // begun again
  // A log that was past the bound before this commit, when the pass asked
  // for then has not begun (the thread has fallen behind), is folded inline;
  // so is one that was far past it already, pass or no pass. A commit that
  // takes the log past a bound by itself (one long transaction), or finds
  // the thread idle, asks the thread instead, and the commit after it folds
  // inline what no pass has folded by then, so the log stays within the
  // bound plus two commits while the thread keeps up, and within the hard
  // bound plus two when it cannot. A long transaction's fold is then left to
  // the thread, off the writer's thread.
  const int hard_bound = std::max(self->settings_.hard_inline_pages, self->settings_.inline_pages);
  const bool past_bound = pages >= self->settings_.inline_pages;
  const bool far_past = pages >= hard_bound && before >= hard_bound;
  if (past_bound && before >= self->settings_.inline_pages && (behind || far_past)) {
    const int rc =
        sqlite3_wal_checkpoint_v2(writer, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    note_asked();
    return is_benign(rc) ? SQLITE_OK : rc;
  }
  // One pass per threshold's worth of new log: a pass copies everything
  // committed when it starts, so asking again before that much more is in
  // the log would only sync the files again for a few pages.
  if (past_bound || pages - self->asked_at_pages_ >= self->settings_.threshold_pages) {
    self->asked_at_pages_ = pages;
    self->request();
  }
  note_asked();
  return SQLITE_OK;
}

void BackgroundCheckpoints::request() {
  std::lock_guard lock(mutex_);
  if (stopping_ || ended_) return;
  requested_ = true;
  if (settings_.manual) return;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { thread_main(); });
    return;
  }
  wake_.notify_one();
}

int BackgroundCheckpoints::open_own() {
  if (own_ != nullptr) return SQLITE_OK;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file_name_.c_str(), &raw, SQLITE_OPEN_READWRITE,
                           vfs_.empty() ? nullptr : vfs_.c_str());
  if (rc == SQLITE_OK) sqlite3_extended_result_codes(raw, 1);
  // The passes sync as the writer's own folds would; the read opens the log.
  const std::string setup =
      fmt::format("PRAGMA synchronous = {}; PRAGMA schema_version;", synchronous_);
  if (rc == SQLITE_OK) rc = sqlite3_exec(raw, setup.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const int code = raw != nullptr ? sqlite3_extended_errcode(raw) : rc;
    // A file that another connection holds for a moment (recovering or
    // restarting its log) is no failure: the log is folded by the next pass
    // asked for, or inline. Recorded, it would come back as the
    // error of the writer's next commit, which has committed all the same;
    // under many connections (a service opening one per request) that made
    // successful writes answer "SQL logic error".
    if (!is_benign(code)) record(code, pass_failure(raw, code));
    sqlite3_close_v2(raw);
    return code;
  }
  own_ = raw;
  return SQLITE_OK;
}

int BackgroundCheckpoints::pass() {
  if (const int opened = open_own(); opened != SQLITE_OK) return opened;
  const int rc =
      sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (!is_benign(rc)) record(rc, pass_failure(own_, rc));
  return rc;
}

void BackgroundCheckpoints::record(int code, OptimizerError failure) {
  std::lock_guard lock(mutex_);
  if (failure_code_ != 0) return;
  failure_code_ = code;
  failure_ = std::move(failure);
}

void BackgroundCheckpoints::thread_main() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) break;
    requested_ = false;
    running_ = true;
    ++passes_begun_;
    lock.unlock();
    int rc = SQLITE_ERROR;
    try {
      rc = pass();
    } catch (...) {
      // Recording the failure builds its text, which may throw (out of
      // memory); no exception leaves a thread. The writer's inline folds
      // still bound the log.
    }
    lock.lock();
    running_ = false;
    if (own_ == nullptr && !is_benign(rc)) {
      // Without a connection there is nothing to pass with; the writer's
      // inline folds keep the log bounded. (A busy file is tried again at
      // the next pass asked for.)
      ended_ = true;
      requested_ = false;
    }
    idle_.notify_all();
    if (ended_) break;
  }
  lock.unlock();
  if (own_ != nullptr) {
    sqlite3_close_v2(own_);
    own_ = nullptr;
  }
}

bool BackgroundCheckpoints::run_requested() {
  {
    std::lock_guard lock(mutex_);
    if (!settings_.manual || !requested_ || stopping_) return false;
    requested_ = false;
    ++passes_begun_;
  }
  (void)pass();
  return true;
}

void BackgroundCheckpoints::wait_until_idle() {
  std::unique_lock lock(mutex_);
  if (settings_.manual) return;
  idle_.wait(lock, [this] { return (!requested_ && !running_) || stopping_ || ended_; });
}

Status BackgroundCheckpoints::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
  if (own_ != nullptr) {
    sqlite3_close_v2(own_);
    own_ = nullptr;
  }
  std::lock_guard lock(mutex_);
  if (failure_code_ == 0) return ok_status();
  OptimizerError failure = failure_ ? *failure_ : pass_failure(nullptr, failure_code_);
  failure_code_ = 0;
  failure_.reset();
  return failure;
}

}  // namespace quarn_optimizer_platform::sqlite::detail
