// State changes of run requests after their claim: the lease holder's own
// changes, the administrative marks, recovery, and the spend of a failed
// attempt.

#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/artifacts.hpp"
#include "platform/base/files.hpp"
#include "platform/cache.hpp"
#include "platform/checkpoints.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/run_request_status.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/run_requests_internal.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

// What puts a held request back in the queue: no lease, no worker, and a
// run that had started counts as not started until it is claimed again.
constexpr std::string_view kRequeueAssignments =
    "UPDATE run_requests SET status = 'queued', lease_id = NULL, worker_id = NULL, "
    "lease_expires_at = NULL, "
    "started_at = CASE WHEN status = 'running' THEN NULL ELSE started_at END, ";

using Row = WorkspaceRunRequestStatus;
using OptionalRow = std::optional<WorkspaceRunRequestStatus>;

// A statement with its parameters bound in order from ?1.
struct Bound {
  // The numbers of the placeholders in the text must agree with the positions in `texts`: the
  // first entry is ?1, the second ?2, and so on.
  std::string sql;
  // Parameters travel as text, and an empty optional is bound as NULL. Where a column needs a
  // number, the SQL casts the text back, as in CAST(?2 AS INTEGER).
  std::vector<std::optional<std::string>> texts;
};

// SQLite counts parameters from 1 and the vector from 0, hence the shift by one. The first bind
// that fails ends the loop with its error.
Status bind_all(sqlite::Statement& statement, const std::vector<std::optional<std::string>>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    QUARN_CHECK(statement.bind_optional_text(static_cast<int>(i + 1), texts[i]));
  }
  return ok_status();
}

// Runs the statement; the number of rows it changed.
Result<std::int64_t> execute(WorkspaceStore& store, const Bound& bound) {
  // An update that matches no row is a success with 0, and the callers read a lost lease or a
  // changed status from that number. The count belongs to the connection's latest change, so it is
  // taken straight after the run, before another statement can replace it.
  QUARN_TRY(auto statement, store.connection().prepare(bound.sql));
  QUARN_CHECK(bind_all(statement, bound.texts));
  QUARN_CHECK(statement.run());
  return store.connection().changes();
}

// Builds the metadata of an operation record that has a single fact to tell, such as the reason of
// a pause or the status a request was recovered from.
operations::Metadata one_entry(std::string key, Json value) {
  operations::Metadata metadata;
  metadata.emplace(std::move(key), std::move(value));
  return metadata;
}

// Gives error_json the shape {"reason": ...}; for example, the reason pause_timeout is stored as
// {"reason":"pause_timeout"}.
std::string reason_json(std::string_view reason) {
  return cache::stable_json(Json{{"reason", std::string(reason)}});
}

// The lease-holder form: the update, and when it matched, the follow-up steps
// in the same transaction.
template <class Then>
Result<OptionalRow> lease_form(WorkspaceStore& store, std::string_view request_id, Bound bound,
                               Then&& then) {
  // The update's own WHERE clause is the test of the lease, so checking and changing are one step.
  // An empty result tells the worker that the request is no longer its own or has left the status
  // the change needs; that is an expected outcome and not an error.
  return detail::in_immediate_transaction(store, [&]() -> Result<OptionalRow> {
    QUARN_TRY(const auto changed, execute(store, bound));
    if (changed == 0) return OptionalRow();
    // The row is read again after the update and inside the transaction, so the follow-up steps
    // and the caller get the new status and expiry times.
    QUARN_TRY(auto row, run_request(store, request_id));
    QUARN_CHECK(then(row));
    return OptionalRow(std::move(row));
  });
}

// The status-confirming update of the administrative marks.
template <class Then>
Result<Row> confirmed_change(WorkspaceStore& store, std::string_view request_id,
                             std::string_view expected_status, const Bound& bound, Then&& then) {
  // Unlike the lease form, a change that matches nothing is an error here. A request whose status
  // rules the change out gets the same error as an unknown id, because the update cannot tell the
  // two apart.
  return detail::in_immediate_transaction(store, [&]() -> Result<Row> {
    QUARN_TRY(const auto changed, execute(store, bound));
    if (changed == 0) return detail::missing_request(request_id);
    QUARN_TRY(auto row, run_request(store, request_id));
    // The row must now carry the status the caller named. The test guards against a statement and
    // an `expected_status` that do not belong together.
    if (row.status != expected_status) {
      return OptimizerError::config(fmt::format("run request {} did not transition to {}",
                                                request_id, expected_status));
    }
    QUARN_CHECK(then(row));
    return row;
  });
}

// Marks the request's resource leases as released, for a request that ended or paused in good
// order. Recovery from a lost worker marks them expired instead.
Status release_leases(WorkspaceStore& store, const Row& row) {
  return update_resource_leases_for_request(store, row.request_id, "released");
}

// The spend is read after the failure has committed: it may open the run's
// own workspace, which must not wait on a transaction of this connection.
Result<Row> with_failed_attempt_spend(WorkspaceStore& store, const Row& failed) {
  // The spend is written to the request's row, so the row is read once more; the `failed` passed
  // in predates it. An error at this point leaves the request failed, as that change has already
  // committed.
  QUARN_CHECK(persist_failed_attempt_spend(store, failed));
  return run_request(store, failed.request_id);
}

// The two administrative completions differ only in their update, with or without a result. The
// release of the leases and the operation record are shared here.
Result<Row> completed_by(WorkspaceStore& store, std::string_view request_id, const Bound& bound) {
  return confirmed_change(store, request_id, "completed", bound, [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "complete_run_request", row, std::nullopt, {});
  });
}

