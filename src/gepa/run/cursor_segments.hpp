#pragma once

// The large arrays of the run cursor, kept between checkpoints as segments of
// consecutive elements with the text of every element, so that a checkpoint
// re-writes only what changed since the one before: the smallest pieces at
// the end of an array that grew, the segment of a candidate that changed.
// The segments follow from the elements alone, whatever checkpoints came
// before, and the cache reports what it added and dropped since the
// checkpoint it last stored, so the writer need not compare whole maps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gepa/planner/cursor.hpp"
#include "gepa/planner/pipeline_state.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"
#include "platform/state_machine.hpp"
#include "platform/stopper.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

struct GepaRunState;
struct GepaStepResources;

namespace cursor_segments {

using quarn_optimizer_platform::Json;

// One array, its elements' keys and texts, and its segments. A segment ends
// once its elements' texts reach `kSegmentBytes` or `kSegmentElements`; the
// elements after the last such segment are kept in a few smaller ones.
template <class Key>
class SegmentedArray {
 public:
  static constexpr std::size_t kSegmentBytes = 16 * 1024;
  static constexpr std::size_t kSegmentElements = 64;

  SegmentedArray() = default;
  // `members`: the elements are the members of an object (each text is
  // `"key":value`), and each segment is an object of some of them.
  explicit SegmentedArray(bool members) : members_(members) {}

