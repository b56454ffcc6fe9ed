#pragma once

// The proposer: its workspace of evidence, the manifest intake, usage and
// cost, and the chat-completions backends. The leak guard
// (codex_app_server/leakage.hpp) and the trace-annotation workflow
// (codex_app_server/tresslin_workflow.hpp) have headers of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/engine/records.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/config/run_config.hpp"
#include "platform/base/http.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/prompt_program.hpp"
#include "platform/sensors.hpp"

namespace quarn_gepa::codex_app_server {

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
namespace config = quarn_optimizer_platform::config;
namespace files = quarn_optimizer_platform::files;
namespace http = quarn_optimizer_platform::http;
namespace prompt_program = quarn_optimizer_platform::prompt_program;
namespace system = quarn_optimizer_platform::system;
namespace sensors = quarn_optimizer_platform::sensors;

struct CodexProposerInput;

// ---- Evidence read models ----

// The builders of the evidence documents of the workspace's "state"
// directory. They are pure functions of the proposer input; materialization,
// the evidence warnings and the prompt context call them in a fixed order.
// A builder left empty yields null (an empty list for the examples);
// `default_proposer_read_models()` holds the built-in set.
struct ProposerReadModels {
  std::function<Json(const CodexProposerInput&)> rollouts;
  std::function<Json(const CodexProposerInput&)> examples;
  std::function<Json(const CodexProposerInput&, const Json& examples)> failure_summary;
  std::function<Json(const CodexProposerInput&, const Json& examples)> repair_hints;
  std::function<Json(const CodexProposerInput&, const Json& rollouts, const Json& examples,
                     const Json& failure_summary)>
      metadata;
  std::function<Json(const CodexProposerInput&)> readme;
  std::function<Json(const CodexProposerInput&)> reflective_frames;
  std::function<Json(const CodexProposerInput&)> parent_candidate;
  std::function<Json(const CodexProposerInput&, std::string_view best_practices)> reflector_input;
  // The trace-annotation workflow of the generation, run after the rollouts
  // read model; its failure ends the materialization.
  std::function<Status(const CodexProposerInput&, const Json& rollouts)> prepare_annotation;
  // The annotation read model for the proposer and its writer into "state";
  // nothing when the run has no annotation manifest.
  std::function<Result<std::optional<Json>>(const CodexProposerInput&)> annotation_read_model;
  std::function<Status(const std::filesystem::path& state_dir, const Json& read_model)>
      write_annotation_read_model;

  Json build_rollouts(const CodexProposerInput& input) const;
  Json build_examples(const CodexProposerInput& input) const;
  Json build_failure_summary(const CodexProposerInput& input, const Json& examples) const;
  Json build_repair_hints(const CodexProposerInput& input, const Json& examples) const;
  Json build_metadata(const CodexProposerInput& input, const Json& rollouts, const Json& examples,
                      const Json& failure_summary) const;
  Json build_readme(const CodexProposerInput& input) const;
  Json build_reflective_frames(const CodexProposerInput& input) const;
  Json build_parent_candidate(const CodexProposerInput& input) const;
  Json build_reflector_input(const CodexProposerInput& input,
                             std::string_view best_practices) const;
};

// One proposer call's rollouts, examples, failure summary and metadata, each
// built through the read models the first time it is asked for and kept:
// materialization, the prompt context and the evidence warnings read the
// same documents, and each would otherwise build them again over every
// candidate's frames. What it keeps holds only while the input it was built
// from stands unchanged, so it lives with one call's input.
class ProposerEvidence {
 public:
  const Json& rollouts(const CodexProposerInput& input);
  const Json& examples(const CodexProposerInput& input);
  const Json& failure_summary(const CodexProposerInput& input);
  const Json& metadata(const CodexProposerInput& input);
  // The built-in example rows, which the built-in reflector input samples
  // whatever the examples builder is; the same rows as `examples` when that
  // builder is the built-in one.
  const Json& builtin_examples(const CodexProposerInput& input);

