// Cost of the request cache as a run uses it. At 100, 1,000 and 10,000 rows
// of one namespace: equivalent lookups that miss and that hit, keyed hits and
// writes, each per call; then a simulated run of 7,000 rollouts (equivalent
// lookup, key, write on a miss) per rollout, on a fresh file and resumed on
// the file the fresh run left.
//
// A write or a counted hit appends to the write-ahead log, and SQLite folds
// the log into the database file whenever it has grown long enough, inside
// whichever call happens to pass the mark. So that a figure of a few hundred
// calls neither misses that work nor takes a whole share of it by chance,
// each figure starts on an empty log and its time includes folding the log
// its calls left; the line "folding" below each size shows that share, and
// the line "pages" the pages each call added to the log. The simulated runs are long enough to take SQLite's own folding as it comes.
//
// Each simulated figure shows wall and CPU time per rollout (the CPU time,
// user and system of the process, is steadier on a busy machine).
//
// Usage: cache_bench [directory] [--runs-only]
//   --runs-only  skips the figures at each size and runs the simulation alone

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/cache.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"

namespace cache = quarn_optimizer_platform::cache;
namespace sqlite = quarn_optimizer_platform::sqlite;
using quarn_optimizer_platform::Json;

namespace {

constexpr std::string_view kNamespace = "gepa:bench-run:rollout";
constexpr std::string_view kProfile = "rollout_request";
constexpr std::uint64_t kCap = 4'294'967'296ull;
constexpr std::size_t kCallsPerFigure = 300;
constexpr std::size_t kRunRollouts = 7000;

// A rollout request as the executor sends it: volatile ids and the run's
// paths differ from run to run and are normalized away.
Json rollout_request(std::size_t index, std::string_view run_id) {
  return Json{{"task_id", "task-" + std::to_string(index)},
              {"run_id", run_id},
              {"rollout_id", std::string(run_id) + "-rollout-" + std::to_string(index)},
              {"submission_mode", "sync"},
              {"trace_dir", "/runs/" + std::string(run_id) + "/traces"},
              {"candidate", {{"system_prompt", "You are a careful assistant. Variant 7."},
                             {"temperature", 0.2},
                             {"max_tokens", 512}}},
              {"inputs", {{"question", "What is " + std::to_string(index) + " squared?"},
                          {"context", std::string(200, 'c')}}}};
}

Json rollout_response(std::size_t index) {
  return Json{{"reward", 0.25 + static_cast<double>(index % 4) / 4.0},
              {"output", "The answer is " + std::to_string(index * index) + "."},
              {"trace", {{"steps", Json::array({"read", "think", "answer"})},
                         {"tokens", 321}}}};
}

const Json& rollout_metadata() {
  static const Json metadata = {{"dispatch_kind", "rollout"},
                                {"candidate_id", "gepa_0123456789ab"}};
  return metadata;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the operation `calls` times and returns microseconds per call, or a
// negative figure when an operation failed.
double per_call_us(const char* name, std::size_t calls,
                   const std::function<bool(std::size_t)>& operation) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    if (!operation(i)) {
      std::fprintf(stderr, "%s failed at call %zu\n", name, i);
      return -1.0;
    }
  }
  return seconds_since(start) * 1e6 / static_cast<double>(calls);
}

// A connection of its own to the cache file, for folding the log into the
// database file between figures.
class LogFolder {
 public:
  bool open(const std::string& path) {
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenMode::ReadWrite;
    auto connection = sqlite::Connection::open(path, options);
    if (!connection.ok()) {
      std::fprintf(stderr, "open for checkpoints failed: %s\n",
                   connection.error().to_string().c_str());
      return false;
    }
    connection_ = std::move(connection).value();
    return true;
  }

  // The whole log, so that the next figure's calls write it from its start.
  // The file keeps its length, as it does between SQLite's own checkpoints:
  // a log cut to nothing makes every page the calls write grow the file,
  // which costs more than writing over a page.
  bool empty_log() { return run("PRAGMA wal_checkpoint(RESTART)"); }
  // Folds what the calls of a figure appended, as SQLite's automatic
  // checkpoint would have done.
  // The log's length in pages is the number of pages written since the log
  // was emptied; `fold` leaves it in `log_pages`.
  bool fold() {
    auto statement = connection_.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (!statement.ok()) {
      std::fprintf(stderr, "checkpoint failed: %s\n", statement.error().to_string().c_str());
      return false;
    }
    auto has_row = statement->step();
    if (!has_row.ok() || !*has_row) {
      std::fprintf(stderr, "checkpoint failed\n");
      return false;
    }
    auto pages = statement->column_int64(1);
    log_pages = pages.ok() ? *pages : -1;
    return true;
  }
  std::int64_t log_pages = 0;

