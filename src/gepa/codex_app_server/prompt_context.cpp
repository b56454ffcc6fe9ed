/*
 * Renders the plain-text context that opens a proposer prompt: run identity, levers, budgets,
 * evidence counts, top failures and the files to read first. The figures come from the run config
 * and from the metadata read model, which is obtained through the ProposerEvidence of the input or
 * through a local one. The small helpers turn absent or wrongly typed metadata into "unknown" or
 * 0, so a sparse document still yields every line.
 */
#include "gepa/codex_app_server.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

// Takes a JSON pointer, so the path must start with a slash, as in "/policy/model". A missing or
// non-string value gives "unknown".
std::string text_at(const Json& document, const char* pointer) {
  const Json::json_pointer location(pointer);
  if (!document.is_object() || !document.contains(location)) return "unknown";
  const Json& value = document.at(location);
  return value.is_string() ? value.get<std::string>() : "unknown";
}

// Only a JSON integer of zero or more is a count (5.0 is not); anything else is 0.
std::uint64_t count_or_zero(const Json& value) {
  return quarn_optimizer_platform::json::non_negative_integer(value).value_or(0);
}

// The object test comes first because a name lookup on a const JSON value needs an object that
// holds the key.
std::uint64_t count_member_or_zero(const Json& document, const char* name) {
  if (!document.is_object() || !document.contains(name)) return 0;
  return count_or_zero(document[name]);
}

// The separator goes before a value once there is some output, so "a" and "b" give "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& value : values) {
    if (!out.empty()) out.append(", ");
    out.append(value);
  }
  return out;
}

// Lists the first three entries in the order the metadata holds them; it does not rank them
// itself. The block has no trailing newline because the caller adds one.
std::string prompt_top_failures(const Json& metadata) {
  const Json* failures = nullptr;
  if (metadata.is_object() && metadata.contains("top_failures")) failures = &metadata["top_failures"];
  if (failures == nullptr || !failures->is_array() || failures->empty()) {
    return "         - none observed yet";
  }
  std::string block;
  std::size_t shown = 0;
  for (const Json& entry : *failures) {
    if (shown == 3) break;
    if (shown > 0) block.push_back('\n');
    const bool object = entry.is_object();
    const std::string key = object && entry.contains("key") && entry["key"].is_string()
                                ? entry["key"].get<std::string>()
                                : "unknown";
    // A malformed entry still takes one of the three places and is shown as "unknown: 0".
    const std::uint64_t count =
        object && entry.contains("count") ? count_or_zero(entry["count"]) : 0;
    block.append("         - ").append(key).append(": ").append(std::to_string(count));
    ++shown;
  }
  return block;
}

}  // namespace

// Needs input.parent and input.program to be set, as both are dereferenced unchecked.
std::string proposer_prompt_context(const CodexProposerInput& input) {
  const auto& config = input.run_config();
  // Declared at function scope so that anything the metadata reference borrows from it lives until
  // the text is finished. It is used when the caller passed no evidence of its own.
  ProposerEvidence built_here;
  ProposerEvidence& evidence = input.evidence != nullptr ? *input.evidence : built_here;
  const Json& metadata = evidence.metadata(input);

  std::string context = "GEPA proposer context\n";
  context.append("run_id: ").append(config.run.run_id).append("\n");
  context.append("generation: ").append(std::to_string(input.generation)).append("\n");
  context.append("parent: ").append(input.parent->candidate_id).append("\n");
  context.append("policy_model: ").append(text_at(metadata, "/policy/model")).append("\n");
  context.append("proposer_model: ").append(text_at(metadata, "/proposer/model")).append("\n");
  context.append("target_levers: ").append(joined(config.candidate.target_modules)).append("\n");
  context.append("mutable_levers: ").append(joined(input.program->mutable_field_ids())).append("\n");
  context.append("proposals_requested: ")
      .append(std::to_string(config.gepa.proposals_per_generation))
      .append("\n");
  context.append("minibatch_size: ").append(std::to_string(config.gepa.minibatch_size)).append("\n");
  context.append("candidates_seen: ")
      .append(std::to_string(count_member_or_zero(metadata, "candidate_count")))
      .append("\n");
  context.append("rollout_rows: ")
      .append(std::to_string(count_member_or_zero(metadata, "rollout_row_count")))
      .append("\n");
  context.append("evidence: losses=")
      .append(std::to_string(count_member_or_zero(metadata, "loss_count")))
      .append(" wins=")
      .append(std::to_string(count_member_or_zero(metadata, "win_count")))
      .append("\n");
  context.append("workspace: ").append(files::path_text(input.workspace_dir)).append("\n");
  context.append("top_failures:\n");
  context.append(prompt_top_failures(metadata)).append("\n");
  context.append(
      "read_first:\n"
      "1. prompting_best_practices.md\n"
      "2. state/proposer_metadata.json\n"
      "3. state/proposer_failure_summary.json\n"
      "4. state/proposer_repair_hints.json\n"
      "5. state/proposer_examples.json\n"
      "6. state/parent_payload.json\n"
      "7. state/reflective_frames.json\n"
      "8. state/reflector_input.json");
  return context;
}

}  // namespace quarn_gepa::codex_app_server
