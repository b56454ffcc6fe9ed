#pragma once

// Internal to the candidate registry save, whose pieces are the save itself
// (writers_registry.cpp), the memo of what it wrote (writers_registry_memo.cpp),
// the frames built ahead on helper threads (writers_registry_threads.cpp) and
// the comparison of two frames (writers_registry_compare.cpp).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/parallel.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {

// (candidate_id, split, evaluation_stage): the scores of one score vector.
using RegistryGroupKey = std::tuple<std::string, std::string, std::string>;

// A score a frame's rows wrote, with its group and what the group's vector
// reads of it (scores::ScoreVectorRecord::from_scores): the vector of a
// group whose stored scores a save wrote all of is made from these, not
// from the rows read back.
struct RegistryWrittenScore {
  std::string score_id;
  RegistryGroupKey group;
  std::string example_id;
  std::string objective;
  std::string task_id;
  double value = 0.0;
};

// Of a frame whose rows were written ahead of its entry's save (as the
// batches of its stage were recorded, every row of the frame with them): the
// scores written ahead, whose groups that save projects.
struct RegistryAheadRows {
  std::vector<RegistryWrittenScore> scores;
  // The frame's canonical text as the batch made it (its row holds it as
  // given): that save puts it in the entry's record as it is. Held only
  // until then, a stage's frames at most.
  std::shared_ptr<const std::string> text;
};

// The compacted form of a frame's metadata (FrameMetadataCompaction), and its
// compact text.
struct CompactedFrameMetadata {
  Json value;
  std::string text;
  // The canonical text of the frame with that metadata in place of its own
  // (as the completion saves it), when the frame is taken as it is given.
  std::optional<std::string> frame_text;
};

// What one connection's registry saves wrote for one run (when a save may
// skip what it holds: writers_registry_memo.cpp).
struct RegistryRunMemo {
  // The rows of one sensor frame, as the save of one entry wrote them.
  struct FrameRows {
    std::string candidate_id;  // of the entry (its plan link to the frame)
    std::string digest;        // of the frame's canonical JSON (FrameTexts)
    std::string rest_digest;   // of that text with its metadata left out
    // No copy of the frame nor its text is kept: a long run saves thousands
    // of frames, and copies beside the run's own would grow with its
    // history. A frame saved again is serialised and told by its digests.
    // The sequence number the frame's trace-digest event was written with
    // (0: the frame wrote none).
    std::uint64_t digest_event_sequence = 0;
    // The shared rows the frame wrote, each with the digest of its values.
    std::string seed_key;
    std::vector<std::pair<std::string, std::string>> objectives;
    // Set while the frame's rows were written ahead of its save and their
    // scores are still to be projected by it.
    std::shared_ptr<RegistryAheadRows> ahead;
    // Of rows written with the frame's metadata compacted: the compaction
    // (not the compacted form, made again from the frame where a row is
    // written again), and the digest of the frame's text with that form in
    // place of its own metadata (the frame the completion saves).
    FrameMetadataCompaction compaction = nullptr;
    std::string compacted_digest;
    // The sensor-frame row holds the compacted form's text (the frame as
    // given is kept in full_sensor_frames): the completion finds it written.
    bool frame_row_compacted = false;
    // The frame's own canonical text (the one its entry's record holds) is
    // stored as it was given: in full_sensor_frames when the sensor-frame
    // row holds the compacted form, in that row otherwise. With the
    // fingerprint of the frame it was written from (frame_fingerprint), a
    // save of an entry whose listed frames never change takes the frame as
    // stored by its id instead of serialising it.
    bool text_stored = false;
    std::uint64_t fingerprint = 0;
  };

  // The projections as the last save left them; they equal a rebuild from
  // every stored score.
  struct Projections {
    // The stored text of the objective set the vectors were built with.
    std::optional<std::string> objective_set;
    std::vector<RegistryGroupKey> groups;
    std::map<RegistryGroupKey, std::uint32_t> group_index;
    // Every stored score of the run -> its group.
    std::unordered_map<std::string, std::uint32_t> score_groups;
    // The frontier-eligible vectors, in the order a rebuild visits them.
    std::map<RegistryGroupKey, scores::ScoreVectorRecord> eligible;

