// The lane limits that adapt while a pipelined run goes: the stage worker
// limits, moved one step at a time by what the queues show, and the rollout
// concurrency, raised after successes and halved on provider overload.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gepa/pipeline.hpp"
#include "gepa/run/cursor_state.hpp"
#include "platform/base/numbers.hpp"

namespace quarn_gepa::pipeline {

namespace {

// Moves two sets of limits held in the cursor's pipeline state: one worker limit for each of the
// propose, rollout and evaluate lanes, and a separate concurrency limit for rollouts. Queue sizes
// and stale gaps drive the first, reported successes and provider overloads the second, and the
// rollout lane gets the smaller of its two limits. The adjusting functions set up their state on
// first use, keep every new limit within the configured range, and record and emit an event only
// when a limit really changes. With adaptation off, the ensure functions copy the plan's worker
// counts instead. Everything here changes memory only; storing the cursor is left to the callers.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

using quarn_optimizer_platform::numbers::saturating_add;

// A product turned back into a count: negative gives 0, beyond the largest
// count gives the largest count.
std::uint64_t count_from(double value) {
  // Written as a negated comparison so that NaN, for which every ordering comparison is false,
  // also gives 0.
  if (!(value > 0.0)) return 0;
  // As a double this literal rounds up to 2^64, one more than the largest count. Converting such a
  // value to the integer type is undefined, so equality must be caught here too.
  if (value >= 18446744073709551615.0) return kMaxCount;
  return static_cast<std::uint64_t>(value);
}

// The worst gap among the queued evaluate items counts, not the average; an empty queue gives 0.
std::uint64_t evaluate_queue_stale_gap(const GepaAsyncPipelineCursorState& pipeline) {
  std::uint64_t gap = 0;
  for (const auto& item : pipeline.evaluate_queue) {
    gap = std::max(gap, planner::stale_gap(pipeline.pool_version, item));
  }
  return gap;
}

// Sets only the limit and the success streak; the lifetime counts of completed rollouts and
// overloads are left alone.
void set_up_rollout_concurrency(planner::GepaAdaptiveRolloutConcurrencyState& adaptive,
                                const GepaAdaptiveRolloutConcurrencyConfig& settings) {
  adaptive.initialized = true;
  adaptive.current_limit = clamped(settings.initial, settings.min, settings.max);
  adaptive.successes_since_adjustment = 0;
}

}  // namespace

// ---- Stage workers ----

void ensure_adaptive_stage_workers_state(GepaRunState& state, const GepaAsyncPipelinePlan& plan) {
  auto& workers = state.cursor.pipeline_state.adaptive_stage_workers;
  const auto& settings = plan.adaptive_stage_workers;
  if (settings.enabled) {
    // Limits already set up are kept, as they carry the adjustments made so far; setting them
    // again at each step would undo these.
    if (workers.initialized) return;
    workers.initialized = true;
    workers.propose_limit = clamped(plan.workers.propose, settings.min, settings.max);
    workers.rollout_limit = clamped(plan.workers.rollout, settings.min, settings.max);
    workers.evaluate_limit = clamped(plan.workers.evaluate, settings.min, settings.max);
    return;
  }
  // Without adaptation the plan is copied on every call, so a changed worker count takes effect at
  // once. The adaptive range does not apply here, only the floor of one.
  workers.propose_limit = at_least_one(plan.workers.propose);
  workers.rollout_limit = at_least_one(plan.workers.rollout);
  workers.evaluate_limit = at_least_one(plan.workers.evaluate);
}

Status adjust_adaptive_stage_worker_limit(GepaRunContext& context, GepaRunState& state,
                                          std::uint64_t min, std::uint64_t max,
                                          std::string_view lane, std::string_view direction,
                                          std::string_view reason) {
  auto& workers = state.cursor.pipeline_state.adaptive_stage_workers;
  // Rollout is the default: a lane name other than "propose" or "evaluate" moves the rollout
  // limit.
  std::uint64_t* field = &workers.rollout_limit;
  if (lane == "propose") field = &workers.propose_limit;
  if (lane == "evaluate") field = &workers.evaluate_limit;
  // The floor of one keeps the subtraction below from wrapping around when the configured minimum
  // is 0.
  const std::uint64_t current = at_least_one(clamped(*field, min, max));
  std::uint64_t candidate = 0;
  if (direction == "down") {
    candidate = current - 1;
  } else if (direction == "up") {
    candidate = saturating_add(current, 1);
  } else {
    return {};
  }
  candidate = clamped(candidate, min, max);
  // At the end of the range the step is clamped away: with a maximum of 8, going up from 8 gives
  // 9, then 8 again, and neither record nor event is made.
  if (candidate == current) return {};
  *field = candidate;
  planner::GepaAdaptiveStageWorkersAdjustment adjustment{std::string(lane), std::string(direction),
                                                         current, candidate, std::string(reason)};
  // The event fields are built first because the next statement moves the adjustment away.
  Json fields = stage_adjustment_value(adjustment);
  workers.record_adjustment(std::move(adjustment));
  return context.events.emit("pipeline.stage_workers.adjusted",
                             "Adaptive stage worker limit adjusted", std::move(fields));
}

// The checks run in order of priority and the first that holds ends the call, even if its lane is
// already at its bound. With a threshold of 4 and 5 items in both queues, only the rollout limit
// is raised; the evaluate queue gets its turn once the rollout queue is shorter than 4.
Status adjust_adaptive_stage_workers(GepaRunContext& context, GepaRunState& state,
                                     const GepaAsyncPipelinePlan& plan) {
  const auto& settings = plan.adaptive_stage_workers;
  if (!settings.enabled) return {};
  ensure_adaptive_stage_workers_state(state, plan);
  const auto& pipeline = state.cursor.pipeline_state;
  const std::uint64_t gap = evaluate_queue_stale_gap(pipeline);
  const auto adjust = [&](std::string_view lane, std::string_view direction,
                          std::string_view reason) {
    return adjust_adaptive_stage_worker_limit(context, state, settings.min, settings.max, lane,
                                              direction, reason);
  };
  if (pipeline.rollout_queue.size() >= settings.backlog_threshold) {
    return adjust("rollout", "up", "rollout_queue_backlog");
  }
  if (pipeline.evaluate_queue.size() >= settings.backlog_threshold) {
    return adjust("evaluate", "up", "evaluate_queue_backlog");
  }
  // Queued work that lags far behind the pool calls for fewer new proposals, not more workers. A
  // gap equal to the threshold is still tolerated, whereas the backlog checks already act on
  // equality.
  if (gap > settings.stale_gap_threshold) return adjust("propose", "down", "stale_gap_pressure");
  // An empty queue alone is not idleness: leased rollout jobs may still be running.
  if (pipeline.rollout_queue.empty() && async_lane_lease_count(pipeline) == 0) {
    return adjust("rollout", "down", "rollout_lane_idle");
  }
  return {};
}

// ---- Rollout concurrency ----

void ensure_adaptive_rollout_concurrency_state(GepaRunState& state,
                                               const GepaAsyncPipelinePlan& plan) {
  auto& adaptive = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  const auto& settings = plan.adaptive_rollout_concurrency;
  if (settings.enabled) {
    // Set up once, so that a limit learned from earlier successes and overloads survives later
    // steps.
    if (!adaptive.initialized) set_up_rollout_concurrency(adaptive, settings);
    return;
  }
  adaptive.current_limit = at_least_one(plan.workers.rollout);
}

// The limits are clamped again on reading, so a stored value outside the present range has no
// effect. With a current limit of 12 in a range of 1 to 10 and a stage limit of 6, the result is
// min(10, 6) = 6. The floor of one keeps the lane from being shut entirely.
std::uint64_t adaptive_rollout_lane_limit(std::uint64_t current_limit,
                                          std::uint64_t stage_rollout_limit,
                                          const GepaAsyncPipelinePlan& plan) {
  const auto& rollout = plan.adaptive_rollout_concurrency;
  const auto& stage = plan.adaptive_stage_workers;
  const std::uint64_t concurrency =
      rollout.enabled ? clamped(current_limit, rollout.min, rollout.max) : plan.workers.rollout;
  const std::uint64_t workers =
      stage.enabled ? clamped(stage_rollout_limit, stage.min, stage.max) : plan.workers.rollout;
  return std::min(at_least_one(concurrency), at_least_one(workers));
}

Status record_adaptive_rollout_success(GepaRunContext& context, GepaRunState& state,
                                       const GepaAsyncPipelinePlan& plan,
                                       std::uint64_t successful_rollouts) {
  const auto& settings = plan.adaptive_rollout_concurrency;
  if (successful_rollouts == 0 || !settings.enabled) return {};
  auto& adaptive = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  if (!adaptive.initialized) set_up_rollout_concurrency(adaptive, settings);
  adaptive.successes_since_adjustment =
      saturating_add(adaptive.successes_since_adjustment, successful_rollouts);
  adaptive.completed_rollouts = saturating_add(adaptive.completed_rollouts, successful_rollouts);
  if (adaptive.successes_since_adjustment < settings.increase_after_successes) return {};
  const std::uint64_t current = adaptive.current_limit;
  // A rise of a tenth, rounded up: 25 gives 27.5, so 28. The second operand guarantees a step of
  // at least one where the product gives none, as from 0, unless the count is already the largest.
  const std::uint64_t raised =
      std::max(count_from(std::ceil(static_cast<double>(current) * 1.1)), saturating_add(current, 1));
  const std::uint64_t candidate = clamped(raised, settings.min, settings.max);
  // The streak restarts even when the limit is already at its maximum, and any surplus is dropped:
  // 25 successes against a threshold of 20 allow one raise and carry nothing over.
  adaptive.successes_since_adjustment = 0;
  if (candidate == current) return {};
  adaptive.current_limit = candidate;
  const std::string reason = fmt::format("multiplicative_healthy_after_{}_rollout_successes",
                                         settings.increase_after_successes);
  adaptive.record_adjustment({"up", current, candidate, reason, adaptive.completed_rollouts});
  return context.events.emit("rollout.concurrency.adjusted", "Adaptive rollout concurrency adjusted",
                             Json{{"direction", "up"},
                                  {"old_limit", current},
                                  {"new_limit", candidate},
                                  {"reason", reason},
                                  {"adjustment_mode", "multiplicative"},
                                  {"completed_rollouts", adaptive.completed_rollouts}});
}

Status record_adaptive_rollout_overload(GepaRunContext& context, GepaRunState& state,
                                        const GepaAsyncPipelinePlan& plan,
                                        const engine::ProviderSignal& signal) {
  const auto& settings = plan.adaptive_rollout_concurrency;
  if (!settings.enabled || !signal.overload) return {};
  auto& adaptive = state.cursor.pipeline_state.adaptive_rollout_concurrency;
  if (!adaptive.initialized) set_up_rollout_concurrency(adaptive, settings);
  // The overload is counted, and the success streak ended, even when the limit cannot go lower, so
  // a later raise needs a full run of successes after the last overload.
  adaptive.overload_count = saturating_add(adaptive.overload_count, 1);
  adaptive.successes_since_adjustment = 0;
  const std::uint64_t current = adaptive.current_limit;
  // Halving rounds down, so 5 becomes 2. From 1 the result is 0, which the clamp lifts back to the
  // configured minimum.
  const std::uint64_t candidate = clamped(
      count_from(std::floor(static_cast<double>(current) * 0.5)), settings.min, settings.max);
  if (candidate == current) return {};
  adaptive.current_limit = candidate;
  adaptive.record_adjustment(
      {"down", current, candidate, "provider_overload", adaptive.completed_rollouts});
  // A missing status code is sent as null rather than left out, so the event keeps the same keys
  // each time.
  return context.events.emit(
      "rollout.concurrency.adjusted", "Adaptive rollout concurrency adjusted",
      Json{{"direction", "down"},
           {"old_limit", current},
           {"new_limit", candidate},
           {"reason", "provider_overload"},
           {"completed_rollouts", adaptive.completed_rollouts},
           {"adjustment_mode", "multiplicative"},
           {"provider_status_code", signal.status_code ? Json(*signal.status_code) : Json(nullptr)},
           {"provider_error_code",
            quarn_optimizer_platform::json::optional_text(signal.provider_error_code)}});
}

}  // namespace quarn_gepa::pipeline
