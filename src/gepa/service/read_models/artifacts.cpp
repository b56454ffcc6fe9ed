#include "gepa/service/read_models.hpp"

#include <system_error>

#include "gepa/service/read_models/internal.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {
namespace {

namespace fs = std::filesystem;
namespace detail = read_models_detail;
namespace run_files = quarn_optimizer_platform::artifacts;
using quarn_optimizer_platform::text::ends_with;

struct WellKnownName {
  std::string_view name;
  std::string_view result_member;
  // The file's own name in the run directory.
  std::string_view file_name;
};

// The manifest names prefer the row's own manifest path. The score chart is
// an SVG image and has only its SVG name: a PNG name serving SVG bytes would
// lie to a client that goes by the name.
constexpr WellKnownName kWellKnownNames[] = {
    {"events.jsonl", "event_feed_path", run_files::kEventFeedFile},
    {"event_feed.jsonl", "event_feed_path", run_files::kEventFeedFile},
    {"manifest.json", "manifest_path", run_files::kResultManifestFile},
    {"result_manifest.json", "manifest_path", run_files::kResultManifestFile},
    {"frontier.json", "frontier_path", run_files::kFrontierFile},
    {"candidate_registry.json", "candidate_registry_path", run_files::kCandidateRegistryFile},
    {"events.normalized.jsonl", "normalized_event_feed_path", run_files::kNormalizedEventFeedFile},
    {"normalized_event_feed.jsonl", "normalized_event_feed_path", run_files::kNormalizedEventFeedFile},
    {"score_chart.svg", "score_chart_path", run_files::kScoreChartFile},
    {"cache_profile.json", "cache_profile_path", run_files::kCacheProfileFile},
};

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto part = path.begin();
  for (auto expected = prefix.begin(); expected != prefix.end(); ++expected, ++part) {
    if (expected->empty()) continue;  // the trailing empty step of "dir/"
    if (part == path.end() || *part != *expected) return false;
  }
  return true;
}

}  // namespace

std::string_view artifact_content_type(std::string_view file_name) {
  if (ends_with(file_name, ".json")) return "application/json";
  if (ends_with(file_name, ".jsonl")) return "application/x-ndjson";
  if (ends_with(file_name, ".svg")) return "image/svg+xml";
  if (ends_with(file_name, ".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<std::string> well_known_artifact_path(
    const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
    std::string_view name) {
  for (const auto& known : kWellKnownNames) {
    if (known.name != name) continue;
    if (known.result_member == "manifest_path" && request.result_manifest_path.has_value()) {
      return *request.result_manifest_path;
    }
    if (!request.result.is_object()) return std::nullopt;
    const auto found = request.result.find(known.result_member);
    if (found == request.result.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string_view> well_known_artifact_file_name(std::string_view name) {
  for (const auto& known : kWellKnownNames) {
    if (known.name == name) return known.file_name;
  }
  return std::nullopt;
}

std::optional<std::string> artifact_path_for_name(
    const std::vector<quarn_optimizer_platform::artifacts::ArtifactRef>& refs,
    std::string_view name) {
  for (const auto& ref : refs) {
    const fs::path path(ref.path);
    if (!path.has_filename()) continue;
    const std::string final_component = path.filename().native();
    if (final_component == ".." || !quarn_optimizer_platform::text::is_valid_utf8(final_component)) {
      continue;
    }
    if (final_component == name) return ref.path;
  }
  return std::nullopt;
}

std::optional<fs::path> confine_artifact_path(const fs::path& run_dir, std::string_view recorded_path) {
  const fs::path recorded{std::string(recorded_path)};
  if (recorded.empty()) return std::nullopt;
  for (const auto& part : recorded) {
    if (part == "..") return std::nullopt;
  }
  // A relative path that already starts with the (relative) run directory
  // was made from it, against the same working directory.
  fs::path candidate = recorded;
  if (recorded.is_relative() && !(run_dir.is_relative() && starts_with_components(recorded, run_dir))) {
    candidate = run_dir / recorded;
  }
  std::error_code error;
  const fs::path root = fs::weakly_canonical(run_dir, error);
  if (error) return std::nullopt;
  // Links are followed here, so one that points out of the run directory
  // resolves outside it and is refused below.
  const fs::path resolved = fs::weakly_canonical(candidate, error);
  if (error) return std::nullopt;
  if (!starts_with_components(resolved, root) || resolved == root) return std::nullopt;
  // The resolved path is the one read, so a link checked here is not
  // followed again to somewhere else.
  return resolved;
}

}  // namespace quarn_gepa::service
