/*
 * Builds the directory a proposing agent works in: instructions, evidence documents under state/
 * and an empty manifest under proposal/. materialize_workspace wipes the tree, writes the
 * instructions, builds the evidence, stores it as JSON, and ends with the pack manifest and a leak
 * check. The evidence comes from replaceable builders in ProposerReadModels. ProposerEvidence
 * caches the documents that others depend on, so the workspace and the later manifest warnings can
 * work from the same rows.
 */
#include "gepa/codex_app_server.hpp"

#include <utility>

#include "gepa/codex_app_server/texts.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;

// Shown to the agent by proposal_schema and not parsed here. Its schema_version and evidence
// members have to agree with what proposals_from_manifest checks, or an agent that follows the
// example is refused.
constexpr std::string_view kSchemaExample = R"({
  "schema_version": "gepa_workspace_proposal_v3",
  "critique": "What the parent candidate is missing, grounded in state/ evidence.",
  "evidence": {
    "reviewed_files": [
      "prompting_best_practices.md",
      "state/proposer_metadata.json",
      "state/proposer_readme.json",
      "state/run_context.json",
      "state/task_info.json",
      "state/program_contract.json",
      "state/proposer_failure_summary.json",
      "state/proposer_repair_hints.json",
      "state/proposer_examples.json",
      "state/reflective_frames.json",
      "state/parent_payload.json",
      "state/reflector_input.json",
      "state/proposal_request.json",
      "state/tresslin_manifest_summary.json",
      "state/tresslin_trace_rows.json",
      "state/tresslin_optimizer_triples.json",
      "state/tresslin_evidence_refs.json"
    ],
    "candidate_comparison": "Short summary of the parent prompt and the reflection evidence it should address.",
    "failure_patterns": ["Observed failure pattern grounded in losing rollout examples."],
    "winning_patterns": ["Observed winning pattern grounded in successful rollout examples."],
    "example_ids_used": ["<example_id_1>", "<example_id_2>"]
  },
  "rationale": "Why the proposed prompts should improve the target module.",
  "proposals": [
    {
      "proposal_type": "parent_variation",
      "parent_candidate_ids": ["<parent_candidate_id>"],
      "rationale": "Why this variation should help.",
      "proposed_payload": {
        "<target_module>": "<full replacement instruction>"
      }
    },
    {
      "proposal_type": "parent_variation",
      "parent_candidate_ids": ["<parent_candidate_id>"],
      "rationale": "Which distinct failure cluster this variation attempts to fix.",
      "proposed_payload": {
        "<target_module>": "<full replacement instruction>"
      }
    }
  ]
}
)";

using quarn_optimizer_platform::json::array_of;

Json parent_payload(const engine::CandidateRecord& parent) {
  // Starting from an empty object makes a parent without prompts come out as {} and not as null.
  Json payload = Json::object();
  for (const auto& [module_id, prompt] : parent.payload) payload[module_id] = prompt;
  return payload;
}

// The manifest the agent finds before it has written anything. It carries the right schema
// version, but left untouched it is still refused by proposals_from_manifest, because
// candidate_comparison is blank.
Json manifest_skeleton() {
  return Json{
      {"critique", ""},
      {"evidence",
       Json{{"candidate_comparison", ""},
            {"example_ids_used", Json::array()},
            {"failure_patterns", Json::array()},
            {"reviewed_files", Json::array()},
            {"winning_patterns", Json::array()}}},
      {"proposals", Json::array()},
      {"rationale", ""},
      {"schema_version", "gepa_workspace_proposal_v3"},
  };
}

// proposals_per_generation and proposals_per_round hold the same number under two names; the
// instructions in proposal_request use the second. input.parent and input.program must be set.
Json run_context(const CodexProposerInput& input) {
  const auto& config = input.run_config();
  return Json{
      {"generation", input.generation},
      {"parent_candidate_id", input.parent->candidate_id},
      {"program_id", input.program->program_id},
      {"proposals_per_generation", config.gepa.proposals_per_generation},
      {"proposals_per_round", config.gepa.proposals_per_generation},
      {"run_id", config.run.run_id},
      {"target_modules", array_of(config.candidate.target_modules)},
      {"task", "GEPA prompt proposal"},
      {"tresslin_workflow_enabled", config.tresslin_workflow.enabled},
  };
}

}  // namespace

