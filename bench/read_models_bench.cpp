// Latency of the service's read routes on a large run.
//
// One run request in a fresh service workspace, its run workspace holding
// 200 candidates (each with 10 sensor frames, as a registry save stores
// them) and its event feed 10,000 events. Each route is called through the
// route table, in process (no socket), as a connection thread calls it:
// every call opens the service workspace, looks the run up, reads and
// projects. Figures are per request, in milliseconds: the median and the
// 95th percentile of the rounds, wall time. The last lines set each route
// against GET /runs/{run_id} (the Run record, which every read shares).
//
// Usage: read_models_bench [directory] [rounds]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gepa/service/handlers.hpp"
#include "gepa/service/routes.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/json.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace.hpp"

namespace fs = std::filesystem;
namespace service = quarn_gepa::service;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;

namespace {

// Seeded ids run from cand-1000 to cand-1199. feed_line wraps its ids at this count, so every
// event names a candidate that exists; main asks for cand-1100 and a page of 200, which both
// depend on the count.
constexpr int kCandidates = 200;
constexpr int kFramesPerCandidate = 10;
constexpr int kEvents = 10'000;

// std::exit does not unwind main or reach its closing remove_all, so after a failure the databases
// and the feed stay in the directory until the next run there clears it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "read_models_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(quarn_optimizer_platform::Result<T> result, const char* what) {
  if (!result.ok()) fail(std::string(what) + ": " + result.error().to_string());
  return std::move(result).value();
}

void must(const quarn_optimizer_platform::Status& status, const char* what) {
  if (!status.ok()) fail(std::string(what) + ": " + status.error().to_string());
}

// Index 0 becomes cand-1000, the parent of all the others. The offset of 1000 keeps the ids at one
// width, so text order and numeric order agree. Held-out rewards rise by 0.002 with the index, so
// there are no ties: the highest is cand-1199 with 0.398.
Json candidate(int index) {
  Json frames = Json::array();
  for (int row = 0; row < kFramesPerCandidate; ++row) {
    quarn_optimizer_platform::sensors::SensorFrame frame;
    frame.schema_version = "sensor_frame.v1";
    frame.sensor_frame_id = "frame-" + std::to_string(index) + "-" + std::to_string(row);
    frame.candidate_id = "cand-" + std::to_string(1000 + index);
    frame.example_id = "ex-" + std::to_string(row);
    frame.task_id = "task-" + std::to_string(row);
    frame.split = "train";
    frame.evaluation_stage = row % 2 == 0 ? "candidate_minibatch" : "candidate_full_train";
    frame.reward = 0.1 * row;
    frame.status = "ok";
    frame.usage = {{"total_tokens", 100 + row}};
    frames.push_back(frame.to_json());
  }
  return {{"candidate_id", "cand-" + std::to_string(1000 + index)},
          {"run_id", "bench-run"},
          {"status", index % 3 == 0 ? "accepted" : "rejected"},
          {"generation", index / 10},
          {"parent_id", index == 0 ? Json(nullptr) : Json("cand-1000")},
          {"payload", {{"instructions", std::string(400, 'x')}}},
          {"train_reward", 0.001 * index},
          {"heldout_reward", 0.002 * index},
          {"sensor_frames", std::move(frames)}};
}

