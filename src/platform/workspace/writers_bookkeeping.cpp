// Limits, budget entries, runtime effects, timings, stopper states, the usage
// ledger, the cache profile and the objective set: each record becomes one row.

#include "platform/base/record.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using namespace writers_sql;
using runtime_records::runtime_record_json;

// Turns a run's bookkeeping records into rows of the workspace store and reads the usage ledger
// back. Each spec function names a table, its columns and its key, and the matching writer lists
// the values in that same order, so a column added to one needs its value at the same place in the
// other. Single records go through upsert_once, while lists share a transaction or a batch. Beside
// its separate columns each row holds the record's JSON text, and ledger reads use that text
// alone. In-flight usage rows of a proposer turn are later deleted, or replaced by cut-turn rows.
Json metadata_object(const std::map<std::string, Json>& metadata) {
  Json out = Json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

// The static spec is built on the first call and shared by later ones, so the returned reference
// stays valid. Writing the same run_id and run_limits_id again meets the stored row, while a new
// run_limits_id in the same run has a key of its own.
const UpsertSpec& run_limits_spec() {
  static const UpsertSpec spec{
      "run_limits",
      {"run_id", "run_limits_id", "max_total_rollouts", "max_cost_usd", "max_time_seconds",
       "max_prompt_tokens", "max_completion_tokens", "max_total_tokens", "hard_limit",
       "stop_policy", "metadata_json", "record_json"},
      {"run_id", "run_limits_id"}};
  return spec;
}

// A reservation can be written again as its status changes, but reserved_at keeps the stored time
// unless that is NULL. If the first write says 10:00 and a later one says 10:05, the column stays
// at 10:00. The rule covers this column only, so the time inside record_json may differ from it.
const UpsertSpec& budget_reservation_spec() {
  static const UpsertSpec spec{
      "budget_reservations",
      {"run_id", "budget_reservation_id", "runtime_effect_id", "status", "max_cost_usd",
       "max_prompt_tokens", "max_completion_tokens", "max_total_tokens", "max_rollouts",
       "max_wall_seconds", "metadata_json", "record_json", "reserved_at"},
      {"run_id", "budget_reservation_id"},
      true,
      Conflict::Update,
      {{"reserved_at", "COALESCE(budget_reservations.reserved_at, excluded.reserved_at)"}}};
  return spec;
}

// The key is the commit's own id, not the reservation's, so two commits against one
// budget_reservation_id do not collide here.
const UpsertSpec& budget_commit_spec() {
  static const UpsertSpec spec{
      "budget_commits",
      {"run_id", "budget_commit_id", "runtime_effect_id", "budget_reservation_id", "cost_usd",
       "prompt_tokens", "completion_tokens", "total_tokens", "rollout_count", "wall_seconds",
       "metadata_json", "record_json", "committed_at"},
      {"run_id", "budget_commit_id"},
      false};
  return spec;
}

const UpsertSpec& budget_release_spec() {
  static const UpsertSpec spec{
      "budget_releases",
      {"run_id", "budget_release_id", "runtime_effect_id", "budget_reservation_id",
       "release_reason", "released_cost_usd", "released_prompt_tokens",
       "released_completion_tokens", "released_total_tokens", "released_rollouts",
       "released_wall_seconds", "metadata_json", "record_json", "released_at"},
      {"run_id", "budget_release_id"},
      false};
  return spec;
}

// The two times are merged in opposite ways: planned_at prefers the stored value, terminal_at the
// incoming one. Say an effect is written with planned_at 10:00 and no terminal_at, then with 10:05
// and 10:09, then once more with no terminal_at. The row ends with planned_at 10:00 and
// terminal_at 10:09, because a NULL cannot erase a time already stored.
const UpsertSpec& runtime_effect_spec() {
  static const UpsertSpec spec{
      "runtime_effects",
      {"run_id", "runtime_effect_id", "effect_kind", "lane", "status", "subject_type",
       "subject_id", "idempotency_key", "cache_key", "job_id", "budget_reservation_id", "attempt",
       "failure_class", "payload_json", "metadata_json", "record_json", "planned_at",
       "terminal_at"},
      {"run_id", "runtime_effect_id"},
      true,
      Conflict::Update,
      {{"planned_at", "COALESCE(runtime_effects.planned_at, excluded.planned_at)"},
       {"terminal_at", "COALESCE(excluded.terminal_at, runtime_effects.terminal_at)"}}};
  return spec;
}

// Keyed by admission_id, so an effect that is checked twice under two admission ids has a row for
// each check, refused or not.
const UpsertSpec& admission_spec() {
  static const UpsertSpec spec{
      "runtime_effect_admissions",
      {"run_id", "admission_id", "runtime_effect_id", "effect_kind", "lane", "subject_type",
       "subject_id", "idempotency_key", "status", "rejection_reason", "max_cost_usd",
       "max_prompt_tokens", "max_completion_tokens", "max_total_tokens", "max_rollouts",
       "max_wall_seconds", "ledger_json", "metadata_json", "record_json", "checked_at"},
      {"run_id", "admission_id"},
      false};
  return spec;
}

// Several neighbouring columns hold the same kind of value, such as the three token counts.
// Swapping two of them here but not in record_run_phase_timing would still bind without a type
// error and put the numbers in the wrong columns.
const UpsertSpec& phase_timing_spec() {
  static const UpsertSpec spec{
      "run_phase_timings",
      {"run_id", "timing_id", "lane", "kind", "stage", "generation", "candidate_id",
       "subject_type", "subject_id", "status", "started_at", "finished_at", "wall_seconds",
       "item_count", "prompt_tokens", "completion_tokens", "total_tokens", "cost_usd",
       "source_effect_id", "metadata_json", "record_json", "recorded_at"},
      {"run_id", "timing_id"},
      false};
  return spec;
}

const UpsertSpec& stopper_state_spec() {
  static const UpsertSpec spec{
      "stopper_states",
      {"run_id", "stopper_state_id", "sequence_number", "status", "reason", "generation",
       "candidate_id", "evaluation_stage", "rollout_count", "max_total_rollouts",
       "remaining_rollouts", "cost_usd", "max_cost_usd", "cost_budget_enabled",
       "budget_exhausted", "checked_at", "metadata_json", "state_json"},
      {"run_id", "stopper_state_id"}};
  return spec;
}

// The key is usage_ledger_id, but the deletes and one of the reads below select by source_type and
// source_id. Those two columns must therefore hold the record's own values, and ledger_json must
// stay parseable by UsageLedgerRecord::from_json_text.
const UpsertSpec& usage_ledger_spec() {
  static const UpsertSpec spec{
      "usage_ledger",
      {"run_id", "usage_ledger_id", "boundary", "source_type", "source_id", "candidate_id",
       "evaluation_stage", "model", "provider", "call_count", "prompt_tokens",
       "completion_tokens", "total_tokens", "cost_usd", "usage_json", "metadata_json",
       "ledger_json"},
      {"run_id", "usage_ledger_id"}};
  return spec;
}

// profile_json holds only the nested profile, while profile_record_json holds the whole record
// around it.
const UpsertSpec& cache_profile_spec() {
  static const UpsertSpec spec{
      "cache_profiles",
      {"run_id", "cache_profile_id", "mode", "path", "entries", "hits", "misses", "writes",
       "total_accesses", "profile_json", "profile_record_json"},
      {"run_id", "cache_profile_id"}};
  return spec;
}

// Keyed by cache_access_id and not by cache_key: a miss, a write and a hit on one cache key are
// three accesses, and each needs its own row.
const UpsertSpec& cache_access_spec() {
  static const UpsertSpec spec{
      "cache_accesses",
      {"run_id", "cache_access_id", "sequence_number", "mode", "namespace", "boundary",
       "cache_key", "action", "status", "request_hash", "response_hash", "metadata_json",
       "access_json"},
      {"run_id", "cache_access_id"}};
  return spec;
}

const UpsertSpec& objective_set_spec() {
  static const UpsertSpec spec{
      "objective_sets",
      {"run_id", "objective_set_id", "objective_set_hash", "selection_objective",
       "frontier_type", "objectives_json", "metadata_json", "objective_set_json"},
      {"run_id", "objective_set_id"}};
  return spec;
}

// The array keeps the order of the vector, and an empty vector gives an empty array, not null.
Json objectives_json(const std::vector<scores::ObjectiveSpec>& objectives) {
  Json out = Json::array();
  for (const auto& objective : objectives) out.push_back(objective.to_json());
  return out;
}

}  // namespace

