#include "platform/workspace/read_state_counts.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/workspace/read_counts.hpp"

namespace quarn_optimizer_platform::workspace {

namespace {

using Json = json::Json;

// A table whose rows of a run are counted, in all and by the values of its
// key columns.
struct CountedTable {
  std::string_view name;
  std::array<std::string_view, 3> keys;
  std::size_t key_count;
};

enum Table : std::size_t {
  kRuntimeEffects,
  kOptimizerJobs,
  kRolloutJobs,
  kAdmissions,
  kReservations,
  kFirstEvidence,
};

constexpr std::array<CountedTable, 12> kTables{{
    {"runtime_effects", {"status", "lane", "failure_class"}, 3},
    {"optimizer_jobs", {"status", "kind", {}}, 2},
    {"rollout_jobs", {"status", "evaluation_stage", {}}, 2},
    {"runtime_effect_admissions", {"status", {}, {}}, 1},
    {"budget_reservations", {"status", {}, {}}, 1},
    {"artifact_refs", {}, 0},
    {"trace_annotations", {}, 0},
    {"evidence_frames", {}, 0},
    {"verifier_jobs", {}, 0},
    {"subagent_invocations", {}, 0},
    {"invariant_violations", {}, 0},
    {"manifests", {}, 0},
}};

// "canceled" ends an effect as well as "cancelled"; a rejected one never ran.
constexpr std::array<std::string_view, 6> kEndedEffectStatuses{
    "completed", "failed", "cancelled", "canceled", "expired", "rejected"};
constexpr std::array<std::string_view, 4> kEndedJobStatuses{"completed", "failed", "cancelled",
                                                            "expired"};

constexpr std::string_view kLiveEffectsSql =
    "SELECT COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND status NOT IN ('completed', "
    "'failed', 'cancelled', 'canceled', 'expired', 'rejected')";
constexpr std::string_view kLiveOptimizerJobsSql =
    "SELECT COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 AND status NOT IN ('completed', "
    "'failed', 'cancelled', 'expired')";
constexpr std::string_view kLiveRolloutJobsSql =
    "SELECT COUNT(*) FROM rollout_jobs WHERE run_id = ?1 AND status NOT IN ('completed', "
    "'failed', 'cancelled', 'expired')";

// One count map of the queue counts: its SQL, and the kept column it is
// read from (`lease`: the optimizer jobs by lease state, whose live part
// depends on the clock and is read for the live jobs alone).
struct QueueGroup {
  std::string_view outer_key;
  std::string_view inner_key;
  std::string_view sql;
  std::size_t table;
  std::size_t column;
  bool lease = false;
};

constexpr std::array<QueueGroup, 10> kQueueGroups{{
    {"optimizer_jobs", "by_status",
     "SELECT status, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY status",
     kOptimizerJobs, 0},
    {"optimizer_jobs", "by_kind",
     "SELECT kind, COUNT(*) FROM optimizer_jobs WHERE run_id = ?1 GROUP BY kind", kOptimizerJobs,
     1},
    {"optimizer_jobs", "by_lease", kOptimizerJobsByLeaseStateSql, kOptimizerJobs, 0, true},
    {"rollout_jobs", "by_status",
     "SELECT status, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY status", kRolloutJobs,
     0},
    {"rollout_jobs", "by_stage",
     "SELECT evaluation_stage, COUNT(*) FROM rollout_jobs WHERE run_id = ?1 GROUP BY "
     "evaluation_stage",
     kRolloutJobs, 1},
    {"runtime_effects", "by_status",
     "SELECT status, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY status",
     kRuntimeEffects, 0},
    {"runtime_effects", "by_lane",
     "SELECT lane, COUNT(*) FROM runtime_effects WHERE run_id = ?1 GROUP BY lane",
     kRuntimeEffects, 1},
    {"runtime_effects", "failures_by_class",
     "SELECT failure_class, COUNT(*) FROM runtime_effects WHERE run_id = ?1 AND failure_class IS "
     "NOT NULL GROUP BY failure_class",
     kRuntimeEffects, 2},
    {"runtime_effects", "admissions_by_status",
     "SELECT status, COUNT(*) FROM runtime_effect_admissions WHERE run_id = ?1 GROUP BY status",
     kAdmissions, 0},
    {"budget_reservations", "by_status",
     "SELECT status, COUNT(*) FROM budget_reservations WHERE run_id = ?1 GROUP BY status",
     kReservations, 0},
}};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& statuses, std::string_view status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// The kept counts of one table for one run. A key column's values are kept
// once each, a row as the index of each of its values.
struct TableCounts {
  using Row = std::array<std::uint32_t, 3>;
  std::array<std::vector<std::optional<std::string>>, 3> values;
  std::array<std::vector<std::uint64_t>, 3> counts;
  std::unordered_map<std::int64_t, Row> rows;
  // The greatest rowid of the table read, the run's or not: a row changed
  // above it was appended since.
  std::int64_t high = 0;

