/*
 * Rolls the finished run requests of one campaign up into a single JSON document. One query
 * supplies the rows, the loop turns each into a run entry while it tallies costs, failures and
 * cancellations, and the totals are written after the last row.
 */
#include "platform/workspace/read_usage.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/usage.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/run_requests.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// JSON has no NaN or infinity, so a cost that is missing or not finite is given as null.
Json finite_cost(const std::optional<double>& cost) {
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

}  // namespace

Result<Json> campaign_usage(sqlite::Connection& connection, std::string_view campaign_id) {
  // Requests that are still queued, leased, running or paused stay out of the rollup. The request
  // id breaks ties between equal submission times.
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT request_id, run_id, status, cost_usd, usage_json, result_json "
                          "FROM run_requests WHERE campaign_id = ?1 AND status IN ('completed', "
                          "'failed', 'cancelled') ORDER BY submitted_at ASC, request_id ASC",
                          {campaign_id}));
  std::vector<std::optional<double>> costs;
  std::uint64_t cancelled = 0;
  std::uint64_t failed = 0;
  Json runs = Json::array();
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto request_id, statement.column_text(0));
    QUARN_TRY(auto run_id, statement.column_text(1));
    QUARN_TRY(auto status, statement.column_text(2));
    QUARN_TRY(const auto cost, statement.column_optional_double(3));
    QUARN_TRY(const auto usage_text, statement.column_optional_text(4));
    QUARN_TRY(const auto result_text, statement.column_optional_text(5));
    if (status == "cancelled") ++cancelled;
    if (status == "failed") ++failed;
    // A missing cost is pushed too, so the fold gets one entry per request and not just the priced
    // ones.
    costs.push_back(cost);
    Json run = Json::object();
    run["cost_usd"] = finite_cost(cost);
    run["request_id"] = std::move(request_id);
    run["result"] = parse_json_or_null(result_text);
    run["run_id"] = std::move(run_id);
    run["status"] = std::move(status);
    run["usage"] = parse_json_or_null(usage_text);
    runs.push_back(std::move(run));
  }
  Json document = Json::object();
  document["campaign_id"] = campaign_id;
  document["cancelled_run_count"] = cancelled;
  document["cost_usd"] = json::optional_number(usage::fold_reported_cost(costs));
  document["failed_run_count"] = failed;
  // The size is read before the move below empties `runs`.
  document["terminal_run_count"] = runs.size();
  document["runs"] = std::move(runs);
  return document;
}

}  // namespace quarn_optimizer_platform::workspace
