/*
 * Answers how much of its budget a run has spent, how much it holds in reservations and under
 * which limits. Spent totals come from `budget_commits` through a per-run memo kept on the
 * connection, which adds up the rows appended since the last question and falls back to a full SQL
 * sum when its own integers cannot give the exact answer. Reserved totals are summed afresh for
 * each snapshot, and the two are joined with the run's latest limits. Limits, reservations and
 * runtime effects are rebuilt by parsing their stored `record_json`.
 */
#include "platform/workspace/read_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

using limits::BudgetLedgerTotals;

namespace {

// Shared by `RunLimitsMemo::required` and `required_run_limits`, so a run without limits fails the
// same way on both paths.
OptimizerError missing_run_limits(std::string_view run_id) {
  return OptimizerError::invariant(
      fmt::format("run_id={} has no run_limits record before runtime effect admission", run_id));
}

// The cost column (`optional_cost`: NULL means unknown), then five sums.
Result<BudgetLedgerTotals> read_totals(sqlite::Connection& connection, std::string_view sql,
                                       std::string_view run_id, bool optional_cost) {
  QUARN_TRY(auto statement, prepare_bound(connection, sql, {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row is an
  // error here, not a total of zero.
  if (!has_row) return no_rows_error();
  BudgetLedgerTotals totals;
  // The commit query can return a NULL cost, while the reservation query wraps its cost in
  // COALESCE and is read as a plain double.
  if (optional_cost) {
    QUARN_TRY(totals.cost_usd, statement.column_optional_double(0));
  } else {
    QUARN_TRY(const double cost, statement.column_double(0));
    totals.cost_usd = cost;
  }
  // Must follow the order of columns 1 to 5 in both queries; a swap would still run but put counts
  // in the wrong fields.
  std::uint64_t BudgetLedgerTotals::*const sums[] = {
      &BudgetLedgerTotals::prompt_tokens, &BudgetLedgerTotals::completion_tokens,
      &BudgetLedgerTotals::total_tokens, &BudgetLedgerTotals::rollouts,
      &BudgetLedgerTotals::wall_seconds};
  int column = 1;
  for (const auto member : sums) {
    QUARN_TRY(const std::int64_t sum, statement.column_int64(column));
    totals.*member = clamp_count(sum);
    ++column;
  }
  return totals;
}

// `sql` must select the record text first and take the run id as ?1 and the record id as ?2. A
// missing row becomes an invariant error with the caller's message; a parse failure is returned as
// `from_json_text` gives it.
template <class Record>
Result<Record> required_record(sqlite::Connection& connection, std::string_view sql,
                               std::string_view run_id, std::string_view id,
                               std::string_view missing_message) {
  QUARN_TRY(auto statement, prepare_bound(connection, sql, {run_id, id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return OptimizerError::invariant(std::string(missing_message));
  QUARN_TRY(const auto text, statement.column_text(0));
  return Record::from_json_text(text);
}

}  // namespace

namespace {

// The record text of the most recently updated limits of the run: of the
// rows updated last, the one whose id sorts last. Read through the newest
// time rather than by ordering on it, which would sort the run's rows in a
// temporary table on every budget question (a few a rollout).
Result<std::optional<std::string>> latest_run_limits_text(sqlite::Connection& connection,
                                                          std::string_view run_id) {
  // With ids a and b both updated at 10:00 and c at 09:00, MAX selects 10:00 and the id order then
  // picks b. For a run with no rows MAX is NULL, the comparison matches nothing and the result is
  // empty.
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT record_json FROM run_limits WHERE run_id = ?1 AND updated_at = "
                          "(SELECT MAX(updated_at) FROM run_limits WHERE run_id = ?1) "
                          "ORDER BY run_limits_id DESC LIMIT 1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<std::string>();
  QUARN_TRY(auto text, statement.column_text(0));
  return std::optional<std::string>(std::move(text));
}

// Costs 1.5 and 2.0 give 3.5; 1.5 and NULL give NULL, since one non-null cost does not equal two
// rows; no commits give 0.0. A NULL count, by contrast, is skipped by SUM and so adds nothing.
constexpr std::string_view kFullCommitTotals =
    "SELECT CASE WHEN COUNT(*) = 0 THEN 0.0 WHEN COUNT(cost_usd) = COUNT(*) "
    "THEN SUM(cost_usd) ELSE NULL END, COALESCE(SUM(prompt_tokens), 0), "
    "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0), "
    "COALESCE(SUM(rollout_count), 0), COALESCE(SUM(wall_seconds), 0) FROM "
    "budget_commits WHERE run_id = ?1";

// Whole-number costs whose magnitudes add up to at most this are summed
// exactly by doubles in any order: every partial sum is a representable
// integer.
constexpr std::int64_t kExactCostBound = std::int64_t{1} << 53;

// What one run's commits summed to on one connection, up to `last_rowid`.
struct CommitTotalsMemo {
  // False in a new memo and while a scan is running, so an early error return makes the next call
  // start again from nothing.
  bool valid = false;
  std::int64_t data_version = 0;
  std::uint64_t rewrites = 0;
  // The rows up to here are summed; the last of the run's own, by rowid and
  // id, must still be there for them to stand.
  std::int64_t scanned_to = 0;
  // Zero until a row of this run is found. It can trail `scanned_to`: if this run owns rowids 1
  // and 2 and another run owns 3 and 4, a scan ends with `scanned_to` 4 and `last_rowid` 2.
  std::int64_t last_rowid = 0;
  std::string last_commit_id;
  std::int64_t rows = 0;
  std::int64_t rows_without_cost = 0;
  // Every cost is a whole number, their magnitudes adding up to `cost_magnitude`.
  bool whole_costs = true;
  // Sum of absolute values, which bounds every partial sum in whatever order the costs are added:
  // 5 and -5 give a `cost_sum` of 0 but a magnitude of 10.
  std::int64_t cost_magnitude = 0;
  std::int64_t cost_sum = 0;
  // Every count is an integer and no sum overflowed.
  bool exact_counts = true;
  std::int64_t sums[5] = {};
};

// One instance per connection, obtained through `kept`. The transparent comparator lets a run be
// looked up by string_view without building a string.
struct CommitTotalsMemos {
  std::map<std::string, CommitTotalsMemo, std::less<>> runs;
  std::uint64_t rows_summed = 0;
};

void add_cost(CommitTotalsMemo& memo, const sqlite::Statement& row, int column) {
  switch (row.column_type(column)) {
    // Counted before `whole_costs` is tested, because one missing cost settles the answer as
    // unknown even after exact summing has been given up.
    case sqlite::ColumnType::Null: ++memo.rows_without_cost; return;
    case sqlite::ColumnType::Integer:
    case sqlite::ColumnType::Float: break;
    default: memo.whole_costs = false; return;
  }
  if (!memo.whole_costs) return;
  const auto value = row.column_double(column);
  // The range test must come before the cast, since converting a double outside the int64 range is
  // undefined. A cost of 3.0 passes; 0.25 ends exact summing for this memo.
  if (!value || !std::isfinite(*value) || std::trunc(*value) != *value ||
      std::fabs(*value) > static_cast<double>(kExactCostBound)) {
    memo.whole_costs = false;
    return;
  }
  const auto whole = static_cast<std::int64_t>(*value);
  const std::int64_t magnitude = whole < 0 ? -whole : whole;
  // At a magnitude of 2^53 - 1, a cost of 1 still fits and reaches the bound exactly, while a cost
  // of 2 is refused.
  if (memo.cost_magnitude > kExactCostBound - magnitude) {
    memo.whole_costs = false;
    return;
  }
  memo.cost_magnitude += magnitude;
  memo.cost_sum += whole;
}

// Adds one count column into `sums[sum]`. Anything but an integer, NULL included, clears
// `exact_counts` for the life of the memo and leaves the answer to the full query.
void add_count(CommitTotalsMemo& memo, const sqlite::Statement& row, int column, int sum) {
  if (!memo.exact_counts) return;
  if (row.column_type(column) != sqlite::ColumnType::Integer) {
    memo.exact_counts = false;
    return;
  }
  const auto value = row.column_int64(column);
  // The builtin stores the wrapped value even on overflow; clearing `exact_counts` keeps that
  // value from being returned.
  if (!value || __builtin_add_overflow(memo.sums[sum], *value, &memo.sums[sum])) {
    memo.exact_counts = false;
  }
}

// Whether the memo still holds the sums of the rows up to its last one.
Result<bool> memo_stands(sqlite::Connection& connection, std::string_view run_id,
                         const CommitTotalsMemo& memo, std::int64_t data_version,
                         std::uint64_t rewrites) {
  if (!memo.valid || memo.data_version != data_version || memo.rewrites != rewrites) return false;
  // No row of this run has been summed yet, so there is none to look up.
  if (memo.last_rowid == 0) return true;
  // Notices that the last summed row has gone, for example with a rolled-back transaction. The id
  // is compared too, because SQLite can give a freed rowid to a different commit.
  QUARN_TRY(auto statement,
            connection.prepare(
                "SELECT budget_commit_id FROM budget_commits WHERE rowid = ?1 AND run_id = ?2"));
  QUARN_CHECK(statement.bind_int64(1, memo.last_rowid));
  QUARN_CHECK(statement.bind_text(2, run_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return false;
  QUARN_TRY(const auto id, statement.column_text(0));
  return id == memo.last_commit_id;
}

}  // namespace

Result<limits::BudgetLedgerTotals> budget_commit_totals_in_full(sqlite::Connection& connection,
                                                                std::string_view run_id) {
  // One commit without a cost makes the whole spent cost unknown.
  return read_totals(connection, kFullCommitTotals, run_id, true);
}

// Counts rows read by the memo scans of all runs on this connection; rows read again after a memo
// is dropped count again, and full SQL sums do not count.
std::uint64_t budget_commit_rows_summed(sqlite::Connection& connection) {
  return connection.kept<CommitTotalsMemos>().rows_summed;
}

Result<limits::BudgetLedgerTotals> budget_commit_totals(sqlite::Connection& connection,
                                                        std::string_view run_id) {
  // Both stamps are taken before the rows are read, so a change that moves either one during the
  // scan makes the next call start over.
  QUARN_TRY(const std::int64_t data_version, connection.data_version());
  QUARN_TRY(const std::uint64_t rewrites, connection.rewrites("budget_commits"));
  auto& memos = connection.kept<CommitTotalsMemos>();
  auto found = memos.runs.find(run_id);
  if (found == memos.runs.end()) found = memos.runs.emplace(std::string(run_id), CommitTotalsMemo{}).first;
  CommitTotalsMemo& memo = found->second;
  QUARN_TRY(const bool stands, memo_stands(connection, run_id, memo, data_version, rewrites));
  // This also puts `scanned_to` back to 0, so the scan below reads the run's commits from the
  // beginning.
  if (!stands) memo = CommitTotalsMemo{};
  // Left unusable until every new row is in.
  memo.valid = false;

  {
    // Up to the greatest rowid now, so that the rows other runs append are
    // passed over once.
    std::int64_t scan_to = memo.scanned_to;
    {
      // An empty table still returns one row, holding NULL, which counts as 0 below.
      QUARN_TRY(auto greatest, connection.prepare("SELECT max(rowid) FROM budget_commits"));
      QUARN_TRY(const bool has_row, greatest.step());
      if (has_row) {
        QUARN_TRY(const auto found, greatest.column_optional_int64(0));
        scan_to = std::max(scan_to, found.value_or(0));
      }
    }
    // `+run_id` keeps the rowid range as the search: only the new rows are read.
    QUARN_TRY(auto statement,
              connection.prepare("SELECT rowid, budget_commit_id, cost_usd, prompt_tokens, "
                                 "completion_tokens, total_tokens, rollout_count, wall_seconds "
                                 "FROM budget_commits WHERE rowid > ?1 AND rowid <= ?3 AND "
                                 "+run_id = ?2 ORDER BY rowid"));
    QUARN_CHECK(statement.bind_int64(1, memo.scanned_to));
    QUARN_CHECK(statement.bind_text(2, run_id));
    QUARN_CHECK(statement.bind_int64(3, scan_to));
    // Advanced before the loop has read anything; this holds because `valid` is still false, so a
    // failed scan discards the mark along with the partial sums.
    memo.scanned_to = scan_to;
    while (true) {
      QUARN_TRY(const bool has_row, statement.step());
      if (!has_row) break;
      ++memos.rows_summed;
      // Rows arrive in rowid order, so the values left after the loop belong to the run's greatest
      // rowid, the one `memo_stands` checks.
      QUARN_TRY(memo.last_rowid, statement.column_int64(0));
      QUARN_TRY(memo.last_commit_id, statement.column_text(1));
      ++memo.rows;
      add_cost(memo, statement, 2);
      for (int sum = 0; sum < 5; ++sum) add_count(memo, statement, 3 + sum, sum);
    }
  }
  memo.valid = true;
  memo.data_version = data_version;
  memo.rewrites = rewrites;

  // True when the memo can state the cost, even if the statement is "unknown". Costs 2 and 3 give
  // 5.0, and 2 and NULL give unknown, both from the memo; 0.5 and 2 go to the full query.
  const bool cost_known =
      memo.rows == 0 || memo.rows_without_cost > 0 || memo.whole_costs;
  if (!memo.exact_counts || !cost_known) {
    return budget_commit_totals_in_full(connection, run_id);
  }
  BudgetLedgerTotals totals;
  // When some commit has no cost, neither branch runs and `cost_usd` is left unset, matching the
  // NULL of the full query.
  if (memo.rows == 0) {
    totals.cost_usd = 0.0;
  } else if (memo.rows_without_cost == 0) {
    totals.cost_usd = static_cast<double>(memo.cost_sum);
  }
  std::uint64_t BudgetLedgerTotals::*const sums[] = {
      &BudgetLedgerTotals::prompt_tokens, &BudgetLedgerTotals::completion_tokens,
      &BudgetLedgerTotals::total_tokens, &BudgetLedgerTotals::rollouts,
      &BudgetLedgerTotals::wall_seconds};
  for (int sum = 0; sum < 5; ++sum) totals.*sums[sum] = clamp_count(memo.sums[sum]);
  return totals;
}

// A run without limits gives an empty optional here, not an error; text that does not parse is
// still an error.
Result<std::optional<limits::RunLimitsRecord>> latest_run_limits(sqlite::Connection& connection,
                                                                 std::string_view run_id) {
  QUARN_TRY(const auto text, latest_run_limits_text(connection, run_id));
  if (!text) return std::optional<limits::RunLimitsRecord>();
  QUARN_TRY(auto record, limits::RunLimitsRecord::from_json_text(*text));
  return std::optional<limits::RunLimitsRecord>(std::move(record));
}

// Reads the stored text on each call but parses it again only when it has changed. The pointer
// refers to the memo's own record, so it must not be used after a later call that replaces the
// record or after the memo is gone.
Result<const limits::RunLimitsRecord*> RunLimitsMemo::required(sqlite::Connection& connection,
                                                               std::string_view run_id) {
  QUARN_TRY(auto text, latest_run_limits_text(connection, run_id));
  if (!text) return missing_run_limits(run_id);
  if (!record_ || *text != text_) {
    // Cleared first so that a failed parse leaves no outdated record behind, and the next call
    // parses again whatever `text_` holds.
    record_.reset();
    QUARN_TRY(auto record, limits::RunLimitsRecord::from_json_text(*text));
    record_ = std::move(record);
    text_ = std::move(*text);
  }
  return &*record_;
}

Result<limits::RunLimitsRecord> required_run_limits(sqlite::Connection& connection,
                                                    std::string_view run_id) {
  QUARN_TRY(auto latest, latest_run_limits(connection, run_id));
  if (!latest) return missing_run_limits(run_id);
  return std::move(*latest);
}

// For callers that do not hold the limits yet; it fails when the run has none. Limits, commits and
// reservations are read by separate statements with no transaction opened here, so a caller
// needing them from one moment must hold its own.
Result<limits::BudgetLedgerSnapshot> budget_ledger_snapshot(sqlite::Connection& connection,
                                                            std::string_view run_id,
                                                            const system::Clock& clock) {
  QUARN_TRY(const auto limits, required_run_limits(connection, run_id));
  return budget_ledger_snapshot(connection, run_id, limits, clock);
}

Result<limits::BudgetLedgerSnapshot> budget_ledger_snapshot(sqlite::Connection& connection,
                                                            std::string_view run_id,
                                                            const limits::RunLimitsRecord& limits,
                                                            const system::Clock& clock) {
  QUARN_TRY(const auto spent, budget_commit_totals(connection, run_id));
  // Reservations in other statuses add nothing. A NULL `max_cost_usd` counts as zero here, unlike
  // a commit without a cost, which makes the spent cost unknown.
  QUARN_TRY(const auto reserved,
            read_totals(connection,
                        "SELECT COALESCE(SUM(max_cost_usd), 0.0), "
                        "COALESCE(SUM(max_prompt_tokens), 0), "
                        "COALESCE(SUM(max_completion_tokens), 0), "
                        "COALESCE(SUM(max_total_tokens), 0), COALESCE(SUM(max_rollouts), 0), "
                        "COALESCE(SUM(max_wall_seconds), 0) FROM budget_reservations WHERE "
                        "run_id = ?1 AND status IN ('reserved', 'planned', 'active', 'leased', "
                        "'running')",
                        run_id, false));
  return limits::BudgetLedgerSnapshot::from_totals(run_id, limits, spent, reserved, clock);
}

// Both ids must match, so a reservation belonging to another run is reported as missing.
Result<limits::BudgetReservationRecord> budget_reservation(sqlite::Connection& connection,
                                                           std::string_view run_id,
                                                           std::string_view budget_reservation_id) {
  return required_record<limits::BudgetReservationRecord>(
      connection,
      "SELECT record_json FROM budget_reservations WHERE run_id = ?1 AND budget_reservation_id = "
      "?2",
      run_id, budget_reservation_id,
      fmt::format("budget reservation does not exist run_id={} budget_reservation_id={}", run_id,
                  budget_reservation_id));
}

Result<runtime_records::RuntimeEffectRecord> runtime_effect(sqlite::Connection& connection,
                                                            std::string_view run_id,
                                                            std::string_view runtime_effect_id) {
  return required_record<runtime_records::RuntimeEffectRecord>(
      connection,
      "SELECT record_json FROM runtime_effects WHERE run_id = ?1 AND runtime_effect_id = ?2",
      run_id, runtime_effect_id,
      fmt::format("runtime effect does not exist run_id={} runtime_effect_id={}", run_id,
                  runtime_effect_id));
}

}  // namespace quarn_optimizer_platform::workspace
