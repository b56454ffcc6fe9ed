/*
 * Lays out a run directory, writes its files, and builds and reads the run's result record.
 * ArtifactPaths sends a write inside the run directory to the artifact store and one outside it to
 * the file system, and can return references whose digest comes from the store when it wrote at
 * the same path. The selection part turns candidate indices, ledger figures and the run cost into
 * one JSON authority, which apply_selection_to_result reads back into a GepaRunResult. Those two
 * sides share key names, so a renamed key must change in both.
 */
#include "platform/artifacts.hpp"

#include <algorithm>
#include <cmath>

#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::artifacts {
namespace fs = std::filesystem;
using files::path_text;

namespace {

using json::finite_or_null;

using json::optional_number;

}  // namespace

// ---- Artifact references ----

const record::RecordSpec<ArtifactRef>& ArtifactRef::spec() {
  // The specs here are function-local statics: built on the first call, with thread-safe
  // initialization, and returned by reference for the rest of the program.
  static const record::RecordSpec<ArtifactRef> spec{
      "ArtifactRef",
      record::UnknownFields::Ignore,
      {
          record::field("path", &ArtifactRef::path),
          record::field("kind", &ArtifactRef::kind),
          record::field("sha256", &ArtifactRef::sha256),
          record::field("bytes", &ArtifactRef::bytes),
          record::field("retention", &ArtifactRef::retention),
      }};
  return spec;
}

Json to_json(const ArtifactRef& ref) { return record::write_record(ref); }

Result<ArtifactRef> read_artifact_ref(const Json& value) {
  return record::read_json_value<ArtifactRef>(value);
}

// Digest and size come from the same pass over the file. The file should be complete before this
// runs, since a later write would leave the reference stale.
Result<ArtifactRef> artifact_ref(const fs::path& path, std::string_view kind,
                                 std::string_view retention) {
  const std::string path_string = path_text(path);
  digest::Sha256 hasher;
  std::uint64_t total = 0;
  // Large files (the workspace database, event feeds) are hashed in constant
  // memory, one chunk at a time.
  QUARN_CHECK(files::real_file_system().read_chunks(path, [&](std::string_view chunk) {
    hasher.update(chunk);
    total += chunk.size();
  }));

  ArtifactRef ref;
  ref.path = path_string;
  ref.kind = std::string(kind);
  ref.sha256 = hasher.finish_hex();
  ref.bytes = total;
  ref.retention = std::string(retention);
  return ref;
}

// ---- Layout ----

ArtifactPaths::ArtifactPaths(const fs::path& output_dir, std::string_view run_id)
    : ArtifactPaths(output_dir, run_id, nullptr) {}

// A null store is accepted and gives the local default, as the constructor without a store does.
ArtifactPaths ArtifactPaths::with_artifact_store(
    const fs::path& output_dir, std::string_view run_id,
    std::shared_ptr<artifact_store::RunArtifactStore> store) {
  return ArtifactPaths(output_dir, run_id, std::move(store));
}

// Members are initialized in declaration order, so run_dir_ has to be declared before the paths
// built from it and before artifact_store_, whose default is rooted there. The run registry is
// placed in output_dir itself, so with a run directory below that, the registry has no key and its
// writes bypass the store.
ArtifactPaths::ArtifactPaths(const fs::path& output_dir, std::string_view run_id,
                             std::shared_ptr<artifact_store::RunArtifactStore> store)
    : run_dir_(output_dir / fs::path(std::string(run_id))),
      manifest_path_(run_dir_ / kResultManifestFile),
      event_feed_path_(run_dir_ / kEventFeedFile),
      normalized_event_feed_path_(run_dir_ / kNormalizedEventFeedFile),
      optimizer_event_feed_path_(run_dir_ / kOptimizerEventFeedFile),
      cache_profile_path_(run_dir_ / kCacheProfileFile),
      best_candidate_path_(run_dir_ / kBestCandidateFile),
      candidate_registry_path_(run_dir_ / kCandidateRegistryFile),
      frontier_path_(run_dir_ / kFrontierFile),
      score_chart_path_(run_dir_ / kScoreChartFile),
      storage_report_path_(run_dir_ / kStorageReportFile),
      run_registry_path_(output_dir / kRunRegistryFile),
      workspace_db_path_(run_dir_ / kWorkspaceDbFile),
      artifact_store_(store ? std::move(store)
                            : std::make_shared<artifact_store::LocalDevStore>(run_dir_)) {}

