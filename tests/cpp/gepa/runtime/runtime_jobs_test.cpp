/*
 * Exercises how runtime work is written into a job's payload, planned in the workspace database,
 * dispatched to a fake task container or a stub proposer, and settled against its budget. The
 * tests near the top work on plain values; the rest share one fixture that records the run's
 * limits and opens a container, a client and a cache before a test plans anything. The usual path
 * is to plan an effect, run its job through an executor, then read the result back from the
 * outcome, the database rows and the container's request log. Tests about overlapping sends put a
 * transport door in front of curl that holds or breaks one named row until another event lets it
 * go. Rows are recognised by their quoted task id, so requests, cache rows and outcomes can be
 * matched by text.
 */
#include "gepa/runtime/runtime_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/recording_clock.hpp"

#include "gepa/run.hpp"
#include "gepa/runtime.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/http.hpp"
#include "platform/limits.hpp"
#include "platform/workspace.hpp"
#include "gepa/runtime/lent_request.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/workspace_fixture.hpp"

namespace {

namespace runtime = quarn_gepa::runtime;
namespace engine = quarn_gepa::engine;
namespace limits = quarn_optimizer_platform::limits;
namespace jobs = quarn_optimizer_platform::jobs;
namespace cache = quarn_optimizer_platform::cache;
namespace http = quarn_optimizer_platform::http;
namespace system = quarn_optimizer_platform::system;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::config::QuarnOptimizerConfig;
using quarn_optimizer_platform::testing::FakeTaskContainer;
using quarn_writers_test::one;

// ---- Payload ----

jobs::OptimizerJob job_with(Json payload) {
  // The id "job-1" is quoted by the expected error texts of the decoding test, so it and those
  // texts have to change together. The payload is moved in unchecked: a damaged one is refused
  // when `from_job` reads it, not here.
  auto job = jobs::OptimizerJob::create("job-1", "run-1", jobs::OptimizerJobKind::Rollout);
  job.payload = std::move(payload);
  return job;
}

// A well-formed batch of three rows that other tests then damage or extend. Three is needed by the
// case that blanks `rollouts[2].task_id`; with fewer rows, indexing there would add an element to
// the array instead of changing a row.
Json batch_payload_json() {
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (int index = 0; index < 3; ++index) {
    runtime::RuntimeRolloutDispatchItem item;
    // The task id stands twice, inside the request and as the item's own field, so row 1 carries
    // "t1" in both places while its example id is "ex1". The blank-id case changes the item's
    // field and leaves the request's copy alone.
    item.request = Json{{"task", {{"task_id", "t" + std::to_string(index)}}}};
    item.candidate_id = "cand";
    item.stage = "candidate_minibatch";
    item.example_id = "ex" + std::to_string(index);
    item.task_id = "t" + std::to_string(index);
    items.push_back(item);
  }
  return runtime::RuntimeEffectDispatchPayload::rollout_batch("ns", "rollout_request", items)
      .to_json();
}

TEST(RuntimePayload, ProposerRoundTripsThroughTheJob) {
  // The fourth argument, the request, is null and the sixth is an empty string, so the round trip
  // also shows that values which are null or empty come back equal instead of being refused or
  // replaced.
  const auto built = runtime::RuntimeEffectDispatchPayload::proposer(
      "ns", "gepa_proposer", Json{{"a", 1}}, Json(), 3, "", "/tmp/work");
  ASSERT_OK_AND_ASSIGN(auto read, runtime::RuntimeEffectDispatchPayload::from_job(
                                      job_with(built.to_json())));
  EXPECT_EQ(read, built);
}

// Takes the good batch payload, damages it as the case says and compares the complete error text,
// the job's id included. A reworded message therefore fails here even when the right check refused
// the payload.
TEST(RuntimePayload, DecodingAndValidationErrors) {
  struct Case {
    const char* name;
    // Edits the payload in place, which is why the loop builds a new one for each case: damage
    // from one case would otherwise still be there for the next and could be the error that is
    // reported first.
    std::function<void(Json&)> change;
    const char* message;
  };
  const Case kCases[] = {
      {"no keys", [](Json& p) { p = Json::object(); },
       "optimizer invariant violated: optimizer job job-1 has invalid GEPA runtime dispatch "
       "payload: missing field `schema_version`"},
      {"no kind", [](Json& p) { p.erase("dispatch_kind"); },
       "optimizer invariant violated: optimizer job job-1 has invalid GEPA runtime dispatch "
       "payload: missing field `dispatch_kind`"},
      {"capital kind", [](Json& p) { p["dispatch_kind"] = "Rollout"; },
       "optimizer invariant violated: optimizer job job-1 has invalid GEPA runtime dispatch "
       "payload: unknown variant `Rollout`, expected one of `proposer`, `rollout`, "
       "`rollout_batch`"},
      {"schema v2", [](Json& p) { p["schema_version"] = "gepa_runtime_job.v2"; },
       "optimizer invariant violated: optimizer job job-1 has unsupported GEPA runtime job "
       "schema_version gepa_runtime_job.v2"},
      {"third task id blank", [](Json& p) { p["rollouts"][2]["task_id"] = "  "; },
       "optimizer invariant violated: optimizer job job-1 has empty GEPA runtime payload field "
       "rollouts[2].task_id"},
      {"empty batch", [](Json& p) { p["rollouts"] = Json::array(); },
       "optimizer invariant violated: optimizer job job-1 has empty rollout batch"},
      {"empty profile first", [](Json& p) {
         // Two faults at once: no rows and an empty profile. The expected text names
         // `cache_profile`, so the test pins the order of the checks as well, with the empty field
         // reported ahead of the empty batch.
         p["rollouts"] = Json::array();
         p["cache_profile"] = "";
       },
       "optimizer invariant violated: optimizer job job-1 has empty GEPA runtime payload field "
       "cache_profile"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Json payload = batch_payload_json();
    test_case.change(payload);
    auto read = runtime::RuntimeEffectDispatchPayload::from_job(job_with(payload));
    // Stops this test before `error()` is asked of a result that read well. The text compared on
    // the next line is the entire message, with the error kind's prefix in front.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), test_case.message);
  }
}

// A stored batch outcome reads its lists where they stand: the same
// outcomes, failures and errors for lists present, absent, null or of the
// wrong type, and for members it does not know.
TEST(RuntimePayload, StoredBatchOutcomesReadTheirLists) {
  // The one outcome and the one failure that the readable cases are compared with. Their fields
  // differ from the defaults, so a field lost on the way through JSON shows up when `to_json` of
  // the record read is compared with `to_json` of this one.
  engine::StoredRolloutOutcome outcome;
  outcome.candidate_id = "cand";
  outcome.response = Json{{"rollout_id", "r"}, {"n", std::uint64_t{3}}};
  outcome.reward = 0.5;
  outcome.stage = "s";
  outcome.example_id = "e";
  outcome.dispatch_chunk_index = 2;
  engine::StoredRolloutFailure failure;
  failure.candidate_id = "cand";
  failure.stage = "s";
  failure.example_id = "f";
  runtime::StoredRuntimeOutcome both;
  // The same outcome twice against a single failure gives the two lists different lengths, 2 and
  // 1, so a reader that swapped or merged them would fail on the counts alone.
  both.kind = runtime::StoredRolloutBatchOutcome{{outcome, outcome}, {failure}, {}};
  ASSERT_OK_AND_ASSIGN(const Json written, both.serialize());
  // The lists are cut out of a value the serializer wrote, so the hand-built cases below vary the
  // envelope around them while their items stay in the form that is really stored.
  const Json outcomes = written["outcomes"];
  const Json failures = written["failures"];
  struct Case {
    const char* name;
    Json value;
    std::size_t outcome_count;
    std::size_t failure_count;
    // Null means the value must read, and then the two counts apply. With a text given, the loop
    // checks the error and moves on, so the zero counts in those rows are not looked at.
    const char* error;
  };
  // The two lists are not treated alike. `failures` may be left out and then reads as an empty
  // list, while leaving out `outcomes` is an error; a null is refused for both, because it is a
  // value of the wrong type and not an absent member.
  const Case kCases[] = {
      {"both", written, 2, 1, nullptr},
      {"no failures", Json{{"kind", "rollout_batch"}, {"outcomes", outcomes}}, 2, 0, nullptr},
      {"unknown member",
       Json{{"kind", "rollout_batch"}, {"outcomes", outcomes}, {"extra", Json::array({1})}}, 2, 0,
       nullptr},
      {"empty", Json{{"kind", "rollout_batch"}, {"outcomes", Json::array()},
                     {"failures", Json::array()}}, 0, 0, nullptr},
      {"no outcomes", Json{{"kind", "rollout_batch"}, {"failures", failures}}, 0, 0,
       "json error: missing field `outcomes`"},
      {"outcomes text", Json{{"kind", "rollout_batch"}, {"outcomes", "x"}}, 0, 0, "json error: invalid type: string \"x\", expected a sequence"},
      {"outcomes null", Json{{"kind", "rollout_batch"}, {"outcomes", nullptr}}, 0, 0, "json error: invalid type: null, expected a sequence"},
      {"failures null", Json{{"kind", "rollout_batch"}, {"outcomes", outcomes},
                             {"failures", nullptr}}, 0, 0, "json error: invalid type: null, expected a sequence"},
      {"failures number", Json{{"kind", "rollout_batch"}, {"outcomes", outcomes},
                               {"failures", 3}}, 0, 0, "json error: invalid type: integer `3`, expected a sequence"},
      {"bad outcome", Json{{"kind", "rollout_batch"}, {"outcomes", Json::array({Json{{"reward", "x"}}})}},
       0, 0, "json error: invalid type: string \"x\", expected f64"},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    auto read = runtime::StoredRuntimeOutcome::from_value(test_case.value);
    if (test_case.error != nullptr) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().to_string(), test_case.error);
      continue;
    }
    ASSERT_OK(read.ok() ? quarn_optimizer_platform::Status() : read.error());
    // `std::get` throws when the variant holds another alternative, so a batch read as a single
    // rollout or as a proposer outcome ends the test here rather than being counted as an empty
    // batch.
    const auto& batch = std::get<runtime::StoredRolloutBatchOutcome>(read->kind);
    ASSERT_EQ(batch.outcomes.size(), test_case.outcome_count);
    ASSERT_EQ(batch.failures.size(), test_case.failure_count);
    // Every item is compared with the same record, since the stored list is that record twice.
    // Comparing through `to_json` covers the fields that are written out, the response and the
    // chunk index among them.
    for (const auto& read_outcome : batch.outcomes) {
      EXPECT_EQ(read_outcome.to_json(), outcome.to_json());
    }
    for (const auto& read_failure : batch.failures) {
      EXPECT_EQ(read_failure.to_json(), failure.to_json());
    }
  }
}

// The outcome's stored value built with each response copied once, or
// moved, is the stored record's own, response for response in item order;
// the value that takes the responses leaves none in the outcome.
TEST(RuntimePayload, StoredOutcomeValueIsTheStoredRecordsValue) {
  const auto rollout = [](std::string candidate, std::string example, Json response) {
    runtime::RuntimeRolloutOutcome item;
    item.candidate_id = std::move(candidate);
    item.example_id = std::move(example);
    item.stage = "seed_full_train";
    // Built from the item's own field, because the `example` parameter has been moved from by now.
    // The row "e0" gets "key-e0"; reading the parameter here would give a key without a dependable
    // id.
    item.cache_key = "key-" + item.example_id;
    item.reward = 0.25;
    item.dispatch_chunk_index = 1;
    item.response_value = std::move(response);
    return item;
  };
  runtime::RuntimeRolloutBatchOutcome batch;
  // The middle row has a null response, so response order can be told from list order: dropping
  // the null instead of keeping its place would pair "r2" with "e1". The two candidates and the
  // nested non-ASCII text guard against grouping and re-encoding.
  batch.outcomes = {rollout("c1", "e0", Json{{"rollout_id", "r0"}, {"trace", {1, 2}}}),
                    rollout("c2", "e1", nullptr),
                    rollout("c1", "e2", Json{{"rollout_id", "r2"}, {"nested", {{"a", "\u00e9"}}}})};
  batch.failures.push_back({"c1", "seed_full_train", "e3", runtime::FailurePayload{}});
  runtime::RuntimeProposerOutcome proposer;
  proposer.response = Json{{"choices", Json::array()}};
  proposer.backend = "chat";
  struct Case {
    const char* name;
    runtime::RuntimeEffectOutcome outcome;
  };
  // The cases reach the three kinds of outcome used here, batch, single rollout and proposer, with
  // an empty batch and a null response as the edges. A new kind of outcome needs a case here to be
  // held to the same equality.
  const Case kCases[] = {
      {"batch", batch},
      {"empty batch", runtime::RuntimeRolloutBatchOutcome{}},
      {"one rollout", rollout("c1", "e0", Json{{"rollout_id", "r0"}})},
      {"one rollout, null response", rollout("c1", "e0", nullptr)},
      {"proposer", proposer},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The long way round serves as the reference: build the stored record, then serialize it. The
    // two direct builders below have to give an equal value, so the record type and the shortcuts
    // cannot drift apart unnoticed.
    ASSERT_OK_AND_ASSIGN(const Json expected, runtime::stored_runtime_outcome(c.outcome).serialize());
    ASSERT_OK_AND_ASSIGN(const Json built, runtime::stored_runtime_outcome_value(c.outcome));
    EXPECT_EQ(built, expected);
    // The taking builder empties the outcome it is handed, so it works on a copy. `c` is const and
    // also supplies the expected value, which has to stay whole.
    runtime::RuntimeEffectOutcome taken_from = c.outcome;
    ASSERT_OK_AND_ASSIGN(const Json taken, runtime::take_stored_runtime_outcome_value(taken_from));
    EXPECT_EQ(taken, expected);
    // Gathers the responses still reachable in the outcome after the take. A proposer outcome
    // matches neither branch and leaves the list empty, so for that case the value alone is
    // compared and nothing is claimed about what is left behind.
    std::vector<const Json*> left;
    if (const auto* one = std::get_if<runtime::RuntimeRolloutOutcome>(&taken_from)) {
      left.push_back(&one->response_value);
    } else if (const auto* many = std::get_if<runtime::RuntimeRolloutBatchOutcome>(&taken_from)) {
      for (const auto& item : many->outcomes) left.push_back(&item.response_value);
    }
    for (const Json* response : left) EXPECT_TRUE(response->is_null()) << *response;
  }
}

