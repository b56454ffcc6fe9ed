// Throughput of the workspace writers: candidate registry saves for runs of
// 10, 100 and 1,000 full-train candidates (every save rebuilds the score
// vectors and compares every ordered pair of full-train vectors), one
// candidate saved again and again as its frames grow (the snapshot saves of
// an evaluation), and sensor-frame and rollout rows written inside one
// transaction, and a run's three saves of its seed, given as JSON forms and as
// records and frames.
//
// Usage: workspace_writers_bench [directory]
//
// BENCH_STAGE_SAVE=N times, N times over, the seed stage's save after its
// batches wrote its frames ahead (the median).
// BENCH_RUN_SAVES=baseline runs the full-train save of the seed (records),
// then writes the very rows it stored into a fresh workspace of the same
// schema with bare prepared INSERTs in one transaction: the cost of the rows
// themselves, table by table, against which the save's cost is read;
// BENCH_INTERLEAVE=N writes them in N rounds of an equal share of every
// table (N = 900: frame by frame, as the save does).

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/sqlite.hpp"
#include "platform/rollouts.hpp"
#include "platform/scores.hpp"
#include "platform/sensors.hpp"
#include "platform/workspace.hpp"

namespace workspace = quarn_optimizer_platform::workspace;
namespace sensors = quarn_optimizer_platform::sensors;
namespace scores = quarn_optimizer_platform::scores;
namespace rollouts = quarn_optimizer_platform::rollouts;
namespace sqlite = quarn_optimizer_platform::sqlite;
using quarn_optimizer_platform::Json;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const std::string& name, std::size_t operations, double seconds) {
  std::printf("%-52s %8zu ops %9.3f s %12.2f ops/s %12.1f us/op\n", name.c_str(), operations,
              seconds, static_cast<double>(operations) / seconds, seconds * 1e6 / operations);
}

sensors::SensorFrame frame(const std::string& candidate_id, std::size_t index, double reward) {
  sensors::SensorFrame out;
  out.schema_version = "sensor_frame.v1";
  out.sensor_frame_id = "frame-" + candidate_id + "-" + std::to_string(index);
  out.candidate_id = candidate_id;
  out.example_id = "example-" + std::to_string(index);
  out.task_id = "task-" + std::to_string(index);
  out.split = "train";
  out.evaluation_stage = candidate_id == "c0000" ? "seed_full_train" : "candidate_full_train";
  out.reward = reward;
  out.status = "succeeded";
  out.usage = Json{{"total_tokens", 12}};
  return out;
}

Json entry(std::size_t index) {
  char id[16];
  std::snprintf(id, sizeof id, "c%04zu", index);
  Json value = Json::object();
  value["candidate_id"] = id;
  if (index > 0) value["parent_id"] = "c0000";
  value["source"] = index == 0 ? "seed" : "proposer";
  value["status"] = "full_train_evaluated";
  value["payload"] = Json{{"modules", {{"m1", {{"text", std::string("prompt ") + id}}}}}};
  value["lever_bundle"] = Json{{"values", {{"m1", "text"}}}};
  value["train_reward"] = static_cast<double>(index % 7) / 7.0;
  value["sensor_frames"] = Json::array({frame(id, 0, static_cast<double>(index % 7) / 7.0).to_json()});
  return value;
}

bool check(const quarn_optimizer_platform::Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.error().to_string().c_str());
  return false;
}

bool open_run(const std::filesystem::path& path, std::optional<workspace::WorkspaceStore>& store) {
  std::filesystem::remove(path);
  auto opened = workspace::WorkspaceStore::open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
    return false;
  }
  store.emplace(std::move(opened).value());
  if (const char* cache_kib = std::getenv("BENCH_CACHE_KIB")) {
    (void)store->connection().exec(std::string("PRAGMA cache_size = -") + cache_kib);
  }
  if (!check(workspace::record_optimization_run_started(*store, "bench-run", "created",
                                                         Json::object(), "off", "gepa:bench-run",
                                                         "out", "out/bench-run", "m.json"),
             "run row")) {
    return false;
  }
  sensors::ObjectiveScore reward;
  reward.objective = "outcome_reward";
  reward.source = "sensor_frame.reward";
  const auto objective_set = scores::ObjectiveSetRecord::from_specs(
      "outcome_reward", "pareto", {scores::ObjectiveSpec::from_objective_score(reward)},
      Json::object());
  return check(workspace::record_objective_set(*store, "bench-run", objective_set), "objectives");
}