  void clear() {
    for (auto& list : values) list.clear();
    for (auto& list : counts) list.clear();
    rows.clear();
    high = 0;
  }

  std::uint32_t value_index(std::size_t column, std::optional<std::string> value) {
    auto& list = values[column];
    const auto found = std::find(list.begin(), list.end(), value);
    if (found != list.end()) return static_cast<std::uint32_t>(found - list.begin());
    list.push_back(std::move(value));
    counts[column].push_back(0);
    return static_cast<std::uint32_t>(list.size() - 1);
  }

  void add(std::int64_t rowid, const Row& row, std::size_t key_count) {
    for (std::size_t column = 0; column < key_count; ++column) ++counts[column][row[column]];
    rows[rowid] = row;
  }

  void remove(std::int64_t rowid, std::size_t key_count) {
    const auto found = rows.find(rowid);
    if (found == rows.end()) return;
    for (std::size_t column = 0; column < key_count; ++column) {
      --counts[column][found->second[column]];
    }
    rows.erase(found);
  }
};

struct KeptRenderCounts {
  // Set at the connection's first rendering, counted over the rows as a
  // connection that renders one state only (a request's) needs: the
  // connection notes its changes from then on.
  bool watching = false;
  bool ready = false;
  std::string run_id;
  std::int64_t data_version = 0;
  std::array<TableCounts, kTables.size()> tables;
};

std::string key_list(const CountedTable& table) {
  std::string list;
  for (std::size_t column = 0; column < table.key_count; ++column) {
    list += ", ";
    list += table.keys[column];
  }
  return list;
}

// Reads row `statement` stands on from column `first` on into a kept row.
Result<TableCounts::Row> read_row(sqlite::Statement& statement, int first,
                                  const CountedTable& table, TableCounts& counts) {
  TableCounts::Row row{};
  for (std::size_t column = 0; column < table.key_count; ++column) {
    QUARN_TRY(auto value, statement.column_optional_text(first + static_cast<int>(column)));
    row[column] = counts.value_index(column, std::move(value));
  }
  return row;
}

// Adds the run's rows of `statement`, which gives the rowid, then the run
// id and the key columns; `high` becomes the greatest rowid it gave.
Status add_rows(sqlite::Statement& statement, std::string_view run_id, const CountedTable& table,
                TableCounts& counts) {
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const std::int64_t rowid, statement.column_int64(0));
    counts.high = std::max(counts.high, rowid);
    QUARN_TRY(const auto row_run, statement.column_optional_text(1));
    if (!row_run || *row_run != run_id) continue;
    QUARN_TRY(const auto row, read_row(statement, 2, table, counts));
    counts.add(rowid, row, table.key_count);
  }
  return {};
}

