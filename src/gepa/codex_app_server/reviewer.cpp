// The staleness reviewer: a small workspace beside the stale work, one agent
// turn in it, and the verdict the agent left there read back.

#include <set>
#include <utility>

#include <fmt/format.h>

#include "gepa/codex_app_server/agent.hpp"
#include "platform/agent_runtime/codex_home.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;
namespace json_reader = quarn_optimizer_platform::json_reader;

// Sent when the thread starts, through agent_thread_start_params. The task itself travels
// separately, in the turn text from staleness_review_prompt.
constexpr std::string_view kReviewerInstructions =
    "You are the GEPA ZirozAvidir staleness reviewer. Work only inside this workspace.";
constexpr std::string_view kReviewerClientTitle = "quarn-optimizers GEPA Staleness Reviewer";

// The normalized verdict word and whether it asks for a payload; none for a
// word outside the table.
struct VerdictWord {
  // The defaults are the answer for an unknown word. The patch flag means something only once
  // known is true.
  bool known = false;
  bool patch = false;
};

// Matches whole words exactly, so the caller must trim and lowercase first, as verdict_word_of
// does: " Accept_As_Is " arrives as "accept_as_is" and gives known without patch. Accepting and
// discarding share one result because the response builder only needs to know whether a payload is
// due; which of the two it was stays in the verdict JSON.
VerdictWord classify_verdict_word(std::string_view word) {
  if (word == "accept" || word == "accept_as_is" || word == "discard" || word == "drop") {
    return {true, false};
  }
  if (word == "patch" || word == "repair") return {true, true};
  return {};
}

// Returns an empty string when the verdict is not an object, has neither member or holds a
// non-string there. classify_verdict_word does not know the empty word, so all those cases end in
// the same refusal.
std::string verdict_word_of(const Json& verdict) {
  if (!verdict.is_object()) return {};
  auto member = verdict.find("verdict");
  // The alternative name counts only when `verdict` is absent. A `verdict` that is present but
  // null or a number is not rescued by a good `decision`.
  if (member == verdict.end()) member = verdict.find("decision");
  if (member == verdict.end() || !member->is_string()) return {};
  return text::ascii_lowercase(text::trim_whitespace(member->get_ref<const std::string&>()));
}

// The result points into the given verdict, so it must be used before that JSON is changed or
// destroyed. As with the verdict word, the second name is tried only when the first is absent: an
// explicit null under `patched_payload` comes back as a pointer to null, which the caller's object
// check refuses.
const Json* patch_payload_of(const Json& verdict) {
  auto member = verdict.find("patched_payload");
  if (member == verdict.end()) member = verdict.find("payload");
  return member == verdict.end() ? nullptr : &*member;
}

}  // namespace

// The paths named in this text must stay in step with the files run_codex_staleness_reviewer
// writes and with the verdict path that read_staleness_verdict_file opens.
std::string staleness_review_readme(const std::vector<std::string>& target_modules) {
  return fmt::format(
      "# GEPA Staleness Reviewer Workspace\n"
      "\n"
      "You are reviewing stale ZirozAvidir work before it is folded back into the current "
      "artifact pool.\n"
      "\n"
      "Read `state/staleness_review_request.json` and `review/VERDICT_SCHEMA.md`.\n"
      "Choose exactly one verdict:\n"
      "\n"
      "- `accept`: the stale candidate is still compatible with the current pool.\n"
      "- `discard`: the stale candidate is obsolete or conflicts with newer accepted pool "
      "changes.\n"
      "- `patch`: provide a full replacement `patched_payload` for the target modules.\n"
      "\n"
      "If patching, preserve every target module key and write a complete payload object. "
      "Target modules: {}.\n"
      "Write strict JSON to `review/verdict.json`.\n",
      comma_joined(target_modules));
}

