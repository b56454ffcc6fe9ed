#pragma once

// The workspace writers: every record of a run other than the queues goes
// into the database through these functions. A list writer stores all of its
// rows or none; single-row writers are one statement each; every write is an
// upsert on the row's key that keeps the first-write columns named with it,
// never a delete-and-insert (which would cascade through child rows).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/cache.hpp"
#include "platform/candidates.hpp"
#include "platform/checkpoints.hpp"
#include "platform/config/run_config.hpp"
#include "platform/data_models.hpp"
#include "platform/events.hpp"
#include "platform/evidence.hpp"
#include "platform/limits.hpp"
#include "platform/rollouts.hpp"
#include "platform/runtime_records.hpp"
#include "platform/scores.hpp"
#include "platform/state_machine.hpp"
#include "platform/sensors.hpp"
#include "platform/stopper.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_optimizer_platform::workspace {

namespace writers_sql {
class RowBatch;
}

// The connection of an open transaction together with the statements already
// prepared on it, so a save writing thousands of rows prepares each statement
// once. It must not outlive the connection: its statements are finalized
// when it goes.
class RowWriter {
 public:
  using Statements = std::unordered_map<std::string, std::unique_ptr<sqlite::Statement>>;

  explicit RowWriter(sqlite::Connection& connection)
      : connection_(&connection), statements_(&own_statements_) {}
  // Keeps its prepared statements in `kept`, which the next writer on the
  // same connection is given again, so that it finds them prepared. `kept`
  // must go before the connection's handle is closed.
  RowWriter(sqlite::Connection& connection, Statements& kept)
      : connection_(&connection), statements_(&kept) {}
  // A writer with no connection, for building rows off the writing thread:
  // its upserts go to its row batch (see set_row_batch), and whatever would
  // reach the database fails instead.
  struct Detached {};
  explicit RowWriter(Detached) : connection_(nullptr), statements_(&own_statements_) {}
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Not to be called on a detached writer.
  sqlite::Connection& connection() { return *connection_; }
  bool detached() const { return connection_ == nullptr; }
  // The statement of `sql`, prepared on first use and reset for reuse. The
  // rows of a row batch are written first, so that the statement sees them
  // and runs after them.
  Result<sqlite::Statement*> statement(const std::string& sql);
  // The same, looked up by a key that stands for one fixed SQL text, so the
  // text is built only when the statement is first prepared.
  Result<sqlite::Statement*> statement_for(const void* key,
                                           const std::function<std::string()>& sql);

  // While set, the writer's upserts are queued in the batch, which writes
  // them table by table (see writers_sql::RowBatch).
  void set_row_batch(writers_sql::RowBatch* batch) { row_batch_ = batch; }
  writers_sql::RowBatch* row_batch() const { return row_batch_; }

 private:
  // Writes the rows queued in the row batch, if any.
  Status write_row_batch();

  sqlite::Connection* connection_;
  writers_sql::RowBatch* row_batch_ = nullptr;
  Statements own_statements_;
  Statements* statements_;
  std::unordered_map<const void*, sqlite::Statement*> keyed_;
};

// ---- Limits, budget entries, effects and ledgers ----

Status record_run_limits(WorkspaceStore& store, const limits::RunLimitsRecord& record);
Status record_budget_reservation(WorkspaceStore& store,
                                 const limits::BudgetReservationRecord& record);
Status record_budget_commit(WorkspaceStore& store, const limits::BudgetCommitRecord& record);
Status record_budget_release(WorkspaceStore& store, const limits::BudgetReleaseRecord& record);
// The first write fixes `planned_at`; a `terminal_at` once stored is kept by
// later writes that carry none.
Status record_runtime_effect(WorkspaceStore& store,
                             const runtime_records::RuntimeEffectRecord& record);
Status record_runtime_effect_admission(WorkspaceStore& store,
                                       const limits::RuntimeEffectAdmissionRecord& record);
Status record_run_phase_timing(WorkspaceStore& store,
                               const runtime_records::RunPhaseTimingRecord& record);
Status record_stopper_states(WorkspaceStore& store, std::string_view run_id,
                             const std::vector<stopper::StopperStateRecord>& records);
Status record_usage_ledger(WorkspaceStore& store, std::string_view run_id,
                           const std::vector<usage::UsageLedgerRecord>& records);
// The same rows within the caller's open transaction.
Status write_usage_ledger_rows(WorkspaceStore& store, std::string_view run_id,
                               const std::vector<usage::UsageLedgerRecord>& records);
