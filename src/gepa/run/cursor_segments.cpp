/*
 * Turns a run's state into the segments of a checkpoint, keeping each list's elements from one
 * call to the next so that unchanged ones need not be written again. CursorSegmentCache::segments
 * first brings its kept arrays in line with the state, then adds them to the result under their
 * JSON pointer paths, with the change since the last stored checkpoint when there is one.
 * mark_stored belongs after a successful store: it sets the base that the next change,
 * stored_row_lists and newest_cursor_counts rest on. The shed functions then empty entries in
 * memory whose digests the cache holds, and the takes_..._as_kept checks tell whether a history or
 * ledger still continues the kept one. NamedCandidateSegments does similar work for candidates
 * alone, with one segment for each.
 */
#include "gepa/run/cursor_segments.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "gepa/engine/scoring.hpp"
#include "gepa/run.hpp"
#include "platform/base/digest.hpp"
#include "platform/cache.hpp"

namespace quarn_gepa::cursor_segments {

namespace record = quarn_optimizer_platform::record;
namespace workspace = quarn_optimizer_platform::workspace;
namespace checkpoints = quarn_optimizer_platform::checkpoints;
using quarn_optimizer_platform::cache::stable_json;
using quarn_optimizer_platform::sensors::SensorFrame;
using quarn_optimizer_platform::state_machine::OptimizerTransition;
using quarn_optimizer_platform::stopper::StopperStateRecord;
using quarn_optimizer_platform::usage::UsageLedgerRecord;

namespace {


// Looks at the id and source alone, so it still recognises an entry after shed_stored_ledger has
// emptied its other fields. The key's text digest is not compared.
bool same_entry(const UsageLedgerRecord& entry, const LedgerKey& key) {
  return entry.usage_ledger_id == key.usage_ledger_id && entry.source_type == key.source_type &&
         entry.source_id == key.source_id;
}

// Equal and written alike: a number by its kind and, written as a double,
// by its bits (-0.0 equals 0.0 and 1.0 equals 1, but each is written
// otherwise).
bool written_alike(const Json& a, const Json& b) {
  // Comes before any use of ==, which takes 1 and 1.0 as equal. Signed and unsigned integers are
  // different types as well; telling them apart costs at most a rewrite of the same text.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    // Bits also make a NaN match itself, which == would not, so an unchanged NaN does not force a
    // rewrite.
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  }
  if (a.is_object() || a.is_array()) {
    if (a.size() != b.size()) return false;
    // One end test is enough for both iterators because the sizes were found equal above. Object
    // keys are compared pair by pair in iteration order.
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
      if (a.is_object() && left.key() != right.key()) return false;
      if (!written_alike(*left, *right)) return false;
    }
    return true;
  }
  // What is left has the same type on both sides and is neither a float nor a container, so plain
  // equality decides.
  return a == b;
}

