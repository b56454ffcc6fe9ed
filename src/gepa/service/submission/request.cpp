// The run request records and their strict decoding from the POST body.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/submission.hpp"

namespace quarn_gepa::service {
namespace {

namespace record = quarn_optimizer_platform::record;
namespace config = quarn_optimizer_platform::config;

// Shorthand for the record description type returned by the spec() functions below.
template <class T>
using Spec = record::RecordSpec<T>;
using record::defaulted;
using record::field;
using record::UnknownFields;

using Kind = ServiceStopCondition::Kind;

constexpr std::string_view kStopConditionName = "internally tagged enum ServiceStopCondition";

// Ties one condition kind to the text that names it on the wire and in messages. read_tag goes
// from tag to kind; kind_info goes from kind to the other two.
struct KindInfo {
  Kind kind;
  std::string_view tag;
  std::string_view variant;  // for the length messages
};

// The order matters in two places: tags() lists the accepted names in it for the unknown-variant
// message, and kind_info falls back to the first row. A new kind needs a row here, a case in
// fields_of and a case in apply_stop_conditions.
constexpr KindInfo kKinds[] = {
    {Kind::MaxRollouts, "max_rollouts", "MaxRollouts"},
    {Kind::MaxWallSeconds, "max_wall_seconds", "MaxWallSeconds"},
    {Kind::MaxGenerations, "max_generations", "MaxGenerations"},
    {Kind::MaxCostUsd, "max_cost_usd", "MaxCostUsd"},
    {Kind::NoImprovement, "no_improvement", "NoImprovement"},
    {Kind::ScoreThreshold, "score_threshold", "ScoreThreshold"},
    {Kind::ExternalSignal, "external_signal", "ExternalSignal"},
};

const KindInfo& kind_info(Kind kind) {
  for (const auto& info : kKinds) {
    if (info.kind == kind) return info;
  }
  // Reached only for a kind that has no row; each kind named in fields_of has one.
  return kKinds[0];
}

std::vector<std::string_view> tags() {
  std::vector<std::string_view> out;
  for (const auto& info : kKinds) out.push_back(info.tag);
  return out;
}

// One field of a stop-condition kind, decoded from a value already read.
struct StopField {
  // A view, not a copy, so the text must outlive the table; fields_of passes string literals.
  std::string_view name;
  // In the map form a required field that is absent is an error, while an absent optional one
  // leaves the condition's initial value in place.
  bool required;
  // Type-erased, so that counts, numbers and texts can sit side by side in one vector.
  std::function<Status(record::ValueSource&, ServiceStopCondition&)> read;
};

// V is deduced from the member pointer, so the codec's result must be assignable to that member.
// The pointer and the codec are captured by value because the closure lives on in a static table.
template <class V, class C>
StopField stop_field(std::string_view name, bool required, V ServiceStopCondition::*member,
                     C codec) {
  return {name, required,
          [member, codec](record::ValueSource& source, ServiceStopCondition& out) -> Status {
            // A value that fails to decode returns here, before the member is written.
            QUARN_TRY(auto value, codec.read(source));
            out.*member = std::move(value);
            return Status{};
          }};
}

// Gives the fields a kind accepts, in an order that is part of the format: the sequence form
// matches values to fields by position, the map form by name. The tables are function-local
// statics, so the returned reference stays valid after the call.
const std::vector<StopField>& fields_of(Kind kind) {
  using S = ServiceStopCondition;
  using U64 = record::Codec<std::uint64_t>;
  using OptU64 = record::Codec<std::optional<std::uint64_t>>;
  using F64 = record::Codec<double>;
  using OptText = record::Codec<std::optional<std::string>>;
  // In the sequence form, "max_rollouts" followed by 10, 4 and 6 therefore gives n = 10, train = 4
  // and heldout = 6.
  static const std::vector<StopField> max_rollouts = {
      stop_field("n", true, &S::n, U64{}),
      stop_field("train", false, &S::train, OptU64{}),
      stop_field("heldout", false, &S::heldout, OptU64{}),
  };
  // Shared by the wall-time and generation kinds, which both keep their count in n.
  static const std::vector<StopField> one_count = {stop_field("n", true, &S::n, U64{})};
  static const std::vector<StopField> cost = {stop_field("value", true, &S::value, F64{})};
  static const std::vector<StopField> no_improvement = {
      stop_field("generations", true, &S::generations, U64{}),
      stop_field("metric", false, &S::metric, OptText{}),
  };
  static const std::vector<StopField> threshold = {
      stop_field("value", true, &S::value, F64{}),
      stop_field("metric", false, &S::metric, OptText{}),
  };
  // An external signal has no fields, so its sequence form may hold the tag alone.
  static const std::vector<StopField> none;
  switch (kind) {
    case Kind::MaxRollouts: return max_rollouts;
    case Kind::MaxWallSeconds:
    case Kind::MaxGenerations: return one_count;
    case Kind::MaxCostUsd: return cost;
    case Kind::NoImprovement: return no_improvement;
    case Kind::ScoreThreshold: return threshold;
    case Kind::ExternalSignal: return none;
  }
  // Only a value outside the named enumerators gets here, because the switch covers each of them
  // and has no default.
  return none;
}

// The same failure placed where `probe` stands: field values held aside are
// decoded from memory, which knows no position, once the condition has been
// read whole.
OptimizerError placed(const OptimizerError& probe, const OptimizerError& failure) {
  const auto* at = probe.get_if<quarn_optimizer_platform::error::JsonKind>();
  const auto* inner = failure.get_if<quarn_optimizer_platform::error::JsonKind>();
  // A position can only be carried between two JSON errors; with another kind on either side the
  // failure goes back unchanged.
  if (at == nullptr || inner == nullptr) return failure;
  // A copy is edited so that the message and path of the inner failure survive; only line and
  // column come from the probe.
  auto error = inner->error;
  error.line = at->error.line;
  error.column = at->error.column;
  return OptimizerError::json(std::move(error));
}

// The tag read from a value already taken whole; the failures stand where
// the value ended.
Result<Kind> read_tag(record::ValueSource& source) {
  // The whole value is consumed before it is judged, so even an object or array in the tag's place
  // is read to its end first.
  QUARN_TRY(const Json tag, source.read_json());
  if (!tag.is_string()) {
    return source.error_here(
        record::invalid_type_message(record::describe_json(tag), "variant identifier"));
  }
  // The reference points into the local tag, which lives until the function returns.
  const auto& name = tag.get_ref<const std::string&>();
  // The match is exact: "Max_Rollouts" is refused, since nothing here folds case or trims blanks.
  for (const auto& info : kKinds) {
    if (info.tag == name) return info.kind;
  }
  return source.error_here(record::unknown_variant_message(name, tags()));
}

// Runs a field's decoder on a value kept in memory. Its failures carry no useful position, so both
// callers in read_stop_condition pass them through placed().
Status decode_held_value(const StopField& f, const Json& value, ServiceStopCondition& out) {
  auto source = record::json_value_source(value);
  return f.read(*source, out);
}

// Words the expected length when a sequence is too long. Only 1 takes the singular, so a kind
// without fields reads "0 elements in sequence".
std::string elements_text(std::size_t count) {
  return count == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", count);
}

// Accepts a condition either as a map with a kind key in any place or as a sequence that starts
// with the tag. Both forms first collect the raw values, then decode them through the table from
// fields_of, and report late failures at the end of the condition.
Result<ServiceStopCondition> read_stop_condition(record::ValueSource& source) {
  QUARN_TRY(auto access, source.read_record(kStopConditionName, ""));
  ServiceStopCondition out;
  if (access.map) {
    record::MapAccess& map = *access.map;
    std::optional<Kind> kind;
    // A field may arrive before the kind that gives it a meaning, as in {"n": 5, "kind":
    // "max_rollouts"}, so values wait here undecoded. A vector keeps arrival order and repeated
    // keys, which the duplicate check below relies on.
    std::vector<std::pair<std::string, Json>> held;
    while (true) {
      QUARN_TRY(auto key, map.next_key());
      if (!key) break;
      if (*key == "kind") {
        // A second kind is refused as soon as its key is read, whatever its value is.
        if (kind) return map.error_here("duplicate field `kind`");
        auto tag = read_tag(map.value());
        if (!tag.ok()) return map.in_key(std::move(tag).error(), "kind");
        kind = *tag;
        continue;
      }
      QUARN_TRY(Json value, map.value().read_json());
      held.emplace_back(std::move(*key), std::move(value));
    }
    // An error with no text, made only for the position it records now that the map has been read
    // to its end.
    const OptimizerError end = map.error_here("");
    // This comes before any check of the held fields, since without a kind there is no table to
    // check them against.
    if (!kind) return placed(end, OptimizerError::json("missing field `kind`"));
    out.kind = *kind;
    // A condition that sets nothing takes whatever else it was sent with.
    if (*kind == Kind::ExternalSignal) return out;
    const auto& fields = fields_of(*kind);
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    // Runs parallel to fields: seen[i] says whether fields[i] has already arrived.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [name, value] : held) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != name) ++index;
      // The search ran off the table, so the name belongs to no field of this kind, even if
      // another kind has it: train is refused for max_generations.
      if (index == fields.size()) {
        return placed(end, OptimizerError::json(record::unknown_field_message(name, names)));
      }
      // Checked before decoding, so a repeated field is reported as a duplicate even if its second
      // value is malformed.
      if (seen[index]) {
        return placed(end, OptimizerError::json("duplicate field `" + name + "`"));
      }
      seen[index] = true;
      auto decoded = decode_held_value(fields[index], value, out);
      if (!decoded.ok()) return map.in_key(placed(end, decoded.error()), name);
    }
    // Runs after all held fields were accepted, so an unknown, repeated or malformed field is
    // reported ahead of a missing one.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return placed(end, OptimizerError::json("missing field `" + std::string(fields[i].name) +
                                                "`"));
      }
    }
    return out;
  }
  // The record is either a map or a sequence, so with no map the sequence access is present.
  record::SeqAccess& seq = *access.seq;
  QUARN_TRY(bool has_tag, seq.next());
  // An empty sequence is reported as lacking its kind, not as a length error, because no kind is
  // known to give an expected length.
  if (!has_tag) return seq.error_here("missing field `kind`");
  auto tag = read_tag(seq.element());
  if (!tag.ok()) return seq.in_element(std::move(tag).error(), 0);
  const Kind kind = *tag;
  out.kind = kind;
  // Holds the values after the tag, so elements[i] belongs to fields[i].
  std::vector<Json> elements;
  while (true) {
    QUARN_TRY(bool more, seq.next());
    if (!more) break;
    QUARN_TRY(Json value, seq.element().read_json());
    elements.push_back(std::move(value));
  }
  const OptimizerError end = seq.error_here("");
  const auto& fields = fields_of(kind);
  // The smallest number of values accepted after the tag: one past the last needed field. It comes
  // to 1 for max_rollouts, 2 for no_improvement and 0 for external_signal.
  std::size_t required = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // "no_improvement" and "score_threshold" hold their metric's place even
    // when it is null; only "max_rollouts" may stop after its count.
    const bool needed = fields[i].required || kind != Kind::MaxRollouts;
    if (needed) required = i + 1;
  }
  if (elements.size() < required) {
    const auto& info = kind_info(kind);
    // The count leaves out the tag: no_improvement with only its generations reads "invalid length
    // 1", expected "with 2 elements".
    return placed(end, OptimizerError::json(fmt::format(
                           "invalid length {}, expected struct variant ServiceStopCondition::{} "
                           "with {} {}",
                           elements.size(), info.variant, fields.size(),
                           fields.size() == 1 ? "element" : "elements")));
  }
  // One value too many for max_cost_usd reads "invalid length 2, expected 1 element in sequence".
  if (elements.size() > fields.size()) {
    return placed(end, OptimizerError::json(fmt::format("invalid length {}, expected {}",
                                                        elements.size(),
                                                        elements_text(fields.size()))));
  }
  // The two length checks above keep i within fields. Optional fields past the last element keep
  // their initial values.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto decoded = decode_held_value(fields[i], elements[i], out);
    // The tag is element 0.
    if (!decoded.ok()) return seq.in_element(placed(end, decoded.error()), i + 1);
  }
  return out;
}

