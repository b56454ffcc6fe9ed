/*
 * Turns run limits, ledgers, reservations, commits, admissions and phase timings into a snapshot
 * of how close a run is to each limit. budget_limit_engine_input builds the definitions first,
 * because the other inputs become observations only for limits that have one.
 * LimitEngine::snapshot sorts those observations and feeds them to LimitSnapshotBuilder, which
 * keeps one track of last readings and growth rates per limit id. Finishing the builder forecasts
 * each limit from its track and picks the soonest crossing as the nearest limit. Observations
 * carry cumulative amounts, so they must reach the builder in order.
 */
#include "platform/limit_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::limit_engine {
namespace {

// Fractions of a second survive the conversion, so gaps between samples can be compared with the
// one-second minimum used for rates.
double seconds_since_epoch(const text::TimePoint& time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace


// ---- LimitKind ----

namespace {

// The one table behind both name() and read_limit_kind, so a name written to JSON is read back to
// the same tag. Custom has no row here, which is what makes name() fall through to the stored
// custom name.
const std::vector<std::pair<std::string_view, LimitKind::Tag>>& named_kinds() {
  using Tag = LimitKind::Tag;
  static const std::vector<std::pair<std::string_view, Tag>> kinds = {
      {"cost_usd", Tag::CostUsd},           {"total_rollouts", Tag::TotalRollouts},
      {"train_rollouts", Tag::TrainRollouts}, {"heldout_rollouts", Tag::HeldoutRollouts},
      {"wall_seconds", Tag::WallSeconds},   {"prompt_tokens", Tag::PromptTokens},
      {"completion_tokens", Tag::CompletionTokens}, {"total_tokens", Tag::TotalTokens},
      {"candidates", Tag::Candidates},      {"generations", Tag::Generations},
  };
  return kinds;
}

}  // namespace

LimitKind LimitKind::custom(std::string name) {
  LimitKind kind(Tag::Custom);
  kind.custom_name_ = std::move(name);
  return kind;
}

// For a custom kind the returned view points into this object, so it must not outlive the kind.
// Built-in names view the static table and stay valid.
std::string_view LimitKind::name() const {
  for (const auto& [kind_name, tag] : named_kinds()) {
    if (tag == tag_) return kind_name;
  }
  return custom_name_;
}

// Built-in kinds become a plain string such as "cost_usd", custom ones an object such as
// {"custom": "gpu_hours"}. The object form keeps a custom name that equals a built-in one from
// being read back as the built-in kind.
Json LimitKind::to_json() const {
  if (tag_ == Tag::Custom) {
    Json object = Json::object();
    object["custom"] = custom_name_;
    return object;
  }
  return Json(std::string(name()));
}

namespace {

// Accepts exactly the two shapes that to_json writes. A bare string that matches no built-in name
// is an error and does not become a custom kind; it leaves the loop and reaches the error return
// below, as does an object with additional keys.
Result<LimitKind> read_limit_kind(record::ValueSource& source) {
  QUARN_TRY(Json value, source.read_json());
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& [kind_name, tag] : named_kinds()) {
      if (kind_name == name) return LimitKind(tag);
    }
  } else if (value.is_object() && value.size() == 1 && value.contains("custom") &&
             value["custom"].is_string()) {
    return LimitKind::custom(value["custom"].get<std::string>());
  }
  return source.error_here(record::invalid_value_message(record::describe_json(value),
                                                         "enum LimitKind"));
}

// Pairs the reader with to_json, so a change to one JSON shape has to be made in both.
record::CustomCodec<LimitKind> limit_kind_codec() {
  return {"enum LimitKind", read_limit_kind, [](const LimitKind& kind) { return kind.to_json(); }};
}

record::EnumCodec<ForecastConfidence> confidence_codec() {
  return {"enum ForecastConfidence",
          {{"high", ForecastConfidence::High},
           {"medium", ForecastConfidence::Medium},
           {"low", ForecastConfidence::Low},
           {"unknown", ForecastConfidence::Unknown}}};
}

}  // namespace

// Built on the first call and then shared by reference; initialisation of a function-local static
// is thread-safe. The kind needs its own codec because its JSON is either a string or an object.
const record::RecordSpec<LimitDefinition>& LimitDefinition::spec() {
  using R = LimitDefinition;
  static const record::RecordSpec<R> spec{
      "LimitDefinition",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("limit_id", &R::limit_id),
          record::field("run_id", &R::run_id),
          record::field("kind", &R::kind, limit_kind_codec()),
          record::field("scope", &R::scope),
          record::field("max_value", &R::max_value),
          record::field("hard", &R::hard),
          record::field("stop_policy", &R::stop_policy),
          record::field("source", &R::source),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, limits::Metadata{}),
      }};
  return spec;
}

Json LimitDefinition::to_json() const { return record::write_record(*this); }

// ---- Input ----

bool compare_observations(const LimitObservation& left, const LimitObservation& right) {
  // Ties on time are broken by limit and then by source, so the order does not depend on how the
  // input was gathered. Source kinds compare as text: at one instant and for one limit,
  // "budget_commit" comes before "budget_ledger_snapshot". Renaming a source kind can therefore
  // reorder readings.
  return std::tie(left.timestamp, left.limit_id, left.source_kind, left.source_id) <
         std::tie(right.timestamp, right.limit_id, right.source_kind, right.source_id);
}

