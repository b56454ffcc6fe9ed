/*
 * Checks how a rollout request and response become a sensor frame, how frames and objective scores
 * are read back from JSON, and what the rollout trace payload holds. The builder tests start from
 * a small request and response, swap in the members under test, and go through one helper that
 * returns the result and another that unwraps it. The reader tests feed both parsed values and raw
 * text, because the two paths word their errors differently. Results are mostly compared as
 * compact JSON text, so key order and number format are part of what is pinned. Tables of cases
 * carry a name or their input into the failure message.
 */
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/digest.hpp"
#include "platform/base/json.hpp"
#include "platform/scores.hpp"
#include "platform/sensors.hpp"

namespace quarn_optimizer_platform::sensors {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Gives an identity and a split but no objective, so frames built from it fall back to the default
// objective name.
const char* kRequest = R"({"task_id":"row-7","split":"train"})";
// A rollout id and a reward are enough to build a frame. Tests for absent usage, trace, summary
// and side info depend on this literal staying this bare.
const char* kResponse = R"({"rollout_id":"r1","reward_info":{"outcome_reward":0.5}})";

// Request and response come first so that the candidate id and stage can be defaulted. The call
// inside uses another order, candidate, request, stage, response, and request and response share
// one type, so the compiler would not notice them being swapped.
Result<SensorFrame> build(const Json& request, const Json& response,
                          std::string_view candidate_id = "cand_a",
                          std::string_view stage = "candidate_minibatch") {
  return SensorFrame::from_rollout_response(candidate_id, request, stage, response);
}

// A failed build is recorded as a non-fatal failure and gives back a default frame, so the calling
// test runs on. Callers that index into a list therefore assert its size first.
SensorFrame built(const Json& request, const Json& response) {
  auto frame = build(request, response);
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().to_string());
  return frame.ok() ? std::move(frame).value() : SensorFrame{};
}

// Adds members to the base response.
Json response_with(const char* members) {
  // Each added member replaces the whole top-level member of the same name and is not merged into
  // it. A case that passes its own reward_info must repeat outcome_reward, or the reward of the
  // base response is lost.
  Json response = parse(kResponse);
  const Json added = parse(members);
  for (const auto& [key, value] : added.items()) response[key] = value;
  return response;
}

// The id is a hash of plain concatenation, so where one part ends and the next begins has no
// effect. Adding a separator would change the id of each frame.
TEST(SensorFrameBuilder, IdJoinsCandidateStageAndIdentityWithoutSeparator) {
  // Both calls join to the text cand_acandidate_minibatchrow-7. Moving the h from the stage to the
  // identity leaves the joined text alone, so both expect the same literal id.
  EXPECT_EQ(sensor_frame_id("cand_a", "candidate_minibatch", "row-7"), "sensor_6eb2552ab51d");
  EXPECT_EQ(sensor_frame_id("cand_a", "candidate_minibatc", "hrow-7"), "sensor_6eb2552ab51d");

  // Rollout id, reward, status and split take no part.
  const auto first = built(parse(kRequest), parse(kResponse));
  const auto second = built(parse(R"({"task_id":"row-7","split":"test"})"),
                            parse(R"({"rollout_id":"r2","reward":0.9,"status":"failed"})"));
  EXPECT_EQ(first.sensor_frame_id, "sensor_6eb2552ab51d");
  EXPECT_EQ(second.sensor_frame_id, first.sensor_frame_id);

  // Empty and untrimmed candidate ids and stages are copied and hashed as given.
  auto odd = build(parse(kRequest), parse(kResponse), "", " stage ");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->candidate_id, "");
  EXPECT_EQ(odd->evaluation_stage, " stage ");
  EXPECT_EQ(odd->sensor_frame_id, sensor_frame_id("", " stage ", "row-7"));

  // Written from the digest, the id is the 12-digit cut of the joined text's
  // hex digest, whatever the parts hold.
  const std::vector<std::array<std::string, 3>> parts = {
      {"", "", ""},
      {std::string("c\0d", 3), "\xc3\xa9tape", "\xff"},
      {std::string(200, 'c'), "heldout", std::string(64, '\0')},
  };
  for (const auto& [candidate, stage, identity] : parts) {
    // The explicit lengths in the parts keep NUL bytes in the strings, and \xff is not valid
    // UTF-8, so this holds only if the raw bytes are hashed as they are. The last case joins 200 +
    // 7 + 64 = 271 bytes.
    EXPECT_EQ(sensor_frame_id(candidate, stage, identity),
              "sensor_" + quarn_optimizer_platform::digest::sha256_hex(candidate + stage + identity)
                              .substr(0, 12));
  }
}

