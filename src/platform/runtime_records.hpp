#pragma once

// Records of what a run did at run time: runtime effects, phase timings, the
// snapshots taken when a run starts and the rendered optimizer state, with
// the column text the workspace stores for each of them.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cache/canonical.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::runtime_records {

// Free details of a record; keys are held sorted.
using Metadata = std::map<std::string, Json>;

// The content-hash id of an identity object: prefix, "_" and 16 hex digits.
// The hashing normalization drops `run_id`, so these ids are unique only
// within their run.
using cache::prefixed_hash_id;

// The current UTC time as RFC 3339 text ("1970-01-01T00:00:00Z" when it
// cannot be formatted).
using text::now_rfc3339;

template <class T>
concept JsonRecord = requires(const T& record) {
  { record.to_json() } -> std::convertible_to<Json>;
};

// The JSON column text of a record: its JSON form as canonical JSON ("null"
// if the form cannot be built).
template <JsonRecord T>
std::string runtime_record_json(const T& record) {
  Json value;
  try {
    value = record.to_json();
  } catch (const Json::exception&) {
    value = nullptr;
  }
  return cache::stable_json(value);
}

// A JSON value the input lends to a builder (it is copied, not moved).
using LentJson = std::reference_wrapper<const Json>;
// JSON null, the value of a lent JSON the caller left unset.
const Json& null_json();

// ---- Runtime effect ----

inline constexpr std::string_view kRuntimeEffectSchemaVersion = "runtime_effect.v1";

// "completed", "failed", "rejected", "cancelled", "canceled", "expired";
// compared exactly.
bool is_terminal_effect_status(std::string_view status);

struct RuntimeEffectInput {
  std::string_view run_id;
  std::string_view effect_kind;
  std::string_view lane;
  std::string_view status;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view idempotency_key;
  std::optional<std::string> cache_key;
  std::optional<std::string> job_id;
  std::optional<std::string> budget_reservation_id;
  std::optional<std::string> failure_class;
  Json payload;
  Metadata metadata;
  std::uint32_t attempt = 1;
};

// One unit of outside work of a run (a rollout batch or a proposer call) at
// one step of its life. Every step of one effect shares one id.
struct RuntimeEffectRecord {
  std::string schema_version;
  std::string runtime_effect_id;
  std::string run_id;
  std::string effect_kind;
  std::string lane;
  std::string status;
  std::string subject_type;
  std::string subject_id;
  std::string idempotency_key;
  std::optional<std::string> cache_key;
  std::optional<std::string> job_id;
  std::optional<std::string> budget_reservation_id;
  std::uint32_t attempt = 0;
  std::optional<std::string> failure_class;
  Json payload;
  Metadata metadata;
  std::string planned_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  static RuntimeEffectRecord from_input(RuntimeEffectInput input,
                                        const system::Clock& clock = system::real_clock());
  // The identity the id is computed from.
  static Json identity(std::string_view run_id, std::string_view effect_kind,
                       std::string_view subject_type, std::string_view subject_id,
                       std::string_view idempotency_key, std::uint32_t attempt);
  bool is_terminal() const { return is_terminal_effect_status(status); }

  static const record::RecordSpec<RuntimeEffectRecord>& spec();
  Json to_json() const;
  static Result<RuntimeEffectRecord> from_value(const Json& value);
  static Result<RuntimeEffectRecord> from_json_text(std::string_view text);
  friend bool operator==(const RuntimeEffectRecord&, const RuntimeEffectRecord&) = default;
};

// ---- Run phase timing ----

inline constexpr std::string_view kRunPhaseTimingSchemaVersion = "run_phase_timing.v1";

struct RunPhaseTimingInput {
  std::string_view run_id;
  std::string_view lane;
  std::string_view kind;
  std::string_view subject_type;
  std::string_view subject_id;
  std::string_view status;
  std::string_view started_at;
  std::string_view source_effect_id;
  std::optional<std::string> stage;
  std::optional<std::string> candidate_id;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> item_count;
  std::optional<double> wall_seconds;
  std::optional<double> cost_usd;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  Metadata metadata;
};

// Wall time, items, tokens and cost of one finished runtime effect.
struct RunPhaseTimingRecord {
  std::string schema_version;
  std::string timing_id;
  std::string run_id;
  std::string lane;
  std::string kind;
  std::optional<std::string> stage;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> candidate_id;
  std::string subject_type;
  std::string subject_id;
  std::string status;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<double> wall_seconds;
  std::optional<std::uint64_t> item_count;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  std::string source_effect_id;
  Metadata metadata;
  std::string recorded_at;

  static RunPhaseTimingRecord from_input(RunPhaseTimingInput input,
                                         const system::Clock& clock = system::real_clock());

  static const record::RecordSpec<RunPhaseTimingRecord>& spec();
  Json to_json() const;
  static Result<RunPhaseTimingRecord> from_value(const Json& value);
  static Result<RunPhaseTimingRecord> from_json_text(std::string_view text);
  friend bool operator==(const RunPhaseTimingRecord&, const RunPhaseTimingRecord&) = default;
};

// ---- Run start snapshots (written, never read back) ----

struct ResolvedRunConfigInput {
  std::string_view run_id;
  std::string_view algorithm_id;
  std::string_view cache_mode;
  std::string_view cache_namespace;
  std::string_view output_dir;
  LentJson config = null_json();
  Metadata metadata;
};