 private:
  std::optional<Json> rollouts_;
  std::optional<Json> examples_;
  std::optional<Json> builtin_examples_;
  std::optional<Json> failure_summary_;
  std::optional<Json> metadata_;
};

// ---- Proposer input ----

// The input of one proposer call. The configuration, program, parent and
// candidates are the run's and outlive the call; the input only refers to them.
// The usage a proposer call that failed had already spent, as a result's
// `usage` would carry it: the agent's model calls are paid for whether or
// not the turn ends with a proposal.
// Why a proposer call that failed may pass when it is made again: its
// model endpoint could not be reached or answered 408, 429 or 5xx, or the
// agent process died of a signal the host did not send. A call that failed
// on its own account (a refused answer, a time-out, an interrupt) has none.
struct PassingProposerFailure {
  enum class Cause : std::uint8_t { ModelUnavailable, AgentDied };
  Cause cause = Cause::ModelUnavailable;
  // The endpoint's last answer; none when it could not be reached.
  std::optional<std::uint16_t> status;
  // The wait the endpoint asked for (`Retry-After`), when it named one.
  std::optional<std::chrono::seconds> retry_after;
  // The call made its own tries already (the chat-completions proposer):
  // it is not made again, though its endpoint's absence is an outage still.
  bool tried = false;
};

struct SpentUsage {
  std::optional<Json> usage;
  std::optional<PassingProposerFailure> passing;
  // When set, told the usage an agent's turn has reported so far (normalized
  // as a result's), at each report while the turn runs: a turn that never
  // ends (its process killed) has then left what it paid for.
  std::function<void(const Json& usage)> on_report;
};

struct CodexProposerInput {
  std::filesystem::path workspace_dir;
  Json task_pool_rows;  // null when the job request had none
  const config::QuarnOptimizerConfig* config = nullptr;
  const prompt_program::PromptProgram* program = nullptr;
  const engine::CandidateRecord* parent = nullptr;
  const std::vector<engine::CandidateRecord>* candidates = nullptr;
  std::uint64_t generation = 0;
  const ProposerReadModels* read_models = nullptr;
  // When set, a failed call stores there what it had spent.
  SpentUsage* spent = nullptr;
  // When set, asking it ends the agent's turn in flight (the call fails
  // cancelled, its spend stored in `spent`).
  std::shared_ptr<quarn_optimizer_platform::interrupt::StepInterrupt> interrupt;
  // When set, the call's evidence documents, built once and shared by the
  // copies of this input; unset, each use builds its own.
  std::shared_ptr<ProposerEvidence> evidence;

  const config::QuarnOptimizerConfig& run_config() const { return *config; }
  // The read models given, else the built-in ones.
  const ProposerReadModels& models() const;
};

// ---- Built-in read models of the "state" directory ----

// The built-in builders below; the annotation hooks are left empty.
const ProposerReadModels& default_proposer_read_models();

bool proposer_visible_frame(const CodexProposerInput& input, const sensors::SensorFrame& frame);
// The frame's full rollout trace: the embedded one when complete, else the
// run directory's "rollout_traces/<sensor_frame_id>.json", else the embedded
// one (null when none).
Json frame_rollout_trace(const std::filesystem::path& workspace_dir, const sensors::SensorFrame& frame);
Json rollouts_read_model(const CodexProposerInput& input);

Json proposer_example_row(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                          const sensors::SensorFrame& frame);
Json proposer_score_only_row(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                             const engine::RolloutScore& score, std::string_view stage);
std::vector<Json> proposer_score_only_rows(const CodexProposerInput& input,
                                           const engine::CandidateRecord& candidate);
Json proposer_examples_read_model(const CodexProposerInput& input);
Json proposer_example_compact(const Json& row);

std::string answer_value_bucket(std::string_view value);
std::string abstract_target_confusion_key(std::string_view expected, std::string_view prediction);
Json top_count_pairs(std::map<std::string, std::uint64_t> counts);

struct ProposerConfusionCluster {
  std::string expected_label;
  std::string observed_prediction;
  std::uint64_t count = 0;
  std::vector<std::string> example_ids;  // at most 8, in recording order
  std::set<std::string> candidate_ids;