    std::uint32_t intern(const RegistryGroupKey& key) {
      const auto [found, inserted] =
          group_index.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
      if (inserted) groups.push_back(key);
      return found->second;
    }
  };

  // The database's data_version as this connection saw it at the last save.
  std::optional<std::int64_t> data_version;
  // By sensor_frame_id: the rows keyed by a frame id were last written from it.
  std::unordered_map<std::string, FrameRows> frames;
  // A shared row's key -> the digest of what was written to it last.
  std::unordered_map<std::string, std::string> shared;
  // Of a candidate whose record the last save of it wrote with every frame
  // in the text its row holds as given: that record's text, where those
  // texts stand in it, and the frames by their count and first and last ids.
  // The next save of the candidate, whose list only grows, takes them from it
  // at once (the held-out stage's end saves the seed again, its frames and
  // some more).
  // Only the last such record is kept (a stage's end saves the candidate
  // the stage before ended with), so what the memo holds stays one record.
  struct RecordFrames {
    std::string candidate_id;
    std::shared_ptr<const std::string> record;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    std::string first_id;
    std::string last_id;
  };
  std::optional<RecordFrames> last_record;
  std::optional<Projections> projections;
};

struct RegistryMemo {
  std::map<std::string, RegistryRunMemo, std::less<>> runs;
  // The statements the saves prepared (the batches' many-row ones are long
  // to compile), kept for the next save on the connection whose they are.
  sqlite3* statements_of = nullptr;
  RowWriter::Statements statements;
};

namespace detail {

using GroupKey = RegistryGroupKey;

// One save's view of the memo of its run.
struct RegistrySave {
  explicit RegistrySave(RegistryRunMemo& run_memo) : memo(run_memo) {}

  RegistryRunMemo& memo;
  bool confirmed = false;
  // A stored score changed group: the vectors are rebuilt whole.
  bool scores_moved = false;
  std::set<GroupKey> dirty_groups;
  // The scores of the dirty groups this save wrote, in the order it wrote
  // them (a score written twice is there twice, its last write standing).
  std::map<GroupKey, std::vector<RegistryWrittenScore>> written_scores;

  // Drops the memo when another connection committed since the last save.
  // Called once a statement of the save has written, so the connection
  // holds the write lock and no other commit can come in before ours.
  Status confirm(RowWriter& tx);