bool registry_saves(const std::filesystem::path& dir, std::size_t candidates) {
  std::optional<workspace::WorkspaceStore> store;
  if (!open_run(dir / ("registry-" + std::to_string(candidates) + ".sqlite"), store)) return false;
  std::vector<Json> registry;
  for (std::size_t i = 0; i < candidates; ++i) registry.push_back(entry(i));

  auto start = std::chrono::steady_clock::now();
  if (!check(workspace::persist_candidate_registry(*store, "bench-run", registry), "save")) {
    return false;
  }
  report("whole registry save, " + std::to_string(candidates) + " candidates", 1,
         seconds_since(start));

  // The engine's common path: one changed candidate saved, everything rebuilt.
  const std::size_t saves = candidates >= 1000 ? 1 : candidates >= 100 ? 10 : 100;
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < saves; ++i) {
    if (!check(workspace::persist_candidate_registry(*store, "bench-run",
                                                     {registry[i % registry.size()]}),
               "snapshot save")) {
      return false;
    }
  }
  report("one-candidate save, " + std::to_string(candidates) + " candidates stored", saves,
         seconds_since(start));
  return true;
}

// One candidate saved `saves` times while its frames grow to `frames` (each
// save adds an equal share), then once more unchanged, as a run's snapshot
// saves and its completion save do.
bool growing_candidate_saves(const std::filesystem::path& dir, std::size_t frames,
                             std::size_t saves) {
  std::optional<workspace::WorkspaceStore> store;
  if (!open_run(dir / ("growing-" + std::to_string(frames) + ".sqlite"), store)) return false;
  Json value = entry(0);
  value["sensor_frames"] = Json::array();
  const std::size_t share = frames / saves;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t save = 0; save <= saves; ++save) {
    for (std::size_t i = 0; save < saves && i < share; ++i) {
      const std::size_t index = save * share + i;
      value["sensor_frames"].push_back(
          frame("c0000", index, static_cast<double>(index % 5) / 5.0).to_json());
    }
    if (!check(workspace::persist_candidate_registry(*store, "bench-run", {value}), "save")) {
      return false;
    }
  }
  report("growing candidate, " + std::to_string(frames) + " frames in " +
             std::to_string(saves) + "+1 saves",
         saves + 1, seconds_since(start));
  return true;
}

// A frame as an evaluation stores it: its metadata carries a rollout trace of
// some events and tool calls.
sensors::SensorFrame traced_frame(std::size_t index) {
  auto out = frame("c0000", index, static_cast<double>(index % 5) / 5.0);
  Json history = Json::array();
  for (int step = 0; step < 8; ++step) {
    history.push_back(Json{{"kind", "step"}, {"summary", "step " + std::to_string(step)},
                           {"observation", std::string(120, 'o')}});
  }
  out.metadata = Json{{"summary", {{"reward", out.reward}, {"turn_count", 8}}},
                      {"rollout_trace",
                       {{"summary", {{"reward", out.reward}}},
                        {"event_history", std::move(history)},
                        {"tool_calls", Json::array({Json{{"name", "act"}, {"id", "c1"}}})}}}};
  sensors::TraceDigest digest;
  digest.sha256 = "sha-" + std::to_string(index);
  digest.event_count = 8;
  digest.tool_call_count = 1;
  out.trace_digest = digest;
  return out;
}

// The same frame with its metadata compacted to a summary, as the completion
// saves it.
sensors::SensorFrame compacted(sensors::SensorFrame frame) {
  frame.metadata = Json{{"storage_compacted", true}, {"summary", frame.metadata["summary"]}};
  return frame;
}

// The three saves of a run's seed: after its full-train rows (`train`
// frames), after its held-out rows (all `frames`), and at completion (every
// frame compacted); each given as JSON forms or as records and frames.
bool run_saves(const std::filesystem::path& dir, std::size_t train, std::size_t frames,
               bool as_records) {
  std::optional<workspace::WorkspaceStore> store;
  const std::string form = as_records ? "records" : "json";
  if (!open_run(dir / ("run-" + form + ".sqlite"), store)) return false;
  std::vector<sensors::SensorFrame> all;
  for (std::size_t i = 0; i < frames; ++i) all.push_back(traced_frame(i));
  std::vector<sensors::SensorFrame> compact;
  for (const auto& f : all) compact.push_back(compacted(f));
  const std::vector<sensors::SensorFrame> first(all.begin(), all.begin() + train);
  const struct {
    const char* name;
    const std::vector<sensors::SensorFrame>* frames;
  } kSaves[] = {{"full train", &first}, {"held-out", &all}, {"completion", &compact}};
  for (const auto& save : kSaves) {
    Json record = entry(0);
    const auto start = std::chrono::steady_clock::now();
    // The CPU time too: steadier than the wall time on a shared machine.
    const std::clock_t cpu_start = std::clock();
    quarn_optimizer_platform::Status saved;
    if (as_records) {
      saved = workspace::persist_candidate_registry_entries(*store, "bench-run",
                                                            {{std::move(record), save.frames, {}}});
    } else {
      Json values = Json::array();
      for (const auto& f : *save.frames) values.push_back(f.to_json());
      record["sensor_frames"] = std::move(values);
      saved = workspace::persist_candidate_registry(*store, "bench-run", {std::move(record)});
    }
    if (!check(saved, save.name)) return false;
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    report(std::string("run's seed save (") + form + "), " + save.name + ", " +
               std::to_string(save.frames->size()) + " frames, cpu " + std::to_string(cpu),
           1, seconds_since(start));
  }
  return true;
}