void push_definition(std::vector<LimitDefinition>& definitions, std::string_view run_id,
                     const LimitKind& kind, bool present, const limits::RunLimitsRecord& limits,
                     double maximum) {
  // A limit that is absent, zero, negative or not finite yields no definition, so it is not
  // tracked at all. The present flag is separate because callers pass 0.0 as the maximum of a
  // missing limit.
  if (!present || !std::isfinite(maximum) || !(maximum > 0.0)) return;
  LimitDefinition definition;
  definition.schema_version = std::string(kLimitEngineSchemaVersion);
  // The id joins run and kind, so run "r1" with a cost limit gives "r1:cost_usd". Observations
  // find their limit through this id, and a run has one such limit per kind.
  definition.limit_id = std::string(run_id) + ":" + std::string(kind.name());
  definition.run_id = std::string(run_id);
  definition.kind = kind;
  definition.scope = "run";
  definition.max_value = maximum;
  definition.hard = limits.hard_limit;
  definition.stop_policy = limits.stop_policy;
  definition.source = "run_limits";
  definition.metadata = limits.metadata;
  definitions.push_back(std::move(definition));
}

namespace {

// A phase without a finish time is placed at the time it was recorded. The result refers into the
// timing, which must outlive it.
const std::string& timing_end(const RunPhaseTimingView& timing) {
  return timing.finished_at ? *timing.finished_at : timing.recorded_at;
}

// The sums of wall time and the timing observations share this test, so a missing, zero, negative
// or non-finite duration is left out of both alike.
bool counts_as_wall_time(const std::optional<double>& wall_seconds) {
  return wall_seconds && std::isfinite(*wall_seconds) && *wall_seconds > 0.0;
}

}  // namespace

// Counts whole phases by their end time and never a part of one. With phases of 60 s ending at
// 10:00 and 300 s ending at 10:05, a cut at 10:03 gives 60; a phase ending exactly at the cut is
// included. If the cut cannot be parsed, all usable phases count, and a phase whose own end cannot
// be parsed is counted too.
double wall_seconds_from_timings_until(const std::vector<RunPhaseTimingView>& timings,
                                       std::string_view until) {
  const auto until_time = text::parse_rfc3339(until);
  double total = 0.0;
  for (const auto& timing : timings) {
    if (until_time) {
      const auto end_time = text::parse_rfc3339(timing_end(timing));
      if (end_time && end_time->time > until_time->time) continue;
    }
    if (counts_as_wall_time(timing.wall_seconds)) total += *timing.wall_seconds;
  }
  return total;
}

namespace {

// Both amounts are running totals at one moment, not increases since the previous reading.
struct Reading {
  double spent = 0.0;
  double reserved = 0.0;
};

// Spent and reserved of one dimension from a ledger snapshot; `wall_spent`
// stands for the spent wall seconds, which come from the phase timings.
std::optional<Reading> ledger_reading(const LimitKind& kind,
                                      const limits::BudgetLedgerSnapshot& ledger,
                                      const std::function<double()>& wall_spent) {
  const auto count = [](std::uint64_t value) { return static_cast<double>(value); };
  switch (kind.tag()) {
    case LimitKind::Tag::CostUsd:
      // An unknown cost gives no reading instead of a reading of 0, which would look like a run
      // that has spent nothing.
      if (!ledger.spent_cost_usd) return std::nullopt;
      return Reading{*ledger.spent_cost_usd, ledger.reserved_cost_usd};
    case LimitKind::Tag::TotalRollouts:
      return Reading{count(ledger.spent_rollouts), count(ledger.reserved_rollouts)};
    case LimitKind::Tag::WallSeconds:
      // wall_spent is a callable so that the timings are parsed and summed just for a wall-time
      // limit, not for the other kinds.
      return Reading{wall_spent(), count(ledger.reserved_wall_seconds)};
    case LimitKind::Tag::PromptTokens:
      return Reading{count(ledger.spent_prompt_tokens), count(ledger.reserved_prompt_tokens)};
    case LimitKind::Tag::CompletionTokens:
      return Reading{count(ledger.spent_completion_tokens),
                     count(ledger.reserved_completion_tokens)};
    case LimitKind::Tag::TotalTokens:
      return Reading{count(ledger.spent_total_tokens), count(ledger.reserved_total_tokens)};
    default:
      // The remaining kinds, such as candidates or custom ones, are not read from the ledger, and
      // callers skip them.
      return std::nullopt;
  }
}

// Returns nothing both when the reservation sets no amount for this kind and when the kind cannot
// be reserved here; the caller treats the two alike.
std::optional<double> reserved_amount(const LimitKind& kind,
                                      const limits::BudgetReservationRecord& reservation) {
  const auto count = [](const std::optional<std::uint64_t>& value) -> std::optional<double> {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  };
  switch (kind.tag()) {
    case LimitKind::Tag::CostUsd: return reservation.max_cost_usd;
    case LimitKind::Tag::TotalRollouts: return count(reservation.max_rollouts);
    case LimitKind::Tag::WallSeconds: return count(reservation.max_wall_seconds);
    case LimitKind::Tag::PromptTokens: return count(reservation.max_prompt_tokens);
    case LimitKind::Tag::CompletionTokens: return count(reservation.max_completion_tokens);
    case LimitKind::Tag::TotalTokens: return count(reservation.max_total_tokens);
    default: return std::nullopt;
  }
}

}  // namespace

