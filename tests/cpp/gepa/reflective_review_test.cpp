/*
 * Checks how a reviewer's JSON response is turned into a verdict and a review record. The response
 * nests the reviewer's own object under `verdict`, so the deciding word sits at `verdict.verdict`.
 * One test runs a table of such inner objects and compares either the error text or the word,
 * reason and workspace. The other covers what the table leaves out: the missing outer member, the
 * review id, the absent optionals and the payload that is carried through.
 */
#include <string>

#include <gtest/gtest.h>

#include "gepa/pending_jobs.hpp"
#include "gepa/planner.hpp"
#include "support/outcome.hpp"

namespace {

namespace pj = quarn_gepa::pending_jobs;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;

TEST(ReflectiveStalenessVerdict, ReadsTheReviewerResponse) {
  struct Case {
    const char* name;
    Json verdict;
    const char* result;  // "accept", "discard", "patch" or the error text
    // Compared only on rows that succeed; error rows leave it empty.
    const char* reason;
  };
  // Expected when `reason` is absent. A reason that is present but empty stays empty, as the
  // "drop" row shows.
  const char* kDefaultReason = "reflective reviewer did not provide a reason";
  // The word is trimmed and lower-cased before matching, so " Accept_As_Is " reads as accept.
  // Presence decides between alternative keys, not usability: a numeric `verdict` still hides
  // `decision`, and a null `patched_payload` still hides `payload`. A payload is checked even when
  // the verdict is accept and would not need one.
  const Case kCases[] = {
      {"accept as is, padded and capitalised", Json{{"verdict", " Accept_As_Is "}, {"reason", "fine"}}, "accept",
       "fine"},
      {"repair in capitals", Json{{"verdict", "REPAIR"}, {"patched_payload", {{"system", "x"}}}}, "patch",
       kDefaultReason},
      {"drop", Json{{"verdict", "drop"}, {"reason", ""}}, "discard", ""},
      {"neither verdict nor decision", Json::object(), "accept", kDefaultReason},
      {"verdict a number beats decision", Json{{"verdict", 3}, {"decision", "discard"}}, "accept", kDefaultReason},
      {"verdict member is text", Json("discard"), "accept", kDefaultReason},
      {"decision Repair without payload", Json{{"decision", " Repair "}},
       "proposer error: reflective staleness reviewer verdict patch requires patched_payload", ""},
      {"unsupported word", Json{{"verdict", "Maybe"}},
       "proposer error: reflective staleness reviewer returned unsupported verdict \"maybe\"", ""},
      {"only blanks", Json{{"verdict", "   "}},
       "proposer error: reflective staleness reviewer returned unsupported verdict \"\"", ""},
      {"null patched_payload hides payload",
       Json{{"verdict", "patch"}, {"patched_payload", nullptr}, {"payload", {{"system", "x"}}}},
       "proposer error: reflective staleness reviewer verdict patch requires patched_payload", ""},
      {"payload of another kind fails an accept", Json{{"verdict", "accept"}, {"patched_payload", 5}},
       "proposer error: reflective staleness reviewer patched_payload must be an object or null", ""},
      {"payload value not text", Json{{"verdict", "accept"}, {"payload", {{"system", 1}}}},
       "proposer error: reflective staleness reviewer returned invalid patched_payload: invalid type: integer "
       "`1`, expected a string",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = pj::read_reflective_staleness_verdict(
        Json{{"verdict", c.verdict}, {"workspace", "/runs/r/staleness_reviews/x"}});
    const std::string expected = c.result;
    // A space marks an error row: the three verdict words have none, while each error text starts
    // with "proposer error: ". An error text without a space would be taken for a verdict word.
    if (expected.find(' ') != std::string::npos) {
      EXPECT_EQ(outcome(read), expected);
      continue;
    }
    ASSERT_OK(read);
    const char* word = read->verdict == pj::ReflectiveVerdict::Accept    ? "accept"
                       : read->verdict == pj::ReflectiveVerdict::Discard ? "discard"
                                                                         : "patch";
    // `expected` is a std::string, so this compares characters; two `const char*` operands would
    // compare addresses.
    EXPECT_EQ(word, expected);
    EXPECT_EQ(read->review.reason, c.reason);
    EXPECT_EQ(read->review.reviewer_workspace, "/runs/r/staleness_reviews/x");
  }
}

TEST(ReflectiveStalenessVerdict, ReviewIdAndPayload) {
  // Without the outer `verdict` the read fails, whereas an empty object there is accepted with the
  // default reason.
  EXPECT_EQ(outcome(pj::read_reflective_staleness_verdict(Json{{"workspace", "w"}})),
            "proposer error: reflective staleness reviewer response missing verdict");

  const Json response{{"verdict", {{"verdict", " Accept_As_Is "}, {"reason", "same"}}}};
  ASSERT_OK_AND_ASSIGN(auto first, pj::read_reflective_staleness_verdict(response));
  ASSERT_OK_AND_ASSIGN(auto second, pj::read_reflective_staleness_verdict(response));
  // The written word, lower-cased, is hashed, not the normalized "accept".
  EXPECT_EQ(first.review.review_id, quarn_gepa::planner::stable_gepa_id("gepa_review", {"same", "accept_as_is"}));
  // Equal responses must give equal ids, so nothing that varies between calls may enter the hash.
  EXPECT_EQ(first.review.review_id, second.review.review_id);
  EXPECT_FALSE(first.review.reviewer_workspace.has_value());
  EXPECT_FALSE(first.review.patched_payload.has_value());
  EXPECT_EQ(first.review.run_record, response);

  // A `review_id` in the response is used as it stands instead of a hash, and `payload` serves as
  // the patch because `patched_payload` is absent rather than null.
  ASSERT_OK_AND_ASSIGN(auto patched, pj::read_reflective_staleness_verdict(Json{
                                         {"verdict", {{"verdict", "patch"},
                                                      {"review_id", "review-7"},
                                                      {"payload", {{"system", "Answer tersely."}}}}}}));
  EXPECT_EQ(patched.verdict, pj::ReflectiveVerdict::Patch);
  EXPECT_EQ(patched.review.review_id, "review-7");
  EXPECT_EQ(patched.review.patched_payload, (Json{{"system", "Answer tersely."}}));
}

}  // namespace