Status count_table(sqlite::Connection& connection, std::string_view run_id,
                   const CountedTable& table, TableCounts& counts) {
  counts.clear();
  {
    QUARN_TRY(auto highest, connection.prepare(fmt::format("SELECT max(rowid) FROM {}", table.name)));
    QUARN_TRY(const bool has_row, highest.step());
    if (has_row) {
      QUARN_TRY(const auto found, highest.column_optional_int64(0));
      counts.high = found.value_or(0);
    }
  }
  QUARN_TRY(auto statement,
            connection.prepare(fmt::format("SELECT rowid, run_id{} FROM {} WHERE run_id = ?1",
                                           key_list(table), table.name)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  return add_rows(statement, run_id, table, counts);
}

// Reads the run's rows the connection changed at `changed` as they now
// stand: those at rowids up to `high` one by one, each handed to `gone`
// first, those appended above it in one pass. Each of the run's rows found
// goes to `found` with its rowid, its values kept in `values`. Gives the
// greatest rowid read, the run's or not (`high` when none was appended).
template <class Gone, class Found>
Result<std::int64_t> read_changed_rows(sqlite::Connection& connection, std::string_view run_id,
                                       const CountedTable& table, std::int64_t high,
                                       std::vector<std::int64_t> changed, TableCounts& values,
                                       Gone&& gone, Found&& found) {
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const auto appended = std::upper_bound(changed.begin(), changed.end(), high);
  if (appended != changed.begin()) {
    QUARN_TRY(auto statement,
              connection.prepare(fmt::format("SELECT run_id{} FROM {} WHERE rowid = ?1",
                                             key_list(table), table.name)));
    for (auto rowid = changed.begin(); rowid != appended; ++rowid) {
      gone(*rowid);
      QUARN_CHECK(statement.bind_int64(1, *rowid));
      QUARN_TRY(const bool has_row, statement.step());
      if (has_row) {
        QUARN_TRY(const auto row_run, statement.column_optional_text(0));
        if (row_run && *row_run == run_id) {
          QUARN_TRY(const auto row, read_row(statement, 1, table, values));
          found(*rowid, row);
        }
      }
      QUARN_CHECK(statement.reset());
    }
  }
  if (appended == changed.end()) return high;
  QUARN_TRY(auto statement,
            connection.prepare(fmt::format("SELECT rowid, run_id{} FROM {} WHERE rowid > ?1",
                                           key_list(table), table.name)));
  QUARN_CHECK(statement.bind_int64(1, high));
  while (true) {
    QUARN_TRY(const bool has_row, statement.step());
    if (!has_row) break;
    QUARN_TRY(const std::int64_t rowid, statement.column_int64(0));
    high = std::max(high, rowid);
    QUARN_TRY(const auto row_run, statement.column_optional_text(1));
    if (!row_run || *row_run != run_id) continue;
    QUARN_TRY(const auto row, read_row(statement, 2, table, values));
    found(rowid, row);
  }
  return high;
}

// Reads again the rows the connection changed since the last reading.
Status update_table(sqlite::Connection& connection, std::string_view run_id,
                    const CountedTable& table, TableCounts& counts,
                    std::vector<std::int64_t> changed) {
  if (changed.empty()) return {};
  QUARN_TRY(counts.high,
            read_changed_rows(
                connection, run_id, table, counts.high, std::move(changed), counts,
                [&](std::int64_t rowid) { counts.remove(rowid, table.key_count); },
                [&](std::int64_t rowid, const TableCounts::Row& row) {
                  counts.add(rowid, row, table.key_count);
                }));
  return {};
}

Status bring_up_to_date(sqlite::Connection& connection, std::string_view run_id,
                        KeptRenderCounts& kept) {
  QUARN_TRY(const std::int64_t version, connection.data_version());
  const bool fresh = kept.ready && kept.run_id == run_id && kept.data_version == version;
  kept.ready = false;
  for (std::size_t index = 0; index < kTables.size(); ++index) {
    // Taken first: a count over the rows has every change made before it.
    QUARN_TRY(auto changed, connection.take_changed_rowids(kTables[index].name));
    if (fresh) {
      QUARN_CHECK(
          update_table(connection, run_id, kTables[index], kept.tables[index], std::move(changed)));
    } else {
      QUARN_CHECK(count_table(connection, run_id, kTables[index], kept.tables[index]));
    }
  }
  kept.run_id = std::string(run_id);
  kept.data_version = version;
  kept.ready = true;
  return {};
}

Result<CountMap> column_counts(const CountedTable& table, const TableCounts& counts,
                               std::size_t column, bool skip_null) {
  CountMap map;
  for (std::size_t index = 0; index < counts.values[column].size(); ++index) {
    const auto& value = counts.values[column][index];
    const std::uint64_t count = counts.counts[column][index];
    if (count == 0) continue;
    if (!value) {
      if (skip_null) continue;
      // A grouped count cannot read a NULL key as text either.
      return OptimizerError::sqlite(
          SQLITE_MISMATCH, fmt::format("column 0 ({}) of {} holds NULL, expected text",
                                       table.keys[column], table.name));
    }
    map[*value] = count;
  }
  return map;
}

template <std::size_t N>
std::uint64_t live_count(const TableCounts& counts,
                         const std::array<std::string_view, N>& ended) {
  std::uint64_t live = 0;
  for (std::size_t index = 0; index < counts.values[0].size(); ++index) {
    const auto& status = counts.values[0][index];
    if (status && !is_one_of(ended, *status)) live += counts.counts[0][index];
  }
  return live;
}

// The optimizer jobs by lease state: the ended ones from the kept counts,
// the live ones read through the status index for their live statuses only.
Result<CountMap> jobs_by_lease(sqlite::Connection& connection, std::string_view run_id,
                               const TableCounts& jobs) {
  CountMap map;
  std::uint64_t ended = 0;
  std::vector<std::string_view> live;
  for (std::size_t index = 0; index < jobs.values[0].size(); ++index) {
    const auto& status = jobs.values[0][index];
    const std::uint64_t count = jobs.counts[0][index];
    if (!status || count == 0) continue;
    if (is_one_of(kEndedJobStatuses, *status)) {
      ended += count;
    } else {
      live.push_back(*status);
    }
  }
  if (ended > 0) map["terminal"] = ended;
  if (live.empty()) return map;
  std::string placeholders;
  for (std::size_t index = 0; index < live.size(); ++index) {
    if (index > 0) placeholders += ", ";
    placeholders += fmt::format("?{}", index + 2);
  }
  QUARN_TRY(auto statement,
            connection.prepare(fmt::format(
                "SELECT CASE WHEN lease_id IS NULL THEN 'unleased' WHEN lease_expires_at IS NOT "
                "NULL AND lease_expires_at <= datetime('now') THEN 'lease_expired' ELSE "
                "'lease_active' END AS lease_state, COUNT(*) FROM optimizer_jobs INDEXED BY "
                "idx_optimizer_jobs_run_lease WHERE run_id = ?1 AND status IN ({}) GROUP BY "
                "lease_state",
                placeholders)));
  QUARN_CHECK(statement.bind_text(1, run_id));
  for (std::size_t index = 0; index < live.size(); ++index) {
    QUARN_CHECK(statement.bind_text(static_cast<int>(index) + 2, live[index]));
  }
  QUARN_TRY(CountMap live_states, group_counts_of(statement));
  map.merge(live_states);
  return map;
}

}  // namespace

Result<RenderedStateCounts> counted_rendered_state_counts(sqlite::Connection& connection,
                                                          std::string_view run_id) {
  RenderedStateCounts out;
  QUARN_TRY(out.live_effects, count_run_query(connection, kLiveEffectsSql, run_id));
  QUARN_TRY(const auto live_optimizer_jobs,
            count_run_query(connection, kLiveOptimizerJobsSql, run_id));
  QUARN_TRY(const auto live_rollout_jobs, count_run_query(connection, kLiveRolloutJobsSql, run_id));
  out.live_jobs = live_optimizer_jobs + live_rollout_jobs;
  for (const auto& group : kQueueGroups) {
    QUARN_TRY(const auto counts, group_counts(connection, group.sql, run_id));
    out.queue_counts[std::string(group.outer_key)][std::string(group.inner_key)] =
        count_map_json(counts);
  }
  for (std::size_t index = kFirstEvidence; index < kTables.size(); ++index) {
    const std::string table(kTables[index].name);
    QUARN_TRY(out.evidence[table], count_where(connection, table, run_id));
  }
  return out;
}

namespace {

using CountedTables = std::array<TableCounts, kTables.size()>;

// The counts rendered from counted tables; `rows[i]`: the number of the
// run's rows of table i.
Result<RenderedStateCounts> render_counts(sqlite::Connection& connection, std::string_view run_id,
                                          const CountedTables& tables,
                                          const std::array<std::uint64_t, kTables.size()>& rows) {
  RenderedStateCounts out;
  out.live_effects = live_count(tables[kRuntimeEffects], kEndedEffectStatuses);
  out.live_jobs = live_count(tables[kOptimizerJobs], kEndedJobStatuses) +
                  live_count(tables[kRolloutJobs], kEndedJobStatuses);
  for (const auto& group : kQueueGroups) {
    CountMap counts;
    if (group.lease) {
      QUARN_TRY(counts, jobs_by_lease(connection, run_id, tables[group.table]));
    } else {
      QUARN_TRY(counts, column_counts(kTables[group.table], tables[group.table], group.column,
                                      /*skip_null=*/group.inner_key == "failures_by_class"));
    }
    out.queue_counts[std::string(group.outer_key)][std::string(group.inner_key)] =
        count_map_json(counts);
  }
  for (std::size_t index = kFirstEvidence; index < kTables.size(); ++index) {
    out.evidence[std::string(kTables[index].name)] = rows[index];
  }
  return out;
}

// The kept counts of one table with the changes the connection made since
// they were kept, the kept counts left as they are: the run's rows at the
// changed rowids read as they now stand, those appended in one pass. The
// view holds the counts by value, not the rows.
Status count_with_changes(sqlite::Connection& connection, std::string_view run_id,
                          const CountedTable& table, const TableCounts& kept,
                          std::vector<std::int64_t> changed, TableCounts& view,
                          std::uint64_t& rows) {
  view.values = kept.values;
  view.counts = kept.counts;
  view.high = kept.high;
  rows = kept.rows.size();
  if (changed.empty()) return {};
  QUARN_CHECK(read_changed_rows(
      connection, run_id, table, kept.high, std::move(changed), view,
      [&](std::int64_t rowid) {
        const auto found = kept.rows.find(rowid);
        if (found == kept.rows.end()) return;
        for (std::size_t column = 0; column < table.key_count; ++column) {
          --view.counts[column][found->second[column]];
        }
        --rows;
      },
      [&](std::int64_t, const TableCounts::Row& row) {
        for (std::size_t column = 0; column < table.key_count; ++column) {
          ++view.counts[column][row[column]];
        }
        ++rows;
      }));
  return {};
}

// Inside a transaction, whose changes may yet be rolled back: the kept counts
// with the changes made since they were brought up to date, while they are
// the run's and no other connection committed since; none otherwise.
Result<std::optional<RenderedStateCounts>> counts_inside_transaction(
    sqlite::Connection& connection, std::string_view run_id, const KeptRenderCounts& kept) {
  if (!kept.watching || !kept.ready || kept.run_id != run_id) return std::nullopt;
  QUARN_TRY(const std::int64_t version, connection.data_version());
  if (version != kept.data_version) return std::nullopt;
  CountedTables view;
  std::array<std::uint64_t, kTables.size()> rows{};
  for (std::size_t index = 0; index < kTables.size(); ++index) {
    auto changed = connection.changed_rowids(kTables[index].name);
    if (!changed) return std::nullopt;
    QUARN_CHECK(count_with_changes(connection, run_id, kTables[index], kept.tables[index],
                                   std::move(*changed), view[index], rows[index]));
  }
  QUARN_TRY(auto out, render_counts(connection, run_id, view, rows));
  return std::optional<RenderedStateCounts>(std::move(out));
}

}  // namespace

Result<RenderedStateCounts> rendered_state_counts(sqlite::Connection& connection,
                                                  std::string_view run_id) {
  if (connection.handle() == nullptr) return counted_rendered_state_counts(connection, run_id);
  // Inside a transaction the rows read may yet be rolled back: the kept
  // counts are brought up to date once it has ended, and read here with
  // the changes made since.
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    QUARN_TRY(auto pending,
              counts_inside_transaction(connection, run_id, connection.kept<KeptRenderCounts>()));
    if (pending) return std::move(*pending);
    return counted_rendered_state_counts(connection, run_id);
  }
  auto& kept = connection.kept<KeptRenderCounts>();
  if (!kept.watching) {
    for (const auto& table : kTables) {
      QUARN_TRY(const auto changed, connection.take_changed_rowids(table.name));
      (void)changed;
    }
    kept.watching = true;
    return counted_rendered_state_counts(connection, run_id);
  }
  QUARN_CHECK(bring_up_to_date(connection, run_id, kept));
  std::array<std::uint64_t, kTables.size()> rows{};
  for (std::size_t index = 0; index < kTables.size(); ++index) {
    rows[index] = kept.tables[index].rows.size();
  }
  return render_counts(connection, run_id, kept.tables, rows);
}

