/*
 * Pins the records derived from one sensor frame: a trace annotation, two evidence frames, a
 * verifier job and a subagent invocation holding its result. Tests start from the frame built by
 * plain_frame, change a field or two, run from_sensor_frame and compare fields or whole compact
 * JSON texts. The annotation has to exist first, because its id and summary go into the second
 * evidence frame. The ids of both evidence frames then reappear, in order, in the verifier job and
 * the subagent result. Equal frames must give equal bytes, so the expected ids can be written as
 * literals.
 */
#include "platform/evidence.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarn_optimizer_platform::evidence {
namespace {

using sensors::SensorFrame;

// Leaves trace_digest and failure unset, so a test that needs either adds it. The reward 0.25 is
// exact in binary, which is why it prints as 0.250000 in summaries and 0.25 in JSON. The literal
// ids and JSON texts below are built on these values and have to change with them.
SensorFrame plain_frame() {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "f";
  frame.candidate_id = "c";
  frame.rollout_id = "r1";
  frame.example_id = "ex";
  frame.task_id = "ex";
  frame.split = "train";
  frame.evaluation_stage = "candidate_minibatch";
  frame.reward = 0.25;
  frame.status = "completed";
  frame.usage = Json::object();
  frame.objective_scores.push_back({"outcome_reward", 0.25, "container.reward_info", "why", Json::object()});
  return frame;
}

// The event count stays at 5 whatever the other counts are, so it can be told apart from support:
// digest(1, 2) has 5 events but a support of 3.
sensors::TraceDigest digest(std::uint64_t llm_requests, std::uint64_t tool_calls) {
  return sensors::TraceDigest{"feed", 5, llm_requests, tool_calls, {"site"}};
}

failures::FailurePayload failure() {
  return failures::FailurePayload::make(failures::OptimizerFailureType::Container,
                                        "rollout_not_completed", "rollout returned status x", false)
      .with_detail("status", "x");
}

// With no digest the annotation is still produced, as "skipped", with zero counts, a null
// trace_sha256 and the low confidence 0.35.
TEST(TraceAnnotation, WithoutDigestIsSkipped) {
  const auto annotation = TraceAnnotation::from_sensor_frame(plain_frame());
  // A literal rather than a stable_id call, so a change in the hashing itself is noticed;
  // comparing two computed ids would let both sides move together.
  EXPECT_EQ(annotation.annotation_id, "traceann_1879ba8c7171486a");
  EXPECT_EQ(annotation.status, "skipped");
  EXPECT_EQ(annotation.summary, "rollout for ex has no trace payload, status completed, reward 0.250000");
  EXPECT_EQ(json::write_compact(annotation.to_json()),
            R"({"annotation_id":"traceann_1879ba8c7171486a","backend":"inline_deterministic",)"
            R"("call_site_ids":[],"candidate_id":"c","confidence":0.35,"evaluation_stage":)"
            R"("candidate_minibatch","event_count":0,"example_id":"ex","llm_request_count":0,)"
            R"("metadata":{},"rollout_id":"r1","schema_version":"trace_annotation.v1",)"
            R"("sensor_frame_id":"f","status":"skipped","summary":"rollout for ex has no trace )"
            R"(payload, status completed, reward 0.250000","support_count":0,)"
            R"("tool_call_count":0,"trace_sha256":null})");
}

TEST(TraceAnnotation, ConfidenceFollowsSupport) {
  struct Case {
    std::uint64_t llm_requests;
    std::uint64_t tool_calls;
    std::uint64_t support;
    double confidence;
  };
  // Support is the sum of both request counts, so 3 and 2 give 5. Confidence has just two levels
  // here: 0.35 at zero support and 0.85 from 1 upwards, with no further rise at 5. The first row
  // has a digest with zero counts and is still expected to be "completed", unlike a frame with no
  // digest.
  const Case cases[] = {{0, 0, 0, 0.35}, {1, 0, 1, 0.85}, {0, 2, 2, 0.85}, {3, 2, 5, 0.85}};
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    frame.trace_digest = digest(c.llm_requests, c.tool_calls);
    const auto annotation = TraceAnnotation::from_sensor_frame(frame);
    EXPECT_EQ(annotation.status, "completed");
    EXPECT_EQ(annotation.support_count, c.support);
    // Exact comparison of doubles works because the value is expected to be the constant itself,
    // not the outcome of arithmetic.
    EXPECT_EQ(annotation.confidence, c.confidence);
    EXPECT_EQ(annotation.trace_sha256, "feed");
    // With a digest present, its hash is the third part of the id, so the same frame with another
    // trace gets another annotation id.
    EXPECT_EQ(annotation.annotation_id, stable_id("traceann", {"c", "f", "feed"}));
    EXPECT_EQ(annotation.call_site_ids, (std::vector<std::string>{"site"}));
  }
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest(1, 2);
  EXPECT_EQ(TraceAnnotation::from_sensor_frame(frame).summary,
            "rollout trace for ex has 5 events, 1 llm requests, 2 tool calls, status completed, "
            "reward 0.250000");
}