// Adapts read_stop_condition to the codec shape that VectorCodec needs for its elements.
struct StopConditionCodec {
  std::string_view expected() const { return kStopConditionName; }
  Result<ServiceStopCondition> read(record::ValueSource& source) const {
    return read_stop_condition(source);
  }
  // Conditions are only read; the public view rebuilds them from the
  // configuration.
  Json write(const ServiceStopCondition& condition) const {
    // Only the tag is written; counts, thresholds and metrics are dropped, so the result is not
    // meant to be read back.
    return Json{{"kind", std::string(stop_condition_tag(condition.kind))}};
  }
};

using StopConditionsCodec = record::VectorCodec<ServiceStopCondition, StopConditionCodec>;

// An enum needs its table of names handed to the codec, so these fields name their codec where the
// others rely on the member's type.
template <class E>
using OptionalEnumCodec = record::OptionalCodec<E, record::EnumCodec<E>>;

}  // namespace

std::string default_api_family() { return "chat_completions"; }
std::string default_disable_reasoning() { return "auto"; }

// The view points at a literal in kKinds, so callers may keep it.
std::string_view stop_condition_tag(ServiceStopCondition::Kind kind) {
  return kind_info(kind).tag;
}

// The description is built on the first call and shared afterwards, as in the other spec()
// functions. The resolver is taken as plain text here; apply_policy_credentials and
// apply_service_proposer_auth decide which values are accepted.
const Spec<ServiceCredentials>& ServiceCredentials::spec() {
  using R = ServiceCredentials;
  static const Spec<R> spec{"ServiceCredentials",
                            UnknownFields::Refuse,
                            {
                                field("resolver", &R::resolver),
                                field("env_var", &R::env_var),
                            }};
  return spec;
}