// Pins the order of the checks: response shape, rollout id, reward, request shape, identity,
// metadata.failure, then objective_scores. Several cases break two steps at once, and the expected
// message belongs to the earlier one. Reordering the steps changes which error a caller sees.
TEST(SensorFrameBuilder, RefusalsComeInStepOrder) {
  struct Case {
    const char* name;
    const char* request;
    const char* response;
    ErrorKind kind;
    const char* error;
  };
  // The table below keeps a raw pointer into this string, so it has to be declared before the
  // table and stay unmodified while the loop runs.
  const std::string reward_message =
      "container error: rollout response must include numeric reward_info.outcome_reward, "
      "reward_info.score, summary.outcome_reward, or reward";
  // The first case has both a bad request, 7, and a bad response, [1], and reports the response.
  // The second has a blank rollout id and no reward, and reports the id, which shows that spaces
  // alone count as missing. An identity made of spaces is refused the same way, and a null id does
  // not rescue it.
  const Case cases[] = {
      {"response not an object", "7", "[1]", ErrorKind::Json,
       "json error: invalid type: sequence, expected struct RolloutResponse"},
      {"blank rollout id before missing reward", "7", R"({"rollout_id":"   "})",
       ErrorKind::Container, "container error: /rollout response must include rollout_id"},
      {"no rollout id", kRequest, R"({"reward":1})", ErrorKind::Container,
       "container error: /rollout response must include rollout_id"},
      {"missing reward before the request", "7", R"({"rollout_id":"r1"})", ErrorKind::Container,
       reward_message.c_str()},
      {"request not an object", "[]", kResponse, ErrorKind::Container,
       "container error: task must be an object"},
      {"request without identity", R"({"task_id":"  ","id":null})", kResponse,
       ErrorKind::Container, "container error: task must include stable task_id"},
      {"identity before metadata.failure", "{}",
       R"({"rollout_id":"r1","reward":1,"metadata":{"failure":3}})", ErrorKind::Container,
       "container error: task must include stable task_id"},
      {"metadata.failure not a payload", kRequest,
       R"({"rollout_id":"r1","reward":1,"metadata":{"failure":{"failure_type":"timeout"}}})",
       ErrorKind::Container,
       "container error: rollout response metadata.failure must be a failure payload: "
       "missing field `reason_code`"},
      {"metadata.failure before objective_scores", kRequest,
       R"({"rollout_id":"r1","reward":1,"metadata":{"failure":"x"},"objective_scores":null})",
       ErrorKind::Container,
       "container error: rollout response metadata.failure must be a failure payload: "
       "invalid type: string \"x\", expected struct FailurePayload"},
      {"objective_scores null", kRequest, R"({"rollout_id":"r1","reward":1,"objective_scores":null})",
       ErrorKind::Container,
       "container error: rollout response objective_scores must be a list of objective score "
       "objects: invalid type: null, expected a sequence"},
      {"objective score without objective", kRequest,
       R"({"rollout_id":"r1","reward":1,"objective_scores":[{"value":1,"source":"s"}]})",
       ErrorKind::Container,
       "container error: rollout response objective_scores must be a list of objective score "
       "objects: missing field `objective`"},
  };
  for (const auto& c : cases) {
    auto frame = build(parse(c.request), parse(c.response));
    // Stops at the first case that builds after all, since the lines below read the error, which
    // exists only on failure.
    ASSERT_FALSE(frame.ok()) << c.name;
    EXPECT_EQ(frame.error().kind(), c.kind) << c.name;
    EXPECT_EQ(frame.error().to_string(), c.error) << c.name;
  }
}