// One JSON object and a newline per event, as a .jsonl feed needs. The type cycles through six
// names and only index % 6 == 1 gets the proposer lane, to go with proposer.completed: events 1,
// 7, 13 and so on, 1,667 of the 10,000.
std::string feed_line(int index) {
  static const char* kTypes[] = {"gepa.generation.started", "proposer.completed", "candidate_scored",
                                 "usage_tick", "candidate_accepted", "checkpoint.saved"};
  const Json line = {{"type", kTypes[index % 6]},
                     {"lane", index % 6 == 1 ? "proposer" : "run"},
                     {"message", "event " + std::to_string(index)},
                     {"sequence_number", index + 1},
                     {"ts", "2026-01-01T00:00:00Z"},
                     {"fields",
                      {{"generation", index / 100},
                       {"candidate_id", "cand-" + std::to_string(1000 + index % kCandidates)},
                       {"artifact_path", "/runs/bench-run/x.json"},
                       {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}}};
  return quarn_optimizer_platform::json::write_compact(line) + "\n";
}

struct Figures {
  double median_ms = 0;
  double p95_ms = 0;
  std::size_t bytes = 0;
};

// Needs at least one round, since the figures are picked from times by index. An unexpected status
// ends the bench, so a quick error answer cannot pass for a fast read. The request is built before
// the clock starts and the response freed after it stops, so neither is counted.
Figures measure(service::GepaServiceRuntime& runtime, const std::string& target, int rounds,
                int expected_status) {
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    service::HttpRequest request;
    request.method = "GET";
    request.target = target;
    const auto start = std::chrono::steady_clock::now();
    const auto response = service::route_request(runtime, request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (response.status != expected_status) fail(target + " answered " + std::to_string(response.status) + ": " + response.body);
    bytes = response.body.size();
    times.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::sort(times.begin(), times.end());
  // Picked by index from the sorted times, without interpolation: 30 rounds give indexes 15 and
  // 28, while 3 rounds give 1 and 2, where the 95th percentile is just the slowest round.
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 95 / 100)], bytes};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path directory = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "read_models_bench";
  // atoi gives 0 for text that is no number, which is raised to 3 like any smaller count.
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 30;
  std::error_code ignored;
  // The directory is removed with everything in it, here and at the end, so that no database or
  // feed of an earlier run is read.
  fs::remove_all(directory, ignored);
  fs::create_directories(directory);

  service::GepaServiceRuntime runtime;
  runtime.config.db_path = (directory / "service.sqlite").string();
  auto store = must(workspace::WorkspaceStore::open(runtime.config.db_path), "open the service workspace");
  auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
  // The run id is fixed because the targets below spell it out, and the output directory lies
  // under the bench's own so that the last remove_all takes it too.
  config.run.run_id = "bench-run";
  config.run.output_dir = (directory / "runs").string();
  auto submitted = must(workspace::submit_run_config_with_identity(store, config.to_json(), "bench.toml", 0,
                                                                   false, std::nullopt, std::nullopt,
                                                                   std::nullopt),
                        "submit");
  auto run_workspace = must(service::ensure_run_workspace(store, submitted.request), "prepare the run");
  std::vector<Json> registry;
  for (int index = 0; index < kCandidates; ++index) registry.push_back(candidate(index));
  must(workspace::persist_candidate_registry(run_workspace, "bench-run", registry), "save the registry");
  {
    // The feed is written straight into the run's directory. The block closes the stream, so all
    // lines are flushed before the first timed read.
    std::ofstream feed(fs::path(submitted.request.run_dir) / "events.jsonl", std::ios::binary);
    for (int index = 0; index < kEvents; ++index) feed << feed_line(index);
  }

  struct Line {
    const char* label;
    std::string target;
  };
  // The run record has to stay first: figures[0] is the divisor of the closing comparison. A
  // target holding "no-such" is expected to answer 404 and any other 200.
  const std::vector<Line> lines = {
      {"run record", "/runs/bench-run"},
      {"service lookup only (404)", "/runs/no-such-run/events"},
      {"timings (opens the run db)", "/runs/bench-run/timings"},
      {"events (10,000)", "/runs/bench-run/events"},
      {"events, one lane", "/runs/bench-run/events?lane=proposer"},
      {"candidates, first page", "/runs/bench-run/candidates"},
      {"candidates, by held-out score", "/runs/bench-run/candidates?sort=-heldout_score&limit=200"},
      {"one candidate", "/runs/bench-run/candidates/cand-1100"},
  };
  std::printf("%-32s %10s %10s %12s\n", "GET", "p50 ms", "p95 ms", "body bytes");
  std::vector<Figures> figures;
  for (const auto& line : lines) {
    figures.push_back(measure(runtime, line.target, rounds, line.target.find("no-such") != std::string::npos ? 404 : 200));
    std::printf("%-32s %10.3f %10.3f %12zu\n", line.label, figures.back().median_ms, figures.back().p95_ms,
                figures.back().bytes);
  }
  std::printf("\nmedian against the run record:\n");
  for (std::size_t index = 1; index < lines.size(); ++index) {
    std::printf("%-32s %9.2fx\n", lines[index].label, figures[index].median_ms / figures[0].median_ms);
  }
  fs::remove_all(directory, ignored);
  return 0;
}
