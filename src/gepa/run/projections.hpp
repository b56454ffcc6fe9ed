#pragma once

// What the engine derives from a run without changing it: per-seed reward
// tables of a candidate, the checkpoint snapshot, the artifact form of sensor
// frames and candidates, the run's limit snapshot with phase forecasts and the
// throttled limit-estimate events, and the runtime usage summary. Everything
// here but the limit projection and the estimate event is pure.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/run.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/config.hpp"
#include "platform/events.hpp"
#include "platform/limit_engine.hpp"
#include "platform/sensors.hpp"
#include "platform/state_machine.hpp"
#include "platform/workspace.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_history.hpp"

namespace quarn_gepa {

// ---- Candidate seed rewards ----

// Group name -> rows of the candidate's seeds in that group, groups in
// ascending byte order, rows ordered by `seed_reward_row_cmp`.
Json candidate_seed_rewards(const engine::CandidateRecord& candidate);
// One five-key row per score, in sequence order, each carrying `stage`.
std::vector<Json> seed_reward_rows_from_scores(const std::vector<engine::RolloutScore>& scores,
                                               std::string_view stage);
// Task id, then example id, then evaluation stage, as bytes; a missing or
// non-text value counts as the empty text.
std::strong_ordering seed_reward_row_cmp(const Json& left, const Json& right);
// The length of every group's list; a value that is not an object gives {}.
Json seed_counts_from_rewards(const Json& seed_rewards);
// Sets "seed_counts" and "seed_rewards" of an object value; any other value
// is left as it is.
void enrich_candidate_value_with_seed_summaries(Json& value,
                                                const engine::CandidateRecord& candidate);

// One frame's row among its candidate's seed rewards, with what places it:
// its group, the keys the rows of a group are ordered by, and its canonical
// text. A frame's row never changes, so a candidate's rows can be kept while
// its frame list only grows.
struct SeedRewardRow {
  std::string group;
  std::string task_id;
  std::string example_id;
  std::string evaluation_stage;
  std::string text;
};
SeedRewardRow seed_reward_row(const quarn_optimizer_platform::sensors::SensorFrame& frame);
// Appends the rows of `frames` to `rows`, in frame order: as many calls of
// `seed_reward_row` would, the rows of many frames built on helper threads.
void append_seed_reward_rows(std::vector<SeedRewardRow>& rows,
                             std::span<const quarn_optimizer_platform::sensors::SensorFrame> frames);
// The canonical texts of `seed_counts_from_rewards(candidate_seed_rewards(candidate))`
// and of `candidate_seed_rewards(candidate)`, put together from `rows`, the
// rows of the candidate's frames in frame order.
struct SeedSummaryTexts {
  std::string counts;
  std::string rewards;
};
SeedSummaryTexts seed_summary_texts(const engine::CandidateRecord& candidate,
                                    const std::vector<SeedRewardRow>& rows);
// The canonical text of `checkpoint_candidate_record(candidate)`, its seed
// summaries put together from `rows`, the rows of the candidate's frames in
// frame order, without building the record.
std::string checkpoint_candidate_text(const engine::CandidateRecord& candidate,
                                      const std::vector<SeedRewardRow>& rows);
// The same text, its seed summaries `seed_summary_texts(candidate, rows)` given.
std::string checkpoint_candidate_text(const engine::CandidateRecord& candidate,
                                      const SeedSummaryTexts& summaries);

// ---- Checkpoint snapshot ----

// The input of one snapshot: the frontier is owned, everything else borrowed
// from the caller for the duration of the call.
struct CheckpointSnapshotState {
  std::optional<std::size_t> best_idx;
  std::vector<engine::FrontierMember> frontier;
  const QuarnOptimizerConfig& config;
  const std::vector<engine::CandidateRecord>& candidates;
  const quarn_optimizer_platform::state_machine::RadizararItateMachine& state_machine;
  const engine::UsageTotals& usage;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
};

Json checkpoint_snapshot_value(CheckpointSnapshotState state);
// The rows of the frames of candidate `index` of the snapshot's candidates,
// in frame order, as `seed_reward_row` gives them.
using SeedRewardRowsOf = std::function<const std::vector<SeedRewardRow>&(std::size_t index)>;
// The seed summaries of candidate `index`, as `seed_summary_texts` gives them
// from its rows.
using SeedSummariesOf = std::function<const SeedSummaryTexts&(std::size_t index)>;
// The canonical text of `checkpoint_snapshot_value(state)`, written without
// building the candidates' summaries as values.
std::string checkpoint_snapshot_text(CheckpointSnapshotState state,
                                     const SeedRewardRowsOf& rows_of);
std::string checkpoint_snapshot_text(CheckpointSnapshotState state,
                                     const SeedSummariesOf& summaries_of);
// The same text in two parts: the snapshot with an empty "candidates"
// array, and the compact text of each candidate's summary, in order (the
// elements that fill that array).
struct CheckpointSnapshotParts {
  std::string snapshot_text;
  std::vector<std::string> candidate_texts;
};
CheckpointSnapshotParts checkpoint_snapshot_parts(CheckpointSnapshotState state,
                                                  const SeedSummariesOf& summaries_of);
std::vector<Json> frontier_checkpoint_summaries(const std::vector<engine::FrontierMember>& frontier);
std::vector<Json> candidate_checkpoint_summaries(
    const std::vector<engine::CandidateRecord>& candidates);
// `checkpoint_candidate_records` is declared with the run state (run.hpp).

// ---- Artifact sensor frame and candidate record ----

inline constexpr std::string_view kSensorFrameArtifactSummarySchema =
    "quarn_gepa.sensor_frame_artifact_summary.v1";
inline constexpr std::string_view kRolloutTraceSummaryRefSchema =
    "quarn_gepa.rollout_trace_summary_ref.v1";

Json artifact_sensor_frame_metadata(const quarn_optimizer_platform::sensors::SensorFrame& frame);
// Sets in `out` the members of that summary drawn from the frame's metadata
// and artifact refs ("summary", "reward_details", "rollout_trace",
// "rollout_trace_artifact_refs"), each as the summary holds it.
void put_artifact_metadata_projections(Json& out,
                                       const quarn_optimizer_platform::sensors::SensorFrame& frame);
quarn_optimizer_platform::sensors::SensorFrame artifact_sensor_frame(
    const quarn_optimizer_platform::sensors::SensorFrame& frame);
engine::CandidateRecord artifact_candidate_record(const engine::CandidateRecord& candidate);
// artifact_candidate_record(candidate).to_json(), written from the candidate
// without copying it.
Json artifact_candidate_value(const engine::CandidateRecord& candidate);

// ---- Limit snapshot projection ----

std::string gepa_limit_id(std::string_view run_id,
                          const quarn_optimizer_platform::limit_engine::LimitKind& kind);
quarn_optimizer_platform::limit_engine::LimitDefinition gepa_search_limit_definition(
    std::string_view run_id, const quarn_optimizer_platform::limit_engine::LimitKind& kind,
    bool hard, Json configuration, double maximum);
// Appends the "generations" and "candidates" definitions, then their
// observations from the checkpoints and the cursor.
void append_gepa_search_limits(
    quarn_optimizer_platform::limit_engine::LimitEngineInput& input, const GepaRunContext& context,
    std::string_view now,
    const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>& checkpoints,
    const std::optional<GepaCursor>& cursor);
void append_gepa_search_limits(
    quarn_optimizer_platform::limit_engine::LimitEngineInput& input, const std::string& run_id,
    const quarn_optimizer_platform::config::GepaConfig& gepa, std::string_view now,
    const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>& checkpoints,
    const std::optional<GepaCursor>& cursor);

// Reads the run's limits, ledger, budget records, checkpoints and cursor from
// the store and projects its limit snapshot, the cursor read through
// `load_cursor`. Read-only.
using GepaCursorLoader = std::function<Result<std::optional<GepaCursor>>(
    quarn_optimizer_platform::workspace::WorkspaceStore&, std::string_view run_id)>;
Result<quarn_optimizer_platform::limit_engine::LimitSnapshot> project_gepa_limit_snapshot_with(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace, const GepaRunContext& context,
    const GepaCursorLoader& load_cursor);

// The same projection for a run known only by its stored configuration (the
// service's read models, which hold no run context): the configuration's run
// id and search settings, the cursor read through `load_cursor`.
Result<quarn_optimizer_platform::limit_engine::LimitSnapshot> project_gepa_limit_snapshot_for_config(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
    const quarn_optimizer_platform::config::QuarnOptimizerConfig& run_config,
    const quarn_optimizer_platform::system::Clock& clock, const GepaCursorLoader& load_cursor);

// The same projection carried forward from one call to the next: it keeps
// the checkpoint summaries, the budget commits and admissions it has read and
// the snapshot's derived state, and reads only what was stored since. The
// snapshot it gives is the one `project_gepa_limit_snapshot_with` gives at
// the same moment; a run with a wall-time limit is projected whole each time.
// A checkpoint stored over the last sequence read, a commit or admission
// stored over one of the latest time read, or anything stored that sorts
// before what was taken in makes it start over; rows stored over older ones
// with the clock turned back are not looked for.
class GepaLimitProjection {
 public:
  // The snapshot stays valid until the next call.
  Result<const quarn_optimizer_platform::limit_engine::LimitSnapshot*> project(
      quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
      const GepaRunContext& context, const GepaCursorLoader& load_cursor);
  // The same for a run known only by its stored configuration (the
  // service's read models).
  Result<const quarn_optimizer_platform::limit_engine::LimitSnapshot*> project(
      quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
      const quarn_optimizer_platform::config::QuarnOptimizerConfig& run_config,
      const quarn_optimizer_platform::system::Clock& clock, const GepaCursorLoader& load_cursor);

