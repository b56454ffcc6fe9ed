#pragma once

// The row counts a rendered optimizer state is built from (the run's live
// effects and jobs, its queues by status, kind, stage and lane, its evidence
// tables), kept with the connection and brought up to date from the rows it
// changed since the last rendering, so that a transition costs what changed
// since the one before rather than a count over every row of the run.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"

namespace quarn_optimizer_platform::workspace {

struct RenderedStateCounts {
  std::uint64_t live_effects = 0;
  std::uint64_t live_jobs = 0;
  // "optimizer_jobs", "rollout_jobs", "runtime_effects" and
  // "budget_reservations", each an object of count maps by its grouping.
  json::Json queue_counts = json::Json::object();
  // Rows per evidence table.
  json::Json evidence = json::Json::object();
};

// The counts of run `run_id`: from the counts kept with `connection` when no
// transaction is open on it (the rows a transaction changed are read again
// once it has ended, committed or not), else counted over the run's rows, as
// at the connection's first rendering (a connection that renders once keeps
// nothing) and whenever another connection committed meanwhile.
Result<RenderedStateCounts> rendered_state_counts(sqlite::Connection& connection,
                                                  std::string_view run_id);

// Brings the counts `connection` keeps for run `run_id` up to date with the
// rows it changed since, when it keeps them and no transaction is open;
// nothing otherwise (the next rendering counts as it would have). A step
// that has just committed its rows reads them back here, off the renderings
// of the steps after it: a rendering inside a transaction reads every row
// changed since the counts were last brought up to date, so that a stage's
// end after a thousand rows' batches read all of them at each of its
// transitions.
Status refresh_rendered_state_counts(sqlite::Connection& connection, std::string_view run_id);

// The same counted over the run's rows, as the kept counts must give.
Result<RenderedStateCounts> counted_rendered_state_counts(sqlite::Connection& connection,
                                                          std::string_view run_id);

// The counts `connection` keeps for run `run_id`, brought up to date and
// taken out of it (its next rendering counts again), for another connection
// to the same database to go on from (adopt_rendered_state_counts). Null
// when it keeps none (it has not rendered the run) or a transaction is open.
Result<std::shared_ptr<void>> take_rendered_state_counts(sqlite::Connection& connection,
                                                         std::string_view run_id);

// Gives `counts` (taken from another connection) to `connection`, which has
// rendered nothing yet: it notes its own changes from here on and takes the
// counts as standing at `data_version` (its PRAGMA data_version), so that a
// commit of another connection after that read makes it count again. The
// caller answers for what came before: that no other connection changed the
// run's rows between the take and that read.
Status adopt_rendered_state_counts(sqlite::Connection& connection, std::shared_ptr<void> counts,
                                   std::int64_t data_version);

}  // namespace quarn_optimizer_platform::workspace
