/*
 * Reads the proposer's manifest back from the workspace, repairs two kinds of malformed text,
 * enforces the contract and collects softer complaints. read_manifest parses the text as it
 * stands, then tries the repairs, and passes the result through normalize_manifest_contract, which
 * may fill in the schema version. proposals_from_manifest refuses a manifest that breaks a hard
 * rule, so the version has to be filled in before it runs. manifest_evidence_warnings rejects
 * nothing and returns messages. Manifests written back to disk are redacted first, while the value
 * handed on isn't, because the credential check has to see the original.
 */
#include "gepa/codex_app_server.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/agent_runtime/credentials.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace json_reader = quarn_optimizer_platform::json_reader;
namespace agent_runtime = quarn_optimizer_platform::agent_runtime;

// proposals_from_manifest compares with this exactly. Its refusal message, and kSchemaExample and
// manifest_skeleton in materialize.cpp, spell the same value out, so a new version has to be
// changed in all of them.
constexpr std::string_view kManifestSchema = "gepa_workspace_proposal_v3";

using quarn_optimizer_platform::text::is_blank;

// Two string literals separated only by white space become one literal: a
// model that splits a long rationale into quoted halves would otherwise lose
// the whole manifest.
std::string join_adjacent_literals(std::string_view source) {
  // Walks the source one code point at a time as a small state machine: inside says whether the
  // position is within a literal, escaped whether the character before was an active backslash.
  // For example, "ab" followed by a blank and "cd" comes out as "abcd".
  std::string out;
  out.reserve(source.size());
  bool inside = false;
  bool escaped = false;
  std::size_t index = 0;
  while (index < source.size()) {
    const std::size_t start = index;
    const char32_t current = text::decode_utf8(source, index);
    const std::string_view raw = source.substr(start, index - start);
    if (!inside) {
      out.append(raw);
      if (current == U'"') inside = true;
      continue;
    }
    // The character after a backslash is copied without a closer look, so an escaped quote doesn't
    // end the literal and the second of two backslashes doesn't start a new escape.
    if (escaped) {
      out.append(raw);
      escaped = false;
      continue;
    }
    if (current == U'\\') {
      out.append(raw);
      escaped = true;
      continue;
    }
    if (current == U'"') {
      // look runs ahead over the white space while index stays put, so if no quote follows, the
      // outer loop still copies the blanks.
      std::size_t look = index;
      while (look < source.size()) {
        std::size_t next = look;
        const char32_t candidate = text::decode_utf8(source, next);
        if (!text::is_unicode_whitespace(candidate)) break;
        look = next;
      }
      // Valid JSON has a comma, colon or bracket between two literals, so this branch doesn't fire
      // on well-formed text.
      if (look < source.size() && source[look] == '"') {
        index = look + 1;  // drop the closing quote, the blanks and the next opening quote
        // inside stays true, since what follows belongs to the same literal. A third piece is
        // therefore joined in the same way.
        continue;
      }
      out.append(raw);
      inside = false;
      continue;
    }
    out.append(raw);
  }
  return out;
}

// Every value of a text of JSON values written one after another.
Result<std::vector<Json>> concatenated_values(std::string_view source) {
  json_reader::Reader reader(source, json_reader::Reader::RepeatedMembers::KeepLast);
  std::vector<Json> values;
  while (reader.peek().has_value()) {
    // One unreadable value fails the whole call, so a partial list is never returned.
    QUARN_TRY(Json value, reader.read_value());
    values.push_back(std::move(value));
  }
  return values;
}