// A missing or blank base_url or inference_url is not filled in here but in
// run_request_to_base_config, which needs the provider and api_family to do it.
const Spec<ServicePolicySpec>& ServicePolicySpec::spec() {
  using R = ServicePolicySpec;
  static const Spec<R> spec{
      "ServicePolicySpec",
      UnknownFields::Refuse,
      {
          field("provider", &R::provider),
          field("model", &R::model),
          defaulted("api_family", &R::api_family, default_api_family()),
          field("credentials", &R::credentials),
          field("base_url", &R::base_url),
          field("inference_url", &R::inference_url),
          field("max_tokens", &R::max_tokens),
          defaulted("disable_reasoning", &R::disable_reasoning, default_disable_reasoning()),
      }};
  return spec;
}

// An absent auth_mode stays absent through decoding; apply_service_proposer_auth then derives it
// from the resolver.
const Spec<ServiceProposerSpec>& ServiceProposerSpec::spec() {
  using R = ServiceProposerSpec;
  static const Spec<R> spec{"ServiceProposerSpec",
                            UnknownFields::Refuse,
                            {
                                field("provider", &R::provider),
                                field("model", &R::model),
                                defaulted("api_family", &R::api_family, default_api_family()),
                                field("auth_mode", &R::auth_mode),
                                field("base_url", &R::base_url),
                                field("credentials", &R::credentials),
                                field("copy_host_auth", &R::copy_host_auth),
                                field("codex_home", &R::codex_home),
                            }};
  return spec;
}

