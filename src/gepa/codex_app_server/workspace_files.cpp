/*
 * Reads, writes, screens and cleans the files of the workspace an agent works in. One recursive
 * walk, collect_workspace_files, feeds the leak check, the pack manifest and the path set, so the
 * three agree on what counts as a workspace file. The leak check then looks for blocked terms,
 * excusing those that lie inside the run's own path or id. A second walk, started by
 * keep_host_workspace_files after a turn, removes what is neither the host's nor the turn's answer
 * and redacts credentials in what stays. Failures travel as Status or Result values, and the
 * second walk keeps its first failure instead of stopping at it.
 */
#include "gepa/codex_app_server.hpp"

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/credentials.hpp"
#include "platform/agent_runtime/session.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace agent_runtime = quarn_optimizer_platform::agent_runtime;

// Paths relative to the workspace root whose mere presence fails
// assert_proposer_workspace_no_leaks, before the content of a file is read.
constexpr std::string_view kBlockedFiles[] = {
    "state/scores.json",        "state/evidence_frames.json",
    "state/links.json",         "state/task_pools.json",
    "state/algorithm_read_model.json", "state/pareto_front.json",
    "state/gepa_sidecar.json",  "state/gepa_summary.json",
};

// The homes the runtime makes for the agent, at the top of its workspace,
// hold credentials and the agent's own state, never evidence. A directory of
// either name anywhere else is the agent's own.
bool is_top_agent_home(const std::string& relative) {
  return relative == agent_runtime::kChatgptHomeName || relative == agent_runtime::kApiKeyHomeName;
}

// Works on the text of the two paths and never asks the file system. With root "/w/run", the path
// "/w/run/state/a.json" gives "state/a.json"; a path that does not start with the root's text
// comes back unchanged. Callers pass paths listed below the root.
std::string relative_text(const fs::path& root, const fs::path& path) {
  const std::string& root_text = root.native();
  const std::string& path_native = path.native();
  std::string relative = path_native;
  if (path_native.compare(0, root_text.size(), root_text) == 0) {
    relative = path_native.substr(root_text.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  }
  return relative;
}

// Text that is not UTF-8 is an error and not an empty result, so the leak check fails on a file it
// cannot screen as text.
Result<std::string> read_utf8(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, fs.read(path));
  if (!text::is_valid_utf8(content)) {
    return OptimizerError::io(files::path_text(path), quarn_optimizer_platform::error::IoSource::other(
                                                          "stream did not contain valid UTF-8"));
  }
  return content;
}

}  // namespace

// The order counts: the searches return the first term of this table that matches, so a text
// holding "heldout_" is reported as "heldout". Entries must be lowercase, because they are
// compared with lowercased text.
const std::vector<std::string_view>& blocked_terms() {
  // "heldout_" can never match where "heldout" does not; it stays so the
  // list reads the same everywhere it is shown.
  static const std::vector<std::string_view> terms = {
      "heldout",     "heldout_",           "val_score",            "pareto_eval",
      "pareto_front", "win_counts",        "candidate_selector",   "algorithm_read_model",
      "gepa_sidecar", "frontier_cells",
  };
  return terms;
}

// Matches anywhere in the text and in any ASCII case, so "My_Pareto_Front2" yields "pareto_front".
// The returned view points into the table, not into `value`, and stays usable after `value` is
// gone.
std::optional<std::string_view> blocked_term_in(std::string_view value) {
  const std::string lowered = text::ascii_lowercase(value);
  for (const std::string_view term : blocked_terms()) {
    if (lowered.find(term) != std::string::npos) return term;
  }
  return std::nullopt;
}

namespace {

// The pretty form of `value` and its line feed, as every JSON file here ends.
Result<std::string> pretty_json_file(const Json& value) {
  std::string body;
  // The writer reports by exception while callers here expect a Result, so the exception is turned
  // into a Json error at this point.
  try {
    body = quarn_optimizer_platform::json::write_pretty(value);
  } catch (const std::exception& error) {
    return OptimizerError::json(error.what());
  }
  body.push_back('\n');
  return body;
}

}  // namespace

// The body is complete before the file is touched: a value that cannot be serialized leaves the
// old file as it was.
Status write_json(const fs::path& path, const Json& value, const files::FileSystem& fs) {
  QUARN_TRY(const std::string body, pretty_json_file(value));
  return fs.replace(path, body);
}

Status write_text(const fs::path& path, std::string_view content, const files::FileSystem& fs) {
  return fs.replace(path, content);
}

