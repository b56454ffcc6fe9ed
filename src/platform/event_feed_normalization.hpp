#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/events.hpp"

namespace quarn_optimizer_platform::events {

// Writes what `normalize_event_feed` writes for the feed, byte for byte,
// without reading again the lines the writer that kept `kept` wrote: a line
// that is a kept record's text is normalized from the record's event. The
// records are those of the feed's writer (`EventWriter::records`), in order;
// lines of no record are read as `normalize_event_feed` reads them.
Status normalize_event_feed_with_kept(const std::filesystem::path& event_feed,
                                      const std::vector<EventStreamRecord>& kept,
                                      const std::filesystem::path& output,
                                      const std::filesystem::path& root,
                                      const files::FileSystem& files = files::real_file_system());

// The SHA-256 (lowercase hex) and the size of a file's bytes.
struct FileDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// The feed's bytes as `normalize_event_feed_with_kept` read them and the
// normalized feed's as it wrote them: the files' own while neither changes.
struct NormalizedFeedDigests {
  FileDigest feed;
  FileDigest normalized;
};

// As `normalize_event_feed_with_kept`, and digests the two texts it holds,
// so that the files need not be read back to be referenced.
Result<NormalizedFeedDigests> normalize_event_feed_with_kept_digested(
    const std::filesystem::path& event_feed, const std::vector<EventStreamRecord>& kept,
    const std::filesystem::path& output, const std::filesystem::path& root,
    const files::FileSystem& files = files::real_file_system());

}  // namespace quarn_optimizer_platform::events