// The stored outcome's text is the compact text of its value, the
// responses whose text was written where they arrived taken as those texts
// (a response without one written from its value); a response text given is
// the one the stored text holds.
TEST(RuntimePayload, StoredOutcomeTextTakesTheResponsesTexts) {
  using quarn_optimizer_platform::json::write_compact;
  const auto rollout = [](std::string example, Json response, bool with_text) {
    runtime::RuntimeRolloutOutcome item;
    item.candidate_id = "c1";
    item.example_id = std::move(example);
    item.stage = "seed_full_train";
    item.cache_key = "key-" + item.example_id;
    item.reward = 0.5;
    item.response_value = std::move(response);
    // Written from the item, since `response` was moved into it on the line before. A null
    // response with a text gets "null", which is a text that is present and so differs from having
    // none.
    if (with_text) item.response_text = write_compact(item.response_value);
    return item;
  };
  // Nested objects, an array and a non-ASCII letter make the compact text long and distinctive.
  // The case with a given text later searches the whole stored text for it, which depends on this
  // response appearing there once and unaltered.
  const Json traced = Json{{"rollout_id", "r0"}, {"trace", {{"steps", {1, 2}}, {"b", "\u00e9"}}}};
  runtime::RuntimeRolloutBatchOutcome texts;
  texts.outcomes = {rollout("e0", traced, true), rollout("e1", nullptr, true),
                    rollout("e2", Json{{"rollout_id", "r2"}}, true)};
  texts.failures.push_back({"c1", "seed_full_train", "e3", runtime::FailurePayload{}});
  runtime::RuntimeRolloutBatchOutcome one_without = texts;
  // Mixes both sources in one batch: rows 0 and 2 still bring their texts while row 1 has to be
  // written from its null value. A writer that chose one way for the batch as a whole would go
  // wrong here.
  one_without.outcomes[1].response_text.reset();
  runtime::RuntimeRolloutBatchOutcome given = texts;
  // Deliberately differs from the compact text of the row's value. That difference shows which
  // source was used: writing from the value would put the traced object in the stored text,
  // whereas the expected text has "given" at that place.
  given.outcomes[0].response_text = "\"given\"";
  runtime::RuntimeProposerOutcome proposer;
  proposer.response = Json{{"choices", Json::array()}};
  struct Case {
    const char* name;
    runtime::RuntimeEffectOutcome outcome;
    // Replaces the first response's compact text in the value's text.
    const char* written_as = nullptr;
  };
  const Case kCases[] = {
      {"batch, each response with its text", texts},
      {"batch, a response without its text", one_without},
      {"empty batch", runtime::RuntimeRolloutBatchOutcome{}},
      {"one rollout with its text", rollout("e0", traced, true)},
      {"one rollout without", rollout("e0", traced, false)},
      {"proposer", proposer},
      {"a text given", given, "\"given\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const Json expected, runtime::stored_runtime_outcome(c.outcome).serialize());
    std::string expected_text = write_compact(expected);
    // The expected text for a given response is made by writing the value's text and swapping the
    // one response in it. Only the text is altered; the value is still expected to equal the
    // record's, because it is built from `response_value` and not from the text.
    if (c.written_as != nullptr) {
      const std::string real = write_compact(traced);
      const auto at = expected_text.find(real);
      ASSERT_NE(at, std::string::npos);
      expected_text.replace(at, real.size(), c.written_as);
    }
    std::string copied_text;
    // The extra pointer asks for the text as well as the value. Both come from one call, so the
    // test checks them together: the value against the record's, then the text against the one
    // prepared above.
    ASSERT_OK_AND_ASSIGN(const Json copied,
                         runtime::stored_runtime_outcome_value(c.outcome, &copied_text));
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(copied_text, expected_text);
    runtime::RuntimeEffectOutcome taken_from = c.outcome;
    std::string taken_text;
    ASSERT_OK_AND_ASSIGN(const Json taken,
                         runtime::take_stored_runtime_outcome_value(taken_from, &taken_text));
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(taken_text, expected_text);
    // Taking has to give up the texts along with the values, or a batch would go on holding its
    // responses in written form. The check covers batches; for a single rollout and a proposer the
    // value and text comparisons above are the whole test.
    if (const auto* many = std::get_if<runtime::RuntimeRolloutBatchOutcome>(&taken_from)) {
      for (const auto& item : many->outcomes) EXPECT_FALSE(item.response_text) << *item.response_text;
    }
  }
}

// A job's owner that takes its stored outcome reads what the copying read
// gives; a payload whose outcome does not read is left as it was.
TEST(RuntimePayload, TakingTheStoredOutcomeReadsAsCopyingIt) {
  // The base record for both stored forms. It is copied into the batch before it is altered
  // further down, so the order matters: the copies keep the candidate id "cand", and the later
  // clearing touches the single rollout alone.
  engine::StoredRolloutOutcome item;
  item.candidate_id = "cand";
  item.response = Json{{"rollout_id", "r"}, {"trace", {{"steps", {1, 2, 3}}}}};
  item.stage = "s";
  item.example_id = "e";
  engine::StoredRolloutOutcome other = item;
  other.response = Json{{"rollout_id", "r2"}};
  other.example_id = "e2";
  engine::StoredRolloutOutcome bare = item;
  runtime::StoredRuntimeOutcome batch;
  batch.kind = runtime::StoredRolloutBatchOutcome{{item, other, bare}, {}, {}};
  ASSERT_OK_AND_ASSIGN(Json batch_value, batch.serialize());
  // Removes the response from the third item, which was an ordinary copy until now. The batch then
  // holds two rows with a response and one with no such member at all, a state the taking read has
  // to treat as the copying read does.
  batch_value["outcomes"][2].erase("response");
  runtime::StoredRuntimeOutcome single;
  // An empty candidate id on the single rollout only. The batch was serialized already and keeps
  // "cand", so the one-rollout case also covers a record with an empty field.
  item.candidate_id.clear();
  single.kind = item;
  ASSERT_OK_AND_ASSIGN(const Json single_value, single.serialize());
  Json odd_response = batch_value;
  odd_response["outcomes"][1]["response"] = "a text";
  Json bad_item = batch_value;
  // The bad reward is in the second of three items, so the first has already been passed when the
  // read fails. A taking read that moved responses out as it went would have emptied the first
  // item, and the payload comparison below would catch it.
  bad_item["outcomes"][1]["reward"] = "x";
  Json bad_single = single_value;
  bad_single["usage"] = 3;
  struct Case {
    const char* name;
    Json payload;
  };
  // Beyond the two good shapes, the cases cover a response of an unusual type, payloads with
  // nothing to read, and four outcomes meant to test failure: a bad row, a bad member of a single
  // rollout, an unknown kind and a kind that is no text.
  const Case kCases[] = {
      {"batch", Json{{"runtime_outcome", batch_value}, {"other", 1}}},
      {"one rollout", Json{{"runtime_outcome", single_value}}},
      {"a response that is no object", Json{{"runtime_outcome", odd_response}}},
      {"no outcome", Json{{"other", 1}}},
      {"not an object", Json::array()},
      {"a bad item", Json{{"runtime_outcome", bad_item}}},
      {"a bad single", Json{{"runtime_outcome", bad_single}}},
      {"kind unknown", Json{{"runtime_outcome", {{"kind", "other"}, {"response", 1}}}}},
      {"kind not a text", Json{{"runtime_outcome", {{"kind", 3}, {"response", 1}}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    jobs::OptimizerJob job;
    job.payload = c.payload;
    // The copying read goes first and leaves the job as it was. In the other order the taking read
    // would have moved the responses out of the payload, and the copying one would be compared on
    // what remained.
    const auto copied = runtime::stored_runtime_outcome_of_job(job);
    const auto taken = runtime::take_stored_runtime_outcome_of_job(job);
    ASSERT_EQ(taken.ok(), copied.ok());
    if (!copied.ok()) {
      EXPECT_EQ(taken.error().to_string(), copied.error().to_string());
      // A failed take must not have cost the job anything: the payload is compared whole with the
      // case's original, so a moved response or an erased member would show even though the error
      // text is right.
      EXPECT_EQ(job.payload, c.payload);
      continue;
    }
    // Success has two forms, an outcome or none, as for a payload without one. Whether there is an
    // outcome is compared before the outcomes themselves, since reading through an empty optional
    // would be undefined.
    ASSERT_EQ(taken->has_value(), copied->has_value());
    if (!copied->has_value()) continue;
    ASSERT_OK_AND_ASSIGN(const Json taken_value, (*taken)->serialize());
    ASSERT_OK_AND_ASSIGN(const Json copied_value, (*copied)->serialize());
    EXPECT_EQ(taken_value, copied_value);
  }
}

// ---- Terminal metadata and retry rule ----

// The summary that moves members out of its payload is the copying one.
TEST(RuntimePayload, MovingSummaryMatchesTheCopyingOne) {
  Json payload = batch_payload_json();
  payload["runtime_effect_id"] = "effect_1";
  // The count sits inside `effect_payload`, yet the test reads it at the top of the summary. The
  // summary therefore lifts it out, and the moving form has to do so before or without disturbing
  // what it moves.
  payload["effect_payload"] = Json{{"candidate_ids", {"cand"}}, {"rollout_count", 3}};
  payload["runtime_outcome"] = Json{{"kind", "rollout_batch"}, {"outcomes", Json::array()}};
  payload["request"] = Json{{"backend", "b"}, {"candidates", Json::array({Json{{"candidate_id", "c"}}})}};
  const Json copied = runtime::runtime_job_summary(payload);
  EXPECT_EQ(copied["rollout_count"], 3);
  EXPECT_TRUE(copied.contains("request_summary"));
  EXPECT_EQ(copied["runtime_outcome"], payload["runtime_outcome"]);
  // The moving form gets a copy of its own. The result to match was taken from the untouched
  // payload just above, so the two forms start from equal input and any difference lies in the
  // moving itself.
  Json moved_from = payload;
  EXPECT_EQ(runtime::runtime_job_summary(std::move(moved_from)), copied);
  // A payload that is no object is summarised exactly like an empty one, with no error and no
  // exception. Indexing a JSON string by member name would throw, so this pins the guard in the
  // moving form.
  EXPECT_EQ(runtime::runtime_job_summary(Json("not an object")),
            runtime::runtime_job_summary(Json::object()));
}

// A proposer's request carries every candidate with every frame; the stored
// summary counts the frames (stored in their own table) and does not repeat
// them, so a long run's proposer jobs do not grow with its history.
TEST(RuntimePayload, ARequestSummaryCountsTheCandidatesFramesWithoutRepeatingThem) {
  // Builds a candidate with as many frames as asked, with ids such as "p-0" and "p-1". The frames
  // are the part that grows; the reward beside them is a plain field that the summary is expected
  // to keep.
  const auto candidate = [](const std::string& id, std::size_t frames) {
    Json value{{"candidate_id", id}, {"train_reward", 0.5}, {"sensor_frames", Json::array()}};
    for (std::size_t i = 0; i < frames; ++i) {
      value["sensor_frames"].push_back(
          Json{{"sensor_frame_id", id + "-" + std::to_string(i)}, {"reward", 0.5}});
    }
    return value;
  };
  // The same limit of 600 bytes is held for 1 frame and for 300. At 300, the parent and two
  // candidates carry 900 frames of about 40 bytes, some 36,000 bytes, so a summary that repeated
  // any one list would be far over it.
  for (const std::size_t frames : {std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(frames);
    Json payload{{"schema_version", "v"},
                 {"request",
                  Json{{"backend", "b"},
                       {"parent", candidate("p", frames)},
                       {"candidates", Json::array({candidate("p", frames), candidate("c", frames)})}}}};
    const Json summary = runtime::runtime_job_summary(payload)["request_summary"];
    EXPECT_EQ(summary["parent"]["sensor_frame_count"], frames);
    EXPECT_EQ(summary["candidates"][1]["sensor_frame_count"], frames);
    EXPECT_EQ(summary["candidates"][1]["train_reward"], 0.5);
    EXPECT_FALSE(summary["parent"].contains("sensor_frames"));
    EXPECT_FALSE(summary["candidates"][0].contains("sensor_frames"));
    EXPECT_LT(summary.dump().size(), 600u);
  }
  // The candidate summary on its own still lists them.
  EXPECT_EQ(runtime::compact_candidate_value_summary(candidate("c", 2))["sensor_frames"].size(), 2u);
}

TEST(RuntimeTerminalMetadata, BatchLatencyPercentiles) {
  runtime::RuntimeRolloutBatchOutcome batch;
  // The latencies come in falling order, so a percentile taken without sorting would pick from the
  // wrong end. Each outcome also costs 0.5, which gives the total of 1.0 checked below.
  for (double latency : {3.0, 1.0}) {
    runtime::RuntimeRolloutOutcome outcome;
    outcome.stage = "s";
    outcome.dispatch_wall_seconds = latency;
    outcome.reported_cost_usd = 0.5;
    outcome.cost_usd = 0.5;
    batch.outcomes.push_back(outcome);
  }
  batch.failures.push_back({"c", "s", "ex9", {}});
  const auto summary = runtime::terminal_metadata(batch);
  // Sorted, the two latencies are 1.0 and 3.0, and both percentiles land on the upper one. The p50
  // is therefore a measured value, 3.0, and not the mean of 2.0; the serial estimate is their sum,
  // 4.0.
  EXPECT_EQ(summary.metadata["uncached_latency_p50_seconds"], 3.0);
  EXPECT_EQ(summary.metadata["uncached_latency_p95_seconds"], 3.0);
  EXPECT_EQ(summary.metadata["estimated_serial_wall_seconds"], 4.0);
  EXPECT_EQ(summary.metadata["failed_example_ids"], Json::array({"ex9"}));
  // The failed row has the stage "s" too, but the stage count stays at 2 and so does the rollout
  // count. A failure is listed by its example id and is left out of the counts of finished work.
  EXPECT_EQ(summary.metadata["stages"], Json({{"s", 2}}));
  EXPECT_EQ(summary.reported_cost_usd, 1.0);
  EXPECT_EQ(summary.rollout_count, 2u);
}

// A row that failed before it was sent again, and one that failed for good,
// are each charged what their tries reported spent, on top of the outcome.
TEST(RuntimeTerminalMetadata, EveryFailedTryIsCharged) {
  // The same failure is put first among the kept failures and then among the retried ones, with
  // the same sums expected both times. That shows the charge does not depend on whether the try
  // was followed by another.
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "a try sent again" : "a try kept as failed");
    runtime::RuntimeRolloutBatchOutcome batch;
    runtime::RuntimeRolloutOutcome outcome;
    outcome.stage = "s";
    outcome.reported_cost_usd = 0.5;
    outcome.cost_usd = 0.5;
    outcome.usage.prompt_tokens = 10;
    batch.outcomes.push_back(outcome);
    quarn_gepa::engine::SpentWork spent;
    spent.usage.prompt_tokens = 3;
    spent.cost_usd = 0.25;
    // What a failed try spent has no field of its own; it travels in the failure's details under
    // `kSpentWorkDetail`. Leaving the detail out would make the try look free, since nothing else
    // in this record carries the 0.25 or the 3 tokens.
    runtime::RuntimeRolloutFailure failure{
        "c", "s", "ex1",
        quarn_optimizer_platform::failures::FailurePayload::from_optimizer_error(
            quarn_optimizer_platform::OptimizerError::container("timed out"))
            .with_detail(std::string(runtime::kSpentWorkDetail), spent.to_json())};
    (retried ? batch.retried_failures : batch.failures).push_back(std::move(failure));
    const auto summary = runtime::terminal_metadata(batch);
    // The outcome's 0.5 and the failed try's 0.25 make 0.75, and 10 and 3 prompt tokens make 13.
    // Both cost totals include the failed try, so the reported one cannot be lower than what was
    // really charged.
    EXPECT_EQ(summary.cost_usd, 0.75);
    EXPECT_EQ(summary.reported_cost_usd, 0.75);
    EXPECT_EQ(summary.usage.prompt_tokens, 13u);
    // Only the outcome counts as a rollout.
    EXPECT_EQ(summary.rollout_count, 1u);
  }
}

TEST(RuntimeRetryRule, RetryableErrorsByKind) {
  using quarn_optimizer_platform::OptimizerError;
  struct Case {
    int status;
    bool retried;
  };
  // Two client-range statuses, 425 and 429, are retryable while 400, 401 and 404 are not, so the
  // rule cannot be reduced to "500 and above". The 599 case checks the top end of the server
  // range, beyond the usual named statuses.
  const Case kCases[] = {{503, true}, {425, true}, {599, true}, {429, true},
                         {404, false}, {401, false}, {400, false}};
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(test_case.status);
    EXPECT_EQ(runtime::is_retryable_runtime_error(
                  jobs::OptimizerJobKind::Rollout,
                  OptimizerError::container_http_status(
                      "/rollout", static_cast<std::uint16_t>(test_case.status), "")),
              test_case.retried);
  }
  // The rule looks at the job kind together with the error. An invariant error is final for a
  // rollout, a proposer error is worth another try for a proposer job, and a checkpoint job is
  // refused a retry even for an http error.
  EXPECT_FALSE(runtime::is_retryable_runtime_error(jobs::OptimizerJobKind::Rollout,
                                                   OptimizerError::invariant("x")));
  EXPECT_TRUE(runtime::is_retryable_runtime_error(jobs::OptimizerJobKind::Proposer,
                                                  OptimizerError::proposer("x")));
  EXPECT_FALSE(runtime::is_retryable_runtime_error(jobs::OptimizerJobKind::Checkpoint,
                                                   OptimizerError::http("x")));
}

TEST(RuntimeRollout, PricingOfKnownModels) {
  // A million tokens each way makes the price easy to follow: the prompt side alone comes to 0.15,
  // as the pricing table test shows, and the completion side adds 0.60, giving the 0.75 expected
  // below.
  Json answer = {{"rollout_id", "r1"},
                 {"status", "completed"},
                 {"reward_info", {{"outcome_reward", 0.5}}},
                 {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}}}};
  // Provider and model are given in mixed case and the model with spaces around it, yet the price
  // is found, so both are normalised before the lookup. The match is still on the complete name,
  // as the prefixed provider in the pricing table test shows.
  ASSERT_OK_AND_ASSIGN(auto outcome, runtime::rollout_outcome_from_value(
                                         "c", answer, "k", false, "s", "e", "OpenAI",
                                         "  GPT-4O-MINI "));
  ASSERT_TRUE(outcome.reported_cost_usd.has_value());
  EXPECT_NEAR(*outcome.reported_cost_usd, 0.75, 1e-12);
  EXPECT_EQ(outcome.response_value["usage"]["cost_source"], "openai_gpt_4o_mini_static_price");
  Json bad = answer;
  // A reward that is not a number makes the answer an error instead of a rollout scored zero.
  // Letting it through would spread into sums and comparisons, where a NaN compares unequal even
  // to itself.
  bad["reward_info"]["outcome_reward"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(runtime::rollout_outcome_from_value("c", bad, "k", false, "s", "e", "x", "y").ok());
}

// ---- Against the fake task container ----

class RuntimeJobsTest : public quarn_writers_test::WorkspaceFixture {
 protected:
  // The base fixture goes first because it supplies `store()` and `dir_`. The limits are recorded
  // next, since planning is admitted or rejected against them, and the container is started before
  // the client, which needs its address.
  void SetUp() override {
    WorkspaceFixture::SetUp();
    limits::RunLimitsInput input;
    input.run_id = "run-1";
    input.max_total_rollouts = max_rollouts_;
    input.stop_policy = "stop";
    ASSERT_OK(quarn_optimizer_platform::workspace::record_run_limits(
        store(), limits::RunLimitsRecord::from_input(input)));
    ASSERT_OK_AND_ASSIGN(fake_, FakeTaskContainer::start());
    ASSERT_OK_AND_ASSIGN(auto client, http::ContainerClient::for_url(fake_->url()));
    client_.emplace(std::move(client));
    // The size bound is 1 << 28, or 268,435,456 bytes, far more than these small answers need. The
    // file name matters: other tests open "cache.sqlite" by name to add a trigger or to read its
    // rows.
    ASSERT_OK_AND_ASSIGN(auto opened, cache::RequestCache::open_with_max_bytes(
                                          dir_.file("cache.sqlite"), cache::CacheMode::ReadWrite,
                                          1 << 28));
    cache_.emplace(std::move(opened));
    // Defaults for the tests: submissions that answer at once, on four workers. A test that wants
    // another mode or width changes `config_` before it builds an executor; several set one worker
    // so that rows are sent in their order.
    config_.gepa.rollout_submission_mode = "sync";
    config_.gepa.pipeline.workers.rollout = 4;
  }

  // One number gives a row its identity: row 2 has the task id and example id "train-2", in the
  // request as well. Tests look for the name with its quotes in a request's text, so that row 1
  // would not match a row 10.
  runtime::RuntimeRolloutDispatchItem item(int index) {
    runtime::RuntimeRolloutDispatchItem out;
    out.request = Json{{"task", {{"task_id", "train-" + std::to_string(index)}}},
                       {"candidate", {{"prompt", "p"}}}};
    out.candidate_id = "cand";
    out.stage = "candidate_minibatch";
    out.example_id = "train-" + std::to_string(index);
    out.task_id = out.example_id;
    return out;
  }

  // A proposer call's request for the seed, the one candidate there is.
  quarn_optimizer_platform::Result<Json> seed_proposer_request() {
    // The program is fetched from the fake container, so the request has the shape a real call
    // would have. The seed appears both as parent and as the one candidate. A failed fetch is
    // returned to the caller instead of being asserted here.
    QUARN_TRY(Json program, client_->get("/program"));
    engine::CandidateRecord seed;
    seed.candidate_id = "seed";
    seed.source = "seed";
    seed.status = "accepted";
    return Json{{"program", std::move(program)},
                {"parent", seed.to_json()},
                {"candidates", engine::CandidateRecord::list_to_json({seed})}};
  }

  // The next batch a read-ahead is offered: the rows' items in one dispatch.
  runtime::RolloutBatchDispatch batch_of(const std::vector<int>& rows) {
    // Uses the namespace and profile that `plan_for` uses, and the same `item`. A row offered for
    // reading ahead and the same row in a later job are therefore equal dispatches, which lets the
    // later job take the early answer.
    runtime::RolloutBatchDispatch batch;
    batch.cache_namespace = "gepa:run-1";
    batch.cache_profile = "rollout_request";
    for (int row : rows) batch.rollouts.push_back(item(row));
    return batch;
  }

  // The key decides what counts as the same effect: planning again with an equal key finds the
  // existing records instead of adding new ones. A test that plans several jobs therefore has to
  // give each a key of its own.
  runtime::RuntimeEffectPlanRequest plan_for(const std::vector<int>& rows, std::string key) {
    std::vector<runtime::RuntimeRolloutDispatchItem> items;
    for (int row : rows) items.push_back(item(row));
    runtime::RuntimeEffectPlanRequest request;
    // Reserves exactly one rollout for each row, so seven rows reserve seven and a complete run
    // leaves none to release. A test may raise the estimate afterwards; the budget check goes by
    // the estimate and not by the rows listed.
    request.estimate.max_rollouts = rows.size();
    request.dispatch_payload =
        runtime::RuntimeEffectDispatchPayload::rollout_batch("gepa:run-1", "rollout_request", items);
    request.payload = Json{{"candidate_ids", {"cand"}}, {"rollout_count", rows.size()}};
    request.run_id = "run-1";
    request.effect_kind = "container_rollout";
    request.lane = "rollout";
    request.subject_type = "candidate_examples";
    request.subject_id = "cand";
    request.idempotency_key = std::move(key);
    request.candidate_id = "cand";
    return request;
  }

  // A new executor on each call, over the fixture's store, cache and client. What carries over
  // between two calls is in those shared parts, so a second executor sees the first one's cached
  // answers but none of its in-memory state.
  runtime::GepaRuntimeExecutor executor(runtime::RolloutProgressObserver observer = {},
                                        const quarn_optimizer_platform::system::Clock* clock =
                                            nullptr) {
    runtime::GepaRuntimeExecutorServices services;
    services.progress_observer = std::move(observer);
    services.clock = clock;
    return runtime::GepaRuntimeExecutor(store(), *cache_, config_, *client_, std::move(services));
  }

  // A rollout batch of rows 0 and 1 planned under `key`, claimed, marked
  // running and dispatched: the job as then stored and the executor's outcome.
  struct DispatchedJob {
    // `planned.job` comes back without its payload, so the job as read from the store is kept
    // beside it. Tests that complete the effect by hand need both: the plan for its effect and
    // reservation, the loaded job for its payload.
    runtime::PlannedRuntimeEffect planned;
    jobs::OptimizerJob loaded;
    runtime::RuntimeEffectOutcome outcome;
  };
  // Hands its result over through `out` because the fatal assertions return from the function and
  // so need it to be void. A failure here does not stop the caller by itself; callers wrap the
  // call in `ASSERT_NO_FATAL_FAILURE` before reading `out`.
  void dispatch_running_job(const std::string& key, std::optional<DispatchedJob>& out) {
    namespace workspace = quarn_optimizer_platform::workspace;
    ASSERT_OK_AND_ASSIGN(auto planned,
                         runtime::record_runtime_effect_planned(store(), plan_for({0, 1}, key)));
    const std::string& job_id = planned.job.job_id;
    // The job is claimed first and then marked running under the same lease name. The steps an
    // executor would take for a whole job are done by hand here, so that a test can stop between
    // the dispatch and the storing of its outcome.
    ASSERT_OK(workspace::claim_optimizer_job(store(), "run-1", job_id, "lease", "worker", 600));
    ASSERT_OK(workspace::mark_optimizer_job_running(store(), "run-1", job_id, "lease", 600));
    // Read back from the store because the planned job has an empty payload, and the dispatch is
    // decoded from that payload on the next line.
    ASSERT_OK_AND_ASSIGN(auto loaded, workspace::optimizer_job(store(), "run-1", job_id));
    ASSERT_OK_AND_ASSIGN(auto dispatch, runtime::RuntimeEffectDispatchPayload::from_job(loaded));
    // Runs the dispatch alone: the outcome is returned here and not yet stored in the job. That
    // leaves the persisting and completing steps to the test, which performs them in two ways and
    // compares the rows.
    ASSERT_OK_AND_ASSIGN(auto outcome, executor().execute_dispatch(dispatch));
    // `job_id` is a reference into `planned`, so it must not be used once the plan has been moved
    // into the result. Nothing reads it after this point.
    out.emplace(DispatchedJob{std::move(planned), std::move(loaded), std::move(outcome)});
  }

  // The workspace as it is now, copied under `key` and opened as a store of
  // its own.
  void copy_of_workspace(const std::string& key,
                         std::optional<quarn_optimizer_platform::workspace::WorkspaceStore>& out) {
    // `VACUUM INTO` writes a consistent copy of the live database to a new file. It fails when the
    // target already has content, so each call needs a key that has not been used in this
    // directory.
    const std::string copy = dir_.file(key + ".sqlite");
    ASSERT_OK(db().exec("VACUUM INTO '" + copy + "'"));
    ASSERT_OK_AND_ASSIGN(auto reference,
                         quarn_optimizer_platform::workspace::WorkspaceStore::open(copy));
    out.emplace(std::move(reference));
  }

  // Read once in `SetUp` and written to the run's limits there. Assigning it in a test's body
  // would come too late to change what planning is checked against; the breach test raises its
  // estimate above this number instead.
  std::uint64_t max_rollouts_ = 100;
  std::unique_ptr<FakeTaskContainer> fake_;
  std::optional<http::ContainerClient> client_;
  std::optional<cache::RequestCache> cache_;
  QuarnOptimizerConfig config_;
};

TEST_F(RuntimeJobsTest, PlanningTwiceFindsTheSameRecords) {
  // Both calls use the key "k". The second must hand back the first one's effect, job and
  // reservation, and the row counts show that it wrote no second reservation that would hold the
  // budget twice.
  ASSERT_OK_AND_ASSIGN(auto first, runtime::record_runtime_effect_planned(store(), plan_for({0, 1}, "k")));
  ASSERT_OK_AND_ASSIGN(auto second, runtime::record_runtime_effect_planned(store(), plan_for({0, 1}, "k")));
  EXPECT_EQ(first.effect.runtime_effect_id, second.effect.runtime_effect_id);
  // The job id is derived from the effect's id, so the two can be matched without a lookup and
  // planning the same effect again cannot give it another job. A job fresh from planning has used
  // none of its three attempts.
  EXPECT_EQ(first.job.job_id, "effect:" + first.effect.runtime_effect_id);
  EXPECT_EQ(first.job.job_id, second.job.job_id);
  EXPECT_EQ(first.reservation.budget_reservation_id, second.reservation.budget_reservation_id);
  EXPECT_EQ(first.effect.status, "planned");
  EXPECT_EQ(first.job.attempt, 0u);
  EXPECT_EQ(first.job.retry_policy.max_attempts, 3u);
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM runtime_effect_admissions"), "1");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM budget_reservations"), "1");
}

