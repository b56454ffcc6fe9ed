#include "platform/event_visualization.hpp"
#include "gepa/finalisation.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gepa/engine/generation_stop.hpp"
#include "gepa/engine/helpers.hpp"
#include "gepa/engine/score_chart.hpp"
#include "gepa/engine/scoring.hpp"
#include "gepa/engine/summaries.hpp"
#include "gepa/finalisation/terminal_support.hpp"
#include "gepa/run/minibatch_sample.hpp"
#include "gepa/run/projections.hpp"
#include "platform/event_feed_normalization.hpp"
#include "platform/base/files.hpp"
#include "platform/base/parallel.hpp"
#include "platform/base/record.hpp"
#include "platform/registry.hpp"
#include "platform/storage_maintenance.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace {

namespace artifacts = quarn_optimizer_platform::artifacts;
namespace json = quarn_optimizer_platform::json;
namespace registry = quarn_optimizer_platform::registry;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace workspace = quarn_optimizer_platform::workspace;
using finalisation_detail::last_event_sequence;
using finalisation_detail::WorkAside;
using finalisation_detail::told_already;
using quarn_optimizer_platform::json::optional_number;

constexpr std::string_view kHeldoutCompleted = "heldout evaluation completed";
constexpr std::string_view kRunCompleted = "GEPA run completed";

// Step 1: the deployment rule names the final candidate.
std::size_t settle_final_candidate(GepaRunContext& context, GepaRunState& state) {
  identities::CandidateIdentitySet identity_set = identities::identity_set_of(state);
  if (!identity_set.optimization_selected) {
    identity_set.optimization_selected = state.best_candidate_index;
  }
  identity_set.apply_deployment_rule(context.config.gepa.deployment_rule);
  identities::store_identity_set(state, identity_set);
  for (const auto& index :
       {identity_set.deployment, identity_set.optimization_selected, identity_set.heldout_best}) {
    if (index) {
      state.best_candidate_index = index;
      break;
    }
  }
  const auto& best = state.best_candidate_index;
  return best && *best < state.candidates.size() ? *best : 0;
}

Result<GepaAdvanceOutcome> fail_missing_heldout(GepaRunContext& context, GepaRunState& state,
                                                const engine::CandidateRecord& final_candidate) {
  std::uint64_t heldout_evaluated = 0;
  for (const auto& candidate : state.candidates) {
    if (candidate.heldout_reward) ++heldout_evaluated;
  }
  Json details = Json::object();
  details["schema_version"] = "gepa_terminal_heldout_required.v1";
  details["error_code"] = "gepa_best_candidate_missing_heldout";
  details["message"] = "GEPA cannot complete with a best candidate that has no heldout_reward";
  details["best_candidate_id"] = final_candidate.candidate_id;
  details["train_reward"] = optional_number(final_candidate.train_reward);
  details["heldout_evaluated_candidate_count"] = heldout_evaluated;
  QUARN_CHECK(terminalize_gepa_run_state(context, state, GepaCursorPhase::Failed, "failed",
                                         "Best candidate missing terminal heldout evidence",
                                         details));
  GepaAdvanceOutcome outcome;
  outcome.action = GepaTickAction::terminal(context.run_id(), "failed");
  outcome.message = "best candidate missing terminal heldout evidence";
  outcome.finished = true;
  return outcome;
}

Json tresslin_workflow_value(const GepaRunContext& context) {
  const auto& workflow = context.config.tresslin_workflow;
  Json value = Json::object();
  value["enabled"] = workflow.enabled;
  value["config"] = quarn_optimizer_platform::record::write_record(
      workflow, quarn_optimizer_platform::config::TresslinWorkflowConfig::record_spec());
  value["receipts"] =
      Json(engine::load_tresslin_workflow_receipts(context.artifact_paths.run_dir()));
  return value;
}

Result<Json> stopped_by_rule(const GepaRunContext& context, const GepaRunState& state) {
  const auto& gepa = context.config.gepa;
  // A token, cost or time limit that ended the loop was recorded when it did:
  // the held-out evaluation has spent from it since.
  for (auto it = state.stopper_states.rbegin(); it != state.stopper_states.rend(); ++it) {
    const auto found = it->metadata.find("stopped_by");
    if (found != it->metadata.end() && found->second.is_object()) return found->second;
  }
  engine::GenerationStopView view;
  view.generation = state.cursor.generation;
  view.rollout_count = state.rollout_count;
  view.cost_usd = state.cost_usd;
  view.candidates = &state.candidates;
  view.usage_ledger = &state.usage_ledger;
  QUARN_TRY(view.proposal_rollouts,
            proposal_acceptance_rollouts(context, state,
                                         context.minibatch_rows.empty() ? context.train_rows
                                                                        : context.minibatch_rows,
                                         context.train_rows.size()));
  // A stop asked from outside (the service's stop control) is the reason
  // only when none of the run's own rules holds: a stop that came after a
  // rule had ended the search did not end it.
  if (state.stop_requested && !engine::first_generation_stop_rule(gepa, view)) {
    return Json{{"kind", "external_signal"}};
  }
  engine::StopReasonState reason{state.candidates, state.usage_ledger, state.rollout_count,
                                 state.cost_usd, engine::no_improvement_reached(gepa, view)};
  reason.proposal_rollouts = view.proposal_rollouts;
  return engine::stopped_by_value(gepa, reason);
}

