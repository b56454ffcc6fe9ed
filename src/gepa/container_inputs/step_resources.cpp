// The step's own copies of the container inputs, made from the context's
// (gathered on first use) and the copies stored on the cursor.

#include <utility>

#include "gepa/container_inputs.hpp"
#include "gepa/run.hpp"

namespace quarn_gepa {

namespace platform = quarn_optimizer_platform;

namespace {

// A non-empty array replaces the context's list; null, [] and any other
// value leave it as loaded.
Status apply_cursor_rows(const Json& stored, SharedRows& rows) {
  if (!stored.is_array() || stored.empty()) return platform::ok_status();
  std::vector<Json> copy;
  copy.reserve(stored.size());
  for (const auto& row : stored) {
    if (!row.is_object()) {
      return OptimizerError::json(platform::record::invalid_type_message(
          platform::record::describe_json(row), "a JSON object"));
    }
    copy.push_back(row);
  }
  rows = SharedRows(std::move(copy));
  return platform::ok_status();
}

}  // namespace

Result<GepaStepResources> ensure_step_resources(GepaRunContext& context,
                                                const GepaRunState& state) {
  if (!context.container_client) {
    GepaContainerInputServices services;
    services.managed.clock = context.services.clock;
    services.client.clock = context.services.clock;
    services.client.environment = context.services.environment;
    QUARN_TRY(auto inputs, ensure_container_inputs(context, services));
    // The old handle goes first so that a container it started is stopped
    // before the new one takes over the address.
    context.managed_container.reset();
    context.managed_container = std::move(inputs.managed_container);
    context.container_client = std::move(inputs.container_client);
    context.program = std::move(inputs.program);
    context.objective_set = std::move(inputs.objective_set);
    context.train_rows = std::move(inputs.train_rows);
    context.minibatch_rows = std::move(inputs.minibatch_rows);
    context.reflection_rows = std::move(inputs.reflection_rows);
    context.heldout_rows = std::move(inputs.heldout_rows);
    context.rollout_task_id = std::move(inputs.rollout_task_id);
  }

  // The cursor's copies win, so a resumed run keeps evaluating on what it
  // started with even when the container's answers have changed since.
  const auto& cursor = state.cursor;
  if (!cursor.program.is_null()) {
    QUARN_TRY(auto program, platform::prompt_program::PromptProgram::from_value(cursor.program));
    context.program = std::move(program);
  }
  if (!cursor.objective_set.is_null()) {
    QUARN_TRY(auto objective_set,
              platform::scores::ObjectiveSetRecord::from_value(cursor.objective_set));
    context.objective_set = std::move(objective_set);
  }
  QUARN_CHECK(apply_cursor_rows(cursor.train_rows, context.train_rows));
  QUARN_CHECK(apply_cursor_rows(cursor.minibatch_rows, context.minibatch_rows));
  QUARN_CHECK(apply_cursor_rows(cursor.reflection_rows, context.reflection_rows));
  QUARN_CHECK(apply_cursor_rows(cursor.heldout_rows, context.heldout_rows));
  if (cursor.rollout_task_id) context.rollout_task_id = *cursor.rollout_task_id;

  if (!context.container_client) {
    return OptimizerError::invariant("GEPA context missing container client");
  }
  if (!context.program) return OptimizerError::invariant("GEPA context missing prompt program");
  if (!context.objective_set) {
    return OptimizerError::invariant("GEPA context missing objective set");
  }
  if (!context.rollout_task_id) {
    return OptimizerError::invariant("GEPA context missing rollout task id");
  }
  return GepaStepResources{
      *context.container_client,
      *context.program,
      *context.objective_set,
      context.train_rows,
      context.minibatch_rows.empty() ? context.train_rows : context.minibatch_rows,
      context.reflection_rows.empty() ? context.train_rows : context.reflection_rows,
      context.heldout_rows,
      *context.rollout_task_id,
  };
}

}  // namespace quarn_gepa