Status ArtifactPaths::create() const {
  return files::real_file_system().create_directories(run_dir_);
}

// Compares whole components rather than a text prefix, so "/runs/r10/a" is not taken to lie in
// "/runs/r1". With that run directory, "/runs/r1/traces/t1.json" gives "traces/t1.json". Nothing
// on disk is consulted, so a relative and an absolute spelling of one place do not match.
std::optional<std::string> ArtifactPaths::path_key_for_path(const fs::path& path) const {
  const auto base = artifact_store::path_components(run_dir_.native());
  const auto components = artifact_store::path_components(path.native());
  // The run directory itself has no key, hence equal length is refused too. This test also keeps
  // components[i] in range in the loop below.
  if (components.size() <= base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (components[i] != base[i]) return std::nullopt;
  }
  std::string key;
  for (std::size_t i = base.size(); i < components.size(); ++i) {
    if (!key.empty()) key.push_back('/');
    key += path_text(fs::path(std::string(components[i])));
  }
  return key;
}

Status ArtifactPaths::write_json(const fs::path& path, const Json& value) const {
  // A path outside the run directory has no key to give the store, so it goes through the file
  // system, formatted by the helper LocalDevStore uses as well.
  if (const auto key = path_key_for_path(path)) {
    QUARN_CHECK(artifact_store_->write_json(*key, value));
    return ok_status();
  }
  return files::real_file_system().replace(path, artifact_store::pretty_json_bytes(value));
}

Status ArtifactPaths::write_text(const fs::path& path, std::string_view text) const {
  if (const auto key = path_key_for_path(path)) {
    // The file's digest is taken when a reference to it is made.
    return artifact_store_->write_bytes_unreported(*key, text);
  }
  return files::real_file_system().replace(path, text);
}

Result<ArtifactRef> ArtifactPaths::artifact_ref(const fs::path& path, std::string_view kind,
                                                std::string_view retention) const {
  return artifacts::artifact_ref(path, kind, retention);
}

Result<ArtifactRef> ArtifactPaths::write_json_unsynced_with_ref(const fs::path& path,
                                                                const Json& value,
                                                                std::string_view kind,
                                                                std::string_view retention) const {
  return write_with_ref(path, artifact_store::pretty_json_bytes(value), kind, retention, false);
}

Result<ArtifactRef> ArtifactPaths::write_json_unsynced_with_ref_at(
    std::string_view key, const Json& value, std::string_view kind,
    std::string_view retention) const {
  return write_bytes_unsynced_with_ref_at(key, artifact_store::pretty_json_bytes(value), kind,
                                          retention);
}

Result<ArtifactRef> ArtifactPaths::write_bytes_unsynced_with_ref_at(
    std::string_view key, std::string_view bytes, std::string_view kind,
    std::string_view retention) const {
  // For a plain relative key LocalDevStore, rooted at the run directory, spells its local path the
  // same way, which lets ref_of_stored take over the store's digest.
  const fs::path path = run_dir_ / fs::path(std::string(key));
  QUARN_TRY(const auto stored, artifact_store_->write_bytes_unsynced(key, bytes));
  return ref_of_stored(path, stored, kind, retention);
}

Result<ArtifactRef> ArtifactPaths::write_text_with_ref(const fs::path& path, std::string_view text,
                                                       std::string_view kind,
                                                       std::string_view retention) const {
  return write_with_ref(path, text, kind, retention, true);
}

Result<ArtifactRef> ArtifactPaths::write_text_unsynced_with_ref(const fs::path& path,
                                                                std::string_view text,
                                                                std::string_view kind,
                                                                std::string_view retention) const {
  return write_with_ref(path, text, kind, retention, false);
}