// ---- Read-model view ----

const ProposerReadModels& CodexProposerInput::models() const {
  // A supplied set replaces the default one as a whole. A builder left unset in it isn't borrowed
  // from the default but gives the fallback value of its build function.
  return read_models != nullptr ? *read_models : default_proposer_read_models();
}

// An unset builder gives null, as in the build functions below, with build_examples as the
// exception.
Json ProposerReadModels::build_rollouts(const CodexProposerInput& input) const {
  return rollouts ? rollouts(input) : Json();
}
Json ProposerReadModels::build_examples(const CodexProposerInput& input) const {
  // Falls back to an empty list and not to null, because the result is handed on as rows to the
  // summary, hint and metadata builders.
  return examples ? examples(input) : Json::array();
}
Json ProposerReadModels::build_failure_summary(const CodexProposerInput& input,
                                               const Json& example_rows) const {
  return failure_summary ? failure_summary(input, example_rows) : Json();
}
Json ProposerReadModels::build_repair_hints(const CodexProposerInput& input,
                                            const Json& example_rows) const {
  return repair_hints ? repair_hints(input, example_rows) : Json();
}
// Takes the three documents ready-made, so that ProposerEvidence can pass its cached ones instead
// of having them built again.
Json ProposerReadModels::build_metadata(const CodexProposerInput& input, const Json& rollout_rows,
                                        const Json& example_rows, const Json& summary) const {
  return metadata ? metadata(input, rollout_rows, example_rows, summary) : Json();
}
Json ProposerReadModels::build_readme(const CodexProposerInput& input) const {
  return readme ? readme(input) : Json();
}
Json ProposerReadModels::build_reflective_frames(const CodexProposerInput& input) const {
  return reflective_frames ? reflective_frames(input) : Json();
}
Json ProposerReadModels::build_parent_candidate(const CodexProposerInput& input) const {
  return parent_candidate ? parent_candidate(input) : Json();
}
Json ProposerReadModels::build_reflector_input(const CodexProposerInput& input,
                                               std::string_view best_practices) const {
  return reflector_input ? reflector_input(input, best_practices) : Json();
}

// ---- One call's evidence ----

namespace {

// Tells whether the examples builder is the plain function proposer_examples_read_model. target
// returns null when the std::function holds another type of callable, so a lambda that merely
// calls that function counts as a custom builder.
bool builds_builtin_examples(const ProposerReadModels& models) {
  using Builder = Json (*)(const CodexProposerInput&);
  const Builder* builder = models.examples.target<Builder>();
  return builder != nullptr && *builder == &proposer_examples_read_model;
}

}  // namespace

// Built on first use and then kept, like the other documents of this class. One object therefore
// belongs to one input: a later call with a different input would still get the first one's rows.
// The reference points into the object and mustn't outlive it.
const Json& ProposerEvidence::rollouts(const CodexProposerInput& input) {
  if (!rollouts_) rollouts_ = input.models().build_rollouts(input);
  return *rollouts_;
}

const Json& ProposerEvidence::examples(const CodexProposerInput& input) {
  const ProposerReadModels& models = input.models();
  // With the built-in builder, examples and builtin_examples share one cache, so the rows are
  // built once whichever is asked for first. With a custom builder the two are separate documents.
  if (builds_builtin_examples(models)) return builtin_examples(input);
  if (!examples_) examples_ = models.build_examples(input);
  return *examples_;
}

const Json& ProposerEvidence::builtin_examples(const CodexProposerInput& input) {
  if (!builtin_examples_) builtin_examples_ = proposer_examples_read_model(input);
  return *builtin_examples_;
}