// A planned job is read back without its payload unless that payload could
// fail to read: planning succeeds exactly when the reader takes a payload of
// the same nesting, and the job it returns is the stored one but for the
// payload.
TEST_F(RuntimeJobsTest, PlannedJobsAreTheStoredOnesAboutTheReadersDepth) {
  namespace workspace = quarn_optimizer_platform::workspace;
  namespace json_reader = quarn_optimizer_platform::json_reader;
  constexpr int kLimit = json_reader::Reader::kMaxDepth;
  // The wrapper around the nested value adds two levels, so `kLimit - 2` gives a payload nested
  // exactly `kLimit` deep. The list steps over that edge one level at a time; which side of it
  // reads is asked of the reader, not assumed.
  for (const int levels : {1, kLimit - 3, kLimit - 2, kLimit - 1, kLimit, kLimit + 1}) {
    SCOPED_TRACE(levels);
    // Starts at one level and wraps once for each further one, by turns in an object and an array.
    // Three levels give [{"d":{"leaf":1}}], so both kinds of nesting count towards the depth.
    Json deep = Json{{"leaf", 1}};
    for (int level = 1; level < levels; ++level) {
      deep = level % 2 == 0 ? Json::array({std::move(deep)}) : Json{{"d", std::move(deep)}};
    }
    // The job's payload holds the effect's payload one level down.
    const bool reads =
        json_reader::parse_json(cache::stable_json(Json{{"effect_payload", {{"deep", deep}}}}))
            .ok();
    auto plan = plan_for({0, 1}, "depth-" + std::to_string(levels));
    plan.payload["deep"] = deep;
    auto planned = runtime::record_runtime_effect_planned(store(), std::move(plan));
    // Planning must succeed exactly when the reader accepts the same nesting. A job that was
    // stored but could not be read back would be found out only when something tried to run it.
    ASSERT_EQ(planned.ok(), reads) << (planned.ok() ? "" : planned.error().to_string());
    if (!planned.ok()) {
      EXPECT_NE(planned.error().to_string().find("recursion limit exceeded"), std::string::npos)
          << planned.error().to_string();
      EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM optimizer_jobs WHERE payload_json LIKE "
                          "'%depth-" + std::to_string(levels) + "%'"),
                "0");
      continue;
    }
    ASSERT_OK_AND_ASSIGN(auto stored, workspace::optimizer_job(store(), "run-1", planned->job.job_id));
    EXPECT_EQ(stored.payload["effect_payload"]["deep"], deep);
    // The payload is checked against the stored one first and then blanked, because the job
    // returned by planning has an empty object there. With that one difference removed, the
    // remaining fields have to be equal.
    stored.payload = Json::object();
    EXPECT_EQ(planned->job, stored);
  }
}

TEST_F(RuntimeJobsTest, BreachLeavesRejectedRowsAndNoJob) {
  auto plan = plan_for({0, 1}, "big");
  // The estimate of 1000 is over the limit of 100 recorded in `SetUp`, though the plan lists two
  // rows. The refusal leaves its trace in the effect and admission rows, while no job or
  // reservation exists that could be run or hold budget.
  plan.estimate.max_rollouts = 1000;
  auto planned = runtime::record_runtime_effect_planned(store(), std::move(plan));
  ASSERT_FALSE(planned.ok());
  EXPECT_EQ(planned.error().error_code(), "quarn_optimizer_budget_exceeded");
  EXPECT_EQ(one(db(), "SELECT status || ' ' || failure_class FROM runtime_effects"),
            "rejected budget_exceeded");
  EXPECT_EQ(one(db(), "SELECT status FROM runtime_effect_admissions"), "rejected");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM optimizer_jobs"), "0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM budget_reservations"), "0");
}

TEST_F(RuntimeJobsTest, BatchWithCachedRowsRunsTheMissesOnBoundedWorkers) {
  // Two rows answered first, so they are cached for the second batch.
  ASSERT_OK_AND_ASSIGN(auto warm, runtime::record_runtime_effect_planned(store(), plan_for({0, 1}, "warm")));
  auto warmed = executor().execute_one_pending_optimizer_job("run-1", warm.job.job_id);
  ASSERT_TRUE(warmed.ok()) << warmed.error().to_string();
  // Forgets the two sends that warmed the cache, so the request count at the end covers the second
  // batch alone: seven rows less two cached ones is five.
  ASSERT_OK(fake_->clear_requests());
  // The delay makes the sends overlap, without which four workers might never be busy at once and
  // the concurrency check would depend on luck. Ten uses are more than the five misses, so no send
  // goes without the delay.
  ASSERT_OK(fake_->script("POST /rollout", Json{{"delay_ms", 200}, {"action", "default"}, {"times", 10}}));

  ASSERT_OK_AND_ASSIGN(auto planned,
                       runtime::record_runtime_effect_planned(store(), plan_for({0, 1, 2, 3, 4, 5, 6}, "main")));
  std::vector<runtime::RolloutQueueCounts> queued;
  auto ran = executor([&](const runtime::RuntimeRolloutProgress& progress) {
               if (progress.kind == runtime::RuntimeRolloutProgress::Kind::Queued) {
                 queued.push_back(progress.counts);
               }
               return quarn_optimizer_platform::Status();
             }).execute_one_pending_optimizer_job("run-1", planned.job.job_id);
  ASSERT_OK(ran.ok() ? quarn_optimizer_platform::Status() : ran.error());
  const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(ran.value());
  ASSERT_EQ(batch.outcomes.size(), 7u);
  // Outcomes stand in the order of the items, whatever order the answers came in and whether a row
  // was cached. Rows 0 and 1 are hits, rows 2 to 6 were sent.
  for (std::size_t index = 0; index < batch.outcomes.size(); ++index) {
    EXPECT_EQ(batch.outcomes[index].example_id, "train-" + std::to_string(index));
    EXPECT_EQ(batch.outcomes[index].cache_hit, index < 2);
  }
  ASSERT_EQ(queued.size(), 1u);
  // Five misses meet four workers: four are under way, four is the width, one waits. The cached
  // rows are not part of the counts, which describe what is still to be sent and not the size of
  // the batch.
  EXPECT_EQ(queued[0], (runtime::RolloutQueueCounts{4, 4, 1}));
  ASSERT_OK_AND_ASSIGN(Json concurrency, fake_->control("GET", "/concurrency"));
  EXPECT_EQ(concurrency["max_in_flight"], 4);
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  EXPECT_EQ(requests.size(), 5u);

  ASSERT_OK_AND_ASSIGN(auto job, quarn_optimizer_platform::workspace::optimizer_job(
                                     store(), "run-1", planned.job.job_id));
  EXPECT_EQ(job.status, jobs::OptimizerJobStatus::Completed);
  EXPECT_EQ(job.worker_id, std::optional<std::string>("gepa_inline_executor"));
  // Completion replaces the payload by its summary, as the schema name shows, but the outcome
  // stays in it. The stored outcome can still be decoded from the finished job, with its seven
  // rows.
  EXPECT_TRUE(job.payload.contains("runtime_outcome"));
  EXPECT_EQ(job.payload["schema_version"], "quarn_gepa.runtime_job_summary.v1");
  EXPECT_EQ(job.candidate_id, std::optional<std::string>("cand"));
  ASSERT_OK_AND_ASSIGN(auto stored, runtime::stored_runtime_outcome_of_job(job));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::get<runtime::StoredRolloutBatchOutcome>(stored->kind).outcomes.size(), 7u);
  // Committed 7 rollouts of the 7 reserved; the reservation is settled.
  EXPECT_EQ(one(db(), "SELECT rollout_count FROM budget_commits WHERE runtime_effect_id = '" +
                          planned.effect.runtime_effect_id + "'"),
            "7");
  EXPECT_EQ(one(db(), "SELECT status FROM budget_reservations WHERE runtime_effect_id = '" +
                          planned.effect.runtime_effect_id + "'"),
            "committed");
  EXPECT_EQ(one(db(), "SELECT status FROM runtime_effects WHERE runtime_effect_id = '" +
                          planned.effect.runtime_effect_id + "'"),
            "completed");
  // The timing starts at the planning, not at the running mark's fresh stamp.
  EXPECT_EQ(one(db(), "SELECT started_at FROM run_phase_timings WHERE source_effect_id = '" +
                          planned.effect.runtime_effect_id + "'"),
            planned.effect.planned_at);
  // Five misses on four workers need two rounds of 200 ms, so about 0.4 seconds is the least that
  // can pass. The bound of 0.15 leaves room and still fails if the time were taken from the
  // running mark's fresh stamp or not measured.
  EXPECT_GT(std::stod(one(db(), "SELECT wall_seconds FROM run_phase_timings WHERE "
                                "source_effect_id = '" + planned.effect.runtime_effect_id + "'")),
            0.15);
}

TEST_F(RuntimeJobsTest, ReadonlyCacheMissFailsBeforeAnySend) {
  // An empty cache that may not be written to, in a file of its own. It replaces the fixture's
  // before the executor is built, because the executor is handed `*cache_` at that moment.
  ASSERT_OK_AND_ASSIGN(auto opened, cache::RequestCache::open_with_max_bytes(
                                        dir_.file("ro.sqlite"), cache::CacheMode::ReadOnly, 1 << 20));
  cache_.emplace(std::move(opened));
  auto result = executor().execute_rollout_batch_dispatch("ns", "rollout_request", {item(0)});
  ASSERT_FALSE(result.ok());
  // The error alone would not show when it arose, so the container's log is checked too: a miss in
  // a read-only cache has to be found before the row is sent, or work would be paid for whose
  // answer cannot be kept.
  EXPECT_EQ(result.error().error_code(), "quarn_optimizer_cache_miss");
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  EXPECT_TRUE(requests.empty());
}

TEST_F(RuntimeJobsTest, JobFailingWith503IsRescheduledTwiceThenFails) {
  ASSERT_OK(fake_->script("POST /rollout", Json{{"status", 503}, {"body", "busy"}, {"sticky", true}}));
  ASSERT_OK_AND_ASSIGN(auto planned, runtime::record_runtime_effect_planned(store(), plan_for({0}, "r")));
  config_.gepa.pipeline.workers.rollout = 1;
  const std::string job_id = planned.job.job_id;
  // A single-item batch fails per item, not as a dispatch; make the batch
  // itself fail by failing the observer-free dispatch of a single rollout.
  auto payload = runtime::RuntimeEffectDispatchPayload::rollout_batch("ns", "rollout_request", {item(0)});
  // A single rollout with the same row as the planned batch. Its failure is the failure of the
  // dispatch, so the job's own retry schedule comes into play instead of the row being listed as
  // failed in a batch that succeeds.
  runtime::RolloutDispatch single;
  single.cache_namespace = "gepa:run-1";
  single.cache_profile = "rollout_request";
  single.request = item(0).request;
  single.candidate_id = "cand";
  single.stage = "candidate_minibatch";
  single.example_id = "train-0";
  single.task_id = "train-0";
  payload.kind = single;
  ASSERT_OK_AND_ASSIGN(auto job, quarn_optimizer_platform::workspace::optimizer_job(store(), "run-1", job_id));
  const Json single_json = payload.to_json();
  // Lays the single dispatch's members over the stored payload one by one instead of replacing it,
  // so members that planning put there stay. `rollouts` belongs to the batch form alone and is
  // erased, then the job is written back under its id.
  for (auto it = single_json.begin(); it != single_json.end(); ++it) job.payload[it.key()] = it.value();
  job.payload.erase("rollouts");
  ASSERT_OK(quarn_optimizer_platform::workspace::record_optimizer_job(store(), job));

  // The report names the try that comes next: after the first failure it says 2/3, after the
  // second 3/3. The waits double, 2 seconds and then 4, and there is no third entry because the
  // third failure is final.
  const char* kReports[] = {"attempt=2/3", "attempt=3/3"};
  const char* kDelays[] = {"2", "4"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ran = executor().execute_one_pending_optimizer_job("run-1", job_id);
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().error_code(), "quarn_optimizer_failed");
    EXPECT_NE(ran.error().to_string().find(kReports[round]), std::string::npos)
        << ran.error().to_string();
    // Stored with whole seconds, so the time left reads up to a second short.
    const int left = std::stoi(one(db(), "SELECT CAST(CEIL((julianday(next_retry_at) - "
                                         "julianday('now')) * 86400) AS INTEGER) FROM optimizer_jobs"));
    EXPECT_GE(left, std::stoi(kDelays[round]) - 1);
    EXPECT_LE(left, std::stoi(kDelays[round]));
    // Clears the due time so the next round can run at once. Without it the job would still be
    // waiting out the backoff that was just checked, and the test would have to wait in real time.
    ASSERT_OK(db().exec("UPDATE optimizer_jobs SET next_retry_at = NULL"));
  }
  auto last = executor().execute_one_pending_optimizer_job("run-1", job_id);
  ASSERT_FALSE(last.ok());
  // While tries remain, the caller gets a general failure that reports the rescheduling. The last
  // one surfaces the container's own status error, and the job, its effect and its reservation are
  // closed as failed together, with the budget released.
  EXPECT_EQ(last.error().error_code(), "quarn_optimizer_container_http_status");
  EXPECT_EQ(one(db(), "SELECT status FROM optimizer_jobs"), "failed");
  EXPECT_EQ(one(db(), "SELECT status FROM runtime_effects"), "failed");
  EXPECT_EQ(one(db(), "SELECT status FROM budget_reservations"), "failed");
  EXPECT_EQ(one(db(), "SELECT release_reason FROM budget_releases"), "failed");
}

TEST_F(RuntimeJobsTest, AsyncRolloutTimesOutAndIsTerminated) {
  // No number of polls finishes the rollout, as the count is null, so the dispatch can end by its
  // timeout alone. With a poll each 250 ms and a limit of one second, about four polls fit before
  // it gives up.
  ASSERT_OK(fake_->set_state(Json{{"async", {{"polls_until_done", nullptr}, {"final_status", "completed"}}}}));
  runtime::RolloutDispatchPolicy policy;
  policy.submission_mode = "async";
  policy.poll_interval = std::chrono::milliseconds(250);
  policy.async_timeout = std::chrono::seconds(1);
  system::ManualClock clock;
  auto result = runtime::dispatch_rollout_with_retries(*client_, item(0).request, policy, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "container error: async rollout fake-rollout-1 timed out after 1 seconds; "
            "terminate requested");
  ASSERT_OK_AND_ASSIGN(Json rollouts, fake_->control("GET", "/rollouts"));
  // Giving up on the client's side is not enough, since the container would go on working. The
  // reason stored at the container shows that the terminate request arrived and why it was sent.
  EXPECT_EQ(rollouts["rollouts"]["fake-rollout-1"]["reason"], "gepa_async_timeout");
}

}  // namespace

namespace {

TEST_F(RuntimeJobsTest, CompletionWithoutCostCommitsTheReservedCeiling) {
  auto plan = plan_for({0, 1}, "cost");
  plan.estimate.max_cost_usd = 0.5;
  plan.estimate.max_prompt_tokens = 100;
  ASSERT_OK_AND_ASSIGN(auto planned, runtime::record_runtime_effect_planned(store(), std::move(plan)));
  runtime::RuntimeEffectCompletion completion;
  // The completion refers to the plan's effect and reservation by pointer, so `planned` has to
  // live until the recording call has returned. `cost_usd` is left unset on purpose: that is the
  // case under test.
  completion.effect = &planned.effect;
  completion.reservation = &planned.reservation;
  completion.status = "completed";
  engine::UsageTotals usage;
  usage.prompt_tokens = 30;
  usage.total_tokens = 30;
  completion.usage = usage;
  completion.rollout_count = 2;
  completion.metadata = Json{{"wall_seconds", 1.5}};
  ASSERT_OK(runtime::record_runtime_effect_completed(store(), completion));
  // With no cost reported, the 0.5 reserved is committed in full, so the run cannot pass its cost
  // limit unnoticed, and 0.0 is released. Tokens were reported, so their unused part comes back:
  // 100 reserved less 30 used is 70.
  EXPECT_EQ(one(db(), "SELECT cost_usd FROM budget_commits"), "0.5");
  EXPECT_EQ(one(db(), "SELECT released_cost_usd || ' ' || released_prompt_tokens || ' ' || "
                      "release_reason FROM budget_releases"),
            "0.0 70 committed_unused_budget");
  // Marks the committed amount as an assumption, so a reader of the commit can tell a charged
  // ceiling from a cost that was really reported.
  EXPECT_EQ(one(db(), "SELECT json_extract(metadata_json, '$.cost_source') FROM budget_commits"),
            "reserved_ceiling_on_missing_provider_cost");
  EXPECT_EQ(one(db(), "SELECT started_at FROM run_phase_timings"), planned.effect.planned_at);
  EXPECT_EQ(one(db(), "SELECT item_count || ' ' || candidate_id FROM run_phase_timings"), "2 cand");
}

}  // namespace

// ---- Rollout submission against the fake container ----