// The result columns of a stored run result, bound in order after `first`.
std::vector<std::optional<std::string>> result_parameters(const Json& result) {
  // A result that is no object, a missing key and a value that is not a string all give an empty
  // optional, which clears the column to NULL.
  auto text_at = [&](std::string_view key) -> std::optional<std::string> {
    if (!result.is_object()) return std::nullopt;
    const auto found = result.find(std::string(key));
    if (found == result.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  std::optional<std::string> best_candidate_id;
  std::optional<std::string> cost;
  // Stays JSON null when the result has no usage. It is serialised all the same, so the column
  // then holds the text of a JSON null and not an SQL NULL.
  Json usage;
  std::optional<std::string> cursor;
  if (result.is_object()) {
    const auto best = result.find("best_candidate");
    if (best != result.end() && best->is_object()) {
      const auto id = best->find("candidate_id");
      if (id != best->end() && id->is_string()) best_candidate_id = id->get<std::string>();
    }
    const auto cost_value = result.find("cost_usd");
    if (cost_value != result.end() && cost_value->is_number()) {
      // The bound values are text, so the cost is written out as a number here and cast back to
      // REAL by the SQL of `result_assignments`.
      cost = json::format_float(cost_value->get<double>());
    }
    const auto usage_value = result.find("usage");
    if (usage_value != result.end()) usage = *usage_value;
    const auto cursor_value = result.find("optimizer_terminal_cursor");
    // A cursor counts only as a whole number that is not negative. The unsigned test comes first,
    // so that the signed read is made just for values held as signed.
    if (cursor_value != result.end() && cursor_value->is_number_integer() &&
        (cursor_value->is_number_unsigned() || cursor_value->get<std::int64_t>() >= 0)) {
      // SQLite stores integers as signed 64-bit values, so a larger cursor is left out rather than
      // stored wrong: 9223372036854775807 is kept and 9223372036854775808 is dropped.
      if (!cursor_value->is_number_unsigned() ||
          cursor_value->get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        cursor = cursor_value->dump();
      }
    }
  }
  // The seven values must stay in the order in which `result_assignments` numbers its
  // placeholders; a swap would still run and put values in the wrong columns.
  return {text_at("workspace_db_path"), text_at("manifest_path"), best_candidate_id, cost,
          cache::stable_json(usage), cache::stable_json(result), cursor};
}

// SQL of the result columns, numbering their parameters from `first`.
std::string result_assignments(int first) {
  // With `first` 3 the placeholders are ?3 to ?9, with 2 they are ?2 to ?8, so `first` must be one
  // more than the number of values bound before them. A result without a usable cursor keeps the
  // stored one through COALESCE; the other six columns are overwritten, with NULL where a value is
  // missing. The text sets updated_at itself, which is why the statements that include it do not.
  return fmt::format(
      "run_workspace_db_path = ?{}, result_manifest_path = ?{}, best_candidate_id = ?{}, "
      "cost_usd = CAST(?{} AS REAL), usage_json = ?{}, result_json = ?{}, "
      "optimizer_terminal_cursor = COALESCE(CAST(?{} AS INTEGER), optimizer_terminal_cursor), "
      "updated_at = datetime('now')",
      first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6);
}

// What each end of a request clears along with its status: a finished request has no holder, and
// no lease or pause deadline may be left for recovery to act on.
constexpr std::string_view kTerminalClears =
    "lease_id = NULL, worker_id = NULL, lease_expires_at = NULL, pause_expires_at = NULL";

// The statuses an administrative end may come from. The condition sits in the
// update itself: a worker that completes the request between a caller's read
// and its change must keep its result, not have it replaced or turned into a
// cancellation.
constexpr std::string_view kUnfinished = "status IN ('queued', 'leased', 'running', 'paused')";

}  // namespace

// ---- Lease forms ----

Result<OptionalRow> heartbeat_run_request(WorkspaceStore& store, std::string_view request_id,
                                          std::string_view lease_id,
                                          std::uint64_t lease_seconds) {
  // A lease that has run out cannot be renewed, even when recovery has not reached it yet. The
  // test for later than now is the exact opposite of the one in `recover_expired_run_requests`,
  // which takes a lease expiring at or before now, so at one moment a lease is either renewable or
  // recoverable. A lease without an expiry is accepted and gets one. The datetime texts have a
  // fixed width, so comparing them as text compares them in time.
  Bound bound{fmt::format("UPDATE run_requests SET lease_expires_at = datetime('now', ?3), "
                          "updated_at = datetime('now') WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {} "
                          "AND (lease_expires_at IS NULL OR lease_expires_at > datetime('now'))",
                          active_status_set_sql()),
              {std::string(request_id), std::string(lease_id), seconds_ahead_modifier(lease_seconds)}};
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(record_run_request_operation(store, "heartbeat_run_request", row,
                                             std::string(lease_id), {}));
    // Runs after the row was read back, so the resource leases are recorded from a request that
    // already has its new expiry.
    return record_resource_leases_for_request(store, row);
  });
}

Result<OptionalRow> mark_run_request_started_for_lease(WorkspaceStore& store,
                                                       std::string_view request_id,
                                                       std::string_view lease_id,
                                                       std::uint64_t lease_seconds) {
  // Accepts just the status 'leased', so a second start under the same lease matches nothing and
  // returns an empty result. COALESCE keeps an earlier start time: a run that was paused and
  // claimed again goes on from its first start, whereas one requeued from 'running' by recovery
  // had the time cleared and gets a new one.
  Bound bound{"UPDATE run_requests SET status = 'running', "
              "started_at = COALESCE(started_at, datetime('now')), "
              "lease_expires_at = datetime('now', ?3), updated_at = datetime('now') "
              "WHERE request_id = ?1 AND lease_id = ?2 AND status = 'leased'",
              {std::string(request_id), std::string(lease_id), seconds_ahead_modifier(lease_seconds)}};
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(record_run_request_operation(store, "start_run_request", row,
                                             std::string(lease_id), {}));
    return record_resource_leases_for_request(store, row);
  });
}

