/*
 * Defines how the gepa settings are read, defaulted, checked and written, and how rows are drawn
 * for a minibatch. Each settings struct has a field table that covers key names and defaults only;
 * ranges and relations between keys are left to the validate functions, which run separately on a
 * finished config and report one failure at a time. The draw at the end keeps no random state: it
 * hashes generation, proposal index and row identity, so equal inputs give equal positions. Checks
 * and draw share canonical_batch_sampler_name, which keeps the accepted sampler names and the
 * implemented ones in step.
 */
#include "platform/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "platform/base/digest.hpp"
#include "platform/base/numbers.hpp"
#include "platform/base/text.hpp"
#include "platform/configured_limits.hpp"
#include "platform/container_contract.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using record::OptionalCodec;
using record::UsizeCodec;
using OptionalUsize = OptionalCodec<std::uint64_t, UsizeCodec>;

Status config_error(std::string message) { return OptimizerError::config(std::move(message)); }

using quarn_optimizer_platform::text::is_blank;

// Finite and not below zero; -0.0 counts as zero.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0.0); }

// Compares exactly, so callers pass the text through normalize_enum_value or trimmed_lowercase
// first.
bool contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Multiplies, but answers the largest 64-bit value where the product would wrap. The test divides
// instead of multiplying, so it cannot overflow itself, and the zero test on left guards that
// division. With left 4 the quotient is 4611686018427387903, so a right of 4611686018427387904
// saturates while one less is multiplied exactly.
std::uint64_t saturating_multiply(std::uint64_t left, std::uint64_t right) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (left != 0 && right > kMax / left) return kMax;
  return left * right;
}

// A text key whose missing value comes from its default function, called
// afresh for each absent key.
template <class T>
record::Field<T> text_from(std::string_view name, std::string T::*member,
                           std::string (*fallback)()) {
  auto out = record::field(name, member);
  // The closure holds only a member pointer and a function pointer, both valid for the whole
  // program, so it can live on inside the static field tables.
  out.set_default = [member, fallback](T& record) { record.*member = fallback(); };
  return out;
}

}  // namespace

// ---- Pipeline ----

const record::EnumCodec<GepaPipelineMode>& gepa_pipeline_mode_codec() {
  // This table pairs each mode with its spelling in the config and serves to_text as well, so a
  // new mode needs a row here to be readable and printable.
  static const record::EnumCodec<GepaPipelineMode> codec{
      "enum GepaPipelineMode",
      {{"sync_serial", GepaPipelineMode::SyncSerial},
       {"async_pipelined", GepaPipelineMode::AsyncPipelined},
       {"flash_evolve", GepaPipelineMode::FlashEvolve}}};
  return codec;
}

const record::EnumCodec<GepaStalenessPolicy>& gepa_staleness_policy_codec() {
  static const record::EnumCodec<GepaStalenessPolicy> codec{
      "enum GepaStalenessPolicy",
      {{"full", GepaStalenessPolicy::Full},
       {"guarded", GepaStalenessPolicy::Guarded},
       {"reflective", GepaStalenessPolicy::Reflective}}};
  return codec;
}

std::string_view to_text(GepaPipelineMode mode) { return gepa_pipeline_mode_codec().to_text(mode); }

std::string_view to_text(GepaStalenessPolicy policy) {
  return gepa_staleness_policy_codec().to_text(policy);
}

// Gives the capitalised name used in the pipeline check messages, which differs from the config
// spelling: Guarded prints as "Guarded" here and as "guarded" through to_text.
std::string_view display_name(GepaStalenessPolicy policy) {
  switch (policy) {
    case GepaStalenessPolicy::Full: return "Full";
    case GepaStalenessPolicy::Guarded: return "Guarded";
    case GepaStalenessPolicy::Reflective: return "Reflective";
  }
  // Reached only if the enum holds a value outside its three names, for example after a cast from
  // an integer.
  return "Full";
}

const record::RecordSpec<GepaPipelineWorkers>& GepaPipelineWorkers::spec() {
  using C = GepaPipelineWorkers;
  // Defaults are read from a default-constructed instance, so the struct's member initialisers are
  // their only source. It is declared ahead of the spec because the spec's initialiser reads it.
  static const C defaults;
  static const record::RecordSpec<C> spec{
      "GepaPipelineWorkers",
      record::UnknownFields::Refuse,
      {
          record::defaulted("propose", &C::propose, UsizeCodec{}, defaults.propose),
          record::defaulted("rollout", &C::rollout, UsizeCodec{}, defaults.rollout),
          record::defaulted("evaluate", &C::evaluate, UsizeCodec{}, defaults.evaluate),
      }};
  return spec;
}

const record::RecordSpec<GepaSpeculativeCompletionConfig>& GepaSpeculativeCompletionConfig::spec() {
  using C = GepaSpeculativeCompletionConfig;
  static const C defaults;
  static const record::RecordSpec<C> spec{
      "GepaSpeculativeCompletionConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("enabled", &C::enabled, defaults.enabled),
          record::defaulted("alpha", &C::alpha, defaults.alpha),
      }};
  return spec;
}

const record::RecordSpec<GepaAdaptiveStageWorkersConfig>& GepaAdaptiveStageWorkersConfig::spec() {
  using C = GepaAdaptiveStageWorkersConfig;
  // The table accepts any combination of min and max; validate_gepa_pipeline_config is what later
  // requires min to be positive and max to be at least min.
  static const C defaults;
  static const record::RecordSpec<C> spec{
      "GepaAdaptiveStageWorkersConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("enabled", &C::enabled, defaults.enabled),
          record::defaulted("min", &C::min, UsizeCodec{}, defaults.min),
          record::defaulted("max", &C::max, UsizeCodec{}, defaults.max),
          record::defaulted("backlog_threshold", &C::backlog_threshold, UsizeCodec{},
                            defaults.backlog_threshold),
          record::defaulted("stale_gap_threshold", &C::stale_gap_threshold,
                            defaults.stale_gap_threshold),
      }};
  return spec;
}

