#pragma once

// Roll-ups of spend: one run's cost and token usage, and the finished run
// requests of a campaign.

#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"

namespace quarn_optimizer_platform::workspace {

using json::Json;

struct RunUsageTotals {
  // Absent when the cost is unknown.
  std::optional<double> cost_usd;
  // Null when nothing is known.
  Json usage;
};

// The run row's cost and usage when it has either, else the usage ledger's.
Result<RunUsageTotals> usage_totals_for_run(sqlite::Connection& connection,
                                            std::string_view run_id);
// The campaign usage document of the campaign's finished requests.
Result<Json> campaign_usage(sqlite::Connection& connection, std::string_view campaign_id);

}  // namespace quarn_optimizer_platform::workspace
