#include "platform/workspace/seed_rewards.hpp"

#include <string>

#include "platform/cache.hpp"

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

Status upsert_candidate_seed_reward_conn(sqlite::Connection& connection, std::string_view run_id,
                                         const sensors::SensorFrame& frame) {
  QUARN_TRY(const Json record, candidate_seed_reward_record(run_id, frame));
  const std::string objective_scores_json = cache::stable_json(record["objective_scores"]);
  const std::string actionable_side_info_json =
      cache::stable_json(frame.actionable_side_info.value_or(Json()));
  const std::string usage_json = cache::stable_json(frame.usage);
  std::optional<std::string> trace_digest_json;
  if (frame.trace_digest) trace_digest_json = cache::stable_json(record["trace_digest"]);
  std::optional<std::string> failure_json;
  if (frame.failure) failure_json = cache::stable_json(record["failure"]);
  const std::string metadata_json = cache::stable_json(frame.metadata);
  const std::string reward_json = cache::stable_json(record);

  QUARN_TRY(auto statement, connection.prepare(R"sql(
INSERT INTO candidate_seed_rewards (
  run_id, candidate_id, seed_id, task_id, example_id, split, evaluation_stage, status, reward,
  sensor_frame_id, rollout_id, objective_scores_json, actionable_side_info_json, usage_json,
  trace_digest_json, failure_json, metadata_json, reward_json, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,
        datetime('now'))
ON CONFLICT(run_id, candidate_id, evaluation_stage, seed_id) DO UPDATE SET
  task_id = excluded.task_id,
  example_id = excluded.example_id,
  split = excluded.split,
  status = excluded.status,
  reward = excluded.reward,
  sensor_frame_id = excluded.sensor_frame_id,
  rollout_id = excluded.rollout_id,
  objective_scores_json = excluded.objective_scores_json,
  actionable_side_info_json = excluded.actionable_side_info_json,
  usage_json = excluded.usage_json,
  trace_digest_json = excluded.trace_digest_json,
  failure_json = excluded.failure_json,
  metadata_json = excluded.metadata_json,
  reward_json = excluded.reward_json,
  updated_at = datetime('now'))sql"));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_CHECK(statement.bind_text(2, frame.candidate_id));
  QUARN_CHECK(statement.bind_text(3, frame.task_id));
  QUARN_CHECK(statement.bind_text(4, frame.task_id));
  QUARN_CHECK(statement.bind_text(5, frame.example_id));
  QUARN_CHECK(statement.bind_text(6, frame.split));
  QUARN_CHECK(statement.bind_text(7, frame.evaluation_stage));
  QUARN_CHECK(statement.bind_text(8, frame.status));
  QUARN_CHECK(statement.bind_double(9, frame.reward));
  QUARN_CHECK(statement.bind_text(10, frame.sensor_frame_id));
  QUARN_CHECK(statement.bind_optional_text(11, frame.rollout_id));
  QUARN_CHECK(statement.bind_text(12, objective_scores_json));
  QUARN_CHECK(statement.bind_text(13, actionable_side_info_json));
  QUARN_CHECK(statement.bind_text(14, usage_json));
  QUARN_CHECK(statement.bind_optional_text(15, trace_digest_json));
  QUARN_CHECK(statement.bind_optional_text(16, failure_json));
  QUARN_CHECK(statement.bind_text(17, metadata_json));
  QUARN_CHECK(statement.bind_text(18, reward_json));
  return statement.run();
}

}  // namespace quarn_optimizer_platform::workspace
