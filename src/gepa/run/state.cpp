#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "gepa/engine/scoring.hpp"
#include "gepa/run/cursor_state.hpp"
#include "gepa/engine/plan.hpp"
#include "gepa/run.hpp"
#include "gepa/run/cursor_segments.hpp"
#include "gepa/run/projections.hpp"
#include "platform/base/digest.hpp"

namespace quarn_gepa {

namespace workspace = quarn_optimizer_platform::workspace;
namespace state_machine = quarn_optimizer_platform::state_machine;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
namespace usage = quarn_optimizer_platform::usage;
namespace stopper = quarn_optimizer_platform::stopper;
namespace config = quarn_optimizer_platform::config;
namespace record = quarn_optimizer_platform::record;
using quarn_optimizer_platform::sensors::SensorFrame;

namespace {

std::optional<std::string> candidate_id_at(const std::vector<engine::CandidateRecord>& candidates,
                                           const std::optional<std::size_t>& index) {
  if (!index || *index >= candidates.size()) return std::nullopt;
  return candidates[*index].candidate_id;
}

// The lists an evaluation keeps in segments, taken out while its JSON form is
// written and put back after.
struct DetachedLists {
  std::vector<SensorFrame> frames;
  std::vector<engine::RolloutScore> scores;
  std::vector<std::string> row_ids;

  template <class Evaluation>
  static DetachedLists take(Evaluation& evaluation) {
    DetachedLists lists{std::move(evaluation.sensor_frames), std::move(evaluation.scores),
                        std::move(evaluation.row_ids)};
    evaluation.sensor_frames.clear();
    evaluation.scores.clear();
    evaluation.row_ids.clear();
    return lists;
  }
  template <class Evaluation>
  void put_back(Evaluation& evaluation) {
    evaluation.sensor_frames = std::move(frames);
    evaluation.scores = std::move(scores);
    evaluation.row_ids = std::move(row_ids);
  }
};

// The lists of an evaluation and of its candidates' entries.
struct DetachedEvaluation {
  engine::GepaActiveEvaluation* evaluation = nullptr;
  DetachedLists own;
  std::vector<DetachedLists> groups;

  static DetachedEvaluation take(engine::GepaActiveEvaluation& active) {
    DetachedEvaluation out;
    out.evaluation = &active;
    out.own = DetachedLists::take(active);
    out.groups.reserve(active.candidate_evaluations.size());
    for (auto& entry : active.candidate_evaluations) out.groups.push_back(DetachedLists::take(entry));
    return out;
  }
  void put_back() {
    own.put_back(*evaluation);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      groups[i].put_back(evaluation->candidate_evaluations[i]);
    }
  }
};

// Calls `write()` with the evaluation's frames, scores and row ids (and its
// candidates' ones) empty: they are stored as segments.
template <class Write>
void with_lists_detached(engine::GepaActiveEvaluation& active, Write&& write) {
  DetachedEvaluation detached = DetachedEvaluation::take(active);
  write();
  detached.put_back();
}

// The same for the pipeline's partials: the lists of the evaluations parked
// in them (those a lane parked; one read from a stored cursor and not
// restored since is written as it was read) and their rollout chunks.
template <class Write>
void with_parked_lists_detached(planner::GepaAsyncPipelineCursorState& pipeline, Write&& write) {
  std::vector<DetachedEvaluation> detached;
  std::vector<std::map<std::string, planner::GepaRolloutChunkPartial>> chunks;
  chunks.reserve(pipeline.candidate_partials.size());
  for (auto& [id, partial] : pipeline.candidate_partials) {
    chunks.push_back(std::move(partial.rollout_chunks));
    partial.rollout_chunks.clear();
    if (!partial.active_evaluation) continue;
    if (auto* parked = partial.active_evaluation->record()) {
      detached.push_back(DetachedEvaluation::take(*parked));
    }
  }
  write();
  for (auto& lists : detached) lists.put_back();
  std::size_t index = 0;
  for (auto& [id, partial] : pipeline.candidate_partials) {
    partial.rollout_chunks = std::move(chunks[index++]);
  }
}

}  // namespace

bool GepaRunState::usage_ledger_costs_trusted() const {
  if (usage_ledger.size() < ledger_entries_checked_) {
    ledger_entries_checked_ = 0;
    ledger_cost_untrusted_ = false;
  }
  for (; ledger_entries_checked_ < usage_ledger.size() && !ledger_cost_untrusted_;
       ++ledger_entries_checked_) {
    const auto& cost = usage_ledger[ledger_entries_checked_].cost_usd;
    if (!cost || !std::isfinite(*cost) || *cost < 0.0) ledger_cost_untrusted_ = true;
  }
  return !ledger_cost_untrusted_;
}