// Looks at split, then example.split, then task.split. The first one present decides even when it
// is not a string, and then gives "unknown" without trying the next.
TEST(SensorFrameBuilder, FirstSplitMemberFoundDecides) {
  struct Case {
    const char* request;
    const char* split;
  };
  // With split set to 3, the "train" under example is not used and the result is "unknown". A null
  // example.split also ends the search, while an example that is an array or has no split is
  // passed over, so "tk" from task is taken. An empty string is a valid split and stays empty.
  const Case cases[] = {
      {R"({"task_id":"t","split":"train"})", "train"},
      {R"({"task_id":"t","split":3,"example":{"split":"train"}})", "unknown"},
      {R"({"task_id":"t"})", "unknown"},
      {R"({"task_id":"t","split":""})", ""},
      {R"({"task_id":"t","example":{"split":"ex"},"task":{"split":"tk"}})", "ex"},
      {R"({"task_id":"t","example":{"split":null},"task":{"split":"tk"}})", "unknown"},
      {R"({"task_id":"t","example":["split"],"task":{"split":"tk"}})", "tk"},
      {R"({"task_id":"t","example":{},"task":{"split":"tk"}})", "tk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built(parse(c.request), parse(kResponse)).split, c.split) << c.request;
  }
}

TEST(SensorFrameBuilder, IdentityAndCopiedFields) {
  // A number is accepted as identity and turned into text, 17 becoming "17". The same identity
  // fills both example_id and task_id.
  const auto numeric = built(parse(R"({"task_id":17})"), parse(kResponse));
  EXPECT_EQ(numeric.example_id, "17");
  EXPECT_EQ(numeric.task_id, "17");
  // Identity text loses its outer spaces before it is stored, unlike the candidate id, stage and
  // rollout id, which keep theirs.
  const auto trimmed = built(parse(R"({"task_id":"  row  "})"), parse(kResponse));
  EXPECT_EQ(trimmed.example_id, "row");
  EXPECT_EQ(trimmed.task_id, "row");

  // The rollout id has spaces around it to show that the blank check does not trim what is stored.
  // The reward comes from reward_info.score here, since outcome_reward is absent, and the integer
  // 2 is stored as the double 2.0.
  const auto frame = built(parse(kRequest),
                           parse(R"({"rollout_id":" r1 ","reward_info":{"score":2},
                                     "status":"succeeded","success_status":"ok"})"));
  EXPECT_EQ(frame.schema_version, "sensor_frame.v1");
  EXPECT_EQ(frame.rollout_id, " r1 ");
  EXPECT_EQ(frame.reward, 2.0);
  EXPECT_EQ(frame.status, "succeeded");
  EXPECT_EQ(frame.success_status, "ok");
  EXPECT_FALSE(frame.failure);
  EXPECT_TRUE(frame.artifact_refs.empty());
  // An absent success_status stays unset and is not filled from the status.
  EXPECT_FALSE(built(parse(kRequest), parse(kResponse)).success_status);
}

// A payload in metadata.failure wins whatever the status says, even for "completed". Without one,
// a status other than exactly "completed" or "succeeded" produces a generated container failure.
TEST(SensorFrameBuilder, FailureComesFromMetadataBeforeStatus) {
  const char* payload =
      R"({"failure_type":"timeout","reason_code":"slow","message":"m","retryable":true,"mutated":false,"details":{"k":1}})";
  struct Case {
    const char* name;
    // Owns its text because two cases are put together at run time from the payload. A plain
    // pointer would dangle once the temporary string is gone.
    std::string members;
    const char* failure;  // written failure, or null for none
  };
  // The status match is exact in case and spacing, so "Completed" and " completed" both count as
  // failures. The generated message appends the status unchanged, which is why the leading blank
  // case shows two spaces in a row. The array form is read by position as type, reason, message,
  // retryable, mutated, so false,true gives retryable false and mutated true, and the left-out
  // details become an empty object.
  const Case cases[] = {
      {"completed", R"({"status":"completed"})", nullptr},
      {"succeeded", R"({"status":"succeeded"})", nullptr},
      {"capital C", R"({"status":"Completed"})",
       R"({"details":{"status":"Completed"},"failure_type":"container","message":"rollout returned status Completed","mutated":false,"reason_code":"rollout_not_completed","retryable":false})"},
      {"leading blank", R"({"status":" completed"})",
       R"({"details":{"status":" completed"},"failure_type":"container","message":"rollout returned status  completed","mutated":false,"reason_code":"rollout_not_completed","retryable":false})"},
      {"failed with payload", std::string(R"({"status":"failed","metadata":{"failure":)") + payload + "}}",
       R"({"details":{"k":1},"failure_type":"timeout","message":"m","mutated":false,"reason_code":"slow","retryable":true})"},
      {"completed with payload", std::string(R"({"status":"completed","metadata":{"failure":)") + payload + "}}",
       R"({"details":{"k":1},"failure_type":"timeout","message":"m","mutated":false,"reason_code":"slow","retryable":true})"},
      {"payload in array form", R"({"status":"failed","metadata":{"failure":["auth","denied","no",false,true]}})",
       R"({"details":{},"failure_type":"auth","message":"no","mutated":true,"reason_code":"denied","retryable":false})"},
  };
  for (const auto& c : cases) {
    const auto frame = built(parse(kRequest), response_with(c.members.c_str()));
    // Null has to be handled apart, because it stands for no failure and cannot be compared as
    // text.
    if (c.failure == nullptr) {
      EXPECT_FALSE(frame.failure) << c.name;
    } else {
      ASSERT_TRUE(frame.failure) << c.name;
      // The written keys come out in alphabetical order, whatever order the payload used.
      EXPECT_EQ(json::write_compact(frame.failure->serialize()), c.failure) << c.name;
    }
  }
}

TEST(SensorFrameBuilder, ObjectiveScoresFromResponseOrFromReward) {
  // Without objective_scores: one score from the reward.
  auto frame = built(parse(R"({"task_id":"t","objective":"accuracy"})"),
                     response_with(R"({"reward_info":{"outcome_reward":0.25,"details":{"objective":"why"}}})"));
  // The size is asserted before element 0 is read, because an empty list would make the index
  // invalid. The name comes from the request's objective, the rationale from details.objective in
  // reward_info, and the value is the frame's reward, 0.25.
  ASSERT_EQ(frame.objective_scores.size(), 1u);
  EXPECT_EQ(json::write_compact(frame.objective_scores[0].to_json()),
            R"({"metadata":{},"objective":"accuracy","rationale":"why","source":"container.reward_info","value":0.25})");

  struct Case {
    const char* request;
    const char* members;
    const char* objective;
    bool has_rationale;
  };
  // An objective of 5 is not text, so the name falls back to "outcome_reward", while an empty
  // string is text and is kept. A rationale needs details to be an object with a string under
  // objective; the number 3 and the plain string "objective" both leave it unset.
  const Case cases[] = {
      {R"({"task_id":"t","objective":5})", "{}", "outcome_reward", false},
      {R"({"task_id":"t","objective":""})", "{}", "", false},
      {R"({"task_id":"t"})", R"({"reward_info":{"outcome_reward":1,"details":{"objective":3}}})",
       "outcome_reward", false},
      {R"({"task_id":"t"})", R"({"reward_info":{"outcome_reward":1,"details":"objective"}})",
       "outcome_reward", false},
  };
  for (const auto& c : cases) {
    frame = built(parse(c.request), response_with(c.members));
    ASSERT_EQ(frame.objective_scores.size(), 1u) << c.request;
    EXPECT_EQ(frame.objective_scores[0].objective, c.objective) << c.request;
    EXPECT_EQ(frame.objective_scores[0].value, frame.reward) << c.request;
    EXPECT_EQ(frame.objective_scores[0].rationale.has_value(), c.has_rationale) << c.request;
  }

  // A given list is used as read, empty and with repeats.
  frame = built(parse(kRequest), response_with(R"({"objective_scores":[]})"));
  // An empty list given by the response is respected. It does not trigger the score derived from
  // the reward, which is made only when the member is absent.
  EXPECT_TRUE(frame.objective_scores.empty());
  // The middle entry uses the array form, read as objective, value, source, rationale, metadata.
  // The order b, a, b must survive, so the list is neither sorted nor stripped of repeats, and
  // integer values are written as 1.0 and 2.0.
  frame = built(parse(kRequest), response_with(R"({"objective_scores":[
      {"objective":"b","value":1,"source":"s"},["a",2,"t","r",{"k":1}],
      {"objective":"b","value":1,"source":"s"}]})"));
  EXPECT_EQ(json::write_compact(ObjectiveScore::list_to_json(frame.objective_scores)),
            R"([{"metadata":{},"objective":"b","rationale":null,"source":"s","value":1.0},)"
            R"({"metadata":{"k":1},"objective":"a","rationale":"r","source":"t","value":2.0},)"
            R"({"metadata":{},"objective":"b","rationale":null,"source":"s","value":1.0}])");
}