// The rule for floats above, for plain cost fields: 0.0 and -0.0 count as different.
bool written_alike(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Costs and metadata values are compared as written, the other fields with ==. The test of the
// metadata sizes is also what lets the loop below walk both maps with a single end check.
bool written_alike(const StopperStateRecord& a, const StopperStateRecord& b) {
  if (!(a.schema_version == b.schema_version && a.stopper_state_id == b.stopper_state_id &&
        a.sequence_number == b.sequence_number && a.status == b.status &&
        a.reason == b.reason && a.generation == b.generation &&
        a.candidate_id == b.candidate_id && a.evaluation_stage == b.evaluation_stage &&
        a.rollout_count == b.rollout_count && a.max_total_rollouts == b.max_total_rollouts &&
        a.remaining_rollouts == b.remaining_rollouts && written_alike(a.cost_usd, b.cost_usd) &&
        written_alike(a.max_cost_usd, b.max_cost_usd) &&
        a.cost_budget_enabled == b.cost_budget_enabled &&
        a.budget_exhausted == b.budget_exhausted && a.checked_at == b.checked_at &&
        a.metadata.size() == b.metadata.size())) {
    return false;
  }
  for (auto left = a.metadata.begin(), right = b.metadata.begin(); left != a.metadata.end();
       ++left, ++right) {
    if (left->first != right->first || !written_alike(left->second, right->second)) return false;
  }
  return true;
}

// The element texts are written straight from the records (the compact text
// of their JSON form).

// Each list below is one of an evaluation's: `appended` when it is still
// the one the kept elements were taken from, so it only grew at its end.
void update_frames(SegmentedArray<std::string>& array, const std::vector<SensorFrame>& frames,
                   bool appended) {
  // A frame is recognised by its id alone, so a frame must not change under an id it already has:
  // its kept text would stay.
  const auto same = [&](std::size_t i, const std::string& id) {
    return frames[i].sensor_frame_id == id;
  };
  // When the list is not the one kept from, the count passed is 0, so no element is taken over
  // without being compared.
  array.update(
      frames.size(), appended ? array.kept_if_appended(frames.size(), same) : 0, same,
      [&](std::size_t i) { return frames[i].sensor_frame_id; },
      [&](std::size_t i) { return record::record_text(frames[i]); });
}

// The kept key is the whole score, so a change in what its == compares gets the element written
// again.
void update_scores(SegmentedArray<engine::RolloutScore>& array,
                   const std::vector<engine::RolloutScore>& scores, bool appended) {
  const auto same = [&](std::size_t i, const engine::RolloutScore& kept) {
    return scores[i] == kept;
  };
  array.update(
      scores.size(), appended ? array.kept_if_appended(scores.size(), same) : 0, same,
      [&](std::size_t i) { return scores[i]; },
      [&](std::size_t i) { return record::record_text(scores[i]); });
}

// The string itself is the key, and its JSON-quoted form is the element's text.
void update_texts(SegmentedArray<std::string>& array, const std::vector<std::string>& texts,
                  bool appended) {
  const auto same = [&](std::size_t i, const std::string& kept) { return texts[i] == kept; };
  array.update(
      texts.size(), appended ? array.kept_if_appended(texts.size(), same) : 0, same,
      [&](std::size_t i) { return texts[i]; },
      [&](std::size_t i) {
        std::string text;
        quarn_optimizer_platform::json::append_quoted(text, texts[i]);
        return text;
      });
}

// Decides whether a chunk's kept text still stands. Chunks change in place, for example in status,
// attempt or folded, so a field added to the record has to be compared here too or its changes
// would not reach the checkpoint.
bool same_chunk(const planner::GepaRolloutChunkPartial& a, const planner::GepaRolloutChunkPartial& b) {
  return a.chunk_id == b.chunk_id && a.status == b.status && a.folded == b.folded &&
         a.attempt == b.attempt && a.job_id == b.job_id && a.effect_id == b.effect_id &&
         a.first_row_index == b.first_row_index && a.row_count == b.row_count &&
         a.generation == b.generation && a.stage == b.stage &&
         a.reservation_ids == b.reservation_ids && a.candidate_ids == b.candidate_ids &&
         a.row_ids == b.row_ids && a.metadata == b.metadata;
}

// A partial's chunks, in the order of their first row (then of their key).
void update_chunks(SegmentedArray<ChunkKey>& array,
                   const std::map<std::string, planner::GepaRolloutChunkPartial>& chunks) {
  using Entry = std::pair<const std::string, planner::GepaRolloutChunkPartial>;
  // Pointers into the map spare copying the chunks for sorting. They hold because the map is not
  // touched until the update is done.
  std::vector<const Entry*> ordered;
  ordered.reserve(chunks.size());
  for (const auto& entry : chunks) ordered.push_back(&entry);
  // The map yields its entries by key and the stable sort keeps that order among equal rows. With
  // a at row 8, b at row 0 and c at row 8, the order becomes b, a, c.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) {
    return a->second.first_row_index < b->second.first_row_index;
  });
  // No count of kept elements is passed here, unlike for the lists above: a chunk may have changed
  // in place, or a new one may sort in before the kept ones.
  array.update(
      ordered.size(),
      [&](std::size_t i, const ChunkKey& kept) {
        return ordered[i]->first == kept.key && same_chunk(ordered[i]->second, kept.chunk);
      },
      [&](std::size_t i) { return ChunkKey{ordered[i]->first, ordered[i]->second}; },
      [&](std::size_t i) {
        // The element is a member of a JSON object and not a bare value: the quoted key, a colon,
        // then the record, as in "c1":{...}.
        std::string text;
        quarn_optimizer_platform::json::append_quoted(text, ordered[i]->first);
        text += ':';
        text += record::record_text(ordered[i]->second);
        return text;
      });
}

// The length in front keeps neighbouring parts from running into each other: "ab" and "c" give
// 2:ab1:c, while "a" and "bc" give 1:a2:bc.
void append_identity_part(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// An absent number becomes 1:- and zero becomes 1:0, so the two stay apart.
void append_identity_part(std::string& out, const std::optional<std::uint64_t>& number) {
  append_identity_part(out, number ? std::to_string(*number) : std::string("-"));
}

// What tells one evaluation from another: a new one starts with empty lists
// and, while it runs, its lists are only appended to (a deferred group
// rebuilds its row ids, never longer than they were).
std::string evaluation_identity(const engine::GepaActiveEvaluation& evaluation) {
  // The leading word keeps this from ever equalling the identity of a candidate's entry, and keeps
  // it from being empty.
  std::string out = "active|";
  append_identity_part(out, evaluation.stage);
  append_identity_part(out, evaluation.candidate_id.value_or("-"));
  append_identity_part(out, evaluation.candidate_index);
  append_identity_part(out, evaluation.generation);
  append_identity_part(out, evaluation.proposal_index);
  append_identity_part(out, evaluation.heldout_candidate_index);
  return out;
}

// A JSON pointer token for an object key.
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // A single pass over the input never escapes its own output: a/b~c becomes a~1b~0c. Replacing in
  // two passes with the slash first would turn the new ~1 into ~01.
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Has the same parts as an active evaluation's identity except the stage, which is not part of it
// here.
std::string evaluation_identity(const engine::GepaActiveCandidateEvaluation& entry) {
  std::string out = "entry|";
  append_identity_part(out, entry.candidate_id);
  append_identity_part(out, entry.candidate_index);
  append_identity_part(out, entry.generation);
  append_identity_part(out, entry.proposal_index);
  append_identity_part(out, entry.heldout_candidate_index);
  return out;
}

}  // namespace