Status refresh_rendered_state_counts(sqlite::Connection& connection, std::string_view run_id) {
  if (connection.handle() == nullptr || sqlite3_get_autocommit(connection.handle()) == 0) {
    return {};
  }
  auto& kept = connection.kept<KeptRenderCounts>();
  if (!kept.watching || !kept.ready || kept.run_id != run_id) return {};
  return bring_up_to_date(connection, run_id, kept);
}

Result<std::shared_ptr<void>> take_rendered_state_counts(sqlite::Connection& connection,
                                                         std::string_view run_id) {
  if (connection.handle() == nullptr || sqlite3_get_autocommit(connection.handle()) == 0) {
    return std::shared_ptr<void>();
  }
  auto& kept = connection.kept<KeptRenderCounts>();
  if (!kept.watching) return std::shared_ptr<void>();
  QUARN_CHECK(bring_up_to_date(connection, run_id, kept));
  auto taken = std::make_shared<KeptRenderCounts>(std::move(kept));
  kept = KeptRenderCounts{};
  return std::shared_ptr<void>(std::move(taken));
}

Status adopt_rendered_state_counts(sqlite::Connection& connection, std::shared_ptr<void> counts,
                                   std::int64_t data_version) {
  if (!counts || connection.handle() == nullptr) return {};
  auto& kept = connection.kept<KeptRenderCounts>();
  // Changes made before the watch starts would go unseen.
  if (kept.watching) return {};
  for (const auto& table : kTables) {
    QUARN_TRY(const auto changed, connection.take_changed_rowids(table.name));
    (void)changed;
  }
  kept = std::move(*static_cast<KeptRenderCounts*>(counts.get()));
  kept.watching = true;
  kept.data_version = data_version;
  return {};
}

}  // namespace quarn_optimizer_platform::workspace
