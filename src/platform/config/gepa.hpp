#pragma once

// The `gepa` section of the run configuration: the search settings of one
// run with their six nested tables, the default values, the readers (TOML and
// JSON share one field table per record), the JSON writer and the checks that
// the whole-configuration validation runs on them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"

namespace quarn_optimizer_platform::config {

// ---- Pipeline ----

enum class GepaPipelineMode { SyncSerial, AsyncPipelined, FlashEvolve };
enum class GepaStalenessPolicy { Full, Guarded, Reflective };

// Exact member names ("sync_serial", "full", ...) read and written by the
// records; the service's run request reads its optional mode and policy with
// the same codecs.
const record::EnumCodec<GepaPipelineMode>& gepa_pipeline_mode_codec();
const record::EnumCodec<GepaStalenessPolicy>& gepa_staleness_policy_codec();
std::string_view to_text(GepaPipelineMode mode);
std::string_view to_text(GepaStalenessPolicy policy);
// "Full", "Guarded", "Reflective": the form the check messages print.
std::string_view display_name(GepaStalenessPolicy policy);

struct GepaPipelineWorkers {
  std::uint64_t propose = 1;
  std::uint64_t rollout = 10;
  std::uint64_t evaluate = 1;

  static const record::RecordSpec<GepaPipelineWorkers>& spec();
  friend bool operator==(const GepaPipelineWorkers&, const GepaPipelineWorkers&) = default;
};

struct GepaSpeculativeCompletionConfig {
  bool enabled = false;
  double alpha = 0.25;

  static const record::RecordSpec<GepaSpeculativeCompletionConfig>& spec();
  friend bool operator==(const GepaSpeculativeCompletionConfig&,
                         const GepaSpeculativeCompletionConfig&) = default;
};

struct GepaAdaptiveStageWorkersConfig {
  bool enabled = false;
  std::uint64_t min = 1;
  std::uint64_t max = 128;
  std::uint64_t backlog_threshold = 2;
  std::uint64_t stale_gap_threshold = 2;

  static const record::RecordSpec<GepaAdaptiveStageWorkersConfig>& spec();
  friend bool operator==(const GepaAdaptiveStageWorkersConfig&,
                         const GepaAdaptiveStageWorkersConfig&) = default;
};

// 408, 425, 429, 500, 502, 503, 504, 529, in this order; a new list per call.
std::vector<std::uint16_t> default_gepa_adaptive_rollout_concurrency_overload_status_codes();

struct GepaAdaptiveRolloutConcurrencyConfig {
  bool enabled = true;
  std::uint64_t initial = 50;
  std::uint64_t min = 1;
  std::uint64_t max = 120;
  std::uint64_t increase_step = 10;
  std::uint64_t decrease_step = 10;
  std::uint64_t increase_after_successes = 16;
  std::vector<std::uint16_t> overload_status_codes =
      default_gepa_adaptive_rollout_concurrency_overload_status_codes();

  static const record::RecordSpec<GepaAdaptiveRolloutConcurrencyConfig>& spec();
  friend bool operator==(const GepaAdaptiveRolloutConcurrencyConfig&,
                         const GepaAdaptiveRolloutConcurrencyConfig&) = default;
};

struct GepaPipelineConfig {
  // Absent runs the serial loop like SyncSerial but counts as not specified.
  std::optional<GepaPipelineMode> mode;
  GepaStalenessPolicy staleness_policy = GepaStalenessPolicy::Full;
  std::uint64_t max_in_flight_candidates = 10;
  GepaPipelineWorkers workers;
  std::uint64_t delta_max = 2;
  GepaSpeculativeCompletionConfig speculative_completion;
  GepaAdaptiveStageWorkersConfig adaptive_stage_workers;
  GepaAdaptiveRolloutConcurrencyConfig adaptive_rollout_concurrency;

  static const record::RecordSpec<GepaPipelineConfig>& spec();
  friend bool operator==(const GepaPipelineConfig&, const GepaPipelineConfig&) = default;
};

GepaPipelineConfig default_gepa_pipeline_config();

// ---- Candidate selector and batch sampler ----

std::string default_candidate_selector_name();  // "pareto_weighted"
std::string default_batch_sampler_name();       // "seeded_shuffle"

struct GepaCandidateSelectorConfig {
  // Stored as written; compared in its canonical form.
  std::string name = default_candidate_selector_name();
  std::optional<double> epsilon;
  std::optional<std::uint64_t> k;