// The commit id settles equal times, which keeps the running totals attached to the same commits
// from one call to the next.
bool commit_sorts_before(const limits::BudgetCommitRecord& left,
                         const limits::BudgetCommitRecord& right) {
  return std::tie(left.committed_at, left.budget_commit_id) <
         std::tie(right.committed_at, right.budget_commit_id);
}

// Adds the commits to running totals and reports, after each one, the total so far: commits of 3
// and 4 rollouts give readings of 3 and 7. The caller must pass them already ordered by
// commit_sorts_before. Since totals is updated in place, a later call with later commits can
// continue where this one stopped.
void append_ordered_commit_observations(
    LimitEngineInput& input, const std::vector<const limits::BudgetCommitRecord*>& ordered,
    CommitTotals& totals) {
  double& cost = totals.cost_usd;
  bool& cost_known = totals.cost_known;
  std::uint64_t& prompt_tokens = totals.prompt_tokens;
  std::uint64_t& completion_tokens = totals.completion_tokens;
  std::uint64_t& total_tokens = totals.total_tokens;
  std::uint64_t& rollouts = totals.rollouts;
  for (const auto* commit : ordered) {
    const auto usable = [](double value) { return std::isfinite(value) && value >= 0.0; };
    // Once one commit has no usable cost, the total stays unknown for every commit after it. Costs
    // of 0.5, none and 0.2 give a single cost reading of 0.5, because a sum that skipped the gap
    // would understate the spending. Token and rollout readings continue regardless.
    cost_known = cost_known && commit->cost_usd && usable(*commit->cost_usd) && usable(cost);
    if (cost_known) cost += *commit->cost_usd;
    // The counters stop at their maximum instead of wrapping, so a huge total cannot turn into a
    // small one and appear to free up budget.
    prompt_tokens = limits::saturating_add(prompt_tokens, commit->prompt_tokens);
    completion_tokens = limits::saturating_add(completion_tokens, commit->completion_tokens);
    total_tokens = limits::saturating_add(total_tokens, commit->total_tokens);
    rollouts = limits::saturating_add(rollouts, commit->rollout_count);
    for (const auto& definition : input.definitions) {
      std::optional<double> spent;
      switch (definition.kind.tag()) {
        case LimitKind::Tag::CostUsd:
          if (cost_known) spent = cost;
          break;
        case LimitKind::Tag::TotalRollouts: spent = static_cast<double>(rollouts); break;
        case LimitKind::Tag::PromptTokens: spent = static_cast<double>(prompt_tokens); break;
        case LimitKind::Tag::CompletionTokens:
          spent = static_cast<double>(completion_tokens);
          break;
        case LimitKind::Tag::TotalTokens: spent = static_cast<double>(total_tokens); break;
        default: break;
      }
      if (!spent) continue;
      input.observations.push_back(LimitObservation{input.run_id, definition.limit_id,
                                                    commit->committed_at, "budget_commit",
                                                    commit->budget_commit_id, *spent, 0.0});
    }
  }
}

namespace {

void append_commit_observations(LimitEngineInput& input,
                                const std::vector<limits::BudgetCommitRecord>& commits) {
  std::vector<const limits::BudgetCommitRecord*> ordered;
  ordered.reserve(commits.size());
  for (const auto& commit : commits) ordered.push_back(&commit);
  // Sorts pointers, which leaves the caller's records in place and uncopied; the pointers are used
  // only while the commits vector is alive.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* left, const auto* right) {
    return commit_sorts_before(*left, *right);
  });
  CommitTotals totals;
  append_ordered_commit_observations(input, ordered, totals);
}

void append_timing_observations(LimitEngineInput& input,
                                const std::vector<RunPhaseTimingView>& timings) {
  const auto wall = std::find_if(
      input.definitions.begin(), input.definitions.end(),
      [](const LimitDefinition& definition) {
        return definition.kind.tag() == LimitKind::Tag::WallSeconds;
      });
  // Without a wall-time limit there is nothing to attach the readings to. If there were several,
  // only the first would receive them.
  if (wall == input.definitions.end()) return;
  const std::string wall_limit_id = wall->limit_id;

  std::vector<const RunPhaseTimingView*> ordered;
  ordered.reserve(timings.size());
  for (const auto& timing : timings) ordered.push_back(&timing);
  // Phases accumulate in order of start, while each reading below is stamped with the phase's end.
  // The final order by timestamp is set later, in LimitEngine::snapshot.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* left, const auto* right) {
    return std::tie(left->started_at, left->timing_id) <
           std::tie(right->started_at, right->timing_id);
  });
  double total = 0.0;
  for (const auto* timing : ordered) {
    if (!counts_as_wall_time(timing->wall_seconds)) continue;
    total += *timing->wall_seconds;
    input.observations.push_back(LimitObservation{input.run_id, wall_limit_id,
                                                  timing_end(*timing), "run_phase_timing",
                                                  timing->timing_id, total, 0.0});
  }
}

}  // namespace

