/*
 * Checks how JSON values are normalized for a cache: credentials are replaced by a fixed marker,
 * volatile keys are dropped, and further removals depend on a profile name. The tests work from
 * the key predicates, through normalization of a value under a given rule set, to the profile
 * entry point, which trims the name and prepares proposer input first. The last test holds the
 * directly written text to the text of the normalized value, so the two paths cannot drift apart.
 * Cases share no mutable state and can run in any order; JSON results mostly go through one
 * comparison helper.
 */
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache.hpp"
#include "platform/base/json.hpp"

namespace {

namespace cache = quarn_optimizer_platform::cache;
namespace json = quarn_optimizer_platform::json;
using quarn_optimizer_platform::Json;

Json parse(const char* text) { return Json::parse(text); }

// Compares with json::same_value and prints both sides as compact text on a mismatch. EXPECT_TRUE
// does not stop the test, so loops over tables go on to later rows. A failure is reported at this
// helper's line, which is why looping callers set SCOPED_TRACE to tell which row failed.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(json::same_value(actual, expected))
      << "actual:   " << json::write_compact(actual) << "\nexpected: "
      << json::write_compact(expected);
}

TEST(NormalizeForCache, RedactsCredentialsAndDropsVolatileKeysAtEveryDepth) {
  const Json input = parse(R"({
    "Authorization": "Bearer abc",
    "model": "gpt",
    "run_id": "r1",
    "nested": {"apiKey": {"deep": 1}, "created_at": "2026-01-01T00:00:00Z"}
  })");
  // Keeps a copy from before the call, so that the last check can show that normalizing leaves its
  // argument as it was.
  const Json original = input;
  // The object under "apiKey" becomes the plain marker string, while "nested" itself survives
  // without "created_at". Both rules therefore reach below the top level.
  expect_json(cache::normalize_for_cache_value(input, "generic"),
              parse(R"({"Authorization":"<redacted>","model":"gpt","nested":{"apiKey":"<redacted>"}})"));
  expect_json(input, original);
}

