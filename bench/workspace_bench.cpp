// Cost of opening a workspace (the seed-reward backfill runs on every open, so
// it grows with the stored sensor frames) and optimizer-job claim throughput
// and run-request submission and claim throughput with several threads, each
// on its own handle of one database file.
//
// Usage: workspace_bench [directory]

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sqlite.hpp"
#include "platform/cache.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace.hpp"

namespace workspace = quarn_optimizer_platform::workspace;
namespace sensors = quarn_optimizer_platform::sensors;
namespace jobs = quarn_optimizer_platform::jobs;
using quarn_optimizer_platform::Json;

namespace {

// Times three kinds of workspace work and prints the rates: reopening a database that holds many
// sensor frames, claiming optimizer jobs, and submitting then claiming run requests. Each bench
// function works on a database file of its own, named after the frame or thread count; seed()
// fills it for the first two, while the third submits its own requests. Seeding stays outside the
// timed spans. Worker threads each open a handle and report through atomics, which are compared
// with the expected count after the join. A false result from one bench makes main skip the rest.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints a failed status with its label and hands back whether it was ok. Callers on an error path
// return check(x.error(), ...) directly, which both reports the error and yields false.
bool check(const quarn_optimizer_platform::Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.error().to_string().c_str());
  return false;
}

// Writes run-1, 20 candidates and the given number of frames in one transaction, from the BEGIN in
// the first statement to the final COMMIT, so SQLite does not commit per row. An early return
// leaves the transaction open, and SQLite rolls it back when the connection closes, so a failed
// seed stores none of these rows.
bool seed(const std::string& path, std::size_t frames) {
  auto store = workspace::WorkspaceStore::open(path);
  if (!store.ok()) return check(store.error(), "open");
  auto& connection = store->connection();
  if (!check(connection.exec(
                 "BEGIN;"
                 "INSERT INTO optimization_runs (run_id, state, config_json, cache_mode, "
                 "cache_namespace, output_dir, run_dir, manifest_path, started_at, updated_at) "
                 "VALUES ('run-1', 'ready', '{}', 'off', '', 'o', 'o/r', 'm', datetime('now'), "
                 "datetime('now'));"),
             "run row")) {
    return false;
  }
  constexpr std::size_t kCandidates = 20;
  for (std::size_t c = 0; c < kCandidates; ++c) {
    if (!check(connection.exec("INSERT INTO candidates (run_id, candidate_id, source, status, "
                               "payload_json, lever_bundle_json, record_json, updated_at) "
                               "VALUES ('run-1', 'cand-" +
                               std::to_string(c) +
                               "', 'seed', 'registered', '{}', '{}', '{}', datetime('now'))"),
               "candidate row")) {
      return false;
    }
  }
  // Prepared once and rerun per frame. ?3 appears twice, so example_id and task_id receive the
  // same text from one bind.
  auto insert = connection.prepare(
      "INSERT INTO sensor_frames (run_id, sensor_frame_id, candidate_id, example_id, task_id, "
      "split, evaluation_stage, reward, status, usage_json, frame_json, updated_at) VALUES "
      "('run-1', ?1, ?2, ?3, ?3, 'train', 'train', 0.5, 'succeeded', '{}', ?4, datetime('now'))");
  if (!insert.ok()) return check(insert.error(), "prepare");
  for (std::size_t i = 0; i < frames; ++i) {
    sensors::SensorFrame frame;
    frame.schema_version = "sensor_frame.v1";
    frame.sensor_frame_id = "frame-" + std::to_string(i);
    // Remainder and division by 20 give each frame its own candidate and task pair: frame 45 goes
    // to cand-5 and task-2, and 10000 frames cover 500 tasks.
    frame.candidate_id = "cand-" + std::to_string(i % kCandidates);
    frame.example_id = "task-" + std::to_string(i / kCandidates);
    frame.task_id = frame.example_id;
    frame.split = "train";
    frame.evaluation_stage = "train";
    frame.reward = 0.5;
    frame.status = "succeeded";
    frame.usage = Json{{"prompt_tokens", 120}, {"completion_tokens", 40}};
    frame.objective_scores.push_back(sensors::ObjectiveScore{"reward", 0.5, "container", {}, {}});
    frame.metadata = Json{{"note", std::string(200, 'm')}};
    const std::string text = quarn_optimizer_platform::cache::stable_json(frame.to_json());
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the guard
    // lives inside the loop body. Being declared after frame and text, it is destroyed before the
    // strings the statement was bound to.
    quarn_optimizer_platform::sqlite::ResetOnExit reset(*insert);
    if (!check(insert->bind_text(1, frame.sensor_frame_id), "bind") ||
        !check(insert->bind_text(2, frame.candidate_id), "bind") ||
        !check(insert->bind_text(3, frame.task_id), "bind") ||
        !check(insert->bind_text(4, text), "bind") || !check(insert->run(), "insert frame")) {
      return false;
    }
  }
  return check(connection.exec("COMMIT"), "commit");
}

bool bench_open(const std::filesystem::path& dir, std::size_t frames) {
  const std::string path = (dir / ("open-" + std::to_string(frames) + ".sqlite")).string();
  if (!seed(path, frames)) return false;
  constexpr int kOpens = 5;
  const auto start = std::chrono::steady_clock::now();
  // The store goes out of scope at the end of each pass, so a pass times its teardown as well as
  // the open.
  for (int i = 0; i < kOpens; ++i) {
    auto store = workspace::WorkspaceStore::open_existing(path);
    if (!store.ok()) return check(store.error(), "open_existing");
  }
  const double per_open = seconds_since(start) / kOpens;
  // The last column divides the whole open time by the frames, fixed cost included: 50 ms over
  // 10000 frames prints 5.0 us/frame. The run with 0 frames shows that fixed cost and prints 0.0
  // there.
  std::printf("open with %6zu sensor frames   %9.2f ms/open  %8.1f us/frame\n", frames,
              per_open * 1e3, frames == 0 ? 0.0 : per_open * 1e6 / static_cast<double>(frames));
  return true;
}