  // `same(i, key)`: element i still has the kept key; `key_of(i)` and
  // `text_of(i)` give a changed or new element's key and compact text. The
  // first `vouched` elements are taken as kept without asking `same` (see
  // `kept_if_appended`). True when an element changed, came or went.
  template <class Same, class KeyOf, class TextOf>
  bool update(std::size_t count, std::size_t vouched, Same&& same, KeyOf&& key_of,
              TextOf&& text_of) {
    const std::size_t limit = count < keys_.size() ? count : keys_.size();
    std::size_t kept = vouched < limit ? vouched : limit;
    while (kept < limit && same(kept, keys_[kept])) ++kept;
    const bool changed = kept != count || keys_.size() != count;
    keys_.resize(kept);
    texts_.resize(kept);
    for (std::size_t i = kept; i < count; ++i) {
      keys_.push_back(key_of(i));
      texts_.push_back(text_of(i));
    }
    const std::size_t had = segments_.size();
    while (!segments_.empty() && segments_.back().end > kept) pop_segment();
    if (kept == count && segments_.size() == had &&
        (segments_.empty() ? 0 : segments_.back().end) == count) {
      return changed;
    }
    // The open segments are planned again; those that stay are kept.
    std::size_t first_open = segments_.size();
    while (first_open > 0 && !segments_[first_open - 1].closed) --first_open;
    const std::size_t plan_begin = first_open == 0 ? 0 : segments_[first_open - 1].end;
    // The kept elements of a stored segment that opens again gave up their
    // texts; they are the same elements, so their texts are made again.
    for (std::size_t i = plan_begin; i < dropped_end_ && i < kept; ++i) {
      if (texts_[i].empty()) texts_[i] = text_of(i);
    }
    if (dropped_end_ > plan_begin) dropped_end_ = plan_begin;
    const auto plan = plan_from(plan_begin, count);
    std::size_t keep = first_open;
    std::size_t planned = 0;
    while (keep < segments_.size() && planned < plan.size() &&
           segments_[keep].end == plan[planned].end &&
           segments_[keep].closed == plan[planned].closed) {
      ++keep;
      ++planned;
    }
    while (segments_.size() > keep) pop_segment();
    std::size_t begin = segments_.empty() ? 0 : segments_.back().end;
    for (; planned < plan.size(); ++planned) {
      const std::size_t end = plan[planned].end;
      std::size_t length = 2;
      for (std::size_t i = begin; i < end; ++i) length += texts_[i].size() + 1;
      Segment segment;
      segment.text.reserve(length);
      segment.text = members_ ? "{" : "[";
      for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) segment.text += ',';
        segment.text += texts_[i];
      }
      segment.text += members_ ? '}' : ']';
      segment.end = end;
      segment.closed = plan[planned].closed;
      segment.bytes = segment.text.size();
      segment_bytes_ += segment.bytes;
      ids_.push_back(quarn_optimizer_platform::workspace::checkpoint_segment_id(segment.text));
      segments_.push_back(std::move(segment));
      begin = end;
    }
    return changed;
  }

  // The elements whose keys are kept, and the key of one of them.
  std::size_t kept_count() const { return keys_.size(); }
  const Key& key(std::size_t i) const { return keys_[i]; }
  // Where the stored closed segments end: no element added later joins them.
  std::size_t stored_closed_end() const {
    std::size_t closed = segments_.size();
    while (closed > 0 && !(segments_[closed - 1].closed && segments_[closed - 1].stored)) --closed;
    return closed == 0 ? 0 : segments_[closed - 1].end;
  }

  template <class Same, class KeyOf, class TextOf>
  bool update(std::size_t count, Same&& same, KeyOf&& key_of, TextOf&& text_of) {
    return update(count, 0, same, key_of, text_of);
  }

  // For a list that, while it stays the same list, only grows at its end
  // and never changes an element in place: every kept element when the
  // first and the last of them are still in place (the list was not
  // replaced by another), else none, so that `update` compares them all.
  template <class Same>
  std::size_t kept_if_appended(std::size_t count, Same&& same) const {
    const std::size_t had = keys_.size();
    if (had == 0 || count < had) return 0;
    if (!same(0, keys_.front()) || !same(had - 1, keys_.back())) return 0;
    return had;
  }

  // Adds the array under `pointer` (nothing for an empty array), the texts
  // of its segments not yet stored and its change since they were last
  // stored; returns the compact length the elements add to the snapshot's
  // "[]" (or "{}").
  std::uint64_t add_to(const std::string& pointer,
                       quarn_optimizer_platform::workspace::CheckpointSegments& out,
                       quarn_optimizer_platform::workspace::CheckpointSegments::Change& change) const {
    change.removed.insert(change.removed.end(), removed_.begin(), removed_.end());
    change.removed.insert(change.removed.end(), ids_.removed().begin(), ids_.removed().end());
    if (segments_.empty()) return 0;
    out.arrays.push_back({pointer, &ids_});
    // Only the segments after the stored ones are new: a checkpoint's cost
    // follows what changed, not the array's length.
    std::size_t first_new = segments_.size();
    while (first_new > 0 && !segments_[first_new - 1].stored) --first_new;
    for (std::size_t i = first_new; i < segments_.size(); ++i) {
      out.texts.push_back({ids_.ids()[i], segments_[i].text});
      change.added.push_back(ids_.ids()[i]);
    }
    ids_.add_unstored(out.texts, change.added);
    return segment_bytes_ - 2 * segments_.size() + (segments_.size() - 1);
  }

  // After the checkpoint that carried them is committed.
  void mark_stored() {
    removed_.clear();
    ids_.mark_stored();
    for (auto it = segments_.rbegin(); it != segments_.rend() && !it->stored; ++it) {
      it->stored = true;
      it->text.clear();
      it->text.shrink_to_fit();
    }
    // A stored segment that no element joins any more is made again only
    // when one of its elements changes: until then its elements' texts are
    // not needed, and a candidate evaluated on every train row has one of
    // hundreds of kilobytes. The open segments at the end keep theirs, as
    // the next element added plans them again.
    std::size_t closed = segments_.size();
    while (closed > 0 && !segments_[closed - 1].closed) --closed;
    const std::size_t closed_end = closed == 0 ? 0 : segments_[closed - 1].end;
    for (std::size_t i = dropped_end_; i < closed_end; ++i) std::string().swap(texts_[i]);
    if (closed_end > dropped_end_) dropped_end_ = closed_end;
  }

  // Drops every element, its stored segments counted as removed in `removed`.
  void clear_into(std::vector<std::string>& removed) {
    while (!segments_.empty()) pop_segment();
    removed.insert(removed.end(), removed_.begin(), removed_.end());
    removed_.clear();
    ids_.clear_into(removed);
    keys_.clear();
    texts_.clear();
    dropped_end_ = 0;
  }

 private:
  struct Segment {
    std::size_t end = 0;
    std::string text;  // kept until stored
    std::uint64_t bytes = 0;
    bool stored = false;
    // Full: no element added at the end joins it.
    bool closed = false;
  };

  struct Planned {
    std::size_t end = 0;
    bool closed = false;
  };

  // The segments of the elements from `begin` (where a closed segment ends)
  // to `count`: one after the other, each closed once its text reaches
  // `kSegmentBytes` or `kSegmentElements`; the elements after the last
  // closed one, which later elements may still join, in pieces of falling
  // powers of two of elements, so that an element added at the end rewrites
  // the few of its smallest pieces rather than all of them.
  std::vector<Planned> plan_from(std::size_t begin, std::size_t count) const {
    std::vector<Planned> plan;
    while (begin < count) {
      std::size_t end = begin;
      std::size_t length = 1;  // of the text so far, without its ']'
      const auto full = [&] {
        return length >= kSegmentBytes || end - begin >= kSegmentElements;
      };
      while (end < count && (end == begin || !full())) {
        length += texts_[end].size() + (end > begin ? 1 : 0);
        ++end;
      }
      if (full()) {
        plan.push_back({end, true});
        begin = end;
        continue;
      }
      const std::size_t open = count - begin;
      std::size_t piece = 1;
      while (piece * 2 <= open) piece *= 2;
      for (; piece > 0; piece /= 2) {
        if ((open & piece) == 0) continue;
        begin += piece;
        plan.push_back({begin, false});
      }
    }
    return plan;
  }

  // Stored segments come first: segments are popped and pushed at the end.
  void pop_segment() {
    if (segments_.back().stored) removed_.push_back(ids_.ids().back());
    segment_bytes_ -= segments_.back().bytes;
    segments_.pop_back();
    ids_.pop_back();
  }

  bool members_ = false;
  std::vector<Key> keys_;
  // Empty for the elements of the stored closed segments before
  // `dropped_end_` (no element's compact text is empty).
  std::vector<std::string> texts_;
  std::size_t dropped_end_ = 0;
  std::vector<Segment> segments_;
  // The sum of the segments' text lengths.
  std::uint64_t segment_bytes_ = 0;
  // The id of each segment, with the pages the segment map names them by.
  quarn_optimizer_platform::workspace::SegmentIdPages ids_;
  // The stored segments dropped since the last stored checkpoint.
  std::vector<std::string> removed_;
};

