/*
 * Runs agent turns on pooled app-server sessions and writes a receipt for each turn that succeeds,
 * or answers a turn from a stored receipt without starting an agent. A request is checked, its
 * static settings are hashed, and run, role and digest together pick the session; it is then
 * replayed or sent live on that session's thread. A live turn appends numbered events to the
 * session's log and writes its receipt last. A failed live turn retires its session, so the next
 * request with that key starts a new one. Known credentials are redacted from the outcome and the
 * artifacts before these are stored.
 */
#include "platform/agent_runtime/nano.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/usage.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/cache/canonical.hpp"
#include "platform/config/proposer.hpp"

namespace quarn_optimizer_platform::agent_runtime::nano {
namespace {

namespace fs = std::filesystem;

// Gives 0 when the clock did not advance, which keeps a negative difference from turning into a
// huge unsigned number. The cast cuts off fractions, so 1,999 microseconds count as 1 ms.
std::uint64_t millis_between(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// At the top of the range the value stays put instead of wrapping to 0, so a session's turn count
// cannot fall back below its limit.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == UINT64_MAX ? value : value + 1;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// A record's pretty text with its members in field order; `nested` writes
// the members that are records themselves (and answers true for them).
template <class T, class Nested>
void append_ordered_record(std::string& out, const T& value, int depth, const Nested& nested) {
  // The spec's field list sets the order of the members in the text, so reordering a record's spec
  // changes the text of its receipts.
  const auto& fields = T::spec().fields;
  out += "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    indent(out, depth + 1);
    json::append_quoted(out, fields[i].name);
    out += ": ";
    // The callback has first choice: when it answers true it has already written the value, and
    // the generic writer is skipped so that the member does not get two. Both work at `depth + 1`,
    // since the value sits one level inside this object.
    if (!nested(fields[i].name, out, depth + 1)) {
      json::append_pretty(out, fields[i].write(value), depth + 1);
    }
    if (i + 1 < fields.size()) out.push_back(',');
    out.push_back('\n');
  }
  indent(out, depth);
  out.push_back('}');
}

// The callback declines each member, so a member that is itself an object takes whatever order the
// generic JSON writer gives it.
template <class T>
void append_flat_record(std::string& out, const T& value, int depth) {
  append_ordered_record(out, value, depth, [](std::string_view, std::string&, int) { return false; });
}

Status write_text_creating_parent(const fs::path& path, std::string text,
                                  const files::FileSystem& fs) {
  // A bare file name has an empty parent path, and no directory is made for it. The closing
  // newline is added below, so callers pass the text without one.
  const fs::path parent = path.parent_path();
  if (!parent.empty()) QUARN_CHECK(fs.create_directories(parent));
  text.push_back('\n');
  // Written whole or not at all: a replay or a later validation must never
  // read half a receipt.
  return fs.replace_unsynced(path, text);
}

// The directory the recorder's files lie beneath, trusted as the caller's:
// a configured record directory is the operator's own, while the default one
// lies in the agent's workspace, where the agent may have put a link in its
// place, so only the workspace holding it is trusted.
fs::path recorder_root(const NanoCodexTurnRequest& request) {
  const std::optional<std::string>& configured = request.turn.proposer_config.nano_codex.record_dir;
  if (configured) return fs::path(*configured);
  // With a default directory of `/work/a/records` the root is `/work/a`. A bare `records` has an
  // empty parent path, and the root becomes `.`, the current directory.
  const fs::path parent = request.default_record_dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Works on the text of the paths and does not look at the disk, so links are left to the
// `_beneath` calls that take the result. Both sides are normalized first: root `/w/./rec` and path
// `/w/rec/turns/a.json` give `turns/a.json`.
fs::path relative_to_recorder(const fs::path& root, const fs::path& path) {
  return path.lexically_normal().lexically_relative(root.lexically_normal());
}

// As `write_text_creating_parent`, for a file below `root` reached without
// following a link.
Status write_record_beneath(const fs::path& root, const fs::path& path, std::string text,
                            const files::FileSystem& fs) {
  text.push_back('\n');
  return fs.replace_beneath(root, relative_to_recorder(root, path), text);
}

// A throw from the JSON writer becomes a json error here, so callers deal with a `Result` and not
// with exceptions.
Result<std::string> pretty_text(const Json& value) {
  try {
    return json::write_pretty(value);
  } catch (const std::exception& error) {
    return OptimizerError::json(error.what());
  }
}

// The encoding is checked before any parsing, so a file with bad bytes is reported by its path and
// not as a JSON syntax error.
Result<std::string> read_utf8_text(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, fs.read(path));
  if (!text::is_valid_utf8(content)) {
    return OptimizerError::io(files::path_text(path),
                              error::IoSource::other("stream did not contain valid UTF-8"));
  }
  return content;
}

// ` Web-Search ` becomes `web_search`, while camel case runs together: `webSearch` becomes
// `websearch`. That is why the matchers below test for both spellings.
std::string normalized_tool_type(std::string_view type) {
  std::string out = text::ascii_lowercase(text::trim_whitespace(type));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Expects a type that went through `normalized_tool_type`; the tests are for lower case and
// underscores. A type that matches nothing gives nullopt, and the caller then lists no tool for
// it.
std::optional<std::string> classify_item_type(const std::string& type) {
  if (contains(type, "commandexecution") || contains(type, "exec_command") || type == "exec" ||
      contains(type, "shell")) {
    return "exec";
  }
  if (contains(type, "filechange") || contains(type, "apply_patch")) return "apply_patch";
  // `read` is compared whole, because as a part it would also match words such as `thread`.
  if (contains(type, "read_file") || type == "read") return "read";
  // Must stay ahead of the plain `search` test: `web_search` contains `search` and would otherwise
  // count as the local search tool, which an allowed list may hold.
  if (contains(type, "websearch") || contains(type, "web_search")) return "unsupported:" + type;
  if (contains(type, "search") || contains(type, "grep")) return "search";
  return std::nullopt;
}

// Empty when nothing was added since `count` was taken. The check also keeps the begin iterator
// from being moved past the end.
std::vector<Json> messages_after(const std::vector<Json>& messages, std::size_t count) {
  if (count >= messages.size()) return {};
  return std::vector<Json>(messages.begin() + static_cast<std::ptrdiff_t>(count), messages.end());
}

// The messages of one turn of a pooled thread among those received since
// it was requested: none of another thread or naming another turn, and of
// those read before the turn was acknowledged only the ones naming it (the
// rest trail the thread's previous turn).
std::vector<Json> turn_messages(const std::vector<Json>& messages, std::size_t from,
                                std::size_t acknowledged_at, std::string_view thread_id,
                                std::string_view turn_id) {
  std::vector<Json> kept;
  for (std::size_t index = from; index < messages.size(); ++index) {
    const Json& message = messages[index];
    if (names_other_thread(message, thread_id) || names_other_turn(message, turn_id)) continue;
    // With `from` 10 and `acknowledged_at` 13, a message at index 11 that names no turn is
    // dropped, while the same message at index 14 is kept, since by then the new turn was the one
    // running.
    if (index < acknowledged_at && !extract_turn_id(message)) continue;
    kept.push_back(message);
  }
  return kept;
}

Result<std::map<std::string, Json>> capture_workspace_artifacts(
    const fs::path& working_dir, const std::vector<std::string>& artifact_paths,
    const files::FileSystem& fs);

OptimizerError bad_artifact_path(std::string_view path) {
  return OptimizerError::config(
      "nano-Codex replay artifact path must be a non-empty relative path without traversal: " +
      std::string(path));
}

// The most of one workspace artifact a turn's record keeps: a manifest is a
// few KiB, and the agent must not make the host hold more.
constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{16} << 20;
// The most of a stored static context read back: the task's program and
// information, a few KiB, in a directory the agent may write in.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{16} << 20;

Result<std::map<std::string, Json>> capture_workspace_artifacts(
    const fs::path& working_dir, const std::vector<std::string>& artifact_paths,
    const files::FileSystem& fs) {
  std::map<std::string, Json> artifacts;
  for (const std::string& path : artifact_paths) {
    if (!is_valid_artifact_path(path)) return bad_artifact_path(path);
    auto content = fs.read_beneath(working_dir, path, kMaxArtifactBytes);
    if (!content.ok()) {
      const auto* io = content.error().get_if<error::IoKind>();
      // A file that does not exist keeps its own I/O error, so a caller can tell an artifact the
      // agent did not write from one that is too large or not reachable as a regular file.
      if (io != nullptr && io->source.os_code == ENOENT) return std::move(content).error();
      return OptimizerError::proposer(fmt::format(
          "nano-Codex artifact {} must be a regular file of at most {} bytes (16 MiB), reached "
          "without links: {}",
          text::quoted_literal(path), kMaxArtifactBytes, content.error().to_string()));
    }
    if (!text::is_valid_utf8(*content)) {
      return OptimizerError::io(files::path_text(working_dir / path),
                                error::IoSource::other("stream did not contain valid UTF-8"));
    }
    // The artifact is kept as parsed JSON, so one that does not parse fails the capture. Its
    // spacing is not kept: a replay writes it back in the pretty form.
    QUARN_TRY(Json value, json_reader::parse_json(*content));
    // The key is made valid UTF-8 because it becomes a member name in the receipt. A path listed
    // twice is read twice, and the later reading stays.
    artifacts[text::to_valid_utf8(path)] = std::move(value);
  }
  return artifacts;
}

}  // namespace

// ---- Records ----

const record::RecordSpec<NanoAgentTurnIdentity>& NanoAgentTurnIdentity::spec() {
  using R = NanoAgentTurnIdentity;
  // Built at the first call and shared after that. The quoted names are the keys in the receipt's
  // text, and their order here is the order in which `append_ordered_record` writes them.
  static const record::RecordSpec<R> spec{
      "NanoAgentTurnIdentity",
      record::UnknownFields::Refuse,
      {
          record::field("request_id", &R::request_id),
          record::field("run_id", &R::run_id),
          record::field("role", &R::role),
          record::field("round", &R::round),
          record::field("treatment_preset", &R::treatment_preset),
          record::field("parent_candidate_id", &R::parent_candidate_id),
          record::field("workspace_id", &R::workspace_id),
      }};
  return spec;
}

const record::RecordSpec<NanoCodexLatency>& NanoCodexLatency::spec() {
  using R = NanoCodexLatency;
  // `run_live_turn` does not set `manifest_validation_ms`; `record_manifest_validation` fills it
  // in later with a second write of the receipt.
  static const record::RecordSpec<R> spec{
      "NanoCodexLatency",
      record::UnknownFields::Refuse,
      {
          record::field("cold_start_ms", &R::cold_start_ms),
          record::field("static_context_load_ms", &R::static_context_load_ms),
          record::field("first_token_ms", &R::first_token_ms),
          record::field("tool_round_trip_ms", &R::tool_round_trip_ms),
          record::field("manifest_validation_ms", &R::manifest_validation_ms),
          record::field("total_turn_ms", &R::total_turn_ms),
      }};
  return spec;
}

const record::RecordSpec<NanoCodexRecordedOutcome>& NanoCodexRecordedOutcome::spec() {
  using R = NanoCodexRecordedOutcome;
  static const record::RecordSpec<R> spec{
      "NanoCodexRecordedOutcome",
      record::UnknownFields::Refuse,
      {
          record::field("thread_id", &R::thread_id),
          record::field("turn_id", &R::turn_id),
          record::field("thread_response", &R::thread_response),
          record::field("final_turn", &R::final_turn),
          record::field("usage", &R::usage).require_in_array_form(),
          record::field("sent_messages", &R::sent_messages),
          record::field("received_messages", &R::received_messages),
          record::field("shutdown_warning", &R::shutdown_warning).require_in_array_form(),
      }};
  return spec;
}

// Copies member by member, and `to_outcome` copies the same members back. A member added to the
// record has to be added to both, or a replay returns it with its default value.
NanoCodexRecordedOutcome NanoCodexRecordedOutcome::from_live(const AgentTurnOutcome& outcome) {
  NanoCodexRecordedOutcome recorded;
  recorded.thread_id = outcome.thread_id;
  recorded.turn_id = outcome.turn_id;
  recorded.thread_response = outcome.thread_response;
  recorded.final_turn = outcome.final_turn;
  recorded.usage = outcome.usage;
  recorded.sent_messages = outcome.sent_messages;
  recorded.received_messages = outcome.received_messages;
  recorded.shutdown_warning = outcome.shutdown_warning;
  return recorded;
}

// Whatever else an `AgentTurnOutcome` may hold keeps its default value after a replay, as the
// record has no place for it.
AgentTurnOutcome NanoCodexRecordedOutcome::to_outcome() const {
  AgentTurnOutcome outcome;
  outcome.thread_id = thread_id;
  outcome.turn_id = turn_id;
  outcome.thread_response = thread_response;
  outcome.final_turn = final_turn;
  outcome.usage = usage;
  outcome.sent_messages = sent_messages;
  outcome.received_messages = received_messages;
  outcome.shutdown_warning = shutdown_warning;
  return outcome;
}

const record::RecordSpec<NanoCodexTurnReceipt>& NanoCodexTurnReceipt::spec() {
  using R = NanoCodexTurnReceipt;
  // A live turn leaves `schema_version`, `mode` and `terminal_reason` at the defaults of the type;
  // `replay_turn` overwrites the last two.
  static const record::RecordSpec<R> spec{
      "NanoCodexTurnReceipt",
      record::UnknownFields::Refuse,
      {
          record::field("schema_version", &R::schema_version),
          record::field("mode", &R::mode),
          record::field("identity", &R::identity),
          record::field("session_id", &R::session_id),
          record::field("session_reused", &R::session_reused),
          record::field("static_context_sha256", &R::static_context_sha256),
          record::field("static_context_cache_hit", &R::static_context_cache_hit),
          record::field("allowed_tools", &R::allowed_tools),
          record::field("observed_tools", &R::observed_tools),
          record::field("event_id_start", &R::event_id_start),
          record::field("event_id_end", &R::event_id_end),
          record::field("terminal_reason", &R::terminal_reason),
          record::field("live_model_calls", &R::live_model_calls),
          record::field("live_tool_calls", &R::live_tool_calls),
          record::defaulted("workspace_artifacts", &R::workspace_artifacts, record::JsonMapCodec{},
                            std::map<std::string, Json>{})
              .require_in_array_form(),
          record::field("latency", &R::latency),
          record::field("outcome", &R::outcome),
      }};
  return spec;
}

Json NanoCodexTurnReceipt::to_json() const { return record::write_record(*this); }

// ---- Record files ----

std::string receipt_text(const NanoCodexTurnReceipt& receipt) {
  std::string out;
  append_ordered_record(out, receipt, 0, [&receipt](std::string_view name, std::string& text,
                                                    int depth) {
    // These names must match the ones in the spec. A member that is a record but has no branch
    // here falls through to the generic writer, and its own members then take that writer's order.
    if (name == "identity") {
      append_flat_record(text, receipt.identity, depth);
    } else if (name == "latency") {
      append_flat_record(text, receipt.latency, depth);
    } else if (name == "outcome") {
      append_flat_record(text, receipt.outcome, depth);
    } else {
      return false;
    }
    return true;
  });
  return out;
}

Status write_json(const fs::path& path, const Json& value, const files::FileSystem& fs) {
  // The text is built before the file is touched, so a value that cannot be written as JSON leaves
  // an existing file as it was.
  QUARN_TRY(std::string text, pretty_text(value));
  return write_text_creating_parent(path, std::move(text), fs);
}

// Receipts go through `receipt_text` instead of the generic pretty writer, which keeps their
// members in the order of the spec.
Status write_json(const fs::path& path, const NanoCodexTurnReceipt& receipt,
                  const files::FileSystem& fs) {
  return write_text_creating_parent(path, receipt_text(receipt), fs);
}

Result<Json> read_json(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, read_utf8_text(path, fs));
  return json_reader::parse_json(content);
}

Result<NanoCodexTurnReceipt> read_receipt(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, read_utf8_text(path, fs));
  return record::read_json_text<NanoCodexTurnReceipt>(content);
}

