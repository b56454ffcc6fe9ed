/*
 * Decides when a run should publish a new estimate of how close its nearest limit is, and writes
 * the run's kept events to the workspace's event stream. A check is first throttled by time and
 * checkpoint count; then the limits are projected, the nearest one is summarised and compared with
 * the one in the newest estimate event, and only a material change is emitted and stored. The two
 * public entry points differ in where the snapshot comes from: a projector called afresh or the
 * projection carried in the run context. That context also holds the throttle's marks and the
 * counts of stored and shed events, so the calls of one run depend on each other.
 */
#include "gepa/run/projections.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "platform/workspace/writers.hpp"

namespace quarn_gepa {

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
using quarn_optimizer_platform::json::finite_or_null;
using quarn_optimizer_platform::json::optional_number;
using quarn_optimizer_platform::json::optional_text;

constexpr std::string_view kLimitEstimateUpdatedMessage = "Limit ETA estimate updated";
// A check is skipped only while both intervals are unfilled: 12 seconds and 4 checkpoints after
// the last one it is skipped, 12 seconds and 10 checkpoints after it is made.
constexpr auto kEstimateCheckInterval = std::chrono::seconds(60);
constexpr std::uint64_t kEstimateCheckpointInterval = 10;
constexpr double kMinSecondsChange = 60.0;
constexpr double kMinRelativeSecondsChange = 0.1;
constexpr double kMinUtilizationChange = 0.05;

// The events whose fields are read after they are stored: the transitions
// (the state they went to: whether the run told it already, at its finish),
// the runtime jobs' (what the run's usage summary reads) and the limit
// estimates (the newest one's, for the next). Of the rest a stored event
// keeps only its few texts.
constexpr std::array<std::string_view, 1> kTransitionFieldsReadLater = {"to"};
// The limit estimate must stay in this table, because the next check compares against the
// `nearest` field of the newest stored one.
constexpr std::array<quarn_optimizer_platform::events::EventWriter::FieldsReadLater, 3>
    kFieldsReadLater = {{{"optimizer.state.transitioned", kTransitionFieldsReadLater},
                         {"runtime.job.completed", kRuntimeUsageFieldsRead},
                         {kLimitEstimateUpdatedEvent, {}}}};

// `seconds_to_limit` and `confidence` are read back by is_major_update from the previous event, so
// a key renamed here must be renamed there too.
Json forecast_summary(const limit_engine::LimitForecast& forecast) {
  Json summary = Json::object();
  summary["model"] = forecast.model;
  summary["predicted_crossing_at"] = optional_text(forecast.predicted_crossing_at);
  summary["predicted_crossing_at_low"] = optional_text(forecast.predicted_crossing_at_low);
  summary["predicted_crossing_at_high"] = optional_text(forecast.predicted_crossing_at_high);
  summary["seconds_to_limit"] = optional_number(forecast.seconds_to_limit);
  summary["seconds_to_limit_low"] = optional_number(forecast.seconds_to_limit_low);
  summary["seconds_to_limit_high"] = optional_number(forecast.seconds_to_limit_high);
  summary["rate_per_second"] = optional_number(forecast.rate_per_second);
  summary["confidence"] = std::string(limit_engine::confidence_name(forecast.confidence));
  summary["sample_count"] = forecast.sample_count;
  summary["updated_at"] = forecast.updated_at;
  return summary;
}

// Returns a pointer into the given object, or null when it is no object or lacks the key. The
// pointer lasts only as long as that object is left unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_at(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A value of another type, JSON null included, counts as absent, so a figure written as null is
// compared like one that was left out.
std::optional<double> number_at(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Both absent counts as the same; a text on one side only as a change.
bool texts_differ(const std::optional<std::string>& left,
                  const std::optional<std::string>& right) {
  return left != right;
}

// A figure that appears or vanishes is a change, and so is a fall to exactly 0. Otherwise the
// change must reach both bounds: from 1000 to 930 is 70 seconds but only 7 percent, so it is not
// material; from 400 to 330 is 70 seconds and 17.5 percent, so it is.
bool seconds_changed_materially(std::optional<double> current, std::optional<double> previous) {
  if (current.has_value() != previous.has_value()) return true;
  if (!current.has_value()) return false;
  if (*current == 0.0 && *previous > 0.0) return true;
  const double change = std::abs(*current - *previous);
  // The floor of 1.0 keeps the division defined when the previous figure was 0.
  return change >= kMinSecondsChange &&
         change / std::max(*previous, 1.0) >= kMinRelativeSecondsChange;
}

// The comparison is with the estimate last emitted, not the one last checked, so slow drift adds
// up. Utilization going 0.40, 0.43, 0.46 stays quiet at the second value and is major at the
// third, 0.06 away from the first.
bool is_major_update(const Json& nearest, const Json* previous_nearest) {
  if (previous_nearest == nullptr) return true;
  const Json& previous = *previous_nearest;
  if (texts_differ(text_at(nearest, "limit_id"), text_at(previous, "limit_id"))) return true;
  if (texts_differ(text_at(nearest, "kind"), text_at(previous, "kind"))) return true;
  // A missing forecast is read as an empty object, so that its figures are all absent and two
  // missing forecasts compare as equal.
  static const Json kNoForecast = Json::object();
  const Json* forecast = member(nearest, "forecast");
  const Json* previous_forecast = member(previous, "forecast");
  const Json& current_forecast = forecast != nullptr ? *forecast : kNoForecast;
  const Json& old_forecast = previous_forecast != nullptr ? *previous_forecast : kNoForecast;
  if (seconds_changed_materially(number_at(current_forecast, "seconds_to_limit"),
                                 number_at(old_forecast, "seconds_to_limit"))) {
    return true;
  }
  const double utilization = number_at(nearest, "utilization").value_or(0.0);
  const double previous_utilization = number_at(previous, "utilization").value_or(0.0);
  if (std::abs(utilization - previous_utilization) >= kMinUtilizationChange) return true;
  return texts_differ(text_at(current_forecast, "confidence"),
                      text_at(old_forecast, "confidence"));
}

}  // namespace

Json limit_status_summary(const limit_engine::LimitStatus& status) {
  const auto& definition = status.definition;
  Json summary = Json::object();
  summary["limit_id"] = definition.limit_id;
  summary["kind"] = std::string(definition.kind.name());
  summary["source"] = definition.source;
  summary["hard"] = definition.hard;
  // JSON has no form for infinity or NaN, so such figures are written as null.
  summary["spent"] = finite_or_null(status.spent);
  summary["reserved"] = finite_or_null(status.reserved);
  summary["remaining"] = finite_or_null(status.remaining);
  summary["utilization"] = finite_or_null(status.utilization);
  summary["max_value"] = finite_or_null(definition.max_value);
  summary["forecast"] = forecast_summary(status.forecast);
  return summary;
}

namespace {

constexpr std::size_t kEstimateKeptEvents = 16;

using SnapshotSource = std::function<Result<const limit_engine::LimitSnapshot*>(GepaRunContext&)>;

// Created on first use and kept in the context, so that later checks of the same run go on from
// what it has read already.
GepaLimitProjection& projection_of(GepaRunContext& context) {
  if (!context.limit_projection) {
    context.limit_projection = std::make_shared<GepaLimitProjection>();
    // The estimate reads the limits' figures and forecasts, never the
    // progress events: a long run's projection need not hold them all.
    context.limit_projection->keep_latest_events(kEstimateKeptEvents);
  }
  return *context.limit_projection;
}

Status emit_if_major(GepaRunContext& context, std::uint64_t checkpoint_sequence,
                     const SnapshotSource& project) {
  GepaLimitProjection& projection = projection_of(context);
  // Until a first estimate has been emitted there is no throttling, and each call projects the
  // limits.
  const bool estimated_before =
      projection.newest_estimate_fields(context.events.records()) != nullptr;
  if (estimated_before && context.limit_estimate_checked_at.has_value()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        context.services.clock->now() - *context.limit_estimate_checked_at);
    // A sequence lower than the one last checked counts as no advance; the plain unsigned
    // subtraction would wrap to a huge number and force a check.
    const std::uint64_t advanced =
        checkpoint_sequence >= context.limit_estimate_checked_sequence
            ? checkpoint_sequence - context.limit_estimate_checked_sequence
            : 0;
    if (elapsed < kEstimateCheckInterval && advanced < kEstimateCheckpointInterval) {
      return {};
    }
  }

