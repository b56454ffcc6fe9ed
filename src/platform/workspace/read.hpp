#pragma once

// The read side of the workspace: counts, views, budget and usage reads,
// derived optimizer state, histories, health refresh and the status report.

#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_counts.hpp"
#include "platform/workspace/read_health.hpp"
#include "platform/workspace/read_history.hpp"
#include "platform/workspace/read_invariants.hpp"
#include "platform/workspace/read_state.hpp"
#include "platform/workspace/read_usage.hpp"
#include "platform/workspace/read_views.hpp"
#include "platform/workspace/status.hpp"
