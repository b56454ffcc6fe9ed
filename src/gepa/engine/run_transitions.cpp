/*
 * Turns the text of a runtime effect's status into the platform's job status through a chain of
 * comparisons that returns at the first match.
 */
#include "gepa/engine/run_transitions.hpp"

namespace quarn_gepa::engine {

using quarn_optimizer_platform::jobs::OptimizerJobStatus;

OptimizerJobStatus optimizer_job_status_from_effect_status(std::string_view effect_status) {
  if (effect_status == "planned" || effect_status == "reserved") return OptimizerJobStatus::Pending;
  if (effect_status == "running") return OptimizerJobStatus::Running;
  if (effect_status == "completed") return OptimizerJobStatus::Completed;
  // Both spellings are accepted; one left out would fall through to Failed.
  if (effect_status == "cancelled" || effect_status == "canceled") {
    return OptimizerJobStatus::Cancelled;
  }
  if (effect_status == "expired") return OptimizerJobStatus::Expired;
  return OptimizerJobStatus::Failed;
}

}  // namespace quarn_gepa::engine