  const auto checked_at = context.services.clock->now();
  QUARN_TRY(const limit_engine::LimitSnapshot* projected, project(context));
  const limit_engine::LimitSnapshot& snapshot = *projected;
  // The marks move only after the projection succeeded, so a failed one does not hold back the
  // next attempt. They move even when nothing is emitted below, as the throttle limits the
  // projections and not just the events.
  context.limit_estimate_checked_at = checked_at;
  context.limit_estimate_checked_sequence = checkpoint_sequence;

  if (!snapshot.nearest_limit.has_value() || snapshot.limits.empty()) return {};
  const auto nearest_status =
      std::find_if(snapshot.limits.begin(), snapshot.limits.end(), [&](const auto& status) {
        return status.definition.limit_id == snapshot.nearest_limit->limit_id;
      });
  if (nearest_status == snapshot.limits.end()) return {};

  Json nearest = limit_status_summary(*nearest_status);
  // These pointers lead into the kept records. They are used up before the emit below, which may
  // add to those records.
  const Json* previous_fields = projection.newest_estimate_fields(context.events.records());
  const Json* previous_nearest =
      previous_fields != nullptr ? member(*previous_fields, "nearest") : nullptr;
  if (!is_major_update(nearest, previous_nearest)) return {};

  Json limits = Json::array();
  for (const auto& status : snapshot.limits) limits.push_back(limit_status_summary(status));
  Json fields = Json::object();
  fields["run_id"] = snapshot.run_id;
  fields["generated_at"] = snapshot.generated_at;
  fields["nearest"] = std::move(nearest);
  fields["limits"] = std::move(limits);
  QUARN_CHECK(context.events.emit(kLimitEstimateUpdatedEvent, kLimitEstimateUpdatedMessage,
                                       std::move(fields)));
  return store_new_kept_events(context);
}

}  // namespace

