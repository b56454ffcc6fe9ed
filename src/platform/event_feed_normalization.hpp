#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/digest.hpp"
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

// The normalization of the whole lines a feed held at one moment, taken
// while its writer may still append: their normalized text, the digest of
// their bytes and how far they matched the writer's kept records. The
// normalization at the end then reads and normalizes only the lines after
// them (a feed is only ever appended to, and a line cut back was never
// whole). Empty when taken from nothing.
struct NormalizedFeedAhead {
  // The feed's bytes taken: whole lines, the last ending in "\n".
  std::uint64_t bytes = 0;
  // Their normalized lines joined by "\n", without a line end after the last.
  std::string normalized;
  // The first kept record none of those lines is the text of.
  std::size_t next_kept = 0;
  std::shared_ptr<digest::Sha256> feed_digest;
};

// The normalization of the feed's whole lines as they stand now (see
// `normalize_event_feed_with_kept`); `kept` must not change while it runs,
// and afterwards only grow. Once `stop` (when given) is set it ends soon,
// having taken nothing.
Result<NormalizedFeedAhead> normalize_event_feed_ahead(
    const std::filesystem::path& event_feed, const std::vector<EventStreamRecord>& kept,
    const std::filesystem::path& root, const files::FileSystem& files = files::real_file_system(),
    const std::atomic<bool>* stop = nullptr);

// Whether the normalized feed is synced as it is written, or left to a
// writer that syncs it later (through the file door's `sync_files`) before
// anything that must find it on disk.
enum class NormalizedFeedSync : std::uint8_t { AsWritten, Later };

// As `normalize_event_feed_with_kept`, and digests the two texts it holds,
// so that the files need not be read back to be referenced. With `ahead`
// (spent), the lines it took are not read again: the feed is read from its
// end on, unless the feed no longer ends a line there, when it is read whole.
// The bytes written and the digests are those of the whole read either way.
Result<NormalizedFeedDigests> normalize_event_feed_with_kept_digested(
    const std::filesystem::path& event_feed, const std::vector<EventStreamRecord>& kept,
    const std::filesystem::path& output, const std::filesystem::path& root,
    const files::FileSystem& files = files::real_file_system(),
    NormalizedFeedAhead* ahead = nullptr,
    NormalizedFeedSync sync = NormalizedFeedSync::AsWritten);

}  // namespace quarn_optimizer_platform::events
