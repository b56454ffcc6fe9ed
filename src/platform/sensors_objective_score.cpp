/*
 * Reads and writes objective scores as JSON, singly or as lists. One field spec, built on first
 * use, drives both directions for a single score.
 */
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::sensors {

const record::RecordSpec<ObjectiveScore>& ObjectiveScore::spec() {
  // Unknown keys are ignored and a missing metadata reads as an empty object, while the other four
  // fields are given no default here.
  static const record::RecordSpec<ObjectiveScore> spec{
      "ObjectiveScore",
      record::UnknownFields::Ignore,
      {
          record::field("objective", &ObjectiveScore::objective),
          record::field("value", &ObjectiveScore::value),
          record::field("source", &ObjectiveScore::source),
          record::field("rationale", &ObjectiveScore::rationale),
          record::defaulted("metadata", &ObjectiveScore::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<ObjectiveScore> ObjectiveScore::from_value(const Json& value) {
  return record::read_json_value<ObjectiveScore>(value);
}

Result<std::vector<ObjectiveScore>> ObjectiveScore::list_from_value(const Json& value) {
  // Kept in a local because the codec reads through a reference to it.
  auto source = record::json_value_source(value);
  return record::Codec<std::vector<ObjectiveScore>>{}.read(*source);
}

Json ObjectiveScore::to_json() const { return record::write_record(*this); }

Json ObjectiveScore::list_to_json(const std::vector<ObjectiveScore>& scores) {
  return record::Codec<std::vector<ObjectiveScore>>{}.write(scores);
}

}  // namespace quarn_optimizer_platform::sensors
