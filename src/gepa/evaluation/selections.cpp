/*
 * Extracts small pieces of runtime, sensor and artifact records in a form that is easy to report:
 * the message of the newest failed effect, the objective names of a frame, and artifact references
 * as JSON objects. Text that is absent, blank or not a string gives an empty optional instead of
 * an error.
 */
#include "gepa/evaluation.hpp"

#include <string>
#include <vector>

#include "platform/base/text.hpp"

namespace quarn_gepa {

namespace {

namespace text = quarn_optimizer_platform::text;

// Trimming only decides whether the text is blank; what is returned keeps its surrounding spaces.
std::optional<std::string> non_blank_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& stored = value->get_ref<const std::string&>();
  if (text::trim_whitespace(stored).empty()) return std::nullopt;
  return stored;
}

// Null covers both a value that is not an object and an absent key, and non_blank_text accepts
// null, so the two can be chained unchecked. The pointer refers into `object` and lives no longer
// than it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> latest_failed_runtime_effect_message(
    const std::vector<quarn_optimizer_platform::runtime_records::RuntimeEffectRecord>& effects) {
  const quarn_optimizer_platform::runtime_records::RuntimeEffectRecord* latest = nullptr;
  for (const auto& effect : effects) {
    if (effect.status != "failed") continue;
    // `>=` lets the later of two equal times win.
    if (latest == nullptr || effect.updated_at >= latest->updated_at) latest = &effect;
  }
  if (latest == nullptr) return std::nullopt;
  // The message nested under "failure" is preferred; if it is missing or blank, the effect's own
  // "message" is tried.
  const auto failure = latest->metadata.find("failure");
  if (failure != latest->metadata.end()) {
    if (auto message = non_blank_text(member(failure->second, "message"))) return message;
  }
  const auto message = latest->metadata.find("message");
  if (message != latest->metadata.end()) return non_blank_text(&message->second);
  // Older failures are not searched, so a newest failure without text hides their messages.
  return std::nullopt;
}

// Names keep the order of the scores, and an objective scored twice is listed twice.
std::vector<std::string> sensor_frame_objective_names(
    const quarn_optimizer_platform::sensors::SensorFrame& frame) {
  std::vector<std::string> names;
  names.reserve(frame.objective_scores.size());
  for (const auto& score : frame.objective_scores) names.push_back(score.objective);
  return names;
}

std::vector<Json> artifact_ref_objects(
    const std::vector<quarn_optimizer_platform::artifacts::ArtifactRef>& refs) {
  std::vector<Json> objects;
  objects.reserve(refs.size());
  for (const auto& ref : refs) {
    objects.push_back(Json{{"path", ref.path},
                           {"kind", ref.kind},
                           {"sha256", ref.sha256},
                           {"bytes", ref.bytes},
                           {"retention", ref.retention}});
  }
  return objects;
}

}  // namespace quarn_gepa
