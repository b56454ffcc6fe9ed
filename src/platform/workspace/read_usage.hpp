#pragma once

// The spend of a campaign: its finished run requests rolled up. (One run's
// totals are `usage_totals_for_run`, with the run-request queue.)

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/sqlite.hpp"

namespace quarn_optimizer_platform::workspace {

using json::Json;

// The campaign usage document of the campaign's finished requests.
Result<Json> campaign_usage(sqlite::Connection& connection, std::string_view campaign_id);

}  // namespace quarn_optimizer_platform::workspace