void append_admission_observations(
    LimitEngineInput& input, const std::vector<limits::RuntimeEffectAdmissionRecord>& admissions,
    const std::vector<RunPhaseTimingView>& timings) {
  for (const auto& admission : admissions) {
    // Wall time is measured up to the moment of this admission, not over all timings, so an old
    // admission does not report phases that ended after it.
    const auto wall_spent = [&] {
      return wall_seconds_from_timings_until(timings, admission.checked_at);
    };
    for (const auto& definition : input.definitions) {
      const auto reading = ledger_reading(definition.kind, admission.ledger, wall_spent);
      if (!reading) continue;
      input.observations.push_back(LimitObservation{
          input.run_id, definition.limit_id, admission.checked_at, "runtime_effect_admission",
          admission.admission_id, reading->spent, reading->reserved});
    }
  }
}

LimitEngineInput budget_limit_engine_input(
    std::string_view run_id, const limits::RunLimitsRecord& limits,
    const limits::BudgetLedgerSnapshot& ledger,
    const std::vector<limits::BudgetReservationRecord>& reservations,
    const std::vector<limits::BudgetCommitRecord>& commits,
    const std::vector<limits::RuntimeEffectAdmissionRecord>& admissions,
    const std::vector<RunPhaseTimingView>& timings, std::optional<std::string> now,
    const system::Clock& clock) {
  LimitEngineInput input;
  input.run_id = std::string(run_id);
  input.now = std::move(now);

  const auto count = [](const std::optional<std::uint64_t>& value) {
    return value ? static_cast<double>(*value) : 0.0;
  };
  auto& definitions = input.definitions;
  // Definitions come before any observation because the append steps below loop over them to
  // decide which readings to produce. Their order here does not reach the snapshot, since the
  // builder sorts them by id.
  push_definition(definitions, run_id, LimitKind::Tag::CostUsd, limits.max_cost_usd.has_value(),
                  limits, limits.max_cost_usd.value_or(0.0));
  push_definition(definitions, run_id, LimitKind::Tag::PromptTokens,
                  limits.max_prompt_tokens.has_value(), limits, count(limits.max_prompt_tokens));
  push_definition(definitions, run_id, LimitKind::Tag::CompletionTokens,
                  limits.max_completion_tokens.has_value(), limits,
                  count(limits.max_completion_tokens));
  push_definition(definitions, run_id, LimitKind::Tag::TotalTokens,
                  limits.max_total_tokens.has_value(), limits, count(limits.max_total_tokens));
  push_definition(definitions, run_id, LimitKind::Tag::TotalRollouts,
                  limits.max_total_rollouts.has_value(), limits,
                  count(limits.max_total_rollouts));
  push_definition(definitions, run_id, LimitKind::Tag::WallSeconds,
                  limits.max_time_seconds.has_value(), limits, count(limits.max_time_seconds));

  append_admission_observations(input, admissions, timings);
  append_commit_observations(input, commits);

  // Reserved amounts accumulate per limit id over the reservations in their given order. Active
  // reservations of 10 and 5 rollouts produce readings of 10 and then 15.
  std::map<std::string, double> reserved_totals;
  for (const auto& reservation : reservations) {
    // Inactive reservations are skipped before they touch the totals, so they do not count as held
    // budget in later readings.
    if (!limits::is_active_reservation_status(reservation.status)) continue;
    for (const auto& definition : definitions) {
      const auto amount = reserved_amount(definition.kind, reservation);
      if (!amount || !(*amount > 0.0)) continue;
      double& total = reserved_totals[definition.limit_id];
      total += *amount;
      input.observations.push_back(LimitObservation{input.run_id, definition.limit_id,
                                                    reservation.updated_at, "budget_reservation",
                                                    reservation.budget_reservation_id, 0.0,
                                                    total});
    }
  }

  append_timing_observations(input, timings);

  if (!definitions.empty()) {
    // One time serves all ledger readings, as their timestamp and as the cut for wall time, so
    // that they describe the same moment. The clock is read only if the caller gave no time and at
    // least one limit exists.
    const std::string reading_time = input.now ? *input.now : now_rfc3339(clock);
    const auto wall_spent = [&] { return wall_seconds_from_timings_until(timings, reading_time); };
    for (const auto& definition : definitions) {
      const auto reading = ledger_reading(definition.kind, ledger, wall_spent);
      if (!reading) continue;
      input.observations.push_back(LimitObservation{
          input.run_id, definition.limit_id, reading_time, "budget_ledger_snapshot",
          "ledger:" + input.run_id + ":" + std::string(definition.kind.name()), reading->spent,
          reading->reserved});
    }
  }
  return input;
}

// ---- Forecast ----

std::string_view confidence_name(ForecastConfidence confidence) {
  return confidence_codec().to_text(confidence);
}

const record::RecordSpec<LimitForecast>& LimitForecast::spec() {
  using R = LimitForecast;
  static const record::RecordSpec<R> spec{
      "LimitForecast",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("forecast_id", &R::forecast_id),
          record::field("run_id", &R::run_id),
          record::field("limit_id", &R::limit_id),
          record::field("model", &R::model),
          record::field("predicted_crossing_at", &R::predicted_crossing_at),
          record::field("seconds_to_limit", &R::seconds_to_limit),
          record::field("seconds_to_limit_low", &R::seconds_to_limit_low),
          record::field("seconds_to_limit_high", &R::seconds_to_limit_high),
          record::field("predicted_crossing_at_low", &R::predicted_crossing_at_low),
          record::field("predicted_crossing_at_high", &R::predicted_crossing_at_high),
          record::field("rate_per_second", &R::rate_per_second),
          record::field("confidence", &R::confidence, confidence_codec()),
          record::field("sample_count", &R::sample_count),
          record::field("updated_at", &R::updated_at),
      }};
  return spec;
}

