#pragma once

// The run state every stage of a step stands on: the resources opened for
// one execution (or one service tick), the in-memory run state every phase
// handler changes, the per-step copies of the container inputs, the result
// of one step and the phase handler table, with the opening of the context,
// the checkpoints and restore, the run-level and candidate transitions and
// the phase moves. Nothing here steps a run: the stages (pipeline, pending
// jobs, evaluation, finalisation, ...) include this header, and the driver
// that steps the run through them (gepa/driver.hpp) stands above them all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gepa/planner/cursor.hpp"
#include "gepa/machines/machines.hpp"
#include "gepa/engine/records.hpp"
#include "gepa/planner/tick_action.hpp"
#include "platform/artifact_store.hpp"
#include "platform/base/interrupt.hpp"
#include "platform/artifacts.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/checkpoints.hpp"
#include "platform/config.hpp"
#include "platform/events.hpp"
#include "platform/fsm.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/prompt_program.hpp"
#include "platform/scores.hpp"
#include "platform/state_machine.hpp"
#include "platform/stopper.hpp"
#include "platform/usage.hpp"
#include "platform/workspace.hpp"

namespace quarn_gepa {

namespace engine {
struct GepaAsyncPipelinePlan;
}
namespace runtime {
class RolloutReadAhead;  // runtime.hpp: the run keeps one, the executor uses it
}

using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::Status;
using quarn_optimizer_platform::artifacts::ArtifactPaths;
using quarn_optimizer_platform::artifacts::GepaRunResult;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;
using planner::GepaCursor;
using planner::GepaCursorPhase;
using planner::GepaTickAction;

// ---- What a caller adds to a configuration for one execution ----

// The service run request a step belongs to.
struct GepaServiceBinding {
  std::filesystem::path db_path;
  std::string request_id;
  std::optional<std::string> lease_id;
  std::uint64_t lease_seconds = 0;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // Asked by a cancel, a pause or the service's stop while the step runs:
  // the agent's turn in flight is ended, what it spent is charged to the
  // run, and the step leaves the run at its checkpoint.
  std::shared_ptr<quarn_optimizer_platform::interrupt::StepInterrupt> interrupt;
};

struct GepaExecutionOptions {
  std::optional<GepaServiceBinding> service;
  std::optional<std::string> owning_service_url;
  std::shared_ptr<quarn_optimizer_platform::artifact_store::RunArtifactStore> artifact_store;
  // A direct run stops at the next step boundary once this is true (the
  // module sets it on SIGINT): the run keeps its checkpoint and resumes when
  // executed again.
  std::shared_ptr<std::atomic<bool>> stop_requested;
};

// What a service step asks about, and learns of, a proposer job whose turns
// all failed because the model endpoint behind the proposer could not be
// reached or answered 408, 429 or 5xx. Held, such a job is put back (its
// spend kept with it) and the step fails with the proposer's error, leaving
// the run at its checkpoint for the service to step again once the
// endpoint may be back; not held, the job fails the run as any failed job.
struct ProposerOutageHold {
  bool hold = false;  // set by the caller
  bool met = false;   // the step's proposer job failed that way
  bool held = false;  // and was put back
  // The endpoint's last answer; none when it could not be reached.
  std::optional<std::uint16_t> status;
};

// The operating-system doors of one execution. Tests replace them to move
// time without sleeping and to point the GEPA home somewhere private.
struct GepaRunServices {
  const quarn_optimizer_platform::system::Clock* clock =
      &quarn_optimizer_platform::system::real_clock();
  const quarn_optimizer_platform::system::Environment* environment =
      &quarn_optimizer_platform::system::real_environment();
  // Called once a generation's proposer job is planned and reserved, before
  // the checkpoint that names it is written; an error it returns ends the
  // step right there, as a kill at that point would leave the run.
  std::function<Status(std::uint64_t generation)> proposer_job_planned = nullptr;
  // A line for the person running the run (a stored run answered again);
  // none: standard error.
  std::function<void(std::string_view)> notice = nullptr;
  // A service step's; none: a failed proposer job fails the run.
  ProposerOutageHold* proposer_outage = nullptr;
  // The first wait between two turns of a proposer call; none: the
  // executor's own (2 s).
  std::optional<std::chrono::seconds> proposer_first_retry_wait = std::nullopt;
  // The service binding's interrupt of the step (none outside a service).
  std::shared_ptr<quarn_optimizer_platform::interrupt::StepInterrupt> step_interrupt = nullptr;
};

// ---- The result of one step ----

struct GepaAdvanceOutcome {
  GepaTickAction action;
  // Present only on the step that reports a completed run.
  std::optional<GepaRunResult> result;
  std::string message;
  // The run reached a terminal phase; the caller stops stepping.
  bool finished = false;
  // On the step of a service run that ends it failed: the error a direct run
  // raises (its cause named) and the code of that cause, so that the run's
  // outcome says why it failed rather than which job did.
  std::optional<quarn_optimizer_platform::OptimizerError> failure = std::nullopt;
  std::string failure_code = {};
};

struct RolloutMaterializationParts;
struct ProposerRequestTexts;
namespace cursor_segments {
class CursorSegmentCache;
}
namespace engine {
class BestTrainCandidateMemo;
}
class GepaLimitProjection;
struct CheckpointSnapshotState;
struct GepaOpenRun;

// ---- Task rows ----

// Where each task identity first appears in a list of rows, each row's
// identity by position (empty for a row without one), and the first row
// whose identity cannot be read.
struct RowIdentityIndex {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> first_position;
  std::vector<std::string> identities;
  std::optional<std::size_t> first_unreadable;
  std::optional<OptimizerError> unreadable_error;