// Used when overload_status_codes is absent. A list written in the config replaces this one
// entirely and is not merged with it, so raising one code means listing the others again.
std::vector<std::uint16_t> default_gepa_adaptive_rollout_concurrency_overload_status_codes() {
  return {408, 425, 429, 500, 502, 503, 504, 529};
}

const record::RecordSpec<GepaAdaptiveRolloutConcurrencyConfig>&
GepaAdaptiveRolloutConcurrencyConfig::spec() {
  using C = GepaAdaptiveRolloutConcurrencyConfig;
  static const C defaults;
  static const record::RecordSpec<C> spec{
      "GepaAdaptiveRolloutConcurrencyConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("enabled", &C::enabled, defaults.enabled),
          record::defaulted("initial", &C::initial, UsizeCodec{}, defaults.initial),
          record::defaulted("min", &C::min, UsizeCodec{}, defaults.min),
          record::defaulted("max", &C::max, UsizeCodec{}, defaults.max),
          record::defaulted("increase_step", &C::increase_step, UsizeCodec{},
                            defaults.increase_step),
          record::defaulted("decrease_step", &C::decrease_step, UsizeCodec{},
                            defaults.decrease_step),
          record::defaulted("increase_after_successes", &C::increase_after_successes,
                            UsizeCodec{}, defaults.increase_after_successes),
          [] {
            // The default is attached after the field is made, which takes statements; the lambda
            // called on the spot lets them stand inside the initialiser list.
            auto codes = record::field("overload_status_codes", &C::overload_status_codes);
            codes.set_default = [](C& record) {
              record.overload_status_codes =
                  default_gepa_adaptive_rollout_concurrency_overload_status_codes();
            };
            return codes;
          }(),
      }};
  return spec;
}

// Used when the whole pipeline table is absent, so its values come from the struct's member
// initialisers. A table that is present but incomplete takes its values from the spec below
// instead. The two sets of defaults must therefore agree, or writing an empty [gepa.pipeline]
// would change the settings.
GepaPipelineConfig default_gepa_pipeline_config() { return GepaPipelineConfig{}; }

const record::RecordSpec<GepaPipelineConfig>& GepaPipelineConfig::spec() {
  using C = GepaPipelineConfig;
  // Mode has no default and stays unset when not written. That matters later:
  // validate_gepa_search_pipeline_contract tells an unset mode from an explicit "sync_serial".
  static const record::RecordSpec<C> spec{
      "GepaPipelineConfig",
      record::UnknownFields::Refuse,
      {
          // TOML has no null: a present `mode` always names a mode.
          record::field("mode", &C::mode,
                        OptionalCodec<GepaPipelineMode, record::EnumCodec<GepaPipelineMode>>{
                            gepa_pipeline_mode_codec()}),
          record::defaulted("staleness_policy", &C::staleness_policy,
                            gepa_staleness_policy_codec(), GepaStalenessPolicy::Full),
          record::defaulted("max_in_flight_candidates", &C::max_in_flight_candidates,
                            UsizeCodec{}, std::uint64_t{10}),
          record::defaulted("workers", &C::workers, GepaPipelineWorkers{}),
          record::defaulted("delta_max", &C::delta_max, std::uint64_t{2}),
          record::defaulted("speculative_completion", &C::speculative_completion,
                            GepaSpeculativeCompletionConfig{}),
          record::defaulted("adaptive_stage_workers", &C::adaptive_stage_workers,
                            GepaAdaptiveStageWorkersConfig{}),
          record::defaulted("adaptive_rollout_concurrency", &C::adaptive_rollout_concurrency,
                            GepaAdaptiveRolloutConcurrencyConfig{}),
      }};
  return spec;
}

// ---- Candidate selector and batch sampler ----

std::string default_candidate_selector_name() { return "pareto_weighted"; }
std::string default_batch_sampler_name() { return "seeded_shuffle"; }

// Serves an absent selector table through the member initialisers, whereas a table without a name
// gets default_candidate_selector_name. Change both places together; the batch sampler below has
// the same pair.
GepaCandidateSelectorConfig default_candidate_selector_config() {
  return GepaCandidateSelectorConfig{};
}
GepaBatchSamplerConfig default_batch_sampler_config() { return GepaBatchSamplerConfig{}; }

const record::RecordSpec<GepaCandidateSelectorConfig>& GepaCandidateSelectorConfig::spec() {
  using C = GepaCandidateSelectorConfig;
  // Epsilon and k may stay unset, which is different from zero: a k of 0 is refused by the
  // selector check, while an unset k passes.
  static const record::RecordSpec<C> spec{"GepaCandidateSelectorConfig",
                                          record::UnknownFields::Refuse,
                                          {
                                              text_from("name", &C::name, &default_candidate_selector_name),
                                              record::field("epsilon", &C::epsilon),
                                              record::field("k", &C::k, OptionalUsize{}),
                                          }};
  return spec;
}

const record::RecordSpec<GepaBatchSamplerConfig>& GepaBatchSamplerConfig::spec() {
  using C = GepaBatchSamplerConfig;
  // An unset epoch_width makes the draw use the minibatch size as its window step, and an unset
  // field makes stratified sampling group by "metadata.difficulty".
  static const record::RecordSpec<C> spec{
      "GepaBatchSamplerConfig",
      record::UnknownFields::Refuse,
      {
          text_from("name", &C::name, &default_batch_sampler_name),
          record::field("epoch_width", &C::epoch_width, OptionalUsize{}),
          record::field("field", &C::field),
      }};
  return spec;
}

// ---- Task pools, objective acceptance, leakage ----

const record::RecordSpec<GepaTaskPoolsConfig>& GepaTaskPoolsConfig::spec() {
  using C = GepaTaskPoolsConfig;
  using Ids = std::vector<std::string>;
  // A pool left out of the config reads as empty, which the reader accepts. The omission is
  // reported afterwards by validate_gepa_task_pools_config, under the pool's full key.
  static const record::RecordSpec<C> spec{"GepaTaskPoolsConfig",
                                          record::UnknownFields::Refuse,
                                          {
                                              record::defaulted("pareto", &C::pareto, Ids{}),
                                              record::defaulted("minibatch", &C::minibatch, Ids{}),
                                              record::defaulted("reflection", &C::reflection, Ids{}),
                                              record::defaulted("heldout", &C::heldout, Ids{}),
                                          }};
  return spec;
}