// Judges the text of the path only; links on the way are a matter for the `_beneath` calls.
// `out/manifest.json`, `a/./b` and `a//b` pass, while the empty path, `/a`, `./a` and `a/../b` are
// refused.
bool is_valid_artifact_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // The bound includes the size because a trailing slash leaves one empty step: for `a/`, `start`
  // becomes 2, which equals the size, and the empty step is skipped.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view step = path.substr(start, end - start);
    if (!step.empty()) {
      // A "." inside the path is dropped, as the platform splits paths; one
      // at the start stays a step and is not a plain name.
      if (step == "..") return false;
      if (step == "." && first) return false;
      first = false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return !first;
}

// Turns an id into a single file name, with no slash left in it. Different ids can give the same
// name, as `a/b` and `a_b` do; the identity stored in the receipt tells them apart when
// `replay_turn` compares it.
std::string sanitize_component(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t index = 0;
  while (index < value.size()) {
    const unsigned char byte = static_cast<unsigned char>(value[index]);
    if (byte < 0x80) {
      const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_';
      out.push_back(kept ? static_cast<char>(byte) : '_');
      ++index;
      continue;
    }
    // Moves `index` past the whole character, so a letter of two or three bytes gives one
    // underscore and not one for each byte.
    text::decode_utf8(value, index);
    out.push_back('_');
  }
  return out;
}