// A limit passed says so: the held-out evaluation was measured in the room
// kept for it though a call's overrun had taken the run past the limit.
Result<Json> stopped_by(GepaRunContext& context, const GepaRunState& state) {
  QUARN_TRY(Json rule, stopped_by_rule(context, state));
  const auto kind = rule.find("kind");
  if (kind == rule.end() || !kind->is_string()) return rule;
  QUARN_TRY(const bool passed, limit_passed_by_overrun(context, kind->get<std::string>()));
  if (passed) rule["passed_by_overrun"] = true;
  return rule;
}

// The compacted metadata of the candidates' frames, which the completion's
// records carry in place of the frames' own: while swapped in, the
// candidates are those records, whose frames the registry save is given as
// they are (neither copied nor written out and read back). It is built on a
// thread of its own (in the constructor, without one) while the completion
// goes on: nothing changes the candidates until it is swapped in, once
// `ready` has waited for it (and answered what the building threw).
class CompactedMetadata {
 public:
  explicit CompactedMetadata(std::vector<engine::CandidateRecord>& candidates)
      : candidates_(candidates),
        building_("the compacted frame metadata's building", [this] { build(); }) {}
  CompactedMetadata(const CompactedMetadata&) = delete;
  CompactedMetadata& operator=(const CompactedMetadata&) = delete;

  // Waits for the building; only once it succeeded may the metadata be
  // swapped in.
  Status ready() { return building_.wait(); }

  // Hands the compacted metadata (swapped out again) to be freed after the
  // run has returned; none is swapped in after.
  void free_in_background() {
    if (!building_.wait().ok()) return;
    quarn_optimizer_platform::parallel::free_in_background(std::move(metadata_));
    metadata_.clear();
  }

  // Swaps the frames' metadata with the compacted ones, and back on leaving.
  class Swapped {
   public:
    explicit Swapped(CompactedMetadata& owner) : owner_(owner) { owner_.swap(); }
    ~Swapped() { owner_.swap(); }
    Swapped(const Swapped&) = delete;
    Swapped& operator=(const Swapped&) = delete;

   private:
    CompactedMetadata& owner_;
  };

 private:
  void build() {
    for (const auto& candidate : candidates_) {
      for (const auto& frame : candidate.sensor_frames) {
        metadata_.push_back(artifact_sensor_frame_metadata(frame));
      }
    }
  }

  void swap() {
    std::size_t index = 0;
    for (auto& candidate : candidates_) {
      for (auto& frame : candidate.sensor_frames) frame.metadata.swap(metadata_.at(index++));
    }
  }

  std::vector<engine::CandidateRecord>& candidates_;
  std::vector<Json> metadata_;
  WorkAside building_;
};

