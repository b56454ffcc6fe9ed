/*
 * Projects when a run will use up its generations limit and writes that forecast into a limit
 * snapshot. Start checkpoints are reduced to one start time per generation and paired with
 * boundary checkpoints to give finished durations. These, or failing them the time already spent
 * in the current generation, yield an expected length that is multiplied by the generations left.
 * The result becomes a forecast with low and high bounds, after which the snapshot's nearest limit
 * is picked again. The checkpoint list has to run oldest first, since the earliest start and the
 * last duration are both taken by position.
 */
#include "gepa/run/projections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gepa/engine/helpers.hpp"
#include "platform/base/text.hpp"
#include "platform/cache/canonical.hpp"

namespace quarn_gepa {

namespace {

namespace limit_engine = quarn_optimizer_platform::limit_engine;
namespace workspace = quarn_optimizer_platform::workspace;
using limit_engine::ForecastConfidence;

constexpr std::string_view kGenerationStartState = "generation_start";
constexpr std::string_view kCursorCheckpointKind = "gepa_cursor";
constexpr std::string_view kGenerationBoundaryKind = "generation_boundary";
// Below a second of elapsed time the current generation says nothing yet.
constexpr double kMinElapsedFallbackSeconds = 1.0;
// The lag-one correlation is held inside this band so that one odd
// generation cannot flip or freeze the estimate.
constexpr double kMinPhi = -0.8;
constexpr double kMaxPhi = 0.95;

// Fractions of a second are kept. Text that does not parse gives nullopt, on which callers skip
// the checkpoint or leave the elapsed time at zero.
std::optional<double> unix_seconds(std::string_view text) {
  const auto parsed = quarn_optimizer_platform::text::parse_rfc3339(text);
  if (!parsed.has_value()) return std::nullopt;
  return std::chrono::duration<double>(parsed->time.time_since_epoch()).count();
}

// A true result, here and in the boundary test below, also promises that `generation` holds a
// value, so callers dereference it unchecked.
bool is_generation_start(const workspace::CheckpointSummaryRecord& checkpoint) {
  return checkpoint.checkpoint_kind == kCursorCheckpointKind &&
         checkpoint.run_state == kGenerationStartState && checkpoint.generation.has_value();
}

bool is_generation_boundary(const workspace::CheckpointSummaryRecord& checkpoint) {
  return checkpoint.checkpoint_kind == kGenerationBoundaryKind &&
         checkpoint.generation.has_value();
}

// Multipliers for the low and high bounds, wider as confidence falls: 100 seconds becomes 85 to
// 120 at High, 75 to 150 at Medium and 50 to 225 otherwise.
std::pair<double, double> confidence_factors(ForecastConfidence confidence) {
  switch (confidence) {
    case ForecastConfidence::High:
      return {0.85, 1.2};
    case ForecastConfidence::Medium:
      return {0.75, 1.5};
    default:
      return {0.5, 2.25};
  }
}

struct GenerationEstimate {
  std::string_view model;
  ForecastConfidence confidence;
  double seconds;
};

// Needs a non-empty list, as an empty one would divide zero by zero; both uses test the count
// first.
double mean_of(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// The next generation's duration: an AR(1) step from the last duration when
// there are enough of them, their mean with fewer, and the current
// generation's elapsed time with none.
std::optional<GenerationEstimate> generation_duration_estimate(
    const std::vector<double>& durations, double elapsed) {
  const std::size_t count = durations.size();
  if (count >= 3) {
    const double mean = mean_of(durations);
    double numerator = 0.0;
    double denominator = 0.0;
    // For durations 10, 10, 40 the mean is 20 and the sums end at -100 and 200, so phi is -0.5 and
    // the estimate is (40 - 20) * -0.5 + 20 = 10.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      numerator += (durations[i] - mean) * (durations[i + 1] - mean);
      denominator += (durations[i] - mean) * (durations[i] - mean);
    }
    // Equal durations leave the denominator at zero; phi is then 0 and the estimate falls back to
    // the mean.
    const double phi = denominator > 0.0 ? std::clamp(numerator / denominator, kMinPhi, kMaxPhi)
                                         : 0.0;
    // With a negative phi, a last duration far above the mean can carry the step below zero, hence
    // the floor.
    return GenerationEstimate{"phase_generation_ar1", ForecastConfidence::High,
                              std::max((durations.back() - mean) * phi + mean, 0.0)};
  }
  if (count >= 1) {
    return GenerationEstimate{"phase_generation_mean", ForecastConfidence::Medium,
                              mean_of(durations)};
  }
  // The negated test also turns away NaN, which a plain `elapsed < 1.0` would let through.
  if (!(elapsed >= kMinElapsedFallbackSeconds)) return std::nullopt;
  return GenerationEstimate{"phase_elapsed_fallback", ForecastConfidence::Low, elapsed};
}

// Limits without a predicted time are passed over, and a tie keeps the earlier one in the list.
// When no limit has a time, the old nearest limit is cleared rather than left stale.
void recompute_nearest_limit(limit_engine::LimitSnapshot& snapshot) {
  const limit_engine::LimitForecast* nearest = nullptr;
  for (const auto& status : snapshot.limits) {
    const auto& seconds = status.forecast.seconds_to_limit;
    if (!seconds.has_value()) continue;
    if (nearest == nullptr || *seconds < *nearest->seconds_to_limit) nearest = &status.forecast;
  }
  snapshot.nearest_limit =
      nearest != nullptr ? std::optional<limit_engine::LimitForecast>(*nearest) : std::nullopt;
}

}  // namespace

limit_engine::LimitForecast gepa_phase_limit_forecast(std::string_view run_id,
                                                      std::string_view limit_id,
                                                      std::string_view model, double seconds,
                                                      ForecastConfidence confidence,
                                                      std::uint64_t sample_count,
                                                      std::string_view now) {
  const double to_limit = seconds < 0.0 ? 0.0 : seconds;
  const auto [low_factor, high_factor] = confidence_factors(confidence);
  // The id is hashed from limit, time and model alone, so two forecasts that differ only in their
  // seconds share an id.
  Json identity = Json::object();
  identity["limit_id"] = std::string(limit_id);
  identity["updated_at"] = std::string(now);
  identity["model"] = std::string(model);

  limit_engine::LimitForecast forecast;
  forecast.schema_version = std::string(limit_engine::kLimitEngineSchemaVersion);
  forecast.forecast_id =
      "limit_forecast_" +
      quarn_optimizer_platform::cache::stable_json_hash(identity).substr(0, 16);
  forecast.run_id = std::string(run_id);
  forecast.limit_id = std::string(limit_id);
  forecast.model = std::string(model);
  forecast.seconds_to_limit = to_limit;
  forecast.seconds_to_limit_low = to_limit * low_factor;
  forecast.seconds_to_limit_high = to_limit * high_factor;
  // The three crossing times read the seconds fields back, so those must be set first.
  forecast.predicted_crossing_at = engine::add_rfc3339_seconds(now, *forecast.seconds_to_limit);
  forecast.predicted_crossing_at_low =
      engine::add_rfc3339_seconds(now, *forecast.seconds_to_limit_low);
  forecast.predicted_crossing_at_high =
      engine::add_rfc3339_seconds(now, *forecast.seconds_to_limit_high);
  forecast.rate_per_second = std::nullopt;
  forecast.confidence = confidence;
  forecast.sample_count = sample_count;
  forecast.updated_at = std::string(now);
  return forecast;
}

// Durations come out in checkpoint order, and the estimate treats the last as the most recent.
// Each boundary with a known start adds an entry, so a repeated boundary for one generation counts
// again.
std::vector<double> completed_generation_durations(
    const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
    const std::map<std::int64_t, double>& generation_starts) {
  std::vector<double> durations;
  for (const auto& checkpoint : checkpoints) {
    if (!is_generation_boundary(checkpoint)) continue;
    const auto start = generation_starts.find(*checkpoint.generation);
    if (start == generation_starts.end()) continue;
    const auto ended = unix_seconds(checkpoint.created_at);
    if (!ended.has_value()) continue;
    const double duration = *ended - start->second;
    // A boundary stamped at or before its start, as after a clock change, is dropped so it cannot
    // drag the mean down.
    if (std::isfinite(duration) && duration > 0.0) durations.push_back(duration);
  }
  return durations;
}

void apply_gepa_phase_forecasts(limit_engine::LimitSnapshot& snapshot,
                                const GepaRunContext& context,
                                const std::optional<GepaCursor>& cursor,
                                const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
                                std::string_view now) {
  apply_gepa_phase_forecasts(snapshot, context.run_id(), context.config.gepa.max_generations,
                             cursor, checkpoints, now);
}

void apply_gepa_phase_forecasts(limit_engine::LimitSnapshot& snapshot, const std::string& run_id,
                                std::uint64_t max_generations,
                                const std::optional<GepaCursor>& cursor,
                                const std::vector<workspace::CheckpointSummaryRecord>& checkpoints,
                                std::string_view now) {
  if (!cursor.has_value()) return;
  const std::string generations_id =
      gepa_limit_id(run_id, limit_engine::LimitKind::Tag::Generations);
  const auto status =
      std::find_if(snapshot.limits.begin(), snapshot.limits.end(), [&](const auto& candidate) {
        return candidate.definition.limit_id == generations_id;
      });
  if (status == snapshot.limits.end()) return;

  // A limit with nothing remaining keeps the forecast it came with; only the nearest limit is
  // recomputed.
  if (status->remaining > 0.0) {
    const std::uint64_t generation = cursor->generation;
    // Handling this case first also keeps the unsigned subtraction below from wrapping around.
    if (generation >= max_generations) {
      status->forecast = gepa_phase_limit_forecast(run_id, generations_id, "exhausted", 0.0,
                                                   ForecastConfidence::High, 0, now);
    } else {
      const double remaining_generations = static_cast<double>(max_generations - generation);
      std::map<std::int64_t, double> starts;
      std::optional<double> current_start;
      for (const auto& checkpoint : checkpoints) {
        if (!is_generation_start(checkpoint)) continue;
        const auto started = unix_seconds(checkpoint.created_at);
        if (!started.has_value()) continue;
        // `emplace` leaves an existing entry alone, so a generation started twice keeps the first
        // start listed, while `current_start` below takes the latest one.
        starts.emplace(*checkpoint.generation, *started);
        // The sign is tested before the cast, since -1 would otherwise turn into a huge unsigned
        // generation.
        if (*checkpoint.generation >= 0 &&
            static_cast<std::uint64_t>(*checkpoint.generation) == generation &&
            (!current_start.has_value() || *started > *current_start)) {
          current_start = *started;
        }
      }
      const std::vector<double> durations = completed_generation_durations(checkpoints, starts);
      double elapsed = 0.0;
      const auto projected_at = unix_seconds(now);
      if (current_start.has_value() && projected_at.has_value()) {
        elapsed = std::max(*projected_at - *current_start, 0.0);
      }
      const auto estimate = generation_duration_estimate(durations, elapsed);
      // Without a usable estimate the forecast already in the snapshot stays.
      if (estimate.has_value() && std::isfinite(estimate->seconds) && estimate->seconds > 0.0) {
        // The current generation is among those remaining, so its elapsed part is taken off: at
        // generation 7 of 10, with an estimate of 100 seconds and 40 elapsed, 100 * 3 - 40 = 260.
        const double seconds =
            std::max(estimate->seconds * remaining_generations - elapsed, 0.0);
        status->forecast =
            gepa_phase_limit_forecast(run_id, generations_id, estimate->model, seconds,
                                      estimate->confidence, durations.size(), now);
      }
    }
  }
  recompute_nearest_limit(snapshot);
}

}  // namespace quarn_gepa