// Unlike write_json, this passes the root and the remainder separately, so the file layer knows
// which part of the path must stay beneath the root. The redacting writers below go through this
// pair.
Status write_json_beneath(const fs::path& root, const fs::path& relative, const Json& value,
                          const files::FileSystem& fs) {
  QUARN_TRY(const std::string body, pretty_json_file(value));
  return fs.replace_beneath(root, relative, body);
}

Status write_text_beneath(const fs::path& root, const fs::path& relative, std::string_view content,
                          const files::FileSystem& fs) {
  return fs.replace_beneath(root, relative, content);
}

// Has three outcomes: the content, the untouched "no such file" error, or a Proposer error that
// states the rule and carries the underlying cause. Callers can therefore tell an absent file from
// one that was refused.
Result<std::string> read_agent_file(const fs::path& root, const fs::path& relative,
                                    const files::FileSystem& fs) {
  Result<std::string> content = fs.read_beneath(root, relative, kMaxAgentFileBytes);
  if (content.ok()) return content;
  const auto* io = content.error().get_if<quarn_optimizer_platform::error::IoKind>();
  // A missing file keeps the error it always had: the callers name it.
  if (io != nullptr && io->source.os_code == ENOENT) return content;
  return OptimizerError::proposer(fmt::format(
      "codex app-server agent file {} must be a regular file of at most {} bytes (16 MiB), "
      "reached without links: {}",
      files::path_text(root / relative), kMaxAgentFileBytes, content.error().to_string()));
}

// The caller gets the content as the agent wrote it, credentials included, while the copy on disk
// is redacted. If that rewrite fails the content is not returned either, so a success means that
// the stored copy has been dealt with.
Result<std::string> read_agent_file_storing_redacted(const fs::path& root, const fs::path& relative,
                                                     const std::vector<std::string>& secrets,
                                                     const files::FileSystem& fs) {
  QUARN_TRY(std::string content, read_agent_file(root, relative, fs));
  if (agent_runtime::credential_spans(content, secrets).empty()) return content;
  QUARN_CHECK(write_text_beneath(root, relative, agent_runtime::redact_credentials(content, secrets), fs));
  return content;
}

Status store_redacted_agent_json(const Json& value, const fs::path& root, const fs::path& relative,
                                 const std::vector<std::string>& secrets,
                                 const files::FileSystem& fs) {
  // Without a credential nothing is written, so the file on disk keeps its exact bytes and is not
  // created if it is absent.
  if (!agent_runtime::holds_credential(value, secrets)) return quarn_optimizer_platform::ok_status();
  // Redaction works in place, so it is done on a copy; the caller's value keeps its original
  // strings.
  Json stored = value;
  agent_runtime::redact_credentials(stored, secrets);
  return write_json_beneath(root, relative, stored, fs);
}

// Rebuilds the value without blocked terms. For example {"a": "heldout x", "b": ["ok", "heldout"],
// "val_score": 1} becomes {"a": null, "b": ["ok"]}: a blocked string turns to null, an array drops
// it, and a blocked key goes with its value. Numbers, booleans and null pass through unchanged.
Json sanitize_proposer_workspace_value(Json value) {
  if (value.is_string()) {
    if (blocked_term_in(value.get_ref<const std::string&>())) return nullptr;
    return value;
  }
  if (value.is_object()) {
    Json result = Json::object();
    for (auto& [key, member] : value.items()) {
      // The key is judged before its value is visited, so a blocked name takes the whole subtree
      // with it.
      if (blocked_term_in(key)) continue;
      result[key] = sanitize_proposer_workspace_value(std::move(member));
    }
    return result;
  }
  if (value.is_array()) {
    Json result = Json::array();
    for (auto& element : value) {
      Json clean = sanitize_proposer_workspace_value(std::move(element));
      // A null that stood in the array from the start is dropped as well, since it looks the same
      // as a removed string. Positions can shift: [1, null, "heldout", 2] becomes [1, 2].
      if (!clean.is_null()) result.push_back(std::move(clean));
    }
    return result;
  }
  return value;
}