// Removes the in-flight row of the proposer turn run for the job
// (usage::kProposerTurnInFlightSource); nothing when there is none.
Status forget_turn_usage_report(WorkspaceStore& store, std::string_view run_id,
                                std::string_view job_id);
// The stored texts of the run's ledger rows among `ids`, by id; an id
// without a row is left out.
Result<std::map<std::string, std::string, std::less<>>> usage_ledger_texts(
    WorkspaceStore& store, std::string_view run_id, const std::vector<std::string_view>& ids);
// The run's ledger rows of one source type, in id order.
Result<std::vector<usage::UsageLedgerRecord>> usage_ledger_rows_of_source(
    WorkspaceStore& store, std::string_view run_id, std::string_view source_type);
// For a run no process steps any more (after a crash, before it is taken up
// again): every in-flight turn row becomes the row of a cut turn
// (usage::cut_turn_row), in one transaction. Returns the rows made.
Result<std::vector<usage::UsageLedgerRecord>> keep_cut_turn_usage_reports(
    WorkspaceStore& store, std::string_view run_id);
Status record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                            const cache::CacheProfileRecord& profile,
                            const std::vector<cache::CacheAccessRecord>& accesses);
// The rows of a run's cache accesses, made ahead of the write that stores
// them: making them touches no database, so it may go on on another thread
// while the connection writes other rows. The accesses may go once made.
class CacheAccessRows {
 public:
  CacheAccessRows(std::string_view run_id, const std::vector<cache::CacheAccessRecord>& accesses);
  ~CacheAccessRows();
  CacheAccessRows(CacheAccessRows&&) noexcept;
  CacheAccessRows& operator=(CacheAccessRows&&) noexcept;

 private:
  friend Status record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                                     const cache::CacheProfileRecord& profile,
                                     CacheAccessRows rows);
  std::unique_ptr<writers_sql::RowBatch> rows_;
  // Whether every access made its row (a row of the wrong width is refused).
  bool complete_ = true;
};
// As above, the accesses' rows made already.
Status record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                            const cache::CacheProfileRecord& profile, CacheAccessRows rows);
Status record_objective_set(WorkspaceStore& store, std::string_view run_id,
                            const scores::ObjectiveSetRecord& record);

// ---- Evaluation rows (inside the caller's transaction) ----

Status upsert_rollout_job_tx(RowWriter& tx, std::string_view run_id,
                             const sensors::SensorFrame& frame);
// `metadata_text`, when given, is the compact text of the frame's (the
// record's) metadata, which the writer then does not serialise again;
// `frame_text`, when given, is the canonical text of the frame's JSON form,
// which the row's record column holds as it is. With `only_metadata`, a row
// already stored takes only the columns that hold the metadata: for a frame
// (a record) whose other members equal those the row was written from, so
// that its indexed columns are left as they are.
Status upsert_sensor_frame_tx(RowWriter& tx, std::string_view run_id,
                              const sensors::SensorFrame& frame,
                              const std::string* metadata_text = nullptr,
                              const std::string* frame_text = nullptr,
                              bool only_metadata = false);
// The frame as the run holds it, of a frame whose sensor_frames row holds
// its metadata compacted: `frame_text` is the canonical text of its JSON form.
Status upsert_full_sensor_frame_tx(RowWriter& tx, std::string_view run_id,
                                   std::string_view sensor_frame_id, std::string_view frame_text);
Status upsert_rollout_record_tx(RowWriter& tx, std::string_view run_id,
                                const rollouts::RolloutRecord& record,
                                const std::string* metadata_text = nullptr,
                                bool only_metadata = false);
Status upsert_rollout_event_tx(RowWriter& tx, std::string_view run_id,
                               const rollouts::RolloutEventRecord& record);
// The same row, of the record whose payload and event are given as texts.
Status upsert_rollout_event_tx(RowWriter& tx, std::string_view run_id,
                               const rollouts::RolloutEventText& event);
Status upsert_objective_tx(RowWriter& tx, std::string_view run_id,
                           const scores::ObjectiveSpec& spec);
Status upsert_score_tx(RowWriter& tx, std::string_view run_id, const scores::ScoreRecord& record);
Status upsert_score_vector_tx(RowWriter& tx, std::string_view run_id,
                              const scores::ScoreVectorRecord& record);
Status upsert_pareto_comparison_tx(RowWriter& tx, std::string_view run_id,
                                   const scores::ParetoComparisonRecord& record);
Status upsert_trace_annotation_tx(RowWriter& tx, std::string_view run_id,
                                  const evidence::TraceAnnotation& record);
Status upsert_evidence_frame_tx(RowWriter& tx, std::string_view run_id,
                                const evidence::EvidenceFrame& record);