TEST(SensorFrameBuilder, UsageDigestSideInfoAndMetadata) {
  auto bare = built(parse(kRequest), parse(kResponse));
  // The builder turns absent usage into an empty object, whereas the frame reader leaves absent
  // usage null.
  EXPECT_TRUE(bare.usage.is_object());
  EXPECT_TRUE(bare.usage.empty());
  EXPECT_TRUE(bare.to_json()["usage"].is_object());
  EXPECT_FALSE(bare.trace_digest);
  EXPECT_FALSE(bare.actionable_side_info);
  EXPECT_TRUE(bare.metadata.contains("rollout_trace"));
  EXPECT_EQ(bare.metadata.size(), 1u);

  // Kept as its own value so that the digest in the frame can be compared with one computed
  // directly from the same trace.
  const Json trace = parse(R"({"event_history":[{"type":"tool_call","call_site_id":"c"}]})");
  Json response = response_with(R"({
      "usage":{"tokens":3},"summary":{"note":"n"},"actionable_side_info":null,
      "reward_info":{"outcome_reward":0.5,"details":{"why":1}}})");
  response["trace"] = trace;
  const auto full = built(parse(kRequest), response);
  EXPECT_EQ(json::write_compact(full.usage), R"({"tokens":3})");
  ASSERT_TRUE(full.trace_digest);
  EXPECT_TRUE(*full.trace_digest == trace_digest(trace));
  // A side info given as null is set and holds null, while in the bare frame above it is not set.
  // The two states differ in memory although both are written as null.
  ASSERT_TRUE(full.actionable_side_info);
  EXPECT_TRUE(full.actionable_side_info->is_null());
  EXPECT_EQ(json::write_compact(full.metadata["reward_details"]), R"({"why":1})");
  EXPECT_EQ(json::write_compact(full.metadata["summary"]), R"({"note":"n"})");
  EXPECT_EQ(full.metadata["rollout_trace"]["schema_version"], "rollout_trace_payload.v1");

  // An empty summary is dropped from the metadata instead of being stored as {}. The rollout trace
  // is stored regardless.
  const auto empty_summary = built(parse(kRequest), response_with(R"({"summary":{}})"));
  EXPECT_FALSE(empty_summary.metadata.contains("summary"));
  EXPECT_TRUE(empty_summary.metadata.contains("rollout_trace"));
}

