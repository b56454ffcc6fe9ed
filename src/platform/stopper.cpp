/*
 * Turns one checkpoint's rollout and cost counts into a record that says how much budget is left
 * and whether it is spent, and stores such records as JSON. from_input does the deriving: it
 * copies the borrowed texts, then works out the remaining rollouts and the two budget flags.
 * Reading a stored record goes through the field spec alone, so the derived fields come back as
 * they were written and are not worked out again.
 */
#include "platform/stopper.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::stopper {
namespace {

// Copies the viewed text, so the record does not depend on the buffers the input's views point
// into; an absent view stays absent.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Status words that mean the budget is spent whatever the counts say.
bool is_exhausting_status(std::string_view status) {
  return status == "deferred_budget" || status == "cost_budget_reached" ||
         status == "rollout_budget_reached";
}

}  // namespace

StopperStateRecord StopperStateRecord::from_input(StopperStateInput input,
                                                  const system::Clock& clock) {
  StopperStateRecord record;
  record.schema_version = std::string(kStopperStateSchemaVersion);
  // Only the sequence number and the status go into the id. Counts, costs and the time do not.
  record.stopper_state_id =
      cache::stable_id("stopper", {std::to_string(input.sequence_number), std::string(input.status)});
  record.sequence_number = input.sequence_number;
  record.status = std::string(input.status);
  record.reason = owned(input.reason);
  record.generation = input.generation;
  record.candidate_id = owned(input.candidate_id);
  record.evaluation_stage = owned(input.evaluation_stage);
  record.rollout_count = input.rollout_count;
  record.max_total_rollouts = input.max_total_rollouts;
  // Without a maximum the field stays empty, which keeps "no limit" apart from "none left". The
  // comparison comes before the subtraction because the counts are unsigned: 12 rollouts of 10
  // give 0 here, where 10 - 12 would wrap to a huge number.
  if (input.max_total_rollouts > 0) {
    record.remaining_rollouts = input.rollout_count >= input.max_total_rollouts
                                    ? 0
                                    : input.max_total_rollouts - input.rollout_count;
  }
  record.cost_usd = input.cost_usd;
  record.max_cost_usd = input.max_cost_usd;
  // A NaN maximum compares false, so it leaves the cost budget disabled, as 0 does.
  record.cost_budget_enabled = input.max_cost_usd > 0.0;
  // Any one of the three is enough, and reaching a limit counts as spending it: 10 rollouts of 10
  // exhaust, 9 of 10 do not. A limit that is off cannot exhaust the budget, but a status word can
  // do so with both limits off.
  record.budget_exhausted =
      (input.max_total_rollouts > 0 && input.rollout_count >= input.max_total_rollouts) ||
      (input.max_cost_usd > 0.0 && input.cost_usd >= input.max_cost_usd) ||
      is_exhausting_status(input.status);
  record.checked_at = text::format_rfc3339(clock.now());
  record.metadata = std::move(input.metadata);
  return record;
}

namespace {

// A cost has no JSON number form when it is not finite, so it is written as
// null; null reads back as NaN rather than failing, so that one bad cost
// cannot make the record (and the run cursor that holds it) unreadable.
struct CostCodec {
  std::string_view expected() const { return record::kF64Name; }
  Result<double> read(record::ValueSource& source) const {
    // Null has to be tried first, because read_float is asked for a number and null is not one.
    QUARN_TRY(bool is_null, source.take_null());
    if (is_null) return std::numeric_limits<double>::quiet_NaN();
    return source.read_float(expected());
  }
  Json write(double value) const { return record::Codec<double>{}.write(value); }
};

}  // namespace

// metadata is the one field with a default, an empty map; keys not listed are ignored.
const record::RecordSpec<StopperStateRecord>& StopperStateRecord::spec() {
  using R = StopperStateRecord;
  static const record::RecordSpec<R> spec{
      "StopperStateRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("stopper_state_id", &R::stopper_state_id),
          record::field("sequence_number", &R::sequence_number),
          record::field("status", &R::status),
          record::field("reason", &R::reason),
          record::field("generation", &R::generation),
          record::field("candidate_id", &R::candidate_id),
          record::field("evaluation_stage", &R::evaluation_stage),
          record::field("rollout_count", &R::rollout_count),
          record::field("max_total_rollouts", &R::max_total_rollouts),
          record::field("remaining_rollouts", &R::remaining_rollouts),
          record::field("cost_usd", &R::cost_usd, CostCodec{}),
          record::field("max_cost_usd", &R::max_cost_usd, CostCodec{}),
          record::field("cost_budget_enabled", &R::cost_budget_enabled),
          record::field("budget_exhausted", &R::budget_exhausted),
          record::field("checked_at", &R::checked_at),
          record::defaulted("metadata", &R::metadata, record::JsonMapCodec{}, Metadata{}),
      }};
  return spec;
}

Json StopperStateRecord::to_json() const { return record::write_record(*this); }

Result<StopperStateRecord> StopperStateRecord::from_value(const Json& value) {
  return record::read_json_value<StopperStateRecord>(value);
}

Result<StopperStateRecord> StopperStateRecord::from_json_text(std::string_view text) {
  return record::read_json_text<StopperStateRecord>(text);
}

Json stopper_states_to_json(const std::vector<StopperStateRecord>& records) {
  return record::Codec<std::vector<StopperStateRecord>>{}.write(records);
}

Result<std::vector<StopperStateRecord>> stopper_states_from_value(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::Codec<std::vector<StopperStateRecord>>{});
}

}  // namespace quarn_optimizer_platform::stopper
