#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/limits.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::limit_engine {

inline constexpr std::string_view kLimitEngineSchemaVersion = "limit_engine.v1";

// The current UTC time as RFC 3339 text ("1970-01-01T00:00:00Z" when it cannot
// be formatted).
using text::now_rfc3339;

// ---- Input ----

// What a limit bounds. The custom kind carries its own name.
class LimitKind {
 public:
  enum class Tag {
    CostUsd,
    TotalRollouts,
    TrainRollouts,
    HeldoutRollouts,
    WallSeconds,
    PromptTokens,
    CompletionTokens,
    TotalTokens,
    Candidates,
    Generations,
    Custom,
  };

  // Implicit, so that a built-in tag reads as a kind wherever one is taken.
  LimitKind(Tag tag) : tag_(tag) {}
  static LimitKind custom(std::string name);

  Tag tag() const { return tag_; }
  // "cost_usd", "total_rollouts", ...; the custom kind's own name.
  std::string_view name() const;
  // The kind name, or {"custom": name}.
  Json to_json() const;

  bool operator==(const LimitKind& other) const = default;

 private:
  Tag tag_;
  std::string custom_name_;
};

struct LimitDefinition {
  std::string schema_version;
  std::string limit_id;
  std::string run_id;
  LimitKind kind = LimitKind::Tag::Custom;
  std::string scope;
  double max_value = 0.0;
  bool hard = false;
  std::string stop_policy;
  std::string source;
  limits::Metadata metadata;

  static const record::RecordSpec<LimitDefinition>& spec();
  Json to_json() const;
};

// One time-stamped reading of a limit; in memory only.
struct LimitObservation {
  std::string run_id;
  std::string limit_id;
  std::string timestamp;
  std::string source_kind;
  std::string source_id;
  double spent = 0.0;
  double reserved = 0.0;
};

struct LimitEngineInput {
  std::string run_id;
  std::vector<LimitDefinition> definitions;
  std::vector<LimitObservation> observations;
  // The snapshot's time; the current time when absent.
  std::optional<std::string> now;
};

// The fields of a run phase timing record that the limit engine reads.
struct RunPhaseTimingView {
  std::string timing_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::string recorded_at;
  std::optional<double> wall_seconds;
};

// Observation order: timestamp, limit id, source kind, source id, as bytes.
bool compare_observations(const LimitObservation& left, const LimitObservation& right);

// Appends a definition when the maximum is present, positive and finite.
void push_definition(std::vector<LimitDefinition>& definitions, std::string_view run_id,
                     const LimitKind& kind, bool present, const limits::RunLimitsRecord& limits,
                     double maximum);

// Wall seconds of the timings that ended no later than `until`.
double wall_seconds_from_timings_until(const std::vector<RunPhaseTimingView>& timings,
                                       std::string_view until);

// Running sums of the budget commits seen so far, in commit order.
struct CommitTotals {
  double cost_usd = 0.0;
  bool cost_known = true;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t rollouts = 0;
};

// Commit order: committed time, then commit id, as bytes.
bool commit_sorts_before(const limits::BudgetCommitRecord& left,
                         const limits::BudgetCommitRecord& right);

// Appends the observations of `ordered` (in commit order, all after the
// commits already in `totals`) for the input's definitions, and adds them to
// `totals`.
void append_ordered_commit_observations(
    LimitEngineInput& input, const std::vector<const limits::BudgetCommitRecord*>& ordered,
    CommitTotals& totals);

// Appends the readings of each admission's ledger for the input's
// definitions, the spent wall seconds from the timings that ended by the
// admission's check.
void append_admission_observations(
    LimitEngineInput& input, const std::vector<limits::RuntimeEffectAdmissionRecord>& admissions,
    const std::vector<RunPhaseTimingView>& timings);

LimitEngineInput budget_limit_engine_input(
    std::string_view run_id, const limits::RunLimitsRecord& limits,
    const limits::BudgetLedgerSnapshot& ledger,
    const std::vector<limits::BudgetReservationRecord>& reservations,
    const std::vector<limits::BudgetCommitRecord>& commits,
    const std::vector<limits::RuntimeEffectAdmissionRecord>& admissions,
    const std::vector<RunPhaseTimingView>& timings, std::optional<std::string> now,
    const system::Clock& clock = system::real_clock());

// ---- Forecast ----

enum class ForecastConfidence { High, Medium, Low, Unknown };

std::string_view confidence_name(ForecastConfidence confidence);

struct LimitForecast {
  std::string schema_version;
  std::string forecast_id;
  std::string run_id;
  std::string limit_id;
  std::string model;
  std::optional<std::string> predicted_crossing_at;
  std::optional<double> seconds_to_limit;
  std::optional<double> seconds_to_limit_low;
  std::optional<double> seconds_to_limit_high;
  std::optional<std::string> predicted_crossing_at_low;
  std::optional<std::string> predicted_crossing_at_high;
  std::optional<double> rate_per_second;
  ForecastConfidence confidence = ForecastConfidence::Unknown;
  std::uint64_t sample_count = 0;
  std::string updated_at;