// `checkpoint_candidate_records` is defined with the checkpoint snapshot
// (checkpoint_snapshot.cpp), beside the seed summaries it adds.

Result<Json> metadata_with_pipeline_state(GepaRunContext& context, GepaRunState& state,
                                          Json metadata) {
  QUARN_TRY(const auto plan, engine::GepaPipelineRuntimePlan::from_config(context.config));
  const auto* async_plan = plan.async_plan();
  if (async_plan == nullptr) return metadata;
  refresh_async_pipeline_cursor_state(context.config, state, *async_plan);
  if (!metadata.is_object()) metadata = Json::object();
  metadata["pipeline"] = plan.metadata();
  metadata["pipeline_state"] = pipeline_state_summary(state.cursor.pipeline_state);
  return metadata;
}

std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord> unrecorded_usage_ledger(
    const GepaRunContext& context, const GepaRunState& state) {
  const std::size_t start =
      context.cursor_segments ? context.cursor_segments->unrecorded_ledger_start(state.usage_ledger)
                              : 0;
  // The slim entries are recorded (and must not be written again as they are
  // held), whatever the cache knows.
  const std::size_t from = std::min(std::max(start, state.usage_ledger_shed),
                                    state.usage_ledger.size());
  return {state.usage_ledger.begin() + static_cast<std::ptrdiff_t>(from),
          state.usage_ledger.end()};
}

std::string usage_ledger_text_digest(std::string_view text) {
  std::string digest;
  quarn_optimizer_platform::digest::append_sha256_hex(digest, text, 32);
  return digest;
}

std::string usage_ledger_entry_digest(const usage::UsageLedgerRecord& entry) {
  return usage_ledger_text_digest(record::record_text(entry));
}

Result<std::vector<usage::UsageLedgerRecord>> whole_usage_ledger(GepaRunContext& context,
                                                                 const GepaRunState& state) {
  std::vector<usage::UsageLedgerRecord> ledger = state.usage_ledger;
  const std::size_t shed =
      std::min({state.usage_ledger_shed, ledger.size(), state.usage_ledger_shed_digests.size()});
  if (shed == 0) return ledger;
  std::vector<std::string_view> ids;
  ids.reserve(shed);
  for (std::size_t i = 0; i < shed; ++i) ids.push_back(ledger[i].usage_ledger_id);
  QUARN_TRY(const auto texts, workspace::usage_ledger_texts(context.workspace, context.run_id(), ids));
  // Each from its row; one that reads back otherwise from the newest cursor,
  // which stored every entry shed.
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < shed; ++i) {
    const auto found = texts.find(ledger[i].usage_ledger_id);
    if (found == texts.end()) {
      unread.push_back(i);
      continue;
    }
    auto read_back = usage::UsageLedgerRecord::from_json_text(found->second);
    if (!read_back.ok() || usage_ledger_entry_digest(*read_back) != state.usage_ledger_shed_digests[i]) {
      unread.push_back(i);
      continue;
    }
    ledger[i] = std::move(read_back).value();
  }
  if (unread.empty()) return ledger;
  QUARN_TRY(const auto cursor, load_gepa_cursor_from_workspace(context.workspace, context.run_id()));
  std::vector<usage::UsageLedgerRecord> stored;
  if (cursor && cursor->usage_ledger.is_array()) {
    QUARN_TRY(stored, usage::UsageLedgerRecord::list_from_value(cursor->usage_ledger));
  }
  for (const std::size_t i : unread) {
    if (i >= stored.size() || usage_ledger_entry_digest(stored[i]) != state.usage_ledger_shed_digests[i]) {
      return OptimizerError::invariant(fmt::format(
          "the usage ledger of run {} reads back otherwise at entry {} ({}): neither its row nor "
          "the newest cursor holds it as it was",
          context.run_id(), i, ledger[i].usage_ledger_id));
    }
    ledger[i] = std::move(stored[i]);
  }
  return ledger;
}

