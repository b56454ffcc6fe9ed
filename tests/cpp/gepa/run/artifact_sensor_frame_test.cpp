/*
 * Checks how sensor frames and the candidate records holding them are reduced for artifacts. Frame
 * metadata is replaced by a compact summary that keeps selected values and the names of the
 * original keys, while the other frame members pass through unchanged. The tests build up from the
 * metadata projection, through a whole frame, to a candidate whose frames are each mapped. The
 * last one also holds the direct JSON route to the same text as the route through a mapped copy.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/run/projections.hpp"
#include "platform/base/json.hpp"

namespace {

using quarn_gepa::artifact_candidate_record;
using quarn_gepa::artifact_sensor_frame;
using quarn_gepa::artifact_sensor_frame_metadata;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::artifacts::ArtifactRef;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::sensors::SensorFrame;

// These two members appear in every summary, so the rows write `%s` in their place. Keys are
// expected in alphabetical order, which puts this pair after `reward_details` and `rollout_trace`
// but before `summary`.
constexpr const char* kHead =
    R"("schema":"quarn_gepa.sensor_frame_artifact_summary.v1","storage_compacted":true)";

TEST(ArtifactSensorFrame, CompactSummaryKeepsTheListedValues) {
  struct Case {
    const char* name;
    const char* metadata;
    const char* summary;  // without the leading `original_metadata_keys` and the head
  };
  // Keys outside the projection leave only their name: `full_trace` and `zz` are listed in
  // `original_metadata_keys` and their values are gone. A listed key with an unusable value still
  // yields an object, so a text `summary` becomes `{}` and a null `rollout_trace` becomes its two
  // fixed members. Projection also applies inside nested objects: the trace loses `events`,
  // `summary.final_inventory` and `outcome.extra`, but keeps `reward` and `status`.
  const Case kCases[] = {
      {"empty", "{}", R"({"original_metadata_keys":[],%s})"},
      {"only unlisted keys", R"({"full_trace":{"events":[1,2,3]},"zz":1})",
       R"({"original_metadata_keys":["full_trace","zz"],%s})"},
      {"summary that is text", R"({"summary":"text"})",
       R"({"original_metadata_keys":["summary"],%s,"summary":{}})"},
      {"summary projected", R"({"summary":{"reward":0.5,"turn_count":12,"notes":"x"}})",
       R"({"original_metadata_keys":["summary"],%s,"summary":{"reward":0.5,"turn_count":12}})"},
      {"reward details projected",
       R"({"reward_details":{"backend":"b","env_reward":1.0,"raw":[1]}})",
       R"({"original_metadata_keys":["reward_details"],"reward_details":{"backend":"b",)"
       R"("env_reward":1.0},%s})"},
      {"null trace", R"({"rollout_trace":null})",
       R"({"original_metadata_keys":["rollout_trace"],"rollout_trace":{"schema":)"
       R"("quarn_gepa.rollout_trace_summary_ref.v1","storage_compacted":true},%s})"},
      {"trace object",
       R"({"rollout_trace":{"rollout_id":"r1","task_id":"t1","events":[1],)"
       R"("summary":{"reward":1,"final_inventory":{}},"outcome":{"status":"ok","extra":1}}})",
       R"({"original_metadata_keys":["rollout_trace"],"rollout_trace":{"outcome":{"status":"ok"},)"
       R"("rollout_id":"r1","schema":"quarn_gepa.rollout_trace_summary_ref.v1",)"
       R"("storage_compacted":true,"summary":{"reward":1},"task_id":"t1"},%s})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SensorFrame frame;
    frame.metadata = Json::parse(c.metadata);
    std::string want = c.summary;
    // Each row must contain `%s`; otherwise `find` returns npos and `replace` throws
    // std::out_of_range.
    want.replace(want.find("%s"), 2, kHead);
    // Comparing text rather than parsed values also pins the key order and the number form, such
    // as 1.0 staying 1.0 and not 1.
    EXPECT_EQ(write_compact(artifact_sensor_frame_metadata(frame)), want);
  }
}

TEST(ArtifactSensorFrame, TracePayloadReferencesAreListedAndAllRefsKept) {
  SensorFrame frame;
  frame.reward = 0.75;
  frame.metadata = Json::parse(R"({"transcript":"long"})");
  // The first and third refs share a kind but differ in their last field, "keep" against "prune".
  // Both are expected in the metadata list, so selection goes by kind alone, and "b.json" is left
  // out of that list while remaining in `artifact_refs`.
  frame.artifact_refs = {
      ArtifactRef{"a.json", "rollout_trace_payload", "aa", 1, "keep"},
      ArtifactRef{"b.json", "other", "bb", 2, "keep"},
      ArtifactRef{"c.json", "rollout_trace_payload", "cc", 3, "prune"},
  };
  const SensorFrame artifact = artifact_sensor_frame(frame);
  EXPECT_EQ(artifact.artifact_refs, frame.artifact_refs);
  EXPECT_EQ(artifact.reward, 0.75);
  const Json& refs = artifact.metadata["rollout_trace_artifact_refs"];
  // Stops the test here if the size is wrong, since the next lines index both elements.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["path"], "a.json");
  EXPECT_EQ(refs[1]["path"], "c.json");
  // The caller's frame must keep its full metadata; only the returned frame carries the summary.
  EXPECT_EQ(frame.metadata, Json::parse(R"({"transcript":"long"})"));
}

TEST(ArtifactSensorFrame, CandidateRecordMapsEveryFrame) {
  quarn_gepa::engine::CandidateRecord candidate;
  candidate.candidate_id = "c1";
  candidate.train_reward = 0.5;
  // With no frames there is nothing to map, so the record must come back identical.
  EXPECT_EQ(artifact_candidate_record(candidate).to_json(), candidate.to_json());

  SensorFrame frame;
  frame.metadata = Json::parse(R"({"summary":{"reward":1}})");
  candidate.sensor_frames = {frame, frame};
  const auto artifact = artifact_candidate_record(candidate);
  ASSERT_EQ(artifact.sensor_frames.size(), 2u);
  for (const auto& mapped : artifact.sensor_frames) {
    // The input metadata has no `schema`, so finding it on both frames shows that each was mapped,
    // not just the first.
    EXPECT_EQ(mapped.metadata["schema"], "quarn_gepa.sensor_frame_artifact_summary.v1");
  }
  EXPECT_EQ(artifact.train_reward, candidate.train_reward);
}

TEST(ArtifactSensorFrame, CandidateRecordIsTheCopyWithEachFrameMapped) {
  // Every member of a frame set away from its default, so a member the
  // mapping leaves out shows.
  SensorFrame frame;
  frame.schema_version = "v";
  frame.sensor_frame_id = "sensor_1";
  frame.candidate_id = "c1";
  frame.rollout_id = "r1";
  frame.example_id = "e1";
  frame.task_id = "t1";
  frame.split = "train";
  frame.evaluation_stage = "train";
  frame.reward = 0.25;
  frame.status = "ok";
  frame.success_status = "success";
  frame.objective_scores = {{"o", 0.5, "s", std::string("why"), Json{{"m", 1}}}};
  frame.usage = Json{{"tokens", 3}};
  quarn_optimizer_platform::sensors::TraceDigest digest;
  digest.sha256 = "ab";
  digest.event_count = 2;
  frame.trace_digest = digest;
  frame.actionable_side_info = Json{{"hint", "x"}};
  frame.artifact_refs = {ArtifactRef{"a.json", "rollout_trace_payload", "aa", 1, "keep"}};
  frame.failure = quarn_optimizer_platform::failures::FailurePayload::make(
      quarn_optimizer_platform::failures::OptimizerFailureType::Timeout, "slow", "m", true);
  frame.metadata = Json::parse(R"({"summary":{"reward":1},"transcript":"long"})");
  const Json defaults = SensorFrame{}.to_json();
  const Json filled = frame.to_json();
  // Guards the setup above: a member added to the frame's JSON later fails here until it is given
  // a value. The loop walks the keys a default frame writes, so a member left out of that output
  // is not covered. A key missing from `filled` reads as null.
  for (const auto& [key, value] : defaults.items()) {
    EXPECT_NE(filled.value(key, Json()), value) << key << " is left at its default";
  }

  quarn_gepa::engine::CandidateRecord candidate;
  candidate.candidate_id = "c1";
  candidate.train_reward = 0.5;
  candidate.heldout_reward = 0.75;
  candidate.sensor_frames = {frame, frame};
  // The second frame has empty metadata, so one candidate covers both a summary with content and
  // one with no original keys.
  candidate.sensor_frames[1].metadata = Json::object();
  candidate.payload["instructions"] = "be brief";
  candidate.lever_bundle.bundle_id = "bundle";
  candidate.lever_bundle.values = Json{{"lever", 1}};
  candidate.parent_id = "seed";
  candidate.source = "reflector:x";
  candidate.status = "accepted";
  candidate.minibatch_reward = 0.125;
  candidate.minibatch_scores = {{"e1", "t1", 0.125}};
  candidate.train_scores = {{"e2", "t2", 0.5}};
  candidate.acceptance_score = Json{{"score", 2}};
  candidate.acceptance_metadata = Json{{"why", "better"}};
  const Json candidate_defaults = quarn_gepa::engine::CandidateRecord{}.to_json();
  const Json candidate_filled = candidate.to_json();
  // The same guard for the candidate's own members, so the comparisons below cannot pass merely
  // because a dropped member equals its default.
  for (const auto& [key, value] : candidate_defaults.items()) {
    EXPECT_NE(candidate_filled.value(key, Json()), value) << key << " is left at its default";
  }
  // Builds the expected record independently: a full copy in which only the frames are replaced,
  // each by its mapped form. Any candidate member the mapping forgets then differs from this copy.
  quarn_gepa::engine::CandidateRecord copied = candidate;
  for (auto& each : copied.sensor_frames) each = artifact_sensor_frame(each);
  EXPECT_EQ(write_compact(artifact_candidate_record(candidate).to_json()),
            write_compact(copied.to_json()));
  // The value written without the copy is the copy's, and leaves the
  // candidate as it was.
  const Json before = candidate.to_json();
  EXPECT_EQ(write_compact(quarn_gepa::artifact_candidate_value(candidate)),
            write_compact(copied.to_json()));
  EXPECT_EQ(candidate.to_json(), before);
  // Repeats the comparison with an empty frame list, where the direct route has no frame to
  // substitute and must still write the same text as the mapped record.
  candidate.sensor_frames.clear();
  EXPECT_EQ(write_compact(quarn_gepa::artifact_candidate_value(candidate)),
            write_compact(artifact_candidate_record(candidate).to_json()));
}

}  // namespace
