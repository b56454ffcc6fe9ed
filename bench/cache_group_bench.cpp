// Cost of writing rollout results to the request cache one transaction each
// against one transaction per group of results, as the executor takes them
// in one wake-up.
//
// Each round writes the same N results (a rollout request and answer of
// the executor's shape, in one namespace hashed for equivalent lookups) into
// a fresh file: once as separate writes and once in groups of G, the two
// alternating round by round so that the machine's load falls on both alike.
// The figure is the median per write over the rounds, in microseconds, wall
// and CPU time, with the ratio of the separate writes to the grouped ones.
//
// Usage: cache_group_bench [directory] [--writes N] [--group G] [--rounds R]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cache.hpp"

namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::Json;

namespace {

constexpr std::string_view kNamespace = "gepa:bench-run:rollout";
constexpr std::string_view kProfile = "rollout_request";

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Json rollout_request(std::size_t index) {
  return Json{{"task_id", "task-" + std::to_string(index)},
              {"candidate", {{"system_prompt", std::string(600, 'p')}}},
              {"example", {{"input", "question " + std::to_string(index)}}},
              {"run_id", "bench-run"}};
}

Json rollout_response(std::size_t index) {
  return Json{{"score", static_cast<double>(index % 10) / 10.0},
              {"output", std::string(800, 'o')},
              {"trace", Json::array({"step one", "step two", std::to_string(index)})}};
}

struct Figure {
  double wall = 0;
  double cpu = 0;
};

Figure run(const std::filesystem::path& path, std::size_t writes, std::size_t group_size) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  auto opened = cache::RequestCache::open_with_max_bytes(path.string(),
                                                         cache::CacheMode::ReadWrite, 1ull << 32);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    std::exit(1);
  }
  cache::RequestCache store = std::move(opened).value();
  // The lookups come first, as in a run; their digests serve the writes.
  std::vector<cache::RequestDigest> digests(writes);
  std::vector<Json> requests, responses;
  std::vector<cache::ResponseDigest> answers;
  for (std::size_t index = 0; index < writes; ++index) {
    requests.push_back(rollout_request(index));
    responses.push_back(rollout_response(index));
    answers.push_back(cache::response_digest(responses.back()));
    if (!store.find_equivalent(kNamespace, requests[index], kProfile, digests[index]).ok()) {
      std::exit(1);
    }
  }
  const Json metadata = Json::object();
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  for (std::size_t begin = 0; begin < writes; begin += group_size) {
    std::optional<cache::RequestCache::WriteGroup> group;
    if (group_size > 1) group.emplace(store.write_group());
    for (std::size_t index = begin; index < std::min(writes, begin + group_size); ++index) {
      if (!store
               .put_with_metadata(kNamespace, digests[index].cache_key, requests[index],
                                  responses[index], kProfile, metadata, digests[index],
                                  &answers[index])
               .ok()) {
        std::exit(1);
      }
    }
    if (group && !group->commit().ok()) std::exit(1);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  return {wall * 1e6 / static_cast<double>(writes), cpu * 1e6 / static_cast<double>(writes)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / "cache_group_bench";
  std::size_t writes = 2000;
  std::size_t group_size = 4;
  std::size_t rounds = 5;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const auto value = [&] { return static_cast<std::size_t>(std::stoul(argv[++index])); };
    if (argument == "--writes" && index + 1 < argc) {
      writes = value();
    } else if (argument == "--group" && index + 1 < argc) {
      group_size = std::max<std::size_t>(1, value());
    } else if (argument == "--rounds" && index + 1 < argc) {
      rounds = std::max<std::size_t>(1, value());
    } else {
      directory = argument;
    }
  }
  std::filesystem::create_directories(directory);
  const std::filesystem::path path = directory / "request_cache.sqlite";
  std::vector<double> separate_wall, separate_cpu, grouped_wall, grouped_cpu;
  for (std::size_t round = 0; round < rounds; ++round) {
    const Figure separate = run(path, writes, 1);
    const Figure grouped = run(path, writes, group_size);
    separate_wall.push_back(separate.wall);
    separate_cpu.push_back(separate.cpu);
    grouped_wall.push_back(grouped.wall);
    grouped_cpu.push_back(grouped.cpu);
  }
  std::printf("%zu writes, groups of %zu, median of %zu rounds, us per write\n", writes,
              group_size, rounds);
  std::printf("%-10s %10s %10s\n", "", "wall", "cpu");
  std::printf("%-10s %10.2f %10.2f\n", "separate", median(separate_wall), median(separate_cpu));
  std::printf("%-10s %10.2f %10.2f\n", "grouped", median(grouped_wall), median(grouped_cpu));
  std::printf("%-10s %10.2f %10.2f\n", "ratio", median(separate_wall) / median(grouped_wall),
              median(separate_cpu) / median(grouped_cpu));
  std::filesystem::remove_all(directory);
  return 0;
}