// An empty heldout_ids list is refused later, by normalize_service_rollout_budgets.
const Spec<ServiceTasksetSpec>& ServiceTasksetSpec::spec() {
  using R = ServiceTasksetSpec;
  static const Spec<R> spec{"ServiceTasksetSpec",
                            UnknownFields::Refuse,
                            {
                                field("train_ids", &R::train_ids),
                                field("heldout_ids", &R::heldout_ids),
                            }};
  return spec;
}

// These name the same two limits as train and heldout of a max_rollouts condition, and win over
// them because the advanced settings are applied later.
const Spec<ServiceBudgetConfig>& ServiceBudgetConfig::spec() {
  using R = ServiceBudgetConfig;
  static const Spec<R> spec{"ServiceBudgetConfig",
                            UnknownFields::Refuse,
                            {
                                field("max_train_rollouts", &R::max_train_rollouts),
                                field("max_heldout_rollouts", &R::max_heldout_rollouts),
                            }};
  return spec;
}

// Ranges are not checked while decoding; apply_advanced_config refuses zero counts and an alpha
// outside (0, 1].
const Spec<ServicePipelineConfig>& ServicePipelineConfig::spec() {
  using R = ServicePipelineConfig;
  static const Spec<R> spec{
      "ServicePipelineConfig",
      UnknownFields::Refuse,
      {
          field("mode", &R::mode,
                OptionalEnumCodec<config::GepaPipelineMode>{config::gepa_pipeline_mode_codec()}),
          field("staleness_policy", &R::staleness_policy,
                OptionalEnumCodec<config::GepaStalenessPolicy>{
                    config::gepa_staleness_policy_codec()}),
          field("delta_max", &R::delta_max),
          field("max_generations", &R::max_generations),
          field("proposals_per_generation", &R::proposals_per_generation),
          field("minibatch_size", &R::minibatch_size),
          field("max_in_flight_candidates", &R::max_in_flight_candidates),
          field("rollout_workers", &R::rollout_workers),
          field("proposer_workers", &R::proposer_workers),
          field("evaluator_workers", &R::evaluator_workers),
          field("rollout_chunk_size", &R::rollout_chunk_size),
          field("speculative_alpha", &R::speculative_alpha),
          field("adaptive_stage_workers", &R::adaptive_stage_workers),
      }};
  return spec;
}