  static RowIdentityIndex of(const std::vector<Json>& rows);
};

// A list of task rows, fixed once loaded and shared by the context and every
// step's resources rather than copied per step. Two lists made from the same
// load are the same list (`same_list`), which lets a checkpoint skip
// comparing the rows it already stored.
class SharedRows {
 public:
  SharedRows() : rows_(empty_list()) {}
  SharedRows(std::vector<Json> rows)  // NOLINT(google-explicit-constructor)
      : rows_(std::make_shared<const Storage>(std::move(rows))) {}
  SharedRows(std::initializer_list<Json> rows) : SharedRows(std::vector<Json>(rows)) {}

  const std::vector<Json>& list() const { return rows_->rows; }
  operator const std::vector<Json>&() const { return rows_->rows; }  // NOLINT
  std::size_t size() const { return rows_->rows.size(); }
  bool empty() const { return rows_->rows.empty(); }
  const Json& operator[](std::size_t i) const { return rows_->rows[i]; }
  const Json& front() const { return rows_->rows.front(); }
  const Json& back() const { return rows_->rows.back(); }
  std::vector<Json>::const_iterator begin() const { return rows_->rows.begin(); }
  std::vector<Json>::const_iterator end() const { return rows_->rows.end(); }
  bool same_list(const SharedRows& other) const { return rows_ == other.rows_; }
  // A number of this load alone, never given to another list of the
  // process, so a memo can tell the list it walked from any later one.
  std::uint64_t list_serial() const { return rows_->serial; }
  friend bool operator==(const SharedRows& left, const SharedRows& right) {
    return left.same_list(right) || left.list() == right.list();
  }
  friend bool operator==(const SharedRows& left, const std::vector<Json>& right) {
    return left.list() == right;
  }

  // The list's identity index, built on first use and shared by every copy.
  const RowIdentityIndex& identity_index() const {
    std::call_once(rows_->indexed, [this] { rows_->index = RowIdentityIndex::of(rows_->rows); });
    return rows_->index;
  }