// Modes get the same trimming, lowercasing and dash replacement as tool types, so ` Replay ` in
// the settings selects the replay as well.
std::string normalize_mode(std::string_view mode) { return normalized_tool_type(mode); }

// ---- Tools ----

void collect_forbidden_tool_types(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& element : value) collect_forbidden_tool_types(element, out);
    return;
  }
  if (!value.is_object()) return;
  // The walk goes through nested objects and lists, so a `type` is found at whatever depth it
  // sits. An item with the type `mcpToolCall` adds `unsupported:mcptoolcall`, a single entry
  // although two of the tests match it.
  for (const auto& [key, member] : value.items()) {
    if (key == "type" && member.is_string()) {
      const std::string type = normalized_tool_type(member.get_ref<const std::string&>());
      if (contains(type, "mcp") || contains(type, "toolcall") || contains(type, "tool_call") ||
          contains(type, "websearch") || contains(type, "web_search")) {
        out.push_back("unsupported:" + type);
      }
    }
    // Runs for string members as well, `type` included; the call returns at once for anything that
    // is neither a list nor an object.
    collect_forbidden_tool_types(member, out);
  }
}

std::vector<std::string> observed_tools(const std::vector<Json>& received_messages) {
  std::vector<std::string> tools;
  for (const Json& message : received_messages) {
    const auto method = message.is_object() ? message.find("method") : message.end();
    if (message.is_object() && method != message.end() && method->is_string() &&
        *method == "item/started") {
      // This branch counts starts, so a later message about the same item adds no second entry
      // from here. Names are not made unique: `run_live_turn` takes the length of the list as the
      // number of tool calls.
      const Json::json_pointer item_type("/params/item/type");
      if (message.contains(item_type) && message.at(item_type).is_string()) {
        const std::string type =
            normalized_tool_type(message.at(item_type).get_ref<const std::string&>());
        if (auto tool = classify_item_type(type)) tools.push_back(std::move(*tool));
      }
    }
    collect_forbidden_tool_types(message, tools);
  }
  return tools;
}

