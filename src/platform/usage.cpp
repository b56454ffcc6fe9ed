/*
 * Builds the rows of the usage ledger and converts them to and from JSON. Rows are made through
 * from_input, which derives the id, copies the borrowed texts and reads the token counts out of
 * the raw usage object; from_sensor_frame and cut_turn_row only prepare its input from a rollout
 * frame or an in-flight row. Reading and writing share the single field description in spec(), so
 * a change there affects both directions.
 */
#include "platform/usage.hpp"

#include <utility>

#include "platform/cache/canonical.hpp"

namespace quarn_optimizer_platform::usage {
namespace {

// A count is given only as a JSON integer from 0 to 2^64 - 1; a fraction or
// an exponent (12.0 too), a text or a negative number counts as missing.
std::optional<std::uint64_t> given_count(const Json& usage, const char* key) {
  const auto found = usage.find(key);
  if (found == usage.end()) return std::nullopt;
  // Unsigned is tested before signed, so a count above the int64 range, such as 2^63, is taken
  // whole and does not pass through the signed branch below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto number = found->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The fallback is used when the first key is missing or not a usable count, but not when it is
// zero. With prompt_tokens 0 and input_tokens 7 the result is 0; with prompt_tokens 12.0 and
// input_tokens 7 it is 7.
std::uint64_t first_given(const Json& usage, const char* key, const char* fallback_key) {
  if (auto count = given_count(usage, key)) return *count;
  if (fallback_key != nullptr) {
    if (auto count = given_count(usage, fallback_key)) return *count;
  }
  return 0;
}

std::optional<std::string> copy_text(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Adds the array-form requirement to an ordinary field. spec() uses it for the five std::optional
// members.
template <class T, class V>
record::Field<T> positional(std::string_view name, V T::*member) {
  auto out = record::field(name, member);
  out.require_in_array_form();
  return out;
}

}  // namespace

UsageLedgerRecord UsageLedgerRecord::from_input(UsageLedgerInput input) {
  UsageLedgerRecord row;
  row.schema_version = std::string(kUsageLedgerSchemaVersion);
  row.usage_ledger_id =
      cache::stable_id("usage", {std::string(input.boundary), std::string(input.source_type),
                                 std::string(input.source_id)});
  // The input only borrows its texts, so they are copied here and the row does not depend on the
  // caller's strings.
  row.boundary = std::string(input.boundary);
  row.source_type = std::string(input.source_type);
  row.source_id = std::string(input.source_id);
  row.candidate_id = copy_text(input.candidate_id);
  row.evaluation_stage = copy_text(input.evaluation_stage);
  row.model = copy_text(input.model);
  row.provider = copy_text(input.provider);
  row.call_count = input.call_count;
  row.cost_usd = input.cost_usd;
  row.usage = std::move(input.usage);
  row.metadata = std::move(input.metadata);
  // The counts are read from row.usage because input.usage has been moved from by now. Usage that
  // is not an object, null included, leaves all three counts at 0.
  if (row.usage.is_object()) {
    row.prompt_tokens = first_given(row.usage, "prompt_tokens", "input_tokens");
    row.completion_tokens = first_given(row.usage, "completion_tokens", "output_tokens");
    // There is no second key for the total. Usage of input_tokens 10 and output_tokens 5 therefore
    // gives 10, 5 and a total of 0, not 15.
    row.total_tokens = first_given(row.usage, "total_tokens", nullptr);
  }
  return row;
}

UsageLedgerRecord UsageLedgerRecord::from_sensor_frame(const sensors::SensorFrame& frame) {
  Metadata metadata;
  metadata["example_id"] = frame.example_id;
  metadata["task_id"] = frame.task_id;
  metadata["split"] = frame.split;
  metadata["status"] = frame.status;
  if (frame.rollout_id) metadata["rollout_id"] = *frame.rollout_id;
  std::optional<double> cost;
  if (frame.usage.is_object()) {
    const auto found = frame.usage.find("cost_usd");
    // Unlike a token count, the cost may be an integer or a fraction. Any other type leaves it
    // unset, which fold_reported_cost treats as an unknown total, not as zero.
    if (found != frame.usage.end() && found->is_number()) cost = found->get<double>();
  }
  UsageLedgerInput input;
  input.boundary = kRolloutBoundary;
  input.source_type = kSensorFrameSource;
  input.source_id = frame.sensor_frame_id;
  input.candidate_id = frame.candidate_id;
  input.evaluation_stage = frame.evaluation_stage;
  input.call_count = 1;
  input.usage = frame.usage;
  input.cost_usd = cost;
  input.metadata = std::move(metadata);
  return from_input(std::move(input));
}

UsageLedgerRecord cut_turn_row(const UsageLedgerRecord& in_flight, std::uint64_t ordinal) {
  // Kept in a named local because input.source_id is only a view of it and must stay valid until
  // from_input has copied it. For ordinal 2 and source job_7 the id is cut_turn_2:job_7, so
  // several cut turns of one job get separate rows.
  const std::string source_id = "cut_turn_" + std::to_string(ordinal) + ":" + in_flight.source_id;
  Metadata metadata = in_flight.metadata;
  metadata["job_id"] = in_flight.source_id;
  UsageLedgerInput input;
  input.boundary = in_flight.boundary;
  input.source_type = kCutProposerTurnSource;
  input.source_id = source_id;
  input.candidate_id = in_flight.candidate_id;
  input.evaluation_stage = in_flight.evaluation_stage;
  input.model = in_flight.model;
  input.provider = in_flight.provider;
  input.call_count = in_flight.call_count;
  input.usage = in_flight.usage;
  input.cost_usd = in_flight.cost_usd;
  input.metadata = std::move(metadata);
  // from_input stamps the current schema version and derives a new ledger id from the changed
  // source type and source id, so the kept row does not replace the in-flight one.
  UsageLedgerRecord row = UsageLedgerRecord::from_input(std::move(input));
  // The counts as the in-flight row held them, whatever keys its usage used.
  row.prompt_tokens = in_flight.prompt_tokens;
  row.completion_tokens = in_flight.completion_tokens;
  row.total_tokens = in_flight.total_tokens;
  return row;
}

// Built once, on first use, and shared by all reads and writes. A row without usage reads as null
// usage, and one without metadata as an empty map.
const record::RecordSpec<UsageLedgerRecord>& UsageLedgerRecord::spec() {
  using R = UsageLedgerRecord;
  static const record::RecordSpec<R> spec{
      "UsageLedgerRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("usage_ledger_id", &R::usage_ledger_id),
          record::field("boundary", &R::boundary),
          record::field("source_type", &R::source_type),
          record::field("source_id", &R::source_id),
          positional("candidate_id", &R::candidate_id),
          positional("evaluation_stage", &R::evaluation_stage),
          positional("model", &R::model),
          positional("provider", &R::provider),
          record::field("call_count", &R::call_count),
          record::field("prompt_tokens", &R::prompt_tokens),
          record::field("completion_tokens", &R::completion_tokens),
          record::field("total_tokens", &R::total_tokens),
          positional("cost_usd", &R::cost_usd),
          record::defaulted("usage", &R::usage, Json(nullptr)),
          record::defaulted("metadata", &R::metadata, Metadata{}),
      }};
  return spec;
}

Json UsageLedgerRecord::to_json() const { return record::write_record(*this); }

Result<UsageLedgerRecord> UsageLedgerRecord::from_value(const Json& value) {
  return record::read_json_value<UsageLedgerRecord>(value);
}

Result<UsageLedgerRecord> UsageLedgerRecord::from_json_text(std::string_view text) {
  return record::read_json_text<UsageLedgerRecord>(text);
}

Result<std::vector<UsageLedgerRecord>> UsageLedgerRecord::list_from_value(const Json& value) {
  auto source = record::json_value_source(value);
  return record::read_document(*source, record::Codec<std::vector<UsageLedgerRecord>>{});
}

Json UsageLedgerRecord::list_to_json(const std::vector<UsageLedgerRecord>& rows) {
  // Started as an array so that an empty list is written as [] and not as null.
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

}  // namespace quarn_optimizer_platform::usage
