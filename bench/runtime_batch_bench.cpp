// Throughput of rollout batches against the fake task container: every
// rollout answers after a fixed latency L, and a batch runs on W workers.
// The ideal is W / L rollouts per second; the figure reported is the
// measured throughput as a fraction of it.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gepa/runtime.hpp"
#include "platform/cache.hpp"
#include "platform/config.hpp"
#include "platform/http.hpp"
#include "platform/workspace.hpp"
#include "support/fake_task_container.hpp"
#include "support/scratch_dir.hpp"

namespace runtime = quarn_gepa::runtime;
using quarn_optimizer_platform::Json;

// Starts one scripted HTTP container, then pushes four batches of rollout items through a
// GepaRuntimeExecutor, with 1, 4, 16 and 64 workers, and prints one tab-separated row per batch.
// The container, store, cache and client are set up once and shared by the batches, while the
// config and executor are built anew for each worker count. A failed setup step, or a batch that
// fails or returns the wrong number of outcomes, ends the program with status 1.
int main() {
  constexpr int kLatencyMs = 100;
  auto fake = quarn_optimizer_platform::testing::FakeTaskContainer::start();
  if (!fake.ok()) {
    std::fprintf(stderr, "fake container: %s\n", fake.error().to_string().c_str());
    return 1;
  }
  auto& container = *fake.value();
  if (!container.script("POST /rollout", Json{{"delay_ms", kLatencyMs}, {"action", "default"},
                                              {"sticky", true}})
           .ok()) {
    return 1;
  }
  auto client = quarn_optimizer_platform::http::ContainerClient::for_url(container.url());
  quarn_test::ScratchDir dir("quarn-runtime-bench");
  auto store = quarn_optimizer_platform::workspace::WorkspaceStore::open(dir.file("w.sqlite"));
  auto cache = quarn_optimizer_platform::cache::RequestCache::open_with_max_bytes(
      dir.file("c.sqlite"), quarn_optimizer_platform::cache::CacheMode::Off, 1 << 20);
  if (!client.ok() || !store.ok() || !cache.ok()) return 1;

  std::printf("W\trollouts\twall_s\tthroughput/s\tideal/s\tfraction\n");
  for (int workers : {1, 4, 16, 64}) {
    quarn_optimizer_platform::config::QuarnOptimizerConfig config;
    config.gepa.rollout_submission_mode = "sync";
    config.gepa.pipeline.workers.rollout = static_cast<std::uint64_t>(workers);
    runtime::GepaRuntimeExecutor executor(store.value(), cache.value(), config, client.value());
    // Four rollouts per worker keep the ideal wall time equal in each row: 4 workers get 16
    // rollouts at 40 per second, 64 get 256 at 640, and both come to 0.4 s.
    const int rollouts = workers * 4;
    std::vector<runtime::RuntimeRolloutDispatchItem> items;
    for (int index = 0; index < rollouts; ++index) {
      runtime::RuntimeRolloutDispatchItem item;
      // The worker count in rollout_id keeps ids apart across batches that share one store, such
      // as w4-3 and w16-3; the example ids row-0, row-1 and so on do recur.
      item.request = Json{{"task", {{"task_id", "train-" + std::to_string(index % 4)}}},
                          {"rollout_id", "w" + std::to_string(workers) + "-" + std::to_string(index)}};
      item.candidate_id = "cand";
      item.stage = "candidate_minibatch";
      item.example_id = "row-" + std::to_string(index);
      item.task_id = item.example_id;
      items.push_back(std::move(item));
    }
    const auto started = std::chrono::steady_clock::now();
    auto batch = executor.execute_rollout_batch_dispatch("bench", "rollout_request", items);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!batch.ok() || batch->outcomes.size() != items.size()) {
      std::fprintf(stderr, "batch failed: %s\n",
                   batch.ok() ? "missing outcomes" : batch.error().to_string().c_str());
      return 1;
    }
    const double throughput = rollouts / wall;
    // 1000.0 forces floating division; with integers 100 / 1000 would be 0. One worker gives 1 /
    // 0.1 = 10 rollouts per second.
    const double ideal = workers / (kLatencyMs / 1000.0);
    std::printf("%d\t%d\t%.3f\t%.1f\t%.1f\t%.3f\n", workers, rollouts, wall, throughput, ideal,
                throughput / ideal);
  }
  return 0;
}