Status persist_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                              const GepaStepResources& resources, GepaCursorPhase phase,
                              std::string_view status, std::optional<std::string_view> reason,
                              Json metadata) {
  // A run's end is stored at once: what finishes the run reads it back.
  if (context.held_cursor_store && !planner::is_terminal_phase(phase)) {
    state.cursor.phase = phase;
    HeldCursorStore& held = *context.held_cursor_store;
    held.requested = true;
    held.phase = phase;
    held.status = std::string(status);
    held.reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
    held.metadata = std::move(metadata);
    return {};
  }
  // This store holds everything asked for before it.
  if (context.held_cursor_store) context.held_cursor_store->requested = false;
  // Counted before anything can fail, so a retried persist never reuses a
  // sequence number that a half-finished one may have taken.
  ++state.checkpoint_sequence;

  // The large arrays go into segments (stored once, shared by the following
  // checkpoints); the cursor holds them empty, in the checkpoint as in memory.
  if (!context.cursor_segments) {
    context.cursor_segments = std::make_shared<cursor_segments::CursorSegmentCache>();
  }
  // The history and the ledger as the segments take them: the run's, unless
  // the cache no longer holds the entries they shed (a new one), which then
  // read back whole.
  std::optional<std::vector<state_machine::OptimizerTransition>> whole_history;
  std::optional<std::vector<usage::UsageLedgerRecord>> whole_ledger;
  const auto history_segments = [&](cursor_segments::CursorSegmentCache& cache)
      -> Result<workspace::CheckpointSegments> {
    const std::vector<usage::UsageLedgerRecord>* ledger = nullptr;
    if (!cache.takes_ledger_as_kept(state)) {
      if (!whole_ledger) {
        QUARN_TRY(auto read_back, whole_usage_ledger(context, state));
        whole_ledger = std::move(read_back);
      }
      ledger = &*whole_ledger;
    }
    if (!cache.takes_history_as_kept(context.state_machine)) {
      if (!whole_history) {
        QUARN_TRY(auto read_back, whole_state_history(context));
        whole_history = std::move(read_back);
      }
      return cache.segments(state, resources, *whole_history, {}, ledger);
    }
    return cache.segments(state, resources, context.state_machine.history,
                          context.state_machine.shed_digests, ledger);
  };
  QUARN_TRY(workspace::CheckpointSegments segments, history_segments(*context.cursor_segments));

  GepaCursor& cursor = state.cursor;
  // The members that seldom change are built again only when their text did.
  cursor_segments::KeptMembers& kept = context.cursor_segments->members;
  const void* owner = &cursor;
  cursor.schema_version = std::string(kGepaCursorSchemaVersion);
  cursor.run_id = context.run_id();
  cursor.phase = phase;
  const std::string& proposal_queue_text = kept.proposal_queue.take(
      owner,
      record::codec_text(record::Codec<std::vector<engine::ProposedCandidate>>{},
                         state.proposal_queue),
      cursor.proposal_queue,
      [&] { return engine::ProposedCandidate::list_to_json(state.proposal_queue); });
  cursor.heldout_candidate_index = state.heldout_candidate_index;
  const std::string* active_evaluation_text = nullptr;
  if (state.active_evaluation) {
    auto& active = *state.active_evaluation;
    with_lists_detached(active, [&] {
      active_evaluation_text =
          &kept.active_evaluation.take(owner, record::record_text(active),
                                       cursor.active_evaluation, [&] { return active.to_json(); });
    });
  } else {
    active_evaluation_text = &kept.active_evaluation.take(owner, "null", cursor.active_evaluation,
                                                          [] { return Json(nullptr); });
  }
  cursor.candidates = Json::array();
  cursor.best_candidate_id = candidate_id_at(state.candidates, state.best_candidate_index);
  cursor.optimization_selected_candidate_id =
      candidate_id_at(state.candidates, state.optimization_selected_candidate_index);
  cursor.heldout_best_candidate_id =
      candidate_id_at(state.candidates, state.heldout_best_candidate_index);
  cursor.deployment_candidate_id =
      candidate_id_at(state.candidates, state.deployment_candidate_index);
  cursor.deployment_rule = state.deployment_rule;
  cursor.rollout_task_id = resources.rollout_task_id;
  cursor.rollout_count = state.rollout_count;
  cursor.cost_usd = state.cost_usd;
  const std::string& usage_text = kept.usage.take(owner, record::record_text(state.usage),
                                                  cursor.usage, [&] { return state.usage.to_json(); });
  cursor.usage_ledger = Json::array();
  cursor.stopper_states = Json::array();
  cursor.stopper_sequence = state.stopper_sequence;
  cursor.checkpoint_sequence = state.checkpoint_sequence;
  cursor.train_rows = Json::array();
  cursor.minibatch_rows = Json::array();
  cursor.reflection_rows = Json::array();
  cursor.heldout_rows = Json::array();
  const std::string& program_text =
      kept.program.take(owner, record::record_text(resources.program), cursor.program,
                        [&] { return resources.program.to_json(); });
  const std::string& objective_set_text =
      kept.objective_set.take(owner, record::record_text(resources.objective_set),
                              cursor.objective_set, [&] { return resources.objective_set.to_json(); });
  cursor.state_history = Json::array();

  QUARN_TRY(Json cursor_metadata,
            metadata_with_pipeline_state(context, state, std::move(metadata)));
  cursor.metadata = cursor_metadata;

  checkpoints::CheckpointInput input;
  input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
  input.sequence_number = state.checkpoint_sequence;
  input.status = std::string(status);
  if (reason) input.reason = std::string(*reason);
  input.run_state = std::string(planner::as_str(phase));
  input.evaluation_stage = input.run_state;
  input.generation = cursor.generation;
  input.candidate_id = cursor.best_candidate_id;
  input.best_candidate_id = cursor.best_candidate_id;
  input.candidate_count = state.candidates.size();
  input.frontier_count = context.cursor_segments->frontier_count(state.candidates);
  input.rollout_count = state.rollout_count;
  input.cost_usd = state.cost_usd;
  input.usage = cursor.usage;
  // The snapshot is stored as its text, written straight from the cursor;
  // the record holds what compaction reads of it.
  with_parked_lists_detached(cursor.pipeline_state, [&] {
    segments.snapshot_text = record::record_text(
        cursor, {{"proposal_queue", proposal_queue_text},
                 {"active_evaluation", *active_evaluation_text},
                 {"usage", usage_text},
                 {"program", program_text},
                 {"objective_set", objective_set_text}});
  });
  input.snapshot = Json::object();
  input.snapshot["schema_version"] = cursor.schema_version;
  input.metadata = std::move(cursor_metadata);
  auto record = checkpoints::CheckpointRecord::from_input(std::move(input), *context.services.clock);
  std::string checkpoint_id = record.checkpoint_id;
  bool texts_missing = false;
  segments.texts_missing = &texts_missing;
  // The spend recorded since the last checkpoint goes in with this one.
  workspace::defer_usage_ledger_rows(context.workspace, context.run_id(),
                                     unrecorded_usage_ledger(context, state));
  Status stored = workspace::record_checkpoint_compacting_previous(
      context.workspace, context.run_id(), record, &segments);
  if (!stored.ok() && texts_missing) {
    // Segments the cache took as stored are gone (a whole checkpoint of the
    // kind written meanwhile superseded the one that held them): the same
    // checkpoint goes again with every text.
    // The old cache lends what `segments` and the member texts point into.
    const auto stale = std::exchange(context.cursor_segments,
                                     std::make_shared<cursor_segments::CursorSegmentCache>());
    QUARN_TRY(workspace::CheckpointSegments whole, history_segments(*context.cursor_segments));
    whole.snapshot_text = std::move(segments.snapshot_text);
    stored = workspace::record_checkpoint_compacting_previous(context.workspace, context.run_id(),
                                                              std::move(record), &whole);
  }
  if (!stored.ok()) {
    // What is stored is no longer known: the next checkpoint writes every
    // segment again.
    context.cursor_segments.reset();
    return stored;
  }
  context.cursor_segments->mark_stored(std::move(checkpoint_id), cursor.generation,
                                       state.candidates.size());
  context.cursor_segments->mark_ledger_recorded(state.usage_ledger);
  context.cursor_segments->shed_stored_history(context.state_machine);
  context.cursor_segments->shed_stored_ledger(state);
  for (auto& notice : workspace::take_checkpoint_notices(context.workspace)) {
    QUARN_CHECK(context.events.emit("checkpoint.segments.unreadable",
                                    "Checkpoint segment map unreadable",
                                    Json{{"run_id", context.run_id()}, {"detail", std::move(notice)}}));
  }
  // The projection reads the newest cursor: mostly the one just stored,
  // whose counts need no reading back.
  const std::shared_ptr<cursor_segments::CursorSegmentCache> cache = context.cursor_segments;
  return emit_limit_estimate_update_if_major_carried(
      context, state.checkpoint_sequence,
      [cache](workspace::WorkspaceStore& store, std::string_view run_id) {
        return cache->newest_cursor_counts(store, run_id);
      });
}