// A candidate as its checkpoint text was written from: every field but the
// frames, and its frame list by its length and the ids of its first and last
// frames. A frame never changes once it is in a list, and a candidate's list
// only grows at its end (the stages append the frames of an evaluation; a
// restored run starts a new cache), so these tell whether it is the same.
struct CandidateKey {
  engine::CandidateRecord fields;
  std::size_t frame_count = 0;
  std::string first_frame_id;
  std::string last_frame_id;

  static CandidateKey of(const engine::CandidateRecord& candidate);
  bool matches(const engine::CandidateRecord& candidate) const;
};

// A rollout chunk of a partial, under its key in the partial's chunk map.
struct ChunkKey {
  std::string key;
  planner::GepaRolloutChunkPartial chunk;
};

// A usage ledger entry by its id and source (an entry is appended, never
// changed in place), with the digest of its text (usage_ledger_entry_digest)
// that the entry is held slim with once stored.
struct LedgerKey {
  std::string usage_ledger_id;
  std::string source_type;
  std::string source_id;
  std::string text_digest;
};

// One member of the cursor kept with the compact text it was last written
// as: while its source writes the same text the cursor keeps the value it
// holds, so only a changed member is built as a JSON value again. The
// members are written by the checkpoint alone while the cache lives (a
// restored run starts a new cache, a terminal one drops it), and only for
// the cursor they were first taken for.
class KeptMember {
 public:
  // The member's text now; `value()` builds the member when it changed.
  template <class Value>
  const std::string& take(const void* cursor, std::string text, Json& member, Value&& value) {
    if (cursor != cursor_ || text != text_) {
      member = value();
      text_ = std::move(text);
      cursor_ = cursor;
    }
    return text_;
  }

 private:
  const void* cursor_ = nullptr;
  std::string text_;
};

// The cursor members that seldom change between checkpoints.
struct KeptMembers {
  KeptMember proposal_queue;
  KeptMember active_evaluation;
  KeptMember usage;
  KeptMember program;
  KeptMember objective_set;
};

// The candidates' summaries of the run's named checkpoints, a segment each
// under an id of the shared kind (shared_checkpoint_segment_id): one whose
// summary is what an earlier named checkpoint of the run stored names that
// segment, so a named checkpoint stores the candidates a generation added or
// evaluated, not all of them again. The segments stay for as long as the
// run's checkpoints; the ids taken as stored are those committed with a
// named checkpoint of this cache.
class NamedCandidateSegments {
 public:
  // The segments of a snapshot whose candidates' summaries are `texts`, in
  // order, with the texts of those not known to be stored.
  quarn_optimizer_platform::workspace::CheckpointSegments segments(
      std::vector<std::string> texts);
  // After the checkpoint that carried the last segments is committed.
  void mark_stored();
  // What is stored is no longer known: the next segments carry every text.
  void forget();

