/*
 * Finds the tresslin manifest for a proposer run and turns it into a read model that can be stored
 * as JSON files. The search tries a fixed file in the workspace first, then walks the metadata of
 * the program and its candidates, where a manifest may be embedded or named by a path string. Such
 * a path must resolve to somewhere inside the run directory, taken as two levels above the
 * workspace. The first manifest found wins, finding none is an empty result, and a failed read
 * ends the search with its error.
 */
#include "gepa/codex_app_server.hpp"

#include <system_error>

#include "platform/base/text.hpp"
#include "platform/tresslin.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace tresslin = quarn_optimizer_platform::tresslin;

// Goes up two levels: "/runs/7/gen/ws" gives "/runs/7". A path too short for that, such as "/ws"
// or "gen/ws", has no root.
std::optional<fs::path> workspace_root_of(const fs::path& workspace_dir) {
  const fs::path parent = workspace_dir.parent_path();
  if (parent.empty() || parent == workspace_dir) return std::nullopt;
  const fs::path root = parent.parent_path();
  if (root.empty() || root == parent) return std::nullopt;
  return root;
}

// A failed lookup counts as absent instead of throwing.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Whether `text` holds `word` (lower-case ASCII) in any case. Asked of every
// key of every frame's metadata at every generation, so it copies nothing.
bool contains_ascii_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
    std::size_t matched = 0;
    // Setting bit 0x20 lowers ASCII letters, so `word` should hold lower-case letters only: an
    // underscore in it could never match.
    while (matched < word.size() &&
           (text[start + matched] | 0x20) == word[matched]) {
      ++matched;
    }
    if (matched == word.size()) return true;
  }
  return false;
}

// The two words may stand anywhere in the key and in either order, so "TresslinManifestPath"
// matches.
bool is_manifest_reference(std::string_view key) {
  return contains_ascii_word(key, "tresslin") && contains_ascii_word(key, "manifest");
}

// Compares whole components, so "/runs/10" is not inside "/runs/1", while a directory is inside
// itself. Both paths must already be resolved, because ".." is compared as an ordinary name.
bool inside(const fs::path& path, const fs::path& directory) {
  auto left = path.begin();
  for (auto right = directory.begin(); right != directory.end(); ++right, ++left) {
    if (right->empty()) continue;  // a trailing separator
    if (left == path.end() || *left != *right) return false;
  }
  return true;
}

}  // namespace

Result<Json> read_tresslin_manifest_from_string(const Json& value, const fs::path& workspace_dir) {
  // A value that is not a string becomes an empty reference and gets the same error.
  const std::string reference(
      text::trim_whitespace(value.is_string() ? value.get_ref<const std::string&>() : std::string_view()));
  if (reference.empty()) return OptimizerError::config("tresslin manifest path must not be empty");
  const std::optional<fs::path> root = workspace_root_of(workspace_dir);
  fs::path chosen = reference;
  if (chosen.is_relative()) {
    // The run directory takes precedence over the workspace. If neither has the entry, the path
    // stays relative and is resolved below against the process's current directory.
    if (root && entry_exists(*root / reference)) {
      chosen = *root / reference;
    } else if (entry_exists(workspace_dir / reference)) {
      chosen = workspace_dir / reference;
    }
  }
  // The reference comes from container or rollout metadata: it may name a
  // file of the run, never one elsewhere on the machine.
  std::error_code error;
  // Links and ".." are resolved before the comparison: with root "/runs/7", "../8/m.json" becomes
  // "/runs/8/m.json" and is refused.
  const fs::path canonical = fs::weakly_canonical(fs::absolute(chosen, error), error);
  std::error_code root_error;
  const fs::path run_dir = root ? fs::weakly_canonical(fs::absolute(*root, root_error), root_error) : fs::path();
  if (!root || error || root_error || !inside(canonical, run_dir)) {
    return OptimizerError::config("tresslin manifest path " + text::quoted_literal(reference) +
                                  " is outside the run directory");
  }
  return tresslin::read_tresslin_manifest(canonical);
}