Result<GepaTaskPoolsConfig> gepa_task_pools_from_json_text(std::string_view text) {
  return record::read_json_text<GepaTaskPoolsConfig>(text);
}

const record::RecordSpec<GepaObjectiveAcceptanceConfig>& GepaObjectiveAcceptanceConfig::spec() {
  using C = GepaObjectiveAcceptanceConfig;
  // Both tolerances can stay unset, and the check then skips them. Protected objectives default to
  // none.
  static const record::RecordSpec<C> spec{
      "GepaObjectiveAcceptanceConfig",
      record::UnknownFields::Refuse,
      {
          record::field("min_objective_delta", &C::min_objective_delta),
          record::field("objective_regression_tolerance", &C::objective_regression_tolerance),
          record::defaulted("protected_objectives", &C::protected_objectives,
                            std::vector<std::string>{}),
      }};
  return spec;
}

std::string default_leakage_policy() { return "forbid"; }

GepaLeakageConfig default_gepa_leakage_config() { return GepaLeakageConfig{}; }

const record::RecordSpec<GepaLeakageConfig>& GepaLeakageConfig::spec() {
  using C = GepaLeakageConfig;
  // The policy is stored as written, so " Warn " survives reading and is only trimmed and
  // lower-cased at the moment of comparison.
  static const record::RecordSpec<C> spec{
      "GepaLeakageConfig",
      record::UnknownFields::Refuse,
      {
          text_from("policy", &C::policy, &default_leakage_policy),
          record::defaulted("min_span_chars", &C::min_span_chars, UsizeCodec{}, std::uint64_t{32}),
      }};
  return spec;
}

// ---- The gepa table ----

std::string default_acceptance_criterion() { return "primary_improvement"; }
std::string default_rollout_submission_mode() { return "async"; }
std::string default_frontier_type() { return "per_example"; }
std::string default_deployment_rule() { return "optimization_selected"; }

const record::RecordSpec<GepaConfig>& GepaConfig::spec() {
  using C = GepaConfig;
  // Refusing unknown keys turns a misspelled setting into an error instead of a silently used
  // default. Entries made with plain field for optional members have no fallback here and mean
  // "not set"; validate_gepa_limits and validate_gepa_keys let unset values pass but refuse a
  // written zero. The default of one proposal per generation fits an unset pipeline mode, while a
  // higher number requires the mode to be written.
  static const record::RecordSpec<C> spec{
      "GepaConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("max_generations", &C::max_generations, UsizeCodec{},
                            std::uint64_t{2}),
          record::defaulted("proposals_per_generation", &C::proposals_per_generation, UsizeCodec{},
                            std::uint64_t{1}),
          record::defaulted("minibatch_size", &C::minibatch_size, UsizeCodec{}, std::uint64_t{8}),
          record::defaulted("minibatch_accept_margin", &C::minibatch_accept_margin, 0.0),
          text_from("minibatch_acceptance_criterion", &C::minibatch_acceptance_criterion,
                    &default_acceptance_criterion),
          record::defaulted("max_total_rollouts", &C::max_total_rollouts, UsizeCodec{},
                            std::uint64_t{256}),
          record::field("max_train_rollouts", &C::max_train_rollouts, OptionalUsize{}),
          record::field("max_heldout_rollouts", &C::max_heldout_rollouts, OptionalUsize{}),
          text_from("rollout_submission_mode", &C::rollout_submission_mode,
                    &default_rollout_submission_mode),
          record::defaulted("rollout_poll_interval_ms", &C::rollout_poll_interval_ms,
                            std::uint64_t{250}),
          record::defaulted("rollout_async_timeout_seconds", &C::rollout_async_timeout_seconds,
                            std::uint64_t{600}),
          record::field("rollout_chunk_size", &C::rollout_chunk_size, OptionalUsize{}),
          record::defaulted("rollout_failure_rate_tolerance", &C::rollout_failure_rate_tolerance,
                            0.25),
          text_from("frontier_type", &C::frontier_type, &default_frontier_type),
          record::field("selection_objective", &C::selection_objective),
          record::defaulted("objective_keys", &C::objective_keys, std::vector<std::string>{}),
          record::defaulted("objective_directions", &C::objective_directions,
                            std::map<std::string, std::string>{}),
          text_from("acceptance_criterion", &C::acceptance_criterion,
                    &default_acceptance_criterion),
          record::defaulted("objective_acceptance", &C::objective_acceptance,
                            GepaObjectiveAcceptanceConfig{}),
          [] {
            // For nested tables made this way the default function supplies the entire table when
            // its key is absent; a table that is present is filled by its own spec, key by key.
            auto out = record::field("candidate_selector", &C::candidate_selector);
            out.set_default = [](C& r) { r.candidate_selector = default_candidate_selector_config(); };
            return out;
          }(),
          [] {
            auto out = record::field("batch_sampler", &C::batch_sampler);
            out.set_default = [](C& r) { r.batch_sampler = default_batch_sampler_config(); };
            return out;
          }(),
          record::defaulted("task_pools", &C::task_pools, GepaTaskPoolsConfig{}),
          [] {
            auto out = record::field("pipeline", &C::pipeline);
            out.set_default = [](C& r) { r.pipeline = default_gepa_pipeline_config(); };
            return out;
          }(),
          text_from("deployment_rule", &C::deployment_rule, &default_deployment_rule),
          [] {
            auto out = record::field("leakage", &C::leakage);
            out.set_default = [](C& r) { r.leakage = default_gepa_leakage_config(); };
            return out;
          }(),
          record::defaulted("max_cost_usd", &C::max_cost_usd, 0.0),
          record::field("max_time_seconds", &C::max_time_seconds),
          record::field("no_improvement_generations", &C::no_improvement_generations,
                        OptionalUsize{}),
          record::field("no_improvement_metric", &C::no_improvement_metric),
          record::field("score_threshold_value", &C::score_threshold_value),
          record::field("score_threshold_metric", &C::score_threshold_metric),
          record::field("max_prompt_tokens", &C::max_prompt_tokens),
          record::field("max_completion_tokens", &C::max_completion_tokens),
          record::field("max_total_tokens", &C::max_total_tokens),
          record::field("proposer_estimated_cost_usd", &C::proposer_estimated_cost_usd),
          record::field("proposer_estimated_prompt_tokens", &C::proposer_estimated_prompt_tokens),
          record::field("proposer_estimated_completion_tokens",
                        &C::proposer_estimated_completion_tokens),
          record::field("proposer_estimated_total_tokens", &C::proposer_estimated_total_tokens),
          record::field("rollout_estimated_cost_usd", &C::rollout_estimated_cost_usd),
          record::field("rollout_estimated_prompt_tokens", &C::rollout_estimated_prompt_tokens),
          record::field("rollout_estimated_completion_tokens",
                        &C::rollout_estimated_completion_tokens),
          record::field("rollout_estimated_total_tokens", &C::rollout_estimated_total_tokens),
          record::field("rollout_estimated_wall_seconds", &C::rollout_estimated_wall_seconds),
      }};
  return spec;
}