Status record_checkpoint_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                  std::uint64_t& checkpoint_sequence,
                                  state_machine::OptimizerRunState run_state,
                                  checkpoints::CheckpointInput input,
                                  const quarn_optimizer_platform::system::Clock& clock) {
  ++checkpoint_sequence;
  input.sequence_number = checkpoint_sequence;
  input.run_state = std::string(state_machine::as_str(run_state));
  return workspace::record_checkpoint(
      store, run_id, checkpoints::CheckpointRecord::from_input(std::move(input), clock));
}

Status record_checkpoint_snapshot(GepaRunContext& context, std::uint64_t& checkpoint_sequence,
                                  checkpoints::CheckpointInput input,
                                  CheckpointSnapshotState snapshot) {
  const quarn_optimizer_platform::system::Clock& clock = *context.services.clock;
  if (!context.cursor_segments) {
    context.cursor_segments = std::make_shared<cursor_segments::CursorSegmentCache>();
  }
  cursor_segments::CursorSegmentCache& cache = *context.cursor_segments;
  const std::vector<engine::CandidateRecord>& candidates = snapshot.candidates;
  auto parts = checkpoint_snapshot_parts(
      std::move(snapshot), [&](std::size_t index) -> const SeedSummaryTexts& {
        return cache.seed_summaries(candidates, index);
      });
  ++checkpoint_sequence;
  input.sequence_number = checkpoint_sequence;
  input.run_state = std::string(state_machine::as_str(context.state_machine.state));
  // The record's snapshot is stored as the text above, its candidates as
  // segments the run's named checkpoints share: each generation's stores
  // the candidates it added or evaluated, not every candidate again.
  input.snapshot = Json::object();
  const auto record = checkpoints::CheckpointRecord::from_input(std::move(input), clock);
  auto& named = cache.named_candidates;
  bool texts_missing = false;
  auto segments = named.segments(parts.candidate_texts);
  segments.texts_missing = &texts_missing;
  Status stored = workspace::record_checkpoint_sharing_segments(
      context.workspace, context.run_id(), record, parts.snapshot_text, segments);
  if (!stored.ok() && texts_missing) {
    // A segment taken as stored is gone (the run's storage was compacted
    // meanwhile): the checkpoint goes again with every text.
    named.forget();
    segments = named.segments(std::move(parts.candidate_texts));
    stored = workspace::record_checkpoint_sharing_segments(context.workspace, context.run_id(),
                                                           record, parts.snapshot_text, segments);
  }
  if (!stored.ok()) {
    named.forget();
    return stored;
  }
  named.mark_stored();
  return {};
}