 private:
  quarn_optimizer_platform::workspace::SegmentIdPages ids_;
  std::unordered_set<std::string> stored_;
  // The ids of the texts the last segments gave.
  std::vector<std::string> given_;
};

// Every segmented array of one run's cursor. The cursor is stored with these
// members empty; `segments` gives what fills them.
class CursorSegmentCache {
 public:
  KeptMembers members;
  NamedCandidateSegments named_candidates;

  // The segments of the cursor now, lent from this cache; with the change
  // since the checkpoint they were last stored with, when there is one.
  // `shed_digests`: the digests of the history's entries whose details were
  // shed (see RadizararItateMachine::details_shed), taken as the entries
  // whose keys this cache holds; the history must be one the cache takes as
  // kept (`takes_history_as_kept`), else given whole.
  quarn_optimizer_platform::workspace::CheckpointSegments segments(
      const GepaRunState& state, const GepaStepResources& resources,
      const std::vector<quarn_optimizer_platform::state_machine::OptimizerTransition>&
          state_history,
      const std::vector<std::string>& shed_digests = {},
      const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>* whole_ledger =
          nullptr);
  // Whether the next segments of `state`'s ledger need none of the entries
  // it holds slim (as `takes_history_as_kept` for the history): else they
  // are given the whole ledger.
  bool takes_ledger_as_kept(const GepaRunState& state) const;
  // After the checkpoint that recorded the ledger's entries and carried the
  // segments is committed: the entries recorded and in stored segments no
  // later entry joins are made slim, each one's digest noted with `state`.
  void shed_stored_ledger(GepaRunState& state) const;
  // Whether the next segments of `machine`'s history need no entry it shed:
  // the cache holds the keys of all of them, and the history is still the
  // one it took them from (its first and last kept entries in place).
  bool takes_history_as_kept(
      const quarn_optimizer_platform::state_machine::RadizararItateMachine& machine) const;
  // After the checkpoint that carried the segments is committed: the entries
  // of `machine`'s history in stored segments that no later entry joins give
  // up their details, each one's digest noted with the machine. Its history
  // must be the one the segments were taken from.
  void shed_stored_history(
      quarn_optimizer_platform::state_machine::RadizararItateMachine& machine) const;
  // After the checkpoint that carried the segments is committed, with the
  // generation and the number of candidates of the cursor it holds.
  void mark_stored(std::string checkpoint_id, std::uint64_t generation,
                   std::size_t candidate_count);
  // The newest cursor as far as the limit projection reads it, as
  // load_gepa_cursor_counts_from_workspace reads it back: from the
  // checkpoint last stored while that is still the newest of its kind, else
  // read back.
  Result<std::optional<GepaCursor>> newest_cursor_counts(
      quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id) const;
  // The seed reward rows of the frames of `candidates[index]`, kept for the
  // next checkpoint's segments (as they are while its list only grows).
  const std::vector<SeedRewardRow>& seed_reward_rows(
      const std::vector<engine::CandidateRecord>& candidates, std::size_t index);
  // `seed_summary_texts` of `candidates[index]` and its seed reward rows,
  // kept with those rows: a stage's end saves the candidate and stores two
  // checkpoints, each with these summaries, with nothing changed between.
  const SeedSummaryTexts& seed_summaries(const std::vector<engine::CandidateRecord>& candidates,
                                         std::size_t index);
  // The number of frontier members of `candidates`, the list the segments
  // were last taken from: counted again only when a candidate changed since.
  std::size_t frontier_count(const std::vector<engine::CandidateRecord>& candidates);
  // The train, minibatch, reflection and held-out rows of the checkpoint
  // last stored with these segments (the cursor holds them empty); none
  // before one was stored.
  std::optional<std::array<SharedRows, 4>> stored_row_lists() const;
  // Where the ledger entries start that the workspace's usage_ledger table
  // may not hold yet: past those a checkpoint committed with this cache
  // wrote, while the ledger only grew since; 0 for a new cache or a ledger
  // that changed otherwise.
  std::size_t unrecorded_ledger_start(
      const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger) const;
  // After the checkpoint that wrote the entries is committed.
  void mark_ledger_recorded(
      const std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>& ledger);