Status upsert_plan_link_tx(RowWriter& tx, std::string_view run_id,
                           const candidates::PlanLinkRecord& record);

Status record_evidence_frames_and_plan_links(
    WorkspaceStore& store, std::string_view run_id,
    const std::vector<evidence::EvidenceFrame>& evidence_frames,
    const std::vector<candidates::PlanLinkRecord>& plan_links);

// ---- Candidate registry ----

// Saves the registry entries (each the JSON form of an engine candidate
// record) in one transaction, and leaves the run's score vectors, Pareto
// comparisons and "train_reward_best" frontier as a rebuild from every stored
// score would. The rows of a frame that the store's connection already wrote
// from the same frame of the same entry are not written again; of a changed
// frame, only the rows whose values differ from what the connection last
// wrote to them are; and only the vectors of the groups whose scores were
// written are recomputed (see WorkspaceStore::registry_memo). The rows are
// those of a save that writes everything, bar their updated_at.
Status persist_candidate_registry(WorkspaceStore& store, std::string_view run_id,
                                  const std::vector<Json>& registry);

// The compacted form of a frame's metadata, which a completed run's registry
// holds in place of the frame's own (a pure function of the frame). Given to
// a save, the frames' rollout and seed-reward rows are written in that form
// at once, so that the completion, saving the frames with their metadata so
// compacted, finds them written: so are the sensor-frame rows, the frames
// as given kept beside them until then (full_sensor_frames), which a resumed
// run and the proposer read the frames back from. The rollout events are
// those of both forms (the compacted form's in place of the frame's where
// both have one at the same place).
using FrameMetadataCompaction = Json (*)(const sensors::SensorFrame& frame);

// A registry entry held as its record and its frames: `record` is the JSON
// form of the engine candidate record bar its frames (a "sensor_frames"
// member it has is not read) and `sensor_frames` the frames, in order.
struct CandidateRegistryEntry {
  Json record;
  const std::vector<sensors::SensorFrame>* sensor_frames = nullptr;
  // With `sensor_frames`, members of the record given as their compact texts
  // instead, each in place of a member of that name the record may hold
  // (distinct names, none of them "sensor_frames" or a member the save
  // reads): written into the entry's record text as they are, never built as
  // values.
  std::vector<std::pair<std::string, std::string>> member_texts;
  // With `sensor_frames`, the compaction their rows are written with; none
  // writes them as they are.
  FrameMetadataCompaction compaction = nullptr;
  // With `sensor_frames`: a frame once in that list never changes (the list
  // only grows), as a run's candidates hold their frames. A frame of it
  // whose rows the connection wrote from it as it is, within the durable
  // group open on the store, is then taken as stored by its id, not
  // serialised again to prove it unchanged: its text in the record is the
  // one the batch that wrote it made, or the one the candidate's last record
  // holds.
  bool frames_fixed = false;
};

// The same save, of the entries whose JSON forms are their records with
// "sensor_frames" set to the frames' JSON forms: it writes the rows that
// saving those forms would write, reading the frames as they are instead of
// building and reading back their JSON forms. An entry without frames
// (`sensor_frames` null) is saved as its record reads.
Status persist_candidate_registry_entries(WorkspaceStore& store, std::string_view run_id,
                                          const std::vector<CandidateRegistryEntry>& entries);

// The same save, by the run's completion, whose entries' frames are the
// compacted forms of those the run held: the full forms kept beside the
// sensor-frame rows written compacted (full_sensor_frames), which only a run
// going on reads back, are dropped in the same transaction, so that the run
// ends with the rows of its frames in their compacted form alone.
Status persist_completed_candidate_registry_entries(
    WorkspaceStore& store, std::string_view run_id,
    const std::vector<CandidateRegistryEntry>& entries);

// Of a run that ends without completing (failed, cancelled), whose frames
// keep their own metadata: the sensor-frame rows written compacted get the
// full forms kept beside them back, which are then dropped, in one
// transaction; the connection's registry memo of the run is forgotten.
Status restore_full_sensor_frames(WorkspaceStore& store, std::string_view run_id);

// Writes the rows of frames that the candidate's entry will carry at its next
// save (a stage's new frames, as the stage's batches are recorded), within
// the durable group open on the store, every row of the frames with them
// (their plan links and jobs too): the save then finds them written and
// writes none of them again. A group rolled back forgets them with the memo;
// outside a group nothing is written.
Status write_candidate_frames_ahead(WorkspaceStore& store, std::string_view run_id,
                                   const std::string& candidate_id,
                                   std::span<const sensors::SensorFrame> frames,
                                   FrameMetadataCompaction compaction = nullptr);