Result<bool> record_run_request_result_for_lease(WorkspaceStore& store,
                                                 std::string_view request_id,
                                                 std::string_view lease_id, const Json& result) {
  // Stores the result and leaves status, lease and resource leases as they are, so the worker
  // still has to complete the request. Being one statement, it needs no transaction around it.
  Bound bound{fmt::format("UPDATE run_requests SET {} WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {}",
                          result_assignments(3), active_status_set_sql()),
              {std::string(request_id), std::string(lease_id)}};
  // The request id and the lease id take ?1 and ?2, so the result's values are appended from ?3,
  // as `result_assignments(3)` expects.
  for (auto& parameter : result_parameters(result)) bound.texts.push_back(std::move(parameter));
  QUARN_TRY(const auto changed, execute(store, bound));
  // False means that the lease no longer holds the request and that nothing was stored.
  return changed > 0;
}

Result<OptionalRow> mark_run_request_completed_for_lease(WorkspaceStore& store,
                                                         std::string_view request_id,
                                                         std::string_view lease_id) {
  // Time is not tested here, unlike in the heartbeat: a worker whose lease has run out can still
  // complete the request as long as its lease id is in the row, that is, until recovery or another
  // change removes it. Clearing error_json also removes what an earlier recovery had left there.
  Bound bound{fmt::format("UPDATE run_requests SET status = 'completed', "
                          "finished_at = datetime('now'), {}, error_json = NULL, "
                          "updated_at = datetime('now') WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {}",
                          kTerminalClears, active_status_set_sql()),
              {std::string(request_id), std::string(lease_id)}};
  // The row read back has lost its lease id to the update, so the id for the operation record
  // comes from the caller's argument.
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "complete_run_request", row,
                                        std::string(lease_id), {});
  });
}

Result<OptionalRow> mark_run_request_completed_with_result_for_lease(WorkspaceStore& store,
                                                                     std::string_view request_id,
                                                                     std::string_view lease_id,
                                                                     const Json& result) {
  // Status and result are set by one update, so no reader can find the request completed while its
  // result is still to come.
  Bound bound{fmt::format("UPDATE run_requests SET status = 'completed', "
                          "finished_at = datetime('now'), {}, error_json = NULL, {} "
                          "WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {}",
                          kTerminalClears, result_assignments(3), active_status_set_sql()),
              {std::string(request_id), std::string(lease_id)}};
  for (auto& parameter : result_parameters(result)) bound.texts.push_back(std::move(parameter));
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "complete_run_request", row,
                                        std::string(lease_id), {});
  });
}

Result<OptionalRow> mark_run_request_cancelled_for_lease(WorkspaceStore& store,
                                                         std::string_view request_id,
                                                         std::string_view lease_id,
                                                         std::string_view reason) {
  // The reason is kept twice: as JSON in the row's error_json, where the request's state is read,
  // and in the metadata of the operation record written below.
  Bound bound{fmt::format("UPDATE run_requests SET status = 'cancelled', "
                          "finished_at = datetime('now'), {}, error_json = ?3, "
                          "updated_at = datetime('now') WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {}",
                          kTerminalClears, active_status_set_sql()),
              {std::string(request_id), std::string(lease_id), reason_json(reason)}};
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "cancel_run_request", row, std::string(lease_id),
                                        one_entry("reason", std::string(reason)));
  });
}

Result<OptionalRow> mark_run_request_failed_for_lease(WorkspaceStore& store,
                                                      std::string_view request_id,
                                                      std::string_view lease_id,
                                                      const Json& error) {
  Bound bound{fmt::format("UPDATE run_requests SET status = 'failed', "
                          "finished_at = datetime('now'), {}, error_json = ?3, "
                          "updated_at = datetime('now') WHERE request_id = ?1 AND lease_id = ?2 "
                          "AND status IN {}",
                          kTerminalClears, active_status_set_sql()),
              {std::string(request_id), std::string(lease_id), cache::stable_json(error)}};
  // The transaction of `lease_form` has ended by the time this returns, which the spend step after
  // it relies on.
  QUARN_TRY(auto failed,
            lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
              QUARN_CHECK(release_leases(store, row));
              return record_run_request_operation(store, "fail_run_request", row,
                                                  std::string(lease_id), one_entry("error", error));
            }));
  // The lease no longer held the request, so nothing was marked as failed and no spend is written.
  if (!failed) return OptionalRow();
  QUARN_TRY(auto row, with_failed_attempt_spend(store, *failed));
  return OptionalRow(std::move(row));
}

Result<OptionalRow> mark_run_request_paused_for_lease(WorkspaceStore& store,
                                                      std::string_view request_id,
                                                      std::string_view lease_id,
                                                      std::string_view reason,
                                                      std::uint64_t pause_seconds) {
  // The pause takes the lease away, so the worker's later heartbeats and completion under that
  // lease id match nothing. The started_at column is left alone, which lets a resumed run keep its
  // first start time.
  Bound bound{fmt::format("UPDATE run_requests SET status = 'paused', lease_id = NULL, "
                          "worker_id = NULL, lease_expires_at = NULL, "
                          "pause_expires_at = datetime('now', ?3), updated_at = datetime('now') "
                          "WHERE request_id = ?1 AND lease_id = ?2 AND status IN {}",
                          active_status_set_sql()),
              {std::string(request_id), std::string(lease_id), seconds_ahead_modifier(pause_seconds)}};
  // Both pause forms record the operation without a lease id; the cancelling, completing and
  // failing lease forms pass theirs on.
  return lease_form(store, request_id, std::move(bound), [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "pause_run_request", row, std::nullopt,
                                        one_entry("reason", std::string(reason)));
  });
}