namespace {

using namespace std::chrono_literals;

using quarn_test::RecordingClock;

// Runs the submission step by itself, without a job. Two clocks keep two kinds of waiting apart:
// the client's transport retries go to `transport_clock_`, while the test passes its own clock for
// the polls and the pauses between submissions and then checks exactly those.
class RolloutSubmissionTest : public RuntimeJobsTest {
 protected:
  // A client whose transport retries do not sleep, and a policy of the mode.
  quarn_optimizer_platform::Result<Json> dispatch(const std::string& mode,
                                                  const system::Clock& clock,
                                                  Json request = Json()) {
    http::ContainerClientServices services;
    services.clock = &transport_clock_;
    auto client = http::ContainerClient::for_url(fake_->url(), services);
    // An `EXPECT` because this function returns a value, and a fatal assertion can only return
    // from a void one.
    EXPECT_TRUE(client.ok());
    runtime::RolloutDispatchPolicy policy;
    policy.submission_mode = mode;
    policy.poll_interval = 10ms;
    policy.async_timeout = 1s;
    // A null request stands for row 0, which is what most cases need. A test that cares about the
    // bytes or the members sent passes its own.
    return runtime::dispatch_rollout_with_retries(
        client.value(), request.is_null() ? item(0).request : request, policy, clock);
  }

  // The fake's address differs from run to run, so it is replaced before an error text is
  // compared. The search starts from the beginning each time and ends because the replacement does
  // not contain the address.
  std::string without_url(std::string text) const {
    for (std::size_t at; (at = text.find(fake_->url())) != std::string::npos;) {
      text.replace(at, fake_->url().size(), "URL");
    }
    return text;
  }

  RecordingClock transport_clock_;
};

TEST_F(RolloutSubmissionTest, ModesStatusesAndTexts) {
  struct Case {
    const char* name;
    const char* mode;
    Json state;   // merged into the fake's state
    Json script;  // {route key: steps}
    const char* error;  // empty: success
    int requests;
    // Pauses of one poll interval that the dispatch makes. Two polls need one pause: the first
    // poll follows the submission directly and the wait lies between them. The four requests of
    // that case are the submission, the two polls and one more after the rollout is done.
    int poll_pauses = 0;
  };
  // Statuses are compared trimmed and in lower case: "Completed " finishes the rollout at once and
  // "Error " is reported as "error", with its detail trimmed too. An unknown status such as
  // "paused?" is an error and is not polled, since nothing says it would ever end.
  const Case kCases[] = {
      {"sync", "sync", Json::object(), Json::object(), "", 1},
      {"sync, an answer without a rollout id", "sync", Json::object(),
       {{"POST /rollout", {{"json", {{"status", "completed"}, {"reward_info", {{"outcome_reward", 1}}}}}}}},
       "container error: /rollout response must include rollout_id", 1},
      {"async, finished at once", "async", Json::object(),
       {{"POST /rollout",
         {{"json", {{"rollout_id", "r1"}, {"status", "Completed "}, {"reward_info", {{"outcome_reward", 0.5}}}}}}}},
       "", 1},
      {"async, done after two polls", "async",
       {{"async", {{"polls_until_done", 2}, {"final_status", "completed"}}}}, Json::object(), "",
       4, 1},
      {"async, the rollout fails", "async",
       {{"async", {{"polls_until_done", 1}, {"final_status", "failed"}}}}, Json::object(),
       "container error: async rollout fake-rollout-1 finished with status \"failed\": ", 2},
      {"async, the submission fails", "async", Json::object(),
       {{"POST /rollout", {{"json", {{"status", "Error "}, {"detail", " no capacity "}}}}}},
       "container error: async rollout submission finished with status \"error\": no capacity",
       1},
      {"async, unsupported submission status", "async", Json::object(),
       {{"POST /rollout", {{"json", {{"rollout_id", "r1"}, {"status", "paused?"}}}}}},
       "container error: async rollout submission returned unsupported non-terminal status "
       "\"paused?\": ",
       1},
      {"async, a status that is no text", "async", Json::object(),
       {{"POST /rollout", {{"json", {{"rollout_id", "r1"}, {"status", 3}}}}}},
       "container error: async rollout submission returned unsupported non-terminal status "
       "\"\": ",
       1},
      {"async, unsupported polled status", "async", Json::object(),
       {{"GET /rollouts/{id}/state", {{"json", {{"status", "limbo"}, {"detail", "lost"}}}}}},
       "container error: async rollout fake-rollout-1 returned unsupported non-terminal status "
       "\"limbo\": lost",
       2},
      {"async, no rollout id", "async", Json::object(),
       {{"POST /rollout", {{"json", {{"status", "queued"}}}}}},
       "container error: async /rollout response must include rollout_id", 1},
      {"unknown mode", "batch", Json::object(), Json::object(),
       "configuration error: unsupported GEPA rollout submission mode \"batch\"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's scripts, states and logged requests. The request count at the end
    // is exact, so a leftover step or request from one case would fail the next.
    ASSERT_OK(fake_->reset());
    if (!c.state.empty()) ASSERT_OK(fake_->set_state(c.state));
    for (auto it = c.script.begin(); it != c.script.end(); ++it) {
      ASSERT_OK(fake_->script(it.key(), it.value()));
    }
    RecordingClock clock;
    auto answer = dispatch(c.mode, clock);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().to_string();
      EXPECT_EQ(runtime::rollout_status(answer.value()), "completed");
      EXPECT_EQ(answer.value()["reward_info"]["outcome_reward"], 0.5);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().to_string(), c.error);
    }
    ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.requests));
    // Built with the count first, so 1 gives one pause of 10 ms and 0 gives an empty list. A
    // synchronous case therefore also shows that it waited for nothing.
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(c.poll_pauses, 10ms));
  }
}

TEST_F(RolloutSubmissionTest, HttpFailuresAreTriedTwiceMoreAfter200And400Ms) {
  // Each failed attempt is four dropped connections: the client's own retries.
  const Json drops = {{"action", "drop_before_headers"}, {"times", 8}};
  // Eight dropped connections are two failed submissions of four connections each. The third
  // submission gets through, so the answer is good after pauses of 200 ms and 400 ms.
  ASSERT_OK(fake_->script("POST /rollout", drops));
  RecordingClock clock;
  auto answer = dispatch("sync", clock);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(clock.pauses, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));

  ASSERT_OK(fake_->reset());
  ASSERT_OK(fake_->script("POST /rollout", {{"action", "drop_before_headers"}, {"sticky", true}}));
  RecordingClock failing;
  // Now the drops do not end. Three submissions of four connections make the twelve requests
  // counted below, and the two pauses are the same as before: no wait follows the last failure,
  // since nothing comes after it.
  auto failed = dispatch("sync", failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code(), "quarn_optimizer_http_error");
  EXPECT_EQ(without_url(failed.error().to_string()),
            "http error: POST URL/rollout: Empty reply from server");
  EXPECT_EQ(failing.pauses, (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  EXPECT_EQ(requests.size(), 12u);

  // A status answer is not retried here; the job-level rule decides on it.
  ASSERT_OK(fake_->reset());
  ASSERT_OK(fake_->script("POST /rollout", {{"status", 503}, {"body", "busy"}}));
  RecordingClock status_clock;
  // The scripted 503 is not sticky, so a second submission would have got the usual good answer.
  // The failure thus shows by itself that nothing was resubmitted, and the empty list of pauses
  // confirms it.
  auto busy = dispatch("sync", status_clock);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().error_code(), "quarn_optimizer_container_http_status");
  EXPECT_TRUE(status_clock.pauses.empty());
}

TEST_F(RolloutSubmissionTest, BrokenPollingTerminatesTheRolloutBeforeSubmittingAgain) {
  // The rollout would need five polls to finish, but the state route drops each connection, so no
  // poll is answered. The submissions themselves succeed, which leaves a live rollout at the
  // container each time.
  ASSERT_OK(fake_->set_state(Json{{"async", {{"polls_until_done", 5}, {"final_status", "completed"}}}}));
  ASSERT_OK(fake_->script("GET /rollouts/{id}/state",
                          {{"action", "drop_before_headers"}, {"sticky", true}}));
  RecordingClock clock;
  auto answer = dispatch("async", clock, Json{{"task", {{"task_id", "train-0"}}}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().error_code(), "quarn_optimizer_http_error");
  ASSERT_OK_AND_ASSIGN(Json rollouts, fake_->control("GET", "/rollouts"));
  // Three submissions, each stopped at the container before the next.
  ASSERT_EQ(rollouts["rollouts"].size(), 3u);
  // A submission that is given up must not keep running beside its successor, or the same row
  // would be worked on twice and paid for twice. Each of the three has to end as terminated, with
  // the reason for it.
  for (auto& [id, rollout] : rollouts["rollouts"].items()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rollout["status"], "terminated");
    EXPECT_EQ(rollout["reason"], "gepa_poll_failed");
  }
}

}  // namespace

// ---- Batch progress, pricing, settlement and the hardened steps ----

namespace {

// An async submission is the request with its mode set to "async": a request
// that carries that mode already is sent as it is, every other one as a copy
// that sets it. Either way the bytes are those of writing the copy.
TEST_F(RolloutSubmissionTest, AsyncSubmissionSendsTheRequestWithItsModeSetToAsync) {
  const Json task = {{"task_id", "train-0"}};
  // Near misses of the one mode that may be sent unchanged: another case, a leading space, an
  // array holding the word, and the word in a nested object only. The last request has the mode
  // already, with a negative zero and bytes that are not valid UTF-8, where two writers could
  // easily differ.
  const Json kRequests[] = {
      Json{{"submission_mode", "async"}, {"task", task}},
      Json{{"submission_mode", "sync"}, {"task", task}},
      Json{{"submission_mode", "Async"}, {"task", task}},
      Json{{"submission_mode", " async"}, {"task", task}},
      Json{{"submission_mode", Json::array({"async"})}, {"task", task}},
      Json{{"submission_mode", nullptr}, {"task", task}},
      Json{{"task", task}, {"zz", {{"submission_mode", "async"}}}},
      Json{{"a", -0.0}, {"submission_mode", "async"}, {"task", task},
           {"text", "caf\xc3\xa9 \"q\" \x01 \xff"}},
  };
  for (const Json& request : kRequests) {
    // Names the case by the request itself. The replacing error handler is needed because the last
    // request holds an invalid byte, on which a plain `dump` would throw.
    SCOPED_TRACE(request.dump(-1, ' ', false, Json::error_handler_t::replace));
    ASSERT_OK(fake_->reset());
    RecordingClock clock;
    ASSERT_OK(dispatch("async", clock, request));
    Json expected = request;
    expected["submission_mode"] = "async";
    ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
    ASSERT_FALSE(requests.empty());
    // The first logged request is the submission; any after it come from following the rollout.
    // The body is compared as text, so member order and number form count, not merely equal JSON.
    EXPECT_EQ(requests[0]["body"], quarn_optimizer_platform::json::write_compact(expected));
  }
}

TEST_F(RuntimeJobsTest, BatchProgressCountsThenACachedRerunSendsNothing) {
  config_.gepa.pipeline.workers.rollout = 2;
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (int index = 0; index < 5; ++index) items.push_back(item(index));
  using Kind = runtime::RuntimeRolloutProgress::Kind;
  std::vector<std::pair<Kind, runtime::RolloutQueueCounts>> seen;
  // Appends to a plain vector without a lock, so the test counts on reports arriving one at a time
  // even though two workers send the rows.
  auto observer = [&](const runtime::RuntimeRolloutProgress& progress) {
    seen.emplace_back(progress.kind, progress.counts);
    return quarn_optimizer_platform::Status();
  };
  ASSERT_OK_AND_ASSIGN(auto first, executor(observer).execute_rollout_batch_dispatch(
                                       "ns", "rollout_request", items));
  // Five rows on two workers start as two under way and three waiting. The first three completions
  // are each followed by a waiting row, so the last number falls 3, 2, 1, 0 while the first stays
  // at 2; after that the first falls to 0.
  const std::vector<std::pair<Kind, runtime::RolloutQueueCounts>> kFirst = {
      {Kind::Queued, {2, 2, 3}},    {Kind::Completed, {2, 2, 2}}, {Kind::Completed, {2, 2, 1}},
      {Kind::Completed, {2, 2, 0}}, {Kind::Completed, {1, 2, 0}}, {Kind::Completed, {0, 2, 0}}};
  EXPECT_EQ(seen, kFirst);
  ASSERT_EQ(first.outcomes.size(), 5u);
  for (const auto& outcome : first.outcomes) {
    EXPECT_EQ(outcome.dispatch_chunk_size, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(outcome.dispatch_wall_seconds.has_value());
  }

  seen.clear();
  ASSERT_OK(fake_->clear_requests());
  ASSERT_OK_AND_ASSIGN(auto cached, executor(observer).execute_rollout_batch_dispatch(
                                        "ns", "rollout_request", items));
  // With nothing to send there is still one queue report, of zeros, and no completion report for
  // the cached rows. An observer that counts completions to know when a batch is done must take
  // the hits into account.
  EXPECT_EQ(seen, (std::vector<std::pair<Kind, runtime::RolloutQueueCounts>>{
                      {Kind::Queued, {0, 0, 0}}}));
  ASSERT_EQ(cached.outcomes.size(), 5u);
  for (std::size_t index = 0; index < cached.outcomes.size(); ++index) {
    EXPECT_EQ(cached.outcomes[index].example_id, "train-" + std::to_string(index));
    EXPECT_TRUE(cached.outcomes[index].cache_hit);
    // The timing and chunk fields describe a send, so a cached row has none. Filling them with
    // zeros instead would pull down the latency figures worked out from the outcomes.
    EXPECT_FALSE(cached.outcomes[index].dispatch_wall_seconds.has_value());
    EXPECT_FALSE(cached.outcomes[index].dispatch_chunk_index.has_value());
  }
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  EXPECT_TRUE(requests.empty());
}

namespace {

// A door in front of the task container that holds the rollout whose request
// holds `held` until the test lets it go. The wait is bounded only so that an
// executor that never hands on an outcome before its batch is whole ends
// the test (failing it) rather than hanging it: far past any release that
// is coming, however loaded the machine, so a door that gives up tells of
// a release that never came.
class HoldingTransport final : public quarn_optimizer_platform::http::HttpTransport {
 public:
  static constexpr std::chrono::seconds kHoldBound{60};

  // With `release_on`, the held rollout is let go once a request holding
  // that text is sent.
  HoldingTransport(std::shared_ptr<const HttpTransport> inner, std::string held,
                   std::string release_on = {})
      : inner_(std::move(inner)), held_(std::move(held)), release_on_(std::move(release_on)) {}

  quarn_optimizer_platform::http::TransportResult send(
      const quarn_optimizer_platform::http::HttpRequest& request) const override {
    // Comes before the hold, so a request that carries the releasing text opens the door before it
    // could be held itself. Its own send need not have been answered by then: being sent is
    // enough.
    if (!release_on_.empty() && request.method == "POST" && request.body &&
        request.body->find(release_on_) != std::string::npos) {
      // `send` is const in the transport interface while `release` changes the door, hence the
      // cast. It is well defined as long as the door itself was not created const, which holds for
      // the shared pointers made in these tests.
      const_cast<HoldingTransport*>(this)->release();
    }
    if (request.method == "POST" && request.body && request.body->find(held_) != std::string::npos) {
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex, so other rows pass through the door meanwhile. Because
      // `released_` is tested first, a release that came before the held row arrived is not lost
      // and the row goes straight on.
      let_go_.wait_for(lock, kHoldBound, [&] { return released_; });
      released_by_test_ = released_;
    }
    // Sent with the mutex free. Holding it here would let one send through at a time and take away
    // the overlap the door was built to watch.
    auto answer = inner_->send(request);
    if (request.method == "POST" && request.body) {
      std::lock_guard lock(mutex_);
      // Recorded after the inner transport has returned, so a body in the list means its exchange
      // is over. The same condition variable serves the held send and `wait_answered`, which is
      // why all waiters are woken and not just one.
      answered_.push_back(*request.body);
      let_go_.notify_all();
    }
    return answer;
  }

  // Until a request holding `text` has had its answer through this door (the
  // container has taken it in); false, failing the test with what it waited
  // for, when none comes within the hold's bound. The sends that come after
  // a batch's end (read ahead on the slots it leaves) are waited for so.
  bool wait_answered(const std::string& text) const {
    std::unique_lock lock(mutex_);
    // Checks the answers recorded so far before it waits, so an answer that came earlier counts
    // too. The search is by substring, so callers pass the row's name with its quotes.
    const bool answered = let_go_.wait_for(lock, kHoldBound, [&] {
      return std::any_of(answered_.begin(), answered_.end(), [&](const std::string& body) {
        return body.find(text) != std::string::npos;
      });
    });
    if (!answered) {
      ADD_FAILURE() << "no answer came through the door for the rollout holding " << text
                    << " in " << kHoldBound.count() << " s";
    }
    return answered;
  }

  void release() {
    // The flag is set under the mutex so that it cannot change between a waiter's check and its
    // going to sleep, which would lose the wake-up.
    std::lock_guard lock(mutex_);
    released_ = true;
    let_go_.notify_all();
  }
  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  // Tells a real release from the bound running out, as noted when the held send went on. It is
  // false too when no held request ever came, so a true value shows both that the row was held at
  // the door and that it was let go.
  bool released_by_test() const {
    std::lock_guard lock(mutex_);
    return released_by_test_;
  }

 private:
  std::shared_ptr<const HttpTransport> inner_;
  std::string held_;
  std::string release_on_;
  mutable std::mutex mutex_;
  mutable std::condition_variable let_go_;
  bool released_ = false;
  mutable bool released_by_test_ = false;
  mutable std::vector<std::string> answered_;
};

}  // namespace

// The rows of the batch after a job's are sent while the job's own last row
// is still at the container (it is let go only once the next batch's last
// row is sent), on the slots its first rows leave; the next job takes those
// answers as its own, asking the container for none of them again.
TEST_F(RuntimeJobsTest, TheNextBatchIsReadAheadWhileTheLastRowIsHeldAndTakenByItsJob) {
  config_.gepa.pipeline.workers.rollout = 2;
  ASSERT_OK_AND_ASSIGN(auto curl, http::new_curl_transport());
  // Row 2 is held until row 4 is sent. With two slots, row 2 keeps one, and rows 3 and 4 have to
  // go one after the other through the one that rows 0 and 1 have left. If nothing were read
  // ahead, row 4 would not come and the door would give up.
  auto holding = std::make_shared<HoldingTransport>(curl, "\"train-2\"", "\"train-4\"");
  http::ContainerClientServices client_services;
  client_services.transport = holding;
  ASSERT_OK_AND_ASSIGN(auto held_client, http::ContainerClient::for_url(fake_->url(), client_services));
  const auto sent_rows = [&]() {
    // A multiset, so a row sent twice appears twice and makes the comparison fail. Each request
    // adds a given name at most once, however often the name stands in its text.
    std::multiset<std::string> rows;
    auto requests = fake_->requests();
    EXPECT_TRUE(requests.ok());
    if (!requests.ok()) return rows;
    for (const auto& request : requests.value()) {
      const std::string text = request.dump();
      if (text.find("/rollout") == std::string::npos) continue;
      for (int row = 0; row < 8; ++row) {
        const std::string name = "train-" + std::to_string(row);
        if (text.find("\"" + name + "\"") != std::string::npos) rows.insert(name);
      }
    }
    return rows;
  };
  // Given the same width as the workers, and declared outside the executors because it outlives
  // the first: the answers read ahead during one job wait in it for the next job to take them.
  runtime::RolloutReadAhead ahead(2);

  ASSERT_OK_AND_ASSIGN(auto first,
                       runtime::record_runtime_effect_planned(store(), plan_for({0, 1, 2}, "a")));
  runtime::GepaRuntimeExecutorServices services;
  services.read_ahead = &ahead;
  std::size_t predicted = 0;
  // Called with the batch being run, to say what would come next. The count checks that it is
  // asked once for the job, not once for each slot that comes free.
  services.next_batch = [&](const runtime::RolloutBatchDispatch& current,
                             const std::set<runtime::RolloutRowIdentity>&)
      -> quarn_optimizer_platform::Result<std::optional<runtime::RolloutBatchDispatch>> {
    ++predicted;
    EXPECT_EQ(current.rollouts.size(), 3u);
    return std::optional<runtime::RolloutBatchDispatch>(batch_of({3, 4}));
  };
  runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, held_client, std::move(services));
  auto ran = executor.execute_one_pending_optimizer_job("run-1", first.job.job_id);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(predicted, 1u);
  EXPECT_TRUE(holding->released_by_test()) << "train-2 let go only when its door gave up";
  EXPECT_EQ(std::get<runtime::RuntimeRolloutBatchOutcome>(ran.value()).outcomes.size(), 3u);
  // The sends read ahead may end after the job's.
  for (const char* row : {"\"train-3\"", "\"train-4\""}) holding->wait_answered(row);
  EXPECT_EQ(sent_rows(), (std::multiset<std::string>{"train-0", "train-1", "train-2", "train-3",
                                                     "train-4"}));

  // The next job takes both answers read ahead and sends its third row.
  ASSERT_OK_AND_ASSIGN(auto second,
                       runtime::record_runtime_effect_planned(store(), plan_for({3, 4, 5}, "b")));
  runtime::GepaRuntimeExecutorServices taking;
  taking.read_ahead = &ahead;
  taking.next_batch = [&](const runtime::RolloutBatchDispatch&,
                           const std::set<runtime::RolloutRowIdentity>&)
      -> quarn_optimizer_platform::Result<std::optional<runtime::RolloutBatchDispatch>> {
    return std::optional<runtime::RolloutBatchDispatch>(batch_of({6, 7}));
  };
  // This executor has the plain client, without the door, and is a different object from the
  // first. The one thing they share beyond the store and the cache is `ahead`, so that is how rows
  // 3 and 4 reach it.
  runtime::GepaRuntimeExecutor next(store(), *cache_, config_, *client_, std::move(taking));
  auto taken = next.execute_one_pending_optimizer_job("run-1", second.job.job_id);
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  const auto& outcomes = std::get<runtime::RuntimeRolloutBatchOutcome>(taken.value()).outcomes;
  ASSERT_EQ(outcomes.size(), 3u);
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    EXPECT_EQ(outcomes[index].example_id, "train-" + std::to_string(index + 3));
    // An answer read ahead is not a cache hit: it was sent for this run and its cost belongs to
    // the job that takes it.
    EXPECT_FALSE(outcomes[index].cache_hit);
    // Written where the answer arrived, read ahead or not.
    EXPECT_EQ(outcomes[index].response_text,
              quarn_optimizer_platform::json::write_compact(outcomes[index].response_value));
  }
  EXPECT_EQ(ahead.taken(), 2u);
  // Rows 6 and 7, offered as this job's own read-ahead, may or may not have reached the container
  // yet. The check therefore looks at rows 3, 4 and 5 and does not compare the complete log.
  const auto rows = sent_rows();
  for (const char* row : {"train-3", "train-4", "train-5"}) EXPECT_EQ(rows.count(row), 1u) << row;
}