// Whether write_candidate_frames_ahead writes anything (by default it does):
// for tests and benchmarks, which compare runs with and without it.
void set_frames_written_ahead(bool written_ahead);

// The threads a registry save builds the texts and rows of an entry's frames
// on before it writes them (the writes stay on the calling thread), and the
// frames an entry has at least for it to use more than the calling one.
// `threads` 0 is the default: the machine's cores, at most eight. For tests,
// which compare saves built on several threads with saves built on one.
void set_registry_save_threads(std::size_t threads, std::size_t from_frames = 32);

// What the connection's registry saves remember of each run, taken out of its
// memo (the next save writes everything, as after the memo is reset), for
// the caller to free where it likes; the memo's prepared statements stay
// with the connection. Null when there is none.
std::shared_ptr<void> take_registry_run_memos(WorkspaceStore& store);

// What the connection's registry saves remember of one run, taken out of its
// memo (its next save of the run writes everything) for another connection
// to the same database to go on from (adopt_registry_run_memo): digests and
// the score projections, no statement of this connection. Null when there
// is none.
std::shared_ptr<RegistryRunMemo> take_registry_run_memo(WorkspaceStore& store,
                                                        std::string_view run_id);
// Gives `memo` (taken from another connection) to the store's saves of
// `run_id`, as if this connection had made the writes it remembers, and
// `data_version` (this connection's PRAGMA data_version) as the version it
// stands at: a commit of another connection after that read drops it at the
// next save, as any. The caller answers for what came before: that no other
// connection wrote the run's rows between the last save it remembers and
// that read.
void adopt_registry_run_memo(WorkspaceStore& store, std::string_view run_id,
                             std::shared_ptr<RegistryRunMemo> memo, std::int64_t data_version);

// The ordered (challenger, incumbent) pairs of distinct candidates among the
// eligible vectors, challenger-major in vector order.
std::vector<std::pair<std::size_t, std::size_t>> pareto_comparison_pairs(
    const std::vector<scores::ScoreVectorRecord>& eligible);

// A full-train vector on the train split with a selection score.
bool is_frontier_eligible(const scores::ScoreVectorRecord& vector);

// ---- Evaluation cache and materializations ----

Status record_materialization(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& record);
Status record_evaluation_cache(WorkspaceStore& store, std::string_view run_id,
                               const data_models::EvaluationCacheRecord& record);
// A rollout's materialization and evaluation cache row, in one transaction.
Status record_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                                 const data_models::MaterializationRecord& materialization,
                                 const data_models::EvaluationCacheRecord& cache);
// The same rows, kept on the store and written in the transaction of the next
// checkpoint it commits (record_checkpoint, record_checkpoint_compacting_
// previous), so that a rollout's rows and the checkpoint that counts it are
// durable together. Rows whose checkpoint fails stay kept for the next one;
// rows of a store closed before a checkpoint are lost, as in a crash before
// it, and the repeated step writes them again.
void defer_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& materialization,
                              const data_models::EvaluationCacheRecord& cache);
// The compact texts of a rollout's large values, each written once by the
// caller for the columns and the record texts both. The records deferred with
// them are not read for those members (they may hold null there). The texts
// are taken into the kept rows.
struct RolloutEvaluationTexts {
  std::string request;
  std::string candidate_payload;
  std::string task;
  std::string rollout_payload;
  // The entry's objective scores, when given; else written from the record.
  std::optional<std::string> objective_scores;
};
void defer_rollout_evaluation(WorkspaceStore& store, std::string_view run_id,
                              const data_models::MaterializationRecord& materialization,
                              const data_models::EvaluationCacheRecord& cache,
                              RolloutEvaluationTexts texts);
// Usage ledger rows kept in the same way for the next checkpoint, so that a
// run's spend is stored with the checkpoint that counts it: a kill never
// leaves one without the other.
void defer_usage_ledger_rows(WorkspaceStore& store, std::string_view run_id,
                             std::vector<usage::UsageLedgerRecord> rows);
// How many rollouts' rows are kept for the next checkpoint.
std::size_t deferred_rollout_evaluation_count(const WorkspaceStore& store);
// The checkpoint writers' part: writes the kept rows within the open
// transaction, then, once it is committed, drops them.
Status write_deferred_rollout_evaluations(WorkspaceStore& store);
void forget_deferred_rollout_evaluations(WorkspaceStore& store);

// ---- Checkpoints ----

