/*
 * Stores optimizer jobs in the workspace database and moves them through claiming, running, retry,
 * expiry and release. Each state change is an UPDATE whose WHERE clause restates the state it
 * expects, so a caller that lost the job changes no row and gets an empty or false result. Rows
 * become OptimizerJob values in job_from_row, which needs the columns in one fixed order. The
 * store also holds at most one kept payload, left by a keeping write, so that a matching later
 * read can take it without parsing the stored text again.
 */
#include "platform/workspace/optimizer_jobs.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/cache.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {

// A payload handed from a write to a later read of the same job. The ids pick the job and the text
// proves that the row still holds what was written, so a row changed in the meantime, even by
// another connection, is parsed afresh.
struct KeptJobPayload {
  std::string run_id;
  std::string job_id;
  // The payload's stored text, and the payload exactly as reading that text
  // makes it; with `member`, only the value of that top-level member, for a
  // read of that member alone.
  std::string text;
  // Moved out by the read that uses it, after which the entry is dropped; one entry serves one
  // read.
  Json payload;
  // Empty when the whole payload is kept.
  std::string member;
};

namespace {

using jobs::OptimizerJob;
using jobs::OptimizerJobStatus;

// The outer parentheses matter because the text is appended after AND: without them the OR would
// let a due retry of any other job match. A scheduled retry without a time is due at once. The
// times compare correctly as text because datetime() writes them from year down to second with
// fixed widths.
constexpr std::string_view kClaimable =
    "(status = 'pending' OR (status = 'retry_scheduled' AND "
    "(next_retry_at IS NULL OR next_retry_at <= datetime('now'))))";
// The states in which mark_optimizer_job_running accepts the holder's lease id. The retry,
// put-back and release updates accept only the first two.
constexpr std::string_view kHeld = "status IN ('leased', 'running', 'annotating', 'verifying')";
// A held job without an expiry time does not expire. The same condition selects the jobs in
// recover_expired_optimizer_jobs and guards their update.
constexpr std::string_view kExpiredLease =
    "status IN ('leased', 'running', 'annotating', 'verifying') AND lease_expires_at IS NOT NULL "
    "AND lease_expires_at <= datetime('now')";

// A stored value that does not convert is reported like any other row-read
// failure of the database layer, naming the select position.
OptimizerError conversion_failure(int position, const OptimizerError& cause) {
  return OptimizerError::sqlite(
      SQLITE_MISMATCH,
      fmt::format("conversion failure at column {}: {}", position, cause.to_string()));
}

// Used where the job must exist; maybe_optimizer_job reports the same situation as an empty
// optional.
OptimizerError missing_job(std::string_view run_id, std::string_view job_id) {
  return OptimizerError::config(
      fmt::format("optimizer job does not exist run_id={} job_id={}", run_id, job_id));
}

// Called after an update that changed the row, so a row that cannot be found now is an error and
// not an ordinary absence.
Result<std::optional<OptimizerJob>> read_back_changed(WorkspaceStore& store,
                                                      std::string_view run_id,
                                                      std::string_view job_id, JobRead read) {
  QUARN_TRY(auto job, maybe_optimizer_job(store, run_id, job_id, read));
  if (!job) return missing_job(run_id, job_id);
  return job;
}

// Runs a prepared guarded update and reads the job back when it changed a row.
Result<std::optional<OptimizerJob>> run_guarded(WorkspaceStore& store, sqlite::Statement& update,
                                                std::string_view run_id, std::string_view job_id,
                                                JobRead read = JobRead::Whole) {
  QUARN_CHECK(update.run());
  // changes() tells of the latest write on the connection, so it has to be read before another one
  // runs. Zero means the guard did not match; an unknown job, a different lease and a wrong status
  // all give the same empty result.
  if (store.connection().changes() == 0) return std::optional<OptimizerJob>();
  return read_back_changed(store, run_id, job_id, read);
}

// kOptimizerJobColumns with an empty object read in place of the payload.
constexpr std::string_view kOptimizerJobColumnsWithoutPayload =
    "job_id, run_id, kind, status, candidate_id, attempt, lease_id, worker_id, leased_at, "
    "lease_expires_at, heartbeat_at, next_retry_at, retry_policy_json, failure_json, "
    "'{}' AS payload_json";

// Clears the lease and stores the failure with the time of the next try. The attempt count and the
// payload stay as they are, and the retry policy is not consulted: the caller decides whether
// another try is due. status_test becomes part of the SQL text, so it must be a fixed condition
// and not data.
Result<std::optional<OptimizerJob>> schedule_retry(WorkspaceStore& store,
                                                   std::string_view status_test,
                                                   std::optional<std::string_view> lease_id,
                                                   std::string_view run_id,
                                                   std::string_view job_id,
                                                   std::uint64_t delay_seconds,
                                                   const failures::FailurePayload& failure) {
  const std::string failure_json = cache::stable_json(failure.serialize());
  QUARN_TRY(auto update,
            store.connection().prepare(fmt::format(
                "UPDATE optimizer_jobs SET status = 'retry_scheduled', lease_id = NULL, "
                "worker_id = NULL, leased_at = NULL, lease_expires_at = NULL, heartbeat_at = NULL, "
                "next_retry_at = datetime('now', ?3), failure_json = ?4, "
                "updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND {}{}",
                status_test, lease_id ? " AND lease_id = ?5" : "")));
  QUARN_CHECK(update.bind_text(1, run_id));
  QUARN_CHECK(update.bind_text(2, job_id));
  QUARN_CHECK(update.bind_text(3, seconds_ahead_modifier(delay_seconds)));
  QUARN_CHECK(update.bind_text(4, failure_json));
  // Parameter 5 exists in the statement only when a lease id was given, so it is bound under the
  // same condition.
  if (lease_id) QUARN_CHECK(update.bind_text(5, *lease_id));
  return run_guarded(store, update, run_id, job_id);
}

// Whether the text the writer makes of the value reads back as exactly the
// same value, members and number types alike, turning each non-negative
// signed integer into the unsigned one the reader makes of its digits (the
// value may be left half turned when the answer is no). The writer makes
// null of a float that is not finite and of binary data, repairs text that
// is not UTF-8, and the reader refuses nesting past its limit; a subnormal
// float may not convert back exactly.
bool turn_into_read_back(Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_unsigned:
      return true;
    case Json::value_t::number_integer: {
      // An int64 5 is stored as the digit 5, which the reader makes unsigned; without this change
      // the kept value would differ in type from a parsed one. Negative numbers stay signed in
      // both.
      const std::int64_t number = value.get<std::int64_t>();
      if (number >= 0) value = static_cast<std::uint64_t>(number);
      return true;
    }
    case Json::value_t::number_float: {
      // Zero is let through by name because it lies below the smallest normal double, the lower
      // limit of the second test. 1.5 passes, while 1e-310 is refused.
      const double number = value.get<double>();
      return std::isfinite(number) &&
             (number == 0.0 || std::fabs(number) >= std::numeric_limits<double>::min());
    }
    case Json::value_t::string:
      return text::is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::array:
      // depth is the number of containers around this value, so a container is refused once
      // kMaxDepth of them already enclose it. Scalars at that depth still pass.
      if (depth >= json_reader::Reader::kMaxDepth) return false;
      for (Json& element : value.get_ref<Json::array_t&>()) {
        if (!turn_into_read_back(element, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= json_reader::Reader::kMaxDepth) return false;
      for (auto& [key, member] : value.get_ref<Json::object_t&>()) {
        if (!text::is_valid_utf8(key) || !turn_into_read_back(member, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

// Makes a modifier for SQLite's datetime(): 30 becomes "+30 seconds", and 0 becomes "+0 seconds",
// which is the current time.
std::string seconds_ahead_modifier(std::uint64_t seconds) {
  return fmt::format("+{} seconds", seconds);
}

// Serializes the payload itself. The keeping variants make the text first and call the other
// overload, so that the text they keep is the very text they stored.
Status record_optimizer_job(WorkspaceStore& store, const OptimizerJob& job) {
  return record_optimizer_job(store, job, cache::stable_json(job.payload));
}

// The caller gives the member twice, as text for the row and as a value for the kept entry. Both
// must stand for the same value, since a later read compares only the text and then hands out the
// value. The result tells whether the value was kept; false still means that the row was written.
Result<bool> record_optimizer_job_keeping_member(WorkspaceStore& store, const OptimizerJob& job,
                                                 std::string_view member,
                                                 std::string_view member_text,
                                                 Json&& member_value) {
  std::string text = json::write_compact_with(job.payload, {{member, member_text}});
  QUARN_CHECK(record_optimizer_job(store, job, text));
  auto& kept = store.kept_job_payload();
  // The store has room for one entry, so any earlier one is dropped, even if it belongs to another
  // job or if nothing is kept this time.
  kept.reset();
  // The member is read one level down, inside the payload.
  if (job.status != OptimizerJobStatus::Completed || !job.payload.is_object() ||
      !job.payload.contains(member) || !turn_into_read_back(member_value, 1)) {
    // job_from_row uses a member entry only for a completed job, so keeping one for another status
    // would serve no read. The value is altered only by the last of the tests,
    // turn_into_read_back, and may be left partly changed.
    return false;
  }
  kept = std::make_shared<KeptJobPayload>(KeptJobPayload{
      job.run_id, job.job_id, std::move(text), std::move(member_value), std::string(member)});
  return true;
}

// Takes the job over: on true its payload has been moved into the store, and on false it may have
// been partly rewritten, so the caller should not use job.payload afterwards in either case. A
// failed write returns earlier, with the payload untouched.
Result<bool> record_optimizer_job_keeping_payload(WorkspaceStore& store, OptimizerJob&& job) {
  // The text has to be made before the payload is moved away below.
  std::string text = cache::stable_json(job.payload);
  QUARN_CHECK(record_optimizer_job(store, job, text));
  auto& kept = store.kept_job_payload();
  kept.reset();
  if (!turn_into_read_back(job.payload, 0)) return false;
  kept = std::make_shared<KeptJobPayload>(KeptJobPayload{
      job.run_id, job.job_id, std::move(text), std::move(job.payload), std::string()});
  return true;
}

// Writes the job as given, whatever status or lease the stored row has, so it can overwrite a
// claim made in the meantime. payload_json is stored as it stands and job.payload is not looked
// at; the caller must see that the two agree.
Status record_optimizer_job(WorkspaceStore& store, const OptimizerJob& job,
                            std::string_view payload_json) {
  const std::string retry_policy_json = cache::stable_json(job.retry_policy.to_json());
  std::optional<std::string> failure_json;
  if (job.failure) failure_json = cache::stable_json(job.failure->serialize());

  // sensor_frame_id is set to NULL on insert and is missing from the update list, so an id stored
  // earlier by upsert_optimizer_job_tx survives a later write of the job.
  QUARN_TRY(auto statement, store.connection().prepare(R"sql(
INSERT INTO optimizer_jobs (
  run_id, job_id, kind, status, candidate_id, attempt, lease_id, worker_id, leased_at,
  lease_expires_at, heartbeat_at, next_retry_at, sensor_frame_id, retry_policy_json,
  failure_json, payload_json, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, ?13, ?14, ?15, datetime('now'))
ON CONFLICT(run_id, job_id) DO UPDATE SET
  kind = excluded.kind,
  status = excluded.status,
  candidate_id = excluded.candidate_id,
  attempt = excluded.attempt,
  lease_id = excluded.lease_id,
  worker_id = excluded.worker_id,
  leased_at = excluded.leased_at,
  lease_expires_at = excluded.lease_expires_at,
  heartbeat_at = excluded.heartbeat_at,
  next_retry_at = excluded.next_retry_at,
  retry_policy_json = excluded.retry_policy_json,
  failure_json = excluded.failure_json,
  payload_json = excluded.payload_json,
  updated_at = datetime('now'))sql"));
  QUARN_CHECK(statement.bind_text(1, job.run_id));
  QUARN_CHECK(statement.bind_text(2, job.job_id));
  QUARN_CHECK(statement.bind_text(3, jobs::optimizer_job_kind_name(job.kind)));
  QUARN_CHECK(statement.bind_text(4, jobs::optimizer_job_status_name(job.status)));
  QUARN_CHECK(statement.bind_optional_text(5, job.candidate_id));
  QUARN_CHECK(statement.bind_int64(6, job.attempt));
  QUARN_CHECK(statement.bind_optional_text(7, job.lease_id));
  QUARN_CHECK(statement.bind_optional_text(8, job.worker_id));
  QUARN_CHECK(statement.bind_optional_text(9, job.leased_at));
  QUARN_CHECK(statement.bind_optional_text(10, job.lease_expires_at));
  QUARN_CHECK(statement.bind_optional_text(11, job.heartbeat_at));
  QUARN_CHECK(statement.bind_optional_text(12, job.next_retry_at));
  QUARN_CHECK(statement.bind_text(13, retry_policy_json));
  QUARN_CHECK(statement.bind_optional_text(14, failure_json));
  QUARN_CHECK(statement.bind_text(15, payload_json));
  return statement.run();
}

namespace {

// Attempt 1 and no lease id are written with the row; the worker and time
// columns are left as stored.
const writers_sql::UpsertSpec& registry_job_spec() {
  // The nine names of the first list must stay in the same order as the values built by
  // registry_job_values. A column added here needs its value at the same place there.
  static const writers_sql::UpsertSpec spec{
      "optimizer_jobs",
      {"run_id", "job_id", "kind", "status", "candidate_id", "sensor_frame_id",
       "retry_policy_json", "failure_json", "payload_json"},
      {"run_id", "job_id"},
      true,
      writers_sql::Conflict::Update,
      {},
      {},
      {{"attempt", "1"}, {"lease_id", "NULL"}}};
  return spec;
}

// The values point at the description's texts: they are upserted while it lives.
std::array<writers_sql::SqlValue, 9> registry_job_values(
    std::string_view run_id, const OptimizerJobDescription& description) {
  using namespace writers_sql;
  // Static so that the borrowed view in the returned array stays valid after this function ends.
  // Every job written from a description gets this same one-attempt policy.
  static const std::string kRetryPolicyJson =
      cache::stable_json(jobs::RetryPolicy::one_attempt().to_json());
  SqlValue failure = std::monostate{};
  if (description.failure) failure = json_text(description.failure->serialize());
  // In the column order of registry_job_spec. A payload text, when given, is stored in preference
  // to serializing the payload value.
  return {borrowed(run_id),
          borrowed(description.job_id),
          borrowed(jobs::optimizer_job_kind_name(description.kind)),
          borrowed(jobs::optimizer_job_status_name(description.status)),
          optional_borrowed(description.candidate_id),
          optional_borrowed(description.sensor_frame_id),
          borrowed(kRetryPolicyJson),
          std::move(failure),
          description.payload_text ? borrowed(*description.payload_text)
                                   : json_text(description.payload)};
}

}  // namespace

// Both overloads build the same values from the same description and differ only in what they
// write through, so a change to the columns reaches both.
Status upsert_optimizer_job_tx(sqlite::Connection& transaction_connection, std::string_view run_id,
                               const OptimizerJobDescription& description) {
  return writers_sql::upsert_once(transaction_connection, registry_job_spec(),
                                  registry_job_values(run_id, description));
}

Status upsert_optimizer_job_tx(RowWriter& tx, std::string_view run_id,
                               const OptimizerJobDescription& description) {
  return writers_sql::upsert(tx, registry_job_spec(), registry_job_values(run_id, description));
}

namespace {

// Fills in the plain columns, for every way in which job_from_row obtains the payload. The numbers
// are select positions in the order of kOptimizerJobColumnsWithoutPayload, from job_id at 0 to
// payload_json at 14; moving a column means changing them here and in job_from_row.
Result<OptimizerJob> job_columns_from_row(const sqlite::Statement& row, OptimizerJob job) {
  QUARN_TRY(job.job_id, row.column_text(0));
  QUARN_TRY(job.run_id, row.column_text(1));
  QUARN_TRY(job.candidate_id, row.column_optional_text(4));
  QUARN_TRY(const auto attempt, row.column_int64(5));
  // Held to the range of the 32-bit field: a stored -1 reads as 0, and 5,000,000,000 as
  // 4,294,967,295 where a plain cast would wrap around to a small number.
  job.attempt = attempt < 0 ? 0
                : attempt > std::numeric_limits<std::uint32_t>::max()
                    ? std::numeric_limits<std::uint32_t>::max()
                    : static_cast<std::uint32_t>(attempt);
  QUARN_TRY(job.lease_id, row.column_optional_text(6));
  QUARN_TRY(job.worker_id, row.column_optional_text(7));
  QUARN_TRY(job.leased_at, row.column_optional_text(8));
  QUARN_TRY(job.lease_expires_at, row.column_optional_text(9));
  QUARN_TRY(job.heartbeat_at, row.column_optional_text(10));
  QUARN_TRY(job.next_retry_at, row.column_optional_text(11));
  return job;
}


// The object of `text` holding only its member `name` (none when absent), as
// parse_json would read that member (a repeated name keeps its last value);
// nothing when the text is not a well-formed object, for the caller to read it
// whole and fail as it always does.
std::optional<Json> object_with_member_only(std::string_view text, std::string_view name) {
  json_reader::Reader reader(text, json_reader::Reader::RepeatedMembers::KeepLast);
  const auto next = reader.peek();
  if (!next || *next != '{' || !reader.enter().ok()) return std::nullopt;
  Json object = Json::object();
  bool first = true;
  // The loop goes on after the member is found, because a later repeat replaces it and a later
  // syntax error must send the caller to the full parse. For the name a, the text
  // {"a":1,"b":2,"a":3} gives {"a":3}.
  for (;;) {
    auto key = reader.next_key(first);
    if (!key.ok()) return std::nullopt;
    if (!key.value()) break;
    if (!reader.object_colon().ok()) return std::nullopt;
    if (*key.value() == name) {
      auto value = reader.read_value();
      if (!value.ok()) return std::nullopt;
      object[*key.value()] = std::move(value).value();
    } else if (!reader.skip_value().ok()) {
      return std::nullopt;
    }
  }
  if (!reader.end_object().ok()) return std::nullopt;
  reader.leave();
  if (!reader.finish().ok()) return std::nullopt;
  return object;
}

// Converts the small columns first and the payload last. The payload comes from the kept entry,
// from a read of one member or from a full parse, in that order of preference. completed_member
// narrows the payload of a completed job only; kept may be null, and the entry it points to is
// emptied when used.
Result<OptimizerJob> job_from_row(const sqlite::Statement& row,
                                  std::optional<std::string_view> completed_member,
                                  std::shared_ptr<KeptJobPayload>* kept = nullptr) {
  QUARN_TRY(const auto kind_text, row.column_text(2));
  QUARN_TRY(const auto status_text, row.column_text(3));
  QUARN_TRY(const auto retry_policy_json, row.column_text(12));
  QUARN_TRY(const auto failure_json, row.column_optional_text(13));
  QUARN_TRY(const auto payload_json, row.column_text(14));

  OptimizerJob job;
  const auto kind = jobs::parse_optimizer_job_kind(kind_text);
  if (!kind) {
    return conversion_failure(
        2, OptimizerError::invariant("unknown optimizer job kind " + json::quoted(kind_text)));
  }
  job.kind = *kind;
  const auto status = jobs::parse_optimizer_job_status(status_text);
  if (!status) {
    return conversion_failure(
        3, OptimizerError::invariant("unknown optimizer job status " + json::quoted(status_text)));
  }
  job.status = *status;
  auto retry_policy = jobs::RetryPolicy::from_json_text(retry_policy_json);
  if (!retry_policy.ok()) return conversion_failure(12, retry_policy.error());
  job.retry_policy = std::move(retry_policy).value();
  // The failure column may be NULL, which leaves job.failure unset; a text that is present must
  // parse.
  if (failure_json) {
    auto failure = failures::FailurePayload::from_json_text(*failure_json);
    if (!failure.ok()) return conversion_failure(13, failure.error());
    job.failure = std::move(failure).value();
  }
  // The ids were matched by kept_for; comparing the whole text makes sure that the row has not
  // been rewritten since the entry was made.
  const bool kept_text = kept != nullptr && *kept != nullptr && (*kept)->text == payload_json;
  if (completed_member && job.status == jobs::OptimizerJobStatus::Completed) {
    if (kept_text && (*kept)->member == *completed_member) {
      job.payload = Json::object();
      job.payload[(*kept)->member] = std::move((*kept)->payload);
      // The value has just been moved out, so the entry must go, or a later read would be given an
      // emptied payload.
      kept->reset();
      return job_columns_from_row(row, std::move(job));
    }
    // An absent member is no failure: the job then gets an empty object. Only malformed text or a
    // text that is not an object falls through to the full parse, which produces the error.
    if (auto narrow = object_with_member_only(payload_json, *completed_member)) {
      job.payload = std::move(*narrow);
      return job_columns_from_row(row, std::move(job));
    }
  }
  // Only an entry for the whole payload will do here. An entry for one member lacks the others, so
  // it is left in place and the text is parsed.
  if (kept_text && (*kept)->member.empty()) {
    job.payload = std::move((*kept)->payload);
    kept->reset();
    return job_columns_from_row(row, std::move(job));
  }
  auto payload = json_reader::parse_json(payload_json);
  if (!payload.ok()) return conversion_failure(14, payload.error());
  // Valid JSON is not enough: a stored [1] or null is reported as a conversion failure at position
  // 14.
  if (!payload->is_object()) {
    return conversion_failure(
        14, OptimizerError::json(record::invalid_type_message(record::describe_json(*payload),
                                                              "a JSON object")));
  }
  job.payload = std::move(payload).value();
  return job_columns_from_row(row, std::move(job));
}

// The store's kept payload when it is that of the job.
std::shared_ptr<KeptJobPayload>* kept_for(WorkspaceStore& store, std::string_view run_id,
                                          std::string_view job_id) {
  // Returns the address of the store's own slot and not a copy, so that job_from_row can empty it.
  // Null means there is no entry for this job.
  auto& kept = store.kept_job_payload();
  if (kept == nullptr || kept->run_id != run_id || kept->job_id != job_id) return nullptr;
  return &kept;
}

}  // namespace

// The row must come from a select with the columns in kOptimizerJobColumns order. No store is at
// hand here, so the payload is always parsed.
Result<OptimizerJob> optimizer_job_from_row(const sqlite::Statement& row) {
  return job_from_row(row, std::nullopt);
}

Result<std::optional<OptimizerJob>> maybe_optimizer_job(WorkspaceStore& store,
                                                        std::string_view run_id,
                                                        std::string_view job_id, JobRead read) {
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {} FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2",
                read == JobRead::Whole ? kOptimizerJobColumns
                                       : kOptimizerJobColumnsWithoutPayload)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, job_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<OptimizerJob>();
  // Without the payload the row carries '{}', which is not the stored text, so the kept entry is
  // not offered and remains for a later read of the whole job.
  QUARN_TRY(auto job, job_from_row(statement, std::nullopt,
                                   read == JobRead::Whole ? kept_for(store, run_id, job_id)
                                                          : nullptr));
  return std::optional<OptimizerJob>(std::move(job));
}

// The same read as maybe_optimizer_job, for callers to whom a missing job is an error.
Result<OptimizerJob> optimizer_job(WorkspaceStore& store, std::string_view run_id,
                                   std::string_view job_id, JobRead read) {
  QUARN_TRY(auto job, maybe_optimizer_job(store, run_id, job_id, read));
  if (!job) return missing_job(run_id, job_id);
  return std::move(*job);
}

// A completed job comes back with a payload reduced to the one member; a job in another status
// keeps its whole payload. A reduced job must not be passed to record_optimizer_job, which would
// replace the stored payload and lose the other members.
Result<OptimizerJob> optimizer_job_keeping_completed_member(WorkspaceStore& store,
                                                            std::string_view run_id,
                                                            std::string_view job_id,
                                                            std::string_view member) {
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {} FROM optimizer_jobs WHERE run_id = ?1 AND job_id = ?2",
                kOptimizerJobColumns)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, job_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return missing_job(run_id, job_id);
  return job_from_row(statement, member, kept_for(store, run_id, job_id));
}

// Only looks, so the answer may be out of date by the time of a claim; claim_optimizer_job tests
// the same condition again. A job whose lease has run out counts as not claimable until
// recover_expired_optimizer_jobs has dealt with it.
Result<bool> optimizer_job_claimable(WorkspaceStore& store, std::string_view run_id,
                                     std::string_view job_id) {
  QUARN_TRY(auto statement, store.connection().prepare(fmt::format(
                                "SELECT COUNT(*) FROM optimizer_jobs "
                                "WHERE run_id = ?1 AND job_id = ?2 AND {}",
                                kClaimable)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, job_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return false;
  QUARN_TRY(const auto count, statement.column_int64(0));
  return count > 0;
}

Result<std::optional<OptimizerJob>> claim_optimizer_job(WorkspaceStore& store,
                                                        std::string_view run_id,
                                                        std::string_view job_id,
                                                        std::string_view lease_id,
                                                        std::string_view worker_id,
                                                        std::uint64_t lease_seconds,
                                                        JobRead read_back) {
  // Lets a job whose holder vanished be claimed. With a backoff of 0 it is due at once and the
  // update below can take it; with a backoff of 30 it stays unavailable for another 30 seconds.
  QUARN_CHECK(recover_expired_optimizer_jobs(store, run_id));
  // The test and the change are one statement, so of two workers claiming the same job the second
  // finds it leased and gets an empty result. The attempt is counted here, at the claim: a stored
  // 0 becomes 1 before any work is done.
  QUARN_TRY(auto update,
            store.connection().prepare(fmt::format(
                "UPDATE optimizer_jobs SET status = 'leased', lease_id = ?3, worker_id = ?4, "
                "leased_at = datetime('now'), lease_expires_at = datetime('now', ?5), "
                "heartbeat_at = datetime('now'), next_retry_at = NULL, attempt = attempt + 1, "
                "updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND {}",
                kClaimable)));
  QUARN_CHECK(update.bind_text(1, run_id));
  QUARN_CHECK(update.bind_text(2, job_id));
  QUARN_CHECK(update.bind_text(3, lease_id));
  QUARN_CHECK(update.bind_text(4, worker_id));
  QUARN_CHECK(update.bind_text(5, seconds_ahead_modifier(lease_seconds)));
  return run_guarded(store, update, run_id, job_id, read_back);
}

// Also serves as the heartbeat: a job already running matches again, and each call moves the
// expiry to lease_seconds from now. The lease id must match, but the expiry is not tested, so a
// holder that is late can still extend a lease that has not been recovered. An empty result means
// the lease is no longer held.
Result<std::optional<OptimizerJob>> mark_optimizer_job_running(WorkspaceStore& store,
                                                               std::string_view run_id,
                                                               std::string_view job_id,
                                                               std::string_view lease_id,
                                                               std::uint64_t lease_seconds,
                                                               JobRead read_back) {
  QUARN_TRY(auto update,
            store.connection().prepare(fmt::format(
                "UPDATE optimizer_jobs SET status = 'running', heartbeat_at = datetime('now'), "
                "lease_expires_at = datetime('now', ?4), updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?3 AND {}",
                kHeld)));
  QUARN_CHECK(update.bind_text(1, run_id));
  QUARN_CHECK(update.bind_text(2, job_id));
  QUARN_CHECK(update.bind_text(3, lease_id));
  QUARN_CHECK(update.bind_text(4, seconds_ahead_modifier(lease_seconds)));
  return run_guarded(store, update, run_id, job_id, read_back);
}

// For the holder of the lease. The attempt counted at the claim stays spent, in contrast to
// put_back_optimizer_job_unspent.
Result<std::optional<OptimizerJob>> schedule_optimizer_job_retry(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::string_view lease_id, std::uint64_t delay_seconds,
    const failures::FailurePayload& failure) {
  return schedule_retry(store, "status IN ('leased', 'running')", lease_id, run_id, job_id,
                        delay_seconds, failure);
}

// Undoes the attempt that the claim counted: 0 became 1 at the claim and is 0 again here, with 0
// as the floor. No retry time is set, so the job can be claimed again at once. The failure is
// still stored with the row.
Result<bool> put_back_optimizer_job_unspent(WorkspaceStore& store, std::string_view run_id,
                                            std::string_view job_id, std::string_view lease_id,
                                            const failures::FailurePayload& failure) {
  QUARN_TRY(auto update,
            store.connection().prepare(
                "UPDATE optimizer_jobs SET status = 'retry_scheduled', lease_id = NULL, "
                "worker_id = NULL, leased_at = NULL, lease_expires_at = NULL, heartbeat_at = NULL, "
                "next_retry_at = NULL, attempt = CASE WHEN attempt > 0 THEN attempt - 1 ELSE 0 END, "
                "failure_json = ?4, updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND lease_id = ?3 "
                "AND status IN ('leased', 'running')"));
  QUARN_CHECK(update.bind_text(1, run_id));
  QUARN_CHECK(update.bind_text(2, job_id));
  QUARN_CHECK(update.bind_text(3, lease_id));
  QUARN_CHECK(update.bind_text(4, cache::stable_json(failure.serialize())));
  QUARN_CHECK(update.run());
  // False means that this lease no longer holds the job, and nothing was changed.
  return store.connection().changes() != 0;
}

// Brings back a job that had ended. There is no holder to check, since recovery clears the lease
// id of an expired job, so the status alone guards the update.
Result<std::optional<OptimizerJob>> schedule_terminal_optimizer_job_retry(
    WorkspaceStore& store, std::string_view run_id, std::string_view job_id,
    std::uint64_t delay_seconds, const failures::FailurePayload& failure) {
  return schedule_retry(store, "status IN ('failed', 'expired')", std::nullopt, run_id, job_id,
                        delay_seconds, failure);
}

// Works in two passes: it first collects the expired jobs with their policies, then updates them
// one by one. The result holds the jobs this call changed, both those to be retried and those that
// ended as expired.
Result<std::vector<OptimizerJob>> recover_expired_optimizer_jobs(WorkspaceStore& store,
                                                                 std::string_view run_id) {
  struct Expired {
    std::string job_id;
    std::uint64_t attempt = 0;
    jobs::RetryPolicy policy;
  };
  std::vector<Expired> expired;
  {
    // The select is closed at the end of this block, before the first update, so rows are not
    // changed under an open read. The job id breaks ties between equal expiry times and keeps the
    // order stable.
    QUARN_TRY(auto select, store.connection().prepare(fmt::format(
                               "SELECT job_id, attempt, retry_policy_json FROM optimizer_jobs "
                               "WHERE run_id = ?1 AND {} ORDER BY lease_expires_at, job_id",
                               kExpiredLease)));
    QUARN_CHECK(select.bind_text(1, run_id));
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      Expired entry;
      QUARN_TRY(entry.job_id, select.column_text(0));
      QUARN_TRY(const auto attempt, select.column_int64(1));
      entry.attempt = attempt < 0 ? 0 : static_cast<std::uint64_t>(attempt);
      QUARN_TRY(const auto policy_json, select.column_text(2));
      // A policy that does not read stops the recovery before any row changes.
      QUARN_TRY(entry.policy, jobs::RetryPolicy::from_json_text(policy_json));
      expired.push_back(std::move(entry));
    }
  }

  std::vector<OptimizerJob> recovered;
  if (expired.empty()) return recovered;
  // The condition is tested again for each job, so one whose lease was renewed or recovered by
  // another process after the select is left alone.
  QUARN_TRY(auto update,
            store.connection().prepare(fmt::format(
                "UPDATE optimizer_jobs SET status = ?3, lease_id = NULL, worker_id = NULL, "
                "lease_expires_at = NULL, heartbeat_at = NULL, "
                "next_retry_at = CASE WHEN ?4 = 1 THEN datetime('now', ?5) ELSE NULL END, "
                "updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND {}",
                kExpiredLease)));
  // No transaction is opened here: unless the caller holds one, jobs already updated stay updated
  // when a later one fails.
  for (const auto& entry : expired) {
    // The attempt includes the one whose lease ran out, as it was counted at the claim. With
    // max_attempts 3, attempts 1 and 2 are scheduled again and attempt 3 ends as expired.
    const bool retry = entry.attempt < entry.policy.max_attempts;
    // SQLite refuses new bindings on a statement that has been stepped and not reset. The guard
    // resets it at the end of every pass, also when a check returns early.
    sqlite::ResetOnExit reset(update);
    QUARN_CHECK(update.bind_text(1, run_id));
    QUARN_CHECK(update.bind_text(2, entry.job_id));
    QUARN_CHECK(update.bind_text(
        3, jobs::optimizer_job_status_name(retry ? OptimizerJobStatus::RetryScheduled
                                                 : OptimizerJobStatus::Expired)));
    QUARN_CHECK(update.bind_int64(4, retry ? 1 : 0));
    // Bound for both outcomes; the CASE in the statement uses it only when parameter 4 is 1.
    QUARN_CHECK(update.bind_text(5, seconds_ahead_modifier(entry.policy.backoff_seconds)));
    QUARN_TRY(auto job, run_guarded(store, update, run_id, entry.job_id));
    if (job) recovered.push_back(std::move(*job));
  }
  return recovered;
}

// Gives back at once what one worker holds, without waiting for the leases to run out. The
// attempts stay counted, no failure is recorded and the retry policy is not consulted. With no
// retry time set, the jobs can be claimed again immediately.
Result<std::vector<OptimizerJob>> release_worker_optimizer_jobs(WorkspaceStore& store,
                                                                std::string_view run_id,
                                                                std::string_view worker_id) {
  std::vector<std::string> job_ids;
  {
    // The ids are gathered in full and the select closed before any row is updated, as in the
    // recovery above.
    QUARN_TRY(auto select, store.connection().prepare(
                               "SELECT job_id FROM optimizer_jobs WHERE run_id = ?1 AND "
                               "worker_id = ?2 AND status IN ('leased', 'running') "
                               "ORDER BY job_id"));
    QUARN_CHECK(select.bind_text(1, run_id));
    QUARN_CHECK(select.bind_text(2, worker_id));
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      QUARN_TRY(auto job_id, select.column_text(0));
      job_ids.push_back(std::move(job_id));
    }
  }
  std::vector<OptimizerJob> released;
  if (job_ids.empty()) return released;
  // The guard restates the holder and the status, so a job another process
  // claimed or finished between the two statements is left alone.
  QUARN_TRY(auto update,
            store.connection().prepare(
                "UPDATE optimizer_jobs SET status = 'retry_scheduled', lease_id = NULL, "
                "worker_id = NULL, leased_at = NULL, lease_expires_at = NULL, "
                "heartbeat_at = NULL, next_retry_at = NULL, updated_at = datetime('now') "
                "WHERE run_id = ?1 AND job_id = ?2 AND worker_id = ?3 "
                "AND status IN ('leased', 'running')"));
  for (const auto& job_id : job_ids) {
    sqlite::ResetOnExit reset(update);
    QUARN_CHECK(update.bind_text(1, run_id));
    QUARN_CHECK(update.bind_text(2, job_id));
    QUARN_CHECK(update.bind_text(3, worker_id));
    QUARN_TRY(auto job, run_guarded(store, update, run_id, job_id));
    // A job that the guard left alone gives an empty result and is not reported as released.
    if (job) released.push_back(std::move(*job));
  }
  return released;
}

}  // namespace quarn_optimizer_platform::workspace
