/*
 * Pins the JSON form of the engine's stored records: which shapes each reader accepts, the exact
 * error text for those it refuses, and the sorted keys its writer produces. Most tests build a
 * JSON text from a small base string plus extra members, parse it, pass it to a record's reader
 * and compare the result's outcome with a table row. A shared helper then checks that writing and
 * rereading settles on the same bytes. Other tests cover the logic beside the records, such as
 * choosing a proposal's payload, adding up usage and building active evaluations.
 */
#include "gepa/engine/records.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "support/outcome.hpp"

namespace quarn_gepa::engine {
namespace {

using quarn_optimizer_platform::json::write_compact;
using quarn_test::outcome;

// Returns a value, so it cannot use a fatal assertion. A bad text is reported as a failure and the
// caller goes on with a null Json.
Json parse(std::string_view text) {
  auto parsed = quarn_optimizer_platform::json_reader::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : Json();
}

// Reads, writes, reads the written form again and writes it: both written
// texts must be the same bytes.
template <class T, class Read>
void expect_stable_round_trip(const Json& value, Read read) {
  auto first = read(value);
  ASSERT_OK(first);
  // The input itself is not the yardstick, since reading may drop unknown keys and fill in
  // defaults. The comparison starts from the first written form. A member lost in the first read
  // would be missing from both texts, so tests that care about a value also check it directly.
  const std::string written = write_compact(record::write_record(*first));
  auto second = read(parse(written));
  ASSERT_OK(second);
  EXPECT_EQ(write_compact(record::write_record(*second)), written);
}

const char* kBundle = R"({"schema_version":"lever_bundle.v1","bundle_id":"b1"})";

// Extra members go in just before the closing brace, so they must start with a comma. Repeating a
// key overrides the base value because the last one wins: adding "train_reward":1 makes the record
// read 1 instead of 0.5.
std::string candidate_text(std::string_view extra_members = "") {
  return std::string(R"({"candidate_id":"c1","payload":{"instructions":"be brief"},"lever_bundle":)") +
         kBundle +
         R"(,"parent_id":null,"source":"seed","status":"registered","minibatch_reward":null,)"
         R"("train_reward":0.5,"heldout_reward":null,)"
         R"("minibatch_scores":[],"train_scores":[{"example_id":"e1","task_id":"t","reward":1}])" +
         std::string(extra_members) + "}";
}

struct ReadCase {
  const char* name;
  std::string text;
  // Either "ok" or the complete error text, as given by outcome(). Rewording a reader's message
  // therefore breaks these rows.
  const char* outcome;
};

TEST(CandidateRecord, ReadsEveryFormAndRefusesWhatItMust) {
  // A record may also come as an array in declaration order. Of the 14 places the first 11, up to
  // train_scores, must be there: 10 values fail, 11 pass with the last three defaulted, and 15 are
  // too many. Missing and null are different things. sensor_frames may be left out but may not be
  // null, while parent_id and the rewards may be either, as the row without minibatch scores shows
  // by getting past them.
  const ReadCase cases[] = {
      {"full object", candidate_text(), "ok"},
      {"unknown key", candidate_text(R"(,"future":{"x":[1]})"), "ok"},
      {"no minibatch scores",
       R"({"candidate_id":"c","payload":{},"lever_bundle":)" + std::string(kBundle) +
           R"(,"source":"","status":"Accepted","train_scores":[]})",
       "json error: missing field `minibatch_scores`"},
      {"payload number", candidate_text(R"(,"payload":{"a":3})"),
       "json error: invalid type: integer `3`, expected a string"},
      {"null metadata", candidate_text(R"(,"acceptance_metadata":null)"),
       "json error: invalid type: null, expected a map"},
      {"null frames", candidate_text(R"(,"sensor_frames":null)"),
       "json error: invalid type: null, expected a sequence"},
      {"null reward of a score",
       candidate_text(R"(,"train_scores":[{"example_id":"e","task_id":"t","reward":null}])"),
       "json error: invalid type: null, expected f64"},
      {"string", R"("c1")", "json error: invalid type: string \"c1\", expected struct CandidateRecord"},
      {"array of 10",
       std::string(R"(["c",{},)") + kBundle + R"(,null,"seed","registered",null,null,null,[]])",
       "json error: invalid length 10, expected struct CandidateRecord with 14 elements"},
      {"array of 11",
       std::string(R"(["c",{},)") + kBundle + R"(,null,"seed","registered",null,1,null,[],[]])",
       "ok"},
      {"array of 15",
       std::string(R"(["c",{},)") + kBundle +
           R"(,null,"seed","registered",null,1,null,[],[],[],null,{},0])",
       "json error: invalid length 15, expected fewer elements in array"},
      {"score array of 2", candidate_text(R"(,"train_scores":[["e","t"]])"),
       "json error: invalid length 2, expected struct RolloutScore with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(CandidateRecord::from_value(parse(c.text))), c.outcome);
  }
}

TEST(CandidateRecord, DefaultsNullsAndKeyOrder) {
  ASSERT_OK_AND_ASSIGN(auto read, CandidateRecord::from_value(parse(candidate_text())));
  EXPECT_FALSE(read.parent_id.has_value());
  EXPECT_TRUE(read.sensor_frames.empty());
  EXPECT_TRUE(read.acceptance_score.is_null());
  EXPECT_EQ(read.acceptance_metadata, Json::object());
  // The text holds the integer 1, which a floating point field accepts.
  EXPECT_EQ(read.train_scores.at(0).reward, 1.0);

  // JSON has no NaN, so the writer puts null in its place and the next read yields an empty
  // optional. A NaN reward therefore comes back as no reward.
  read.train_reward = std::nan("");
  const Json written = read.to_json();
  EXPECT_TRUE(written["train_reward"].is_null());
  EXPECT_TRUE(written["parent_id"].is_null());
  // Empty optionals are written as null instead of being left out, so the count stays at 14
  // whatever is set.
  EXPECT_EQ(written.size(), 14u);
  // Written keys are sorted by name and do not follow the order of the array form, where
  // candidate_id comes first.
  EXPECT_EQ(written.begin().key(), "acceptance_metadata");
  EXPECT_EQ((--written.end()).key(), "train_scores");
  ASSERT_OK_AND_ASSIGN(auto back, CandidateRecord::from_value(written));
  EXPECT_FALSE(back.train_reward.has_value());

  expect_stable_round_trip<CandidateRecord>(parse(candidate_text(R"(,"unknown":1)")),
                                            CandidateRecord::from_value);
  EXPECT_FALSE(read.to_json().contains("unknown"));
}

// Every member set to something other than its default: the copy without
// frames writes as the record with an empty frame list, and compares equal
// but for the frames.
TEST(CandidateRecord, WithoutFramesKeepsEveryOtherField) {
  // A new field of the record should get a non-default value in this text. If without_frames()
  // forgot a field still at its default, copy and original would compare equal and the loss would
  // go unnoticed.
  ASSERT_OK_AND_ASSIGN(
      auto full,
      CandidateRecord::from_value(parse(candidate_text(
          R"(,"parent_id":"p0","minibatch_reward":0.25,"heldout_reward":0.75,)"
          R"("minibatch_scores":[{"example_id":"m","task_id":"t","reward":0}],)"
          R"("acceptance_score":{"x":1},"acceptance_metadata":{"why":"better"})"))));
  // The source needs at least one frame, otherwise an unchanged copy would pass the emptiness
  // check below.
  full.sensor_frames.emplace_back();
  full.sensor_frames.back().sensor_frame_id = "frame-1";

  const CandidateRecord copy = full.without_frames();
  EXPECT_TRUE(copy.sensor_frames.empty());
  EXPECT_TRUE(copy.same_fields_but_frames(full));
  // The expected value is the full record's own JSON with one member replaced, so a difference in
  // any other written member fails the comparison.
  Json expected = full.to_json();
  expected["sensor_frames"] = Json::array();
  EXPECT_EQ(copy.to_json(), expected);
}

// Leaves out candidate_train_reward and score, the two members a decision can do without. As with
// candidate_text, the extra members must start with a comma and override earlier ones.
std::string decision_text(std::string_view extra_members = "") {
  return std::string(
             R"({"candidate_id":"c","parent_id":"p","accepted_minibatch":true,)"
             R"("accepted_full_train":false,"reason":"r","candidate_minibatch_reward":0,)"
             R"("parent_minibatch_reward":0.25,"best_train_reward":0.5,"comparison_result":"better")") +
         std::string(extra_members) + "}";
}

TEST(AcceptanceDecision, ReadsEveryFormAndRefusesWhatItMust) {
  // Here parent_id is required and must be a string, unlike in CandidateRecord. The array form has
  // 11 places and just the last, score, may be dropped. An absent candidate_train_reward must
  // still hold its place as null, which is the eighth value in the row of 10.
  const ReadCase cases[] = {
      {"minimal", decision_text(), "ok"},
      {"no parent",
       R"({"candidate_id":"c","accepted_minibatch":true,"accepted_full_train":false,"reason":"r",)"
       R"("candidate_minibatch_reward":0,"parent_minibatch_reward":0,"best_train_reward":0,)"
       R"("comparison_result":"x"})",
       "json error: missing field `parent_id`"},
      {"null parent", decision_text(R"(,"parent_id":null)"),
       "json error: invalid type: null, expected a string"},
      {"flag as text", decision_text(R"(,"accepted_minibatch":"true")"),
       "json error: invalid type: string \"true\", expected a boolean"},
      {"array of 10", R"(["c","p",true,false,"r",0,0,null,0,"x"])", "ok"},
      {"array of 9", R"(["c","p",true,false,"r",0,0,null,0])",
       "json error: invalid length 9, expected struct AcceptanceDecision with 11 elements"},
      {"array of 12", R"(["c","p",true,false,"r",0,0,null,0,"x",null,1])",
       "json error: invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(AcceptanceDecision::from_value(parse(c.text))), c.outcome);
  }
}

TEST(AcceptanceDecision, MissingBestTrainRewardSurvivesTheRoundTrip) {
  ASSERT_OK_AND_ASSIGN(auto decision, AcceptanceDecision::from_value(parse(decision_text())));
  EXPECT_FALSE(decision.candidate_train_reward.has_value());
  EXPECT_TRUE(decision.score.is_null());
  EXPECT_EQ(decision.candidate_minibatch_reward, 0.0);

  // Negative infinity marks that there is no best reward yet. JSON cannot hold it, so it is
  // written as null, and the reader turns null in this field back into negative infinity. Reading
  // it as 0 would change later comparisons against the best reward.
  decision.best_train_reward = -std::numeric_limits<double>::infinity();
  const Json written = decision.to_json();
  EXPECT_TRUE(written["best_train_reward"].is_null());
  EXPECT_TRUE(written["candidate_train_reward"].is_null());
  EXPECT_EQ(written.begin().key(), "accepted_full_train");
  ASSERT_OK_AND_ASSIGN(auto back, AcceptanceDecision::from_value(written));
  // The sign is checked as well, since positive infinity would also pass isinf.
  EXPECT_TRUE(std::isinf(back.best_train_reward) && back.best_train_reward < 0);
  EXPECT_EQ(write_compact(back.to_json()), write_compact(written));
}

TEST(FrontierMember, WritesNullsAndEmptyLists) {
  const FrontierMember seed{"c0", std::nullopt, "seed", 0.5, std::nullopt};
  // The two empty optionals show up as null, so a reader of the frontier finds the same five keys
  // for a seed as for a candidate with a parent.
  EXPECT_EQ(write_compact(seed.to_json()),
            R"({"candidate_id":"c0","heldout_reward":null,"parent_id":null,"source":"seed","train_reward":0.5})");
  EXPECT_EQ(write_compact(FrontierMember::list_to_json({})), "[]");
}

// ---- Proposed candidates ----

TEST(ProposedCandidate, ReadsNamedKeysAndKeepsTheRest) {
  // An empty object is a valid proposal. The seven named keys are written even when nothing was
  // given, with null for the bundle and the evidence and empty containers or text for the others.
  ASSERT_OK_AND_ASSIGN(auto empty, ProposedCandidate::deserialize(Json::object()));
  EXPECT_EQ(write_compact(empty.serialize()),
            R"({"evidence":null,"lever_bundle":null,"metadata":{},"parent_candidate_ids":[],)"
            R"("payload":{},"proposal_type":"","rationale":""})");

  // Key names match exactly. "Payload" and "parentCandidateIds" are not taken as spellings of the
  // named fields, so they land in extra together with the other three, which makes five. A null
  // value is kept there too.
  ASSERT_OK_AND_ASSIGN(auto own, ProposedCandidate::deserialize(parse(
                                     R"({"modules":[{"x":1}],"candidate_field":"f",)"
                                     R"("parentCandidateIds":["a"],"Payload":{},"gone":null})")));
  EXPECT_TRUE(own.payload.empty());
  EXPECT_TRUE(own.parent_candidate_ids.empty());
  EXPECT_EQ(own.extra.size(), 5u);
  EXPECT_TRUE(own.extra["gone"].is_null());
  // Members of extra are written back at the top level beside the named keys, not nested under
  // "extra", which is why the written form can be read again with the same result.
  const Json written = own.serialize();
  EXPECT_EQ(written["candidate_field"], "f");
  EXPECT_TRUE(written.contains("gone"));
  expect_stable_round_trip<ProposedCandidate>(written, ProposedCandidate::deserialize);

  ASSERT_OK_AND_ASSIGN(auto nulls, ProposedCandidate::deserialize(
                                       parse(R"({"lever_bundle":null,"evidence":null})")));
  EXPECT_FALSE(nulls.lever_bundle.has_value());

  // Null is accepted for lever_bundle and evidence but refused for the other named fields,
  // although each of them may be left out. Unlike the other records read here, a proposal has no
  // array form.
  const ReadCase cases[] = {
      {"null payload", R"({"payload":null})", "json error: invalid type: null, expected a map"},
      {"null metadata", R"({"metadata":null})", "json error: invalid type: null, expected a map"},
      {"null rationale", R"({"rationale":null})",
       "json error: invalid type: null, expected a string"},
      {"null type", R"({"proposal_type":null})",
       "json error: invalid type: null, expected a string"},
      {"null parents", R"({"parent_candidate_ids":null})",
       "json error: invalid type: null, expected a sequence"},
      {"payload number", R"({"payload":{"instructions":3}})",
       "json error: invalid type: integer `3`, expected a string"},
      {"payload array", R"({"payload":{"instructions":[]}})",
       "json error: invalid type: sequence, expected a string"},
      {"array form", R"([{}])",
       "json error: invalid type: sequence, expected struct ProposedCandidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ProposedCandidate::deserialize(parse(c.text))), c.outcome);
  }
  // One bad element fails the whole list: the two valid proposals before it are not returned.
  EXPECT_EQ(outcome(ProposedCandidate::list_from_value(parse("[{},{},[]]"))),
            "json error: invalid type: sequence, expected struct ProposedCandidate");
  ASSERT_OK_AND_ASSIGN(auto none, ProposedCandidate::list_from_value(parse("[]")));
  EXPECT_EQ(write_compact(ProposedCandidate::list_to_json(none)), "[]");
}

// Each case is one proposal object, optionally an allowed field list, and the
// payloads both normalizations give.
struct PayloadCase {
  const char* name;
  const char* proposal;
  // Passed to the second normalization alone; payload_map() knows nothing of the allowed fields.
  std::vector<std::string> allowed;
  const char* payload_map;
  const char* for_allowed;
};

TEST(ProposalPayload, FollowsThePrecedenceOfShapes) {
  // With one allowed id F, text that names no target is credited to F. Content "A", a module text
  // "B" and a target module prompt "C" become "A\n\nB\n\nC", and an entry with just a role adds
  // nothing. This stops, and the plain map is returned, when an entry has a module id, an unknown
  // key stands at the top level, F is itself a key, a list holds a bare string, or there are two
  // allowed ids or a blank one. Before that, sources are tried in turn: a payload of structural
  // keys alone falls through to the next.
  const PayloadCase cases[] = {
      {"single form trimmed", R"({"payload":{"module_id":" S ","content":" T "}})", {"F"},
       R"({"S":"T"})", R"({"S":"T"})"},
      {"single form skips blank text", R"({"payload":{"module_id":"S","content":" ","prompt":"T"}})",
       {}, R"({"S":"T"})", R"({"S":"T"})"},
      {"blank module id keeps fields untrimmed", R"({"payload":{"module_id":" ","F":" v "}})", {},
       R"({"F":" v "})", R"({"F":" v "})"},
      {"structural payload falls through to extra",
       R"({"payload":{"role":"r","metadata":"m"},"proposed_payload":{"F":"x"}})", {},
       R"({"F":"x"})", R"({"F":"x"})"},
      {"payload before proposed payload",
       R"({"payload":{"F":"a"},"proposed_payload":{"G":"b"}})", {}, R"({"F":"a"})",
       R"({"F":"a"})"},
      {"numeric lever values fall through",
       R"({"lever_bundle":{"schema_version":"v","bundle_id":"b","values":{"k":1}},"x":"y"})", {},
       R"({"x":"y"})", R"({"x":"y"})"},
      {"text lever values",
       R"({"lever_bundle":{"schema_version":"v","bundle_id":"b","values":{"k":" t ","n":2}}})",
       {}, R"({"k":" t "})", R"({"k":" t "})"},
      {"nothing at all", R"({})", {"F"}, "{}", "{}"},
      {"later module wins",
       R"({"proposed_payload":{"modules":[{"module_id":"A","content":"B"},{"module_id":"A","text":"C"}]}})",
       {}, R"({"A":"C"})", R"({"A":"C"})"},
      {"candidate field not text skips entry",
       R"({"proposed_payload":{"modules":[{"candidate_field":5,"module_id":"A","content":"x"}],"G":"g"}})",
       {}, R"({"G":"g"})", R"({"G":"g"})"},
      {"entry without text skipped",
       R"({"proposed_payload":{"modules":[{"module_id":"A","content":5}],"G":"g"}})", {},
       R"({"G":"g"})", R"({"G":"g"})"},
      {"modules object hides target modules",
       R"({"candidate":{"modules":{},"target_modules":[{"module_id":"A","text":"t"}],"H":"h"}})",
       {}, R"({"H":"h"})", R"({"H":"h"})"},
      {"candidate field over module id",
       R"({"candidate":{"target_modules":[{"candidate_field":" F ","module_id":"M","value":"v"}]}})",
       {}, R"({"F":"v"})", R"({"F":"v"})"},
      {"bare content credited to the one field", R"({"content":"T"})", {"F"},
       R"({"content":"T"})", R"({"F":"T"})"},
      {"unqualified pieces joined",
       R"({"content":"A","modules":[{"text":"B"},{"role":"S"}],"target_modules":[{"prompt":"C"}]})",
       {"F"}, R"({"content":"A"})", R"({"F":"A\n\nB\n\nC"})"},
      {"module id in an entry keeps the map",
       R"({"content":"A","modules":[{"text":"B","module_id":"m"}]})", {"F"}, R"({"m":"B"})",
       R"({"m":"B"})"},
      {"unknown top-level key keeps the map", R"({"content":"A","program_id":"p"})", {"F"},
       R"({"content":"A"})", R"({"content":"A"})"},
      {"target key itself keeps the map", R"({"content":"A","F":""})", {"F"},
       R"({"content":"A"})", R"({"content":"A"})"},
      {"list key not an array tolerated", R"({"content":"A","modules":5})", {"F"},
       R"({"content":"A"})", R"({"F":"A"})"},
      {"string element makes it none", R"({"content":"A","modules":["x"]})", {"F"},
       R"({"content":"A"})", R"({"content":"A"})"},
      {"two allowed ids never go single", R"({"content":"A"})", {"F", "G"},
       R"({"content":"A"})", R"({"content":"A"})"},
      {"blank allowed id never goes single", R"({"content":"A"})", {" "}, R"({"content":"A"})",
       R"({"content":"A"})"},
      {"allowed key returns the map unchanged", R"({"F":"A","content":"B"})", {"F"},
       R"({"F":"A","content":"B"})", R"({"F":"A","content":"B"})"},
      {"blank string kept by the last step", R"({"F":""})", {}, R"({"F":""})", R"({"F":""})"},
      {"number only gives nothing", R"({"F":5})", {}, "{}", "{}"},
      {"proposed payload single target",
       R"({"proposed_payload":{"instructions":" I "}})", {"F"}, R"({"instructions":"I"})",
       R"({"F":"I"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto proposal, ProposedCandidate::deserialize(parse(c.proposal)));
    // Turns the payload into compact JSON with sorted keys, so it can be compared with the table
    // text whatever order the map has.
    const auto to_json = [](const CandidatePayload& payload) {
      Json out = Json::object();
      for (const auto& [key, text] : payload) out[key] = text;
      return write_compact(out);
    };
    EXPECT_EQ(to_json(proposal.payload_map()), c.payload_map);
    // Both normalizations run on the same proposal object, so the first call must leave it
    // unchanged for this one to give its expected result.
    EXPECT_EQ(to_json(proposal.payload_map_for_allowed_fields(c.allowed)), c.for_allowed);
  }
}

TEST(ProposalPayload, MetadataShapeAndType) {
  // The type is trimmed before the test for blank, so a few spaces and a tab give the default, and
  // " merge " gives "merge".
  EXPECT_EQ(ProposedCandidate::proposal_type_or_default("  \t"), "frontier_variation");
  EXPECT_EQ(ProposedCandidate::proposal_type_or_default(" merge "), "merge");
  // Structural keys describe a payload and are not prompt text, so they must not become fields.
  // The match is case-sensitive, hence "Role" is an ordinary key, and "content" must stay out of
  // the set because it carries text.
  EXPECT_TRUE(ProposedCandidate::is_structural_payload_key("template_variables"));
  EXPECT_FALSE(ProposedCandidate::is_structural_payload_key("content"));
  EXPECT_FALSE(ProposedCandidate::is_structural_payload_key("Role"));

  // The proposal's own fields are laid over its metadata. The "rationale":"A" inside metadata
  // gives way to the proposal's rationale, which was not given, while the unrelated k survives.
  // Evidence and raw_extra do not appear when there is nothing to put in them.
  ASSERT_OK_AND_ASSIGN(auto plain, ProposedCandidate::deserialize(parse(
                                       R"({"metadata":{"rationale":"A","k":1},"parent_candidate_ids":["p"]})")));
  EXPECT_EQ(write_compact(plain.metadata_value()),
            R"({"k":1,"parent_candidate_ids":["p"],"proposal_type":"frontier_variation","rationale":""})");

  ASSERT_OK_AND_ASSIGN(auto full, ProposedCandidate::deserialize(parse(
                                      R"({"payload":{"b":"x","a":"y"},"evidence":{"e":1},)"
                                      R"("proposed_payload":"text","candidate":{"z":1,"m":2}})")));
  const Json metadata = full.metadata_value();
  EXPECT_EQ(metadata["evidence"], parse(R"({"e":1})"));
  EXPECT_EQ(metadata["raw_extra"], full.extra);
  // The summary holds sorted key names and no values. proposed_payload is a string here, so it has
  // no keys to list and gives an empty array, though its own name still counts among the extra
  // keys.
  EXPECT_EQ(write_compact(full.payload_shape_summary()),
            R"({"candidate_keys":["m","z"],"extra_keys":["candidate","proposed_payload"],)"
            R"("has_lever_bundle":false,"payload_keys":["a","b"],"proposed_payload_keys":[]})");
}

// ---- Failures, signals, outcomes ----

const char* kFailure =
    R"({"failure_type":"timeout","reason_code":"timeout","message":"m","retryable":true,"mutated":false,"details":{}})";

TEST(ProviderSignal, ReadsDefaultsAndRanges) {
  ASSERT_OK_AND_ASSIGN(auto empty, ProviderSignal::from_value(Json::object()));
  EXPECT_EQ(write_compact(empty.to_json()),
            R"({"overload":false,"provider_error_code":null,"retryable":false,"status_code":null})");
  // In the array form each trailing value may be dropped, so a single number sets the status code
  // and leaves the other three at their defaults.
  ASSERT_OK_AND_ASSIGN(auto status_only, ProviderSignal::from_value(parse("[503]")));
  EXPECT_EQ(status_only.status_code, 503);
  ASSERT_OK_AND_ASSIGN(auto overload,
                       ProviderSignal::from_value(parse(R"({"status_code":429,"overload":true})")));
  // The reader derives nothing: an overload with status 429 stays non-retryable unless the text
  // says otherwise.
  EXPECT_FALSE(overload.retryable);

  // The status must be a JSON integer from 0 to 65535, so 70000 and -1 are invalid values, while
  // 429.0 is already the wrong type although it is whole. Null means no status, but the flags do
  // not accept it.
  const ReadCase cases[] = {
      {"empty array", "[]", "ok"},
      {"null status", R"({"status_code":null})", "ok"},
      {"too large", R"({"status_code":70000})",
       "json error: invalid value: integer `70000`, expected u16"},
      {"negative", R"({"status_code":-1})", "json error: invalid value: integer `-1`, expected u16"},
      {"fraction", R"({"status_code":429.0})",
       "json error: invalid type: floating point `429.0`, expected u16"},
      {"null flag", R"({"overload":null})", "json error: invalid type: null, expected a boolean"},
      {"five values", "[1,null,false,false,1]",
       "json error: invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ProviderSignal::from_value(parse(c.text))), c.outcome);
  }
}

// Leaves out the required provider_signal, so calling it with no members tests the missing field,
// and a valid attempt has to add one.
std::string attempt_text(std::string_view members) {
  return std::string(R"({"candidate_id":"c","stage":"minibatch","example_id":"e","job_id":"j",)"
                     R"("attempt":0,"max_attempts":0,"failure":)") +
         kFailure + std::string(members) + "}";
}

TEST(FailedRolloutAttempt, ReadsAndRefuses) {
  // An empty object is a valid signal because its members have defaults, yet the signal itself may
  // be neither missing nor null. 4294967296 is one above the largest 32-bit unsigned value. The
  // array of seven stops after the failure, one short of the signal.
  const ReadCase cases[] = {
      {"no signal", attempt_text(""), "json error: missing field `provider_signal`"},
      {"null signal", attempt_text(R"(,"provider_signal":null)"),
       "json error: invalid type: null, expected struct ProviderSignal"},
      {"empty signal", attempt_text(R"(,"provider_signal":{})"), "ok"},
      {"attempt too large", attempt_text(R"(,"provider_signal":{},"attempt":4294967296)"),
       "json error: invalid value: integer `4294967296`, expected u32"},
      {"seven values", std::string(R"(["c","s","e","j",1,2,)") + kFailure + "]",
       "json error: invalid length 7, expected struct FailedRolloutAttempt with 8 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(FailedRolloutAttempt::from_value(parse(c.text))), c.outcome);
  }
  expect_stable_round_trip<FailedRolloutAttempt>(
      parse(attempt_text(R"(,"provider_signal":{"status_code":503},"other":1)")),
      FailedRolloutAttempt::from_value);
}

TEST(StoredRolloutFailure, KeyOrderAndBufferedLength) {
  const Json value = parse(std::string(R"({"stage":"heldout","candidate_id":"c","example_id":"e","failure":)") +
                           kFailure + "}");
  ASSERT_OK_AND_ASSIGN(auto failure, StoredRolloutFailure::from_value(value));
  const Json written = failure.to_json();
  std::string keys;
  // The input starts with "stage", so this also shows that the writer sorts the keys instead of
  // keeping the order they were read in.
  for (const auto& item : written.items()) keys += item.key() + ",";
  EXPECT_EQ(keys, "candidate_id,example_id,failure,stage,");
  expect_stable_round_trip<StoredRolloutFailure>(value, StoredRolloutFailure::from_value);
  // This record words its length error as "4 elements in sequence", not as "fewer elements in
  // array" like CandidateRecord. The texts are compared exactly, so the two kinds must not be
  // merged.
  EXPECT_EQ(outcome(StoredRolloutFailure::from_value(
                parse(std::string(R"(["c","s","e",)") + kFailure + ",1]"))),
            "json error: invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(outcome(StoredRolloutFailure::list_from_value(parse(R"([["c"]])"))),
            "json error: invalid length 1, expected struct StoredRolloutFailure with 4 elements");
}

// Leaves out response, which has to be present but may be null. Callers add it, again starting
// with a comma.
std::string outcome_text(std::string_view members) {
  return std::string(R"({"candidate_id":"c","reward":0.5,"cost_usd":0,"cache_key":"k",)"
                     R"("cache_hit":false,"stage":"heldout","example_id":"e",)"
                     R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                     R"("rollout_calls":1,"proposer_calls":0})") +
         std::string(members) + "}";
}

TEST(StoredRolloutOutcome, ReadsAndRefuses) {
  // The array form has 12 places. The first nine, ending with the example id, are required, and
  // the three dispatch values may be dropped: 9 values pass, 8 do not. Usage has no defaults for
  // its five counters, so an empty object is refused, naming the first one.
  const ReadCase cases[] = {
      {"no response", outcome_text(""), "json error: missing field `response`"},
      {"null response", outcome_text(R"(,"response":null)"), "ok"},
      {"negative chunk index", outcome_text(R"(,"response":{},"dispatch_chunk_index":-1)"),
       "json error: invalid value: integer `-1`, expected u64"},
      {"usage without proposer calls",
       outcome_text(R"(,"response":{},"usage":{"prompt_tokens":1,"completion_tokens":2,)"
                    R"("total_tokens":3,"rollout_calls":1})"),
       "json error: missing field `proposer_calls`"},
      {"empty usage", outcome_text(R"(,"response":{},"usage":{})"),
       "json error: missing field `prompt_tokens`"},
      {"usage too long", outcome_text(R"(,"response":{},"usage":[1,2,3,4,5,6])"),
       "json error: invalid length 6, expected 5 elements in sequence"},
      {"array of 13", R"(["c",null,1,[0,0,0,0,0],0,"k",false,"s","e",null,null,null,1])",
       "json error: invalid length 13, expected 12 elements in sequence"},
      {"array of 9", R"(["c",null,1,[0,0,0,0,0],0,"k",false,"s","e"])", "ok"},
      {"array of 8", R"(["c",null,1,[0,0,0,0,0],0,"k",false,"s"])",
       "json error: invalid length 8, expected struct StoredRolloutOutcome with 12 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(StoredRolloutOutcome::from_value(parse(c.text))), c.outcome);
  }
  // The same six values give another message when UsageTotals is read on its own than when it sits
  // inside an outcome, as in the "usage too long" row.
  EXPECT_EQ(outcome(UsageTotals::from_value(parse("[1,2,3,4,5,6]"))),
            "json error: invalid length 6, expected fewer elements in array");

  ASSERT_OK_AND_ASSIGN(auto read, StoredRolloutOutcome::from_value(parse(outcome_text(
                                      R"(,"response":null,"dispatch_wall_seconds":2,"extra":1)"))));
  EXPECT_EQ(read.dispatch_wall_seconds, 2.0);
  EXPECT_FALSE(read.dispatch_chunk_index.has_value());
  const Json written = read.to_json();
  EXPECT_EQ(written.begin().key(), "cache_hit");
  EXPECT_EQ((--written.end()).key(), "usage");
  EXPECT_TRUE(written["response"].is_null());
  // An unset dispatch value is written as null, whereas the unknown key "extra" is dropped
  // altogether.
  EXPECT_TRUE(written["dispatch_chunk_size"].is_null());
  EXPECT_FALSE(written.contains("extra"));
  expect_stable_round_trip<StoredRolloutOutcome>(written, StoredRolloutOutcome::from_value);
}

TEST(UsageTotals, TokenReadersTakeTheFirstUsableKey) {
  struct Case {
    const char* usage;
    std::uint64_t prompt;
    std::uint64_t completion;
  };
  // Keys are tried in a fixed order and a value is usable when it is an unsigned 64-bit integer.
  // The text "10", -3 and 12.0 are passed over, so {"prompt_tokens":"10","input_tokens":7} gives
  // 7. Values are not added up: output_tokens 4 beside reasoning_output_tokens 6 gives 4. The
  // largest 64-bit value is read, one more gives 0, and a nested "usage" object is not searched.
  const Case cases[] = {
      {R"({"prompt_tokens":10,"input_tokens":99})", 10, 0},
      {R"({"prompt_tokens":"10","input_tokens":7})", 7, 0},
      {R"({"prompt_tokens":-3,"promptTokens":5})", 5, 0},
      {R"({"inputTokens":12.0})", 0, 0},
      {R"({"prompt_tokens":null})", 0, 0},
      {"[1]", 0, 0},
      {"null", 0, 0},
      {R"({"output_tokens":4,"reasoning_output_tokens":6})", 0, 4},
      {R"({"reasoningOutputTokens":6})", 0, 6},
      {R"({"completion_tokens":18446744073709551615})", 0, 18446744073709551615u},
      {R"({"completion_tokens":18446744073709551616})", 0, 0},
      {R"({"usage":{"prompt_tokens":3}})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const Json usage = parse(c.usage);
    // Both readers run on each row, so a prompt key counted as completion, or the reverse, would
    // show up as a number where 0 is expected.
    EXPECT_EQ(usage_prompt_tokens(usage), c.prompt);
    EXPECT_EQ(usage_completion_tokens(usage), c.completion);
  }
  UsageTotals totals{1, 2, 3, 1, 1};
  // Adds field by field into the first argument: 1+10, 2+5, 3+15, 1+1 and 1+0. The total is summed
  // like the others and not recomputed. Merging a default value changes nothing.
  UsageTotals::merge(totals, UsageTotals{10, 5, 15, 1, 0});
  EXPECT_EQ(totals, (UsageTotals{11, 7, 18, 2, 1}));
  UsageTotals::merge(totals, UsageTotals{});
  EXPECT_EQ(totals, (UsageTotals{11, 7, 18, 2, 1}));
}

// ---- Active evaluations ----

TEST(GepaActiveEvaluation, ReadsDefaultsAndRefusesNulls) {
  ASSERT_OK_AND_ASSIGN(auto empty, GepaActiveEvaluation::from_value(Json::object()));
  const Json written = empty.to_json();
  EXPECT_EQ(written.size(), 22u);
  std::size_t nulls = 0;
  // Nine of the 22 written members are null in an empty evaluation. Giving one of these optionals
  // a default value, or adding another, changes this count.
  for (const auto& item : written.items()) nulls += item.value().is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 9u);
  EXPECT_EQ(written.begin().key(), "candidate_evaluations");
  EXPECT_EQ((--written.end()).key(), "usage");
  EXPECT_EQ(written["usage"], UsageTotals{}.to_json());
  // An empty array reads like an empty object, since no place in the array form is required.
  ASSERT_OK_AND_ASSIGN(auto from_array, GepaActiveEvaluation::from_value(Json::array()));
  EXPECT_EQ(from_array.to_json(), written);

  // Optional members such as candidate_id accept null, while lists, sums and counters refuse it
  // even though they may be left out. The same holds inside candidate_evaluations, where
  // candidate_id is a plain string and null is an error.
  const ReadCase cases[] = {
      {"extra key", R"({"stage":"heldout","later":[1]})", "ok"},
      {"null candidate", R"({"candidate_id":null})", "ok"},
      {"null rows", R"({"row_ids":null})", "json error: invalid type: null, expected a sequence"},
      {"null reward sum", R"({"reward_sum":null})",
       "json error: invalid type: null, expected f64"},
      {"negative generation", R"({"generation":-1})",
       "json error: invalid value: integer `-1`, expected u64"},
      {"fractional generation", R"({"generation":1.5})",
       "json error: invalid type: floating point `1.5`, expected u64"},
      {"entry with null id", R"({"candidate_evaluations":[{"candidate_id":null}]})",
       "json error: invalid type: null, expected a string"},
      {"entry with null index", R"({"candidate_evaluations":[{"candidate_index":null}]})",
       "json error: invalid type: null, expected u64"},
      {"number", "3", "json error: invalid type: integer `3`, expected struct GepaActiveEvaluation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(GepaActiveEvaluation::from_value(parse(c.text))), c.outcome);
  }
  ASSERT_OK_AND_ASSIGN(auto sum, GepaActiveEvaluation::from_value(parse(R"({"reward_sum":3})")));
  EXPECT_EQ(sum.reward_sum, 3.0);
  // As in CandidateRecord, a NaN reward is written as null and comes back as absent.
  sum.parent_minibatch_reward = std::nan("");
  ASSERT_OK_AND_ASSIGN(auto back, GepaActiveEvaluation::from_value(sum.to_json()));
  EXPECT_FALSE(back.parent_minibatch_reward.has_value());
}

TEST(GepaActiveEvaluation, TooLongArrayIsRefused) {
  // Fills all 23 places of the array form in order, so one more value must fail. An empty
  // evaluation writes 22 keys, so the number of places cannot be taken from the written size.
  Json value = Json::array({"s", nullptr, nullptr, 0, 0, Json::array(), 0, nullptr, nullptr,
                            nullptr, nullptr, nullptr, Json::array(), Json::array(), Json::array(),
                            0, Json::array({0, 0, 0, 0, 0}), 0, 0, nullptr, nullptr,
                            Json::array(), nullptr});
  EXPECT_OK(GepaActiveEvaluation::from_value(value));
  value.push_back(1);
  EXPECT_EQ(outcome(GepaActiveEvaluation::from_value(value)),
            "json error: invalid length 24, expected fewer elements in array");
}

TEST(GepaActiveEvaluation, RolloutStagesAreExactWords) {
  for (const char* stage : {"seed_full_train", "parent_minibatch_reference", "candidate_minibatch",
                            "candidate_full_train", "heldout"}) {
    SCOPED_TRACE(stage);
    EXPECT_TRUE(GepaActiveEvaluation::is_rollout_stage(stage));
    EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(std::string(stage) + " "));
    std::string upper(stage);
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(upper));
    // A prefix such as "held" or "seed" must not match either.
    EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(std::string(stage).substr(0, 4)));
  }
  EXPECT_FALSE(GepaActiveEvaluation::is_rollout_stage(""));
}

TEST(GepaActiveEvaluation, Builders) {
  // Row ids are made from the tasks: the number 7 under task_id becomes "7", and the text " x "
  // under id is trimmed to "x". The builder fails as a whole if one task gives no id.
  ASSERT_OK_AND_ASSIGN(auto single, new_rollout_evaluation("candidate_full_train", 3,
                                                           {parse(R"({"task_id":7})"),
                                                            parse(R"({"id":" x "})")},
                                                           2, 1));
  EXPECT_EQ(single.row_ids, (std::vector<std::string>{"7", "x"}));
  EXPECT_EQ(single.candidate_index, 3u);
  EXPECT_FALSE(single.candidate_id.has_value());
  EXPECT_EQ(single.proposal_index, 1u);
  // The first task is valid, so this shows that a later bad one still fails the build. A blank id
  // counts as none, while an empty task list is accepted.
  EXPECT_EQ(outcome(new_rollout_evaluation("heldout", 0, {parse(R"({"id":1})"), parse("[]")}, 0, 0)),
            "container error: task must be an object");
  EXPECT_EQ(outcome(new_rollout_evaluation("heldout", 0, {parse(R"({"id":" "})")}, 0, 0)),
            "container error: task must include stable task_id");
  ASSERT_OK_AND_ASSIGN(auto none, new_rollout_evaluation("heldout", 0, {}, 0, 0));
  EXPECT_TRUE(none.row_ids.empty());

  ASSERT_OK_AND_ASSIGN(auto a, new_active_candidate_evaluation(
                                   "A", 1, {parse(R"({"id":"t1"})"), parse(R"({"id":"t2"})")}, 4,
                                   5, std::nullopt));
  ASSERT_OK_AND_ASSIGN(auto b, new_active_candidate_evaluation("B", 2, {parse(R"({"id":"t1"})")},
                                                               4, 6, 0));
  // Index 0 is a real position and must stay distinct from an absent one, which is what the first
  // candidate was given.
  EXPECT_EQ(b.heldout_candidate_index, 0u);
  const auto group = new_rollout_group_evaluation("candidate_minibatch", {a, b}, 4);
  // Both candidates run task t1, so each row id is prefixed with its candidate id. Without the
  // prefix "A:t1" and "B:t1" would be the same row.
  EXPECT_EQ(group.row_ids, (std::vector<std::string>{"A:t1", "A:t2", "B:t1"}));
  EXPECT_FALSE(group.candidate_index.has_value());
  // A group belongs to no single candidate or proposal: its own candidate index is empty and its
  // proposal index is 0, while the entries keep theirs, 6 for the second.
  EXPECT_EQ(group.proposal_index, 0u);
  EXPECT_TRUE(group.is_grouped());
  EXPECT_EQ(group.candidate_evaluations.at(1).proposal_index, 6u);
  expect_stable_round_trip<GepaActiveEvaluation>(group.to_json(), GepaActiveEvaluation::from_value);

  a.reward_sum = 1.5;
  a.rollout_count = 2;
  const auto evaluation = evaluation_from_active_candidate(a);
  // The mean is the reward sum over the rollout count, 1.5 / 2 = 0.75.
  EXPECT_EQ(evaluation.mean_reward, 0.75);
  EXPECT_EQ(evaluation.row_count, 2u);
  // The sum is still 1.5 here. With no rollouts the mean is defined as 0.0, which avoids dividing
  // by zero.
  a.rollout_count = 0;
  EXPECT_EQ(evaluation_from_active_candidate(a).mean_reward, 0.0);
}

}  // namespace
}  // namespace quarn_gepa::engine

namespace quarn_gepa::engine {
namespace {

// A record holding one of every nested record must come back byte for byte.
TEST(EngineRecords, NestedRecordsRoundTrip) {
  SensorFrame frame;
  frame.schema_version = "sensor_frame.v1";
  frame.sensor_frame_id = "sensor_1";
  frame.candidate_id = "c1";
  frame.example_id = "e1";
  frame.task_id = "t";
  frame.split = "train";
  frame.evaluation_stage = "candidate_full_train";
  frame.reward = 0.5;
  frame.status = "scored";
  frame.usage = Json::object({{"prompt_tokens", 3}});

  ASSERT_OK_AND_ASSIGN(auto candidate, CandidateRecord::from_value(parse(candidate_text(
                                           R"(,"train_reward":1,"acceptance_score":{"k":[1,2.5]})"))));
  EXPECT_EQ(candidate.train_reward, 1.0);
  candidate.sensor_frames.push_back(frame);
  expect_stable_round_trip<CandidateRecord>(candidate.to_json(), CandidateRecord::from_value);
  ASSERT_OK_AND_ASSIGN(auto list, CandidateRecord::list_from_value(
                                      CandidateRecord::list_to_json({candidate, candidate})));
  EXPECT_EQ(list.size(), 2u);

  ASSERT_OK_AND_ASSIGN(auto decision, AcceptanceDecision::from_value(parse(decision_text())));
  // Puts the value that is written as null inside nested records, so the round trip also covers
  // its way back at that depth.
  decision.best_train_reward = -std::numeric_limits<double>::infinity();
  ASSERT_OK_AND_ASSIGN(auto attempt, FailedRolloutAttempt::from_value(parse(attempt_text(
                                         R"(,"provider_signal":{"status_code":429,"overload":true})"))));
  GepaActiveCandidateEvaluation entry;
  entry.candidate_id = "c1";
  entry.row_ids = {"e1", "e2"};
  entry.scores.push_back({"e1", "t", 0.5});
  entry.failed_attempts.push_back(attempt);
  entry.sensor_frames.push_back(frame);
  entry.reward_sum = 0.5;
  entry.rollout_count = 1;
  entry.usage = UsageTotals{3, 4, 7, 1, 0};
  entry.decision = decision;
  entry.heldout_candidate_index = 0;
  // The same entry twice is enough to show that lists keep more than their first element; nothing
  // below needs distinct candidates.
  GepaActiveEvaluation evaluation = new_rollout_group_evaluation("heldout", {entry, entry}, 3);
  evaluation.planned_job_id = "job";
  evaluation.decision = decision;
  evaluation.failed_attempts.push_back(attempt);
  expect_stable_round_trip<GepaActiveEvaluation>(evaluation.to_json(),
                                                 GepaActiveEvaluation::from_value);
  // The round trip compares two written texts and would not notice a value lost on the first read.
  // These checks look at the values themselves, down to a status code two lists deep.
  ASSERT_OK_AND_ASSIGN(auto back, GepaActiveEvaluation::from_value(evaluation.to_json()));
  ASSERT_TRUE(back.decision.has_value());
  EXPECT_TRUE(std::isinf(back.decision->best_train_reward));
  EXPECT_EQ(back.candidate_evaluations.at(1).failed_attempts.at(0).provider_signal.status_code, 429);

  // Combines named fields with an extra key, "modules", to show that a queue of proposals keeps
  // both when it is written as a list and read back.
  ASSERT_OK_AND_ASSIGN(auto proposal, ProposedCandidate::deserialize(parse(
                                          R"({"payload":{"f":"t"},"lever_bundle":)" + std::string(kBundle) +
                                          R"(,"evidence":[1,{"a":2.0}],"modules":[{"module_id":"m"}]})")));
  const Json queue = ProposedCandidate::list_to_json({proposal, proposal});
  ASSERT_OK_AND_ASSIGN(auto proposals, ProposedCandidate::list_from_value(queue));
  EXPECT_EQ(ProposedCandidate::list_to_json(proposals), queue);
  // Json compares 2 and 2.0 as equal, so the comparison above cannot tell whether the evidence
  // kept its number type. This line can.
  EXPECT_TRUE(proposals.at(0).evidence.at(1).at("a").is_number_float());
}

}  // namespace
}  // namespace quarn_gepa::engine
