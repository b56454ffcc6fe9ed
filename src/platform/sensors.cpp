/*
 * Turns the JSON answer of one rollout into a SensorFrame, and reads and writes the frame and its
 * parts as JSON. SensorFrame::from_rollout_response drives the work: it checks the rollout id,
 * reward and task identity, then adds the trace payload, failure, objective scores and trace
 * digest. The payload comes from rollout_trace_payload, which relies on two recursive walks, one
 * gathering pointers to tool calls and one summing substitution counts. No mutable state is shared
 * between calls; the static objects are constants built on first use.
 */
#include "platform/sensors.hpp"

#include <algorithm>
#include <cmath>

#include "platform/base/digest.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::sensors {

// Binds JSON keys to members. The table is built on the first call, where initialisation of a
// local static is thread safe, and the returned reference stays valid for the rest of the program.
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
  // Kept in a named local because the codec reads through a reference to it, so it must live until
  // the read has finished.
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
  // The string check has to come first, since get_ref throws when the stored type differs.
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

// Integers that fit a signed 64-bit value count as themselves; anything else as 0.
std::int64_t signed_count(const Json& value) {
  // Tested before the signed case because is_number_integer is also true for unsigned values.
  // Without this branch 9223372036854775808 (2^63) would turn negative; here it counts as 0. A
  // float such as 3.0 or a text such as "3" also counts as 0.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(number) : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// Sums wrap instead of overflowing: the counters are diagnostics, not budgets.
void add_wrapping(std::int64_t& total, std::int64_t amount) {
  // The addition is done on unsigned values because signed overflow is undefined behaviour.
  // INT64_MAX plus 1 becomes INT64_MIN.
  total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) +
                                    static_cast<std::uint64_t>(amount));
}

}  // namespace

// The hash is taken first and covers the whole trace, while the counters look only at the
// "event_history" array. A trace that is not an object, or that has no such array, therefore still
// gets its hash, with zero counts and no call sites. The hash depends on the exact text from
// stable_json, so a change to that text changes stored digests.
TraceDigest trace_digest(const Json& trace) {
  TraceDigest digest;
  digest.sha256 = cache::sha256_text(cache::stable_json(trace));
  if (!trace.is_object()) return digest;
  const auto history = trace.find("event_history");
  if (history == trace.end() || !history->is_array()) return digest;
  // Counts each element, even those the loop skips for not being objects: [{"type": "tool_call"},
  // "x"] gives event_count 2 and tool_call_count 1.
  digest.event_count = history->size();
  for (const auto& event : *history) {
    if (!event.is_object()) continue;
    // The presence of the key is enough, whatever its value. An event adds at most one to each
    // counter but may add to both. Lists under "tool_calls" are not opened here, so
    // tool_call_count can differ from what collect_tool_calls finds.
    if (event.contains("llm_request") || type_is(event, "llm_request")) ++digest.llm_request_count;
    if (event.contains("tool_call") || type_is(event, "tool_call")) ++digest.tool_call_count;
    const auto call_site = event.find("call_site_id");
    if (call_site != event.end() && call_site->is_string()) {
      digest.call_site_ids.push_back(call_site->get<std::string>());
    }
  }
  // unique only drops neighbouring duplicates, so the sort has to come first: b, a, b becomes a,
  // b, b and then a, b. The sorted result no longer shows the order of the calls.
  std::stable_sort(digest.call_site_ids.begin(), digest.call_site_ids.end());
  digest.call_site_ids.erase(std::unique(digest.call_site_ids.begin(), digest.call_site_ids.end()),
                             digest.call_site_ids.end());
  return digest;
}

// Walks depth first and appends to whatever `out` already holds. The limit applies to the total
// size of `out`, not to what one call adds, so successive calls can share one cap. An object can
// be appended twice: in {"tool_calls": [{"type": "tool_call"}]} the element is taken once from the
// list and again when the walk reaches it. The pointers hold only while `value` is alive and
// unchanged.
void collect_tool_calls(const Json& value, std::vector<const Json*>& out, std::size_t limit) {
  if (out.size() >= limit) return;
  if (value.is_array()) {
    for (const auto& element : value) {
      collect_tool_calls(element, out, limit);
      if (out.size() >= limit) return;
    }
    return;
  }
  if (!value.is_object()) return;
  // Entries of these lists are taken before the object itself and before anything nested deeper,
  // which decides what survives when the limit cuts the walk short. Any object in them counts,
  // whatever its keys.
  for (const char* list : {"tool_calls", "tools"}) {
    const auto found = value.find(list);
    if (found != value.end() && found->is_array()) {
      for (const auto& element : *found) {
        if (!element.is_object()) continue;
        out.push_back(&element);
        if (out.size() >= limit) return;
      }
    }
  }
  // Appends the object that holds the "tool_call" key, not the value under that key, so its
  // sibling fields are kept too.
  if (value.contains("tool_call") || type_is(value, "tool_call")) {
    out.push_back(&value);
    if (out.size() >= limit) return;
  }
  // Iterating a Json object yields its values without the keys. The lists handled above are
  // visited again here, which is how calls nested inside their entries are found.
  for (const auto& member : value) {
    collect_tool_calls(member, out, limit);
    if (out.size() >= limit) return;
  }
}

