/*
 * Keeps run requests as rows of run_requests and takes them from submission to a leased claim. A
 * submission checks the configuration, then inserts a queued row; a claim first has expired
 * requests recovered, then picks an eligible queued row, marks it leased and records the resources
 * it holds. Both write the row and its operation log entry in one immediate transaction. Full-row
 * reads share one column list and one decoder, whose orders must agree. The rest moves stored
 * paths to a new runs root and gives free pages back.
 */
#include "platform/workspace/run_requests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/artifacts.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/resources.hpp"
#include "platform/workspace/optimizer_jobs.hpp"
#include "platform/workspace/run_requests_internal.hpp"

namespace quarn_optimizer_platform::workspace {

// The order is a contract with run_request_from_row, which reads these 33 columns as indexes 0 to
// 32. A column put in the middle shifts every later index there, and one added at the end also
// moves the digest that newest_by_idempotency_key reads at index 33.
const std::string_view kRunRequestColumns =
    "request_id, run_id, status, config_path, container_url, cache_mode, cache_namespace, "
    "output_dir, run_dir, priority, manual_step, submitted_at, leased_at, lease_expires_at, "
    "pause_expires_at, started_at, finished_at, updated_at, lease_id, worker_id, "
    "run_workspace_db_path, result_manifest_path, best_candidate_id, cost_usd, usage_json, "
    "result_json, error_json, campaign_id, supersedes_request_id, runtime_version, "
    "runtime_digest, waiting_for_json, not_before";

namespace {

// Hashed together with the version into the runtime digest, so a change to either text gives later
// first claims a different pin.
constexpr std::string_view kServiceRuntimeName = "gepa-service-v1";
// The extension module's version; a test holds it equal to the engine's.
constexpr std::string_view kRuntimeVersion = "0.2.22";

// The string under `key` of an object, when it is one.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a reference into `config`, or to one shared null when the section is missing, so lookups
// can be chained without a test. The configuration must outlive the reference.
const Json& section(const Json& config, std::string_view name) {
  static const Json kNull;
  if (!config.is_object()) return kNull;
  const auto found = config.find(std::string(name));
  return found == config.end() ? kNull : *found;
}

// The columns a submission copies out of the configuration's JSON form.
struct ConfigColumns {
  std::string run_id;
  std::string output_dir;
  std::string container_url;
  std::string cache_mode;
  std::optional<std::string> cache_namespace;
};

// Checks what a row cannot do without before anything is written: run.run_id, run.output_dir and a
// known cache.mode. A missing container URL becomes empty text, while a missing cache namespace
// stays none so that the submission can derive one.
Result<ConfigColumns> config_columns(const Json& config) {
  ConfigColumns columns;
  const auto run_id = text_member(section(config, "run"), "run_id");
  const auto output_dir = text_member(section(config, "run"), "output_dir");
  if (!run_id || !output_dir) {
    return OptimizerError::json("run configuration needs the texts `run.run_id` and "
                                "`run.output_dir`");
  }
  columns.run_id = *run_id;
  columns.output_dir = *output_dir;
  columns.container_url = text_member(section(config, "container"), "url").value_or("");
  const auto mode = text_member(section(config, "cache"), "mode");
  // A missing mode and an unknown name give the same error; there is no default mode.
  if (!mode || !cache::cache_mode_from_name(*mode)) {
    return OptimizerError::json(
        "run configuration needs `cache.mode`: one of `off`, `readwrite` or `readonly`");
  }
  columns.cache_mode = *mode;
  columns.cache_namespace = text_member(section(config, "cache"), "namespace");
  return columns;
}

// Several rows may carry one key, and the latest submission wins. The submission time is stored in
// whole seconds, so request_id settles ties and keeps the answer stable.
Result<std::optional<RunRequestWithBodyDigest>> newest_by_idempotency_key(
    WorkspaceStore& store, std::string_view idempotency_key) {
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {}, request_body_sha256 FROM run_requests WHERE idempotency_key = ?1 "
                "ORDER BY submitted_at DESC, request_id DESC LIMIT 1",
                kRunRequestColumns)));
  QUARN_CHECK(statement.bind_text(1, idempotency_key));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<RunRequestWithBodyDigest>();
  RunRequestWithBodyDigest found;
  QUARN_TRY(found.request, run_request_from_row(statement));
  // Index 33 is the column that follows the 33 shared ones.
  QUARN_TRY(found.request_body_sha256, statement.column_optional_text(33));
  return std::optional<RunRequestWithBodyDigest>(std::move(found));
}

std::optional<std::string> as_text(const std::optional<Json>& identity, std::string_view key) {
  if (!identity) return std::nullopt;
  return text_member(*identity, key);
}

}  // namespace

// ---- Rows ----

Json parse_json_or_null(const std::optional<std::string>& text) {
  // Missing text and text that does not parse both become JSON null, so one damaged column does
  // not make the whole row unreadable.
  if (!text) return Json();
  auto parsed = json_reader::parse_json(*text);
  if (!parsed.ok()) return Json();
  return std::move(parsed).value();
}


// Returns the version and the SHA-256 of the service name, a line break and the version, here
// "gepa-service-v1\n0.2.22". A claim stores the pair on a request that has none yet.
std::pair<std::string, std::string> optimizer_runtime_pin() {
  const std::string version(kRuntimeVersion);
  return {version,
          digest::sha256_hex(fmt::format("{}\n{}", kServiceRuntimeName, version))};
}