 private:
  SegmentedArray<CandidateKey> candidates_;
  std::size_t recorded_ledger_entries_ = 0;
  std::string last_recorded_ledger_id_;
  // The seed reward rows of each candidate's frames, by position, with the
  // ids of the first and the last frame they were taken from: kept while the
  // list at that position only grew at its end.
  struct CandidateRows {
    std::string first_frame_id;
    std::string last_frame_id;
    std::vector<SeedRewardRow> rows;
    // The summaries of `rows` with the candidate's score lists they were put
    // together with (a group without rows of its own takes its scores):
    // dropped whenever the rows change.
    struct Summaries {
      engine::ScoreList minibatch_scores;
      engine::ScoreList train_scores;
      SeedSummaryTexts texts;
    };
    std::optional<Summaries> summaries;

    const std::vector<SeedRewardRow>& update(const engine::CandidateRecord& candidate);
    const SeedSummaryTexts& summary_texts(const engine::CandidateRecord& candidate);
  };
  std::vector<CandidateRows> candidate_rows_;
  // The frontier count of the candidates as they were when it was counted,
  // and whether a candidate changed since.
  std::optional<std::size_t> frontier_count_;
  bool candidates_changed_ = true;
  SegmentedArray<LedgerKey> usage_ledger_;
  // Transitions are appended, never changed; each is kept as its header and
  // the digest of its text, not whole: a proposer turn's details hold the
  // parent's selection (tens of kilobytes), and whole keys were a second
  // copy of the run's history.
  struct TransitionKey {
    // Its details left empty.
    quarn_optimizer_platform::state_machine::OptimizerTransition header;
    std::size_t detail_count = 0;
    std::string text_digest;
  };
  SegmentedArray<TransitionKey> state_history_;
  // Whether `now` has the header kept, and its details the kept text's
  // digest (when shed with `shed_digest`) or the kept count of members.
  static bool same_transition_header(
      const quarn_optimizer_platform::state_machine::OptimizerTransition& now,
      const std::string* shed_digest, const TransitionKey& kept);
  // The stopper snapshots, each kept whole: a run adds a few every
  // generation and changes none, and the whole list written into every
  // checkpoint made each checkpoint's cost grow with the run's length.
  SegmentedArray<quarn_optimizer_platform::stopper::StopperStateRecord> stopper_states_;
  // A row list with the list it was last taken from: the same shared list
  // needs no comparing again.
  struct RowLists {
    SharedRows taken;
    SegmentedArray<Json> array;

    void update(const SharedRows& rows);
  };
  RowLists train_rows_;
  RowLists minibatch_rows_;
  RowLists reflection_rows_;
  RowLists heldout_rows_;
  // The lists of one evaluation that grow or stay as it runs: its frames by
  // id, its scores and its row ids by value.
  struct EvaluationLists {
    SegmentedArray<std::string> frames;
    SegmentedArray<engine::RolloutScore> scores;
    SegmentedArray<std::string> row_ids;
    // Which evaluation the lists were taken from: within one evaluation they
    // only grow at their end; another one's are compared whole.
    std::string identity;

    // Takes the lists of an evaluation (or of its candidate entry).
    template <class Evaluation>
    void update(const Evaluation& evaluation);
    std::uint64_t add_to(const std::string& prefix,
                         quarn_optimizer_platform::workspace::CheckpointSegments& out,
                         quarn_optimizer_platform::workspace::CheckpointSegments::Change& change) const;
    void mark_stored();
    void clear_into(std::vector<std::string>& removed);
  };
  EvaluationLists active_;
  std::vector<EvaluationLists> groups_;
  // The same lists of the evaluation parked in each candidate partial of the
  // pipeline (one a lane parked; one read from a stored cursor is written
  // whole until it is restored), and the partial's rollout chunks, by
  // partial id: a partial is parked again at every lane operation on it
  // while its lists only grow and it gains a chunk at a time. The chunks
  // are kept in the order of their first row, in which a new chunk comes
  // last and the one that changes (the one in flight) is the last or near it.
  struct ParkedLists {
    EvaluationLists own;
    std::vector<EvaluationLists> groups;
    SegmentedArray<ChunkKey> chunks{true};
  };
  std::map<std::string, ParkedLists> parked_;
  // The stored checkpoint the segments were last stored with, and the
  // stored segments of the groups dropped since.
  std::optional<std::string> base_checkpoint_id_;
  std::vector<std::string> removed_groups_;
  std::uint64_t stored_generation_ = 0;
  std::size_t stored_candidate_count_ = 0;
};

}  // namespace cursor_segments
}  // namespace quarn_gepa
