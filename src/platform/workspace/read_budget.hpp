#pragma once

// Budget questions of a run: the ledger snapshot (spent and live-reserved
// amounts against its limits), its run limits, and single reservations and
// runtime effects read back by id.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/limits.hpp"
#include "platform/runtime_records.hpp"

namespace quarn_optimizer_platform::workspace {

// The most recently updated limits of the run; absent when none are stored.
Result<std::optional<limits::RunLimitsRecord>> latest_run_limits(sqlite::Connection& connection,
                                                                 std::string_view run_id);
// As `latest_run_limits`, a missing record being an invariant error.
Result<limits::RunLimitsRecord> required_run_limits(sqlite::Connection& connection,
                                                    std::string_view run_id);
// The limits `required_run_limits` reads, kept with the record text they were
// parsed from: a read that finds the same text is not parsed again.
class RunLimitsMemo {
 public:
  // As `required_run_limits`; the record stays valid until the next call.
  Result<const limits::RunLimitsRecord*> required(sqlite::Connection& connection,
                                                  std::string_view run_id);

 private:
  std::string text_;
  std::optional<limits::RunLimitsRecord> record_;
};
// The spent totals of the run's budget commits. The connection keeps them
// with the last row it summed and adds only the rows stored after it; it
// sums again from the first row when another connection committed, when this
// one changed a commit row other than by appending one, or when the last row
// it summed is gone (an undone transaction). The cost is taken from the
// memo only where any order of adding gives the same double (no commits, a
// commit without a cost, or whole-number costs whose sum stays exact);
// otherwise the totals come from the full query, which adds in the order
// the library scans the rows.
Result<limits::BudgetLedgerTotals> budget_commit_totals(sqlite::Connection& connection,
                                                        std::string_view run_id);
// The same from one query over every commit of the run.
Result<limits::BudgetLedgerTotals> budget_commit_totals_in_full(sqlite::Connection& connection,
                                                                std::string_view run_id);
// How many commit rows `budget_commit_totals` read one by one on this
// connection so far.
std::uint64_t budget_commit_rows_summed(sqlite::Connection& connection);
Result<limits::BudgetLedgerSnapshot> budget_ledger_snapshot(
    sqlite::Connection& connection, std::string_view run_id,
    const system::Clock& clock = system::real_clock());
// The same, of the run's limits as `required_run_limits` just read them.
Result<limits::BudgetLedgerSnapshot> budget_ledger_snapshot(
    sqlite::Connection& connection, std::string_view run_id, const limits::RunLimitsRecord& limits,
    const system::Clock& clock = system::real_clock());
Result<limits::BudgetReservationRecord> budget_reservation(sqlite::Connection& connection,
                                                           std::string_view run_id,
                                                           std::string_view budget_reservation_id);
Result<runtime_records::RuntimeEffectRecord> runtime_effect(sqlite::Connection& connection,
                                                            std::string_view run_id,
                                                            std::string_view runtime_effect_id);

}  // namespace quarn_optimizer_platform::workspace