namespace {

// `summaries`: `seed_summary_texts` of the candidate and the seed reward rows
// of its frames.
Status persist_candidate_with_summaries(workspace::WorkspaceStore& store, std::string_view run_id,
                                        const engine::CandidateRecord& candidate,
                                        SeedSummaryTexts summaries) {
  // The record is built without its frames, which the registry reads as they
  // are: the same rows as a save of the whole JSON form.
  // Its seed summaries go in as the texts their values would write.
  std::vector<workspace::CandidateRegistryEntry> entries;
  // The frames' rollout and seed-reward rows are written as the completion
  // leaves them, their metadata compacted, the sensor-frame rows whole.
  entries.push_back({candidate.without_frames().to_json(),
                     &candidate.sensor_frames,
                     {{"seed_counts", std::move(summaries.counts)},
                      {"seed_rewards", std::move(summaries.rewards)}},
                     &artifact_sensor_frame_metadata,
                     true});
  return workspace::persist_candidate_registry_entries(store, run_id, entries);
}

}  // namespace

Status persist_candidate_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                  const engine::CandidateRecord& candidate) {
  std::vector<SeedRewardRow> rows;
  append_seed_reward_rows(rows, candidate.sensor_frames);
  return persist_candidate_with_summaries(store, run_id, candidate,
                                          seed_summary_texts(candidate, rows));
}

Status persist_candidate_snapshot(GepaRunContext& context,
                                  const std::vector<engine::CandidateRecord>& candidates,
                                  std::size_t index) {
  if (index >= candidates.size()) {
    return OptimizerError::invariant(fmt::format("candidate index {} is missing", index));
  }
  if (!context.cursor_segments) {
    return persist_candidate_snapshot(context.workspace, context.run_id(), candidates[index]);
  }
  return persist_candidate_with_summaries(
      context.workspace, context.run_id(), candidates[index],
      context.cursor_segments->seed_summaries(candidates, index));
}

}  // namespace quarn_gepa