// Brings the kept rows in line with the given list. When same_list recognises it as the one last
// taken, nothing is compared; otherwise the rows are compared by value, so an equal row in a new
// list can keep its text.
void CursorSegmentCache::RowLists::update(const SharedRows& rows) {
  if (taken.same_list(rows)) return;
  array.update(
      rows.size(), [&](std::size_t i, const Json& kept) { return rows[i] == kept; },
      [&](std::size_t i) { return rows[i]; }, [&](std::size_t i) { return stable_json(rows[i]); });
  // Set after the array was updated, so the shortcut above holds for a list the array really
  // reflects. stored_row_lists hands out this same list.
  taken = rows;
}

// Serves both the active evaluation and the entries of its candidates, which differ only in which
// evaluation_identity is chosen.
template <class Evaluation>
void CursorSegmentCache::EvaluationLists::update(const Evaluation& evaluation) {
  std::string now = evaluation_identity(evaluation);
  // A different identity means the lists may belong to another evaluation, so nothing is taken
  // over on the strength of its first and last elements.
  const bool appended = now == identity;
  update_frames(frames, evaluation.sensor_frames, appended);
  update_scores(scores, evaluation.scores, appended);
  update_texts(row_ids, evaluation.row_ids, appended);
  identity = std::move(now);
}

// Adds the three lists below the given path, such as /active_evaluation/scores, and returns their
// bytes together for the snapshot's total.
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

// Empties the lists and collects in removed what the next change has to report as gone. It must
// run before the object is destroyed or that report is lost.
void CursorSegmentCache::EvaluationLists::clear_into(std::vector<std::string>& removed) {
  frames.clear_into(removed);
  scores.clear_into(removed);
  row_ids.clear_into(removed);
  // No evaluation has an empty identity, so the next update cannot take its lists as a
  // continuation of these.
  identity.clear();
}

// Keeps the candidate without its frames, plus the number of frames and the ids at both ends, so
// the cache need not hold a second copy of every frame.
CandidateKey CandidateKey::of(const engine::CandidateRecord& candidate) {
  CandidateKey key;
  key.fields = candidate.without_frames();
  const auto& frames = candidate.sensor_frames;
  key.frame_count = frames.size();
  if (!frames.empty()) {
    key.first_frame_id = frames.front().sensor_frame_id;
    key.last_frame_id = frames.back().sensor_frame_id;
  }
  return key;
}

// Does the cheap frame checks before the comparison of the other fields. Frames between the first
// and the last are not looked at, so the key relies on them staying as they were.
bool CandidateKey::matches(const engine::CandidateRecord& candidate) const {
  const auto& frames = candidate.sensor_frames;
  if (frames.size() != frame_count) return false;
  if (!frames.empty() && (frames.front().sensor_frame_id != first_frame_id ||
                          frames.back().sensor_frame_id != last_frame_id)) {
    return false;
  }
  return fields.same_fields_but_frames(candidate);
}

// Keeps the reward rows of a candidate's frames and works out only those of new frames. With 3
// rows kept and 5 frames now, it checks the ids of frames 0 and 2 and, if they match, adds rows
// for frames 3 and 4.
const std::vector<SeedRewardRow>& CursorSegmentCache::CandidateRows::update(
    const engine::CandidateRecord& candidate) {
  const auto& frames = candidate.sensor_frames;
  const std::size_t had = rows.size();
  // The order of the tests matters: once had is known to be above 0 and no larger than the frame
  // count, front() and frames[had - 1] are within the list.
  if (had > frames.size() ||
      (had > 0 && (frames.front().sensor_frame_id != first_frame_id ||
                   frames[had - 1].sensor_frame_id != last_frame_id))) {
    rows.clear();
    summaries.reset();
  }
  // After a clear the offset is 0 and all frames are worked out again; otherwise it skips those
  // that already have rows. The summaries go too, as they are made from the rows.
  if (rows.size() < frames.size()) {
    summaries.reset();
    append_seed_reward_rows(rows, std::span<const quarn_optimizer_platform::sensors::SensorFrame>(
                                     frames).subspan(rows.size()));
  }
  // Remembered for the next call's check. For an empty list they are empty strings, which are not
  // read then because no rows are kept.
  first_frame_id = frames.empty() ? std::string() : frames.front().sensor_frame_id;
  last_frame_id = frames.empty() ? std::string() : frames.back().sensor_frame_id;
  return rows;
}

