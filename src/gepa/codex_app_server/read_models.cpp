/*
 * Builds the JSON documents a proposer reads about a run: rollouts, example rows, failure summary,
 * repair hints, reflective frames, reflector input, metadata and an index. Sensor frames pass a
 * visibility rule, are joined with their rollout trace, and become flat rows; the summary and the
 * hints are then derived from the example rows. Metadata comes last in that chain, since it takes
 * the rollouts, examples and failure summary as arguments. default_proposer_read_models gathers
 * the builders into one set of callables.
 */
#include "gepa/codex_app_server.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "platform/artifacts.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/failures.hpp"
#include "platform/sensors.hpp"
#include "gepa/codex_app_server/tresslin_workflow.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace sensors = quarn_optimizer_platform::sensors;
namespace artifacts = quarn_optimizer_platform::artifacts;

// The row caps are applied after sorting, while the win and loss totals are taken before, so a
// summary can report 100 losses and list 80.
constexpr std::size_t kSummaryRowCap = 80;
constexpr std::size_t kCountPairCap = 40;
// Limits the example ids a cluster lists, not its count, which goes on rising past eight.
constexpr std::size_t kClusterExampleCap = 8;
constexpr std::size_t kParentLossCap = 40;
constexpr std::size_t kGuardWinCap = 24;
constexpr std::size_t kClusterCap = 40;
constexpr std::size_t kReflectorSampleCap = 20;
constexpr std::size_t kReflectiveFrameCap = 80;
// The metadata document keeps five failures; the prompt text in prompt_context.cpp shows the first
// three of them.
constexpr std::size_t kTopFailureCount = 5;

constexpr std::string_view kAdapterGuide = "https://github.com/gepa-ai/gepa/tree/main/src/gepa/adapters";

// JSON has no form for NaN or infinity, so both become null. A row with a null reward is later
// counted as a loss, because is_win needs a number.
Json finite_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

using quarn_optimizer_platform::json::array_of;

// Returns a pointer into the given value, valid while that value lives and is not changed. A key
// that is present with a JSON null gives a non-null pointer, so callers can tell null from absent.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(name));
  return found == value.end() ? nullptr : &*found;
}

