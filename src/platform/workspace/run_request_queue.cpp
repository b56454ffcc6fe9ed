// The queue reads the service's workers make of run_requests.

#include <utility>

#include <fmt/format.h>

#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/run_request_status.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/schema.hpp"

namespace quarn_optimizer_platform::workspace {
namespace {

using Row = WorkspaceRunRequestStatus;

// The rows of `SELECT <columns> FROM run_requests <tail>`, with the texts
// bound in order from ?1.
Result<std::vector<Row>> queue_rows_where(WorkspaceStore& store, std::string_view tail,
                                    std::initializer_list<std::string_view> texts = {}) {
  // The tail is pasted into the statement as it stands, so callers give it fixed text and pass
  // outside values through `texts`. The column list has to be kRunRequestColumns because
  // run_request_from_row reads by position.
  QUARN_TRY(auto statement,
            store.connection().prepare(
                fmt::format("SELECT {} FROM run_requests {}", kRunRequestColumns, tail)));
  // SQLite numbers parameters from 1, so the first text lands on ?1 and the second on ?2.
  int index = 1;
  for (const auto text : texts) QUARN_CHECK(statement.bind_text(index++, text));
  std::vector<Row> rows;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto row, run_request_from_row(statement));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The status alone decides: a request whose lease time has passed is still listed while its row
// says leased or running.
Result<std::vector<Row>> held_run_requests(WorkspaceStore& store) {
  return queue_rows_where(store,
                    fmt::format("WHERE status IN {} ORDER BY request_id", active_status_set_sql()));
}

// A held row without a worker id matches no worker here, since a comparison with NULL is never
// true in SQL.
Result<std::vector<Row>> held_run_requests_of_worker(WorkspaceStore& store,
                                                     std::string_view worker_id) {
  return queue_rows_where(store,
                    fmt::format("WHERE status IN {} AND worker_id = ?1 "
                                "ORDER BY submitted_at, request_id",
                                active_status_set_sql()),
                    {worker_id});
}

// Takes the same order as held_run_requests_of_worker, so the result is the row that would be
// first in that list, read without fetching the others.
Result<std::optional<Row>> first_held_run_request_of_worker(WorkspaceStore& store,
                                                            std::string_view worker_id) {
  QUARN_TRY(auto rows, queue_rows_where(store,
                                  fmt::format("WHERE status IN {} AND worker_id = ?1 "
                                              "ORDER BY submitted_at, request_id LIMIT 1",
                                              active_status_set_sql()),
                                  {worker_id}));
  if (rows.empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows.front()));
}

// Both ids must match on one held row. A worker whose request was released and claimed again under
// another lease gets false, although the request is held. The lease's expiry time is not looked
// at.
Result<bool> run_request_held_under_lease(WorkspaceStore& store, std::string_view request_id,
                                          std::string_view lease_id) {
  QUARN_TRY(auto statement,
            store.connection().prepare(
                fmt::format("SELECT 1 FROM run_requests WHERE request_id = ?1 AND lease_id = ?2 "
                            "AND status IN {}",
                            active_status_set_sql())));
  QUARN_CHECK(statement.bind_text(1, request_id));
  QUARN_CHECK(statement.bind_text(2, lease_id));
  // The selected 1 is never read; whether a row came back is the answer.
  return statement.step();
}

// A claim sets leased_at and a release leaves it in place, so on a queued row a value there tells
// of an earlier claim. Requests still waiting for their first claim are left out.
Result<std::vector<Row>> run_requests_held_now_or_before(WorkspaceStore& store) {
  return queue_rows_where(store, fmt::format("WHERE status IN {} OR "
                                       "(status IN ('queued', 'paused') AND leased_at IS NOT NULL) "
                                       "ORDER BY submitted_at, request_id",
                                       active_status_set_sql()));
}

Result<RunRequestQueueSnapshot> run_request_queue_snapshot(WorkspaceStore& store) {
  // Runs ahead of the reads, so the list and the counts show the rows as the recovery left them.
  QUARN_CHECK(recover_expired_run_requests(store));
  auto& connection = store.connection();
  // One transaction gives the reads the same view of the database; without it a write between them
  // could make the live list disagree with the counts.
  QUARN_TRY(auto transaction, sqlite::Transaction::begin(connection));
  RunRequestQueueSnapshot snapshot;
  snapshot.schema_version = schema::stored_schema_version(connection);
  // Paused requests are not in this list, yet they do enter raw_counts and total below.
  QUARN_TRY(snapshot.live, queue_rows_where(store, "WHERE status IN ('queued', 'leased', 'running') "
                                             "ORDER BY submitted_at, request_id"));
  QUARN_TRY(snapshot.raw_counts,
            global_group_counts(connection,
                                "SELECT status, COUNT(*) FROM run_requests GROUP BY status"));
  // Sums the groups of every stored status, so with 2 queued, 1 running and 4 completed rows the
  // total is 7 while the live list holds 3.
  for (const auto& [status, count] : snapshot.raw_counts) snapshot.total += count;
  {
    QUARN_TRY(auto statement, connection.prepare("SELECT MAX(updated_at) FROM run_requests"));
    QUARN_TRY(const bool has_row, statement.step());
    // An aggregate without GROUP BY yields one row even for an empty table; its value is then NULL
    // and last_progress_at ends up as none.
    if (has_row) {
      QUARN_TRY(snapshot.last_progress_at, statement.column_optional_text(0));
    }
  }
  QUARN_CHECK(transaction.commit());
  return snapshot;
}

// The ids first, then one row per id that is kept: the walk of the status
// index reads no row the caller passes over.
Result<std::vector<Row>> unsettled_cancelled_run_requests(
    WorkspaceStore& store, const std::function<bool(std::string_view request_id)>& skip) {
  std::vector<std::string> open;
  {
    QUARN_TRY(auto statement,
              store.connection().prepare(
                  "SELECT request_id FROM run_requests WHERE status = 'cancelled' "
                  "AND workspace_settled_at IS NULL ORDER BY submitted_at, request_id"));
    while (true) {
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) break;
      QUARN_TRY(auto request_id, statement.column_text(0));
      // An empty `skip` passes nothing over. The callback runs while the id query is still open.
      if (skip && skip(request_id)) continue;
      open.push_back(std::move(request_id));
    }
  }
  std::vector<Row> cancelled;
  cancelled.reserve(open.size());
  // Prepared once and run again for each kept id.
  QUARN_TRY(auto row, store.connection().prepare(fmt::format(
                          "SELECT {} FROM run_requests WHERE request_id = ?1 AND status = 'cancelled'",
                          kRunRequestColumns)));
  for (const auto& request_id : open) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. The guard
    // resets it at the end of each pass, also when the pass ends early through `continue`.
    sqlite::ResetOnExit reset(row);
    QUARN_CHECK(row.bind_text(1, request_id));
    QUARN_TRY(const bool has_row, row.step());
    // The ids were read by an earlier statement, so a request may have left the cancelled status
    // or gone since; it is dropped without an error.
    if (!has_row) continue;
    QUARN_TRY(auto request, run_request_from_row(row));
    cancelled.push_back(std::move(request));
  }
  return cancelled;
}

}  // namespace quarn_optimizer_platform::workspace