Status validate_observed_tools(const std::vector<std::string>& allowed,
                               const std::vector<std::string>& observed) {
  // The names are compared exactly, so an `unsupported:` name passes only when the allowed list
  // spells it the same way. A turn in which no tool was observed passes with any list.
  for (const std::string& tool : observed) {
    if (std::find(allowed.begin(), allowed.end(), tool) == allowed.end()) {
      return OptimizerError::proposer(
          "nano-Codex observed tool " + text::quoted_literal(tool) +
          " outside the configured bounded tool set; no fallback is permitted");
    }
  }
  return ok_status();
}

// ---- Static context ----

Result<std::string> static_context_digest(const NanoCodexTurnRequest& request) {
  QUARN_TRY(Json proposer, config::proposer_config_to_json_checked(request.turn.proposer_config));
  // The serialized settings are expected to hold this object, and the erasing below needs it. Its
  // absence is reported as a broken invariant and not as a mistake in the user's settings.
  auto nano_codex = proposer.find("nano_codex");
  if (nano_codex == proposer.end() || !nano_codex->is_object()) {
    return OptimizerError::invariant("serialized proposer config is missing nano_codex");
  }
  // A recording and its replay differ in exactly these three settings.
  nano_codex->erase("mode");
  nano_codex->erase("record_dir");
  nano_codex->erase("replay_dir");
  // What is hashed here decides two things: which requests may share a session, as the digest is
  // part of the pool key, and which recordings a replay accepts. Adding a member changes the
  // digests, so earlier recordings no longer match.
  const Json digested = Json{
      {"client_name", request.turn.client_name},
      {"client_version", request.turn.client_version},
      {"model", request.turn.model},
      {"proposer", std::move(proposer)},
      {"static_context", request.static_context},
  };
  return cache::stable_json_hash(digested);
}

// ---- Replay and the manifest-validation record ----

Result<NanoCodexExecution> replay_turn(const NanoCodexTurnRequest& request,
                                       const fs::path& replay_dir, const fs::path& receipt_path,
                                       std::string_view digest, const files::FileSystem& fs) {
  // The recording is found by the request id alone, so the comparisons that follow are what ties
  // it to this request.
  const fs::path recorded_path =
      replay_dir / "turns" / (sanitize_component(request.identity.request_id) + ".json");
  QUARN_TRY(NanoCodexTurnReceipt recorded, read_receipt(recorded_path, fs));
  // This check and the digest check come before the artifacts are written, so a recording that
  // does not match leaves the workspace as it was.
  if (!(recorded.identity == request.identity)) {
    return OptimizerError::invariant("nano-Codex replay identity mismatch for " +
                                     files::path_text(recorded_path));
  }
  if (recorded.static_context_sha256 != digest) {
    return OptimizerError::invariant("nano-Codex replay static context mismatch for " +
                                     files::path_text(recorded_path));
  }
  for (const auto& [path, value] : recorded.workspace_artifacts) {
    // The request's own artifact paths were checked in `run`, but these come from the recorded
    // file and have to pass the same test before they are joined to the workspace.
    if (!is_valid_artifact_path(path)) return bad_artifact_path(path);
    QUARN_TRY(std::string text, pretty_text(value));
    text.push_back('\n');
    // The workspace is the agent's: a link it left on the artifact's way is
    // replaced, not written through.
    QUARN_CHECK(fs.replace_beneath(request.turn.workspace, path, text));
  }
  // The copy keeps the recorded session id, tools, event range and outcome. What changes below is
  // the mode, the terminal reason, the live counts and the latency, since this run called no model
  // and no tool.
  NanoCodexTurnReceipt replayed = recorded;
  replayed.mode = "replay";
  replayed.terminal_reason = "replayed";
  replayed.live_model_calls = 0;
  replayed.live_tool_calls = 0;
  // Saved before the latency is reset and then put back, so the recorded validation time is the
  // one duration that carries over into the replayed receipt.
  const std::uint64_t recorded_validation = recorded.latency.manifest_validation_ms;
  replayed.latency = NanoCodexLatency{};
  replayed.latency.manifest_validation_ms = recorded_validation;
  QUARN_CHECK(write_record_beneath(recorder_root(request), receipt_path, receipt_text(replayed), fs));
  NanoCodexExecution execution;
  execution.outcome = recorded.outcome.to_outcome();
  execution.receipt = std::move(replayed);
  execution.receipt_path = receipt_path;
  // Kept with the execution because `record_manifest_validation` does not get the request and
  // still has to reach the receipt beneath the same root.
  execution.record_root = recorder_root(request);
  return execution;
}