// Adds to the caller's totals without resetting them, so several sources can be summed by calling
// it in turn. The walk goes on below a record, and a nested record counts as well: an outer one
// with "attempted" 2 that contains one with "attempted" 3 adds 5.
void collect_substitution_stats(const Json& value, std::int64_t& attempted,
                                std::int64_t& applied, std::vector<std::string>& warnings) {
  if (value.is_array()) {
    for (const auto& element : value) collect_substitution_stats(element, attempted, applied, warnings);
    return;
  }
  if (!value.is_object()) return;
  // When "kind" exists it decides alone, even if it is not text; "type" is looked at only in its
  // absence. {"kind": "event", "type": "substitution"} is thus not a record by this test.
  const auto kind = value.contains("kind") ? value.find("kind") : value.find("type");
  // A substring match that ignores ASCII case, so "PromptSubstitutionResult" qualifies too.
  bool is_record = kind != value.end() && kind->is_string() &&
                   text::ascii_lowercase(kind->get_ref<const std::string&>()).find("substitution") !=
                       std::string::npos;
  // An object holding one of these keys is a record in its own right: its own counts and warnings
  // are read here, and those of the nested value when the walk reaches it.
  if (!is_record) is_record = has_member(value, "substitution") || has_member(value, "substitutions");
  if (is_record) {
    // "attempts" is a fallback for a missing "attempted" only. An "attempted" that is present but
    // not an integer adds 0 and does not fall through.
    const auto attempts = value.contains("attempted") ? value.find("attempted") : value.find("attempts");
    if (attempts != value.end()) add_wrapping(attempted, signed_count(*attempts));
    const auto applied_member = value.find("applied");
    if (applied_member != value.end()) add_wrapping(applied, signed_count(*applied_member));
    const auto list = value.find("warnings");
    if (list != value.end() && list->is_array()) {
      for (const auto& warning : *list) {
        // Trimming serves only the blank test; the warning is stored with its original spacing.
        if (warning.is_string() &&
            !text::trim_whitespace(warning.get_ref<const std::string&>()).empty()) {
          warnings.push_back(warning.get<std::string>());
        }
      }
    }
  }
  for (const auto& member : value) collect_substitution_stats(member, attempted, applied, warnings);
}

// ---- Rollout trace payload ----

namespace {

using json::optional_text;

using json::finite_or_null;

constexpr std::size_t kMaxToolCalls = 100;
constexpr std::size_t kMaxWarnings = 20;

// Returns a copy, and an empty array for anything unusable, so "event_history" in the payload is
// an array in either case.
Json event_history_of(const Json& trace) {
  if (trace.is_object()) {
    const auto found = trace.find("event_history");
    if (found != trace.end() && found->is_array()) return *found;
  }
  return Json::array();
}


}  // namespace

