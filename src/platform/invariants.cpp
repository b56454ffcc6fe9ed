/*
 * Builds the records of failed workspace checks and turns them to and from JSON. A violation is
 * made by create, directly or through count_mismatch, which words the message for two row counts;
 * a list of violations then goes into a report, whose status and count are derived from it. Ids
 * come from stable_id over identifying fields only, so times, counts and messages do not change
 * them. Each type's spec lists its JSON fields, and the conversions hand over to the shared record
 * functions.
 */
#include "platform/invariants.hpp"

#include <utility>

#include <fmt/format.h>

namespace quarn_optimizer_platform::invariants {

InvariantViolation InvariantViolation::create(InvariantViolationInput input) {
  InvariantViolation violation;
  violation.schema_version = std::string(kInvariantViolationSchemaVersion);
  // Severity, message and details are left out of the id, so the same failure found again with
  // other numbers keeps its id. Adding a part here would change the ids of newly made records
  // against those already stored.
  violation.violation_id =
      stable_id("invvio", {std::string(input.run_id), std::string(input.invariant_id),
                           std::string(input.subject_type), std::string(input.subject_id)});
  // The views are copied into owned strings, so what they point to needs to live only until this
  // call returns.
  violation.run_id = std::string(input.run_id);
  violation.invariant_id = std::string(input.invariant_id);
  violation.severity = std::string(input.severity);
  violation.subject_type = std::string(input.subject_type);
  violation.subject_id = std::string(input.subject_id);
  violation.message = std::move(input.message);
  violation.repair_hint = std::move(input.repair_hint);
  violation.details = std::move(input.details);
  return violation;
}

// The comparator must read well after "must". With source "events" at 10, derived "items" at 8 and
// comparator "equal", the message ends in "items count 8 must equal events count 10": the derived
// table comes first there, although the source comes first in the parameters.
InvariantViolation InvariantViolation::count_mismatch(
    std::string_view run_id, std::string_view invariant_id, std::string_view severity,
    std::string_view source_table, std::string_view derived_table, std::string_view comparator,
    std::uint64_t source_count, std::uint64_t derived_count) {
  Json details = Json::object();
  details["source_table"] = source_table;
  details["source_count"] = source_count;
  details["derived_table"] = derived_table;
  details["derived_count"] = derived_count;
  details["comparator"] = comparator;
  InvariantViolationInput input;
  input.run_id = run_id;
  input.invariant_id = invariant_id;
  input.severity = severity;
  input.subject_type = "projection";
  // The invariant is its own subject, so a run has one violation id per invariant here, whatever
  // tables or counts are passed.
  input.subject_id = invariant_id;
  input.message = fmt::format("workspace invariant {} failed: {} count {} must {} {} count {}",
                              invariant_id, derived_table, derived_count, comparator,
                              source_table, source_count);
  input.repair_hint = "rerun projection repair or rebuild the run workspace from events/cache";
  input.details = std::move(details);
  return create(std::move(input));
}

const record::RecordSpec<InvariantViolation>& InvariantViolation::spec() {
  using V = InvariantViolation;
  // Built on the first call and shared afterwards; initialization of a function's static is
  // thread-safe. The strings are the JSON names, so renaming one changes the stored form. Only
  // details is given a default, null.
  static const record::RecordSpec<V> spec{
      "InvariantViolation",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &V::schema_version),
          record::field("violation_id", &V::violation_id),
          record::field("run_id", &V::run_id),
          record::field("invariant_id", &V::invariant_id),
          record::field("severity", &V::severity),
          record::field("subject_type", &V::subject_type),
          record::field("subject_id", &V::subject_id),
          record::field("message", &V::message),
          record::field("repair_hint", &V::repair_hint),
          record::defaulted("details", &V::details, Json(nullptr)),
      }};
  return spec;
}

Json InvariantViolation::to_json() const { return record::write_record(*this); }

Result<InvariantViolation> InvariantViolation::from_value(const Json& value) {
  return record::read_json_value<InvariantViolation>(value);
}

Result<InvariantViolation> InvariantViolation::from_json_text(std::string_view text) {
  return record::read_json_text<InvariantViolation>(text);
}

InvariantReport InvariantReport::create(std::string_view run_id, std::string_view checked_at,
                                        std::vector<InvariantViolation> violations,
                                        Json summary) {
  InvariantReport report;
  report.schema_version = std::string(kInvariantReportSchemaVersion);
  report.report_id = stable_id("invreport", {std::string(run_id), "workspace_invariants"});
  report.run_id = std::string(run_id);
  bool has_error = false;
  // One exact "error" settles the status, so the search stops there. Severities "warning" and
  // "error" give "fail"; a lone "Error" gives "warn", because the comparison respects case.
  for (const auto& violation : violations) {
    if (violation.severity == "error") {
      has_error = true;
      break;
    }
  }
  report.status = has_error ? "fail" : (violations.empty() ? "pass" : "warn");
  report.checked_at = std::string(checked_at);
  // The count and the loop above must come before the list is moved into the report, as the
  // moved-from vector no longer has dependable contents.
  report.violation_count = violations.size();
  report.summary = std::move(summary);
  report.violations = std::move(violations);
  return report;
}

const record::RecordSpec<InvariantReport>& InvariantReport::spec() {
  using R = InvariantReport;
  // The count is a field of its own beside the list, and create is what sets both together. The
  // defaults are null for summary and an empty list for violations.
  static const record::RecordSpec<R> spec{
      "InvariantReport",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("report_id", &R::report_id),
          record::field("run_id", &R::run_id),
          record::field("status", &R::status),
          record::field("checked_at", &R::checked_at),
          record::field("violation_count", &R::violation_count),
          record::defaulted("summary", &R::summary, Json(nullptr)),
          record::defaulted("violations", &R::violations, std::vector<InvariantViolation>{}),
      }};
  return spec;
}

Json InvariantReport::to_json() const { return record::write_record(*this); }

Result<InvariantReport> InvariantReport::from_value(const Json& value) {
  return record::read_json_value<InvariantReport>(value);
}

Result<InvariantReport> InvariantReport::from_json_text(std::string_view text) {
  return record::read_json_text<InvariantReport>(text);
}

}  // namespace quarn_optimizer_platform::invariants
