/*
 * Pins down how invariant violations and the reports that collect them get their ids, status and
 * wording, and which JSON their readers accept or refuse. A helper builds one fixed violation in
 * which only severity and subject vary, so the tests can change one input at a time and compare
 * ids. Values go out through to_json and cache::stable_json and come back through the readers,
 * whose result has to be ok before it is dereferenced. The outcome function turns such a result
 * into "ok" or its error text, so refusals are compared word for word.
 */
#include "platform/invariants.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

#include "platform/cache/canonical.hpp"
#include "platform/base/json.hpp"

namespace quarn_optimizer_platform::invariants {
namespace {

using quarn_test::outcome;

// Leaves repair_hint unset, which the round-trip test relies on to see how an absent hint is
// written.
InvariantViolation violation(std::string_view severity, std::string_view subject_id = "s1") {
  InvariantViolationInput input;
  input.run_id = "abc";
  input.invariant_id = "rollouts_match_sensor_frames";
  input.severity = severity;
  input.subject_type = "rollouts";
  input.subject_id = subject_id;
  input.message = "m";
  input.details = Json{{"count", 1}};
  return InvariantViolation::create(std::move(input));
}

// Status is fail if some severity is exactly "error", wherever it stands in the list, warn for any
// other non-empty list, and pass for an empty one. The match is case-sensitive and untrimmed, so
// "ERROR" and "error " both give warn.
TEST(InvariantReport, StatusFollowsTheSeverities) {
  struct Case {
    const char* name;
    std::vector<const char*> severities;
    const char* status;
  };
  const Case cases[] = {
      {"none", {}, "pass"},
      {"warnings only", {"warning", "warning"}, "warn"},
      {"error last", {"warning", "warning", "error"}, "fail"},
      {"error first", {"error", "warning"}, "fail"},
      {"upper case", {"ERROR"}, "warn"},
      {"capitalized", {"Error"}, "warn"},
      {"trailing blank", {"error "}, "warn"},
  };
  for (const auto& c : cases) {
    std::vector<InvariantViolation> violations;
    for (const char* severity : c.severities) violations.push_back(violation(severity));
    const auto report =
        InvariantReport::create("abc", "2025-03-04T05:06:07Z", violations, Json::object());
    EXPECT_EQ(report.status, c.status) << c.name;
    EXPECT_EQ(report.violation_count, c.severities.size()) << c.name;
    EXPECT_EQ(report.violations, violations) << c.name;
    EXPECT_EQ(report.schema_version, "invariant_report.v1") << c.name;
  }
  // An empty report still writes its violations as an empty array and its count as 0, rather than
  // leaving the keys out.
  const auto empty = InvariantReport::create("abc", "t", {}, Json::object());
  EXPECT_EQ(empty.to_json().at("violations"), Json::array());
  EXPECT_EQ(empty.to_json().at("violation_count"), 0);
}

// The two reports differ in time, violations and summary yet share an id, so checking the same run
// again yields the same report id. The literal id catches a change inside stable_id itself, which
// the comparison with stable_id alone would let through.
TEST(InvariantReport, IdDependsOnTheRunOnly) {
  const auto first = InvariantReport::create("abc", "t1", {}, Json::object());
  const auto later = InvariantReport::create("abc", "t2", {violation("error")}, Json(nullptr));
  EXPECT_EQ(first.report_id, "invreport_a01ae3c415cdcdc4");
  EXPECT_EQ(later.report_id, first.report_id);
  EXPECT_EQ(first.report_id, stable_id("invreport", {"abc", "workspace_invariants"}));
  EXPECT_NE(InvariantReport::create(std::string(kWorkspaceRunId), "t", {}, Json()).report_id,
            first.report_id);
}

TEST(InvariantViolation, IdRestsOnRunInvariantAndSubject) {
  const auto base = violation("error");
  EXPECT_EQ(base.schema_version, "invariant_violation.v1");
  EXPECT_EQ(base.violation_id,
            stable_id("invvio", {"abc", "rollouts_match_sensor_frames", "rollouts", "s1"}));
  // Keeps run, invariant, subject type and subject id as in the base, and changes severity,
  // message, hint and details, none of which may affect the id.
  InvariantViolationInput changed;
  changed.run_id = "abc";
  changed.invariant_id = "rollouts_match_sensor_frames";
  changed.severity = "warning";
  changed.subject_type = "rollouts";
  changed.subject_id = "s1";
  changed.message = "another message";
  changed.repair_hint = "a hint";
  changed.details = Json::array();
  EXPECT_EQ(InvariantViolation::create(std::move(changed)).violation_id, base.violation_id);
  EXPECT_NE(violation("error", "s2").violation_id, base.violation_id);
}

TEST(InvariantViolation, CountMismatch) {
  // The source table and its count come before the derived ones in the arguments, while the
  // message names the derived side first: source 1 and derived 0 read as "run_limits count 0 must
  // cover optimization_runs count 1". The subject is always "projection" plus the invariant id.
  const auto mismatch = InvariantViolation::count_mismatch(
      "abc", "run_has_run_limits", "error", "optimization_runs", "run_limits", "cover", 1, 0);
  EXPECT_EQ(mismatch.violation_id, "invvio_5cc91cdcb3e25ac0");
  EXPECT_EQ(mismatch.subject_type, "projection");
  EXPECT_EQ(mismatch.subject_id, "run_has_run_limits");
  EXPECT_EQ(mismatch.severity, "error");
  EXPECT_EQ(mismatch.message,
            "workspace invariant run_has_run_limits failed: run_limits count 0 must cover "
            "optimization_runs count 1");
  EXPECT_EQ(mismatch.repair_hint,
            "rerun projection repair or rebuild the run workspace from events/cache");
  EXPECT_EQ(cache::stable_json(mismatch.details),
            R"({"comparator":"cover","derived_count":0,"derived_table":"run_limits",)"
            R"("source_count":1,"source_table":"optimization_runs"})");
  // The largest unsigned 64-bit count must print in full; passing through a signed type would turn
  // it into -1.
  const auto large = InvariantViolation::count_mismatch("r", "i", "warning", "a", "b", "equal",
                                                        UINT64_MAX, 7);
  EXPECT_EQ(large.message, "workspace invariant i failed: b count 7 must equal a count "
                           "18446744073709551615");
}

TEST(InvariantViolation, ColumnTextAndReader) {
  auto no_hint = violation("error");
  const Json written = no_hint.to_json();
  ASSERT_TRUE(written.contains("repair_hint"));
  EXPECT_TRUE(written.at("repair_hint").is_null());
  const auto back = InvariantViolation::from_json_text(cache::stable_json(written));
  ASSERT_TRUE(back.ok()) << outcome(back);
  EXPECT_EQ(*back, no_hint);

  // Hint and details may be missing, and unknown keys are ignored. Missing details read back as
  // null, not as an empty object.
  Json bare = written;
  bare.erase("repair_hint");
  bare.erase("details");
  bare["unrelated"] = 1;
  const auto read = InvariantViolation::from_value(bare);
  ASSERT_TRUE(read.ok()) << outcome(read);
  EXPECT_FALSE(read->repair_hint.has_value());
  EXPECT_TRUE(read->details.is_null());

  Json no_message = written;
  no_message.erase("message");
  EXPECT_EQ(outcome(InvariantViolation::from_value(no_message)),
            "json error: missing field `message`");
  // The reader also takes an array with the fields in this fixed order. The eight listed are
  // required; the trailing repair_hint and details may be left off.
  Json positional = Json::array();
  for (const char* key : {"schema_version", "violation_id", "run_id", "invariant_id", "severity",
                          "subject_type", "subject_id", "message"}) {
    positional.push_back(written.at(key));
  }
  const auto from_array = InvariantViolation::from_value(positional);
  ASSERT_TRUE(from_array.ok()) << outcome(from_array);
  EXPECT_TRUE(from_array->details.is_null());
  // Dropping the message leaves seven elements. The error names the full ten fields, not the
  // minimum of eight.
  positional.erase(positional.size() - 1);
  EXPECT_EQ(outcome(InvariantViolation::from_value(positional)),
            "json error: invalid length 7, expected struct InvariantViolation with 10 elements");
}

TEST(InvariantReport, ReaderDefaultsAndRefusals) {
  const auto report = InvariantReport::create(
      "abc", "2025-03-04T05:06:07Z", {violation("warning"), violation("error", "s2")},
      Json{{"rollouts", 3}});
  const std::string text = cache::stable_json(report.to_json());
  const auto back = InvariantReport::from_json_text(text);
  ASSERT_TRUE(back.ok()) << outcome(back);
  EXPECT_EQ(*back, report);

  struct Case {
    const char* name;
    std::string text;
    const char* outcome;
  };
  // Left without its closing brace so that each case can append further fields and end the object
  // itself.
  const std::string head =
      R"({"schema_version":"x","report_id":"r","run_id":"abc","status":"odd","checked_at":"t")";
  // An error inside a nested violation surfaces with the same plain wording as a top-level one.
  // The positional case stops after the count, since summary and violations have defaults.
  const Case cases[] = {
      {"no summary and violations", head + R"(,"violation_count":9})", "ok"},
      {"no count", head + "}", "json error: missing field `violation_count`"},
      {"count as text", head + R"(,"violation_count":"1"})",
       "json error: invalid type: string \"1\", expected u64"},
      {"count negative", head + R"(,"violation_count":-1})",
       "json error: invalid value: integer `-1`, expected u64"},
      {"bad violation", head + R"(,"violation_count":1,"violations":[{"run_id":"abc"}]})",
       "json error: missing field `schema_version`"},
      {"duplicate", head + R"(,"violation_count":1,"status":"pass"})",
       "json error: duplicate field `status`"},
      {"trailing", head + R"(,"violation_count":1} ])", "json error: trailing characters"},
      {"positional without defaulted", R"(["x","r","abc","odd","t",2])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(InvariantReport::from_json_text(c.text)), c.outcome) << c.name;
  }
  // The reader keeps what was stored: a count of 9 beside no violations and the status "odd" both
  // survive, whereas create derives count and status from the list.
  const auto unchecked = InvariantReport::from_json_text(head + R"(,"violation_count":9})");
  ASSERT_TRUE(unchecked.ok());
  EXPECT_TRUE(unchecked->summary.is_null());
  EXPECT_TRUE(unchecked->violations.empty());
  EXPECT_EQ(unchecked->violation_count, 9u);
  EXPECT_EQ(unchecked->status, "odd");
}

}  // namespace
}  // namespace quarn_optimizer_platform::invariants