  void record(const std::optional<std::string>& example_id,
              const std::optional<std::string>& candidate_id);
  Json into_json() &&;
};
// Higher count first, then expected label, then observed prediction.
bool cluster_before(const ProposerConfusionCluster& left, const ProposerConfusionCluster& right);

Json proposer_failure_summary_read_model(const CodexProposerInput& input, const Json& examples);
Json proposer_reflection_example(const Json& row);
Json proposer_repair_hints_read_model(const CodexProposerInput& input, const Json& examples);
Json reflective_adapter_spec();
Json reflective_frame_value(const CodexProposerInput& input, const engine::CandidateRecord& candidate,
                            const sensors::SensorFrame& frame);
Json reflective_frames_read_model(const CodexProposerInput& input);
Json reflector_input_read_model(const CodexProposerInput& input, std::string_view best_practices);
Json parent_candidate_read_model(const engine::CandidateRecord& parent);
Json proposer_metadata_read_model(const CodexProposerInput& input, const Json& rollouts,
                                  const Json& examples, const Json& failure_summary);
Json proposer_readme_read_model();

// The frames a candidate holds, as every read model (the annotation's too)
// reads them: the one door to a candidate's frames, so that where they are
// held (in memory, or read back from the workspace) is decided in one place.
const std::vector<sensors::SensorFrame>& candidate_frames(const engine::CandidateRecord& candidate);

// ---- Annotation read model ----

// A manifest reference (a member whose key names "tresslin" and "manifest")
// is resolved against the run directory, then the workspace; the file it
// names must lie inside the run directory.
Result<Json> read_tresslin_manifest_from_string(const Json& value, const std::filesystem::path& workspace_dir);
Result<std::optional<Json>> find_tresslin_manifest_in_value(const Json& value,
                                                            const std::filesystem::path& workspace_dir);
Result<std::optional<Json>> tresslin_workspace_read_model_for_proposer(const CodexProposerInput& input);
Status write_tresslin_workspace_read_model(const std::filesystem::path& state_dir, Json read_model,
                                           const files::FileSystem& fs = files::real_file_system());

// ---- Workspace JSON writer and value sanitizer ----

// Ten terms, lower-case, in the order they are tested; the sanitizer and the
// leak guard share them.
const std::vector<std::string_view>& blocked_terms();
// The first blocked term the ASCII-lower-cased text contains.
std::optional<std::string_view> blocked_term_in(std::string_view text);

// Pretty JSON (two-blank indentation) and one line feed, replacing the file
// whole. The directory must exist.
Status write_json(const std::filesystem::path& path, const Json& value,
                  const files::FileSystem& fs = files::real_file_system());
Status write_text(const std::filesystem::path& path, std::string_view text,
                  const files::FileSystem& fs = files::real_file_system());
// As `write_json` and `write_text`, for the file `relative` below `root`, a
// workspace the agent writes in: no link the agent planted there is followed
// (a link in the way is replaced), and missing directories are made.
Status write_json_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                          const Json& value,
                          const files::FileSystem& fs = files::real_file_system());
Status write_text_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                          std::string_view text,
                          const files::FileSystem& fs = files::real_file_system());
// The most the host reads of one file the agent wrote (its manifest, the
// reviewer's verdict, a captured artifact): far above any real proposal, and
// small enough that a runaway agent cannot make the host hold gigabytes.
inline constexpr std::uint64_t kMaxAgentFileBytes = std::uint64_t{16} << 20;
// The file `relative` below `root` as the agent left it: a regular file of
// at most kMaxAgentFileBytes, reached without following a link; else a
// proposer error naming the file and the limit. A missing file fails as the
// file door reports it.
Result<std::string> read_agent_file(const std::filesystem::path& root,
                                    const std::filesystem::path& relative,
                                    const files::FileSystem& fs = files::real_file_system());