// A read-ahead two batches long: the rows it holds already are offered to
// the next batch's read-ahead, which keeps those it gives back without a
// request as they are (neither built nor looked up again); the job they
// belong to takes their answers, each row sent once.
TEST_F(RuntimeJobsTest, RowsHeldByTheReadAheadAreKeptByIdentityAndSentOnce) {
  // Counts requests, not mentions: a request adds one however often it holds the name. A log that
  // cannot be read gives zero after a recorded failure.
  const auto sends_of = [&](int row) {
    auto requests = fake_->requests();
    EXPECT_TRUE(requests.ok());
    std::size_t count = 0;
    if (!requests.ok()) return count;
    const std::string name = "\"train-" + std::to_string(row) + "\"";
    for (const auto& request : requests.value()) {
      const std::string text = request.dump();
      if (text.find("/rollout") != std::string::npos && text.find(name) != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  // The three fields that name a row without its request: candidate, stage and example. They have
  // to follow what `item` sets, or the rows held would not be recognised.
  const auto identity = [](int row) {
    return runtime::RolloutRowIdentity{"cand", "candidate_minibatch",
                                       "train-" + std::to_string(row)};
  };
  runtime::RolloutReadAhead ahead(4);
  std::size_t sent_ahead = 0;
  std::vector<std::set<runtime::RolloutRowIdentity>> offered;
  struct Step {
    std::vector<int> rows;
    // What the step's read-ahead gives: rows built, and rows by identity.
    std::vector<int> built;
    std::vector<int> by_identity;
  };
  // The first job runs rows 0 and 1 and reads ahead 2 to 5. The second takes 2 and 3, keeps 4 and
  // 5 by name and builds row 6. The third takes 4, 5 and 6 and offers nothing more. That makes 2 +
  // 3 = 5 rows taken.
  const std::vector<Step> steps = {
      {{0, 1}, {2, 3, 4, 5}, {}}, {{2, 3}, {6}, {4, 5}}, {{4, 5, 6}, {}, {}}};
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE(index);
    ASSERT_OK_AND_ASSIGN(auto planned, runtime::record_runtime_effect_planned(
                                           store(), plan_for(step.rows, std::to_string(index))));
    runtime::GepaRuntimeExecutorServices services;
    services.read_ahead = &ahead;
    services.next_batch = [&](const runtime::RolloutBatchDispatch&,
                              const std::set<runtime::RolloutRowIdentity>& held)
        -> quarn_optimizer_platform::Result<std::optional<runtime::RolloutBatchDispatch>> {
      // Keeps what was held at the moment each job asked, for the checks after the loop. One entry
      // per job also shows that each job asked once.
      offered.push_back(held);
      if (step.built.empty() && step.by_identity.empty()) {
        return std::optional<runtime::RolloutBatchDispatch>();
      }
      runtime::RolloutBatchDispatch next = batch_of(step.built);
      for (int row : step.by_identity) {
        runtime::RuntimeRolloutDispatchItem kept = item(row);
        // A null request marks a row given by identity alone. It works for a row the read-ahead
        // already holds; there is nothing here from which a new send could be made.
        kept.request = Json();
        next.rollouts.push_back(std::move(kept));
      }
      return std::optional<runtime::RolloutBatchDispatch>(std::move(next));
    };
    runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, *client_,
                                          std::move(services));
    auto ran = executor.execute_one_pending_optimizer_job("run-1", planned.job.job_id);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    const auto& outcomes = std::get<runtime::RuntimeRolloutBatchOutcome>(ran.value()).outcomes;
    ASSERT_EQ(outcomes.size(), step.rows.size());
    for (std::size_t at = 0; at < outcomes.size(); ++at) {
      EXPECT_EQ(outcomes[at].example_id, "train-" + std::to_string(step.rows[at]));
    }
    // The rows read ahead go on the slots the job's last rows leave, and may
    // be sent after the job has ended: the next job takes them once they
    // are on their way (one still queued it sends itself).
    sent_ahead += step.built.size();
    quarn_test::eventually([&] { return ahead.sent() >= sent_ahead; },
                           "the rows read ahead to be sent");
  }
  ASSERT_EQ(offered.size(), steps.size());
  // The second batch's read-ahead is offered the rows after its own.
  EXPECT_TRUE(offered[1].contains(identity(4)));
  EXPECT_TRUE(offered[1].contains(identity(5)));
  for (int row = 0; row < 7; ++row) EXPECT_EQ(sends_of(row), 1u) << row;
  // Every row after the first batch's came from the read-ahead.
  EXPECT_EQ(ahead.taken(), 5u);
}

// The read-ahead shares the run's slots with the batch's own sends without
// ever holding one of them back, and without leaving a slot idle:
// - With two workers, the first row is held until the last is sent, and the
//   next batch's first row until the last is sent too: a read-ahead that
//   took the slot the second row's send left would hold it while the last
//   row waited for a slot that never comes.
// - With three slots and a batch of two rows, both held until the next
//   batch's row is sent, the read-ahead takes the third slot at once, with
//   no send of the batch ending to wake it.
// Either fault leaves the doors to let go only when they give up.
TEST_F(RuntimeJobsTest, TheReadAheadTakesOnlyTheSlotsTheBatchLeaves) {
  struct Case {
    const char* name;
    std::uint64_t workers;
    std::vector<int> batch;
    std::vector<int> next;
    std::string held_first;
    std::string held_second;
    std::string released_by;
    std::size_t sent_ahead;
  };
  // In the first case row 0 holds one of two slots until row 2 is sent, so the slot row 1 leaves
  // must go to row 2 and not to row 3. In the second, rows 5 and 6 hold two of three slots and row
  // 7 has to start on the third with no completion to prompt it.
  const std::vector<Case> cases = {
      {"the last row goes first", 2, {0, 1, 2}, {3, 4}, "\"train-0\"", "\"train-3\"",
       "\"train-2\"", 2},
      {"a slot left goes ahead", 3, {5, 6}, {7}, "\"train-5\"", "\"train-6\"", "\"train-7\"",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.gepa.pipeline.workers.rollout = c.workers;
    ASSERT_OK_AND_ASSIGN(auto curl, http::new_curl_transport());
    auto first = std::make_shared<HoldingTransport>(curl, c.held_first, c.released_by);
    // The doors stand one behind the other: a request passes the second, then the first, then
    // curl. The releasing row therefore opens both on its way, each as it comes to it, and a row
    // held by one door is not stopped by the other.
    auto second = std::make_shared<HoldingTransport>(first, c.held_second, c.released_by);
    http::ContainerClientServices client_services;
    client_services.transport = second;
    ASSERT_OK_AND_ASSIGN(auto held_client,
                         http::ContainerClient::for_url(fake_->url(), client_services));
    runtime::RolloutReadAhead ahead(c.workers);
    // The case's name serves as the plan's key, so the two cases are separate effects in the one
    // workspace.
    ASSERT_OK_AND_ASSIGN(auto planned,
                         runtime::record_runtime_effect_planned(store(), plan_for(c.batch, c.name)));
    runtime::GepaRuntimeExecutorServices services;
    services.read_ahead = &ahead;
    services.next_batch = [&](const runtime::RolloutBatchDispatch&,
                               const std::set<runtime::RolloutRowIdentity>&)
        -> quarn_optimizer_platform::Result<std::optional<runtime::RolloutBatchDispatch>> {
      return std::optional<runtime::RolloutBatchDispatch>(batch_of(c.next));
    };
    runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, held_client,
                                          std::move(services));
    auto ran = executor.execute_one_pending_optimizer_job("run-1", planned.job.job_id);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    EXPECT_EQ(std::get<runtime::RuntimeRolloutBatchOutcome>(ran.value()).outcomes.size(),
              c.batch.size());
    // The rows read ahead go on the slots the batch's last rows leave, and
    // may be sent after the job has ended: each is waited for.
    for (const int row : c.next) second->wait_answered("\"train-" + std::to_string(row) + "\"");
    // Both let go by the row they wait for, not by giving up: a send read
    // ahead that took a slot the batch's own row waited for would hold that
    // row back until the door holding it gave up.
    EXPECT_TRUE(first->released_by_test())
        << c.held_first << " let go only when its door gave up, not by " << c.released_by;
    EXPECT_TRUE(second->released_by_test())
        << c.held_second << " let go only when its door gave up, not by " << c.released_by;
    // Counts the rows that went out ahead of their batch: two in the first case and one in the
    // second. No later job takes them here, so this number and the door's answers are what shows
    // they were sent.
    EXPECT_EQ(ahead.sent(), c.sent_ahead);
  }
}

namespace {

// A door that makes the first send of the rollout holding `failing` throw,
// once let go: a send read ahead that ends that way leaves no answer.
class ThrowingOnceTransport final : public quarn_optimizer_platform::http::HttpTransport {
 public:
  ThrowingOnceTransport(std::shared_ptr<const HttpTransport> inner, std::string failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}

  quarn_optimizer_platform::http::TransportResult send(
      const quarn_optimizer_platform::http::HttpRequest& request) const override {
    if (request.method == "POST" && request.body &&
        request.body->find(failing_) != std::string::npos) {
      std::unique_lock lock(mutex_);
      // One failure only: the flag is set before the wait, so a second send of the same row goes
      // straight on to the container even if it comes while the first is still waiting. The wait
      // frees the mutex, so that second send can get past this check.
      if (!thrown_) {
        thrown_ = true;
        let_go_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
        // Thrown before the request is passed on, so the container never sees this send. The lock
        // is released as the exception leaves the block.
        throw std::runtime_error("send broke off");
      }
    }
    // Outside the locked block, so sends of other rows are not held up by one another.
    return inner_->send(request);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    let_go_.notify_all();
  }

 private:
  std::shared_ptr<const HttpTransport> inner_;
  std::string failing_;
  mutable std::mutex mutex_;
  mutable std::condition_variable let_go_;
  mutable bool thrown_ = false;
  bool released_ = false;
};

}  // namespace

// A row read ahead whose send breaks off while the next job's batch waits
// for it is sent by that batch itself, and the batch leaves the read-ahead
// as it found it: no row of it still counted as expected, which would keep
// every later row from being read ahead (or wrap the count).
TEST_F(RuntimeJobsTest, ARowReadAheadWhoseSendBreaksOffIsSentByItsBatchAndExpectedNoMore) {
  config_.gepa.pipeline.workers.rollout = 3;
  ASSERT_OK_AND_ASSIGN(auto curl, http::new_curl_transport());
  auto throwing = std::make_shared<ThrowingOnceTransport>(curl, "\"train-3\"");
  // The first job ends only once the next batch's row is in flight.
  auto holding = std::make_shared<HoldingTransport>(throwing, "\"train-0\"", "\"train-3\"");
  http::ContainerClientServices client_services;
  client_services.transport = holding;
  ASSERT_OK_AND_ASSIGN(auto held_client, http::ContainerClient::for_url(fake_->url(), client_services));
  runtime::RolloutReadAhead ahead(3);
  // The send read ahead breaks off once the batch waits for it.
  ahead.set_waiting_hook([&] { throwing->release(); });
  for (const auto& [name, rows, next] :
       std::vector<std::tuple<std::string, std::vector<int>, std::vector<int>>>{
           {"a", {0}, {3}}, {"b", {3, 4}, {5}}}) {
    SCOPED_TRACE(name);
    ASSERT_OK_AND_ASSIGN(auto planned,
                         runtime::record_runtime_effect_planned(store(), plan_for(rows, name)));
    runtime::GepaRuntimeExecutorServices services;
    services.read_ahead = &ahead;
    services.next_batch = [&, next = next](const runtime::RolloutBatchDispatch&,
                                            const std::set<runtime::RolloutRowIdentity>&)
        -> quarn_optimizer_platform::Result<std::optional<runtime::RolloutBatchDispatch>> {
      return batch_of(next);
    };
    runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, held_client,
                                          std::move(services));
    auto ran = executor.execute_one_pending_optimizer_job("run-1", planned.job.job_id);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(ran.value());
    EXPECT_EQ(batch.outcomes.size(), rows.size());
    EXPECT_TRUE(batch.failures.empty());
    // Checked after each job, not just at the end. The first job leaves nothing expected, and the
    // second has to withdraw its expectation of row 3 when the send breaks off.
    EXPECT_EQ(ahead.rows_expected(), 0u);
  }
  EXPECT_TRUE(holding->released_by_test());
  // Row 3 was read ahead but gave no answer, so the second job sent it itself and took nothing.
  // Both of its rows still succeed, as the outcome count and the empty failures show.
  EXPECT_EQ(ahead.taken(), 0u);
}

// Reports made together come in the order of the single reports, each group
// with at least one, and every outcome lands in its slot either way.
TEST_F(RuntimeJobsTest, BatchedProgressReportsAreTheSingleReportsInGroups) {
  config_.gepa.pipeline.workers.rollout = 3;
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (int index = 0; index < 7; ++index) items.push_back(item(index));
  using Kind = runtime::RuntimeRolloutProgress::Kind;
  std::vector<std::pair<Kind, runtime::RolloutQueueCounts>> seen;
  std::vector<std::size_t> groups;
  std::set<std::string> reported_examples;
  runtime::GepaRuntimeExecutorServices services;
  services.progress_batch_observer =
      [&](const std::vector<runtime::RuntimeRolloutProgress>& reports) {
        // How completions fall into groups depends on timing, so the sizes are recorded but not
        // fixed. What is fixed is the sequence left when the groups are laid end to end.
        groups.push_back(reports.size());
        for (const auto& progress : reports) {
          seen.emplace_back(progress.kind, progress.counts);
          if (progress.kind == Kind::Completed) {
            EXPECT_EQ(progress.outcome->example_id, progress.item->example_id);
            reported_examples.insert(progress.outcome->example_id);
          }
        }
        return quarn_optimizer_platform::Status();
      };
  // Set too, and not called: the batch observer takes the reports.
  services.progress_observer = [](const runtime::RuntimeRolloutProgress&) {
    ADD_FAILURE() << "single observer called";
    return quarn_optimizer_platform::Status();
  };
  runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, *client_, std::move(services));
  ASSERT_OK_AND_ASSIGN(auto batch,
                       executor.execute_rollout_batch_dispatch("ns", "rollout_request", items));
  // Seven rows on three workers: three under way and four waiting. Four completions draw the
  // waiting count down to 0, and the last three empty the slots, making eight reports with the
  // queue report in front.
  const std::vector<std::pair<Kind, runtime::RolloutQueueCounts>> kExpected = {
      {Kind::Queued, {3, 3, 4}},    {Kind::Completed, {3, 3, 3}}, {Kind::Completed, {3, 3, 2}},
      {Kind::Completed, {3, 3, 1}}, {Kind::Completed, {3, 3, 0}}, {Kind::Completed, {2, 3, 0}},
      {Kind::Completed, {1, 3, 0}}, {Kind::Completed, {0, 3, 0}}};
  EXPECT_EQ(seen, kExpected);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front(), 1u);  // the queue report alone
  for (std::size_t size : groups) EXPECT_GE(size, 1u);
  EXPECT_EQ(reported_examples.size(), 7u);
  ASSERT_EQ(batch.outcomes.size(), 7u);
  for (std::size_t index = 0; index < batch.outcomes.size(); ++index) {
    EXPECT_EQ(batch.outcomes[index].example_id, "train-" + std::to_string(index));
    EXPECT_FALSE(batch.outcomes[index].cache_hit);
  }
}

// A refused group ends the batch with the observer's error.
TEST_F(RuntimeJobsTest, ARefusedProgressGroupEndsTheBatch) {
  config_.gepa.pipeline.workers.rollout = 2;
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (int index = 0; index < 4; ++index) items.push_back(item(index));
  runtime::GepaRuntimeExecutorServices services;
  services.progress_batch_observer =
      [&](const std::vector<runtime::RuntimeRolloutProgress>& reports)
      -> quarn_optimizer_platform::Status {
        // Accepts the queue report, which comes alone, and refuses the first group of completions.
        // The batch is therefore under way when the error is returned, and has to be wound up
        // instead of never started.
        if (reports.front().kind == runtime::RuntimeRolloutProgress::Kind::Completed) {
          return quarn_optimizer_platform::OptimizerError::invariant("progress refused");
        }
        return {};
      };
  runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, *client_, std::move(services));
  auto batch = executor.execute_rollout_batch_dispatch("ns", "rollout_request", items);
  ASSERT_FALSE(batch.ok());
  // `message()` gives the observer's words without the prefix that `to_string` adds, which shows
  // that the error is passed on as it was and not wrapped.
  EXPECT_EQ(batch.error().message(), "progress refused");
}

// A write to the cache that fails ends the batch: the results taken before it
// are reported and stay cached, whether they came in with it or before it;
// the failing one and those after it are neither reported nor cached.
TEST_F(RuntimeJobsTest, AFailedCacheWriteReportsTheResultsBeforeItAlone) {
  // One worker sends the rollouts in order, so they come back in order.
  config_.gepa.pipeline.workers.rollout = 1;
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (int index = 0; index < 5; ++index) items.push_back(item(index));
  {
    // A second connection to the file the fixture's cache has open. The trigger is stored in the
    // database itself, so it also applies to writes made through the cache's own connection; the
    // inner scope closes this one before the batch starts.
    ASSERT_OK_AND_ASSIGN(auto connection, quarn_optimizer_platform::sqlite::Connection::open(
                                              dir_.file("cache.sqlite")));
    ASSERT_OK(connection.exec(
        "CREATE TRIGGER refuse_train_2 BEFORE INSERT ON request_response_cache "
        "WHEN instr(new.request_json, '\"train-2\"') > 0 BEGIN SELECT RAISE(ABORT, 'no'); END"));
  }
  std::vector<std::string> reported;
  runtime::GepaRuntimeExecutorServices services;
  services.progress_batch_observer =
      [&](const std::vector<runtime::RuntimeRolloutProgress>& reports) {
        for (const auto& progress : reports) {
          if (progress.kind == runtime::RuntimeRolloutProgress::Kind::Completed) {
            reported.push_back(progress.outcome->example_id);
          }
        }
        return quarn_optimizer_platform::Status();
      };
  runtime::GepaRuntimeExecutor executor(store(), *cache_, config_, *client_, std::move(services));
  auto batch = executor.execute_rollout_batch_dispatch("ns", "rollout_request", items);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().kind(), quarn_optimizer_platform::ErrorKind::CacheCorrupt);
  // Row 2 is the write that is refused, so rows 0 and 1 are reported and stored, and rows 2, 3 and
  // 4 are neither. The list, the write count and the entries in the file have to agree on that
  // boundary.
  EXPECT_EQ(reported, (std::vector<std::string>{"train-0", "train-1"}));
  EXPECT_EQ(cache_->writes(), 2u);
  EXPECT_EQ(cache_->profile()->entries, 2u);
}