// ---- Administrative marks ----

Result<Row> mark_run_request_paused(WorkspaceStore& store, std::string_view request_id,
                                    std::string_view reason, std::uint64_t pause_seconds) {
  // No lease is asked for, so this takes the request from whoever holds it. A request that is
  // already paused is accepted too, and pausing it again sets a new deadline counted from now.
  const Bound bound{"UPDATE run_requests SET status = 'paused', lease_id = NULL, "
                    "worker_id = NULL, lease_expires_at = NULL, "
                    "pause_expires_at = datetime('now', ?2), updated_at = datetime('now') "
                    "WHERE request_id = ?1 AND status IN ('queued', 'leased', 'running', 'paused')",
                    {std::string(request_id), seconds_ahead_modifier(pause_seconds)}};
  return confirmed_change(store, request_id, "paused", bound, [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "pause_run_request", row, std::nullopt,
                                        one_entry("reason", std::string(reason)));
  });
}

Result<Row> mark_run_request_resumed(WorkspaceStore& store, std::string_view request_id) {
  // The request goes back to the queue for a new claim instead of to its former worker. The
  // deadline is cleared with it, and there are no resource leases to release here because the
  // pause marks above already did so.
  const Bound bound{"UPDATE run_requests SET status = 'queued', lease_id = NULL, "
                    "worker_id = NULL, lease_expires_at = NULL, pause_expires_at = NULL, "
                    "updated_at = datetime('now') WHERE request_id = ?1 AND status = 'paused'",
                    {std::string(request_id)}};
  return confirmed_change(store, request_id, "queued", bound, [&](const Row& row) -> Status {
    return record_run_request_operation(store, "resume_run_request", row, std::nullopt, {});
  });
}

Result<Row> mark_run_request_stop_requested(WorkspaceStore& store, std::string_view request_id,
                                            const Json& stop_record) {
  // The stop is a note and not a change of status: the request keeps its status and its lease, and
  // the record sits in result_json for others to find. A result stored later writes the same
  // column and so replaces the record. Paused requests are not accepted.
  const Bound bound{"UPDATE run_requests SET result_json = ?2, updated_at = datetime('now') "
                    "WHERE request_id = ?1 AND status IN ('queued', 'leased', 'running')",
                    {std::string(request_id), cache::stable_json(stop_record)}};
  // Written out instead of going through `confirmed_change`, which checks for one expected status;
  // here the status may be any of three and stays as it was.
  return detail::in_immediate_transaction(store, [&]() -> Result<Row> {
    QUARN_TRY(const auto changed, execute(store, bound));
    if (changed == 0) return detail::missing_request(request_id);
    QUARN_TRY(auto row, run_request(store, request_id));
    QUARN_CHECK(record_run_request_operation(store, "stop_run_request", row, std::nullopt, {}));
    return row;
  });
}

Result<Row> mark_run_request_cancelled(WorkspaceStore& store, std::string_view request_id,
                                       std::string_view reason) {
  // A request that has already completed, failed or been cancelled does not match `kUnfinished`,
  // so the call returns an error and the earlier outcome stands.
  const Bound bound{fmt::format("UPDATE run_requests SET status = 'cancelled', "
                                "finished_at = datetime('now'), {}, error_json = ?2, "
                                "updated_at = datetime('now') WHERE request_id = ?1 AND {}",
                                kTerminalClears, kUnfinished),
                    {std::string(request_id), reason_json(reason)}};
  return confirmed_change(store, request_id, "cancelled", bound, [&](const Row& row) -> Status {
    QUARN_CHECK(release_leases(store, row));
    return record_run_request_operation(store, "cancel_run_request", row, std::nullopt,
                                        one_entry("reason", std::string(reason)));
  });
}

Result<Row> mark_run_request_completed(WorkspaceStore& store, std::string_view request_id) {
  const Bound bound{fmt::format("UPDATE run_requests SET status = 'completed', "
                                "finished_at = datetime('now'), {}, error_json = NULL, "
                                "updated_at = datetime('now') WHERE request_id = ?1 AND {}",
                                kTerminalClears, kUnfinished),
                    {std::string(request_id)}};
  return completed_by(store, request_id, bound);
}

Result<Row> mark_run_request_completed_with_result(WorkspaceStore& store,
                                                   std::string_view request_id,
                                                   const Json& result) {
  // Only the request id comes before the result's values, so they are numbered from ?2 here and
  // not from ?3 as in the lease form. The update's updated_at comes from `result_assignments`.
  Bound bound{fmt::format("UPDATE run_requests SET status = 'completed', "
                          "finished_at = datetime('now'), {}, error_json = NULL, {} "
                          "WHERE request_id = ?1 AND {}",
                          kTerminalClears, result_assignments(2), kUnfinished),
              {std::string(request_id)}};
  for (auto& parameter : result_parameters(result)) bound.texts.push_back(std::move(parameter));
  return completed_by(store, request_id, bound);
}

