#pragma once

// The usage ledger of a run: one row per metered source of model usage (an
// evaluated rollout or a proposer generation), and the fold of reported costs
// behind the workspace's usage totals.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::usage {

using Metadata = std::map<std::string, Json>;

inline constexpr std::string_view kUsageLedgerSchemaVersion = "usage_ledger_record.v1";
inline constexpr std::string_view kRolloutBoundary = "container.rollout";
inline constexpr std::string_view kProposerBoundary = "proposer.codex";
inline constexpr std::string_view kSensorFrameSource = "sensor_frame";
inline constexpr std::string_view kProposerGenerationSource = "proposer_generation";
// A proposer turn still running: the usage its agent has reported so far, one
// row per job replaced with each report, gone once the job's outcome (or its
// failure, with what it spent) is stored.
inline constexpr std::string_view kProposerTurnInFlightSource = "proposer_turn_in_flight";
// What a turn cut by a crash had reported: its in-flight row, kept under an
// id of its own, since the job is run again and pays for a new turn.
inline constexpr std::string_view kCutProposerTurnSource = "proposer_turn_cut";
// The spend of a failed proposer attempt that is tried again.
inline constexpr std::string_view kFailedProposerAttemptSource = "failed_proposer_attempt";

struct UsageLedgerInput {
  std::string_view boundary;
  std::string_view source_type;
  std::string_view source_id;
  std::optional<std::string_view> candidate_id;
  std::optional<std::string_view> evaluation_stage;
  std::optional<std::string_view> model;
  std::optional<std::string_view> provider;
  std::uint64_t call_count = 0;
  Json usage;
  // Stored as given: a negative or non-finite cost is not examined here.
  std::optional<double> cost_usd;
  Metadata metadata;
};

struct UsageLedgerRecord {
  std::string schema_version;
  std::string usage_ledger_id;
  std::string boundary;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> evaluation_stage;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::uint64_t call_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  Json usage;
  Metadata metadata;

  // The id rests on boundary, source type and source id only, so a row built
  // again for the same source replaces the earlier one. Token counts come
  // from `usage`; none is computed from another.
  static UsageLedgerRecord from_input(UsageLedgerInput input);
  // The row of one evaluated rollout.
  static UsageLedgerRecord from_sensor_frame(const sensors::SensorFrame& frame);

  static const record::RecordSpec<UsageLedgerRecord>& spec();
  Json to_json() const;
  static Result<UsageLedgerRecord> from_value(const Json& value);
  static Result<UsageLedgerRecord> from_json_text(std::string_view text);
  // Element by element; the first failing element fails the whole list.
  static Result<std::vector<UsageLedgerRecord>> list_from_value(const Json& value);
  static Json list_to_json(const std::vector<UsageLedgerRecord>& rows);
  friend bool operator==(const UsageLedgerRecord&, const UsageLedgerRecord&) = default;
};

// The row that keeps a cut turn's in-flight row: the same usage and cost
// under the source `ordinal` (the cut turns of the run counted before it)
// names, with the job it was run for.
UsageLedgerRecord cut_turn_row(const UsageLedgerRecord& in_flight, std::uint64_t ordinal);

// The total of the reported costs, or none when the list is empty or any
// entry is missing, negative or not finite (negative zero counts as valid).
template <std::ranges::input_range Costs>
  requires std::convertible_to<std::ranges::range_value_t<Costs>, std::optional<double>>
std::optional<double> fold_reported_cost(Costs&& costs) {
  bool any = false;
  double sum = 0.0;
  for (auto&& entry : costs) {
    const std::optional<double> cost = entry;
    if (!cost || !std::isfinite(*cost) || *cost < 0.0) return std::nullopt;
    sum += *cost;
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

inline std::optional<double> fold_reported_cost(
    std::initializer_list<std::optional<double>> costs) {
  return fold_reported_cost(std::vector<std::optional<double>>(costs));
}

}  // namespace quarn_optimizer_platform::usage