 private:
  struct Storage {
    explicit Storage(std::vector<Json> list) : rows(std::move(list)) {}
    std::vector<Json> rows;
    std::uint64_t serial = next_serial();
    mutable std::once_flag indexed;
    mutable RowIdentityIndex index;
  };
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static const std::shared_ptr<const Storage>& empty_list() {
    static const auto empty = std::make_shared<const Storage>(std::vector<Json>());
    return empty;
  }
  std::shared_ptr<const Storage> rows_;
};

// ---- Run context ----

// A cursor store asked for while stores are held back: the newest wins.
struct HeldCursorStore {
  bool requested = false;
  GepaCursorPhase phase = GepaCursorPhase::Initializing;
  std::string status;
  std::optional<std::string> reason;
  Json metadata;
};

// The resources of one execution or one service tick, used by one thread.
// The container inputs are empty when the context is opened and are filled
// by the first step that needs them.
struct GepaRunContext {
  ArtifactPaths artifact_paths;
  quarn_optimizer_platform::workspace::WorkspaceStore workspace;
  std::filesystem::path run_registry_path;
  quarn_optimizer_platform::events::EventWriter events;
  quarn_optimizer_platform::state_machine::RadizararItateMachine state_machine;
  quarn_optimizer_platform::fsm::TransitionSink transitions;
  quarn_optimizer_platform::cache::RequestCache request_cache;
  QuarnOptimizerConfig config;
  std::string cache_namespace;
  quarn_optimizer_platform::config::CacheConfigMode cache_mode =
      quarn_optimizer_platform::config::CacheConfigMode::Readwrite;

  // Container inputs.
  std::optional<quarn_optimizer_platform::process::ManagedContainerProcess> managed_container;
  std::optional<quarn_optimizer_platform::http::ContainerClient> container_client;
  std::optional<quarn_optimizer_platform::prompt_program::PromptProgram> program;
  std::optional<quarn_optimizer_platform::scores::ObjectiveSetRecord> objective_set;
  SharedRows train_rows;
  SharedRows minibatch_rows;
  SharedRows reflection_rows;
  SharedRows heldout_rows;
  std::optional<std::string> rollout_task_id;

  GepaRunServices services;

  // Throttle of the limit-estimate events, in memory only: a fresh context
  // always projects at its first checkpoint.
  std::optional<std::chrono::system_clock::time_point> limit_estimate_checked_at;
  std::uint64_t limit_estimate_checked_sequence = 0;

  // What the cursor checkpoints of this context have stored of the cursor's
  // large arrays; made by the first checkpoint.
  std::shared_ptr<cursor_segments::CursorSegmentCache> cursor_segments;

  // The rows of the next rollout batch sent while the one before it is
  // recorded; made by the first batch that has a next one.
  std::shared_ptr<runtime::RolloutReadAhead> rollout_read_ahead;

  // What the rollout materialization records take from a candidate and the
  // configuration alone, kept from one of the candidate's rollouts to the
  // next; made by the first rollout consumed.
  std::shared_ptr<RolloutMaterializationParts> rollout_materialization;

  // The limit projection carried from one estimate check to the next and the
  // newest estimate event; made by the first check.
  std::shared_ptr<GepaLimitProjection> limit_projection;

  // The best train candidate's pick as the last one walked the candidates;
  // made by the first pick.
  std::shared_ptr<engine::BestTrainCandidateMemo> best_train_candidate;

  // The texts the proposer request's cache key was last written from, by
  // candidate; made by the first proposer job planned.
  std::shared_ptr<ProposerRequestTexts> proposer_request_texts;

  // How many of the event writer's kept events this context has stored in the
  // workspace's event stream.
  std::size_t stored_events = 0;
  // How many of them are shed down to what is read of them later (see
  // store_new_kept_events).
  std::size_t committed_events = 0;

  // Set while one operation of the pipelined lanes runs (HeldCursorStores):
  // the cursor stores that the serial steps it calls ask for are held back,
  // and the newest of them is made once the operation has done its own
  // bookkeeping.
  std::optional<HeldCursorStore> held_cursor_store;

  // The facts (configuration, cache, paths) this opening recorded the run's
  // start and initial snapshots from, or found recorded by the step before
  // through the same connection; empty for a run that had ended. Kept with
  // the connections, so that the next opening writes those rows again only
  // when what they say changed.
  std::string opening_recorded;