// An empty string counts as found. Only a missing key, a wrong type or a non-object parent gives
// null.
const std::string* string_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Accepts integers and floats alike. Null, text and absent members give nullopt, which leaves the
// choice of default to the caller.
std::optional<double> number_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  if (found == nullptr || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// A count only when the JSON number is held as an integer of zero or more.
std::optional<std::uint64_t> count_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  if (found == nullptr) return std::nullopt;
  // The JSON type keeps signed and unsigned integers apart. The second test is for a signed value
  // that is not negative; 5.0 and -1 fail both and give nullopt.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

using quarn_optimizer_platform::text::is_blank;

// Upper-case letters of the scripts an answer is likely to be written in:
// ASCII, Latin-1, Latin Extended-A (upper case on even code points, with its
// odd stretch), Greek and Cyrillic.
bool is_uppercase_letter(char32_t code) {
  if (code >= U'A' && code <= U'Z') return true;
  // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals.
  if (code >= 0xC0 && code <= 0xDE) return code != 0xD7;
  if (code >= 0x100 && code <= 0x137) return code % 2 == 0;
  // In this stretch the parity flips: 0x139 is a capital and 0x13A its lower-case form. 0x138 and
  // 0x149 are lower case with no capital next to them, so they are left out of the ranges.
  if (code >= 0x139 && code <= 0x148) return code % 2 == 1;
  if (code >= 0x14A && code <= 0x177) return code % 2 == 0;
  // These capitals are listed one by one because 0x178 pairs with a Latin-1 letter, and the three
  // after it sit on odd code points again.
  if (code == 0x178 || code == 0x179 || code == 0x17B || code == 0x17D) return true;
  // 0x3A2 is unassigned; it is the gap opposite the final form of small sigma.
  if (code >= 0x391 && code <= 0x3AB) return code != 0x3A2;
  if (code >= 0x400 && code <= 0x42F) return true;
  return false;
}

// An empty result means "no restriction" to the callers. A missing pool, a task_ids member that is
// not an array and a list without strings all end up there, so none of them hides frames.
std::set<std::string> reflection_task_ids(const CodexProposerInput& input) {
  std::set<std::string> ids;
  const Json* reflection = member(input.task_pool_rows, "reflection");
  if (reflection == nullptr) return ids;
  const Json* task_ids = member(*reflection, "task_ids");
  if (task_ids == nullptr || !task_ids->is_array()) return ids;
  for (const Json& id : *task_ids) {
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

// References that serialize to null are dropped, so the array can be shorter than the frame's own
// list.
Json artifact_refs_json(const sensors::SensorFrame& frame) {
  Json refs = Json::array();
  for (const auto& ref : frame.artifact_refs) {
    Json value = artifacts::to_json(ref);
    if (!value.is_null()) refs.push_back(std::move(value));
  }
  return refs;
}

// Yields one entry or none: the digest's hash with a "trace_sha256:" prefix. It stays an array so
// that rows with and without a trace have the same shape.
Json trace_refs_json(const sensors::SensorFrame& frame) {
  Json refs = Json::array();
  if (frame.trace_digest) refs.push_back("trace_sha256:" + frame.trace_digest->sha256);
  return refs;
}

// The first rationale that is not blank wins, in score order, and is returned untrimmed. An empty
// string means that no score had one.
std::string usable_rationale(const sensors::SensorFrame& frame) {
  for (const auto& score : frame.objective_scores) {
    if (score.rationale && !is_blank(*score.rationale)) return *score.rationale;
  }
  return "";
}

// Stands in for the trace's outcome when the trace has none. It has no reward_info, so the reward
// details must then come from the frame's metadata.
Json frame_outcome(const sensors::SensorFrame& frame) {
  return Json{{"reward", finite_number(frame.reward)},
              {"status", frame.status},
              {"success_status", optional_text(frame.success_status)}};
}

Json frame_example(const sensors::SensorFrame& frame) {
  return Json{{"example_id", frame.example_id}, {"task_id", frame.task_id}};
}

std::string first_text(std::initializer_list<std::pair<const Json*, std::string_view>> sources) {
  for (const auto& [source, name] : sources) {
    if (source == nullptr) continue;
    if (const std::string* found = string_member(*source, name)) return *found;
  }
  return "";
}

// The frame's full rollout trace, borrowed from the frame when it embeds it
// whole, else read from the run directory into `read`.
const Json& frame_rollout_trace_of(const fs::path& workspace_dir, const sensors::SensorFrame& frame,
                                   Json& read) {
  // Static because the function may return a reference to it, or to something below it, after the
  // call has ended.
  static const Json kNoTrace;
  const Json* embedded_member = member(frame.metadata, "rollout_trace");
  const Json& embedded = embedded_member != nullptr ? *embedded_member : kNoTrace;
  const Json* payload = member(embedded, "task_payload");
  const Json* example = payload != nullptr ? member(*payload, "example") : nullptr;
  const Json* summary = member(embedded, "summary");
  // The embedded trace is taken as whole when it has an example object or a summary with an
  // expected or predicted string. Anything less sends the lookup to the run directory.
  if ((example != nullptr && example->is_object()) ||
      (summary != nullptr && (string_member(*summary, "expected") != nullptr ||
                              string_member(*summary, "prediction") != nullptr))) {
    return embedded;
  }
  const std::string id(text::trim_whitespace(frame.sensor_frame_id));
  if (id.empty()) return embedded;
  // The run directory is two levels above the workspace, so "runs/r1/gen/ws" gives "runs/r1".
  // Paths too short to climb twice keep the embedded trace: "a/b" has a parent "a" but nothing
  // above it, and "/a" reaches the root in one step.
  const fs::path workspace_parent = workspace_dir.parent_path();
  if (!workspace_dir.has_parent_path() || workspace_parent == workspace_dir ||
      !workspace_parent.has_parent_path() || workspace_parent.parent_path() == workspace_parent) {
    return embedded;
  }
  const fs::path run_dir = workspace_parent.parent_path();
  auto content = files::real_file_system().read(run_dir / "rollout_traces" / (id + ".json"));
  // A missing, unreadable or malformed trace file is not an error; the caller gets whatever the
  // frame embeds, which may be null.
  if (!content.ok()) return embedded;
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(*content);
  if (!parsed.ok()) return embedded;
  // The result now refers to the caller's object, so `read` must outlive every use of the returned
  // reference.
  read = std::move(parsed).value();
  return read;
}

// What the read models take from a frame's rollout trace. The trace and
// its parts are borrowed from the frame when it embeds them whole (the
// common case: nothing is copied until a row takes its own); a trace read
// from the run directory is held here.
struct FrameTraceFields {
  // Filled just when the trace came from disk; the pointers below may then point inside it, so it
  // must not be changed after the fill.
  Json read_trace;
  // After fill_frame_trace_fields, trace, outcome and example are set, while summary stays null if
  // the trace has none. That is why summary is read through summary_value and the other two are
  // dereferenced directly.
  const Json* trace = nullptr;
  const Json* summary = nullptr;
  const Json* outcome = nullptr;
  const Json* example = nullptr;
  Json own_outcome;
  Json own_example;
  std::string expected;
  std::string prediction;
  std::string text_value;
  std::string policy_model;
  std::string rationale_text;
  Json artifact_refs;
  Json trace_refs;

  FrameTraceFields() = default;
  // The parts point into `read_trace` or the frame.
  FrameTraceFields(const FrameTraceFields&) = delete;
  // Declaring the copies deleted also stops implicit moves, so a filled object stays at the
  // address its own pointers refer to.
  FrameTraceFields& operator=(const FrameTraceFields&) = delete;

  Json summary_value() const { return summary != nullptr ? *summary : Json(); }
};

// Fills a freshly made object and leaves pointers into the frame, so the frame must outlive
// `fields`. The trace has to be resolved first, because summary, outcome and example are all
// looked up in it.
void fill_frame_trace_fields(const CodexProposerInput& input, const sensors::SensorFrame& frame,
                             FrameTraceFields& fields) {
  fields.trace = &frame_rollout_trace_of(input.workspace_dir, frame, fields.read_trace);
  fields.summary = member(*fields.trace, "summary");
  fields.outcome = member(*fields.trace, "outcome");
  // Tests for absence, not for null: a trace with an explicit null outcome keeps that null.
  if (fields.outcome == nullptr) {
    fields.own_outcome = frame_outcome(frame);
    fields.outcome = &fields.own_outcome;
  }
  const Json* payload = member(*fields.trace, "task_payload");
  fields.example = payload != nullptr ? member(*payload, "example") : nullptr;
  if (fields.example == nullptr) {
    fields.own_example = frame_example(frame);
    fields.example = &fields.own_example;
  }

  static const Json kNoDetails = Json::object();
  // One details object is chosen whole. If the outcome has reward_info.details, the frame's stored
  // reward_details are ignored, even for keys the chosen object lacks.
  const Json* reward_details = &kNoDetails;
  const Json* reward_info = member(*fields.outcome, "reward_info");
  const Json* details = reward_info != nullptr ? member(*reward_info, "details") : nullptr;
  if (details != nullptr) {
    reward_details = details;
  } else if (const Json* stored = member(frame.metadata, "reward_details")) {
    reward_details = stored;
  }
  fields.expected = first_text({{fields.summary, "expected"}, {reward_details, "expected"},
                                {fields.example, "label"}});
  fields.prediction = first_text({{fields.summary, "prediction"}, {reward_details, "prediction"}});
  fields.text_value = first_text({{fields.example, "text"}});
  // The model named in the reward details is preferred to the one in the usage record.
  fields.policy_model = first_text({{reward_details, "policy_model"}, {&frame.usage, "model"}});
  fields.rationale_text = usable_rationale(frame);
  fields.artifact_refs = artifact_refs_json(frame);
  fields.trace_refs = trace_refs_json(frame);
}

Json failure_json(const sensors::SensorFrame& frame) {
  return frame.failure ? frame.failure->serialize() : Json();
}

// With no parent set, no candidate counts as the parent, and repair hints built from such rows
// have no examples.
bool parent_is(const CodexProposerInput& input, const engine::CandidateRecord& candidate) {
  return input.parent != nullptr && candidate.candidate_id == input.parent->candidate_id;
}

using ExampleKey = std::tuple<std::string, std::string, std::int64_t, std::string>;
using SummaryKey = std::tuple<std::string, std::int64_t, std::string>;

// Sorting needs a signed number, so an unsigned seed above the signed maximum becomes 0 instead of
// wrapping to a negative value. Missing and non-integer seeds are 0 as well.
std::int64_t seed_of(const Json& row) {
  const Json* seed = member(row, "seed");
  if (seed == nullptr) return 0;
  if (seed->is_number_unsigned()) {
    const std::uint64_t value = seed->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (seed->is_number_integer()) return seed->get<std::int64_t>();
  return 0;
}

std::string text_or_empty(const Json& row, std::string_view name) {
  const std::string* found = string_member(row, name);
  return found != nullptr ? *found : std::string();
}

// Orders by candidate, then stage, seed and example id. The row builders here write no seed
// member, so for their rows the seed is 0 throughout and the example id decides within a stage.
ExampleKey example_sort_key(const Json& row) {
  return {text_or_empty(row, "candidate_id"), text_or_empty(row, "evaluation_stage"), seed_of(row),
          text_or_empty(row, "example_id")};
}

SummaryKey summary_sort_key(const Json& row) {
  return {text_or_empty(row, "evaluation_stage"), seed_of(row), text_or_empty(row, "example_id")};
}

// The key leaves out the candidate, so rows of different candidates on the same example compare
// equal. The stable sort keeps those in the order they arrived, which keeps the output repeatable.
void sort_by_summary_key(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& left, const Json& right) {
    return summary_sort_key(left) < summary_sort_key(right);
  });
}

// The fallback is for an absent member; a member that is present with null is copied as null.
Json copy_or(const Json& row, std::string_view name, Json fallback) {
  const Json* found = member(row, name);
  return found != nullptr ? *found : std::move(fallback);
}

// Lets the builders loop over whatever they are handed: a value that is not an array counts as
// having no rows.
const Json& rows_of(const Json& examples) {
  static const Json kNoRows = Json::array();
  return examples.is_array() ? examples : kNoRows;
}

// A win needs a reward of at least 1.0, so 0.99 and a null reward are both losses. The failure
// summary and the score-only rows use the same threshold; change them together.
bool is_win(const Json& row) {
  const auto reward = number_member(row, "reward");
  return reward && *reward >= 1.0;
}

std::vector<Json> first_n(std::vector<Json> rows, std::size_t cap) {
  if (rows.size() > cap) rows.resize(cap);
  return rows;
}

}  // namespace

const std::vector<sensors::SensorFrame>& candidate_frames(const engine::CandidateRecord& candidate) {
  return candidate.sensor_frames;
}

// ---- Rollouts ----

namespace {

// The visibility rule with the reflection pool's task ids read once by the
// caller: a read model asks it of every frame of every candidate.
bool visible_frame(const CodexProposerInput& input, const sensors::SensorFrame& frame,
                   const std::set<std::string>& task_ids) {
  // Held-out data is refused first, by stage and then by split, so that a frame with an allowed
  // stage but the held-out split stays hidden from the proposer.
  if (frame.evaluation_stage == "heldout") return false;
  if (frame.split == input.run_config().taskset.heldout_split) return false;
  // This is an allow list: a new evaluation stage stays invisible until it is named here.
  if (frame.evaluation_stage != "reflection" && frame.evaluation_stage != "seed_full_train" &&
      frame.evaluation_stage != "candidate_minibatch" &&
      frame.evaluation_stage != "parent_minibatch_reference") {
    return false;
  }
  // Checks the frame's task id alone, whereas proposer_score_only_rows also accepts a match on the
  // example id.
  return task_ids.empty() || task_ids.count(frame.task_id) > 0;
}

}  // namespace

// Rebuilds the set of task ids on every call. Loops over many frames should read the set once and
// use visible_frame, as the builders here do.
bool proposer_visible_frame(const CodexProposerInput& input, const sensors::SensorFrame& frame) {
  return visible_frame(input, frame, reflection_task_ids(input));
}

// Returns by value, so the result is a copy that does not depend on the local `read` or on the
// frame.
Json frame_rollout_trace(const fs::path& workspace_dir, const sensors::SensorFrame& frame) {
  Json read;
  return frame_rollout_trace_of(workspace_dir, frame, read);
}

// Emits rows in candidate and frame order, unsorted. Needs input.candidates to be set.
Json rollouts_read_model(const CodexProposerInput& input) {
  const std::set<std::string> task_ids = reflection_task_ids(input);
  Json rows = Json::array();
  for (const engine::CandidateRecord& candidate : *input.candidates) {
    bool any_visible = false;
    for (const sensors::SensorFrame& frame : candidate_frames(candidate)) {
      if (!visible_frame(input, frame, task_ids)) continue;
      any_visible = true;
      // Made anew for each frame, since the pointers and the trace held from one frame must not
      // carry over to the next.
      FrameTraceFields fields;
      fill_frame_trace_fields(input, frame, fields);
      rows.push_back(Json{
          {"actionable_side_info", frame.actionable_side_info ? *frame.actionable_side_info : Json()},
          {"artifact_refs", fields.artifact_refs},
          {"candidate_id", frame.candidate_id},
          {"candidate_status", candidate.status},
          {"evaluation_stage", frame.evaluation_stage},
          {"example_id", frame.example_id},
          {"expected", fields.expected},
          {"failure", failure_json(frame)},
          {"outcome", *fields.outcome},
          {"policy_model", fields.policy_model},
          {"prediction", fields.prediction},
          {"rationale_text", fields.rationale_text},
          {"reward", finite_number(frame.reward)},
          {"status", frame.status},
          {"success_status", optional_text(frame.success_status)},
          {"summary", fields.summary_value()},
          {"task_id", frame.task_id},
          {"text", fields.text_value},
          {"trace_refs", fields.trace_refs},
          {"usage", frame.usage},
      });
    }
    // The fallback applies when every frame of a candidate was hidden as well as when it had none.
    // Its rows have the shape of example rows, so readers of this array cannot count on outcome,
    // summary or rationale_text being present.
    if (!any_visible) {
      for (Json& row : proposer_score_only_rows(input, candidate)) rows.push_back(std::move(row));
    }
  }
  return rows;
}

// ---- Example rows ----

Json proposer_example_row(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                          const sensors::SensorFrame& frame) {
  // The candidate id of the row comes from the candidate record here, while rollouts_read_model
  // takes it from the frame. The trace is resolved again for this row, which can mean a second
  // read from disk.
  FrameTraceFields fields;
  fill_frame_trace_fields(input, frame, fields);
  return Json{
      {"artifact_refs", fields.artifact_refs},
      {"candidate_id", candidate.candidate_id},
      {"candidate_status", candidate.status},
      {"evaluation_stage", frame.evaluation_stage},
      {"example_id", frame.example_id},
      {"expected", fields.expected},
      {"failure", failure_json(frame)},
      {"is_parent", parent_is(input, candidate)},
      {"objective_rationale", fields.rationale_text},
      {"parent_candidate_id", optional_text(candidate.parent_id)},
      {"policy_model", fields.policy_model},
      {"prediction", fields.prediction},
      {"reward", finite_number(frame.reward)},
      {"schema_version", "gepa_proposer_example.v1"},
      {"status", frame.status},
      {"success_status", optional_text(frame.success_status)},
      {"task_id", frame.task_id},
      {"text", fields.text_value},
      {"trace_refs", fields.trace_refs},
      {"usage", frame.usage},
  };
}

// Has the same keys as a row made from a frame, so later steps need no special case. Expected and
// prediction are empty strings, not null, which places such a loss in the "empty answer" bucket
// when literal targets are forbidden.
Json proposer_score_only_row(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                             const engine::RolloutScore& score, std::string_view stage) {
  return Json{
      {"artifact_refs", Json::array()},
      {"candidate_id", candidate.candidate_id},
      {"candidate_status", candidate.status},
      {"evaluation_stage", std::string(stage)},
      {"example_id", score.example_id},
      {"expected", ""},
      {"failure", nullptr},
      {"is_parent", parent_is(input, candidate)},
      {"objective_rationale",
       "Score-only fallback row: rollout score was present but no sensor frame was materialized for "
       "this example."},
      {"parent_candidate_id", optional_text(candidate.parent_id)},
      {"policy_model", input.run_config().policy.model},
      {"prediction", ""},
      {"reward", finite_number(score.reward)},
      {"schema_version", "gepa_proposer_example.v1"},
      {"status", "score_only"},
      {"success_status", score.reward >= 1.0 ? "success" : "failure"},
      {"task_id", score.task_id},
      {"text", ""},
      {"trace_refs", Json::array()},
      {"usage", nullptr},
  };
}

std::vector<Json> proposer_score_only_rows(const CodexProposerInput& input,
                                           const engine::CandidateRecord& candidate) {
  const std::set<std::string> task_ids = reflection_task_ids(input);
  // Train scores replace minibatch scores as soon as there is one; the two are not mixed. If the
  // task filter then drops all train scores, the result is empty and the minibatch scores are not
  // tried.
  const bool train = !candidate.train_scores.empty();
  const auto& scores = train ? candidate.train_scores : candidate.minibatch_scores;
  const std::string_view stage = train ? "train_score" : "minibatch_score";
  std::vector<Json> rows;
  for (const engine::RolloutScore& score : scores) {
    // A score passes if either its task id or its example id is in the reflection pool. An empty
    // pool lets all scores pass.
    if (!task_ids.empty() && !task_ids.count(score.task_id) && !task_ids.count(score.example_id)) {
      continue;
    }
    rows.push_back(proposer_score_only_row(input, candidate, score, stage));
  }
  return rows;
}

// Gathers one row per visible frame, with score-only rows for candidates that show none, then
// sorts the whole list. Unlike the rollouts model, its output order does not follow candidate
// order.
Json proposer_examples_read_model(const CodexProposerInput& input) {
  const std::set<std::string> task_ids = reflection_task_ids(input);
  std::vector<Json> rows;
  for (const engine::CandidateRecord& candidate : *input.candidates) {
    bool any_visible = false;
    for (const sensors::SensorFrame& frame : candidate_frames(candidate)) {
      if (!visible_frame(input, frame, task_ids)) continue;
      any_visible = true;
      rows.push_back(proposer_example_row(input, candidate, frame));
    }
    if (!any_visible) {
      for (Json& row : proposer_score_only_rows(input, candidate)) rows.push_back(std::move(row));
    }
  }
  // Stable, so repeated evaluations of one example by the same candidate in the same stage keep
  // their frame order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& left, const Json& right) {
    return example_sort_key(left) < example_sort_key(right);
  });
  return Json(std::move(rows));
}

