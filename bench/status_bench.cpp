// Time of one workspace status report on workspaces holding 1, 10 and 100
// runs. Every report rewrites the health rows of the workspace and of each
// run (26 or 34 freshness rows and one invariant report per run), so the
// figure grows with the runs; the report's own reads are SQL aggregates.
//
// Usage: status_bench [directory]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/workspace.hpp"

namespace workspace = quarn_optimizer_platform::workspace;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool check(const quarn_optimizer_platform::Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.error().to_string().c_str());
  return false;
}

// Runs alternate between a running and a completed state, each with a few
// candidates and effects so the counts and maps are not all empty.
bool seed(workspace::WorkspaceStore& store, std::size_t runs) {
  std::string sql = "BEGIN;";
  for (std::size_t index = 0; index < runs; ++index) {
    const std::string run = "'run-" + std::to_string(index) + "'";
    const std::string state = index % 2 == 0 ? "'evaluating'" : "'completed'";
    sql += "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
           "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) VALUES (" +
           run + ", " + state +
           ", '{}', 'off', '', 'o', 'o/r', 'm', datetime('now'), datetime('now'));";
    for (int candidate = 0; candidate < 5; ++candidate) {
      sql += "INSERT INTO candidates (run_id, candidate_id, source, status, payload_json, "
             "lever_bundle_json, record_json, train_reward, updated_at) VALUES (" +
             run + ", 'cand-" + std::to_string(candidate) +
             "', 'seed', 'registered', '{}', '{}', '{}', 0.5, datetime('now'));";
    }
  }
  sql += "COMMIT;";
  return check(store.connection().exec(sql), "seed");
}

// One line of the table: the status report timed kRepeats times.
bool measure(const std::filesystem::path& directory, const char* synchronous, std::size_t runs) {
  constexpr int kRepeats = 5;
  const auto path = directory / ("status-" + std::to_string(runs) + "-" + synchronous + ".sqlite");
  std::filesystem::remove(path);
  auto store = workspace::WorkspaceStore::open(path.string());
  if (!store.ok()) return check(store.error(), "open");
  if (!check(store->connection().exec(std::string("PRAGMA synchronous = ") + synchronous),
             "synchronous")) {
    return false;
  }
  if (!seed(*store, runs)) return false;
  std::vector<double> times;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    auto report = workspace::status(*store);
    times.push_back(seconds_since(start) * 1000.0);
    if (!report.ok()) return check(report.error(), "status");
    if (report->runs.size() != runs) return false;
  }
  std::sort(times.begin(), times.end());
  std::printf("%-6zu %-12s %14.2f %14.2f %16.3f\n", runs, synchronous, times.front(),
              times[kRepeats / 2], times[kRepeats / 2] / static_cast<double>(runs));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory;
  if (argc > 1) {
    directory = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "status-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    directory = pattern;
  }
  // The health rows are written one statement at a time, each its own
  // transaction, so the store's synchronous mode (every commit synced) rules
  // the figure; the NORMAL rows show the cost without the per-commit sync.
  std::printf("%-6s %-12s %14s %14s %16s\n", "runs", "synchronous", "best_status_ms", "median_ms",
              "ms_per_run");
  for (const char* synchronous : {"FULL", "NORMAL"}) {
    for (const std::size_t runs : {1u, 10u, 100u}) {
      if (!measure(directory, synchronous, runs)) return 1;
    }
  }
  if (argc <= 1) std::filesystem::remove_all(directory);
  return 0;
}