// As `read_agent_file`; the text is handed back as the agent wrote it (a
// proposed prompt is never rewritten), while the file, which lies in the
// run's directory for good, is rewritten with every credential of `secrets`
// taken out (see agent_runtime::redact_credentials) when it held one.
Result<std::string> read_agent_file_storing_redacted(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    const std::vector<std::string>& secrets,
    const files::FileSystem& fs = files::real_file_system());
// Stores `value`, read from the agent file `relative`, as the file's text
// when taking the credentials of `secrets` out of its texts changes it (a
// key written with JSON escapes is only found once read). `value` itself is
// left as it is.
Status store_redacted_agent_json(const Json& value, const std::filesystem::path& root,
                                 const std::filesystem::path& relative,
                                 const std::vector<std::string>& secrets,
                                 const files::FileSystem& fs = files::real_file_system());
// The most one proposed payload may take as compact JSON before it becomes a
// candidate: a prompt is a few KiB; a larger payload is a runaway agent's.
inline constexpr std::size_t kMaxProposedPayloadBytes = std::size_t{1} << 20;
// Drops selection data: texts and object keys that hold a blocked term,
// and null array elements.
Json sanitize_proposer_workspace_value(Json value);

// ---- Literal training-target policy ----

std::optional<std::string> metadata_string_at(const prompt_program::PromptProgram& program,
                                              const std::vector<std::vector<std::string>>& paths);
// "forbid", "allow" or "infer".
std::string literal_training_target_policy(const prompt_program::PromptProgram& program);
Json proposer_literal_policy_json(const prompt_program::PromptProgram& program);
std::string proposer_policy_text(const prompt_program::PromptProgram& program);

// ---- Prompting guide and sandbox policy ----

const std::string& default_proposer_best_practices();
Result<std::string> resolved_prompting_best_practices(
    const config::QuarnOptimizerConfig& config,
    const files::FileSystem& fs = files::real_file_system());
Json sandbox_policy_for_mode(std::string_view mode);

// ---- Workspace listing, leak guard and pack manifest ----

// Regular files under `dir`, depth first in listing order, as
// {"bytes", "path"} objects with paths relative to `root`; the agent homes
// at the top of `root` are never entered.
Status collect_workspace_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                               std::vector<Json>& entries,
                               const files::FileSystem& fs = files::real_file_system());
// `own_texts` are the run's own names (its directory's path, its id as a
// JSON text): a run named for what it tests carries a blocked term in them,
// yet they tell the proposer nothing of the task, so a blocked term is not
// judged where it lies within one of them standing as such (the path
// anywhere, the id's JSON text as the value of a "run_id" member); the same
// term anywhere else in the file is.
Status assert_proposer_workspace_no_leaks(const std::filesystem::path& root,
                                          const files::FileSystem& fs = files::real_file_system(),
                                          const std::vector<std::string>& own_texts = {});
// The own texts of the run a proposer input belongs to.
std::vector<std::string> run_own_texts(const config::QuarnOptimizerConfig& config);
Status write_workspace_pack_manifest(const std::filesystem::path& root,
                                     const files::FileSystem& fs = files::real_file_system());

// ---- What a run keeps of a workspace after the agent's turn ----

// The relative paths of the regular files below `root` (agent homes left
// out): taken once the host has written a workspace, before the agent's
// turn, they name what the host itself wrote there.
Result<std::set<std::string>> workspace_file_paths(
    const std::filesystem::path& root, const files::FileSystem& fs = files::real_file_system());
