// Throughput of the request cache on one namespace holding a few thousand
// rows: writes, keyed lookups (hits and misses, read-write and read-only) and
// equivalent lookups (newest row, oldest row, no match).
//
// Usage: cache_bench [rows] [directory]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/cache.hpp"
#include "platform/base/system.hpp"

namespace cache = quarn_optimizer_platform::cache;
using quarn_optimizer_platform::Json;

namespace {

constexpr std::string_view kNamespace = "gepa:bench-run";
constexpr std::uint64_t kCap = 4'294'967'296ull;

Json rollout_request(std::size_t index) {
  return Json{{"task_id", "task-" + std::to_string(index)},
              {"run_id", "bench-run"},
              {"submission_mode", "sync"},
              {"candidate", {{"system_prompt", "You are a careful assistant. Variant 7."},
                             {"temperature", 0.2}}},
              {"inputs", {{"question", "What is " + std::to_string(index) + " squared?"},
                          {"context", std::string(200, 'c')}}}};
}

Json rollout_response(std::size_t index) {
  return Json{{"reward", 0.25 + static_cast<double>(index % 4) / 4.0},
              {"output", "The answer is " + std::to_string(index * index) + "."},
              {"trace", {{"steps", Json::array({"read", "think", "answer"})},
                         {"tokens", 321}}}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* name, std::size_t operations, double seconds) {
  std::printf("%-44s %8zu ops %9.3f s %12.1f ops/s %10.1f us/op\n", name, operations, seconds,
              static_cast<double>(operations) / seconds, seconds * 1e6 / operations);
}

bool measure(const char* name, std::size_t operations,
             const std::function<bool(std::size_t)>& operation) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < operations; ++i) {
    if (!operation(i)) {
      std::fprintf(stderr, "%s failed at operation %zu\n", name, i);
      return false;
    }
  }
  report(name, operations, seconds_since(start));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 3000;
  std::string directory;
  if (argc > 2) {
    directory = argv[2];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "cache_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
  }
  const std::string path = directory + "/request_cache.sqlite";
  std::filesystem::remove(path);

  std::vector<Json> requests;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < rows; ++i) {
    requests.push_back(rollout_request(i));
    keys.push_back(cache::RequestCache::cache_key_with_profile(kNamespace, requests.back(),
                                                               "rollout_request"));
  }
  std::printf("request cache: %zu rows in one namespace, file %s\n", rows, path.c_str());

  bool ok = true;
  {
    auto opened = cache::RequestCache::open_with_max_bytes(path, cache::CacheMode::ReadWrite, kCap);
    if (!opened.ok()) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    auto& store = *opened;
    const Json metadata = {{"dispatch_kind", "rollout"}, {"candidate_id", "gepa_0123456789ab"}};
    ok = ok && measure("put_with_metadata (new rows)", rows, [&](std::size_t i) {
      return store.put_with_metadata(kNamespace, keys[i], requests[i], rollout_response(i),
                                     "rollout_request", metadata)
          .ok();
    });
    ok = ok && measure("put_with_metadata (rewrite existing rows)", rows / 4, [&](std::size_t i) {
      return store.put_with_metadata(kNamespace, keys[i], requests[i], rollout_response(i + 1),
                                     "rollout_request", metadata)
          .ok();
    });
    ok = ok && measure("get_or_miss hit, readwrite", rows, [&](std::size_t i) {
      auto found = store.get_or_miss(kNamespace, keys[i]);
      return found.ok() && found->has_value();
    });
    ok = ok && measure("get_or_miss miss, readwrite", rows, [&](std::size_t i) {
      auto found = store.get_or_miss(kNamespace, "absent-" + std::to_string(i));
      return found.ok() && !found->has_value();
    });
    // The scan runs newest first: the last rewritten row is found at once, the
    // row at 5/8 only after about 60% of the rows were compared.
    const std::size_t scans = std::min<std::size_t>(rows, 200);
    ok = ok && measure("find_equivalent hit, newest row", scans, [&](std::size_t) {
      Json request = requests[rows / 4 - 1];
      request["run_id"] = "another-run";
      auto found = store.find_equivalent(kNamespace, request, "rollout_request");
      return found.ok() && found->has_value();
    });
    ok = ok && measure("find_equivalent hit, ~60% scanned", scans, [&](std::size_t) {
      auto found = store.find_equivalent(kNamespace, requests[rows / 2 + rows / 8],
                                         "rollout_request");
      return found.ok() && found->has_value();
    });
    ok = ok && measure("find_equivalent miss (full scan)", scans, [&](std::size_t i) {
      auto found = store.find_equivalent(kNamespace, rollout_request(rows + i), "rollout_request");
      return found.ok() && !found->has_value();
    });
    ok = ok && measure("profile", 100, [&](std::size_t) { return store.profile().ok(); });
    const auto profile = store.profile();
    if (profile.ok()) {
      std::printf("profile: entries=%llu size_bytes=%llu hits=%llu misses=%llu writes=%llu "
                  "accesses=%zu\n",
                  static_cast<unsigned long long>(profile->entries),
                  static_cast<unsigned long long>(profile->size_bytes),
                  static_cast<unsigned long long>(profile->hits),
                  static_cast<unsigned long long>(profile->misses),
                  static_cast<unsigned long long>(profile->writes), store.accesses().size());
    }
  }
  {
    auto opened = cache::RequestCache::open_with_max_bytes(path, cache::CacheMode::ReadOnly, kCap);
    if (!opened.ok()) {
      std::fprintf(stderr, "read-only open failed: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    auto& reader = *opened;
    ok = ok && measure("get_or_miss hit, readonly", rows, [&](std::size_t i) {
      auto found = reader.get_or_miss(kNamespace, keys[i]);
      return found.ok() && found->has_value();
    });
    const std::size_t scans = std::min<std::size_t>(rows, 200);
    ok = ok && measure("find_equivalent hit, ~60% scanned, readonly", scans, [&](std::size_t) {
      auto found = reader.find_equivalent(kNamespace, requests[rows / 2 + rows / 8],
                                          "rollout_request");
      return found.ok() && found->has_value();
    });
  }
  if (argc <= 2) std::filesystem::remove_all(directory);
  return ok ? 0 : 1;
}