TEST(SensorFrameBuilder, ResponseValueIsLeftUnchanged) {
  const Json response = response_with(R"({"metadata":{"gone":null},"created_at":5})");
  // Taken as text before the build, so a change made to the response during the build would show
  // up in the comparison. The null member and the integer 5 are there because a cleaning or
  // converting step would alter them first.
  const std::string before = json::write_compact(response);
  const auto frame = built(parse(kRequest), response);
  EXPECT_EQ(json::write_compact(response), before);
  // The raw response is kept exactly as received, nulls and numbers included.
  EXPECT_EQ(json::write_compact(frame.metadata["rollout_trace"]["raw_response"]), before);
}

TEST(SensorFrameBuilder, ScoreRecordsReadRealFrames) {
  const auto frame = built(parse(R"({"task_id":"t","split":"train","objective":"acc"})"),
                           parse(kResponse));
  // Feeds a built frame, not a handmade one, to the score records, so a change in what the builder
  // fills in shows up here. The one derived score gives one objective and one score record.
  const auto records = scores::SensorScoreRecords::from_sensor_frame(frame);
  ASSERT_EQ(records.scores.size(), 1u);
  ASSERT_EQ(records.objectives.size(), 1u);
  EXPECT_EQ(records.scores[0].objective, "acc");
  EXPECT_EQ(records.scores[0].sensor_frame_id, frame.sensor_frame_id);
  EXPECT_EQ(records.scores[0].split, "train");
  EXPECT_EQ(records.scores[0].value, 0.5);

  // Making a single record from the frame, its objective and its score must give the same text as
  // the batch path, or the two ways of creating records have drifted apart.
  const auto one = scores::ScoreRecord::from_sensor_frame(frame, records.objectives[0],
                                                          frame.objective_scores[0]);
  EXPECT_EQ(json::write_compact(one.to_json()), json::write_compact(records.scores[0].to_json()));
}

// ---- Reader ----

std::string error_of(const Result<SensorFrame>& read) {
  // Gives "ok" for a successful read, so a test that expects an error fails with a readable
  // mismatch and the error is never fetched from a good result.
  return read.ok() ? std::string("ok") : read.error().to_string();
}

TEST(SensorFrameReader, WrittenFrameReadsBackEqual) {
  // Chosen to fill the optional members: the trace gives a digest, and the status "odd" gives a
  // generated failure.
  Json response = response_with(R"({"usage":{"t":1},"success_status":"s",
      "trace":{"event_history":[]},"actionable_side_info":{"hint":"h"},"status":"odd"})");
  auto frame = built(parse(kRequest), response);
  // The frames built above carry no artifact refs, so one is added by hand to take that list
  // through the round trip too.
  frame.artifact_refs.push_back({"rollout_traces/a.json", "trace", "abc", 12, "keep"});
  const Json written = frame.to_json();
  // Unset members are written as well, so the object has a fixed 18 members, the same number the
  // array form allows at most.
  EXPECT_EQ(written.size(), 18u);
  auto from_value = SensorFrame::from_value(written);
  ASSERT_TRUE(from_value.ok()) << error_of(from_value);
  EXPECT_EQ(json::write_compact(from_value->to_json()), json::write_compact(written));
  // The pretty text has line breaks and indentation, so this also shows that the text reader
  // ignores layout. It must agree with the value reader above.
  auto from_text = SensorFrame::from_json_text(json::write_pretty(written));
  ASSERT_TRUE(from_text.ok()) << error_of(from_text);
  EXPECT_EQ(json::write_compact(from_text->to_json()), json::write_compact(written));

  // A null side info is written as null and reads back as absent.
  auto null_side = built(parse(kRequest), response_with(R"({"actionable_side_info":null})"));
  ASSERT_TRUE(null_side.actionable_side_info);
  auto back = SensorFrame::from_value(null_side.to_json());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->actionable_side_info);
  // The texts match although one frame holds a null and the other nothing, because both states are
  // written as null.
  EXPECT_EQ(json::write_compact(back->to_json()), json::write_compact(null_side.to_json()));

  // A reward that is not finite is written as null.
  frame.reward = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN. Such a frame does not read back, since the reader requires a number for the
  // reward.
  EXPECT_TRUE(frame.to_json()["reward"].is_null());
}