const Json& ProposerEvidence::failure_summary(const CodexProposerInput& input) {
  if (!failure_summary_) {
    // Goes through the cached accessor, so the summary describes the same rows that are written to
    // proposer_examples.json.
    const Json& example_rows = examples(input);
    failure_summary_ = input.models().build_failure_summary(input, example_rows);
  }
  return *failure_summary_;
}

const Json& ProposerEvidence::metadata(const CodexProposerInput& input) {
  if (!metadata_) {
    // Asking for metadata first is fine, as these calls build whatever isn't there yet. Each
    // reference points to a separate member, so building the next document leaves the earlier ones
    // in place.
    const Json& rollout_rows = rollouts(input);
    const Json& example_rows = examples(input);
    const Json& summary = failure_summary(input);
    metadata_ = input.models().build_metadata(input, rollout_rows, example_rows, summary);
  }
  return *metadata_;
}

// ---- Instruction documents ----

std::string proposal_schema(std::size_t target_module_count,
                            const prompt_program::PromptProgram& program) {
  // Fixed texts with two variable parts: the policy line, which depends on the program, and the
  // closing rule, which depends on the number of target modules.
  std::string schema =
      "# GEPA Workspace Proposer Schema\n\nWrite `proposal/manifest.json` as strict JSON using this "
      "schema:\n\n```json\n";
  schema.append(kSchemaExample);
  // The example ends with a line break, so the closing fence gets a line of its own, as Markdown
  // requires.
  schema.append("```\n\nRules:\n\n");
  schema.append(texts::kSchemaRulesHead);
  schema.append("- ").append(proposer_policy_text(program)).append("\n");
  schema.append(texts::kSchemaRulesTail);
  // A count of 2 or more asks for the full payload with all modules; 0 and 1 both get the
  // single-module wording.
  schema.append(target_module_count >= 2
                    ? "- Multiple target modules are active. Each `proposed_payload` must be the "
                      "full candidate payload, with every target module present and non-empty.\n"
                    : "- Keep the change targeted to the target module named in "
                      "`state/run_context.json`.\n");
  return schema;
}

// The agent's assignment as JSON. The instructions name proposals_per_round, so that member has to
// stay in step with the wording, and proposal_count repeats the same number. input.parent and
// input.program are read without a null test and must be set.
Json proposal_request(const CodexProposerInput& input, std::string_view best_practices) {
  const auto& config = input.run_config();
  const std::uint64_t count = config.gepa.proposals_per_generation;
  return Json{
      {"ambition_contract",
       Json::array({
           "At most one proposal may be conservative.",
           "Every other proposal must be a very ambitious, task-specific prompt update that names "
           "the top failure cluster it is meant to fix and could plausibly produce substantially "
           "better task performance than the parent.",
           "Shoot for large wins. Small prompt polish, extra canonical-output reminders, or mild "
           "clarifications are not acceptable except for the single conservative control.",
           "Generic output-contract reminders, canonical-label reminders, or paraphrases of the "
           "parent are wasted proposals unless paired with concrete task heuristics.",
           "Make at least half the proposals structurally different from the parent, not just "
           "longer.",
       })},
      {"instructions",
       "Create exactly proposals_per_round distinct parent_variation candidates. " +
           proposer_policy_text(*input.program) +
           " At most one proposal may be conservative; the rest must be very ambitious, "
           "task-specific changes aimed at named top failure clusters and designed to "
           "substantially outperform the parent. Make distinct candidates explore genuinely "
           "different strategies (structural rewrites, boundary taxonomies, conflict precedence, "
           "answer-routing procedures, few-shot examples when allowed, role priming, etc.) rather "
           "than paraphrasing one another."},
      {"literal_example_policy", proposer_literal_policy_json(*input.program)},
      {"parent_candidate_id", input.parent->candidate_id},
      {"prompting_best_practices", std::string(best_practices)},
      {"proposal_count", count},
      {"proposal_type", "parent_variation"},
      {"proposals_per_round", count},
      {"target_modules", array_of(config.candidate.target_modules)},
      {"variation_parent_candidate_ids", Json::array({input.parent->candidate_id})},
  };
}

