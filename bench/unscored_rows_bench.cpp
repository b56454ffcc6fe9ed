// Cost of planning the rollout batches of one single-candidate stage of 1,000
// and 10,000 rows, ten rows a batch, each batch scored (two rows of each out
// of order) before the next is planned: the full scan of every row and score
// against the walk from the evaluation's done-id memo, side by side. Each
// plan asks for the unscored rows and the done count, as the batch planner
// does; both must give the same rows, which the program checks.
//
// Usage: unscored_rows_bench

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gepa/evaluation/evaluation_planning.hpp"
#include "gepa/evaluation.hpp"
#include "gepa/evaluation/stage_finalization.hpp"

namespace engine = quarn_gepa::engine;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;

namespace {

constexpr std::uint64_t kBatch = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Outcome {
  double seconds = 0.0;
  std::size_t batches = 0;
  std::vector<std::string> planned;
};

// Scores each planned batch with its first two rows swapped.
void score_batch(engine::GepaActiveEvaluation& active, const std::vector<Json>& batch) {
  std::vector<std::string> ids;
  for (const auto& row : batch) ids.push_back(row["task_id"].get<std::string>());
  if (ids.size() >= 2) std::swap(ids[0], ids[1]);
  for (const auto& id : ids) active.scores.push_back({id, id, 0.5});
}

template <class Plan>
Outcome run_stage(const quarn_gepa::SharedRows& rows, Plan plan) {
  engine::GepaActiveEvaluation active;
  active.stage = std::string(engine::kStageSeedFullTrain);
  for (const auto& row : rows) active.row_ids.push_back(row["task_id"].get<std::string>());
  Outcome outcome;
  double planning = 0.0;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<Json>> batch = plan(rows, active);
    planning += seconds_since(start);
    if (!batch.ok()) {
      std::fprintf(stderr, "plan: %s\n", batch.error().to_string().c_str());
      return outcome;
    }
    if (batch.value().empty()) break;
    ++outcome.batches;
    for (const Json& row : batch.value()) {
      outcome.planned.push_back(row["task_id"].get<std::string>());
    }
    score_batch(active, batch.value());
  }
  outcome.seconds = planning;
  return outcome;
}

}  // namespace

int main() {
  std::printf("%8s %10s %14s %14s %8s\n", "rows", "batches", "scan us/batch", "memo us/batch",
              "ratio");
  for (const std::size_t size : {std::size_t{1000}, std::size_t{10000}}) {
    std::vector<Json> list;
    list.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      list.push_back(Json{{"task_id", "row-" + std::to_string(i)}, {"prompt", "p"}, {"seed", i}});
    }
    const quarn_gepa::SharedRows rows(std::move(list));
    std::uint64_t sink = 0;
    const Outcome scan = run_stage(rows, [&](const quarn_gepa::SharedRows& stage,
                                             const engine::GepaActiveEvaluation& active) {
      sink += quarn_gepa::completed_example_count(active.scores, active.failed_attempts);
      return quarn_gepa::unscored_rollout_rows(stage.list(), active.scores, active.failed_attempts,
                                           kBatch);
    });
    const Outcome memo = run_stage(rows, [&](const quarn_gepa::SharedRows& stage,
                                             const engine::GepaActiveEvaluation& active) {
      sink += active.done_ids.done_count(active.row_ids, active.scores, active.failed_attempts);
      return quarn_gepa::unscored_rows_of_evaluation(stage.list(), &stage, active, kBatch);
    });
    if (scan.planned != memo.planned || scan.batches == 0) {
      std::fprintf(stderr, "the two plans differ at %zu rows\n", size);
      return 1;
    }
    const double scan_us = scan.seconds * 1e6 / static_cast<double>(scan.batches);
    const double memo_us = memo.seconds * 1e6 / static_cast<double>(memo.batches);
    std::printf("%8zu %10zu %14.2f %14.2f %7.1fx\n", size, scan.batches, scan_us, memo_us,
                memo_us > 0 ? scan_us / memo_us : 0.0);
    if (sink == 0) std::printf("(no rows done)\n");
  }
  return 0;
}