Status store_new_kept_events(GepaRunContext& context) {
  return store_new_kept_events(context, {});
}

Status store_new_kept_events(GepaRunContext& context,
                             const std::function<Status()>& before_commit, KeptEventsShed shed) {
  // The kept events stored by an earlier write are stored as they were.
  const auto& kept = context.events.records();
  // The count can exceed the number of records now kept, so it is capped to stay a valid start
  // index.
  const std::size_t first = std::min(context.stored_events, kept.size());
  // What an earlier write stored stays stored (a write whose commit failed
  // puts `stored_events` back before its events), so those records need
  // no more than what is read of them later. Records left as they are here
  // are shed by a later write (`committed_events` stays before them).
  if (context.committed_events > first) context.committed_events = 0;
  // With 30 shed, 42 stored and 50 kept, records 30 to 41 are shed down to what is read later, 42
  // to 49 are written, and the counts become 42 and 50.
  if (shed == KeptEventsShed::Shed) {
    context.events.shed_committed(context.committed_events, first, kFieldsReadLater);
    context.committed_events = first;
  }
  QUARN_CHECK(quarn_optimizer_platform::workspace::record_event_stream_from(
      context.workspace, context.run_id(), kept, first, before_commit));
  // Moved on only after the write succeeded, so that a failed write leaves the same records to be
  // tried again.
  context.stored_events = kept.size();
  if (shed == KeptEventsShed::Shed) context.events.shed_stored(first, context.stored_events);
  return {};
}

Status emit_limit_estimate_update_if_major_with(GepaRunContext& context,
                                                std::uint64_t checkpoint_sequence,
                                                const GepaLimitSnapshotProjector& project) {
  // The projector returns its snapshot by value while the check works through a pointer; `held`
  // keeps the snapshot alive until the check is over.
  std::optional<limit_engine::LimitSnapshot> held;
  return emit_if_major(context, checkpoint_sequence,
                       [&](GepaRunContext& run) -> Result<const limit_engine::LimitSnapshot*> {
                         QUARN_TRY(auto snapshot, project(run));
                         held = std::move(snapshot);
                         return &*held;
                       });
}

Status emit_limit_estimate_update_if_major_carried(GepaRunContext& context,
                                                   std::uint64_t checkpoint_sequence,
                                                   const GepaCursorLoader& load_cursor) {
  // The pointer returned here leads into the projection held by the context, so nothing needs to
  // be kept alive in this function.
  return emit_if_major(context, checkpoint_sequence, [&](GepaRunContext& run) {
    return projection_of(run).project(run.workspace, run, load_cursor);
  });
}

}  // namespace quarn_gepa
