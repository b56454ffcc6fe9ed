#include "platform/stopper.hpp"

#include <cmath>
#include <utility>

#include "platform/cache.hpp"
#include "platform/text.hpp"

namespace quarn_optimizer_platform::stopper {
namespace {

Json float_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Status words that mean the budget is spent whatever the counts say.
bool is_exhausting_status(std::string_view status) {
  return status == "deferred_budget" || status == "cost_budget_reached" ||
         status == "rollout_budget_reached";
}

}  // namespace

StopperStateRecord StopperStateRecord::from_input(StopperStateInput input,
                                                  const system::Clock& clock) {
  StopperStateRecord record;
  record.schema_version = std::string(kStopperStateSchemaVersion);
  record.stopper_state_id =
      cache::stable_id("stopper", {std::to_string(input.sequence_number), std::string(input.status)});
  record.sequence_number = input.sequence_number;
  record.status = std::string(input.status);
  record.reason = owned(input.reason);
  record.generation = input.generation;
  record.candidate_id = owned(input.candidate_id);
  record.evaluation_stage = owned(input.evaluation_stage);
  record.rollout_count = input.rollout_count;
  record.max_total_rollouts = input.max_total_rollouts;
  if (input.max_total_rollouts > 0) {
    record.remaining_rollouts = input.rollout_count >= input.max_total_rollouts
                                    ? 0
                                    : input.max_total_rollouts - input.rollout_count;
  }
  record.cost_usd = input.cost_usd;
  record.max_cost_usd = input.max_cost_usd;
  record.cost_budget_enabled = input.max_cost_usd > 0.0;
  record.budget_exhausted =
      (input.max_total_rollouts > 0 && input.rollout_count >= input.max_total_rollouts) ||
      (input.max_cost_usd > 0.0 && input.cost_usd >= input.max_cost_usd) ||
      is_exhausting_status(input.status);
  record.checked_at = text::format_rfc3339(clock.now());
  record.metadata = std::move(input.metadata);
  return record;
}

Json StopperStateRecord::to_json() const {
  Json object = Json::object();
  object["schema_version"] = schema_version;
  object["stopper_state_id"] = stopper_state_id;
  object["sequence_number"] = sequence_number;
  object["status"] = status;
  object["reason"] = optional_json(reason);
  object["generation"] = optional_json(generation);
  object["candidate_id"] = optional_json(candidate_id);
  object["evaluation_stage"] = optional_json(evaluation_stage);
  object["rollout_count"] = rollout_count;
  object["max_total_rollouts"] = max_total_rollouts;
  object["remaining_rollouts"] = optional_json(remaining_rollouts);
  object["cost_usd"] = float_json(cost_usd);
  object["max_cost_usd"] = float_json(max_cost_usd);
  object["cost_budget_enabled"] = cost_budget_enabled;
  object["budget_exhausted"] = budget_exhausted;
  object["checked_at"] = checked_at;
  Json metadata_object = Json::object();
  for (const auto& [key, value] : metadata) metadata_object[key] = value;
  object["metadata"] = std::move(metadata_object);
  return object;
}

Json stopper_states_to_json(const std::vector<StopperStateRecord>& records) {
  Json list = Json::array();
  for (const auto& record : records) list.push_back(record.to_json());
  return list;
}

}  // namespace quarn_optimizer_platform::stopper
