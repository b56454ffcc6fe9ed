/*
 * Reads a run's stored rows from an open workspace store and returns them as decoded records. Most
 * listings hand a query to a shared row decoder that parses the JSON text of each row; a few step
 * the statement themselves, because they build the record from plain columns or need no more than
 * whether a row exists. The queries end their ordering in an id or path, which makes repeated
 * reads list rows alike. A failed read or decode is returned to the caller as an error, while a
 * run without rows gives an empty result.
 */
#include "platform/workspace/read_views.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/base/json_reader.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_rows.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/seed_rewards.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// Keeps the rows as plain JSON rather than a typed record. The run id is the one bound value, so
// the query must refer to it as ?1 and take no other parameter.
Result<std::vector<Json>> json_values(sqlite::Connection& connection, std::string_view run_id,
                                      std::string_view sql) {
  return decoded_rows(connection, sql, {run_id},
                      [](std::string_view text) { return json_reader::parse_json(text); });
}

}  // namespace

// Artifact references have no JSON column to decode here; each one is put together from its own
// columns, whose positions follow the select list.
Result<std::vector<artifacts::ArtifactRef>> WorkspaceView::artifact_refs(
    std::string_view run_id) const {
  QUARN_TRY(auto statement,
            prepare_bound(store_->connection(),
                          "SELECT path, kind, sha256, bytes, retention FROM artifact_refs WHERE "
                          "run_id = ?1 ORDER BY kind, path",
                          {run_id}));
  std::vector<artifacts::ArtifactRef> refs;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    artifacts::ArtifactRef ref;
    QUARN_TRY(const std::int64_t bytes, statement.column_int64(3));
    // SQLite integers are signed, so the stored size goes through clamp_count before it becomes
    // the record's count.
    ref.bytes = clamp_count(bytes);
    QUARN_TRY(ref.path, statement.column_text(0));
    QUARN_TRY(ref.kind, statement.column_text(1));
    QUARN_TRY(ref.sha256, statement.column_text(2));
    QUARN_TRY(ref.retention, statement.column_text(4));
    refs.push_back(std::move(ref));
  }
  return refs;
}

Result<std::vector<sensors::SensorFrame>> WorkspaceView::sensor_frames(
    std::string_view run_id) const {
  return json_records<sensors::SensorFrame>(
      store_->connection(), run_id,
      "SELECT frame_json FROM sensor_frames WHERE run_id = ?1 ORDER BY evaluation_stage, "
      "candidate_id, example_id, sensor_frame_id");
}

Result<std::vector<sensors::SensorFrame>> WorkspaceView::sensor_frames_as_recorded(
    std::string_view run_id) const {
  // The left join keeps a frame that has no row in full_sensor_frames: its joined side is NULL and
  // COALESCE falls back to the frame's own JSON. An inner join would drop such frames from the
  // listing.
  return json_records<sensors::SensorFrame>(
      store_->connection(), run_id,
      "SELECT COALESCE(full.frame_json, frame.frame_json) FROM sensor_frames AS frame "
      "LEFT JOIN full_sensor_frames AS full ON full.run_id = frame.run_id AND "
      "full.sensor_frame_id = frame.sensor_frame_id WHERE frame.run_id = ?1 ORDER BY frame.rowid");
}

Result<std::vector<rollouts::RolloutRecord>> WorkspaceView::rollout_records(
    std::string_view run_id) const {
  return json_records<rollouts::RolloutRecord>(
      store_->connection(), run_id,
      "SELECT rollout_json FROM rollouts WHERE run_id = ?1 ORDER BY evaluation_stage, "
      "candidate_id, example_id, rollout_record_id");
}

// The order follows the last update, not the creation: a candidate whose updated_at moves forward
// moves towards the end of the list.
Result<std::vector<Json>> WorkspaceView::candidate_records(std::string_view run_id) const {
  return json_values(store_->connection(), run_id,
                     "SELECT record_json FROM candidates WHERE run_id = ?1 ORDER BY updated_at, "
                     "candidate_id");
}

Result<std::optional<Json>> WorkspaceView::candidate_record(std::string_view run_id,
                                                            std::string_view candidate_id) const {
  QUARN_TRY(auto records,
            decoded_rows(store_->connection(),
                         "SELECT record_json FROM candidates WHERE run_id = ?1 AND "
                         "candidate_id = ?2",
                         {run_id, candidate_id},
                         [](std::string_view text) { return json_reader::parse_json(text); }));
  // No match is a successful read with an empty optional, which keeps it apart from a failed query
  // or an unreadable record.
  if (records.empty()) return std::optional<Json>();
  return std::optional<Json>(std::move(records.front()));
}