  void wrote_score(RegistryWrittenScore score);
};

// One frame of an entry as the save is given it: an element of the entry's
// "sensor_frames" array, or the frame itself, whose JSON form is the element
// a save of that form reads.
struct FrameInput {
  const Json* element = nullptr;
  const sensors::SensorFrame* frame = nullptr;
  // Of a given frame, the compaction its rows are written with.
  FrameMetadataCompaction compaction = nullptr;
};

// The texts of one frame, each built once: the compact text of its JSON form
// (which the entry's text holds) and what the memo knows the frame by.
struct FrameTexts {
  std::shared_ptr<const std::string> text;
  // Of the frame's text with the value of its metadata written as the mark
  // (or of its text, when it has no metadata member): two frames have the
  // same rest digest exactly when their JSON forms are equal but for the
  // metadata.
  std::string rest_digest;
  // The rest digest followed by that of the metadata's text: two frames have
  // the same digest exactly when their texts are equal.
  std::string digest;
  // The compact text of a given frame's metadata, when the frame's text
  // holds it as it is (metadata that is an object).
  std::optional<std::string> metadata;
  // With a compaction: the compacted metadata, and the digest of the
  // frame's text with it in place of the frame's own; and the compaction.
  std::shared_ptr<const CompactedFrameMetadata> compacted;
  std::string compacted_digest;
  FrameMetadataCompaction compaction = nullptr;
  // Taken as stored (RegistryRunMemo::FrameRows::text_stored): the digests
  // are the memo's, and `text` the one its batch made, or none where the
  // entry's text takes it from the candidate's last record.
  bool stored = false;
};

using WrittenScore = RegistryWrittenScore;

// The tables of a frame's rows, each after the tables its rows reference.
const std::vector<std::string_view>& frame_table_order();

// The rows of a frame that the save writes whole, or only those of its
// metadata (of a frame that differs from the one its rows were last written
// from there alone), built before the save writes them, on a thread of their
// own (they read nothing but the frame): queued in a batch of their own,
// with what they leave in the memo.
struct PreparedFrame {
  enum class Kind : std::uint8_t {
    None,      // not prepared, or its building failed: saved as though not
               // prepared (and failing then)
    Whole,     // every row of the frame
    Metadata,  // the rows of its metadata, with the memo's rows as they were
  };
  Kind kind = Kind::None;
  writers_sql::RowBatch batch{frame_table_order(), 1};
  std::string frame_id;
  // Whole: the frame's memo rows. Metadata: the seed key and event sequence
  // the rows leave, and the frame to remember.
  RegistryRunMemo::FrameRows rows;
  std::vector<WrittenScore> written_scores;
  // Metadata: the event sequence of the memo's rows the rows were built on.
  std::uint64_t built_on_sequence = 0;
};

// The rows a save is to build ahead for a frame: their kind and, for the
// rows of its metadata, the event sequence of the memo's rows of it.
struct FramePlan {
  PreparedFrame::Kind kind = PreparedFrame::Kind::None;
  std::uint64_t sequence = 0;
};

// Builds the rows of an entry's frames on helper threads, in frame order,
// while the calling thread writes those of the frames before them. The
// helpers read the frames, their texts and their plans alone, which stay as
// they are until the frame's rows are taken; nothing of the memo.
class FramesAhead {
 public:
  FramesAhead() = default;
  FramesAhead(const FramesAhead&) = delete;
  FramesAhead& operator=(const FramesAhead&) = delete;
  ~FramesAhead();

  // Starts building on up to `threads` helpers. Everything given outlives
  // the builder.
  void start(std::string_view run_id, const std::string& candidate_id,
             const std::vector<FrameInput>& inputs, const std::vector<FrameTexts>& texts,
             std::vector<FramePlan> plans, std::size_t threads);

  // The rows built for frame `index` (waiting for them), taken from here;
  // null when none are built ahead. Frames are taken in order.
  PreparedFrame* take(std::size_t index);

  // Ends the building (a frame being built is finished) and the helpers.
  void stop();

 private:
  void run() noexcept;