TEST(NormalizeForCache, ClassifiesCredentialKeys) {
  struct Case {
    const char* key;
    bool redacted;
  };
  // Words such as "password" or "api_key" match anywhere in a name, but token names match whole:
  // "id_token" is redacted, "my_token" and "tokens" are not. The suffix rule needs its leading
  // underscore, so "_api_token" matches and "api_token" does not. A hyphen is not an underscore,
  // so "api-key" stays.
  const Case cases[] = {
      {"password_hash", true},    {"client_secret_ref", true}, {"service_api_token", true},
      {"X_API_KEY", true},        {"openai_apikey", true},     {"AUTHORIZATION_header", true},
      {"token", true},            {"Token", true},             {"id_token", true},
      {"access_token", true},     {"refresh_token", true},     {"_api_token", true},
      {"my_token", false},        {"tokens", false},           {"api_token", false},
      {"session_token_x", false}, {"model", false},            {"api-key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cache::is_credential_key(c.key), c.redacted);
    // Runs the same name through the normalizer as well, so the predicate and the rule applied to
    // real objects must agree.
    const Json normalized = cache::normalize_for_cache_value(Json{{c.key, "v"}}, "generic");
    expect_json(normalized, Json{{c.key, c.redacted ? "<redacted>" : "v"}});
  }
}

// A matching key hides its value whatever the type, object or array. Nothing inside is visited, so
// the inner "run_id" leaves no trace, and "passwords" matches because it contains "password".
TEST(NormalizeForCache, CredentialContainerIsReplacedWhole) {
  const Json input = parse(R"({"secret":{"run_id":"r","a":[1,2]},"passwords":[{"x":1}]})");
  expect_json(cache::normalize_for_cache_value(input, "rollout_request"),
              parse(R"({"passwords":"<redacted>","secret":"<redacted>"})"));
}

TEST(NormalizeForCache, VolatileKeysAreMatchedLowerCasedAndRemovedUnderEveryProfile) {
  const Json input = parse(R"({"RUN_ID":"r","Timestamp":1,"ts":2,"workspace":"w","cost_usd":0.1,"keep":true})");
  // The last name is no known profile; it must still remove volatile keys, so a mistyped profile
  // does not let them through.
  for (const char* profile :
       {"generic", "gepa_proposer", "rollout_request", "gepa_workspace", "subagent_invocation",
        "something_else"}) {
    SCOPED_TRACE(profile);
    expect_json(cache::normalize_for_cache_value(input, profile), parse(R"({"keep":true})"));
  }
  EXPECT_TRUE(cache::is_volatile_key("normalized_event_feed_path"));
  // Volatile keys match as whole names, unlike credential words: "workspace" is listed, but one
  // more letter makes another key.
  EXPECT_FALSE(cache::is_volatile_key("workspaces"));
}

// Every listed volatile key is found, whatever its case, and no key one edit
// away from one unless it is listed itself: a key is looked up among those of
// its own length.
TEST(NormalizeForCache, VolatileKeysAreExactlyTheListedOnes) {
  const std::set<std::string> listed = {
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
  // Being a set, this absorbs the duplicates that the edits below produce. The short entries probe
  // lengths at and below "ts", the shortest listed key.
  std::set<std::string> keys = {"", "a", "ts_", "_ts", "t", "s", "workspace_roots"};
  for (const std::string& key : listed) {
    keys.insert(key);
    // An edited key may itself be listed: "artifact_id" plus "s" gives "artifact_ids". That is why
    // the expected answer comes from a lookup in the list and is not assumed to be false.
    keys.insert(key + "s");
    keys.insert("x" + key);
    keys.insert(key.substr(1));
    keys.insert(key.substr(0, key.size() - 1));
    std::string changed = key;
    // Changes the last letter but keeps the length, so the key falls among candidates of the same
    // length and only a comparison of the characters can reject it. The 'y' branch ensures that
    // the letter really changes.
    changed.back() = changed.back() == 'z' ? 'y' : 'z';
    keys.insert(changed);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const bool expected = listed.count(key) != 0;
    EXPECT_EQ(cache::is_volatile_key(key), expected);
    std::string upper = key;
    // The cast matters because std::toupper is undefined for negative values other than EOF, which
    // a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(cache::is_volatile_key(upper), expected);
    expect_json(cache::normalize_for_cache_value(Json{{key, 1}, {"keep", 2}}, "generic"),
                expected ? Json{{"keep", 2}} : Json{{key, 1}, {"keep", 2}});
  }
}

// A credential's name holds one of five words anywhere, or is one of four
// token names, or ends in "_api_token": the one pass over the name must find
// the words where a search for each finds them.
TEST(NormalizeForCache, CredentialWordsAreFoundAnywhereInTheName) {
  // A plain reference for the predicate: one search per word, on a name that must already be in
  // lower case. Keep it simple and separate from the tested code, since its worth lies in being an
  // independent answer.
  const auto searched = [](std::string lowered) {
    for (const char* word : {"authorization", "api_key", "apikey", "secret", "password"}) {
      if (lowered.find(word) != std::string::npos) return true;
    }
    if (lowered == "token" || lowered == "id_token" || lowered == "access_token" ||
        lowered == "refresh_token") {
      return true;
    }
    // The size test must come first. For "api_token", with 9 characters, the unsigned subtraction
    // 9 - 10 would wrap to a huge position and substr would throw.
    return lowered.size() >= 10 && lowered.substr(lowered.size() - 10) == "_api_token";
  };
  // Several names begin a word, break off and begin again: in "apapikey" the first "ap" fails at
  // the next letter, yet "apikey" starts at that very spot. A single pass that forgets the overlap
  // would miss it.
  std::vector<std::string> names = {"", "a", "p", "s", "ap", "api", "api_", "apikeys", "aapi_key",
                                    "sauthorizatio", "passwor", "secre", "apapikey", "ssecret",
                                    "ppassword", "aauthorization", "x_api_token", "api_token"};
  for (const char* word : {"authorization", "api_key", "apikey", "secret", "password"}) {
    const std::string text = word;
    // The surrounding pieces end in letters that also start some of the words, such as "a" and
    // "s", so false starts occur right before the real match.
    for (const std::string& around : {std::string(), std::string("a"), std::string("x_"),
                                      std::string("pa"), std::string("s")}) {
      names.push_back(around + text);
      names.push_back(text + around);
      names.push_back(around + text + around);
      names.push_back(around + text.substr(0, text.size() - 1) + around);
      // Cutting the first letter does not always spoil the word: "a" plus "pi_key" is "api_key"
      // again. The reference decides each case, so such names need no special treatment.
      names.push_back(around + text.substr(1));
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cache::is_credential_key(name), searched(name));
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The reference gets the lower-case name, not the upper-case one, because it does not fold
    // case itself.
    EXPECT_EQ(cache::is_credential_key(upper), searched(name));
  }
}

TEST(NormalizeForCache, WorkspaceProfileKeysDependOnTheProfile) {
  // "dir" and "_dir" mark the edge of the suffix rule: the bare suffix counts as a match, the word
  // without its underscore does not. "Output_Path" shows that the match ignores case.
  const Json input = parse(
      R"({"total_cost_usd":1.5,"trace_dir":"/t","usage":{"n":1},"context":"c",)"
      R"("submission_mode":"sync","dir":"d","_dir":"x","_path":"p","artifacts":[],)"
      R"("Output_Path":"o","prompt":"p"})");
  struct Case {
    const char* profile;
    const char* expected;
  };
  // Three profiles remove the path, cost, usage and artifact keys; of these, only
  // "rollout_request" also drops "context" and "submission_mode". The others leave this input
  // unchanged.
  const Case cases[] = {
      {"generic", R"({"Output_Path":"o","_dir":"x","_path":"p","artifacts":[],"context":"c","dir":"d",)"
                  R"("prompt":"p","submission_mode":"sync","total_cost_usd":1.5,"trace_dir":"/t","usage":{"n":1}})"},
      {"rollout_request", R"({"dir":"d","prompt":"p"})"},
      {"gepa_workspace", R"({"context":"c","dir":"d","prompt":"p","submission_mode":"sync"})"},
      {"subagent_invocation", R"({"context":"c","dir":"d","prompt":"p","submission_mode":"sync"})"},
      {"gepa_proposer", R"({"Output_Path":"o","_dir":"x","_path":"p","artifacts":[],"context":"c","dir":"d",)"
                        R"("prompt":"p","submission_mode":"sync","total_cost_usd":1.5,"trace_dir":"/t","usage":{"n":1}})"},
      // Profile names are exact: a capitalized name is an unknown profile.
      {"Gepa_Workspace", R"({"Output_Path":"o","_dir":"x","_path":"p","artifacts":[],"context":"c","dir":"d",)"
                         R"("prompt":"p","submission_mode":"sync","total_cost_usd":1.5,"trace_dir":"/t","usage":{"n":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    expect_json(cache::normalize_for_cache_value(input, c.profile), parse(c.expected));
  }
}

TEST(NormalizeForCache, DropsCacheEventsFromArraysUnderWorkspaceProfilesOnly) {
  // The kind is trimmed and case-folded before matching. The third element stays because its
  // "kind" is present, though a number, so "type" is not consulted despite naming a cache event.
  const Json input = parse(R"([
    {"kind": " PLATFORM_CACHE_HIT "},
    {"type": "evaluation_cache_hit"},
    {"kind": 3, "type": "platform_cache_miss"},
    7
  ])");
  const Json kept = parse(R"([{"kind":3,"type":"platform_cache_miss"},7])");
  expect_json(cache::normalize_for_cache_value(input, "gepa_workspace"), kept);
  expect_json(cache::normalize_for_cache_value(input, "subagent_invocation"), kept);
  // This profile strips workspace keys but leaves cache events alone, so the two rules must not be
  // tied to one condition.
  expect_json(cache::normalize_for_cache_value(input, "rollout_request"), input);
  expect_json(cache::normalize_for_cache_value(input, "generic"), input);

  // event_type is read when kind and type are absent; other kinds stay.
  const Json more = parse(R"([{"event_type":"platform_cache_write"},{"kind":"rollout"},{"event_type":"x"}])");
  expect_json(cache::normalize_for_cache_value(more, "gepa_workspace"),
              parse(R"([{"kind":"rollout"},{"event_type":"x"}])"));
}

TEST(NormalizeForCache, CacheEventKindTrimsUnicodeWhiteSpace) {
  // The strings are UTF-8 bytes: C2 A0 is U+00A0, E3 80 80 is U+3000 and E2 80 8B is U+200B. A hex
  // escape ends at the first character that is not a hex digit, here the "p" of "platform".
  const Json input = Json::array({Json{{"kind", "\xC2\xA0platform_cache_hit\xE3\x80\x80"}},
                                  Json{{"kind", "\xE2\x80\x8Bplatform_cache_hit"}}});
  // U+00A0 and U+3000 are white space; U+200B is not.
  expect_json(cache::normalize_for_cache_value(input, "gepa_workspace"),
              Json::array({input[1]}));
}

TEST(NormalizeForCache, ObjectsWhoseMembersAreAllRemovedStayEmpty) {
  // Emptied containers are not pruned: the array keeps its element as {} and so keeps its length.
  const Json input = parse(R"({"a":{"run_id":"r"},"b":[{"ts":1}],"c":[]})");
  expect_json(cache::normalize_for_cache_value(input, "generic"), parse(R"({"a":{},"b":[{}],"c":[]})"));
}

TEST(NormalizeForCache, ScalarsAreUnchanged) {
  // The string "run_id" is a value here, not a key, so the volatile rule must not touch it.
  for (const Json& value : {Json(nullptr), Json(true), Json(1), Json(1.0), Json("run_id")}) {
    expect_json(cache::normalize_for_cache_value(value, "gepa_workspace"), value);
  }
}

TEST(NormalizeForCacheProfile, TrimsTheProfileUnlessItIsExactlyTheProposerProfile) {
  const Json input = parse(
      R"({"run_artifact_dir":"/a","context":"c","merge_evidence_artifacts":[{"kind":"workspace_sqlite","path":"/w"}]})");
  struct Case {
    const char* profile;
    const char* expected;
  };
  // Blank names give the same result as no extra rules. The last two rows differ by one leading
  // space: only the exact name empties the evidence list and drops "run_artifact_dir". The emptied
  // list stays as [] under its key.
  const Case cases[] = {
      {" rollout_request ", R"({"merge_evidence_artifacts":[{"kind":"workspace_sqlite","path":"/w"}]})"},
      {"", R"({"context":"c","merge_evidence_artifacts":[{"kind":"workspace_sqlite","path":"/w"}],"run_artifact_dir":"/a"})"},
      {" \t\n", R"({"context":"c","merge_evidence_artifacts":[{"kind":"workspace_sqlite","path":"/w"}],"run_artifact_dir":"/a"})"},
      // Not exactly "gepa_proposer": trimmed and applied without the preparation.
      {" gepa_proposer", R"({"context":"c","merge_evidence_artifacts":[{"kind":"workspace_sqlite","path":"/w"}],"run_artifact_dir":"/a"})"},
      {"gepa_proposer", R"({"context":"c","merge_evidence_artifacts":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    expect_json(cache::normalize_for_cache_profile(input, c.profile), parse(c.expected));
  }
}

TEST(NormalizeForCacheProfile, ProposerPreparationRemovesRunLocalArtifacts) {
  const Json input = parse(R"({
    "run_artifact_dir": "/a",
    "proposal_artifact_dir": "/b",
    "merge_evidence_artifacts": [
      {"kind": "workspace_sqlite", "path": "/w"},
      {"kind": "trace", "path": "/t", "name": "n"}
    ],
    "prompt": "p"
  })");
  // The "workspace_sqlite" entry goes entirely, while the "trace" entry loses only its "path" and
  // keeps "name".
  expect_json(cache::normalize_for_cache_profile(input, "gepa_proposer"),
              parse(R"({"merge_evidence_artifacts":[{"kind":"trace","name":"n"}],"prompt":"p"})"));

  // Unlike cache event kinds, this kind is compared exactly: the capitalized and the space-led
  // spellings stay in the list, minus any "path". Elements that are not objects pass through, and
  // "other_dir" shows that directory keys are not removed by suffix here.
  const Json refs = parse(R"({
    "rollout_trace_artifact_refs": [{"path": "/x", "sha256": "s"}, "raw", 3],
    "merge_evidence_artifacts": [{"kind": "Workspace_Sqlite", "path": "/w"}, {"kind": " workspace_sqlite"}, "s"],
    "other_dir": "/kept"
  })");
  expect_json(cache::normalize_for_cache_profile(refs, "gepa_proposer"),
              parse(R"({"merge_evidence_artifacts":[{"kind":"Workspace_Sqlite"},{"kind":" workspace_sqlite"},"s"],)"
                    R"("other_dir":"/kept","rollout_trace_artifact_refs":[{"sha256":"s"},"raw",3]})"));
}

TEST(NormalizeForCacheProfile, ProposerPreparationOnlyAppliesToATopLevelObject) {
  // The ordinary rules still run on an array, so "run_id" goes, but "run_artifact_dir" stays
  // because it sits below the top level.
  const Json input = parse(R"([{"run_artifact_dir":"/a","run_id":"r","x":1}])");
  expect_json(cache::normalize_for_cache_profile(input, "gepa_proposer"),
              parse(R"([{"run_artifact_dir":"/a","x":1}])"));
  const Json nested = parse(R"({"inner":{"run_artifact_dir":"/a"}})");
  expect_json(cache::normalize_for_cache_profile(nested, "gepa_proposer"), nested);
  expect_json(cache::normalize_for_cache_profile(Json("text"), "gepa_proposer"), Json("text"));
}

}  // namespace