  const std::string& run_id() const;
};

// ---- Run state ----

inline constexpr std::string_view kGepaCursorSchemaVersion = "gepa_cursor.v1";
inline constexpr std::string_view kDefaultDeploymentRule = "optimization_selected";

// The in-memory state of one run. The cursor's generation, proposal index,
// pending job ids, pipeline state and terminal and error summaries live only
// on `cursor`; every other cursor key is rewritten from the fields below
// each time the state is persisted.
struct GepaRunState {
  GepaCursor cursor;
  std::vector<engine::CandidateRecord> candidates;
  std::optional<std::size_t> best_candidate_index;
  std::optional<std::size_t> optimization_selected_candidate_index;
  std::optional<std::size_t> heldout_best_candidate_index;
  std::optional<std::size_t> deployment_candidate_index;
  std::string deployment_rule = std::string(kDefaultDeploymentRule);
  std::vector<engine::ProposedCandidate> proposal_queue;
  std::optional<engine::GepaActiveEvaluation> active_evaluation;
  engine::UsageTotals usage;
  std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord> usage_ledger;
  // The ledger gains an entry a rollout for as long as the run: the entries
  // before `usage_ledger_shed` were recorded in the workspace and stored in
  // the cursor, and are held slim, their id, source and cost alone (all the
  // run reads of them); whoever needs them whole reads them back
  // (whole_usage_ledger). Each digest is the first 32 hex digits of the
  // SHA-256 of the entry's whole record text.
  std::size_t usage_ledger_shed = 0;
  std::vector<std::string> usage_ledger_shed_digests;
  std::vector<quarn_optimizer_platform::stopper::StopperStateRecord> stopper_states;
  std::uint64_t heldout_candidate_index = 0;
  double cost_usd = 0.0;
  std::uint64_t rollout_count = 0;
  std::uint64_t stopper_sequence = 0;
  std::uint64_t checkpoint_sequence = 0;
  // The best train candidate the pipelined propose lane last found; kept
  // between its calls in memory only, for the speculative full-train test.
  std::optional<std::size_t> best_train_candidate_index;
  // A stop asked of a service run (its request carries a stop record): the
  // run finishes as its own stop rules would finish it. Polled at every step,
  // never stored.
  bool stop_requested = false;

  // Whether every usage ledger entry has a usable cost (a finite one, not
  // below 0). The stop rules and the propose lane ask several times a tick
  // and the ledger gains an entry a rollout, so only the entries appended
  // since the last answer are looked at; a ledger found shorter than what
  // was looked at is looked at again whole.
  bool usage_ledger_costs_trusted() const;

 private:
  mutable std::size_t ledger_entries_checked_ = 0;
  mutable bool ledger_cost_untrusted_ = false;
};

// ---- The run kept open between service steps ----

// The connections a service step opened to the run's files (its workspace,
// its transition log, its request cache), kept with the run for its next
// step in this process: that step then neither reads the workspace's schema
// nor prepares its statements again, and this one does not fold and close
// the logs at its end. What the writes through them noted of the rows is
// forgotten before they are kept, so the next step starts from them as from
// new connections (see keep_gepa_run_connections).
struct GepaRunConnections {
  GepaRunConnections() = default;
  GepaRunConnections(GepaRunConnections&&) = delete;
  GepaRunConnections& operator=(GepaRunConnections&&) = delete;
  // Closes them, in the process that opened them only: a forked child holds
  // its parent's connections as copies, whose close would fold and remove
  // the logs the parent writes, so there they are left open for good.
  ~GepaRunConnections();