Result<Row> mark_run_request_failed(WorkspaceStore& store, std::string_view request_id,
                                    const Json& error) {
  const Bound bound{fmt::format("UPDATE run_requests SET status = 'failed', "
                                "finished_at = datetime('now'), {}, error_json = ?2, "
                                "updated_at = datetime('now') WHERE request_id = ?1 AND {}",
                                kTerminalClears, kUnfinished),
                    {std::string(request_id), cache::stable_json(error)}};
  // The status, the released leases and the operation record commit together; the spend follows in
  // a step of its own.
  QUARN_TRY(const auto failed,
            confirmed_change(store, request_id, "failed", bound, [&](const Row& row) -> Status {
              QUARN_CHECK(release_leases(store, row));
              return record_run_request_operation(store, "fail_run_request", row, std::nullopt,
                                                  one_entry("error", error));
            }));
  return with_failed_attempt_spend(store, failed);
}

Status record_run_request_result(WorkspaceStore& store, std::string_view request_id,
                                 const Json& result) {
  // There is no condition on status or lease, so the result of a finished request can be replaced
  // as well. An unknown request id changes nothing and is still a success.
  Bound bound{fmt::format("UPDATE run_requests SET {} WHERE request_id = ?1",
                          result_assignments(2)),
              {std::string(request_id)}};
  for (auto& parameter : result_parameters(result)) bound.texts.push_back(std::move(parameter));
  QUARN_CHECK(execute(store, bound));
  return ok_status();
}

Status mark_cancelled_run_request_settled(WorkspaceStore& store, std::string_view request_id) {
  // Just the first settling of a cancelled request is recorded. A repeated call, or one for a
  // request in another status, matches nothing, keeps the stored time and returns success.
  QUARN_CHECK(execute(store, {"UPDATE run_requests SET workspace_settled_at = datetime('now') "
                              "WHERE request_id = ?1 AND status = 'cancelled' "
                              "AND workspace_settled_at IS NULL",
                              {std::string(request_id)}}));
  return ok_status();
}

Result<bool> delete_run_request_by_run_id(WorkspaceStore& store, std::string_view run_id) {
  return detail::in_immediate_transaction(store, [&]() -> Result<bool> {
    const std::vector<std::optional<std::string>> parameters{std::string(run_id)};
    // Leases and operations go before the request they belong to, in one transaction, so no reader
    // sees them without it. They are removed even when no request row is found.
    QUARN_CHECK(execute(store, {"DELETE FROM resource_leases WHERE run_id = ?1", parameters}));
    QUARN_CHECK(execute(store, {"DELETE FROM operations WHERE run_id = ?1", parameters}));
    QUARN_TRY(const auto deleted,
              execute(store, {"DELETE FROM run_requests WHERE run_id = ?1", parameters}));
    // The answer is about the request rows alone: leases or operations that were deleted without
    // one still give false.
    return deleted > 0;
  });
}

// ---- Recovery ----

Result<std::vector<Row>> recover_expired_run_requests(WorkspaceStore& store) {
  // Holds the rows as they are after recovery: first the requests put back in the queue, then
  // those cancelled because their pause ran out.
  std::vector<Row> recovered;

  // The candidates are collected first and the select ends with its block, so no read is open on
  // the table while the transactions below change it.
  std::vector<std::pair<std::string, std::string>> expired;
  {
    QUARN_TRY(auto select, store.connection().prepare(fmt::format(
                               "SELECT request_id, status FROM run_requests "
                               "WHERE status IN {} "
                               "AND lease_expires_at IS NOT NULL "
                               "AND lease_expires_at <= datetime('now') "
                               "ORDER BY lease_expires_at ASC, request_id ASC",
                               active_status_set_sql())));
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      QUARN_TRY(auto request_id, select.column_text(0));
      QUARN_TRY(auto status, select.column_text(1));
      expired.emplace_back(std::move(request_id), std::move(status));
    }
  }
  for (const auto& entry : expired) {
    // Not a structured binding: the lambda below captures both, which clang
    // before 16 refuses for bindings.
    const auto& request_id = std::get<0>(entry);
    // The status seen by the select is what the error and the operation record name as the one
    // recovered from; the row itself says 'queued' after the update.
    const auto& status = std::get<1>(entry);
    // For a running request this gives
    // {"reason_code":"lease_expired","recovered_from_status":"running"}. It goes into error_json
    // although the request is queued again, and a later completion clears it.
    const std::string error_json = cache::stable_json(
        Json{{"reason_code", "lease_expired"}, {"recovered_from_status", status}});
    // Each request has its own transaction, so those already recovered stay recovered when a later
    // one fails and ends the call with an error.
    QUARN_TRY(auto row, detail::in_immediate_transaction(store, [&]() -> Result<OptionalRow> {
      // The conditions of the select are repeated because time has passed since: a worker may have
      // completed the request or recovery may have run elsewhere. Such a request matches nothing
      // and keeps its new state.
      QUARN_TRY(const auto changed,
                execute(store, {fmt::format("{}error_json = ?2, updated_at = datetime('now') "
                                            "WHERE request_id = ?1 AND status IN {} "
                                            "AND lease_expires_at IS NOT NULL "
                                            "AND lease_expires_at <= datetime('now')",
                                            kRequeueAssignments,
                                            active_status_set_sql()),
                                {request_id, error_json}}));
      if (changed == 0) return OptionalRow();
      QUARN_TRY(auto read, run_request(store, request_id));
      // Marked expired rather than released, since the worker did not hand these leases back
      // itself.
      QUARN_CHECK(update_resource_leases_for_request(store, request_id, "expired"));
      QUARN_CHECK(record_run_request_operation(store, "recover_run_request", read, std::nullopt,
                                               one_entry("recovered_from_status", status)));
      return OptionalRow(std::move(read));
    }));
    // A request that changed between the select and its update is left out of the result.
    if (row) recovered.push_back(std::move(*row));
  }

  // The paused requests are handled the same way, collected first and then changed one by one. A
  // pause without a deadline is not selected and so does not time out here.
  std::vector<std::string> paused;
  {
    QUARN_TRY(auto select, store.connection().prepare(
                               "SELECT request_id FROM run_requests WHERE status = 'paused' "
                               "AND pause_expires_at IS NOT NULL "
                               "AND pause_expires_at <= datetime('now') "
                               "ORDER BY pause_expires_at ASC, request_id ASC"));
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      QUARN_TRY(auto request_id, select.column_text(0));
      paused.push_back(std::move(request_id));
    }
  }
  const std::string timeout_json = reason_json("pause_timeout");
  for (const auto& request_id : paused) {
    // A pause that runs out ends the request as cancelled; it is not queued again. The update
    // tests status and deadline once more, so a request that was resumed or paused anew in the
    // meantime is left alone.
    QUARN_TRY(auto row, detail::in_immediate_transaction(store, [&]() -> Result<OptionalRow> {
      QUARN_TRY(const auto changed,
                execute(store, {"UPDATE run_requests SET status = 'cancelled', "
                                "finished_at = datetime('now'), lease_id = NULL, "
                                "worker_id = NULL, lease_expires_at = NULL, "
                                "pause_expires_at = NULL, error_json = ?2, "
                                "updated_at = datetime('now') WHERE request_id = ?1 "
                                "AND status = 'paused' AND pause_expires_at IS NOT NULL "
                                "AND pause_expires_at <= datetime('now')",
                                {request_id, timeout_json}}));
      if (changed == 0) return OptionalRow();
      QUARN_TRY(auto read, run_request(store, request_id));
      QUARN_CHECK(release_leases(store, read));
      QUARN_CHECK(record_run_request_operation(store, "cancel_run_request", read, std::nullopt,
                                               one_entry("reason", "pause_timeout")));
      return OptionalRow(std::move(read));
    }));
    if (row) recovered.push_back(std::move(*row));
  }
  return recovered;
}

