#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::cispo_contract {

// The second optimizer contract a container may advertise beside the GEPA
// one. It is read and written back so the metadata answer survives intact;
// nothing checks it and nothing is sent to its routes.
struct CispoOptimizerContract {
  std::string version;
  std::string health_route;
  std::string capabilities_route;
  std::string handshake_route;
  std::string taskset_route;
  std::string taskset_tasks_route;
  std::optional<std::string> topology_route;
  std::string policy_bind_route;
  std::optional<std::string> policy_set_bind_route;
  std::string rollout_route;
  std::string rollout_state_route;
  std::string rollout_events_route;
  std::string rollout_renew_route;
  std::optional<std::string> rollout_finalize_route;
  std::string rollout_terminate_route;
  std::string trace_route;
  std::optional<std::string> artifacts_route;
  std::string reward_route;
  Json extra = Json::object();

  static const record::RecordSpec<CispoOptimizerContract>& spec();
};

Result<CispoOptimizerContract> read_cispo_contract(const Json& value);
Json write_cispo_contract(const CispoOptimizerContract& contract);

}  // namespace quarn_optimizer_platform::cispo_contract