// The four columns after the JSON are there for the ordering: a compound SELECT sorts by its
// result columns, which ORDER BY 2, 3, 4, 5 names by position. Adding or moving a selected column
// means renumbering them. UNION, unlike UNION ALL, drops the duplicate when both lookups find the
// same row.
Result<std::vector<rollouts::RolloutRecord>> WorkspaceView::rollout_records_with_id(
    std::string_view run_id, std::string_view id) const {
  // Two lookups rather than one test with OR, which no index serves: the
  // planner would walk all of the run's rollouts. A row found by both ids
  // is one row of the union; two rows never are (the record id differs).
  return decoded_rows(
      store_->connection(),
      "SELECT rollout_json, evaluation_stage, candidate_id, example_id, rollout_record_id "
      "FROM rollouts WHERE run_id = ?1 AND rollout_record_id = ?2 UNION "
      "SELECT rollout_json, evaluation_stage, candidate_id, example_id, rollout_record_id "
      "FROM rollouts WHERE run_id = ?1 AND rollout_id = ?2 ORDER BY 2, 3, 4, 5",
      {run_id, id},
      [](std::string_view text) { return rollouts::RolloutRecord::from_json_text(text); });
}

// The candidate id is missing from the ordering because the filter holds it to one value; what
// remains sorts these rows as the whole run's listing does.
Result<std::vector<rollouts::RolloutRecord>> WorkspaceView::candidate_rollout_records(
    std::string_view run_id, std::string_view candidate_id) const {
  return decoded_rows(
      store_->connection(),
      "SELECT rollout_json FROM rollouts WHERE run_id = ?1 AND candidate_id = ?2 ORDER BY "
      "evaluation_stage, example_id, rollout_record_id",
      {run_id, candidate_id},
      [](std::string_view text) { return rollouts::RolloutRecord::from_json_text(text); });
}

Result<std::vector<limits::RunLimitsRecord>> WorkspaceView::run_limit_records(
    std::string_view run_id) const {
  return json_records<limits::RunLimitsRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM run_limits WHERE run_id = ?1 ORDER BY updated_at, run_limits_id");
}

Result<bool> WorkspaceView::has_run_limit_records(std::string_view run_id) const {
  QUARN_TRY(auto statement,
            prepare_bound(store_->connection(),
                          "SELECT 1 FROM run_limits WHERE run_id = ?1 LIMIT 1", {run_id}));
  // The step reports whether there was a row, which is the answer itself; LIMIT 1 ends the search
  // at the first match.
  return statement.step();
}

Result<std::vector<limits::BudgetCommitRecord>> WorkspaceView::budget_commit_records(
    std::string_view run_id) const {
  return json_records<limits::BudgetCommitRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM budget_commits WHERE run_id = ?1 ORDER BY committed_at, "
      "budget_commit_id");
}

Result<std::vector<runtime_records::RuntimeEffectRecord>> WorkspaceView::runtime_effect_records(
    std::string_view run_id) const {
  return json_records<runtime_records::RuntimeEffectRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM runtime_effects WHERE run_id = ?1 ORDER BY planned_at, lane, "
      "runtime_effect_id");
}

Result<std::vector<runtime_records::RunPhaseTimingRecord>>
WorkspaceView::run_phase_timing_records(std::string_view run_id) const {
  return json_records<runtime_records::RunPhaseTimingRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM run_phase_timings WHERE run_id = ?1 ORDER BY started_at, lane, "
      "timing_id");
}

Result<std::vector<runtime_records::RunPhaseTimingRecord>>
WorkspaceView::lane_timing_summary_records(std::string_view run_id) const {
  // The ordering has to stay the same as in `run_phase_timing_records`, so that a summary reading
  // the records in sequence comes to the same result from either listing.
  QUARN_TRY(auto statement,
            prepare_bound(store_->connection(),
                          "SELECT lane, finished_at, wall_seconds, item_count FROM "
                          "run_phase_timings WHERE run_id = ?1 AND lane IN ('proposer', "
                          "'rollout') ORDER BY started_at, lane, timing_id",
                          {run_id}));
  std::vector<runtime_records::RunPhaseTimingRecord> records;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    runtime_records::RunPhaseTimingRecord record;
    QUARN_TRY(record.lane, statement.column_text(0));
    QUARN_TRY(record.finished_at, statement.column_optional_text(1));
    // A NULL leaves the field as the record's own default has it, and so does a NULL item count
    // below.
    if (!statement.column_is_null(2)) {
      QUARN_TRY(record.wall_seconds, statement.column_double(2));
    }
    if (!statement.column_is_null(3)) {
      QUARN_TRY(const std::int64_t items, statement.column_int64(3));
      record.item_count = clamp_count(items);
    }
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::vector<limits::BudgetReservationRecord>> WorkspaceView::budget_reservation_records(
    std::string_view run_id) const {
  return json_records<limits::BudgetReservationRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM budget_reservations WHERE run_id = ?1 ORDER BY reserved_at, "
      "budget_reservation_id");
}

