#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/cache.hpp"
#include "platform/cache/equivalence.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::cache {
namespace {

// Sorted, as checked where the file compiles, so that the lists read as
// lists; lookups take them grouped by length (see KeysByLength).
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
    "artifacts", "events", "link_id", "links", "token_usage",
    "trace_events", "usage", "usage_json", "workspace_pack_manifest",
};

constexpr std::array<std::string_view, 4> kCacheEventKinds = {
    "evaluation_cache_hit", "platform_cache_hit", "platform_cache_miss", "platform_cache_write"};

constexpr std::size_t kLongestListedKey = 26;  // "normalized_event_feed_path"

template <std::size_t N>
constexpr bool is_sorted_list(const std::array<std::string_view, N>& list) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}
static_assert(is_sorted_list(kVolatileKeys));
static_assert(is_sorted_list(kWorkspaceKeys));
static_assert(is_sorted_list(kCacheEventKinds));

// A list's keys grouped by their length, so that a key is compared only with
// the few of its own length, first byte first; every key of every profile
// is looked up here.
template <std::size_t N>
class KeysByLength {
 public:
  explicit constexpr KeysByLength(const std::array<std::string_view, N>& list) {
    std::size_t next = 0;
    for (std::size_t length = 0; length <= kLongestListedKey; ++length) {
      start_[length] = next;
      for (const std::string_view key : list) {
        if (key.size() == length) keys_[next++] = key;
      }
    }
    start_[kLongestListedKey + 1] = next;
  }