namespace {

// How far the run has come by its newest cursor checkpoint in its own
// workspace: the rollouts it has done and the candidates it holds, both of
// which only grow. Checkpoints that move nothing on (a start, a pause, a cut
// turn's charge) leave it alone. 0 when the run has no checkpoint yet; none
// when its workspace cannot be read. One indexed read per held request, once
// per start.
std::optional<std::int64_t> cursor_progress(
    const std::string& run_dir, const std::optional<std::string>& run_workspace_db_path,
    const std::string& run_id) {
  // The workspace named by the request comes first, and the run directory's own is used when there
  // is no such name. With neither there is nowhere a checkpoint could be, which counts as no
  // progress.
  std::filesystem::path path;
  if (run_workspace_db_path) {
    path = *run_workspace_db_path;
  } else if (!run_dir.empty()) {
    path = std::filesystem::path(run_dir) / std::string(artifacts::kWorkspaceDbFile);
  } else {
    return std::int64_t{0};
  }
  // A missing file means that the run never got as far as a checkpoint, hence 0, a value that
  // later progress can be compared with. None would rule out that comparison.
  if (!files::real_file_system().exists(path)) return std::int64_t{0};
  auto opened = WorkspaceStore::open_existing(path);
  // Errors become none and are not passed on, so that one unreadable workspace does not stop the
  // recovery of the other requests.
  if (!opened.ok()) return std::nullopt;
  // The newest checkpoint is the one with the highest sequence number, with the creation time
  // deciding between equal ones. Its two counts are added up: 40 rollouts and 3 candidates give a
  // progress of 43.
  auto select = opened->connection().prepare(
      "SELECT rollout_count + candidate_count FROM checkpoints WHERE run_id = ?1 AND "
      "checkpoint_kind = ?2 ORDER BY sequence_number DESC, created_at DESC LIMIT 1");
  if (!select.ok()) return std::nullopt;
  if (!select->bind_text(1, run_id).ok() ||
      !select->bind_text(2, checkpoints::kGepaCursorKind).ok()) {
    return std::nullopt;
  }
  auto found = select->step();
  if (!found.ok()) return std::nullopt;
  // In SQL a sum with a NULL in it is NULL, so a checkpoint that lacks one of the counts is
  // treated like a run without a checkpoint.
  if (!*found || select->column_type(0) != sqlite::ColumnType::Integer) return std::int64_t{0};
  auto progress = select->column_int64(0);
  if (!progress.ok()) return std::nullopt;
  return *progress;
}

}  // namespace