// The caps go through the optional binders because a cap may be unset, which has to stay distinct
// from a cap of 0. hard_limit and stop_policy have no unset state and are bound directly.
Status record_run_limits(WorkspaceStore& store, const limits::RunLimitsRecord& record) {
  return upsert_once(store.connection(), run_limits_spec(),
                     {text(record.run_id), text(record.run_limits_id),
                      optional_count(record.max_total_rollouts), optional_real(record.max_cost_usd),
                      optional_count(record.max_time_seconds),
                      optional_count(record.max_prompt_tokens),
                      optional_count(record.max_completion_tokens),
                      optional_count(record.max_total_tokens), flag(record.hard_limit),
                      text(record.stop_policy), json_text(metadata_object(record.metadata)),
                      text(runtime_record_json(record))});
}

// The record's reserved_at is bound on each call, but on a rewrite the spec decides whether it
// replaces the stored time. Callers can pass the full record again to change its status without
// tracking the first time themselves.
Status record_budget_reservation(WorkspaceStore& store,
                                 const limits::BudgetReservationRecord& record) {
  return upsert_once(
      store.connection(), budget_reservation_spec(),
      {text(record.run_id), text(record.budget_reservation_id), text(record.runtime_effect_id),
       text(record.status), optional_real(record.max_cost_usd),
       optional_count(record.max_prompt_tokens), optional_count(record.max_completion_tokens),
       optional_count(record.max_total_tokens), optional_count(record.max_rollouts),
       optional_count(record.max_wall_seconds), json_text(metadata_object(record.metadata)),
       text(runtime_record_json(record)), text(record.reserved_at)});
}