  static const record::RecordSpec<GepaCandidateSelectorConfig>& spec();
  friend bool operator==(const GepaCandidateSelectorConfig&,
                         const GepaCandidateSelectorConfig&) = default;
};

struct GepaBatchSamplerConfig {
  std::string name = default_batch_sampler_name();
  std::optional<std::uint64_t> epoch_width;
  std::optional<std::string> field;

  static const record::RecordSpec<GepaBatchSamplerConfig>& spec();
  friend bool operator==(const GepaBatchSamplerConfig&, const GepaBatchSamplerConfig&) = default;
};

GepaCandidateSelectorConfig default_candidate_selector_config();
GepaBatchSamplerConfig default_batch_sampler_config();

// ---- Task pools, objective acceptance, leakage ----

struct GepaTaskPoolsConfig {
  // Task ids exactly as written, in order, repeats kept.
  std::vector<std::string> pareto;
  std::vector<std::string> minibatch;
  std::vector<std::string> reflection;
  std::vector<std::string> heldout;

  static const record::RecordSpec<GepaTaskPoolsConfig>& spec();
  friend bool operator==(const GepaTaskPoolsConfig&, const GepaTaskPoolsConfig&) = default;
};

// The `task_pools` member of a service run request, read from its bytes.
Result<GepaTaskPoolsConfig> gepa_task_pools_from_json_text(std::string_view text);

struct GepaObjectiveAcceptanceConfig {
  std::optional<double> min_objective_delta;
  std::optional<double> objective_regression_tolerance;
  std::vector<std::string> protected_objectives;

  static const record::RecordSpec<GepaObjectiveAcceptanceConfig>& spec();
  friend bool operator==(const GepaObjectiveAcceptanceConfig&,
                         const GepaObjectiveAcceptanceConfig&) = default;
};

std::string default_leakage_policy();  // "forbid"

struct GepaLeakageConfig {
  // Stored as written; compared trimmed and lower-cased.
  std::string policy = default_leakage_policy();
  std::uint64_t min_span_chars = 32;

  static const record::RecordSpec<GepaLeakageConfig>& spec();
  friend bool operator==(const GepaLeakageConfig&, const GepaLeakageConfig&) = default;
};

GepaLeakageConfig default_gepa_leakage_config();

// ---- The gepa table ----

std::string default_acceptance_criterion();      // "primary_improvement"
std::string default_rollout_submission_mode();   // "async"
std::string default_frontier_type();             // "per_example"
std::string default_deployment_rule();           // "optimization_selected"

// A default-constructed GepaConfig is the value of an absent `gepa` table,
// equal key by key to what an empty table gives.
struct GepaConfig {
  std::uint64_t max_generations = 2;
  std::uint64_t proposals_per_generation = 1;
  std::uint64_t minibatch_size = 8;
  double minibatch_accept_margin = 0.0;
  std::string minibatch_acceptance_criterion = default_acceptance_criterion();
  std::uint64_t max_total_rollouts = 256;
  std::optional<std::uint64_t> max_train_rollouts;
  std::optional<std::uint64_t> max_heldout_rollouts;
  std::string rollout_submission_mode = default_rollout_submission_mode();
  std::uint64_t rollout_poll_interval_ms = 250;
  std::uint64_t rollout_async_timeout_seconds = 600;
  std::optional<std::uint64_t> rollout_chunk_size;
  double rollout_failure_rate_tolerance = 0.25;
  std::string frontier_type = default_frontier_type();
  std::optional<std::string> selection_objective;
  std::vector<std::string> objective_keys;
  std::map<std::string, std::string> objective_directions;
  std::string acceptance_criterion = default_acceptance_criterion();
  GepaObjectiveAcceptanceConfig objective_acceptance;
  GepaCandidateSelectorConfig candidate_selector = default_candidate_selector_config();
  GepaBatchSamplerConfig batch_sampler = default_batch_sampler_config();
  GepaTaskPoolsConfig task_pools;
  GepaPipelineConfig pipeline = default_gepa_pipeline_config();
  std::string deployment_rule = default_deployment_rule();
  GepaLeakageConfig leakage = default_gepa_leakage_config();
  // 0 means no cost limit.
  double max_cost_usd = 0.0;
  std::optional<std::uint64_t> max_time_seconds;
  std::optional<std::uint64_t> no_improvement_generations;
  std::optional<std::string> no_improvement_metric;
  std::optional<double> score_threshold_value;
  std::optional<std::string> score_threshold_metric;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<double> proposer_estimated_cost_usd;
  std::optional<std::uint64_t> proposer_estimated_prompt_tokens;
  std::optional<std::uint64_t> proposer_estimated_completion_tokens;
  std::optional<std::uint64_t> proposer_estimated_total_tokens;
  std::optional<double> rollout_estimated_cost_usd;
  std::optional<std::uint64_t> rollout_estimated_prompt_tokens;
  std::optional<std::uint64_t> rollout_estimated_completion_tokens;
  std::optional<std::uint64_t> rollout_estimated_total_tokens;
  std::optional<std::uint64_t> rollout_estimated_wall_seconds;