// A fixed set of keys is copied out, which leaves status, failure, usage and the rationale behind.
// Absent members become null, except that the reference lists become empty arrays and is_parent
// becomes false.
Json proposer_example_compact(const Json& row) {
  return Json{
      {"artifact_refs", copy_or(row, "artifact_refs", Json::array())},
      {"candidate_id", copy_or(row, "candidate_id", nullptr)},
      {"candidate_status", copy_or(row, "candidate_status", nullptr)},
      {"evaluation_stage", copy_or(row, "evaluation_stage", nullptr)},
      {"example_id", copy_or(row, "example_id", nullptr)},
      {"expected", copy_or(row, "expected", nullptr)},
      {"is_parent", copy_or(row, "is_parent", false)},
      {"policy_model", copy_or(row, "policy_model", nullptr)},
      {"prediction", copy_or(row, "prediction", nullptr)},
      {"reward", copy_or(row, "reward", nullptr)},
      {"seed", copy_or(row, "seed", nullptr)},
      {"text", copy_or(row, "text", nullptr)},
      {"trace_refs", copy_or(row, "trace_refs", Json::array())},
  };
}

// ---- Answer shapes and confusion clusters ----

std::string answer_value_bucket(std::string_view value) {
  // Sorts an answer by its shape so that it can be described without quoting it. The tests run in
  // order and the first match wins, so moving one changes the buckets.
  const std::string_view trimmed = text::trim_whitespace(value);
  const std::string lowered = text::ascii_lowercase(trimmed);
  if (lowered == "yes" || lowered == "no") return "yes/no answer";
  if (trimmed.empty()) return "empty answer";
  // One ASCII digit anywhere is enough: "Apollo 11" is a date/number answer despite its capital.
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "date/number answer";
  }
  std::size_t words = 0;
  bool in_word = false;
  char32_t first = 0;
  // The decoder moves index forward past each code point, which is why the loop has no step of its
  // own. A word is counted when a non-blank follows a blank or the start, so "New  York" counts as
  // two.
  for (std::size_t index = 0; index < trimmed.size();) {
    const char32_t code = text::decode_utf8(trimmed, index);
    if (first == 0) first = code;
    const bool blank = text::is_unicode_whitespace(code);
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  // Length is tested before the capital, so a sentence of eight words that starts with one is a
  // long clause, not a name. "New York" is a proper name, "in the early spring" with four words a
  // clause, and "red fox" a short phrase.
  if (words >= 8) return "long clause answer";
  if (is_uppercase_letter(first)) return "proper-name/title answer";
  if (words >= 4) return "clause answer";
  return "short phrase/category answer";
}