// Only the cost is optional here: the tokens, rollouts and seconds are plain counts, so a commit
// can leave its price open while still stating what was used.
Status record_budget_commit(WorkspaceStore& store, const limits::BudgetCommitRecord& record) {
  return upsert_once(
      store.connection(), budget_commit_spec(),
      {text(record.run_id), text(record.budget_commit_id), text(record.runtime_effect_id),
       text(record.budget_reservation_id), optional_real(record.cost_usd),
       count(record.prompt_tokens), count(record.completion_tokens), count(record.total_tokens),
       count(record.rollout_count), count(record.wall_seconds),
       json_text(metadata_object(record.metadata)), text(runtime_record_json(record)),
       text(record.committed_at)});
}

// Unlike a commit's cost, released_cost_usd is a plain number, so a release always states an
// amount, even if it is 0.
Status record_budget_release(WorkspaceStore& store, const limits::BudgetReleaseRecord& record) {
  return upsert_once(
      store.connection(), budget_release_spec(),
      {text(record.run_id), text(record.budget_release_id), text(record.runtime_effect_id),
       text(record.budget_reservation_id), text(record.release_reason),
       real(record.released_cost_usd), count(record.released_prompt_tokens),
       count(record.released_completion_tokens), count(record.released_total_tokens),
       count(record.released_rollouts), count(record.released_wall_seconds),
       json_text(metadata_object(record.metadata)), text(runtime_record_json(record)),
       text(record.released_at)});
}

// Called for each state of an effect under the same runtime_effect_id. A call made before the
// effect ends leaves terminal_at unset, and the spec's merge rule keeps such a call from clearing
// an end time stored earlier.
Status record_runtime_effect(WorkspaceStore& store,
                             const runtime_records::RuntimeEffectRecord& record) {
  return upsert_once(
      store.connection(), runtime_effect_spec(),
      {text(record.run_id), text(record.runtime_effect_id), text(record.effect_kind),
       text(record.lane), text(record.status), text(record.subject_type),
       text(record.subject_id), text(record.idempotency_key), optional_text(record.cache_key),
       optional_text(record.job_id), optional_text(record.budget_reservation_id),
       count(record.attempt), optional_text(record.failure_class), json_text(record.payload),
       json_text(metadata_object(record.metadata)), text(runtime_record_json(record)),
       text(record.planned_at), optional_text(record.terminal_at)});
}

