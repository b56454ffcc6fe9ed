/*
 * Supplies two pieces of proposer configuration: the prompting guidance text and the sandbox
 * policy object. Guidance is taken from the first source that is set, inline text, then a file,
 * then the built-in guide, and reaches the caller as a plain string. The sandbox part translates a
 * mode name into JSON and depends on nothing else. Neither part keeps state that changes between
 * calls.
 */
#include "gepa/codex_app_server.hpp"

#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server {

// Returns a reference to a string built on first use and kept until the program ends, so callers
// may hold on to it. C++ makes that first construction safe when several threads arrive together.
const std::string& default_proposer_best_practices() {
  // Adjacent literals are joined into a single string with nothing between them, so each line
  // needs its own "\n"; leaving one out would run two lines of the guide together. The wording is
  // sent to the model, so an edit here changes what proposers are told wherever no guidance is
  // configured.
  static const std::string guide =
      "# Prompting Best Practices\n"
      "\n"
      "Use this guidance when proposing or reflecting on GEPA prompt changes.\n"
      "\n"
      "## Instruction Typology\n"
      "\n"
      "Diagnose which category is missing or wrong before proposing:\n"
      "\n"
      "- `premise`: a fact about the task the model needs to know\n"
      "- `context`: broader background\n"
      "- `task_priority`: what outcome to optimize for\n"
      "- `core_task_description`: what the task is\n"
      "- `heuristics`: strategy or approach for a specific case\n"
      "- `constraints`: soft limits to minimize violations of\n"
      "- `rules`: hard constraints, must or must not\n"
      "- `input_description`: what the input looks like\n"
      "- `output_description`: what the output should look like\n"
      "\n"
      "## Evidence-First Loop\n"
      "\n"
      "1. Read the exact current prompt text, parent payload, and applied candidate diffs.\n"
      "2. Inspect the reusable/context files before adding new edits.\n"
      "3. Identify the current best, baseline, parent, and Pareto-front candidates.\n"
      "4. Read explicit improvement, regression, and verifier/rationale summaries.\n"
      "5. Inspect concrete rollout rows for at least one winning pattern and one losing pattern.\n"
      "6. Pair summary metadata with actual prompt, input, prediction, expected output, reward, and trace/rationale evidence.\n"
      "7. Use sampled train rows and recent trial rows to understand task breadth before proposing.\n"
      "\n"
      "## Diagnosis\n"
      "\n"
      "- Format errors usually want `rules`, `constraints`, or `output_description`.\n"
      "- Knowledge errors usually want `premise` or `context`.\n"
      "- Task-family-specific mistakes usually want `heuristics`.\n"
      "- Priority inversions usually want `task_priority`.\n"
      "- Input misunderstanding usually wants `input_description`.\n"
      "- Output-shape drift usually wants `output_description` plus a hard `rule`.\n"
      "\n"
      "## Proposal Shape\n"
      "\n"
      "- Submit targeted changes grounded in evidence.\n"
      "- Prefer one coherent rule, heuristic, premise, or output contract over a broad rewrite.\n"
      "- Think in terms of reusable guidance that can generalize across unseen examples.\n"
      "- For finite closed-output tasks, compact boundary examples or label-disambiguation tables can be valid when they teach the output contract.\n"
      "- For open-output tasks, convert trace evidence into general procedures; do not copy observed training targets into candidate prompts.\n"
      "- GEPA needs high-variance candidates. At most one proposal should be conservative. The rest should be very ambitious, task-specific prompt updates that could plausibly produce substantially better task performance than the parent.\n"
      "- The proposer is expected to shoot for large wins, not incremental polish. A proposal that only modestly clarifies the parent is usually a wasted candidate unless it is the single conservative control.\n"
      "- Every ambitious proposal should attack named top failure clusters. If it cannot name the failure cluster it fixes, it is not ready.\n"
      "- Output-format polish alone is not useful unless the dominant failures are format failures. Pair output contracts with task premises, decision heuristics, conflict precedence, or error-specific rules.\n"
      "- For classification tasks, strong proposals often add label-family taxonomies, conflict precedence, boundary examples, and negative rules for near-neighbor labels.\n"
      "- For extraction or QA tasks, strong proposals often add answer-type routing, distractor rejection, evidence-selection checks, span verification, and final-form constraints.\n"
      "\n"
      "## Good Prompt Changes\n"
      "\n"
      "- Enforce the exact output format.\n"
      "- Forbid a recurring unwanted output pattern.\n"
      "- Add one missing domain premise.\n"
      "- Add one task-group-specific heuristic.\n"
      "- Clarify the input fields the model must attend to.\n"
      "- State the shortest valid answer contract for extraction tasks.\n"
      "\n"
      "## Bad Prompt Changes\n"
      "\n"
      "- Rephrasing the baseline without new information.\n"
      "- Generic advice like \"be careful\" or \"answer accurately.\"\n"
      "- Small wording polish that cannot plausibly fix the top failure clusters.\n"
      "- Low-risk variants that are unlikely to substantially outperform the parent.\n"
      "- Multiple conservative proposals in the same round.\n"
      "- Task-specific rules that obviously break other task groups.\n"
      "- Literal training-target memorization on open-output tasks.\n"
      "- Large lookup tables that teach spurious correlations instead of the task contract.\n";
  return guide;
}

// Settles which guidance a run uses. A configured source replaces the built-in guide as a whole;
// the texts are not merged. A file that cannot be used is an error and does not fall back to the
// default, so a mistyped path does not go unnoticed.
Result<std::string> resolved_prompting_best_practices(const config::QuarnOptimizerConfig& config,
                                                      const files::FileSystem& fs) {
  const auto& prompt = config.proposer.prompt;
  // Tests whether the setting is present and not whether it has text: an empty inline string still
  // wins over both the file and the built-in guide.
  if (prompt.best_practices) return *prompt.best_practices;
  if (prompt.best_practices_path) {
    // Read anew on each call, so an edit to the file takes effect the next time guidance is
    // resolved. The path is used just as configured.
    QUARN_TRY(std::string content, fs.read(*prompt.best_practices_path));
    // The guidance is placed in a prompt that travels as JSON, which has to be UTF-8. Refusing it
    // here lets the error name the file at fault.
    if (!quarn_optimizer_platform::text::is_valid_utf8(content)) {
      return OptimizerError::io(*prompt.best_practices_path,
                                quarn_optimizer_platform::error::IoSource::other(
                                    "stream did not contain valid UTF-8"));
    }
    return content;
  }
  // The result holds its own copy, so a caller can change its text without touching the shared
  // guide.
  return default_proposer_best_practices();
}

// Maps a mode name to the policy object that describes it. Names are compared exactly, so
// "Read-Only" is not recognized and takes the last branch.
Json sandbox_policy_for_mode(std::string_view mode) {
  if (mode == "read-only") {
    // Read-only limits writing alone: reads have full access and the network stays on.
    return Json{{"access", Json{{"type", "fullAccess"}}}, {"networkAccess", true}, {"type", "readOnly"}};
  }
  // Here the read access sits under "readOnlyAccess", where the read-only policy calls it
  // "access", so the two objects cannot be exchanged by swapping their type. The network is on in
  // this mode too.
  if (mode == "workspace-write") {
    return Json{{"networkAccess", true},
                {"readOnlyAccess", Json{{"type", "fullAccess"}}},
                {"type", "workspaceWrite"}};
  }
  if (mode == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  // Any other mode is passed on as a bare JSON string and not rejected, so callers can receive a
  // string where the known modes give an object.
  return Json(std::string(mode));
}

}  // namespace quarn_gepa::codex_app_server
