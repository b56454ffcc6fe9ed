/*
 * Turns one generation's rollouts into annotation evidence for the proposer: it exports the
 * rollouts as trace files, runs an external command over them and converts the manifest that
 * command writes into files under `state`. prepare_tresslin_workflow_for_generation drives the
 * steps in a fixed order: remove old files, export, run, materialize, then write receipts. The
 * steps hand data over through the disk, with the trace directory going in and the manifest coming
 * out. A failure in the middle steps travels back as a Status, and the fail_closed setting decides
 * whether it ends the call or is logged. Clock, launcher and error stream come from
 * TresslinServices, while artifacts go straight to the real file system.
 */
#include "gepa/codex_app_server/tresslin_workflow.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server::tresslin_workflow {
namespace {

namespace fs = std::filesystem;
namespace files = quarn_optimizer_platform::files;
namespace json = quarn_optimizer_platform::json;
namespace text = quarn_optimizer_platform::text;
using quarn_optimizer_platform::OptimizerError;

// An exit or an expired limit can be noticed this much late, since the child is polled and not
// waited on.
constexpr std::chrono::milliseconds kPollInterval{200};
// How long the standard-error reader may take to finish after the child has
// gone; a descendant that keeps the pipe open must not hold the run.
constexpr std::chrono::seconds kReaderJoinWait{2};

// Deleted at the start of each generation. The code here writes three of these names itself; any
// new tresslin state file belongs in the list too, or a copy from an earlier generation would be
// taken for current evidence.
constexpr std::string_view kStaleStateFiles[] = {
    "tresslin_theme_registry.json", "tresslin_trace_annotations.jsonl",
    "tresslin_proposer_context.md", "tresslin_manifest_summary.json",
    "tresslin_trace_rows.json",     "tresslin_optimizer_triples.json",
    "tresslin_evidence_refs.json",  "tresslin_read_model.json",
};

// Gives a pointer into `value`, or null when it is not an object or lacks the name. A member that
// holds JSON null still gives a non-null pointer, so callers check the type as well.
const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(name));
  return found == value.end() ? nullptr : &*found;
}