// The nested ledger is serialized on its own for ledger_json, so the budget state behind a
// decision can be read without unpacking the whole record. rejection_reason is optional, as an
// admission need not carry one.
Status record_runtime_effect_admission(WorkspaceStore& store,
                                       const limits::RuntimeEffectAdmissionRecord& record) {
  return upsert_once(
      store.connection(), admission_spec(),
      {text(record.run_id), text(record.admission_id), text(record.runtime_effect_id),
       text(record.effect_kind), text(record.lane), text(record.subject_type),
       text(record.subject_id), text(record.idempotency_key), text(record.status),
       optional_text(record.rejection_reason), optional_real(record.max_cost_usd),
       optional_count(record.max_prompt_tokens), optional_count(record.max_completion_tokens),
       optional_count(record.max_total_tokens), optional_count(record.max_rollouts),
       optional_count(record.max_wall_seconds), text(runtime_record_json(record.ledger)),
       json_text(metadata_object(record.metadata)), text(runtime_record_json(record)),
       text(record.checked_at)});
}

// finished_at, wall_seconds, item_count and cost_usd may be unset, so a phase that has not ended
// can be stored as well as a finished one. The token counts have no unset state, so 0 there does
// not tell "none used" from "not measured".
Status record_run_phase_timing(WorkspaceStore& store,
                               const runtime_records::RunPhaseTimingRecord& record) {
  return upsert_once(
      store.connection(), phase_timing_spec(),
      {text(record.run_id), text(record.timing_id), text(record.lane), text(record.kind),
       optional_text(record.stage), optional_count(record.generation),
       optional_text(record.candidate_id), text(record.subject_type), text(record.subject_id),
       text(record.status), text(record.started_at), optional_text(record.finished_at),
       optional_real(record.wall_seconds), optional_count(record.item_count),
       count(record.prompt_tokens), count(record.completion_tokens), count(record.total_tokens),
       optional_real(record.cost_usd), text(record.source_effect_id),
       json_text(metadata_object(record.metadata)), text(runtime_record_json(record)),
       text(record.recorded_at)});
}

// Writes the list in order inside one transaction, so the states are stored together or not at
// all. The run_id column comes from the argument, not from the records, and an empty list writes
// no rows.
Status record_stopper_states(WorkspaceStore& store, std::string_view run_id,
                             const std::vector<stopper::StopperStateRecord>& records) {
  RowWriter tx(store.connection());
  return in_transaction(store.connection(), [&]() -> Status {
    for (const auto& record : records) {
      // A failed upsert leaves the lambda at once with its status, so later records are not tried
      // and in_transaction sees the failure.
      QUARN_CHECK(upsert(
          tx, stopper_state_spec(),
          {text(run_id), text(record.stopper_state_id), count(record.sequence_number),
           text(record.status), optional_text(record.reason), optional_count(record.generation),
           optional_text(record.candidate_id), optional_text(record.evaluation_stage),
           count(record.rollout_count), count(record.max_total_rollouts),
           optional_count(record.remaining_rollouts), real(record.cost_usd),
           real(record.max_cost_usd), flag(record.cost_budget_enabled),
           flag(record.budget_exhausted), text(record.checked_at),
           json_text(metadata_object(record.metadata)), text(runtime_record_json(record))}));
    }
    return {};
  });
}

// The form for callers with no transaction of their own; write_usage_ledger_rows does the work and
// opens none itself.
Status record_usage_ledger(WorkspaceStore& store, std::string_view run_id,
                           const std::vector<usage::UsageLedgerRecord>& records) {
  return in_transaction(store.connection(),
                        [&] { return write_usage_ledger_rows(store, run_id, records); });
}

// Call this from inside a transaction if the rows must stand or fall together, as
// record_usage_ledger and keep_cut_turn_usage_reports do. Rows go out in batches, so a failure
// part way can come after earlier batches were already sent.
Status write_usage_ledger_rows(WorkspaceStore& store, std::string_view run_id,
                               const std::vector<usage::UsageLedgerRecord>& records) {
  RowWriter tx(store.connection());
  {
    // The inner block ends the life of batches before that of tx, which it writes through.
    RowsInBatches batches(tx, "usage_ledger");
    for (const auto& record : records) {
      QUARN_CHECK(batches.upsert(
          usage_ledger_spec(),
          {text(run_id), text(record.usage_ledger_id), text(record.boundary),
           text(record.source_type), text(record.source_id), optional_text(record.candidate_id),
           optional_text(record.evaluation_stage), optional_text(record.model),
           optional_text(record.provider), count(record.call_count), count(record.prompt_tokens),
           count(record.completion_tokens), count(record.total_tokens),
           optional_real(record.cost_usd), json_text(record.usage),
           json_text(metadata_object(record.metadata)),
           quarn_optimizer_platform::record::record_text(record)}));
    }
    // Rows still waiting in the last batch are sent here, and their failure shows only in this
    // status, so it has to be returned.
    return batches.finish();
  }
}