// The files the host reads back from the agent or writes during its turn,
// besides what it wrote before: the manifest, the verdict, the failed
// turn's whole text, and a pooled turn's records.
bool is_turn_answer_path(std::string_view relative);
// Leaves below `root` only the regular files of `host_files` and the turn's
// answers (`is_turn_answer_path`), and takes every credential of `secrets`
// out of their texts; whatever else the agent left there (its scratch files,
// links, directories, a file named with a key) is removed as `remove_tree`
// removes it, and so is a kept file whose name holds a credential. The home
// the runtime made, `host_agent_home` at the top of `root` (none when
// empty), is the runtime's to remove and is left as it is; a directory of an
// agent home's name anywhere else is the agent's. The files of `read_next`
// are left unredacted for the reader that takes them as the agent wrote
// them and stores them redacted (the manifest: its proposals are judged,
// never rewritten); one the agent left as anything but a regular file is
// removed and refused, naming it and what it was. A failure does not stop
// the walk: the rest is cleaned, and the first failure is given (as a
// proposer error naming the cleanup).
Status keep_host_workspace_files(const std::filesystem::path& root,
                                 const std::set<std::string>& host_files,
                                 const std::vector<std::string>& secrets,
                                 const std::set<std::string>& read_next,
                                 std::string_view host_agent_home,
                                 const files::FileSystem& fs = files::real_file_system());

// ---- Workspace materialization ----

std::string proposal_schema(std::size_t target_module_count,
                            const prompt_program::PromptProgram& program);
Json proposal_request(const CodexProposerInput& input, std::string_view best_practices);
std::string workspace_readme(const CodexProposerInput& input);
Status materialize_workspace(const CodexProposerInput& input,
                             const files::FileSystem& fs = files::real_file_system());

// ---- Manifest intake and evidence warnings ----

// "proposal/manifest.json" as the agent left it; the file is stored with
// `secrets` taken out of it, whatever it held.
Result<Json> read_manifest(const std::filesystem::path& workspace_dir,
                           const files::FileSystem& fs = files::real_file_system(),
                           const std::vector<std::string>& secrets = {});
Result<Json> normalize_manifest_contract(Json manifest, const std::filesystem::path& workspace_dir,
                                         const files::FileSystem& fs = files::real_file_system(),
                                         const std::vector<std::string>& secrets = {});
// The manifest's proposals; a proposal whose payload holds a credential of
// `secrets` in any form is refused as a leak (the proposer error names it),
// since a payload goes to the task container as it stands.
Result<Json> proposals_from_manifest(const Json& manifest,
                                     const std::vector<std::string>& secrets = {});
std::vector<std::string> manifest_evidence_warnings(const CodexProposerInput& input,
                                                    const Json& manifest, const Json& proposals);

// ---- Usage and cost ----

namespace openrouter_usage {
// The OpenRouter branch: stamps provider and model and takes the billed
// `cost` when the usage carries no cost of its own.
Json normalize(std::string_view model, Json usage, bool has_existing_cost);
}  // namespace openrouter_usage

// The usage of several paid answers of one call as one: numbers summed
// member by member (nested objects alike), any other member as the first
// answer gave it. One usage is handed back as it is.
Json sum_proposer_usage(const std::vector<Json>& usages);
std::uint64_t usage_u64_from_any(const Json& usage, const std::vector<std::string_view>& keys);
Json normalize_proposer_usage(const config::QuarnOptimizerConfig& config, std::string_view model,
                              Json usage);
// A turn that failed (or whose answer is refused) was paid for as far as it
// went: stores the usage the agent had reported, normalized, in `spent` (when
// both are there) and hands the error on.
OptimizerError report_spent_usage(SpentUsage* spent, const config::QuarnOptimizerConfig& config,
                                  std::string_view model, const std::optional<Json>& usage,
                                  OptimizerError error);
// A turn's message observer that tells `spent->on_report` the usage reported
// so far whenever a message carries usage; none without `on_report`. It
// never fails the turn.
std::optional<std::function<Status(const Json&)>> usage_report_observer(
    SpentUsage* spent, const config::QuarnOptimizerConfig& config, std::string_view model);

// ---- Prompt context ----

std::string proposer_prompt_context(const CodexProposerInput& input);

// ---- Chat-completions proposer ----

// The doors of one chat proposer call. `pause` is every fixed wait between
// tries and attempts; tests shorten it, production sleeps on the clock.
struct ChatProposerServices {
  const http::HttpTransport* transport = nullptr;  // none: a curl transport of the call's own
  const system::Environment* environment = &system::real_environment();
  const files::FileSystem* fs = &files::real_file_system();
  std::function<void(std::chrono::seconds)> pause;
};