TEST(SensorFrameReader, ObjectFormDefaultsAndNullRules) {
  // Lists the required members except reward, which is left out so that a test can supply it as a
  // number or as null. The rollout id is missing on purpose, being optional in the object form.
  const char* required =
      R"("schema_version":"x","sensor_frame_id":"f","candidate_id":"c","example_id":"e",)"
      R"("task_id":"t","split":"s","evaluation_stage":"g","status":"completed")";
  // The extra text must be empty or start with a comma, as it is pasted right after the reward.
  auto with = [&](const char* more) {
    return SensorFrame::from_json_text(std::string("{") + required + ",\"reward\":1" + more + "}");
  };

  auto minimal = with("");
  ASSERT_TRUE(minimal.ok()) << error_of(minimal);
  EXPECT_EQ(minimal->reward, 1.0);
  // Defaults differ by member: absent usage reads as null, absent lists as empty lists, and absent
  // metadata as an empty object.
  EXPECT_TRUE(minimal->usage.is_null());
  EXPECT_TRUE(minimal->objective_scores.empty());
  EXPECT_TRUE(minimal->artifact_refs.empty());
  EXPECT_TRUE(minimal->metadata.is_object() && minimal->metadata.empty());
  EXPECT_FALSE(minimal->rollout_id || minimal->success_status || minimal->trace_digest ||
               minimal->actionable_side_info || minimal->failure);

  // Null means absent for the optional members and is also accepted for usage. A member with an
  // unknown name is skipped, whatever its value holds.
  auto nulls = with(R"(,"rollout_id":null,"success_status":null,"trace_digest":null,)"
                    R"("actionable_side_info":null,"failure":null,"usage":null,"unknown":[{"a":1}])");
  ASSERT_TRUE(nulls.ok()) << error_of(nulls);
  EXPECT_FALSE(nulls->rollout_id || nulls->success_status || nulls->trace_digest ||
               nulls->actionable_side_info || nulls->failure);
  EXPECT_TRUE(nulls->usage.is_null());

  struct Case {
    const char* more;
    const char* error;
  };
  // Lists and metadata may be left out but may not be null. The repeated status is tested through
  // text because the required part already has one, and a parsed object keeps a single member for
  // each key.
  const Case cases[] = {
      {R"(,"objective_scores":null)", "invalid type: null, expected a sequence"},
      {R"(,"artifact_refs":null)", "invalid type: null, expected a sequence"},
      {R"(,"metadata":null)", "invalid type: null, expected a map"},
      {R"(,"status":"again")", "duplicate field `status`"},
      {R"(,"failure":{"failure_type":"nope"})", "unknown variant `nope`"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(with(c.more));
    // Errors from the text reader end with a position, so the message is searched for instead of
    // matched whole, and the column is left open.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.more << ": " << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }

  auto no_reward = SensorFrame::from_json_text(std::string("{") + required + ",\"reward\":null}");
  EXPECT_NE(error_of(no_reward).find("invalid type: null, expected f64"), std::string::npos);
  // Goes through a parsed value so that a member can be erased. Errors from values have no
  // position, which allows an exact comparison here.
  Json no_split = parse((std::string("{") + required + ",\"reward\":1}").c_str());
  no_split.erase("split");
  EXPECT_EQ(error_of(SensorFrame::from_value(no_split)), "json error: missing field `split`");
  EXPECT_EQ(error_of(SensorFrame::from_value(Json("frame"))),
            "json error: invalid type: string \"frame\", expected struct SensorFrame");
}

TEST(SensorFrameReader, ArrayFormTakes10To18Elements) {
  // The ten required places in order, ending with the reward and the status. The rollout id in the
  // fourth place is null but cannot be skipped, because elements are read by position.
  const Json ten = parse(R"(["x","f","c",null,"e","t","s","g",0.5,"completed"])");
  auto short_frame = SensorFrame::from_value(ten);
  ASSERT_TRUE(short_frame.ok()) << error_of(short_frame);
  EXPECT_EQ(short_frame->status, "completed");
  EXPECT_TRUE(short_frame->usage.is_null());
  EXPECT_TRUE(short_frame->metadata.is_object());

  Json eighteen = ten;
  // Adds the eight optional places, 10 + 8 = 18. The first is the success status and the last is
  // the metadata, which are the two checked below.
  for (const char* element :
       {R"("ok")", "[]", R"({"u":1})", "null", "null", "[]", "null", R"({"m":1})"}) {
    eighteen.push_back(parse(element));
  }
  auto full = SensorFrame::from_json_text(json::write_compact(eighteen));
  ASSERT_TRUE(full.ok()) << error_of(full);
  EXPECT_EQ(full->success_status, "ok");
  EXPECT_EQ(json::write_compact(full->metadata), R"({"m":1})");

  Json nine = ten;
  // Erasing by index drops the status from the end, leaving nine elements, one short of the
  // minimum.
  nine.erase(nine.size() - 1);
  EXPECT_EQ(error_of(SensorFrame::from_value(nine)),
            "json error: invalid length 9, expected struct SensorFrame with 18 elements");
  EXPECT_NE(error_of(SensorFrame::from_json_text(json::write_compact(nine)))
                .find("invalid length 9, expected struct SensorFrame with 18 elements"),
            std::string::npos);

  // Too many elements give a different message from too few, and it names the actual length, 19.
  Json nineteen = eighteen;
  nineteen.push_back(1);
  EXPECT_EQ(error_of(SensorFrame::from_value(nineteen)),
            "json error: invalid length 19, expected fewer elements in array");
  EXPECT_FALSE(SensorFrame::from_json_text(json::write_compact(nineteen)).ok());
}

TEST(ObjectiveScoreReader, ShapesAndLengths) {
  struct Case {
    const char* text;
    const char* error;  // null when the value reads
  };
  // The array form needs at least objective, value and source, so two elements are too few, and a
  // sixth is too many. In the object form the value must be a number and metadata may be absent
  // but not null, while a null rationale is fine.
  const Case cases[] = {
      {R"(["o",1,"s"])", nullptr},
      {R"(["o",1,"s",null,{}])", nullptr},
      {R"(["o",1])", "invalid length 2, expected struct ObjectiveScore with 5 elements"},
      {R"(["o",1,"s",null,{},6])", "invalid length 6, expected fewer elements in array"},
      {R"({"objective":"o","source":"s"})", "missing field `value`"},
      {R"({"objective":"o","value":null,"source":"s"})", "invalid type: null, expected f64"},
      {R"({"objective":"o","value":1,"source":"s","metadata":null})",
       "invalid type: null, expected a map"},
      {R"(3)", "invalid type: integer `3`, expected struct ObjectiveScore"},
  };
  for (const auto& c : cases) {
    auto read = ObjectiveScore::from_value(parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().to_string(), std::string("json error: ") + c.error) << c.text;
    }
  }
}

// ---- Rollout trace payload ----

container_contract::RolloutResponse parsed(const Json& raw) {
  // Like the frame helper, this records a failure and returns a default response, so a bad literal
  // shows up without ending the test at once.
  auto response = container_contract::RolloutResponse::from_value(raw);
  EXPECT_TRUE(response.ok());
  return response.ok() ? std::move(response).value() : container_contract::RolloutResponse{};
}

// The raw value is passed next to its parsed form, since the payload keeps the raw text as well as
// the parsed sections. The reward is a separate argument and need not match the one in the
// response.
Json payload_of(const Json& request, const Json& raw, double reward = 0.5) {
  return rollout_trace_payload(request, raw, parsed(raw), reward);
}

TEST(RolloutTracePayload, HoldsTheResponseInItsSections) {
  const Json raw = parse(R"({"rollout_id":"r1","trace_correlation_id":"tc","task_id":"own",
      "status":"failed","status_detail":"d","summary":{"a":1},
      "reward_info":{"outcome_reward":0.5,"details":{"x":1}},
      "metadata":{"candidate":{"p":"q"}},"source":{"s":1},"usage":{"u":2},
      "turns":[{"t":1}],"events":[{"e":1}],"trace":{"event_history":[{"k":1}]}})");
  // The request is a bare string, so it has no task id and the response's "own" is used. Being no
  // object, it is wrapped as {"example": ...} in the task payload.
  const Json payload = payload_of(parse(R"("just text")"), raw);
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  // The 16 keys come out in alphabetical order, so a new section has to be added at its sorted
  // place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "event_history", "events", "outcome", "raw_response", "request",
                      "rollout_id", "schema_version", "substitution_stats", "summary",
                      "task_id", "task_payload", "tool_calls", "trace", "trace_correlation_id",
                      "turns", "usage"}));
  EXPECT_EQ(payload["task_id"], "own");
  EXPECT_EQ(json::write_compact(payload["task_payload"]), R"({"example":"just text"})");
  // The reward_info here is the parsed form, with event_rewards, metrics and score filled in by
  // default. The raw_response section keeps just the two members that were sent.
  EXPECT_EQ(json::write_compact(payload["outcome"]),
            R"({"reward":0.5,"reward_info":{"details":{"x":1},"event_rewards":[],"metrics":{},)"
            R"("outcome_reward":0.5,"score":null},"status":"failed","status_detail":"d",)"
            R"("success_status":null})");
  // The candidate is lifted out of the response's metadata into its own member, and the metadata
  // still keeps its copy.
  EXPECT_EQ(json::write_compact(payload["request"]),
            R"({"candidate":{"p":"q"},"metadata":{"candidate":{"p":"q"}},"source":{"s":1}})");
  EXPECT_EQ(json::write_compact(payload["event_history"]), R"([{"k":1}])");
  EXPECT_EQ(json::write_compact(payload["turns"]), R"([{"t":1}])");
  EXPECT_EQ(json::write_compact(payload["events"]), R"([{"e":1}])");
  EXPECT_EQ(json::write_compact(payload["usage"]), R"({"u":2})");
  EXPECT_EQ(json::write_compact(payload["raw_response"]), json::write_compact(raw));
}