// Builds the payload from both forms of the answer: the parsed response supplies the named parts,
// and the raw JSON is searched and also stored as a whole. Keys are written even when their source
// is absent, for example a null "reward_info" or an empty "tool_calls" list, so the set of
// top-level keys does not vary.
Json rollout_trace_payload(const Json& request, const Json& raw_response,
                           const container_contract::RolloutResponse& response, double reward) {
  // Static so that the reference below can bind to it when there is no trace. Both arms of the
  // conditional are const lvalues, so a large trace is not copied at this point, and a missing one
  // is written as {}.
  static const Json kNoTrace = Json::object();
  const Json& trace = response.trace ? *response.trace : kNoTrace;
  Json payload = Json::object();
  payload["schema_version"] = "rollout_trace_payload.v1";
  payload["rollout_id"] = optional_text(response.rollout_id);
  payload["trace_correlation_id"] = optional_text(response.trace_correlation_id);
  payload["task_id"] = optional_text(response.task_id);
  payload["summary"] = response.summary;
  Json outcome = Json::object();
  outcome["status"] = response.status;
  outcome["success_status"] = optional_text(response.success_status);
  outcome["status_detail"] = optional_text(response.status_detail);
  // JSON has no number for NaN or infinity, so the reward passes through finite_or_null before it
  // is stored.
  outcome["reward"] = finite_or_null(reward);
  outcome["reward_info"] = response.reward_info
                               ? container_contract::write_reward_info(*response.reward_info)
                               : Json(nullptr);
  payload["outcome"] = std::move(outcome);
  // The nested braces build the object {"example": request}, not an array, because the inner pair
  // starts with a string.
  payload["task_payload"] = Json{{"example", request}};
  Json request_part = Json::object();
  // The end iterator stands both for metadata that is not an object and for a missing key, so the
  // one comparison below covers both and yields null.
  const auto candidate = response.metadata.is_object() ? response.metadata.find("candidate")
                                                       : response.metadata.end();
  request_part["candidate"] = candidate != response.metadata.end() ? *candidate : Json(nullptr);
  request_part["source"] = response.source;
  request_part["metadata"] = response.metadata;
  payload["request"] = std::move(request_part);
  payload["event_history"] = event_history_of(trace);
  payload["trace"] = trace;
  payload["turns"] = json::array_of(response.turns);
  payload["events"] = json::array_of(response.events);

  // The walk stops at the cap and keeps pointers, so only the calls that are
  // kept are ever copied (a 2 MB answer of nested calls once peaked at
  // hundreds of MB copying every match before the cut).
  std::vector<const Json*> tool_calls;
  // The four sources share one list and one cap, so their order sets the priority: if the raw
  // answer yields 70 calls, at most 30 more come from the trace, events and turns. The pointers
  // refer into raw_response and response, which must stay unchanged until the copying loop below.
  collect_tool_calls(raw_response, tool_calls, kMaxToolCalls);
  if (response.trace) collect_tool_calls(*response.trace, tool_calls, kMaxToolCalls);
  for (const auto& event : response.events) collect_tool_calls(event, tool_calls, kMaxToolCalls);
  for (const auto& turn : response.turns) collect_tool_calls(turn, tool_calls, kMaxToolCalls);
  Json tool_call_list = Json::array();
  for (const Json* call : tool_calls) tool_call_list.push_back(*call);
  payload["tool_calls"] = std::move(tool_call_list);

  std::int64_t attempted = 0;
  std::int64_t applied = 0;
  std::vector<std::string> warnings;
  // Unlike the search for tool calls, this one doesn't walk the turns.
  collect_substitution_stats(raw_response, attempted, applied, warnings);
  if (response.trace) collect_substitution_stats(*response.trace, attempted, applied, warnings);
  for (const auto& event : response.events) {
    collect_substitution_stats(event, attempted, applied, warnings);
  }
  // Cuts only the messages, after the walks are done; the attempted and applied totals still
  // include the records whose warnings are dropped. The first 20 in walk order stay, so those of
  // the raw answer come before those of the trace and events.
  if (warnings.size() > kMaxWarnings) warnings.resize(kMaxWarnings);
  Json stats = Json::object();
  stats["attempted"] = attempted;
  stats["applied"] = applied;
  Json warning_list = Json::array();
  for (auto& warning : warnings) warning_list.push_back(std::move(warning));
  stats["warnings"] = std::move(warning_list);
  payload["substitution_stats"] = std::move(stats);
  payload["usage"] = response.usage;
  payload["raw_response"] = raw_response;
  return payload;
}

// ---- Sensor frame ----

std::string sensor_frame_id(std::string_view candidate_id, std::string_view evaluation_stage,
                            std::string_view task_identity) {
  // The rollout id is not part of the hashed text, so repeated rollouts of the same candidate,
  // stage and task get the same frame id.
  std::string joined;
  joined.reserve(candidate_id.size() + evaluation_stage.size() + task_identity.size());
  joined.append(candidate_id).append(evaluation_stage).append(task_identity);
  // The prefix must be in place first, because the hex digits are appended to this string.
  std::string id = "sensor_";
  digest::append_sha256_hex(id, joined, 12);
  return id;
}