// The statement must stand on a row and have selected kRunRequestColumns first, in that order;
// extra columns may follow. A failed column read ends the decoding with its error, unlike damaged
// JSON text, which turns into null.
Result<WorkspaceRunRequestStatus> run_request_from_row(const sqlite::Statement& row) {
  WorkspaceRunRequestStatus request;
  QUARN_TRY(const auto usage_text, row.column_optional_text(24));
  QUARN_TRY(const auto result_text, row.column_optional_text(25));
  QUARN_TRY(const auto error_text, row.column_optional_text(26));
  QUARN_TRY(request.request_id, row.column_text(0));
  QUARN_TRY(request.run_id, row.column_text(1));
  QUARN_TRY(request.status, row.column_text(2));
  QUARN_TRY(request.config_path, row.column_text(3));
  QUARN_TRY(request.container_url, row.column_text(4));
  QUARN_TRY(request.cache_mode, row.column_text(5));
  QUARN_TRY(request.cache_namespace, row.column_text(6));
  QUARN_TRY(request.output_dir, row.column_text(7));
  QUARN_TRY(request.run_dir, row.column_text(8));
  QUARN_TRY(request.priority, row.column_int64(9));
  QUARN_TRY(const auto manual_step, row.column_int64(10));
  request.manual_step = manual_step != 0;
  QUARN_TRY(request.submitted_at, row.column_text(11));
  QUARN_TRY(request.leased_at, row.column_optional_text(12));
  QUARN_TRY(request.lease_expires_at, row.column_optional_text(13));
  QUARN_TRY(request.pause_expires_at, row.column_optional_text(14));
  QUARN_TRY(request.started_at, row.column_optional_text(15));
  QUARN_TRY(request.finished_at, row.column_optional_text(16));
  QUARN_TRY(request.updated_at, row.column_text(17));
  QUARN_TRY(request.lease_id, row.column_optional_text(18));
  QUARN_TRY(request.worker_id, row.column_optional_text(19));
  QUARN_TRY(request.run_workspace_db_path, row.column_optional_text(20));
  QUARN_TRY(request.result_manifest_path, row.column_optional_text(21));
  QUARN_TRY(request.best_candidate_id, row.column_optional_text(22));
  QUARN_TRY(request.cost_usd, row.column_optional_double(23));
  request.usage = parse_json_or_null(usage_text);
  request.result = parse_json_or_null(result_text);
  request.error = parse_json_or_null(error_text);
  QUARN_TRY(request.campaign_id, row.column_optional_text(27));
  QUARN_TRY(request.supersedes_request_id, row.column_optional_text(28));
  QUARN_TRY(request.runtime_version, row.column_optional_text(29));
  QUARN_TRY(request.runtime_digest, row.column_optional_text(30));
  QUARN_TRY(const auto waiting_text, row.column_optional_text(31));
  // NULL, damaged JSON and an object without the required texts all give no wait.
  request.waiting_for = read_run_request_wait(parse_json_or_null(waiting_text));
  QUARN_TRY(request.not_before, row.column_optional_text(32));
  return request;
}

// ---- Reads ----

Result<WorkspaceRunRequestStatus> run_request(WorkspaceStore& store, std::string_view request_id) {
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {} FROM run_requests WHERE request_id = ?1", kRunRequestColumns)));
  QUARN_CHECK(statement.bind_text(1, request_id));
  QUARN_TRY(const bool has_row, statement.step());
  // An unknown id is an error here, whereas run_request_status and run_request_controls answer it
  // with none.
  if (!has_row) return detail::missing_request(request_id);
  return run_request_from_row(statement);
}

Result<std::vector<WorkspaceRunRequestStatus>> run_requests(WorkspaceStore& store) {
  QUARN_TRY(auto statement, store.connection().prepare(fmt::format(
                                "SELECT {} FROM run_requests ORDER BY submitted_at, request_id",
                                kRunRequestColumns)));
  std::vector<WorkspaceRunRequestStatus> requests;
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto request, run_request_from_row(statement));
    requests.push_back(std::move(request));
  }
  return requests;
}

Result<std::vector<WorkspaceRunRequestStatus>> run_request_page(WorkspaceStore& store,
                                                                const RunRequestListing& listing,
                                                                std::uint64_t offset,
                                                                std::uint64_t count) {
  std::vector<WorkspaceRunRequestStatus> requests;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // An offset above the signed 64-bit maximum could not be bound and lies past any row a table can
  // hold, so the page is empty. A count that large is lowered to the maximum further down instead.
  if (count == 0 || offset > kMaxSigned) return requests;
  // A filter that names no status matches nothing, so the query is spared. With other_statuses
  // set, the same empty list excludes nothing and the query runs without a status test.
  if (listing.filter_status && listing.statuses.empty() && !listing.other_statuses) {
    return requests;
  }
  // Only placeholders go into the text; every value is bound.
  std::string where;
  // Parameters are numbered in the order the clauses are added, and the binding below has to
  // follow it: statuses, since, until, limit, offset. With two statuses and only `until` given,
  // the statuses are ?1 and ?2, until is ?3, the limit ?4 and the offset ?5.
  int next = 1;
  auto clause = [&](std::string text) {
    where += where.empty() ? " WHERE " : " AND ";
    where += text;
  };
  // "Every status but none" needs no test.
  if (listing.filter_status && !listing.statuses.empty()) {
    std::string placeholders;
    for (std::size_t i = 0; i < listing.statuses.size(); ++i) {
      if (i > 0) placeholders += ", ";
      placeholders += fmt::format("?{}", next++);
    }
    clause(fmt::format("status {}IN ({})", listing.other_statuses ? "NOT " : "", placeholders));
  }
  if (listing.since) clause(fmt::format("submitted_at >= ?{}", next++));
  if (listing.until) clause(fmt::format("submitted_at <= ?{}", next++));
  const int limit_index = next++;
  const int offset_index = next++;
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {} FROM run_requests{} ORDER BY submitted_at, run_id, request_id "
                "LIMIT ?{} OFFSET ?{}",
                kRunRequestColumns, where, limit_index, offset_index)));
  int index = 1;
  // An empty status list added no placeholder above and binds nothing here, so `index` stays in
  // step with the numbering.
  if (listing.filter_status) {
    for (const auto& status : listing.statuses) QUARN_CHECK(statement.bind_text(index++, status));
  }
  if (listing.since) QUARN_CHECK(statement.bind_text(index++, *listing.since));
  if (listing.until) QUARN_CHECK(statement.bind_text(index++, *listing.until));
  // SQLite takes a signed limit and reads a negative one as no limit, so the count is capped
  // before the cast.
  QUARN_CHECK(statement.bind_int64(limit_index,
                                   static_cast<std::int64_t>(std::min(count, kMaxSigned))));
  QUARN_CHECK(statement.bind_int64(offset_index, static_cast<std::int64_t>(offset)));
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(auto request, run_request_from_row(statement));
    requests.push_back(std::move(request));
  }
  return requests;
}