  bool contains(std::string_view key) const {
    if (key.empty() || key.size() > kLongestListedKey) return false;
    for (std::size_t i = start_[key.size()]; i < start_[key.size() + 1]; ++i) {
      if (keys_[i][0] == key[0] && keys_[i] == key) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, N> keys_{};
  std::array<std::size_t, kLongestListedKey + 2> start_{};
};

constexpr KeysByLength<kVolatileKeys.size()> kVolatileByLength(kVolatileKeys);
constexpr KeysByLength<kWorkspaceKeys.size()> kWorkspaceByLength(kWorkspaceKeys);
constexpr KeysByLength<kCacheEventKinds.size()> kCacheEventsByLength(kCacheEventKinds);


bool is_workspace_profile(std::string_view profile) {
  return profile == "gepa_workspace" || profile == "subagent_invocation" ||
         profile == "rollout_request";
}

bool filters_cache_events(std::string_view profile) {
  return profile == "gepa_workspace" || profile == "subagent_invocation";
}

bool has_upper_case(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool lowered_is_credential(std::string_view lowered) {
  // Whether the name holds "authorization", "api_key", "apikey", "secret" or
  // "password": one pass that looks further only where one of them starts.
  for (std::size_t at = 0; at < lowered.size(); ++at) {
    const std::string_view rest = lowered.substr(at);
    const auto starts_with = [&](std::string_view word) {
      return rest.substr(0, word.size()) == word;
    };
    switch (rest[0]) {
      case 'a':
        if (starts_with("authorization") || starts_with("api_key") ||
            starts_with("apikey")) {
          return true;
        }
        break;
      case 's':
        if (starts_with("secret")) return true;
        break;
      case 'p':
        if (starts_with("password")) return true;
        break;
      default: break;
    }
  }
  if (lowered == "token" || lowered == "id_token" || lowered == "access_token" ||
      lowered == "refresh_token") {
    return true;
  }
  constexpr std::string_view kApiToken = "_api_token";
  return lowered.size() >= kApiToken.size() &&
         lowered.substr(lowered.size() - kApiToken.size()) == kApiToken;
}

constexpr std::array<std::string_view, 4> kWorkspaceSuffixes = {"_cost_usd", "_path", "_root",
                                                                 "_dir"};

bool is_workspace_key(std::string_view lowered, std::string_view profile) {
  if (kWorkspaceByLength.contains(lowered)) return true;
  for (const std::string_view suffix : kWorkspaceSuffixes) {
    if (lowered.size() >= suffix.size() &&
        lowered.substr(lowered.size() - suffix.size()) == suffix) {
      return true;
    }
  }
  return profile == "rollout_request" && (lowered == "submission_mode" || lowered == "context");
}

bool is_cache_event(const Json& element) {
  if (!element.is_object()) return false;
  for (const char* member : {"kind", "type", "event_type"}) {
    const auto found = element.find(member);
    if (found == element.end()) continue;
    if (!found->is_string()) return false;
    const std::string_view trimmed =
        text::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.size() > kLongestListedKey) return false;
    return kCacheEventsByLength.contains(text::ascii_lowercase(trimmed));
  }
  return false;
}

enum class KeyClass : std::uint8_t { Credential, Removed, Kept };

KeyClass classify(std::string_view key, std::string_view profile, bool workspace) {
  // Most keys are already lower case; only the others pay for a copy.
  std::string lowered_copy;
  std::string_view lowered = key;
  if (has_upper_case(key)) {
    lowered_copy = text::ascii_lowercase(key);
    lowered = lowered_copy;
  }
  if (lowered_is_credential(lowered)) return KeyClass::Credential;
  if (kVolatileByLength.contains(lowered)) return KeyClass::Removed;
  if (workspace && is_workspace_key(lowered, profile)) return KeyClass::Removed;
  return KeyClass::Kept;
}

}  // namespace

bool is_credential_key(std::string_view key) {
  if (!has_upper_case(key)) return lowered_is_credential(key);
  return lowered_is_credential(text::ascii_lowercase(key));
}

bool is_volatile_key(std::string_view key) {
  if (key.size() > kLongestListedKey) return false;
  if (!has_upper_case(key)) return kVolatileByLength.contains(key);
  return kVolatileByLength.contains(text::ascii_lowercase(key));
}

Json normalize_for_cache_value(const Json& value, std::string_view profile) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    const bool filter = filters_cache_events(profile);
    for (const auto& element : value) {
      if (filter && is_cache_event(element)) continue;
      elements.push_back(normalize_for_cache_value(element, profile));
    }
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  const bool workspace = is_workspace_profile(profile);
  // Members arrive in key order, so each one goes at the end of the output.
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    switch (classify(key, profile, workspace)) {
      case KeyClass::Credential:
        members.emplace_hint(members.end(), key, std::string(kRedacted));
        break;
      case KeyClass::Removed: break;
      case KeyClass::Kept:
        members.emplace_hint(members.end(), key, normalize_for_cache_value(member, profile));
        break;
    }
  }
  return out;
}

bool generic_normalization_keeps(const Json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!generic_normalization_keeps(element)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (classify(key, "generic", false) != KeyClass::Kept) return false;
    if (!generic_normalization_keeps(member)) return false;
  }
  return true;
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

namespace {

void append_normalized_text(std::string& out, const Json& value, std::string_view profile,
                            bool workspace, bool filter) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value.get_ref<const Json::array_t&>()) {
      if (filter && is_cache_event(element)) continue;
      if (!first) out.push_back(',');
      first = false;
      append_normalized_text(out, element, profile, workspace, filter);
    }
    out.push_back(']');
    return;
  }
  if (!value.is_object()) {
    json::append_compact(out, value);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    const KeyClass kind = classify(key, profile, workspace);
    if (kind == KeyClass::Removed) continue;
    if (!first) out.push_back(',');
    first = false;
    json::append_quoted(out, key);
    out.push_back(':');
    if (kind == KeyClass::Credential) {
      json::append_quoted(out, kRedacted);
    } else {
      append_normalized_text(out, member, profile, workspace, filter);
    }
  }
  out.push_back('}');
}

}  // namespace

namespace {
NormalizedForms proposer_forms(const Json& value, bool with_form);
}  // namespace

