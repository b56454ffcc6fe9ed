/*
 * Turns a container's JSON answers about its metadata, its taskset and its rollouts into typed
 * records, writes them back, and checks what a GEPA run relies on. Each record type hands out one
 * static spec that lists its keys, and the read and write functions pass through the shared record
 * layer. Reading and checking are separate steps: a record that reads without error can still be
 * refused by its validate method, so callers run the read first and the validation after it.
 * Rollout answers can take an extra step through from_value, which tidies nulls and numeric
 * timestamps before the read. Failed checks come back as container errors in the returned result.
 */
#include "platform/container_contract.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::container_contract {
namespace {

using record::defaulted;
using record::field;

// Names an empty JSON object as the field's default, so code such as outcome_reward can search the
// member without first asking whether it was set.
template <class T>
record::Field<T> object_field(std::string_view name, Json T::*member) {
  return defaulted(name, member, record::JsonObjectCodec{}, Json::object());
}

// The default is an empty string, which leaves the refusal of a missing value to later checks:
// validate_gepa_contract treats an empty route as not absolute.
template <class T>
record::Field<T> text_field(std::string_view name, std::string T::*member) {
  return defaulted(name, member, std::string());
}

// The default is an empty list, so loops and size checks need no separate case for a list that was
// not given.
template <class T, class V>
record::Field<T> list_field(std::string_view name, std::vector<V> T::*member) {
  return defaulted(name, member, std::vector<V>{});
}

using quarn_optimizer_platform::text::is_blank;

}  // namespace

// ---- "/metadata" ----

