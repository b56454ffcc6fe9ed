/*
 * Validates the whole configuration in a fixed order and reports the first broken rule. Cheap
 * checks on the run, container, taskset and candidate sections come first, followed by the section
 * validators, with the proposer last.
 */
#include "platform/config/run_config.hpp"

#include "platform/base/text.hpp"
#include "platform/config.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using quarn_optimizer_platform::text::is_blank;

}  // namespace

Status QuarnOptimizerConfig::validate(const HomeFileSystem& home) const {
  if (is_blank(run.run_id)) return OptimizerError::config("run.run_id is required");
  // A url that is present but blank counts as missing, and so does a blank pool id. One usable
  // target is enough, and having both is accepted.
  const bool has_url = container.url && !is_blank(*container.url);
  const bool has_pool_id = container.pool && !is_blank(container.pool->pool_id);
  if (!has_url && !has_pool_id) {
    return OptimizerError::config("container.url or container.pool.pool_id is required");
  }
  if (taskset.train_ids.empty()) {
    return OptimizerError::config("taskset.train_ids must contain at least one task id");
  }
  if (taskset.heldout_ids.empty()) {
    return OptimizerError::config("taskset.heldout_ids must contain at least one task id");
  }
  // An empty list passes this loop; it is refused below only when the policy is enabled.
  for (const std::string& module : candidate.target_modules) {
    if (is_blank(module)) {
      return OptimizerError::config("candidate.target_modules entries must be non-empty");
    }
  }
  QUARN_CHECK(validate_gepa_keys(gepa));
  QUARN_CHECK(validate_policy_config(policy));
  if (policy.enabled) {
    if (candidate.target_modules.empty()) {
      return OptimizerError::config(
          "GEPA policy runs require candidate.target_modules so prompt delivery assertions can "
          "be bound to candidate fields");
    }
    // The policy check above already refuses this mode; the rule stays so
    // that it holds on its own should that check ever widen.
    if (normalize_enum_value(policy.proxy_mode) == "allow_direct") {
      return OptimizerError::config(
          "policy.proxy_mode = \"allow_direct\" is forbidden for GEPA policy runs; use proxy_only "
          "or assert_proxy so candidate prompts are applied through the inference proxy");
    }
  }
  // The sub-tables are checked against both id lists, which are known to be non-empty by this
  // point.
  QUARN_CHECK(validate_gepa_sub_tables(gepa, taskset.train_ids, taskset.heldout_ids));
  QUARN_CHECK(validate_gepa_limits(gepa));
  QUARN_CHECK(validate_tresslin_workflow_config(tresslin_workflow));
  QUARN_CHECK(disk_budget.validate());
  return validate_proposer_config(proposer, home);
}

}  // namespace quarn_optimizer_platform::config