  // The process that opened them.
  long process = 0;
  std::filesystem::path run_dir;
  std::optional<quarn_optimizer_platform::workspace::WorkspaceStore> workspace;
  std::optional<quarn_optimizer_platform::fsm::TransitionSink> transitions;
  // Absent for a cache with no file open (off, or read-only without a file).
  std::optional<quarn_optimizer_platform::cache::RequestCache> request_cache;
  // What the openings through them last recorded of the run's start and its
  // initial snapshots (see GepaRunContext::opening_recorded).
  std::string opening_recorded;
};

// What a service step leaves of the run in memory for the next step of the
// same run: its state, its state machine, what its cursor checkpoints have
// stored of the cursor, its limit projection and the memo of the checkpoint
// it stored last. The next step takes it in place of a restore while that
// checkpoint is still the run's newest cursor; a cursor stored since by
// another writer (a pause, a resume, a storage route) is restored instead.
struct GepaOpenRun {
  GepaRunState state;
  quarn_optimizer_platform::state_machine::RadizararItateMachine state_machine{std::string()};
  std::shared_ptr<cursor_segments::CursorSegmentCache> cursor_segments;
  std::shared_ptr<GepaLimitProjection> limit_projection;
  std::shared_ptr<engine::BestTrainCandidateMemo> best_train_candidate;
  std::shared_ptr<quarn_optimizer_platform::workspace::CheckpointMemo> checkpoint_memo;
  // What the step's registry saves wrote of the run, so that the next step's
  // first save writes only what changed instead of every entry and every
  // score vector again. Taken up only with the rest of the kept run.
  std::shared_ptr<quarn_optimizer_platform::workspace::RegistryRunMemo> registry_memo;
  // The counts the step's rendered states were built from, so that the next
  // step's first rendering reads what changed rather than every row again.
  std::shared_ptr<void> render_counts;
  // The step's connections to the run's files, taken up by the next step
  // with the rest of the kept run; closed when the run is let go.
  std::shared_ptr<GepaRunConnections> connections;
};

// The run to step in a context just opened: `kept` when it is still the run
// as stored, its parts handed to the context; else the run restored from its
// newest cursor checkpoint.
Result<std::shared_ptr<GepaOpenRun>> continue_or_restore_gepa_run(
    GepaRunContext& context, std::shared_ptr<GepaOpenRun> kept);
// What the next step can take of the run stepped in `context`: its parts
// taken back from the context; none when its last cursor store left no memo
// (the next step then restores).
std::shared_ptr<GepaOpenRun> leave_gepa_run_open(GepaRunContext& context,
                                                 std::shared_ptr<GepaOpenRun> open);
// The connections `open` holds, taken out of it when they can serve an
// opening of the run at `paths` on `clock` as new ones would: opened by
// this process, each still open on the file at its path outside any
// transaction, and the run they were kept with still the run as stored
// (another writer's cursor has the run restored, and opened afresh). Null
// otherwise, the connections closed.
std::shared_ptr<GepaRunConnections> take_gepa_run_connections(
    GepaOpenRun& open, const ArtifactPaths& paths,
    const quarn_optimizer_platform::system::Clock& clock);
// The connections of `context` taken out of it for the next step of the run,
// with what their writes noted of the rows forgotten; null, and the context
// left as it is, when any of them could not serve another opening (a
// transaction or durable group left open, rows waiting for a checkpoint, a
// file moved).
std::shared_ptr<GepaRunConnections> keep_gepa_run_connections(GepaRunContext& context);

// ---- Step resources ----

// The step's own copies of the container inputs (the rows shared with the
// context), handed to every handler.
struct GepaStepResources {
  quarn_optimizer_platform::http::ContainerClient container_client;
  quarn_optimizer_platform::prompt_program::PromptProgram program;
  quarn_optimizer_platform::scores::ObjectiveSetRecord objective_set;
  SharedRows train_rows;
  SharedRows minibatch_rows;
  SharedRows reflection_rows;
  SharedRows heldout_rows;
  std::string rollout_task_id;
};

// ---- Phase handlers ----

// Every handler takes the context, the run state and the step resources and
// persists the state itself whenever it changes it.
using GepaPhaseHandler =
    std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&, GepaStepResources&)>;
using GepaPendingJobHandler = std::function<Result<GepaAdvanceOutcome>(
    GepaRunContext&, GepaRunState&, GepaStepResources&, const std::string& job_id)>;

// The handler of each non-terminal phase and of a pending runtime job. The
// serial step dispatches through this table; tests put their own doubles in.
struct GepaPhaseHandlers {
  GepaPhaseHandler initializing;
  GepaPhaseHandler seed_full_train;
  GepaPhaseHandler generation_start;
  GepaPhaseHandler proposer_waiting;
  GepaPhaseHandler candidate_minibatch;
  GepaPhaseHandler candidate_full_train;
  GepaPhaseHandler heldout;
  GepaPhaseHandler finalizing;
  GepaPendingJobHandler pending_runtime_job;