// Makes the summary texts again only when the rows or one of the two score lists changed. The
// returned reference holds until the next update of this candidate's rows replaces them.
const SeedSummaryTexts& CursorSegmentCache::CandidateRows::summary_texts(
    const engine::CandidateRecord& candidate) {
  // Must come before the test of summaries, since update drops them when the frames changed.
  const std::vector<SeedRewardRow>& current = update(candidate);
  if (!summaries || !(summaries->minibatch_scores == candidate.minibatch_scores) ||
      !(summaries->train_scores == candidate.train_scores)) {
    summaries.reset();
    summaries.emplace(Summaries{candidate.minibatch_scores, candidate.train_scores,
                                seed_summary_texts(candidate, current)});
  }
  return summaries->texts;
}

// The index must be below candidates.size(). The list of rows only grows here; segments cuts it
// back. A returned reference can end with the next call, as a resize may move the rows.
const std::vector<SeedRewardRow>& CursorSegmentCache::seed_reward_rows(
    const std::vector<engine::CandidateRecord>& candidates, std::size_t index) {
  if (candidate_rows_.size() < candidates.size()) candidate_rows_.resize(candidates.size());
  return candidate_rows_[index].update(candidates[index]);
}

const SeedSummaryTexts& CursorSegmentCache::seed_summaries(
    const std::vector<engine::CandidateRecord>& candidates, std::size_t index) {
  if (candidate_rows_.size() < candidates.size()) candidate_rows_.resize(candidates.size());
  return candidate_rows_[index].summary_texts(candidates[index]);
}