// Expected "Paris" and predicted "1999" give "proper-name/title answer expected -> date/number
// answer prediction". Different answers of the same shapes share one key, which is what groups
// them when literals are forbidden.
std::string abstract_target_confusion_key(std::string_view expected, std::string_view prediction) {
  return answer_value_bucket(expected) + " expected -> " + answer_value_bucket(prediction) +
         " prediction";
}

// The map hands over its entries in key order and the sort is stable, so ties stay alphabetical:
// b=2, a=2 and c=5 come out as c, a, b. Taken by value so that callers can move their map in.
Json top_count_pairs(std::map<std::string, std::uint64_t> counts) {
  std::vector<std::pair<std::string, std::uint64_t>> entries(counts.begin(), counts.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& left, const auto& right) { return left.second > right.second; });
  if (entries.size() > kCountPairCap) entries.resize(kCountPairCap);
  Json list = Json::array();
  for (const auto& [key, count] : entries) list.push_back(Json{{"count", count}, {"key", key}});
  return list;
}

// The count rises even when no id is known. Example ids are kept in arrival order and may repeat,
// while candidate ids are a set and appear once each.
void ProposerConfusionCluster::record(const std::optional<std::string>& example_id,
                                      const std::optional<std::string>& candidate_id) {
  ++count;
  if (example_id && example_ids.size() < kClusterExampleCap) example_ids.push_back(*example_id);
  if (candidate_id) candidate_ids.insert(*candidate_id);
}

// Callable on an rvalue because it moves the two labels out; the cluster must not be used
// afterwards.
Json ProposerConfusionCluster::into_json() && {
  Json candidates = Json::array();
  for (const std::string& id : candidate_ids) candidates.push_back(id);
  return Json{{"candidate_ids", std::move(candidates)},
              {"count", count},
              {"example_ids", array_of(example_ids)},
              {"expected_label", std::move(expected_label)},
              {"observed_prediction", std::move(observed_prediction)},
              {"reflection_prompt",
               "Diagnose and fix the confusion. First infer the task/output space from task_info and "
               "traces. Use concrete tables only for tasks where literal mappings are valid; otherwise "
               "write general procedures instead of target memorization."}};
}

// Larger clusters come first. The two labels break ties, so the order, and with it the cut at the
// cluster cap, does not depend on how the rows arrived.
bool cluster_before(const ProposerConfusionCluster& left, const ProposerConfusionCluster& right) {
  if (left.count != right.count) return left.count > right.count;
  if (left.expected_label != right.expected_label) return left.expected_label < right.expected_label;
  return left.observed_prediction < right.observed_prediction;
}

// ---- Failure summary ----

Json proposer_failure_summary_read_model(const CodexProposerInput& input, const Json& examples) {
  struct Stats {
    std::uint64_t rollouts = 0;
    std::uint64_t wins = 0;
    std::uint64_t losses = 0;
    double reward_sum = 0.0;
  };
  // When true, labels and confusions are counted by answer shape instead of by exact text. The
  // loss and win rows listed beside them still hold the exact expected and predicted text.
  const bool forbid = literal_training_target_policy(*input.program) == "forbid";
  std::vector<Json> losses;
  std::vector<Json> wins;
  std::map<std::string, std::uint64_t> loss_labels;
  std::map<std::string, std::uint64_t> win_labels;
  std::map<std::string, std::uint64_t> confusions;
  std::map<std::string, Stats> by_candidate;
  for (const Json& row : rows_of(examples)) {
    const std::string candidate_id = text_or_empty(row, "candidate_id");
    const std::string* expected_member = string_member(row, "expected");
    const std::string* prediction_member = string_member(row, "prediction");
    // A missing or non-string answer becomes the literal word "unknown", which is then bucketed
    // like other text and counts as a short phrase. An empty string is kept and becomes "empty
    // answer" when bucketing.
    const std::string expected = expected_member != nullptr ? *expected_member : "unknown";
    const std::string prediction = prediction_member != nullptr ? *prediction_member : "unknown";
    const std::string label = forbid ? answer_value_bucket(expected) : expected;
    // A row without a numeric reward counts as 0.0, so it lowers the candidate's average and is a
    // loss.
    const double reward = number_member(row, "reward").value_or(0.0);
    Stats& stats = by_candidate[candidate_id];
    ++stats.rollouts;
    stats.reward_sum += reward;
    if (reward >= 1.0) {
      ++stats.wins;
      ++win_labels[label];
      wins.push_back(proposer_example_compact(row));
    } else {
      ++stats.losses;
      ++loss_labels[label];
      ++confusions[forbid ? abstract_target_confusion_key(expected, prediction)
                          : expected + " -> " + prediction];
      losses.push_back(proposer_example_compact(row));
    }
  }
  sort_by_summary_key(losses);
  sort_by_summary_key(wins);
  // The totals must be read here, since the lists are moved and cut to the row cap further down.
  const std::size_t loss_count = losses.size();
  const std::size_t win_count = wins.size();
  Json outcomes = Json::array();
  for (const auto& [candidate_id, stats] : by_candidate) {
    // Averages the raw rewards, not the wins: rewards of 1.0, 0.5 and 0.0 give an average of 0.5
    // with one win and two losses.
    const double average =
        stats.rollouts == 0 ? 0.0 : stats.reward_sum / static_cast<double>(stats.rollouts);
    outcomes.push_back(Json{{"average_reward", finite_number(average)},
                            {"candidate_id", candidate_id},
                            {"losses", stats.losses},
                            {"rollouts", stats.rollouts},
                            {"wins", stats.wins}});
  }
  return Json{
      {"candidate_outcomes", std::move(outcomes)},
      {"instructions",
       forbid ? "Use this file first. The container task policy forbids literal training-target "
                "mappings: label_confusions are bucketed by output shape. Do not convert exact "
                "expected outputs or predictions from rollout evidence into prompt mappings."
              : "Use this file first. It is a flat, jq-friendly view of reflection evidence with "
                "text, expected output, prediction, and reward for wins/losses."},
      {"label_confusions", top_count_pairs(std::move(confusions))},
      {"literal_example_policy", proposer_literal_policy_json(*input.program)},
      {"loss_count", loss_count},
      {"loss_labels", top_count_pairs(std::move(loss_labels))},
      {"losses", Json(first_n(std::move(losses), kSummaryRowCap))},
      {"parent_candidate_id", input.parent->candidate_id},
      {"schema_version", "gepa_proposer_failure_summary.v1"},
      {"target_modules", array_of(input.run_config().candidate.target_modules)},
      {"win_count", win_count},
      {"win_labels", top_count_pairs(std::move(win_labels))},
      {"wins", Json(first_n(std::move(wins), kSummaryRowCap))},
  };
}

