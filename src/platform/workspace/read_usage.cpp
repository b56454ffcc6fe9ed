#include "platform/workspace/read_usage.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json_reader.hpp"
#include "platform/base/numbers.hpp"
#include "platform/usage.hpp"
#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

// An optional JSON column: absent text and text that does not parse are null.
Json json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = json_reader::parse_json(*text);
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

Json finite_cost(const std::optional<double>& cost) {
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

}  // namespace

Result<RunUsageTotals> usage_totals_for_run(sqlite::Connection& connection,
                                            std::string_view run_id) {
  {
    QUARN_TRY(auto statement,
              prepare_bound(connection,
                            "SELECT cost_usd, usage_json FROM optimization_runs WHERE run_id = ?1",
                            {run_id}));
    QUARN_TRY(const bool has_row, statement.step());
    if (has_row) {
      RunUsageTotals totals;
      QUARN_TRY(totals.cost_usd, statement.column_optional_double(0));
      QUARN_TRY(const auto usage_text, statement.column_optional_text(1));
      totals.usage = json_or_null(usage_text);
      if (totals.cost_usd || !totals.usage.is_null()) return totals;
    }
  }
  QUARN_TRY(auto statement,
            prepare_bound(connection,
                          "SELECT cost_usd, prompt_tokens, completion_tokens, total_tokens FROM "
                          "usage_ledger WHERE run_id = ?1",
                          {run_id}));
  std::vector<std::optional<double>> costs;
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t total = 0;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto cost, statement.column_optional_double(0));
    costs.push_back(cost);
    QUARN_TRY(const std::int64_t row_prompt, statement.column_int64(1));
    QUARN_TRY(const std::int64_t row_completion, statement.column_int64(2));
    QUARN_TRY(const std::int64_t row_total, statement.column_int64(3));
    prompt = numbers::saturating_add(prompt, clamp_count(row_prompt));
    completion = numbers::saturating_add(completion, clamp_count(row_completion));
    total = numbers::saturating_add(total, clamp_count(row_total));
  }
  if (costs.empty()) return RunUsageTotals{std::nullopt, Json(nullptr)};
  Json usage = Json::object();
  usage["completion_tokens"] = completion;
  usage["prompt_tokens"] = prompt;
  usage["total_tokens"] = total;
  return RunUsageTotals{usage::fold_reported_cost(costs), std::move(usage)};
}

Result<Json> campaign_usage(sqlite::Connection& connection, std::string_view campaign_id) {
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
    costs.push_back(cost);
    Json run = Json::object();
    run["cost_usd"] = finite_cost(cost);
    run["request_id"] = std::move(request_id);
    run["result"] = json_or_null(result_text);
    run["run_id"] = std::move(run_id);
    run["status"] = std::move(status);
    run["usage"] = json_or_null(usage_text);
    runs.push_back(std::move(run));
  }
  Json document = Json::object();
  document["campaign_id"] = campaign_id;
  document["cancelled_run_count"] = cancelled;
  document["cost_usd"] = json::optional_number(usage::fold_reported_cost(costs));
  document["failed_run_count"] = failed;
  document["terminal_run_count"] = runs.size();
  document["runs"] = std::move(runs);
  return document;
}

}  // namespace quarn_optimizer_platform::workspace