// This reader and the two JSON ones use the same spec, so they agree on keys and defaults. None of
// them calls the validate functions, so a successful read does not mean that the values are within
// range.
Result<GepaConfig> read_gepa_config(record::ValueSource& source) {
  return record::read_record(source, GepaConfig::spec());
}

Result<GepaConfig> gepa_config_from_json_text(std::string_view text) {
  return record::read_json_text<GepaConfig>(text);
}

Result<GepaConfig> gepa_config_from_json(const Json& value) {
  return record::read_json_value<GepaConfig>(value);
}

Json to_json(const GepaConfig& config) { return record::write_record(config); }

// ---- Checks ----

Status validate_gepa_acceptance_criterion(std::string_view setting, std::string_view criterion) {
  // Two settings share this check, which is why the caller passes the key to be named in the
  // message.
  static const std::vector<std::string_view> kAccepted = {
      "primary_improvement", "improvement_or_equal", "primary_or_objective",
      "any_objective_improved", "protected_objective_guard"};
  // Spelling variants collapse here: " Primary-Improvement " becomes "primary_improvement" and
  // passes. The message quotes this canonical form and not the text as written.
  const std::string canonical = normalize_enum_value(criterion);
  if (contains(kAccepted, canonical)) return ok_status();
  return config_error(std::string(setting) +
                      " must be primary_improvement, improvement_or_equal, primary_or_objective, "
                      "any_objective_improved, or protected_objective_guard; got " +
                      text::quoted_literal(canonical));
}

Status validate_gepa_objective_direction(std::string_view direction) {
  static const std::vector<std::string_view> kAccepted = {
      "maximize", "max", "higher", "higher_is_better", "up",
      "minimize", "min", "lower",  "lower_is_better",  "down"};
  // Dashes are not turned into underscores here, so "Higher_Is_Better" passes and
  // "higher-is-better" is refused.
  if (contains(kAccepted, trimmed_lowercase(direction))) return ok_status();
  return config_error(
      "gepa.objective_directions values must be maximize/higher_is_better or "
      "minimize/lower_is_better; got " +
      text::quoted_literal(direction));
}

Status validate_gepa_deployment_rule(std::string_view rule) {
  // Accepts "Heldout-Best" as "heldout_best"; the config keeps the written form, so later
  // comparisons need the same normalisation.
  const std::string canonical = normalize_enum_value(rule);
  if (canonical == "optimization_selected" || canonical == "heldout_best") return ok_status();
  return config_error("gepa.deployment_rule must be optimization_selected or heldout_best; got " +
                      text::quoted_literal(canonical));
}

Status validate_gepa_objective_acceptance_config(const GepaObjectiveAcceptanceConfig& config) {
  // An unset value passes and so does 0.0, while a negative number, NaN or an infinity fails.
  if (config.min_objective_delta && !finite_non_negative(*config.min_objective_delta)) {
    return config_error(
        "gepa.objective_acceptance.min_objective_delta must be finite and non-negative");
  }
  if (config.objective_regression_tolerance &&
      !finite_non_negative(*config.objective_regression_tolerance)) {
    return config_error(
        "gepa.objective_acceptance.objective_regression_tolerance must be finite and "
        "non-negative");
  }
  for (const std::string& objective : config.protected_objectives) {
    if (is_blank(objective)) {
      return config_error(
          "gepa.objective_acceptance.protected_objectives entries must be non-empty");
    }
  }
  return ok_status();
}

Status validate_gepa_leakage_config(const GepaLeakageConfig& config) {
  // Only case and surrounding white space are forgiven. The normalised text is a local copy, and
  // config.policy stays as it was.
  const std::string policy = trimmed_lowercase(config.policy);
  if (policy != "forbid" && policy != "warn" && policy != "allow") {
    return config_error("gepa.leakage.policy must be forbid, warn, or allow; got " +
                        text::quoted_literal(policy));
  }
  if (config.min_span_chars == 0) return config_error("gepa.leakage.min_span_chars must be positive");
  return ok_status();
}

Status validate_gepa_candidate_selector_config(const GepaCandidateSelectorConfig& config) {
  static const std::vector<std::string_view> kAccepted = {
      "pareto_weighted", "pareto",       "uniform_pareto", "random",
      "current_best",    "top_k_pareto", "epsilon_greedy"};
  // Only the comparison uses the normalised name; the message quotes the text as written so that
  // the user can find it in the config.
  if (!contains(kAccepted, normalize_enum_value(config.name))) {
    return config_error(
        "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
        "current_best, top_k_pareto, or epsilon_greedy; got " +
        text::quoted_literal(config.name));
  }
  // Written as a negated range so that NaN fails too. Both ends are allowed, and the value is
  // checked whichever selector is named, not just for epsilon_greedy.
  if (config.epsilon && !(std::isfinite(*config.epsilon) && *config.epsilon >= 0.0 &&
                          *config.epsilon <= 1.0)) {
    return config_error("gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0");
  }
  if (config.k && *config.k == 0) {
    return config_error("gepa.candidate_selector.k must be positive when set");
  }
  return ok_status();
}

