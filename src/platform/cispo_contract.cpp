/*
 * Reads and writes a container's CISPO contract through a single field table, which both free
 * functions use. Keys the table does not list are kept in the contract's extra member, so reading
 * and then writing carries them along.
 */
#include "platform/cispo_contract.hpp"

namespace quarn_optimizer_platform::cispo_contract {

using Contract = CispoOptimizerContract;

const record::RecordSpec<Contract>& CispoOptimizerContract::spec() {
  using record::defaulted;
  using record::field;
  // The plain string routes share this fallback, so an absent key reads as empty text. The
  // std::optional routes are listed with field instead, since they can represent absence
  // themselves.
  const std::string empty;
  // Built on the first call and reused. A new route needs both a member and a row here; with only
  // the member, its key would still land in extra and the member would stay empty.
  static const record::RecordSpec<Contract> spec{
      "CispoOptimizerContract",
      record::UnknownFields::Keep,
      {
          defaulted("version", &Contract::version, empty),
          defaulted("health_route", &Contract::health_route, empty),
          defaulted("capabilities_route", &Contract::capabilities_route, empty),
          defaulted("handshake_route", &Contract::handshake_route, empty),
          defaulted("taskset_route", &Contract::taskset_route, empty),
          defaulted("taskset_tasks_route", &Contract::taskset_tasks_route, empty),
          field("topology_route", &Contract::topology_route),
          defaulted("policy_bind_route", &Contract::policy_bind_route, empty),
          field("policy_set_bind_route", &Contract::policy_set_bind_route),
          defaulted("rollout_route", &Contract::rollout_route, empty),
          defaulted("rollout_state_route", &Contract::rollout_state_route, empty),
          defaulted("rollout_events_route", &Contract::rollout_events_route, empty),
          defaulted("rollout_renew_route", &Contract::rollout_renew_route, empty),
          field("rollout_finalize_route", &Contract::rollout_finalize_route),
          defaulted("rollout_terminate_route", &Contract::rollout_terminate_route, empty),
          defaulted("trace_route", &Contract::trace_route, empty),
          field("artifacts_route", &Contract::artifacts_route),
          defaulted("reward_route", &Contract::reward_route, empty),
      },
      &Contract::extra,
      /*map_only=*/true};
  return spec;
}

Result<CispoOptimizerContract> read_cispo_contract(const Json& value) {
  return record::read_json_value<Contract>(value);
}

Json write_cispo_contract(const CispoOptimizerContract& contract) {
  return record::write_record(contract);
}

}  // namespace quarn_optimizer_platform::cispo_contract
