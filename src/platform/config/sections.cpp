/*
 * Describes how each configuration section is read and written, as tables that bind a key to a
 * member, a codec, a default and, for some, a rule for leaving it out. Each table is a
 * function-local static, built on the first call and handed out by reference afterwards. All of
 * them are built with UnknownFields::Refuse, so a new member needs an entry here before a
 * configuration may carry its key. The tables settle form and defaults; rules that tie fields
 * together are left to the validation functions.
 */
#include "platform/config/run_config.hpp"

#include <utility>

#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::config {

// Each call draws a new id, so a run must call this once and keep the result.
std::string default_run_id() { return "gepa_" + text::uuid_v4_simple(); }
std::string default_output_dir() { return "runs"; }
std::string default_train_split() { return "train"; }
std::string default_heldout_split() { return "test"; }
std::string default_policy_provider() { return "openai"; }
std::string default_policy_model() { return "gpt-4.1-nano"; }
std::string default_policy_api_family() { return "chat_completions"; }
std::string default_policy_disable_reasoning() { return "auto"; }
std::string default_policy_tool_call_style() { return "none"; }
std::string default_policy_proxy_mode() { return "proxy_only"; }
std::string default_policy_credential_mode() { return "byok"; }
// This is the name of an environment variable, not a key.
std::string default_container_pool_api_key_env() { return "QUARN_API_KEY"; }

namespace {

using record::defaulted;
using record::field;
using record::OptionalCodec;
using record::PathCodec;
using record::UnknownFields;

// Free JSON maps: a name given twice keeps its later value.
using JsonMembers = record::MapCodec<Json>;

// One table serves the section spec, the name lookup and the parser, so the words that are read
// and written cannot drift apart. Being a function-local static, it is ready whenever a spec first
// asks for it, whatever the order in which other statics are set up.
const record::EnumCodec<CacheConfigMode>& cache_mode_codec() {
  static const record::EnumCodec<CacheConfigMode> codec{
      "enum CacheConfigMode",
      {{"off", CacheConfigMode::Off},
       {"readwrite", CacheConfigMode::Readwrite},
       {"readonly", CacheConfigMode::Readonly}}};
  return codec;
}

}  // namespace

// Fills in just the two fields whose defaults come from functions; the rest keep what default
// construction gives them.
RunConfig RunConfig::default_value() {
  RunConfig run;
  run.run_id = default_run_id();
  run.output_dir = default_output_dir();
  return run;
}

const record::RecordSpec<RunConfig>& RunConfig::spec() {
  static const record::RecordSpec<RunConfig> spec{
      "RunConfig",
      UnknownFields::Refuse,
      {
          // Drawn only when the key is missing, so a given id is never replaced.
          field("run_id", &RunConfig::run_id).with_default([](RunConfig& run) {
            // A value handed to defaulted() would be drawn once, when the static spec is built,
            // and every configuration read by this process would then share one id. The lambda
            // draws a fresh one for each.
            run.run_id = default_run_id();
          }),
          defaulted("output_dir", &RunConfig::output_dir, PathCodec{}, default_output_dir()),
          defaulted("seed", &RunConfig::seed, std::uint64_t{0}),
          field("correlation", &RunConfig::correlation).left_out_when_null(),
      }};
  return spec;
}

const record::RecordSpec<ContainerPoolTargetConfig>& ContainerPoolTargetConfig::spec() {
  using Pool = ContainerPoolTargetConfig;
  static const record::RecordSpec<Pool> spec{
      "ContainerPoolTargetConfig",
      UnknownFields::Refuse,
      {
          field("pool_id", &Pool::pool_id),
          field("task_id", &Pool::task_id),
          field("backend_base_url", &Pool::backend_base_url),
          field("api_key_env", &Pool::api_key_env).with_default([](Pool& pool) {
            pool.api_key_env = default_container_pool_api_key_env();
          }),
      }};
  return spec;
}

const record::RecordSpec<ContainerAuthRefreshConfig>& ContainerAuthRefreshConfig::spec() {
  using Refresh = ContainerAuthRefreshConfig;
  static const record::RecordSpec<Refresh> spec{
      "ContainerAuthRefreshConfig",
      UnknownFields::Refuse,
      {
          field("provider", &Refresh::provider),
          field("lease_id", &Refresh::lease_id),
          field("refresh_interval_seconds", &Refresh::refresh_interval_seconds),
      }};
  return spec;
}

const record::RecordSpec<ContainerConfig>& ContainerConfig::spec() {
  using Container = ContainerConfig;
  // Nothing here ties url and pool together; QuarnOptimizerConfig::validate later demands that at
  // least one of them is usable. The working directory needs the nested codec because it may be
  // absent and yet is a path when present.
  static const record::RecordSpec<Container> spec{
      "ContainerConfig",
      UnknownFields::Refuse,
      {
          field("url", &Container::url),
          field("pool", &Container::pool),
          defaulted("headers", &Container::headers, std::map<std::string, std::string>{}),
          field("auth_bearer_env", &Container::auth_bearer_env),
          field("auth_refresh", &Container::auth_refresh),
          defaulted("command", &Container::command, std::vector<std::string>{}),
          field("cwd", &Container::cwd, OptionalCodec<std::string, PathCodec>{}),
          defaulted("startup_timeout_seconds", &Container::startup_timeout_seconds,
                    std::uint64_t{30}),
      }};
  return spec;
}