TEST(RuntimeRollout, PricingTable) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    Json usage;
    // The cost after pricing, not what the container sent. No value means that nothing usable was
    // reported and the model has no price or no tokens to apply it to; `cost_usd` is then 0.0.
    std::optional<double> reported;  // the outcome's reported cost
    const char* source;              // "": no pricing keys written
    std::uint64_t total_tokens;
  };
  // Two million prompt tokens cost 0.2 for the nano model and one million 0.15 for gpt-4o-mini. A
  // reported 0 is priced from the tokens, while 0.01 is kept as it is. A negative or infinite cost
  // counts as none reported.
  const Case kCases[] = {
      {"nano, prompt only", "openai", "gpt-4.1-nano", {{"prompt_tokens", 2000000}}, 0.2,
       "openai_gpt_4_1_nano_static_price", 2000000},
      {"reported 0 is priced", "openai", "gpt-4o-mini",
       {{"prompt_tokens", 1000000}, {"completion_tokens", 0}, {"cost_usd", 0}}, 0.15,
       "openai_gpt_4o_mini_static_price", 1000000},
      {"reported 0.01 stays", "openai", "gpt-4o-mini",
       {{"prompt_tokens", 1000000}, {"cost_usd", 0.01}}, 0.01, "", 1000000},
      {"negative cost, unpriced model", "openai", "gpt-5", {{"cost_usd", -1}}, std::nullopt, "",
       0},
      {"infinite cost, unpriced model", "anthropic", "x",
       {{"prompt_tokens", 5}, {"cost_usd", kInf}}, std::nullopt, "", 5},
      {"no tokens, priced model", "openai", "gpt-4o-mini",
       {{"prompt_tokens", 0}, {"completion_tokens", 0}}, std::nullopt, "", 0},
      {"total below the sum", "x", "y",
       {{"prompt_tokens", 40}, {"completion_tokens", 30}, {"total_tokens", 50}}, std::nullopt,
       "", 70},
      {"total above the sum", "x", "y",
       {{"prompt_tokens", 40}, {"completion_tokens", 30}, {"total_tokens", 100}}, std::nullopt,
       "", 100},
      {"provider with a prefix", "my-openai", "gpt-4o-mini", {{"prompt_tokens", 1000000}},
       std::nullopt, "", 1000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json answer = {{"rollout_id", "r1"},
                         {"status", "completed"},
                         {"reward_info", {{"outcome_reward", 0.5}}},
                         {"usage", c.usage}};
    ASSERT_OK_AND_ASSIGN(auto outcome, runtime::rollout_outcome_from_value(
                                           "c", answer, "k", false, "s", "e", c.provider, c.model));
    if (c.reported) {
      ASSERT_TRUE(outcome.reported_cost_usd.has_value());
      EXPECT_NEAR(*outcome.reported_cost_usd, *c.reported, 1e-12);
    } else {
      EXPECT_FALSE(outcome.reported_cost_usd.has_value());
    }
    EXPECT_EQ(outcome.cost_usd, c.reported.value_or(0.0));
    const Json& usage = outcome.response_value["usage"];
    // Without a static price the usage must not claim one. The container's answer may have no
    // usage object in a form that can be asked, so the type is checked before the member.
    if (std::string(c.source).empty()) {
      EXPECT_FALSE(usage.is_object() && usage.contains("cost_source"));
    } else {
      EXPECT_EQ(usage["cost_source"], c.source);
      EXPECT_TRUE(usage["cost_pricing"].is_object());
    }
    // The total is the larger of the one reported and the sum of the parts: 40 and 30 make 70 when
    // 50 is reported, but a reported 100 stays, as it may count tokens that are in neither part.
    EXPECT_EQ(outcome.usage.total_tokens, c.total_tokens);
  }
}

TEST_F(RuntimeJobsTest, CompletionCommitsAndReleasesTheTabledAmounts) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<double> cost;
    std::uint64_t prompt, completion, rollouts;
    // The columns joined with spaces, in the order given. A string that starts with a space has a
    // null cost, which the query turns into an empty text.
    const char* commit;   // cost, prompt, completion, rollouts, wall
    const char* release;  // cost, prompt, completion, total, rollouts, wall, reason
    const char* reservation;
    // The seconds measured; none: the reserved 60 are charged.
    std::optional<double> wall = std::nullopt;
  };
  // The plan reserves 0.5, 100 and 50 tokens, 60 seconds and 2 rollouts. In the first case 1.2
  // seconds are charged as 2, so 58 come back, with 0.375 and 70 + 40 = 110 tokens. Using more
  // than reserved is committed in full and releases 0, not a negative amount.
  const Case kCases[] = {
      {"measured seconds, rounded up", "completed", 0.125, 30, 10, 2, "0.125 30 10 2 2",
       "0.375 70 40 110 0 58 committed_unused_budget", "committed", 1.2},
      {"failed after measured seconds", "failed", std::nullopt, 0, 0, 0, " 0 0 0 1",
       "0.0 100 50 150 2 59 failed", "failed", 0.4},
      {"completed with a cost", "completed", 0.125, 30, 10, 2, "0.125 30 10 2 60",
       "0.375 70 40 110 0 0 committed_unused_budget", "committed"},
      {"completed without a cost", "completed", std::nullopt, 30, 10, 1, "0.5 30 10 1 60",
       "0.0 70 40 110 1 0 committed_unused_budget", "committed"},
      {"used more than reserved", "completed", 0.75, 300, 80, 3, "0.75 300 80 3 60",
       "0.0 0 0 0 0 0 committed_unused_budget", "committed"},
      {"failed without a cost", "failed", std::nullopt, 0, 0, 0, " 0 0 0 60",
       "0.0 100 50 150 2 0 failed", "failed"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_for({0, 1}, "settle-" + std::to_string(round++));
    plan.estimate.max_cost_usd = 0.5;
    plan.estimate.max_prompt_tokens = 100;
    plan.estimate.max_completion_tokens = 50;
    plan.estimate.max_wall_seconds = 60;
    ASSERT_OK_AND_ASSIGN(auto planned, runtime::record_runtime_effect_planned(store(), std::move(plan)));
    runtime::RuntimeEffectCompletion completion;
    completion.effect = &planned.effect;
    completion.reservation = &planned.reservation;
    completion.status = c.status;
    completion.cost_usd = c.cost;
    engine::UsageTotals usage;
    usage.prompt_tokens = c.prompt;
    usage.completion_tokens = c.completion;
    usage.total_tokens = c.prompt + c.completion;
    completion.usage = usage;
    completion.rollout_count = c.rollouts;
    completion.wall_seconds = c.wall;
    // A failure is attached where the status says failed. Those cases commit no cost at all,
    // unlike a completion without a cost, which is charged the reserved ceiling.
    if (std::string(c.status) == "failed") {
      completion.failure = runtime::FailurePayload::from_optimizer_error(
          quarn_optimizer_platform::OptimizerError::container("boom"));
    }
    ASSERT_OK(runtime::record_runtime_effect_completed(store(), completion));
    // Earlier cases leave their rows in the same tables, so each query is narrowed to this case's
    // effect. Without that the single value read could belong to another case.
    const std::string where =
        " WHERE runtime_effect_id = '" + planned.effect.runtime_effect_id + "'";
    // In SQL, joining a null to a text gives null, so an unset cost would wipe out the whole line;
    // `COALESCE` keeps the other columns readable.
    EXPECT_EQ(one(db(), "SELECT COALESCE(cost_usd, '') || ' ' || prompt_tokens || ' ' || "
                        "completion_tokens || ' ' || rollout_count || ' ' || wall_seconds "
                        "FROM budget_commits" + where),
              c.commit);
    EXPECT_EQ(one(db(), "SELECT released_cost_usd || ' ' || released_prompt_tokens || ' ' || "
                        "released_completion_tokens || ' ' || released_total_tokens || ' ' || "
                        "released_rollouts || ' ' || released_wall_seconds || ' ' || "
                        "release_reason FROM budget_releases" + where),
              c.release);
    EXPECT_EQ(one(db(), "SELECT status FROM budget_reservations" + where), c.reservation);
  }
}