TEST(RolloutTracePayload, NoTraceNaNRewardAndNoCandidate) {
  const Json payload =
      payload_of(parse(kRequest), parse(kResponse), std::numeric_limits<double>::quiet_NaN());
  // An absent trace becomes an empty object and its history an empty list, so readers of the
  // payload can expect those types.
  EXPECT_EQ(json::write_compact(payload["trace"]), "{}");
  EXPECT_EQ(json::write_compact(payload["event_history"]), "[]");
  // NaN and infinity both become null, which keeps the outcome writable as JSON even if the reward
  // could not be computed.
  EXPECT_TRUE(payload["outcome"]["reward"].is_null());
  EXPECT_TRUE(payload["request"]["candidate"].is_null());
  EXPECT_TRUE(payload["rollout_id"] == "r1");
  EXPECT_TRUE(payload["trace_correlation_id"].is_null());
  EXPECT_EQ(json::write_compact(payload["substitution_stats"]),
            R"({"applied":0,"attempted":0,"warnings":[]})");
  EXPECT_TRUE(payload_of(parse(kRequest), parse(kResponse),
                         std::numeric_limits<double>::infinity())["outcome"]["reward"]
                  .is_null());
}

TEST(RolloutTracePayload, ToolCallsAreGatheredFromEverySourceAndCapped) {
  // Found by the raw-response pass and by the trace pass, each time twice.
  const Json nested = response_with(R"({"trace":{"tool_calls":[{"type":"tool_call","n":1}]}})");
  EXPECT_EQ(payload_of(parse(kRequest), nested)["tool_calls"].size(), 4u);

  // Events and turns are scanned again on their own.
  const Json listed =
      response_with(R"({"events":[{"tool_call":1}],"turns":[{"tools":[{"n":2}]}]})");
  // The first pair comes from walking the whole raw response, the second from the separate passes
  // over events and turns. The repeats are expected, so the count is not the number of distinct
  // calls.
  EXPECT_EQ(json::write_compact(payload_of(parse(kRequest), listed)["tool_calls"]),
            R"([{"tool_call":1},{"n":2},{"tool_call":1},{"n":2}])");

  Json many = parse(kResponse);
  many["tool_calls"] = Json::array();
  // These objects have no type, so a walk takes each one once as a list element. The walk of the
  // raw response alone reaches the cap of 100, which is why exactly n = 0 to 99 remain.
  for (int i = 0; i < 150; ++i) many["tool_calls"].push_back(Json{{"n", i}});
  const Json calls = payload_of(parse(kRequest), many)["tool_calls"];
  ASSERT_EQ(calls.size(), 100u);
  EXPECT_EQ(calls.front()["n"], 0);
  EXPECT_EQ(calls.back()["n"], 99);
}

