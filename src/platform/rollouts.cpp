/*
 * Turns one sensor frame into a flat rollout record and a numbered list of events, and reads and
 * writes the records through field tables. The rollout record comes first, because its id goes
 * into the id of each event. A single templated walk emits the events in a fixed order: the
 * observation, the trace with its history, tool calls and substitution stats, then the digest. A
 * policy type decides whether the bodies are Json values or compact text, while ids, numbers and
 * summaries come from the shared walk. The two policies must therefore be changed together to keep
 * their bodies alike.
 */
#include "platform/rollouts.hpp"

#include <cmath>
#include <initializer_list>

#include <fmt/format.h>

#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::rollouts {

std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts) {
  return cache::stable_id(prefix, parts);
}

// ---- RolloutRecord ----

RolloutRecord RolloutRecord::from_sensor_frame(const sensors::SensorFrame& frame) {
  RolloutRecord record = from_sensor_frame_but_metadata(frame);
  // Metadata that is null, an array or a plain value is not copied, and the record keeps its
  // default. The field table reads this member through an object codec, so another kind of value
  // should not get in here.
  if (frame.metadata.is_object()) record.metadata = frame.metadata;
  return record;
}

// Fills in everything except metadata, which stays at its default and is not copied from the
// frame.
RolloutRecord RolloutRecord::from_sensor_frame_but_metadata(const sensors::SensorFrame& frame) {
  RolloutRecord record;
  record.schema_version = "rollout_record.v1";
  // Only the candidate, the frame and the stage enter the id. The same frame seen again with
  // another status or reward gets the same record id.
  record.rollout_record_id = stable_id(
      "rolloutrec", {frame.candidate_id, frame.sensor_frame_id, frame.evaluation_stage});
  record.rollout_id = frame.rollout_id;
  record.candidate_id = frame.candidate_id;
  record.sensor_frame_id = frame.sensor_frame_id;
  record.example_id = frame.example_id;
  record.task_id = frame.task_id;
  record.split = frame.split;
  record.evaluation_stage = frame.evaluation_stage;
  record.status = frame.status;
  record.reward = frame.reward;
  // Without a digest the hash and the event count keep their defaults; the count is not worked out
  // from the trace in the metadata.
  if (frame.trace_digest) {
    record.trace_sha256 = frame.trace_digest->sha256;
    record.event_count = frame.trace_digest->event_count;
  }
  record.usage = frame.usage;
  record.failure = frame.failure;
  return record;
}