// Removes the in-flight usage rows of one job, whose id is stored as source_id. The source_type
// condition matters: rows with the same source_id but another source type stay in the ledger. No
// matching row is no error, since the DELETE then simply changes nothing.
Status forget_turn_usage_report(WorkspaceStore& store, std::string_view run_id,
                                std::string_view job_id) {
  QUARN_TRY(auto statement,
            store.connection().prepare("DELETE FROM usage_ledger WHERE run_id = ?1 AND "
                                       "source_type = ?2 AND source_id = ?3"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, usage::kProposerTurnInFlightSource));
  QUARN_CHECK(statement.bind_text(3, job_id));
  return statement.run();
}

// Returns the stored JSON texts unparsed, keyed by ledger id. An id with no row is left out of the
// map, so a caller finds missing rows by looking for absent keys. The std::less<> comparator lets
// the map be searched by string_view without building a string.
Result<std::map<std::string, std::string, std::less<>>> usage_ledger_texts(
    WorkspaceStore& store, std::string_view run_id, const std::vector<std::string_view>& ids) {
  std::map<std::string, std::string, std::less<>> texts;
  // With no ids there is nothing to ask, so not even the statement is prepared.
  if (ids.empty()) return texts;
  QUARN_TRY(auto statement,
            store.connection().prepare("SELECT ledger_json FROM usage_ledger WHERE run_id = ?1 "
                                       "AND usage_ledger_id = ?2"));
  for (const std::string_view id : ids) {
    QUARN_CHECK(statement.bind_text(1, run_id));
    QUARN_CHECK(statement.bind_text(2, id));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      // The text is copied out before the reset below. An id listed twice is read twice, but
      // emplace keeps the first text.
      QUARN_TRY(std::string text, statement.column_text(0));
      texts.emplace(std::string(id), std::move(text));
    }
    // One prepared statement serves the whole list, so it must be reset before the next id can be
    // bound and stepped.
    QUARN_CHECK(statement.reset());
  }
  return texts;
}

// Rebuilds full records from ledger_json. The ORDER BY gives the same order for the same rows on
// each call, which keep_cut_turn_usage_reports needs for steady numbering. No matching row gives
// an empty vector.
Result<std::vector<usage::UsageLedgerRecord>> usage_ledger_rows_of_source(
    WorkspaceStore& store, std::string_view run_id, std::string_view source_type) {
  QUARN_TRY(auto statement,
            store.connection().prepare("SELECT ledger_json FROM usage_ledger WHERE run_id = ?1 "
                                       "AND source_type = ?2 ORDER BY usage_ledger_id"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, source_type));
  std::vector<usage::UsageLedgerRecord> rows;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const std::string text, statement.column_text(0));
    // One text that does not parse fails the whole read, so a caller never gets a list with a row
    // silently dropped.
    QUARN_TRY(auto row, usage::UsageLedgerRecord::from_json_text(text));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Turns the usage reports of turns still marked in flight into lasting cut-turn rows and returns
// them. Reading, writing and deleting share one transaction, so the usage is not lost or counted
// twice if a step fails. A second call finds no in-flight rows and returns an empty list.
Result<std::vector<usage::UsageLedgerRecord>> keep_cut_turn_usage_reports(
    WorkspaceStore& store, std::string_view run_id) {
  // Declared outside the lambda because the rows are returned after the transaction has ended.
  std::vector<usage::UsageLedgerRecord> kept;
  Status done = in_transaction(store.connection(), [&]() -> Status {
    QUARN_TRY(const auto in_flight,
              usage_ledger_rows_of_source(store, run_id, usage::kProposerTurnInFlightSource));
    if (in_flight.empty()) return {};
    QUARN_TRY(const auto cut_before,
              usage_ledger_rows_of_source(store, run_id, usage::kCutProposerTurnSource));
    for (const auto& row : in_flight) {
      // The second argument numbers the cut rows on from those already stored. With 2 cut rows in
      // the ledger and 3 in flight, kept.size() runs 0, 1, 2 and the numbers are 2, 3 and 4. The
      // size is read before push_back adds the row.
      kept.push_back(usage::cut_turn_row(row, cut_before.size() + kept.size()));
    }
    QUARN_CHECK(write_usage_ledger_rows(store, run_id, kept));
    // The originals go only after their replacements are written. The loop uses the in-flight
    // rows, not kept, because the delete needs the source_id under which each report was first
    // stored.
    for (const auto& row : in_flight) {
      QUARN_CHECK(forget_turn_usage_report(store, run_id, row.source_id));
    }
    return {};
  });
  // On failure the rows in kept were not stored for good, so the error is returned in their place.
  if (!done.ok()) return std::move(done).error();
  return kept;
}