// Several checkpoints made one durable step: while a group is open on the
// store, every write (checkpoints and the rollout rows they carry among
// them) goes into one transaction, which `commit` ends with a single synced
// commit. A kill before that leaves none of the group's writes; a group
// dropped uncommitted rolls them all back and forgets what the store
// remembered of them. The write lock is held from `begin` to the end.
class DurableGroup {
 public:
  static Result<DurableGroup> begin(WorkspaceStore& store);
  DurableGroup(DurableGroup&& other) noexcept;
  DurableGroup& operator=(DurableGroup&&) = delete;
  DurableGroup(const DurableGroup&) = delete;
  DurableGroup& operator=(const DurableGroup&) = delete;
  ~DurableGroup();

  Status commit();

 private:
  DurableGroup(WorkspaceStore& store, sqlite::Transaction transaction)
      : store_(&store), transaction_(std::move(transaction)) {}
  void forget();

  WorkspaceStore* store_;
  sqlite::Transaction transaction_;
};

// Writes made one commit: the writers' own transactions within `body` are
// savepoints of one transaction, committed (without a sync of its own, as
// each of theirs would be) once `body` succeeded, and rolled back whole when
// it or the commit failed. A kill before the commit leaves none of them. The
// write lock is held from the start, so nothing commits in between.
Status write_in_one_commit(WorkspaceStore& store, const std::function<Status()>& body);

// A cost that is not finite is refused before anything is written: it could
// be stored but never read back, so the run could not resume from it.
Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         checkpoints::CheckpointRecord record);
// The same, the record's snapshot stored as `snapshot_text`, its canonical
// text (the record's own snapshot value is not read).
Status record_checkpoint(WorkspaceStore& store, std::string_view run_id,
                         checkpoints::CheckpointRecord record, const std::string& snapshot_text);
// The newest checkpoint of a kind, whole: its row and its segments are read
// in one read transaction, so another connection storing a newer one (and
// dropping the segments only the older used) cannot come between them.
Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind);
// For tests: `pause` is called by latest_checkpoint between reading the
// checkpoint's row and its segments (null: none). Not for concurrent use
// with the reads it pauses.
void set_latest_checkpoint_pause_for_tests(std::function<void()> pause);
// The checkpoint of the run an open durable group holds back, not yet in its
// row (record_checkpoint_compacting_previous); null when there is none.
const checkpoints::CheckpointRecord* checkpoint_held_back(const WorkspaceStore& store,
                                                          std::string_view run_id);
// The same checkpoint as stored: its segmented arrays are left empty.
Result<std::optional<checkpoints::CheckpointRecord>> latest_checkpoint_as_stored(
    WorkspaceStore& store, std::string_view run_id, std::string_view checkpoint_kind);
// The id of that checkpoint, its texts left unread.
Result<std::optional<std::string>> latest_checkpoint_id(WorkspaceStore& store,
                                                        std::string_view run_id,
                                                        std::string_view checkpoint_kind);
// The memo of the newest checkpoint of the run and kind this connection
// stored, taken out of the store so that another connection on the same
// database can go on from it (see adopt_checkpoint_memo); null when the
// connection keeps none for that run and kind.
std::shared_ptr<CheckpointMemo> take_checkpoint_memo(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     std::string_view checkpoint_kind);
// Whether the memo still names the newest stored checkpoint of its run and
// kind (its id, sequence number and creation time, one indexed row read).
Result<bool> checkpoint_memo_is_newest(WorkspaceStore& store, const CheckpointMemo& memo);
// Hands a memo taken from another connection to this one. The version of the
// database it was taken at means nothing to this connection, so the next
// write confirms it against the stored row instead.
void adopt_checkpoint_memo(WorkspaceStore& store, std::shared_ptr<CheckpointMemo> memo);
// The evaluation stage of that checkpoint (empty when it has none), read
// from its own column: its snapshot is left unread.
Result<std::optional<std::string>> latest_checkpoint_stage(WorkspaceStore& store,
                                                           std::string_view run_id,
                                                           std::string_view checkpoint_kind);
// A cursor checkpoint of a long run carries arrays that grow with every
// rollout (candidates, the usage ledger, evaluated frames) but change only at
// their end. Such an array is stored as a list of segments, each a JSON array
// text of consecutive elements kept once per run under the digest of its text,
// and the snapshot holds an empty array in its place. Every checkpoint reader
// of this module puts the elements back, so a reader sees the snapshot whole.
struct CheckpointSegment {
  std::string segment_id;
  std::string text;
};