  static const record::RecordSpec<LimitForecast>& spec();
  Json to_json() const;
};

struct LimitProgressEvent {
  std::string schema_version;
  std::string event_id;
  std::string run_id;
  std::string limit_id;
  std::string timestamp;
  double spent = 0.0;
  double reserved = 0.0;
  double remaining = 0.0;
  double utilization = 0.0;
  double delta_spent = 0.0;
  double delta_reserved = 0.0;
  std::string source_kind;
  std::string source_id;

  static const record::RecordSpec<LimitProgressEvent>& spec();
  Json to_json() const;
};

std::string limit_forecast_id(std::string_view limit_id, std::string_view updated_at);

// The RFC 3339 time `seconds` (rounded up, at least 0) after `timestamp`, in
// the timestamp's offset; absent when either is unusable or past year 9999.
std::optional<std::string> add_seconds(std::string_view timestamp, double seconds);

// `events` are the limit's progress events in event order; `remaining` is
// what is left at its latest observation.
LimitForecast forecast_limit(const LimitDefinition& definition,
                             const std::vector<LimitProgressEvent>& events, double remaining,
                             std::string_view generated_at);

// ---- Snapshot ----

struct LimitStatus {
  LimitDefinition definition;
  double spent = 0.0;
  double reserved = 0.0;
  double remaining = 0.0;
  double utilization = 0.0;
  LimitForecast forecast;

  static const record::RecordSpec<LimitStatus>& spec();
  Json to_json() const;
};

struct LimitSnapshot {
  std::string schema_version;
  std::string run_id;
  std::string generated_at;
  std::optional<LimitForecast> nearest_limit;
  std::vector<LimitStatus> limits;
  std::vector<LimitProgressEvent> events;

  static const record::RecordSpec<LimitSnapshot>& spec();
  Json to_json() const;
};

// "limit_event_" id of the progress event of one observation.
std::string progress_event_id(const LimitObservation& observation);

// The spent readings of one limit that a forecast reads, in event order.
struct ForecastSeries {
  struct Sample {
    double time;
    double value;
  };
  std::size_t event_count = 0;
  // Readings whose time parses and whose spent amount is a finite number >= 0.
  std::vector<Sample> samples;
  // Growth per second between consecutive samples at least a second apart
  // that grew.
  std::vector<double> rates;
};

// Builds a snapshot from observations given one at a time in observation
// order, keeping what each limit's status and forecast need, so that a
// snapshot can be carried forward as observations arrive instead of being
// built again from all of them. What is added after `mark` can be taken back
// with `rewind`.
class LimitSnapshotBuilder {
 public:
  LimitSnapshotBuilder(std::string run_id, std::vector<LimitDefinition> definitions);

  // In `limit_id` order.
  const std::vector<LimitDefinition>& definitions() const { return definitions_; }
  bool defines(std::string_view limit_id) const;

  // Each observation sorts after every one added before it; one of a limit
  // without a definition is skipped.
  void add(const LimitObservation& observation);
  // The same with the event id already known.
  void add(const LimitObservation& observation, std::string event_id);

  void mark();
  void rewind();

  // From now on each `mark` keeps only the latest `count` events of those
  // added before it; `events_dropped` counts the others.
  void keep_latest_events(std::size_t count) { kept_events_ = count; }
  std::uint64_t events_dropped() const { return events_dropped_; }

  // Sets the statuses, the nearest limit and the time of the snapshot over
  // everything added so far.
  LimitSnapshot& finish(std::string generated_at);
  const LimitSnapshot& snapshot() const { return snapshot_; }
  LimitSnapshot& snapshot() { return snapshot_; }
  LimitSnapshot take() { return std::move(snapshot_); }

 private:
  struct Track {
    double maximum = 0.0;
    double spent = 0.0;
    double reserved = 0.0;
    ForecastSeries series;
  };
  struct TrackMark {
    double spent;
    double reserved;
    std::size_t event_count;
    std::size_t samples;
    std::size_t rates;
  };
  struct Mark {
    std::size_t event_count = 0;
    std::vector<TrackMark> tracks;
  };

  std::vector<LimitDefinition> definitions_;
  std::map<std::string, std::size_t, std::less<>> track_index_;
  std::vector<Track> tracks_;
  std::optional<Mark> mark_;
  std::optional<std::size_t> kept_events_;
  std::uint64_t events_dropped_ = 0;
  LimitSnapshot snapshot_;
};

class LimitEngine {
 public:
  static LimitSnapshot snapshot(LimitEngineInput input,
                                const system::Clock& clock = system::real_clock());
};

}  // namespace quarn_optimizer_platform::limit_engine