// Brings every kept array up to date first and builds the result afterwards. shed_digests runs
// parallel to the history and may be shorter than it; whole_ledger, when given, is read in place
// of the state's own ledger. The call marks nothing as stored, so it can be repeated before a
// store.
workspace::CheckpointSegments CursorSegmentCache::segments(
    const GepaRunState& state, const GepaStepResources& resources,
    const std::vector<OptimizerTransition>& state_history,
    const std::vector<std::string>& shed_digests,
    const std::vector<UsageLedgerRecord>* whole_ledger) {
  // Candidates change in place: each one is compared.
  const auto& candidates = state.candidates;
  // Has to come before the update, whose text function indexes candidate_rows_ by candidate.
  candidate_rows_.resize(candidates.size());
  if (candidates_.update(
          candidates.size(),
          [&](std::size_t i, const CandidateKey& key) { return key.matches(candidates[i]); },
          [&](std::size_t i) { return CandidateKey::of(candidates[i]); },
          [&](std::size_t i) {
            return checkpoint_candidate_text(candidates[i],
                                             candidate_rows_[i].summary_texts(candidates[i]));
          })) {
    // Only raised here and lowered by frontier_count, so a change seen in one call is not lost
    // when a later call finds nothing new.
    candidates_changed_ = true;
  }

  // The ledger and the machine's history are only appended to (a restored
  // run starts a new cache).
  const auto& ledger = whole_ledger != nullptr ? *whole_ledger : state.usage_ledger;
  const auto same_ledger_entry = [&](std::size_t i, const LedgerKey& key) {
    return same_entry(ledger[i], key);
  };
  // A new entry's text, made for its key's digest, serves as its text right
  // after.
  std::string made_ledger_text;
  std::optional<std::size_t> made_ledger_for;
  usage_ledger_.update(
      ledger.size(), usage_ledger_.kept_if_appended(ledger.size(), same_ledger_entry),
      same_ledger_entry,
      [&](std::size_t i) {
        const auto& entry = ledger[i];
        made_ledger_text = record::record_text(entry);
        made_ledger_for = i;
        // The digest covers the whole entry and is taken while all its fields are there;
        // shed_stored_ledger later copies it into the state.
        return LedgerKey{entry.usage_ledger_id, entry.source_type, entry.source_id,
                         usage_ledger_text_digest(made_ledger_text)};
      },
      [&](std::size_t i) {
        // The index guards the handover: text made for another entry is not used, and once the
        // string is moved out a second request for the same entry writes it afresh.
        if (made_ledger_for == i) {
          made_ledger_for.reset();
          return std::move(made_ledger_text);
        }
        return record::record_text(ledger[i]);
      });

  // Whether the history is still the one kept is told by the header of its
  // first and last transitions: the run, the move and when it was made. An
  // accepted transition never changes, and the run's first one carries the
  // whole row lists in its details, which are not compared at every item.
  // An entry whose details were shed is told by the digest it was shed with.
  const auto shed_digest = [&](std::size_t i) -> const std::string* {
    // No digest means that nothing was shed: either the index is past the list or the string is
    // empty, as shed_stored_history leaves it for a transition that had no details.
    return i < shed_digests.size() && !shed_digests[i].empty() ? &shed_digests[i] : nullptr;
  };
  const auto same_header = [&](std::size_t i, const TransitionKey& kept) {
    return same_transition_header(state_history[i], shed_digest(i), kept);
  };
  const auto same_transition = [&](std::size_t i, const TransitionKey& kept) {
    if (!same_header(i, kept)) return false;
    // The text of a shed transition cannot be made again without its details. Its digest was
    // already compared in same_header, so that settles it.
    if (shed_digest(i) != nullptr) return true;
    // The costly check, which writes and hashes the whole transition, is reached only when the
    // header matches and the details are still there.
    return quarn_optimizer_platform::digest::sha256_hex(record::record_text(state_history[i])) ==
           kept.text_digest;
  };
  // A new transition's text, made for its key, serves as its text right after.
  std::string made_text;
  std::optional<std::size_t> made_for;
  const auto transition_key = [&](std::size_t i) {
    const auto& transition = state_history[i];
    made_text = record::record_text(transition);
    made_for = i;
    TransitionKey key;
    key.header.run_id = transition.run_id;
    key.header.from = transition.from;
    key.header.to = transition.to;
    key.header.trigger = transition.trigger;
    key.header.message = transition.message;
    key.header.at = transition.at;
    // Lets the header check notice a different number of details without writing the transition
    // out.
    key.detail_count = transition.details.size();
    key.text_digest = quarn_optimizer_platform::digest::sha256_hex(made_text);
    return key;
  };
  const auto transition_text = [&](std::size_t i) {
    // Works as for the ledger: the text is given away once, and only for the transition it was
    // made for.
    if (made_for == i) {
      made_for.reset();
      return std::move(made_text);
    }
    return record::record_text(state_history[i]);
  };
  state_history_.update(
      state_history.size(), state_history_.kept_if_appended(state_history.size(), same_header),
      same_transition, transition_key, transition_text);

  // The run only appends snapshots (push_stopper_snapshot), a few each
  // generation, and a checkpoint is saved at every step: while the first and
  // the last kept are still in place the list is the one kept with more at
  // its end, and only those are compared; otherwise each is compared whole,
  // and one written otherwise (-0.0, 1.0 for 1) is written again.
  const auto& stoppers = state.stopper_states;
  // Compares as written and not with ==, so a kept text stands only where writing the record again
  // would give the same one.
  const auto same_stopper = [&](std::size_t i, const StopperStateRecord& kept) {
    return written_alike(stoppers[i], kept);
  };
  stopper_states_.update(
      stoppers.size(), stopper_states_.kept_if_appended(stoppers.size(), same_stopper),
      same_stopper, [&](std::size_t i) { return stoppers[i]; },
      [&](std::size_t i) { return record::record_text(stoppers[i]); });

  train_rows_.update(resources.train_rows);
  minibatch_rows_.update(resources.minibatch_rows);
  reflection_rows_.update(resources.reflection_rows);
  heldout_rows_.update(resources.heldout_rows);

  // Stands in when no evaluation is active: its empty lists run through the same code and empty
  // the kept arrays and groups. It is static so that the reference stays valid.
  static const engine::GepaActiveEvaluation kNone;
  const auto& active = state.active_evaluation ? *state.active_evaluation : kNone;
  active_.update(active);
  // Groups past the new count have to report what they held before the resize destroys them. With
  // 3 kept and 1 left, groups 1 and 2 are cleared.
  for (std::size_t i = active.candidate_evaluations.size(); i < groups_.size(); ++i) {
    groups_[i].clear_into(removed_groups_);
  }
  groups_.resize(active.candidate_evaluations.size());
  // Groups are matched by position. If another candidate has moved to position i, its identity
  // differs and its lists are compared from the start.
  for (std::size_t i = 0; i < groups_.size(); ++i) groups_[i].update(active.candidate_evaluations[i]);

  const auto& partials = state.cursor.pipeline_state.candidate_partials;
  // Leaves the chunks alone, because a partial may have rollout chunks without a parked
  // evaluation.
  const auto drop_evaluation = [&](ParkedLists& lists) {
    lists.own.clear_into(removed_groups_);
    for (auto& group : lists.groups) group.clear_into(removed_groups_);
    lists.groups.clear();
  };
  // Partials that are gone report their evaluation and chunks before they are erased. erase gives
  // the next iterator, so the loop steps forward itself only when nothing was erased.
  for (auto kept = parked_.begin(); kept != parked_.end();) {
    if (!partials.contains(kept->first)) {
      drop_evaluation(kept->second);
      kept->second.chunks.clear_into(removed_groups_);
      kept = parked_.erase(kept);
    } else {
      ++kept;
    }
  }
  for (const auto& [id, partial] : partials) {
    // Creates empty lists for a partial seen for the first time.
    ParkedLists& lists = parked_[id];
    update_chunks(lists.chunks, partial.rollout_chunks);
    const engine::GepaActiveEvaluation* parked =
        partial.active_evaluation ? partial.active_evaluation->record() : nullptr;
    // Reached both when there is no parked evaluation and when it has no record. The chunks were
    // updated already, so skipping the rest loses nothing.
    if (parked == nullptr) {
      drop_evaluation(lists);
      continue;
    }
    lists.own.update(*parked);
    const std::size_t entries = parked->candidate_evaluations.size();
    for (std::size_t i = entries; i < lists.groups.size(); ++i) {
      lists.groups[i].clear_into(removed_groups_);
    }
    lists.groups.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      lists.groups[i].update(parked->candidate_evaluations[i]);
    }
  }

  workspace::CheckpointSegments out;
  workspace::CheckpointSegments::Change change;
  // Copied and not moved: until mark_stored clears the list, each later call has to report these
  // removals again, since the base checkpoint is still the old one.
  change.removed = removed_groups_;
  // Adds up what each add_to returns, over all arrays, for snapshot_bytes.
  std::uint64_t bytes = 0;
  bytes += candidates_.add_to("/candidates", out, change);
  bytes += usage_ledger_.add_to("/usage_ledger", out, change);
  bytes += state_history_.add_to("/state_history", out, change);
  bytes += stopper_states_.add_to("/stopper_states", out, change);
  bytes += train_rows_.array.add_to("/train_rows", out, change);
  bytes += minibatch_rows_.array.add_to("/minibatch_rows", out, change);
  bytes += reflection_rows_.array.add_to("/reflection_rows", out, change);
  bytes += heldout_rows_.array.add_to("/heldout_rows", out, change);
  bytes += active_.add_to("/active_evaluation", out, change);
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    bytes += groups_[i].add_to("/active_evaluation/candidate_evaluations/" + std::to_string(i), out,
                               change);
  }
  for (const auto& [id, lists] : parked_) {
    // The id is escaped because a slash in it would read as a further level of the path: a/b gives
    // /pipeline_state/candidate_partials/a~1b.
    const std::string partial = "/pipeline_state/candidate_partials/" + pointer_token(id);
    bytes += lists.chunks.add_to(partial + "/rollout_chunks", out, change);
    const std::string prefix = partial + "/active_evaluation";
    bytes += lists.own.add_to(prefix, out, change);
    for (std::size_t i = 0; i < lists.groups.size(); ++i) {
      bytes += lists.groups[i].add_to(prefix + "/candidate_evaluations/" + std::to_string(i), out,
                                      change);
    }
  }
  out.snapshot_bytes = bytes;
  // A change only means something against a stored checkpoint, so before the first mark_stored the
  // result carries none.
  if (base_checkpoint_id_) {
    change.base_checkpoint_id = *base_checkpoint_id_;
    out.change = std::move(change);
  }
  return out;
}