// One stored value as sqlite3 gives it, to be bound again as it was.
struct RawValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
};

struct RawTable {
  std::string name;
  std::string insert_sql;
  std::size_t columns = 0;
  std::vector<std::vector<RawValue>> rows;
};

// Every row of every table of the database at `path`, the tables that others
// refer to first.
bool read_raw_tables(const std::filesystem::path& path, std::vector<RawTable>& tables) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return false;
  std::vector<std::string> names;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                     "name NOT LIKE 'sqlite_%' ORDER BY rowid",
                     -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  }
  sqlite3_finalize(list);
  const std::vector<std::string> parents{"optimization_runs", "candidates",     "sensor_frames",
                                         "rollouts",          "objectives",     "objective_sets",
                                         "score_vectors"};
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(parents.begin(), parents.end(), name) != parents.end();
  });
  std::stable_sort(names.begin(), names.begin() + parents.size(),
                   [&](const std::string& a, const std::string& b) {
                     return std::find(parents.begin(), parents.end(), a) <
                            std::find(parents.begin(), parents.end(), b);
                   });
  for (const auto& name : names) {
    RawTable table;
    table.name = name;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT * FROM " + name).c_str(), -1, &select, nullptr) !=
        SQLITE_OK) {
      continue;
    }
    table.columns = static_cast<std::size_t>(sqlite3_column_count(select));
    std::string columns;
    std::string marks;
    for (std::size_t i = 0; i < table.columns; ++i) {
      if (i > 0) {
        columns += ", ";
        marks += ", ";
      }
      columns += sqlite3_column_name(select, static_cast<int>(i));
      marks += "?" + std::to_string(i + 1);
    }
    table.insert_sql = "INSERT INTO " + name + " (" + columns + ") VALUES (" + marks + ")";
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::vector<RawValue> row(table.columns);
      for (std::size_t i = 0; i < table.columns; ++i) {
        const int column = static_cast<int>(i);
        RawValue& value = row[i];
        value.type = sqlite3_column_type(select, column);
        if (value.type == SQLITE_INTEGER) value.integer = sqlite3_column_int64(select, column);
        if (value.type == SQLITE_FLOAT) value.real = sqlite3_column_double(select, column);
        if (value.type == SQLITE_TEXT || value.type == SQLITE_BLOB) {
          const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select, column));
          value.text.assign(bytes == nullptr ? "" : bytes,
                            static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
        }
      }
      table.rows.push_back(std::move(row));
    }
    sqlite3_finalize(select);
    // A fresh workspace fills its metadata table itself.
    if (!table.rows.empty() && name != "workspace_metadata") tables.push_back(std::move(table));
  }
  sqlite3_close(db);
  return true;
}

