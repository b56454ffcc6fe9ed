// Cost of the request cache as a run uses it.
//
// Per call, at 100, 1,000 and 10,000 rows of one namespace: equivalent
// lookups that miss and that hit, keyed hits and writes (the writes add 1,500
// rows). Each figure is the median of 5 rounds of 300 calls, the time of the
// calls themselves, commits included, and NOT the folding of the log they
// left: the log is folded (passively, from a connection of the bench's own)
// before each round and after it, and the second fold is shown apart, on the
// line "folding", per call (the median of the rounds). That share is not what a run pays:
// a run folds after 10,000 log pages, so each fold copies once a page that
// hundreds of calls rewrote, while 300 hit counts scattered over 10,000 rows
// dirty 300 pages of their own and fold them one each (over 100 rows they
// share a dozen). The simulated runs below take folding as it comes. The fold
// before the calls leaves the cache's connection its page cache (a fold that
// restarted the log from another connection would empty it, so the calls
// after it would read their pages from the operating system again). The line
// "pages" shows the log pages each call added: a figure that depends on the
// layout of the file, not on the load of the machine.
//
// Simulated runs: each rollout is an equivalent lookup, its key, and on a
// miss the write of the result, as the executor does them; the folds that
// fall in a run are in its figures. Opening the cache and closing it (the
// close folds what the log holds, a run of 1,000 rollouts some 5,500 pages,
// and removes the log) are shown apart, once per run, in milliseconds.
// Two files: a small one of 1,000 rollouts, and a large one of 11,000. On
// each: a fresh run, a resumed run of the same rollouts (all hits), and a
// resumed run of as many new rollouts (all misses and writes). The fresh run
// on the large file also shows its first 2,000 rollouts (while the namespace
// held 0 to 2,000 rows, some 1,000 on average) and its rollouts 9,000 to
// 11,000 (some 10,000 rows), each with the folds that fell in it. The last
// lines set the large figures against the small ones.
//
// Each figure shows wall and CPU time (user and system of the process, which
// is steadier on a busy machine), in microseconds.
//
// Usage: cache_bench [directory] [--runs-only] [--small-only]
//   --runs-only   skips the figures at each size and runs the simulations alone
//   --small-only  runs the simulations on the small file alone (for profiling)

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
// Each figure at a size is the median of this many rounds of its calls.
constexpr std::size_t kRoundsPerFigure = 5;
constexpr std::size_t kSmallRun = 1000;
constexpr std::size_t kLargeRun = 11000;
// The two windows of the large fresh run: [begin, end) of its rollouts.
constexpr std::size_t kWindow = 2000;
constexpr std::size_t kLateWindowBegin = 9000;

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

// Wall and CPU time from a starting point.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = process_cpu_seconds();

  double wall_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double cpu_seconds() const { return process_cpu_seconds() - cpu; }
};

void remove_cache_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// The checkpoint sequence number in the log's header: SQLite adds one each
// time it starts the log again from its beginning, that is once after each
// fold that copied the whole log. 0 when there is no log.
std::uint32_t log_restarts(const std::string& path) {
  std::ifstream log(path + "-wal", std::ios::binary);
  std::array<unsigned char, 16> header{};
  if (!log.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) |
         (std::uint32_t{header[14]} << 8) | std::uint32_t{header[15]};
}

// Runs the operation `calls` times and returns microseconds per call, or a
// negative figure when an operation failed.
double per_call_us(const char* name, std::size_t calls,
                   const std::function<bool(std::size_t)>& operation) {
  const Stopwatch watch;
  for (std::size_t i = 0; i < calls; ++i) {
    if (!operation(i)) {
      std::fprintf(stderr, "%s failed at call %zu\n", name, i);
      return -1.0;
    }
  }
  return watch.wall_seconds() * 1e6 / static_cast<double>(calls);
}

