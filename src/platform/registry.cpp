/*
 * Builds the entries of a run registry and appends each as one line of JSON unless its run and
 * status are already listed. The builders share one base step and then set the fields that belong
 * to their outcome. Writing and reading both go through the field table in spec(), so the two
 * directions agree on the keys. An append hands the file layer the finished line, its key and a
 * callback that turns an existing line into keys; the file layer then decides whether to write.
 */
#include "platform/registry.hpp"

#include <string>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::registry {
namespace {

std::string path_text(const std::filesystem::path& path) { return files::path_text(path); }

// True for an empty line too, since the loop then finds nothing to object to. Only these six ASCII
// characters count as blank; any other byte sends the line on to the JSON reader.
bool is_blank_line(std::string_view line) {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// One text per run and status; the length first, so that no two pairs
// give one text.
std::string listed_key(std::string_view run_id, std::string_view status) {
  // Run "ab" with status "c" gives "2:abc", and run "a" with status "bc" gives "1:abc"; without
  // the length both would be "abc" and one would hide the other.
  return std::to_string(run_id.size()) + ":" + std::string(run_id) + std::string(status);
}

}  // namespace

// The order of this table is the order of the keys in a written line, so moving a field here
// changes the file's text. Unknown keys are ignored on reading, so lines with additional keys can
// still be read.
const record::RecordSpec<RunRegistryEntry>& RunRegistryEntry::spec() {
  using R = RunRegistryEntry;
  static const record::RecordSpec<R> spec{
      "RunRegistryEntry",
      record::UnknownFields::Ignore,
      {
          record::field("ts", &R::ts),
          record::field("run_id", &R::run_id),
          record::field("status", &R::status),
          record::field("run_dir", &R::run_dir),
          record::field("manifest_path", &R::manifest_path),
          record::field("event_feed_path", &R::event_feed_path),
          record::field("normalized_event_feed_path", &R::normalized_event_feed_path),
          record::field("cache_profile_path", &R::cache_profile_path),
          record::field("best_candidate_path", &R::best_candidate_path),
          record::field("candidate_registry_path", &R::candidate_registry_path),
          record::field("frontier_path", &R::frontier_path),
          record::field("cache_mode", &R::cache_mode),
          record::field("cache_namespace", &R::cache_namespace),
          record::field("proposer_backend", &R::proposer_backend),
          record::field("best_candidate_id", &R::best_candidate_id),
          record::field("cost_usd", &R::cost_usd),
          record::field("usage", &R::usage),
          record::field("storage", &R::storage).left_out_when_null(),
          record::field("correlation", &R::correlation).left_out_when_null(),
      },
      nullptr,
      /*map_only=*/true,
  };
  return spec;
}

RunRegistryConfig RunRegistryConfig::from_config(const config::QuarnOptimizerConfig& config) {
  // The values are matched by position, and the first two are both strings: reordering the
  // struct's members without changing this line would swap them and still compile.
  return RunRegistryConfig{config.run.run_id, config.proposer.backend, config.run.correlation};
}

// Leaves best_candidate_id, cost_usd and storage unset; the builders for ended runs fill in what
// applies to them. The status is taken as given, with no check against the four used below.
RunRegistryEntry RunRegistryEntry::new_entry(const artifacts::ArtifactPaths& paths,
                                             const RunRegistryConfig& config,
                                             cache::CacheMode cache_mode,
                                             std::string_view cache_namespace,
                                             std::string_view status, std::optional<Json> usage,
                                             const system::Clock& clock) {
  RunRegistryEntry entry;
  // The time is that of building the entry, not of appending it.
  entry.ts = text::format_rfc3339(clock.now());
  entry.run_id = config.run_id;
  entry.status = std::string(status);
  entry.run_dir = path_text(paths.run_dir());
  entry.manifest_path = path_text(paths.manifest_path());
  entry.event_feed_path = path_text(paths.event_feed_path());
  entry.normalized_event_feed_path = path_text(paths.normalized_event_feed_path());
  entry.cache_profile_path = path_text(paths.cache_profile_path());
  entry.best_candidate_path = path_text(paths.best_candidate_path());
  entry.candidate_registry_path = path_text(paths.candidate_registry_path());
  entry.frontier_path = path_text(paths.frontier_path());
  entry.cache_mode = std::string(cache::cache_mode_name(cache_mode));
  entry.cache_namespace = std::string(cache_namespace);
  entry.proposer_backend = config.proposer_backend;
  entry.usage = std::move(usage);
  entry.correlation = config.correlation;
  return entry;
}

RunRegistryEntry RunRegistryEntry::started(const artifacts::ArtifactPaths& paths,
                                           const RunRegistryConfig& config,
                                           cache::CacheMode cache_mode,
                                           std::string_view cache_namespace,
                                           const system::Clock& clock) {
  // No usage is given at the start, and cost, best candidate and storage stay unset as well, so a
  // started line has no storage key.
  return new_entry(paths, config, cache_mode, cache_namespace, "started", std::nullopt, clock);
}

// The only builder that sets best_candidate_id; a failed or cancelled entry leaves it unset.
RunRegistryEntry RunRegistryEntry::finished(const artifacts::ArtifactPaths& paths,
                                            const RunRegistryConfig& config,
                                            cache::CacheMode cache_mode,
                                            std::string_view cache_namespace,
                                            std::string best_candidate_id,
                                            std::optional<double> cost_usd, Json usage,
                                            Json storage, const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "finished", std::move(usage), clock);
  entry.best_candidate_id = std::move(best_candidate_id);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

// The status is part of the key that append compares, so this entry is added beside the run's
// "started" line and does not replace it.
RunRegistryEntry RunRegistryEntry::failed(const artifacts::ArtifactPaths& paths,
                                          const RunRegistryConfig& config,
                                          cache::CacheMode cache_mode,
                                          std::string_view cache_namespace,
                                          std::optional<double> cost_usd, Json usage, Json storage,
                                          const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "failed", std::move(usage), clock);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

// Sets the same fields as failed and differs only in the status, which gives it a key of its own.
RunRegistryEntry RunRegistryEntry::cancelled(const artifacts::ArtifactPaths& paths,
                                             const RunRegistryConfig& config,
                                             cache::CacheMode cache_mode,
                                             std::string_view cache_namespace,
                                             std::optional<double> cost_usd, Json usage,
                                             Json storage, const system::Clock& clock) {
  RunRegistryEntry entry =
      new_entry(paths, config, cache_mode, cache_namespace, "cancelled", std::move(usage), clock);
  entry.cost_usd = cost_usd;
  entry.storage = std::move(storage);
  return entry;
}

std::string RunRegistryEntry::to_line() const {
  std::vector<std::pair<std::string_view, Json>> members;
  // Members are collected in a list, not in a Json object, because an object would sort its keys
  // and lose the table's order.
  for (const auto& field : spec().fields) {
    // This test comes before the write so that an absent storage or correlation drops its key
    // altogether; fields without such a test are written even when unset.
    if (field.leave_out && field.leave_out(*this)) continue;
    members.emplace_back(field.name, field.write(*this));
  }
  std::string line = json::write_compact_ordered(members);
  // JSON escapes line breaks inside strings, so this is the one line break in the text and one
  // entry stays one line of the file.
  line.push_back('\n');
  return line;
}

// Reads object after object until the input ends, so a line with two entries run together gives
// both. The first failure ends the call, and entries read before it are not returned.
Result<std::vector<RunRegistryEntry>> read_registry_line(std::string_view line) {
  std::vector<RunRegistryEntry> entries;
  // Repeated keys have to be refused while parsing: the Json object built from the text holds a
  // key once, so read_record could no longer notice them.
  json_reader::Reader reader(line, json_reader::Reader::RepeatedMembers::Refuse);
  while (reader.peek().has_value()) {
    QUARN_TRY(const Json value, reader.read_value());
    auto source = record::json_value_source(value);
    QUARN_TRY(auto entry, record::read_record(*source, RunRegistryEntry::spec()));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The registry keeps a pointer to `files`, so that object must outlive it.
RunRegistry RunRegistry::for_output_dir(const std::filesystem::path& output_dir,
                                        const files::FileSystem& files) {
  return RunRegistry(output_dir / std::string(kRunRegistryFileName), files);
}

Status RunRegistry::append(const RunRegistryEntry& entry) const {
  files::ListedEntry listed;
  // A second "started" of the same run meets its own key and is not written, while its "finished"
  // has a new key and is.
  listed.key = listed_key(entry.run_id, entry.status);
  listed.line = entry.to_line();
  listed.known_without_lock = true;
  // A whole line the registry cannot read refuses every append, naming the
  // file and the line, so that a damaged registry is seen rather than added
  // to; a torn last line, which an interrupted append leaves, is cut back.
  listed.keys_of = [this](std::string_view line) -> Result<std::vector<std::string>> {
    // Checked before parsing, so bad bytes are reported as an io error that carries the registry's
    // path.
    if (!text::is_valid_utf8(line)) {
      return OptimizerError::io(path_text(path_),
                                error::IoSource::other("stream did not contain valid UTF-8"));
    }
    std::vector<std::string> keys;
    // Settled before the parser runs, because the JSON grammar does not count form feed and
    // vertical tab as whitespace while is_blank_line does.
    if (is_blank_line(line)) return keys;
    QUARN_TRY(const auto existing, read_registry_line(line));
    for (const RunRegistryEntry& other : existing) {
      // One key for each entry on the line, so entries sharing a line are all recognised.
      keys.push_back(listed_key(other.run_id, other.status));
    }
    return keys;
  };
  return files_->append_line_unless_listed(path_, listed);
}

}  // namespace quarn_optimizer_platform::registry