// The rows of `tables` inserted into a fresh workspace by bare prepared
// statements in one transaction; µs per row by table, and the commit.
bool bare_inserts(const std::filesystem::path& dir, const std::vector<RawTable>& tables,
                  double save_cpu) {
  const auto path = dir / "baseline.sqlite";
  std::filesystem::remove(path);
  auto opened = workspace::WorkspaceStore::open(path);
  if (!opened.ok()) return false;
  auto store = std::move(opened).value();
  sqlite3* db = store.connection().handle();
  std::map<std::string, double> seconds;
  std::size_t rows = 0;
  const std::clock_t cpu_start = std::clock();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // Table after table, or (BENCH_INTERLEAVE=N) in N rounds that each write
  // an equal share of every table, as a save writes frame after frame.
  std::size_t rounds = 1;
  if (const char* interleave = std::getenv("BENCH_INTERLEAVE")) rounds = std::stoul(interleave);
  std::vector<sqlite3_stmt*> inserts(tables.size(), nullptr);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (sqlite3_prepare_v2(db, tables[t].insert_sql.c_str(), -1, &inserts[t], nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", tables[t].name.c_str(), sqlite3_errmsg(db));
      return false;
    }
  }
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const auto& table = tables[t];
      sqlite3_stmt* insert = inserts[t];
      const std::size_t n = table.rows.size();
      const std::size_t begin = rounds == 1 || n < rounds ? (round == 0 ? 0 : n) : n * round / rounds;
      const std::size_t end = rounds == 1 || n < rounds ? n : n * (round + 1) / rounds;
      const std::clock_t start = std::clock();
      for (std::size_t r = begin; r < end; ++r) {
        const auto& row = table.rows[r];
        for (std::size_t i = 0; i < row.size(); ++i) {
          const int index = static_cast<int>(i + 1);
          const RawValue& value = row[i];
          if (value.type == SQLITE_INTEGER) {
            sqlite3_bind_int64(insert, index, value.integer);
          } else if (value.type == SQLITE_FLOAT) {
            sqlite3_bind_double(insert, index, value.real);
          } else if (value.type == SQLITE_TEXT) {
            sqlite3_bind_text(insert, index, value.text.data(),
                              static_cast<int>(value.text.size()), SQLITE_STATIC);
          } else if (value.type == SQLITE_BLOB) {
            sqlite3_bind_blob(insert, index, value.text.data(),
                              static_cast<int>(value.text.size()), SQLITE_STATIC);
          } else {
            sqlite3_bind_null(insert, index);
          }
        }
        if (sqlite3_step(insert) != SQLITE_DONE) {
          std::fprintf(stderr, "%s: %s\n", table.name.c_str(), sqlite3_errmsg(db));
          return false;
        }
        sqlite3_reset(insert);
      }
      seconds[table.name] += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
      if (round == 0) rows += n;
    }
  }
  for (sqlite3_stmt* insert : inserts) sqlite3_finalize(insert);
  const std::clock_t commit_start = std::clock();
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  const double commit = static_cast<double>(std::clock() - commit_start) / CLOCKS_PER_SEC;
  const double total = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  for (const auto& table : tables) {
    std::printf("bare insert %-28s %7zu rows %8.1f us/row\n", table.name.c_str(),
                table.rows.size(), seconds[table.name] * 1e6 / table.rows.size());
  }
  std::printf("bare inserts: %zu rows, cpu %.3f s (commit %.3f s), %.1f us/row; "
              "the save: cpu %.3f s, %.1f us/row, %.2fx\n",
              rows, total, commit, total * 1e6 / rows, save_cpu, save_cpu * 1e6 / rows,
              save_cpu / total);
  return true;
}

// The seed's full-train save, then the same rows by bare inserts.
bool baseline_of_full_train(const std::filesystem::path& dir, std::size_t train) {
  std::optional<workspace::WorkspaceStore> store;
  const auto path = dir / "run-baseline.sqlite";
  if (!open_run(path, store)) return false;
  std::vector<sensors::SensorFrame> frames;
  for (std::size_t i = 0; i < train; ++i) frames.push_back(traced_frame(i));
  const std::clock_t cpu_start = std::clock();
  if (!check(workspace::persist_candidate_registry_entries(*store, "bench-run",
                                                           {{entry(0), &frames, {}}}),
             "full train")) {
    return false;
  }
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  store.reset();
  std::vector<RawTable> tables;
  if (!read_raw_tables(path, tables)) return false;
  return bare_inserts(dir, tables, cpu);
}

bool rows_in_one_transaction(const std::filesystem::path& dir, std::size_t count) {
  std::optional<workspace::WorkspaceStore> store;
  if (!open_run(dir / "rows.sqlite", store)) return false;
  if (!check(workspace::persist_candidate_registry(*store, "bench-run", {entry(0)}), "seed")) {
    return false;
  }
  std::vector<sensors::SensorFrame> frames;
  for (std::size_t i = 1; i <= count; ++i) frames.push_back(frame("c0000", i, 0.5));

  auto& connection = store->connection();
  {
    auto transaction = sqlite::Transaction::begin(connection);
    if (!check(transaction.ok() ? quarn_optimizer_platform::Status{} : transaction.error(), "begin"))
      return false;
    workspace::RowWriter tx(connection);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& sensor_frame : frames) {
      if (!check(workspace::upsert_sensor_frame_tx(tx, "bench-run", sensor_frame), "frame")) {
        return false;
      }
    }
    if (!check(transaction->commit(), "commit")) return false;
    report("sensor-frame rows in one transaction", count, seconds_since(start));
  }
  {
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction.ok()) return false;
    workspace::RowWriter tx(connection);
    std::vector<rollouts::RolloutRecord> records;
    for (const auto& sensor_frame : frames) {
      records.push_back(rollouts::RolloutRecord::from_sensor_frame(sensor_frame));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& record : records) {
      if (!check(workspace::upsert_rollout_record_tx(tx, "bench-run", record), "rollout")) {
        return false;
      }
    }
    if (!check(transaction->commit(), "commit")) return false;
    report("rollout rows in one transaction", count, seconds_since(start));
  }
  return true;
}