// Maps a sampler name to the one spelling the draw compares with, or to nothing when it is
// unknown. Aliases are resolved after normalisation: "Sequential-Epoch" becomes "sequential_epoch"
// and then "ordered_epoch". A new sampler needs an entry here and a branch in
// draw_minibatch_positions; without the branch it would behave as seeded_shuffle.
std::optional<std::string> canonical_batch_sampler_name(std::string_view name) {
  const std::string canonical = normalize_enum_value(name);
  if (canonical == "sequential_epoch") return std::string("ordered_epoch");
  if (canonical == "stratified_by_field") return std::string("stratified");
  if (canonical == "seeded_shuffle" || canonical == "epoch_shuffled" ||
      canonical == "ordered_epoch" || canonical == "stratified") {
    return canonical;
  }
  return std::nullopt;
}

Status validate_gepa_batch_sampler_config(const GepaBatchSamplerConfig& config) {
  // Asking for the canonical name, instead of keeping a second list, means that this check accepts
  // exactly the names the draw understands.
  if (!canonical_batch_sampler_name(config.name)) {
    return config_error(
        "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
        "stratified; got " +
        text::quoted_literal(config.name));
  }
  if (config.epoch_width && *config.epoch_width == 0) {
    return config_error("gepa.batch_sampler.epoch_width must be positive when set");
  }
  // Applies to every sampler, although only stratified reads the field. A blank field is an error
  // here, while an unset one selects the draw's default path.
  if (config.field && is_blank(*config.field)) {
    return config_error("gepa.batch_sampler.field must be non-empty when set");
  }
  return ok_status();
}

Status validate_gepa_task_pools_config(const GepaTaskPoolsConfig& pools) {
  // Pairs each pool with the key shown in its messages and points at the pools instead of copying
  // them. Array order decides which pool is reported first when several are bad.
  const std::pair<std::string_view, const std::vector<std::string>*> labelled[] = {
      {"gepa.task_pools.pareto", &pools.pareto},
      {"gepa.task_pools.minibatch", &pools.minibatch},
      {"gepa.task_pools.reflection", &pools.reflection},
      {"gepa.task_pools.heldout", &pools.heldout},
  };
  for (const auto& [label, pool] : labelled) {
    if (pool->empty()) {
      return config_error(std::string(label) + " must contain at least one task id");
    }
    for (const std::string& id : *pool) {
      if (is_blank(id)) return config_error(std::string(label) + " entries must be non-empty");
    }
  }
  // Minibatch ids must also be reflection ids. Sets make the lookup quick and leave the message
  // sorted and free of repeats: minibatch [b, a, b] against reflection [c] reports ["a", "b"].
  const std::set<std::string> reflection(pools.reflection.begin(), pools.reflection.end());
  std::set<std::string> missing;
  for (const std::string& id : pools.minibatch) {
    if (!reflection.contains(id)) missing.insert(id);
  }
  if (!missing.empty()) {
    return config_error(
        "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing from "
        "reflection: " +
        quoted_list({missing.begin(), missing.end()}));
  }
  // Held-out tasks may not occur in any pool used during the search. The union is built once so
  // that an id shared with several pools is listed a single time; sharing ids among the search
  // pools themselves is not refused here.
  std::set<std::string> search(pools.pareto.begin(), pools.pareto.end());
  search.insert(pools.minibatch.begin(), pools.minibatch.end());
  search.insert(pools.reflection.begin(), pools.reflection.end());
  std::set<std::string> overlaps;
  for (const std::string& id : pools.heldout) {
    if (search.contains(id)) overlaps.insert(id);
  }
  if (!overlaps.empty()) {
    return config_error(
        "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
        "overlaps: " +
        quoted_set(overlaps));
  }
  return ok_status();
}

Status validate_task_pools_against_taskset(const GepaTaskPoolsConfig& pools,
                                           const std::vector<std::string>& train_ids,
                                           const std::vector<std::string>& heldout_ids) {
  // Pareto, minibatch and reflection ids are all tested against the train ids and gathered into
  // one message, so a user sees every unknown id of these three pools at once.
  const std::set<std::string> train(train_ids.begin(), train_ids.end());
  std::set<std::string> unknown;
  for (const auto* pool : {&pools.pareto, &pools.minibatch, &pools.reflection}) {
    for (const std::string& id : *pool) {
      if (!train.contains(id)) unknown.insert(id);
    }
  }
  if (!unknown.empty()) {
    return config_error(
        "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
        "unknown: " +
        quoted_list({unknown.begin(), unknown.end()}));
  }
  // The set of unknown ids can be reused without clearing: a non-empty one has already returned
  // above, so it is empty at this point.
  const std::set<std::string> heldout(heldout_ids.begin(), heldout_ids.end());
  for (const std::string& id : pools.heldout) {
    if (!heldout.contains(id)) unknown.insert(id);
  }
  if (!unknown.empty()) {
    return config_error("gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: " +
                        quoted_list({unknown.begin(), unknown.end()}));
  }
  return ok_status();
}