TEST(RolloutTracePayload, SubstitutionStatsScanEventsTwiceAndTurnsOnce) {
  Json raw = response_with(R"({
      "events":[{"kind":"substitution","attempted":2,"applied":-1}],
      "turns":[{"kind":"substitution","attempted":5}]})");
  // Indexing creates the trace and its member, and the reference points into raw. The assignment
  // below replaces the value in place, so the pushes in the loop land in raw itself.
  Json& warnings = raw["trace"]["substitutions"];
  warnings = parse(R"({"kind":"substitution","warnings":[]})");
  for (int i = 0; i < 25; ++i) warnings["warnings"].push_back("w" + std::to_string(i));
  const Json stats = payload_of(parse(kRequest), raw)["substitution_stats"];
  // The event is counted twice, 2 + 2, and the turn once, 5, giving 9. The applied count of -1 is
  // also added twice and is not clamped at zero.
  EXPECT_EQ(stats["attempted"], 2 + 2 + 5);
  EXPECT_EQ(stats["applied"], -2);
  // The trace supplies 25 warnings and the list is cut at 20, keeping the earliest, so the last
  // one left is w19.
  ASSERT_EQ(stats["warnings"].size(), 20u);
  EXPECT_EQ(stats["warnings"][19], "w19");
}

}  // namespace
}  // namespace quarn_optimizer_platform::sensors