Json LimitForecast::to_json() const { return record::write_record(*this); }

// Only the limit and the time enter the id. Forecasting the same limit again for the same time
// gives the same id even if the predicted values differ.
std::string limit_forecast_id(std::string_view limit_id, std::string_view updated_at) {
  Json identity = Json::object();
  identity["limit_id"] = std::string(limit_id);
  identity["updated_at"] = std::string(updated_at);
  return cache::prefixed_hash_id("limit_forecast", identity);
}

// Returns nothing when the seconds are not finite, the timestamp cannot be parsed or the result
// would pass year 9999. Fractions round up, so 2.1 s adds 3, and a negative amount adds 0. The
// result keeps the input's own offset and its fraction of a second.
std::optional<std::string> add_seconds(std::string_view timestamp, double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const auto parsed = text::parse_rfc3339(timestamp);
  if (!parsed) return std::nullopt;

  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double rounded = std::ceil(seconds);
  std::int64_t added = 0;
  // Converting a double of 2^63 or more to a 64-bit integer is undefined behaviour, so the value
  // is capped first. The capped value then fails the year check below.
  if (rounded >= kTwoTo63) {
    added = std::numeric_limits<std::int64_t>::max();
  } else if (rounded > 0.0) {
    added = static_cast<std::int64_t>(rounded);
  }

  const std::int64_t total_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    parsed->time.time_since_epoch())
                                    .count();
  std::int64_t base_seconds = total_ns / 1'000'000'000;
  std::int64_t nanos = total_ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a correction. At -1 ns the quotient
  // is 0 and the remainder -1; this makes them -1 s and 999,999,999 ns, a fraction that fits the
  // unsigned argument of the formatter.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    base_seconds -= 1;
  }
  // The last second of year 9999 in the timestamp's own offset.
  constexpr std::int64_t kLastLocalSecond = 253'402'300'799;
  const std::int64_t local_seconds = base_seconds + parsed->offset_seconds;
  // Compares against the room left instead of adding first, because base_seconds + added could
  // overflow when added holds the capped maximum.
  if (local_seconds > kLastLocalSecond || added > kLastLocalSecond - local_seconds) {
    return std::nullopt;
  }
  return text::format_rfc3339_unix(base_seconds + added, static_cast<std::uint32_t>(nanos),
                                   parsed->offset_seconds);
}

namespace {

// Factors applied to the predicted seconds to get the early and late ends of the forecast.
struct Band {
  double low;
  double high;
};

// Lower confidence widens the band, and it reaches further on the late side: a medium forecast of
// 100 s spans 75 to 150 s. Unknown confidence has no rate in forecast_from_series, which returns
// before asking for its band.
Band band_for(ForecastConfidence confidence) {
  switch (confidence) {
    case ForecastConfidence::High: return {0.85, 1.2};
    case ForecastConfidence::Medium: return {0.75, 1.5};
    case ForecastConfidence::Low: return {0.5, 2.25};
    case ForecastConfidence::Unknown: break;
  }
  return {1.0, 1.0};
}

// Predicts the next rate from the last one, pulled toward the mean by how strongly neighbouring
// rates move together. For rates 1, 2, 4, 5 the mean is 3, the numerator 3 and the denominator 6,
// so phi is 0.5 and the result 3 + 0.5 * 2 = 4. The list must not be empty; the caller passes at
// least three rates.
double ar1_rate(const std::vector<double>& rates) {
  const std::size_t n = rates.size();
  double mean = 0.0;
  for (double rate : rates) mean += rate;
  mean /= static_cast<double>(n);
  double numerator = 0.0;
  double denominator = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    numerator += (rates[i - 1] - mean) * (rates[i] - mean);
    denominator += (rates[i - 1] - mean) * (rates[i - 1] - mean);
  }
  // Equal rates give a zero denominator, and phi of 0 then leaves the mean as the prediction. The
  // clamp keeps the factor below 1 in size, so the last deviation is always damped.
  const double phi = denominator > 0.0 ? std::clamp(numerator / denominator, -0.8, 0.95) : 0.0;
  const double predicted = std::max(mean + phi * (rates[n - 1] - mean), 0.0);
  // A negative phi after a high last rate can push the prediction to 0 or below: mean 2, last rate
  // 5 and phi -0.8 give -0.4, raised to 0. Smoothing over the rates, which add_sample admits only
  // when growth is positive, replaces such a result.
  if (predicted > 0.0) return predicted;
  double smoothed = rates[0];
  for (std::size_t i = 1; i < n; ++i) smoothed = 0.65 * smoothed + 0.35 * rates[i];
  return smoothed;
}

}  // namespace