std::string normalized_cache_text(const Json& value, std::string_view profile) {
  // The proposer's whole context is large: written in one walk, no copy.
  if (profile == "gepa_proposer") return proposer_forms(value, false).text;
  std::string_view trimmed = text::trim_whitespace(profile);
  if (trimmed.empty()) trimmed = "generic";
  std::string out;
  append_normalized_text(out, value, trimmed, is_workspace_profile(trimmed),
                         filters_cache_events(trimmed));
  return out;
}

namespace {

// ASCII is checked first, in a loop without an early exit that compiles to
// a few wide loads per block; the full check decodes every character.
bool is_valid_utf8_text(std::string_view text) {
  unsigned char seen = 0;
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80 || text::is_valid_utf8(text);
}

// The members and elements the proposer's preparation leaves out of its
// request before the common rules apply: the two folders of the call at the
// top, each trace reference's and each evidence reference's path, and the
// evidence reference to the database being written.
enum class Preparation : std::uint8_t {
  None,
  Request,        // the proposer request itself
  TraceRefs,      // its "rollout_trace_artifact_refs" array
  Candidates,     // its "candidates" array, whose elements the common rules reach
  MergeEvidence,  // its "merge_evidence_artifacts" array
  PathLess,       // an object element of either array
};

bool is_workspace_database_ref(const Json& element) {
  const auto kind = element.find("kind");
  return kind != element.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "workspace_sqlite";
}

// The walk of `append_normalized_text`, writing the byte form (unless it is
// not wanted) and telling whether the text reads back beside it. Under the
// proposer's rules it leaves out what their preparation erases from a copy,
// so that no copy of the request is made.
struct FormsWalk {
  NormalizedForms& forms;
  std::string_view profile;
  bool workspace;
  bool filter;
  bool with_form = true;
  // The texts of the candidates' elements known already; only for a walk
  // that writes the text alone.
  const ProposerCandidateText* candidate_text = nullptr;

  // The depth counts as the reading of the text would: the request itself is
  // at 0, and a credential's stand-in at the depth of the value it replaced.
  void note_depth(int depth) {
    if (depth > 64) forms.reads_back = false;
  }

  void scalar(const Json& value, int depth) {
    note_depth(depth);
    json::append_compact(forms.text, value);
    if (with_form) equality_form::append_scalar(forms.equality_form, value);
    if (value.is_number_float() && !std::isfinite(value.get<double>())) forms.reads_back = false;
    if (value.is_string() && !is_valid_utf8_text(value.get_ref<const std::string&>())) {
      forms.reads_back = false;
    }
    if (value.is_binary() || value.is_discarded()) forms.reads_back = false;
  }

  std::size_t open(char tag) {
    forms.text.push_back(tag);
    return with_form ? equality_form::open(forms.equality_form, tag) : 0;
  }

  void close(char tag, std::size_t at, std::uint64_t count) {
    forms.text.push_back(tag);
    if (with_form) equality_form::close(forms.equality_form, at, count);
  }

  // What the preparation does with a member of an object it reaches.
  static Preparation member_preparation(Preparation object, std::string_view key,
                                        const Json& member) {
    if (object != Preparation::Request || !member.is_array()) return Preparation::None;
    if (key == "rollout_trace_artifact_refs") return Preparation::TraceRefs;
    if (key == "merge_evidence_artifacts") return Preparation::MergeEvidence;
    if (key == "candidates") return Preparation::Candidates;
    return Preparation::None;
  }

  static bool prepared_away(Preparation object, std::string_view key) {
    if (object == Preparation::Request) {
      return key == "run_artifact_dir" || key == "proposal_artifact_dir";
    }
    return object == Preparation::PathLess && key == "path";
  }

