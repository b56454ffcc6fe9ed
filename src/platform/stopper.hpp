#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::stopper {

using Metadata = std::map<std::string, Json>;

inline constexpr std::string_view kStopperStateSchemaVersion = "stopper_state_record.v1";

struct StopperStateInput {
  std::optional<std::uint64_t> generation;
  std::string_view status;
  std::uint64_t sequence_number = 0;
  std::optional<std::string_view> reason;
  std::optional<std::string_view> candidate_id;
  std::optional<std::string_view> evaluation_stage;
  std::uint64_t rollout_count = 0;
  // 0 means no maximum.
  std::uint64_t max_total_rollouts = 0;
  double cost_usd = 0.0;
  // 0 or less means no maximum.
  double max_cost_usd = 0.0;
  Metadata metadata;
};

// The run's budget position at one engine checkpoint.
struct StopperStateRecord {
  std::string schema_version;
  std::string stopper_state_id;
  std::uint64_t sequence_number = 0;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::uint64_t rollout_count = 0;
  std::uint64_t max_total_rollouts = 0;
  std::optional<std::uint64_t> remaining_rollouts;
  // A non-finite cost is written as null and read back as NaN.
  double cost_usd = 0.0;
  double max_cost_usd = 0.0;
  bool cost_budget_enabled = false;
  bool budget_exhausted = false;
  std::string checked_at;
  Metadata metadata;

  static StopperStateRecord from_input(StopperStateInput input,
                                       const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<StopperStateRecord>& spec();
  Json to_json() const;
  static Result<StopperStateRecord> from_value(const Json& value);
  static Result<StopperStateRecord> from_json_text(std::string_view text);
};

// A list of records as a JSON array, in list order.
Json stopper_states_to_json(const std::vector<StopperStateRecord>& records);
Result<std::vector<StopperStateRecord>> stopper_states_from_value(const Json& value);

}  // namespace quarn_optimizer_platform::stopper