namespace {

// The first of request.split, request.example.split and request.task.split
// that exists decides, even when it is not text.
std::string split_of(const Json& request) {
  if (!request.is_object()) return "unknown";
  // Holds pointers so that no part of the request is copied. A null entry marks an absent holder,
  // and the array order is the order of precedence.
  const Json* holders[] = {&request, nullptr, nullptr};
  if (const auto example = request.find("example"); example != request.end()) holders[1] = &*example;
  if (const auto task = request.find("task"); task != request.end()) holders[2] = &*task;
  for (const Json* holder : holders) {
    if (holder == nullptr || !holder->is_object()) continue;
    const auto found = holder->find("split");
    if (found == holder->end()) continue;
    // Ends the search at the first "split" found: {"split": 3, "example": {"split": "train"}}
    // gives "unknown", not "train".
    return found->is_string() ? found->get<std::string>() : std::string("unknown");
  }
  return "unknown";
}

// Prefers the inner cause over the full error text, since the callers put their own description in
// front of it.
std::string reader_message(const OptimizerError& error) {
  return error.source().value_or(error.to_string());
}

}  // namespace

// Passes on the raw answer as well as the parsed one, because the other overload reads
// "objective_scores" and "actionable_side_info" from the raw JSON.
Result<SensorFrame> SensorFrame::from_rollout_response(std::string_view candidate_id,
                                                       const Json& request,
                                                       std::string_view evaluation_stage,
                                                       const Json& response) {
  QUARN_TRY(const auto parsed, container_contract::RolloutResponse::from_value(response));
  return from_rollout_response(candidate_id, request, evaluation_stage, response, parsed);
}

Result<SensorFrame> SensorFrame::from_rollout_response(
    std::string_view candidate_id, const Json& request, std::string_view evaluation_stage,
    const Json& response, const container_contract::RolloutResponse& parsed) {
  // The trimmed copy serves only the check that the id is not blank; the frame keeps
  // parsed.rollout_id with its spacing. The copy is made within this statement because value_or
  // returns a temporary that a view would outlive.
  const std::string rollout_id(text::trim_whitespace(parsed.rollout_id.value_or(std::string())));
  if (rollout_id.empty()) {
    return OptimizerError::container("/rollout response must include rollout_id");
  }
  // The reward and the task identity are settled before the frame is filled, since both go into
  // several of its fields; an error in either ends the call without a frame.
  QUARN_TRY(const double reward, parsed.outcome_reward());
  QUARN_TRY(const std::string identity, container_contract::task_identity(request));

  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.candidate_id = std::string(candidate_id);
  frame.rollout_id = parsed.rollout_id;
  frame.example_id = identity;
  frame.task_id = identity;
  frame.split = split_of(request);
  frame.evaluation_stage = std::string(evaluation_stage);
  frame.reward = reward;
  frame.status = parsed.status;
  frame.success_status = parsed.success_status;
  // The namespace is needed: inside this member function the plain name would find the data member
  // sensor_frame_id instead of the free function. The same holds for trace_digest below.
  frame.sensor_frame_id = sensors::sensor_frame_id(candidate_id, evaluation_stage, identity);

  frame.metadata = Json::object();
  // The key must be checked first, because operator[] on a const Json does not insert a missing
  // key and its behaviour is then undefined.
  if (parsed.reward_info && parsed.reward_info->extra.is_object() &&
      parsed.reward_info->extra.contains("details")) {
    frame.metadata["reward_details"] = parsed.reward_info->extra["details"];
  }
  if (parsed.summary.is_object() && !parsed.summary.empty()) {
    frame.metadata["summary"] = parsed.summary;
  }
  frame.metadata["rollout_trace"] = rollout_trace_payload(request, response, parsed, reward);

  // Used only for the fallback score below; scores that come with the response carry their own
  // objective names.
  std::string objective = "outcome_reward";
  if (request.is_object()) {
    const auto found = request.find("objective");
    if (found != request.end() && found->is_string()) objective = found->get<std::string>();
  }

  // A failure given in the metadata takes precedence over the status and is recorded even when the
  // status is "completed". If the key exists but its value can't be read as a failure payload, the
  // whole call fails.
  const auto failure = parsed.metadata.is_object() ? parsed.metadata.find("failure")
                                                   : parsed.metadata.end();
  if (failure != parsed.metadata.end()) {
    auto payload = failures::FailurePayload::from_value(*failure);
    if (!payload.ok()) {
      return OptimizerError::container("rollout response metadata.failure must be a failure payload: " +
                                       reader_message(payload.error()));
    }
    frame.failure = std::move(payload).value();
  } else if (parsed.status != "completed" && parsed.status != "succeeded") {
    // A rollout that did not complete still yields a frame with its reward and scores; the failure
    // is recorded as data and not returned as an error. The status test above is case-sensitive,
    // so "Completed" lands here too.
    frame.failure = failures::FailurePayload::make(failures::OptimizerFailureType::Container,
                                                   "rollout_not_completed",
                                                   "rollout returned status " + parsed.status, false)
                        .with_detail("status", parsed.status);
  }

  // The presence of the key decides, not its content: an empty list leaves the frame without
  // scores, and the fallback is not used.
  const auto scores = response.is_object() ? response.find("objective_scores") : response.end();
  if (response.is_object() && scores != response.end()) {
    auto read = ObjectiveScore::list_from_value(*scores);
    if (!read.ok()) {
      return OptimizerError::container(
          "rollout response objective_scores must be a list of objective score objects: " +
          reader_message(read.error()));
    }
    frame.objective_scores = std::move(read).value();
  } else {
    // Stands in for missing scores with a single one made from the reward. With a reward of 0.75
    // and no objective named in the request, it is "outcome_reward" with value 0.75. The rationale
    // is filled in only when the reward details hold a text under "objective".
    ObjectiveScore score;
    score.objective = objective;
    score.value = reward;
    score.source = "container.reward_info";
    if (parsed.reward_info && parsed.reward_info->extra.is_object()) {
      const auto details = parsed.reward_info->extra.find("details");
      if (details != parsed.reward_info->extra.end() && details->is_object()) {
        const auto text = details->find("objective");
        if (text != details->end() && text->is_string()) score.rationale = text->get<std::string>();
      }
    }
    frame.objective_scores.push_back(std::move(score));
  }

  // Without a trace the digest stays unset, which differs from an empty trace: that one gets a
  // hash and zero counts.
  if (parsed.trace) frame.trace_digest = sensors::trace_digest(*parsed.trace);
  if (response.is_object()) {
    const auto side = response.find("actionable_side_info");
    // An explicit null is stored as a present value holding null, so it can still be told apart
    // from a missing key.
    if (side != response.end()) frame.actionable_side_info = *side;
  }
  // Replaces anything but an object with {}, so frames built here have an object as usage.
  frame.usage = parsed.usage.is_object() ? parsed.usage : Json::object();
  return frame;
}

