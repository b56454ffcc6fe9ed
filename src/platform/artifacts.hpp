#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/artifact_store.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::artifacts {

// ---- Run directory layout and artifact references ----

inline constexpr std::string_view kResultManifestFile = "result_manifest.json";
inline constexpr std::string_view kEventFeedFile = "events.jsonl";
inline constexpr std::string_view kNormalizedEventFeedFile = "events.normalized.jsonl";
inline constexpr std::string_view kOptimizerEventFeedFile = "events.optimizer.jsonl";
inline constexpr std::string_view kCacheProfileFile = "cache_profile.json";
inline constexpr std::string_view kBestCandidateFile = "best_candidate.json";
inline constexpr std::string_view kCandidateRegistryFile = "candidate_registry.json";
inline constexpr std::string_view kFrontierFile = "frontier.json";
inline constexpr std::string_view kScoreChartFile = "score_chart.svg";
inline constexpr std::string_view kStorageReportFile = "storage_report.json";
inline constexpr std::string_view kRunRegistryFile = "run_registry.jsonl";
inline constexpr std::string_view kWorkspaceDbFile = "workspace.sqlite";
inline constexpr std::string_view kTransitionLogFile = "transitions.sqlite";
inline constexpr std::string_view kRequestCacheFile = "request_cache.sqlite";
inline constexpr std::string_view kRolloutTracesDir = "rollout_traces";

// A file written for a run, with the digest and size it had when referenced.
struct ArtifactRef {
  // The path that was passed when the reference was made.
  std::string path;
  std::string kind;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string retention;

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
  static const record::RecordSpec<ArtifactRef>& spec();
};

Json to_json(const ArtifactRef& ref);
Result<ArtifactRef> read_artifact_ref(const Json& value);

// Hashes an existing file in fixed-size pieces and returns its reference.
Result<ArtifactRef> artifact_ref(const std::filesystem::path& path, std::string_view kind,
                                 std::string_view retention);

// The layout of one run directory: output directory / run id, the fixed files
// in it, the run registry beside it, and the store that writes inside it.
class ArtifactPaths {
 public:
  // The layout with a fresh LocalDevStore rooted at the run directory.
  // Touches no file.
  ArtifactPaths(const std::filesystem::path& output_dir, std::string_view run_id);
  static ArtifactPaths with_artifact_store(
      const std::filesystem::path& output_dir, std::string_view run_id,
      std::shared_ptr<artifact_store::RunArtifactStore> store);

  ArtifactPaths(ArtifactPaths&&) = default;
  ArtifactPaths& operator=(ArtifactPaths&&) = default;
  ArtifactPaths(const ArtifactPaths&) = delete;
  ArtifactPaths& operator=(const ArtifactPaths&) = delete;

  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const std::filesystem::path& event_feed_path() const { return event_feed_path_; }
  const std::filesystem::path& normalized_event_feed_path() const {
    return normalized_event_feed_path_;
  }
  const std::filesystem::path& optimizer_event_feed_path() const {
    return optimizer_event_feed_path_;
  }
  const std::filesystem::path& cache_profile_path() const { return cache_profile_path_; }
  const std::filesystem::path& best_candidate_path() const { return best_candidate_path_; }
  const std::filesystem::path& candidate_registry_path() const {
    return candidate_registry_path_;
  }
  const std::filesystem::path& frontier_path() const { return frontier_path_; }
  const std::filesystem::path& score_chart_path() const { return score_chart_path_; }
  const std::filesystem::path& storage_report_path() const { return storage_report_path_; }
  const std::filesystem::path& run_registry_path() const { return run_registry_path_; }
  const std::filesystem::path& workspace_db_path() const { return workspace_db_path_; }
  const std::shared_ptr<artifact_store::RunArtifactStore>& artifact_store() const {
    return artifact_store_;
  }