namespace {

// Spent readings that can be placed in time, and the positive rates between
// consecutive ones, in event order.
void add_sample(ForecastSeries& series, const LimitProgressEvent& event) {
  ++series.event_count;
  const auto parsed = text::parse_rfc3339(event.timestamp);
  // An event that cannot be placed in time or has an unusable amount still raised event_count
  // above. That is why event_count can exceed the number of samples.
  if (!parsed || !std::isfinite(event.spent) || event.spent < 0.0) return;
  const ForecastSeries::Sample sample{seconds_since_epoch(parsed->time), event.spent};
  if (!series.samples.empty()) {
    const auto& before = series.samples.back();
    const double elapsed = sample.time - before.time;
    const double growth = sample.value - before.value;
    // Gaps under a second and flat or falling readings give no rate, but the sample is still
    // stored and becomes the base for the next one. Readings of 0 at 0 s, 5 at 0.5 s and 9 at 2.5
    // s give one rate, (9 - 5) / 2 = 2.
    if (elapsed >= 1.0 && growth > 0.0) series.rates.push_back(growth / elapsed);
  }
  series.samples.push_back(sample);
}

// Chooses the model by the number of rates: none gives no prediction, one or two a weighted
// average, three or more ar1_rate. The builder and forecast_limit both end here, so they agree on
// equal series.
LimitForecast forecast_from_series(const LimitDefinition& definition,
                                   const ForecastSeries& series, double remaining,
                                   std::string_view generated_at) {
  LimitForecast forecast;
  forecast.schema_version = std::string(kLimitEngineSchemaVersion);
  forecast.forecast_id = limit_forecast_id(definition.limit_id, generated_at);
  forecast.run_id = definition.run_id;
  forecast.limit_id = definition.limit_id;
  forecast.updated_at = std::string(generated_at);

  // A spent limit needs no rate: its crossing is now, with high confidence even if there were no
  // usable samples. The sample count is therefore the number of events, while the other models
  // report usable samples.
  if (remaining <= 0.0) {
    forecast.model = "exhausted";
    forecast.seconds_to_limit = 0.0;
    forecast.seconds_to_limit_low = 0.0;
    forecast.seconds_to_limit_high = 0.0;
    forecast.predicted_crossing_at = std::string(generated_at);
    forecast.predicted_crossing_at_low = std::string(generated_at);
    forecast.predicted_crossing_at_high = std::string(generated_at);
    forecast.confidence = ForecastConfidence::High;
    forecast.sample_count = series.event_count;
    return forecast;
  }

  const auto& samples = series.samples;
  const auto& rates = series.rates;
  forecast.sample_count = samples.size();

  std::optional<double> rate;
  if (rates.empty()) {
    forecast.model = "insufficient_samples";
    forecast.confidence = ForecastConfidence::Unknown;
  } else if (rates.size() <= 2) {
    forecast.model = "ewma_fallback";
    forecast.confidence = ForecastConfidence::Low;
    // The newer of two rates weighs slightly less: 1 then 3 gives 0.55 + 1.35 = 1.9.
    rate = rates.size() == 1 ? rates[0] : 0.55 * rates[0] + 0.45 * rates[1];
  } else {
    forecast.model = "ar1";
    forecast.confidence = rates.size() >= 8 ? ForecastConfidence::High : ForecastConfidence::Medium;
    rate = ar1_rate(rates);
  }

  // Caps the rate at 1.5 times the average growth over the whole series, so one short burst cannot
  // make the limit look imminent. With growth of 100 in 100 s and a predicted rate of 4, the
  // forecast uses 1.5. The cap can only lower the rate.
  if (rate && !samples.empty()) {
    const auto& first = samples.front();
    const auto& last = samples.back();
    const double elapsed = last.time - first.time;
    const double growth = last.value - first.value;
    if (elapsed >= 1.0 && growth > 0.0) {
      const double mean_rate = growth / elapsed;
      if (std::isfinite(mean_rate) && mean_rate > 0.0) rate = std::min(*rate, 1.5 * mean_rate);
    }
  }

  // Leaves the model and confidence set but all times empty. finish() skips such a forecast when
  // it looks for the nearest limit.
  if (!rate || !std::isfinite(*rate) || !(*rate > 0.0)) return forecast;

  const Band band = band_for(forecast.confidence);
  // With 100 remaining at a rate of 2 this is 50 s; medium confidence then gives 37.5 and 75 as
  // the two ends.
  const double seconds = std::max(remaining / *rate, 0.0);
  forecast.rate_per_second = *rate;
  forecast.seconds_to_limit = seconds;
  forecast.seconds_to_limit_low = std::max(band.low * seconds, 0.0);
  forecast.seconds_to_limit_high = std::max(band.high * seconds, 0.0);
  // Each crossing time may be empty on its own when add_seconds passes year 9999, while the
  // seconds stay filled in. The late end is the first to drop out.
  forecast.predicted_crossing_at = add_seconds(generated_at, seconds);
  forecast.predicted_crossing_at_low = add_seconds(generated_at, *forecast.seconds_to_limit_low);
  forecast.predicted_crossing_at_high = add_seconds(generated_at, *forecast.seconds_to_limit_high);
  return forecast;
}

}  // namespace

// Rebuilds the series from scratch out of finished events, which must be in time order.
// LimitSnapshotBuilder grows the same series one event at a time instead.
LimitForecast forecast_limit(const LimitDefinition& definition,
                             const std::vector<LimitProgressEvent>& events, double remaining,
                             std::string_view generated_at) {
  ForecastSeries series;
  for (const auto& event : events) add_sample(series, event);
  return forecast_from_series(definition, series, remaining, generated_at);
}

