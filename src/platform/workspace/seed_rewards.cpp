#include "platform/workspace/seed_rewards.hpp"

#include <string>

#include "platform/cache.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace quarn_optimizer_platform::workspace {

Result<Json> candidate_seed_reward_record(std::string_view run_id,
                                          const sensors::SensorFrame& frame) {
  Json record = Json::object();
  record["schema_version"] = std::string(kCandidateSeedRewardSchemaVersion);
  record["run_id"] = std::string(run_id);
  record["candidate_id"] = frame.candidate_id;
  record["seed_id"] = frame.task_id;
  record["task_id"] = frame.task_id;
  record["example_id"] = frame.example_id;
  record["split"] = frame.split;
  record["evaluation_stage"] = frame.evaluation_stage;
  record["status"] = frame.status;
  record["success_status"] = json::optional_text(frame.success_status);
  record["reward"] = json::finite_or_null(frame.reward);
  record["sensor_frame_id"] = frame.sensor_frame_id;
  record["rollout_id"] = json::optional_text(frame.rollout_id);
  record["objective_scores"] = sensors::ObjectiveScore::list_to_json(frame.objective_scores);
  record["actionable_side_info"] = frame.actionable_side_info.value_or(Json());
  record["usage"] = frame.usage;
  record["trace_digest"] = frame.trace_digest ? frame.trace_digest->to_json() : Json();
  record["failure"] = frame.failure ? frame.failure->serialize() : Json();
  record["metadata"] = frame.metadata;
  return record;
}

namespace {

const writers_sql::UpsertSpec& seed_reward_spec() {
  static const writers_sql::UpsertSpec spec{
      "candidate_seed_rewards",
      {"run_id", "candidate_id", "seed_id", "task_id", "example_id", "split", "evaluation_stage",
       "status", "reward", "sensor_frame_id", "rollout_id", "objective_scores_json",
       "actionable_side_info_json", "usage_json", "trace_digest_json", "failure_json",
       "metadata_json", "reward_json"},
      {"run_id", "candidate_id", "evaluation_stage", "seed_id"}};
  return spec;
}

Result<std::vector<writers_sql::SqlValue>> seed_reward_values(std::string_view run_id,
                                                              const sensors::SensorFrame& frame) {
  using namespace writers_sql;
  QUARN_TRY(const Json record, candidate_seed_reward_record(run_id, frame));
  return std::vector<SqlValue>{
      text(run_id),
      text(frame.candidate_id),
      text(frame.task_id),
      text(frame.task_id),
      text(frame.example_id),
      text(frame.split),
      text(frame.evaluation_stage),
      text(frame.status),
      real(frame.reward),
      text(frame.sensor_frame_id),
      optional_text(frame.rollout_id),
      json_text(record["objective_scores"]),
      json_text(frame.actionable_side_info.value_or(Json())),
      json_text(frame.usage),
      frame.trace_digest ? json_text(record["trace_digest"]) : SqlValue(std::monostate{}),
      frame.failure ? json_text(record["failure"]) : SqlValue(std::monostate{}),
      json_text(frame.metadata),
      json_text(record)};
}

}  // namespace

Status upsert_candidate_seed_reward_conn(sqlite::Connection& connection, std::string_view run_id,
                                         const sensors::SensorFrame& frame) {
  QUARN_TRY(auto values, seed_reward_values(run_id, frame));
  return writers_sql::upsert_once(connection, seed_reward_spec(), values);
}

Status upsert_candidate_seed_reward_tx(RowWriter& tx, std::string_view run_id,
                                       const sensors::SensorFrame& frame) {
  QUARN_TRY(auto values, seed_reward_values(run_id, frame));
  return writers_sql::upsert(tx, seed_reward_spec(), values);
}

}  // namespace quarn_optimizer_platform::workspace