  // Keeps only the latest `count` progress events of what was taken in for
  // good (the snapshot's `events` then begin with the latest of them, and
  // `events_dropped` says how many came before): a reader that shows only
  // the latest events holds memory that does not grow with the run. A
  // wall-time run's whole projection is bounded the same way.
  void keep_latest_events(std::size_t count) { kept_events_ = count; }
  std::uint64_t events_dropped() const;

  // The fields of the newest "optimizer.limit.estimate_updated" event of
  // `kept` (the event writer's kept events), looking only at the events added
  // since the last call; null without one.
  const Json* newest_estimate_fields(
      const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& kept);

 private:
  struct Pending {
    quarn_optimizer_platform::limit_engine::LimitObservation observation;
    std::string event_id;
  };
  struct Rows {
    std::vector<quarn_optimizer_platform::workspace::RowRecord<
        quarn_optimizer_platform::limits::BudgetCommitRecord>>
        commits;
    std::vector<quarn_optimizer_platform::workspace::RowRecord<
        quarn_optimizer_platform::limits::RuntimeEffectAdmissionRecord>>
        admissions;
    std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord> checkpoints;
  };

  struct Subject {
    const std::string& run_id;
    const quarn_optimizer_platform::config::GepaConfig& gepa;
    const quarn_optimizer_platform::system::Clock& clock;
    // The whole projection, for a run with a wall-time limit.
    std::function<Result<quarn_optimizer_platform::limit_engine::LimitSnapshot>()> whole;
    // The phase forecasts over the checkpoints taken in.
    std::function<void(quarn_optimizer_platform::limit_engine::LimitSnapshot&,
                       const std::optional<GepaCursor>&,
                       const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>&,
                       std::string_view now)>
        forecast;
  };
  Result<const quarn_optimizer_platform::limit_engine::LimitSnapshot*> project_subject(
      quarn_optimizer_platform::workspace::WorkspaceStore& workspace, const Subject& subject,
      const GepaCursorLoader& load_cursor);