// ---- Snapshot ----

const record::RecordSpec<LimitProgressEvent>& LimitProgressEvent::spec() {
  using R = LimitProgressEvent;
  static const record::RecordSpec<R> spec{
      "LimitProgressEvent",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("event_id", &R::event_id),
          record::field("run_id", &R::run_id),
          record::field("limit_id", &R::limit_id),
          record::field("timestamp", &R::timestamp),
          record::field("spent", &R::spent),
          record::field("reserved", &R::reserved),
          record::field("remaining", &R::remaining),
          record::field("utilization", &R::utilization),
          record::field("delta_spent", &R::delta_spent),
          record::field("delta_reserved", &R::delta_reserved),
          record::field("source_kind", &R::source_kind),
          record::field("source_id", &R::source_id),
      }};
  return spec;
}

Json LimitProgressEvent::to_json() const { return record::write_record(*this); }

const record::RecordSpec<LimitStatus>& LimitStatus::spec() {
  using R = LimitStatus;
  static const record::RecordSpec<R> spec{
      "LimitStatus",
      record::UnknownFields::Ignore,
      {
          record::field("definition", &R::definition),
          record::field("spent", &R::spent),
          record::field("reserved", &R::reserved),
          record::field("remaining", &R::remaining),
          record::field("utilization", &R::utilization),
          record::field("forecast", &R::forecast),
      }};
  return spec;
}

Json LimitStatus::to_json() const { return record::write_record(*this); }

const record::RecordSpec<LimitSnapshot>& LimitSnapshot::spec() {
  using R = LimitSnapshot;
  static const record::RecordSpec<R> spec{
      "LimitSnapshot",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("run_id", &R::run_id),
          record::field("generated_at", &R::generated_at),
          record::field("nearest_limit", &R::nearest_limit),
          record::field("limits", &R::limits),
          record::field("events", &R::events),
      }};
  return spec;
}

Json LimitSnapshot::to_json() const { return record::write_record(*this); }

namespace {

// Reserved amounts count as used, and the result stops at 1: 80 spent plus 30 reserved of 100 is
// 1.0, not 1.1. A maximum of 0 or less gives 0 and avoids the division.
double utilization_of(double spent, double reserved, double maximum) {
  if (maximum <= 0.0) return 0.0;
  return std::clamp((spent + reserved) / maximum, 0.0, 1.0);
}

// Never below 0, and 0 when a reading is not a number: a NaN remaining would
// pass the exhausted test and then lead the nearest-limit choice astray.
double remaining_of(double spent, double reserved, double maximum) {
  const double remaining = maximum - spent - reserved;
  return remaining > 0.0 ? remaining : 0.0;
}

}  // namespace

// The amounts are not part of the identity, so one source read twice at the same time for the same
// limit keeps its id even if the values changed.
std::string progress_event_id(const LimitObservation& observation) {
  Json identity = Json::object();
  identity["run_id"] = observation.run_id;
  identity["limit_id"] = observation.limit_id;
  identity["timestamp"] = observation.timestamp;
  identity["source_kind"] = observation.source_kind;
  identity["source_id"] = observation.source_id;
  return cache::prefixed_hash_id("limit_event", identity);
}

LimitSnapshotBuilder::LimitSnapshotBuilder(std::string run_id,
                                           std::vector<LimitDefinition> definitions)
    : definitions_(std::move(definitions)) {
  // Sorting by id fixes the order of the statuses in the snapshot. It is stable so that, among
  // equal ids, the last one given is also the last one seen by the loop below.
  std::stable_sort(definitions_.begin(), definitions_.end(),
                   [](const LimitDefinition& left, const LimitDefinition& right) {
                     return left.limit_id < right.limit_id;
                   });
  for (const auto& definition : definitions_) {
    const auto found = track_index_.find(definition.limit_id);
    if (found != track_index_.end()) {
      // The last of equal ids gives the maximum.
      tracks_[found->second].maximum = definition.max_value;
      continue;
    }
    // The index stores positions rather than pointers, because tracks_ may reallocate while it
    // grows here.
    track_index_.emplace(definition.limit_id, tracks_.size());
    Track track;
    track.maximum = definition.max_value;
    tracks_.push_back(std::move(track));
  }
  snapshot_.schema_version = std::string(kLimitEngineSchemaVersion);
  snapshot_.run_id = std::move(run_id);
}

bool LimitSnapshotBuilder::defines(std::string_view limit_id) const {
  return track_index_.find(limit_id) != track_index_.end();
}

void LimitSnapshotBuilder::add(const LimitObservation& observation) {
  add(observation, progress_event_id(observation));
}

