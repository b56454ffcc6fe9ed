#include <algorithm>
#include <array>

#include "platform/cache.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

constexpr std::array<std::string_view, 65> kVolatileKeys = {
    "artifact_id", "artifact_ids", "artifact_ref", "artifact_refs", "artifact_root",
    "best_candidate_path", "cache_hit", "cache_key", "cache_profile_path", "call_id",
    "candidate_registry_path", "completed_at", "container_rollout_id", "correlation_id",
    "cost_usd", "created_at", "duration_s", "elapsed_s", "event_feed_path", "frame_id",
    "frontier_path", "input_ref", "job_id", "last_accessed_at", "latency_s", "manifest_path",
    "materializer_id", "normalized_event_feed_path", "output_dir", "output_ref", "produced_by",
    "proxy_trace_path", "request_correlation_id", "request_hash", "request_id",
    "request_timeout_s", "request_timeout_seconds", "rollout_id", "rollout_ids", "run_dir",
    "run_id", "run_registry_path", "sensor_frame_id", "session_id", "source_call_id",
    "source_rollout_id", "started_at", "storage_uri", "thread_id", "timeout_s",
    "timeout_seconds", "timestamp", "trace_correlation_id", "trace_id", "trace_ref",
    "trace_refs", "trial_id", "ts", "updated_at", "upstream_timeout_s",
    "upstream_timeout_seconds", "wall_s", "workspace", "workspace_dir", "workspace_root",
};

constexpr std::array<std::string_view, 9> kWorkspaceKeys = {
    "links", "link_id", "artifacts", "workspace_pack_manifest", "usage",
    "events", "usage_json", "token_usage", "trace_events",
};

constexpr std::array<std::string_view, 4> kCacheEventKinds = {
    "platform_cache_hit", "platform_cache_miss", "platform_cache_write", "evaluation_cache_hit"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool is_workspace_profile(std::string_view profile) {
  return profile == "gepa_workspace" || profile == "subagent_invocation" ||
         profile == "rollout_request";
}

bool filters_cache_events(std::string_view profile) {
  return profile == "gepa_workspace" || profile == "subagent_invocation";
}

bool is_workspace_key(std::string_view lowered, std::string_view profile) {
  if (contains(kWorkspaceKeys, lowered)) return true;
  for (std::string_view suffix : {"_cost_usd", "_path", "_root", "_dir"}) {
    if (text::ends_with(lowered, suffix)) return true;
  }
  return profile == "rollout_request" && (lowered == "submission_mode" || lowered == "context");
}

bool is_cache_event(const Json& element) {
  if (!element.is_object()) return false;
  for (const char* member : {"kind", "type", "event_type"}) {
    const auto found = element.find(member);
    if (found == element.end()) continue;
    if (!found->is_string()) return false;
    const std::string kind =
        text::ascii_lowercase(text::trim_whitespace(found->get_ref<const std::string&>()));
    return contains(kCacheEventKinds, kind);
  }
  return false;
}

}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string lowered = text::ascii_lowercase(key);
  for (std::string_view word : {"authorization", "api_key", "apikey", "secret", "password"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  if (lowered == "token" || lowered == "id_token" || lowered == "access_token" ||
      lowered == "refresh_token") {
    return true;
  }
  return lowered.size() >= 10 && text::ends_with(lowered, "_api_token");
}

bool is_volatile_key(std::string_view key) {
  return contains(kVolatileKeys, text::ascii_lowercase(key));
}

Json normalize_for_cache_value(const Json& value, std::string_view profile) {
  if (value.is_array()) {
    Json out = Json::array();
    const bool filter = filters_cache_events(profile);
    for (const auto& element : value) {
      if (filter && is_cache_event(element)) continue;
      out.push_back(normalize_for_cache_value(element, profile));
    }
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  const bool workspace = is_workspace_profile(profile);
  for (const auto& [key, member] : value.items()) {
    if (is_credential_key(key)) {
      out[key] = std::string(kRedacted);
      continue;
    }
    const std::string lowered = text::ascii_lowercase(key);
    if (contains(kVolatileKeys, lowered)) continue;
    if (workspace && is_workspace_key(lowered, profile)) continue;
    out[key] = normalize_for_cache_value(member, profile);
  }
  return out;
}

Json normalize_for_cache_profile(const Json& value, std::string_view profile) {
  if (profile == "gepa_proposer") {
    Json prepared = value;
    if (prepared.is_object()) {
      prepared.erase("run_artifact_dir");
      prepared.erase("proposal_artifact_dir");
      auto refs = prepared.find("rollout_trace_artifact_refs");
      if (refs != prepared.end() && refs->is_array()) {
        for (auto& element : *refs) {
          if (element.is_object()) element.erase("path");
        }
      }
      auto merge = prepared.find("merge_evidence_artifacts");
      if (merge != prepared.end() && merge->is_array()) {
        Json kept = Json::array();
        for (auto& element : *merge) {
          if (element.is_object()) {
            const auto kind = element.find("kind");
            if (kind != element.end() && kind->is_string() &&
                kind->get_ref<const std::string&>() == "workspace_sqlite") {
              continue;
            }
            element.erase("path");
          }
          kept.push_back(std::move(element));
        }
        *merge = std::move(kept);
      }
    }
    return normalize_for_cache_value(prepared, "gepa_proposer");
  }
  std::string_view trimmed = text::trim_whitespace(profile);
  if (trimmed.empty()) trimmed = "generic";
  return normalize_for_cache_value(value, trimmed);
}

}  // namespace quarn_optimizer_platform::cache