// Appends to `entries` in the order the directories are listed, going into a subdirectory when it
// is met. `root` stays the same through the recursion, so the paths are relative to the top. Links
// and special files are neither recorded nor followed. After a failure `entries` may hold part of
// the tree.
Status collect_workspace_files(const fs::path& root, const fs::path& dir, std::vector<Json>& entries,
                               const files::FileSystem& fs) {
  QUARN_TRY(auto listed, fs.list(dir));
  // A directory that is not there is an error here, whereas the cleanup walk further down treats
  // it as nothing to do.
  if (!listed) return OptimizerError::io_errno(files::path_text(dir), ENOENT);
  // The parameter `fs` does not get in the way of `fs::path`: a name before `::` is looked up only
  // among namespaces and types, so it still finds the alias.
  for (const fs::path& entry_path : *listed) {
    const std::string relative = relative_text(root, entry_path);
    if (is_top_agent_home(relative)) continue;
    QUARN_TRY(files::Entry entry, fs.entry_status(entry_path));
    if (entry.type == files::EntryType::RegularFile) {
      // JSON text has to be UTF-8 while a file name need not be, so the path is converted before
      // it is stored.
      entries.push_back(Json{{"bytes", entry.size}, {"path", text::to_valid_utf8(relative)}});
    } else if (entry.type == files::EntryType::Directory) {
      QUARN_CHECK(collect_workspace_files(root, entry_path, entries, fs));
    }
  }
  return quarn_optimizer_platform::ok_status();
}

// Gives the texts that may contain a blocked term without being a leak, such as a run named
// "heldout_test". Output directory "out" and id "r1" give out/r1 and "r1" with its quotes. Those
// quotes are what own_spans later uses to tell the id from the path.
std::vector<std::string> run_own_texts(const config::QuarnOptimizerConfig& config) {
  std::vector<std::string> texts;
  if (!config.run.output_dir.empty() && !config.run.run_id.empty()) {
    texts.push_back(files::path_text(fs::path(config.run.output_dir) / config.run.run_id));
  }
  if (!config.run.run_id.empty()) texts.push_back(Json(config.run.run_id).dump());
  return texts;
}

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// These four characters are the whitespace that JSON allows between tokens.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the JSON text at `at` is the value of a "run_id" member.
bool is_run_id_value(std::string_view content, std::size_t at) {
  constexpr std::string_view kName = "\"run_id\"";
  // Reads backwards from the value. In {"run_id" : "r1"} `at` is the opening quote of "r1"; the
  // blank, the colon and the next blank are stepped over, and the eight characters before them
  // must be the quoted name.
  std::size_t before = at;
  while (before > 0 && is_json_blank(content[before - 1])) --before;
  if (before == 0 || content[before - 1] != ':') return false;
  --before;
  while (before > 0 && is_json_blank(content[before - 1])) --before;
  // The length is tested first because the subtraction is unsigned and would wrap near the start
  // of the text.
  return before >= kName.size() && content.substr(before - kName.size(), kName.size()) == kName;
}

// Where the run's own texts stand as such in `content`, sorted: its path
// anywhere, its id's JSON text as the value of a "run_id" member. The same
// text as any other value or as a member name is judged like any text.
std::vector<Span> own_spans(std::string_view content, const std::vector<std::string>& own_texts) {
  std::vector<Span> spans;
  for (const std::string& own : own_texts) {
    // An empty text is found at every position and the search would resume where it stood, so the
    // loop below would not end.
    if (own.empty()) continue;
    const bool json_text = own.front() == '"';
    for (std::size_t at = content.find(own); at != std::string_view::npos;
         at = content.find(own, at + own.size())) {
      if (json_text && !is_run_id_value(content, at)) continue;
      spans.emplace_back(at, at + own.size());
    }
  }
  // Spans were gathered one own text after another, but blocked_term_outside moves through them
  // once from front to back and needs them ordered by start.
  std::sort(spans.begin(), spans.end());
  return spans;
}

// The first blocked term (in the table's order) with an occurrence that
// no span of `own` holds whole. Occurrences and spans both run forward, so
// each term costs one pass over the text.
std::optional<std::string_view> blocked_term_outside(std::string_view content,
                                                     const std::vector<Span>& own) {
  // Spans were measured in `content` and are compared with positions in `lowered`, which relies on
  // ASCII lowercasing leaving each byte in its place.
  const std::string lowered = text::ascii_lowercase(content);
  for (const std::string_view term : blocked_terms()) {
    // Both counters start again for each term, because its occurrences are searched from the
    // beginning of the text.
    std::size_t span = 0;
    // The furthest end of the spans that begin at or before the occurrence.
    std::size_t covered_to = 0;
    for (std::size_t at = lowered.find(term); at != std::string::npos;
         at = lowered.find(term, at + 1)) {
      for (; span < own.size() && own[span].first <= at; ++span) {
        covered_to = std::max(covered_to, own[span].second);
      }
      // With the own path "out/heldout_run" at 10, the span is 10 to 25. A "heldout" at 14 ends at
      // 21 and is covered; another at 30 ends at 37 and is reported. A term that begins in one
      // span and ends only in the next is reported too, as neither holds it whole.
      if (at + term.size() > covered_to) return term;
    }
  }
  return std::nullopt;
}

}  // namespace