// Readings must arrive in time order: the deltas and rates are taken against the previous reading
// of the same limit. A caller that passes its own id avoids computing the hash.
void LimitSnapshotBuilder::add(const LimitObservation& observation, std::string event_id) {
  const auto found = track_index_.find(observation.limit_id);
  // A reading for an undefined limit leaves no event and no trace in the snapshot.
  if (found == track_index_.end()) return;
  Track& track = tracks_[found->second];
  LimitProgressEvent event;
  event.schema_version = std::string(kLimitEngineSchemaVersion);
  event.event_id = std::move(event_id);
  event.run_id = observation.run_id;
  event.limit_id = observation.limit_id;
  event.timestamp = observation.timestamp;
  event.spent = observation.spent;
  event.reserved = observation.reserved;
  event.remaining = remaining_of(observation.spent, observation.reserved, track.maximum);
  event.utilization = utilization_of(observation.spent, observation.reserved, track.maximum);
  // Spending is cumulative, so a lower reading counts as no change. Reserved budget can be
  // released, so its delta keeps its sign: going from 10 to 4 gives -6.
  event.delta_spent = std::max(observation.spent - track.spent, 0.0);
  event.delta_reserved = observation.reserved - track.reserved;
  event.source_kind = observation.source_kind;
  event.source_id = observation.source_id;
  // The track moves on only after the deltas have been taken from its old values.
  track.spent = observation.spent;
  track.reserved = observation.reserved;
  // Must run before the event is moved into the snapshot on the next line.
  add_sample(track.series, event);
  snapshot_.events.push_back(std::move(event));
}

// Records the state that rewind() returns to, replacing any earlier mark. Only sizes and last
// readings are saved, which is enough because add() changes the lists solely by appending to them.
void LimitSnapshotBuilder::mark() {
  if (kept_events_ && snapshot_.events.size() > *kept_events_) {
    // Only what a mark keeps is trimmed: a rewind never has to bring back
    // an event dropped here.
    const std::size_t dropped = snapshot_.events.size() - *kept_events_;
    snapshot_.events.erase(snapshot_.events.begin(),
                           snapshot_.events.begin() + static_cast<std::ptrdiff_t>(dropped));
    events_dropped_ += dropped;
  }
  mark_ = Mark{};
  // Taken after the trimming above, so the count matches the list that rewind() will cut.
  mark_->event_count = snapshot_.events.size();
  mark_->tracks.reserve(tracks_.size());
  for (const auto& track : tracks_) {
    mark_->tracks.push_back(TrackMark{track.spent, track.reserved, track.series.event_count,
                                      track.series.samples.size(), track.series.rates.size()});
  }
}

// Undoes every add() since the mark by cutting the lists back to their saved lengths. Without a
// mark it does nothing, and the mark is used up, so a second call in a row has no effect.
void LimitSnapshotBuilder::rewind() {
  if (!mark_) return;
  snapshot_.events.resize(mark_->event_count);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    Track& track = tracks_[i];
    // Positions match because tracks are created in the constructor alone and mark() walks them in
    // the same order.
    const TrackMark& marked = mark_->tracks[i];
    track.spent = marked.spent;
    track.reserved = marked.reserved;
    track.series.event_count = marked.event_count;
    track.series.samples.resize(marked.samples);
    track.series.rates.resize(marked.rates);
  }
  mark_.reset();
}

// Recomputes all statuses from the tracks and leaves the tracks unchanged, so more readings can be
// added and finish() called again. The reference points into the builder, and a later add() or
// finish() changes what it shows.
LimitSnapshot& LimitSnapshotBuilder::finish(std::string generated_at) {
  snapshot_.generated_at = std::move(generated_at);
  snapshot_.limits.clear();
  snapshot_.nearest_limit.reset();
  for (const auto& definition : definitions_) {
    // Definitions with equal ids share one track, yet each gets its own status measured against
    // its own maximum. The lookup cannot fail, since the constructor indexed every definition.
    const Track& track = tracks_[track_index_.find(definition.limit_id)->second];
    LimitStatus status;
    // Before any observation a limit reads 0 spent and 0 reserved.
    status.spent = track.spent;
    status.reserved = track.reserved;
    status.utilization = utilization_of(status.spent, status.reserved, definition.max_value);
    status.remaining = remaining_of(status.spent, status.reserved, definition.max_value);
    status.forecast =
        forecast_from_series(definition, track.series, status.remaining, snapshot_.generated_at);
    status.definition = definition;
    snapshot_.limits.push_back(std::move(status));
  }
  for (const auto& status : snapshot_.limits) {
    const auto& seconds = status.forecast.seconds_to_limit;
    if (!seconds) continue;
    // The strict comparison keeps the first of equally near limits, which is the one with the
    // smaller id. An exhausted limit has 0 seconds and so comes before any limit that still has
    // time left.
    if (!snapshot_.nearest_limit || *seconds < *snapshot_.nearest_limit->seconds_to_limit) {
      snapshot_.nearest_limit = status.forecast;
    }
  }
  return snapshot_;
}

LimitSnapshot LimitEngine::snapshot(LimitEngineInput input, const system::Clock& clock) {
  std::string generated_at = input.now ? *input.now : now_rfc3339(clock);
  LimitSnapshotBuilder builder(std::move(input.run_id), std::move(input.definitions));
  auto& observations = input.observations;
  // The builder would ignore these readings anyway; removing them first keeps them out of the
  // sort.
  std::erase_if(observations, [&](const LimitObservation& observation) {
    return !builder.defines(observation.limit_id);
  });
  // Supplies the time order that add() relies on. Readings equal in all four keys stay in the
  // order they were gathered, so the last one gathered sets the final amounts.
  std::stable_sort(observations.begin(), observations.end(), compare_observations);
  for (const auto& observation : observations) builder.add(observation);
  builder.finish(std::move(generated_at));
  return builder.take();
}

}  // namespace quarn_optimizer_platform::limit_engine