// A connection of its own to the cache file, folding the log into the
// database file around each figure.
class LogFolder {
 public:
  bool open(const std::string& path) {
    path_ = path;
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

  // Copies every page of the log into the database file, as SQLite's own
  // fold does, leaving the log where it is: the cache's next write starts it
  // again from its beginning. Notes the frames the log holds.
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
    auto busy = statement->column_int64(0);
    auto frames = statement->column_int64(1);
    auto copied = statement->column_int64(2);
    if (!busy.ok() || *busy != 0 || !frames.ok() || !copied.ok() || *frames != *copied) {
      std::fprintf(stderr, "checkpoint left part of the log\n");
      return false;
    }
    frames_ = *frames;
    restarts_ = log_restarts(path_);
    return true;
  }

  // The frames the log took between the last two folds.
  std::int64_t frames_between(std::int64_t frames_before, std::uint32_t restarts_before) const {
    return restarts_ != restarts_before ? frames_ : frames_ - frames_before;
  }

  std::int64_t frames() const { return frames_; }
  std::uint32_t restarts() const { return restarts_; }

 private:
  std::string path_;
  sqlite::Connection connection_;
  std::int64_t frames_ = 0;
  std::uint32_t restarts_ = 0;
};

// The share of folding the log a figure's calls left, and the log pages each
// call added.
struct LogFigures {
  double folding_us = 0;
  double pages = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds per call, the folding of the log excluded: the median of the
// rounds, each between two folds. `log` receives the median folding per call
// and the pages written per call over all rounds. The operation is given the
// index of the call among all rounds.
double per_call_between_folds_us(LogFolder& folder, const char* name, std::size_t calls,
                                 LogFigures& log,
                                 const std::function<bool(std::size_t)>& operation) {
  std::vector<double> rounds, folding_rounds;
  std::int64_t frames = 0;
  for (std::size_t round = 0; round < kRoundsPerFigure; ++round) {
    if (!folder.fold()) return -1.0;
    const std::int64_t frames_before = folder.frames();
    const std::uint32_t restarts_before = folder.restarts();
    const double us = per_call_us(name, calls, [&](std::size_t i) {
      return operation(round * calls + i);
    });
    const Stopwatch folding;
    if (us < 0 || !folder.fold()) return -1.0;
    folding_rounds.push_back(folding.wall_seconds() * 1e6 / static_cast<double>(calls));
    frames += folder.frames_between(frames_before, restarts_before);
    rounds.push_back(us);
  }
  log.folding_us = median(folding_rounds);
  log.pages = static_cast<double>(frames) / static_cast<double>(calls * kRoundsPerFigure);
  return median(rounds);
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
  LogFigures miss_log, hit_log, keyed_hit_log, write_log;
};

// Fills a fresh file to `rows` rows, then measures each call at that size.
bool measure_at_size(const std::string& directory, std::size_t rows, SizeFigures& figures) {
  const std::string path = directory + "/size_" + std::to_string(rows) + ".sqlite";
  remove_cache_files(path);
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
  figures.miss = per_call_between_folds_us(
      folder, "equivalent miss", kCallsPerFigure, figures.miss_log, [&](std::size_t i) {
        auto found =
            store->find_equivalent(kNamespace, rollout_request(rows * 2 + i, "r"), kProfile);
        return found.ok() && !found->has_value();
      });
  figures.hit = per_call_between_folds_us(
      folder, "equivalent hit", kCallsPerFigure, figures.hit_log, [&](std::size_t i) {
        auto found = store->find_equivalent(
            kNamespace, rollout_request((i * stride) % rows, "other"), kProfile);
        return found.ok() && found->has_value();
      });
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kCallsPerFigure * kRoundsPerFigure; ++i) {
    keys.push_back(cache::RequestCache::cache_key_with_profile(
        kNamespace, rollout_request((i * stride) % rows, "filling-run"), kProfile));
  }
  figures.keyed_hit = per_call_between_folds_us(
      folder, "keyed hit", kCallsPerFigure, figures.keyed_hit_log, [&](std::size_t i) {
        auto found = store->get_or_miss(kNamespace, keys[i]);
        return found.ok() && found->has_value();
      });
  figures.write = per_call_between_folds_us(
      folder, "write", kCallsPerFigure, figures.write_log,
      [&](std::size_t i) { return write_rollout(*store, rows + i, "filling-run"); });
  return figures.first >= 0 && figures.miss >= 0 && figures.hit >= 0 &&
         figures.keyed_hit >= 0 && figures.write >= 0;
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

// Per rollout, wall and CPU, of the rollouts alone; and the opening and the
// close of the cache, once, in milliseconds.
struct RunFigures {
  double wall_us = 0;
  double cpu_us = 0;
  std::uint32_t folds = 0;
  double open_close_ms = 0;
};

struct Window {
  std::size_t begin = 0;
  std::size_t end = 0;
  RunFigures figures;
};

// A run of `rollouts` rollouts from index `first`; the windows, given as
// ranges of the run's own rollouts, get figures of their own.
std::optional<RunFigures> simulate(const std::string& path, std::string_view run_id,
                                   std::size_t first, std::size_t rollouts,
                                   std::vector<Window>& windows, std::uint64_t& hits,
                                   std::uint64_t& writes) {
  RunFigures figures;
  const Stopwatch opening;
  auto store = open_cache(path);
  if (!store) return std::nullopt;
  double open_close_seconds = opening.wall_seconds();
  const std::uint32_t restarts_before = log_restarts(path);
  const Stopwatch whole;
  std::optional<Stopwatch> window_watch;
  std::uint32_t window_restarts = 0;
  for (std::size_t i = 0; i < rollouts; ++i) {
    for (Window& window : windows) {
      if (i == window.begin) {
        window_watch.emplace();
        window_restarts = log_restarts(path);
      }
    }
    if (!run_rollout(*store, first + i, run_id)) {
      std::fprintf(stderr, "rollout %zu of %s failed\n", i, std::string(run_id).c_str());
      return std::nullopt;
    }
    for (Window& window : windows) {
      if (i + 1 == window.end && window_watch) {
        const double count = static_cast<double>(window.end - window.begin);
        window.figures.wall_us = window_watch->wall_seconds() * 1e6 / count;
        window.figures.cpu_us = window_watch->cpu_seconds() * 1e6 / count;
        window.figures.folds = log_restarts(path) - window_restarts;
      }
    }
  }
  figures.wall_us = whole.wall_seconds() * 1e6 / static_cast<double>(rollouts);
  figures.cpu_us = whole.cpu_seconds() * 1e6 / static_cast<double>(rollouts);
  figures.folds = log_restarts(path) - restarts_before;
  hits = store->hits();
  writes = store->writes();
  const Stopwatch closing;
  store.reset();
  open_close_seconds += closing.wall_seconds();
  figures.open_close_ms = open_close_seconds * 1e3;
  return figures;
}

void print_run(const char* name, const RunFigures& figures, std::uint64_t hits,
               std::uint64_t writes) {
  std::printf(
      "  %-40s %8.1f us per rollout, cpu %6.1f (%u folds; hits %llu, writes %llu; "
      "open and close %.1f ms)\n",
      name, figures.wall_us, figures.cpu_us, figures.folds, static_cast<unsigned long long>(hits),
      static_cast<unsigned long long>(writes), figures.open_close_ms);
}

void print_window(const Window& window, const char* rows) {
  std::printf("    rollouts %5zu to %5zu (%7s rows) %8.1f us per rollout, cpu %6.1f (%u folds)\n",
              window.begin, window.end, rows, window.figures.wall_us, window.figures.cpu_us,
              window.figures.folds);
}

// Fresh, resumed all hits, resumed new: on one file of `rollouts` rollouts.
struct Simulation {
  RunFigures fresh, hits, fresh_again;
};

std::optional<Simulation> simulate_file(const std::string& path, std::size_t rollouts,
                                        std::vector<Window>& windows) {
  remove_cache_files(path);
  Simulation result;
  std::uint64_t hits = 0, writes = 0;
  std::vector<Window> none;
  const auto fresh = simulate(path, "run-1", 0, rollouts, windows, hits, writes);
  if (!fresh) return std::nullopt;
  result.fresh = *fresh;
  print_run("fresh file", *fresh, hits, writes);
  for (const Window& window : windows) {
    print_window(window, window.begin == 0 ? "~1,000" : "~10,000");
  }
  const auto resumed = simulate(path, "run-2", 0, rollouts, none, hits, writes);
  if (!resumed) return std::nullopt;
  result.hits = *resumed;
  print_run("resumed: the same rollouts, all hits", *resumed, hits, writes);
  const auto fresh_again = simulate(path, "run-3", rollouts, rollouts, none, hits, writes);
  if (!fresh_again) return std::nullopt;
  result.fresh_again = *fresh_again;
  print_run("resumed: as many new rollouts", *fresh_again, hits, writes);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  bool runs_only = false;
  bool small_only = false;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const auto& [name, set] : {std::pair<const char*, bool*>{"--runs-only", &runs_only},
                                  std::pair<const char*, bool*>{"--small-only", &small_only}}) {
    if (const auto flag = std::find(arguments.begin(), arguments.end(), name);
        flag != arguments.end()) {
      *set = true;
      arguments.erase(flag);
    }
  }
  runs_only = runs_only || small_only;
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

