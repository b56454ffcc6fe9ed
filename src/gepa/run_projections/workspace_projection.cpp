#include "gepa/run_projections.hpp"

// The projections wired to the run's own cursor store; kept apart so that
// code using the `_with` forms does not need the run lifecycle linked in.

namespace quarn_gepa {

Result<quarn_optimizer_platform::limit_engine::LimitSnapshot> project_gepa_limit_snapshot(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace, const GepaRunContext& context) {
  return project_gepa_limit_snapshot_with(workspace, context,
                                          load_gepa_cursor_counts_from_workspace);
}

Status emit_limit_estimate_update_if_major(GepaRunContext& context,
                                           std::uint64_t checkpoint_sequence) {
  return emit_limit_estimate_update_if_major_carried(context, checkpoint_sequence,
                                                     load_gepa_cursor_counts_from_workspace);
}

}  // namespace quarn_gepa