// The segment ids of one array and the pages its segment map names them by.
// A map that listed every id would grow with the run and be written whole at
// every checkpoint. Instead every `kPageIds` consecutive ids from the start
// make a page, itself a segment (its text the JSON list of those ids, kept
// once per run under its digest like any other), and every `kPageIds`
// consecutive pages of one height a page of the next height. The map names
// the fewest pages that cover the ids (fewer than `kPageIds` of each height)
// and the ids after them: its length grows with the logarithm of the
// array's, and an id pushed or popped at the end closes or opens at most the
// last page of each height. An array of fewer than `kPageIds` ids has no
// page and is mapped as the plain list of its ids, the form every map had
// before pages.
//
// A producer keeps one of these from one checkpoint to the next beside its
// segments, so that only the pages closed since are written.
class SegmentIdPages {
 public:
  // 8 keeps what the map names of an array below 8 ids a height (some 280
  // bytes) while a page costs one more segment row for every 7 ids or so;
  // smaller pages shrink the map little more and are closed and opened
  // again more often as the end of an array changes.
  static constexpr std::size_t kPageIds = 8;

  void push_back(std::string id);
  void pop_back();
  // Every id in element order.
  const std::vector<std::string>& ids() const { return ids_; }

  // The array's value in the segment map: the plain list of its ids while
  // it has no page, else {"ids": [the ids after the pages], "pages": [[the
  // pages of the greatest height], ..., [those of height 1]]}, in the text
  // json::write_compact gives it.
  void append_map_value(std::string& out) const;
  // Calls `use(id)` once for each page, every height.
  template <class Use>
  void for_each_page(Use&& use) const {
    for (const auto& level : levels_) {
      for (const auto& page : level) use(page.id);
    }
  }
  // The texts of the pages not yet stored, and their ids in `added`.
  void add_unstored(std::vector<CheckpointSegment>& texts, std::vector<std::string>& added) const;
  // The stored pages popped since the last `mark_stored`.
  const std::vector<std::string>& removed() const { return removed_; }
  // After the checkpoint that carried the pages is committed.
  void mark_stored();
  // Pops every id; the stored pages popped since the last `mark_stored` are
  // moved to `removed`.
  void clear_into(std::vector<std::string>& removed);

 private:
  struct Page {
    std::string id;
    std::string text;  // kept until stored
  };
  // The ids listed by a page at `level` (0: the segment ids themselves).
  const std::string& listed_id(std::size_t level, std::size_t index) const {
    return level == 0 ? ids_[index] : levels_[level - 1][index].id;
  }

  std::vector<std::string> ids_;
  // levels_[h]: the pages of height h + 1, in order.
  std::vector<std::vector<Page>> levels_;
  // How many pages of each height are stored (they are pushed and popped at
  // the end, so the stored ones come first).
  std::vector<std::size_t> stored_;
  std::vector<std::string> removed_;
};

struct CheckpointSegments {
  // A segmented array: its JSON pointer in the snapshot and its segment ids
  // with their pages (lent by the producer for the length of the write).
  struct Array {
    std::string pointer;
    const SegmentIdPages* ids = nullptr;
  };
  // What changed since the segments of the checkpoint `base_checkpoint_id`:
  // the uses of a segment (or a page) by an array added and dropped since (a
  // segment used twice counted twice). The writer takes it when that checkpoint is
  // the newest it wrote and still stored, and otherwise compares the arrays
  // with the stored segment map.
  struct Change {
    std::string base_checkpoint_id;
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  // Every segmented array, each at most once, in any order.
  std::vector<Array> arrays;
  // The texts of segments and pages that may not be stored yet (stored ones
  // are kept).
  std::vector<CheckpointSegment> texts;
  // What the elements add to the length of the stored snapshot text (with
  // its empty arrays) when they are put back.
  std::uint64_t snapshot_bytes = 0;
  std::optional<Change> change;
  // The compact text of the record's snapshot (with its empty arrays), when
  // the producer wrote it directly: the record's snapshot then need hold
  // only the members compaction reads ("schema", "schema_version",
  // "compacted"), and the text is what is stored.
  std::optional<std::string> snapshot_text;
  // Set, when given, as the write fails because the map names a segment or a
  // page that is neither among `texts` nor stored (the producer's idea of
  // what is stored outlived it): the producer sends every text again.
  bool* texts_missing = nullptr;
};

// The id of a segment text: the first 32 hex digits of its SHA-256.
std::string checkpoint_segment_id(std::string_view text);
// The id of a segment text shared by named checkpoints: the same digest of
// the text behind a prefix of its own, so that it never equals the id of a
// cursor segment of the same text. The cursor's writer drops the segments
// its maps no longer name after reading only the cursor's maps; with ids of
// their own the named checkpoints' segments are never among those.
std::string shared_checkpoint_segment_id(std::string_view text);
// Puts the segmented arrays of a checkpoint back into its snapshot; false
// for a checkpoint stored whole, which is left as read.
Result<bool> expand_checkpoint_segments(sqlite::Connection& connection, std::string_view run_id,
                                        checkpoints::CheckpointRecord& record);

// Stores the record, then shrinks the checkpoint of its kind that was newest
// before it (when strictly older and not yet compacted) to its summary. With
// segments, the record's snapshot holds empty arrays at their pointers; the
// segments that no stored checkpoint uses any more are dropped in the same
// transaction.
Status record_checkpoint_compacting_previous(WorkspaceStore& store, std::string_view run_id,
                                             checkpoints::CheckpointRecord record,
                                             const CheckpointSegments* segments = nullptr);
// As record_checkpoint with the snapshot's text, the arrays of `segments`
// stored as segments that the run's named checkpoints (every kind but the
// cursor's) share: the snapshot text holds them empty, and a segment an
// earlier one stored is not stored again,
// so a run's named checkpoints cost what changed between them rather than
// their whole snapshots. Those segments stay while the run's checkpoints
// do; only the compaction of the run's storage drops one no map names.
// `segments.texts` may leave out texts already stored; a map that names one
// neither given nor stored fails the write (setting `texts_missing`).
Status record_checkpoint_sharing_segments(WorkspaceStore& store, std::string_view run_id,
                                          checkpoints::CheckpointRecord record,
                                          const std::string& snapshot_text,
                                          const CheckpointSegments& segments);
// What giving the named checkpoints' storage back did (or would do, on a
// dry run): the named checkpoints stored whole (as earlier builds stored
// them) re-stored with their candidates as shared segments, reading back as
// they did, and the segments that no stored map names dropped.
struct NamedCheckpointSharing {
  std::uint64_t rewritten = 0;
  // The snapshot texts of the rewritten ones as they were stored, and what
  // stands for them after (their texts with the candidates left out and the
  // segments they added, each counted once).
  std::uint64_t original_snapshot_bytes = 0;
  std::uint64_t shared_snapshot_bytes = 0;
  std::uint64_t dropped_segments = 0;
  std::uint64_t dropped_segment_bytes = 0;