// The store digests what it writes; when it wrote at this very path that
// digest is the file's, and the file need not be read back.
Result<ArtifactRef> ArtifactPaths::write_with_ref(const fs::path& path, std::string_view bytes,
                                                  std::string_view kind,
                                                  std::string_view retention, bool sync) const {
  const auto key = path_key_for_path(path);
  // No store has digested a file outside the run directory, so it is written first and then read
  // back for its reference.
  if (!key) {
    if (sync) {
      QUARN_CHECK(files::real_file_system().replace(path, bytes));
    } else {
      // The directory is made up front because the unsynced write can fail with a missing-entry
      // error without it; LocalDevStore::write_key meets the same case by retrying.
      QUARN_CHECK(files::real_file_system().create_directories(path.parent_path()));
      QUARN_CHECK(files::real_file_system().write_new_unsynced(path, bytes));
    }
    return artifacts::artifact_ref(path, kind, retention);
  }
  // The store makes the parent directory itself.
  QUARN_TRY(const auto stored, sync ? artifact_store_->write_bytes(*key, bytes)
                                    : artifact_store_->write_bytes_unsynced(*key, bytes));
  return ref_of_stored(path, stored, kind, retention);
}

Result<ArtifactRef> ArtifactPaths::ref_of_stored(const fs::path& path,
                                                 const artifact_store::StoredArtifact& stored,
                                                 std::string_view kind,
                                                 std::string_view retention) const {
  std::string path_string = path_text(path);
  // local_path is optional, and an empty one compares unequal to any string, so a store that
  // reports no local path also ends in the fallback that reads the file. The comparison is
  // textual: another spelling of the same place costs an extra read but still gives a digest of
  // the file at path.
  if (stored.local_path != path_string) return artifacts::artifact_ref(path, kind, retention);
  ArtifactRef ref;
  ref.path = std::move(path_string);
  ref.kind = std::string(kind);
  ref.sha256 = stored.sha256;
  ref.bytes = stored.bytes;
  ref.retention = std::string(retention);
  return ref;
}

// ---- Run result parts ----

const record::RecordSpec<GepaCandidateIdentity>& GepaCandidateIdentity::spec() {
  static const record::RecordSpec<GepaCandidateIdentity> spec{
      "GepaCandidateIdentity",
      record::UnknownFields::Ignore,
      {
          record::field("id", &GepaCandidateIdentity::id),
          record::field("score", &GepaCandidateIdentity::score).require_in_array_form(),
          record::field("split", &GepaCandidateIdentity::split),
      }};
  return spec;
}

const record::RecordSpec<GepaDeploymentCandidate>& GepaDeploymentCandidate::spec() {
  static const record::RecordSpec<GepaDeploymentCandidate> spec{
      "GepaDeploymentCandidate",
      record::UnknownFields::Ignore,
      {
          record::field("id", &GepaDeploymentCandidate::id),
          record::field("rule", &GepaDeploymentCandidate::rule),
      }};
  return spec;
}

const record::RecordSpec<GepaHeldoutMeasurement>& GepaHeldoutMeasurement::spec() {
  static const record::RecordSpec<GepaHeldoutMeasurement> spec{
      "GepaHeldoutMeasurement",
      record::UnknownFields::Ignore,
      {
          record::field("id", &GepaHeldoutMeasurement::id),
          record::field("score", &GepaHeldoutMeasurement::score).require_in_array_form(),
      }};
  return spec;
}

const record::RecordSpec<GepaReconciliationStatus>& GepaReconciliationStatus::spec() {
  static const record::RecordSpec<GepaReconciliationStatus> spec{
      "GepaReconciliationStatus",
      record::UnknownFields::Ignore,
      {
          record::field("status", &GepaReconciliationStatus::status),
          record::field("authorities", &GepaReconciliationStatus::authorities),
      }};
  return spec;
}