Status validate_gepa_pipeline_config(const GepaPipelineConfig& pipeline) {
  // An unset mode compares unequal to FlashEvolve, so it is treated as not being flash_evolve in
  // both tests that use this flag.
  const bool flash_evolve = pipeline.mode == GepaPipelineMode::FlashEvolve;
  // Policies other than Full need flash_evolve. The inner test only picks the wording:
  // async_pipelined gets its own message, and the second message covers an explicit sync_serial as
  // well as an unset mode.
  if (pipeline.staleness_policy != GepaStalenessPolicy::Full && !flash_evolve) {
    const std::string policy(display_name(pipeline.staleness_policy));
    if (pipeline.mode == GepaPipelineMode::AsyncPipelined) {
      return config_error("gepa.pipeline.staleness_policy = " + policy +
                          " is reserved for flash_evolve; use full with async_pipelined");
    }
    return config_error("gepa.pipeline.staleness_policy = " + policy +
                        " is incompatible with sync_serial; use full");
  }
  if (pipeline.max_in_flight_candidates == 0) {
    return config_error("gepa.pipeline.max_in_flight_candidates must be positive");
  }
  if (pipeline.workers.propose == 0) {
    return config_error("gepa.pipeline.workers.propose must be positive");
  }
  if (pipeline.workers.rollout == 0) {
    return config_error("gepa.pipeline.workers.rollout must be positive");
  }
  if (pipeline.workers.evaluate == 0) {
    return config_error("gepa.pipeline.workers.evaluate must be positive");
  }
  const auto& speculative = pipeline.speculative_completion;
  // The mode and alpha rules apply only when the feature is switched on, so a disabled table may
  // hold any alpha. The lower end is excluded and the upper included: 0.0 fails and 1.0 passes.
  if (speculative.enabled) {
    if (!flash_evolve) {
      return config_error("gepa.pipeline.speculative_completion requires mode = \"flash_evolve\"");
    }
    if (!(std::isfinite(speculative.alpha) && speculative.alpha > 0.0 &&
          speculative.alpha <= 1.0)) {
      return config_error("gepa.pipeline.speculative_completion.alpha must be in (0, 1]");
    }
  }
  // Unlike the speculative table, the two adaptive tables are checked even when disabled. Testing
  // min first means that max, which must be at least min, is then positive as well.
  const auto& stage = pipeline.adaptive_stage_workers;
  if (stage.min == 0) return config_error("gepa.pipeline.adaptive_stage_workers.min must be positive");
  if (stage.max < stage.min) {
    return config_error("gepa.pipeline.adaptive_stage_workers.max must be >= min");
  }
  if (stage.backlog_threshold == 0) {
    return config_error("gepa.pipeline.adaptive_stage_workers.backlog_threshold must be positive");
  }
  const auto& rollout = pipeline.adaptive_rollout_concurrency;
  if (rollout.min == 0) {
    return config_error("gepa.pipeline.adaptive_rollout_concurrency.min must be positive");
  }
  if (rollout.max < rollout.min) {
    return config_error("gepa.pipeline.adaptive_rollout_concurrency.max must be >= min");
  }
  // Relies on min not exceeding max, as established just above; with the two reversed, no initial
  // value could pass. For min 2 and max 8, an initial of 9 is refused and 8 is accepted.
  if (rollout.initial < rollout.min || rollout.initial > rollout.max) {
    return config_error(
        "gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max");
  }
  if (rollout.increase_step == 0) {
    return config_error("gepa.pipeline.adaptive_rollout_concurrency.increase_step must be positive");
  }
  if (rollout.decrease_step == 0) {
    return config_error("gepa.pipeline.adaptive_rollout_concurrency.decrease_step must be positive");
  }
  if (rollout.increase_after_successes == 0) {
    return config_error(
        "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes must be positive");
  }
  return ok_status();
}

Status validate_gepa_search_pipeline_contract(std::uint64_t proposals_per_generation,
                                              const GepaPipelineConfig& pipeline) {
  // Only an unset mode is refused. Two proposals with mode "sync_serial" written out pass, and so
  // does one proposal with no mode at all.
  if (proposals_per_generation > 1 && !pipeline.mode) {
    return config_error(
        "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
        "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
        "explicitly");
  }
  return ok_status();
}

Status validate_gepa_keys(const GepaConfig& config) {
  if (config.minibatch_size == 0) return config_error("gepa.minibatch_size must be positive");
  if (config.max_total_rollouts == 0) return config_error("gepa.max_total_rollouts must be positive");
  // Comparing an optional with a plain number is false when the optional is empty, so this catches
  // a written 0 and lets an unset limit through.
  if (config.max_train_rollouts == std::uint64_t{0}) {
    return config_error("gepa.max_train_rollouts must be positive when set");
  }
  if (config.max_heldout_rollouts == std::uint64_t{0}) {
    return config_error("gepa.max_heldout_rollouts must be positive when set");
  }
  // "Async" and " sync " are accepted; the message quotes the original text.
  const std::string submission = trimmed_lowercase(config.rollout_submission_mode);
  if (submission != "sync" && submission != "async") {
    return config_error("gepa.rollout_submission_mode must be sync or async, got " +
                        text::quoted_literal(config.rollout_submission_mode));
  }
  if (config.rollout_poll_interval_ms == 0) {
    return config_error("gepa.rollout_poll_interval_ms must be positive");
  }
  if (config.rollout_async_timeout_seconds == 0) {
    return config_error("gepa.rollout_async_timeout_seconds must be positive");
  }
  const double tolerance = config.rollout_failure_rate_tolerance;
  // Comparisons with NaN are false, so the negated form refuses NaN without a separate finiteness
  // test, and an infinity falls outside the bounds.
  if (!(tolerance >= 0.0 && tolerance <= 1.0)) {
    return config_error("gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0");
  }
  const std::string frontier = normalize_enum_value(config.frontier_type);
  if (frontier != "per_example" && frontier != "per_objective" &&
      frontier != "per_example_objective") {
    return config_error(
        "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got " +
        text::quoted_literal(config.frontier_type));
  }
  // Unset means no choice was made and passes; text made only of white space is treated as a
  // mistake.
  if (config.selection_objective && is_blank(*config.selection_objective)) {
    return config_error("gepa.selection_objective must be non-empty when set");
  }
  for (const std::string& key : config.objective_keys) {
    if (is_blank(key)) return config_error("gepa.objective_keys entries must be non-empty");
  }
  for (const auto& [key, direction] : config.objective_directions) {
    if (is_blank(key)) return config_error("gepa.objective_directions keys must be non-empty");
    // The shared direction check does not name the objective concerned, only the direction text it
    // refused.
    QUARN_CHECK(validate_gepa_objective_direction(direction));
  }
  if (!finite_non_negative(config.minibatch_accept_margin)) {
    return config_error("gepa.minibatch_accept_margin must be finite and non-negative");
  }
  QUARN_CHECK(
      validate_gepa_acceptance_criterion("gepa.acceptance_criterion", config.acceptance_criterion));
  QUARN_CHECK(validate_gepa_acceptance_criterion("gepa.minibatch_acceptance_criterion",
                                                 config.minibatch_acceptance_criterion));
  return ok_status();
}

