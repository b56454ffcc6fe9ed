// Cost of a row batch outside SQLite, and the rows per statement its writes
// use, side by side in one run.
//
// 1. queue and free: the rows of 200 frames (four tables of 11 to 17 columns,
//    ids of some forty bytes, JSON of a few hundred, record texts of a few
//    kilobytes, as a registry save queues them) queued from borrowed values
//    and dropped, the former way (every text copied into a string of its own,
//    freed one by one) against RowBatch (texts copied into its text blocks);
//    then the same with the rows built on a second thread and freed on this
//    one, as the frames a save prepares ahead are.
// 2. flush: the same rows written in one transaction to a file database, the
//    former queue written with the same statements against RowBatch::flush.
// 3. rows per statement: the former queue's writes with 1, 4, 8, 16, 32 and 64
//    rows to a statement, each against 16 (the batch's), in turns.
//
// Usage: row_batch_bench [directory]   (ratios: new / old, below 1 is cheaper)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sqlite.hpp"
#include "platform/workspace/writers.hpp"
#include "platform/workspace/writers_sql.hpp"

namespace workspace = quarn_optimizer_platform::workspace;
namespace sql = quarn_optimizer_platform::workspace::writers_sql;
namespace sqlite = quarn_optimizer_platform::sqlite;

namespace {

// Each frame makes 11 rows, 1 in t_frames, 1 in t_rollouts, 3 in t_scores and 6 in t_events, so a
// round holds 2,200 rows.
constexpr std::size_t kFrames = 200;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Table {
  std::string name;
  std::vector<std::string> column_names;
  sql::UpsertSpec spec;
  // Per column: 0 an id, 1 a number, 2 JSON, 3 a record text.
  std::vector<int> kinds;
};

// The specs are filled in a second loop, once tables has its final size and each name is in place,
// so nothing a spec takes from them moves afterwards. Column 1 is an id in every shape and serves
// as the conflict target; a new shape has to keep an id there.
std::vector<Table> make_tables() {
  const std::vector<std::pair<std::string, std::vector<int>>> shapes = {
      {"t_frames", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 2, 3, 3}},
      {"t_rollouts", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 2, 2, 3}},
      {"t_scores", {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0}},
      {"t_events", {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 2, 3}},
  };
  std::vector<Table> tables(shapes.size());
  for (std::size_t t = 0; t < shapes.size(); ++t) {
    tables[t].name = shapes[t].first;
    tables[t].kinds = shapes[t].second;
    for (std::size_t c = 0; c < tables[t].kinds.size(); ++c) {
      tables[t].column_names.push_back("c" + std::to_string(c));
    }
  }
  for (auto& table : tables) {
    table.spec.table = table.name;
    for (const auto& name : table.column_names) table.spec.columns.push_back(name);
    table.spec.conflict_target = {table.spec.columns[1]};
  }
  return tables;
}

// SQLite accepts a conflict target only if a unique constraint backs it, hence the primary key on
// c1, the column the specs name.
std::string schema(const std::vector<Table>& tables) {
  std::string out;
  for (const auto& table : tables) {
    out += "CREATE TABLE " + table.name + " (";
    for (std::size_t c = 0; c < table.column_names.size(); ++c) {
      if (c > 0) out += ", ";
      out += table.column_names[c] + (c == 1 ? " TEXT PRIMARY KEY" : "");
    }
    out += ", updated_at TEXT);";
    out += "CREATE INDEX " + table.name + "_c2 ON " + table.name + " (c0, c2);";
  }
  return out;
}

// The texts of every row, held here: the values queued borrow them.
struct Rows {
  // The three vectors run in parallel: row r goes to table[r], and values[r] views the strings in
  // texts[r]. Moving a Rows keeps those strings in place, but the values of a copy would still
  // view the original's texts.
  std::vector<std::size_t> table;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<sql::SqlValue>> values;
};