  // The step of the two pipelined modes.
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&, bool service_tick,
                                           const GepaExecutionOptions&,
                                           const engine::GepaAsyncPipelinePlan&)>
      async_pipeline;
  // Records the terminal outcome of a terminal cursor in the workspace.
  std::function<Status(GepaRunContext&, const GepaRunState&)> refresh_terminal_projection;
  // Ends the run "cancelled" for the cancelled kind, else "failed".
  std::function<Result<GepaAdvanceOutcome>(GepaRunContext&, GepaRunState&, const OptimizerError&,
                                           std::string_view reason)>
      terminalize_aborted;
};

// ---- Run context ----

Result<GepaRunContext> open_gepa_run_context(QuarnOptimizerConfig config,
                                             const GepaExecutionOptions& options,
                                             GepaRunServices services = {});

// What a service step of a run hands on to the next step of the same run in
// this process, so that opening the context again reads only what is new:
// the event feed as read back so far, the disk guard with its measurement
// (walked again at most every 10 seconds, the events written in between
// added to it). Each piece is checked before it is used and read afresh
// when it no longer fits.
struct GepaStepCarry {
  quarn_optimizer_platform::events::FeedReadBack event_feed;
  std::optional<quarn_optimizer_platform::disk_budget::DiskBudget> disk_budget;
  const quarn_optimizer_platform::system::Clock* disk_budget_clock = nullptr;
  // How many of the feed's records are in the workspace's event stream as
  // they are (see GepaRunContext::stored_events).
  std::size_t stored_events = 0;
  // The run as the step left it in memory (see GepaOpenRun).
  std::shared_ptr<GepaOpenRun> open_run;
  // The rows the step read ahead for the run's next rollout job, which a
  // later step takes (see GepaRunContext::rollout_read_ahead).
  std::shared_ptr<runtime::RolloutReadAhead> rollout_read_ahead;
};
// As open_gepa_run_context, using what `carry` holds and leaving in it what
// the next opening of the run can use (the event feed once the step is done:
// see take_read_back).
Result<GepaRunContext> open_gepa_run_context_carried(QuarnOptimizerConfig config,
                                                     const GepaExecutionOptions& options,
                                                     GepaRunServices services,
                                                     GepaStepCarry& carry);
// The carry the last step of the run (by output directory and run id) left
// in this process, taken out so that one step at a time uses it; an empty one
// when there is none.
GepaStepCarry take_gepa_step_carry(const std::filesystem::path& output_dir,
                                   std::string_view run_id);
// Whether a step of the run (by output directory and run id) in this process
// left a carry that no step has taken since: the run was stepped here before.
bool has_gepa_step_carry(const std::filesystem::path& output_dir, std::string_view run_id);
// Keeps the carry for the run's next step; a few runs' carries are kept, the
// oldest left behind first.
void keep_gepa_step_carry(const std::filesystem::path& output_dir, std::string_view run_id,
                          GepaStepCarry carry);
// Drops what steps of the run (under any output directory) left for their
// next step: a run that ended, or that its slot let go (paused, handed back
// to the queue), is opened afresh by whoever steps it next, and what its
// open run holds (its whole state, its cursor's segments) is given back now
// rather than when carries of other runs push it out.
void forget_gepa_step_carries(std::string_view run_id);
// The run's line in the machine-wide "index.jsonl" of the GEPA home (taken
// from the services' environment), written once per run id.
Status append_global_gepa_run_index(const ArtifactPaths& paths, const QuarnOptimizerConfig& config,
                                    const std::optional<std::string>& owning_service_url,
                                    const GepaRunServices& services = {});
Status record_initial_platform_snapshots(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
    const QuarnOptimizerConfig& config, quarn_optimizer_platform::config::CacheConfigMode mode,
    std::string_view cache_namespace, const ArtifactPaths& paths);

// ---- Run state, checkpoints and restore ----

// Each cursor checkpoint stores the usage ledger entries added since the one
// before in its transaction. These are the entries that no checkpoint of
// this context is known to have stored (every entry when none is): what the
// run's end writes of the ledger. Writing an entry again replaces its row.
std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord> unrecorded_usage_ledger(
    const GepaRunContext& context, const GepaRunState& state);