  void reset();
  // With `only_after_rows`, the commits and admissions after the last rows
  // read and nothing before them.
  Result<Rows> read_new_rows(quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
                             std::string_view run_id, bool only_after_rows) const;
  // False when something read sorts before what is already taken in.
  bool take_in(Rows rows, const Subject& subject, std::string_view now,
               std::vector<quarn_optimizer_platform::limit_engine::LimitObservation> moving);

  std::optional<quarn_optimizer_platform::limit_engine::LimitSnapshotBuilder> builder_;
  std::string definitions_text_;
  // The run limits last read (kept through a reset: they follow from their text).
  quarn_optimizer_platform::workspace::RunLimitsMemo run_limits_;
  // Observations read but not yet taken into the builder for good: they sort
  // after an observation of the moment (the ledger, the cursor, a live
  // reservation), which is added again at each call.
  std::vector<Pending> pending_;
  std::optional<quarn_optimizer_platform::limit_engine::LimitObservation> last_read_;
  std::optional<quarn_optimizer_platform::limit_engine::LimitObservation> last_taken_;
  std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord> checkpoints_;
  // Where the reading of a table whose rows may be stored over stopped: its
  // last row, the latest time read and the rows of that time as stored.
  struct Frontier {
    std::int64_t last_row = 0;
    std::string latest;
    std::map<std::int64_t, std::string> at_latest;
  };
  Frontier commits_read_;
  Frontier admissions_read_;
  // The connection the frontiers were read through, as it stood then: while
  // it stands the same (no other connection committed, this one appended
  // rows to the two tables and changed none), the rows up to the frontiers
  // read again as they were, and only those after them are read.
  struct RowsWatch {
    std::uint64_t connection = 0;
    std::int64_t data_version = 0;
    std::uint64_t commit_rewrites = 0;
    std::uint64_t admission_rewrites = 0;
    bool operator==(const RowsWatch&) const = default;
  };
  std::optional<RowsWatch> rows_watch_;
  std::optional<quarn_optimizer_platform::limits::BudgetCommitRecord> last_commit_;
  quarn_optimizer_platform::limit_engine::CommitTotals commit_totals_;
  std::optional<quarn_optimizer_platform::limit_engine::LimitSnapshot> whole_;

