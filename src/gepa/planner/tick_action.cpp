/*
 * Derives a step action's payload count and printable name from its kind alone; the stored texts
 * are never inspected, so an empty text still counts.
 */
#include "gepa/planner/tick_action.hpp"

namespace quarn_gepa::planner {

// ---- Step result ----

std::size_t GepaTickAction::payload_size() const {
  switch (kind) {
    case Kind::Waiting:
      return 0;
    case Kind::SeedRegistered:
      return 1;
    // Every other kind carries two texts; a new kind with fewer needs its own case here.
    default:
      return 2;
  }
}

std::string_view GepaTickAction::kind_name() const {
  switch (kind) {
    case Kind::Waiting:
      return "Waiting";
    case Kind::RunRequestClaimed:
      return "RunRequestClaimed";
    case Kind::RunRequestStarted:
      return "RunRequestStarted";
    case Kind::RuntimeJobPlanned:
      return "RuntimeJobPlanned";
    case Kind::RuntimeJobExecuted:
      return "RuntimeJobExecuted";
    case Kind::RuntimeOutcomeConsumed:
      return "RuntimeOutcomeConsumed";
    case Kind::SeedRegistered:
      return "SeedRegistered";
    case Kind::StageEntered:
      return "StageEntered";
    case Kind::Terminal:
      return "Terminal";
  }
  // Reached only when the value matches no case above, which includes a newly added kind without a
  // case.
  return "Waiting";
}

}  // namespace quarn_gepa::planner