  // Creates the run directory and its missing parents; an existing one is fine.
  Status create() const;
  // Inside the run directory the store writes (creating parent directories);
  // elsewhere the file is written directly and its directory must exist.
  Status write_json(const std::filesystem::path& path, const Json& value) const;
  Status write_text(const std::filesystem::path& path, std::string_view text) const;
  Result<ArtifactRef> artifact_ref(const std::filesystem::path& path, std::string_view kind,
                                   std::string_view retention) const;
  // Writes the value as write_json does, its directory made first, but for a
  // file written at every rollout that the run can do without (its trace):
  // replaced whole, not synced to disk. Returns the reference artifact_ref
  // gives the file: from the digest of the bytes written when the store wrote
  // them at that very path, else by reading the file back.
  Result<ArtifactRef> write_json_unsynced_with_ref(const std::filesystem::path& path, const Json& value,
                                          std::string_view kind,
                                          std::string_view retention) const;
  // The same write at run_dir() / key, for a key of plain components (names
  // of letters, digits, '_', '-' and '.', other than "." and "..", joined by
  // single '/'): such a key is the path's own key, so it is handed to the
  // store without being worked out from the path.
  Result<ArtifactRef> write_json_unsynced_with_ref_at(std::string_view key, const Json& value,
                                                      std::string_view kind,
                                                      std::string_view retention) const;
  // The same write of bytes already made from a value as the JSON write
  // makes them.
  Result<ArtifactRef> write_bytes_unsynced_with_ref_at(std::string_view key,
                                                       std::string_view bytes,
                                                       std::string_view kind,
                                                       std::string_view retention) const;
  // Writes the text as write_text does and returns its reference the same
  // way: from the store's digest of the bytes when it wrote them at that path.
  Result<ArtifactRef> write_text_with_ref(const std::filesystem::path& path, std::string_view text,
                                          std::string_view kind,
                                          std::string_view retention) const;
  // The same write without syncing the file or its directory (a reader or a
  // crash of the process still finds the old file or the whole new one): for
  // a writer that syncs it later, through the file door's `sync_files`,
  // before anything that must find it on disk.
  Result<ArtifactRef> write_text_unsynced_with_ref(const std::filesystem::path& path,
                                                   std::string_view text, std::string_view kind,
                                                   std::string_view retention) const;
  // Syncs files written unsynced (by the writes above or beside them),
  // through the store's file door.
  Status sync_files(const std::vector<std::filesystem::path>& paths) const {
    return artifact_store_->sync_files(paths);
  }
  // The "/"-joined rest of a path below the run directory (whole components
  // compared); absent for paths outside it and for the run directory itself.
  std::optional<std::string> path_key_for_path(const std::filesystem::path& path) const;

 private:
  ArtifactPaths(const std::filesystem::path& output_dir, std::string_view run_id,
                std::shared_ptr<artifact_store::RunArtifactStore> store);
  Result<ArtifactRef> ref_of_stored(const std::filesystem::path& path,
                                    const artifact_store::StoredArtifact& stored,
                                    std::string_view kind, std::string_view retention) const;
  Result<ArtifactRef> write_with_ref(const std::filesystem::path& path, std::string_view bytes,
                                     std::string_view kind, std::string_view retention,
                                     bool sync) const;

  std::filesystem::path run_dir_;
  std::filesystem::path manifest_path_;
  std::filesystem::path event_feed_path_;
  std::filesystem::path normalized_event_feed_path_;
  std::filesystem::path optimizer_event_feed_path_;
  std::filesystem::path cache_profile_path_;
  std::filesystem::path best_candidate_path_;
  std::filesystem::path candidate_registry_path_;
  std::filesystem::path frontier_path_;
  std::filesystem::path score_chart_path_;
  std::filesystem::path storage_report_path_;
  std::filesystem::path run_registry_path_;
  std::filesystem::path workspace_db_path_;
  std::shared_ptr<artifact_store::RunArtifactStore> artifact_store_;
};

// ---- Run result parts ----

// The `score` of an identity and of a measurement is left out of the written
// object when absent; a positional array must still hold it (null when absent).
struct GepaCandidateIdentity {
  std::string id;
  std::optional<double> score;
  // "train" or "heldout".
  std::string split;

  friend bool operator==(const GepaCandidateIdentity&, const GepaCandidateIdentity&) = default;
  static const record::RecordSpec<GepaCandidateIdentity>& spec();
};

struct GepaDeploymentCandidate {
  std::string id;
  // "optimization_selected" or "heldout_best".
  std::string rule;

  friend bool operator==(const GepaDeploymentCandidate&,
                         const GepaDeploymentCandidate&) = default;
  static const record::RecordSpec<GepaDeploymentCandidate>& spec();
};

struct GepaHeldoutMeasurement {
  std::string id;
  std::optional<double> score;

  friend bool operator==(const GepaHeldoutMeasurement&, const GepaHeldoutMeasurement&) = default;
  static const record::RecordSpec<GepaHeldoutMeasurement>& spec();
};

struct GepaReconciliationStatus {
  // "aligned", "divergent" or "incomplete".
  std::string status;
  Json authorities;

  static const record::RecordSpec<GepaReconciliationStatus>& spec();
};

Json to_json(const GepaCandidateIdentity& identity);
Json to_json(const GepaDeploymentCandidate& candidate);
Json to_json(const GepaHeldoutMeasurement& measurement);
Json to_json(const GepaReconciliationStatus& status);

Result<GepaCandidateIdentity> read_candidate_identity(const Json& value);
Result<GepaDeploymentCandidate> read_deployment_candidate(const Json& value);
Result<GepaHeldoutMeasurement> read_heldout_measurement(const Json& value);
Result<GepaReconciliationStatus> read_reconciliation_status(const Json& value);

// ---- How a finished run names its winner ----

// The fields of one candidate that the selection reads.
struct SelectionCandidate {
  std::string candidate_id;
  std::string source;
  std::optional<double> train_reward;
  std::optional<double> heldout_reward;
};

// Positions in the candidate list; a position past its end is no candidate.
struct CandidateIdentitySet {
  std::optional<std::size_t> optimization_selected;
  std::optional<std::size_t> heldout_best;
  std::optional<std::size_t> deployment;
  std::string deployment_rule;