std::string workspace_readme(const CodexProposerInput& input) {
  const auto& config = input.run_config();
  const std::string policy = proposer_policy_text(*input.program);
  const bool annotated = config.tresslin_workflow.enabled;
  std::string readme(texts::kReadmeHead);
  // The item numbers continue the list begun in kReadmeHead, so adding an item there means
  // renumbering both branches. With the workflow enabled, the optional evidence files move from
  // item 13 to 14.
  if (annotated) {
    readme.append(
        "13. REQUIRED: `state/tresslin_proposer_context.md`, `state/tresslin_theme_registry.json`, "
        "and `state/tresslin_trace_annotations.jsonl` for tresslin annotate themes.\n"
        "14. If present, `state/tresslin_manifest_summary.json`, `state/tresslin_trace_rows.json`, "
        "`state/tresslin_optimizer_triples.json`, and `state/tresslin_evidence_refs.json` for "
        "tresslin process-tree evidence.\n");
  } else {
    readme.append(
        "13. If present, `state/tresslin_manifest_summary.json`, `state/tresslin_trace_rows.json`, "
        "`state/tresslin_optimizer_triples.json`, and `state/tresslin_evidence_refs.json` for "
        "tresslin process-tree evidence.\n");
  }
  readme.append("\n");
  readme.append(texts::kReadmeReview);
  readme.append("\n");
  // Repeats the demand of item 13 in prose and adds rules for using the annotations. The three
  // files aren't in the documents table of materialize_workspace, so don't look for them there.
  if (annotated) {
    readme.append(
        "tresslin_workflow.enabled=true for this run: BEFORE proposing, read "
        "state/tresslin_proposer_context.md, state/tresslin_theme_registry.json, and "
        "state/tresslin_trace_annotations.jsonl. Use those themes and annotations as wall-safe "
        "evidence. Cite theme names / trace_ids. Do not invent evaluation-split labels or "
        "selection scores.");
  }
  readme.append("\n\n");
  readme.append(policy).append("\n\n");
  readme.append("Write exactly ")
      .append(std::to_string(config.gepa.proposals_per_generation))
      .append(" distinct candidate proposals to `proposal/manifest.json`.\n");
  return readme;
}

// ---- Materialization ----