// ---- Repair hints ----

Json proposer_reflection_example(const Json& row) {
  // Carries the rationale, which the compact row lacks, and leaves out the input text. In its
  // place text_policy points the reader to the file with the full text.
  return Json{
      {"artifact_refs", copy_or(row, "artifact_refs", Json::array())},
      {"candidate_id", copy_or(row, "candidate_id", nullptr)},
      {"candidate_status", copy_or(row, "candidate_status", nullptr)},
      {"evaluation_stage", copy_or(row, "evaluation_stage", nullptr)},
      {"example_id", copy_or(row, "example_id", nullptr)},
      {"expected", copy_or(row, "expected", nullptr)},
      {"is_parent", copy_or(row, "is_parent", false)},
      {"objective_rationale", copy_or(row, "objective_rationale", nullptr)},
      {"policy_model", copy_or(row, "policy_model", nullptr)},
      {"prediction", copy_or(row, "prediction", nullptr)},
      {"reward", copy_or(row, "reward", nullptr)},
      {"seed", copy_or(row, "seed", nullptr)},
      {"text_policy",
       "Full text is in proposer_examples.json. Follow "
       "state/proposal_request.json.literal_example_policy before quoting or mapping examples inside "
       "candidate prompts."},
      {"trace_refs", copy_or(row, "trace_refs", Json::array())},
  };
}

// Looks at the parent's rows alone. Its wins become guard examples, to show what must keep
// working, and its losses are both listed and grouped into confusion clusters.
Json proposer_repair_hints_read_model(const CodexProposerInput& input, const Json& examples) {
  const bool forbid = literal_training_target_policy(*input.program) == "forbid";
  std::vector<Json> losses;
  std::vector<Json> guard_wins;
  std::map<std::string, ProposerConfusionCluster> clusters;
  for (const Json& row : rows_of(examples)) {
    // The flag must be the JSON value true. Rows where it is missing or of another type are
    // skipped and count neither as win nor as loss.
    const Json* parent_flag = member(row, "is_parent");
    if (parent_flag == nullptr || !parent_flag->is_boolean() || !parent_flag->get<bool>()) continue;
    if (is_win(row)) {
      guard_wins.push_back(proposer_reflection_example(row));
      continue;
    }
    const std::string* expected_member = string_member(row, "expected");
    const std::string* prediction_member = string_member(row, "prediction");
    const std::string expected = expected_member != nullptr ? *expected_member : "unknown";
    const std::string prediction = prediction_member != nullptr ? *prediction_member : "unknown";
    // Built the same way as the confusion keys in the failure summary, so the two documents name
    // the same confusion with the same text.
    const std::string key =
        forbid ? abstract_target_confusion_key(expected, prediction) : expected + " -> " + prediction;
    auto found = clusters.find(key);
    // The first row with a key sets the cluster's labels. Under a forbidding policy they are
    // buckets, so no exact answer reaches the cluster through them.
    if (found == clusters.end()) {
      ProposerConfusionCluster cluster;
      cluster.expected_label = forbid ? answer_value_bucket(expected) : expected;
      cluster.observed_prediction = forbid ? answer_value_bucket(prediction) : prediction;
      found = clusters.emplace(key, std::move(cluster)).first;
    }
    const std::string* example_id = string_member(row, "example_id");
    const std::string* candidate_id = string_member(row, "candidate_id");
    found->second.record(example_id ? std::optional<std::string>(*example_id) : std::nullopt,
                         candidate_id ? std::optional<std::string>(*candidate_id) : std::nullopt);
    losses.push_back(proposer_reflection_example(row));
  }
  sort_by_summary_key(losses);
  sort_by_summary_key(guard_wins);
  std::vector<ProposerConfusionCluster> ranked;
  for (auto& [key, cluster] : clusters) ranked.push_back(std::move(cluster));
  // Ranking comes before the cut, so that the clusters dropped are the least frequent. The map's
  // clusters have been moved out by now and must not be read again.
  std::stable_sort(ranked.begin(), ranked.end(), cluster_before);
  if (ranked.size() > kClusterCap) ranked.resize(kClusterCap);
  Json cluster_list = Json::array();
  for (ProposerConfusionCluster& cluster : ranked) cluster_list.push_back(std::move(cluster).into_json());

  return Json{
      {"guard_win_examples", Json(first_n(std::move(guard_wins), kGuardWinCap))},
      {"instructions",
       forbid ? "Use this after proposer_failure_summary. The task policy forbids literal "
                "training-target mappings: use rollout evidence to infer general rules, but do not "
                "lift observed exact targets into prompt tables."
              : "Use this after proposer_failure_summary. It is a reflection guide that highlights "
                "common confusions and guard wins. Use concrete examples only when the "
                "task_info/program policy says they are valid for this output space."},
      {"label_confusion_clusters", std::move(cluster_list)},
      {"literal_example_policy", proposer_literal_policy_json(*input.program)},
      {"parent_candidate_id", input.parent->candidate_id},
      {"parent_loss_examples", Json(first_n(std::move(losses), kParentLossCap))},
      {"proposal_guidance",
       Json::array({
           "Preserve the program's hard output contract (e.g. exact label format), but feel free to "
           "change everything else.",
           forbid ? "Turn repeated confusions into general task procedures. Do not add literal train "
                    "target mappings."
                  : "Turn repeated confusions into explicit fixes: rules, output-disambiguation "
                    "tables, or input\u2192output few-shot pairs \u2014 whichever is most direct and "
                    "task-valid.",
           forbid ? "If examples are useful, make them abstract or synthetic examples rather than "
                    "copied train input-target pairs."
                  : "You may quote, paraphrase, or summarize training inputs as illustrative "
                    "examples when that is the clearest way to teach a distinction.",
           "At most one proposal may be conservative. The remaining proposals should be very "
           "ambitious, high-variance, task-specific changes that could plausibly produce "
           "substantially better task performance than the parent.",
           "Shoot for large wins; mild polish and safe clarifications are wasted unless used as the "
           "single conservative control.",
           "Do not spend proposals on output-contract polish unless the dominant failures are "
           "output-format failures. Target the top confusion clusters directly.",
           "Make proposals meaningfully distinct from each other and from the parent \u2014 "
           "paraphrases of the seed are wasted budget.",
       })},
      {"schema_version", "gepa_proposer_repair_hints.v1"},
      {"target_modules", array_of(input.run_config().candidate.target_modules)},
  };
}

// ---- Reflective frames ----

Json reflective_adapter_spec() {
  // The required keys are a promise about the evidence object built in reflective_frame_value.
  // Removing or renaming one there means changing this list, and the schema version is repeated in
  // both places.
  return Json{{"adapter_id", "quarn.container_sensor_frame_adapter"},
              {"adapter_version", "v1"},
              {"evidence_schema_version", "gepa_reflective_frame.v1"},
              {"required_evidence_keys",
               Json::array({"schema_version", "source", "adapter", "subject", "inputs",
                            "generated_outputs", "feedback", "actionable_side_info", "sensors", "refs"})},
              {"source", std::string(kAdapterGuide)}};
}