  // Settles `deployment` and rewrites `deployment_rule` to its canonical
  // name: the rule's own candidate, else the other one.
  void apply_deployment_rule(std::string_view rule_text);
};

inline constexpr std::string_view kRuleHeldoutBest = "heldout_best";
inline constexpr std::string_view kRuleOptimizationSelected = "optimization_selected";

// Trimmed, ASCII lower-cased, "-" as "_": "heldout", "heldout_best" and
// "heldout_winner" name "heldout_best"; anything else "optimization_selected".
std::string_view canonical_deployment_rule(std::string_view rule_text);

// "improvement_demonstrated", "no_measured_improvement" or "inconclusive".
std::string_view improvement_verdict(const std::vector<SelectionCandidate>& candidates,
                                     std::optional<std::size_t> optimization_selected);

// What the run's usage ledger says about cost and count.
struct LedgerFigures {
  std::uint64_t count = 0;
  // Non-empty, and every entry's cost present, finite and not negative.
  bool complete = false;
  double sum = 0.0;

  bool non_empty() const { return count > 0; }
  // The ledger cost: the sum when complete, else absent.
  std::optional<double> cost() const;
};

// From the `cost_usd` of every ledger entry, in ledger order.
LedgerFigures ledger_figures(const std::vector<std::optional<double>>& entry_costs);

GepaReconciliationStatus reconciliation_status(std::uint64_t rollout_count,
                                               const LedgerFigures& ledger,
                                               std::optional<double> run_cost);

// The selection authority object: the three identities with their scores,
// the held-out measurements, the verdict, both authorities and their
// reconciliation. Every key is always present.
Json selection_authority_value(const std::vector<SelectionCandidate>& candidates,
                               const CandidateIdentitySet& identities,
                               std::uint64_t rollout_count, const LedgerFigures& ledger,
                               std::optional<double> run_cost);

// ---- Run result record ----

struct GepaRunResult {
  Json best_candidate;
  std::string manifest_path;
  std::string event_feed_path;
  std::string normalized_event_feed_path;
  std::string cache_profile_path;
  std::string candidate_registry_path;
  std::string frontier_path;
  std::string score_chart_path;
  std::string storage_report_path;
  std::string run_registry_path;
  std::string workspace_db_path;
  std::vector<ArtifactRef> artifact_refs;
  std::optional<double> cost_usd;
  Json usage;
  Json state_history;
  std::optional<GepaCandidateIdentity> optimization_selected_candidate;
  std::vector<GepaHeldoutMeasurement> heldout_measurements_by_candidate;
  std::optional<GepaCandidateIdentity> heldout_best_candidate;
  std::optional<GepaDeploymentCandidate> deployment_candidate;
  std::optional<std::string> improvement_verdict;
  Json rollout_count_authority;
  Json cost_authority;
  std::optional<GepaReconciliationStatus> reconciliation_status;
  Json resolved_pipeline;
  // Absent is written by leaving the key out; JSON null reads as absent.
  std::optional<Json> correlation;

  static const record::RecordSpec<GepaRunResult>& spec();
};

Json to_json(const GepaRunResult& result);
Result<GepaRunResult> read_run_result(const Json& value);
Result<GepaRunResult> read_run_result_text(std::string_view text);

// The run driver's test for a stored value that holds a whole run result.
bool is_complete_run_result(const Json& value);

// The ten path fields from the layout.
void set_run_result_paths(GepaRunResult& result, const ArtifactPaths& paths);

// References of the nine evidence files, in the run result's order; the files
// must have been written. A file with a reference among `written` (taken as
// it was written; matched by path) is not read again: its digest and size
// are taken from there.
Result<std::vector<ArtifactRef>> run_result_artifact_refs(
    const ArtifactPaths& paths, std::span<const ArtifactRef> written = {});

// Copies the selection authority entries into the result's fields of the same
// names. A null or unreadable entry leaves its field absent, an unreadable
// measurement list gives an empty one, and the verdict is taken only as text.
void apply_selection_to_result(GepaRunResult& result, const Json& authority,
                               Json resolved_pipeline);

}  // namespace quarn_optimizer_platform::artifacts

namespace quarn_optimizer_platform::record {

// Written through the records' own writers, which leave an absent score out.
template <>
struct Codec<artifacts::GepaCandidateIdentity> {
  std::string_view expected() const { return "GepaCandidateIdentity"; }
  Result<artifacts::GepaCandidateIdentity> read(ValueSource& source) const;
  Json write(const artifacts::GepaCandidateIdentity& identity) const;
};

template <>
struct Codec<artifacts::GepaHeldoutMeasurement> {
  std::string_view expected() const { return "GepaHeldoutMeasurement"; }
  Result<artifacts::GepaHeldoutMeasurement> read(ValueSource& source) const;
  Json write(const artifacts::GepaHeldoutMeasurement& measurement) const;
};

}  // namespace quarn_optimizer_platform::record