// The fallback for "usage" is null, whereas from_rollout_response stores an object, so code that
// reads usage has to cope with both. Members without a fallback use plain field bindings, and a
// new member needs an entry in this table to be part of the JSON form.
const record::RecordSpec<SensorFrame>& SensorFrame::spec() {
  static const record::RecordSpec<SensorFrame> spec{
      "SensorFrame",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &SensorFrame::schema_version),
          record::field("sensor_frame_id", &SensorFrame::sensor_frame_id),
          record::field("candidate_id", &SensorFrame::candidate_id),
          record::field("rollout_id", &SensorFrame::rollout_id),
          record::field("example_id", &SensorFrame::example_id),
          record::field("task_id", &SensorFrame::task_id),
          record::field("split", &SensorFrame::split),
          record::field("evaluation_stage", &SensorFrame::evaluation_stage),
          record::field("reward", &SensorFrame::reward),
          record::field("status", &SensorFrame::status),
          record::field("success_status", &SensorFrame::success_status),
          record::defaulted("objective_scores", &SensorFrame::objective_scores,
                            std::vector<ObjectiveScore>{}),
          record::defaulted("usage", &SensorFrame::usage, Json(nullptr)),
          record::field("trace_digest", &SensorFrame::trace_digest),
          record::field("actionable_side_info", &SensorFrame::actionable_side_info),
          record::defaulted("artifact_refs", &SensorFrame::artifact_refs,
                            std::vector<artifacts::ArtifactRef>{}),
          record::field("failure", &SensorFrame::failure),
          record::defaulted("metadata", &SensorFrame::metadata, record::JsonObjectCodec{},
                            Json::object()),
      }};
  return spec;
}

Result<SensorFrame> SensorFrame::from_value(const Json& value) {
  return record::read_json_value<SensorFrame>(value);
}

Result<SensorFrame> SensorFrame::from_json_text(std::string_view text) {
  return record::read_json_text<SensorFrame>(text);
}

Json SensorFrame::to_json() const { return record::write_record(*this); }

}  // namespace quarn_optimizer_platform::sensors