// Takes one JSON text for each candidate, in order, and gives the list of their segment ids with
// the texts not yet marked as stored. The id is made from the text, so an unchanged candidate
// keeps its id.
workspace::CheckpointSegments NamedCandidateSegments::segments(std::vector<std::string> texts) {
  std::vector<std::string> ids;
  ids.reserve(texts.size());
  for (auto& text : texts) {
    // A segment is an array of elements: this one holds one candidate.
    text.insert(text.begin(), '[');
    // The brackets must be in place before the id is made, as it names the text that is stored:
    // {"a":1} becomes [{"a":1}].
    text += ']';
    ids.push_back(workspace::shared_checkpoint_segment_id(text));
  }
  // The pages of the ids kept from the last segments stay as they are.
  std::size_t kept = 0;
  // Only the common start is kept. With A, B, C held and A, X, C given, kept is 1: B and C are
  // popped, then X and C are pushed.
  const auto& had = ids_.ids();
  while (kept < had.size() && kept < ids.size() && had[kept] == ids[kept]) ++kept;
  while (ids_.ids().size() > kept) ids_.pop_back();
  for (std::size_t i = kept; i < ids.size(); ++i) ids_.push_back(ids[i]);

  workspace::CheckpointSegments out;
  // Ids from an earlier call that was never marked as stored are forgotten, so their texts are
  // given out again.
  given_.clear();
  // By now ids_ has been emptied as well, so an empty list leaves no array and no texts.
  if (ids.empty()) return out;
  // The result points into this object, so it must be used before the next call here changes ids_
  // and while the object lives.
  out.arrays.push_back({"/candidates", &ids_});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (stored_.contains(ids[i])) continue;
    // The id is copied before the next line moves it away.
    given_.push_back(ids[i]);
    out.texts.push_back({std::move(ids[i]), std::move(texts[i])});
  }
  std::vector<std::string> pages;
  ids_.add_unstored(out.texts, pages);
  return out;
}