Result<std::vector<Row>> recover_orphaned_run_requests(WorkspaceStore& store,
                                                       const Json& crash_record) {
  // A copy of the columns needed to judge a held request, taken before any request is changed.
  struct Orphan {
    std::string request_id;
    std::string run_id;
    std::string status;
    // How many orphanings in a row, without progress between them, the request had before this
    // one.
    std::int64_t orphaned_count = 0;
    // The progress noted at the last orphaning. It is empty when none was noted, and then the run
    // cannot be shown to have moved on.
    std::optional<std::int64_t> orphaned_at_progress;
    std::string run_dir;
    std::optional<std::string> run_workspace_db_path;
  };
  std::vector<Orphan> held;
  {
    // Leases are taken regardless of their expiry, so this must run while no worker is still at
    // work on this store's requests: a live one would lose its lease and its request would be
    // queued a second time.
    QUARN_TRY(auto select,
              store.connection().prepare(fmt::format(
                  "SELECT request_id, run_id, status, orphaned_count, orphaned_at_progress, "
                  "run_dir, run_workspace_db_path "
                  "FROM run_requests WHERE status IN {} ORDER BY request_id ASC",
                  active_status_set_sql())));
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      Orphan orphan;
      QUARN_TRY(orphan.request_id, select.column_text(0));
      QUARN_TRY(orphan.run_id, select.column_text(1));
      QUARN_TRY(orphan.status, select.column_text(2));
      QUARN_TRY(orphan.orphaned_count, select.column_int64(3));
      // The column may be NULL, so its type is looked at before it is read; the run directory and
      // workspace path below are treated alike.
      if (select.column_type(4) == sqlite::ColumnType::Integer) {
        QUARN_TRY(orphan.orphaned_at_progress, select.column_int64(4));
      }
      if (select.column_type(5) == sqlite::ColumnType::Text) {
        QUARN_TRY(orphan.run_dir, select.column_text(5));
      }
      if (select.column_type(6) == sqlite::ColumnType::Text) {
        QUARN_TRY(orphan.run_workspace_db_path, select.column_text(6));
      }
      held.push_back(std::move(orphan));
    }
  }
  std::vector<Row> recovered;
  if (held.empty()) return recovered;
  Json error = crash_record;
  // A crash record that is an object gets the cause and the ids of all the runs held at the crash,
  // so each request's error shows which others were in flight with it. A record of another type is
  // stored as it came.
  if (error.is_object()) {
    Json run_ids = Json::array();
    for (const auto& orphan : held) run_ids.push_back(orphan.run_id);
    error["cause"] = "service_crash";
    error["leased_run_ids"] = std::move(run_ids);
  }
  for (const auto& orphan : held) {
    const std::optional<std::int64_t> progress =
        cursor_progress(orphan.run_dir, orphan.run_workspace_db_path, orphan.run_id);
    // Only crashes in a row with the run standing still count against it: a
    // run that got further since its last orphaning came through that start,
    // so what ended this one need not be the run. A run whose progress
    // cannot be read, or that was orphaned before it was kept, is counted.
    const bool moved_on = progress && orphan.orphaned_at_progress &&
                          *progress > *orphan.orphaned_at_progress;
    // Say the request has a count of 2 and a noted progress of 40. At 55 now, the run has moved
    // on: the earlier count becomes 0 and the new one 1. At 40 again, the earlier count stays 2
    // and the new one is 3.
    const std::int64_t earlier_count = moved_on ? 0 : orphan.orphaned_count;
    const std::int64_t orphaned_count = earlier_count + 1;
    const std::string count_text = std::to_string(orphaned_count);
    // An unreadable progress is stored as NULL, which replaces the earlier mark, so the next
    // orphaning has nothing to compare with and is counted too.
    const std::optional<std::string> progress_text =
        progress ? std::optional<std::string>(std::to_string(*progress)) : std::nullopt;
    // Each request starts from a fresh copy, because the count, message and former status added
    // below are its own.
    Json stored = error;
    if (stored.is_object()) stored["orphaned_count"] = orphaned_count;
    // The same as asking whether the new count reaches the limit. If the limit were 3, an earlier
    // count of 2 would end the run at this third orphaning, and an earlier count of 1 would queue
    // it again.
    if (earlier_count >= kOrphaningsBeforeFailure - 1) {
      // A run that was in flight at every crash may be what crashes its
      // service: taken up again it would bring down each new start.
      if (stored.is_object()) {
        stored["message"] = fmt::format(
            "the service stopped without an orderly end while running this run {} times (a "
            "crash or a kill); it is not taken up again",
            orphaned_count);
      }
      // The count and the progress are saved in an update of their own because
      // `mark_run_request_failed` does not write those columns.
      QUARN_CHECK(execute(store, {"UPDATE run_requests SET orphaned_count = CAST(?2 AS INTEGER), "
                                  "orphaned_at_progress = CAST(?3 AS INTEGER) "
                                  "WHERE request_id = ?1",
                                  {orphan.request_id, count_text, progress_text}}));
      // The administrative form is used since nobody holds the lease any more. It also releases
      // the resource leases and stores what the attempt spent, which a requeued request does not
      // need yet.
      QUARN_TRY(auto row, mark_run_request_failed(store, orphan.request_id, stored));
      recovered.push_back(std::move(row));
      continue;
    }
    // Added only when the request is queued again; the error of a failed one carries the message
    // instead.
    if (stored.is_object()) stored["recovered_from_status"] = orphan.status;
    const std::string error_json = cache::stable_json(stored);
    QUARN_TRY(auto row, detail::in_immediate_transaction(store, [&]() -> Result<OptionalRow> {
      // Its run's workspace holds every checkpoint the run had written: the
      // next claim continues it from the last one, as after an expired lease.
      QUARN_TRY(const auto changed,
                execute(store, {fmt::format("{}orphaned_count = CAST(?3 AS INTEGER), "
                                            "orphaned_at_progress = CAST(?4 AS INTEGER), "
                                            "error_json = ?2, updated_at = datetime('now') "
                                            "WHERE request_id = ?1 AND status IN {}",
                                            kRequeueAssignments,
                                            active_status_set_sql()),
                                {orphan.request_id, error_json, count_text,
                                 progress_text}}));
      // The request left the active statuses after it was read, so its new state stands and it is
      // not reported as recovered.
      if (changed == 0) return OptionalRow();
      QUARN_TRY(auto read, run_request(store, orphan.request_id));
      QUARN_CHECK(update_resource_leases_for_request(store, orphan.request_id, "expired"));
      operations::Metadata metadata = one_entry("recovered_from_status", orphan.status);
      // The same operation name serves expired leases and crashes, and this entry tells the two
      // apart in the record.
      metadata.emplace("reason_code", Json("service_crash"));
      QUARN_CHECK(record_run_request_operation(store, "recover_run_request", read, std::nullopt,
                                               std::move(metadata)));
      return OptionalRow(std::move(read));
    }));
    if (row) recovered.push_back(std::move(*row));
  }
  return recovered;
}