Status validate_gepa_sub_tables(const GepaConfig& config,
                                const std::vector<std::string>& train_ids,
                                const std::vector<std::string>& heldout_ids) {
  // Covers the nested tables and the two keys that belong with them, proposals_per_generation and
  // deployment_rule. The id lists come from the caller because the config holds the pools but not
  // the taskset.
  QUARN_CHECK(validate_gepa_objective_acceptance_config(config.objective_acceptance));
  QUARN_CHECK(validate_gepa_candidate_selector_config(config.candidate_selector));
  QUARN_CHECK(validate_gepa_batch_sampler_config(config.batch_sampler));
  // The pools' own shape is checked before the taskset comparison, which tests membership only and
  // would accept an empty pool.
  QUARN_CHECK(validate_gepa_task_pools_config(config.task_pools));
  QUARN_CHECK(validate_task_pools_against_taskset(config.task_pools, train_ids, heldout_ids));
  QUARN_CHECK(validate_gepa_pipeline_config(config.pipeline));
  QUARN_CHECK(
      validate_gepa_search_pipeline_contract(config.proposals_per_generation, config.pipeline));
  QUARN_CHECK(validate_gepa_deployment_rule(config.deployment_rule));
  QUARN_CHECK(validate_gepa_leakage_config(config.leakage));
  return ok_status();
}

Status validate_gepa_limits(const GepaConfig& config) {
  // Zero is a legal cost limit here and also the default, in contrast to the optional limits
  // below, where a written zero is an error.
  if (!finite_non_negative(config.max_cost_usd)) {
    return config_error("gepa.max_cost_usd must be finite and non-negative");
  }
  const auto must_be_positive = [](std::string_view key) {
    return config_error("gepa." + std::string(key) + " must be positive");
  };
  // Each entry points at an optional, so the loop can tell unset from zero. Adding a limit to this
  // table is enough to have it checked.
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> limits[] = {
      {"max_time_seconds", &config.max_time_seconds},
      {"max_prompt_tokens", &config.max_prompt_tokens},
      {"max_completion_tokens", &config.max_completion_tokens},
      {"max_total_tokens", &config.max_total_tokens},
  };
  for (const auto& [key, value] : limits) {
    if (*value == std::uint64_t{0}) return must_be_positive(key);
  }
  const std::pair<std::string_view, const std::optional<double>*> costs[] = {
      {"proposer_estimated_cost_usd", &config.proposer_estimated_cost_usd},
      {"rollout_estimated_cost_usd", &config.rollout_estimated_cost_usd},
  };
  for (const auto& [key, value] : costs) {
    // The first star follows the table's pointer and the second opens the optional, which the left
    // operand has shown to be set. Zero, negative numbers, NaN and infinities are all refused with
    // the same message.
    if (*value && !(std::isfinite(**value) && **value > 0.0)) return must_be_positive(key);
  }
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> estimates[] = {
      {"proposer_estimated_prompt_tokens", &config.proposer_estimated_prompt_tokens},
      {"proposer_estimated_completion_tokens", &config.proposer_estimated_completion_tokens},
      {"proposer_estimated_total_tokens", &config.proposer_estimated_total_tokens},
      {"rollout_estimated_prompt_tokens", &config.rollout_estimated_prompt_tokens},
      {"rollout_estimated_completion_tokens", &config.rollout_estimated_completion_tokens},
      {"rollout_estimated_total_tokens", &config.rollout_estimated_total_tokens},
      {"rollout_estimated_wall_seconds", &config.rollout_estimated_wall_seconds},
  };
  for (const auto& [key, value] : estimates) {
    if (*value == std::uint64_t{0}) return must_be_positive(key);
  }
  if (config.rollout_chunk_size == std::uint64_t{0}) {
    return config_error("gepa.rollout_chunk_size must be positive");
  }
  // The configured_limits checks come last, so by then each optional limit and estimate tested
  // above is either unset or positive.
  QUARN_CHECK(configured_limits::validate_gepa_limit_config(config));
  QUARN_CHECK(configured_limits::validate_gepa_rollout_room(config));
  return configured_limits::validate_gepa_limit_room(config);
}

// ---- Minibatch draw ----

namespace {

// Writes the number as eight bytes, lowest first, whatever the byte order of the machine, so that
// the hash input is the same everywhere. The value 258 becomes the bytes 2, 1 and six zeros.
void append_little_endian(std::string& out, std::uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) {
    out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
  }
}