namespace {

// Both configuration readers go through this, so an unknown id gives them an SQLite not-found
// error rather than the missing-request error of run_request.
Result<std::string> run_request_config_text(WorkspaceStore& store, std::string_view request_id) {
  QUARN_TRY(auto statement, store.connection().prepare(
                                "SELECT config_json FROM run_requests WHERE request_id = ?1"));
  QUARN_CHECK(statement.bind_text(1, request_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return OptimizerError::sqlite(SQLITE_NOTFOUND, "query returned no rows");
  return statement.column_text(0);
}

}  // namespace

// Builds the typed configuration from the stored text, with the checks of that type;
// run_request_config_json gives the same text as plain JSON and asks only that it parses.
Result<config::QuarnOptimizerConfig> run_request_config(WorkspaceStore& store,
                                                        std::string_view request_id) {
  QUARN_TRY(const auto text, run_request_config_text(store, request_id));
  return config::QuarnOptimizerConfig::from_json_text(text);
}

Result<Json> run_request_config_json(WorkspaceStore& store, std::string_view request_id) {
  QUARN_TRY(const auto text, run_request_config_text(store, request_id));
  return json_reader::parse_json(text);
}

Result<std::optional<std::string>> run_request_status(WorkspaceStore& store,
                                                      std::string_view request_id) {
  QUARN_TRY(auto statement, store.connection().prepare(
                                "SELECT status FROM run_requests WHERE request_id = ?1"));
  QUARN_CHECK(statement.bind_text(1, request_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<std::string>();
  QUARN_TRY(auto status, statement.column_text(0));
  return std::optional<std::string>(std::move(status));
}

// True only for an object whose stopped_by.kind is "external_signal". A missing member, or one of
// another type, gives false, so an ordinary result is not taken for a stop.
bool is_stop_record(const Json& result) {
  if (!result.is_object()) return false;
  const auto stopped_by = result.find("stopped_by");
  if (stopped_by == result.end() || !stopped_by->is_object()) return false;
  const auto kind = stopped_by->find("kind");
  return kind != stopped_by->end() && *kind == "external_signal";
}

Result<std::optional<RunRequestControls>> run_request_controls(WorkspaceStore& store,
                                                               std::string_view request_id) {
  using Found = std::optional<RunRequestControls>;
  // The CASE hands back result_json only while the request is queued, leased or running and has no
  // result manifest. For a paused or ended request it yields NULL, and an old stop record there
  // raises no stop request.
  QUARN_TRY(auto statement,
            store.connection().prepare(
                "SELECT status, CASE WHEN status IN ('queued', 'leased', 'running') "
                "AND result_manifest_path IS NULL THEN result_json END "
                "FROM run_requests WHERE request_id = ?1"));
  QUARN_CHECK(statement.bind_text(1, request_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return Found();
  RunRequestControls controls;
  QUARN_TRY(controls.status, statement.column_text(0));
  QUARN_TRY(const auto result, statement.column_optional_text(1));
  // Nearly every step finds no result here: the text is read only when one
  // is stored on an unfinished request.
  if (result) controls.stop_requested = is_stop_record(parse_json_or_null(result));
  return Found(std::move(controls));
}

Result<std::optional<WorkspaceRunRequestStatus>> run_request_by_run_id(WorkspaceStore& store,
                                                                       std::string_view run_id) {
  // Recovery comes before the read, so the returned status takes expired requests into account.
  // This makes the lookup a possible writer, unlike run_request.
  QUARN_CHECK(recover_expired_run_requests(store));
  // A run id may have been submitted more than once; the latest submission is returned, with
  // request_id as the tie-break within one second.
  QUARN_TRY(auto statement,
            store.connection().prepare(fmt::format(
                "SELECT {} FROM run_requests WHERE run_id = ?1 "
                "ORDER BY submitted_at DESC, request_id DESC LIMIT 1",
                kRunRequestColumns)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<WorkspaceRunRequestStatus>();
  QUARN_TRY(auto request, run_request_from_row(statement));
  return std::optional<WorkspaceRunRequestStatus>(std::move(request));
}

Result<std::optional<RunRequestWithBodyDigest>> run_request_by_idempotency_key(
    WorkspaceStore& store, std::string_view idempotency_key) {
  // The recovery is done here and not in the shared helper, because the submission calls that
  // helper inside its own transaction.
  QUARN_CHECK(recover_expired_run_requests(store));
  return newest_by_idempotency_key(store, idempotency_key);
}

// Counts queued requests too, so it is wider than is_active, which takes only leased and running
// ones.
Result<std::int64_t> active_run_request_count(WorkspaceStore& store) {
  QUARN_TRY(auto statement,
            store.connection().prepare("SELECT COUNT(*) FROM run_requests "
                                       "WHERE status IN ('queued', 'leased', 'running')"));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::int64_t{0};
  return statement.column_int64(0);
}

// ---- Submission ----

Result<RunRequestSubmission> submit_run_config_with_identity(
    WorkspaceStore& store, const Json& config, std::string_view config_path,
    std::int64_t priority, bool manual_step, const std::optional<Json>& request_identity,
    const std::optional<std::string>& idempotency_key,
    const std::optional<std::string>& request_body_sha256) {
  // The checks and the serializing are done before the transaction, so a bad configuration fails
  // without taking the write lock, and the lock is held for the database work alone.
  QUARN_TRY(const auto columns, config_columns(config));
  const artifacts::ArtifactPaths paths(columns.output_dir, columns.run_id);
  // Without a configured namespace, requests of the same run id share "gepa:" plus that id and so
  // keep each other from being claimed at the same time. A namespace configured as empty text
  // stays empty and takes no part in that rule.
  const std::string cache_namespace =
      columns.cache_namespace.value_or("gepa:" + columns.run_id);
  const std::string request_id = "runreq_" + text::uuid_v4_simple();
  const std::string config_json = cache::stable_json(config);
  const auto campaign_id = as_text(request_identity, "campaign_id");
  const auto supersedes_request_id = as_text(request_identity, "supersedes_request_id");
  operations::Metadata metadata;
  // Every member of the identity goes into the log entry, while the row itself keeps only
  // campaign_id and supersedes_request_id.
  if (request_identity && request_identity->is_object()) {
    for (const auto& [key, value] : request_identity->items()) metadata.emplace(key, value);
  }

  return detail::in_immediate_transaction(store, [&]() -> Result<RunRequestSubmission> {
    // The lookup sits in the same immediate transaction as the insert; otherwise two submissions
    // with one key could both find nothing and both insert.
    if (idempotency_key) {
      QUARN_TRY(auto existing, newest_by_idempotency_key(store, *idempotency_key));
      if (existing) {
        // A repeat counts as the same only when both body digests are present and equal. If either
        // is missing the bodies cannot be compared, and the key is reported as a conflict.
        if (existing->request_body_sha256 && request_body_sha256 &&
            *existing->request_body_sha256 == *request_body_sha256) {
          // The false says that no row was created: the caller gets the earlier request in its
          // present state, and nothing is logged for the repeat.
          return RunRequestSubmission{std::move(existing->request), false};
        }
        std::string quoted;
        json::append_quoted(quoted, *idempotency_key);
        return OptimizerError::config(fmt::format(
            "idempotency_conflict: key {} was already used with a different body", quoted));
      }
    }
    // The lease, start, finish and result columns are not named here and are filled by later
    // steps. Both times come from the database clock, the same one the claim compares leases with.
    QUARN_TRY(auto insert, store.connection().prepare(R"sql(
INSERT INTO run_requests (
  request_id, run_id, status, config_path, config_json, container_url, cache_mode,
  cache_namespace, output_dir, run_dir, priority, manual_step, idempotency_key,
  request_body_sha256, submitted_at, updated_at, campaign_id, supersedes_request_id)
VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, datetime('now'),
        datetime('now'), ?14, ?15))sql"));
    QUARN_CHECK(insert.bind_text(1, request_id));
    QUARN_CHECK(insert.bind_text(2, columns.run_id));
    QUARN_CHECK(insert.bind_text(3, config_path));
    QUARN_CHECK(insert.bind_text(4, config_json));
    QUARN_CHECK(insert.bind_text(5, columns.container_url));
    QUARN_CHECK(insert.bind_text(6, columns.cache_mode));
    QUARN_CHECK(insert.bind_text(7, cache_namespace));
    QUARN_CHECK(insert.bind_text(8, text::to_valid_utf8(columns.output_dir)));
    QUARN_CHECK(insert.bind_text(9, text::to_valid_utf8(paths.run_dir().string())));
    QUARN_CHECK(insert.bind_int64(10, priority));
    QUARN_CHECK(insert.bind_int64(11, manual_step ? 1 : 0));
    QUARN_CHECK(insert.bind_optional_text(12, idempotency_key));
    QUARN_CHECK(insert.bind_optional_text(13, request_body_sha256));
    QUARN_CHECK(insert.bind_optional_text(14, campaign_id));
    QUARN_CHECK(insert.bind_optional_text(15, supersedes_request_id));
    QUARN_CHECK(insert.run());
    // The row is read back so that the caller and the log see the times the database set.
    QUARN_TRY(auto request, run_request(store, request_id));
    // Logged in the same transaction, so a failure here also takes back the inserted row.
    QUARN_CHECK(record_run_request_operation(
        store, "submit_run_request", request,
        fmt::format("submit:{}:{}", request.run_id, request.config_path), std::move(metadata)));
    return RunRequestSubmission{std::move(request), true};
  });
}

// ---- Claims ----

namespace {

// The condition that leaves out `count` request ids bound from ?4 on.
std::string passed_over_sql(std::size_t count) {
  // Numbering starts at ?4 because the claim's query uses ?1 to ?3 itself: two ids give "?4, ?5".
  // For no ids the condition is left out altogether.
  if (count == 0) return "";
  std::string placeholders;
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) placeholders += ", ";
    placeholders += fmt::format("?{}", index + 4);
  }
  return fmt::format("AND queued.request_id NOT IN ({})", placeholders);
}

// `only_request_id`: the claim may take that request and no other.
Result<std::optional<WorkspaceRunRequestStatus>> claim_queued_run_request(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds, bool allow_manual_step,
    const std::optional<std::string_view>& only_request_id,
    const std::function<std::vector<std::string>()>& passed_over_now = nullptr,
    const std::optional<std::string>& now = std::nullopt) {
  // Recovery goes before the selection so that requests it puts back in the queue can be chosen by
  // this same claim.
  QUARN_CHECK(recover_expired_run_requests(store));
  // Named references rather than a structured binding: clang before 16 refuses
  // a lambda that captures a binding.
  const auto runtime_pin = optimizer_runtime_pin();
  const auto& runtime_version = std::get<0>(runtime_pin);
  const auto& runtime_digest = std::get<1>(runtime_pin);
  using Claimed = std::optional<WorkspaceRunRequestStatus>;
  // The selection and the update share the transaction, so the namespace rule
  // holds at the moment of the claim and two workers never both win a row.
  // The held namespaces are one uncorrelated subquery, computed once per
  // claim rather than once per queued row (a held row is never the queued
  // row itself, and cache_namespace is never NULL, so NOT IN blocks exactly
  // the rows that share a non-empty namespace with an unexpired holder).
  return detail::in_immediate_transaction(store, [&]() -> Result<Claimed> {
    std::string request_id;
    {
      // Read under the write lock: a request put back by a claimer that
      // named it first is seen named here.
      const std::vector<std::string> passed_over =
          passed_over_now ? passed_over_now() : std::vector<std::string>{};
      // A NULL ?2 lifts the restriction to one request, and a NULL ?3 lifts the not_before test.
      // julianday compares moments rather than text, so the two times may be written in different
      // forms. Higher priority goes first, then the older submission: priority 5 submitted later
      // is taken ahead of priority 0. A holder without an expiry time counts as unexpired.
      QUARN_TRY(auto select, store.connection().prepare(fmt::format(R"sql(
SELECT request_id FROM run_requests AS queued
WHERE queued.status = 'queued' AND (?1 OR queued.manual_step = 0)
  AND (?2 IS NULL OR queued.request_id = ?2)
  AND (?3 IS NULL OR queued.not_before IS NULL OR julianday(queued.not_before) <= julianday(?3))
  {}
  AND queued.cache_namespace NOT IN (
    SELECT active.cache_namespace FROM run_requests AS active
    WHERE active.status IN {}
      AND (active.lease_expires_at IS NULL OR active.lease_expires_at > datetime('now'))
      AND active.cache_namespace != '')
ORDER BY queued.priority DESC, queued.submitted_at ASC, queued.request_id ASC
LIMIT 1)sql",
                                                                    passed_over_sql(passed_over.size()),
                                                                    active_status_set_sql())));
      QUARN_CHECK(select.bind_int64(1, allow_manual_step ? 1 : 0));
      if (only_request_id) {
        QUARN_CHECK(select.bind_text(2, *only_request_id));
      } else {
        QUARN_CHECK(select.bind_null(2));
      }
      QUARN_CHECK(select.bind_optional_text(3, now));
      // The first id binds to ?4, matching the placeholders of passed_over_sql; the list must not
      // change between the two.
      for (std::size_t index = 0; index < passed_over.size(); ++index) {
        QUARN_CHECK(select.bind_text(static_cast<int>(index) + 4, passed_over[index]));
      }
      QUARN_TRY(const bool has_row, select.step());
      // No row means that nothing may be claimed now, which includes a queue whose requests are
      // all barred by a namespace, a wait or the manual-step rule. It is a plain none, not an
      // error.
      if (!has_row) return Claimed();
      QUARN_TRY(request_id, select.column_text(0));
    }
    // COALESCE keeps the runtime pin of the first claim, so a request that was released and
    // claimed again by a newer runtime still shows the one it began with. Clearing not_before and
    // pause_expires_at keeps limits of an earlier state from outliving the claim.
    QUARN_TRY(auto update, store.connection().prepare(R"sql(
UPDATE run_requests SET
  status = 'leased', lease_id = ?1, worker_id = ?2, leased_at = datetime('now'),
  lease_expires_at = datetime('now', ?3), pause_expires_at = NULL, not_before = NULL,
  updated_at = datetime('now'),
  runtime_version = COALESCE(runtime_version, ?4),
  runtime_digest = COALESCE(runtime_digest, ?5)
WHERE request_id = ?6 AND status = 'queued')sql"));
    QUARN_CHECK(update.bind_text(1, lease_id));
    QUARN_CHECK(update.bind_optional_text(2, worker_id));
    QUARN_CHECK(update.bind_text(3, seconds_ahead_modifier(lease_seconds)));
    QUARN_CHECK(update.bind_text(4, runtime_version));
    QUARN_CHECK(update.bind_text(5, runtime_digest));
    QUARN_CHECK(update.bind_text(6, request_id));
    QUARN_CHECK(update.run());
    // The update tests the status again and reports a row that is no longer queued as no claim,
    // before anything is logged.
    if (store.connection().changes() == 0) return Claimed();
    // Read after the update, because the log entry and the resource leases below need the new
    // lease id and expiry.
    QUARN_TRY(auto request, run_request(store, request_id));
    operations::Metadata metadata;
    if (worker_id) metadata.emplace("worker_id", *worker_id);
    // The lease id serves as the entry's idempotency key, which ties the entry to this one claim.
    QUARN_CHECK(record_run_request_operation(store, "claim_run_request", request,
                                             std::string(lease_id), std::move(metadata)));
    // Shares the claim's transaction, so a request is not left leased without its resource
    // records.
    QUARN_CHECK(record_resource_leases_for_request(store, request));
    return Claimed(std::move(request));
  });
}

}  // namespace

Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request_matching(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds, bool allow_manual_step) {
  // Gives no time and no ids to pass over, so not_before does not hold a request back on this
  // path.
  return claim_queued_run_request(store, lease_id, worker_id, lease_seconds, allow_manual_step,
                                  std::nullopt);
}

Result<std::optional<WorkspaceRunRequestStatus>> claim_run_request(
    WorkspaceStore& store, std::string_view request_id, std::string_view lease_id,
    const std::optional<std::string>& worker_id, std::uint64_t lease_seconds) {
  // Naming the request allows a manual-step one and ignores its not_before. The namespace rule
  // still applies, so a queued request can yield none while another holder shares its namespace.
  return claim_queued_run_request(store, lease_id, worker_id, lease_seconds, true, request_id);
}

Result<std::optional<WorkspaceRunRequestStatus>> claim_next_run_request(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds) {
  return claim_next_run_request_matching(store, lease_id, worker_id, lease_seconds, true);
}

Result<std::optional<WorkspaceRunRequestStatus>> claim_next_auto_run_request(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds) {
  // Requests marked manual_step are left in the queue; claim_next_run_request differs only in
  // taking them too.
  return claim_next_run_request_matching(store, lease_id, worker_id, lease_seconds, false);
}

Result<std::optional<WorkspaceRunRequestStatus>> claim_next_auto_run_request_passing_over(
    WorkspaceStore& store, std::string_view lease_id, const std::optional<std::string>& worker_id,
    std::uint64_t lease_seconds, const std::function<std::vector<std::string>()>& passed_over,
    const std::optional<std::string>& now) {
  // The one claim here that can honour not_before, provided `now` is given. The callback is called
  // inside the transaction, so it runs while the write lock is held and should be short.
  return claim_queued_run_request(store, lease_id, worker_id, lease_seconds, false, std::nullopt,
                                  passed_over, now);
}

// ---- Resource leases and the operation log ----

Status record_resource_leases_for_request(WorkspaceStore& store,
                                          const WorkspaceRunRequestStatus& request) {
  // A request without a lease holds nothing, so there is nothing to record and this is a success.
  if (!request.lease_id) return ok_status();
  std::vector<std::pair<std::string, std::string>> resources;
  // Blank text names no resource. The trimming serves this test only; the recorded id is the text
  // as stored.
  if (!text::trim_whitespace(request.container_url).empty()) {
    resources.emplace_back("container_url", request.container_url);
  }
  if (!text::trim_whitespace(request.cache_namespace).empty()) {
    resources.emplace_back("cache_namespace", request.cache_namespace);
  }
  for (auto& [kind, resource_id] : resources) {
    resources::Metadata metadata;
    if (request.worker_id) metadata.emplace("worker_id", *request.worker_id);
    // The input is filled by position, so the values must keep the order of the record's members.
    // The lease's expiry is copied from the request.
    const auto record = resources::ResourceLeaseRecord::run_request(resources::ResourceLeaseRecordInput{
        *request.lease_id, kind, resource_id, request.run_id, request.request_id, "active",
        request.lease_expires_at, metadata});
    const std::string metadata_json = cache::stable_json(operations::metadata_json(metadata));
    const std::string lease_json = cache::stable_json(record.to_json());
    // Recording the same resource lease id again overwrites the row and makes it active with the
    // new expiry, so repeating the call adds no duplicates.
    QUARN_TRY(auto upsert, store.connection().prepare(R"sql(
INSERT INTO resource_leases (
  resource_lease_id, lease_id, resource_kind, resource_id, subject_type, subject_id, run_id,
  status, lease_expires_at, metadata_json, lease_json, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now'))
ON CONFLICT(resource_lease_id) DO UPDATE SET
  lease_id = excluded.lease_id,
  resource_kind = excluded.resource_kind,
  resource_id = excluded.resource_id,
  subject_type = excluded.subject_type,
  subject_id = excluded.subject_id,
  run_id = excluded.run_id,
  status = excluded.status,
  lease_expires_at = excluded.lease_expires_at,
  metadata_json = excluded.metadata_json,
  lease_json = excluded.lease_json,
  updated_at = datetime('now'))sql"));
    QUARN_CHECK(upsert.bind_text(1, record.resource_lease_id));
    QUARN_CHECK(upsert.bind_text(2, record.lease_id));
    QUARN_CHECK(upsert.bind_text(3, record.resource_kind));
    QUARN_CHECK(upsert.bind_text(4, record.resource_id));
    QUARN_CHECK(upsert.bind_text(5, record.subject_type));
    QUARN_CHECK(upsert.bind_text(6, record.subject_id));
    QUARN_CHECK(upsert.bind_text(7, record.run_id));
    QUARN_CHECK(upsert.bind_text(8, record.status));
    QUARN_CHECK(upsert.bind_optional_text(9, record.lease_expires_at));
    QUARN_CHECK(upsert.bind_text(10, metadata_json));
    QUARN_CHECK(upsert.bind_text(11, lease_json));
    QUARN_CHECK(upsert.run());
  }
  return ok_status();
}

// Touches only rows that are still active: leases of an earlier claim that were already closed
// keep the status they ended with. A request with no active lease changes nothing and is no error.
Status update_resource_leases_for_request(WorkspaceStore& store, std::string_view request_id,
                                          std::string_view status) {
  QUARN_TRY(auto update, store.connection().prepare(
                             "UPDATE resource_leases SET status = ?2, updated_at = datetime('now') "
                             "WHERE subject_type = 'run_request' AND subject_id = ?1 "
                             "AND status = 'active'"));
  QUARN_CHECK(update.bind_text(1, request_id));
  QUARN_CHECK(update.bind_text(2, status));
  return update.run();
}

// Opens no transaction of its own. Submission, claim and release call it inside theirs, so the
// change and its entry are committed or undone together.
Status record_run_request_operation(WorkspaceStore& store, std::string_view operation_type,
                                    const WorkspaceRunRequestStatus& request,
                                    std::optional<std::string> idempotency_key,
                                    operations::Metadata metadata) {
  // The entry is written as already "completed", since it records a change the caller has made and
  // not work still to come.
  const auto record = operations::OperationRecord::run_request(
      operation_type, request.run_id, request.request_id, "completed", std::move(idempotency_key),
      std::move(metadata));
  const std::string metadata_json = cache::stable_json(operations::metadata_json(record.metadata));
  const std::string operation_json = cache::stable_json(record.to_json());
  // An entry whose operation id exists is overwritten in place, so the table keeps the latest form
  // of an operation rather than one row per call.
  QUARN_TRY(auto upsert, store.connection().prepare(R"sql(
INSERT INTO operations (
  operation_id, operation_type, subject_type, subject_id, run_id, idempotency_key, status,
  attempt, metadata_json, operation_json, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'))
ON CONFLICT(operation_id) DO UPDATE SET
  operation_type = excluded.operation_type,
  subject_type = excluded.subject_type,
  subject_id = excluded.subject_id,
  run_id = excluded.run_id,
  idempotency_key = excluded.idempotency_key,
  status = excluded.status,
  attempt = excluded.attempt,
  metadata_json = excluded.metadata_json,
  operation_json = excluded.operation_json,
  updated_at = datetime('now'))sql"));
  QUARN_CHECK(upsert.bind_text(1, record.operation_id));
  QUARN_CHECK(upsert.bind_text(2, record.operation_type));
  QUARN_CHECK(upsert.bind_text(3, record.subject_type));
  QUARN_CHECK(upsert.bind_text(4, record.subject_id));
  QUARN_CHECK(upsert.bind_text(5, record.run_id));
  QUARN_CHECK(upsert.bind_optional_text(6, record.idempotency_key));
  QUARN_CHECK(upsert.bind_text(7, record.status));
  QUARN_CHECK(upsert.bind_int64(8, record.attempt));
  QUARN_CHECK(upsert.bind_text(9, metadata_json));
  QUARN_CHECK(upsert.bind_text(10, operation_json));
  return upsert.run();
}

// ---- The runs root ----

namespace {

constexpr std::string_view kRunsRootKey = "service_runs_root";

// `path` under `new_root` when it is `old_root` or lies under it (judged by
// whole components, so "/a/runs2" is not under "/a/runs"); none otherwise.
std::optional<std::string> moved_path(std::string_view path, std::string_view old_root,
                                      std::string_view new_root) {
  // Trailing slashes are dropped first, so "/a/runs/" and "/a/runs" name the same root.
  std::string_view old_trimmed = old_root;
  while (old_trimmed.size() > 1 && old_trimmed.back() == '/') old_trimmed.remove_suffix(1);
  if (path.substr(0, old_trimmed.size()) != old_trimmed) return std::nullopt;
  // For the root "/a/runs", the path "/a/runs/x" leaves "/x" and is moved, the root itself leaves
  // nothing and is moved, and "/a/runs2/x" leaves "2/x" and is refused.
  const std::string_view rest = path.substr(old_trimmed.size());
  if (!rest.empty() && rest.front() != '/' && old_trimmed != "/") return std::nullopt;
  std::string moved(new_root);
  while (moved.size() > 1 && moved.back() == '/') moved.pop_back();
  // The rest brings its own slash: "/x" after the new root "/b/data/" gives "/b/data/x".
  moved += rest;
  return moved;
}

// Moves the text member `key` of `section` in `config`; true when it moved.
bool move_config_path(Json& config, std::string_view section_name, std::string_view key,
                      std::string_view old_root, std::string_view new_root) {
  // Every step is tested before the configuration is touched, so a missing section, a missing key
  // or a value that is no text leaves it unchanged and returns false.
  if (!config.is_object()) return false;
  const auto section_found = config.find(std::string(section_name));
  if (section_found == config.end() || !section_found->is_object()) return false;
  const auto found = section_found->find(std::string(key));
  if (found == section_found->end() || !found->is_string()) return false;
  auto moved = moved_path(found->get_ref<const std::string&>(), old_root, new_root);
  if (!moved) return false;
  *found = std::move(*moved);
  return true;
}

// Keeps one row for the key: the first call inserts it and later ones replace the value. It opens
// no transaction, so move_run_request_paths can call it within its own.
Status write_runs_root(WorkspaceStore& store, std::string_view root) {
  QUARN_TRY(auto upsert,
            store.connection().prepare("INSERT INTO workspace_metadata (key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  QUARN_CHECK(upsert.bind_text(1, kRunsRootKey));
  QUARN_CHECK(upsert.bind_text(2, text::to_valid_utf8(root)));
  return upsert.run();
}

}  // namespace

// None means that no root has been recorded yet, which a caller can tell apart from a recorded
// root that differs from its own.
Result<std::optional<std::string>> recorded_runs_root(WorkspaceStore& store) {
  QUARN_TRY(auto statement,
            store.connection().prepare("SELECT value FROM workspace_metadata WHERE key = ?1"));
  QUARN_CHECK(statement.bind_text(1, kRunsRootKey));
  QUARN_TRY(const bool has_row, statement.step());
  if (!has_row) return std::optional<std::string>();
  QUARN_TRY(auto root, statement.column_text(0));
  return std::optional<std::string>(std::move(root));
}

// Records the root alone; the paths already stored in run_requests stay as they are.
// move_run_request_paths changes both.
Status record_runs_root(WorkspaceStore& store, std::string_view root) {
  return write_runs_root(store, root);
}

Result<std::size_t> move_run_request_paths(WorkspaceStore& store, std::string_view old_root,
                                           std::string_view new_root) {
  // The rows and the recorded root change in one transaction. After a failure both still name the
  // old root, so the move can be tried again.
  return detail::in_immediate_transaction(store, [&]() -> Result<std::size_t> {
    // Reads requests of every status, ended ones included, since their result paths point under
    // the root as well.
    QUARN_TRY(auto select, store.connection().prepare(
                               "SELECT request_id, config_json, output_dir, run_dir, "
                               "run_workspace_db_path, result_manifest_path FROM run_requests"));
    struct Moved {
      std::string request_id;
      std::string config_json;
      std::string output_dir;
      std::string run_dir;
      std::optional<std::string> run_workspace_db_path;
      std::optional<std::string> result_manifest_path;
    };
    // The changes are gathered first and written after the reading ends, because SQLite does not
    // define whether a running SELECT sees rows updated in the meantime.
    std::vector<Moved> moved_rows;
    while (true) {
      QUARN_TRY(const bool has_row, select.step());
      if (!has_row) break;
      Moved row;
      QUARN_TRY(row.request_id, select.column_text(0));
      QUARN_TRY(row.config_json, select.column_text(1));
      QUARN_TRY(row.output_dir, select.column_text(2));
      QUARN_TRY(row.run_dir, select.column_text(3));
      QUARN_TRY(row.run_workspace_db_path, select.column_optional_text(4));
      QUARN_TRY(row.result_manifest_path, select.column_optional_text(5));
      bool changed = false;
      // Rewrites the path in place and marks the row; a path outside the old root is left as it is
      // and does not count as a change.
      const auto move = [&](std::string& path) {
        if (auto moved = moved_path(path, old_root, new_root)) {
          path = std::move(*moved);
          changed = true;
        }
      };
      const auto move_optional = [&](std::optional<std::string>& path) {
        if (path) move(*path);
      };
      move(row.output_dir);
      move(row.run_dir);
      move_optional(row.run_workspace_db_path);
      move_optional(row.result_manifest_path);
      // A configuration that does not parse is left for the step to refuse.
      if (auto config = json_reader::parse_json(row.config_json); config.ok()) {
        // The configuration holds its own copies of the paths, so they have to move together with
        // the columns; otherwise a run started from it would still use the old root.
        bool config_changed = move_config_path(*config, "run", "output_dir", old_root, new_root);
        // The `|=` makes each call run. With `||` the first moved path would stop the later ones
        // from being moved.
        config_changed |= move_config_path(*config, "disk_budget", "path", old_root, new_root);
        config_changed |= move_config_path(*config, "cache", "path", old_root, new_root);
        if (config_changed) {
          // Serialized again only when a path in it moved, so other configurations keep their
          // stored text byte for byte.
          row.config_json = cache::stable_json(*config);
          changed = true;
        }
      }
      // Rows without a path under the old root are neither written nor counted.
      if (changed) moved_rows.push_back(std::move(row));
    }
    QUARN_TRY(auto update, store.connection().prepare(
                               "UPDATE run_requests SET config_json = ?2, output_dir = ?3, "
                               "run_dir = ?4, run_workspace_db_path = ?5, "
                               "result_manifest_path = ?6 WHERE request_id = ?1"));
    for (const auto& row : moved_rows) {
      // The one prepared update serves all rows, and SQLite takes new bindings only after a reset.
      // On the first pass the reset has nothing to undo.
      QUARN_CHECK(update.reset());
      QUARN_CHECK(update.bind_text(1, row.request_id));
      QUARN_CHECK(update.bind_text(2, row.config_json));
      QUARN_CHECK(update.bind_text(3, text::to_valid_utf8(row.output_dir)));
      QUARN_CHECK(update.bind_text(4, text::to_valid_utf8(row.run_dir)));
      QUARN_CHECK(update.bind_optional_text(5, row.run_workspace_db_path));
      QUARN_CHECK(update.bind_optional_text(6, row.result_manifest_path));
      QUARN_CHECK(update.run());
    }
    // Done even when no row moved, so that a workspace without requests also takes on the new
    // root.
    QUARN_CHECK(write_runs_root(store, new_root));
    // The number of changed requests, not of changed paths: a row with four moved paths counts
    // once.
    return moved_rows.size();
  });
}

// Must be called outside a transaction, because VACUUM fails within one. A database already in
// incremental mode only gives up its free pages; any other is first switched over.
Status give_back_free_pages(WorkspaceStore& store) {
  auto& connection = store.connection();
  QUARN_TRY(auto mode, connection.prepare("PRAGMA auto_vacuum"));
  QUARN_TRY(const bool has_mode, mode.step());
  // 2 is INCREMENTAL.
  bool incremental = false;
  // Without a row the mode counts as not incremental, which leads to the full vacuum.
  if (has_mode) {
    QUARN_TRY(const std::int64_t value, mode.column_int64(0));
    incremental = value == 2;
  }
  // Ends the read before the vacuum, which SQLite refuses while another statement on the
  // connection is still running.
  QUARN_CHECK(mode.reset());
  if (incremental) {
    // Without a page count this frees the whole free list.
    QUARN_CHECK(connection.exec("PRAGMA incremental_vacuum"));
  } else {
    // The mode of a database with tables changes only with a full vacuum,
    // which rewrites the file once; every later prune frees incrementally.
    QUARN_CHECK(connection.exec("PRAGMA auto_vacuum = INCREMENTAL"));
    QUARN_CHECK(connection.exec("VACUUM"));
  }
  // The file shrinks when the log is written back into it; readers still
  // on the log leave that to a later checkpoint, which is no failure.
  return connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace quarn_optimizer_platform::workspace