const record::RecordSpec<TasksetConfig>& TasksetConfig::spec() {
  using Taskset = TasksetConfig;
  // Missing id lists decode as empty ones, which QuarnOptimizerConfig::validate then refuses. The
  // complaint about a forgotten list therefore comes from validation, not from decoding.
  static const record::RecordSpec<Taskset> spec{
      "TasksetConfig",
      UnknownFields::Refuse,
      {
          defaulted("train_split", &Taskset::train_split, default_train_split()),
          defaulted("heldout_split", &Taskset::heldout_split, default_heldout_split()),
          defaulted("train_ids", &Taskset::train_ids, std::vector<std::string>{}),
          defaulted("heldout_ids", &Taskset::heldout_ids, std::vector<std::string>{}),
          defaulted("filters", &Taskset::filters, JsonMembers{}, std::map<std::string, Json>{}),
      }};
  return spec;
}

const record::RecordSpec<CandidateConfig>& CandidateConfig::spec() {
  using Candidate = CandidateConfig;
  // An empty target_modules list is a legal default at this stage; validation refuses it only when
  // the policy is enabled.
  static const record::RecordSpec<Candidate> spec{
      "CandidateConfig",
      UnknownFields::Refuse,
      {
          defaulted("target_modules", &Candidate::target_modules, std::vector<std::string>{}),
          field("candidate_id_prefix", &Candidate::candidate_id_prefix),
      }};
  return spec;
}

const record::RecordSpec<PolicyConfig>& PolicyConfig::spec() {
  using Policy = PolicyConfig;
  // The choice fields are plain strings that keep their written spelling, and
  // validate_policy_config decides whether they are acceptable. The defaults must stay within the
  // lists it accepts, or a section that leaves them out would be refused. An empty config map is
  // not written, which loses nothing because a missing one reads as empty.
  static const record::RecordSpec<Policy> spec{
      "PolicyConfig",
      UnknownFields::Refuse,
      {
          defaulted("enabled", &Policy::enabled, true),
          defaulted("provider", &Policy::provider, default_policy_provider()),
          defaulted("model", &Policy::model, default_policy_model()),
          field("policy_type", &Policy::policy_type),
          defaulted("api_family", &Policy::api_family, default_policy_api_family()),
          field("base_url", &Policy::base_url),
          field("inference_url", &Policy::inference_url),
          field("max_tokens", &Policy::max_tokens),
          defaulted("disable_reasoning", &Policy::disable_reasoning,
                    default_policy_disable_reasoning()),
          defaulted("tool_call_style", &Policy::tool_call_style, default_policy_tool_call_style()),
          defaulted("proxy_mode", &Policy::proxy_mode, default_policy_proxy_mode()),
          defaulted("credential_mode", &Policy::credential_mode, default_policy_credential_mode()),
          // The written form is sent to the task container with every rollout;
          // the name of the key variable stays on this side.
          field("api_key_env", &Policy::api_key_env).left_out_when([](const Policy&) {
            // The condition holds for every policy, so the field can be read but is not written. A
            // policy read back from its own written form has lost the name.
            return true;
          }),
          defaulted("config", &Policy::config, JsonMembers{}, std::map<std::string, Json>{})
              .left_out_when([](const Policy& policy) { return policy.config.empty(); }),
      }};
  return spec;
}

// The name differs from the other sections' spec() because this struct already has a data member
// called spec, and a class cannot use one name for both.
const record::RecordSpec<TresslinWorkflowConfig>& TresslinWorkflowConfig::record_spec() {
  using Workflow = TresslinWorkflowConfig;
  // The defaults come from a default-constructed section, so the struct itself is the one place to
  // change them. This object has to stand before the table, whose entries read it while being
  // built.
  static const Workflow defaults;
  static const record::RecordSpec<Workflow> spec{
      "TresslinWorkflowConfig",
      UnknownFields::Refuse,
      {
          defaulted("enabled", &Workflow::enabled, defaults.enabled),
          defaulted("spec", &Workflow::spec, defaults.spec),
          defaulted("command", &Workflow::command, defaults.command),
          defaulted("actor", &Workflow::actor, defaults.actor),
          field("model", &Workflow::model),
          defaulted("concurrency", &Workflow::concurrency, record::UsizeCodec{},
                    defaults.concurrency),
          defaulted("timeout_seconds", &Workflow::timeout_seconds, defaults.timeout_seconds),
          defaulted("fail_closed", &Workflow::fail_closed, defaults.fail_closed),
      }};
  return spec;
}

std::string_view cache_config_mode_name(CacheConfigMode mode) {
  return cache_mode_codec().to_text(mode);
}

std::optional<CacheConfigMode> parse_cache_config_mode(std::string_view name) {
  return cache_mode_codec().parse(name);
}

// The switch has no default label, so a compiler can warn when an enumerator is added and not
// mapped. The return after it catches a value outside the enum and turns caching off.
cache::CacheMode to_cache_mode(CacheConfigMode mode) {
  switch (mode) {
    case CacheConfigMode::Off: return cache::CacheMode::Off;
    case CacheConfigMode::Readwrite: return cache::CacheMode::ReadWrite;
    case CacheConfigMode::Readonly: return cache::CacheMode::ReadOnly;
  }
  return cache::CacheMode::Off;
}

const record::RecordSpec<CacheConfig>& CacheConfig::spec() {
  // A missing mode means Readwrite, so caching is on unless a configuration says otherwise. The
  // member is namespace_ because the key's own name is a C++ keyword.
  static const record::RecordSpec<CacheConfig> spec{
      "CacheConfig",
      UnknownFields::Refuse,
      {
          defaulted("mode", &CacheConfig::mode, cache_mode_codec(), CacheConfigMode::Readwrite),
          field("path", &CacheConfig::path, OptionalCodec<std::string, PathCodec>{}),
          field("namespace", &CacheConfig::namespace_),
      }};
  return spec;
}

}  // namespace quarn_optimizer_platform::config