std::string staleness_verdict_schema(const std::vector<std::string>& target_modules) {
  // Two or more modules get the plural rule; a single one, and also an empty list, gets the
  // singular wording.
  const std::string_view patch_rule =
      target_modules.size() >= 2
          ? "When verdict is patch, patched_payload must include every target module key."
          : "When verdict is patch, patched_payload must include the single target module key.";
  // This is a fmt format string, so each literal brace of the JSON sample is doubled. The lone
  // `{}` in the rules is the one placeholder, filled with patch_rule; a single brace added to the
  // sample would break the formatting.
  return fmt::format(
      "# GEPA Staleness Review Verdict Schema\n"
      "\n"
      "Write `review/verdict.json` as strict JSON:\n"
      "\n"
      "```json\n"
      "{{\n"
      "  \"schema_version\": \"gepa_staleness_review_v1\",\n"
      "  \"verdict\": \"accept | discard | patch\",\n"
      "  \"reason\": \"Short explanation grounded in state/staleness_review_request.json.\",\n"
      "  \"patched_payload\": {{\n"
      "    \"<target_module>\": \"<full replacement instruction>\"\n"
      "  }}\n"
      "}}\n"
      "```\n"
      "\n"
      "Rules:\n"
      "\n"
      "- Use `accept` when the stale candidate's prompt remains compatible with the current "
      "pool.\n"
      "- Use `discard` when the candidate duplicates, conflicts with, or is dominated by current "
      "pool changes.\n"
      "- Use `patch` when a small language-space repair can rebase the stale candidate onto the "
      "current pool.\n"
      "- {}\n"
      "- If verdict is not `patch`, set `patched_payload` to null.\n",
      patch_rule);
}

// Sent as the input of the turn. It names the allowed modules again, so the limit on a patch
// reaches the agent even before it opens the README.
std::string staleness_review_prompt(const std::vector<std::string>& target_modules) {
  return fmt::format(
      "Read README.md, review/VERDICT_SCHEMA.md, and state/staleness_review_request.json. Decide "
      "whether the stale ZirozAvidir work should be accepted, discarded, or patched. Use only "
      "these target modules when patching: {}. Write the verdict as strict JSON to "
      "review/verdict.json. Do not print pseudo-tool calls; inspect files and edit the verdict "
      "file.",
      comma_joined(target_modules));
}

// Written to review/verdict.json before the turn, which gives the agent a valid file to edit. A
// turn that succeeds without touching the file therefore reads back as an accept with a null
// payload.
Json seeded_staleness_verdict() {
  return Json{{"patched_payload", nullptr},
              {"reason", ""},
              {"schema_version", "gepa_staleness_review_v1"},
              {"verdict", "accept"}};
}

// Builds the evidence the agent judges from. Both run_config and program are dereferenced without
// a check, so the caller must have set them; current_best may be missing and is then written as
// null. Stale candidates keep their input order.
Json staleness_review_request(const CodexStalenessReviewerInput& input) {
  const config::QuarnOptimizerConfig& config = *input.run_config;
  Json stale = Json::array();
  for (const engine::CandidateRecord& candidate : input.stale_candidates) {
    stale.push_back(candidate.to_json());
  }
  return Json{
      {"current_best", input.current_best ? input.current_best->to_json() : Json(nullptr)},
      {"item", input.item},
      {"pool_summary", input.pool_summary},
      {"program", input.program->to_json()},
      {"run_id", config.run.run_id},
      {"schema_version", "gepa_staleness_review_request_v1"},
      {"stale_candidates", std::move(stale)},
      {"target_modules", quarn_optimizer_platform::json::array_of(config.candidate.target_modules)},
  };
}

// Reads the file in up to two passes. The first accepts a file that holds exactly one value. If
// anything follows that value, the second pass starts again from the beginning and keeps the last
// one: an accept object followed by a discard object yields the discard.
Result<Json> read_staleness_verdict_file(const fs::path& root, const files::FileSystem& fs,
                                         const std::vector<std::string>& secrets) {
  const fs::path relative = fs::path("review") / "verdict.json";
  const fs::path path = root / relative;
  QUARN_TRY(std::string content, read_agent_file_storing_redacted(root, relative, secrets, fs));
  using Repeated = json_reader::Reader::RepeatedMembers;
  {
    json_reader::Reader reader(content, Repeated::KeepLast);
    QUARN_TRY(Json value, reader.read_value());
    // With nothing left after the first value there is no choice to make, and the second pass is
    // skipped.
    if (!reader.peek()) {
      QUARN_CHECK(store_redacted_agent_json(value, root, relative, secrets, fs));
      return value;
    }
  }
  // Agents sometimes append a corrected verdict after the first instead of
  // replacing it; the last complete value is the one they meant.
  json_reader::Reader reader(content, Repeated::KeepLast);
  std::optional<Json> last;
  while (reader.peek()) {
    // Each value has to parse, not just the last. A complete verdict followed by plain prose fails
    // the whole read instead of falling back to the verdict before it.
    QUARN_TRY(Json value, reader.read_value());
    last = std::move(value);
  }
  if (!last) {
    return OptimizerError::proposer(fmt::format(
        "staleness reviewer verdict file {} did not contain a JSON object", files::path_text(path)));
  }
  QUARN_CHECK(store_redacted_agent_json(*last, root, relative, secrets, fs));
  return std::move(*last);
}

