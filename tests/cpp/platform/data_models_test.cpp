/*
 * Checks how evaluation records and materialization records derive their cache keys and ids from
 * the same inputs. Two builder functions return a complete input for each record kind around one
 * shared identity, and the tests copy such an input, change the members of interest and compare
 * the resulting keys. The later tests hold two shortcuts to the plain path: records built from an
 * identity derived beforehand, and hashes taken over hand-written texts, must equal what the whole
 * objects give.
 */
#include "platform/data_models.hpp"

#include <gtest/gtest.h>

#include "platform/cache.hpp"

namespace quarn_optimizer_platform::data_models {
namespace {

RolloutMaterializationIdentity identity() {
  return RolloutMaterializationIdentity::lever_bundle("quarn_gepa.v1", "prog", "levers.v1", "osh");
}

// The payload, task, request and example id must stay equal to those in materialization_input(),
// because one test expects both record kinds to arrive at the same cache key.
EvaluationCacheInput cache_input() {
  EvaluationCacheInput input;
  input.identity = identity();
  input.objective_scores = Json::array();
  input.actionable_side_info = nullptr;
  input.usage = Json::parse(R"({"total_tokens":3})");
  input.candidate_payload = Json::parse(R"({"prompt":"p"})");
  input.task = Json::parse(R"({"task_id":"t1"})");
  input.request = Json::parse(R"({"task":{"task_id":"t1"}})");
  input.example_id = "e1";
  input.status = "completed";
  input.rollout_payload = Json::object();
  input.reward = 0.5;
  return input;
}

// The candidate id, task id, split and stage have no counterpart in cache_input(), and the status
// differs, yet the keys are expected to match. So none of these may enter the cache key.
MaterializationInput materialization_input() {
  MaterializationInput input;
  input.identity = identity();
  input.candidate_id = "c1";
  input.candidate_payload = Json::parse(R"({"prompt":"p"})");
  input.task = Json::parse(R"({"task_id":"t1"})");
  input.request = Json::parse(R"({"task":{"task_id":"t1"}})");
  input.example_id = "e1";
  input.task_id = "t1";
  input.split = "train";
  input.evaluation_stage = "candidate_minibatch";
  input.status = "materialized";
  return input;
}

TEST(MaterializationIdentity, FixedEvaluatorAndSensorAndPrefixedMaterializer) {
  const auto lever = identity();
  EXPECT_EQ(lever.evaluator_id, "container.reward_info");
  EXPECT_EQ(lever.sensor_version, "sensor_frame.v1");
  // The materializer id is the name of the kind, a colon and the second argument, so "prog" gives
  // "lever_bundle:prog" here and "prompt_overlay:prog" below.
  EXPECT_EQ(lever.materializer_id, "lever_bundle:prog");
  EXPECT_EQ(RolloutMaterializationIdentity::prompt_overlay("a", "prog", "l", "o").materializer_id,
            "prompt_overlay:prog");
}

TEST(EvaluationCacheRecord, KeyIgnoresOutcomeFields) {
  const auto first = EvaluationCacheRecord::from_input(cache_input());
  // These members describe how an evaluation turned out. If one of them entered the key, a lookup
  // made before the outcome is known could not arrive at the key of the stored entry.
  auto other = cache_input();
  other.reward = 0.1;
  other.status = "failed";
  other.usage = Json::object();
  other.trace_ref = "trace";
  other.cache_hit = true;
  EXPECT_EQ(first.cache_key, EvaluationCacheRecord::from_input(other).cache_key);
  EXPECT_EQ(first.cache_key.size(), 64u);
  const auto identity_value = EvaluationCacheIdentity::from_parts(
      cache_input().candidate_payload, cache_input().task, cache_input().request, "e1", identity());
  EXPECT_EQ(first.cache_key, cache::stable_json_hash(identity_value.to_json()));
  // Ten members, the same ten that evaluation_cache_key_fields() names. A new key member has to
  // change both, and it changes the existing keys too.
  EXPECT_EQ(identity_value.to_json().size(), 10u);
}

TEST(EvaluationCacheRecord, MaterializerChangesKeyButNotMaterializationId) {
  auto lever = materialization_input();
  auto overlay = materialization_input();
  // The arguments equal those in identity(), so the two inputs differ in the materializer prefix
  // alone. That is enough to separate the cache keys, while the materialization id leaves the
  // materializer out.
  overlay.identity = RolloutMaterializationIdentity::prompt_overlay("quarn_gepa.v1", "prog",
                                                                   "levers.v1", "osh");
  const auto a = MaterializationRecord::from_input(lever);
  const auto b = MaterializationRecord::from_input(overlay);
  EXPECT_NE(a.cache_key, b.cache_key);
  EXPECT_EQ(a.materialization_id, b.materialization_id);
  // Searching backwards from position 0 can match at the start alone, so 0 means the id begins
  // with "mat_". Those 4 characters leave 16 of the 20 for the hash part.
  EXPECT_EQ(a.materialization_id.rfind("mat_", 0), 0u);
  EXPECT_EQ(a.materialization_id.size(), 20u);
}

TEST(EvaluationCacheRecord, MaterializationAndEntryShareTheKey) {
  EXPECT_EQ(MaterializationRecord::from_input(materialization_input()).cache_key,
            EvaluationCacheRecord::from_input(cache_input()).cache_key);
}

TEST(EvaluationCacheRecord, JsonFormAndKeyFields) {
  const auto record = EvaluationCacheRecord::from_input(cache_input());
  const Json form = Json::parse(record_json(record));
  // cache_input() leaves these three members unset, and they read back as null.
  EXPECT_TRUE(form["platform_cache_key"].is_null());
  EXPECT_TRUE(form["source_rollout_id"].is_null());
  EXPECT_TRUE(form["trace_ref"].is_null());
  EXPECT_EQ(form["cache_hit"], false);
  EXPECT_EQ(form["cache_profile"], "rollout_request");
  EXPECT_EQ(form["schema_version"], "evaluation_cache.v1");
  // The names sit in an array, so their order is part of the text and is not sorted.
  EXPECT_EQ(cache::stable_json(evaluation_cache_key_fields()),
            R"({"fields":["candidate_hash","example_hash","request_hash","example_id",)"
            R"("evaluator_id","algorithm_id","materializer_id","lever_version",)"
            R"("sensor_version","objective_set_hash"],)"
            R"("schema_version":"evaluation_cache_key_fields.v1"})");
  EXPECT_EQ(Json::parse(materialization_record_json(
                MaterializationRecord::from_input(materialization_input())))
                .size(),
            23u);
}

// Both records made from one identity derived up front are the records each
// derives on its own, byte for byte.
TEST(EvaluationCacheRecord, RecordsFromADerivedIdentityMatchTheirOwnDerivation) {
  const auto input = cache_input();
  const auto derived = EvaluationCacheIdentity::from_parts(
      input.candidate_payload, input.task, input.request, input.example_id, input.identity);
  // The key is handed over next to the identity it came from. The two must belong together, since
  // the record is expected to equal one that derives both itself.
  EXPECT_EQ(record_json(EvaluationCacheRecord::from_input(input, derived, derived.cache_key())),
            record_json(EvaluationCacheRecord::from_input(input)));

  // The derived identity came from the cache input, so the materialization input must describe the
  // same example. The candidate payload and the request are not copied and rely on the two
  // builders agreeing.
  auto materialization = materialization_input();
  materialization.example_id = input.example_id;
  materialization.task = input.task;
  EXPECT_EQ(materialization_record_json(
                MaterializationRecord::from_input(materialization, derived, derived.cache_key())),
            materialization_record_json(MaterializationRecord::from_input(materialization)));
}

// The cache key and the materialization id are hashed from texts written
// member by member; they must be the texts of the identity objects, written
// (and, for the id, normalized) whole, whatever the members hold.
TEST(EvaluationCacheRecord, KeyAndIdTextsMatchTheirObjectsForAwkwardMembers) {
  // The entries cover the empty text, escapes, control characters, valid multi-byte UTF-8, broken
  // UTF-8 and a long run before an escape. The entry with the embedded NUL needs its explicit
  // length of 12, as the literal would otherwise end at the NUL.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" and backslash \\",
      "controls \n\t\r\b\f\x01\x1f and \x7f",
      std::string("nul \0 inside", 12),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "broken \xC3 \xFF\xFE \xED\xA0\x80 end",
      std::string(300, 'x') + "\"",
      "<redacted>",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // Pairing with the text three places on, wrapping at the end, puts different texts into
    // neighbouring members, so writing two of them in swapped order shows up. With nine texts,
    // index 7 pairs with index 1.
    const std::string& other = texts[(i + 3) % texts.size()];
    SCOPED_TRACE(i);
    EvaluationCacheIdentity derived;
    derived.candidate_hash = text;
    derived.example_hash = other;
    derived.request_hash = text + other;
    derived.example_id = other;
    derived.evaluator_id = text;
    derived.algorithm_id = other + text;
    derived.materializer_id = text;
    derived.lever_version = other;
    derived.sensor_version = text;
    derived.objective_set_hash = other;
    EXPECT_EQ(derived.cache_key(), cache::stable_json_hash(derived.to_json()));

    // The input and the derived identity are filled independently here. The id function takes both
    // as given, so they need not describe the same evaluation.
    MaterializationInput input = materialization_input();
    input.identity = RolloutMaterializationIdentity{text, other, text, other, text, other};
    input.candidate_id = text;
    input.example_id = other;
    input.task_id = text;
    input.split = other;
    input.evaluation_stage = text;
    EXPECT_EQ(materialization_id(input, derived),
              cache::prefixed_hash_id("mat", materialization_identity_value(input, derived)));
    // Only the identity's two dropped members may change and keep the id.
    auto moved = derived;
    moved.request_hash += "!";
    auto renamed = input;
    renamed.identity.materializer_id += "!";
    EXPECT_EQ(materialization_id(renamed, moved), materialization_id(input, derived));
    // The split does belong to the id, so the same pair that just kept the id must now lose it.
    renamed.split += "!";
    EXPECT_NE(materialization_id(renamed, moved), materialization_id(input, derived));
  }
  EXPECT_EQ(evaluation_cache_key_fields_text(), cache::stable_json(evaluation_cache_key_fields()));
}

}  // namespace
}  // namespace quarn_optimizer_platform::data_models