Result<NanoCodexTurnReceipt> record_manifest_validation(const NanoCodexExecution& execution,
                                                        std::uint64_t milliseconds,
                                                        const files::FileSystem& fs) {
  // Works on a copy: the receipt inside `execution` keeps its old latency, and the returned one
  // matches the file. The whole receipt is written again, not just the changed number.
  NanoCodexTurnReceipt receipt = execution.receipt;
  receipt.latency.manifest_validation_ms = milliseconds;
  QUARN_CHECK(write_record_beneath(execution.record_root, execution.receipt_path,
                                   receipt_text(receipt), fs));
  return receipt;
}

// ---- The pool ----

NanoCodexSessionPool::NanoCodexSessionPool(NanoPoolServices services)
    : services_(std::move(services)) {}

NanoCodexSessionPool::~NanoCodexSessionPool() {
  // Sessions are not retired at the end (no sign-in copied back), but no
  // agent child may outlive the process that owns it.
  for (auto& [key, session] : sessions_) (void)session.client.terminate();
}

std::vector<std::string> NanoCodexSessionPool::session_keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : sessions_) keys.push_back(entry.first);
  return keys;
}

// Null for a key the pool does not hold. The pointer is good only while the session stays in the
// pool; `retire` erases the entry it points to.
const NanoCodexSession* NanoCodexSessionPool::session(std::string_view key) const {
  const auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : &found->second;
}

void NanoCodexSessionPool::retire(std::string_view key) {
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return;
  // Taken out of the pool before the sign-in is copied and the child is ended, so the pool no
  // longer lists the session whatever those steps return.
  NanoCodexSession session = std::move(found->second);
  sessions_.erase(found);
  const auto& home = session.client.auth_home();
  const auto& source = session.client.auth_source_home();
  // Has to come before `terminate`, which removes the agent home the sign-in is copied from. The
  // result is dropped so that a failed copy does not keep the child running.
  if (home && source) (void)persist_refreshed_chatgpt_codex_auth(*home, *source, *services_.fs);
  (void)session.client.terminate();
}