// ---- Spend ----

Status persist_failed_attempt_spend(WorkspaceStore& store, const Row& request) {
  // Declared out here so that the opened workspace lives until the totals are read; it stays empty
  // when the run has no workspace file of its own.
  std::optional<WorkspaceStore> run_store;
  // A request names its run's workspace once the run has ended on its own;
  // one failed by the service (a crash, a container that stayed away) names
  // none, and its run keeps its records in the run directory's workspace.
  std::optional<std::filesystem::path> path;
  if (request.run_workspace_db_path) {
    path = std::filesystem::path(*request.run_workspace_db_path);
  } else if (!request.run_dir.empty()) {
    path = std::filesystem::path(request.run_dir) / std::string(artifacts::kWorkspaceDbFile);
  }
  // Without a file the totals are read from `store` itself. A file that exists and cannot be
  // opened is an error, whereas `cursor_progress` makes do without a value.
  if (path && files::real_file_system().exists(*path)) {
    QUARN_TRY(auto opened, WorkspaceStore::open_existing(*path));
    run_store.emplace(std::move(opened));
  }
  QUARN_TRY(const auto totals,
            usage_totals_for_run(run_store ? *run_store : store, request.run_id));
  // The run's workspace is closed before the write below, as nothing more is read from it.
  run_store.reset();
  // Uses the statement directly and not `execute`, because the cost is bound as a number and
  // `Bound` carries text alone.
  QUARN_TRY(auto update, store.connection().prepare(
                             "UPDATE run_requests SET cost_usd = ?2, usage_json = ?3, "
                             "updated_at = datetime('now') WHERE request_id = ?1"));
  QUARN_CHECK(update.bind_text(1, request.request_id));
  if (totals.cost_usd) {
    QUARN_CHECK(update.bind_double(2, *totals.cost_usd));
  } else {
    // An unknown cost is written as NULL rather than 0, which would read as a run that cost
    // nothing. It also replaces a cost stored earlier.
    QUARN_CHECK(update.bind_null(2));
  }
  QUARN_CHECK(update.bind_text(3, cache::stable_json(totals.usage)));
  return update.run();
}

// Looks in two places: the totals on the run's own row come first, and the usage ledger is added
// up when that row is missing or has neither a cost nor a usage.
Result<RunUsageTotals> usage_totals_for_run(WorkspaceStore& store, std::string_view run_id) {
  {
    QUARN_TRY(auto statement, store.connection().prepare(
                                  "SELECT cost_usd, usage_json FROM optimization_runs "
                                  "WHERE run_id = ?1"));
    QUARN_CHECK(statement.bind_text(1, run_id));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      QUARN_TRY(const auto cost, statement.column_optional_double(0));
      QUARN_TRY(const auto usage_text, statement.column_optional_text(1));
      Json usage = parse_json_or_null(usage_text);
      // One of the two is enough. A row with a cost and no usage is returned with its usage null,
      // and the ledger is not asked for the missing half.
      if (cost || !usage.is_null()) return RunUsageTotals{cost, std::move(usage)};
    }
  }
  QUARN_TRY(auto statement, store.connection().prepare(
                                "SELECT cost_usd, prompt_tokens, completion_tokens, total_tokens "
                                "FROM usage_ledger WHERE run_id = ?1"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  std::vector<std::optional<double>> costs;
  std::int64_t sums[3] = {0, 0, 0};
  // Tells a run without ledger rows from one whose rows add up to zero.
  bool any = false;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    any = true;
    QUARN_TRY(auto cost, statement.column_optional_double(0));
    // Missing costs are passed on as well, leaving it to the fold to decide what they mean for the
    // total.
    costs.push_back(cost);
    // The three token columns follow the cost in the select, so sum 0 reads column 1, sum 1 column
    // 2 and sum 2 column 3.
    for (int i = 0; i < 3; ++i) {
      QUARN_TRY(const auto count, statement.column_int64(i + 1));
      // Counts of zero or less are skipped, so a sum can only grow and the subtraction in the test
      // below cannot overflow.
      if (count > 0) {
        // Signed overflow is undefined in C++, so the test subtracts before anything is added.
        // With a sum 5 below the maximum and a count of 10, the sum is above the maximum less 10
        // and is set to the maximum; with a count of 5 it is added and reaches the maximum
        // exactly.
        sums[i] = sums[i] > std::numeric_limits<std::int64_t>::max() - count
                      ? std::numeric_limits<std::int64_t>::max()
                      : sums[i] + count;
      }
    }
  }
  // Nothing was recorded for the run, so cost and usage stay unknown instead of being reported as
  // zero tokens.
  if (!any) return RunUsageTotals{std::nullopt, Json()};
  return RunUsageTotals{usage::fold_reported_cost(costs),
                        Json{{"prompt_tokens", sums[0]},
                             {"completion_tokens", sums[1]},
                             {"total_tokens", sums[2]}}};
}

}  // namespace quarn_optimizer_platform::workspace