Result<std::vector<Json>> WorkspaceView::candidate_seed_reward_records(
    std::string_view run_id) const {
  // Stored rewards win as a whole: a run with even one stored row gets just the stored rows, and
  // frames without a stored reward are not filled in from the sensor frames.
  QUARN_TRY(auto stored,
            json_values(store_->connection(), run_id,
                        "SELECT reward_json FROM candidate_seed_rewards WHERE run_id = ?1 ORDER "
                        "BY candidate_id, split, evaluation_stage, seed_id"));
  if (!stored.empty()) return stored;
  // Derived records come in the order of `sensor_frames`, by stage, candidate, example and frame
  // id, which is not the candidate, split, stage and seed order of the stored ones.
  QUARN_TRY(const auto frames, sensor_frames(run_id));
  std::vector<Json> derived;
  derived.reserve(frames.size());
  for (const auto& frame : frames) {
    // One frame that yields no record fails the whole listing instead of leaving a gap in it.
    QUARN_TRY(auto record, candidate_seed_reward_record(run_id, frame));
    derived.push_back(std::move(record));
  }
  return derived;
}

Result<std::vector<limits::RuntimeEffectAdmissionRecord>>
WorkspaceView::runtime_effect_admission_records(std::string_view run_id) const {
  return json_records<limits::RuntimeEffectAdmissionRecord>(
      store_->connection(), run_id,
      "SELECT record_json FROM runtime_effect_admissions WHERE run_id = ?1 ORDER BY checked_at, "
      "admission_id");
}

Result<std::vector<rollouts::RolloutEventRecord>> WorkspaceView::rollout_event_records_for_rollout(
    std::string_view run_id, std::string_view rollout_id) const {
  // The id is bound once and tested in three places through ?2. The inner join means that an event
  // whose rollout row is missing is not listed, even when the event itself carries the id. Events
  // come by sequence number, with the event id deciding between equal numbers.
  return decoded_rows(
      store_->connection(),
      "SELECT event.event_record_json FROM rollout_events AS event JOIN rollouts AS rollout ON "
      "rollout.run_id = event.run_id AND rollout.rollout_record_id = event.rollout_record_id "
      "WHERE event.run_id = ?1 AND (rollout.rollout_id = ?2 OR rollout.rollout_record_id = ?2 OR "
      "event.rollout_record_id = ?2) ORDER BY event.sequence_number, event.rollout_event_id",
      {run_id, rollout_id},
      [](std::string_view text) { return rollouts::RolloutEventRecord::from_json_text(text); });
}

Result<std::optional<RunRowFacts>> run_row_facts(WorkspaceStore& run_workspace,
                                                 std::string_view run_id) {
  // The rollout count is a subquery on the run's row, so both facts come from one statement. A run
  // that has rollouts but no row in optimization_runs yields no row at all, and thus an absent
  // result rather than a count.
  QUARN_TRY(auto statement,
            run_workspace.connection().prepare(
                "SELECT usage_json, (SELECT COUNT(*) FROM rollouts WHERE run_id = ?1) "
                "FROM optimization_runs WHERE run_id = ?1"));
  // The function stops after one row, and a SQLite statement that has not run to its end holds its
  // read open until it is reset. The guard covers the early returns as well.
  sqlite::ResetOnExit reset(statement);
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<RunRowFacts>();
  QUARN_TRY(const auto usage_text, statement.column_optional_text(0));
  QUARN_TRY(const auto rollouts, statement.column_int64(1));
  // The lower bound of 0 comes before the cast, since a negative value would turn into a huge
  // unsigned count.
  return std::optional<RunRowFacts>(
      RunRowFacts{parse_json_or_null(usage_text),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(rollouts, 0))});
}

}  // namespace quarn_optimizer_platform::workspace