// The run's whole usage ledger: the entries `state` holds slim read back
// from the workspace's ledger rows, each checked against the digest it was
// shed with (one that reads back otherwise fails).
Result<std::vector<quarn_optimizer_platform::usage::UsageLedgerRecord>> whole_usage_ledger(
    GepaRunContext& context, const GepaRunState& state);
// The digest an entry is shed with: of its record text, or of `text`, that
// text.
std::string usage_ledger_entry_digest(const quarn_optimizer_platform::usage::UsageLedgerRecord& entry);
std::string usage_ledger_text_digest(std::string_view text);

// The run's whole state history: the machine's, the details of the entries
// it shed read back from the workspace's history rows, each checked against
// the digest it was shed with (an entry that reads back otherwise fails).
Result<std::vector<quarn_optimizer_platform::state_machine::OptimizerTransition>>
whole_state_history(GepaRunContext& context);
Result<std::vector<quarn_optimizer_platform::state_machine::OptimizerTransition>>
whole_state_history(quarn_optimizer_platform::workspace::WorkspaceStore& store,
                    const quarn_optimizer_platform::state_machine::RadizararItateMachine& machine);

Status persist_gepa_run_state(GepaRunContext& context, GepaRunState& state,
                              const GepaStepResources& resources, GepaCursorPhase phase,
                              std::string_view status, std::optional<std::string_view> reason,
                              Json metadata = Json::object());
Status record_checkpoint_snapshot(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace, std::string_view run_id,
    std::uint64_t& checkpoint_sequence,
    quarn_optimizer_platform::state_machine::OptimizerRunState run_state,
    quarn_optimizer_platform::checkpoints::CheckpointInput input,
    const quarn_optimizer_platform::system::Clock& clock);
// As record_checkpoint_snapshot with the run's state, sequence and clock, the
// input's snapshot being `checkpoint_snapshot_value(snapshot)`: its text is
// written straight from the run state, the candidates' seed rows taken from
// (and kept in) the cursor's segment cache.
Status record_checkpoint_snapshot(GepaRunContext& context, std::uint64_t& checkpoint_sequence,
                                  quarn_optimizer_platform::checkpoints::CheckpointInput input,
                                  CheckpointSnapshotState snapshot);
Status persist_candidate_snapshot(quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
                                  std::string_view run_id,
                                  const engine::CandidateRecord& candidate);
// The same save of `candidates[index]`, a candidate of the run's state, its
// seed reward rows taken from the run's cursor segment cache (which keeps
// them for the next checkpoint) instead of made again.
Status persist_candidate_snapshot(GepaRunContext& context,
                                  const std::vector<engine::CandidateRecord>& candidates,
                                  std::size_t index);
std::vector<Json> checkpoint_candidate_records(
    const std::vector<engine::CandidateRecord>& candidates);
Json checkpoint_candidate_record(const engine::CandidateRecord& candidate);
// Whether the frames the evaluation records are written to the workspace as
// its batches are recorded, ahead of its candidates' saves at the stage's
// end (which then find them written): the seed's full train, a candidate's
// minibatch and full train and the held-out stage, every frame of which
// those saves carry. Until the stage is finalized the stored frames are the
// evaluation's, not yet its candidates'.
bool frames_written_ahead(const engine::GepaActiveEvaluation& evaluation);
Result<GepaRunState> restore_gepa_run_state(GepaRunContext& context);
Result<std::optional<GepaCursor>> load_gepa_cursor_from_workspace(
    quarn_optimizer_platform::workspace::WorkspaceStore& workspace, std::string_view run_id);
// The newest cursor as far as the limit projection reads it (its generation,
// its phase, the number of its candidates), without reading back the
// segments of its large arrays: the candidates are counted, not read.
Result<std::optional<GepaCursor>> load_gepa_cursor_counts_from_workspace(
    quarn_optimizer_platform::workspace::WorkspaceStore& store, std::string_view run_id);

// ---- Initializing ----

// Registers the seed candidate, records the first stopper snapshot and the
// "candidate_registry" checkpoint, and moves the cursor to "seed_full_train".
Result<GepaAdvanceOutcome> advance_initializing(GepaRunContext& context, GepaRunState& state,
                                                GepaStepResources& resources);

// ---- Run-level transitions and terminal projection ----