 private:
  bool run(std::string_view sql) {
    const auto done = connection_.exec(sql);
    if (!done.ok()) std::fprintf(stderr, "checkpoint failed: %s\n", done.error().to_string().c_str());
    return done.ok();
  }
  sqlite::Connection connection_;
};

// The share of folding the log in a figure, and the pages each call added to
// the log (a figure that depends on the layout of the file alone, not on the
// load of the machine).
struct LogFigures {
  double folding_us = 0;
  double pages = 0;
};

// Microseconds per call, the folding of the log the calls left included;
// `log` receives that share alone and the pages written per call.
double per_call_with_log_us(LogFolder& folder, const char* name, std::size_t calls,
                            LogFigures& log, const std::function<bool(std::size_t)>& operation) {
  if (!folder.empty_log()) return -1.0;
  const auto start = std::chrono::steady_clock::now();
  const double us = per_call_us(name, calls, operation);
  const auto folding_start = std::chrono::steady_clock::now();
  if (us < 0 || !folder.fold()) return -1.0;
  log.folding_us = seconds_since(folding_start) * 1e6 / static_cast<double>(calls);
  log.pages = static_cast<double>(folder.log_pages) / static_cast<double>(calls);
  return seconds_since(start) * 1e6 / static_cast<double>(calls);
}

std::optional<cache::RequestCache> open_cache(const std::string& path) {
  auto opened = cache::RequestCache::open_with_max_bytes(path, cache::CacheMode::ReadWrite, kCap);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(opened).value();
}

bool write_rollout(cache::RequestCache& store, std::size_t index, std::string_view run_id) {
  const Json request = rollout_request(index, run_id);
  const std::string key = cache::RequestCache::cache_key_with_profile(kNamespace, request, kProfile);
  return store.put_with_metadata(kNamespace, key, request, rollout_response(index), kProfile,
                                 rollout_metadata())
      .ok();
}

struct SizeFigures {
  double first = 0, miss = 0, hit = 0, keyed_hit = 0, write = 0;
  // The share of folding the log in each figure, and the log pages per call.
  LogFigures miss_log, hit_log, keyed_hit_log, write_log;
};

// Fills a fresh file to `rows` rows, then measures each call at that size.
bool measure_at_size(const std::string& directory, std::size_t rows, SizeFigures& figures) {
  const std::string path = directory + "/size_" + std::to_string(rows) + ".sqlite";
  auto store = open_cache(path);
  if (!store) return false;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!write_rollout(*store, i, "filling-run")) return false;
  }
  LogFolder folder;
  if (!folder.open(path)) return false;
  const std::size_t stride = rows / kCallsPerFigure + 1;
  // Rows written before any lookup of their namespace are checked once for
  // their hashes, by the first lookup.
  figures.first = per_call_us("first equivalent lookup", 1, [&](std::size_t) {
    return store->find_equivalent(kNamespace, rollout_request(rows * 3, "r"), kProfile).ok();
  });
  figures.miss = per_call_with_log_us(folder, "equivalent miss", kCallsPerFigure, figures.miss_log, [&](std::size_t i) {
    auto found = store->find_equivalent(kNamespace, rollout_request(rows * 2 + i, "r"), kProfile);
    return found.ok() && !found->has_value();
  });
  figures.hit = per_call_with_log_us(folder, "equivalent hit", kCallsPerFigure, figures.hit_log, [&](std::size_t i) {
    auto found = store->find_equivalent(kNamespace, rollout_request((i * stride) % rows, "other"),
                                        kProfile);
    return found.ok() && found->has_value();
  });
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kCallsPerFigure; ++i) {
    keys.push_back(cache::RequestCache::cache_key_with_profile(
        kNamespace, rollout_request((i * stride) % rows, "filling-run"), kProfile));
  }
  figures.keyed_hit = per_call_with_log_us(folder, "keyed hit", kCallsPerFigure, figures.keyed_hit_log, [&](std::size_t i) {
    auto found = store->get_or_miss(kNamespace, keys[i]);
    return found.ok() && found->has_value();
  });
  figures.write = per_call_with_log_us(folder, "write", kCallsPerFigure, figures.write_log, [&](std::size_t i) {
    return write_rollout(*store, rows + i, "filling-run");
  });
  return figures.first >= 0 && figures.miss >= 0 && figures.hit >= 0 && figures.keyed_hit >= 0 && figures.write >= 0;
}