const Spec<ServiceTimeoutsConfig>& ServiceTimeoutsConfig::spec() {
  using R = ServiceTimeoutsConfig;
  static const Spec<R> spec{"ServiceTimeoutsConfig",
                            UnknownFields::Refuse,
                            {
                                field("rollout_seconds", &R::rollout_seconds),
                                field("container_http_seconds", &R::container_http_seconds),
                                field("rollout_http_retries", &R::rollout_http_retries),
                            }};
  return spec;
}

// Both settings are applied after the proposer's own, so a non-blank codex_home here replaces the
// one in ServiceProposerSpec.
const Spec<ServiceProposerIoConfig>& ServiceProposerIoConfig::spec() {
  using R = ServiceProposerIoConfig;
  static const Spec<R> spec{"ServiceProposerIoConfig",
                            UnknownFields::Refuse,
                            {
                                field("timeout_seconds", &R::timeout_seconds),
                                field("codex_home", &R::codex_home),
                            }};
  return spec;
}

const Spec<ServiceAdvancedConfig>& ServiceAdvancedConfig::spec() {
  using R = ServiceAdvancedConfig;
  static const Spec<R> spec{
      "ServiceAdvancedConfig",
      UnknownFields::Refuse,
      {
          field("pipeline", &R::pipeline),
          field("budgets", &R::budgets),
          field("timeouts", &R::timeouts),
          field("policy_io", &R::policy_io),
          field("proposer_io", &R::proposer_io),
          field("adaptive_rollout_concurrency", &R::adaptive_rollout_concurrency),
      }};
  return spec;
}

// Leaving out stop_conditions means an empty list, in which case the default rollout budget
// applies. The list passes its codec explicitly, since its elements come in two shapes.
const Spec<GepaServiceRunRequest>& GepaServiceRunRequest::spec() {
  using R = GepaServiceRunRequest;
  static const Spec<R> spec{
      "GepaServiceRunRequest",
      UnknownFields::Refuse,
      {
          field("container_url", &R::container_url),
          field("output_dir", &R::output_dir),
          field("policy", &R::policy),
          field("proposer", &R::proposer),
          field("taskset", &R::taskset),
          field("task_pools", &R::task_pools),
          defaulted("manual_step", &R::manual_step, false),
          defaulted("stop_conditions", &R::stop_conditions, StopConditionsCodec{},
                    std::vector<ServiceStopCondition>{}),
          defaulted("advanced", &R::advanced, ServiceAdvancedConfig{}),
          field("campaign_id", &R::campaign_id),
          field("supersedes_request_id", &R::supersedes_request_id),
          field("correlation", &R::correlation),
      }};
  return spec;
}

Result<GepaServiceRunRequest> decode_run_request(std::string_view body) {
  auto decoded = record::read_json_text<GepaServiceRunRequest>(body);
  if (decoded.ok()) return decoded;
  // A request is one line of nested objects: its column alone does not tell
  // the sender which `n` or `env_var` was refused, its path does.
  const auto* json = decoded.error().get_if<quarn_optimizer_platform::error::JsonKind>();
  // Failures that are not JSON errors, or that concern no particular field, are returned as they
  // came.
  if (json == nullptr || json->error.path.empty()) return decoded;
  auto named = json->error;
  named.message = fmt::format("`{}`: {}", named.path_text(), named.message);
  // The message now carries the path, so the structured copy is dropped.
  named.path.clear();
  return OptimizerError::json(std::move(named));
}

}  // namespace quarn_gepa::service