// Two passes: all texts first, then the values that borrow them, so no view is taken before its
// string has settled. The round is part of every id, so each round has keys of its own: for round
// 1, frame 0, copy 2, the key in column 1 ends in frame-1-0-2-1.
Rows make_rows(const std::vector<Table>& tables, std::size_t round) {
  Rows rows;
  for (std::size_t frame = 0; frame < kFrames; ++frame) {
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const std::size_t copies = t == 3 ? 6 : t == 2 ? 3 : 1;
      for (std::size_t copy = 0; copy < copies; ++copy) {
        std::vector<std::string> texts;
        for (std::size_t c = 0; c < tables[t].kinds.size(); ++c) {
          const std::string id = "run-1:candidate-0123456789abcdef:frame-" +
                                 std::to_string(round) + "-" + std::to_string(frame) + "-" +
                                 std::to_string(copy) + "-" + std::to_string(c);
          switch (tables[t].kinds[c]) {
            case 0: texts.push_back(id); break;
            // An empty placeholder keeps texts[r][c] lined up with column c; the number itself is
            // made in the second pass.
            case 1: texts.emplace_back(); break;
            case 2: texts.push_back("{\"k\":\"" + std::string(300, 'j') + id + "\"}"); break;
            default: texts.push_back("{\"r\":\"" + std::string(2500, 'r') + id + "\"}"); break;
          }
        }
        rows.table.push_back(t);
        rows.texts.push_back(std::move(texts));
      }
    }
  }
  for (std::size_t r = 0; r < rows.texts.size(); ++r) {
    std::vector<sql::SqlValue> values;
    const auto& kinds = tables[rows.table[r]].kinds;
    for (std::size_t c = 0; c < kinds.size(); ++c) {
      if (kinds[c] == 1) {
        values.push_back(sql::real(0.5 + static_cast<double>(r)));
      } else {
        values.push_back(sql::borrowed(rows.texts[r][c]));
      }
    }
    rows.values.push_back(std::move(values));
  }
  return rows;
}

// The former queue: every text copied into a string of its own.
struct OldQueue {
  std::vector<std::vector<sql::SqlValue>> tables;

  // A table's values lie flat, one row after another, and OldWriter finds the rows by dividing by
  // the width, so each call must pass a full row. A text view becomes an owning string here, after
  // which the queue no longer needs the Rows.
  void add(std::size_t table, const std::vector<sql::SqlValue>& values) {
    if (tables.size() <= table) tables.resize(table + 1);
    for (const auto& value : values) {
      if (const auto* view = std::get_if<std::string_view>(&value)) {
        tables[table].emplace_back(std::string(*view));
      } else {
        tables[table].push_back(value);
      }
    }
  }
};

sql::RowBatch new_queue(const std::vector<Table>& tables, const Rows& rows) {
  std::vector<std::string_view> order;
  for (const auto& table : tables) order.push_back(table.name);
  sql::RowBatch batch(order);
  for (std::size_t r = 0; r < rows.values.size(); ++r) {
    batch.add(tables[rows.table[r]].spec, rows.values[r]);
  }
  return batch;
}

OldQueue old_queue(const Rows& rows) {
  OldQueue queue;
  for (std::size_t r = 0; r < rows.values.size(); ++r) queue.add(rows.table[r], rows.values[r]);
  return queue;
}

// Call it only for a value already known to be no number: std::get throws when the value holds
// neither kind of text.
std::string_view text_of(const sql::SqlValue& value) {
  if (const auto* view = std::get_if<std::string_view>(&value)) return *view;
  return std::get<std::string>(value);
}

// Writes the old queue's rows table by table, `per_statement` rows to a
// statement and fewer (4, then 1) for the rest, as the batch does at 16.
struct OldWriter {
  sqlite::Connection* connection;
  // Keyed by table and row count, since both shape the SQL, and kept across calls so that each
  // statement is prepared once.
  std::map<std::pair<std::size_t, std::size_t>, sqlite::Statement> statements;