// To be called once the result of the last segments call has been stored: from then on its texts
// are left out. A second call adds nothing, as given_ is empty.
void NamedCandidateSegments::mark_stored() {
  ids_.mark_stored();
  for (auto& id : given_) stored_.insert(std::move(id));
  given_.clear();
}

// Drops all that was taken as stored, so the next segments call gives every text again.
void NamedCandidateSegments::forget() {
  ids_ = {};
  stored_.clear();
  given_.clear();
}

// Compares a transition with its kept key without writing it out.
bool CursorSegmentCache::same_transition_header(const OptimizerTransition& now,
                                                const std::string* shed_digest,
                                                const TransitionKey& kept) {
  const auto& header = kept.header;
  if (!(now.run_id == header.run_id && now.from == header.from && now.to == header.to &&
        now.trigger == header.trigger && now.at == header.at && now.message == header.message)) {
    return false;
  }
  // A shed transition has no details left to count: one kept with 12 would now show 0. The digest
  // it was shed with is compared instead.
  return shed_digest != nullptr ? *shed_digest == kept.text_digest
                                : now.details.size() == kept.detail_count;
}

// Tells whether the machine's history still continues the kept one, judged by the first and the
// last kept transitions.
bool CursorSegmentCache::takes_history_as_kept(
    const quarn_optimizer_platform::state_machine::RadizararItateMachine& machine) const {
  const auto& history = machine.history;
  const std::size_t had = state_history_.kept_count();
  // The kept entries must cover all shed ones, since those can no longer be written whole. With 40
  // shed and 30 kept, transitions 30 to 39 would have to be written without their details. A
  // history shorter than the kept one has not merely grown.
  if (had < machine.details_shed || history.size() < had) return false;
  // Nothing was shed in this case, by the test above, so the whole history can still be written.
  if (had == 0) return true;
  const auto digest = [&](std::size_t i) -> const std::string* {
    return i < machine.shed_digests.size() && !machine.shed_digests[i].empty()
               ? &machine.shed_digests[i]
               : nullptr;
  };
  return same_transition_header(history.front(), digest(0), state_history_.key(0)) &&
         same_transition_header(history[had - 1], digest(had - 1), state_history_.key(had - 1));
}

// Frees the details of transitions that the cache counts as stored, leaving in their place the
// digest by which segments recognises them.
void CursorSegmentCache::shed_stored_history(
    quarn_optimizer_platform::state_machine::RadizararItateMachine& machine) const {
  auto& history = machine.history;
  const std::size_t end = std::min(state_history_.stored_closed_end(), history.size());
  // Besides sparing work, this keeps the resize below from cutting off digests of transitions shed
  // earlier.
  if (end <= machine.details_shed) return;
  machine.shed_digests.resize(end);
  for (std::size_t i = machine.details_shed; i < end; ++i) {
    auto& details = history[i].details;
    // The digest stays empty here, which reads as not shed; the transition is still whole and is
    // compared as such.
    if (details.empty()) continue;
    machine.shed_digests[i] = state_history_.key(i).text_digest;
    // Swapping with a temporary hands over the storage, which is released at the end of the
    // statement.
    quarn_optimizer_platform::state_machine::Details().swap(details);
  }
  machine.details_shed = end;
}

// Same rule as for the history: the kept entries must cover the shed ones, the ledger must not be
// shorter, and the first and last kept entries must be in place.
bool CursorSegmentCache::takes_ledger_as_kept(const GepaRunState& state) const {
  const auto& ledger = state.usage_ledger;
  const std::size_t had = usage_ledger_.kept_count();
  if (had < state.usage_ledger_shed || ledger.size() < had) return false;
  if (had == 0) return true;
  return same_entry(ledger.front(), usage_ledger_.key(0)) &&
         same_entry(ledger[had - 1], usage_ledger_.key(had - 1));
}

// Empties ledger entries in memory once they are both stored and recorded.
void CursorSegmentCache::shed_stored_ledger(GepaRunState& state) const {
  auto& ledger = state.usage_ledger;
  const std::size_t recorded = unrecorded_ledger_start(ledger);
  // The smallest limit wins: with 50 entries stored, 40 recorded and 60 in the ledger, entries
  // from 40 on keep their fields until mark_ledger_recorded has covered them.
  const std::size_t end =
      std::min({usage_ledger_.stored_closed_end(), recorded, ledger.size()});
  if (end <= state.usage_ledger_shed) return;
  state.usage_ledger_shed_digests.resize(end);
  for (std::size_t i = state.usage_ledger_shed; i < end; ++i) {
    auto& entry = ledger[i];
    // Saved for every entry in the range, before its fields go, since a digest made afterwards
    // would be of the emptied entry.
    state.usage_ledger_shed_digests[i] = usage_ledger_.key(i).text_digest;
    // What stays: the id and source the cache and a restore match entries
    // by, and the cost the totals and the stop rules read.
    std::string().swap(entry.schema_version);
    std::string().swap(entry.boundary);
    entry.candidate_id.reset();
    entry.evaluation_stage.reset();
    entry.model.reset();
    entry.provider.reset();
    Json().swap(entry.usage);
    quarn_optimizer_platform::usage::Metadata().swap(entry.metadata);
  }
  // Moved forward last; takes_ledger_as_kept reads it as the number of entries that the cache must
  // be able to vouch for.
  state.usage_ledger_shed = end;
}

