// The per-item reads of a run's budget ledger and best candidate, side by
// side with the reads they replace, on runs of 1,000 and 10,000 commits.
// Each step appends one commit and then reads, as a run does at every
// rollout:
//   spent totals   the kept totals (budget_commit_totals) against one
//                  query over every commit (budget_commit_totals_in_full);
//   new commits    the commits after the last row read, by rowid alone
//                  against the query that also takes every commit at or
//                  after the latest time read (the two texts of
//                  budget_commit_records_since, rows not parsed);
//   best candidate the run's stored best id through its index against the
//                  read of the run row behind a configuration of 500 kB.
// Commits carry no cost (as a task container that reports none) or
// whole-number costs; fractional costs fall back to the full query.
//
// Usage: ledger_reads_bench [directory]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/workspace.hpp"
#include "platform/workspace/read_budget.hpp"
#include "platform/workspace/read_state.hpp"

namespace workspace = quarn_optimizer_platform::workspace;
namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

bool check(const quarn_optimizer_platform::Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.error().to_string().c_str());
  return false;
}

std::string commit_sql(std::size_t index, bool whole_cost) {
  const std::string id = std::to_string(index);
  return "INSERT INTO budget_commits (run_id, budget_commit_id, runtime_effect_id, "
         "budget_reservation_id, cost_usd, prompt_tokens, completion_tokens, total_tokens, "
         "rollout_count, wall_seconds, metadata_json, record_json, committed_at) VALUES "
         "('run-1', 'budget_commit_" +
         id + "', 'effect_" + id + "', 'budget_reservation_" + std::to_string(index * 7919 % 100003) +
         "', " + (whole_cost ? "1.0" : "NULL") +
         ", 10, 5, 15, 1, 0, '{}', '{\"budget_commit_id\":\"budget_commit_" + id +
         "\"}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));";
}

double time_calls(int calls, const std::function<void(int)>& step,
                  const std::function<bool()>& read) {
  double total = 0;
  for (int call = 0; call < calls; ++call) {
    step(call);
    const auto start = std::chrono::steady_clock::now();
    if (!read()) return -1;
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                 .count();
  }
  return total / calls;
}

bool measure(const std::filesystem::path& directory, std::size_t commits, bool whole_cost) {
  constexpr int kCalls = 200;
  const auto path = directory / ("ledger-" + std::to_string(commits) + ".sqlite");
  std::filesystem::remove(path);
  auto opened = workspace::WorkspaceStore::open(path.string());
  if (!opened.ok()) return check(opened.error(), "open");
  auto& connection = opened->connection();
  std::string config(500000, 'x');
  std::string sql =
      "PRAGMA foreign_keys = OFF; BEGIN; INSERT INTO optimization_runs (run_id, state, "
      "config_json, cache_mode, cache_namespace, output_dir, run_dir, manifest_path, "
      "best_candidate_id, started_at, updated_at) VALUES ('run-1', 'evaluating', '\"" +
      config + "\"', 'off', '', 'o', 'o/r', 'm', 'cand-1', datetime('now'), datetime('now'));";
  for (std::size_t index = 0; index < commits; ++index) sql += commit_sql(index, whole_cost);
  sql += "COMMIT;";
  if (!check(connection.exec(sql), "seed")) return false;

  std::size_t next = commits;
  const auto append = [&](int) { (void)connection.exec(commit_sql(next++, whole_cost)); };
  const auto nothing = [](int) {};
  bool ok = true;
  const auto totals = [&](bool kept) {
    return [&, kept] {
      auto read = kept ? workspace::budget_commit_totals(connection, "run-1")
                       : workspace::budget_commit_totals_in_full(connection, "run-1");
      ok = ok && read.ok();
      return read.ok();
    };
  };
  // The two texts of budget_commit_records_since, rows counted rather than
  // parsed (the records here are no full commit records).
  std::int64_t last_row = 0;
  const auto since = [&](bool only_after) {
    return [&, only_after] {
      auto statement = connection.prepare(
          only_after ? "SELECT rowid, record_json FROM budget_commits WHERE +run_id = ?1 AND "
                       "rowid > ?2 ORDER BY rowid"
                     : "SELECT rowid, record_json FROM budget_commits WHERE run_id = ?1 AND "
                       "(rowid > ?2 OR committed_at >= ?3) ORDER BY rowid");
      if (!statement.ok() || !statement->bind_text(1, "run-1").ok() ||
          !statement->bind_int64(2, last_row).ok()) {
        return false;
      }
      if (!only_after && !statement->bind_text(3, "9999").ok()) return false;
      while (true) {
        auto row = statement->step();
        if (!row.ok()) return false;
        if (!*row) break;
        last_row = statement->column_int64(0).value_or(last_row);
      }
      return true;
    };
  };
  const auto best = [&](bool indexed) {
    return [&, indexed] {
      if (indexed) return workspace::best_candidate_id(connection, "run-1", nullptr).ok();
      auto statement =
          connection.prepare("SELECT best_candidate_id FROM optimization_runs WHERE run_id = ?1");
      if (!statement.ok() || !statement->bind_text(1, "run-1").ok()) return false;
      return statement->step().ok();
    };
  };
  (void)workspace::budget_commit_totals(connection, "run-1");
  const double full_totals = time_calls(kCalls, append, totals(false));
  const double kept_totals = time_calls(kCalls, append, totals(true));
  (void)since(false)();
  const double full_since = time_calls(kCalls, append, since(false));
  const double new_since = time_calls(kCalls, append, since(true));
  const double row_best = time_calls(kCalls, nothing, best(false));
  const double index_best = time_calls(kCalls, nothing, best(true));
  std::printf("%6zu commits, %s costs: spent totals %8.2f -> %6.2f us (x%.1f); new commits "
              "%8.2f -> %6.2f us (x%.1f); best candidate %6.2f -> %5.2f us (x%.1f)\n",
              commits, whole_cost ? "whole" : "no", full_totals, kept_totals,
              full_totals / kept_totals, full_since, new_since, full_since / new_since, row_best,
              index_best, row_best / index_best);
  std::filesystem::remove(path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  for (const std::size_t commits : {std::size_t{1000}, std::size_t{10000}}) {
    for (const bool whole : {false, true}) {
      if (!measure(directory, commits, whole)) return EXIT_FAILURE;
    }
  }
  return EXIT_SUCCESS;
}
