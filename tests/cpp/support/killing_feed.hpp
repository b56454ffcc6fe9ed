#pragma once

// An event feed door that kills the process at one append of a step's lines
// (those naming `marker`): after that append, or before it. The tests that
// fork a child to be killed there check what the resumed run makes of the
// feeds and the stored event stream.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/files.hpp"

namespace quarn_optimizer_platform::testing {

class KillingFeed final : public files::PosixFileSystem {
 public:
  KillingFeed(std::filesystem::path feed, std::string marker, bool after)
      : feed_(std::move(feed)), marker_(std::move(marker)), after_(after) {}

  Result<std::unique_ptr<files::AppendFile>> open_append(
      const std::filesystem::path& path) const override {
    QUARN_TRY(auto file, PosixFileSystem::open_append(path));
    if (path != feed_) return file;
    return std::unique_ptr<files::AppendFile>(new Killing(std::move(file), *this));
  }

 private:
  class Killing final : public files::AppendFile {
   public:
    Killing(std::unique_ptr<AppendFile> file, const KillingFeed& door)
        : file_(std::move(file)), door_(door) {}
    Status append(std::string_view text) override {
      const bool marked = text.find(door_.marker_) != std::string_view::npos;
      if (marked && !door_.after_) raise(SIGKILL);
      QUARN_CHECK(file_->append(text));
      if (marked) raise(SIGKILL);
      return {};
    }
    Status sync_data() override { return file_->sync_data(); }

   private:
    std::unique_ptr<AppendFile> file_;
    const KillingFeed& door_;
  };

  std::filesystem::path feed_;
  std::string marker_;
  bool after_;
};

}  // namespace quarn_optimizer_platform::testing