Result<NanoCodexExecution> NanoCodexSessionPool::run(NanoCodexTurnRequest request) {
  const config::ProposerConfig& proposer = request.turn.proposer_config;
  const config::NanoCodexConfig& nano_config = proposer.nano_codex;
  const files::FileSystem& fs = *services_.fs;
  // The checks from here to the digest touch no file and start no agent, so a refused request
  // leaves nothing behind.
  if (!nano_config.enabled) {
    return OptimizerError::config("nano-Codex request requires proposer.nano_codex.enabled = true");
  }
  if (proposer.runtime_substrate != config::ExecutionSubstrate::Local) {
    return OptimizerError::config(
        "nano-Codex supports only the explicit local substrate; fallback is forbidden");
  }
  const NanoAgentTurnIdentity& identity = request.identity;
  // `parent_candidate_id` is left out on purpose of the check: a request without a parent passes.
  // A field of nothing but spaces counts as empty.
  const std::pair<std::string_view, const std::string*> required_fields[] = {
      {"request_id", &identity.request_id},
      {"run_id", &identity.run_id},
      {"role", &identity.role},
      {"round", &identity.round},
      {"treatment_preset", &identity.treatment_preset},
      {"workspace_id", &identity.workspace_id},
  };
  for (const auto& [name, value] : required_fields) {
    if (text::trim_whitespace(*value).empty()) {
      return OptimizerError::config(
          fmt::format("nano-Codex identity field {} must be non-empty", name));
    }
  }
  for (const std::string& path : request.artifact_paths) {
    if (!is_valid_artifact_path(path)) return bad_artifact_path(path);
  }
  QUARN_TRY(const std::string digest, static_context_digest(request));
  // Requests share a session when run, role and digest agree. The round is not part of the key, so
  // later rounds continue on the same agent thread, while another model or static context leads to
  // a new session.
  const std::string pool_key = identity.run_id + ":" + identity.role + ":" + digest;

  const fs::path record_dir =
      nano_config.record_dir ? fs::path(*nano_config.record_dir) : request.default_record_dir;
  const fs::path turns_dir = record_dir / "turns";
  const fs::path sessions_dir = record_dir / "sessions";
  const fs::path static_dir = record_dir / "static_context";
  const fs::path root = recorder_root(request);
  // Made before the mode is looked at, because a replay writes its receipt beneath the same
  // directory as a live turn.
  for (const fs::path& dir : {turns_dir, sessions_dir, static_dir}) {
    QUARN_CHECK(fs.create_directories_beneath(root, relative_to_recorder(root, dir)));
  }
  const fs::path receipt_path = turns_dir / (sanitize_component(identity.request_id) + ".json");

  // A replay leaves here, before the stored static context and the pool are touched.
  if (normalize_mode(nano_config.mode) == "replay") {
    if (!nano_config.replay_dir) {
      return OptimizerError::config("nano-Codex replay requested without a replay_dir");
    }
    return replay_turn(request, fs::path(*nano_config.replay_dir), receipt_path, digest, fs);
  }

  const system::Clock& clock = *services_.runtime.clock;
  const auto load_started = clock.steady_now();
  const fs::path static_path = static_dir / (digest + ".json");
  bool cache_hit = false;
  // The default record directory lies in the agent's workspace: only a file
  // of its own reached without links counts, and anything else there (a
  // link, a pipe, a file of another's) is replaced.
  auto stored = fs.read_beneath(root, relative_to_recorder(root, static_path), kMaxRecordBytes);
  // A file that cannot be read, or is not valid UTF-8, counts as a miss and is written anew in the
  // else branch. One that is valid text but does not parse as JSON ends the run with that error.
  if (stored.ok() && text::is_valid_utf8(*stored)) {
    QUARN_TRY(Json stored_context, json_reader::parse_json(*stored));
    // The file is named by a digest that covers the static context, so its content should be
    // equal. A difference is refused, as the record would otherwise show a context that this turn
    // did not use.
    if (stored_context != request.static_context) {
      return OptimizerError::invariant("nano-Codex static context digest collision at " +
                                       files::path_text(static_path));
    }
    cache_hit = true;
  } else {
    QUARN_TRY(std::string text, pretty_text(request.static_context));
    QUARN_CHECK(write_record_beneath(root, static_path, std::move(text), fs));
  }
  // Covers the lookup and, on a miss, the writing of the file as well.
  const std::uint64_t static_context_load_ms = millis_between(load_started, clock.steady_now());

  // `turns` counts the turns that completed. With a limit of 3, a session at 2 is used once more;
  // at 3 it is retired here and this request starts a new one.
  if (const auto found = sessions_.find(pool_key);
      found != sessions_.end() && found->second.turns >= nano_config.max_turns_per_session) {
    retire(pool_key);
  }
  // Asked after the retirement above, so a session replaced for its turn limit counts as new, and
  // the receipt shows its cold start.
  const bool session_reused = sessions_.find(pool_key) != sessions_.end();
  if (!session_reused) {
    Result<NanoCodexSession> started = start_session(request, digest, pool_key);
    // A start-up failure quotes what the agent answered.
    if (!started.ok()) {
      return redact_failure(std::move(started).error(),
                            turn_credential_values(proposer, services_.runtime));
    }
    // The session enters the pool only once its start-up has succeeded, so a failed start leaves
    // no entry for the key.
    sessions_.emplace(pool_key, std::move(started).value());
  }
  const auto found = sessions_.find(pool_key);
  if (found == sessions_.end()) {
    return OptimizerError::invariant("nano-Codex session disappeared after initialization");
  }
  // The session is passed by reference: the turn advances the event id and the turn count of the
  // pooled entry itself.
  Result<NanoCodexExecution> result =
      run_live_turn(found->second, request, receipt_path, sessions_dir, cache_hit,
                    static_context_load_ms, session_reused);
  // A failed turn may leave the agent thread mid-turn or out of step with
  // the protocol; the session is never trusted again.
  if (!result.ok()) {
    // Reached by any error of `run_live_turn`, also one raised after the agent finished well, such
    // as a tool outside the allowed set or a receipt that could not be written.
    retire(pool_key);
    return redact_failure(std::move(result).error(),
                          turn_credential_values(proposer, services_.runtime));
  }
  return result;
}

Result<NanoCodexSession> NanoCodexSessionPool::start_session(const NanoCodexTurnRequest& request,
                                                             std::string_view digest,
                                                             std::string_view pool_key) {
  const system::Clock& clock = *services_.runtime.clock;
  // Taken before the child is started, so `cold_start_ms` covers the launch, the initialization
  // and the opening of the thread.
  const auto started = clock.steady_now();
  const CodexTurnRequest& turn = request.turn;
  QUARN_TRY(CodexAppServerClient client,
            CodexAppServerClient::start(turn.proposer_config, turn.workspace, turn.model,
                                        services_.runtime));
  const auto startup_wait = services_.runtime.timings.startup_wait;
  const std::chrono::nanoseconds stall = turn.message_stall_timeout;
  // A session that fails to start ends its child and removes the agent home
  // (it holds credentials); no pool holds it yet.
  const auto abandon = [&client](OptimizerError error) -> Result<NanoCodexSession> {
    (void)client.terminate();
    return error;
  };
  if (Status initialized = initialize_client(client, turn.client_name, turn.client_title,
                                             turn.client_version, startup_wait, stall);
      !initialized.ok()) {
    return abandon(std::move(initialized).error());
  }
  Json thread_params = turn.thread_start_params;
  // The agent reads its instructions from `developerInstructions`; the
  // `instructions` member stays for agents that read that one.
  if (thread_params.is_object() && thread_params.contains("instructions") &&
      !thread_params.contains("developerInstructions")) {
    // Reached only when the caller gave no `developerInstructions` of its own, which would
    // otherwise be overwritten. The change is made on a copy, as the request is const.
    thread_params["developerInstructions"] = thread_params["instructions"];
  }
  auto thread_request = client.send_request("thread/start", thread_params);
  if (!thread_request.ok()) return abandon(std::move(thread_request).error());
  auto answered = client.wait_for_response(*thread_request, startup_wait, stall);
  if (!answered.ok()) return abandon(std::move(answered).error());
  Json thread_response = std::move(answered).value();
  // Read as a copy while the response is still whole; the response itself is moved into the
  // session below.
  const std::optional<std::string> thread_id = extract_thread_id(thread_response);
  if (!thread_id) {
    return abandon(OptimizerError::proposer("nano-Codex thread/start response missing thread id: " +
                                            json::write_compact(thread_response)));
  }
  // The client moves into the session here, so `abandon` must not be called after this point. The
  // session id is the hash of the pool key: a session started later under the same key gets the
  // same id and goes on in the same log file.
  NanoCodexSession session{
      std::move(thread_response),
      millis_between(started, clock.steady_now()),
      std::move(client),
      cache::sha256_text(pool_key),
      std::string(digest),
      *thread_id,
      0,
      1,
  };
  return session;
}