inline constexpr std::size_t kChatEvidenceBudgetChars = 160000;
inline constexpr std::size_t kChatEvidenceFileChars = 32000;
// A proposer answer is one manifest; anything near this size is not one, and
// holding it whole must not be able to exhaust memory.
inline constexpr std::size_t kChatResponseBodyCapBytes = 32u * 1024u * 1024u;

std::string chat_proposer_user_text(const CodexProposerInput& input, std::string_view guide,
                                    std::string_view context, std::string_view schema,
                                    const std::vector<std::string>& evidence_texts);
Json chat_content_stream_chunks(const Json& response);
Status write_deepseek_chat_artifacts(const std::filesystem::path& workspace_dir,
                                     const Json& request_body, const Json& response,
                                     const files::FileSystem& fs = files::real_file_system());
Result<Json> run_deepseek_chat_proposer(CodexProposerInput input,
                                        const ChatProposerServices& services = {});
// What a chat-completions backend needs before its first call (a known
// provider, an https or loopback address, a key in its variable), checked at
// the start of a run so that a missing key is found before any rollout is
// paid for. Nothing for the other backends.
Status check_proposer_credentials(const config::ProposerConfig& proposer,
                                  const system::Environment& environment);

// ---- Agent proposer ----

// Lays out the workspace, runs one coding-agent turn in it (pooled when
// `proposer.nano_codex.enabled`) and returns the result object built from
// the manifest the agent wrote.
Result<Json> run_codex_app_server_proposer(CodexProposerInput input);

// ---- Staleness reviewer ----

// One review of stale "flash_evolve" work. The review reads only the run's
// configuration, so it is handed that rather than the whole run context.
struct CodexStalenessReviewerInput {
  std::optional<engine::CandidateRecord> current_best;
  std::vector<engine::CandidateRecord> stale_candidates;
  std::filesystem::path workspace_root;  // created when missing
  Json item;                             // the stale work item's JSON form
  Json pool_summary;
  const config::QuarnOptimizerConfig* run_config = nullptr;
  const prompt_program::PromptProgram* program = nullptr;
  // When set, a failed review stores there what it had spent.
  SpentUsage* spent = nullptr;
};

// Writes the review workspace, runs one agent turn in it and returns the
// review response: `backend`, `model`, `runtime_substrate`, `usage`,
// `verdict` (the object the agent left in "review/verdict.json"),
// `workspace`, and `supervisor_receipt` / `shutdown_warning` when the turn
// had them. Blocks for the whole turn.
Result<Json> run_codex_staleness_reviewer(CodexStalenessReviewerInput input);

// ---- Backend dispatch ----

struct ProposerCall {
  const config::QuarnOptimizerConfig* config = nullptr;
  const prompt_program::PromptProgram* program = nullptr;
  const engine::CandidateRecord* parent = nullptr;
  const std::vector<engine::CandidateRecord>* candidates = nullptr;
  std::uint64_t generation = 0;
  Json task_pool_rows;
  std::string workspace_dir;
  const ProposerReadModels* read_models = nullptr;
  // The run's environment, where the backend reads its key; none: the
  // dispatch services' (the process environment unless they name another).
  const system::Environment* environment = nullptr;
  // When set, a failed call stores there what it had spent.
  SpentUsage* spent = nullptr;
  // Ends the agent's turn in flight when asked.
  std::shared_ptr<quarn_optimizer_platform::interrupt::StepInterrupt> interrupt;
};

struct ProposerDispatchServices {
  ChatProposerServices chat;
  std::ostream* error_stream = nullptr;  // none: standard error
};

// Runs the backend named by `proposer.backend` (compared exactly) and returns
// its result object: `proposals`, `usage`, `manifest`, `evidence_warnings`,
// `workspace` and the rest of the proposer result.
Result<Json> run_proposer(const ProposerCall& call, const ProposerDispatchServices& services = {});

}  // namespace quarn_gepa::codex_app_server
