/*
 * Checks how example text copied into a candidate's prompt fields is found, and which policy then
 * applies to the finding. The first tests take the parts one at a time: parsing policy words,
 * tightening by a hint, reading the hint from the producer's JSON, picking ids and texts from
 * rows, and the scan. The last test joins config, hint and scan, and writes the finding into
 * metadata.
 */
#include "gepa/codex_app_server/leakage.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/generation.hpp"

namespace quarn_gepa {
namespace {

namespace leakage = codex_app_server::leakage;
using leakage::LeakageMatch;
using leakage::LeakagePolicy;

// Letter case and outer blanks do not matter, but inner ones do: "war n" is not "warn". Empty and
// unknown words fall back to forbid, the strictest policy, so a misspelt setting cannot loosen the
// check.
TEST(LeakagePolicyParse, MapsEveryWordToOnePolicy) {
  struct Case {
    const char* text;
    LeakagePolicy expected;
  };
  const Case kCases[] = {
      {"  warn \t", LeakagePolicy::warn()},     {"WARNING", LeakagePolicy::warn()},
      {"Off", LeakagePolicy::allow()},          {"disabled", LeakagePolicy::allow()},
      {"allow", LeakagePolicy::allow()},        {"", LeakagePolicy::forbid()},
      {"sometimes", LeakagePolicy::forbid()},   {"forbid", LeakagePolicy::forbid()},
      {"war n", LeakagePolicy::forbid()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeakagePolicy::parse(c.text), c.expected);
  }
  EXPECT_EQ(LeakagePolicy::forbid().as_str(), "forbid");
  EXPECT_EQ(LeakagePolicy::warn().as_str(), "warn");
  EXPECT_EQ(LeakagePolicy::allow().as_str(), "allow");
}

// The hint is searched for a word rather than matched whole, so " please FORBID it" turns allow
// into forbid. A looser hint changes nothing: forbid with "allow" stays forbid.
TEST(LeakagePolicyEffective, AHintOnlyTightens) {
  struct Case {
    const char* name;
    LeakagePolicy policy;
    std::optional<std::string> hint;
    LeakagePolicy expected;
  };
  const Case kCases[] = {
      {"allow + Disallow", LeakagePolicy::allow(), "Disallow", LeakagePolicy::forbid()},
      {"warn + warn", LeakagePolicy::warn(), "warn", LeakagePolicy::warn()},
      {"forbid + allow", LeakagePolicy::forbid(), "allow", LeakagePolicy::forbid()},
      {"warn + no hint", LeakagePolicy::warn(), std::nullopt, LeakagePolicy::warn()},
      {"allow + embedded FORBID", LeakagePolicy::allow(), " please FORBID it", LeakagePolicy::forbid()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call. A missing hint stays
    // nullopt and does not become an empty text.
    const std::optional<std::string_view> hint =
        c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt;
    EXPECT_EQ(LeakagePolicy::effective(c.policy, hint), c.expected);
  }
}

// The top-level key comes before the nested one, and a value that is not text is passed over: with
// 3 at the top, the nested "forbid" is used. If no text is found, or the JSON is not an object,
// there is no hint.
TEST(ProducerLeakageHint, ReadsTheTextKeysOnly) {
  EXPECT_EQ(producer_leakage_hint(Json{{"leakage", {{"policy", "forbid"}}}}), "forbid");
  EXPECT_EQ(producer_leakage_hint(Json{{"leakage_policy", 3}, {"leakage", {{"policy", "forbid"}}}}),
            "forbid");
  EXPECT_EQ(producer_leakage_hint(Json{{"leakage_policy", "warn"}, {"leakage", {{"policy", "forbid"}}}}),
            "warn");
  EXPECT_FALSE(producer_leakage_hint(Json{{"leakage", {{"policy", 1}}}}).has_value());
  EXPECT_FALSE(producer_leakage_hint(Json::array()).has_value());
}

// In the first row the number 7 is no usable id, so the trimmed task_id is taken. The next three
// rows drop out for blank texts, a missing id and not being an object. In the last row "text" wins
// over "content".
TEST(LeakageExamples, TakeTheFirstUsableIdAndText) {
  const std::vector<Json> rows = {
      Json{{"id", 7}, {"task_id", " t-1 "}, {"question", "  What is two plus two?  "}},
      Json{{"id", "blank"}, {"text", "   "}, {"query", ""}},
      Json{{"text", "no id here"}},
      Json("not an object"),
      Json{{"example_id", "e"}, {"content", "c"}, {"text", "t"}},
  };
  const auto examples = leakage::leakage_examples_from_rows(rows);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0], (leakage::LeakageExample{"t-1", "What is two plus two?"}));
  EXPECT_EQ(examples[1], (leakage::LeakageExample{"e", "t"}));
}

// Examples are trimmed before they are measured: " Hello World!\t" counts 12 characters, so a
// minimum of 12 finds it and 13 does not. The span is reported in the example's own letter case.
TEST(LeakageScan, MatchesCopiedExampleText) {
  const std::vector<Json> rows = {Json{{"id", "short"}, {"text", "tiny"}},
                                  Json{{"id", "r1"}, {"text", " Hello World!\t"}},
                                  Json{{"id", "r2"}, {"text", "alpha\nbeta"}},
                                  Json{{"id", "r3"}, {"text", "ÄBCDEFGHIJKL"}}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> payload;
    std::uint64_t minimum;
    std::optional<LeakageMatch> expected;
  };
  // Payload fields are joined by a newline in key order, which is how "alpha\nbeta" is found
  // across a and b. When two rows match, the earlier one is reported, even if its text is shorter.
  // Ignoring case works for ASCII letters alone: "Ä" and "ä" stay different, and "Ä" counts as one
  // character.
  const Case kCases[] = {
      {"other letter case, minimum 12", {{"a", "Say hello world! now"}}, 12,
       LeakageMatch{"r1", "Hello World!", 12}},
      {"minimum above the example", {{"a", "Say hello world! now"}}, 13, std::nullopt},
      {"short example below the minimum", {{"a", "tiny"}}, 5, std::nullopt},
      {"first row wins", {{"a", "tiny hello world!"}}, 1, LeakageMatch{"short", "tiny", 4}},
      {"spans two fields through the newline", {{"a", "x alpha"}, {"b", "beta y"}}, 3,
       LeakageMatch{"r2", "alpha\nbeta", 10}},
      {"non-ASCII capital is not lower-cased", {{"a", "äbcdefghijkl"}}, 1, std::nullopt},
      {"non-ASCII capital kept as is", {{"a", "Äbcdefghijkl"}}, 1,
       LeakageMatch{"r3", "ÄBCDEFGHIJKL", 12}},
      {"blank payload", {{"a", "  "}, {"b", ""}}, 1, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leakage::scan_payload_for_leakage(c.payload, rows, c.minimum), c.expected);
  }
}

TEST(LeakageMatchForPayload, ScansUnderEveryPolicyAndAppliesEvidence) {
  QuarnOptimizerConfig config;
  config.gepa.leakage.policy = "allow";
  config.gepa.leakage.min_span_chars = 0;  // counts as 1
  const std::vector<Json> rows = {Json{{"id", "r"}, {"text", "x"}}};
  const engine::CandidatePayload payload = {{"system", "contains x"}};

  // Under allow the finding is still returned, paired with the policy, so the caller decides what
  // to do with it.
  auto finding = leakage_match_for_payload(config, payload, rows, std::nullopt);
  ASSERT_TRUE(finding.has_value());
  EXPECT_EQ(finding->second, LeakagePolicy::allow());
  finding = leakage_match_for_payload(config, payload, rows, std::string_view("disallow"));
  ASSERT_TRUE(finding.has_value());
  EXPECT_EQ(finding->second, LeakagePolicy::forbid());

  // The old "leakage" value is replaced as a whole, while the other keys stay.
  Json metadata = {{"generation", 1}, {"leakage", "old"}};
  apply_leakage_evidence(metadata, *finding);
  EXPECT_EQ(metadata, (Json{{"generation", 1},
                            {"leakage", {{"chars", 1}, {"example_id", "r"}, {"span", "x"}}}}));

  // The example has one character, far below 32, so it is no longer looked for.
  config.gepa.leakage.min_span_chars = 32;
  EXPECT_FALSE(leakage_match_for_payload(config, payload, rows, std::nullopt).has_value());
}

}  // namespace
}  // namespace quarn_gepa