namespace {

// The text written while normalizing is the text of the normalized value,
// under every rule set and for values each rule reaches.
TEST(NormalizedCacheText, IsTheTextOfTheNormalizedValue) {
  // Mixes removals at the start, middle and end of containers with values that need care in text,
  // such as -0.0, escapes and nested empties. A writer that skips members as it goes must still
  // place its commas correctly.
  const Json value = parse(R"({
    "API_Key": {"nested": 1},
    "Run_ID": "r",
    "context": {"submission_mode": "x", "task_dir": "/d", "keep": [1, 2.5, -0.0, null]},
    "events": [{"kind": "platform_cache_hit"}, {"type": " Evaluation_Cache_Hit "}, {"kind": 3}, "s"],
    "list": [{"kind": "platform_cache_write", "ts": 1}, [], {}, {"rollout_id": "gone"}],
    "metadata": {"task_id": "t", "candidate_id": "c", "request_hash": "h"},
    "password_hint": "p",
    "prompt": "line\nbreak \"quoted\" \u00e9",
    "submission_mode": "batch",
    "token": "t",
    "usage": {"prompt_tokens": 3},
    "run_artifact_dir": "/a",
    "rollout_trace_artifact_refs": [{"path": "/x", "sha256": "s"}]
  })");
  // Small samples cover results that end up empty, such as {"ts":1}, and roots that are no
  // container at all.
  const Json samples[] = {value, parse("[]"), parse("{}"), parse(R"({"ts":1})"),
                          parse(R"([{"kind":"platform_cache_miss"}])"), Json("text"), Json(1.5),
                          Json(nullptr), parse(R"({"bad":"\u00ff"})")};
  // The padded names make both paths trim alike, and " gepa_proposer" checks that both skip the
  // preparation for it.
  for (const char* profile : {"generic", "rollout_request", " rollout_request ", "gepa_workspace",
                              "subagent_invocation", "gepa_proposer", " gepa_proposer", "", "other"}) {
    for (const auto& sample : samples) {
      // Compares exact text, not JSON values, so a difference in key order, number format or
      // escaping fails here too.
      EXPECT_EQ(cache::normalized_cache_text(sample, profile),
                cache::stable_json(cache::normalize_for_cache_profile(sample, profile)))
          << "profile '" << profile << "': " << json::write_compact(sample);
    }
  }
}

}  // namespace