namespace {

// Joins candidate and sensor frame, so candidate "c1" with frame "f7" gives
// "reflect:quarn_gepa.v1:c1:f7". reflective_frames_read_model sorts by this text, so its format
// also decides which frames survive the cap.
std::string reflective_frame_id(const engine::CandidateRecord& candidate,
                                const sensors::SensorFrame& frame) {
  return "reflect:quarn_gepa.v1:" + candidate.candidate_id + ":" + frame.sensor_frame_id;
}

}  // namespace

// Builds one nested record from a frame, its candidate and its trace. It does not test visibility;
// the caller has to do that first.
Json reflective_frame_value(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                            const sensors::SensorFrame& frame) {
  const auto& modules = input.run_config().candidate.target_modules;
  // A frame is credited to the first target module, even if several are configured; the full list
  // is still given under inputs.request.
  const std::string component = modules.empty() ? "candidate" : modules.front();
  const std::string rollout_id = frame.rollout_id.value_or("");
  const Json trace_refs = trace_refs_json(frame);
  // The first matching case sets the value. A failed frame gets 0.55 even if its trace shows tool
  // calls; a digest with no requests and no tool calls does not count, so such a frame gets 0.7
  // with side info and stays at 0.35 without.
  double confidence = 0.35;
  if (frame.failure) {
    confidence = 0.55;
  } else if (frame.trace_digest &&
             (frame.trace_digest->llm_request_count != 0 || frame.trace_digest->tool_call_count != 0)) {
    confidence = 0.85;
  } else if (frame.actionable_side_info) {
    confidence = 0.7;
  }
  const Json refs = artifact_refs_json(frame);
  const std::string failure_class = frame.failure ? std::string(frame.failure->failure_class()) : "";
  // Must be declared in this scope: `trace` and the pointers taken from it may refer to this
  // object until the evidence has been built.
  Json read_trace;
  const Json& trace = frame_rollout_trace_of(input.workspace_dir, frame, read_trace);
  static const Json kNoSummary;
  const Json* summary = member(trace, "summary");
  // The summary falls back from the trace to the frame's metadata and then to null, whereas
  // fill_frame_trace_fields looks in the trace alone.
  if (summary == nullptr) summary = member(frame.metadata, "summary");
  if (summary == nullptr) summary = &kNoSummary;
  const Json* outcome_member = member(trace, "outcome");
  const Json own_outcome = outcome_member != nullptr ? Json() : frame_outcome(frame);
  const Json& outcome = outcome_member != nullptr ? *outcome_member : own_outcome;
  const Json* payload = member(trace, "task_payload");
  const Json* example_member =
      payload != nullptr && payload->is_object() ? member(*payload, "example") : nullptr;
  const Json own_example = example_member != nullptr ? Json() : frame_example(frame);
  const Json& example = example_member != nullptr ? *example_member : own_example;
  const Json* tool_calls = member(trace, "tool_calls");
  const Json* substitution = member(trace, "substitution_stats");
  const Json parent_id = optional_text(candidate.parent_id);
  const Json adapter = reflective_adapter_spec();

  // Copies all it needs from the borrowed trace parts. Absent side info is an empty object here,
  // although rollouts_read_model writes null, and the required keys listed in the adapter spec
  // must all be present.
  const Json evidence{
      {"actionable_side_info", frame.actionable_side_info ? *frame.actionable_side_info : Json::object()},
      {"adapter", adapter},
      {"adapter_source", std::string(kAdapterGuide)},
      {"component_id", component},
      {"confidence", confidence},
      {"example_id", frame.example_id},
      {"failure_class", failure_class},
      {"feedback", Json{{"objective_scores", sensors::ObjectiveScore::list_to_json(frame.objective_scores)},
                        {"reward", finite_number(frame.reward)},
                        {"verifier_rationale", usable_rationale(frame)}}},
      {"generated_outputs", Json{{"outcome", outcome}, {"summary", *summary}}},
      {"inputs", Json{{"example", example},
                      {"request", Json{{"evaluation_stage", frame.evaluation_stage},
                                       {"example_id", frame.example_id},
                                       {"target_modules", array_of(modules)},
                                       {"task_id", frame.task_id}}}}},
      {"refs", Json{{"artifact_refs", refs},
                    {"rollout_id", rollout_id},
                    {"sensor_frame_id", frame.sensor_frame_id},
                    {"trace_refs", trace_refs}}},
      {"rollout_id", rollout_id},
      {"schema_version", "gepa_reflective_frame.v1"},
      {"sensors", Json{{"confidence", confidence},
                       {"trace_digest", frame.trace_digest ? frame.trace_digest->to_json() : Json()}}},
      {"source", "sensor_frame_adapter"},
      {"subject", Json{{"algorithm_id", "quarn_gepa.v1"},
                       {"candidate_id", candidate.candidate_id},
                       {"component_id", component},
                       {"example_id", frame.example_id},
                       {"parent_candidate_id", parent_id},
                       {"rollout_id", rollout_id}}},
      {"substitution_stats", substitution != nullptr
                                 ? *substitution
                                 : Json{{"applied", 0}, {"attempted", 0}, {"warnings", Json::array()}}},
      {"tool_calls", tool_calls != nullptr ? *tool_calls : Json::array()},
      {"trace_refs", trace_refs},
      {"usage", frame.usage},
  };
  // An absent rollout id is null at this level but an empty string inside the evidence.
  return Json{
      {"algorithm_id", "quarn_gepa.v1"},
      {"artifact_refs", refs},
      {"candidate_id", candidate.candidate_id},
      {"component_id", component},
      {"evidence", evidence},
      {"frame_id", reflective_frame_id(candidate, frame)},
      {"metadata", Json{{"adapter_id", "quarn.container_sensor_frame_adapter"},
                        {"adapter_version", "v1"},
                        {"evidence_schema_version", "gepa_reflective_frame.v1"},
                        {"sensor_frame_id", frame.sensor_frame_id}}},
      {"parent_candidate_id", parent_id},
      {"rollout_id", optional_text(frame.rollout_id)},
  };
}

Json reflective_frames_read_model(const CodexProposerInput& input) {
  const std::set<std::string> task_ids = reflection_task_ids(input);
  // Only the first frames by id are kept: they are chosen by id, in the order
  // met among equal ids, before any is built.
  struct Visible {
    std::string frame_id;
    // Position among the visible frames, taken before the entry is added, so the first one gets 0.
    std::size_t order;
    // This pointer and the next refer into the input's candidates, which must not change until the
    // frames have been built.
    const engine::CandidateRecord* candidate;
    const sensors::SensorFrame* frame;
  };
  std::vector<Visible> visible;
  for (const engine::CandidateRecord& candidate : *input.candidates) {
    for (const sensors::SensorFrame& frame : candidate_frames(candidate)) {
      if (visible_frame(input, frame, task_ids)) {
        visible.push_back(
            Visible{reflective_frame_id(candidate, frame), visible.size(), &candidate, &frame});
      }
    }
  }
  // With 200 visible frames this is 80, and with 12 it is 12. Cutting here saves building, and
  // possibly reading from disk, the traces of frames that would be dropped.
  const std::size_t count = std::min(visible.size(), kReflectiveFrameCap);
  // A partial sort is not stable, so `order` is part of the comparison and settles equal ids.
  std::partial_sort(visible.begin(), visible.begin() + static_cast<std::ptrdiff_t>(count),
                    visible.end(), [](const Visible& left, const Visible& right) {
                      return std::tie(left.frame_id, left.order) < std::tie(right.frame_id, right.order);
                    });
  Json frames = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    frames.push_back(reflective_frame_value(input, *visible[i].candidate, *visible[i].frame));
  }
  // frame_count is the number of frames listed after the cap, not the number that were visible.
  return Json{{"adapter", reflective_adapter_spec()},
              {"frame_count", count},
              {"frames", std::move(frames)},
              {"schema_version", "gepa_reflective_frame.v1"}};
}