  std::uint64_t reclaimed_bytes() const;
};
// For a run that has ended: nothing here checks that it has. Each checkpoint
// is re-stored in a transaction of its own, so one cut short leaves the rest
// as they were, and a later pass finishes them.
Result<NamedCheckpointSharing> share_named_checkpoints(WorkspaceStore& store,
                                                       std::string_view run_id, bool dry_run);
// What the checkpoint writes of this store noted since the last call, each
// once: a superseded checkpoint whose segment map could not be read (its
// segments were kept).
std::vector<std::string> take_checkpoint_notices(WorkspaceStore& store);

// ---- Run lifecycle and snapshots ----

// What a run's start and its admission read of the run configuration.
struct RunConfigFacts {
  std::string run_id;
  std::filesystem::path output_dir;
  cache::CacheMode cache_mode = cache::CacheMode::Off;
  std::optional<std::string> cache_namespace;
  // The whole configuration's JSON form, as the run request stores it.
  Json config;

  // The cache namespace stays absent when the configuration sets none, so
  // the writers fall back to the run's own "gepa:{run_id}".
  static RunConfigFacts from_config(const config::QuarnOptimizerConfig& config);
};

// One accepted run-state transition, by the names its states and trigger
// carry everywhere.
struct StateTransitionFacts {
  std::string run_id;
  std::string from_state;
  std::string to_state;
  std::string trigger;
  std::string message;
  std::string at;
  Json details = Json::object();
};

// The facts of an accepted transition of the run state machine.
StateTransitionFacts transition_facts(const state_machine::OptimizerTransition& transition);

// Derives the rendered optimizer state of a recorded transition from the
// workspace tables as they stand.
using RenderedStateRenderer =
    std::function<Result<runtime_records::RenderedRadizararItateRecord>(
        WorkspaceStore&, std::uint64_t sequence_number, const StateTransitionFacts&)>;

Status record_optimization_run_started(WorkspaceStore& store, std::string_view run_id,
                                       std::string_view state, const Json& config,
                                       std::string_view cache_mode,
                                       std::string_view cache_namespace,
                                       std::string_view output_dir, std::string_view run_dir,
                                       std::string_view manifest_path);
Status record_run_started(WorkspaceStore& store, const artifacts::ArtifactPaths& paths,
                          const RunConfigFacts& config, cache::CacheMode cache_mode,
                          std::string_view cache_namespace);

// What the workspace holds of a run that has ended: when it ended (SQLite's
// "YYYY-MM-DD HH:MM:SS", UTC) and the dotted names of the keys in which
// `current_config` differs from the configuration the run ended with (both
// as stored, credentials redacted). Absent for a run that has not ended.
struct EndedRunFacts {
  std::string completed_at;
  std::vector<std::string> changed_keys;
};
Result<std::optional<EndedRunFacts>> ended_run_facts(WorkspaceStore& store,
                                                     std::string_view run_id,
                                                     const Json& current_config);
// What the workspace holds of a run started but not ended: its run state
// and the dotted names of the keys in which `current_config` differs from the
// configuration it was last executed with (as `ended_run_facts` names them).
// Absent for a run never started or ended.
struct UnfinishedRunFacts {
  std::string state;
  std::vector<std::string> changed_keys;
};
Result<std::optional<UnfinishedRunFacts>> unfinished_run_facts(WorkspaceStore& store,
                                                               std::string_view run_id,
                                                               const Json& current_config);
// Returns the resolved configuration digest.
Result<std::string> record_admitted_run_config(WorkspaceStore& store,
                                               const RunConfigFacts& config,
                                               std::string_view algorithm_id,
                                               const runtime_records::Metadata& metadata);

// The first terminal write wins: a run whose `completed_at` is set is left alone.
Status record_run_finished(WorkspaceStore& store, std::string_view run_id,
                           std::string_view best_candidate_id, std::optional<double> cost_usd,
                           const Json& usage);
Status record_run_failed(WorkspaceStore& store, std::string_view run_id,
                         const std::optional<std::string>& best_candidate_id,
                         std::optional<double> cost_usd, const Json& usage);
Status record_run_cancelled_result(WorkspaceStore& store, std::string_view run_id,
                                   const std::optional<std::string>& best_candidate_id,
                                   std::optional<double> cost_usd, const Json& usage);

Status record_manifest(WorkspaceStore& store, std::string_view run_id,
                       const std::filesystem::path& manifest_path,
                       std::string_view best_candidate_id, std::optional<double> cost_usd,
                       const Json& usage, const Json& manifest);
// The same row with the manifest's canonical text at hand.
Status record_manifest_text(WorkspaceStore& store, std::string_view run_id,
                            const std::filesystem::path& manifest_path,
                            std::string_view best_candidate_id, std::optional<double> cost_usd,
                            const Json& usage, std::string manifest_text);
Status record_artifact_refs(WorkspaceStore& store, std::string_view run_id,
                            const std::vector<artifacts::ArtifactRef>& refs);
Status record_event_stream(WorkspaceStore& store, std::string_view run_id,
                           const std::vector<events::EventStreamRecord>& records);
// The same for `records` from index `first` on, the ones before it being
// stored already (a kept event never changes once emitted).
Status record_event_stream_from(WorkspaceStore& store, std::string_view run_id,
                                const std::vector<events::EventStreamRecord>& records,
                                std::size_t first);
// The same, with `before_commit` run once the rows are written and before
// they are committed (or, with none to write, in their place): its failure
// is returned and the rows rolled back, as if they had not been written.
Status record_event_stream_from(WorkspaceStore& store, std::string_view run_id,
                                const std::vector<events::EventStreamRecord>& records,
                                std::size_t first, const std::function<Status()>& before_commit);

Status record_state_transition(WorkspaceStore& store, std::uint64_t sequence_number,
                               const StateTransitionFacts& transition,
                               const RenderedStateRenderer& render);
// Sequence numbers 1, 2, 3, ... in list order; stops at the first failure.
Status persist_state_history(WorkspaceStore& store,
                             const std::vector<StateTransitionFacts>& transitions,
                             const RenderedStateRenderer& render);
// Inserted once: a stored rendered state is never changed.
Status record_rendered_optimizer_state(
    WorkspaceStore& store, const runtime_records::RenderedRadizararItateRecord& record);

// The stored copy of the resolved configuration has its credentials redacted
// (key kept, value "<redacted>"); the redaction is the one the hashes already
// apply, so `config_hash` still matches.
Status record_resolved_run_config(WorkspaceStore& store,
                                  const runtime_records::ResolvedRunConfigRecord& record);
Status record_container_contract_snapshot(
    WorkspaceStore& store, const runtime_records::ContainerContractSnapshotRecord& record);
Status record_prompt_program_snapshot(
    WorkspaceStore& store, const runtime_records::PromptProgramSnapshotRecord& record);
Status record_taskset_snapshot(WorkspaceStore& store,
                               const runtime_records::TasksetSnapshotRecord& record);

// Every credential-like member's value (at any depth) replaced by "<redacted>".
Json redact_credentials(const Json& value);

}  // namespace quarn_optimizer_platform::workspace