  void value(const Json& value, int depth, Preparation preparation = Preparation::None) {
    std::string& out = forms.text;
    if (value.is_array()) {
      note_depth(depth);
      const std::size_t at = open('[');
      std::uint64_t count = 0;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (filter && is_cache_event(element)) {
          forms.generic_text_same = false;
          continue;
        }
        Preparation inner = Preparation::None;
        if (preparation == Preparation::TraceRefs || preparation == Preparation::MergeEvidence) {
          if (element.is_object()) {
            if (preparation == Preparation::MergeEvidence && is_workspace_database_ref(element)) {
              forms.generic_text_same = false;
              continue;
            }
            inner = Preparation::PathLess;
          }
        }
        if (count != 0) out.push_back(',');
        if (preparation == Preparation::Candidates && candidate_text != nullptr) {
          if (const std::string* known = (*candidate_text)(count, element)) {
            out += *known;
            ++count;
            continue;
          }
        }
        ++count;
        this->value(element, depth + 1, inner);
      }
      close(']', at, count);
      return;
    }
    if (!value.is_object()) {
      scalar(value, depth);
      return;
    }
    note_depth(depth);
    const std::size_t at = open('{');
    std::uint64_t count = 0;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (preparation != Preparation::None && prepared_away(preparation, key)) {
        forms.generic_text_same = false;
        continue;
      }
      const KeyClass kind = classify(key, profile, workspace);
      if (kind == KeyClass::Removed) {
        if (workspace && classify(key, "generic", false) != KeyClass::Removed) {
          forms.generic_text_same = false;
        }
        continue;
      }
      if (count != 0) out.push_back(',');
      ++count;
      json::append_quoted(out, key);
      out.push_back(':');
      if (with_form) equality_form::append_key(forms.equality_form, key);
      if (!is_valid_utf8_text(key)) forms.reads_back = false;
      if (kind == KeyClass::Credential) {
        scalar(Json(std::string(kRedacted)), depth + 1);
      } else {
        this->value(member, depth + 1, member_preparation(preparation, key, member));
      }
    }
    close('}', at, count);
  }
};

// The proposer's rules: its preparation in the walk, then the common rules
// (it is neither a workspace profile nor one that filters cache events).
NormalizedForms proposer_forms(const Json& value, bool with_form) {
  NormalizedForms forms;
  if (with_form) forms.equality_form.reserve(1024);
  FormsWalk walk{forms, "gepa_proposer", false, false, with_form};
  walk.value(value, 0, Preparation::Request);
  return forms;
}

}  // namespace

std::string proposer_request_text(const Json& request,
                                  const ProposerCandidateText& candidate_text) {
  NormalizedForms forms;
  FormsWalk walk{forms, "gepa_proposer", false, false, false, &candidate_text};
  walk.value(request, 0, Preparation::Request);
  return std::move(forms.text);
}

std::string proposer_candidate_text(const Json& element) {
  NormalizedForms forms;
  FormsWalk walk{forms, "gepa_proposer", false, false, false};
  // Where the request holds it; the depth tells only whether it reads back.
  walk.value(element, 2, Preparation::None);
  return std::move(forms.text);
}

NormalizedForms normalized_forms(const Json& value, std::string_view profile) {
  if (profile == "gepa_proposer") return proposer_forms(value, true);
  std::string_view trimmed = text::trim_whitespace(profile);
  if (trimmed.empty()) trimmed = "generic";
  NormalizedForms forms;
  forms.equality_form.reserve(1024);
  FormsWalk walk{forms, trimmed, is_workspace_profile(trimmed), filters_cache_events(trimmed)};
  walk.value(value, 0);
  return forms;
}

std::string_view normalization_rule_set(std::string_view profile) {
  // Exactly "gepa_proposer" adds the proposer preparation; after it, and for
  // every name but the three workspace profiles, the common rules apply.
  if (profile == "gepa_proposer") return "gepa_proposer";
  const std::string_view trimmed = text::trim_whitespace(profile);
  if (is_workspace_profile(trimmed)) return trimmed;
  return "generic";
}

}  // namespace quarn_optimizer_platform::cache
