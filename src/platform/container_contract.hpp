#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cispo_contract.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

// The typed payloads of the task-container routes. Their readers are lenient:
// every key may be missing, and every key a payload does not name is kept in
// its `extra` object and written back beside the named keys.
namespace quarn_optimizer_platform::container_contract {

inline constexpr std::string_view kGepaContractVersion = "quarn_radizarari.gepa.v2";

// ---- "/metadata" ----

struct GepaOptimizerContract {
  std::string version;
  std::string program_route;
  std::string taskset_route;
  std::string taskset_tasks_route;
  std::string rollout_route;
  std::optional<std::string> trace_route;
  Json extra = Json::object();

  static const record::RecordSpec<GepaOptimizerContract>& spec();
};

struct OptimizerContracts {
  std::optional<GepaOptimizerContract> gepa;
  std::optional<cispo_contract::CispoOptimizerContract> cispo;
  Json extra = Json::object();

  static const record::RecordSpec<OptimizerContracts>& spec();
};

struct ContainerMetadata {
  OptimizerContracts optimizer_contracts;
  Json extra = Json::object();

  static const record::RecordSpec<ContainerMetadata>& spec();
};

struct ContainerMetadataResponse {
  Json runtime = Json::object();
  Json capabilities = Json::object();
  ContainerMetadata metadata;
  Json extra = Json::object();

  static const record::RecordSpec<ContainerMetadataResponse>& spec();

  // The contract under metadata.optimizer_contracts.gepa, copied.
  Result<GepaOptimizerContract> resolved_gepa_contract() const;
  // The contract after the version and route checks.
  Result<GepaOptimizerContract> validate_gepa_contract() const;
};

Result<ContainerMetadataResponse> read_container_metadata_response(const Json& value);
Result<ContainerMetadataResponse> read_container_metadata_response_text(std::string_view text);

Json write_container_metadata_response(const ContainerMetadataResponse& response);

// ---- "/taskset" and "/taskset/tasks" ----

struct TasksetResponse {
  std::optional<std::string> taskset_id;
  Json splits = Json::object();
  std::vector<std::string> labels;
  std::optional<std::string> source;
  Json metadata = Json::object();
  Json extra = Json::object();

  static const record::RecordSpec<TasksetResponse>& spec();
};

// The body of POST "/taskset/tasks"; written only, never read back.
struct TasksetTasksRequest {
  std::string split;
  std::vector<std::string> task_ids;
  Json filters;  // always written, also when null

  static TasksetTasksRequest make(std::string_view split, const std::vector<std::string>& task_ids,
                                  Json filters);
};

struct TasksetTasksResponse {
  std::vector<Json> tasks;
  Json metadata = Json::object();
  Json extra = Json::object();

  static const record::RecordSpec<TasksetTasksResponse>& spec();

  // The answer has as many rows as ids were asked for, each an object with
  // its own stable identity.
  Status validate_for_request(const TasksetTasksRequest& request) const;
};

Result<TasksetResponse> read_taskset_response(const Json& value);
Result<TasksetTasksResponse> read_taskset_tasks_response(const Json& value);
Json write_taskset_response(const TasksetResponse& response);
Json write_taskset_tasks_request(const TasksetTasksRequest& request);
Json write_taskset_tasks_response(const TasksetTasksResponse& response);

// The stable identity of a task row or rollout request: the first of
// "task_id", "task_instance_id", "example_id" and "id" holding a number (its
// JSON text) or a non-blank text (trimmed).
Result<std::string> task_identity(const Json& value);

// ---- Rollout answer ----

struct RewardInfo {
  std::optional<double> outcome_reward;
  std::vector<Json> event_rewards;
  std::optional<double> score;
  Json metrics = Json::object();
  Json extra = Json::object();

  static const record::RecordSpec<RewardInfo>& spec();
};

struct ArtifactItem {
  std::optional<std::string> artifact_id;
  std::optional<std::string> kind;
  std::optional<std::string> uri;
  std::optional<std::string> path;
  std::optional<std::string> media_type;
  std::optional<std::string> digest;
  std::optional<std::string> name;
  Json metadata = Json::object();
  Json extra = Json::object();

  static const record::RecordSpec<ArtifactItem>& spec();
};

struct RolloutResponse {
  std::optional<std::string> trace_correlation_id;
  std::optional<std::string> rollout_id;
  std::optional<std::string> trial_id;
  std::string status = "completed";
  std::optional<std::string> success_status;
  std::optional<std::string> status_detail;
  Json summary = Json::object();
  std::optional<RewardInfo> reward_info;
  std::optional<Json> trace;
  std::vector<Json> turns;
  std::vector<ArtifactItem> artifacts;
  std::vector<Json> events;
  Json usage = Json::object();
  std::optional<Json> checkpoint;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> task_id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> parent_rollout_id;
  std::optional<std::string> parent_checkpoint_id;
  Json metadata = Json::object();
  Json source = Json::object();
  Json extra = Json::object();

  static const record::RecordSpec<RolloutResponse>& spec();

  // Cleans the value (explicit nulls dropped, numeric timestamps made text)
  // and reads it; a value with nothing to clean is read as it is, uncopied.
  static Result<RolloutResponse> from_value(const Json& value);
  // The first numeric reward of reward_info.outcome_reward,
  // reward_info.score, summary.outcome_reward and the top-level "reward".
  Result<double> outcome_reward() const;
  // A non-blank rollout id and a numeric reward.
  Status validate_for_gepa() const;
};

// Removes every object member holding null, at any depth, and turns numeric
// "created_at" and "updated_at" members into their JSON text.
void drop_explicit_null_object_fields(Json& value);

// The reader without the cleaning: an explicit null reaches it as null.
Result<RolloutResponse> read_rollout_response(const Json& value);
Json write_rollout_response(const RolloutResponse& response);
Json write_reward_info(const RewardInfo& reward_info);

}  // namespace quarn_optimizer_platform::container_contract