bool bench_claims(const std::filesystem::path& dir, int threads, std::size_t job_count) {
  const std::string path = (dir / ("claims-" + std::to_string(threads) + ".sqlite")).string();
  if (!seed(path, 0)) return false;
  {
    // This handle goes out of scope at the end of the block, before the clock starts; the workers
    // use handles of their own.
    auto store = workspace::WorkspaceStore::open_existing(path);
    if (!store.ok()) return check(store.error(), "open");
    if (!check(store->connection().exec("BEGIN"), "begin")) return false;
    for (std::size_t i = 0; i < job_count; ++i) {
      auto job = jobs::OptimizerJob::create("job-" + std::to_string(i), "run-1",
                                            jobs::OptimizerJobKind::Rollout);
      if (!check(workspace::record_optimizer_job(*store, job), "record job")) return false;
    }
    if (!check(store->connection().exec("COMMIT"), "commit")) return false;
  }
  // next++ gives each index to one thread, so two threads do not ask for the same job; what they
  // share is the database file. Each thread stops at the first index past the end, leaving next
  // above job_count.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> claimed{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto store = workspace::WorkspaceStore::open_existing(path);
      if (!store.ok()) {
        failed = true;
        return;
      }
      const std::string lease = "lease-" + std::to_string(t);
      // Every thread tries every job in turn from a shared cursor, as workers
      // polling one queue do; each job is won exactly once.
      for (std::size_t i = next++; i < job_count; i = next++) {
        auto result = workspace::claim_optimizer_job(*store, "run-1", "job-" + std::to_string(i),
                                                     lease, lease, 60);
        if (!result.ok()) {
          failed = true;
          return;
        }
        // An empty result is no error: the job was not won, and the shortfall shows in the count
        // check after the join.
        if (result->has_value()) ++claimed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = seconds_since(start);
  if (failed || claimed != job_count) {
    std::fprintf(stderr, "claims: %zu of %zu claimed%s\n", claimed.load(), job_count,
                 failed ? ", a claim failed" : "");
    return false;
  }
  std::printf("claims, %d threads on %d handles   %8zu claims %9.3f s %10.1f claims/s\n", threads,
              threads, job_count, elapsed, static_cast<double>(job_count) / elapsed);
  return true;
}

// Run requests: submissions, then every worker claims until the queue is empty.
bool bench_run_request_claims(const std::filesystem::path& dir, int threads,
                              std::size_t request_count) {
  const std::string path = (dir / ("requests-" + std::to_string(threads) + ".sqlite")).string();
  {
    auto store = workspace::WorkspaceStore::open(path);
    if (!store.ok()) return check(store.error(), "open");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < request_count; ++i) {
      const std::string run_id = "run-" + std::to_string(i);
      const Json config{{"run", {{"run_id", run_id}, {"output_dir", "/tmp/out"}}},
                        {"container", {{"url", "http://127.0.0.1:9000"}}},
                        {"cache", {{"mode", "off"}, {"namespace", ""}}}};
      auto submitted = workspace::submit_run_config_with_identity(
          *store, config, "http:gepa-service-v1", 0, false, std::nullopt,
          "key-" + std::to_string(i), std::string("digest"));
      if (!submitted.ok()) return check(submitted.error(), "submit");
    }
    const double elapsed = seconds_since(start);
    std::printf("run-request submissions, 1 handle   %8zu requests %7.3f s %10.1f /s\n",
                request_count, elapsed, static_cast<double>(request_count) / elapsed);
  }
  std::atomic<std::size_t> claimed{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto store = workspace::WorkspaceStore::open_existing(path);
      if (!store.ok()) {
        failed = true;
        return;
      }
      const std::string worker = "worker-" + std::to_string(t);
      // No shared cursor here: the claim call picks the request, so the threads compete for one
      // queue. Submission has finished by now, so an empty result means the work is done and ends
      // the thread.
      while (true) {
        auto claim = workspace::claim_next_auto_run_request(*store, "lease-" + worker, worker, 600);
        if (!claim.ok()) {
          std::fprintf(stderr, "claim: %s\n", claim.error().to_string().c_str());
          failed = true;
          return;
        }
        if (!claim->has_value()) return;
        ++claimed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double elapsed = seconds_since(start);
  // A count above request_count would mean a request claimed twice, one below it that some were
  // left unclaimed; both fail.
  if (failed || claimed != request_count) {
    std::fprintf(stderr, "run-request claims: %zu of %zu\n", claimed.load(), request_count);
    return false;
  }
  std::printf("run-request claims, %d threads on %d handles %6zu claims %7.3f s %10.1f claims/s\n",
              threads, threads, request_count, elapsed,
              static_cast<double>(request_count) / elapsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "workspace-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  bool ok = true;
  for (const std::size_t frames : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}}) {
    // Short-circuiting skips the remaining benches after a failure yet still reaches the cleanup
    // below.
    ok = ok && bench_open(dir, frames);
  }
  ok = ok && bench_claims(dir, 1, 2000);
  ok = ok && bench_claims(dir, 4, 2000);
  ok = ok && bench_run_request_claims(dir, 1, 1000);
  ok = ok && bench_run_request_claims(dir, 4, 1000);
  // Only the temporary directory made here is removed; one named on the command line keeps its
  // databases.
  if (argc <= 1) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