Status NanoCodexSessionPool::append_event(NanoCodexSession& session, const fs::path& log_path,
                                          const NanoCodexTurnRequest& request,
                                          std::string_view kind, Json payload) {
  // The number is taken before the write, so an event that fails to be written uses its number up
  // and no later event of the session repeats it.
  const std::uint64_t event_id = session.next_event_id;
  session.next_event_id = saturating_increment(session.next_event_id);
  const auto since_epoch = services_.runtime.clock->now().time_since_epoch();
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The line is complete before the log is opened and goes out in one `append`, which keeps the
  // log at one JSON object per line. A clock set before 1970 gives a timestamp of 0 instead of a
  // wrapped one.
  std::string line = json::write_compact_ordered({
      {"schema_version", "quarn.nano_codex.event.v1"},
      {"event_id", event_id},
      {"timestamp_unix_ms", unix_ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(unix_ms)},
      {"session_id", session.session_id},
      {"request_id", request.identity.request_id},
      {"kind", std::string(kind)},
      {"payload", std::move(payload)},
  });
  line.push_back('\n');
  const fs::path root = recorder_root(request);
  QUARN_TRY(auto log, services_.fs->open_append_beneath(root, relative_to_recorder(root, log_path)));
  return log->append(line);
}

Result<NanoCodexExecution> NanoCodexSessionPool::run_live_turn(
    NanoCodexSession& session, const NanoCodexTurnRequest& request, const fs::path& receipt_path,
    const fs::path& sessions_dir, bool cache_hit, std::uint64_t static_context_load_ms,
    bool session_reused) {
  const CodexTurnRequest& turn = request.turn;
  const config::NanoCodexConfig& nano_config = turn.proposer_config.nano_codex;
  const system::Clock& clock = *services_.runtime.clock;
  const auto stall = std::chrono::nanoseconds(turn.message_stall_timeout);
  // The agent may print its credentials; no event or record keeps them.
  const std::vector<std::string> secrets =
      turn_credential_values(turn.proposer_config, services_.runtime);
  const fs::path log_path = sessions_dir / (session.session_id + ".events.jsonl");
  // Read before the first event is appended, so the receipt's range begins with `turn_requested`.
  const std::uint64_t event_id_start = session.next_event_id;
  QUARN_CHECK(append_event(session, log_path, request, "turn_requested",
                           Json{{"allowed_tools", json::array_of(nano_config.allowed_tools)},
                                {"session_reused", session_reused},
                                {"static_context_cache_hit", cache_hit},
                                {"static_context_sha256", session.static_context_sha256}}));
  // A cancelled request leaves two events in the log and sends nothing to the agent. It still ends
  // in an error, so `run` retires the session.
  if (request.cancelled) {
    QUARN_CHECK(append_event(session, log_path, request, "turn_cancelled",
                             Json{{"terminal_reason", "cancelled_before_start"}}));
    return OptimizerError::proposer(
        fmt::format("nano-Codex request {} cancelled before start", request.identity.request_id));
  }
  const auto turn_started = clock.steady_now();
  if (!turn.turn_start_params.is_object()) {
    return OptimizerError::invariant("nano-Codex turn params must be a JSON object");
  }
  Json params = turn.turn_start_params;
  CodexAppServerClient& client = session.client;
  // The client's lists also hold the messages of the session's earlier turns. The two sizes, taken
  // before anything is sent, mark where this turn begins: with 40 messages received so far, its
  // first one is at index 40.
  const std::size_t sent_before = client.sent_messages().size();
  const std::size_t received_before = client.received_messages().size();
  // These two replace whatever the request's parameters hold: the thread belongs to the session,
  // and the directory must be this turn's workspace, which can differ from the one the session was
  // started in.
  params["threadId"] = session.thread_id;
  params["cwd"] = files::path_text(fs::absolute(turn.workspace));
  QUARN_TRY(const std::uint64_t turn_request, client.send_request("turn/start", std::move(params)));
  // The thread's earlier turn may still be sending: what came before this
  // turn's start and does not name it is not this turn's.
  QUARN_TRY(const std::string turn_id,
            client.wait_for_turn_started(turn_request, session.thread_id,
                                         services_.runtime.timings.startup_wait, stall,
                                         EarlierMessages::KeepNamingTheTurn));
  // Taken right after the wait, before further messages are read. `turn_messages` uses it to tell
  // what may trail the previous turn from what belongs to this one.
  const std::size_t acknowledged_at = client.received_messages().size();
  // Ends when the agent acknowledges the start of the turn, not when the first text of the model
  // arrives.
  const std::uint64_t first_token_ms = millis_between(turn_started, clock.steady_now());
  // Kept as a `Result` and not returned at once, because a failed wait still needs the process
  // cleanup, the usage report and the interrupt that follow.
  Result<Json> finished = client.wait_for_turn_with_observer(
      session.thread_id, turn_id, std::chrono::nanoseconds(turn.turn_timeout), stall, nullptr);
  // The session lives on; what the turn started outside it (or left working
  // in its workspace, which need not be the one the session started in)
  // does not write after the turn's workspace is cleaned.
  client.end_detached_processes(turn.workspace);
  // The pointer is the caller's and may be null. Through it the caller learns what a failed turn
  // used, which the returned error does not carry.
  if (!finished.ok() && turn.failed_turn_usage != nullptr) {
    turn.failed_turn_usage->usage =
        usage_reported_so_far(turn_messages(client.received_messages(), received_before,
                                            acknowledged_at, session.thread_id, turn_id));
  }
  if (!finished.ok()) {
    (void)client.interrupt_turn(session.thread_id, turn_id,
                                services_.runtime.timings.interrupt_wait, stall);
    QUARN_CHECK(append_event(session, log_path, request, "turn_interrupted",
                             Json{{"error", redact_credentials(finished.error().to_string(), secrets)},
                                  {"turn_id", redact_credentials(turn_id, secrets)}}));
    return redact_failure(std::move(finished).error(), secrets);
  }
  Json final_turn = std::move(finished).value();
  std::vector<Json> received = turn_messages(client.received_messages(), received_before,
                                             acknowledged_at, session.thread_id, turn_id);
  // A `turn/failed` or `turn/interrupted` message also ends the wait without an error, so such a
  // turn is told apart from a completed one only here. It needs no interrupt, as it is already
  // over.
  if (Status completed = ensure_turn_completed(final_turn); !completed.ok()) {
    if (turn.failed_turn_usage != nullptr) turn.failed_turn_usage->usage = usage_reported_so_far(received);
    return redact_failure(std::move(completed).error(), secrets);
  }
  // The usage is found by the turn's id as the agent sent it, before any
  // text of the turn is redacted.
  std::optional<Json> usage = usage_from_messages(received, turn_id);
  // The final message is asked only when the turn's messages gave no usage under this turn id.
  if (!usage) usage = usage_from_message(final_turn);
  std::vector<std::string> tools = observed_tools(received);
  AgentTurnOutcome outcome;
  outcome.thread_id = session.thread_id;
  outcome.turn_id = turn_id;
  outcome.thread_response = session.thread_response;
  outcome.final_turn = std::move(final_turn);
  outcome.usage = std::move(usage);
  outcome.sent_messages = messages_after(client.sent_messages(), sent_before);
  outcome.received_messages = std::move(received);
  // Done on the whole outcome before the events and the receipt are built from it, so both take
  // the redacted messages.
  redact_credentials(outcome, secrets);
  // Comes before the messages are logged: a turn that used a tool outside the list leaves
  // `turn_requested` as its one event and gets no receipt.
  QUARN_CHECK(validate_observed_tools(nano_config.allowed_tools, tools));
  // The messages are logged after the turn is over and not as they arrive, so their timestamps
  // tell when they were written down.
  for (const Json& message : outcome.received_messages) {
    QUARN_CHECK(append_event(session, log_path, request, "protocol_received", message));
  }
  // Includes the time spent on logging the messages, but not the reading of the artifacts that
  // follows.
  const std::uint64_t total_turn_ms = millis_between(turn_started, clock.steady_now());
  QUARN_TRY(auto artifacts,
            capture_workspace_artifacts(turn.workspace, request.artifact_paths, *services_.fs));
  // What the agent wrote there is its text, as its messages are.
  for (auto& [path, value] : artifacts) redact_credentials(value, secrets);
  // An average over the time after the acknowledgement, the model's own time included. With 200 ms
  // to the acknowledgement, 3,200 ms in total and 3 tools it is 3,000 / 3 = 1,000 ms. Without
  // tools it is 0, which also avoids a division by zero.
  const std::uint64_t tool_round_trip_ms =
      tools.empty() ? 0
                    : (total_turn_ms > first_token_ms ? total_turn_ms - first_token_ms : 0) /
                          tools.size();
  // Appended after the artifacts were read, so a turn whose artifact is absent or refused does not
  // show as completed in the log.
  QUARN_CHECK(append_event(session, log_path, request, "turn_completed",
                           Json{{"observed_tools", json::array_of(tools)},
                                {"terminal_reason", "completed"},
                                {"turn_id", outcome.turn_id}}));
  session.turns = saturating_increment(session.turns);

  NanoCodexTurnReceipt receipt;
  receipt.identity = request.identity;
  receipt.session_id = session.session_id;
  receipt.session_reused = session_reused;
  receipt.static_context_sha256 = session.static_context_sha256;
  receipt.static_context_cache_hit = cache_hit;
  receipt.allowed_tools = nano_config.allowed_tools;
  // The size has to be read before the next line moves the list away.
  receipt.live_tool_calls = tools.size();
  receipt.observed_tools = std::move(tools);
  receipt.event_id_start = event_id_start;
  // `next_event_id` is the number the next event will get, so the last one used is one below it. A
  // turn starting at 8 with 5 messages uses 8 for the request, 9 to 13 for the messages and 14 for
  // the completion, and the range ends at 14.
  receipt.event_id_end = session.next_event_id - 1;
  receipt.live_model_calls = 1;
  receipt.workspace_artifacts = std::move(artifacts);
  // A reused session reports 0, so its start-up time appears in the receipt of its first turn and
  // is not counted again for later ones.
  receipt.latency.cold_start_ms = session_reused ? 0 : session.cold_start_ms;
  receipt.latency.static_context_load_ms = static_context_load_ms;
  receipt.latency.first_token_ms = first_token_ms;
  receipt.latency.tool_round_trip_ms = tool_round_trip_ms;
  receipt.latency.total_turn_ms = total_turn_ms;
  // Copies from the outcome, so it has to run before the outcome is moved into the execution
  // below.
  receipt.outcome = NanoCodexRecordedOutcome::from_live(outcome);
  // The last write of the turn: a receipt on disk means that the events were appended and the
  // artifacts captured. If it fails, the turn fails, although `turn_completed` is already in the
  // log.
  QUARN_CHECK(write_record_beneath(recorder_root(request), receipt_path, receipt_text(receipt),
                                   *services_.fs));

  NanoCodexExecution execution;
  execution.receipt = std::move(receipt);
  execution.outcome = std::move(outcome);
  execution.receipt_path = receipt_path;
  execution.record_root = recorder_root(request);
  return execution;
}

}  // namespace quarn_optimizer_platform::agent_runtime::nano