  void write(const std::vector<Table>& tables, const OldQueue& queue, std::size_t per_statement) {
    for (std::size_t t = 0; t < queue.tables.size(); ++t) {
      const std::size_t width = tables[t].kinds.size();
      const auto& values = queue.tables[t];
      const std::size_t rows = values.size() / width;
      std::size_t row = 0;
      while (row < rows) {
        const std::size_t left = rows - row;
        // At 16 rows a statement, the 200 rows of t_frames go out as 12 statements of 16 and two
        // of 4, and the 1,200 of t_events as exactly 75 of 16. With the short sizes fixed at 4 and
        // 1, a table needs at most three prepared statements for one per_statement.
        const std::size_t count = left >= per_statement ? per_statement
                                  : left >= 4            ? std::min<std::size_t>(4, per_statement)
                                                         : 1;
        auto found = statements.find({t, count});
        if (found == statements.end()) {
          auto prepared = connection->prepare(tables[t].spec.sql(count));
          if (!prepared.ok()) std::abort();
          found = statements.emplace(std::pair{t, count}, std::move(prepared).value()).first;
        }
        sqlite::Statement& statement = found->second;
        int index = 1;
        // Parameters count from 1 and run on across rows: for row 192, count 4 and width 14,
        // values 2,688 to 2,743 become parameters 1 to 56. Texts are bound unowned, so the queue's
        // strings must stay unchanged until the statement has run.
        for (std::size_t at = row * width; at < (row + count) * width; ++at) {
          const auto& value = values[at];
          if (const auto* number = std::get_if<double>(&value)) {
            (void)statement.bind_double(index++, *number);
          } else {
            (void)statement.bind_text_unowned(index++, text_of(value));
          }
        }
        if (!statement.run().ok()) std::abort();
        (void)statement.reset();
        row += count;
      }
    }
  }
};

// The -wal and -shm files belong to the database and are removed with it, so each call starts from
// empty tables. With synchronous off, commits do not wait for the disk, which keeps sync time out
// of the figures.
sqlite::Connection open_db(const std::filesystem::path& path, const std::vector<Table>& tables) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  auto db = sqlite::Connection::open(path.string());
  if (!db.ok()) std::abort();
  if (!db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;").ok()) std::abort();
  if (!db->exec(schema(tables)).ok()) std::abort();
  return std::move(db).value();
}

