// The engine's own phase handlers. A phase whose handler is not in this
// table answers an invariant error naming the phase (see the dispatch).

#include "gepa/run.hpp"

namespace quarn_gepa {

const GepaPhaseHandlers& default_gepa_phase_handlers() {
  static const GepaPhaseHandlers handlers = [] {
    GepaPhaseHandlers table;
    table.initializing = advance_initializing;
    table.refresh_terminal_projection = refresh_terminal_run_projection;
    return table;
  }();
  return handlers;
}

}  // namespace quarn_gepa