  // The 43 keys in declaration order; drives every reader and the writer.
  static const record::RecordSpec<GepaConfig>& spec();
  friend bool operator==(const GepaConfig&, const GepaConfig&) = default;
};

// Reads the record from one value (a TOML node of the root table, or a JSON
// value or text position): table/object, inline table or positional array.
Result<GepaConfig> read_gepa_config(record::ValueSource& source);
// A stored `gepa` object as JSON text (errors carry " at line L column C").
Result<GepaConfig> gepa_config_from_json_text(std::string_view text);
Result<GepaConfig> gepa_config_from_json(const Json& value);
// All 43 keys; absent optional values and non-finite floats as null.
Json to_json(const GepaConfig& config);

// ---- Checks ----
// Each returns the configuration error of the first failing rule.

// `setting` is "gepa.acceptance_criterion" or "gepa.minibatch_acceptance_criterion".
Status validate_gepa_acceptance_criterion(std::string_view setting, std::string_view criterion);
Status validate_gepa_objective_direction(std::string_view direction);
Status validate_gepa_deployment_rule(std::string_view rule);
Status validate_gepa_objective_acceptance_config(const GepaObjectiveAcceptanceConfig& config);
Status validate_gepa_leakage_config(const GepaLeakageConfig& config);
Status validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config);
Status validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config);
Status validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools);
Status validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                           const std::vector<std::string>& train_ids,
                                           const std::vector<std::string>& heldout_ids);
Status validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline);
Status validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                              const GepaPipelineConfig& pipeline);

// The three places at which the whole-configuration validation checks the
// section, in its order:
// (1) the gepa keys: sizes, submission, tolerance, frontier, objectives,
//     directions, margin, then both acceptance criteria;
Status validate_gepa_keys(const GepaConfig& config);
// (2) after the policy section: objective acceptance, selector, sampler, task
//     pools and the pools against the taskset, pipeline and its contract,
//     deployment rule, leakage;
Status validate_gepa_sub_tables(const GepaConfig& config,
                                const std::vector<std::string>& train_ids,
                                const std::vector<std::string>& heldout_ids);
// (3) the cost limit, every set limit and estimate positive, the chunk size,
//     then the configured-limits check.
Status validate_gepa_limits(const GepaConfig& config);

// ---- Minibatch draw ----

// One draw of a candidate's minibatch from the rows of the minibatch pool.
struct MinibatchDraw {
  std::uint64_t minibatch_size = 0;            // gepa.minibatch_size
  std::uint64_t proposals_per_generation = 1;  // gepa.proposals_per_generation
  std::uint64_t generation = 0;
  std::uint64_t proposal_index = 0;
};

// The key a minibatch draw orders its pool by: the SHA-256 of
// "gepa:minibatch:", the rule, ":", the generation (8 bytes, little-endian),
// ":", the proposal index (the same), ":" and the row's task identity
// ("row:{position}" for a row without one).
std::array<unsigned char, 32> minibatch_shuffle_key(std::string_view rule,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index, const Json& row,
                                                    std::size_t position);
// Pool positions ordered by that key (as unsigned bytes), equal keys in pool
// order.
std::vector<std::size_t> minibatch_shuffle_order(const std::vector<Json>& rows,
                                                 std::string_view rule, std::uint64_t generation,
                                                 std::uint64_t proposal_index);

// The canonical rule of a sampler name: "seeded_shuffle", "epoch_shuffled",
// "ordered_epoch" or "stratified" (alternative names mapped); none for a name
// outside the accepted list.
std::optional<std::string> canonical_batch_sampler_name(std::string_view name);

// Positions (into `rows`, pool order) of the rows drawn. A pool no larger
// than the minibatch is drawn whole, in pool order, whatever the sampler; an
// unknown sampler name draws as "seeded_shuffle".
std::vector<std::size_t> draw_minibatch_positions(const GepaBatchSamplerConfig& sampler,
                                                  const MinibatchDraw& draw,
                                                  const std::vector<Json>& rows);

}  // namespace quarn_optimizer_platform::config