  std::string_view run_id_;
  const std::string* candidate_id_ = nullptr;
  const std::vector<FrameInput>* inputs_ = nullptr;
  const std::vector<FrameTexts>* texts_ = nullptr;
  std::vector<FramePlan> plans_;
  std::size_t count_ = 0;
  std::vector<PreparedFrame> prepared_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable built_;
  // Last: the helpers end before what they read goes.
  parallel::HelperTasks helpers_;
};

// ---- The save (writers_registry.cpp) ----

// The frame the rows are written from, as a save of the JSON form reads it
// from its element: a given frame is taken as it is when that reads back as
// itself; `holder` keeps a frame read here.
Result<const sensors::SensorFrame*> read_frame(const FrameInput& input,
                                               std::optional<sensors::SensorFrame>& holder);

const std::string* frame_id_of(const FrameInput& input);

// The metadata serialised once for the three rows that hold it (or not at
// all, when `given` is its compact text already); `frame_text`, when given,
// is the canonical text of the frame's JSON form. With `rest_written`, the
// rows come from a frame whose other members equal those of the frame the
// rows were last written from: of its events, those that come from the rest
// alone and land on the rows written then (the observed event, and the
// trace-digest event at the same place) hold what they would write.
// Its sensor-frame and rollout rows then take only their metadata columns,
// and so does its seed-reward row with `seed_rest_written` too (the row was
// last written from that frame). The seed-reward row it writes is named in
// `rows.seed_key`, for the caller to note in the memo.
// With `compacted`, the rollout and seed-reward rows hold the compacted
// metadata, and the events are the frame's with the compacted form's merged
// in (put in place of the frame's event of the same id, the rest after); so
// does the sensor-frame row, of a frame taken as given (`frame_text` and the
// compacted form's text at hand), whose own text then goes to
// full_sensor_frames (`rows.frame_row_compacted` says which was done).
// Without, a frame whose full form was kept (`rows.frame_row_compacted`)
// has it written again as its sensor-frame row now holds it.
Status write_metadata_rows(RowWriter& tx, std::string_view run_id,
                           const sensors::SensorFrame& frame, const std::string* given,
                           const std::string* frame_text, RegistryRunMemo::FrameRows& rows,
                           bool rest_written, bool seed_rest_written,
                           const std::function<Status()>& between,
                           const CompactedFrameMetadata* compacted = nullptr);

// Writes every row derived from the frame, naming in `rows` the shared rows
// it wrote and in `scores` the scores; `metadata_text`, when given, is the
// compact text of its metadata. It reads nothing, neither the database nor
// the memo: the rows are the frame's alone.
Status build_frame_rows(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                        const sensors::SensorFrame& frame, const std::string* metadata_text,
                        const std::string* frame_text, RegistryRunMemo::FrameRows& rows,
                        std::vector<WrittenScore>& written_scores,
                        const CompactedFrameMetadata* compacted = nullptr);

// ---- The memo (writers_registry_memo.cpp) ----

std::string seed_row_key(const sensors::SensorFrame& frame);
std::string objective_row_key(const scores::ObjectiveSpec& spec);
std::string objective_row_digest(const scores::ObjectiveSpec& spec);

// A given frame is written once: the rest of it around the mark, then its
// metadata put in, as the frame's writer writes an object's metadata as its
// compact text. Other frames (an element, metadata that is not an object)
// are written whole, and once more with the mark. The digest's second part
// is tagged with what it is the digest of, so that digests of different
// kinds are never equal.
// With a compaction, the compacted form is built too unless `known`, the
// memo's rows of the frame, stand for it as it is or for its compacted form
// (compaction_unused): the save then writes none of the rows that form goes
// into. ensure_compacted builds it where it is missing.
FrameTexts frame_texts_of(const FrameInput& input,
                          const RegistryRunMemo::FrameRows* known = nullptr);

// What tells a frame from another of the same id without serialising it: its
// members but the big ones (the metadata by its size, the trace by its
// digest). Not a digest of the frame: it stands for the frame only where its
// entry's frames are known not to change once listed, and catches a frame
// made again in an id's place (another rollout, reward or trace).
std::uint64_t frame_fingerprint(const sensors::SensorFrame& frame);

// The texts of a frame taken as stored: the memo's rows of it were written
// from the frame's own text, as it is given, from a frame of the same
// fingerprint; none otherwise.
std::optional<FrameTexts> stored_frame_texts(const FrameInput& input,
                                             const RegistryRunMemo::FrameRows* known);

bool compaction_unused(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts);

void ensure_compacted(const FrameInput& input, FrameTexts& texts);


// Notes in the memo that the frame's shared rows were last written from it
// (with `rows.digest`).
void note_shared_rows(RegistryRunMemo& memo, const RegistryRunMemo::FrameRows& rows);

// Notes in the memo what the rows of a frame built whole wrote: its shared
// rows, last written from it, and its scores.
void note_frame_rows(RegistrySave& save, const RegistryRunMemo::FrameRows& rows,
                     std::vector<WrittenScore>& written_scores);

// Whether the frame's seed-reward row was last written from the frame as the
// memo knows it (`rows.digest`), rather than overwritten by another since.
bool seed_row_last_written_by(const RegistryRunMemo& memo, const RegistryRunMemo::FrameRows& rows);

// The objective rows of the frame that were written with other values since
// the frame wrote them.
std::set<std::string> stale_objectives(const RegistryRunMemo& memo,
                                       const RegistryRunMemo::FrameRows& rows);

Status rewrite_objectives(RowWriter& tx, std::string_view run_id,
                          const sensors::SensorFrame& frame, const std::set<std::string>& stale,
                          RegistrySave& save);

// The frame's seed-reward row again, as the frame's rows were written: with
// its metadata compacted as they were, if they were (the frame being the one
// they were written from, or its compacted form).
Status rewrite_seed_row(RowWriter& tx, std::string_view run_id, const sensors::SensorFrame& frame,
                        const RegistryRunMemo::FrameRows& rows);

// What the memo holds of the rows of the frame with the entry's candidate.
RegistryRunMemo::FrameRows* known_rows(RegistryRunMemo& memo, const std::string& candidate_id,
                                       const FrameInput& input);

// Whether save_frame writes the frame's rows whole: the memo knows no rows of
// it, or rows of a frame that differs from it beyond its metadata, or rows
// written ahead of a frame that differs from it at all (some of them are
// still to be written).
bool written_whole(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts);

// Whether save_frame writes only the rows of the frame's metadata: the memo
// knows rows of a frame that differs from it there alone, all written.
bool written_in_metadata(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts);

// Whether the frame is the compacted form of the one the memo knows rows of,
// written with that compaction: of its rows only the sensor-frame row (which
// held the frame's own metadata) is still to be written.
bool written_compacted(const RegistryRunMemo::FrameRows* known, const FrameTexts& texts);

// Whether rows built for a frame without the memo (`built`) may stand for
// the rows the memo knows of it: unless those kept the frame's full form
// beside its sensor-frame row and the built ones do not write it anew.
bool keeps_full_form(const RegistryRunMemo::FrameRows* known,
                     const RegistryRunMemo::FrameRows& built);

// Notes in the memo's rows of a frame the compacted form its rows were
// written with (none: written as the frame is).
void note_compacted(RegistryRunMemo::FrameRows& rows, const FrameTexts& texts);

// Writes every row of the frames ahead of the save of their entry, that of
// the candidate's, with the batch that recorded them: their plan links and
// jobs too, so that the save after the stage's last answer writes none of
// them, and the state rendered when the stage's rollouts have finished
// counts those rollouts' jobs and evidence, as it counts their frames. Their
// rows so stand before the rows the save writes of its own (the entry's
// links) and among those other writers add between two saves (the
// runtime's jobs), by the time they were known. Frames whose rows the memo
// knows from the same frame are left as they are.
Status write_frames_ahead(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                          std::span<const sensors::SensorFrame> frames,
                          FrameMetadataCompaction compaction, RegistrySave& save);

// Writes the frame's rows unless this connection last wrote them from the
// same frame of the same entry; `texts` are the frame's (taken from).
Status save_frame(RowWriter& tx, std::string_view run_id, const std::string& candidate_id,
                  const FrameInput& input, FrameTexts& texts, RegistrySave& save);

// ---- The threads (writers_registry_threads.cpp) ----

// Takes the prepared rows of a frame that save_frame would write now as they
// were prepared, and does what save_frame does with them; nothing, taking
// nothing, when it would write other rows.
std::optional<Status> take_prepared(RowWriter& tx, std::string_view run_id,
                                    writers_sql::RowBatch& batch, const std::string& candidate_id,
                                    const FrameInput& input, const FrameTexts& texts,
                                    PreparedFrame* prepared, RegistrySave& save);

// The texts of every frame of an entry, built on several threads when there
// are many; then, from the memo as it stands, what rows of each frame the
// save writes, which `ahead` starts building. Reads the memo, changes
// nothing in it.
// With `written_ahead`, the rows built are those of frames written ahead of
// the save (write_frames_ahead): whole, for every frame the memo does not
// know from the same frame.
// With `take_stored`, a frame the memo knows stored as it is given
// (stored_frame_texts) is taken so, not serialised, where its text is at
// hand: made by the batch that wrote it ahead, or, for the frames before
// `texts_from`, held by the caller (whose texts they are left without).
void prepare_frames(std::string_view run_id, const std::string& candidate_id,
                    const std::vector<FrameInput>& inputs, RegistrySave& save,
                    std::vector<FrameTexts>& frame_texts, FramesAhead& ahead,
                    bool written_ahead = false, bool take_stored = false,
                    std::size_t texts_from = 0);

}  // namespace detail

}  // namespace quarn_optimizer_platform::workspace