// Counts the frontier again only after segments has seen a candidate change. A change made since
// the last segments call is not noticed here, so that call has to come first.
std::size_t CursorSegmentCache::frontier_count(
    const std::vector<engine::CandidateRecord>& candidates) {
  if (!frontier_count_ || candidates_changed_) {
    frontier_count_ = engine::frontier_members(candidates).size();
    candidates_changed_ = false;
  }
  return *frontier_count_;
}

// Gives the index of the first entry not yet recorded, or 0 when the ledger is not the one
// recorded. With 5 recorded and 8 in the ledger, the id of entry 4 is checked and the answer is 5.
std::size_t CursorSegmentCache::unrecorded_ledger_start(
    const std::vector<UsageLedgerRecord>& ledger) const {
  if (recorded_ledger_entries_ == 0 || ledger.size() < recorded_ledger_entries_) return 0;
  if (ledger[recorded_ledger_entries_ - 1].usage_ledger_id != last_recorded_ledger_id_) return 0;
  return recorded_ledger_entries_;
}

// An empty ledger sets the count to 0, and unrecorded_ledger_start then returns 0 without reading
// the id.
void CursorSegmentCache::mark_ledger_recorded(const std::vector<UsageLedgerRecord>& ledger) {
  recorded_ledger_entries_ = ledger.size();
  last_recorded_ledger_id_ = ledger.empty() ? std::string() : ledger.back().usage_ledger_id;
}

std::optional<std::array<SharedRows, 4>> CursorSegmentCache::stored_row_lists() const {
  // The lists are taken before a store and the cache dropped when it fails:
  // once one is stored, the lists taken are those it holds.
  if (!base_checkpoint_id_) return std::nullopt;
  // Callers tell the lists apart by position alone: train, minibatch, reflection, held-out.
  return std::array<SharedRows, 4>{train_rows_.taken, minibatch_rows_.taken,
                                   reflection_rows_.taken, heldout_rows_.taken};
}

// To be called after the checkpoint built from the last segments call was stored, before the state
// is taken up again. The generation and candidate count are kept so that newest_cursor_counts can
// answer from memory.
void CursorSegmentCache::mark_stored(std::string checkpoint_id, std::uint64_t generation,
                                     std::size_t candidate_count) {
  base_checkpoint_id_ = std::move(checkpoint_id);
  stored_generation_ = generation;
  stored_candidate_count_ = candidate_count;
  // The stored checkpoint has taken these removals in, so the next change must not report them
  // again.
  removed_groups_.clear();
  candidates_.mark_stored();
  usage_ledger_.mark_stored();
  state_history_.mark_stored();
  stopper_states_.mark_stored();
  train_rows_.array.mark_stored();
  minibatch_rows_.array.mark_stored();
  reflection_rows_.array.mark_stored();
  heldout_rows_.array.mark_stored();
  active_.mark_stored();
  for (auto& lists : groups_) lists.mark_stored();
  for (auto& [id, lists] : parked_) {
    lists.chunks.mark_stored();
    lists.own.mark_stored();
    for (auto& group : lists.groups) group.mark_stored();
  }
}

// Gives the newest cursor's counts without reading the checkpoint when it is the one this cache
// stored last.
Result<std::optional<GepaCursor>> CursorSegmentCache::newest_cursor_counts(
    workspace::WorkspaceStore& store, std::string_view run_id) const {
  if (base_checkpoint_id_) {
    QUARN_TRY(const auto newest,
              workspace::latest_checkpoint_id(store, run_id, checkpoints::kGepaCursorKind));
    // If another checkpoint has become the latest since, the kept generation and count do not
    // describe it, and the cursor is loaded from the store below.
    if (newest == base_checkpoint_id_) {
      // What reading it back gives: its candidates stored in segments read as
      // that many nulls.
      GepaCursor cursor;
      cursor.run_id = std::string(run_id);
      cursor.generation = stored_generation_;
      cursor.candidates = Json::array();
      // Only the number of candidates matters here: a stored count of 3 gives [null, null, null].
      for (std::size_t i = 0; i < stored_candidate_count_; ++i) cursor.candidates.push_back(nullptr);
      return std::optional<GepaCursor>(std::move(cursor));
    }
  }
  return load_gepa_cursor_counts_from_workspace(store, run_id);
}

}  // namespace quarn_gepa::cursor_segments