Json to_json(const GepaCandidateIdentity& identity) {
  Json out = record::write_record(identity);
  // An absent score is left out of the object rather than written as null; the heldout measurement
  // below follows the same rule.
  if (!identity.score) out.erase("score");
  return out;
}

Json to_json(const GepaDeploymentCandidate& candidate) {
  return record::write_record(candidate);
}

Json to_json(const GepaHeldoutMeasurement& measurement) {
  Json out = record::write_record(measurement);
  if (!measurement.score) out.erase("score");
  return out;
}

Json to_json(const GepaReconciliationStatus& status) { return record::write_record(status); }

Result<GepaCandidateIdentity> read_candidate_identity(const Json& value) {
  return record::read_json_value<GepaCandidateIdentity>(value);
}

Result<GepaDeploymentCandidate> read_deployment_candidate(const Json& value) {
  return record::read_json_value<GepaDeploymentCandidate>(value);
}

Result<GepaHeldoutMeasurement> read_heldout_measurement(const Json& value) {
  return record::read_json_value<GepaHeldoutMeasurement>(value);
}

Result<GepaReconciliationStatus> read_reconciliation_status(const Json& value) {
  return record::read_json_value<GepaReconciliationStatus>(value);
}

// ---- Selection ----

std::string_view canonical_deployment_rule(std::string_view rule_text) {
  // Case, outer white space and the choice between "-" and "_" do not matter: " Heldout-Best "
  // becomes "heldout_best".
  std::string normalized = text::ascii_lowercase(text::trim_whitespace(rule_text));
  for (char& c : normalized) {
    if (c == '-') c = '_';
  }
  // Text that matches none of these, the empty string included, selects the optimization rule and
  // raises no error. The result is a named constant and not a view of the local normalized string,
  // which ends with this call.
  if (normalized == "heldout" || normalized == "heldout_best" || normalized == "heldout_winner") {
    return kRuleHeldoutBest;
  }
  return kRuleOptimizationSelected;
}

// Copies one of two indices, so heldout_best and optimization_selected must be set before the
// call.
void CandidateIdentitySet::apply_deployment_rule(std::string_view rule_text) {
  const std::string_view rule = canonical_deployment_rule(rule_text);
  const auto& preferred = rule == kRuleHeldoutBest ? heldout_best : optimization_selected;
  const auto& fallback = rule == kRuleHeldoutBest ? optimization_selected : heldout_best;
  // When the preferred index is absent the other is taken, and if both are absent so is
  // deployment. deployment_rule still names the requested rule: "heldout" with no heldout_best and
  // optimization_selected 2 gives deployment 2 under kRuleHeldoutBest.
  deployment = preferred ? preferred : fallback;
  deployment_rule = std::string(rule);
}

namespace {

// Treats an index past the end like no index. The pointer refers into candidates, so it holds as
// long as that vector is neither changed nor destroyed.
const SelectionCandidate* candidate_at(const std::vector<SelectionCandidate>& candidates,
                                       std::optional<std::size_t> position) {
  if (!position || *position >= candidates.size()) return nullptr;
  return &candidates[*position];
}

// Takes the train reward of the first "seed" candidate. If that one has none, later seeds are not
// tried and the front of the list stands in: a front candidate with 0.4 followed by a seed without
// a reward gives 0.4. If the front is that seed itself, there is no baseline.
std::optional<double> baseline_train_reward(const std::vector<SelectionCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    if (candidate.source != "seed") continue;
    if (candidate.train_reward) return candidate.train_reward;
    break;
  }
  if (!candidates.empty()) return candidates.front().train_reward;
  return std::nullopt;
}

Json identity_value(const SelectionCandidate* candidate, const std::optional<double>& score,
                    std::string_view split) {
  // A missing candidate gives JSON null, while a candidate without a score gives an object lacking
  // the score key, so a reader can tell the two apart.
  if (candidate == nullptr) return nullptr;
  return to_json(GepaCandidateIdentity{candidate->candidate_id, score, std::string(split)});
}

}  // namespace