  std::optional<std::size_t> kept_events_;
  std::uint64_t whole_dropped_ = 0;
  std::size_t scanned_events_ = 0;
  std::optional<std::size_t> newest_estimate_;
};

// ---- Phase limit forecasts ----

// Replaces the forecast of the generations limit by one drawn from the run's
// generation durations, then recomputes the nearest limit.
void apply_gepa_phase_forecasts(
    quarn_optimizer_platform::limit_engine::LimitSnapshot& snapshot, const GepaRunContext& context,
    const std::optional<GepaCursor>& cursor,
    const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>& checkpoints,
    std::string_view now);
void apply_gepa_phase_forecasts(
    quarn_optimizer_platform::limit_engine::LimitSnapshot& snapshot, const std::string& run_id,
    std::uint64_t max_generations, const std::optional<GepaCursor>& cursor,
    const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>& checkpoints,
    std::string_view now);
quarn_optimizer_platform::limit_engine::LimitForecast gepa_phase_limit_forecast(
    std::string_view run_id, std::string_view limit_id, std::string_view model, double seconds,
    quarn_optimizer_platform::limit_engine::ForecastConfidence confidence,
    std::uint64_t sample_count, std::string_view now);
// Generation starts: generation -> the earliest start time (Unix seconds).
std::vector<double> completed_generation_durations(
    const std::vector<quarn_optimizer_platform::workspace::CheckpointSummaryRecord>& checkpoints,
    const std::map<std::int64_t, double>& generation_starts);

// ---- Limit status summary and estimate updates ----

inline constexpr std::string_view kLimitEstimateUpdatedEvent = "optimizer.limit.estimate_updated";

Json limit_status_summary(const quarn_optimizer_platform::limit_engine::LimitStatus& status);

// Stores the kept events of the context's event writer in the workspace's
// event stream: only those not stored by an earlier call of this context.
Status store_new_kept_events(GepaRunContext& context);
// Whether a write of the kept events may shed what it stored of them (see
// EventWriter::shed_committed): not while another thread reads the kept
// records, as the finish's feed normalization does beside its write.
enum class KeptEventsShed { Shed, LeftAsTheyAre };
// The same, with `before_commit` run before the rows are committed: its
// failure is returned and leaves them unwritten (see record_event_stream_from).
Status store_new_kept_events(GepaRunContext& context, const std::function<Status()>& before_commit,
                             KeptEventsShed shed = KeptEventsShed::Shed);

// Called after every cursor checkpoint: at most one projection per 60 seconds
// or per 10 checkpoints, and an event only when the nearest-limit estimate
// changed materially. The projection is supplied by the caller.
using GepaLimitSnapshotProjector =
    std::function<Result<quarn_optimizer_platform::limit_engine::LimitSnapshot>(GepaRunContext&)>;
Status emit_limit_estimate_update_if_major_with(GepaRunContext& context,
                                                std::uint64_t checkpoint_sequence,
                                                const GepaLimitSnapshotProjector& project);
// The same with the context's own carried projection (`GepaLimitProjection`)
// reading the cursor through `load_cursor`.
Status emit_limit_estimate_update_if_major_carried(GepaRunContext& context,
                                                   std::uint64_t checkpoint_sequence,
                                                   const GepaCursorLoader& load_cursor);

// ---- Runtime usage summary ----

struct RuntimeUsageBucket {
  std::optional<std::string> model;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t calls = 0;
  std::uint64_t jobs = 0;
  std::optional<double> cost_usd;
  double wall_seconds = 0.0;

  // Adds one "runtime.job.completed" event's fields by the job rule.
  void add_record(const Json& fields);
  // Adds one `candidate_usage` entry (a bucket in JSON form).
  void add_candidate_entry(const Json& entry);
  Json to_json() const;

  friend bool operator==(const RuntimeUsageBucket&, const RuntimeUsageBucket&) = default;
};

struct RuntimeUsageSummary {
  RuntimeUsageBucket policy;
  RuntimeUsageBucket proposer;
  std::map<std::string, RuntimeUsageBucket> candidates;

  Json to_json() const;
};

RuntimeUsageSummary runtime_usage_summary_from_events(
    const std::vector<quarn_optimizer_platform::events::EventStreamRecord>& events);
// The members of a "runtime.job.completed" event's fields that the summary
// reads: a stored job event keeps these alone.
inline constexpr std::array<std::string_view, 8> kRuntimeUsageFieldsRead = {
    "runtime_kind", "model",        "usage",         "total_tokens",
    "cost_usd",     "wall_seconds", "rollout_count", "candidate_usage"};

}  // namespace quarn_gepa