// ---- Reflector input and parent candidate ----

Json reflector_input_read_model(const CodexProposerInput& input, std::string_view best_practices) {
  std::vector<Json> won;
  std::vector<Json> lost;
  // Used when the input brings no evidence of its own. It stands outside the loop so that it lives
  // on while the rows are read.
  ProposerEvidence built_here;
  ProposerEvidence& evidence = input.evidence != nullptr ? *input.evidence : built_here;
  // Splits the rows without sorting them again, so each sample is the first twenty in the order of
  // the example list, not a random choice.
  for (const Json& row : rows_of(evidence.builtin_examples(input))) {
    (is_win(row) ? won : lost).push_back(proposer_example_compact(row));
  }
  won = first_n(std::move(won), kReflectorSampleCap);
  lost = first_n(std::move(lost), kReflectorSampleCap);
  // Both lists are written under two names each, which is why they are copied here and not moved.
  return Json{
      {"instructions",
       Json::array({
           "Read prompting_best_practices.md before diagnosing prompt changes.",
           "Classify likely edits using the shared typology: premise, context, task_priority, "
           "core_task_description, heuristics, constraints, rules, input_description, "
           "output_description.",
           "Use sampled wins and losses to drive substantive prompt changes \u2014 not paraphrases of "
           "the seed.",
           "At most one proposal may be conservative. The others must be very ambitious task-specific "
           "changes that attack named top failure clusters and could substantially outperform the "
           "parent.",
           proposer_policy_text(*input.program),
           "Across proposals, explore different strategies (structural rewrite, few-shot examples, "
           "role priming, label-disambiguation table, terse contract). Distinct proposals should be "
           "genuinely distinct.",
       })},
      {"losses", Json(lost)},
      {"parent_candidate_id", input.parent->candidate_id},
      {"prompting_best_practices", std::string(best_practices)},
      {"sample_losing_traces", Json(lost)},
      {"sample_winning_traces", Json(won)},
      {"target_modules", array_of(input.run_config().candidate.target_modules)},
      {"wins", Json(won)},
  };
}

// Flattens the prompt fields into one object keyed by field name. A parent without fields gives an
// empty object, not null.
Json parent_candidate_read_model(const engine::CandidateRecord& parent) {
  Json payload = Json::object();
  for (const auto& [field, prompt] : parent.payload) payload[field] = prompt;
  return Json{{"candidate_id", parent.candidate_id},
              {"parent_id", optional_text(parent.parent_id)},
              {"payload", std::move(payload)},
              {"source", parent.source},
              {"status", parent.status}};
}

// ---- Metadata ----

Json proposer_metadata_read_model(const CodexProposerInput& input, const Json& rollouts,
                                  const Json& examples, const Json& failure_summary) {
  // Counts and top failures are read from the arguments, so rollouts, examples and the failure
  // summary have to be built first. Arguments of the wrong type give counts of 0 instead of an
  // error.
  const auto& config = input.run_config();
  const auto& gepa = config.gepa;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Unsigned addition would wrap to a small number, and a huge budget would then look like a tiny
  // one. The test subtracts from the maximum, so it cannot overflow itself.
  const auto saturating_add = [](std::uint64_t left, std::uint64_t right) {
    return left > kMax - right ? kMax : left + right;
  };
  // With a total of 500, a train limit of 100 and a held-out limit of 50, the result is 150. With
  // the train limit alone it is 600, with the held-out limit alone 550, and with neither 500.
  std::uint64_t total = gepa.max_total_rollouts;
  if (gepa.max_train_rollouts && gepa.max_heldout_rollouts) {
    total = saturating_add(*gepa.max_train_rollouts, *gepa.max_heldout_rollouts);
  } else if (gepa.max_train_rollouts) {
    total = saturating_add(*gepa.max_train_rollouts, gepa.max_total_rollouts);
  } else if (gepa.max_heldout_rollouts) {
    total = saturating_add(gepa.max_total_rollouts, *gepa.max_heldout_rollouts);
  }

  Json pool_counts = Json::object();
  if (input.task_pool_rows.is_object()) {
    for (const auto& [name, pool] : input.task_pool_rows.items()) {
      // Skips the version tag, which is no pool, and keeps the held-out and pareto pools out of
      // what the proposer is told.
      if (name == "schema_version" || name == "heldout" || name == "pareto") continue;
      std::uint64_t count = 0;
      // A declared row_count wins over the length of the listed rows. A pool with neither is still
      // reported, with 0.
      if (const auto rows = count_member(pool, "row_count")) {
        count = *rows;
      } else if (const Json* listed = member(pool, "rows"); listed != nullptr && listed->is_array()) {
        count = listed->size();
      }
      pool_counts[name] = count;
    }
  }

  Json top_failures = Json::array();
  if (const Json* confusions = member(failure_summary, "label_confusions");
      confusions != nullptr && confusions->is_array()) {
    // Takes the first five as they stand; proposer_failure_summary_read_model has already ranked
    // them by count.
    for (const Json& entry : *confusions) {
      if (top_failures.size() == kTopFailureCount) break;
      top_failures.push_back(entry);
    }
  }

  const std::string workspace_text = files::path_text(input.workspace_dir);
  fs::path root = input.workspace_dir;
  std::string root_text = workspace_text;
  {
    // Trailing slashes must go first, because the parent of "a/b/" is "a/b" and one climb would be
    // lost. "/runs/r1/gen/ws/" thus gives "/runs/r1".
    fs::path trimmed = root;
    // Stops at one character so that the root "/" is not trimmed to nothing.
    while (!trimmed.empty() && trimmed.native().size() > 1 && trimmed.native().back() == '/') {
      trimmed = fs::path(trimmed.native().substr(0, trimmed.native().size() - 1));
    }
    const fs::path once = trimmed.parent_path();
    // If the path cannot be climbed twice, as with "a/b", root_text keeps the workspace path
    // itself.
    const bool once_removed = !once.empty() && once != trimmed;
    const fs::path twice = once_removed ? once.parent_path() : fs::path();
    if (once_removed && !twice.empty() && twice != once) root_text = files::path_text(twice);
  }

  const auto& policy = config.policy;
  Json policy_config = Json::object();
  for (const auto& [key, value] : policy.config) policy_config[key] = value;
  const auto& proposer = config.proposer;
  // Same paths in the same order as output_space_paths in policy.cpp, which is not visible from
  // here. The literal_example_policy below uses that list, so the two must stay equal for both
  // kinds to agree.
  const auto kind = metadata_string_at(*input.program, {{"task_info", "output_space", "kind"},
                                                        {"task_info", "task", "output_space", "kind"},
                                                        {"task_info", "metadata", "output_space", "kind"},
                                                        {"task_info", "metadata", "task_output_space"},
                                                        {"proposer_hints", "task_output_space"},
                                                        {"proposer_constraints", "task_output_space"}});
  const Json* task_info = member(input.program->metadata, "task_info");

  // An unset train limit is shown as the overall limit. The loss and win counts come from the
  // failure summary's totals, so they are not bounded by its row cap.
  return Json{
      {"budgets", Json{{"max_cost_usd", finite_number(gepa.max_cost_usd)},
                       {"max_total_rollouts", total},
                       {"max_train_rollouts", gepa.max_train_rollouts.value_or(gepa.max_total_rollouts)}}},
      {"candidate_count", input.candidates->size()},
      {"generation", input.generation},
      {"literal_example_policy", proposer_literal_policy_json(*input.program)},
      {"literal_training_target_policy", literal_training_target_policy(*input.program)},
      {"loss_count", count_member(failure_summary, "loss_count").value_or(0)},
      {"minibatch_size", gepa.minibatch_size},
      {"mutable_levers", array_of(input.program->mutable_field_ids())},
      {"parent_candidate_id", input.parent->candidate_id},
      {"policy", Json{{"api_family", policy.api_family},
                      {"base_url", optional_text(policy.base_url)},
                      {"config", std::move(policy_config)},
                      {"credential_mode", policy.credential_mode},
                      {"disable_reasoning", policy.disable_reasoning},
                      {"inference_url", optional_text(policy.inference_url)},
                      {"max_tokens", policy.max_tokens ? Json(*policy.max_tokens) : Json()},
                      {"model", policy.model},
                      {"provider", policy.provider},
                      {"proxy_mode", policy.proxy_mode},
                      {"tool_call_style", policy.tool_call_style}}},
      {"proposal_count", gepa.proposals_per_generation},
      {"proposals_per_generation", gepa.proposals_per_generation},
      {"proposer", Json{{"approval_policy", optional_text(proposer.approval_policy)},
                        {"backend", proposer.backend},
                        {"model", proposer.model.value_or("gpt-5.4-mini")},
                        {"sandbox_mode", optional_text(proposer.sandbox_mode)},
                        {"timeout_seconds", proposer.timeout_seconds}}},
      {"proposer_example_count", examples.is_array() ? examples.size() : 0},
      {"read_first", Json::array({"state/proposer_metadata.json", "state/task_info.json",
                                  "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
                                  "state/proposer_examples.json", "state/parent_payload.json",
                                  "state/reflective_frames.json", "state/reflector_input.json"})},
      {"rollout_row_count", rollouts.is_array() ? rollouts.size() : 0},
      {"run_artifact_dir", root_text},
      {"run_id", config.run.run_id},
      {"schema_version", "gepa_proposer_metadata.v1"},
      {"target_modules", array_of(config.candidate.target_modules)},
      {"task_info", task_info != nullptr ? *task_info : Json()},
      {"task_output_space_kind", kind ? Json(*kind) : Json()},
      {"task_pool_counts", std::move(pool_counts)},
      {"top_failures", std::move(top_failures)},
      {"win_count", count_member(failure_summary, "win_count").value_or(0)},
      {"workspace_dir", workspace_text},
      {"workspace_root", root_text},
  };
}

