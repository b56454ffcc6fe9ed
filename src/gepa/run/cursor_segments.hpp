#pragma once

// The large arrays of the run cursor, kept between checkpoints as segments of
// consecutive elements with the text of every element, so that a checkpoint
// re-writes only what changed since the one before: the last segment of an
// array that grew, the segment of a candidate that changed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/json.hpp"
#include "platform/state_machine.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

struct GepaRunState;
struct GepaStepResources;

namespace cursor_segments {

using quarn_optimizer_platform::Json;

// One array, its elements' keys and texts, and its segments. A segment ends
// once its elements' texts reach `kSegmentBytes` or `kSegmentElements`.
template <class Key>
class SegmentedArray {
 public:
  static constexpr std::size_t kSegmentBytes = 16 * 1024;
  static constexpr std::size_t kSegmentElements = 64;

  // `same(i, key)`: element i still has the kept key; `key_of(i)` and
  // `text_of(i)` give a changed or new element's key and compact text.
  template <class Same, class KeyOf, class TextOf>
  void update(std::size_t count, Same&& same, KeyOf&& key_of, TextOf&& text_of) {
    std::size_t kept = 0;
    const std::size_t limit = count < keys_.size() ? count : keys_.size();
    while (kept < limit && same(kept, keys_[kept])) ++kept;
    keys_.resize(kept);
    texts_.resize(kept);
    for (std::size_t i = kept; i < count; ++i) {
      keys_.push_back(key_of(i));
      texts_.push_back(text_of(i));
    }
    while (!segments_.empty() && segments_.back().end > kept) segments_.pop_back();
    if (kept == count && (segments_.empty() ? 0 : segments_.back().end) == count) return;
    std::size_t begin = segments_.empty() ? 0 : segments_.back().end;
    while (begin < count) {
      Segment segment;
      segment.text = "[";
      std::size_t end = begin;
      while (end < count && (end == begin || (segment.text.size() < kSegmentBytes &&
                                              end - begin < kSegmentElements))) {
        if (end > begin) segment.text += ',';
        segment.text += texts_[end];
        ++end;
      }
      segment.text += ']';
      segment.end = end;
      segment.bytes = segment.text.size();
      segment.id = quarn_optimizer_platform::workspace::checkpoint_segment_id(segment.text);
      segments_.push_back(std::move(segment));
      begin = end;
    }
  }

  // Adds the array under `pointer` (nothing for an empty array) and the texts
  // of its segments not yet stored; returns the compact length the elements
  // add to the snapshot's "[]".
  std::uint64_t add_to(const std::string& pointer,
                       quarn_optimizer_platform::workspace::CheckpointSegments& out) const {
    if (segments_.empty()) return 0;
    auto& ids = out.arrays[pointer];
    std::uint64_t bytes = 0;
    for (const auto& segment : segments_) {
      ids.push_back(segment.id);
      if (!segment.stored) out.texts.push_back({segment.id, segment.text});
      bytes += segment.bytes - 2;
    }
    return bytes + (segments_.size() - 1);
  }

  // After the checkpoint that carried them is committed.
  void mark_stored() {
    for (auto& segment : segments_) {
      if (segment.stored) continue;
      segment.stored = true;
      segment.text.clear();
      segment.text.shrink_to_fit();
    }
  }

 private:
  struct Segment {
    std::size_t end = 0;
    std::string id;
    std::string text;  // kept until stored
    std::uint64_t bytes = 0;
    bool stored = false;
  };

  std::vector<Key> keys_;
  std::vector<std::string> texts_;
  std::vector<Segment> segments_;
};

// A candidate as its checkpoint text was written from: every field but the
// frames, and the frames' ids (a frame never changes once it is in a list).
struct CandidateKey {
  engine::CandidateRecord fields;
  std::vector<std::string> frame_ids;

  static CandidateKey of(const engine::CandidateRecord& candidate);
  bool matches(const engine::CandidateRecord& candidate) const;
};

// A usage ledger entry by its id and source (an entry is appended, never
// changed in place).
struct LedgerKey {
  std::string usage_ledger_id;
  std::string source_type;
  std::string source_id;
};

// Every segmented array of one run's cursor. The cursor is stored with these
// members empty; `segments` gives what fills them.
class CursorSegmentCache {
 public:
  quarn_optimizer_platform::workspace::CheckpointSegments segments(
      const GepaRunState& state, const GepaStepResources& resources,
      const std::vector<quarn_optimizer_platform::state_machine::OptimizerTransition>&
          state_history);
  // After the checkpoint that carried the segments is committed.
  void mark_stored();

 private:
  SegmentedArray<CandidateKey> candidates_;
  SegmentedArray<LedgerKey> usage_ledger_;
  // Transitions are appended, never changed; each is kept whole as its key.
  SegmentedArray<quarn_optimizer_platform::state_machine::OptimizerTransition> state_history_;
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

    // Takes the lists of an evaluation (or of its candidate entry).
    template <class Evaluation>
    void update(const Evaluation& evaluation);
    std::uint64_t add_to(const std::string& prefix,
                         quarn_optimizer_platform::workspace::CheckpointSegments& out) const;
    void mark_stored();
  };
  EvaluationLists active_;
  std::vector<EvaluationLists> groups_;
};

}  // namespace cursor_segments
}  // namespace quarn_gepa