TEST(EvidenceFrames, OutcomeSeverityAndVerifierOutcome) {
  struct Case {
    const char* name;
    double reward;
    bool failed;
    const char* severity;
    const char* outcome;
  };
  // The order of the checks matters: a failure gives "error" even at reward 1.0, and only then
  // does the reward decide. Zero counts as a warning, so the boundary is reward <= 0. That
  // comparison is false for NaN, hence "info"; turning it round into "not greater than zero" would
  // make NaN a warning.
  const Case cases[] = {
      {"failure beats a good reward", 1.0, true, "error", "failed"},
      {"good reward", 1.0, false, "info", "observed"},
      {"zero reward", 0.0, false, "warning", "observed"},
      {"negative reward", -0.5, false, "warning", "observed"},
      {"NaN reward", std::numeric_limits<double>::quiet_NaN(), false, "info", "observed"},
  };
  for (const auto& c : cases) {
    SensorFrame frame = plain_frame();
    frame.reward = c.reward;
    // The frame's status stays "completed", so the "error" severity and the "failed" outcome can
    // come only from the failure being set.
    if (c.failed) frame.failure = failure();
    const auto records = SensorDerivedRecords::from_sensor_frame(frame);
    // Index 0 is the rollout outcome frame. The verifier job must carry the same severity as this
    // frame.
    EXPECT_EQ(records.evidence_frames[0].severity, c.severity) << c.name;
    EXPECT_EQ(records.verifier_job.severity, c.severity) << c.name;
    EXPECT_EQ(records.verifier_job.result["outcome"], c.outcome) << c.name;
    EXPECT_EQ(records.verifier_job.failure.has_value(), c.failed) << c.name;
  }
}

TEST(EvidenceFrames, OutcomeAndTraceSummaryFrames) {
  SensorFrame frame = plain_frame();
  frame.actionable_side_info = Json{{"hint", "h"}};
  frame.failure = failure();
  const auto annotation = TraceAnnotation::from_sensor_frame(frame);
  const auto frames = EvidenceFrame::from_sensor_frame(frame, annotation);
  // Stops the test here if the count is wrong, since the indexing below would otherwise read past
  // the end.
  ASSERT_EQ(frames.size(), 2u);

  const auto& outcome = frames[0];
  EXPECT_EQ(outcome.evidence_frame_id, "evidence_09f38c476302ff54");
  EXPECT_EQ(outcome.kind, "rollout_outcome");
  EXPECT_EQ(outcome.summary,
            "rollout candidate_minibatch on ex produced reward 0.250000 with status completed");
  // Keys are written in sorted order at every level, so the expected text depends on the values
  // and not on the order in which fields were filled.
  EXPECT_EQ(json::write_compact(outcome.to_json()),
            R"({"candidate_id":"c","evidence":{"actionable_side_info":{"hint":"h"},)"
            R"("failure":{"details":{"status":"x"},"failure_type":"container","message":)"
            R"("rollout returned status x","mutated":false,"reason_code":"rollout_not_completed",)"
            R"("retryable":false},"objective_scores":[{"metadata":{},"objective":"outcome_reward",)"
            R"("rationale":"why","source":"container.reward_info","value":0.25}],"reward":0.25,)"
            R"("status":"completed","success_status":null},"evidence_frame_id":)"
            R"("evidence_09f38c476302ff54","kind":"rollout_outcome","metadata":{},"schema_version":)"
            R"("evidence_frame.v1","score":0.25,"sensor_frame_id":"f","severity":"error","source":)"
            R"("container.reward_info","subject_id":"f","subject_type":"sensor_frame","summary":)"
            R"("rollout candidate_minibatch on ex produced reward 0.250000 with status completed"})");

  const auto& summary = frames[1];
  EXPECT_EQ(summary.evidence_frame_id, stable_id("evidence", {"c", "f", "trace_summary"}));
  EXPECT_EQ(summary.subject_type, "trace_annotation");
  EXPECT_EQ(summary.subject_id, annotation.annotation_id);
  EXPECT_EQ(summary.source, "trace_annotation.inline_deterministic");
  EXPECT_EQ(summary.summary, annotation.summary);
  // Tests that the optional is empty; a stored score of 0.0 would count as present. The JSON keeps
  // the key and writes null.
  EXPECT_FALSE(summary.score);
  EXPECT_TRUE(summary.to_json()["score"].is_null());
  // A warning because the frame has no digest. The failure set above does not raise this frame to
  // "error"; it affects the outcome frame.
  EXPECT_EQ(summary.severity, "warning");
  EXPECT_EQ(json::write_compact(summary.evidence),
            R"({"annotation_id":")" + annotation.annotation_id +
                R"(","call_site_ids":[],"confidence":0.35,"event_count":0,"llm_request_count":0,)"
                R"("tool_call_count":0,"trace_sha256":null})");

  // A digest with zero counts is enough for "info", although the failure is still set: presence of
  // the digest decides, not the support it adds.
  frame.trace_digest = digest(0, 0);
  EXPECT_EQ(EvidenceFrame::from_sensor_frame(frame, TraceAnnotation::from_sensor_frame(frame))[1]
                .severity,
            "info");
}