// ---- README index ----

Json proposer_readme_read_model() {
  // The array order is the reading order that ends up in the document. Files that may be missing
  // are marked "Optional." in their text, which is the one sign a reader gets.
  const std::pair<const char*, const char*> order[] = {
      {"prompting_best_practices.md",
       "Shared GEPA proposer/reflector guidance: instruction typology, evidence-first loop, diagnosis "
       "rules, good changes, and bad changes."},
      {"state/proposer_metadata.json",
       "Small run/generation context, policy/proposer model names, counts, target modules, and top "
       "failure labels."},
      {"state/task_info.json",
       "Container-declared task description, output space, metrics, and proposer hints. Read this "
       "before deciding whether literal examples, tables, or abstract rules are valid."},
      {"state/proposer_failure_summary.json",
       "Primary flat evidence file. Start here for losses, wins, label confusions, expected/predicted "
       "labels, text, rewards, and target payloads."},
      {"state/proposer_repair_hints.json",
       "Reflection hints derived from parent losses and guard wins. Use it to pick which confusions "
       "to fix. Follow state/proposal_request.json.literal_example_policy before quoting or mapping "
       "examples inside candidate prompts."},
      {"state/proposer_examples.json",
       "All flat reflection evidence rows with text, expected, prediction, reward, trace refs, and "
       "usage."},
      {"state/tresslin_manifest_summary.json",
       "Optional. Tresslin RunManifest identity, status, stop_reason, budgets, goals, invariants, and "
       "process-tree counts. Read stop_reason as typed data."},
      {"state/tresslin_optimizer_triples.json",
       "Optional. Tresslin optimizer-facing process-tree rows: inputs, outputs, copied score, signal, "
       "artifacts, addr, and label per leaf plus scored interior nodes."},
      {"state/tresslin_trace_rows.json",
       "Optional. Full Addr-sorted tresslin process tree rows for context and alignment."},
      {"state/tresslin_evidence_refs.json",
       "Optional. Tresslin process addrs and artifact refs that can be cited in proposal evidence."},
      {"state/parent_payload.json", "The parent prompt payload to mutate."},
      {"state/reflective_frames.json", "Nested reflective evidence under .frames[] for deeper trace-level detail."},
      {"state/reflector_input.json", "Sampled winning and losing reflection traces plus proposal guidance."},
  };
  Json read_order = Json::array();
  for (const auto& [path, use] : order) read_order.push_back(Json{{"path", path}, {"use", use}});
  return Json{
      {"candidate_prompt_contract",
       Json::array({
           "Read prompting_best_practices.md and classify each change as a premise, context, "
           "task_priority, core_task_description, heuristic, constraint, rule, input_description, or "
           "output_description.",
           "Ground the prompt in the rollout evidence; pull in any task-specific factual knowledge you "
           "can extract from wins and losses.",
           "Follow state/proposal_request.json.literal_example_policy. The valid use of concrete "
           "examples depends on the container-declared task/output space and the rollout traces.",
           "Mix strategies across proposals: structural rewrites, examples where task-valid, role "
           "priming, output-disambiguation rules, terse contracts \u2014 don't paraphrase the seed.",
           "Preserve any hard output contract (e.g. exact label format) declared in the program "
           "contract.",
       })},
      {"manifest_evidence_contract",
       Json::array({"List the files actually reviewed.", "Summarize parent prompt and reflection evidence.",
                    "Name failure patterns grounded in losing examples.",
                    "Name winning patterns grounded in successful examples.",
                    "Cite concrete example_id values used."})},
      {"purpose", "Machine-readable index for the GEPA proposer workspace."},
      {"read_order", std::move(read_order)},
      {"schema_version", "gepa_proposer_readme.v1"},
  };
}

// ---- The built-in set ----

const ProposerReadModels& default_proposer_read_models() {
  // A function-local static is built once, on the first call, even if threads race for it. Callers
  // share one const object and must copy it to change an entry.
  static const ProposerReadModels models = [] {
    ProposerReadModels built;
    built.rollouts = rollouts_read_model;
    built.examples = proposer_examples_read_model;
    built.failure_summary = proposer_failure_summary_read_model;
    built.repair_hints = proposer_repair_hints_read_model;
    built.metadata = proposer_metadata_read_model;
    // Wrapped because the slot passes the input, which the index does not need.
    built.readme = [](const CodexProposerInput&) { return proposer_readme_read_model(); };
    built.reflective_frames = reflective_frames_read_model;
    // Dereferences input.parent, so a parent must be set before this entry is called.
    built.parent_candidate = [](const CodexProposerInput& input) {
      return parent_candidate_read_model(*input.parent);
    };
    built.reflector_input = reflector_input_read_model;
    built.prepare_annotation = [](const CodexProposerInput& input, const Json& rollouts) -> Status {
      auto prepared = tresslin_workflow::prepare_tresslin_workflow_for_generation(
          input.run_config(), rollouts, input.workspace_dir, input.generation);
      // Passes the error on unchanged. On success the prepared value is dropped and an empty
      // status is returned, since the slot reports success or failure and nothing else.
      if (!prepared.ok()) return std::move(prepared).error();
      return {};
    };
    built.annotation_read_model = tresslin_workspace_read_model_for_proposer;
    built.write_annotation_read_model = [](const fs::path& state_dir, const Json& read_model) {
      return write_tresslin_workspace_read_model(state_dir, read_model);
    };
    return built;
  }();
  return models;
}

}  // namespace quarn_gepa::codex_app_server