TEST_F(RuntimeJobsTest, PlanningAndCompletionEachWriteAllOrNothing) {
  // A write that fails half-way (here the last table each step writes)
  // leaves the rows of the step's earlier writes unwritten as well.
  ASSERT_OK(db().exec("CREATE TRIGGER no_jobs BEFORE INSERT ON optimizer_jobs "
                      "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
  // `RAISE(ABORT)` undoes the failing statement but leaves earlier ones of an open transaction in
  // place. The empty tables checked next therefore show that planning rolls its own transaction
  // back, not that SQLite did it unasked.
  ASSERT_FALSE(runtime::record_runtime_effect_planned(store(), plan_for({0}, "k")).ok());
  for (const char* table : {"runtime_effects", "runtime_effect_admissions", "budget_reservations",
                            "optimizer_jobs"}) {
    EXPECT_EQ(one(db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  ASSERT_OK(db().exec("DROP TRIGGER no_jobs"));

  // The same key as the failed planning. It succeeds because that attempt left nothing behind
  // under the key which this one could find and return half made.
  ASSERT_OK_AND_ASSIGN(auto planned, runtime::record_runtime_effect_planned(store(), plan_for({0}, "k")));
  ASSERT_OK(db().exec("CREATE TRIGGER no_releases BEFORE INSERT ON budget_releases "
                      "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
  runtime::RuntimeEffectCompletion completion;
  completion.effect = &planned.effect;
  completion.reservation = &planned.reservation;
  completion.status = "completed";
  completion.rollout_count = 1;
  ASSERT_FALSE(runtime::record_runtime_effect_completed(store(), completion).ok());
  // Each row is as planning left it: the effect is planned, the budget still reserved and the job
  // pending. The completion can therefore be recorded again later without charging twice.
  EXPECT_EQ(one(db(), "SELECT status FROM runtime_effects"), "planned");
  EXPECT_EQ(one(db(), "SELECT status FROM budget_reservations"), "reserved");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM budget_commits"), "0");
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM run_phase_timings"), "0");
  EXPECT_EQ(one(db(), "SELECT status FROM optimizer_jobs"), "pending");
}

TEST_F(RuntimeJobsTest, ProposerAnswerIsCachedOnlyOnceItPassesItsChecks) {
  ASSERT_OK_AND_ASSIGN(const Json request, seed_proposer_request());
  const auto payload = runtime::RuntimeEffectDispatchPayload::proposer(
      "ns", "gepa_proposer", Json::object(), request, 1, "seed", dir_.file("proposer"));
  // The first answer has a proposal with an empty payload, which is well-formed JSON but proposes
  // nothing. The second changes a prompt and passes the checks.
  const Json kAnswers[] = {
      {{"proposals", {{{"payload", Json::object()}}}}},
      {{"proposals", {{{"payload", {{"system_prompt", "Think step by step."}}}}}}},
  };
  int calls = 0;
  runtime::GepaRuntimeExecutorServices services;
  services.run_proposer = [&](const quarn_gepa::codex_app_server::ProposerCall&) {
    // The first call gets the bad answer and later ones the good one. The index stops at 1, so an
    // unexpected third call would still be answered and would show up in the count at the end.
    return quarn_optimizer_platform::Result<Json>(kAnswers[std::min(calls++, 1)]);
  };
  runtime::GepaRuntimeExecutor proposer(store(), *cache_, config_, *client_, services);
  auto bad = proposer.execute_dispatch(payload);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().error_code(), "quarn_optimizer_proposer_error");
  EXPECT_NE(bad.error().to_string().find("proposal index=0 returned no mutable payload"),
            std::string::npos);
  // Not replayed from the cache: the proposer runs again and its good
  // answer is the one kept.
  ASSERT_OK_AND_ASSIGN(auto good, proposer.execute_dispatch(payload));
  EXPECT_FALSE(std::get<runtime::RuntimeProposerOutcome>(good).cache_hit);
  // The third dispatch is served from the cache and still yields its one proposal, so a cached
  // answer goes through the same reading as a fresh one. Two calls for three dispatches confirm
  // it.
  ASSERT_OK_AND_ASSIGN(auto again, proposer.execute_dispatch(payload));
  EXPECT_TRUE(std::get<runtime::RuntimeProposerOutcome>(again).cache_hit);
  EXPECT_EQ(std::get<runtime::RuntimeProposerOutcome>(again).proposals.size(), 1u);
  EXPECT_EQ(calls, 2);
}

// A proposer request names its candidates' frames (the workspace stores
// them once) rather than carrying them, so that it does not grow with the
// run's history; the call gets them back, from the run's own candidates
// while they still hold the ones named, else from the workspace. While the
// run's candidates are still those of the request, the call reads them in
// place. A request stored by an earlier build carries its frames and runs as
// it is.
TEST_F(RuntimeJobsTest, AProposerRequestNamesItsFramesAndTheCallGetsThemBack) {
  // The same run id under which the snapshot below is stored. The executor gets its run from the
  // configuration in this test, as no job is involved, and needs it to find frames in the
  // workspace.
  config_.run.run_id = "run-1";
  // Each frame's full metadata, which the call gets back as the run held it
  // (from the workspace too, whose frame rows hold it compacted).
  const auto metadata_of = [](const std::string& id, const std::string& frame_id) {
    // The text is made from the two ids, so the stub can work out what each frame should carry
    // without a table, and a frame handed over under the wrong candidate would not match.
    return Json{{"transcript", "turns of " + id + "/" + frame_id}};
  };
  const auto candidate_with = [&](const std::string& id, std::vector<std::string> frame_ids) {
    engine::CandidateRecord candidate;
    candidate.candidate_id = id;
    candidate.source = "seed";
    candidate.status = "accepted";
    for (const auto& frame_id : frame_ids) {
      candidate.sensor_frames.push_back(
          quarn_writers_test::frame_for(id, frame_id, "candidate_minibatch", 0.5));
      // Set on the frame just added, replacing whatever the helper put there, so that each frame
      // has metadata this test can predict.
      candidate.sensor_frames.back().metadata = metadata_of(id, frame_id);
    }
    return candidate;
  };
  // "stored" has its two frames in the workspace; "ghost" has none there.
  const engine::CandidateRecord stored = candidate_with("stored", {"s1", "s2"});
  ASSERT_OK(quarn_gepa::persist_candidate_snapshot(store(), "run-1", stored));
  const engine::CandidateRecord ghost = candidate_with("ghost", {"g1", "g2"});

  const Json named = runtime::proposer_request_candidate_value(stored);
  EXPECT_EQ(named["sensor_frames"], Json::array());
  // In place of its frames the request holds their number and the first and last ids: 2, "s1" and
  // "s2". These are what held or stored frames are matched against, and the summary reads its
  // count from here as well.
  EXPECT_EQ(named[std::string(runtime::kStoredSensorFramesKey)],
            Json({{"count", 2}, {"first_sensor_frame_id", "s1"}, {"last_sensor_frame_id", "s2"}}));
  EXPECT_EQ(runtime::compact_candidate_value_summary(named, false)["sensor_frame_count"], 2);
  // A candidate without frames gets no such marker, so an empty list without one means that there
  // were none, and nothing is looked up.
  EXPECT_FALSE(runtime::proposer_request_candidate_value(candidate_with("bare", {}))
                   .contains(std::string(runtime::kStoredSensorFramesKey)));

  ASSERT_OK_AND_ASSIGN(Json program, client_->get("/program"));
  struct Case {
    const char* name;
    Json candidate;  // as the request holds it
    std::optional<std::vector<engine::CandidateRecord>> held;
    std::vector<std::string> frames;  // the call's; none: the call fails
    bool in_place = false;  // the call reads the held candidates themselves
  };
  // A held candidate whose status has changed since the request was made. Its frames may still be
  // used, but the call has to see "accepted", the status in the request.
  engine::CandidateRecord rejected_ghost = ghost;
  rejected_ghost.status = "rejected";
  // Held candidates are read in place only when they match the request in full. If one has grown
  // to three frames, the first two named are used; if its frames are others, the workspace is
  // asked. Frames found in neither place make the call fail, which the empty list stands for.
  const std::vector<Case> kCases = {
      {"the run's own", runtime::proposer_request_candidate_value(ghost),
       std::vector<engine::CandidateRecord>{ghost}, {"g1", "g2"}, true},
      {"the run's own with a field changed since: the request's fields",
       runtime::proposer_request_candidate_value(ghost),
       std::vector<engine::CandidateRecord>{rejected_ghost}, {"g1", "g2"}},
      {"the run's own with one more candidate since", runtime::proposer_request_candidate_value(ghost),
       std::vector<engine::CandidateRecord>{ghost, stored}, {"g1", "g2"}},
      {"the run's own grown since: the ones named", runtime::proposer_request_candidate_value(ghost),
       std::vector<engine::CandidateRecord>{candidate_with("ghost", {"g1", "g2", "g3"})},
       {"g1", "g2"}},
      {"from the workspace", named, std::nullopt, {"s1", "s2"}},
      {"the run's own no longer the ones named: from the workspace", named,
       std::vector<engine::CandidateRecord>{candidate_with("stored", {"x1", "x2"})}, {"s1", "s2"}},
      {"an earlier build's request carries them", ghost.to_json(), std::nullopt, {"g1", "g2"}},
      {"named frames held nowhere", runtime::proposer_request_candidate_value(ghost), std::nullopt,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Several cases have the same candidate, and the cache is shared by the loop. The added member
    // keeps their requests apart, so that one is not answered from another's entry with the stub
    // left uncalled.
    const Json request{{"program", program},
                       {"parent", c.candidate},
                       {"candidates", Json::array({c.candidate})},
                       {"case", c.name}};
    std::vector<std::string> parent_frames;
    std::vector<std::string> candidate_frames;
    std::vector<Json> other_metadata;
    const std::vector<engine::CandidateRecord>* read = nullptr;
    std::string status;
    runtime::GepaRuntimeExecutorServices services;
    services.run_proposer = [&](const quarn_gepa::codex_app_server::ProposerCall& call) {
      // The address is kept to compare which list the call was given, and is not followed after
      // the call. What must be inspected is copied out inside the stub, while the list is sure to
      // be alive.
      read = call.candidates;
      status = call.candidates->at(0).status;
      for (const auto& frame : call.parent->sensor_frames) {
        parent_frames.push_back(frame.sensor_frame_id);
        if (frame.metadata != metadata_of(frame.candidate_id, frame.sensor_frame_id)) {
          other_metadata.push_back(frame.metadata);
        }
      }
      for (const auto& frame : call.candidates->at(0).sensor_frames) {
        candidate_frames.push_back(frame.sensor_frame_id);
        if (frame.metadata != metadata_of(frame.candidate_id, frame.sensor_frame_id)) {
          other_metadata.push_back(frame.metadata);
        }
      }
      return quarn_optimizer_platform::Result<Json>(
          Json{{"proposals", {{{"payload", {{"system_prompt", "Think step by step."}}}}}}});
    };
    if (c.held) services.run_candidates = &*c.held;
    runtime::GepaRuntimeExecutor proposer(store(), *cache_, config_, *client_, services);
    auto outcome = proposer.execute_dispatch(runtime::RuntimeEffectDispatchPayload::proposer(
        "ns", "gepa_proposer", Json::object(), request, 1, c.candidate["candidate_id"],
        dir_.file("proposer")));
    if (c.frames.empty()) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().error_code(), "quarn_optimizer_invariant_error");
      EXPECT_NE(outcome.error().to_string().find("that the workspace does not hold"),
                std::string::npos)
          << outcome.error().to_string();
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(parent_frames, c.frames);
    EXPECT_EQ(candidate_frames, c.frames);
    // Collects the metadata that did not match instead of a plain flag, so a failure prints what
    // the call really got. An empty vector becomes an empty JSON array.
    EXPECT_EQ(Json(other_metadata), Json::array());
    EXPECT_EQ(status, c.candidate["status"].get<std::string>());
    // Compares addresses, not contents: a copy with equal fields counts as not in place. Without
    // held candidates the expression is false, as the table has it.
    EXPECT_EQ(c.held && read == &*c.held, c.in_place);
  }
}

TEST_F(RuntimeJobsTest, AProposerCallIsMadeAgainOnlyAfterAPassingFailureAndPaysEveryTurn) {
  using quarn_gepa::codex_app_server::PassingProposerFailure;
  using quarn_optimizer_platform::OptimizerError;
  using std::chrono::seconds;
  ASSERT_OK_AND_ASSIGN(const Json request, seed_proposer_request());
  // Parsed, as an agent's report is: its counts are unsigned.
  const Json kAnswer = Json::parse(
      R"({"proposals":[{"payload":{"system_prompt":"Think step by step."}}],)"
      R"("usage":{"prompt_tokens":100,"completion_tokens":20}})");
  struct Case {
    const char* name;
    int failures;             // turns that fail before the answer
    bool passing;             // whether they are marked passing
    bool cancelled;           // a cancel's error rather than the proposer's
    std::optional<seconds> retry_after;
    int calls;
    std::vector<seconds> pauses;
    std::uint64_t prompt_tokens;  // of the outcome, when there is one
    std::optional<seconds> first_wait = std::nullopt;  // the setting; none: the default
  };
  // Each failed turn spends 10 prompt tokens and the answer 100, so two failures and an answer
  // make 120. The second wait is four times the first, 2 then 8 or 3 then 12. A longer Retry-After
  // replaces the wait, but no more than 30 seconds: 3600 becomes 30.
  const Case kCases[] = {
      {"one rate limit", 1, true, false, std::nullopt, 2, {seconds(2)}, 110},
      {"two rate limits", 2, true, false, std::nullopt, 3, {seconds(2), seconds(8)}, 120},
      {"every turn fails", 5, true, false, std::nullopt, 3, {seconds(2), seconds(8)}, 30},
      {"Retry-After longer than the wait", 1, true, false, seconds(5), 2, {seconds(5)}, 110},
      {"Retry-After beyond the bound", 1, true, false, seconds(3600), 2, {seconds(30)}, 110},
      {"a failure of its own (an interrupt)", 1, false, false, std::nullopt, 1, {}, 10},
      {"a cancel, even marked", 1, true, true, std::nullopt, 1, {}, 10},
      {"a first wait set", 2, true, false, std::nullopt, 3, {seconds(3), seconds(12)}, 120,
       seconds(3)},
      {"no wait set", 5, true, false, std::nullopt, 3, {seconds(0), seconds(0)}, 30, seconds(0)},
      {"Retry-After beyond a wait set", 1, true, false, seconds(5), 2, {seconds(5)}, 110,
       seconds(0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    runtime::GepaRuntimeExecutorServices services;
    services.run_proposer = [&](const quarn_gepa::codex_app_server::ProposerCall& call)
        -> quarn_optimizer_platform::Result<Json> {
      // Counts the call even when it answers, so `calls` is the total made. With 5 failures asked
      // for, the answer is never reached, because the executor stops after three turns.
      if (calls++ >= c.failures) return kAnswer;
      // A failing turn reports its spending through the call's `spent` record, since an error
      // result has no room for it. The executor has to add this up over the turns, or failed ones
      // would look free.
      call.spent->usage = Json::parse(R"({"prompt_tokens":10,"completion_tokens":1})");
      if (c.passing) {
        PassingProposerFailure passing;
        passing.status = 429;
        passing.retry_after = c.retry_after;
        call.spent->passing = passing;
      }
      // The cancel comes after the passing mark has been set, so both are present in that case. It
      // must win: someone who cancelled does not want another turn.
      if (c.cancelled) return OptimizerError::cancelled("request-1");
      return OptimizerError::proposer("model endpoint answered 429");
    };
    RecordingClock clock;
    services.clock = &clock;
    if (c.first_wait) services.proposer_first_retry_wait = *c.first_wait;
    // The request is the same in each case, so a shared cache would answer the later ones from the
    // first good answer and the stub would not be called.
    ASSERT_OK_AND_ASSIGN(auto fresh, cache::RequestCache::open_with_max_bytes(
                                         dir_.file(std::string("cache-") + c.name),
                                         cache::CacheMode::ReadWrite, 1 << 24));
    runtime::GepaRuntimeExecutor proposer(store(), fresh, config_, *client_, services);
    const auto payload = runtime::RuntimeEffectDispatchPayload::proposer(
        "ns", "gepa_proposer", Json::object(), request, 1, "seed", dir_.file("proposer"));
    auto called = proposer.execute_dispatch(payload);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::nanoseconds>(c.pauses.begin(), c.pauses.end()));
    // An answer is expected when fewer turns fail than are made: 1 failure in 2 calls succeeds, 5
    // in 3 does not, nor does 1 in 1.
    if (c.failures < c.calls) {
      ASSERT_OK(called);
      EXPECT_EQ(std::get<runtime::RuntimeProposerOutcome>(*called).usage.prompt_tokens,
                c.prompt_tokens);
    } else {
      ASSERT_FALSE(called.ok());
      // Set after a final failure that was marked passing, so that a caller can tell an endpoint
      // that is away from a proposer that failed by itself. A cancel does not count as an outage,
      // even when marked.
      EXPECT_EQ(proposer.last_unreachable_proposer().has_value(), c.passing && !c.cancelled);
    }
  }
}

}  // namespace

namespace {

TEST_F(RuntimeJobsTest, AFailedRowIsListedAndNotCachedWhileTheOthersGoOn) {
  // One worker sends the rows in order, so the scripted answer meets row 0. That answer is
  // completed but has no reward, which makes the row a failure while row 1 gets the usual answer.
  config_.gepa.pipeline.workers.rollout = 1;
  ASSERT_OK(fake_->script("POST /rollout",
                          Json{{"json", {{"rollout_id", "r0"}, {"status", "completed"}}}}));
  ASSERT_OK_AND_ASSIGN(auto first, executor().execute_rollout_batch_dispatch(
                                       "ns", "rollout_request", {item(0), item(1)}));
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].candidate_id, "cand");
  EXPECT_EQ(first.failures[0].stage, "candidate_minibatch");
  EXPECT_EQ(first.failures[0].example_id, "train-0");
  ASSERT_EQ(first.outcomes.size(), 1u);
  EXPECT_EQ(first.outcomes[0].example_id, "train-1");

  ASSERT_OK(fake_->clear_requests());
  ASSERT_OK_AND_ASSIGN(auto again, executor().execute_rollout_batch_dispatch(
                                       "ns", "rollout_request", {item(0), item(1)}));
  // Had the failed answer been cached, the second run would have failed the same way without
  // sending. One request for two rows shows that row 0 was sent again and row 1 came from the
  // cache.
  EXPECT_TRUE(again.failures.empty());
  ASSERT_EQ(again.outcomes.size(), 2u);
  EXPECT_FALSE(again.outcomes[0].cache_hit);
  EXPECT_TRUE(again.outcomes[1].cache_hit);
  ASSERT_OK_AND_ASSIGN(auto requests, fake_->requests());
  EXPECT_EQ(requests.size(), 1u);
}

}  // namespace

// ---- Completing a job whose payload the executor holds ----

namespace {

using quarn_writers_test::rows;
namespace workspace = quarn_optimizer_platform::workspace;

// The rows a job's run and completion write; the SQLite clock's columns left
// out.
std::vector<std::string> completion_rows(quarn_optimizer_platform::sqlite::Connection& db) {
  std::vector<std::string> out;
  // The tables a run and its completion touch, each under a heading so that a row in the wrong
  // table cannot pass for one in the right table. Rows keep their insertion order, which is
  // thereby compared too.
  for (const char* table : {"optimizer_jobs", "runtime_effects", "run_phase_timings",
                            "budget_reservations", "budget_commits", "budget_releases"}) {
    out.push_back(std::string("## ") + table);
    for (auto& row : rows(db, std::string("SELECT * FROM ") + table + " ORDER BY rowid",
                          {"updated_at", "created_at"})) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

// The executor's steps after a dispatch, holding the job's payload (`held`)
// or reading the job back whole at each step (`held` null).
quarn_optimizer_platform::Status store_outcome_and_complete(
    workspace::WorkspaceStore& store, const runtime::PlannedRuntimeEffect& planned,
    const runtime::RuntimeEffectOutcome& outcome, Json* held, const system::Clock& clock) {
  // The two paths differ in who has the payload. When `held` is given, the persisting step changes
  // that JSON and fills the outcome's text, and both are passed on to the completion; with null,
  // each step reads the job from the store.
  const std::string& job_id = planned.job.job_id;
  std::string outcome_text;
  if (held != nullptr) {
    QUARN_CHECK(runtime::persist_runtime_outcome_into_payload(store, "run-1", job_id, *held,
                                                              outcome, &outcome_text));
  } else {
    QUARN_CHECK(runtime::persist_runtime_outcome_before_completion(store, "run-1", job_id,
                                                                   outcome));
  }
  runtime::RuntimeEffectCompletion completion;
  completion.effect = &planned.effect;
  completion.reservation = &planned.reservation;
  completion.status = "completed";
  completion.rollout_count = 2;
  completion.metadata = Json{{"wall_seconds", 0.25}, {"rollout_concurrency", 4}};
  // A null payload tells the completion to read the job itself. The text is given only along with
  // a payload, and both are passed by pointer, so they have to outlive the call on the last line.
  completion.job_payload = held;
  if (held != nullptr) completion.job_outcome_text = &outcome_text;
  return runtime::record_runtime_effect_completed(store, completion, clock);
}

TEST_F(RuntimeJobsTest, HoldingThePayloadWritesTheRowsOfRereadingTheJob) {
  // One row answers without a reward, so the outcome lists a failure too.
  ASSERT_OK(fake_->script("POST /rollout",
                          Json{{"json", {{"rollout_id", "r0"}, {"status", "completed"}}},
                               {"times", 1}}));
  struct Case {
    const char* name;
    const char* failing_trigger;  // installed on both stores before the steps, then dropped
  };
  const Case kCases[] = {
      {"completes", nullptr},
      {"completion fails at its last write",
       "CREATE TRIGGER fail_step BEFORE INSERT ON budget_releases "
       "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"},
      {"outcome write fails",
       "CREATE TRIGGER fail_step BEFORE UPDATE ON optimizer_jobs "
       "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"},
  };
  const quarn_test::RecordingClock clock;
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string key = "held-" + std::to_string(index++);
    std::optional<DispatchedJob> job;
    ASSERT_NO_FATAL_FAILURE(dispatch_running_job(key, job));
    const auto& [planned, loaded, outcome] = *job;
    const std::string& job_id = planned.job.job_id;

    std::optional<workspace::WorkspaceStore> copy;
    // Copied after the dispatch and before either completion, so that both stores start from the
    // same rows and ids. Running the dispatch once for each store would give timings of its own to
    // each.
    ASSERT_NO_FATAL_FAILURE(copy_of_workspace(key, copy));
    auto& reference = *copy;
    // Installed this late because the dispatch itself updates `optimizer_jobs` when the job is
    // claimed and marked running, which the third case's trigger would have refused.
    if (c.failing_trigger != nullptr) {
      ASSERT_OK(db().exec(c.failing_trigger));
      ASSERT_OK(reference.connection().exec(c.failing_trigger));
    }
    Json held = loaded.payload;
    const auto held_status = store_outcome_and_complete(store(), planned, outcome, &held, clock);
    const auto reread_status =
        store_outcome_and_complete(reference, planned, outcome, nullptr, clock);
    EXPECT_EQ(held_status.ok(), c.failing_trigger == nullptr);
    // Both paths have to fail with the same words, and the rows are compared after a failure as
    // well, so neither may leave behind something that the other does not.
    EXPECT_EQ(held_status.ok() ? "" : held_status.error().to_string(),
              reread_status.ok() ? "" : reread_status.error().to_string());
    EXPECT_EQ(completion_rows(db()), completion_rows(reference.connection()));
    if (c.failing_trigger == nullptr) continue;

    // Repeated once the store works again, from the job as it is now stored.
    ASSERT_OK(db().exec("DROP TRIGGER fail_step"));
    ASSERT_OK(reference.connection().exec("DROP TRIGGER fail_step"));
    ASSERT_OK_AND_ASSIGN(auto reloaded, workspace::optimizer_job(store(), "run-1", job_id));
    // The payload in hand went through a failed step and may no longer match the stored one, so it
    // is replaced by a fresh read before the steps are repeated.
    held = reloaded.payload;
    ASSERT_OK(store_outcome_and_complete(store(), planned, outcome, &held, clock));
    ASSERT_OK(store_outcome_and_complete(reference, planned, outcome, nullptr, clock));
    EXPECT_EQ(completion_rows(db()), completion_rows(reference.connection()));
  }
}

// The held path writes the outcome's text once into the payload and the
// summary; the rows must be those of writing each from its tree, whatever the
// outcome holds.
TEST_F(RuntimeJobsTest, GivenOutcomeTextWritesTheRowsOfTheOutcomeTree) {
  ASSERT_OK(fake_->script("POST /rollout",
                          Json{{"json", {{"rollout_id", "r0"}, {"status", "completed"}}},
                               {"times", 1}}));
  using Batch = runtime::RuntimeRolloutBatchOutcome;
  struct Case {
    const char* name;
    void (*change)(Batch&);
  };
  const Case kCases[] = {
      {"as dispatched", [](Batch&) {}},
      {"no outcomes, no failures",
       [](Batch& batch) {
         batch.outcomes.clear();
         batch.failures.clear();
       }},
      {"awkward texts and numbers",
       [](Batch& batch) {
         auto& first = batch.outcomes.at(0);
         // Invalid UTF-8, quotes, a backslash, control characters and a line separator: the places
         // where text written once and text written from a tree could be escaped differently. The
         // empty candidate id after it checks that an empty field is kept.
         first.example_id = std::string("bad\xff\xfe utf8 \"q\" \\ \n\t\x01 \u2028 \xe2\x82\xac");
         first.candidate_id = "";
         first.stage = "\u00e9t\u00e9";
         first.reward = -0.0;
         first.cost_usd = 1e300;
         // JSON has no form for NaN or infinity, so both paths have to agree on what is stored for
         // them. The negative zero and 1e300 above test how numbers are written, and the chunk
         // index below is beyond the signed 64-bit range.
         first.reported_cost_usd = std::numeric_limits<double>::quiet_NaN();
         first.dispatch_wall_seconds = std::numeric_limits<double>::infinity();
         first.dispatch_chunk_index = std::numeric_limits<std::uint64_t>::max();
         // The smallest signed 64-bit integer is written as a subtraction because its positive
         // part does not fit the type as a literal. A key with an invalid byte and empty
         // containers make up the rest of the awkward response.
         first.response_value = Json{{"z", {1, -2, 0.1, nullptr, true}},
                                     {"a", Json::object()},
                                     {"\xc0key", Json::array()},
                                     {"n", -9223372036854775807LL - 1}};
       }},
      {"failures only",
       [](Batch& batch) {
         batch.outcomes.clear();
         // Guarded because `front()` of an empty vector is undefined. The scripted failure is used
         // up after one answer, so the dispatch of a later case may have no failure to double.
         if (!batch.failures.empty()) batch.failures.push_back(batch.failures.front());
       }},
  };
  const quarn_test::RecordingClock clock;
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string key = "given-" + std::to_string(index++);
    std::optional<DispatchedJob> job;
    ASSERT_NO_FATAL_FAILURE(dispatch_running_job(key, job));
    auto& [planned, loaded, outcome] = *job;
    // The outcome is altered before either path runs, so both are given the same one. The change
    // is not meant to be realistic; it reaches values that the fake container does not produce.
    c.change(std::get<Batch>(outcome));

    std::optional<workspace::WorkspaceStore> copy;
    ASSERT_NO_FATAL_FAILURE(copy_of_workspace(key, copy));
    auto& reference = *copy;
    Json held = loaded.payload;
    ASSERT_OK(store_outcome_and_complete(store(), planned, outcome, &held, clock));
    ASSERT_OK(store_outcome_and_complete(reference, planned, outcome, nullptr, clock));
    EXPECT_EQ(completion_rows(db()), completion_rows(reference.connection()));
  }
}

// The engine step used to store the executor's outcome in the job once more
// after the run; the executed job already holds exactly that.
TEST_F(RuntimeJobsTest, ExecutedJobHoldsTheOutcomeAsStoringItAgainWould) {
  // A reward of the wrong type: the same answer next time, so the row fails
  // for good on its first try.
  ASSERT_OK(fake_->script("POST /rollout",
                          Json{{"json", {{"rollout_id", "r0"},
                                         {"status", "completed"},
                                         {"reward_info", {{"outcome_reward", "high"}}}}},
                               {"times", 1}}));
  ASSERT_OK_AND_ASSIGN(auto planned,
                       runtime::record_runtime_effect_planned(store(), plan_for({0, 1, 2}, "again")));
  ASSERT_OK_AND_ASSIGN(auto outcome,
                       executor().execute_one_pending_optimizer_job("run-1", planned.job.job_id));
  const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(outcome);
  ASSERT_EQ(batch.failures.size(), 1u);
  ASSERT_EQ(batch.outcomes.size(), 2u);
  // The rows as the executor left them. Storing the outcome again below must not alter any
  // compared column; the update stamp is expected to move and is left out by `completion_rows`.
  const auto executed = completion_rows(db());

  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", planned.job.job_id));
  ASSERT_OK_AND_ASSIGN(Json stored, runtime::stored_runtime_outcome(outcome).serialize());
  job.payload[std::string(runtime::kRuntimeOutcomeKey)] = std::move(stored);
  ASSERT_OK(workspace::record_optimizer_job(store(), job));
  EXPECT_EQ(completion_rows(db()), executed);
}


// A caller that reads the outcome from the job gets it back without the
// rollouts' responses, which the job holds as the container gave them.
TEST_F(RuntimeJobsTest, AnOutcomeThatGivesUpItsResponsesLeavesThemInTheJob) {
  ASSERT_OK_AND_ASSIGN(auto planned,
                       runtime::record_runtime_effect_planned(store(), plan_for({0, 1}, "given")));
  runtime::GepaRuntimeExecutorServices services;
  // For callers that will read the outcome from the job anyway: the responses would otherwise be
  // in memory twice. The rest of each outcome, such as its example id, is still returned, as the
  // comparison below relies on it.
  services.outcome_keeps_responses = false;
  runtime::GepaRuntimeExecutor giving(store(), *cache_, config_, *client_, std::move(services));
  ASSERT_OK_AND_ASSIGN(auto outcome,
                       giving.execute_one_pending_optimizer_job("run-1", planned.job.job_id));
  const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(outcome);
  ASSERT_EQ(batch.outcomes.size(), 2u);
  for (const auto& item : batch.outcomes) EXPECT_TRUE(item.response_value.is_null());

  ASSERT_OK_AND_ASSIGN(auto job, workspace::optimizer_job(store(), "run-1", planned.job.job_id));
  const Json& stored = job.payload.at(std::string(runtime::kRuntimeOutcomeKey)).at("outcomes");
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t index = 0; index < stored.size(); ++index) {
    SCOPED_TRACE(index);
    const Json& response = stored[index].at("response");
    // Works because `item` uses one name for the task id and the example id. It shows that each
    // response was stored in the job under its own row before it was given up by the outcome.
    EXPECT_EQ(response.value("task_id", ""), batch.outcomes[index].example_id);
    EXPECT_EQ(response.value("status", ""), "completed");
  }
}

// A row of a job's batch whose failure is retryable is sent again, after the
// job's backoff, while the job's attempts last; each try that is followed by
// another is reported as such, and a row that fails every try is stored with
// the try it failed last. The words of a blip's detail do not make it final.
TEST_F(RuntimeJobsTest, RetryableRowsOfABatchAreTriedAgainWithinTheJobsAttempts) {
  const Json blip = "invalid upstream answer; try again";
  const Json contract_break = Json{{"json", {{"rollout_id", "r0"},
                                             {"status", "completed"},
                                             {"reward_info", {{"outcome_reward", "high"}}}}}};
  struct Case {
    const char* name;
    std::string mode;
    Json blips;
    Json script;  // a step of "POST /rollout", or null
    std::size_t outcomes;
    std::vector<std::uint32_t> failed_tries;  // the tries reported failed, in order
    std::vector<int> pauses;                  // seconds
    std::optional<std::uint32_t> stored_try;  // of the row stored failed
  };
  // A blip costs one failed try and a wait of 2 seconds; three blips use up the attempts with
  // waits of 2 and 4, and the row is stored with try 3. The broken contract is reported once, with
  // no wait, since the same answer would come again.
  const Case kCases[] = {
      {"one blip, sync", "sync", Json::array({{{"task_id", "train-1"}, {"detail", blip}}}),
       nullptr, 3, {1}, {2}, std::nullopt},
      {"one blip, async", "async", Json::array({{{"task_id", "train-1"}, {"detail", blip}}}),
       nullptr, 3, {1}, {2}, std::nullopt},
      {"every try fails", "async",
       Json::array({{{"task_id", "train-1"}, {"rollout", 1}, {"detail", blip}},
                    {{"task_id", "train-1"}, {"rollout", 2}, {"detail", blip}},
                    {{"task_id", "train-1"}, {"rollout", 3}, {"detail", blip}}}),
       nullptr, 2, {1, 2, 3}, {2, 4}, 3},
      {"an answer that breaks the contract", "sync", Json::array(), contract_break, 2, {1}, {},
       std::nullopt},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fake_->reset());
    ASSERT_OK(fake_->set_state(Json{{"blips", c.blips}}));
    // A cache of its own: the rows of an earlier case would be hits.
    ASSERT_OK_AND_ASSIGN(auto opened, cache::RequestCache::open_with_max_bytes(
                                          dir_.file("tries-" + std::to_string(index) + ".sqlite"),
                                          cache::CacheMode::ReadWrite, 1 << 28));
    cache_.emplace(std::move(opened));
    if (!c.script.is_null()) ASSERT_OK(fake_->script("POST /rollout", c.script));
    config_.gepa.rollout_submission_mode = c.mode;
    // One worker: the recording clock is not shared between threads at once.
    config_.gepa.pipeline.workers.rollout = 1;
    ASSERT_OK_AND_ASSIGN(auto planned,
                         runtime::record_runtime_effect_planned(
                             store(), plan_for({0, 1, 2}, "tries-" + std::to_string(index++))));
    std::vector<runtime::RolloutRowAttempt> reported;
    quarn_test::RecordingClock clock;
    auto observed = executor(
        [&](const runtime::RuntimeRolloutProgress& progress) -> Status {
          // Not each failure report carries an attempt, so the field is tested before it is read.
          // The records are copied because the progress object is only lent for the call.
          if (progress.kind == runtime::RuntimeRolloutProgress::Kind::Failed && progress.attempt) {
            reported.push_back(*progress.attempt);
          }
          return {};
        },
        &clock);
    ASSERT_OK_AND_ASSIGN(auto outcome,
                         observed.execute_one_pending_optimizer_job("run-1", planned.job.job_id));
    const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(outcome);
    EXPECT_EQ(batch.outcomes.size(), c.outcomes);
    std::vector<std::uint32_t> tries;
    for (const auto& attempt : reported) {
      tries.push_back(attempt.attempt);
      EXPECT_EQ(attempt.job_id, planned.job.job_id);
      EXPECT_EQ(attempt.max_attempts, 3u);
      // `retried` says whether another try follows: true for tries 1 and 2 of a blip, false for
      // try 3, and false at once for the answer that breaks the contract.
      EXPECT_EQ(attempt.retried, attempt.attempt < 3 && c.script.is_null());
    }
    EXPECT_EQ(tries, c.failed_tries);
    std::vector<int> pauses;
    for (const auto pause : clock.pauses) {
      // The polls of an asynchronous rollout wait too; only the backoffs count.
      if (pause >= std::chrono::seconds(1)) {
        pauses.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
      }
    }
    EXPECT_EQ(pauses, c.pauses);
    // A row ends up stored as failed in two of the cases: when its tries ran out, or when the
    // scripted answer made it final on the first. In the others it came good later and must not be
    // listed.
    const bool stored_failed = c.stored_try.has_value() || !c.script.is_null();
    ASSERT_EQ(batch.failures.size(), stored_failed ? 1u : 0u);
    if (!stored_failed) continue;
    const auto& failure = batch.failures.front().failure;
    EXPECT_EQ(failure.retryable, c.script.is_null());
    // The try's number is in the details when tries ran out and absent for a row that was final at
    // once. The check on the message shows that the container's own words are kept for the reader.
    const auto row_try = failure.details.find(std::string(runtime::kRowAttemptDetail));
    if (c.stored_try) {
      ASSERT_NE(row_try, failure.details.end());
      EXPECT_EQ(*row_try, *c.stored_try);
      EXPECT_NE(failure.message.find("invalid upstream answer"), std::string::npos);
    } else {
      EXPECT_EQ(row_try, failure.details.end());
    }
  }
}

// A row whose send meets the container away (a 503 or a 429 answer) ends the
// job's execution under `hold_unreachable_container`: the job goes back, due
// at once and with its attempt given back, and its row is not tried again on
// the outage. The rows answered before are in the request cache, so the job
// run again sends only the row that was missing. What a refusing answer
// reported spent is kept for the caller to charge. A 400 is the container's
// answer, and the row keeps its tries as before.
TEST_F(RuntimeJobsTest, ARowThatMeetsTheContainerAwayPutsItsJobBackUnspent) {
  namespace workspace = quarn_optimizer_platform::workspace;
  const Json kUsage = {{"prompt_tokens", 1000}, {"completion_tokens", 500}};
  struct Case {
    const char* name;
    Json refusal;  // the second row's answer
    bool held;
    std::size_t charged_tries;
  };
  const Case kCases[] = {
      {"503 with usage", {{"status", 503}, {"json", {{"error", "restarting"}, {"usage", kUsage}}}},
       true, 1},
      {"429", {{"status", 429}, {"json", {{"error", "slow down"}}}}, true, 0},
      {"400", {{"status", 400}, {"json", {{"error", "bad request"}}}}, false, 0},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fake_->reset());
    ASSERT_OK(fake_->clear_requests());
    ASSERT_OK_AND_ASSIGN(auto opened, cache::RequestCache::open_with_max_bytes(
                                          dir_.file("away-" + std::to_string(index) + ".sqlite"),
                                          cache::CacheMode::ReadWrite, 1 << 28));
    cache_.emplace(std::move(opened));
    // One worker: the rows are sent in order, the second meets the refusal.
    config_.gepa.pipeline.workers.rollout = 1;
    // The first row gets the usual answer and the second the refusal; after these two steps the
    // container is back to its usual answers, so row 2 and the later run succeed.
    ASSERT_OK(fake_->script("POST /rollout", Json::array({{{"action", "default"}}, c.refusal})));
    ASSERT_OK_AND_ASSIGN(auto planned,
                         runtime::record_runtime_effect_planned(
                             store(), plan_for({0, 1, 2}, "away-" + std::to_string(index++))));
    const std::string& job_id = planned.job.job_id;
    quarn_test::RecordingClock clock;
    runtime::GepaRuntimeExecutorServices services;
    services.clock = &clock;
    services.hold_unreachable_container = true;
    runtime::GepaRuntimeExecutor holding(store(), *cache_, config_, *client_, std::move(services));
    auto first = holding.execute_one_pending_optimizer_job("run-1", job_id);
    ASSERT_OK_AND_ASSIGN(auto after_first, workspace::optimizer_job(store(), "run-1", job_id));
    // For the 400 the job finishes with the row listed as failed, and the executor does not claim
    // to have held anything. The checks after this branch are for a job that was put back.
    if (!c.held) {
      ASSERT_OK(first);
      EXPECT_FALSE(holding.held_unreachable_container());
      EXPECT_EQ(std::get<runtime::RuntimeRolloutBatchOutcome>(*first).failures.size(), 1u);
      continue;
    }
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(runtime::is_unreachable_container_error(first.error())) << first.error().to_string();
    EXPECT_TRUE(holding.held_unreachable_container());
    // Only the 503 carries a usage, so it leaves one try to charge and the 429 leaves none. The
    // job has no outcome at this point, so this list is the way its spending reaches the caller.
    EXPECT_EQ(holding.held_failed_tries().size(), c.charged_tries);
    EXPECT_EQ(after_first.status, jobs::OptimizerJobStatus::RetryScheduled);
    // An attempt count of 0 and no due time mean that the outage cost the job nothing: it keeps
    // its three attempts and may run at once. The run after it ends with a count of 1.
    EXPECT_EQ(after_first.attempt, 0u);
    EXPECT_FALSE(after_first.next_retry_at.has_value());
    // No row was tried again after a backoff.
    for (const auto pause : clock.pauses) EXPECT_LT(pause, std::chrono::seconds(1));

    ASSERT_OK_AND_ASSIGN(auto sent_first, fake_->requests());
    ASSERT_OK(fake_->clear_requests());
    auto again = executor();
    ASSERT_OK_AND_ASSIGN(auto outcome, again.execute_one_pending_optimizer_job("run-1", job_id));
    const auto& batch = std::get<runtime::RuntimeRolloutBatchOutcome>(outcome);
    EXPECT_EQ(batch.outcomes.size(), 3u);
    EXPECT_TRUE(batch.failures.empty());
    ASSERT_OK_AND_ASSIGN(auto sent_again, fake_->requests());
    std::size_t rollouts_again = 0;
    for (const auto& request : sent_again) {
      if (request.dump().find("/rollout") != std::string::npos) ++rollouts_again;
    }
    // One send for three rows. Row 0 was answered before the refusal, and row 2 must have been as
    // well, so the refusal did not keep the remaining row from being sent and cached.
    EXPECT_EQ(rollouts_again, 1u);
    ASSERT_OK_AND_ASSIGN(auto done, workspace::optimizer_job(store(), "run-1", job_id));
    EXPECT_EQ(done.attempt, 1u);
  }
}

// The batch lends each request to the cache without its submission mode; a
// single rollout looks its request up through a copy made without it. Both
// must send the same requests and leave the same cache rows and access
// records, for requests whose mode sits anywhere among their members, is not
// text, or is missing, and the batch's items must come back as they went in.
TEST_F(RuntimeJobsTest, BatchLendingItsRequestsCachesWhatSingleRolloutsCopying) {
  config_.gepa.pipeline.workers.rollout = 1;
  const Json kRequests[] = {
      Json{{"submission_mode", "sync"}, {"task", {{"task_id", "train-0"}}}},
      Json{{"a_first", 1}, {"submission_mode", "sync"}, {"zz_last", {{"submission_mode", "x"}}},
           {"task", {{"task_id", "train-1"}}}},
      Json{{"submission_mode", nullptr}, {"run_id", "volatile"}, {"task", {{"task_id", "t2"}}}},
      Json{{"task", {{"task_id", "train-3"}, {"submission_mode", "nested only"}}}},
      Json{{"submission_mode", {{"deep", {1, 2.5, -0.0}}}}, {"task", {{"task_id", "t4"}}},
           {"text", "caf\xc3\xa9 \"q\" \x01"}},
  };
  std::vector<runtime::RuntimeRolloutDispatchItem> items;
  for (std::size_t index = 0; index < std::size(kRequests); ++index) {
    auto entry = item(static_cast<int>(index));
    entry.request = kRequests[index];
    // Metadata of its own for each row, since it is stored in the cache row and part of the
    // comparison. The batch and the single path have to pass it on alike.
    entry.cache_metadata = Json{{"example_id", entry.example_id}};
    items.push_back(std::move(entry));
  }

  const auto cache_rows = [](const std::string& path) {
    auto connection = quarn_optimizer_platform::sqlite::Connection::open(path);
    EXPECT_TRUE(connection.ok());
    std::vector<std::string> rows;
    // Sorted by key, so the order in which rows were written does not matter. The hit count is
    // included, which would show a path that looked a row up once more than the other.
    auto statement = connection->prepare(
        "SELECT namespace || '|' || cache_key || '|' || request_json || '|' || response_json || "
        "'|' || metadata_json || '|' || hit_count FROM request_response_cache "
        "ORDER BY cache_key");
    EXPECT_TRUE(statement.ok());
    while (true) {
      auto has_row = statement->step();
      EXPECT_TRUE(has_row.ok());
      if (!has_row.ok() || !*has_row) break;
      rows.push_back(*statement->column_text(0));
    }
    return rows;
  };
  // The records of each action in the order they were made; the numbering
  // follows the interleaving of lookups and writes, which differs.
  const auto records_by_action = [](const cache::RequestCache& store) {
    std::map<std::string, std::vector<Json>> records;
    for (const auto& access : store.accesses()) {
      Json record = access.to_json();
      record.erase("sequence_number");
      record.erase("cache_access_id");
      records[access.action].push_back(std::move(record));
    }
    return records;
  };
  const auto sent_bodies = [&] {
    std::vector<Json> bodies;
    auto requests = fake_->requests();
    EXPECT_TRUE(requests.ok());
    for (const auto& request : *requests) bodies.push_back(request["json"]);
    return bodies;
  };

  // Each result's report holds its item as it went in, after the lookup and
  // the write have had it lent.
  std::vector<std::string> reported;
  auto observer = [&](const runtime::RuntimeRolloutProgress& progress) {
    if (progress.kind == runtime::RuntimeRolloutProgress::Kind::Completed) {
      EXPECT_EQ(progress.outcome->example_id, progress.item->example_id);
      // Dumped while the report lasts, since the item is only lent to the observer. The text shows
      // whether the mode went back to its place after the cache had the request without it.
      reported.push_back(progress.item->request.dump());
    }
    return quarn_optimizer_platform::Status();
  };
  // The fake numbers its rollouts; both runs start from the same state.
  ASSERT_OK(fake_->reset());
  ASSERT_OK_AND_ASSIGN(auto batch, executor(observer).execute_rollout_batch_dispatch(
                                       "ns", "rollout_request", items));
  ASSERT_EQ(batch.outcomes.size(), items.size());
  std::vector<std::string> expected_reports;
  for (std::size_t index = 0; index < items.size(); ++index) {
    expected_reports.push_back(items[index].request.dump());
    EXPECT_EQ(batch.outcomes[index].example_id, items[index].example_id);
    EXPECT_FALSE(batch.outcomes[index].cache_hit);
  }
  EXPECT_EQ(reported, expected_reports);
  const auto batch_sent = sent_bodies();

  // A separate file, so that each row is a miss again. With the fixture's cache the single
  // rollouts would all be hits and nothing would be sent to compare.
  const std::string single_path = dir_.file("single-cache.sqlite");
  ASSERT_OK_AND_ASSIGN(auto single_cache, cache::RequestCache::open_with_max_bytes(
                                              single_path, cache::CacheMode::ReadWrite, 1 << 28));
  ASSERT_OK(fake_->reset());
  for (const auto& entry : items) {
    // Filled by position, so the order has to follow the struct's: namespace, profile, metadata,
    // request, candidate, stage, example, task. Several neighbours are strings, and swapping two
    // would still compile.
    runtime::RolloutDispatch dispatch{"ns",          "rollout_request", entry.cache_metadata,
                                      entry.request, entry.candidate_id, entry.stage,
                                      entry.example_id, entry.task_id};
    runtime::RuntimeEffectDispatchPayload payload;
    payload.kind = std::move(dispatch);
    runtime::GepaRuntimeExecutor single(store(), single_cache, config_, *client_, {});
    ASSERT_OK(single.execute_dispatch(payload));
  }
  // Three views of the same work are compared: what the container received, what the cache file
  // holds, and which accesses were recorded. Equal rows alone would not show an extra lookup or a
  // mode left out of what was sent.
  EXPECT_EQ(sent_bodies(), batch_sent);
  EXPECT_EQ(cache_rows(dir_.file("cache.sqlite")), cache_rows(single_path));
  EXPECT_EQ(records_by_action(*cache_), records_by_action(single_cache));
  EXPECT_EQ(cache_->writes(), items.size());

  // A batch of one miss sends it from the calling thread rather than from a
  // worker; it must report, send and cache as the batch of five did.
  const std::string lone_path = dir_.file("lone-cache.sqlite");
  ASSERT_OK_AND_ASSIGN(auto lone_cache, cache::RequestCache::open_with_max_bytes(
                                            lone_path, cache::CacheMode::ReadWrite, 1 << 28));
  ASSERT_OK(fake_->reset());
  // The observer appends to the same list, which has to start empty for the comparison with the
  // expected reports. `queued` collects the five batches' queue reports.
  reported.clear();
  std::vector<runtime::RolloutQueueCounts> queued;
  for (const auto& entry : items) {
    runtime::GepaRuntimeExecutorServices services;
    services.progress_observer = [&](const runtime::RuntimeRolloutProgress& progress) {
      if (progress.kind == runtime::RuntimeRolloutProgress::Kind::Queued) {
        queued.push_back(progress.counts);
      }
      return observer(progress);
    };
    runtime::GepaRuntimeExecutor lone(store(), lone_cache, config_, *client_, std::move(services));
    ASSERT_OK_AND_ASSIGN(auto one_batch,
                         lone.execute_rollout_batch_dispatch("ns", "rollout_request", {entry}));
    ASSERT_EQ(one_batch.outcomes.size(), 1u);
    EXPECT_TRUE(one_batch.failures.empty());
    EXPECT_EQ(one_batch.outcomes[0].example_id, entry.example_id);
    // A lone row still counts as a dispatch: first in its chunk, in a chunk of one, with a
    // measured time. Its queue report is one under way, a width of one and none waiting.
    EXPECT_EQ(one_batch.outcomes[0].dispatch_chunk_index, std::optional<std::uint64_t>(0));
    EXPECT_EQ(one_batch.outcomes[0].dispatch_chunk_size, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(one_batch.outcomes[0].dispatch_wall_seconds.has_value());
  }
  EXPECT_EQ(queued, std::vector<runtime::RolloutQueueCounts>(items.size(), {1, 1, 0}));
  EXPECT_EQ(reported, expected_reports);
  EXPECT_EQ(sent_bodies(), batch_sent);
  EXPECT_EQ(cache_rows(lone_path), cache_rows(single_path));
  EXPECT_EQ(records_by_action(lone_cache), records_by_action(single_cache));
}

// Lending the cache request leaves the value `rollout_cache_request` copies
// while it lasts, and the request exactly as it was after.
TEST(RuntimeRollout, LentCacheRequestReadsAsTheCopyAndRestores) {
  // The mode is text, an array or absent, and three of the requests are no objects at all. In
  // those, and where the word appears only in a nested object, there is no top-level member to
  // take out, so the value should read unchanged.
  const Json kRequests[] = {
      Json{{"submission_mode", "async"}, {"task", 1}},
      Json{{"a", 1}, {"submission_mode", Json::array({1, 2})}, {"z", {{"submission_mode", 3}}}},
      Json{{"task", {{"submission_mode", "nested"}}}},
      Json::object(),
      Json::array({Json{{"submission_mode", "in an array"}}}),
      Json("submission_mode"),
      Json(nullptr),
  };
  for (const Json& original : kRequests) {
    SCOPED_TRACE(original.dump());
    Json request = original;
    {
      // Lives in a block of its own because the request is restored when it goes out of scope.
      // While it lasts, `request` is without its mode, so it must not be read or sent directly.
      const runtime::LentCacheRequest lent(request);
      // Compared as text and not as values, because JSON equality treats 1 and 1.0 as the same. A
      // cache key made from the text would not.
      EXPECT_EQ(lent.value().dump(), runtime::rollout_cache_request(original).dump());
    }
    EXPECT_EQ(request.dump(), original.dump());
  }
}

}  // namespace