// Builds the rows of all accesses ahead of the write, with no store needed, so the serialization
// can be done before a transaction is open. The batch is sized for accesses.size() rows of the one
// table.
CacheAccessRows::CacheAccessRows(std::string_view run_id,
                                 const std::vector<cache::CacheAccessRecord>& accesses)
    : rows_(std::make_unique<RowBatch>(std::vector<std::string_view>{"cache_accesses"},
                                       accesses.size())) {
  for (const auto& access : accesses) {
    const SqlValue values[] = {
        text(run_id), text(access.cache_access_id), count(access.sequence_number),
        text(access.mode), text(access.namespace_), text(access.boundary),
        text(access.cache_key), text(access.action), text(access.status),
        optional_text(access.request_hash), optional_text(access.response_hash),
        access.metadata.is_object() ? json_text(access.metadata) : json_text(Json::object()),
        record::record_text(access)};
    // Once a row is refused complete_ stays false, and the short circuit adds no more rows. The
    // constructor cannot return a status, so record_cache_profile checks the flag later.
    complete_ = complete_ && rows_->add(cache_access_spec(), values);
  }
}

// These members are defined here, where RowBatch is a complete type: destroying or move-assigning
// the unique_ptr in rows_ needs the full type. A moved-from object has a null rows_ and must not
// be given to record_cache_profile.
CacheAccessRows::~CacheAccessRows() = default;
CacheAccessRows::CacheAccessRows(CacheAccessRows&&) noexcept = default;
CacheAccessRows& CacheAccessRows::operator=(CacheAccessRows&&) noexcept = default;

// The argument is built before the other overload runs, so the access rows are serialized outside
// its transaction.
Status record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                            const cache::CacheProfileRecord& profile,
                            const std::vector<cache::CacheAccessRecord>& accesses) {
  return record_cache_profile(store, run_id, profile, CacheAccessRows(run_id, accesses));
}

// Takes the rows by value, so a caller with prepared rows moves them in and gives them up. The
// profile and its accesses are stored in one transaction, which keeps the counters from appearing
// without the accesses behind them.
Status record_cache_profile(WorkspaceStore& store, std::string_view run_id,
                            const cache::CacheProfileRecord& profile, CacheAccessRows rows) {
  // Checked before anything is written: a batch that stopped at a refused row would otherwise be
  // stored as if it were the full list.
  if (!rows.complete_) return OptimizerError::invariant("a cache access row was refused");
  RowWriter tx(store.connection());
  return in_transaction(store.connection(), [&]() -> Status {
    QUARN_CHECK(upsert(tx, cache_profile_spec(),
                       {text(run_id), text(profile.cache_profile_id), text(profile.mode),
                        text(profile.path), count(profile.entries), count(profile.hits),
                        count(profile.misses), count(profile.writes),
                        count(profile.total_accesses), json_text(profile.profile.to_json()),
                        text(runtime_record_json(profile))}));
    // Many rows to a statement, as the accesses stand in the list.
    return rows.rows_->flush(tx);
  });
}

// Metadata is a free Json value here, not a map, so anything that is not an object, such as null,
// becomes an empty object in metadata_json. The record's own text is still made from the unchanged
// record.
Status record_objective_set(WorkspaceStore& store, std::string_view run_id,
                            const scores::ObjectiveSetRecord& record) {
  return upsert_once(
      store.connection(), objective_set_spec(),
      {text(run_id), text(record.objective_set_id), text(record.objective_set_hash),
       text(record.selection_objective), text(record.frontier_type),
       json_text(objectives_json(record.objectives)),
       json_text(record.metadata.is_object() ? record.metadata : Json::object()),
       text(runtime_record_json(record))});
}

}  // namespace quarn_optimizer_platform::workspace
