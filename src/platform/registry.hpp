#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/config/run_config.hpp"
#include "platform/correlation.hpp"

namespace quarn_optimizer_platform::registry {

inline constexpr std::string_view kRunRegistryFileName = "run_registry.jsonl";

// What a registry line copies out of the run's configuration.
struct RunRegistryConfig {
  std::string run_id;
  std::string proposer_backend;  // the proposer section's `backend`, unchanged
  std::optional<correlation::CorrelationEnvelope> correlation;

  static RunRegistryConfig from_config(const config::QuarnOptimizerConfig& config);
};

// One line of "run_registry.jsonl": a run's start or its end. It carries no
// schema tag, and its line lists the keys in field order.
struct RunRegistryEntry {
  std::string ts;
  std::string run_id;
  std::string status;
  std::string run_dir;
  std::string manifest_path;
  std::string event_feed_path;
  std::string normalized_event_feed_path;
  std::string cache_profile_path;
  std::string best_candidate_path;
  std::string candidate_registry_path;
  std::string frontier_path;
  std::string cache_mode;
  std::string cache_namespace;
  std::string proposer_backend;
  std::optional<std::string> best_candidate_id;
  std::optional<double> cost_usd;
  std::optional<Json> usage;
  std::optional<Json> storage;  // left out of the line when absent
  std::optional<correlation::CorrelationEnvelope> correlation;  // likewise

  static const record::RecordSpec<RunRegistryEntry>& spec();

  // The common base of the builders: the time, the run's paths as text, its
  // id, proposer backend and correlation, the cache mode and namespace.
  static RunRegistryEntry new_entry(const artifacts::ArtifactPaths& paths,
                                    const RunRegistryConfig& config, cache::CacheMode cache_mode,
                                    std::string_view cache_namespace, std::string_view status,
                                    std::optional<Json> usage,
                                    const system::Clock& clock = system::real_clock());
  static RunRegistryEntry started(const artifacts::ArtifactPaths& paths,
                                  const RunRegistryConfig& config, cache::CacheMode cache_mode,
                                  std::string_view cache_namespace,
                                  const system::Clock& clock = system::real_clock());
  static RunRegistryEntry finished(const artifacts::ArtifactPaths& paths,
                                   const RunRegistryConfig& config, cache::CacheMode cache_mode,
                                   std::string_view cache_namespace,
                                   std::string best_candidate_id, std::optional<double> cost_usd,
                                   Json usage, Json storage,
                                   const system::Clock& clock = system::real_clock());
  static RunRegistryEntry failed(const artifacts::ArtifactPaths& paths,
                                 const RunRegistryConfig& config, cache::CacheMode cache_mode,
                                 std::string_view cache_namespace, std::optional<double> cost_usd,
                                 Json usage, Json storage,
                                 const system::Clock& clock = system::real_clock());
  static RunRegistryEntry cancelled(const artifacts::ArtifactPaths& paths,
                                    const RunRegistryConfig& config, cache::CacheMode cache_mode,
                                    std::string_view cache_namespace,
                                    std::optional<double> cost_usd, Json usage, Json storage,
                                    const system::Clock& clock = system::real_clock());

  // The compact line in field order, with its "\n".
  std::string to_line() const;
};

// The entries of one registry line, read strictly: one or more objects (with
// blanks or nothing between them), every one a whole entry; a key given
// twice, a missing text field or a value of the wrong type fails with the
// JSON kind. A blank line holds no entry.
Result<std::vector<RunRegistryEntry>> read_registry_line(std::string_view line);

// The registry file of one output directory, shared by all its runs.
class RunRegistry {
 public:
  explicit RunRegistry(std::filesystem::path path,
                       const files::FileSystem& files = files::real_file_system())
      : path_(std::move(path)), files_(&files) {}
  // "run_registry.jsonl" in the output directory.
  static RunRegistry for_output_dir(const std::filesystem::path& output_dir,
                                    const files::FileSystem& files = files::real_file_system());

  const std::filesystem::path& path() const { return path_; }

  // Adds the entry unless the file already holds one of the same run with the
  // same status. The scan and the write happen under one exclusive lock on
  // the file, so concurrent appends of threads and processes never duplicate
  // or interleave lines.
  Status append(const RunRegistryEntry& entry) const;

 private:
  std::filesystem::path path_;
  const files::FileSystem* files_;
};

}  // namespace quarn_optimizer_platform::registry