Json compacted_metadata(const sensors::SensorFrame& frame) { return compacted(frame).metadata; }

// A seed stage as a run records it: its frames written ahead by its batches
// (50 at a time, each batch in a durable group, with their compaction), then
// the stage's save of the seed with every frame, timed alone. Its rows are
// written by then but for those left to the save; what it still does is the
// entry's texts, its row, those rows and the projections of its scores.
bool stage_save_after_its_batches(const std::filesystem::path& dir, std::size_t train,
                                  std::size_t rounds) {
  constexpr std::size_t kBatch = 50;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::optional<workspace::WorkspaceStore> store;
    if (!open_run(dir / "stage-save.sqlite", store)) return false;
    Json registered = entry(0);
    registered.erase("sensor_frames");
    registered["status"] = "registered";
    if (!check(workspace::persist_candidate_registry_entries(*store, "bench-run",
                                                             {{registered, nullptr, {}}}),
               "seed registered")) {
      return false;
    }
    std::vector<sensors::SensorFrame> frames;
    for (std::size_t i = 0; i < train; ++i) frames.push_back(traced_frame(i));
    for (std::size_t next = 0; next < frames.size(); next += kBatch) {
      auto group = workspace::DurableGroup::begin(*store);
      if (!check(group.ok() ? quarn_optimizer_platform::Status{} : group.error(), "group")) {
        return false;
      }
      const std::size_t count = std::min(kBatch, frames.size() - next);
      if (!check(workspace::write_candidate_frames_ahead(
                     *store, "bench-run", "c0000",
                     std::span<const sensors::SensorFrame>(frames.data() + next, count),
                     &compacted_metadata),
                 "batch") ||
          !check(group->commit(), "batch commit")) {
        return false;
      }
    }
    Json record = entry(0);
    record.erase("sensor_frames");
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (!check(workspace::persist_candidate_registry_entries(
                   *store, "bench-run", {{record, &frames, {}, &compacted_metadata}}),
               "stage save")) {
      return false;
    }
    seconds.push_back(seconds_since(start));
    cpu_seconds.push_back(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu_seconds.begin(), cpu_seconds.end());
  report("stage save after its batches, " + std::to_string(train) + " frames (median)", 1,
         seconds[seconds.size() / 2]);
  // Of every thread of the process: the helpers building the frames' texts too.
  std::printf("  its cpu, all threads (median): %.1f ms\n", cpu_seconds[cpu_seconds.size() / 2] * 1e3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "workspace-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  bool ok = true;
  // BENCH_RUN_SAVES=records (or json) runs the run's three saves in that form
  // alone: for counting their instructions.
  if (const char* form = std::getenv("BENCH_RUN_SAVES")) {
    ok = std::string(form) == "baseline"
             ? baseline_of_full_train(dir, 900)
             : run_saves(dir, 900, 1000, std::string(form) == "records");
    if (argc <= 1) std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  // BENCH_STAGE_SAVE=N times the seed stage's save after its batches, N times.
  if (const char* rounds = std::getenv("BENCH_STAGE_SAVE")) {
    ok = stage_save_after_its_batches(dir, 1000, std::stoul(rounds));
    if (argc <= 1) std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
  }
  std::vector<std::size_t> sizes{10, 100, 1000};
  if (const char* only = std::getenv("BENCH_CANDIDATES")) sizes = {std::stoul(only)};
  for (std::size_t candidates : sizes) ok = ok && registry_saves(dir, candidates);
  for (const auto& [frames, saves] : {std::pair<std::size_t, std::size_t>{300, 4}, {1000, 10},
                                      {3000, 30}}) {
    ok = ok && growing_candidate_saves(dir, frames, saves);
  }
  for (bool as_records : {false, true}) ok = ok && run_saves(dir, 900, 1000, as_records);
  ok = ok && rows_in_one_transaction(dir, 10000);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
