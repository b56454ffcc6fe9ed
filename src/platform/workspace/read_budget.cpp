#include "platform/workspace/read_budget.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

using limits::BudgetLedgerTotals;

namespace {

OptimizerError missing_run_limits(std::string_view run_id) {
  return OptimizerError::invariant(
      fmt::format("run_id={} has no run_limits record before runtime effect admission", run_id));
}

// The cost column (`optional_cost`: NULL means unknown), then five sums.
Result<BudgetLedgerTotals> read_totals(sqlite::Connection& connection, std::string_view sql,
                                       std::string_view run_id, bool optional_cost) {
  QUARN_TRY(auto statement, prepare_bound(connection, sql, {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return no_rows_error();
  BudgetLedgerTotals totals;
  if (optional_cost) {
    QUARN_TRY(totals.cost_usd, statement.column_optional_double(0));
  } else {
    QUARN_TRY(const double cost, statement.column_double(0));
    totals.cost_usd = cost;
  }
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

// The record text of the most recently updated limits of the run.
Result<std::optional<std::string>> latest_run_limits_text(sqlite::Connection& connection,
                                                          std::string_view run_id) {
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT record_json FROM run_limits WHERE run_id = ?1 ORDER BY "
                          "updated_at DESC, run_limits_id DESC LIMIT 1",
                          {run_id}));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<std::string>();
  QUARN_TRY(auto text, statement.column_text(0));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::optional<limits::RunLimitsRecord>> latest_run_limits(sqlite::Connection& connection,
                                                                 std::string_view run_id) {
  QUARN_TRY(const auto text, latest_run_limits_text(connection, run_id));
  if (!text) return std::optional<limits::RunLimitsRecord>();
  QUARN_TRY(auto record, limits::RunLimitsRecord::from_json_text(*text));
  return std::optional<limits::RunLimitsRecord>(std::move(record));
}

Result<const limits::RunLimitsRecord*> RunLimitsMemo::required(sqlite::Connection& connection,
                                                               std::string_view run_id) {
  QUARN_TRY(auto text, latest_run_limits_text(connection, run_id));
  if (!text) return missing_run_limits(run_id);
  if (!record_ || *text != text_) {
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
  // One commit without a cost makes the whole spent cost unknown.
  QUARN_TRY(const auto spent,
            read_totals(connection,
                        "SELECT CASE WHEN COUNT(*) = 0 THEN 0.0 WHEN COUNT(cost_usd) = COUNT(*) "
                        "THEN SUM(cost_usd) ELSE NULL END, COALESCE(SUM(prompt_tokens), 0), "
                        "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0), "
                        "COALESCE(SUM(rollout_count), 0), COALESCE(SUM(wall_seconds), 0) FROM "
                        "budget_commits WHERE run_id = ?1",
                        run_id, true));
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