// Judges the verdict first and writes the records of the review afterwards, so a refused verdict
// leaves no session or response behind. Its errors may contain agent text;
// run_codex_staleness_reviewer redacts them before passing them on.
Result<Json> build_staleness_review_response(const CodexStalenessReviewerInput& input,
                                             std::string_view model,
                                             const agent_runtime::AgentTurnOutcome& outcome,
                                             const files::FileSystem& fs) {
  const config::QuarnOptimizerConfig& config = *input.run_config;
  const fs::path& root = input.workspace_root;
  // A turn that reported no usage is counted as zero tokens, so normalization gets an object with
  // the same three counters either way.
  Json usage_in = outcome.usage ? *outcome.usage
                                : Json{{"completion_tokens", 0},
                                       {"prompt_tokens", 0},
                                       {"total_tokens", 0}};
  Json usage = normalize_proposer_usage(config, model, std::move(usage_in));

  const std::vector<std::string> secrets = agent_runtime::turn_credential_values(config.proposer);
  QUARN_TRY(Json verdict, read_staleness_verdict_file(root, fs, secrets));
  const std::string word = verdict_word_of(verdict);
  const VerdictWord kind = classify_verdict_word(word);
  if (!kind.known) {
    return OptimizerError::proposer(
        "staleness reviewer verdict must be accept, discard, or patch; got " +
        text::quoted_literal(word));
  }
  if (kind.patch) {
    // The pointer looks into `verdict`, so both payload checks have to finish before the redaction
    // below may change that JSON.
    const Json* payload = patch_payload_of(verdict);
    // A missing payload, an explicit null and an array or string are all refused with the same
    // message.
    if (payload == nullptr || !payload->is_object()) {
      return OptimizerError::proposer("staleness reviewer patch verdict must include patched_payload");
    }
    // The patch becomes a candidate as it stands: never rewritten.
    if (agent_runtime::holds_credential(*payload, secrets)) {
      return OptimizerError::proposer(
          "staleness reviewer patched_payload holds a credential value of the turn; refused as a "
          "leak");
    }
  }
  // The rest of the verdict is agent text, kept redacted.
  agent_runtime::redact_credentials(verdict, secrets);
  // Writes the file again so that the copy on disk matches the redacted verdict placed in the
  // response.
  QUARN_CHECK(write_json_beneath(root, fs::path("review") / "verdict.json", verdict, fs));

  // One receipt value serves two records that treat absence differently: the session stores an
  // explicit null, while the response leaves the member out.
  const Json receipt =
      outcome.supervisor_receipt ? outcome.supervisor_receipt->to_json() : Json(nullptr);
  const std::string workspace = files::path_text(root);
  // Usage and verdict are moved into the response here, so code added below must read them from
  // the response.
  Json response = Json{
      {"backend", "codex_app_server"},
      {"model", std::string(model)},
      {"runtime_substrate", std::string(config::to_text(config.proposer.runtime_substrate))},
      {"usage", std::move(usage)},
      {"verdict", std::move(verdict)},
      {"workspace", workspace},
  };
  if (outcome.shutdown_warning) response["shutdown_warning"] = *outcome.shutdown_warning;
  if (!receipt.is_null()) response["supervisor_receipt"] = receipt;

  const Json session = Json{
      {"backend", "codex_app_server"},
      {"final_turn", outcome.final_turn},
      {"model", std::string(model)},
      {"schema_version", "gepa_codex_staleness_review_session.v1"},
      {"supervisor_receipt", receipt},
      {"thread_id", outcome.thread_id},
      {"thread_response", outcome.thread_response},
      {"turn_id", outcome.turn_id},
      {"workspace", workspace},
  };
  QUARN_CHECK(write_turn_artifacts(root, session, "gepa_codex_staleness_review_messages.v1",
                                   response, outcome, fs));
  // Has to stay after write_turn_artifacts, so that the manifest is made once the review's own
  // records are in the workspace. The one written before the turn knew nothing of them.
  QUARN_CHECK(write_workspace_pack_manifest(root, fs));
  return response;
}

Result<Json> run_codex_staleness_reviewer(CodexStalenessReviewerInput input) {
  return run_codex_staleness_reviewer(std::move(input), default_agent_proposer_services());
}