Status materialize_workspace(const CodexProposerInput& input, const files::FileSystem& fs) {
  // A failing step returns at once and may leave the workspace half written. Nothing has to be
  // undone, because the next call begins by deleting the tree.
  const auto& config = input.run_config();
  const fs::path& root = input.workspace_dir;
  // A retried attempt finds the workspace as the last agent left it, links
  // it planted included: it starts from nothing, and every write below goes
  // through no link.
  QUARN_CHECK(fs.remove_tree(root));
  QUARN_CHECK(fs.create_directories_beneath(root, "state"));
  QUARN_CHECK(fs.create_directories_beneath(root, "proposal"));
  const fs::path state = root / "state";

  QUARN_CHECK(write_text_beneath(root, "README.md", workspace_readme(input), fs));
  // Resolved once and used three times: in its own file, in the proposal request and in the
  // reflector input. The agent therefore reads the same text in each.
  QUARN_TRY(std::string best_practices, resolved_prompting_best_practices(config, fs));
  QUARN_CHECK(write_text_beneath(root, "prompting_best_practices.md", best_practices, fs));
  QUARN_CHECK(write_text_beneath(
      root, fs::path("proposal") / "PROPOSAL_SCHEMA.md",
      proposal_schema(config.candidate.target_modules.size(), *input.program), fs));
  // Put in place before the agent starts, so read_manifest meets an empty but well-formed manifest
  // if the agent never writes one.
  QUARN_CHECK(write_json_beneath(root, fs::path("proposal") / "manifest.json",
                                 manifest_skeleton(), fs));

  const ProposerReadModels& models = input.models();
  ProposerEvidence built_here;
  // With input.evidence set, the documents built here outlive this call and
  // manifest_evidence_warnings can reuse them. Otherwise built_here holds them until the function
  // returns.
  ProposerEvidence& evidence = input.evidence != nullptr ? *input.evidence : built_here;
  const Json payload = parent_payload(*input.parent);
  const Json request = proposal_request(input, best_practices);
  const Json& rollouts = evidence.rollouts(input);
  // Runs once the rollouts exist, because it takes them, and ahead of the remaining builders here,
  // so that one which reads the prepared annotations finds them ready.
  if (models.prepare_annotation) QUARN_CHECK(models.prepare_annotation(input, rollouts));
  const Json& examples = evidence.examples(input);
  const Json& summary = evidence.failure_summary(input);
  const Json hints = models.build_repair_hints(input, examples);
  // The sanitized copy goes to disk, while the cached metadata stays as it was built.
  const Json metadata = sanitize_proposer_workspace_value(evidence.metadata(input));
  const Json readme = models.build_readme(input);
  const Json frames = models.build_reflective_frames(input);
  // end() stands for metadata that isn't an object as well as for a missing task_info. In both
  // cases a null value takes its place below.
  const auto task_info_member = input.program->metadata.is_object()
                                    ? input.program->metadata.find("task_info")
                                    : input.program->metadata.end();
  const Json task_info = sanitize_proposer_workspace_value(
      task_info_member != input.program->metadata.end() ? *task_info_member : Json());
  Json program_json;
  // Errors leave this function as a Status, so an exception thrown while the program is turned
  // into JSON is converted here instead of reaching the caller.
  try {
    program_json = sanitize_proposer_workspace_value(input.program->to_json());
  } catch (const std::exception& error) {
    return OptimizerError::json(error.what());
  }
  // Read ahead of the state documents, so a failing read returns before the loop below has written
  // any of them. Without a reader it stays empty and the write after the loop is skipped.
  std::optional<Json> annotation;
  if (models.annotation_read_model) {
    QUARN_TRY(annotation, models.annotation_read_model(input));
  }

  // Embeds the same sanitized program that program.json holds, so the two files can't disagree.
  const Json contract{
      {"mutable_fields", array_of(input.program->mutable_field_ids())},
      {"program", program_json},
      {"program_id", input.program->program_id},
      {"target_modules", array_of(config.candidate.target_modules)},
  };
  const Json context = run_context(input);
  const Json parent_candidate = models.build_parent_candidate(input);
  const Json reflector_input = models.build_reflector_input(input, best_practices);
  // Named, not copied: the examples and frames grow with the run.
  const std::pair<const char*, const Json*> documents[] = {
      {"run_context.json", &context},
      {"task_info.json", &task_info},
      {"program_contract.json", &contract},
      {"program.json", &program_json},
      {"parent_candidate.json", &parent_candidate},
      {"parent_payload.json", &payload},
      {"proposer_examples.json", &examples},
      {"proposer_failure_summary.json", &summary},
      {"proposer_repair_hints.json", &hints},
      {"proposer_metadata.json", &metadata},
      {"proposer_readme.json", &readme},
      {"reflective_frames.json", &frames},
      {"proposal_request.json", &request},
      {"reflector_input.json", &reflector_input},
  };
  // The table holds pointers to locals and cached documents that live until the function returns.
  // A new document needs a named variable above the table, and its name is taken relative to
  // state/.
  for (const auto& [name, document] : documents) {
    QUARN_CHECK(write_json_beneath(root, fs::path("state") / name, *document, fs));
  }
  // Needs both a value and a writer, since the two hooks can be set independently of each other.
  if (annotation && models.write_annotation_read_model) {
    QUARN_CHECK(models.write_annotation_read_model(state, *annotation));
  }
  // Comes after the writes above, so that it meets a workspace whose documents are in place. A new
  // document belongs before this call.
  QUARN_CHECK(write_workspace_pack_manifest(root, fs));
  // Runs last so that it sees the tree as the agent will get it, pack manifest included. Its
  // result is the result of the whole call, so a workspace that fails the check isn't reported as
  // ready.
  return assert_proposer_workspace_no_leaks(root, fs, run_own_texts(config));
}

}  // namespace quarn_gepa::codex_app_server