// Finds the group name of a row by following a dotted path through nested objects. With the path
// "metadata.difficulty", the row {"metadata": {"difficulty": " hard "}} gives "hard". A missing
// key, or a step into something that is not an object, gives "default", so such rows form a group
// of their own instead of being left out.
std::string stratum_of(const Json& row, std::string_view path) {
  const Json* value = &row;
  std::size_t start = 0;
  // The bound includes path.size() so that a path ending in a dot still gets its last, empty
  // segment; substr permits that start position.
  while (start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty segments are skipped, so "a..b" finds the same value as "a.b".
    if (!segment.empty()) {
      if (!value->is_object()) return "default";
      const auto found = value->find(std::string(segment));
      if (found == value->end()) return "default";
      value = &*found;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Group names are plain text, so different JSON types can meet: the number 3 and the string "3"
  // share a group, as do true and "true". Null, arrays, objects and blank strings all join
  // "default".
  if (value->is_string()) {
    const std::string_view trimmed = text::trim_whitespace(value->get_ref<const std::string&>());
    return trimmed.empty() ? "default" : std::string(trimmed);
  }
  if (value->is_number()) return json::write_compact(*value);
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return "default";
}

}  // namespace

std::array<unsigned char, 32> minibatch_shuffle_key(std::string_view rule,
                                                    std::uint64_t generation,
                                                    std::uint64_t proposal_index, const Json& row,
                                                    std::size_t position) {
  // This byte layout fixes the order of every shuffled draw. Changing a separator, the prefix or
  // the field order would make the same generation pick different rows. The string carries its
  // length, so zero bytes from the two numbers are hashed as well.
  std::string bytes = "gepa:minibatch:";
  bytes += rule;
  bytes += ':';
  append_little_endian(bytes, generation);
  bytes += ':';
  append_little_endian(bytes, proposal_index);
  bytes += ':';
  auto identity = container_contract::task_identity(row);
  // A row is keyed by its task identity, so its key does not change when rows are reordered. Only
  // a row without a usable identity falls back to its position, such as "row:4", and then its key
  // does depend on where it stands.
  bytes += identity.ok() ? std::move(identity).value() : "row:" + std::to_string(position);
  return digest::sha256(bytes);
}

std::vector<std::size_t> minibatch_shuffle_order(const std::vector<Json>& rows,
                                                 std::string_view rule, std::uint64_t generation,
                                                 std::uint64_t proposal_index) {
  // Each key is computed once, before sorting, so that the comparisons only read stored digests.
  // They are indexed by row position.
  std::vector<std::array<unsigned char, 32>> keys;
  keys.reserve(rows.size());
  for (std::size_t position = 0; position < rows.size(); ++position) {
    keys.push_back(minibatch_shuffle_key(rule, generation, proposal_index, rows[position], position));
  }
  std::vector<std::size_t> order(rows.size());
  // Sorting positions instead of rows leaves the input untouched. Keys that rank 9, 1 and 5 give
  // the order 1, 2, 0. Rows with equal keys, such as two with the same identity, keep their input
  // order because the sort is stable.
  for (std::size_t position = 0; position < order.size(); ++position) order[position] = position;
  // std::array compares its bytes as unsigned char, as the digest's order is.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t left, std::size_t right) { return keys[left] < keys[right]; });
  return order;
}

// Returns positions into rows, not the rows themselves. After the early return there are more rows
// than needed, which all branches below rely on: wrapped windows cannot repeat a position, and the
// grouping loop cannot run dry.
std::vector<std::size_t> draw_minibatch_positions(const GepaBatchSamplerConfig& sampler,
                                                  const MinibatchDraw& draw,
                                                  const std::vector<Json>& rows) {
  const std::size_t row_count = rows.size();
  std::vector<std::size_t> out;
  // With too few rows to choose from, all of them are returned in input order and the sampler is
  // not consulted. This also handles an empty list, so the remainder by row_count further down
  // never divides by zero.
  if (row_count <= draw.minibatch_size) {
    for (std::size_t position = 0; position < row_count; ++position) out.push_back(position);
    return out;
  }
  // The cast loses nothing, since minibatch_size is smaller than row_count at this point.
  const std::size_t need = static_cast<std::size_t>(draw.minibatch_size);
  // A name that is not recognised draws as seeded_shuffle, so the function works on a config that
  // has not been checked.
  const std::string rule = canonical_batch_sampler_name(sampler.name).value_or("seeded_shuffle");

  const auto window_start = [&]() -> std::size_t {
    // A value of zero would cancel the generation out of the product below and give every
    // generation the same window.
    const std::uint64_t per_generation = std::max<std::uint64_t>(draw.proposals_per_generation, 1);
    // An unset width makes consecutive windows adjoin, as each starts where the last one ended.
    // The lower bound of 1 matters when the minibatch size is 0.
    const std::uint64_t width =
        sampler.epoch_width ? *sampler.epoch_width : std::max<std::uint64_t>(need, 1);
    // Numbers the draws in one running sequence across generations. Generation 2 with 3 proposals
    // each and proposal index 1 is step 7; at width 4 over 10 rows the window starts at 28 modulo
    // 10, which is 8. Saturation keeps huge values at the maximum instead of wrapping.
    const std::uint64_t step = numbers::saturating_add(
        saturating_multiply(draw.generation, per_generation), draw.proposal_index);
    return static_cast<std::size_t>(saturating_multiply(step, width) % row_count);
  };

  // Takes a run of consecutive rows in input order, wrapping at the end: start 8 with 4 needed out
  // of 10 rows gives 8, 9, 0, 1. It returns before the shuffle because it needs no hashes.
  if (rule == "ordered_epoch") {
    const std::size_t start = window_start();
    for (std::size_t j = 0; j < need; ++j) out.push_back((start + j) % row_count);
    return out;
  }
  const std::vector<std::size_t> shuffled =
      minibatch_shuffle_order(rows, rule, draw.generation, draw.proposal_index);
  // The same window, applied to places in the shuffled order: start 8 picks the entries 8, 9, 0
  // and 1 of shuffled. That order itself already depends on the generation and proposal index.
  if (rule == "epoch_shuffled") {
    const std::size_t start = window_start();
    for (std::size_t j = 0; j < need; ++j) out.push_back(shuffled[(start + j) % row_count]);
    return out;
  }
  if (rule == "stratified") {
    // Used when no field is set. A blank field also ends up here, which the sampler check would
    // have refused.
    std::string path = "metadata.difficulty";
    if (sampler.field && !is_blank(*sampler.field)) {
      path = std::string(text::trim_whitespace(*sampler.field));
    }
    std::map<std::string, std::vector<std::size_t>> groups;
    // Walking the shuffled order makes each group internally shuffled, while the map keeps the
    // groups sorted by name, so the outcome does not depend on which group was met first.
    for (const std::size_t position : shuffled) {
      groups[stratum_of(rows[position], path)].push_back(position);
    }
    // One cursor per group, matched to the map by iteration order; the map is not changed after
    // this, so the indexes stay valid.
    std::vector<std::size_t> taken_from(groups.size(), 0);
    // Takes one row from each group in turn until enough are drawn. With groups easy [4, 2, 0, 5,
    // 3] and hard [1] and 4 needed, the passes give 4 and 1, then 2, then 0. The groups together
    // hold more rows than needed, so each pass finds at least one and the loop ends.
    while (out.size() < need) {
      std::size_t group_index = 0;
      for (const auto& [name, members] : groups) {
        std::size_t& next = taken_from[group_index++];
        // An exhausted group is passed over, and the size is tested again here because the quota
        // can be met in the middle of a pass.
        if (next < members.size() && out.size() < need) out.push_back(members[next++]);
      }
    }
    return out;
  }
  // What remains is seeded_shuffle, which takes the front of the shuffled order. The end iterator
  // is valid because fewer positions are needed than exist.
  out.assign(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(need));
  return out;
}

}  // namespace quarn_optimizer_platform::config