std::string_view improvement_verdict(const std::vector<SelectionCandidate>& candidates,
                                     std::optional<std::size_t> optimization_selected) {
  const SelectionCandidate* selected = candidate_at(candidates, optimization_selected);
  const std::optional<double> selected_score =
      selected != nullptr ? selected->train_reward : std::nullopt;
  if (const auto baseline = baseline_train_reward(candidates)) {
    // Improvement needs a strictly higher train reward: against a baseline of 0.5, a score of 0.5
    // is no improvement and 0.6 is. A selection without a score counts as no improvement here.
    if (selected_score && *selected_score > *baseline) return "improvement_demonstrated";
    return "no_measured_improvement";
  }
  // A score with no baseline to compare it with is inconclusive; with neither, nothing was
  // measured.
  return selected_score ? "inconclusive" : "no_measured_improvement";
}

std::optional<double> LedgerFigures::cost() const {
  // Withholds the sum unless the costs are completely known, so a partial figure is not mistaken
  // for the cost of the run.
  if (!complete) return std::nullopt;
  return sum;
}

// The sum is all or nothing, while count takes in every entry. Costs 0.25 and 0.5 give count 2 and
// sum 0.75; 0.25 and an absent cost give count 2, incomplete, sum 0. An empty ledger is incomplete
// rather than a known cost of zero.
LedgerFigures ledger_figures(const std::vector<std::optional<double>>& entry_costs) {
  LedgerFigures figures;
  figures.count = entry_costs.size();
  figures.complete = !entry_costs.empty();
  for (const auto& cost : entry_costs) {
    // -0.0 >= 0.0 holds, so a negative zero counts as a known cost.
    if (!cost || !std::isfinite(*cost) || !(*cost >= 0.0)) {
      figures.complete = false;
      continue;
    }
    figures.sum += *cost;
  }
  if (!figures.complete) figures.sum = 0.0;
  return figures;
}

// Compares the run's own figures with those of the usage ledger. 10 rollouts against 8 ledger
// entries is "divergent" whatever the costs; equal counts with costs of 1.5 on both sides are
// "aligned"; equal counts with one cost missing are "incomplete".
GepaReconciliationStatus reconciliation_status(std::uint64_t rollout_count,
                                               const LedgerFigures& ledger,
                                               std::optional<double> run_cost) {
  constexpr double kCostTolerance = 1e-9;
  const std::optional<double> ledger_cost = ledger.cost();

  Json run_state = Json::object();
  run_state["rollouts"] = rollout_count;
  run_state["cost_usd"] = optional_number(run_cost);
  Json usage_ledger = Json::object();
  // An empty ledger shows its count as null instead of 0 and takes no part in the count comparison
  // below, so a run without ledger entries ends as "incomplete" and not as "divergent".
  usage_ledger["rollouts"] = ledger.non_empty() ? Json(ledger.count) : Json(nullptr);
  usage_ledger["cost_usd"] = optional_number(ledger_cost);
  Json authorities = Json::object();
  authorities["run_state"] = std::move(run_state);
  authorities["usage_ledger"] = std::move(usage_ledger);

  const bool counts_differ = ledger.non_empty() && ledger.count != rollout_count;
  std::string status;
  if (run_cost && ledger_cost) {
    // Written as a negated <= so that a NaN difference counts as differing; a plain > would be
    // false for it. The tolerance absorbs floating-point rounding, so 0.1 + 0.2 matches 0.3.
    const bool costs_differ = !(std::fabs(*run_cost - *ledger_cost) <= kCostTolerance);
    status = counts_differ || costs_differ ? "divergent" : "aligned";
  } else {
    status = counts_differ ? "divergent" : "incomplete";
  }
  return GepaReconciliationStatus{std::move(status), std::move(authorities)};
}