// When read back, a missing usage becomes null and missing metadata an empty object, while unknown
// keys are ignored. A new member must be listed here, or it is neither written nor read.
const record::RecordSpec<RolloutRecord>& RolloutRecord::spec() {
  static const record::RecordSpec<RolloutRecord> spec{
      "RolloutRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &RolloutRecord::schema_version),
          record::field("rollout_record_id", &RolloutRecord::rollout_record_id),
          record::field("rollout_id", &RolloutRecord::rollout_id),
          record::field("candidate_id", &RolloutRecord::candidate_id),
          record::field("sensor_frame_id", &RolloutRecord::sensor_frame_id),
          record::field("example_id", &RolloutRecord::example_id),
          record::field("task_id", &RolloutRecord::task_id),
          record::field("split", &RolloutRecord::split),
          record::field("evaluation_stage", &RolloutRecord::evaluation_stage),
          record::field("status", &RolloutRecord::status),
          record::field("reward", &RolloutRecord::reward),
          record::field("trace_sha256", &RolloutRecord::trace_sha256),
          record::field("event_count", &RolloutRecord::event_count),
          record::defaulted("usage", &RolloutRecord::usage, Json(nullptr)),
          record::field("failure", &RolloutRecord::failure),
          record::defaulted("metadata", &RolloutRecord::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<RolloutRecord> RolloutRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RolloutRecord>(text);
}

Result<RolloutRecord> RolloutRecord::from_value(const Json& value) {
  return record::read_json_value<RolloutRecord>(value);
}

Json RolloutRecord::to_json() const { return record::write_record(*this); }

// ---- RolloutEventRecord ----

namespace {

using json::optional_text;

using json::finite_or_null;

// The first candidate key present decides, whatever it holds: its value
// counts only as a string that is not blank, and is then taken trimmed.
std::optional<std::string> text_under(const Json& element,
                                      std::initializer_list<const char*> keys) {
  if (!element.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto found = element.find(key);
    if (found == element.end()) continue;
    // With the keys "kind" and "type", {"kind": 7, "type": "x"} gives nothing: "kind" is present,
    // so "type" is not tried. Only an absent key passes the search on.
    if (!found->is_string()) return std::nullopt;
    const auto trimmed = text::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// The tool name under "name", "tool_name" or "/function/name".
std::optional<std::string> tool_name_of(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  // A top-level key blocks the nested one even when its value is unusable: {"name": "",
  // "function": {"name": "search"}} gives nothing, and the caller falls back to "tool".
  if (element.contains("name") || element.contains("tool_name")) {
    return text_under(element, {"name", "tool_name"});
  }
  const auto function = element.find("function");
  if (function == element.end()) return std::nullopt;
  // A "function" that is not an object needs no test here, since text_under gives nothing for it.
  return text_under(*function, {"name"});
}

// Gives null for a value that is not an object, a missing key and a member that is not an array,
// so callers skip all three with one test. The pointer leads into `value` and is good only while
// that stays alive and unchanged.
const Json* array_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  if (found == value.end() || !found->is_array()) return nullptr;
  return &*found;
}

// Applied only to the summaries of history events, whose text comes from the trace; tool call
// summaries are not cut.
constexpr std::size_t kMaxEventSummaryChars = 240;

// The events of a frame hold their payloads and events as values
// (`ValueBodies`) or as the compact texts of those values (`TextBodies`);
// one walk over the frame builds either.
struct ValueBodies {
  using Body = Json;
  using Element = RolloutEventRecord;

  // Here the bodies go into the record itself, which already has its id and number.
  static Element make(RolloutEventRecord record, Body payload, Body event) {
    record.payload = std::move(payload);
    record.event = std::move(event);
    return record;
  }
  static Body observed(const sensors::SensorFrame& frame) {
    Json event = Json::object();
    event["candidate_id"] = frame.candidate_id;
    event["sensor_frame_id"] = frame.sensor_frame_id;
    event["rollout_id"] = optional_text(frame.rollout_id);
    event["example_id"] = frame.example_id;
    event["task_id"] = frame.task_id;
    event["split"] = frame.split;
    event["evaluation_stage"] = frame.evaluation_stage;
    event["status"] = frame.status;
    event["success_status"] = optional_text(frame.success_status);
    // JSON has no number for NaN or infinity, so the reward cannot be stored unchecked.
    event["reward"] = finite_or_null(frame.reward);
    event["failure"] = frame.failure ? frame.failure->serialize() : Json(nullptr);
    return event;
  }
  static Body value(const Json& value) { return value; }
  // {"kind": kind, "payload": payload} with "trace_ref" when given.
  static Body wrapped(std::string_view kind, const Body& payload,
                      const std::optional<std::string>* trace_ref) {
    Json event = Json::object();
    event["kind"] = std::string(kind);
    event["payload"] = payload;
    // The pointer to an optional tells three cases apart: a null pointer leaves the key out, an
    // empty optional writes the key with null, and a filled one writes its text.
    if (trace_ref != nullptr) event["trace_ref"] = optional_text(*trace_ref);
    return event;
  }
  // {"index": index, key: element}.
  static Body indexed(std::size_t index, const char* key, const Body& element) {
    // Each inner pair starts with a string, which makes the list an object and not an array of
    // arrays.
    return Json{{"index", index}, {key, element}};
  }
  static Body digest(const sensors::TraceDigest& digest) {
    // Starting from an array makes a digest without call sites give [] and not null.
    Json call_sites = Json::array();
    for (const auto& id : digest.call_site_ids) call_sites.push_back(id);
    Json event = Json::object();
    event["trace_sha256"] = digest.sha256;
    event["event_count"] = digest.event_count;
    event["llm_request_count"] = digest.llm_request_count;
    event["tool_call_count"] = digest.tool_call_count;
    event["call_site_ids"] = std::move(call_sites);
    return event;
  }
};

// Writes the JSON by hand and builds no Json object for its own members. Nothing sorts the keys
// here, so each method must append them in sorted order itself; a member added to ValueBodies
// needs its counterpart at the right place here.
struct TextBodies {
  using Body = std::string;
  using Element = RolloutEventText;

  // The texts are kept beside the record, whose own payload and event stay at their defaults.
  static Element make(RolloutEventRecord record, Body payload, Body event) {
    return RolloutEventText{std::move(record), std::move(payload), std::move(event)};
  }
  // Expects `out` to begin with the opening brace. After "{" alone the size is 1 and no comma is
  // written; after {"kind":"trace" one is put before the next key.
  static void member(std::string& out, std::string_view key) {
    if (out.size() > 1) out.push_back(',');
    json::append_quoted(out, key);
    out.push_back(':');
  }
  // An empty string that is present is written as "", so it stays distinct from an absent one.
  static void text_or_null(std::string& out, const std::optional<std::string>& value) {
    if (value) {
      json::append_quoted(out, *value);
    } else {
      out.append("null");
    }
  }
  // The members in key order, as ValueBodies::observed's object holds them.
  static Body observed(const sensors::SensorFrame& frame) {
    std::string out = "{";
    member(out, "candidate_id");
    json::append_quoted(out, frame.candidate_id);
    member(out, "evaluation_stage");
    json::append_quoted(out, frame.evaluation_stage);
    member(out, "example_id");
    json::append_quoted(out, frame.example_id);
    member(out, "failure");
    if (frame.failure) {
      json::append_compact(out, frame.failure->serialize());
    } else {
      out.append("null");
    }
    member(out, "reward");
    out.append(json::format_float(frame.reward));
    member(out, "rollout_id");
    text_or_null(out, frame.rollout_id);
    member(out, "sensor_frame_id");
    json::append_quoted(out, frame.sensor_frame_id);
    member(out, "split");
    json::append_quoted(out, frame.split);
    member(out, "status");
    json::append_quoted(out, frame.status);
    member(out, "success_status");
    text_or_null(out, frame.success_status);
    member(out, "task_id");
    json::append_quoted(out, frame.task_id);
    out.push_back('}');
    return out;
  }
  // The text made here is used as the event and is also pasted into the payload by indexed, so an
  // element is serialised only once.
  static Body value(const Json& value) { return json::write_compact(value); }
  static Body wrapped(std::string_view kind, const Body& payload,
                      const std::optional<std::string>* trace_ref) {
    std::string out = "{";
    member(out, "kind");
    json::append_quoted(out, kind);
    member(out, "payload");
    // The payload is JSON text already; quoting it would turn the value into a string.
    out.append(payload);
    if (trace_ref != nullptr) {
      member(out, "trace_ref");
      text_or_null(out, *trace_ref);
    }
    out.push_back('}');
    return out;
  }
  static Body indexed(std::size_t index, const char* key, const Body& element) {
    const std::string index_text = std::to_string(index);
    std::string out = "{";
    // "event" comes before "index", "tool_call" after it.
    const bool key_first = std::string_view(key) < std::string_view("index");
    // For index 2 and element E, "event" gives {"event":E,"index":2} and "tool_call" gives
    // {"index":2,"tool_call":E}, the order in which a sorted object holds them.
    if (key_first) {
      member(out, key);
      out.append(element);
    }
    member(out, "index");
    out.append(index_text);
    if (!key_first) {
      member(out, key);
      out.append(element);
    }
    out.push_back('}');
    return out;
  }
  // ValueBodies::digest assigns its members in another order and leaves the sorting to the object;
  // here the hash has to come last by hand.
  static Body digest(const sensors::TraceDigest& digest) {
    std::string out = "{";
    member(out, "call_site_ids");
    out.push_back('[');
    for (std::size_t i = 0; i < digest.call_site_ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::append_quoted(out, digest.call_site_ids[i]);
    }
    out.push_back(']');
    member(out, "event_count");
    out.append(std::to_string(digest.event_count));
    member(out, "llm_request_count");
    out.append(std::to_string(digest.llm_request_count));
    member(out, "tool_call_count");
    out.append(std::to_string(digest.tool_call_count));
    member(out, "trace_sha256");
    json::append_quoted(out, digest.sha256);
    out.push_back('}');
    return out;
  }
};

// Collects the events of one frame and holds what they share: the rollout record's id, the trace
// reference and the running number. It refers to the frame without copying it, so the frame must
// outlive the builder.
template <class Bodies>
class EventListBuilder {
 public:
  using Body = typename Bodies::Body;

  EventListBuilder(const sensors::SensorFrame& frame, const RolloutRecord& rollout_record)
      : frame_(frame), rollout_record_id_(rollout_record.rollout_record_id) {
    // A digest with the hash "ab12" gives "trace_sha256:ab12". Without a digest the reference
    // stays empty, and so it does in each event added.
    if (frame.trace_digest) trace_ref_ = "trace_sha256:" + frame.trace_digest->sha256;
  }

  void add(std::string event_type, std::string kind, std::string id_tag,
           std::optional<std::size_t> index, std::string summary, Body payload, Body event) {
    RolloutEventRecord record;
    record.schema_version = "rollout_event_record.v1";
    record.rollout_record_id = rollout_record_id_;
    record.candidate_id = frame_.candidate_id;
    record.sensor_frame_id = frame_.sensor_frame_id;
    // Numbers start at 1 and run on through all kinds of events, so the order of the add calls is
    // the order of the sequence.
    record.sequence_number = next_sequence_++;
    // The id hashes the position as well as the tag. The first history event after the observation
    // and the trace has the parts record id, "3", "trace_event" and "0". Adding or moving an
    // earlier event therefore changes the ids of those that follow.
    std::vector<std::string> parts{rollout_record_id_, std::to_string(record.sequence_number),
                                   std::move(id_tag)};
    if (index) parts.push_back(std::to_string(*index));
    record.rollout_event_id = stable_id("rolloutev", parts);
    record.event_type = std::move(event_type);
    record.kind = std::move(kind);
    record.summary = std::move(summary);
    record.trace_ref = trace_ref_;
    records_.push_back(Bodies::make(std::move(record), std::move(payload), std::move(event)));
  }

  const std::optional<std::string>& trace_ref() const { return trace_ref_; }
  // Callable only on an rvalue, because it empties the builder's list.
  std::vector<typename Bodies::Element> take() && { return std::move(records_); }

 private:
  const sensors::SensorFrame& frame_;
  std::string rollout_record_id_;
  std::optional<std::string> trace_ref_;
  std::uint64_t next_sequence_ = 1;
  std::vector<typename Bodies::Element> records_;
};

// The metadata is a parameter of its own, and only the trace is looked up in it; the observation
// and the digest come from the frame. Without a trace the list holds the observation and, if there
// is one, the digest.
template <class Bodies>
std::vector<typename Bodies::Element> frame_events(const sensors::SensorFrame& frame,
                                                   const RolloutRecord& rollout_record,
                                                   const Json& metadata) {
  EventListBuilder<Bodies> list(frame, rollout_record);

  auto observed = Bodies::observed(frame);
  // Payload and event are equal for the observation, and both are moved into the list, so a copy
  // is needed first.
  auto observed_payload = observed;
  list.add("rollout_observed", "rollout_observed", "rollout_observed", std::nullopt,
           fmt::format("rollout {} for {} completed with status {} and reward {:.6f}",
                       frame.evaluation_stage, frame.example_id, frame.status, frame.reward),
           std::move(observed_payload), std::move(observed));

  const auto trace_entry =
      metadata.is_object() ? metadata.find("rollout_trace") : metadata.end();
  // The presence of the key decides, not its value: a "rollout_trace" of null still gives a trace
  // event, and only the parts looked up inside it are skipped.
  if (metadata.is_object() && trace_entry != metadata.end()) {
    const Json& trace = *trace_entry;
    auto trace_body = Bodies::value(trace);
    // Built as a named value before the call, since the body it wraps is moved in the same call
    // and the order in which arguments are evaluated is not fixed.
    auto trace_event = Bodies::wrapped("trace", trace_body, &list.trace_ref());
    list.add("trace", "trace", "trace", std::nullopt,
             fmt::format("rollout trace payload captured for {} on {}", frame.candidate_id,
                         frame.example_id),
             std::move(trace_body), std::move(trace_event));

    if (const Json* history = array_member(trace, "event_history")) {
      for (std::size_t index = 0; index < history->size(); ++index) {
        const Json& element = (*history)[index];
        // A history element that is not an object, such as a bare string, also ends up with the
        // fixed summary; its content is still kept in the event.
        std::string summary = text_under(element, {"summary", "message", "name"})
                                  .value_or("rollout trace event captured");
        auto event = Bodies::value(element);
        auto payload = Bodies::indexed(index, "event", event);
        // The event type is taken from the element, so {"type": "llm_request"} gives the type
        // "llm_request". The kind and the id tag stay "trace_event", which lets readers select
        // history events whatever type the trace names.
        list.add(text_under(element, {"kind", "type"}).value_or("trace_event"), "trace_event",
                 "trace_event", index,
                 std::string(text::take_chars(summary, kMaxEventSummaryChars)),
                 std::move(payload), std::move(event));
      }
    }

    if (const Json* tool_calls = array_member(trace, "tool_calls")) {
      // The index starts again at 0 for tool calls; the tag and the sequence number keep their ids
      // apart from those of history events.
      for (std::size_t index = 0; index < tool_calls->size(); ++index) {
        const Json& element = (*tool_calls)[index];
        const std::string name = tool_name_of(element).value_or("tool");
        const auto call_id = text_under(element, {"id", "tool_call_id"});
        auto event = Bodies::value(element);
        auto payload = Bodies::indexed(index, "tool_call", event);
        list.add("tool_call", "tool_call", "tool_call", index,
                 call_id ? fmt::format("tool call {} ({}) captured", name, *call_id)
                         : fmt::format("tool call {} captured", name),
                 std::move(payload), std::move(event));
      }
    }

    if (trace.is_object()) {
      const auto stats = trace.find("substitution_stats");
      if (stats != trace.end()) {
        auto payload = Bodies::value(*stats);
        // The null pointer keeps "trace_ref" out of this body, though add still sets the record's
        // own trace_ref.
        auto event = Bodies::wrapped("substitution_stats", payload, nullptr);
        list.add("substitution_stats", "substitution_stats", "substitution_stats", std::nullopt,
                 "rollout substitution stats captured", std::move(payload), std::move(event));
      }
    }
  }

  // Stands outside the trace branch, so a frame with a digest but no trace still gets this event.
  // The counts are those the digest states and are not compared with the lists walked above.
  if (frame.trace_digest) {
    const auto& digest = *frame.trace_digest;
    auto event = Bodies::digest(digest);
    auto payload = event;
    list.add("trace_digest_observed", "trace_digest", "trace_digest_observed", std::nullopt,
             fmt::format("trace digest has {} events, {} llm requests, and {} tool calls",
                         digest.event_count, digest.llm_request_count, digest.tool_call_count),
             std::move(payload), std::move(event));
  }
  return std::move(list).take();
}

}  // namespace

std::vector<RolloutEventRecord> RolloutEventRecord::from_sensor_frame(
    const sensors::SensorFrame& frame, const RolloutRecord& rollout_record) {
  return frame_events<ValueBodies>(frame, rollout_record, frame.metadata);
}

std::vector<RolloutEventText> RolloutEventText::from_sensor_frame(
    const sensors::SensorFrame& frame, const RolloutRecord& rollout_record) {
  return frame_events<TextBodies>(frame, rollout_record, frame.metadata);
}

// Takes the trace from `metadata` and ignores the frame's own, for callers that hold the metadata
// apart from the frame.
std::vector<RolloutEventText> RolloutEventText::from_sensor_frame(
    const sensors::SensorFrame& frame, const RolloutRecord& rollout_record, const Json& metadata) {
  return frame_events<TextBodies>(frame, rollout_record, metadata);
}

// A missing kind is read as empty text and a missing payload as null; the event itself has no
// default.
const record::RecordSpec<RolloutEventRecord>& RolloutEventRecord::spec() {
  static const record::RecordSpec<RolloutEventRecord> spec{
      "RolloutEventRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &RolloutEventRecord::schema_version),
          record::field("rollout_event_id", &RolloutEventRecord::rollout_event_id),
          record::field("rollout_record_id", &RolloutEventRecord::rollout_record_id),
          record::field("candidate_id", &RolloutEventRecord::candidate_id),
          record::field("sensor_frame_id", &RolloutEventRecord::sensor_frame_id),
          record::field("sequence_number", &RolloutEventRecord::sequence_number),
          record::field("event_type", &RolloutEventRecord::event_type),
          record::defaulted("kind", &RolloutEventRecord::kind, std::string()),
          record::field("summary", &RolloutEventRecord::summary),
          record::defaulted("payload", &RolloutEventRecord::payload, Json(nullptr)),
          record::field("trace_ref", &RolloutEventRecord::trace_ref),
          record::field("event", &RolloutEventRecord::event),
      }};
  return spec;
}

Result<RolloutEventRecord> RolloutEventRecord::from_json_text(std::string_view text) {
  return record::read_json_text<RolloutEventRecord>(text);
}

Result<RolloutEventRecord> RolloutEventRecord::from_value(const Json& value) {
  return record::read_json_value<RolloutEventRecord>(value);
}

Json RolloutEventRecord::to_json() const { return record::write_record(*this); }

SensorRolloutRecords SensorRolloutRecords::from_sensor_frame(const sensors::SensorFrame& frame) {
  SensorRolloutRecords out;
  out.rollout_record = RolloutRecord::from_sensor_frame(frame);
  // Needs the record finished above: its id is copied into the events and hashed into theirs.
  out.event_records = RolloutEventRecord::from_sensor_frame(frame, out.rollout_record);
  return out;
}

}  // namespace quarn_optimizer_platform::rollouts
