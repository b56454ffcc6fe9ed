// Fixed instruction texts of the proposer workspace.
#pragma once

#include <string_view>

namespace quarn_gepa::codex_app_server::texts {

// The numbering runs to 12 and the text ends in a newline, so a further file can follow directly
// as item 13. The order carries meaning: item 5 tells the agent to open the failure summary first
// among the evidence. Each path is a promise about the workspace, so renaming a state file means
// changing it here and in the rule lists below, or the agent is sent to a file that is not there.
constexpr std::string_view kReadmeHead =
    "# GEPA Proposer Workspace\n"
    "\n"
    "You are proposing the next GEPA prompt candidate.\n"
    "\n"
    "Read:\n"
    "\n"
    "1. `prompting_best_practices.md` for the shared premise/context/task_priority/heuristics/constraints/rules typology.\n"
    "2. `proposal/PROPOSAL_SCHEMA.md` for the exact manifest schema.\n"
    "3. `state/proposer_metadata.json` for run/generation metadata, model names, target levers, counts, and top failures.\n"
    "4. `state/proposer_readme.json` for a machine-readable file index.\n"
    "5. `state/proposer_failure_summary.json` first for flat losses, wins, label confusions, text, expected labels, predictions, rewards, and prompt payloads.\n"
    "6. `state/proposer_repair_hints.json` for generalized reflection hints, label-confusion clusters, and guard wins.\n"
    "7. `state/proposer_examples.json` for flat reflection evidence rows.\n"
    "8. `state/run_context.json` for the optimizer run context and target modules.\n"
    "9. `state/task_info.json` for the container-declared task, output space, metrics, and proposer hints.\n"
    "10. `state/program_contract.json` for the program and mutable fields.\n"
    "11. `state/parent_candidate.json` and `state/parent_payload.json` for the current prompt to mutate.\n"
    "12. `state/reflective_frames.json` and `state/reflector_input.json` for nested reflection evidence and sampled wins/losses.\n";

// Speaks of "those files", so it makes sense only after the list in kReadmeHead. It sets the order
// of work, evidence first and manifest last, and it leaves the allowed style of edit to the task
// information: examples, for instance, are welcome only when the task policy permits them. A
// change to that condition should be weighed against the matching bullets in the schema rules,
// which also ask for task-valid changes.
constexpr std::string_view kReadmeReview =
    "Before writing the manifest, inspect those files with shell, Python, or JQ and form a short evidence summary. Use `state/task_info.json`, reflection traces, rationales, and expected/predicted outputs to infer what kind of task this is before deciding what style of prompt edit is valid.\n"
    "Use a real review workflow: summarize the parent prompt, inspect reflection wins/losses, inspect the parent payload, then write `proposal/manifest.json`.\n"
    "\n"
    "Reflect over the evidence like GEPA's Python workspace proposer. You have wide latitude over the prompt content: rewrite structure, add role priming, include numbered sections, restate the task contract, and add examples when the task policy allows them.\n";

// A run of bullets with no heading, each ending in a newline, so more bullets can be placed
// between this part and kSchemaRulesTail. The `state/tresslin_*` files are asked for "if present"
// because they are optional: the tresslin workflow deletes them at the start of a generation and,
// when it is disabled, writes none. The evidence field names are spelled out together with the
// wrong aliases, so a renamed field has to be changed in this text too.
constexpr std::string_view kSchemaRulesHead =
    "- Read `prompting_best_practices.md`, `state/proposer_metadata.json`, `state/proposer_readme.json`, `state/run_context.json`, `state/task_info.json`, `state/program_contract.json`, `state/proposer_failure_summary.json`, `state/proposer_repair_hints.json`, `state/proposer_examples.json`, `state/reflective_frames.json`, `state/parent_payload.json`, `state/reflector_input.json`, and `state/proposal_request.json`. If present, also read the `state/tresslin_*` files before proposing from tresslin process evidence.\n"
    "- Preserve the exact top-level and evidence field names from the JSON schema. In particular, use `evidence.reviewed_files` and `evidence.example_ids_used`; do not rename them to `files_reviewed`, `example_ids`, or any other alias.\n"
    "- Use shell/Python/JQ inspection to summarize the workspace before writing the manifest. Do not jump straight to editing `proposal/manifest.json`.\n"
    "- Minimum review workflow: inspect `state/proposer_metadata.json`, inspect `state/task_info.json`, inspect reflection wins/losses and trace refs, inspect parent payload, then write the manifest.\n"
    "- Use `state/proposer_failure_summary.json`, `state/proposer_repair_hints.json`, and `state/proposer_examples.json` as the primary source for rewards, failures, wins, expected outputs, predictions, and example text. Use nested evidence frames when task semantics or trace-level behavior are unclear.\n"
    "- Use `prompting_best_practices.md` to classify each proposed change as a premise, context, task_priority, core_task_description, heuristic, constraint, rule, input_description, or output_description.\n"
    "- Fill `evidence` with concrete files reviewed, candidate comparison, failure patterns, winning patterns, and example ids from `state/proposer_failure_summary.json`.\n"
    "- Do not leave required evidence fields empty. `evidence.candidate_comparison` must be a non-empty summary of the parent prompt against observed reflection evidence, and `evidence.example_ids_used` must include at least one concrete example id inspected from the state files.\n"
    "- Proposals should aim to generalize. Add structural sections (role, task, output rules, examples) and domain-specific rules only when they are task-valid.\n";

// Plain text, not a format string: the payload sample has single braces, which would have to be
// doubled before this could pass through fmt. The rules work together. With three proposals per
// round, one may be conservative, the other two must be ambitious, and all three must differ from
// each other and from the parent payload. A proposal carries the full payload, not a difference,
// so a module it leaves unchanged is still written out. The `stage2_system` id is only an example;
// the real keys come from the run context.
constexpr std::string_view kSchemaRulesTail =
    "- `proposed_payload` keys must be exactly the mutable target module ids from `state/run_context.json`. Do not use chat-message keys such as `content`, `role`, or `modules` unless one of those strings is literally listed as a target module id.\n"
    "- For a single target module, write the target module id directly as the only `proposed_payload` key. For example, if `state/run_context.json.target_modules == [\"stage2_system\"]`, write `\"proposed_payload\": {\"stage2_system\": \"<full replacement instruction>\"}`, not `\"content\"` and not a `modules` array.\n"
    "- At most one proposal may be conservative. The remaining proposals must be very ambitious, high-variance, task-specific updates that could plausibly produce substantially better task performance than the parent, and each rationale must name the failure clusters it attacks.\n"
    "- Shoot for large wins. Mild parent clarifications are wasted candidate budget unless they are the single conservative control.\n"
    "- Do not waste candidates on generic output-contract polish, canonical-label reminders, or baseline paraphrases unless the dominant failures are actually output-format failures.\n"
    "- Use whatever combination works: label-disambiguation rules, output-format constraints, structural rewrites, few-shot examples, role priming, edge-case enumeration. Distinct proposals should explore distinct strategies, not paraphrase each other.\n"
    "- Create exactly `state/proposal_request.json.proposals_per_round` distinct proposals.\n"
    "- Use `proposal_type=\"parent_variation\"` for each proposal.\n"
    "- Do not propose a duplicate of `state/parent_payload.json`.\n"
    "- Preserve all parent payload keys unless a key is intentionally changed.\n"
    "- Each `proposed_payload` must be the full payload object to register as a GEPA candidate.\n"
    "- For each proposal, at least one targeted module must change from the selected parent payload.\n";

}  // namespace quarn_gepa::codex_app_server::texts