// A required evidence member that must say something: a non-blank text, or
// a list with at least one non-blank text.
bool has_content(const Json& value) {
  if (value.is_string()) return !is_blank(value.get_ref<const std::string&>());
  if (value.is_array()) {
    // One filled text is enough: ["", "ex-1"] has content, while [""] and [7] don't.
    for (const Json& element : value) {
      if (element.is_string() && !is_blank(element.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

// Tells an absent member from an empty one, because the agent's mistake differs and so does the
// message.
Status check_filled_evidence(const Json& evidence, std::string_view name) {
  const auto found = evidence.find(std::string(name));
  if (found == evidence.end()) {
    return OptimizerError::proposer("codex app-server proposer evidence missing " +
                                    std::string(name));
  }
  if (!has_content(*found)) {
    return OptimizerError::proposer("codex app-server proposer evidence field " +
                                    std::string(name) + " is empty");
  }
  return quarn_optimizer_platform::ok_status();
}

// A member that isn't a list gives an empty set, just like an absent one, so a malformed manifest
// leads to warnings and not to an error. Elements that aren't text are dropped and repeats
// collapse.
std::set<std::string> text_elements(const Json& evidence, std::string_view name) {
  std::set<std::string> values;
  if (!evidence.is_object()) return values;
  const auto found = evidence.find(std::string(name));
  if (found == evidence.end() || !found->is_array()) return values;
  for (const Json& element : *found) {
    if (element.is_string()) values.insert(element.get<std::string>());
  }
  return values;
}

}  // namespace

Result<Json> read_manifest(const fs::path& workspace_dir, const files::FileSystem& fs,
                           const std::vector<std::string>& secrets) {
  const fs::path relative = fs::path("proposal") / "manifest.json";
  const fs::path manifest_path = workspace_dir / relative;
  // The manifest is taken as the agent wrote it (its proposals are judged,
  // never rewritten); every copy of it the host stores is redacted.
  QUARN_TRY(std::string content, read_agent_file_storing_redacted(workspace_dir, relative, secrets, fs));
  // Shared by the direct parse and both repairs. The redacted copy is stored first because the
  // contract step may write the file again with schema_version added, and that write has to come
  // last to stay on disk.
  const auto normalized = [&](Json manifest) -> Result<Json> {
    QUARN_CHECK(store_redacted_agent_json(manifest, workspace_dir, relative, secrets, fs));
    return normalize_manifest_contract(std::move(manifest), workspace_dir, fs, secrets);
  };
  // Tested ahead of the blank check and the parsers, so bytes that aren't UTF-8 are reported as a
  // read failure and not as bad JSON.
  if (!text::is_valid_utf8(content)) {
    return OptimizerError::io(files::path_text(manifest_path),
                              quarn_optimizer_platform::error::IoSource::other(
                                  "stream did not contain valid UTF-8"));
  }
  if (is_blank(content)) {
    return OptimizerError::proposer("codex app-server proposer wrote an empty manifest: " +
                                    files::path_text(manifest_path));
  }
  Result<Json> first = json_reader::parse_json(content);
  if (first.ok()) return normalized(std::move(first).value());
  // Kept because the repairs are guesses: when they fail, the caller gets the error for the text
  // the agent wrote, not for the repaired one.
  const OptimizerError first_error = first.error();

  const std::string repaired = join_adjacent_literals(content);
  // If joining changed nothing, the trouble lies elsewhere and the second repair gets its turn. If
  // it changed something, the outcome is settled in this branch, and a failed parse ends with the
  // first error.
  if (repaired != content) {
    Result<Json> reparsed = json_reader::parse_json(repaired);
    if (!reparsed.ok()) return first_error;
    QUARN_CHECK(write_text_beneath(workspace_dir, relative,
                                   agent_runtime::redact_credentials(repaired, secrets), fs));
    return normalized(std::move(reparsed).value());
  }
  // Covers a file with several documents, such as a draft followed by a final version: {"a":1}
  // {"a":2} gives two values and the last one is used. With fewer than two there is nothing to
  // choose from, so the first parse error stands.
  Result<std::vector<Json>> values = concatenated_values(content);
  if (!values.ok() || values->size() < 2) return first_error;
  Json last = std::move(values->back());
  // Redaction changes its argument, so it is applied to a copy. last keeps its values, which lets
  // proposals_from_manifest notice a credential and refuse it.
  Json stored = last;
  agent_runtime::redact_credentials(stored, secrets);
  QUARN_CHECK(write_json_beneath(workspace_dir, relative, stored, fs));
  return normalized(std::move(last));
}

// Fills in schema_version when it is absent, blank or not text, provided there is at least one
// proposal. A version that names something else is left alone, and so is a manifest that isn't an
// object; proposals_from_manifest then refuses both.
Result<Json> normalize_manifest_contract(Json manifest, const fs::path& workspace_dir,
                                         const files::FileSystem& fs,
                                         const std::vector<std::string>& secrets) {
  if (!manifest.is_object()) return manifest;
  const auto schema = manifest.find("schema_version");
  const std::string schema_text =
      schema != manifest.end() && schema->is_string() ? schema->get<std::string>() : "";
  const auto proposals = manifest.find("proposals");
  const bool has_proposals =
      proposals != manifest.end() && proposals->is_array() && !proposals->empty();
  if (is_blank(schema_text) && has_proposals) {
    manifest["schema_version"] = std::string(kManifestSchema);
    Json stored = manifest;
    agent_runtime::redact_credentials(stored, secrets);
    QUARN_CHECK(write_json_beneath(workspace_dir, fs::path("proposal") / "manifest.json", stored, fs));
  }
  return manifest;
}

// Checks from the outside in and stops at the first failure: version, evidence object, its
// required members, the proposals list, then the size and credentials of each payload. On success
// it returns a copy of the whole list, so one bad payload costs the agent all its proposals.
Result<Json> proposals_from_manifest(const Json& manifest, const std::vector<std::string>& secrets) {
  const Json* schema = nullptr;
  if (manifest.is_object()) {
    const auto found = manifest.find("schema_version");
    if (found != manifest.end()) schema = &*found;
  }
  // Getting past this test also proves that the manifest is an object, since schema is set only in
  // that case. The lookups below rely on it.
  if (schema == nullptr || !schema->is_string() || schema->get_ref<const std::string&>() != kManifestSchema) {
    const std::string shown = schema != nullptr && schema->is_string()
                                  ? text::quoted_literal(schema->get_ref<const std::string&>())
                                  : "\"\"";
    return OptimizerError::proposer("codex app-server proposer manifest schema_version=" + shown +
                                    "; expected gepa_workspace_proposal_v3");
  }
  const auto evidence = manifest.find("evidence");
  if (evidence == manifest.end() || !evidence->is_object()) {
    return OptimizerError::proposer(
        "codex app-server proposer manifest omitted required evidence object");
  }
  QUARN_CHECK(check_filled_evidence(*evidence, "candidate_comparison"));
  // Presence is enough for these two, as a round may have no losing or no winning rollouts to
  // describe. An empty list passes here, unlike for candidate_comparison and example_ids_used.
  for (const std::string_view present : {"failure_patterns", "winning_patterns"}) {
    if (!evidence->contains(std::string(present))) {
      return OptimizerError::proposer("codex app-server proposer evidence missing " +
                                      std::string(present));
    }
  }
  QUARN_CHECK(check_filled_evidence(*evidence, "example_ids_used"));
  const auto proposals = manifest.find("proposals");
  if (proposals == manifest.end() || !proposals->is_array() || proposals->empty()) {
    return OptimizerError::proposer("codex app-server proposer manifest contained no proposals");
  }
  for (std::size_t index = 0; index < proposals->size(); ++index) {
    const Json& proposal = (*proposals)[index];
    // end() stands for a missing payload as well as for a proposal that isn't an object. Both are
    // skipped without an error, but they stay in the returned list.
    const auto payload = proposal.is_object() ? proposal.find("proposed_payload") : proposal.end();
    if (!proposal.is_object() || payload == proposal.end()) continue;
    // Measured on the compact JSON, so braces, quotes and escapes count: {"m":"ab"} is 10 bytes. A
    // payload of exactly the limit passes.
    const std::size_t bytes = quarn_optimizer_platform::json::write_compact(*payload).size();
    if (bytes > kMaxProposedPayloadBytes) {
      return OptimizerError::proposer(fmt::format(
          "codex app-server proposer proposal {} has a proposed_payload of {} bytes, over the "
          "limit of {} bytes (1 MiB)",
          index, bytes, kMaxProposedPayloadBytes));
    }
    // Taking the credential out would change the prompt the candidate is
    // scored and chosen by; putting it in would send it to every rollout.
    if (agent_runtime::holds_credential(*payload, secrets)) {
      // Names the proposal by its index and leaves the value out, so that the message doesn't
      // repeat the credential.
      return OptimizerError::proposer(fmt::format(
          "codex app-server proposer proposal {} holds a credential value of the turn in its "
          "proposed_payload; refused as a leak",
          index));
    }
  }
  return *proposals;
}

// Compares the manifest's claims with the evidence the host built. Warnings come in a fixed order:
// unlisted files, uncited examples, an unmentioned failure label, quoted example text, a quoted
// target literal. input.program must be set, while input.evidence may be null.
std::vector<std::string> manifest_evidence_warnings(const CodexProposerInput& input,
                                                    const Json& manifest, const Json& proposals) {
  std::vector<std::string> warnings;
  // Evidence that is missing or not an object becomes null. text_elements then returns empty sets,
  // so all six reviewed_files warnings follow.
  const Json evidence =
      manifest.is_object() && manifest.contains("evidence") && manifest["evidence"].is_object()
          ? manifest["evidence"]
          : Json();

  const std::set<std::string> reviewed = text_elements(evidence, "reviewed_files");
  for (const std::string_view required :
       {"state/proposer_metadata.json", "state/proposer_failure_summary.json",
        "state/proposer_repair_hints.json", "state/proposer_examples.json",
        "state/parent_payload.json", "state/reflective_frames.json"}) {
    // The comparison is exact, so "./state/parent_payload.json" doesn't count as
    // "state/parent_payload.json".
    if (!reviewed.count(std::string(required))) {
      warnings.push_back("evidence reviewed_files did not include " + std::string(required));
    }
  }

  ProposerEvidence built_here;
  // Uses the caller's evidence when there is one, so documents already built for the workspace
  // aren't built again. The references and row pointers below point into this object and hold
  // until the function returns.
  ProposerEvidence& built = input.evidence != nullptr ? *input.evidence : built_here;
  const Json& examples = built.examples(input);
  std::vector<const Json*> rows;
  if (examples.is_array()) {
    for (const Json& row : examples) rows.push_back(&row);
  }
  const auto row_id = [](const Json& row) -> std::optional<std::string> {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find("example_id");
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };

  const std::set<std::string> cited = text_elements(evidence, "example_ids_used");
  std::set<std::string> winning;
  std::set<std::string> losing;
  for (const Json* row : rows) {
    const auto id = row_id(*row);
    if (!id) continue;
    const auto reward = row->find("reward");
    // A reward of 1.0 or more wins. Anything lower, missing or not a number loses, so 0.99 and
    // null land on the same side. An id with rows of both kinds is in both sets.
    const bool wins = reward != row->end() && reward->is_number() && reward->get<double>() >= 1.0;
    (wins ? winning : losing).insert(*id);
  }
  const auto cites_any = [&cited](const std::set<std::string>& ids) {
    for (const std::string& id : cited) {
      if (ids.count(id)) return true;
    }
    return false;
  };
  // Skipped when no row lost, because there would be nothing to cite. The test for winning rows
  // works the same way.
  if (!losing.empty() && !cites_any(losing)) {
    warnings.push_back("evidence example_ids_used did not cite any losing rollout examples");
  }
  if (!winning.empty() && !cites_any(winning)) {
    warnings.push_back("evidence example_ids_used did not cite any winning rollout examples");
  }

  // Covers whole proposals, member names and rationales included, so a match below needn't come
  // from a proposed_payload.
  const std::string proposals_text =
      text::ascii_lowercase(quarn_optimizer_platform::json::write_compact(proposals));
  const std::string evidence_text = evidence.is_object()
                                        ? text::ascii_lowercase(quarn_optimizer_platform::json::write_compact(evidence))
                                        : std::string();

  const Json& summary = built.failure_summary(input);
  if (summary.is_object() && summary.contains("label_confusions") &&
      summary["label_confusions"].is_array() && !summary["label_confusions"].empty()) {
    // Only the front entry is looked at, so the word "dominant" in the warning depends on the
    // summary listing its heaviest confusion first.
    const Json& first = summary["label_confusions"].front();
    if (first.is_object() && first.contains("key") && first["key"].is_string()) {
      const std::string& key = first["key"].get_ref<const std::string&>();
      // The label is the part before the arrow: "refund -> billing" gives "refund". A key without
      // an arrow is taken whole.
      const std::size_t arrow = key.find(" -> ");
      const std::string label(
          text::trim_whitespace(arrow == std::string::npos ? std::string_view(key)
                                                           : std::string_view(key).substr(0, arrow)));
      if (!label.empty() && label != "unknown") {
        const std::string lowered = text::ascii_lowercase(label);
        if (evidence_text.find(lowered) == std::string::npos &&
            proposals_text.find(lowered) == std::string::npos) {
          warnings.push_back("proposal did not mention dominant failure label " +
                             text::quoted_literal(label));
        }
      }
    }
  }

  for (const Json* row : rows) {
    if (!row->is_object() || !row->contains("text") || !(*row)["text"].is_string()) continue;
    const std::string_view example_text =
        text::trim_whitespace((*row)["text"].get_ref<const std::string&>());
    // Texts under 32 bytes are left out, since a short phrase can turn up in a prompt by chance.
    // The first hit ends the loop, so this adds at most one warning.
    if (example_text.size() >= 32 &&
        proposals_text.find(text::ascii_lowercase(example_text)) != std::string::npos) {
      warnings.push_back("proposal appears to quote training example text from " +
                         row_id(*row).value_or("") +
                         "; GEPA candidates should generalize rather than memorize exact queries");
      break;
    }
  }

  if (literal_training_target_policy(*input.program) == "forbid") {
    for (const Json* row : rows) {
      if (!row->is_object()) continue;
      for (const std::string_view member : {"expected", "prediction"}) {
        const auto found = row->find(std::string(member));
        if (found == row->end() || !found->is_string()) continue;
        const std::string literal =
            text::ascii_lowercase(text::trim_whitespace(found->get_ref<const std::string&>()));
        // Short literals would match inside ordinary words, as "no" does in "not". The four words
        // tested next are left out because they are common in prompts whatever the training data
        // says.
        if (literal.size() < 4 || literal.size() > 96) continue;
        if (literal == "none" || literal == "true" || literal == "false" || literal == "unknown") {
          continue;
        }
        if (proposals_text.find(literal) != std::string::npos) {
          warnings.push_back("proposal appears to quote " + std::string(member) +
                             " target literal from " + row_id(*row).value_or("") +
                             " despite task policy forbidding literal training-target mappings");
          // Leaves both loops at the first hit. Nothing after them adds a warning, so none is
          // lost.
          return warnings;
        }
      }
    }
  }
  return warnings;
}

}  // namespace quarn_gepa::codex_app_server