// One rollout of a run, as the executor runs it: the equivalent lookup, and on
// a miss the write of the result under the key the lookup's digest holds.
bool run_rollout(cache::RequestCache& store, std::size_t index, std::string_view run_id) {
  const Json request = rollout_request(index, run_id);
  cache::RequestDigest digest;
  auto found = store.find_equivalent(kNamespace, request, kProfile, digest);
  if (!found.ok()) return false;
  if (found->has_value()) return true;
  return store.put_with_metadata(kNamespace, digest.cache_key, request, rollout_response(index),
                                 kProfile, rollout_metadata(), digest)
      .ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  bool runs_only = false;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto flag = std::find(arguments.begin(), arguments.end(), "--runs-only");
      flag != arguments.end()) {
    runs_only = true;
    arguments.erase(flag);
  }
  const bool keep_directory = !arguments.empty();
  if (keep_directory) {
    directory = arguments.front();
    std::filesystem::create_directories(directory);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "cache_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
  }

  std::printf("request cache, one namespace, profile %s, %zu calls per figure (us per call)\n",
              std::string(kProfile).c_str(), kCallsPerFigure);
  std::printf("%8s %16s %16s %12s %10s %14s\n", "rows", "equivalent miss", "equivalent hit",
              "keyed hit", "write", "first lookup");
  std::vector<SizeFigures> all;
  for (const std::size_t rows : {100u, 1000u, 10000u}) {
    if (runs_only) break;
    SizeFigures figures;
    if (!measure_at_size(directory, rows, figures)) return 1;
    all.push_back(figures);
    std::printf("%8zu %16.1f %16.1f %12.1f %10.1f %14.1f\n", rows, figures.miss, figures.hit,
                figures.keyed_hit, figures.write, figures.first);
    std::printf("%8s %16.1f %16.1f %12.1f %10.1f\n", "folding", figures.miss_log.folding_us,
                figures.hit_log.folding_us, figures.keyed_hit_log.folding_us,
                figures.write_log.folding_us);
    std::printf("%8s %16.2f %16.2f %12.2f %10.2f\n", "pages", figures.miss_log.pages,
                figures.hit_log.pages, figures.keyed_hit_log.pages, figures.write_log.pages);
  }
  if (!runs_only) {
    std::printf("10,000 rows / 1,000 rows: miss %.2f, hit %.2f, keyed hit %.2f, write %.2f\n",
                all[2].miss / all[1].miss, all[2].hit / all[1].hit,
                all[2].keyed_hit / all[1].keyed_hit, all[2].write / all[1].write);
  }

  const std::string run_path = directory + "/run.sqlite";
  std::filesystem::remove(run_path);
  std::printf("simulated run of %zu rollouts (equivalent lookup, key, write on a miss):\n",
              kRunRollouts);
  const auto run = [&](const char* name, std::string_view run_id, std::size_t first) {
    auto store = open_cache(run_path);
    if (!store) return false;
    const double cpu_start = process_cpu_seconds();
    const double us = per_call_us(name, kRunRollouts, [&](std::size_t i) {
      return run_rollout(*store, first + i, run_id);
    });
    if (us < 0) return false;
    const double cpu_us =
        (process_cpu_seconds() - cpu_start) * 1e6 / static_cast<double>(kRunRollouts);
    std::printf("  %-44s %8.1f us per rollout, cpu %6.1f (hits %llu, misses %llu, writes %llu)\n",
                name, us, cpu_us,
                static_cast<unsigned long long>(store->hits()),
                static_cast<unsigned long long>(store->misses()),
                static_cast<unsigned long long>(store->writes()));
    return true;
  };
  bool ok = run("fresh file", "run-1", 0);
  ok = ok && run("resumed: the same rollouts, all hits", "run-2", 0);
  ok = ok && run("resumed: new rollouts on the 7,000 rows", "run-3", kRunRollouts);
  if (!keep_directory) std::filesystem::remove_all(directory);
  return ok ? 0 : 1;
}