TEST(SensorDerivedRecords, IdsLinkTheRecords) {
  SensorFrame frame = plain_frame();
  // An absent rollout_id must appear as null in the invocation input and in the annotation, not
  // vanish from the JSON.
  frame.rollout_id.reset();
  const auto records = SensorDerivedRecords::from_sensor_frame(frame);
  const std::vector<std::string> ids{records.evidence_frames[0].evidence_frame_id,
                                     records.evidence_frames[1].evidence_frame_id};

  const auto& job = records.verifier_job;
  EXPECT_EQ(job.verifier_job_id, stable_id("verifier", {"c", "f", "container_reward_verifier"}));
  // Order counts as well as content: the outcome frame's id comes first, then the trace summary's.
  EXPECT_EQ(job.evidence_frame_ids, ids);
  EXPECT_EQ(job.summary, "container verifier observed reward 0.250000 for ex");
  EXPECT_EQ(job.score, 0.25);
  EXPECT_EQ(json::write_compact(job.result),
            R"({"objective_scores":[{"metadata":{},"objective":"outcome_reward","rationale":"why",)"
            R"("source":"container.reward_info","value":0.25}],"outcome":"observed","reward":0.25,)"
            R"("status":"completed","success_status":null})");
  EXPECT_TRUE(job.to_json()["failure"].is_null());

  const auto& invocation = records.subagent_invocation;
  EXPECT_EQ(invocation.invocation_id,
            stable_id("subagent", {"c", "f", "rollout_evidence_annotator"}));
  EXPECT_EQ(json::write_compact(invocation.input),
            R"({"candidate_id":"c","reward":0.25,"rollout_id":null,"sensor_frame_id":"f",)"
            R"("status":"completed","trace_digest":null})");
  const auto& result = invocation.result;
  EXPECT_EQ(result.result_id, "subagent_result_19d427d148c09250");
  EXPECT_EQ(result.invocation_id, invocation.invocation_id);
  EXPECT_EQ(result.summary, records.trace_annotation.summary);
  EXPECT_EQ(result.evidence_frame_ids, ids);
  EXPECT_EQ(json::write_compact(result.output),
            R"({"annotation_id":")" + records.trace_annotation.annotation_id +
                R"(","backend":"inline_deterministic","evidence_frame_ids":[")" + ids[0] +
                R"(",")" + ids[1] + R"("]})");

  const Json written = invocation.to_json();
  // The result is nested whole in the invocation, in the same form it has when written alone.
  EXPECT_EQ(json::write_compact(written["result"]), json::write_compact(result.to_json()));
  EXPECT_EQ(json::write_compact(written["result"]["artifact_refs"]), "[]");
  EXPECT_EQ(written["cost_usd"], 0.0);
  EXPECT_TRUE(written["failure"].is_null());
  EXPECT_EQ(json::write_compact(written["usage"]), "{}");
  // The key counts catch a field that is added or dropped without being named in a check above.
  EXPECT_EQ(written.size(), 16u);
  EXPECT_EQ(written["result"].size(), 11u);
  EXPECT_TRUE(records.trace_annotation.to_json()["rollout_id"].is_null());

  frame.trace_digest = digest(1, 1);
  EXPECT_EQ(json::write_compact(
                SensorDerivedRecords::from_sensor_frame(frame).subagent_invocation.input["trace_digest"]),
            json::write_compact(frame.trace_digest->to_json()));
}

// Joins the JSON of the annotation, the evidence frames, the verifier job and the invocation,
// which includes its result, so one string comparison covers every derived record.
std::string written_text(const SensorDerivedRecords& records) {
  std::string text = json::write_compact(records.trace_annotation.to_json());
  for (const auto& frame : records.evidence_frames) text += json::write_compact(frame.to_json());
  text += json::write_compact(records.verifier_job.to_json());
  text += json::write_compact(records.subagent_invocation.to_json());
  return text;
}

TEST(SensorDerivedRecords, SameFrameSameBytesOtherFrameOtherIds) {
  SensorFrame frame = plain_frame();
  frame.trace_digest = digest(1, 0);
  const auto first = SensorDerivedRecords::from_sensor_frame(frame);
  EXPECT_EQ(written_text(first), written_text(SensorDerivedRecords::from_sensor_frame(frame)));

  // Only the sensor frame id changes, while candidate, reward and digest stay the same; that alone
  // must give new ids throughout, or records of two frames would collide.
  frame.sensor_frame_id = "g";
  const auto other = SensorDerivedRecords::from_sensor_frame(frame);
  EXPECT_NE(other.trace_annotation.annotation_id, first.trace_annotation.annotation_id);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(other.evidence_frames[i].evidence_frame_id, first.evidence_frames[i].evidence_frame_id);
  }
  EXPECT_NE(other.verifier_job.verifier_job_id, first.verifier_job.verifier_job_id);
  EXPECT_NE(other.subagent_invocation.invocation_id, first.subagent_invocation.invocation_id);
  EXPECT_NE(other.subagent_invocation.result.result_id,
            first.subagent_invocation.result.result_id);
}

}  // namespace
}  // namespace quarn_optimizer_platform::evidence