// The bytes that end a run of plain bytes inside a string ('"' and the
// backslash) and between tokens (a string's opening quote, the brackets,
// commas and colons).
struct StopBytes {
  bool in_string[256] = {};
  bool between[256] = {};
  constexpr StopBytes() {
    in_string[static_cast<unsigned char>('"')] = true;
    in_string[static_cast<unsigned char>('\\')] = true;
    for (const char c : {'"', '{', '}', '[', ']', ',', ':'}) {
      between[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr StopBytes kStopBytes;

// The end of the string that starts at `start` (its opening quote): past its
// closing quote, an escape taking the byte after its backslash.
std::size_t string_end(std::string_view text, std::size_t start) {
  const std::size_t n = text.size();
  std::size_t at = start + 1;
  while (true) {
    while (at < n && !kStopBytes.in_string[static_cast<unsigned char>(text[at])]) ++at;
    if (at >= n) return n;
    if (text[at] == '"') return at + 1;
    at += 2;
  }
}

// Appends the pretty text of a value (as json::append_pretty writes it at
// depth 0, then put `base_depth` levels down as json::append_pretty_at_depth
// puts it) from its compact text, without walking the value again: the two
// differ only by a line break and indent after each opening bracket of a
// non-empty container, after each comma and before each closing bracket, and
// a space after each colon, none of them inside a string.
void append_pretty_of_compact(std::string& out, std::string_view compact,
                              std::size_t base_depth = 0) {
  std::size_t depth = 0;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(2 * (base_depth + depth), ' ');
  };
  std::size_t i = 0;
  while (i < compact.size()) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        const std::size_t end = string_end(compact, i);
        out.append(compact.substr(i, end - i));
        i = end;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(close);
          i += 2;
        } else {
          ++depth;
          newline();
          ++i;
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline();
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      default: {
        std::size_t end = i + 1;
        while (end < compact.size() &&
               !kStopBytes.between[static_cast<unsigned char>(compact[end])]) {
          ++end;
        }
        out.append(compact.substr(i, end - i));
        i = end;
      }
    }
  }
}

// The texts the best record stands in: the compact one (the manifest row's),
// the best candidate file's, and the one a level down that the registry file
// and the manifest file hold; and the registry file's text.
struct RecordTexts {
  std::string best_compact;
  std::string best_file_text;
  std::string best_nested;
  std::string registry_file;
};

// The pretty text of a record one level down, as the registry file holds it,
// from its compact text, in one pass.
std::string nested_text_of_compact(std::string_view compact) {
  std::string nested;
  nested.reserve(compact.size() + compact.size() / 2 + 64);
  append_pretty_of_compact(nested, compact, 1);
  return nested;
}

// The compact text of a candidate's record, its frames' texts (most of it:
// a thousand frames make megabytes) made on threads of their own, a run of
// frames each, and put in as the member's text.
std::string candidate_record_text(const engine::CandidateRecord& candidate) {
  namespace record = quarn_optimizer_platform::record;
  const auto& frames = candidate.sensor_frames;
  constexpr std::size_t kFrameRuns = 4;
  const std::size_t runs = std::min(kFrameRuns, frames.size());
  if (runs < 2) return record::record_text(candidate);
  const std::size_t per_run = (frames.size() + runs - 1) / runs;
  std::vector<std::string> texts(runs);
  // What a run threw (an allocation failing) is thrown here, in order.
  std::vector<std::exception_ptr> thrown(runs);
  quarn_optimizer_platform::parallel::on_threads(runs, runs, [&](std::size_t run) noexcept {
    try {
      const std::size_t first = run * per_run;
      const std::size_t last = std::min(frames.size(), first + per_run);
      for (std::size_t i = first; i < last; ++i) {
        if (i > first) texts[run].push_back(',');
        record::append_record_text(texts[run], frames[i], frames[i].spec());
      }
    } catch (...) {
      thrown[run] = std::current_exception();
    }
  });
  std::size_t size = 2;
  for (std::size_t run = 0; run < runs; ++run) {
    if (thrown[run]) std::rethrow_exception(thrown[run]);
    size += texts[run].size() + 1;
  }
  std::string frames_text;
  frames_text.reserve(size);
  frames_text.push_back('[');
  for (std::size_t run = 0; run < runs; ++run) {
    if (texts[run].empty()) continue;
    if (frames_text.size() > 1) frames_text.push_back(',');
    frames_text += texts[run];
  }
  frames_text.push_back(']');
  return record::record_text(candidate, {{"sensor_frames", frames_text}});
}

// The records' texts, each written straight from its record (the compact
// text of its JSON form), the pretty ones from the compact: the best
// record's are built once and put in where it stands. Reserved at their
// final size (near enough), as big texts grown by doubling cost the
// allocator a sweep of its free lists each time.
RecordTexts record_texts(const std::vector<engine::CandidateRecord>& candidates,
                         std::size_t final_index) {
  RecordTexts out;
  out.best_compact = candidate_record_text(candidates[final_index]);
  // In the registry file and the manifest the record stands one level down:
  // that text is made from the compact one beside the best candidate file's.
  // What either threw (an allocation failing) is thrown here, in that order.
  std::exception_ptr thrown[2];
  quarn_optimizer_platform::parallel::on_threads(2, 2, [&](std::size_t which) noexcept {
    try {
      if (which == 0) {
        out.best_file_text.reserve(out.best_compact.size() + out.best_compact.size() / 2 + 64);
        append_pretty_of_compact(out.best_file_text, out.best_compact);
        out.best_file_text.push_back('\n');
      } else {
        out.best_nested = nested_text_of_compact(out.best_compact);
      }
    } catch (...) {
      thrown[which] = std::current_exception();
    }
  });
  for (const auto& failure : thrown) {
    if (failure) std::rethrow_exception(failure);
  }
  // The registry file: the records' array.
  std::vector<std::string> others(candidates.size());
  std::size_t size = out.best_nested.size() + 64;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i == final_index) continue;
    others[i] = nested_text_of_compact(candidate_record_text(candidates[i]));
    size += others[i].size() + 4;
  }
  std::string& file = out.registry_file;
  file.reserve(size);
  file.push_back('[');
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) file.push_back(',');
    file += "\n  ";
    file.append(i == final_index ? out.best_nested : others[i]);
  }
  file += "\n]\n";
  return out;
}

// The syncs of files the finish writes unsynced (the record files, a few MB
// each, the small run files written beside them, the storage report and the
// normalized feed), through the run's file door on a thread of their own from
// their writing's end until the run's end is committed, which waits for them
// (and syncs the feeds' last lines beside them): a run recorded completed has
// its files on disk, as when each was synced as it was written, and the
// finish's work meanwhile goes on instead of waiting. A file synced as it was
// written waited for the disk to write out what was written before it, the
// record files' megabytes included, however small the file. A kill of the
// process meanwhile loses nothing written: only a power cut could, and the
// run is not recorded completed then, so it is finished again.
class FilesSyncedAside {
 public:
  FilesSyncedAside(const ArtifactPaths& paths, std::vector<std::filesystem::path> files)
      : files_(std::move(files)),
        syncing_("the finish's files' syncing",
                 [this, &paths] { synced_ = paths.sync_files(files_); }) {}
  FilesSyncedAside(const FilesSyncedAside&) = delete;
  FilesSyncedAside& operator=(const FilesSyncedAside&) = delete;

  // Waits for the syncs: the first failure, or what the thread threw.
  Status wait() {
    QUARN_CHECK(syncing_.wait());
    return synced_;
  }

 private:
  std::vector<std::filesystem::path> files_;
  Status synced_;
  WorkAside syncing_;
};

