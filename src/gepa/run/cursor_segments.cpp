#include "gepa/run/cursor_segments.hpp"

#include <utility>

#include "gepa/run.hpp"
#include "platform/cache.hpp"

namespace quarn_gepa::cursor_segments {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::cache::stable_json;
using quarn_optimizer_platform::sensors::SensorFrame;
using quarn_optimizer_platform::state_machine::OptimizerTransition;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

namespace {

LedgerKey ledger_key(const UsageLedgerRecord& entry) {
  return LedgerKey{entry.usage_ledger_id, entry.source_type, entry.source_id};
}

bool same_entry(const UsageLedgerRecord& entry, const LedgerKey& key) {
  return entry.usage_ledger_id == key.usage_ledger_id && entry.source_type == key.source_type &&
         entry.source_id == key.source_id;
}

void update_frames(SegmentedArray<std::string>& array, const std::vector<SensorFrame>& frames) {
  array.update(
      frames.size(),
      [&](std::size_t i, const std::string& id) { return frames[i].sensor_frame_id == id; },
      [&](std::size_t i) { return frames[i].sensor_frame_id; },
      [&](std::size_t i) { return stable_json(frames[i].to_json()); });
}

void update_scores(SegmentedArray<engine::RolloutScore>& array,
                   const std::vector<engine::RolloutScore>& scores) {
  array.update(
      scores.size(),
      [&](std::size_t i, const engine::RolloutScore& kept) { return scores[i] == kept; },
      [&](std::size_t i) { return scores[i]; },
      [&](std::size_t i) { return stable_json(scores[i].to_json()); });
}

void update_texts(SegmentedArray<std::string>& array, const std::vector<std::string>& texts) {
  array.update(
      texts.size(), [&](std::size_t i, const std::string& kept) { return texts[i] == kept; },
      [&](std::size_t i) { return texts[i]; }, [&](std::size_t i) { return stable_json(Json(texts[i])); });
}

}  // namespace

void CursorSegmentCache::RowLists::update(const SharedRows& rows) {
  if (taken.same_list(rows)) return;
  array.update(
      rows.size(), [&](std::size_t i, const Json& kept) { return rows[i] == kept; },
      [&](std::size_t i) { return rows[i]; }, [&](std::size_t i) { return stable_json(rows[i]); });
  taken = rows;
}

template <class Evaluation>
void CursorSegmentCache::EvaluationLists::update(const Evaluation& evaluation) {
  update_frames(frames, evaluation.sensor_frames);
  update_scores(scores, evaluation.scores);
  update_texts(row_ids, evaluation.row_ids);
}

std::uint64_t CursorSegmentCache::EvaluationLists::add_to(
    const std::string& prefix, workspace::CheckpointSegments& out,
    workspace::CheckpointSegments::Change& change) const {
  return frames.add_to(prefix + "/sensor_frames", out, change) +
         scores.add_to(prefix + "/scores", out, change) +
         row_ids.add_to(prefix + "/row_ids", out, change);
}

void CursorSegmentCache::EvaluationLists::mark_stored() {
  frames.mark_stored();
  scores.mark_stored();
  row_ids.mark_stored();
}

void CursorSegmentCache::EvaluationLists::clear_into(std::vector<std::string>& removed) {
  frames.clear_into(removed);
  scores.clear_into(removed);
  row_ids.clear_into(removed);
}

CandidateKey CandidateKey::of(const engine::CandidateRecord& candidate) {
  CandidateKey key;
  key.fields = candidate.without_frames();
  key.frame_ids.reserve(candidate.sensor_frames.size());
  for (const auto& frame : candidate.sensor_frames) key.frame_ids.push_back(frame.sensor_frame_id);
  return key;
}

bool CandidateKey::matches(const engine::CandidateRecord& candidate) const {
  if (candidate.sensor_frames.size() != frame_ids.size()) return false;
  for (std::size_t i = 0; i < frame_ids.size(); ++i) {
    if (candidate.sensor_frames[i].sensor_frame_id != frame_ids[i]) return false;
  }
  return fields.same_fields_but_frames(candidate);
}

workspace::CheckpointSegments CursorSegmentCache::segments(
    const GepaRunState& state, const GepaStepResources& resources,
    const std::vector<OptimizerTransition>& state_history) {
  const auto& candidates = state.candidates;
  candidates_.update(
      candidates.size(),
      [&](std::size_t i, const CandidateKey& key) { return key.matches(candidates[i]); },
      [&](std::size_t i) { return CandidateKey::of(candidates[i]); },
      [&](std::size_t i) { return stable_json(checkpoint_candidate_record(candidates[i])); });

  const auto& ledger = state.usage_ledger;
  usage_ledger_.update(
      ledger.size(), [&](std::size_t i, const LedgerKey& key) { return same_entry(ledger[i], key); },
      [&](std::size_t i) { return ledger_key(ledger[i]); },
      [&](std::size_t i) { return stable_json(ledger[i].to_json()); });

  state_history_.update(
      state_history.size(),
      [&](std::size_t i, const OptimizerTransition& kept) { return state_history[i] == kept; },
      [&](std::size_t i) { return state_history[i]; },
      [&](std::size_t i) { return stable_json(state_history[i].to_json()); });

  train_rows_.update(resources.train_rows);
  minibatch_rows_.update(resources.minibatch_rows);
  reflection_rows_.update(resources.reflection_rows);
  heldout_rows_.update(resources.heldout_rows);

  static const engine::GepaActiveEvaluation kNone;
  const auto& active = state.active_evaluation ? *state.active_evaluation : kNone;
  active_.update(active);
  for (std::size_t i = active.candidate_evaluations.size(); i < groups_.size(); ++i) {
    groups_[i].clear_into(removed_groups_);
  }
  groups_.resize(active.candidate_evaluations.size());
  for (std::size_t i = 0; i < groups_.size(); ++i) groups_[i].update(active.candidate_evaluations[i]);

  workspace::CheckpointSegments out;
  workspace::CheckpointSegments::Change change;
  change.removed = removed_groups_;
  std::uint64_t bytes = 0;
  bytes += candidates_.add_to("/candidates", out, change);
  bytes += usage_ledger_.add_to("/usage_ledger", out, change);
  bytes += state_history_.add_to("/state_history", out, change);
  bytes += train_rows_.array.add_to("/train_rows", out, change);
  bytes += minibatch_rows_.array.add_to("/minibatch_rows", out, change);
  bytes += reflection_rows_.array.add_to("/reflection_rows", out, change);
  bytes += heldout_rows_.array.add_to("/heldout_rows", out, change);
  bytes += active_.add_to("/active_evaluation", out, change);
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    bytes += groups_[i].add_to("/active_evaluation/candidate_evaluations/" + std::to_string(i), out,
                               change);
  }
  out.snapshot_bytes = bytes;
  if (base_checkpoint_id_) {
    change.base_checkpoint_id = *base_checkpoint_id_;
    out.change = std::move(change);
  }
  return out;
}

void CursorSegmentCache::mark_stored(std::string checkpoint_id) {
  base_checkpoint_id_ = std::move(checkpoint_id);
  removed_groups_.clear();
  candidates_.mark_stored();
  usage_ledger_.mark_stored();
  state_history_.mark_stored();
  train_rows_.array.mark_stored();
  minibatch_rows_.array.mark_stored();
  reflection_rows_.array.mark_stored();
  heldout_rows_.array.mark_stored();
  active_.mark_stored();
  for (auto& lists : groups_) lists.mark_stored();
}

}  // namespace quarn_gepa::cursor_segments
