/*
 * Checks how candidate records are derived from their inputs: the fields and levers a delta names,
 * the hash of a payload, the decision read from a status, and the ids of plan links and frontier
 * cells. The record tests fill an input struct, pass it to the record's from_input and compare the
 * result, with tables holding one row per rule. Expected ids are rebuilt with stable_id from the
 * parts that identify a record, which pins both the choice of parts and their order. Nothing here
 * touches a file or a database.
 */
#include "platform/candidates.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/cache.hpp"

namespace quarn_optimizer_platform::candidates {
namespace {

using Strings = std::vector<std::string>;

// An id is the prefix, an underscore and 16 hex digits, so "candpayload" gives 11 + 1 + 16 = 28
// characters. The last check would fail if parts were simply joined, since both lists spell "abc".
TEST(CandidatesStableId, HashesPrefixAndZeroSeparatedParts) {
  EXPECT_EQ(stable_id("acceptance", {"abc"}), "acceptance_a0d62fc4db801086");
  EXPECT_EQ(stable_id("candpayload", {"c1"}).size(), 28u);
  EXPECT_NE(stable_id("planlink", {"ab", "c"}), stable_id("planlink", {"a", "bc"}));
}

TEST(CollectChangedFields, WalksObjectsAndComparesOtherValuesWhole) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    Strings changed;
  };
  // Objects are walked member by member, and any other difference is reported at the path where it
  // is met. In the nested row the walk goes down to m1.text, while m2, which has no counterpart,
  // is named as a whole. Arrays at the root yield the bare prefix. A key with a dot is not
  // escaped, so "a.b" gives the same path as b inside a, and a path cannot be split back reliably.
  const Case kCases[] = {
      {"equal objects", R"({"a":1})", R"({"a":1})", {}},
      {"two empty objects", "{}", "{}", {}},
      {"nested change and new key", R"({"modules":{"m1":{"text":"x"}}})",
       R"({"modules":{"m1":{"text":"y"},"m2":{}}})",
       {"payload.modules.m1.text", "payload.modules.m2"}},
      {"arrays compared whole", "[1,2]", "[1,3]", {"payload"}},
      {"null against missing", R"({"a":null})", "{}", {"payload.a"}},
      {"integer against float", R"({"a":1})", R"({"a":1.0})", {"payload.a"}},
      {"object against text", R"({"a":{}})", R"({"a":"x"})", {"payload.a"}},
      {"dotted key kept unescaped", R"({"a.b":1})", R"({"a.b":2})", {"payload.a.b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The function adds to a set that the caller owns. The set sorts and removes duplicates, so
    // the expected lists must be in byte order.
    std::set<std::string> changed;
    collect_changed_fields("payload", Json::parse(c.before), Json::parse(c.after), changed);
    EXPECT_EQ(Strings(changed.begin(), changed.end()), c.changed);
  }
}

// The parent's lever bundle is always null here. A child bundle of {} therefore differs from it,
// yet the rows with equal payloads expect no changed fields: only the payload is compared.
CandidateDeltaInput delta_input(const char* parent_payload, const char* payload,
                                const char* lever_bundle) {
  CandidateDeltaInput input;
  input.candidate_id = "child";
  input.parent_candidate_id = "parent";
  input.source = "proposer";
  input.status = "registered";
  input.parent_payload = Json::parse(parent_payload);
  input.parent_lever_bundle = nullptr;
  input.payload = Json::parse(payload);
  input.lever_bundle = Json::parse(lever_bundle);
  return input;
}

TEST(CandidateDelta, TargetLeversAndOperationKind) {
  struct Case {
    const char* name;
    const char* parent_payload;
    const char* payload;
    const char* lever_bundle;
    Strings changed_fields;
    Strings target_levers;
    const char* operation_kind;
  };
  // Strings in mutated_lever_ids win over the changed paths: ["z",7,"a","z"] drops the number and
  // the repeat and gives a, z. A list without strings counts as absent, and the lever is then the
  // first path piece after "payload", so payload.modules.m1.text gives modules. The kind is
  // candidate_lineage_observed only in the row with neither a changed field nor a lever; either
  // one alone makes it a mutation.
  const Case kCases[] = {
      {"nothing changed, no lever hints", R"({"a":1})", R"({"a":1})", "{}", {}, {},
       "candidate_lineage_observed"},
      {"nothing changed, values keys", R"({"a":1})", R"({"a":1})",
       R"({"values":{"b":1,"a":2}})", {}, {"a", "b"}, "lever_bundle_mutation"},
      {"first path piece", R"({"modules":{"m1":{"text":"x"}}})",
       R"({"modules":{"m1":{"text":"y"},"m2":{}}})", "{}",
       {"payload.modules.m1.text", "payload.modules.m2"}, {"modules"}, "lever_bundle_mutation"},
      {"mutated ids win", R"({"a":1})", R"({"a":2})", R"({"mutated_lever_ids":["z",7,"a","z"]})",
       {"payload.a"}, {"a", "z"}, "lever_bundle_mutation"},
      {"mutated ids without strings fall through", R"({"a":1})", R"({"a":2})",
       R"({"mutated_lever_ids":[1,2]})", {"payload.a"}, {"a"}, "lever_bundle_mutation"},
      {"arrays differ, no levers", "[1]", "[2]", "null", {"payload"}, {}, "lever_bundle_mutation"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto delta =
        CandidateDeltaRecord::from_input(delta_input(c.parent_payload, c.payload, c.lever_bundle));
    EXPECT_EQ(delta.changed_fields, c.changed_fields);
    EXPECT_EQ(delta.target_levers, c.target_levers);
    EXPECT_EQ(delta.operation_kind, c.operation_kind);
  }
}

TEST(CandidateDelta, IdRationaleAndBeforeAfter) {
  const auto delta = CandidateDeltaRecord::from_input(delta_input("{}", R"({"x":1})", "{}"));
  // The parent's id comes before the child's, so swapping the two would give another delta id.
  EXPECT_EQ(delta.candidate_delta_id, stable_id("canddelta", {"parent", "child"}));
  EXPECT_EQ(delta.rationale, "candidate child derived from parent parent");
  // A parent without a lever bundle still gets the member, written as null, so before and after
  // have the same shape.
  EXPECT_EQ(cache::stable_json(delta.before), R"({"lever_bundle":null,"payload":{}})");
  EXPECT_EQ(cache::stable_json(delta.after), R"({"lever_bundle":{},"payload":{"x":1}})");
  const Json form = delta.to_json();
  EXPECT_EQ(form["schema_version"], "candidate_delta.v1");
  EXPECT_EQ(form["metadata"], Json::object());
}

TEST(CandidatePayload, HashCoversPayloadAndLevers) {
  CandidatePayloadInput input{std::nullopt, "c1", "seed", "registered", Json::parse(R"({"p":1})"),
                              Json::parse(R"({"values":{}})")};
  const auto record = CandidatePayloadRecord::from_input(input);
  EXPECT_EQ(record.candidate_payload_id, stable_id("candpayload", {"c1"}));
  // The hash is taken over the canonical text of one object holding both parts, with lever_bundle
  // sorted ahead of payload. A change to the levers alone thus changes payload_hash.
  EXPECT_EQ(record.payload_hash,
            cache::sha256_text(R"({"lever_bundle":{"values":{}},"payload":{"p":1}})"));
  EXPECT_TRUE(record.to_json()["parent_id"].is_null());
}

// Sets no rewards and no score; a test that needs them adds them to the returned input. The parent
// is optional because a missing parent and an empty id lead to different decisions.
AcceptanceDecisionInput decision_input(std::string status, std::optional<std::string> parent,
                                       Metadata metadata = {}) {
  AcceptanceDecisionInput input;
  input.candidate_id = "c1";
  input.candidate_status = std::move(status);
  input.parent_candidate_id = std::move(parent);
  input.metadata = std::move(metadata);
  return input;
}

TEST(AcceptanceDecision, StatusTableAndAlgorithmMetadata) {
  struct Case {
    const char* name;
    AcceptanceDecisionInput input;
    const char* decision;
    const char* stage;
    const char* status;
    const char* reason;
  };
  // Statuses are matched exactly, so "Accepted" falls through to observed. For
  // full_train_evaluated, no parent means seed, while an empty parent id counts as a parent.
  // Metadata overrides the status only if platform_acceptance_decision is text that is not blank
  // after trimming; the stage, status and reason keys are then read too, with algorithm, observed
  // and a general sentence as defaults. Without a usable decision those other keys are ignored, as
  // the blank row with stage "s" shows.
  const Case kCases[] = {
      {"accepted", decision_input("accepted", "p"), "accepted", "full_train", "final",
       "candidate accepted after full-train evaluation"},
      {"registered", decision_input("registered", "p"), "pending", "registered", "pending",
       "candidate registered and awaiting evaluation"},
      {"deferred", decision_input("deferred_budget", "p"), "deferred", "budget", "final",
       "candidate deferred because the run budget was exhausted"},
      {"rejected minibatch", decision_input("rejected_minibatch", "p"), "rejected", "minibatch",
       "final", "candidate rejected at minibatch evaluation"},
      {"rejected full train", decision_input("rejected_full_train", "p"), "rejected",
       "full_train", "final", "candidate rejected at full-train evaluation"},
      {"minibatch evaluated", decision_input("minibatch_evaluated", "p"), "evaluated",
       "minibatch", "observed",
       "candidate has a minibatch evaluation without a terminal acceptance status"},
      {"seed", decision_input("full_train_evaluated", std::nullopt), "seed", "seed_full_train",
       "final", "seed candidate evaluated on the full train split"},
      {"empty parent counts as present", decision_input("full_train_evaluated", ""), "evaluated",
       "full_train", "observed",
       "candidate has a full-train evaluation without a terminal acceptance status"},
      {"case matters", decision_input("Accepted", "p"), "observed", "unknown", "observed",
       "candidate status Accepted observed"},
      {"algorithm decision trimmed",
       decision_input("registered", "p", {{"platform_acceptance_decision", "  keep \n"}}), "keep",
       "algorithm", "observed",
       "candidate status registered observed with algorithm-provided acceptance metadata"},
      {"algorithm keys used",
       decision_input("registered", "p",
                      {{"platform_acceptance_decision", "keep"},
                       {"platform_acceptance_stage", " s "},
                       {"platform_acceptance_status", "st"},
                       {"platform_acceptance_reason", "r"}}),
       "keep", "s", "st", "r"},
      {"blank decision ignored",
       decision_input("accepted", "p",
                      {{"platform_acceptance_decision", "  "}, {"platform_acceptance_stage", "s"}}),
       "accepted", "full_train", "final", "candidate accepted after full-train evaluation"},
      {"non-text decision ignored",
       decision_input("registered", "p", {{"platform_acceptance_decision", 3}}), "pending",
       "registered", "pending", "candidate registered and awaiting evaluation"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto record = AcceptanceDecisionRecord::from_input(c.input);
    EXPECT_EQ(record.decision, c.decision);
    EXPECT_EQ(record.stage, c.stage);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.reason, c.reason);
    // The metadata is carried over unchanged, even where its decision was trimmed for use or
    // ignored.
    EXPECT_EQ(record.metadata, c.input.metadata);
  }
}

TEST(AcceptanceDecision, ScoreGivenOrBuiltFromRewards) {
  auto input = decision_input("accepted", "p");
  input.candidate_train_reward = 0.5;
  // Infinity has no JSON form and appears as null in the score text, just like the rewards that
  // were never set.
  input.parent_train_reward = std::numeric_limits<double>::infinity();
  const auto built = AcceptanceDecisionRecord::from_input(input);
  EXPECT_EQ(cache::stable_json(built.score),
            R"({"candidate_minibatch_reward":null,"candidate_train_reward":0.5,)"
            R"("heldout_reward":null,"parent_minibatch_reward":null,"parent_train_reward":null})");
  // The id rests on the candidate id alone, so status, rewards and score have no part in it.
  EXPECT_EQ(built.acceptance_decision_id, stable_id("acceptance", {"c1"}));
  // The rewards are still set, so this shows that a given score replaces the built one and is not
  // merged with it.
  input.score = Json::parse(R"({"custom":1})");
  EXPECT_EQ(AcceptanceDecisionRecord::from_input(input).score, Json::parse(R"({"custom":1})"));
}

TEST(PlanLinkAndFrontierCell, IdsIgnoreNonIdentifyingFields) {
  PlanLinkInput a{"candidate", "c1", "candidate_payload", "p1", "candidate_payload", "active", 1.0,
                  {}};
  // The copy differs in status, confidence and metadata only. A link whose state changes must keep
  // its id.
  PlanLinkInput b = a;
  b.status = "stale";
  b.confidence = 0.2;
  b.metadata = {{"k", 1}};
  EXPECT_EQ(PlanLinkRecord::from_input(a).plan_link_id, PlanLinkRecord::from_input(b).plan_link_id);
  EXPECT_EQ(PlanLinkRecord::from_input(a).plan_link_id,
            stable_id("planlink", {"candidate", "c1", "candidate_payload", "p1", "candidate_payload"}));

  FrontierCellInput first{"train_reward_best", "c1", std::nullopt, "seed", "active", "train",
                          "reward", 1, 0.9, Json::object()};
  // Rank and score move as candidates are compared, so they stay out of the id. The id's parts
  // also follow their own order: the candidate comes last there but second in the input.
  FrontierCellInput second = first;
  second.rank = 2;
  second.score = 0.1;
  const auto cell = FrontierCellRecord::from_input(first);
  EXPECT_EQ(cell.frontier_cell_id, FrontierCellRecord::from_input(second).frontier_cell_id);
  EXPECT_EQ(cell.frontier_cell_id,
            stable_id("frontier", {"train_reward_best", "train", "reward", "c1"}));
  EXPECT_EQ(cell.to_json()["rank"], 1);
  EXPECT_TRUE(cell.to_json()["parent_candidate_id"].is_null());
}

}  // namespace
}  // namespace quarn_optimizer_platform::candidates