// The records' texts, written straight from the candidates, built on a
// thread of their own (in the constructor, without one) until `wait` returns,
// which answers what the building threw; the best record's JSON form, which
// the run's result holds, is built beside them. The same thread then writes
// the best candidate's file and the registry file (the two at once, synced
// later), whose references `take_written` gives, and once both are written
// the frontier and cache profile files (the two at once, synced later too),
// known before the registry save and read by nothing it writes
// (`take_run_files_written`).
// The candidates are not touched meanwhile.
class RecordsBuilt {
 public:
  RecordsBuilt(const std::vector<engine::CandidateRecord>& candidates, std::size_t final_index,
               Json& best_record, RecordTexts& texts, const ArtifactPaths& paths,
               const Json& frontier, const Json& cache_profile)
      : candidates_(candidates),
        final_index_(final_index),
        best_record_(best_record),
        texts_(texts),
        paths_(paths),
        frontier_(frontier),
        cache_profile_(cache_profile),
        building_("the candidate records' building", [this] { build(); }) {}
  RecordsBuilt(const RecordsBuilt&) = delete;
  RecordsBuilt& operator=(const RecordsBuilt&) = delete;

  Status wait() {
    QUARN_CHECK(building_.wait());
    return valued_;
  }

  // The references of the two files, in that order, or the failure of the
  // first of them whose write failed. Once `wait` succeeded.
  Result<std::vector<artifacts::ArtifactRef>> take_written() {
    if (!written_) return OptimizerError::invariant("the record files were not written");
    return std::move(*written_);
  }

  // The failure of the first of the frontier and cache profile files whose
  // write failed. Once the record files are taken as written.
  Status take_run_files_written() {
    if (!run_files_written_) return OptimizerError::invariant("the run files were not written");
    return std::move(*run_files_written_);
  }

 private:
  void build() {
    // The best record's JSON form, which the run's result holds, is built
    // while the texts are written, before the files.
    WorkAside valued("the best record's building",
                     [this] { best_record_ = candidates_[final_index_].to_json(); });
    texts_ = record_texts(candidates_, final_index_);
    written_.emplace(write());
    if (written_->ok()) run_files_written_.emplace(write_run_files());
    valued_ = valued.wait();
  }

  // The two files are written at once, the cache profile's on a thread of
  // its own; the frontier's failure comes first. They are synced with the
  // record files, by `FilesSyncedAside`.
  Status write_run_files() const {
    const auto write_unsynced = [this](const std::filesystem::path& path, const Json& value,
                                       std::string_view kind) -> Status {
      QUARN_CHECK(paths_.write_json_unsynced_with_ref(path, value, kind, "release_evidence"));
      return {};
    };
    Status profile_written;
    WorkAside writing("the cache profile file's writing", [&] {
      profile_written =
          write_unsynced(paths_.cache_profile_path(), cache_profile_, "cache_profile");
    });
    Status frontier_written = write_unsynced(paths_.frontier_path(), frontier_, "frontier");
    Status joined = writing.wait();
    QUARN_CHECK(std::move(frontier_written));
    QUARN_CHECK(std::move(joined));
    return profile_written;
  }

  // The two files are written at once, the registry file's on a thread of
  // its own; the best candidate file's failure comes first. They are not
  // synced here: `FilesSyncedAside` syncs them while the finish goes on.
  Result<std::vector<artifacts::ArtifactRef>> write() const {
    std::optional<Result<artifacts::ArtifactRef>> registry_written;
    WorkAside writing("the candidate registry file's writing", [&] {
      registry_written.emplace(paths_.write_text_unsynced_with_ref(
          paths_.candidate_registry_path(), texts_.registry_file, "candidate_registry",
          "release_evidence"));
    });
    auto best_written =
        paths_.write_text_unsynced_with_ref(paths_.best_candidate_path(), texts_.best_file_text,
                                            "best_candidate", "release_evidence");
    Status joined = writing.wait();
    std::vector<artifacts::ArtifactRef> refs;
    QUARN_TRY(auto best_ref, std::move(best_written));
    refs.push_back(std::move(best_ref));
    QUARN_CHECK(std::move(joined));
    if (!registry_written) return OptimizerError::invariant("the registry file was not written");
    QUARN_TRY(auto registry_ref, std::move(*registry_written));
    refs.push_back(std::move(registry_ref));
    return refs;
  }

  const std::vector<engine::CandidateRecord>& candidates_;
  std::size_t final_index_;
  Json& best_record_;
  Status valued_;
  RecordTexts& texts_;
  const ArtifactPaths& paths_;
  const Json& frontier_;
  const Json& cache_profile_;
  std::optional<Result<std::vector<artifacts::ArtifactRef>>> written_;
  std::optional<Status> run_files_written_;
  WorkAside building_;
};

// The event feed's lines as they stand before the registry save, normalized
// on a thread of their own while the save goes on, so that the normalization
// at the end reads and normalizes only the few lines written after them. It
// reads the kept records, which nothing appends to until `take` (no event is
// emitted meanwhile). Without a thread it runs in the constructor.
class FeedReadAhead {
 public:
  using Ahead = quarn_optimizer_platform::events::NormalizedFeedAhead;

  FeedReadAhead(const ArtifactPaths& paths,
                const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept)
      : paths_(paths), kept_(kept), reading_("the event feed's read ahead", [this] { read(); }) {}
  FeedReadAhead(const FeedReadAhead&) = delete;
  FeedReadAhead& operator=(const FeedReadAhead&) = delete;