// The one way the run-level state changes: the machine checks the move, then
// the event "optimizer.state.transitioned", the transition-log row and the
// workspace's state history are written in that order. A metadata value that
// is not an object counts as {}.
Status transition_run(quarn_optimizer_platform::workspace::WorkspaceStore& workspace,
                      quarn_optimizer_platform::events::EventWriter& events,
                      quarn_optimizer_platform::state_machine::RadizararItateMachine& state_machine,
                      const quarn_optimizer_platform::fsm::TransitionSink& transitions,
                      quarn_optimizer_platform::state_machine::OptimizerRunState target,
                      quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger trigger,
                      std::string_view message, const Json& metadata,
                      const quarn_optimizer_platform::system::Clock& clock =
                          quarn_optimizer_platform::system::real_clock());
// The same on the context's workspace, feed, machine, sink and clock.
Status transition_run(GepaRunContext& context,
                      quarn_optimizer_platform::state_machine::OptimizerRunState target,
                      quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger trigger,
                      std::string_view message, const Json& metadata = Json::object());
// Handlers move the run only from the state they start at: this makes the
// move when the machine is in `from` and does nothing otherwise.
Status transition_run_from(
    GepaRunContext& context, quarn_optimizer_platform::state_machine::OptimizerRunState from,
    quarn_optimizer_platform::state_machine::OptimizerRunState target,
    quarn_optimizer_platform::state_machine::OptimizerTransitionTrigger trigger,
    std::string_view message, const Json& metadata = Json::object());
// Records the terminal outcome of a run whose cursor is terminal in the
// workspace's run row, unless a manifest already did.
Status refresh_terminal_run_projection(GepaRunContext& context, const GepaRunState& state);

// ---- Cursor metadata ----

// The caller's metadata, with "pipeline" and "pipeline_state" added in the
// pipelined modes (which refresh the cursor's pipeline state first).
Result<Json> metadata_with_pipeline_state(GepaRunContext& context, GepaRunState& state,
                                          Json metadata);

// ---- Phase moves and stopper snapshots ----

// Clears the active evaluation and the pending job, effect and reservations
// and persists the run in "generation_start".
Result<GepaAdvanceOutcome> move_to_generation_start(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message);
// Moves an "evaluating" run to "rollout_queueing" and persists the run in
// "proposer_waiting"; the active evaluation and pending ids stay as set.
Result<GepaAdvanceOutcome> move_to_proposer_waiting(GepaRunContext& context, GepaRunState& state,
                                                    const GepaStepResources& resources,
                                                    std::string_view message);
// The rollout cap the run's budget records: train cap plus held-out cap
// (each falling back to `max_total_rollouts`, saturating) when either is
// set, else `max_total_rollouts`.
std::uint64_t configured_max_total_rollouts(
    const quarn_optimizer_platform::config::GepaConfig& gepa);
// Appends one snapshot with the next stopper sequence number and the
// configured rollout and cost maxima; the caller's input gives the rest.
void push_stopper_snapshot(
    std::vector<quarn_optimizer_platform::stopper::StopperStateRecord>& stopper_states,
    std::uint64_t& stopper_sequence, const QuarnOptimizerConfig& config,
    quarn_optimizer_platform::stopper::StopperStateInput input,
    const quarn_optimizer_platform::system::Clock& clock =
        quarn_optimizer_platform::system::real_clock());

// ---- Candidate ids and candidate transitions ----

// "gepa_" and the first 12 hex digits of the SHA-256 of the payload's
// canonical JSON: equal payloads get equal ids, whatever their order.
std::string candidate_id(const engine::CandidatePayload& payload);
// The candidate's "registered" row in the run's transition log.
Status record_candidate_registered(GepaRunContext& context,
                                   const engine::CandidateRecord& candidate,
                                   std::optional<std::uint64_t> generation, Json metadata);
// A generation above the largest signed 64-bit value is recorded as that value.
Status record_candidate_transition(GepaRunContext& context, std::string_view candidate_id,
                                   std::optional<std::string_view> parent_id,
                                   std::uint64_t generation, machines::CandidateState target,
                                   machines::CandidateTrigger trigger, Json metadata);

}  // namespace quarn_gepa