// Checks the configuration, builds the workspace, runs one turn, clears away what the agent left,
// then reads the verdict. The two configuration refusals come before the tree is removed, so a run
// refused there leaves an existing workspace untouched. Failures from the turn onward go through
// `spent`, so that the tokens already used are still reported.
Result<Json> run_codex_staleness_reviewer(CodexStalenessReviewerInput input,
                                          const AgentProposerServices& services) {
  const config::QuarnOptimizerConfig& config = *input.run_config;
  const config::ProposerConfig& proposer = config.proposer;
  const files::FileSystem& fs = *services.fs;
  if (proposer.backend != "codex_app_server") {
    return OptimizerError::config(
        "gepa.pipeline.staleness_policy = reflective requires proposer.backend = "
        "\"codex_app_server\" for the staleness reviewer");
  }
  if (proposer.nano_codex.enabled) {
    return OptimizerError::config(
        "nano-Codex does not yet support the reflective staleness reviewer; refusing to fall "
        "back to a one-shot proposer process");
  }
  // These are references into `input` and its configuration, so `input` must not be moved from
  // while the function runs.
  const fs::path& root = input.workspace_root;
  const std::vector<std::string>& modules = config.candidate.target_modules;
  // A review run again finds the workspace as the last agent left it, links
  // and all: it starts from nothing.
  QUARN_CHECK(fs.remove_tree(root));
  QUARN_CHECK(fs.create_directories_beneath(root, "state"));
  QUARN_CHECK(fs.create_directories_beneath(root, "review"));
  QUARN_CHECK(write_text_beneath(root, "README.md", staleness_review_readme(modules), fs));
  QUARN_CHECK(write_text_beneath(root, fs::path("review") / "VERDICT_SCHEMA.md",
                                 staleness_verdict_schema(modules), fs));
  // Seeded ahead of the snapshot below, which makes the verdict file one of the host's own files.
  QUARN_CHECK(write_json_beneath(root, fs::path("review") / "verdict.json",
                                 seeded_staleness_verdict(), fs));
  QUARN_CHECK(write_json_beneath(root, fs::path("state") / "staleness_review_request.json",
                                 staleness_review_request(input), fs));
  QUARN_CHECK(write_workspace_pack_manifest(root, fs));
  // Records which files the host put there. It must come after the last host write and before the
  // turn: taken earlier it would miss host files, taken later it would count the agent's files as
  // the host's.
  QUARN_TRY(const std::set<std::string> host_files, workspace_file_paths(root, fs));

  const std::string model = agent_model(proposer);
  agent_runtime::CodexTurnRequest request = agent_turn_request(
      config, root, model, kReviewerClientTitle,
      agent_thread_start_params(proposer, model, kReviewerInstructions),
      agent_turn_start_params(proposer, model, staleness_review_prompt(modules)));
  agent_runtime::TurnUsageReport failed_turn;
  // The request carries a pointer to this local, so failed_turn has to outlive run_turn. It is
  // read when the turn fails; a successful turn brings its usage in the outcome.
  request.failed_turn_usage = &failed_turn;
  // A review that fails was paid for as far as it went: the caller is told
  // what the agent had reported.
  const auto spent = [&](OptimizerError error, const std::optional<Json>& usage) -> Result<Json> {
    return report_spent_usage(input.spent, config, model, usage, std::move(error));
  };
  auto ran = services.run_turn(std::move(request));
  // Of what the agent left, the run keeps the verdict alone, redacted. A
  // cleanup that fails still leaves the review paid for.
  const std::vector<std::string> secrets = agent_runtime::turn_credential_values(proposer);
  // Runs whether or not the turn succeeded. Only a successful turn adds the verdict file to what
  // is kept of the agent's work; after a failed one that set is empty.
  Status kept = keep_host_workspace_files(
      root, host_files, secrets,
      ran.ok() ? std::set<std::string>{"review/verdict.json"} : std::set<std::string>{},
      agent_runtime::agent_home_name(proposer).value_or(""), fs);
  // When both the turn and the cleanup fail, the turn's error is the one returned.
  if (!ran.ok()) return spent(std::move(ran).error(), failed_turn.usage);
  // Uses ran->usage, so it must stay above the line that moves the outcome out of `ran`.
  if (!kept.ok()) return spent(agent_runtime::redact_failure(std::move(kept).error(), secrets), ran->usage);
  const agent_runtime::AgentTurnOutcome outcome = std::move(ran).value();
  auto response = build_staleness_review_response(input, model, outcome, fs);
  // A refusal may quote the verdict file (its verdict word, the reader's
  // view of its text): agent text, redacted as its messages are.
  if (!response.ok()) {
    return spent(agent_runtime::redact_failure(std::move(response).error(), secrets),
                 outcome.usage);
  }
  return response;
}

}  // namespace quarn_gepa::codex_app_server
