#pragma once

#include <filesystem>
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

}  // namespace quarn_optimizer_platform::events