  // The lines it took, none when it failed (the normalization at the end
  // then reads the whole feed, and meets the same failure there if it is the
  // feed's). A reading still going on is stopped rather than waited for: on
  // a busy machine it may be behind the save, and the end reads the whole
  // feed in no more time than it would have taken anyway.
  Ahead take() {
    stop_.store(true, std::memory_order_relaxed);
    if (!reading_.succeeded() || !taken_ || !taken_->ok()) return {};
    return std::move(*taken_).value();
  }

 private:
  void read() {
    taken_.emplace(quarn_optimizer_platform::events::normalize_event_feed_ahead(
        paths_.event_feed_path(), kept_, paths_.run_dir(),
        quarn_optimizer_platform::files::real_file_system(), &stop_));
  }

  const ArtifactPaths& paths_;
  const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept_;
  std::atomic<bool> stop_{false};
  std::optional<Result<Ahead>> taken_;
  WorkAside reading_;
};

// The normalization of the run's event feed, on a thread of its own while
// the caller appends the run's registry line: it reads the feed (past the
// lines read ahead) and the kept records, which stay as they are meanwhile,
// and writes the normalized feed (unsynced: it is synced with the finish's
// other files), which nothing else touches. Without a thread it runs in the
// constructor.
class FeedNormalization {
 public:
  using Digests = quarn_optimizer_platform::events::NormalizedFeedDigests;

  FeedNormalization(const ArtifactPaths& paths,
                    const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept,
                    FeedReadAhead::Ahead ahead)
      : paths_(paths),
        kept_(kept),
        ahead_(std::move(ahead)),
        normalizing_("the event feed's normalization", [this] { normalize(); }) {}
  FeedNormalization(const FeedNormalization&) = delete;
  FeedNormalization& operator=(const FeedNormalization&) = delete;

  // Waits for the normalization: whether it succeeded. Its failure is
  // returned by `take`.
  bool wait() { return normalizing_.succeeded() && result_ && result_->ok(); }

  // The digests of the two feeds, or the normalization's failure (an
  // exception it threw among them).
  Result<Digests> take() {
    QUARN_CHECK(normalizing_.wait());
    return std::move(*result_);
  }

 private:
  void normalize() {
    result_.emplace(quarn_optimizer_platform::events::normalize_event_feed_with_kept_digested(
        paths_.event_feed_path(), kept_, paths_.normalized_event_feed_path(), paths_.run_dir(),
        quarn_optimizer_platform::files::real_file_system(), &ahead_,
        quarn_optimizer_platform::events::NormalizedFeedSync::Later));
  }

  const ArtifactPaths& paths_;
  const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept_;
  FeedReadAhead::Ahead ahead_;
  std::optional<Result<Digests>> result_;
  WorkAside normalizing_;
};

// The rows of the run's cache accesses, made on a thread of their own while
// the registry is saved (in the constructor, without one): finalization makes
// no requests, so the accesses stay as they are. Made again on the calling
// thread when the building failed, which then fails there as it would have.
class CacheAccessRowsBuilt {
 public:
  CacheAccessRowsBuilt(std::string_view run_id,
                       const std::vector<quarn_optimizer_platform::cache::CacheAccessRecord>& accesses)
      : run_id_(run_id),
        accesses_(accesses),
        building_("the cache access rows' building",
                  [this] { rows_.emplace(run_id_, accesses_); }) {}
  CacheAccessRowsBuilt(const CacheAccessRowsBuilt&) = delete;
  CacheAccessRowsBuilt& operator=(const CacheAccessRowsBuilt&) = delete;

  // The rows made; taken again, made anew.
  workspace::CacheAccessRows take() {
    if (!building_.succeeded() || !rows_) return workspace::CacheAccessRows(run_id_, accesses_);
    workspace::CacheAccessRows taken = std::move(*rows_);
    rows_.reset();
    return taken;
  }

 private:
  std::string_view run_id_;
  const std::vector<quarn_optimizer_platform::cache::CacheAccessRecord>& accesses_;
  std::optional<workspace::CacheAccessRows> rows_;
  WorkAside building_;
};

}  // namespace