void line(const char* name, double old_seconds, double new_seconds, std::size_t rows) {
  std::printf("%-44s old %8.2f us/row  new %8.2f us/row  ratio %.3f\n", name,
              old_seconds * 1e6 / rows, new_seconds * 1e6 / rows, new_seconds / old_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  const auto tables = make_tables();
  const Rows rows = make_rows(tables, 0);
  // The row count depends on the shapes and kFrames but not on the round, so count * kRounds also
  // fits the fresh rows made below.
  const std::size_t count = rows.values.size();
  std::printf("%zu rows of %zu frames a round\n", count, kFrames);

  {
    constexpr int kRounds = 40;
    double old_seconds = 0.0;
    double new_seconds = 0.0;
    for (int round = 0; round < kRounds; ++round) {
      // The inner block destroys the queue before the clock is read, so freeing is counted. Old
      // and new take turns within a round, so a drift in the machine's speed touches both.
      auto start = std::chrono::steady_clock::now();
      { const OldQueue queue = old_queue(rows); }
      old_seconds += seconds_since(start);
      start = std::chrono::steady_clock::now();
      { const sql::RowBatch batch = new_queue(tables, rows); }
      new_seconds += seconds_since(start);
    }
    line("queue and free", old_seconds, new_seconds, count * kRounds);

    old_seconds = new_seconds = 0.0;
    for (int round = 0; round < kRounds; ++round) {
      OldQueue old;
      auto start = std::chrono::steady_clock::now();
      // The join comes before the queue is touched here, so no lock is needed. Moving it into a
      // block-local frees the memory on this thread while the clock still runs; starting and
      // joining the thread is part of both timings.
      std::thread([&] { old = old_queue(rows); }).join();
      { const OldQueue gone = std::move(old); }
      old_seconds += seconds_since(start);
      std::optional<sql::RowBatch> batch;
      start = std::chrono::steady_clock::now();
      std::thread([&] { batch.emplace(new_queue(tables, rows)); }).join();
      batch.reset();
      new_seconds += seconds_since(start);
    }
    line("queued on a thread, freed on this one", old_seconds, new_seconds, count * kRounds);
  }

  {
    constexpr int kRounds = 12;
    auto old_db = open_db(dir / "row_batch_old.sqlite", tables);
    auto new_db = open_db(dir / "row_batch_new.sqlite", tables);
    OldWriter old_writer{&old_db, {}};
    workspace::RowWriter::Statements kept;
    double old_seconds = 0.0;
    double new_seconds = 0.0;
    for (int round = 0; round < kRounds; ++round) {
      // Made outside the timing; round + 1 gives each round new keys, so the tables grow and the
      // upserts find no conflict.
      const Rows fresh = make_rows(tables, static_cast<std::size_t>(round) + 1);
      auto start = std::chrono::steady_clock::now();
      if (!old_db.exec("BEGIN").ok()) std::abort();
      // The queue is a temporary, freed at the end of this statement, so building, writing and
      // freeing it are all timed, as they are for the batch below.
      old_writer.write(tables, old_queue(fresh), 16);
      if (!old_db.exec("COMMIT").ok()) std::abort();
      old_seconds += seconds_since(start);
      start = std::chrono::steady_clock::now();
      if (!new_db.exec("BEGIN").ok()) std::abort();
      {
        workspace::RowWriter tx(new_db, kept);
        sql::RowBatch batch = new_queue(tables, fresh);
        if (!batch.flush(tx).ok()) std::abort();
      }
      if (!new_db.exec("COMMIT").ok()) std::abort();
      new_seconds += seconds_since(start);
    }
    line("queue, flush and commit", old_seconds, new_seconds, count * kRounds);
    // Statements go while their connections are still open, since SQLite cannot fully close a
    // connection that has prepared statements left.
    old_writer.statements.clear();
    kept.clear();
  }

  {
    constexpr int kRounds = 8;
    // The pass at 16 compares like with like, so its distance from 1 hints at the noise in the
    // other ratios. At 64, a t_rollouts statement binds 64 * 17 = 1,088 parameters, which must
    // stay within SQLite's limit for one statement.
    for (const std::size_t per_statement : {1, 4, 8, 16, 32, 64}) {
      // Both files are created anew for each size, so no size writes into tables filled by the one
      // before.
      auto base_db = open_db(dir / "row_batch_16.sqlite", tables);
      auto other_db = open_db(dir / "row_batch_n.sqlite", tables);
      OldWriter base{&base_db, {}};
      OldWriter other{&other_db, {}};
      double base_seconds = 0.0;
      double other_seconds = 0.0;
      for (int round = 0; round < kRounds; ++round) {
        const Rows fresh = make_rows(tables, static_cast<std::size_t>(round) + 1);
        // The queue is built once, before either clock starts, and written by both sides, so only
        // writing and committing are measured here.
        const OldQueue queue = old_queue(fresh);
        auto start = std::chrono::steady_clock::now();
        if (!base_db.exec("BEGIN").ok()) std::abort();
        base.write(tables, queue, 16);
        if (!base_db.exec("COMMIT").ok()) std::abort();
        base_seconds += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!other_db.exec("BEGIN").ok()) std::abort();
        other.write(tables, queue, per_statement);
        if (!other_db.exec("COMMIT").ok()) std::abort();
        other_seconds += seconds_since(start);
      }
      const std::string name = "rows per statement " + std::to_string(per_statement) + " vs 16";
      std::printf("%-44s 16: %8.2f us/row  %2zu: %8.2f us/row  ratio %.3f\n", name.c_str(),
                  base_seconds * 1e6 / (count * kRounds), per_statement,
                  other_seconds * 1e6 / (count * kRounds), other_seconds / base_seconds);
    }
  }
  return 0;
}