  if (!runs_only) {
    std::printf(
        "request cache, one namespace, profile %s, median of %zu rounds of %zu calls per "
        "figure (us per call, the folding of their log apart)\n",
        std::string(kProfile).c_str(), kRoundsPerFigure, kCallsPerFigure);
    std::printf("%8s %16s %16s %12s %10s %14s\n", "rows", "equivalent miss", "equivalent hit",
                "keyed hit", "write", "first lookup");
    std::vector<SizeFigures> all;
    for (const std::size_t rows : {100u, 1000u, 10000u}) {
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
    std::printf("10,000 rows / 1,000 rows: miss %.2f, hit %.2f, keyed hit %.2f, write %.2f\n",
                all[2].miss / all[1].miss, all[2].hit / all[1].hit,
                all[2].keyed_hit / all[1].keyed_hit, all[2].write / all[1].write);
  }

  std::printf("simulated runs (equivalent lookup, key, write on a miss):\n");
  std::printf(" %zu rollouts:\n", kSmallRun);
  std::vector<Window> no_windows;
  const auto small = simulate_file(directory + "/run_small.sqlite", kSmallRun, no_windows);
  if (!small) return 1;
  if (small_only) {
    if (!keep_directory) std::filesystem::remove_all(directory);
    return 0;
  }
  std::printf(" %zu rollouts:\n", kLargeRun);
  std::vector<Window> windows = {{0, kWindow, {}},
                                 {kLateWindowBegin, kLateWindowBegin + kWindow, {}}};
  const auto large = simulate_file(directory + "/run_large.sqlite", kLargeRun, windows);
  if (!large) return 1;
  std::printf(
      "large / small, wall (cpu): fresh rollouts at ~10,000 / ~1,000 rows %.2f (%.2f), "
      "resumed hits %.2f (%.2f), resumed new %.2f (%.2f)\n",
      windows[1].figures.wall_us / windows[0].figures.wall_us,
      windows[1].figures.cpu_us / windows[0].figures.cpu_us,
      large->hits.wall_us / small->hits.wall_us, large->hits.cpu_us / small->hits.cpu_us,
      large->fresh_again.wall_us / small->fresh_again.wall_us,
      large->fresh_again.cpu_us / small->fresh_again.cpu_us);
  if (!keep_directory) std::filesystem::remove_all(directory);
  return 0;
}