// The identities hold indices, so candidates must be the list, in the same order, that they were
// taken from. The deployment index is read as it stands, so apply_deployment_rule has to run
// before this where it is to decide.
Json selection_authority_value(const std::vector<SelectionCandidate>& candidates,
                               const CandidateIdentitySet& identities,
                               std::uint64_t rollout_count, const LedgerFigures& ledger,
                               std::optional<double> run_cost) {
  const SelectionCandidate* selected = candidate_at(candidates, identities.optimization_selected);
  const SelectionCandidate* heldout_best = candidate_at(candidates, identities.heldout_best);
  const SelectionCandidate* deployment = candidate_at(candidates, identities.deployment);

  Json measurements = Json::array();
  for (const auto& candidate : candidates) {
    // Candidates without a heldout reward are left out rather than listed without a score; the
    // others keep the order of the list.
    if (!candidate.heldout_reward) continue;
    measurements.push_back(
        to_json(GepaHeldoutMeasurement{candidate.candidate_id, candidate.heldout_reward}));
  }

  Json cost_authority = Json::object();
  // With no run cost the source itself says "incomplete", so a reader need not interpret the
  // missing figure beside it.
  cost_authority["source"] = run_cost ? "manifest" : "incomplete";
  cost_authority["value"] = optional_number(run_cost);
  Json rollout_count_authority = Json::object();
  rollout_count_authority["source"] = "run_state";
  rollout_count_authority["value"] = rollout_count;

  Json out = Json::object();
  out["cost_authority"] = std::move(cost_authority);
  out["deployment_candidate"] =
      deployment != nullptr
          ? to_json(GepaDeploymentCandidate{deployment->candidate_id, identities.deployment_rule})
          : Json(nullptr);
  // Carries the heldout reward, while the optimization-selected entry below carries the train
  // reward; the split label is what tells a reader which of the two a score is.
  out["heldout_best_candidate"] =
      identity_value(heldout_best, heldout_best ? heldout_best->heldout_reward : std::nullopt,
                     "heldout");
  out["heldout_measurements_by_candidate"] = std::move(measurements);
  out["improvement_verdict"] = improvement_verdict(candidates, identities.optimization_selected);
  out["optimization_selected_candidate"] =
      identity_value(selected, selected ? selected->train_reward : std::nullopt, "train");
  out["reconciliation_status"] = to_json(reconciliation_status(rollout_count, ledger, run_cost));
  out["rollout_count_authority"] = std::move(rollout_count_authority);
  return out;
}

// ---- Run result ----

const record::RecordSpec<GepaRunResult>& GepaRunResult::spec() {
  using R = GepaRunResult;
  // These names are the keys of the stored document, so renaming one changes which documents can
  // be read back. The entries made with record::defaulted name the value that stands in for a
  // missing key: an empty list of measurements, or JSON null.
  static const record::RecordSpec<GepaRunResult> spec{
      "GepaRunResult",
      record::UnknownFields::Ignore,
      {
          record::field("best_candidate", &R::best_candidate),
          record::field("manifest_path", &R::manifest_path),
          record::field("event_feed_path", &R::event_feed_path),
          record::field("normalized_event_feed_path", &R::normalized_event_feed_path),
          record::field("cache_profile_path", &R::cache_profile_path),
          record::field("candidate_registry_path", &R::candidate_registry_path),
          record::field("frontier_path", &R::frontier_path),
          record::field("score_chart_path", &R::score_chart_path),
          record::field("storage_report_path", &R::storage_report_path),
          record::field("run_registry_path", &R::run_registry_path),
          record::field("workspace_db_path", &R::workspace_db_path),
          record::field("artifact_refs", &R::artifact_refs),
          record::field("cost_usd", &R::cost_usd).require_in_array_form(),
          record::field("usage", &R::usage),
          record::field("state_history", &R::state_history),
          record::field("optimization_selected_candidate", &R::optimization_selected_candidate),
          record::defaulted("heldout_measurements_by_candidate",
                            &R::heldout_measurements_by_candidate,
                            std::vector<GepaHeldoutMeasurement>{}),
          record::field("heldout_best_candidate", &R::heldout_best_candidate),
          record::field("deployment_candidate", &R::deployment_candidate),
          record::field("improvement_verdict", &R::improvement_verdict),
          record::defaulted("rollout_count_authority", &R::rollout_count_authority, Json()),
          record::defaulted("cost_authority", &R::cost_authority, Json()),
          record::field("reconciliation_status", &R::reconciliation_status),
          record::defaulted("resolved_pipeline", &R::resolved_pipeline, Json()),
          record::field("correlation", &R::correlation),
      }};
  return spec;
}

