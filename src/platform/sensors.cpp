#include "platform/sensors.hpp"

#include <algorithm>

#include "platform/cache.hpp"
#include "platform/text.hpp"

namespace quarn_optimizer_platform::sensors {

const record::RecordSpec<ObjectiveScore>& ObjectiveScore::spec() {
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
  auto source = record::json_value_source(value);
  return record::Codec<std::vector<ObjectiveScore>>{}.read(*source);
}

Json ObjectiveScore::to_json() const { return record::write_record(*this); }

Json ObjectiveScore::list_to_json(const std::vector<ObjectiveScore>& scores) {
  return record::Codec<std::vector<ObjectiveScore>>{}.write(scores);
}

const record::RecordSpec<TraceDigest>& TraceDigest::spec() {
  static const record::RecordSpec<TraceDigest> spec{
      "TraceDigest",
      record::UnknownFields::Ignore,
      {
          record::field("sha256", &TraceDigest::sha256),
          record::field("event_count", &TraceDigest::event_count),
          record::field("llm_request_count", &TraceDigest::llm_request_count),
          record::field("tool_call_count", &TraceDigest::tool_call_count),
          record::defaulted("call_site_ids", &TraceDigest::call_site_ids,
                            std::vector<std::string>{}),
      }};
  return spec;
}

Result<TraceDigest> TraceDigest::from_value(const Json& value) {
  return record::read_json_value<TraceDigest>(value);
}

Result<TraceDigest> TraceDigest::from_json_text(std::string_view text) {
  return record::read_json_text<TraceDigest>(text);
}

Json TraceDigest::to_json() const { return record::write_record(*this); }

namespace {

bool has_member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key);
}

bool type_is(const Json& object, const char* type) {
  if (!object.is_object()) return false;
  const auto found = object.find("type");
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// Integers that fit a signed 64-bit value count as themselves; anything else as 0.
std::int64_t signed_count(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(number) : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// Sums wrap instead of overflowing: the counters are diagnostics, not budgets.
void add_wrapping(std::int64_t& total, std::int64_t amount) {
  total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                    static_cast<std::uint64_t>(amount));
}

}  // namespace

TraceDigest trace_digest(const Json& trace) {
  TraceDigest digest;
  digest.sha256 = cache::sha256_text(cache::stable_json(trace));
  if (!trace.is_object()) return digest;
  const auto history = trace.find("event_history");
  if (history == trace.end() || !history->is_array()) return digest;
  digest.event_count = history->size();
  for (const auto& event : *history) {
    if (!event.is_object()) continue;
    if (event.contains("llm_request") || type_is(event, "llm_request")) ++digest.llm_request_count;
    if (event.contains("tool_call") || type_is(event, "tool_call")) ++digest.tool_call_count;
    const auto call_site = event.find("call_site_id");
    if (call_site != event.end() && call_site->is_string()) {
      digest.call_site_ids.push_back(call_site->get<std::string>());
    }
  }
  std::stable_sort(digest.call_site_ids.begin(), digest.call_site_ids.end());
  digest.call_site_ids.erase(std::unique(digest.call_site_ids.begin(), digest.call_site_ids.end()),
                             digest.call_site_ids.end());
  return digest;
}

void collect_tool_calls(const Json& value, std::vector<Json>& out) {
  if (value.is_array()) {
    for (const auto& element : value) collect_tool_calls(element, out);
    return;
  }
  if (!value.is_object()) return;
  for (const char* list : {"tool_calls", "tools"}) {
    const auto found = value.find(list);
    if (found != value.end() && found->is_array()) {
      for (const auto& element : *found) {
        if (element.is_object()) out.push_back(element);
      }
    }
  }
  if (value.contains("tool_call") || type_is(value, "tool_call")) out.push_back(value);
  for (const auto& member : value) collect_tool_calls(member, out);
}

void collect_substitution_stats(const Json& value, std::int64_t& attempted,
                                std::int64_t& applied, std::vector<std::string>& warnings) {
  if (value.is_array()) {
    for (const auto& element : value) collect_substitution_stats(element, attempted, applied, warnings);
    return;
  }
  if (!value.is_object()) return;
  const auto kind = value.contains("kind") ? value.find("kind") : value.find("type");
  bool is_record = kind != value.end() && kind->is_string() &&
                   text::ascii_lowercase(kind->get_ref<const std::string&>()).find("substitution") !=
                       std::string::npos;
  if (!is_record) is_record = has_member(value, "substitution") || has_member(value, "substitutions");
  if (is_record) {
    const auto attempts = value.contains("attempted") ? value.find("attempted") : value.find("attempts");
    if (attempts != value.end()) add_wrapping(attempted, signed_count(*attempts));
    const auto applied_member = value.find("applied");
    if (applied_member != value.end()) add_wrapping(applied, signed_count(*applied_member));
    const auto list = value.find("warnings");
    if (list != value.end() && list->is_array()) {
      for (const auto& warning : *list) {
        if (warning.is_string() &&
            !text::trim_whitespace(warning.get_ref<const std::string&>()).empty()) {
          warnings.push_back(warning.get<std::string>());
        }
      }
    }
  }
  for (const auto& member : value) collect_substitution_stats(member, attempted, applied, warnings);
}

}  // namespace quarn_optimizer_platform::sensors
