/*
 * Turns the row counts of a source table and of the table derived from it into a record that says
 * whether the derived one is up to date. Two factories differ only in how they measure the lag;
 * both call a record fresh exactly when that lag is zero and leave the filling of the fields to
 * one shared helper. A single field table then serves both writing the record as JSON and reading
 * it back. Nothing here counts rows or reads a clock: the counts and the check time come from the
 * caller.
 */
#include "platform/projections.hpp"

namespace quarn_optimizer_platform::projections {
namespace {

// Stores fresh and lag as given without comparing them to the counts, so a caller must pass a pair
// that agrees: fresh is true exactly when lag is 0.
ProjectionFreshnessRecord counted(std::string_view run_id, std::string_view projection_name,
                                  std::string_view source_table, std::uint64_t source_count,
                                  std::string_view projected_table, std::uint64_t projected_count,
                                  std::string_view checked_at, bool fresh, std::uint64_t lag,
                                  std::string_view rule) {
  ProjectionFreshnessRecord record;
  record.schema_version = std::string(kProjectionFreshnessSchemaVersion);
  record.projection_id = ProjectionFreshnessRecord::projection_id_for(run_id, projection_name);
  record.run_id = std::string(run_id);
  record.projection_name = std::string(projection_name);
  record.status = fresh ? "fresh" : "stale";
  record.source_table = std::string(source_table);
  record.source_count = source_count;
  record.projected_table = std::string(projected_table);
  record.projected_count = projected_count;
  record.lag_count = lag;
  record.checked_at = std::string(checked_at);
  // Made an object first so that the rule becomes a named member; it tells a reader which of the
  // two comparisons produced the status.
  record.details = Json::object();
  record.details["rule"] = rule;
  return record;
}

}  // namespace

std::string ProjectionFreshnessRecord::projection_id_for(std::string_view run_id,
                                                         std::string_view projection_name) {
  // The order of the parts matters, and the zero byte before each part keeps the run "ab" with
  // projection "c" apart from the run "a" with projection "bc".
  return stable_id("projection", {std::string(run_id), std::string(projection_name)});
}

ProjectionFreshnessRecord ProjectionFreshnessRecord::exact_count(
    std::string_view run_id, std::string_view projection_name, std::string_view source_table,
    std::uint64_t source_count, std::string_view projected_table, std::uint64_t projected_count,
    std::string_view checked_at) {
  // The larger count minus the smaller, so no subtraction wraps.
  const std::uint64_t lag = source_count > projected_count ? source_count - projected_count
                                                           : projected_count - source_count;
  // Counts of 10 and 7 give a lag of 3 and "stale" whichever side is larger; the stored counts
  // still show the direction.
  return counted(run_id, projection_name, source_table, source_count, projected_table,
                 projected_count, checked_at, lag == 0, lag, kEqualRule);
}

ProjectionFreshnessRecord ProjectionFreshnessRecord::derived_count(
    std::string_view run_id, std::string_view projection_name, std::string_view source_table,
    std::uint64_t source_count, std::string_view projected_table, std::uint64_t projected_count,
    std::string_view checked_at) {
  // Comparing before subtracting keeps the unsigned difference from wrapping. Source 10 with 7
  // projected gives lag 3 and "stale"; with 12 projected the lag is 0 and the record is "fresh".
  const std::uint64_t lag = projected_count < source_count ? source_count - projected_count : 0;
  return counted(run_id, projection_name, source_table, source_count, projected_table,
                 projected_count, checked_at, lag == 0, lag, kCoverRule);
}

const record::RecordSpec<ProjectionFreshnessRecord>& ProjectionFreshnessRecord::spec() {
  using R = ProjectionFreshnessRecord;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The quoted names are the JSON keys, so changing one changes the stored format. A record
  // without details reads back with null there, not with the object that the factories write.
  static const record::RecordSpec<R> spec{
      "ProjectionFreshnessRecord",
      record::UnknownFields::Ignore,
      {
          record::field("schema_version", &R::schema_version),
          record::field("projection_id", &R::projection_id),
          record::field("run_id", &R::run_id),
          record::field("projection_name", &R::projection_name),
          record::field("status", &R::status),
          record::field("source_table", &R::source_table),
          record::field("source_count", &R::source_count),
          record::field("projected_table", &R::projected_table),
          record::field("projected_count", &R::projected_count),
          record::field("lag_count", &R::lag_count),
          record::field("checked_at", &R::checked_at),
          record::defaulted("details", &R::details, Json(nullptr)),
      }};
  return spec;
}

Json ProjectionFreshnessRecord::to_json() const { return record::write_record(*this); }

Result<ProjectionFreshnessRecord> ProjectionFreshnessRecord::from_value(const Json& value) {
  return record::read_json_value<ProjectionFreshnessRecord>(value);
}

Result<ProjectionFreshnessRecord> ProjectionFreshnessRecord::from_json_text(
    std::string_view text) {
  return record::read_json_text<ProjectionFreshnessRecord>(text);
}

}  // namespace quarn_optimizer_platform::projections