Json to_json(const GepaRunResult& result) {
  Json out = record::write_record(result);
  // Among the optional fields, correlation is the one dropped when absent; the others stay as
  // write_record wrote them.
  if (!result.correlation) out.erase("correlation");
  return out;
}

Result<GepaRunResult> read_run_result(const Json& value) {
  return record::read_json_value<GepaRunResult>(value);
}

Result<GepaRunResult> read_run_result_text(std::string_view text) {
  return record::read_json_text<GepaRunResult>(text);
}

// Tests for two keys without looking at their values, so a document that passes here can still be
// refused by read_run_result.
bool is_complete_run_result(const Json& value) {
  return value.is_object() && value.contains("best_candidate") && value.contains("manifest_path");
}

// Fills the path fields from one layout. No file needs to exist yet, and best_candidate,
// artifact_refs and the selection fields are left as they were.
void set_run_result_paths(GepaRunResult& result, const ArtifactPaths& paths) {
  result.manifest_path = path_text(paths.manifest_path());
  result.event_feed_path = path_text(paths.event_feed_path());
  result.normalized_event_feed_path = path_text(paths.normalized_event_feed_path());
  result.cache_profile_path = path_text(paths.cache_profile_path());
  result.candidate_registry_path = path_text(paths.candidate_registry_path());
  result.frontier_path = path_text(paths.frontier_path());
  result.score_chart_path = path_text(paths.score_chart_path());
  result.storage_report_path = path_text(paths.storage_report_path());
  result.run_registry_path = path_text(paths.run_registry_path());
  result.workspace_db_path = path_text(paths.workspace_db_path());
}

// Returns the references in the order of the evidence table, taking digests from written where the
// path text matches and reading the file otherwise. An entry in written must therefore describe
// the file's present content: a file rewritten after its reference was made would be reported with
// the old digest and size.
Result<std::vector<ArtifactRef>> run_result_artifact_refs(const ArtifactPaths& paths,
                                                          std::span<const ArtifactRef> written) {
  struct Evidence {
    const fs::path& path;
    std::string_view kind;
    std::string_view retention;
  };
  // The manifest and the workspace database are not listed here, although the result names their
  // paths.
  const Evidence evidence[] = {
      {paths.best_candidate_path(), "best_candidate", "release_evidence"},
      {paths.candidate_registry_path(), "candidate_registry", "release_evidence"},
      {paths.frontier_path(), "frontier", "release_evidence"},
      {paths.score_chart_path(), "score_chart_svg", "release_evidence"},
      {paths.event_feed_path(), "events_jsonl", "release_evidence"},
      {paths.normalized_event_feed_path(), "events_normalized_jsonl", "release_evidence"},
      {paths.cache_profile_path(), "cache_profile", "release_evidence"},
      {paths.storage_report_path(), "storage_report", "local_ops"},
      {paths.run_registry_path(), "run_registry_jsonl", "release_evidence"},
  };
  std::vector<ArtifactRef> refs;
  refs.reserve(std::size(evidence));
  for (const auto& item : evidence) {
    const std::string path_string = path_text(item.path);
    const auto known = std::find_if(written.begin(), written.end(),
                                    [&](const ArtifactRef& ref) { return ref.path == path_string; });
    if (known != written.end()) {
      ArtifactRef ref;
      ref.path = path_string;
      // Kind and retention come from the table and not from the known reference, so labels chosen
      // by the writer do not reach the result.
      ref.kind = std::string(item.kind);
      ref.sha256 = known->sha256;
      ref.bytes = known->bytes;
      ref.retention = std::string(item.retention);
      refs.push_back(std::move(ref));
      continue;
    }
    // A file that cannot be read ends the whole call with that error; no shortened list is
    // returned.
    QUARN_TRY(auto ref, paths.artifact_ref(item.path, item.kind, item.retention));
    refs.push_back(std::move(ref));
  }
  return refs;
}

