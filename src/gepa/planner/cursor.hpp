#pragma once

// The run cursor: a run's whole resumable state, stored at every checkpoint
// and restored on resume. A plain value with a JSON form; the logic that
// fills the fields belongs to the step loop and the pipeline scheduler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/planner/cursor_phase.hpp"
#include "gepa/planner/pipeline_state.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_gepa::planner {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
namespace record = quarn_optimizer_platform::record;

// ---- Run cursor ----

std::string_view default_gepa_cursor_schema_version();

struct GepaCursor {
  std::string schema_version;
  std::string run_id;
  GepaCursorPhase phase = GepaCursorPhase::Initializing;
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
  Json proposal_queue;
  std::uint64_t heldout_candidate_index = 0;
  std::optional<std::string> pending_job_id;
  std::optional<std::string> pending_effect_id;
  std::vector<std::string> pending_reservation_ids;
  // Null when no evaluation is in progress.
  Json active_evaluation;
  Json candidates;
  std::optional<std::string> best_candidate_id;
  std::optional<std::string> optimization_selected_candidate_id;
  std::optional<std::string> heldout_best_candidate_id;
  std::optional<std::string> deployment_candidate_id;
  std::optional<std::string> deployment_rule;
  std::optional<std::string> rollout_task_id;
  std::uint64_t rollout_count = 0;
  double cost_usd = 0.0;
  Json usage;
  Json usage_ledger;
  Json stopper_states;
  std::uint64_t stopper_sequence = 0;
  std::uint64_t checkpoint_sequence = 0;
  Json train_rows;
  Json minibatch_rows;
  Json reflection_rows;
  Json heldout_rows;
  Json program;
  Json objective_set;
  Json state_history;
  GepaAsyncPipelineCursorState pipeline_state;
  Json terminal_summary;
  Json error_summary;
  Json metadata;

  // `GepaCursor::new`: the fresh cursor of a run that has none yet.
  static GepaCursor new_cursor(std::string run_id);

  static const record::RecordSpec<GepaCursor>& spec();
  Json to_json() const;
  static Result<GepaCursor> from_value(const Json& value);
  static Result<GepaCursor> from_json_text(std::string_view text);
};

}  // namespace quarn_gepa::planner