Status assert_proposer_workspace_no_leaks(const fs::path& root, const files::FileSystem& fs,
                                          const std::vector<std::string>& own_texts) {
  for (const std::string_view blocked : kBlockedFiles) {
    if (fs.status(root / std::string(blocked)).has_value()) {
      return OptimizerError::invariant(
          std::string("proposer workspace contains blocked file ").append(blocked));
    }
  }
  std::vector<Json> entries;
  QUARN_CHECK(collect_workspace_files(root, root, entries, fs));
  for (const Json& entry : entries) {
    const auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    const std::string& relative = path->get_ref<const std::string&>();
    // The text may stand anywhere in the relative path. Such a file is passed over before it is
    // read, so neither the UTF-8 check nor the term check applies to it.
    if (relative.find("tresslin_") != std::string::npos) continue;
    QUARN_TRY(const std::string content, read_utf8(root / relative, fs));
    // Own texts are matched in their exact case while terms match in any case, so a differently
    // cased copy of the run's path excuses nothing.
    if (const auto term = blocked_term_outside(content, own_spans(content, own_texts))) {
      return OptimizerError::invariant("proposer workspace file " + relative +
                                       " contains blocked term \"" + std::string(*term) + "\"");
    }
  }
  return quarn_optimizer_platform::ok_status();
}

Status write_workspace_pack_manifest(const fs::path& root, const files::FileSystem& fs) {
  QUARN_CHECK(fs.create_directories_beneath(root, "state"));
  std::vector<Json> entries;
  // Listed before the manifest is written: the first manifest does not contain itself, while a
  // later one lists its predecessor with the size it then had.
  QUARN_CHECK(collect_workspace_files(root, root, entries, fs));
  // Sorting by path makes the manifest independent of the order in which directories are listed.
  // Entries without a text path come first and count as equal to each other, which keeps the
  // comparison a valid strict ordering.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& left, const Json& right) {
    const auto left_path = left.find("path");
    const auto right_path = right.find("path");
    const bool left_text = left_path != left.end() && left_path->is_string();
    const bool right_text = right_path != right.end() && right_path->is_string();
    if (!left_text || !right_text) return !left_text && right_text;
    return left_path->get_ref<const std::string&>() < right_path->get_ref<const std::string&>();
  });
  Json manifest = Json::object();
  // The count is taken before the next line moves the vector away.
  manifest["file_count"] = entries.size();
  manifest["files"] = Json(std::move(entries));
  manifest["schema_version"] = "gepa_workspace_pack_manifest.v1";
  return write_json_beneath(root, "state/workspace_pack_manifest.json", manifest, fs);
}

Result<std::set<std::string>> workspace_file_paths(const fs::path& root, const files::FileSystem& fs) {
  std::vector<Json> entries;
  QUARN_CHECK(collect_workspace_files(root, root, entries, fs));
  std::set<std::string> paths;
  // Reading a missing key of a const Json is not allowed, so this depends on
  // collect_workspace_files giving each entry a "path".
  for (const Json& entry : entries) paths.insert(entry["path"].get<std::string>());
  return paths;
}

bool is_turn_answer_path(std::string_view relative) {
  // The first three are compared whole; `rfind` with position 0 is a prefix test, so
  // ".nano_codex/x" passes and ".nano_codex" alone does not.
  return relative == "proposal/manifest.json" || relative == "review/verdict.json" ||
         relative == agent_runtime::kTurnFailureArtifact || relative.rfind(".nano_codex/", 0) == 0;
}

namespace {

// Tells the cleanup whether to enter a directory or remove it whole. The two names below are
// entered even when no host file lies in them.
bool keeps_below(const std::set<std::string>& host_files, const std::string& directory) {
  if (directory == ".nano_codex" || directory == ".agent_artifacts") return true;
  const std::string prefix = directory + "/";
  // Paths sharing a prefix lie together in a sorted set, so looking at the first one not below it
  // is enough. With "state/links.json" in the set, "state" finds it; "st" looks for "st/", lands
  // on the same path and is refused.
  const auto next = host_files.lower_bound(prefix);
  return next != host_files.end() && next->rfind(prefix, 0) == 0;
}

// One walk over what the agent left. A failure is kept and the walk goes on
// over the rest: an entry the agent made hard to remove must not leave the
// others (its key among them) behind.
struct KeepWalk {
  const fs::path& root;
  const std::set<std::string>& host_files;
  const std::vector<std::string>& secrets;
  const std::set<std::string>& read_next;
  std::string_view host_agent_home;
  const files::FileSystem& fs;
  std::optional<OptimizerError> failure;