// The fallback also replaces a member of the wrong type, such as a numeric id or a null.
std::string text_member_or(const Json& row, std::string_view name, std::string fallback) {
  const Json* found = member(row, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// A missing or non-numeric reward counts as 0.0 and so sorts together with real zeros.
double reward_of(const Json& row) {
  const Json* reward = member(row, "reward");
  return reward != nullptr && reward->is_number() ? reward->get<double>() : 0.0;
}

// Reads `success_status`, not the `status` member that is exported later. A row without a text
// value there counts as not failed.
bool failed_first(const Json& row) {
  const Json* status = member(row, "success_status");
  return status != nullptr && status->is_string() && status->get_ref<const std::string&>() != "succeeded";
}

Json copy_or_null(const Json& row, std::string_view name) {
  const Json* found = member(row, name);
  return found != nullptr ? *found : Json();
}

// Keeps ASCII letters, digits, '-' and '_' and turns any other character into a single '_',
// however many bytes it takes: "gepa-c.1-é-0003" becomes "gepa-c_1-_-0003.v4.json". Path
// separators are replaced too, so the file stays directly in the trace directory. Ids that differ
// only in replaced characters still get separate names, because each id ends in its own row
// position.
std::string file_name_for(std::string_view rollout_id) {
  std::string name;
  for (std::size_t index = 0; index < rollout_id.size();) {
    const unsigned char byte = static_cast<unsigned char>(rollout_id[index]);
    if (byte < 0x80) {
      const bool keep = std::isalnum(byte) != 0 || byte == '-' || byte == '_';
      name.push_back(keep ? static_cast<char>(byte) : '_');
      ++index;
    } else {
      // This branch has no increment of its own: the loop relies on decode_utf8 to move `index`
      // past the character.
      text::decode_utf8(rollout_id, index);
      name.push_back('_');
    }
  }
  return name + ".v4.json";
}

// Keeps the number a floating-point value in the JSON even when it is whole, so a reward of 1 is
// not stored as an integer.
Json as_float(double value) { return Json(value); }

Status write_pretty_file(const fs::path& path, const Json& value) {
  return files::real_file_system().replace(path, json::write_pretty(value));
}

Status remove_if_present(const fs::path& path, bool whole_tree) {
  const files::FileSystem& door = files::real_file_system();
  return whole_tree ? door.remove_tree(path) : door.remove_file(path);
}

// Uses the overload with an error code, so a missing or unreadable path gives false where the
// other overload would throw.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Both lists are present but empty, so the counts come out as zero and the caller refuses the
// manifest for lack of signal.
Json empty_registry() {
  return Json{{"headline", "tresslin annotate manifest lacked theme_registry; empty registry materialized"},
              {"optimizer", "gepa"},
              {"themes", Json::array()},
              {"traces", Json::array()}};
}

// `theme_matrix` is consulted only when `traces` is absent; an empty or null `traces` still wins.
const Json* trace_list(const Json& registry) {
  if (const Json* traces = member(registry, "traces")) return traces;
  return member(registry, "theme_matrix");
}

// Either a non-empty theme list or a non-empty trace list is enough here. The check after
// materializing is stricter and wants both.
bool populated(const Json* registry) {
  if (registry == nullptr || !registry->is_object()) return false;
  const Json* themes = member(*registry, "themes");
  if (themes != nullptr && themes->is_array() && !themes->empty()) return true;
  const Json* traces = trace_list(*registry);
  return traces != nullptr && traces->is_array() && !traces->empty();
}

// A path that does not fit the value gives null, not an exception. The pointer text is parsed
// outside the try block, so callers must pass well-formed pointers that begin with '/'. The result
// points into `value`.
const Json* at_pointer(const Json& value, const char* pointer) {
  const Json::json_pointer location(pointer);
  if (!value.is_object() && !value.is_array()) return nullptr;
  try {
    if (!value.contains(location)) return nullptr;
    return &value.at(location);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

// Stops at the first pointer that exists, whatever it holds, so the order of the list is the order
// of preference.
const Json* first_present(const Json& value, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers) {
    if (const Json* found = at_pointer(value, pointer)) return found;
  }
  return nullptr;
}

// Searches from the most specific place to the loosest: the trace outputs and top level, then the
// trace children, then the recorded entries, then the events. The first populated registry wins
// and is copied out, so the result does not depend on the manifest's lifetime.
Json choose_registry(const Json& manifest) {
  for (const char* pointer : {"/trace/outputs/theme_registry", "/trace/outputs/summary/theme_registry",
                              "/theme_registry"}) {
    // The populated test is made for each pointer, so an empty registry in the trace outputs does
    // not hide a filled one at the top level.
    if (const Json* found = at_pointer(manifest, pointer); populated(found)) return *found;
  }
  const auto last_to_first = [](const Json* list, std::initializer_list<const char*> pointers) -> const Json* {
    if (list == nullptr || !list->is_array()) return nullptr;
    // Walks backwards so that the latest entry wins. With three children where the third has an
    // empty registry and the second a filled one, the second is chosen.
    for (auto element = list->rbegin(); element != list->rend(); ++element) {
      if (const Json* found = first_present(*element, pointers); populated(found)) return found;
    }
    return nullptr;
  };
  if (const Json* found = last_to_first(at_pointer(manifest, "/trace/children"),
                                        {"/outputs/theme_registry", "/outputs/summary/theme_registry"})) {
    return *found;
  }
  if (const Json* found = last_to_first(member(manifest, "recorded"),
                                        {"/outputs/theme_registry", "/payload/theme_registry",
                                         "/outputs/summary/theme_registry"})) {
    return *found;
  }
  if (const Json* found = last_to_first(member(manifest, "events"),
                                        {"/payload/theme_registry", "/payload/summary/theme_registry"})) {
    return *found;
  }
  return empty_registry();
}

// Anything that is not a non-negative integer counts as zero: 3 stays 3, while -3, 2.5 and "3" all
// give 0.
std::uint64_t count_of(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

// The members sit in a vector because their order is part of the output. Both forms share that
// list, and the names must match those in spec(), through which from_value reads a receipt back. A
// missing model is written as null.
std::string ordered_text(const TresslinWorkflowReceipt& receipt, bool pretty) {
  const std::vector<std::pair<std::string_view, Json>> members = {
      {"enabled", receipt.enabled},
      {"run_id", receipt.run_id},
      {"generation", receipt.generation},
      {"manifest_path", receipt.manifest_path},
      {"theme_count", receipt.theme_count},
      {"annotated", receipt.annotated},
      {"blockers", receipt.blockers},
      {"command", receipt.command},
      {"actor", receipt.actor},
      {"model", receipt.model ? Json(*receipt.model) : Json()},
      {"trace_dir", receipt.trace_dir},
      {"elapsed_ms", receipt.elapsed_ms},
  };
  if (!pretty) return json::write_compact_ordered(members);
  std::string out = "{\n";
  for (std::size_t index = 0; index < members.size(); ++index) {
    out.append("  ");
    json::append_quoted(out, members[index].first);
    out.append(": ").append(json::write_compact(members[index].second));
    // The last member gets no comma, which strict JSON would reject.
    out.append(index + 1 < members.size() ? ",\n" : "\n");
  }
  out.append("}");
  return out;
}

// The standard-error bytes, shared with a reader thread that may outlive
// the wait for it.
struct StderrBuffer {
  // Guards both `bytes` and `done`. The draining thread appends while the waiting side may already
  // be copying.
  std::mutex mutex;
  std::condition_variable done_signal;
  std::string bytes;
  bool done = false;
};

// Expects the thread that sets `done`. It joins that thread if it finishes within kReaderJoinWait
// and detaches it otherwise; one of the two must happen, since destroying a joinable std::thread
// ends the program. In the detached case the result is whatever had arrived by then.
std::string take_reader_bytes(const std::shared_ptr<StderrBuffer>& buffer, std::thread& reader) {
  std::unique_lock<std::mutex> lock(buffer->mutex);
  const bool finished =
      buffer->done_signal.wait_for(lock, kReaderJoinWait, [&buffer] { return buffer->done; });
  // Copied, not moved, because a reader that is still running may go on appending to the buffer.
  std::string bytes = buffer->bytes;
  lock.unlock();
  if (finished) {
    reader.join();
  } else {
    reader.detach();
  }
  return bytes;
}

}  // namespace

const record::RecordSpec<TresslinWorkflowReceipt>& TresslinWorkflowReceipt::spec() {
  using R = TresslinWorkflowReceipt;
  // Built once, on first use, and shared by later calls; C++ makes the initialization of a local
  // static thread-safe.
  static const record::RecordSpec<R> spec{
      "TresslinWorkflowReceipt",
      record::UnknownFields::Ignore,
      {
          record::field("enabled", &R::enabled),
          record::field("run_id", &R::run_id),
          record::field("generation", &R::generation),
          record::field("manifest_path", &R::manifest_path),
          record::field("theme_count", &R::theme_count),
          record::field("annotated", &R::annotated),
          record::field("blockers", &R::blockers),
          record::field("command", &R::command),
          record::field("actor", &R::actor),
          record::field("model", &R::model),
          record::field("trace_dir", &R::trace_dir),
          record::field("elapsed_ms", &R::elapsed_ms),
      }};
  return spec;
}

Result<TresslinWorkflowReceipt> TresslinWorkflowReceipt::from_value(const Json& value) {
  return record::read_json_value<TresslinWorkflowReceipt>(value);
}

// The compact form stays on one line, which the run-level JSONL log needs. The pretty form is for
// the workspace file.
std::string TresslinWorkflowReceipt::to_compact_text() const { return ordered_text(*this, false); }
std::string TresslinWorkflowReceipt::to_pretty_text() const { return ordered_text(*this, true); }

// ---- Export ----

Result<std::size_t> export_gepa_rollouts_to_v4(const Json& rollouts, const fs::path& trace_dir) {
  // Zero is not an error: the caller reads it as "no evidence yet" and then skips the command
  // altogether.
  if (!rollouts.is_array() || rollouts.empty()) return std::size_t{0};
  std::vector<std::size_t> order(rollouts.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  // Sorts positions, not rows, so each row keeps its original index for its id. Failed rows come
  // first, then lower rewards, then later positions. If row 0 succeeded with 1.0 and rows 1, 2 and
  // 3 failed with 0.5, 0.0 and 0.0, the order is 3, 2, 1, 0.
  std::sort(order.begin(), order.end(), [&rollouts](std::size_t left, std::size_t right) {
    const bool left_failed = failed_first(rollouts[left]);
    const bool right_failed = failed_first(rollouts[right]);
    if (left_failed != right_failed) return left_failed;
    const double left_reward = reward_of(rollouts[left]);
    const double right_reward = reward_of(rollouts[right]);
    if (left_reward != right_reward) return left_reward < right_reward;
    // Positions are unique, so no two entries compare equal and the order is the same on each run
    // although std::sort is not stable.
    return left > right;
  });
  // Cutting after the sort drops the end of the list, which is where successful rows with high
  // rewards are.
  if (order.size() > kExportedRolloutCap) order.resize(kExportedRolloutCap);

  std::size_t written = 0;
  for (const std::size_t position : order) {
    const Json& row = rollouts[position];
    const std::string candidate = text_member_or(row, "candidate_id", "unknown");
    std::string task;
    // A task_id that is present but not text becomes "unknown"; example_id is tried only when
    // task_id is absent altogether.
    if (const Json* task_id = member(row, "task_id")) {
      task = task_id->is_string() ? task_id->get<std::string>() : "unknown";
    } else {
      task = text_member_or(row, "example_id", "unknown");
    }
    const double reward = reward_of(row);
    const std::string status = text_member_or(row, "status", "completed");
    // The number is the row's position in the input, not its rank after sorting: candidate "c1"
    // with task "t7" in row 12 gives "gepa-c1-t7-0012". It keeps ids apart when one candidate ran
    // the same task twice.
    const std::string rollout_id = fmt::format("gepa-{}-{}-{:04}", candidate, task, position);
    const std::string span_id = rollout_id + "-span-0001";
    const Json* usage = member(row, "usage");

    Json metadata{{"candidate_id", candidate}, {"source", "gepa_tresslin_workflow_export"}, {"task_id", task}};
    // Copied only when the row has it, unlike the fields of `content`, where an absent one appears
    // as null.
    if (const Json* stage = member(row, "evaluation_stage")) metadata["evaluation_stage"] = *stage;
    // Becomes the text of the assistant message below, serialized to one compact string, so a
    // reader of the trace has to parse that string as JSON again.
    const Json content{{"expected", copy_or_null(row, "expected")},
                       {"failure", copy_or_null(row, "failure")},
                       {"outcome", copy_or_null(row, "outcome")},
                       {"prediction", copy_or_null(row, "prediction")},
                       {"rationale_text", copy_or_null(row, "rationale_text")},
                       {"reward", as_float(reward)},
                       {"summary", copy_or_null(row, "summary")},
                       {"text", copy_or_null(row, "text")}};
    // Describes the rollout as a single span with a single event. Both carry the same span_id, and
    // the rollout id doubles as the run and correlation id, so these must change together.
    const Json document{
        {"events", Json::array({Json{{"metadata", {{"candidate_id", candidate}}},
                                     {"sequence_index", 1},
                                     {"span_id", span_id},
                                     {"type", "lm_call"}}})},
        {"metadata", metadata},
        {"rollout_id", rollout_id},
        {"schema_version", "quarn_rollout_trace_v4"},
        {"span_count", 1},
        {"spans",
         Json::array({Json{
             {"call_index", 1},
             {"metadata", {{"candidate_id", candidate}, {"task_id", task}}},
             {"metrics", {{"reward_total", as_float(reward)}}},
             {"request", {{"messages", Json::array({Json{{"content", "GEPA Craftax search evidence"}, {"role", "system"}},
                                                     Json{{"content", "task=" + task + "; candidate=" + candidate},
                                                          {"role", "user"}}})},
                          {"provider_hint", "openai_compat"}}},
             {"response", {{"message", {{"content", json::write_compact(content)}, {"role", "assistant"}}},
                           {"usage", usage != nullptr ? *usage : Json::object()}}},
             {"run_id", rollout_id},
             {"span_id", span_id}}})},
        {"status", status},
        {"summary", {{"candidate_id", candidate},
                     {"expected", copy_or_null(row, "expected")},
                     {"outcome_reward", as_float(reward)},
                     {"prediction", copy_or_null(row, "prediction")},
                     {"reward", as_float(reward)},
                     {"task_id", task}}},
        {"trace_correlation_id", rollout_id},
        {"trace_schema_version", 4},
    };
    // The first failed write ends the export. Files already written stay until the next generation
    // clears the trace directory.
    QUARN_CHECK(write_pretty_file(trace_dir / file_name_for(rollout_id), document));
    ++written;
  }
  return written;
}

// ---- Command ----

std::string resolve_tresslin_command(std::string_view command) {
  // Only trims the setting. No path lookup or expansion happens here.
  return std::string(text::trim_whitespace(command));
}

// The limit counts bytes, and the ellipsis is added on top of it. The cut moves back while it
// points at a UTF-8 continuation byte: if it lands on the second byte of a two-byte character, it
// steps back one and drops that character whole.
std::string truncate_for_error(std::string_view value) {
  if (value.size() <= kErrorTextBytes) return std::string(value);
  std::size_t cut = kErrorTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "\u2026";
}

// Runs the command to its end or to the limit and returns its status with the collected standard
// error. An unsuccessful exit is not an error at this level; the caller judges the status. Failing
// to start, failing to wait and running out of time are errors.
Result<CommandResult> run_command_with_timeout(const process::SpawnOptions& command,
                                               std::uint64_t timeout_seconds, std::string_view display_name,
                                               const TresslinServices& services) {
  // Works on a copy, so the caller's options stay as they were. The group and stream settings
  // below replace whatever the caller had chosen.
  process::SpawnOptions options = command;
  // Without a group of its own, the kill on timeout could not reach the child's descendants
  // without also aiming at this process's group.
  options.own_process_group = true;
  options.stdout_setup = process::StreamSetup::null();
  options.stderr_setup = process::StreamSetup::pipe();
  auto spawned = services.launcher->spawn(options);
  if (!spawned.ok()) {
    const std::string reason = spawned.error().source().value_or(spawned.error().to_string());
    return OptimizerError::config(fmt::format("failed to spawn {}: {}", display_name, reason));
  }
  std::unique_ptr<process::ChildProcess> child = std::move(spawned).value();

  // Shared ownership matters here: if take_reader_bytes detaches the finisher, its threads still
  // use the buffer after this function has returned.
  auto buffer = std::make_shared<StderrBuffer>();
  std::thread reader = process::drain_pipe(
      child->take_pipe(process::OutputStream::Stderr), [buffer](std::string_view chunk) {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        buffer->bytes.append(chunk);
      });
  // drain_pipe ends its thread at end of input; mark completion from a
  // second, tiny waiter so the bounded wait can see it.
  std::thread finisher([buffer, reader = std::move(reader)]() mutable noexcept {
    reader.join();
    std::lock_guard<std::mutex> lock(buffer->mutex);
    buffer->done = true;
    buffer->done_signal.notify_all();
  });

  const system::Clock& clock = *services.clock;
  const auto start = clock.steady_now();
  const auto limit = std::chrono::seconds(timeout_seconds);
  while (true) {
    // The child is polled before the limit is tested, so one that ended during the last sleep
    // counts as finished even if the limit has passed meanwhile.
    if (const auto status = child->try_wait()) {
      if (status->wait_error) {
        // Called for its handling of the thread; the bytes are dropped. Each return after the
        // thread starts has to pass through this call.
        take_reader_bytes(buffer, finisher);
        return OptimizerError::config(
            fmt::format("failed waiting on {}: {}", display_name, *status->wait_error));
      }
      CommandResult result;
      result.status = *status;
      result.stderr_bytes = take_reader_bytes(buffer, finisher);
      return result;
    }
    if (clock.steady_now() - start > limit) {
      // The whole group: a wrapper script's children must not outlive it
      // holding the pipe or the workspace.
      child->signal_group(SIGKILL);
      child->send_signal(SIGKILL);
      // Gives the killed child a bounded time to be collected, so a process that will not go away
      // cannot hold the run here.
      child->wait_for(std::chrono::seconds(5));
      take_reader_bytes(buffer, finisher);
      return OptimizerError::config(
          fmt::format("{} exceeded timeout of {}s", display_name, timeout_seconds));
    }
    clock.sleep_for(kPollInterval);
  }
}

// ---- Artifacts ----

Status write_theme_artifacts(const fs::path& state_dir, const Json& registry, std::uint64_t generation) {
  // The registry is replaced each time, while the other two files are created only if missing.
  // Text the command has already written to them is therefore kept at this point.
  QUARN_CHECK(write_pretty_file(state_dir / "tresslin_theme_registry.json", registry));
  const auto& door = files::real_file_system();
  // An empty file is a valid JSONL file with no rows, so readers find the file even when there are
  // no annotations.
  if (!door.status(state_dir / "tresslin_trace_annotations.jsonl")) {
    QUARN_CHECK(door.replace(state_dir / "tresslin_trace_annotations.jsonl", ""));
  }
  if (!door.status(state_dir / "tresslin_proposer_context.md")) {
    QUARN_CHECK(door.replace(state_dir / "tresslin_proposer_context.md",
                             fmt::format("# tresslin GEPA proposer context\n\nNo search evidence exported for "
                                         "generation {} yet.\n",
                                         generation)));
  }
  return {};
}

// Reads the manifest, picks a registry, counts its contents and writes the three state files. It
// succeeds even if the counts are zero; refusing such a result is left to the caller.
Result<AnnotationCounts> materialize_tresslin_artifacts_from_manifest(const fs::path& manifest_path,
                                                                      const fs::path& state_dir) {
  const auto& door = files::real_file_system();
  QUARN_TRY(std::string content, door.read(manifest_path));
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(content);
  if (!parsed.ok()) {
    // The reader's own message with the position it stopped at.
    const OptimizerError& error = parsed.error();
    return OptimizerError::config(fmt::format("invalid tresslin annotate manifest {}: {}",
                                              files::path_text(manifest_path),
                                              error.source().value_or(std::string(error.message()))));
  }
  // Held by value for the whole function, because the `themes` and `traces` pointers below look
  // into it.
  const Json registry = choose_registry(*parsed);
  const Json* themes = member(registry, "themes");
  const Json* traces = trace_list(registry);
  const std::uint64_t theme_count = themes != nullptr && themes->is_array() ? themes->size() : 0;
  const std::uint64_t annotated = traces != nullptr && traces->is_array() ? traces->size() : 0;
  std::uint64_t blockers = 0;
  if (traces != nullptr && traces->is_array()) {
    for (const Json& entry : *traces) {
      const Json* blocker = member(entry, "blocker");
      // Only a literal true counts as a blocker; the text "true" or the number 1 does not.
      if (blocker != nullptr && blocker->is_boolean() && blocker->get<bool>()) ++blockers;
    }
  }
  // The generation number appears only in the placeholder context, and that file is overwritten
  // further down, so the zero passed here never lasts.
  QUARN_CHECK(write_theme_artifacts(state_dir, registry, 0));

  const Json* headline = member(registry, "headline");
  std::string context = "# tresslin GEPA proposer context\n\n";
  context += (headline != nullptr && headline->is_string() ? headline->get<std::string>()
                                                          : std::string("tresslin GEPA trace annotate completed"));
  context += "\n\n";
  context += fmt::format("- annotated traces: {}\n- blockers: {}\n- themes: {}\n\n", annotated, blockers, theme_count);
  if (themes != nullptr && themes->is_array()) {
    context += "## Themes\n";
    for (const Json& theme : *themes) {
      const Json* name = member(theme, "theme");
      // A `theme` member wins even when it is not text; the line then shows "unknown" and `name`
      // is not tried.
      if (name == nullptr) name = member(theme, "name");
      const std::string shown = name != nullptr && name->is_string() ? name->get<std::string>() : "unknown";
      // A theme "drift" with count 3 is listed as "- drift (count=3)"; a missing or negative count
      // shows as 0.
      context += fmt::format("- {} (count={})\n", shown, count_of(member(theme, "count")));
    }
    context += "\n";
  }
  context +=
      "Use these themes and annotations as wall-safe evidence when proposing prompt candidates. Cite "
      "theme names and trace_ids; do not invent evaluation-split labels or selection scores.\n";
  QUARN_CHECK(door.replace(state_dir / "tresslin_proposer_context.md", context));

  // One compact line per trace, as JSONL requires. If the registry has no trace list, the string
  // stays empty and the file is replaced with an empty one.
  std::string lines;
  if (traces != nullptr && traces->is_array()) {
    for (const Json& entry : *traces) lines += json::write_compact(entry) + "\n";
  }
  QUARN_CHECK(door.replace(state_dir / "tresslin_trace_annotations.jsonl", lines));
  // The order of these three values must match the structured binding in
  // prepare_tresslin_workflow_for_generation. All are plain counts, so swapping two would still
  // compile.
  return AnnotationCounts{theme_count, annotated, blockers};
}

// ---- Receipts ----

Status write_receipt(const fs::path& workspace_root, const TresslinWorkflowReceipt& receipt) {
  return files::real_file_system().replace(workspace_root / "tresslin_workflow_receipt.json",
                                           receipt.to_pretty_text());
}

Status append_run_receipt(const fs::path& workspace_root, const TresslinWorkflowReceipt& receipt) {
  // The run directory is taken to be two levels above the workspace: for "/runs/r1/proposers/g3"
  // the line goes to "/runs/r1/tresslin_workflow_receipts.jsonl". A path too short to have such a
  // directory is skipped and still counts as success.
  const fs::path parent = workspace_root.parent_path();
  if (parent.empty() || parent == workspace_root) return {};
  const fs::path run_dir = parent.parent_path();
  if (run_dir.empty() || run_dir == parent) return {};
  QUARN_TRY(auto log, files::real_file_system().open_append(run_dir / "tresslin_workflow_receipts.jsonl"));
  // Adds one line and leaves earlier ones alone, so the log grows across generations while the
  // workspace receipt is replaced.
  return log->append(receipt.to_compact_text() + "\n");
}

// ---- One generation ----

Result<std::optional<TresslinWorkflowReceipt>> prepare_tresslin_workflow_for_generation(
    const config::QuarnOptimizerConfig& config, const Json& rollouts, const fs::path& workspace_root,
    std::uint64_t generation, const TresslinServices& services) {
  const fs::path state_dir = workspace_root / "state";
  const fs::path trace_dir = workspace_root / "tresslin_traces";
  const fs::path manifest_path = workspace_root / "tresslin_gepa_annotate.manifest.json";
  // Cleaning comes before the enabled check on purpose of effect: a workflow that has been
  // switched off must not leave an earlier generation's evidence for the proposer to read.
  for (const std::string_view stale : kStaleStateFiles) {
    QUARN_CHECK(remove_if_present(state_dir / std::string(stale), false));
  }
  QUARN_CHECK(remove_if_present(manifest_path, false));
  QUARN_CHECK(remove_if_present(workspace_root / "tresslin_workflow_receipt.json", false));
  QUARN_CHECK(remove_if_present(trace_dir, true));

  const auto& settings = config.tresslin_workflow;
  // An empty optional means the workflow is disabled. A tolerated failure returns a receipt
  // instead, so callers can tell the two apart.
  if (!settings.enabled) return std::optional<TresslinWorkflowReceipt>();

  const system::Clock& clock = *services.clock;
  const auto start = clock.steady_now();
  TresslinWorkflowReceipt receipt;
  receipt.run_id = config.run.run_id;
  receipt.generation = generation;
  // Filled in before the work starts, so the receipt names the command, actor and model even when
  // a later step fails.
  receipt.command = resolve_tresslin_command(settings.command);
  receipt.actor = settings.actor;
  receipt.model = settings.model;

  // Collects the steps whose failure fail_closed may forgive. The cleanup above and the receipt
  // writes below stand outside, so their errors are returned whatever that setting says.
  const auto run = [&]() -> Status {
    const auto& door = files::real_file_system();
    QUARN_CHECK(door.create_directories(state_dir));
    QUARN_CHECK(door.create_directories(trace_dir));
    QUARN_TRY(std::size_t exported, export_gepa_rollouts_to_v4(rollouts, trace_dir));
    // With nothing to annotate, no command is started. An empty registry and the placeholders are
    // written, and the generation counts as a success with zero counts.
    if (exported == 0) {
      const Json registry{
          {"headline", fmt::format("tresslin workflow enabled but no rollout evidence yet for generation {}",
                                   generation)},
          {"optimizer", "gepa"},
          {"themes", Json::array()},
          {"traces", Json::array()}};
      QUARN_CHECK(write_theme_artifacts(state_dir, registry, generation));
      receipt.trace_dir = files::path_text(trace_dir);
      return {};
    }
    const std::string spec(text::trim_whitespace(settings.spec));
    // An empty or blank spec fails here as well, before any process is started.
    if (!regular_file(spec)) {
      return OptimizerError::config(fmt::format(
          "tresslin_workflow.spec not found: {} (paths resolve against the config TOML's directory; give an "
          "absolute path or one relative to it)",
          spec));
    }
    process::SpawnOptions options;
    // The directories go to the command as one JSON argument, with the state directory as its
    // artifact_dir. The run id combines run and generation: run "r1" in generation 7 gives
    // "gepa-r1-g007-tresslin".
    options.argv = {receipt.command,
                    "run",
                    spec,
                    "--actor",
                    settings.actor,
                    "--args",
                    json::write_compact(Json{{"artifact_dir", files::path_text(state_dir)},
                                             {"trace_dir", files::path_text(trace_dir)}}),
                    "--out",
                    files::path_text(manifest_path),
                    "--run-id",
                    fmt::format("gepa-{}-g{:03}-tresslin", config.run.run_id, generation)};
    // A blank model is treated as unset and the flag is left out; the receipt still records the
    // setting as configured.
    if (settings.model && !text::trim_whitespace(*settings.model).empty()) {
      options.argv.push_back("--model");
      options.argv.push_back(*settings.model);
    }
    QUARN_TRY(CommandResult result,
              run_command_with_timeout(options, settings.timeout_seconds, receipt.command, services));
    if (!result.status.success()) {
      const std::string code = result.status.code ? fmt::format("Some({})", *result.status.code) : "None";
      // The bytes are made valid UTF-8 before the cut, because truncate_for_error relies on proper
      // character boundaries.
      return OptimizerError::config(fmt::format("tresslin workflow failed (exit {}): stderr={}", code,
                                                truncate_for_error(text::to_valid_utf8(result.stderr_bytes))));
    }
    // A successful exit is not enough. The old manifest was deleted at the start, so a file found
    // here cannot be left over from an earlier generation.
    if (!regular_file(manifest_path)) {
      return OptimizerError::config(fmt::format("tresslin workflow completed but missing manifest at {}",
                                                files::path_text(manifest_path)));
    }
    QUARN_TRY(AnnotationCounts counts, materialize_tresslin_artifacts_from_manifest(manifest_path, state_dir));
    const auto [themes, annotated, blockers] = counts;
    // Both counts must be above zero: three themes with no annotated traces are refused, and so
    // are traces without themes. The number of blockers plays no part in the decision.
    if (themes == 0 || annotated == 0) {
      return OptimizerError::config(fmt::format(
          "tresslin workflow produced empty annotate signal after exporting {} traces (theme_count={}, "
          "annotated={}, blockers={}, manifest={}). Refusing to continue with hollow state/tresslin_* "
          "artifacts; fix gepa_trace_annotate extraction/output or disable tresslin_workflow.",
          exported, themes, annotated, blockers, files::path_text(manifest_path)));
    }
    // Set after the last check, so a receipt shows a manifest and counts only for a result that
    // was accepted.
    receipt.manifest_path = files::path_text(manifest_path);
    receipt.theme_count = themes;
    receipt.annotated = annotated;
    receipt.blockers = blockers;
    receipt.trace_dir = files::path_text(trace_dir);
    return {};
  };

  if (Status outcome = run(); !outcome.ok()) {
    // With fail_closed set, the error leaves here and no receipt is written, neither in the
    // workspace nor in the run log.
    if (settings.fail_closed) return std::move(outcome).error();
    std::ostream& errors = services.error_stream != nullptr ? *services.error_stream : std::cerr;
    errors << "[gepa-tresslin] trace-annotation workflow failed for generation " << generation
           << "; continuing without annotations (fail_closed = false): " << outcome.error().to_string()
           << "\n";
    // After a tolerated failure the receipt claims no manifest, no counts and no trace directory,
    // while run, generation, command, actor and model stay.
    receipt.manifest_path.clear();
    receipt.theme_count = receipt.annotated = receipt.blockers = 0;
    receipt.trace_dir.clear();
  }
  // Covers the export, the command and the conversion, but neither the cleanup before the clock
  // was read nor the receipt writes that follow.
  const auto elapsed = clock.steady_now() - start;
  receipt.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  QUARN_CHECK(write_receipt(workspace_root, receipt));
  QUARN_CHECK(append_run_receipt(workspace_root, receipt));
  return std::optional<TresslinWorkflowReceipt>(std::move(receipt));
}

}  // namespace quarn_gepa::codex_app_server::tresslin_workflow