// Depth-first search that tests an object itself before its members. Scalars and empty containers
// give none.
Result<std::optional<Json>> find_tresslin_manifest_in_value(const Json& value, const fs::path& workspace_dir) {
  // A manifest names at least its trace, events, run id, workflow name and
  // stop reason or spec hash: a smaller object is not looked into for them.
  constexpr std::size_t kManifestMemberFloor = 5;
  if (value.is_object() && value.size() >= kManifestMemberFloor &&
      tresslin::looks_like_tresslin_manifest(value)) {
    return std::optional<Json>(value);
  }
  if (value.is_array()) {
    for (const Json& element : value) {
      QUARN_TRY(auto found, find_tresslin_manifest_in_value(element, workspace_dir));
      if (found) return found;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // A string under such a key settles the search, even by an error. Any other value there is
      // searched like an ordinary member, which finds an embedded manifest.
      if (is_manifest_reference(key) && member.is_string()) {
        QUARN_TRY(Json manifest, read_tresslin_manifest_from_string(member, workspace_dir));
        return std::optional<Json>(std::move(manifest));
      }
      QUARN_TRY(auto found, find_tresslin_manifest_in_value(member, workspace_dir));
      if (found) return found;
    }
  }
  return std::optional<Json>();
}

Result<std::optional<Json>> tresslin_workspace_read_model_for_proposer(const CodexProposerInput& input) {
  std::optional<Json> manifest;
  const fs::path workspace_manifest = input.workspace_dir / "tresslin_gepa_annotate.manifest.json";
  std::error_code error;
  // Only a missing or non-regular file lets the search go on; one that cannot be read as a
  // manifest is an error.
  if (fs::is_regular_file(workspace_manifest, error)) {
    QUARN_TRY(Json read, tresslin::read_tresslin_manifest(workspace_manifest));
    manifest = std::move(read);
  }
  if (!manifest) {
    QUARN_TRY(manifest, find_tresslin_manifest_in_value(input.program->metadata, input.workspace_dir));
  }
  if (!manifest) {
    for (const engine::CandidateRecord& candidate : *input.candidates) {
      QUARN_TRY(manifest, find_tresslin_manifest_in_value(candidate.acceptance_metadata, input.workspace_dir));
      if (manifest) break;
      for (const sensors::SensorFrame& frame : candidate_frames(candidate)) {
        QUARN_TRY(manifest, find_tresslin_manifest_in_value(frame.metadata, input.workspace_dir));
        if (manifest) break;
        if (frame.actionable_side_info) {
          QUARN_TRY(manifest, find_tresslin_manifest_in_value(*frame.actionable_side_info, input.workspace_dir));
          if (manifest) break;
        }
      }
      // The breaks above leave only the frame loop. Without this one the next candidate's search
      // would overwrite the manifest found.
      if (manifest) break;
    }
  }
  if (!manifest) return std::optional<Json>();
  QUARN_TRY(Json read_model, tresslin::tresslin_workspace_read_model(*manifest));
  return std::optional<Json>(std::move(read_model));
}

Status write_tresslin_workspace_read_model(const fs::path& state_dir, Json read_model,
                                           const files::FileSystem& fs) {
  // Sanitizing comes first so that the full file and the section files cut from it hold the same
  // cleaned values.
  const Json sanitized = sanitize_proposer_workspace_value(std::move(read_model));
  QUARN_CHECK(write_json(state_dir / "tresslin_read_model.json", sanitized, fs));
  const std::pair<const char*, const char*> sections[] = {
      {"summary", "tresslin_manifest_summary.json"},
      {"trace_rows", "tresslin_trace_rows.json"},
      {"optimizer_triples", "tresslin_optimizer_triples.json"},
      {"evidence_refs", "tresslin_evidence_refs.json"},
  };
  for (const auto& [member, file] : sections) {
    // A section the model lacks gets no file and is no error.
    if (sanitized.is_object() && sanitized.contains(member)) {
      QUARN_CHECK(write_json(state_dir / file, sanitized[member], fs));
    }
  }
  return quarn_optimizer_platform::ok_status();
}

}  // namespace quarn_gepa::codex_app_server