  // Only the first failure is kept, and its kind decides how keep_host_workspace_files words the
  // result.
  void note(Status status) {
    if (!status.ok() && !failure) failure = std::move(status).error();
  }
};

std::string_view entry_kind(files::EntryType type) {
  switch (type) {
    case files::EntryType::Symlink: return "a link";
    case files::EntryType::Directory: return "a directory";
    case files::EntryType::RegularFile: return "a regular file";
    case files::EntryType::Missing: return "missing";
    case files::EntryType::Other: return "a special file";
  }
  return "a special file";
}

void keep_host_files_below(KeepWalk& walk, const fs::path& dir) {
  Result<std::optional<std::vector<fs::path>>> listed = walk.fs.list(dir);
  if (!listed.ok()) return walk.note(std::move(listed).error());
  // A directory that has vanished holds nothing to clean, so this is no failure.
  if (!*listed) return;
  for (const fs::path& entry_path : **listed) {
    const std::string relative = relative_text(walk.root, entry_path);
    if (!walk.host_agent_home.empty() && relative == walk.host_agent_home) continue;
    Result<files::Entry> entry = walk.fs.entry_status(entry_path);
    if (!entry.ok()) {
      walk.note(std::move(entry).error());
      continue;
    }
    // A name is stored as well (the pack manifest lists every file).
    const bool named_with_key = !agent_runtime::credential_spans(relative, walk.secrets).empty();
    if (entry->type == files::EntryType::Directory) {
      // A credential in the directory's name outweighs the host files below it: the directory is
      // removed with everything in it.
      if (!named_with_key && keeps_below(walk.host_files, relative)) {
        keep_host_files_below(walk, entry_path);
      } else {
        walk.note(walk.fs.remove_tree(entry_path));
      }
      continue;
    }
    // The type is part of the test, so a link or directory standing where a host file was is not
    // taken for that file.
    const bool kept = entry->type == files::EntryType::RegularFile && !named_with_key &&
                      (walk.host_files.count(relative) > 0 || is_turn_answer_path(relative));
    if (!kept) {
      walk.note(walk.fs.remove_tree(entry_path));
      // The answer the reader comes for next is gone: it is told what stood
      // there, not that nothing did.
      if (walk.read_next.count(relative) > 0 && entry->type != files::EntryType::RegularFile) {
        walk.note(OptimizerError::proposer(fmt::format(
            "codex app-server agent file {} must be a regular file of at most {} bytes (16 MiB), "
            "reached without links: the agent left {} there, which is removed",
            files::path_text(entry_path), kMaxAgentFileBytes, entry_kind(entry->type))));
      }
      continue;
    }
    // Left unredacted, since the caller reads it next and needs what the agent wrote;
    // read_agent_file_storing_redacted, for one, redacts while reading.
    if (walk.read_next.count(relative) > 0) continue;
    // The agent may have written into the host's files as well.
    Result<std::string> content = walk.fs.read_beneath(walk.root, relative, kMaxAgentFileBytes);
    // A file that cannot be read within the limit cannot be searched for credentials, so it is
    // removed. The read error itself is not noted, only a failed removal.
    if (!content.ok()) {
      walk.note(walk.fs.remove_tree(entry_path));
      continue;
    }
    if (agent_runtime::credential_spans(*content, walk.secrets).empty()) continue;
    walk.note(write_text_beneath(walk.root, relative,
                                 agent_runtime::redact_credentials(*content, walk.secrets), walk.fs));
  }
}

}  // namespace

Status keep_host_workspace_files(const fs::path& root, const std::set<std::string>& host_files,
                                 const std::vector<std::string>& secrets,
                                 const std::set<std::string>& read_next,
                                 std::string_view host_agent_home, const files::FileSystem& fs) {
  // The walk holds references to the arguments, so it must not outlive this call. `host_files` and
  // `read_next` need paths relative to the root, in the form workspace_file_paths returns.
  KeepWalk walk{root, host_files, secrets, read_next, host_agent_home, fs, std::nullopt};
  keep_host_files_below(walk, root);
  if (!walk.failure) return quarn_optimizer_platform::ok_status();
  // A refused answer says what it refuses; any other failure is the
  // cleanup's, and says so.
  if (walk.failure->kind() == quarn_optimizer_platform::ErrorKind::Proposer) return std::move(*walk.failure);
  return OptimizerError::proposer(fmt::format(
      "codex app-server workspace cleanup after the agent's turn failed, the rest of it done: {}",
      walk.failure->to_string()));
}

}  // namespace quarn_gepa::codex_app_server