namespace {

// An entry that is null or unreadable leaves its field absent.
template <class T>
std::optional<T> read_entry(const Json& authority, std::string_view key) {
  const auto found = authority.find(key);
  if (found == authority.end() || found->is_null()) return std::nullopt;
  auto record = record::read_json_value<T>(*found);
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

// Returns a copy, with JSON null for a missing key, so callers cannot tell a missing key from a
// null one.
Json json_entry(const Json& authority, std::string_view key) {
  const auto found = authority.find(key);
  return found == authority.end() ? Json() : *found;
}

}  // namespace

// Reads back what selection_authority_value writes. The selection fields are overwritten even with
// empty values: an entry the authority lacks clears what result held before.
void apply_selection_to_result(GepaRunResult& result, const Json& authority,
                               Json resolved_pipeline) {
  // An authority that is no object is treated as an empty one, so the fields are cleared and no
  // error is raised.
  const Json entries = authority.is_object() ? authority : Json::object();
  result.optimization_selected_candidate =
      read_entry<GepaCandidateIdentity>(entries, "optimization_selected_candidate");
  result.heldout_best_candidate =
      read_entry<GepaCandidateIdentity>(entries, "heldout_best_candidate");
  result.deployment_candidate = read_entry<GepaDeploymentCandidate>(entries, "deployment_candidate");
  result.reconciliation_status =
      read_entry<GepaReconciliationStatus>(entries, "reconciliation_status");

  // Cleared first because the list is replaced just when the whole array reads well; after a
  // failed read it stays empty instead of keeping earlier measurements.
  result.heldout_measurements_by_candidate.clear();
  const Json measurements = json_entry(entries, "heldout_measurements_by_candidate");
  if (measurements.is_array()) {
    auto source = record::json_value_source(measurements);
    auto list = record::read_document(*source, record::VectorCodec<GepaHeldoutMeasurement>{});
    if (list.ok()) result.heldout_measurements_by_candidate = std::move(list).value();
  }

  const Json verdict = json_entry(entries, "improvement_verdict");
  // A verdict that is not text becomes an absent one.
  result.improvement_verdict =
      verdict.is_string() ? std::optional<std::string>(verdict.get<std::string>()) : std::nullopt;
  result.rollout_count_authority = json_entry(entries, "rollout_count_authority");
  result.cost_authority = json_entry(entries, "cost_authority");
  result.resolved_pipeline = std::move(resolved_pipeline);
}

}  // namespace quarn_optimizer_platform::artifacts

namespace quarn_optimizer_platform::record {

// Lets the record code read an identity that sits inside another record, as in GepaRunResult, with
// the same spec as a standalone one.
Result<artifacts::GepaCandidateIdentity> Codec<artifacts::GepaCandidateIdentity>::read(
    ValueSource& source) const {
  return read_record(source, artifacts::GepaCandidateIdentity::spec());
}

Json Codec<artifacts::GepaCandidateIdentity>::write(
    const artifacts::GepaCandidateIdentity& identity) const {
  // Goes through artifacts::to_json and not write_record directly, so a nested identity without a
  // score lacks the key too.
  return artifacts::to_json(identity);
}

Result<artifacts::GepaHeldoutMeasurement> Codec<artifacts::GepaHeldoutMeasurement>::read(
    ValueSource& source) const {
  return read_record(source, artifacts::GepaHeldoutMeasurement::spec());
}

Json Codec<artifacts::GepaHeldoutMeasurement>::write(
    const artifacts::GepaHeldoutMeasurement& measurement) const {
  // Keeps a measurement inside a list in the same form as a standalone one, with an absent score
  // left out.
  return artifacts::to_json(measurement);
}

}  // namespace quarn_optimizer_platform::record