Result<GepaAdvanceOutcome> finalize_completed_gepa_run(GepaRunContext& context,
                                                       GepaRunState& state,
                                                       GepaStepResources& resources) {
  if (state.candidates.empty()) {
    return OptimizerError::invariant("GEPA finalization requires at least one candidate");
  }
  const std::string& run_id = context.run_id();
  const auto& clock = *context.services.clock;
  const ArtifactPaths& paths = context.artifact_paths;
  workspace::WorkspaceStore& store = context.workspace;

  const std::size_t final_index = settle_final_candidate(context, state);
  const engine::CandidateRecord& final_candidate = state.candidates[final_index];
  if (!final_candidate.heldout_reward) {
    return fail_missing_heldout(context, state, final_candidate);
  }
  QUARN_CHECK(settle_open_runtime_effects_of_completed_run(context));
  const double heldout_reward = *final_candidate.heldout_reward;
  const std::string final_id = final_candidate.candidate_id;
  // Built while the terminal checkpoint and transition are written.
  CompactedMetadata compacted(state.candidates);

  {
    quarn_optimizer_platform::stopper::StopperStateInput input;
    input.status = "completed";
    input.reason = kHeldoutCompleted;
    input.evaluation_stage = "heldout";
    input.candidate_id = final_id;
    input.rollout_count = state.rollout_count;
    input.cost_usd = state.cost_usd;
    input.metadata["stage"] = "heldout";
    input.metadata["heldout_reward"] = heldout_reward;
    push_stopper_snapshot(state.stopper_states, state.stopper_sequence, context.config,
                          std::move(input), clock);
  }

  Json chart = engine::score_chart_value(state.candidates, final_index, paths.score_chart_path());
  // Synced with the record files, before the run's end is committed.
  QUARN_CHECK(paths.write_text_unsynced_with_ref(paths.score_chart_path(),
                                                engine::render_score_chart_svg(run_id, chart),
                                                "score_chart_svg", "release_evidence"));
  // The finish's events are told once: a finish taken again after a kill
  // part way writes its files and rows anew, but not the events the first
  // one told.
  if (!told_already(context.events, "score_chart.written")) {
    QUARN_CHECK(context.events.emit("score_chart.written", "Score chart written", chart));
  }

  const std::vector<engine::FrontierMember> frontier = engine::frontier_members(state.candidates);
  const Json usage = state.usage.to_json();
  {
    quarn_optimizer_platform::checkpoints::CheckpointInput input;
    input.checkpoint_kind = "terminal";
    input.status = "completed";
    input.run_state = std::string(state_machine::as_str(context.state_machine.state));
    input.reason = std::string(kHeldoutCompleted);
    input.candidate_id = final_id;
    input.evaluation_stage = "heldout";
    input.best_candidate_id = final_id;
    input.candidate_count = state.candidates.size();
    input.frontier_count = frontier.size();
    input.rollout_count = state.rollout_count;
    input.cost_usd = state.cost_usd;
    input.usage = usage;
    Json metadata = Json::object();
    metadata["stage"] = "heldout";
    metadata["heldout_reward"] = heldout_reward;
    metadata["heldout_skipped"] = false;
    input.metadata = std::move(metadata);
    // The snapshot is written as text straight from the run state.
    QUARN_CHECK(record_checkpoint_snapshot(
        context, state.checkpoint_sequence, std::move(input),
        CheckpointSnapshotState{final_index, frontier, context.config, state.candidates,
                                context.state_machine, state.usage, state.rollout_count,
                                state.cost_usd}));
  }

  if (!state_machine::is_terminal(context.state_machine.state)) {
    Json details = Json::object();
    details["best_candidate_id"] = final_id;
    details["heldout_reward"] = heldout_reward;
    details["heldout_skipped"] = false;
    if (finalisation_detail::told_transition_to(context.events, "completed")) {
      // Told by a finish a kill cut short: made again, but not told again.
      state_machine::Details kept;
      for (const auto& [key, value] : details.items()) kept.emplace(key, value);
      QUARN_TRY(const auto transition,
                context.state_machine.transition(
                    state_machine::OptimizerRunState::Completed,
                    state_machine::OptimizerTransitionTrigger::RunCompleted, kRunCompleted, kept,
                    clock));
      QUARN_CHECK(context.transitions.record(
          quarn_optimizer_platform::fsm::run_transition_record(transition)));
      QUARN_CHECK(workspace::record_state_transition(store, context.state_machine.history.size(),
                                                     workspace::transition_facts(transition)));
    } else {
      QUARN_CHECK(transition_run(context, state_machine::OptimizerRunState::Completed,
                                 state_machine::OptimizerTransitionTrigger::RunCompleted,
                                 kRunCompleted, details));
    }
  }

  // The registry is built once: the registry file and the best candidate read
  // the records' JSON forms, the stored rows the same records with their
  // compacted frames as they are.
  Json best_record;
  RecordTexts texts;
  const Json frontier_value = engine::FrontierMember::list_to_json(frontier);

  QUARN_TRY(auto cache_profile, finalisation_detail::read_cache_profile(context));
  // Finalization makes no requests: the accesses stay as they are.
  const auto& accesses = context.request_cache.accesses();
  CacheAccessRowsBuilt access_rows(run_id, accesses);

  const std::optional<double> ledger_cost = identities::ledger_cost(state.usage_ledger);
  QUARN_TRY(const auto whole_history, whole_state_history(context));
  const Json state_history = state_machine::transitions_to_json(whole_history);
  Result<std::vector<artifacts::ArtifactRef>> written_files =
      OptimizerError::invariant("the record files were not written");
  Status run_files_written;

  // Nothing emits an event from here until the read ahead is taken.
  FeedReadAhead feed_read_ahead(paths, context.events.records());
  // No trace is written once the run is finishing: the traces, most of the
  // run directory's files, are measured for the storage snapshot while the
  // registry is saved. When that fails they are measured in the snapshot's
  // own walk, which then fails as it would have.
  std::optional<std::uint64_t> trace_bytes;
  WorkAside trace_measuring("the rollout traces' measuring", [&] {
    auto measured = quarn_optimizer_platform::storage_maintenance::rollout_trace_bytes(
        paths.run_dir());
    if (measured.ok()) trace_bytes = *measured;
  });
  {
    QUARN_CHECK(compacted.ready());
    const CompactedMetadata::Swapped swapped(compacted);
    // The records' JSON forms and texts are built while the registry save
    // reads the same candidates (neither changes them); the stored rows take
    // the records bar their frames, which are given as they are.
    RecordsBuilt built(state.candidates, final_index, best_record, texts, paths,
                       frontier_value, cache_profile.value);
    std::vector<workspace::CandidateRegistryEntry> registry_entries;
    registry_entries.reserve(state.candidates.size());
    for (const auto& candidate : state.candidates) {
      // The record bar its frames, which the save is given as they are.
      Json record = candidate.without_frames().to_json();
      record.erase("sensor_frames");
      registry_entries.push_back({std::move(record), &candidate.sensor_frames, {}});
    }
    Status persisted =
        workspace::persist_completed_candidate_registry_entries(store, run_id, registry_entries);
    // The rows that name no file and stay as they are (the cache profile and
    // its accesses, the usage ledger, the stopper states) are written while
    // the records' files are still being made, rather than after them.
    if (persisted.ok()) {
      persisted = workspace::write_in_one_commit(store, [&]() -> Status {
        QUARN_CHECK(workspace::record_cache_profile(store, run_id, cache_profile.record,
                                                    access_rows.take()));
        QUARN_CHECK(workspace::record_usage_ledger(store, run_id,
                                                   unrecorded_usage_ledger(context, state)));
        return workspace::record_stopper_states(store, run_id, state.stopper_states);
      });
    }
    QUARN_CHECK(built.wait());
    QUARN_CHECK(persisted);
    written_files = built.take_written();
    if (written_files.ok()) run_files_written = built.take_run_files_written();
  }
  {
    std::vector<workspace::StateTransitionFacts> facts;
    facts.reserve(whole_history.size());
    for (const auto& transition : whole_history) {
      facts.push_back(workspace::transition_facts(transition));
    }
    QUARN_CHECK(workspace::persist_state_history(store, facts));
  }
  FeedReadAhead::Ahead feed_ahead = feed_read_ahead.take();

  // The best record stands in three files and the manifest row (its texts
  // built with the records, and its file written with them).
  const std::string& best_compact = texts.best_compact;
  const std::string& best_nested = texts.best_nested;
  // The two large files keep the digests taken as they were written, for the
  // run's artifact references below.
  QUARN_TRY(std::vector<artifacts::ArtifactRef> written_refs, std::move(written_files));
  // The files written so far are synced while the finish goes on, and
  // waited for before its end is committed.
  FilesSyncedAside record_files_synced(paths, {paths.best_candidate_path(),
                                        paths.candidate_registry_path(), paths.frontier_path(),
                                        paths.cache_profile_path(), paths.score_chart_path()});
  QUARN_CHECK(std::move(run_files_written));

  // Nothing is committed from here to the feeds' flush below: the run's last
  // events are synced together there, not one by one.
  quarn_optimizer_platform::events::EventWriter::SyncsHeld last_events(context.events);
  {
    std::uint64_t sensor_frame_count = 0;
    for (const auto& candidate : state.candidates) {
      sensor_frame_count += candidate.sensor_frames.size();
    }
    Json fields = Json::object();
    fields["workspace_db_path"] = paths.workspace_db_path().string();
    fields["candidate_count"] = state.candidates.size();
    fields["sensor_frame_count"] = sensor_frame_count;
    fields["state_transition_count"] = context.state_machine.history.size();
    if (!told_already(context.events, "workspace.persisted")) {
      QUARN_CHECK(context.events.emit("workspace.persisted", "SQLite workspace persisted",
                                      std::move(fields)));
    }
  }

  const Json runtime_summary =
      runtime_usage_summary_from_events(context.events.records()).to_json();
  QUARN_TRY(const Json storage,
            record_terminal_storage_snapshot(
                paths, run_id, context.events, clock,
                trace_measuring.succeeded() ? trace_bytes : std::nullopt,
                StorageReportSync::Later));
  FilesSyncedAside report_synced(paths, {paths.storage_report_path()});

  {
    Json fields = Json::object();
    fields["best_candidate_id"] = final_id;
    fields["cost_usd"] = optional_number(ledger_cost);
    fields["heldout_reward"] = heldout_reward;
    fields["heldout_skipped"] = false;
    fields["rollout_count"] = state.rollout_count;
    fields["runtime_summary"] = runtime_summary;
    fields["usage"] = usage;
    fields["state"] = state_machine::as_str(context.state_machine.state);
    if (!told_already(context.events, "gepa.run.finished")) {
      QUARN_CHECK(
          context.events.emit("gepa.run.finished", "GEPA run finished", std::move(fields)));
    }
    // Why the run stopped is the terminal's last line of the run.
    QUARN_TRY(const Json stop_reason, stopped_by(context, state));
    context.events.echo_terminal_line(
        quarn_optimizer_platform::event_visualization::terminal_stop_reason_line(stop_reason));
  }

  const std::uint64_t terminal_cursor = last_event_sequence(context.events);
  // The run's last events are synced with its other files, once every file is
  // written (below): a sync that waits behind the disk writing the record
  // files holds up nothing meanwhile, and nothing is committed before it.
  const std::string lane = context.events.lane();
  {
    // The feed as the normalization read it is the file the references name:
    // nothing writes to it from here on, nor to the normalized feed.
    FeedNormalization normalization(paths, context.events.records(), std::move(feed_ahead));
    context.events.set_lane("enrichment");
    // The normalization's failure comes first.
    Status registered = registry::RunRegistry(context.run_registry_path)
                            .append(registry::RunRegistryEntry::finished(
                                paths, registry::RunRegistryConfig::from_config(context.config),
                                context.request_cache.mode(), context.cache_namespace, final_id,
                                ledger_cost, usage, storage, clock));
    auto normalized = normalization.take();
    if (!normalized.ok()) {
      context.events.set_lane(lane);
      return std::move(normalized).error();
    }
    QUARN_CHECK(std::move(registered));
    auto& feeds = normalized.value();
    const auto feed_ref = [](const std::filesystem::path& path,
                             quarn_optimizer_platform::events::FileDigest& digest) {
      artifacts::ArtifactRef ref;
      ref.path = quarn_optimizer_platform::files::path_text(path);
      ref.sha256 = std::move(digest.sha256);
      ref.bytes = digest.bytes;
      return ref;
    };
    written_refs.push_back(feed_ref(paths.event_feed_path(), feeds.feed));
    written_refs.push_back(feed_ref(paths.normalized_event_feed_path(), feeds.normalized));
  }
  FilesSyncedAside normalized_synced(paths, {paths.normalized_event_feed_path()});

  QUARN_TRY(auto artifact_refs, artifacts::run_result_artifact_refs(paths, written_refs));

  GepaRunResult result;
  // A stand-in while the manifest is written (its texts take the record's
  // own); the summary of the terminal cursor reads the id from it.
  result.best_candidate = Json::object();
  result.best_candidate["candidate_id"] = final_id;
  artifacts::set_run_result_paths(result, paths);
  result.artifact_refs = artifact_refs;
  result.cost_usd = ledger_cost;
  result.usage = usage;
  result.state_history = state_history;
  result.correlation = engine::correlation_value(context.config);
  apply_identities_to_run_result(result, state.candidates, identities::identity_set_of(state),
                                 state.rollout_count, state.usage_ledger, ledger_cost, context);

  Json manifest = artifacts::to_json(result);
  manifest["optimizer_terminal_cursor"] = terminal_cursor;
  manifest["optimizer_enrichment_cursor"] = last_event_sequence(context.events);
  QUARN_TRY(manifest["stopped_by"], stopped_by(context, state));
  manifest["tresslin_workflow"] = tresslin_workflow_value(context);

  {
    std::string manifest_text =
        json::write_pretty_with_nested(manifest, {{"best_candidate", best_nested}});
    manifest_text.push_back('\n');
    // The manifest file is written (and synced) while the feeds are synced
    // and the rows committed, and is on disk before the terminal cursor
    // names the run completed. Like the other run files, it may stand when a
    // commit failed: a finish run again writes it anew. The commits' failure
    // comes first.
    Status file_written;
    WorkAside writing("the manifest file's writing", [&] {
      file_written = paths.write_text(paths.manifest_path(), manifest_text);
    });
    QUARN_CHECK(context.events.flush());
    QUARN_CHECK(last_events.release());
    // The run's files are on disk before the run is recorded completed.
    QUARN_CHECK(record_files_synced.wait());
    QUARN_CHECK(report_synced.wait());
    QUARN_CHECK(normalized_synced.wait());
    // The kept events' rows, once their lines are synced; left as they are,
    // not shed.
    const std::size_t stored_events = context.stored_events;
    Status stored = workspace::write_in_one_commit(store, [&]() -> Status {
      return store_new_kept_events(context, nullptr, KeptEventsShed::LeftAsTheyAre);
    });
    if (!stored.ok()) {
      // Rolled back: the events are stored by the next write again.
      context.stored_events = stored_events;
      return std::move(stored).error();
    }
    // The run's references, its manifest's row and its end stand together.
    QUARN_CHECK(workspace::write_in_one_commit(store, [&]() -> Status {
      QUARN_CHECK(workspace::record_artifact_refs(store, run_id, artifact_refs));
      QUARN_CHECK(workspace::record_manifest_text(
          store, run_id, paths.manifest_path(), final_id, ledger_cost, usage,
          json::write_compact_with(manifest, {{"best_candidate", best_compact}})));
      return workspace::record_run_finished(store, run_id, final_id, ledger_cost, usage);
    }));
    QUARN_CHECK(writing.wait());
    QUARN_CHECK(std::move(file_written));
  }
  // Every file of the run is written: a temporary left in its directory is
  // one a finish killed part way left.
  QUARN_CHECK(quarn_optimizer_platform::storage_maintenance::remove_leftover_write_temporaries(
      paths.run_dir()));
  state.cursor.terminal_summary = engine::compact_terminal_summary(manifest);
  result.best_candidate = std::move(best_record);
  QUARN_CHECK(persist_gepa_run_state(context, state, resources, GepaCursorPhase::Completed,
                                     "completed", kRunCompleted, Json::object()));

  // The compacted metadata (a thousand frames' worth of values) is freed
  // after the run has returned, which waits for none of it.
  compacted.free_in_background();

  GepaAdvanceOutcome outcome;
  outcome.result = std::move(result);
  outcome.action = GepaTickAction::terminal(run_id, "completed");
  outcome.message = std::string(kRunCompleted);
  outcome.finished = true;
  return outcome;
}

}  // namespace quarn_gepa
