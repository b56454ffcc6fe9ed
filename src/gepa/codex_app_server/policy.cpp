/*
 * Decides from a prompt program's metadata whether literal training targets may appear in prompts,
 * and renders that decision as JSON and as prose. Lookups run through metadata_string_at, which
 * tries key paths in priority order and takes the first string that is not blank.
 * literal_training_target_policy weighs those lookups into "allow", "forbid" or "infer", and both
 * renderers call it. The path tables are constant, so the functions can be called in any order.
 */
#include "gepa/codex_app_server.hpp"

#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace text = quarn_optimizer_platform::text;
using Paths = std::vector<std::vector<std::string>>;

const Paths& explicit_policy_paths() {
  static const Paths paths = {
      {"task_info", "proposer_hints", "literal_training_targets"},
      {"task_info", "metadata", "proposer_hints", "literal_training_targets"},
      {"proposer_hints", "literal_training_targets"},
      {"proposer_constraints", "literal_training_targets"},
  };
  return paths;
}

// The order is the priority: an earlier path hides later ones. proposer_metadata_read_model spells
// out the same list by hand, so a path added here must be added there too, or the two reported
// kinds will differ.
const Paths& output_space_paths() {
  static const Paths paths = {
      {"task_info", "output_space", "kind"},
      {"task_info", "task", "output_space", "kind"},
      {"task_info", "metadata", "output_space", "kind"},
      {"task_info", "metadata", "task_output_space"},
      {"proposer_hints", "task_output_space"},
      {"proposer_constraints", "task_output_space"},
  };
  return paths;
}

const Paths& primary_metric_paths() {
  static const Paths paths = {{"task_info", "metadata", "primary_metric"}, {"primary_metric"}};
  return paths;
}

const Paths& answer_contract_paths() {
  static const Paths paths = {{"task_info", "metadata", "answer_contract"}, {"answer_contract"}};
  return paths;
}

// Matches substrings, not whole words, so "class" also hits "classification". The words must be
// given in lower case, since the caller lowers just the searched text.
bool contains_any(const std::string& lowered, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Walks each path from the metadata root. A missing key, a non-object on the way, a non-string at
// the end or a blank string moves on to the next path. The result is a trimmed copy.
std::optional<std::string> metadata_string_at(const prompt_program::PromptProgram& program,
                                              const Paths& paths) {
  for (const auto& path : paths) {
    const Json* current = &program.metadata;
    for (const std::string& key : path) {
      if (current == nullptr || !current->is_object()) {
        // Null marks the walk as failed. Without it, a string met halfway down a path would pass
        // the string test below and be returned as if it stood at the full path.
        current = nullptr;
        break;
      }
      const auto found = current->find(key);
      current = found == current->end() ? nullptr : &*found;
    }
    if (current == nullptr || !current->is_string()) continue;
    const std::string_view trimmed =
        text::trim_whitespace(current->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Sources are asked from most to least explicit: hint, output space kind, label keys, then metric
// and contract. A hint or kind with no known word decides nothing and falls through to the next
// source.
std::string literal_training_target_policy(const prompt_program::PromptProgram& program) {
  if (const auto hint = metadata_string_at(program, explicit_policy_paths())) {
    const std::string lowered = text::ascii_lowercase(*hint);
    // The forbid words must be tested first because "disallow" contains "allow".
    if (contains_any(lowered, {"forbid", "disallow", "avoid"})) return "forbid";
    if (contains_any(lowered, {"allow"})) return "allow";
  }
  if (const auto kind = metadata_string_at(program, output_space_paths())) {
    const std::string lowered = text::ascii_lowercase(*kind);
    // Tested before the open-ended words, so a kind that matches both lists, such as
    // "closed_answer", gives "allow".
    if (contains_any(lowered, {"finite", "label", "closed", "intent", "class"})) return "allow";
    if (contains_any(lowered, {"open", "free", "answer", "extract", "span", "generat"})) {
      return "forbid";
    }
  }
  if (program.metadata.is_object() &&
      (program.metadata.contains("labels") || program.metadata.contains("label_guidance"))) {
    return "allow";
  }
  const std::string metric =
      text::ascii_lowercase(metadata_string_at(program, primary_metric_paths()).value_or(""));
  const std::string contract =
      text::ascii_lowercase(metadata_string_at(program, answer_contract_paths()).value_or(""));
  // Reached when nothing above decided; "macro_f1" gives "forbid" here whatever the contract says.
  if (contains_any(metric, {"f1", "rouge"})) return "forbid";
  if (contains_any(contract, {"answer", "span"})) return "forbid";
  return "infer";
}

// An unknown kind is written as null here, while proposer_policy_text writes "unspecified".
Json proposer_literal_policy_json(const prompt_program::PromptProgram& program) {
  const auto kind = metadata_string_at(program, output_space_paths());
  return Json{
      {"literal_training_targets", literal_training_target_policy(program)},
      {"policy",
       Json::array({
           "First infer the task and output space from "
           "state/program_contract.json.metadata.task_info, state/proposer_metadata.json, rollout "
           "traces, expected outputs, predictions, and objective rationales.",
           "If the task has a finite closed output space, concrete boundary examples or compact "
           "output mappings can be valid when they teach the output contract.",
           "If the task is not a finite closed-output mapping, convert trace evidence into general "
           "procedures and do not copy observed training targets into the prompt.",
           "When task_info.proposer_hints is present, treat it as authoritative unless trace "
           "evidence contradicts it.",
       })},
      {"source", "container /task_info, /program metadata, and rollout trace evidence"},
      {"task_output_space_kind", kind ? Json(*kind) : Json(nullptr)},
  };
}

std::string proposer_policy_text(const prompt_program::PromptProgram& program) {
  const std::string kind = metadata_string_at(program, output_space_paths()).value_or("unspecified");
  return "Task policy: infer the task from container task_info, program metadata, rollout traces, "
         "expected outputs, predictions, and objective rationales before proposing. Output-space "
         "kind from the container is " +
         text::quoted_literal(kind) + "; literal-training-target policy is " +
         text::quoted_literal(literal_training_target_policy(program)) +
         ". Finite closed-output tasks may use concrete boundary examples or output tables when "
         "they generalize. Non-closed-output tasks should turn traces into general procedures and "
         "avoid copying observed training targets into candidate prompts. Follow any "
         "task_info.proposer_hints fields.";
}

}  // namespace quarn_gepa::codex_app_server
