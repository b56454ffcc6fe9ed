/*
 * Checks the policy and workflow sections of a decoded configuration and reports the first broken
 * rule as a config error. Each section check runs its rules from top to bottom and accepts a
 * section whose enabled flag is off without looking at its other fields. Choice values are
 * compared in normalized form but quoted in messages as they were written. The sections are taken
 * by const reference and stay as written, so code that reads a choice later has to normalize it
 * again.
 */
#include "platform/config/run_config.hpp"

#include <algorithm>
#include <initializer_list>

#include "platform/base/text.hpp"
#include "platform/config.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using quarn_optimizer_platform::text::is_blank;

// The comparison is exact, so callers pass a normalized value and the accepted words must be
// lower-case with underscores.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

OptimizerError refused(std::string_view message, std::string_view value) {
  return OptimizerError::config(std::string(message) + text::quoted_literal(value));
}

// Normalizing first makes "API-Key" and "api_key" the same. The first two words match anywhere in
// the key, but token must be the whole key or its ending: "access_token" is refused while
// "max_tokens" passes.
bool is_credential_shaped(std::string_view key) {
  const std::string normalized = normalize_enum_value(key);
  return normalized.find("api_key") != std::string::npos ||
         normalized.find("authorization") != std::string::npos || normalized == "token" ||
         text::ends_with(normalized, "_token");
}

}  // namespace

Status validate_policy_config(const PolicyConfig& policy) {
  if (!policy.enabled) return ok_status();
  if (is_blank(policy.provider)) return OptimizerError::config("policy.provider must be non-empty");
  if (is_blank(policy.model)) return OptimizerError::config("policy.model must be non-empty");
  // An unset type passes; one that is set but blank is refused, as the empty text is not in the
  // list.
  if (policy.policy_type &&
      !is_one_of(normalize_enum_value(*policy.policy_type), {"dag", "react", "codex"})) {
    return refused("policy.policy_type must be dag, react, or codex; got ", *policy.policy_type);
  }
  if (policy.max_tokens && *policy.max_tokens == 0) {
    return OptimizerError::config("policy.max_tokens must be positive");
  }
  if (!is_one_of(normalize_enum_value(policy.api_family), {"chat_completions", "responses"})) {
    return refused("policy.api_family must be chat_completions or responses; got ",
                   policy.api_family);
  }
  if (!is_one_of(normalize_enum_value(policy.disable_reasoning),
                 {"auto", "on", "off", "true", "false", "1", "0"})) {
    return refused("policy.disable_reasoning must be auto, on, or off; got ",
                   policy.disable_reasoning);
  }
  if (!is_one_of(normalize_enum_value(policy.tool_call_style),
                 {"none", "openai_chat", "openai_responses", "codex_session_native"})) {
    return refused(
        "policy.tool_call_style must be openai_chat, openai_responses, codex_session_native, or "
        "none; got ",
        policy.tool_call_style);
  }
  if (!is_one_of(normalize_enum_value(policy.proxy_mode), {"proxy_only", "assert_proxy"})) {
    return refused("policy.proxy_mode must be proxy_only or assert_proxy; got ",
                   policy.proxy_mode);
  }
  // Normalized once because it is compared twice. Only proxy mode makes inference_url mandatory.
  const std::string credential_mode = normalize_enum_value(policy.credential_mode);
  if (credential_mode == "proxy") {
    if (!policy.inference_url || is_blank(*policy.inference_url)) {
      return OptimizerError::config(
          "policy.inference_url must be set when policy.credential_mode is proxy");
    }
  } else if (credential_mode != "byok") {
    return refused("policy.credential_mode must be byok or proxy; got ", policy.credential_mode);
  }
  // The error quotes the key alone, so a secret stored under it does not reach the message.
  for (const auto& [key, value] : policy.config) {
    (void)value;
    if (is_credential_shaped(key)) {
      return refused("policy.config must not contain credential-shaped key ", key);
    }
  }
  return ok_status();
}

Status validate_tresslin_workflow_config(const TresslinWorkflowConfig& workflow) {
  if (!workflow.enabled) return ok_status();
  if (is_blank(workflow.spec)) {
    return OptimizerError::config("tresslin_workflow.spec must be non-empty when enabled");
  }
  if (is_blank(workflow.command)) {
    return OptimizerError::config("tresslin_workflow.command must be non-empty when enabled");
  }
  // Trimmed and lower-cased only: "-" is not an "_" here.
  if (!is_one_of(trimmed_lowercase(workflow.actor), {"fake", "codex"})) {
    return refused("tresslin_workflow.actor must be fake or codex when enabled, got ",
                   workflow.actor);
  }
  if (workflow.concurrency == 0) {
    return OptimizerError::config("tresslin_workflow.concurrency must be > 0 when enabled");
  }
  if (workflow.timeout_seconds == 0) {
    return OptimizerError::config("tresslin_workflow.timeout_seconds must be > 0 when enabled");
  }
  return ok_status();
}

// Any of these three characters would end or split the segment once the value is placed in a URL:
// "a/b" is refused. An empty value passes.
Status reject_path_segment(std::string_view name, std::string_view value) {
  if (value.find_first_of("/?#") != std::string_view::npos) {
    return OptimizerError::config(std::string(name) + " must be a single URL path segment");
  }
  return ok_status();
}

}  // namespace quarn_optimizer_platform::config