struct ResolvedRunConfigRecord {
  std::string schema_version;
  std::string resolved_config_id;
  std::string run_id;
  std::string algorithm_id;
  std::string config_hash;
  std::string resolved_config_digest;
  std::string cache_mode;
  std::string cache_namespace;
  std::string output_dir;
  Json config;
  Metadata metadata;
  std::string recorded_at;

  static ResolvedRunConfigRecord from_input(ResolvedRunConfigInput input,
                                            const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<ResolvedRunConfigRecord>& spec();
  Json to_json() const;
};

struct PromptProgramSnapshotInput {
  std::string_view run_id;
  std::string_view program_id;
  std::string_view validation_status;
  std::span<const std::string> target_modules;
  LentJson program = null_json();
  std::vector<std::string> mutable_field_ids;
  Metadata metadata;
};

struct PromptProgramSnapshotRecord {
  std::string schema_version;
  std::string program_snapshot_id;
  std::string run_id;
  std::string program_id;
  std::string program_hash;
  std::vector<std::string> target_modules;
  std::vector<std::string> mutable_field_ids;
  std::string validation_status;
  Json program;
  Metadata metadata;
  std::string recorded_at;

  static PromptProgramSnapshotRecord from_input(PromptProgramSnapshotInput input,
                                                const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<PromptProgramSnapshotRecord>& spec();
  Json to_json() const;
};

struct TasksetSnapshotInput {
  std::string_view run_id;
  std::string_view taskset_id;
  std::string_view split;
  std::span<const std::string> task_ids;
  LentJson filters = null_json();
  std::span<const Json> tasks;
  Json taskset_metadata;
  Json tasks_metadata;
  Metadata metadata;
};

struct TasksetSnapshotRecord {
  std::string schema_version;
  std::string taskset_snapshot_id;
  std::string run_id;
  std::string taskset_id;
  std::string split;
  std::uint64_t task_count = 0;
  std::uint64_t task_id_count = 0;
  std::vector<std::string> task_ids;
  Json filters;
  std::string tasks_hash;
  Json tasks;
  Json taskset_metadata;
  Json tasks_metadata;
  Metadata metadata;
  std::string recorded_at;

  static TasksetSnapshotRecord from_input(TasksetSnapshotInput input,
                                          const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<TasksetSnapshotRecord>& spec();
  Json to_json() const;
};

struct ContainerContractSnapshotInput {
  std::string_view run_id;
  std::string_view container_url;
  std::string_view contract_kind;
  std::string_view contract_version;
  std::string_view validation_status;
  LentJson metadata_response = null_json();
  std::optional<Json> health_response;
  Metadata metadata;
};

struct ContainerContractSnapshotRecord {
  std::string schema_version;
  std::string contract_snapshot_id;
  std::string run_id;
  std::string container_url;
  std::string contract_kind;
  std::string contract_version;
  std::string validation_status;
  std::string capability_hash;
  Json metadata_response;
  std::optional<Json> health_response;
  Metadata metadata;
  std::string recorded_at;

  static ContainerContractSnapshotRecord from_input(
      ContainerContractSnapshotInput input, const system::Clock& clock = system::real_clock());
  static const record::RecordSpec<ContainerContractSnapshotRecord>& spec();
  Json to_json() const;
};

// ---- Rendered optimizer state ----

inline constexpr std::string_view kRenderedOptimizerStateSchemaVersion =
    "rendered_optimizer_state.v1";

struct RenderedRadizararItateInput {
  std::string_view run_id;
  std::uint64_t sequence_number = 0;
  std::string_view run_phase;
  std::optional<std::string> generation_phase;
  std::optional<std::string> candidate_phase;
  std::string_view block_status;
  std::optional<std::string> terminal_status;
  std::optional<std::string> best_candidate_id;
  std::uint64_t frontier_size = 0;
  std::uint64_t active_effect_count = 0;
  std::uint64_t active_job_count = 0;
  Json queue_counts;
  Json budget_status;
  Json evidence_status;
  Json details;
};

// Where a run stands, rendered at one recorded state transition.
struct RenderedRadizararItateRecord {
  std::string schema_version;
  std::string rendered_state_id;
  std::string run_id;
  std::uint64_t sequence_number = 0;
  std::string run_phase;
  std::optional<std::string> generation_phase;
  std::optional<std::string> candidate_phase;
  std::string block_status;
  std::optional<std::string> terminal_status;
  std::optional<std::string> best_candidate_id;
  std::uint64_t frontier_size = 0;
  std::uint64_t active_effect_count = 0;
  std::uint64_t active_job_count = 0;
  Json queue_counts;
  Json budget_status;
  Json evidence_status;
  Json details;
  std::string rendered_at;

  static RenderedRadizararItateRecord from_input(
      RenderedRadizararItateInput input, const system::Clock& clock = system::real_clock());
  // "rendered_state_" and 16 hex digits; the same in every run for one sequence number.
  static std::string rendered_state_id_for(std::string_view run_id, std::uint64_t sequence_number);

  static const record::RecordSpec<RenderedRadizararItateRecord>& spec();
  Json to_json() const;
  static Result<RenderedRadizararItateRecord> from_value(const Json& value);
  static Result<RenderedRadizararItateRecord> from_json_text(std::string_view text);
  friend bool operator==(const RenderedRadizararItateRecord&,
                         const RenderedRadizararItateRecord&) = default;
};

}  // namespace quarn_optimizer_platform::runtime_records