const record::RecordSpec<GepaOptimizerContract>& GepaOptimizerContract::spec() {
  using C = GepaOptimizerContract;
  // Built once, on the first call, and shared by reference afterwards; initialization of a
  // function-local static is thread-safe. The trace route is a plain field rather than a
  // text_field, and validate_gepa_contract does not require it.
  static const record::RecordSpec<C> spec{"GepaOptimizerContract",
                                          record::UnknownFields::Keep,
                                          {
                                              text_field("version", &C::version),
                                              text_field("program_route", &C::program_route),
                                              text_field("taskset_route", &C::taskset_route),
                                              text_field("taskset_tasks_route",
                                                         &C::taskset_tasks_route),
                                              text_field("rollout_route", &C::rollout_route),
                                              field("trace_route", &C::trace_route),
                                          },
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

// Both contracts are plain fields without a default, so a container that advertises no gepa
// contract can be told from one that advertises an empty one. resolved_gepa_contract depends on
// that difference.
const record::RecordSpec<OptimizerContracts>& OptimizerContracts::spec() {
  using C = OptimizerContracts;
  static const record::RecordSpec<C> spec{"OptimizerContracts",
                                          record::UnknownFields::Keep,
                                          {field("gepa", &C::gepa), field("cispo", &C::cispo)},
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

const record::RecordSpec<ContainerMetadata>& ContainerMetadata::spec() {
  using C = ContainerMetadata;
  // The default is an empty OptimizerContracts, whose gepa member is unset, so metadata without
  // contracts ends in the same error as contracts without gepa.
  static const record::RecordSpec<C> spec{
      "ContainerMetadata",
      record::UnknownFields::Keep,
      {defaulted("optimizer_contracts", &C::optimizer_contracts, OptimizerContracts{})},
      &C::extra,
      /*map_only=*/true};
  return spec;
}

const record::RecordSpec<ContainerMetadataResponse>& ContainerMetadataResponse::spec() {
  using C = ContainerMetadataResponse;
  static const record::RecordSpec<C> spec{
      "ContainerMetadataResponse",
      record::UnknownFields::Keep,
      {
          object_field("runtime", &C::runtime),
          object_field("capabilities", &C::capabilities),
          defaulted("metadata", &C::metadata, ContainerMetadata{}),
      },
      &C::extra,
      /*map_only=*/true};
  return spec;
}

// Checks presence only and returns a copy of the contract; its version and routes are left to
// validate_gepa_contract.
Result<GepaOptimizerContract> ContainerMetadataResponse::resolved_gepa_contract() const {
  if (!metadata.optimizer_contracts.gepa) {
    return OptimizerError::container(
        "container metadata must advertise metadata.optimizer_contracts.gepa");
  }
  return *metadata.optimizer_contracts.gepa;
}

// Takes the contract from resolved_gepa_contract, then checks the version before the routes, so a
// container on another version gets the version error even if its routes are malformed too. The
// contract is returned only once both checks pass.
Result<GepaOptimizerContract> ContainerMetadataResponse::validate_gepa_contract() const {
  QUARN_TRY(GepaOptimizerContract contract, resolved_gepa_contract());
  if (contract.version != kGepaContractVersion) {
    return OptimizerError::container(fmt::format(
        "container does not advertise metadata.optimizer_contracts.gepa.version={}",
        kGepaContractVersion));
  }
  // The pointers refer to strings inside the local contract, which outlives the loop. The order
  // here decides which bad route is reported when several are wrong.
  const std::pair<std::string_view, const std::string*> routes[] = {
      {"program_route", &contract.program_route},
      {"taskset_route", &contract.taskset_route},
      {"taskset_tasks_route", &contract.taskset_tasks_route},
      {"rollout_route", &contract.rollout_route},
  };
  for (const auto& [key, route] : routes) {
    // The empty test has to come first, because front() on an empty string is undefined.
    // "/rollout" passes, while "rollout" and "" are refused.
    if (route->empty() || route->front() != '/') {
      return OptimizerError::container(
          fmt::format("metadata.optimizer_contracts.gepa.{} must be an absolute route, got {}",
                      key, text::quoted_literal(*route)));
    }
  }
  return contract;
}

Result<ContainerMetadataResponse> read_container_metadata_response(const Json& value) {
  return record::read_json_value<ContainerMetadataResponse>(value);
}
Result<ContainerMetadataResponse> read_container_metadata_response_text(std::string_view text) {
  return record::read_json_text<ContainerMetadataResponse>(text);
}

Json write_container_metadata_response(const ContainerMetadataResponse& response) {
  return record::write_record(response);
}

// ---- "/taskset" and "/taskset/tasks" ----

const record::RecordSpec<TasksetResponse>& TasksetResponse::spec() {
  using C = TasksetResponse;
  static const record::RecordSpec<C> spec{"TasksetResponse",
                                          record::UnknownFields::Keep,
                                          {
                                              field("taskset_id", &C::taskset_id),
                                              object_field("splits", &C::splits),
                                              list_field("labels", &C::labels),
                                              field("source", &C::source),
                                              object_field("metadata", &C::metadata),
                                          },
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

const record::RecordSpec<TasksetTasksResponse>& TasksetTasksResponse::spec() {
  using C = TasksetTasksResponse;
  // Tasks are kept as raw JSON values, so their shape is not settled by reading;
  // validate_for_request checks that each one is an object with an identity.
  static const record::RecordSpec<C> spec{"TasksetTasksResponse",
                                          record::UnknownFields::Keep,
                                          {
                                              list_field("tasks", &C::tasks),
                                              object_field("metadata", &C::metadata),
                                          },
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

// Split and task ids are copied and the filters moved in, so the request does not depend on the
// caller's storage afterwards.
TasksetTasksRequest TasksetTasksRequest::make(std::string_view split,
                                              const std::vector<std::string>& task_ids,
                                              Json filters) {
  return TasksetTasksRequest{std::string(split), task_ids, std::move(filters)};
}

// Compares the counts first, then walks the tasks and stops at the first one that is not an
// object, has no identity or repeats an earlier identity. An empty answer to a request for no
// tasks passes.
Status TasksetTasksResponse::validate_for_request(const TasksetTasksRequest& request) const {
  if (tasks.size() != request.task_ids.size()) {
    return OptimizerError::container(
        fmt::format("/taskset/tasks returned {} tasks for {} requested task ids on split {}",
                    tasks.size(), request.task_ids.size(), text::quoted_literal(request.split)));
  }
  std::set<std::string> seen;
  for (std::size_t position = 0; position < tasks.size(); ++position) {
    const Json& task = tasks[position];
    if (!task.is_object()) {
      return OptimizerError::container(
          fmt::format("/taskset/tasks task {} must be an object", position));
    }
    auto identity = task_identity(task);
    if (!identity.ok()) {
      // Replaces the error from task_identity with one that gives the position, so the faulty task
      // can be found in a long answer.
      return OptimizerError::container(
          fmt::format("/taskset/tasks task {} must include stable task_id", position));
    }
    // insert reports false when the identity is already in the set. Identities are compared after
    // normalization, so {"task_id": 7} and {"id": " 7 "} both give "7" and the second is a
    // duplicate.
    if (!seen.insert(*identity).second) {
      return OptimizerError::container(
          fmt::format("/taskset/tasks task {} has duplicate stable task identity {}", position,
                      text::quoted_literal(*identity)));
    }
  }
  return {};
}

Result<TasksetResponse> read_taskset_response(const Json& value) {
  return record::read_json_value<TasksetResponse>(value);
}
Result<TasksetTasksResponse> read_taskset_tasks_response(const Json& value) {
  return record::read_json_value<TasksetTasksResponse>(value);
}
Json write_taskset_response(const TasksetResponse& response) {
  return record::write_record(response);
}
// Built by hand rather than from a spec: split, task_ids and filters are all written, and an empty
// id list becomes an empty array rather than a missing key.
Json write_taskset_tasks_request(const TasksetTasksRequest& request) {
  Json task_ids = Json::array();
  for (const auto& id : request.task_ids) task_ids.push_back(id);
  return Json::object(
      {{"split", request.split}, {"task_ids", std::move(task_ids)}, {"filters", request.filters}});
}
Json write_taskset_tasks_response(const TasksetTasksResponse& response) {
  return record::write_record(response);
}

// Tries the keys in a fixed order and returns the first usable value as text. A key holding null,
// a boolean, a container or a blank string does not end the search: {"task_id": "  ", "id": "a1"}
// gives "a1". Changing the order could change the identity of tasks that carry several of these
// keys.
Result<std::string> task_identity(const Json& value) {
  if (!value.is_object()) return OptimizerError::container("task must be an object");
  for (const char* key : {"task_id", "task_instance_id", "example_id", "id"}) {
    const auto found = value.find(key);
    if (found == value.end()) continue;
    // A number becomes its JSON text, so numeric and string ids share one form.
    if (found->is_number()) return json::write_compact(*found);
    if (found->is_string()) {
      const std::string_view trimmed =
          text::trim_whitespace(found->get_ref<const std::string&>());
      // Copies the trimmed view into an owned string, since the view points into the caller's
      // JSON.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return OptimizerError::container("task must include stable task_id");
}

// ---- Rollout answer ----

const record::RecordSpec<RewardInfo>& RewardInfo::spec() {
  using C = RewardInfo;
  // outcome_reward and score have no default, so an absent value stays distinct from a reward of
  // 0; the fallback order in RolloutResponse::outcome_reward needs this.
  static const record::RecordSpec<C> spec{"RewardInfo",
                                          record::UnknownFields::Keep,
                                          {
                                              field("outcome_reward", &C::outcome_reward),
                                              list_field("event_rewards", &C::event_rewards),
                                              field("score", &C::score),
                                              object_field("metrics", &C::metrics),
                                          },
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

const record::RecordSpec<ArtifactItem>& ArtifactItem::spec() {
  using C = ArtifactItem;
  static const record::RecordSpec<C> spec{"ArtifactItem",
                                          record::UnknownFields::Keep,
                                          {
                                              field("artifact_id", &C::artifact_id),
                                              field("kind", &C::kind),
                                              field("uri", &C::uri),
                                              field("path", &C::path),
                                              field("media_type", &C::media_type),
                                              field("digest", &C::digest),
                                              field("name", &C::name),
                                              object_field("metadata", &C::metadata),
                                          },
                                          &C::extra,
                                          /*map_only=*/true};
  return spec;
}

const record::RecordSpec<RolloutResponse>& RolloutResponse::spec() {
  using C = RolloutResponse;
  // A status that is not given defaults to "completed". The top-level "reward" key is not listed,
  // so it is kept in extra, where outcome_reward looks for it.
  static const record::RecordSpec<C> spec{
      "RolloutResponse",
      record::UnknownFields::Keep,
      {
          field("trace_correlation_id", &C::trace_correlation_id),
          field("rollout_id", &C::rollout_id),
          field("trial_id", &C::trial_id),
          defaulted("status", &C::status, std::string("completed")),
          field("success_status", &C::success_status),
          field("status_detail", &C::status_detail),
          object_field("summary", &C::summary),
          field("reward_info", &C::reward_info),
          field("trace", &C::trace),
          list_field("turns", &C::turns),
          list_field("artifacts", &C::artifacts),
          list_field("events", &C::events),
          object_field("usage", &C::usage),
          field("checkpoint", &C::checkpoint),
          field("checkpoint_id", &C::checkpoint_id),
          field("task_id", &C::task_id),
          field("created_at", &C::created_at),
          field("updated_at", &C::updated_at),
          field("parent_rollout_id", &C::parent_rollout_id),
          field("parent_checkpoint_id", &C::parent_checkpoint_id),
          object_field("metadata", &C::metadata),
          object_field("source", &C::source),
      },
      &C::extra,
      /*map_only=*/true};
  return spec;
}

// Edits the value in place, at every depth. Null members of objects are removed, but null array
// elements stay, since removing them would shift the positions of the others. For example,
// {"created_at": 17, "trace": null, "turns": [null, {"a": null}]} becomes {"created_at": "17",
// "turns": [null, {}]}.
void drop_explicit_null_object_fields(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) drop_explicit_null_object_fields(element);
    return;
  }
  if (!value.is_object()) return;
  // Applies to every nested object, not just the top level, so a numeric created_at inside
  // metadata becomes text too.
  for (const char* key : {"created_at", "updated_at"}) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_number()) *found = json::write_compact(*found);
  }
  for (auto member = value.begin(); member != value.end();) {
    if (member->is_null()) {
      // erase invalidates the iterator to the removed member and returns the next one, which is
      // why the loop header does not advance.
      member = value.erase(member);
    } else {
      drop_explicit_null_object_fields(*member);
      ++member;
    }
  }
}

namespace {

// Whether drop_explicit_null_object_fields would change the value: the same
// walk, asking instead of changing.
bool has_explicit_null_object_fields(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (has_explicit_null_object_fields(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  // These keys must match those in drop_explicit_null_object_fields; a key added only there would
  // be missed here, and from_value would skip the rewrite.
  for (const char* key : {"created_at", "updated_at"}) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_number()) return true;
  }
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (member.is_null() || has_explicit_null_object_fields(member)) return true;
  }
  return false;
}

}  // namespace

// Looks before copying, so an answer that needs no change is read directly and only the others pay
// for a full copy. The caller's value is left untouched either way.
Result<RolloutResponse> RolloutResponse::from_value(const Json& value) {
  if (!has_explicit_null_object_fields(value)) return read_rollout_response(value);
  Json cleaned = value;
  drop_explicit_null_object_fields(cleaned);
  return read_rollout_response(cleaned);
}

// Takes the first reward present, from the most specific place to the loosest:
// reward_info.outcome_reward, reward_info.score, summary.outcome_reward, then a top-level reward.
// Presence decides, not size, so an outcome_reward of 0 wins over a score of 1.
Result<double> RolloutResponse::outcome_reward() const {
  if (reward_info && reward_info->outcome_reward) return *reward_info->outcome_reward;
  if (reward_info && reward_info->score) return *reward_info->score;
  // The summary and extra are untyped JSON, so the number test is needed before get; a value of
  // another type is passed over and the search goes on.
  if (const auto found = summary.find("outcome_reward");
      found != summary.end() && found->is_number()) {
    return found->get<double>();
  }
  if (const auto found = extra.find("reward"); found != extra.end() && found->is_number()) {
    return found->get<double>();
  }
  return OptimizerError::container(
      "rollout response must include numeric reward_info.outcome_reward, reward_info.score, "
      "summary.outcome_reward, or reward");
}

// A missing rollout_id and a blank one are refused alike. The reward is looked up only to pass on
// its error, and its value is dropped, so callers fetch it again through outcome_reward.
Status RolloutResponse::validate_for_gepa() const {
  if (is_blank(rollout_id.value_or(""))) {
    return OptimizerError::container("/rollout response must include rollout_id");
  }
  QUARN_CHECK(outcome_reward());
  return {};
}

// Reads the value as it stands; from_value is the entry that removes explicit nulls and rewrites
// numeric timestamps first.
Result<RolloutResponse> read_rollout_response(const Json& value) {
  return record::read_json_value<RolloutResponse>(value);
}
Json write_rollout_response(const RolloutResponse& response) {
  return record::write_record(response);
}
Json write_reward_info(const RewardInfo& reward_info) { return record::write_record(reward_info); }

}  // namespace quarn_optimizer_platform::container_contract
