// A fixed direct run (the toy task: the seed, two generations proposed by the
// chat endpoint, the held-out rows) on a manual clock leaves the same
// workspace rows, event feeds and checkpoints as the run whose digests are
// kept in golden/direct_run_digests.json. A change that makes the engine
// cheaper must not change what it stores, nor the order it stores it in.
//
// Only what the run cannot fix is left out of the comparison: the times
// SQLite stamps itself, the scratch directory, the fakes' ports and the
// wall times measured around real work. QUARN_UPDATE_GOLDEN=1 rewrites the
// digests when the stored result is changed on purpose; QUARN_GOLDEN_DUMP=DIR
// writes the compared texts into DIR, to find what moved.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "gepa/driver.hpp"
#include "gepa/run.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/config.hpp"
#include "platform/events.hpp"
#include "platform/workspace.hpp"
#include "support/fake_chat_endpoint.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "test_paths.hpp"

namespace {

namespace sqlite = quarn_optimizer_platform::sqlite;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::files::real_file_system;
using quarn_optimizer_platform::testing::FakeChatEndpoint;
using quarn_optimizer_platform::testing::FakeTaskContainer;
using quarn_optimizer_platform::testing::FakeTaskContainerOptions;

constexpr const char* kApiKeyVariable = "TOY_PROPOSER_API_KEY";
constexpr const char* kApiKey = "toy-key";

std::string toy_config(const std::filesystem::path& output_dir, const std::string& container_url,
                       const std::string& chat_url) {
  return fmt::format(R"(
[run]
run_id = "golden"
output_dir = "{}"

[container]
url = "{}"

[taskset]
train_ids = ["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]
heldout_ids = ["heldout-0", "heldout-1", "heldout-2"]

[candidate]
target_modules = ["system_prompt"]

[policy]
provider = "openai"
model = "gpt-4.1-mini"

[proposer]
backend = "chat_completions"
base_url = "{}/v1"
api_key_env = "{}"
auth_mode = "api_key"
model = "gpt-4.1"

[gepa]
max_generations = 2
proposals_per_generation = 1
minibatch_size = 3
max_total_rollouts = 200

# One rollout worker: the progress events of a batch then come in one order.
[gepa.pipeline.workers]
rollout = 1

[gepa.task_pools]
pareto = ["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]
minibatch = ["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]
reflection = ["train-0", "train-1", "train-2", "train-3", "train-4", "train-5"]
heldout = ["heldout-0", "heldout-1", "heldout-2"]

[disk_budget]
enabled = false
)",
                     output_dir.string(), container_url, chat_url, kApiKeyVariable);
}

// What differs between two runs of the same engine on the same inputs.
class Volatile {
 public:
  explicit Volatile(std::vector<std::pair<std::string, std::string>> texts)
      : texts_(std::move(texts)) {}

  std::string text(std::string value) const {
    for (const auto& [from, to] : texts_) {
      for (std::size_t at = value.find(from); at != std::string::npos;
           at = value.find(from, at + to.size())) {
        value.replace(at, from.size(), to);
      }
    }
    // SQLite's own datetime('now'); the run's clock stands in 2023. Only a
    // "20" can begin one: the text between is copied whole (this file is
    // compiled unoptimized, where a look at every character of a whole
    // run's storage took a second of each test).
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();) {
      const std::size_t next = value.find("20", at);
      if (next == std::string::npos) {
        out.append(value, at, std::string::npos);
        break;
      }
      out.append(value, at, next - at);
      if (const std::size_t length = sqlite_now_at(value, next); length != 0) {
        out += "{NOW}";
        at = next + length;
      } else {
        out.push_back(value[next]);
        at = next + 1;
      }
    }
    return out;
  }

  // A JSON text with its measured wall times blanked, written back compact.
  std::string json_text(const std::string& value) const {
    auto parsed = quarn_optimizer_platform::json_reader::parse_json(value);
    if (!parsed.ok()) return text(value);
    Json json = std::move(parsed).value();
    blank(json);
    return text(quarn_optimizer_platform::json::write_compact(json));
  }

  // A key whose value follows from the wall time the run took (a byte count
  // among them: the texts of measured numbers vary in length).
  // Plain scans rather than regular expressions: every key and cell of a
  // whole run passes here, several runs a test.
  static bool measured(const std::string& key) {
    if (key.starts_with("predicted_crossing_at")) return true;
    // One of the words, between the key's ends or underscores.
    for (const std::string_view word : {"seconds", "latency", "elapsed", "duration", "ms",
                                        "per_second", "per_minute", "concurrency", "bytes"}) {
      for (std::size_t at = key.find(word); at != std::string::npos;
           at = key.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || key[at - 1] == '_') && (end == key.size() || key[end] == '_')) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  // The length of a time SQLite stamps itself (2024 to 2099, "YYYY-MM-DD",
  // a space or "T", eight or more of digits, colons and dots, an optional
  // "Z") starting at `at`, or 0.
  static std::size_t sqlite_now_at(const std::string& text, std::size_t at) {
    const auto digit = [&](std::size_t i) {
      return i < text.size() && text[i] >= '0' && text[i] <= '9';
    };
    const auto is = [&](std::size_t i, char c) { return i < text.size() && text[i] == c; };
    if (!is(at, '2') || !is(at + 1, '0') || !digit(at + 2) || !digit(at + 3)) return 0;
    const char decade = text[at + 2];
    if (decade < '2' || (decade == '2' && text[at + 3] < '4')) return 0;
    if (!is(at + 4, '-') || !digit(at + 5) || !digit(at + 6) || !is(at + 7, '-') ||
        !digit(at + 8) || !digit(at + 9) || !(is(at + 10, ' ') || is(at + 10, 'T'))) {
      return 0;
    }
    std::size_t end = at + 11;
    while (digit(end) || is(end, ':') || is(end, '.')) ++end;
    if (end - (at + 11) < 8) return 0;
    return is(end, 'Z') ? end + 1 - at : end - at;
  }

  static void blank(Json& value) {
    if (value.is_object()) {
      for (auto& [key, member] : value.items()) {
        // A limit's forecast reads SQLite's own commit times against the
        // run's clock: whether there is one at all depends on the wall time.
        if (key == "forecast" || (measured(key) && (member.is_number() || member.is_null()))) {
          member = "{MEASURED}";
        } else {
          blank(member);
        }
      }
    } else if (value.is_array()) {
      for (auto& element : value) blank(element);
    }
  }

  std::vector<std::pair<std::string, std::string>> texts_;
};

struct Section {
  std::string name;
  std::uint64_t rows = 0;
  std::string text;
};

// Hashes of what holds a path or a port (ids, digests of files and of the
// configuration) differ from run to run: every run of 16 or more hex digits
// is named by the order it first appears in, so what is the same id stays
// the same name everywhere and a changed reference still shows.
void name_hex_runs(std::vector<Section>& sections) {
  std::map<std::string, std::string> names;
  constexpr const char* kHexDigits = "0123456789abcdef";
  for (auto& section : sections) {
    std::string out;
    out.reserve(section.text.size());
    const std::string& text = section.text;
    std::size_t at = 0;
    while (at < text.size()) {
      // The searches of the (optimized) standard library, not a loop over
      // the characters here.
      const std::size_t begin = text.find_first_of(kHexDigits, at);
      if (begin == std::string::npos) {
        out.append(text, at, std::string::npos);
        break;
      }
      out.append(text, at, begin - at);
      at = begin;
      std::size_t end = text.find_first_not_of(kHexDigits, at);
      if (end == std::string::npos) end = text.size();
      const std::string run = text.substr(at, end - at);
      if (run.size() < 16) {
        out += run;
      } else {
        auto [found, added] = names.emplace(run, "");
        if (added) found->second = "{H" + std::to_string(names.size()) + "}";
        out += found->second;
      }
      at = end;
    }
    section.text = std::move(out);
  }
}

std::string cell_text(const sqlite::Statement& statement, int column, const Volatile& fix) {
  using Type = sqlite::ColumnType;
  const Type type = statement.column_type(column);
  if ((type == Type::Integer || type == Type::Float) &&
      Volatile::measured(statement.column_name(column))) {
    return "{MEASURED}";
  }
  switch (type) {
    case Type::Null:
      return "NULL";
    case Type::Integer:
      return std::to_string(*statement.column_int64(column));
    case Type::Float:
      return fmt::format("{}", *statement.column_double(column));
    case Type::Blob:
      return "blob:" + quarn_optimizer_platform::digest::sha256_hex(*statement.column_blob(column));
    case Type::Text: {
      std::string text = *statement.column_text(column);
      const bool json = !text.empty() && (text.front() == '{' || text.front() == '[');
      return json ? fix.json_text(text) : fix.text(std::move(text));
    }
  }
  return "?";
}

// A run's database, opened beside the run. The run's own close may still
// hold it for a moment after a run or step returned (it folds the log and
// removes it on a background thread), so the reader waits for it as any
// reader of a shared database does.
Result<sqlite::Connection> open_run_database(const std::filesystem::path& path) {
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(30);
  return sqlite::Connection::open(path.string(), options);
}

// Every table of the workspace, its rows in the order they were written.
Result<std::vector<Section>> workspace_sections(const std::filesystem::path& path,
                                                const Volatile& fix) {
  QUARN_TRY(auto connection, open_run_database(path));
  std::vector<std::string> tables;
  {
    QUARN_TRY(auto list, connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    while (true) {
      QUARN_TRY(const bool row, list.step());
      if (!row) break;
      QUARN_TRY(auto name, list.column_text(0));
      tables.push_back(std::move(name));
    }
  }
  std::vector<Section> out;
  for (const auto& table : tables) {
    Section section;
    section.name = "table " + table;
    auto ordered = connection.prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", table));
    if (!ordered.ok()) {
      QUARN_TRY(ordered, connection.prepare(fmt::format("SELECT * FROM \"{}\"", table)));
    }
    auto& statement = *ordered;
    while (true) {
      QUARN_TRY(const bool row, statement.step());
      if (!row) break;
      ++section.rows;
      for (int column = 0; column < statement.column_count(); ++column) {
        section.text += column == 0 ? "" : "\t";
        section.text += statement.column_name(column) + "=" + cell_text(statement, column, fix);
      }
      section.text += "\n";
    }
    out.push_back(std::move(section));
  }
  return out;
}

Section feed_section(const std::filesystem::path& path, const Volatile& fix) {
  Section section;
  section.name = "feed " + path.filename().string();
  const std::string bytes = quarn_test::read_file(path);
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) end = bytes.size();
    section.text += fix.json_text(bytes.substr(begin, end - begin)) + "\n";
    ++section.rows;
    begin = end + 1;
  }
  return section;
}

// The toy task's fakes and its configuration, the proposer's key given in
// the run's environment alone.
struct ToyRun {
  quarn_test::ScratchDir scratch;
  std::unique_ptr<FakeTaskContainer> container;
  std::unique_ptr<FakeChatEndpoint> chat;
  std::filesystem::path output_dir;
  quarn_optimizer_platform::config::QuarnOptimizerConfig config;
  quarn_optimizer_platform::system::ManualClock clock;
  quarn_optimizer_platform::system::MapEnvironment environment;

  explicit ToyRun(const char* name) : scratch(name), output_dir(scratch.path() / "runs") {}

  void start() {
    FakeTaskContainerOptions container_options;
    container_options.scenario_path =
        std::string(QUARN_SOURCE_DIR) + "/examples/toy/scenario.json";
    ASSERT_OK_AND_ASSIGN(container, FakeTaskContainer::start(container_options));
    ASSERT_OK_AND_ASSIGN(
        chat, FakeChatEndpoint::start(std::string(kApiKey),
                                      {"--script", std::string(QUARN_SOURCE_DIR) +
                                                       "/examples/toy/proposer_script.json"}));
    ASSERT_OK_AND_ASSIGN(config, quarn_optimizer_platform::config::QuarnOptimizerConfig::from_toml_text(
                                     toy_config(output_dir, container->url(), chat->url())));
    environment.set(kApiKeyVariable, kApiKey);
    environment.set("GEPA_HOME", (scratch.path() / "gepa-home").string());
  }

  void execute() {
    ASSERT_OK_AND_ASSIGN(auto result,
                         quarn_gepa::execute_gepa_with_options(
                             config, {}, quarn_gepa::GepaRunServices{&clock, &environment, {}}));
    ASSERT_FALSE(result.manifest_path.empty());
  }

  // One engine step as the service steps the run: each call opens the run
  // again. Without `keep_open` the step hands nothing on to the next, which
  // then reads the whole run back as a first step does.
  quarn_optimizer_platform::Result<quarn_gepa::GepaAdvanceOutcome> step(bool keep_open = true) {
    auto outcome = quarn_gepa::advance_gepa_config_once(
        config, {}, true, quarn_gepa::GepaRunServices{&clock, &environment});
    if (!keep_open) quarn_gepa::take_gepa_step_carry(output_dir, config.run.run_id);
    return outcome;
  }

  void step_to_end(bool keep_open = true) {
    for (int step_count = 0; step_count < 1000; ++step_count) {
      ASSERT_OK_AND_ASSIGN(auto outcome, step(keep_open));
      if (outcome.finished) {
        ASSERT_TRUE(outcome.result.has_value()) << outcome.message;
        return;
      }
    }
    FAIL() << "the run did not finish in 1000 steps";
  }
};

// The tables a registry save rebuilds from every stored score when it starts
// from nothing (a run opened afresh), and otherwise updates row by row: they
// hold the same rows either way, in another order.
const std::set<std::string> kRebuiltProjections = {
    "table pareto_comparisons", "table plan_links", "table score_vectors"};

// The rows of a section as a set: sorted, each hex run one name, so that
// neither their order nor the names the runs first met in them count.
void rows_as_a_set(Section& section) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  const std::string& text = section.text;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    std::string out;
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t hex = line.find_first_of("0123456789abcdef", at);
      if (hex == std::string::npos) {
        out.append(line, at, std::string::npos);
        break;
      }
      out.append(line, at, hex - at);
      std::size_t hex_end = line.find_first_not_of("0123456789abcdef", hex);
      if (hex_end == std::string::npos) hex_end = line.size();
      out += hex_end - hex >= 16 ? std::string("{H}") : line.substr(hex, hex_end - hex);
      at = hex_end;
    }
    lines.push_back(std::move(out));
    begin = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  section.text.clear();
  for (const auto& line : lines) section.text += line + "\n";
}

// The digests of what the run stored, by section: every workspace table, both
// feeds. With QUARN_GOLDEN_DUMP the compared texts are written under `name`;
// with `texts`, they are kept there by section name. The sections named in
// `as_sets` are compared as sets of rows (rows_as_a_set), and play no part in
// naming the hex runs of the others.
Json run_digests(const ToyRun& run, const std::string& name,
                 std::map<std::string, std::string>* texts = nullptr,
                 const std::set<std::string>& as_sets = {}) {
  const Volatile fix({{run.scratch.path().string(), "{SCRATCH}"},
                      {run.container->url(), "{CONTAINER}"},
                      {run.chat->url(), "{CHAT}"}});
  const auto run_dir = run.output_dir / "golden";
  auto read = workspace_sections(run_dir / "workspace.sqlite", fix);
  EXPECT_TRUE(read.ok()) << read.error().to_string();
  if (!read.ok()) return Json::object();
  auto sections = std::move(read).value();
  for (const char* feed : {"events.jsonl", "events.optimizer.jsonl"}) {
    sections.push_back(feed_section(run_dir / feed, fix));
  }
  std::vector<Section> set_sections;
  std::erase_if(sections, [&](Section& section) {
    if (!as_sets.contains(section.name)) return false;
    set_sections.push_back(std::move(section));
    return true;
  });
  name_hex_runs(sections);
  for (auto& section : set_sections) {
    rows_as_a_set(section);
    sections.push_back(std::move(section));
  }

  Json digests = Json::object();
  for (const auto& section : sections) {
    digests[section.name] = Json{{"rows", section.rows},
                                 {"sha256", quarn_optimizer_platform::digest::sha256_hex(section.text)}};
    if (texts != nullptr) (*texts)[section.name] = section.text;
  }
  if (const char* dump = std::getenv("QUARN_GOLDEN_DUMP"); dump != nullptr && *dump) {
    const std::filesystem::path dump_dir = std::filesystem::path(dump) / name;
    std::filesystem::create_directories(dump_dir);
    for (const auto& section : sections) {
      EXPECT_OK(real_file_system().replace(dump_dir / (section.name + ".txt"), section.text));
    }
  }
  return digests;
}

// One section at a time, so a red run names what changed.
void expect_same_digests(const Json& digests, const Json& expected) {
  for (const auto& [name, digest] : expected.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(digests.contains(name));
    EXPECT_EQ(digests[name], digest);
  }
  EXPECT_EQ(digests.size(), expected.size());
}

void expect_golden_digests(const ToyRun& run, const char* golden_name) {
  const Json digests = run_digests(run, golden_name);
  const std::filesystem::path golden =
      std::filesystem::path(QUARN_SOURCE_DIR) / "tests/cpp/gepa/golden" / golden_name;
  if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
    ASSERT_OK(real_file_system().replace(golden, digests.dump(2) + "\n"));
  }
  ASSERT_OK_AND_ASSIGN(const std::string stored, real_file_system().read(golden));
  ASSERT_OK_AND_ASSIGN(const Json expected, quarn_optimizer_platform::json_reader::parse_json(stored));
  expect_same_digests(digests, expected);
}

TEST(DirectRunGolden, FixedRunStoresTheSameRowsFeedsAndCheckpoints) {
  ToyRun run("direct-run-golden");
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.execute());
  expect_golden_digests(run, "direct_run_digests.json");
}

// The same run stepped as the service steps it: what one step keeps of the
// run for the next (its state, its checkpoints' memo and segments, its limit
// projection) must leave the rows, feeds and checkpoints that reopening and
// restoring the run at every step leaves, both as kept in the golden file
// and as a run of this build that keeps nothing between its steps stores.
TEST(ServiceStepGolden, SteppedRunStoresTheSameRowsFeedsAndCheckpoints) {
  ToyRun kept("service-step-golden");
  ASSERT_NO_FATAL_FAILURE(kept.start());
  ASSERT_NO_FATAL_FAILURE(kept.step_to_end());
  expect_golden_digests(kept, "service_step_digests.json");

  ToyRun restored("service-step-restored");
  ASSERT_NO_FATAL_FAILURE(restored.start());
  ASSERT_NO_FATAL_FAILURE(restored.step_to_end(/*keep_open=*/false));
  // The run kept open goes on saving its registry as one direct run does;
  // the restored one starts every step's first save from nothing.
  expect_same_digests(run_digests(kept, "kept", nullptr, kRebuiltProjections),
                      run_digests(restored, "restored", nullptr, kRebuiltProjections));
}

// What the state rendered when a stage's rollouts have finished (the
// first transition out of its rollouts, "Rollouts finished" or, for a
// group, "Rollout batch finished") counts of the rows its frames and those
// of the stages before it derive, and beside it what the run's end holds of
// them.
struct RolloutsFinishedCounts {
  Json rendered;
  Json stored;
};

Result<RolloutsFinishedCounts> rollouts_finished_counts(const ToyRun& run,
                                                        const std::string& stage) {
  QUARN_TRY(auto connection,
            open_run_database(run.output_dir / "golden" / "workspace.sqlite"));
  const auto one = [&](const std::string& sql) -> Result<std::string> {
    QUARN_TRY(auto statement, connection.prepare("SELECT CAST((" + sql + ") AS TEXT)"));
    QUARN_TRY(const bool found, statement.step());
    if (!found || statement.column_type(0) == sqlite::ColumnType::Null) return std::string("<none>");
    return statement.column_text(0);
  };
  const std::string rendered_row =
      "FROM rendered_optimizer_states WHERE candidate_phase = '" + stage +
      "' AND json_extract(details_json, '$.message') IN ('Rollouts finished', "
      "'Rollout batch finished') ORDER BY sequence_number LIMIT 1";
  const std::string stage_frames =
      "sensor_frame_id IN (SELECT sensor_frame_id FROM sensor_frames WHERE evaluation_stage = '" +
      stage + "')";
  RolloutsFinishedCounts counts;
  counts.rendered = Json::object();
  counts.stored = Json::object();
  for (const char* table :
       {"trace_annotations", "evidence_frames", "verifier_jobs", "subagent_invocations"}) {
    QUARN_TRY(counts.rendered[table],
              one(std::string("SELECT json_extract(evidence_status_json, '$.") + table + "') " +
                  rendered_row));
    // The rows stored up to the last of the stage's frames: those of the
    // stages before it (and of what else they stored) with them.
    QUARN_TRY(counts.stored[table],
              one(std::string("SELECT COUNT(*) FROM ") + table + " WHERE rowid <= (SELECT " +
                  "MAX(rowid) FROM " + table + " WHERE " + stage_frames + ")"));
  }
  QUARN_TRY(counts.rendered["rollout_jobs"],
            one("SELECT COALESCE(json_extract(queue_counts_json, '$.rollout_jobs.by_stage." +
                stage + "'), 0) " + rendered_row));
  QUARN_TRY(counts.stored["rollout_jobs"],
            one("SELECT COUNT(*) FROM rollout_jobs WHERE " + stage_frames));
  return counts;
}

// The rendered states' text without the rows that hold `message` and `stage`
// (the first of them, or every one).
std::string without_rows_of(const std::string& text, const std::string& message,
                            const std::string& stage, bool first_only) {
  std::string out;
  bool dropped = false;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view row(text.data() + begin, end - begin);
    const bool of_stage = row.find("\tcandidate_phase=" + stage + "\t") != std::string_view::npos;
    if (of_stage && row.find(message) != std::string_view::npos && !(first_only && dropped)) {
      dropped = true;
    } else {
      out.append(text, begin, std::min(end + 1, text.size()) - begin);
    }
    begin = end + 1;
  }
  return out;
}

// The seed's full train in three batches, a generation's candidate
// minibatch and full train in two and three, the held-out stage in two: the
// frames their batches write ahead of their stage's save leave every table,
// feed and checkpoint as the run that writes them all at the stage's end
// does, in every pipeline mode, and so does the stepped run that reads the
// whole run back at every step (whose candidates must not take the frames
// written ahead for their own before their stage ends, be its evaluation
// the active one or parked between the pipeline's chunks). The one
// difference is meant: the batches store the rollout jobs and the evidence
// of their frames too, so the state rendered when a stage's rollouts have
// finished counts them all (the stage's save, which comes after, writes
// them only when nothing went ahead), every other rendered state is the
// same, and the frames' jobs and links stand in their batches' order. The proposer of the generation reads the seed's frames as the run
// gave them back; the held-out stage measures the seed and the candidate as
// a group. Each mode is a test of its own, so that they run side by side.
constexpr const char* kStagesWrittenAhead[] = {"seed_full_train", "candidate_minibatch",
                                               "candidate_full_train", "heldout"};

// The tables whose rows of a frame written ahead stand where their batch
// wrote them, among the rows the stage's save writes of its own (the
// entry's links) and those the runtime adds between two saves (its jobs),
// not after them as the save alone writes them: the same rows, in another
// order.
const std::set<std::string> kTablesWrittenInBatchOrder = {"table optimizer_jobs",
                                                          "table plan_links"};

void expect_frames_ahead_to_store_what_the_save_alone_stores(
    quarn_optimizer_platform::config::GepaPipelineMode mode, bool stepped) {
  namespace workspace = quarn_optimizer_platform::workspace;
  const std::string name =
      std::string(quarn_optimizer_platform::config::to_text(mode)) + (stepped ? "-stepped" : "");
  const std::string rendered_table = "table rendered_optimizer_states";
  std::vector<Json> digests;
  std::vector<std::string> rendered;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "frames written ahead" : "frames written by the save alone");
    workspace::set_frames_written_ahead(ahead);
    ToyRun run(("frames-ahead-" + name + (ahead ? "-on" : "-off")).c_str());
    ASSERT_NO_FATAL_FAILURE(run.start());
    run.config.gepa.pipeline.mode = mode;
    run.config.gepa.rollout_chunk_size = 2;
    run.config.gepa.max_generations = 1;
    if (stepped) {
      ASSERT_NO_FATAL_FAILURE(run.step_to_end(/*keep_open=*/false));
    } else {
      ASSERT_NO_FATAL_FAILURE(run.execute());
    }
    std::map<std::string, std::string> texts;
    digests.push_back(
        run_digests(run, name + (ahead ? "-on" : "-off"), &texts, kTablesWrittenInBatchOrder));
    std::string kept = texts[rendered_table];
    for (const char* stage : kStagesWrittenAhead) {
      kept = without_rows_of(without_rows_of(kept, "Rollouts finished", stage, true),
                             "Rollout batch finished", stage, true);
    }
    rendered.push_back(std::move(kept));
    digests.back().erase(rendered_table);

    for (const std::string stage : kStagesWrittenAhead) {
      SCOPED_TRACE(stage);
      ASSERT_OK_AND_ASSIGN(const auto counts, rollouts_finished_counts(run, stage));
      EXPECT_NE(counts.stored["trace_annotations"], "0");
      EXPECT_NE(counts.stored["rollout_jobs"], "0");
      if (ahead) {
        EXPECT_EQ(counts.rendered, counts.stored);
      } else {
        // Without the stage's own rows: none of the seed's, those of the
        // stages before it for the held-out stage.
        for (const auto& [table, count] : counts.rendered.items()) {
          if (stage == "seed_full_train") {
            EXPECT_EQ(count, "0") << table;
          }
          EXPECT_NE(count, counts.stored[table]) << table;
        }
      }
    }
  }
  workspace::set_frames_written_ahead(true);
  expect_same_digests(digests[1], digests[0]);
  EXPECT_EQ(rendered[1], rendered[0]);
}

// The run's end writes no sensor_frames row: the seed's batches and the
// stages' saves wrote each frame's row compacted, as the completion leaves
// it, so its registry save finds every one written; the full forms kept
// beside them for a resumed run are gone once the run has ended. The rows
// written while the run is completed are counted by a trigger the workspace
// holds from before the run.
TEST(DirectRunFrameRows, TheFinishWritesNoSensorFrameRow) {
  namespace workspace = quarn_optimizer_platform::workspace;
  ToyRun run("finish-frame-rows");
  ASSERT_NO_FATAL_FAILURE(run.start());
  const auto db_path = run.output_dir / "golden" / "workspace.sqlite";
  ASSERT_OK(real_file_system().create_directories(db_path.parent_path()));
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(db_path));
    ASSERT_OK(store.connection().exec("CREATE TABLE finish_frame_writes (sensor_frame_id TEXT)"));
    for (const char* what : {"INSERT", "UPDATE"}) {
      ASSERT_OK(store.connection().exec(fmt::format(
          "CREATE TRIGGER finish_frame_{0} AFTER {0} ON sensor_frames WHEN (SELECT state FROM "
          "optimization_runs WHERE run_id = NEW.run_id) = 'completed' BEGIN INSERT INTO "
          "finish_frame_writes VALUES (NEW.sensor_frame_id); END",
          what)));
    }
  }
  ASSERT_NO_FATAL_FAILURE(run.execute());
  ASSERT_OK_AND_ASSIGN(auto connection, open_run_database(db_path));
  const auto one = [&](const std::string& sql) -> std::string {
    auto statement = connection.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    EXPECT_TRUE(statement.ok()) << sql;
    if (!statement.ok() || !statement->step().ok()) return "<error>";
    auto text = statement->column_text(0);
    return text.ok() ? *text : "<none>";
  };
  EXPECT_EQ(one("SELECT state FROM optimization_runs"), "completed");
  const std::string frames = one("SELECT COUNT(*) FROM sensor_frames");
  EXPECT_NE(frames, "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sensor_frames WHERE frame_json LIKE '%storage_compacted%'"),
            frames);
  EXPECT_EQ(one("SELECT COUNT(*) FROM finish_frame_writes"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM full_sensor_frames"), "0");
}

using quarn_optimizer_platform::config::GepaPipelineMode;

TEST(DirectRunFramesWrittenAhead, EachStageInSeveralBatchesStoresWhatItsSaveAloneStores) {
  expect_frames_ahead_to_store_what_the_save_alone_stores(GepaPipelineMode::SyncSerial, false);
}

TEST(DirectRunFramesWrittenAhead, SteppedEachStageInSeveralBatchesStoresWhatItsSaveAloneStores) {
  expect_frames_ahead_to_store_what_the_save_alone_stores(GepaPipelineMode::SyncSerial, true);
}

TEST(DirectRunFramesWrittenAhead, PipelinedEachStageInSeveralBatchesStoresWhatItsSaveAloneStores) {
  expect_frames_ahead_to_store_what_the_save_alone_stores(GepaPipelineMode::AsyncPipelined, false);
}

TEST(DirectRunFramesWrittenAhead,
     PipelinedSteppedEachStageInSeveralBatchesStoresWhatItsSaveAloneStores) {
  expect_frames_ahead_to_store_what_the_save_alone_stores(GepaPipelineMode::AsyncPipelined, true);
}

TEST(DirectRunFramesWrittenAhead, FlashEvolveEachStageInSeveralBatchesStoresWhatItsSaveAloneStores) {
  expect_frames_ahead_to_store_what_the_save_alone_stores(GepaPipelineMode::FlashEvolve, false);
}

// Of a workspace file, what a statement answers (its first column as text).
Result<std::string> workspace_answer(const std::filesystem::path& path, const std::string& sql) {
  QUARN_TRY(auto connection, open_run_database(path));
  QUARN_TRY(auto statement, connection.prepare("SELECT CAST((" + sql + ") AS TEXT)"));
  QUARN_TRY(const bool found, statement.step());
  if (!found || statement.column_type(0) == sqlite::ColumnType::Null) return std::string("<none>");
  return statement.column_text(0);
}

// The number of the workspace connection the run's kept carry holds (0
// when it holds none), the carry kept again as it was.
std::uint64_t kept_workspace_connection(ToyRun& run) {
  auto carry = quarn_gepa::take_gepa_step_carry(run.output_dir, run.config.run.run_id);
  std::uint64_t serial = 0;
  if (carry.open_run && carry.open_run->connections &&
      carry.open_run->connections->workspace) {
    serial = carry.open_run->connections->workspace->connection().serial();
  }
  quarn_gepa::keep_gepa_step_carry(run.output_dir, run.config.run.run_id, std::move(carry));
  return serial;
}

// Takes `steps` steps of `run`, none of which ends it.
void take_unfinished_steps(ToyRun& run, int steps) {
  for (int i = 0; i < steps; ++i) {
    ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
    ASSERT_FALSE(outcome.finished);
  }
}

// A cursor stored by another writer between two steps (here a pause, as the
// service's pause control stores it) is what the next step goes on from, not
// the run the step before kept in memory.
TEST(ServiceStepOpenRun, ACursorStoredByAnotherWriterIsRestored) {
  namespace workspace = quarn_optimizer_platform::workspace;
  namespace checkpoints = quarn_optimizer_platform::checkpoints;
  ToyRun run("service-step-other-writer");
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(take_unfinished_steps(run, 4));
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open_existing(
                                         run.output_dir / "golden" / "workspace.sqlite"));
    ASSERT_OK_AND_ASSIGN(auto cursor, quarn_gepa::load_gepa_cursor_from_workspace(store, "golden"));
    ASSERT_TRUE(cursor.has_value());
    ASSERT_NE(cursor->phase, quarn_gepa::GepaCursorPhase::Paused);
    cursor->phase = quarn_gepa::GepaCursorPhase::Paused;
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
    input.status = "paused";
    input.run_state = "paused";
    input.sequence_number = cursor->checkpoint_sequence;
    input.evaluation_stage = "paused";
    input.snapshot = cursor->to_json();
    run.clock.advance(std::chrono::seconds(1));
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(
        store, "golden", checkpoints::CheckpointRecord::from_input(std::move(input), run.clock)));
  }
  ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.action.kind, quarn_gepa::GepaTickAction::Kind::StageEntered);
  EXPECT_EQ(outcome.action.second, "paused");
}

// The bytes of the pages the connection caches.
std::int64_t cache_used(const sqlite::Connection& connection) {
  int used = 0;
  int highest = 0;
  EXPECT_EQ(sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
            SQLITE_OK);
  return used;
}

// Made with a connection's memos and destroyed with them: tells whether the
// connection was closed.
struct ClosedWatch {
  bool* closed = nullptr;
  ~ClosedWatch() {
    if (closed != nullptr) *closed = true;
  }
};

// The connections a step of a kept run leaves are those its next step goes
// on with while they still reach the run's files in this process: a file
// removed between the steps is opened (made) anew, and connections kept by
// another process (the one this process was forked from) are neither used
// nor closed here, since their close would fold and remove the logs that
// process writes.
TEST(ServiceStepOpenRun, TheNextStepGoesOnWithTheConnectionsTheStepBeforeKept) {
  struct Case {
    const char* name;
    // Run between the two steps on the run and on the carry the first left.
    void (*between)(const std::filesystem::path& workspace_path, quarn_gepa::GepaRunConnections&,
                    bool* closed);
    bool taken_up;
  };
  const Case kCases[] = {
      {"left as kept", [](const std::filesystem::path&, quarn_gepa::GepaRunConnections&,
                          bool*) {},
       true},
      {"workspace file removed",
       [](const std::filesystem::path& workspace_path, quarn_gepa::GepaRunConnections&, bool*) {
         for (const char* suffix : {"", "-wal", "-shm"}) {
           std::filesystem::remove(workspace_path.string() + suffix);
         }
       },
       false},
      {"kept by another process",
       [](const std::filesystem::path&, quarn_gepa::GepaRunConnections& connections,
          bool* closed) {
         connections.workspace->connection().kept<ClosedWatch>().closed = closed;
         connections.process += 1;
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToyRun run((std::string("service-step-connections-") + c.name).c_str());
    ASSERT_NO_FATAL_FAILURE(run.start());
    const auto workspace_path = run.output_dir / "golden" / "workspace.sqlite";
    ASSERT_NO_FATAL_FAILURE(take_unfinished_steps(run, 3));
    static bool closed = false;
    closed = false;
    std::uint64_t before = 0;
    {
      auto carry = quarn_gepa::take_gepa_step_carry(run.output_dir, "golden");
      ASSERT_NE(carry.open_run, nullptr);
      ASSERT_NE(carry.open_run->connections, nullptr);
      auto& connections = *carry.open_run->connections;
      ASSERT_TRUE(connections.workspace.has_value());
      auto& kept_connection = connections.workspace->connection();
      before = kept_connection.serial();
      // Kept between the steps without the pages it cached: a run kept open
      // holds no more than one opened afresh at its next step.
      const std::int64_t kept_pages = cache_used(kept_connection);
      ASSERT_OK(kept_connection.exec("PRAGMA quick_check"));
      EXPECT_LT(kept_pages * 4, cache_used(kept_connection));
      kept_connection.release_memory();
      c.between(workspace_path, connections, &closed);
      quarn_gepa::keep_gepa_step_carry(run.output_dir, "golden", std::move(carry));
    }
    ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
    ASSERT_FALSE(outcome.finished);
    const std::uint64_t after = kept_workspace_connection(run);
    EXPECT_NE(after, 0u);
    EXPECT_EQ(after == before, c.taken_up);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(std::filesystem::exists(workspace_path));
    ASSERT_OK_AND_ASSIGN(const std::string runs,
                         workspace_answer(workspace_path, "SELECT COUNT(*) FROM optimization_runs"));
    EXPECT_EQ(runs, "1");
  }
}


// The opening of a step that goes on with the connections of the step
// before writes the run's start and initial snapshots again only when what
// they say changed since (its configuration) or a row of them is missing:
// the rows the step before recorded are left as they are. Seen through the
// `updated_at` of the resolved configuration's and the limits' rows (which
// nothing else of a step writes), set apart by another connection between
// the steps (which stores no cursor: the connections are still taken up);
// every write of a row puts it back to the time of the write.
TEST(ServiceStepOpenRun, AKeptRunsOpeningRecordsItsStartAgainOnlyWhenItChanged) {
  struct Case {
    const char* name;
    // Run between the two steps: SQL on the run's workspace, and a change
    // of the configuration the next step is given.
    const char* sql;
    bool change_config;
    bool recorded_again;
  };
  const Case kCases[] = {
      {"left as kept", "", false, false},
      {"its configuration changed", "", true, true},
      {"its limits row removed", "DELETE FROM run_limits", false, true},
  };
  constexpr const char* kMarks =
      "UPDATE resolved_run_configs SET updated_at = 'set apart';"
      "UPDATE run_limits SET updated_at = 'set apart';";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToyRun run((std::string("service-step-opening-") + c.name).c_str());
    ASSERT_NO_FATAL_FAILURE(run.start());
    const auto workspace_path = run.output_dir / "golden" / "workspace.sqlite";
    ASSERT_NO_FATAL_FAILURE(take_unfinished_steps(run, 3));
    const std::uint64_t before = kept_workspace_connection(run);
    ASSERT_NE(before, 0u);
    {
      ASSERT_OK_AND_ASSIGN(auto connection, open_run_database(workspace_path));
      ASSERT_OK(connection.exec(kMarks));
      ASSERT_OK(connection.exec(c.sql));
    }
    if (c.change_config) run.config.disk_budget.soft_limit_gb += 1.0;
    ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
    ASSERT_FALSE(outcome.finished);
    EXPECT_EQ(kept_workspace_connection(run), before);
    ASSERT_OK_AND_ASSIGN(
        const std::string written,
        workspace_answer(workspace_path,
                         "SELECT (SELECT COUNT(*) FROM resolved_run_configs WHERE updated_at <> "
                         "'set apart') || ' ' || (SELECT COUNT(*) FROM run_limits WHERE "
                         "updated_at <> 'set apart')"));
    // The rows written by the step.
    EXPECT_EQ(written, c.recorded_again ? "1 1" : "0 0");
    ASSERT_OK_AND_ASSIGN(const std::string limits,
                         workspace_answer(workspace_path, "SELECT COUNT(*) FROM run_limits"));
    EXPECT_EQ(limits, "1");
  }
}

// Whether every group of stored scores has its score vector, as a rebuild
// from every stored score leaves them.
constexpr const char* kVectorsMissing =
    "SELECT COUNT(*) FROM (SELECT DISTINCT candidate_id, split, evaluation_stage FROM scores) g "
    "WHERE NOT EXISTS (SELECT 1 FROM score_vectors v WHERE v.run_id = 'golden' AND "
    "v.candidate_id = g.candidate_id AND v.split = g.split AND "
    "v.evaluation_stage = g.evaluation_stage)";

// Steps `run` until the seed's frames and score vectors are stored.
void step_until_score_vectors_are_stored(ToyRun& run, const std::filesystem::path& workspace_path) {
  for (int step = 0; step < 200; ++step) {
    ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
    ASSERT_FALSE(outcome.finished);
    ASSERT_OK_AND_ASSIGN(const std::string vectors,
                         workspace_answer(workspace_path, "SELECT COUNT(*) FROM score_vectors"));
    if (vectors != "0") return;
  }
  FAIL() << "no score vector was stored in 200 steps";
}

// A run kept open from step to step keeps what its registry saves wrote: the
// saves of its later steps rewrite the rows of what changed, not every score
// vector and comparison (deleted and built again from every stored score,
// as a first save does) nor the frames' rows again. Counted by triggers of
// the workspace file, which every step's connection runs.
TEST(ServiceStepOpenRun, TheRegistrySavesOfAKeptRunRewriteOnlyWhatChanged) {
  ToyRun run("service-step-registry-memo");
  ASSERT_NO_FATAL_FAILURE(run.start());
  const auto workspace_path = run.output_dir / "golden" / "workspace.sqlite";
  ASSERT_NO_FATAL_FAILURE(step_until_score_vectors_are_stored(run, workspace_path));
  ASSERT_OK_AND_ASSIGN(const std::string stored_before,
                       workspace_answer(workspace_path, "SELECT COUNT(*) FROM rollouts"));
  ASSERT_NE(stored_before, "0");
  {
    ASSERT_OK_AND_ASSIGN(auto connection, open_run_database(workspace_path));
    ASSERT_OK(connection.exec(
        "CREATE TABLE counted_writes (name TEXT);"
        "CREATE TRIGGER count_vector_deletes AFTER DELETE ON score_vectors BEGIN "
        "INSERT INTO counted_writes VALUES ('score_vectors deleted'); END;"
        "CREATE TRIGGER count_comparison_deletes AFTER DELETE ON pareto_comparisons BEGIN "
        "INSERT INTO counted_writes VALUES ('pareto_comparisons deleted'); END;"
        "CREATE TRIGGER count_rollout_rewrites AFTER UPDATE ON rollouts BEGIN "
        "INSERT INTO counted_writes VALUES ('rollouts rewritten'); END;"));
  }
  ASSERT_NO_FATAL_FAILURE(run.step_to_end());
  ASSERT_OK_AND_ASSIGN(const std::string saved_after,
                       workspace_answer(workspace_path, "SELECT COUNT(*) FROM candidates"));
  ASSERT_NE(saved_after, "1");
  ASSERT_OK_AND_ASSIGN(
      const std::string written,
      workspace_answer(workspace_path,
                       "SELECT group_concat(name || ' x' || n, ', ') FROM "
                       "(SELECT name, COUNT(*) AS n FROM counted_writes GROUP BY name)"));
  EXPECT_EQ(written, "<none>");
  ASSERT_OK_AND_ASSIGN(const std::string missing, workspace_answer(workspace_path, kVectorsMissing));
  EXPECT_EQ(missing, "0");
}

// A run whose rows another writer changed, storing a cursor of its own (as
// a second process stepping the run does), is saved by its next step as a
// first save is, from nothing: what the step before kept of its registry
// saves no longer says what is stored. The score vector deleted here is
// built again.
TEST(ServiceStepOpenRun, ARunChangedByAnotherWriterIsSavedAgainWhole) {
  namespace workspace = quarn_optimizer_platform::workspace;
  namespace checkpoints = quarn_optimizer_platform::checkpoints;
  ToyRun run("service-step-registry-other-writer");
  ASSERT_NO_FATAL_FAILURE(run.start());
  const auto workspace_path = run.output_dir / "golden" / "workspace.sqlite";
  ASSERT_NO_FATAL_FAILURE(step_until_score_vectors_are_stored(run, workspace_path));
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open_existing(workspace_path));
    ASSERT_OK(store.connection().exec(
        "DELETE FROM score_vectors WHERE evaluation_stage = 'seed_full_train'"));
    ASSERT_OK_AND_ASSIGN(auto cursor, quarn_gepa::load_gepa_cursor_from_workspace(store, "golden"));
    ASSERT_TRUE(cursor.has_value());
    checkpoints::CheckpointInput input;
    input.checkpoint_kind = std::string(checkpoints::kGepaCursorKind);
    input.status = "running";
    input.run_state = "running";
    input.sequence_number = cursor->checkpoint_sequence;
    input.evaluation_stage = "other_writer";
    input.snapshot = cursor->to_json();
    run.clock.advance(std::chrono::seconds(1));
    ASSERT_OK(workspace::record_checkpoint_compacting_previous(
        store, "golden", checkpoints::CheckpointRecord::from_input(std::move(input), run.clock)));
  }
  ASSERT_OK_AND_ASSIGN(const std::string deleted, workspace_answer(workspace_path, kVectorsMissing));
  ASSERT_NE(deleted, "0");
  // Restored, the run is opened afresh: the connection kept with the run
  // the other writer's cursor replaced is not taken up either.
  const std::uint64_t connection_before = kept_workspace_connection(run);
  ASSERT_NE(connection_before, 0u);
  ASSERT_OK_AND_ASSIGN(auto outcome, run.step());
  ASSERT_FALSE(outcome.finished);
  const std::uint64_t connection_after = kept_workspace_connection(run);
  EXPECT_NE(connection_after, 0u);
  EXPECT_NE(connection_after, connection_before);
  ASSERT_NO_FATAL_FAILURE(run.step_to_end());
  ASSERT_OK_AND_ASSIGN(const std::string missing, workspace_answer(workspace_path, kVectorsMissing));
  EXPECT_EQ(missing, "0");
}

// The proposer's key is read where the run reads its environment: given
// there alone, and absent from the process, it still reaches the chat
// endpoint (which refuses any other), and no file of the run holds it.
TEST(DirectRunProposerKey, AKeyGivenOnlyInTheRunsEnvironmentReachesTheChatEndpoint) {
  ::unsetenv(kApiKeyVariable);
  ToyRun run("direct-run-proposer-key");
  ASSERT_NO_FATAL_FAILURE(run.start());
  run.config.gepa.max_generations = 1;
  ASSERT_NO_FATAL_FAILURE(run.execute());
  const auto& chat = run.chat;
  const auto& output_dir = run.output_dir;

  ASSERT_OK_AND_ASSIGN(const auto requests, chat->requests());
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kApiKey);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(output_dir)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(quarn_test::read_file(entry.path()).find(kApiKey), std::string::npos)
        << entry.path();
  }
}

// The facts of a finished run that a kill and a resume must not change, and
// the work it must not leave open.
struct RunFacts {
  std::string winner;
  std::string heldout_reward;
  std::string rollouts;
  std::string proposer_jobs_by_generation;
  std::string open_effects;
  std::string open_jobs;
  std::string live_reservations;
};

Result<RunFacts> run_facts(const quarn_optimizer_platform::artifacts::GepaRunResult& result) {
  QUARN_TRY(auto connection, open_run_database(result.workspace_db_path));
  const auto one = [&](const std::string& sql) -> Result<std::string> {
    QUARN_TRY(auto statement, connection.prepare("SELECT CAST((" + sql + ") AS TEXT)"));
    QUARN_TRY(const bool found, statement.step());
    if (!found || statement.column_type(0) == sqlite::ColumnType::Null) return std::string("<none>");
    return statement.column_text(0);
  };
  RunFacts facts;
  facts.winner = result.best_candidate.value("candidate_id", "");
  QUARN_TRY(facts.heldout_reward, one("SELECT group_concat(candidate_id || '=' || heldout_reward) FROM "
                                      "(SELECT candidate_id, json_extract(record_json, '$.heldout_reward') "
                                      "AS heldout_reward FROM candidates ORDER BY candidate_id)"));
  QUARN_TRY(facts.rollouts, one("SELECT COALESCE(SUM(rollout_count), 0) FROM budget_commits"));
  QUARN_TRY(facts.proposer_jobs_by_generation,
            one("SELECT group_concat(subject_id || ':' || jobs) FROM (SELECT subject_id, COUNT(*) "
                "AS jobs FROM optimizer_jobs JOIN runtime_effects USING (run_id, job_id) WHERE kind "
                "= 'proposer' GROUP BY subject_id ORDER BY subject_id)"));
  QUARN_TRY(facts.open_effects, one("SELECT COUNT(*) FROM runtime_effects WHERE status IN "
                                    "('planned', 'admitted', 'running', 'leased')"));
  QUARN_TRY(facts.open_jobs, one("SELECT COUNT(*) FROM optimizer_jobs WHERE status IN ('pending', "
                                 "'leased', 'running', 'retry_scheduled')"));
  QUARN_TRY(facts.live_reservations,
            one("SELECT COUNT(*) FROM budget_reservations WHERE status IN ('reserved', 'planned', "
                "'active', 'leased', 'running')"));
  return facts;
}

// Runs `run` again to its end with no hook, as a resume does, and expects
// the uninterrupted run's result.
void expect_resumed_result(ToyRun& run, const RunFacts& expected) {
  ASSERT_OK_AND_ASSIGN(auto resumed,
                       quarn_gepa::execute_gepa_with_options(
                           run.config, {}, quarn_gepa::GepaRunServices{&run.clock, &run.environment}));
  ASSERT_OK_AND_ASSIGN(const RunFacts facts, run_facts(resumed));
  EXPECT_EQ(facts.winner, expected.winner);
  EXPECT_EQ(facts.heldout_reward, expected.heldout_reward);
  EXPECT_EQ(facts.rollouts, expected.rollouts);
  EXPECT_EQ(facts.proposer_jobs_by_generation, expected.proposer_jobs_by_generation);
  EXPECT_EQ(facts.open_effects, "0");
  EXPECT_EQ(facts.open_jobs, "0");
  EXPECT_EQ(facts.live_reservations, "0");
}

// A kill held where a generation's proposer job is planned and reserved but
// no checkpoint names it yet, then a resume to the end: the resumed run takes
// up that job (its request is the same), so the run ends as an uninterrupted
// one does, with one proposer job per generation and nothing left open.
TEST(DirectRunKilledAfterPlanningAProposerJob, ResumesToTheUninterruptedResultWithNothingLeftOpen) {
  using quarn_optimizer_platform::config::GepaPipelineMode;
  for (const GepaPipelineMode mode : {GepaPipelineMode::SyncSerial, GepaPipelineMode::AsyncPipelined}) {
    const std::string mode_name(quarn_optimizer_platform::config::to_text(mode));
    SCOPED_TRACE(mode_name);
    ToyRun reference(("proposer-kill-reference-" + mode_name).c_str());
    ASSERT_NO_FATAL_FAILURE(reference.start());
    reference.config.gepa.pipeline.mode = mode;
    ASSERT_OK_AND_ASSIGN(auto expected_result,
                         quarn_gepa::execute_gepa_with_options(
                             reference.config, {},
                             quarn_gepa::GepaRunServices{&reference.clock, &reference.environment}));
    ASSERT_OK_AND_ASSIGN(const RunFacts expected, run_facts(expected_result));
    EXPECT_EQ(expected.open_effects, "0");
    EXPECT_EQ(expected.open_jobs, "0");
    EXPECT_EQ(expected.live_reservations, "0");

    for (const std::uint64_t generation : {0u, 1u}) {
      SCOPED_TRACE("killed at generation " + std::to_string(generation));
      ToyRun run(("proposer-kill-" + mode_name + "-" + std::to_string(generation)).c_str());
      ASSERT_NO_FATAL_FAILURE(run.start());
      run.config.gepa.pipeline.mode = mode;
      quarn_gepa::GepaRunServices held{&run.clock, &run.environment};
      bool killed = false;
      held.proposer_job_planned = [&](std::uint64_t planned) -> quarn_optimizer_platform::Status {
        if (planned != generation || killed) return {};
        killed = true;
        return quarn_optimizer_platform::OptimizerError::io_errno("killed after planning", EINTR);
      };
      const auto interrupted = quarn_gepa::execute_gepa_with_options(run.config, {}, held);
      ASSERT_TRUE(killed);
      ASSERT_FALSE(interrupted.ok());
      ASSERT_NO_FATAL_FAILURE(expect_resumed_result(run, expected));
    }
  }
}

// A run killed in the middle of an event append leaves its feed ending in a
// piece of a line; the resumed run cuts it back, says so once, and ends as
// an uninterrupted run does.
TEST(DirectRunWithATornFeedLine, ResumesAndCompletesAsAnUninterruptedRun) {
  ToyRun reference("torn-feed-reference");
  ASSERT_NO_FATAL_FAILURE(reference.start());
  ASSERT_OK_AND_ASSIGN(auto expected_result,
                       quarn_gepa::execute_gepa_with_options(
                           reference.config, {},
                           quarn_gepa::GepaRunServices{&reference.clock, &reference.environment}));
  ASSERT_OK_AND_ASSIGN(const RunFacts expected, run_facts(expected_result));

  ToyRun run("torn-feed");
  ASSERT_NO_FATAL_FAILURE(run.start());
  quarn_gepa::GepaRunServices held{&run.clock, &run.environment};
  held.proposer_job_planned = [](std::uint64_t generation) -> quarn_optimizer_platform::Status {
    if (generation != 1) return {};
    return quarn_optimizer_platform::OptimizerError::io_errno("killed in an append", EINTR);
  };
  ASSERT_FALSE(quarn_gepa::execute_gepa_with_options(run.config, {}, held).ok());
  const auto feed = run.output_dir / "golden" / "events.jsonl";
  const std::string whole = quarn_test::read_file(feed);
  ASSERT_FALSE(whole.empty());
  quarn_test::write_file(feed, whole + R"({"fields":{"run_id":"golden"},"lane":null,"message":"Can)");

  ASSERT_NO_FATAL_FAILURE(expect_resumed_result(run, expected));
  const std::string text = quarn_test::read_file(feed);
  EXPECT_EQ(text.substr(0, whole.size()), whole);
  std::size_t said = 0;
  for (std::size_t at = text.find("events.feed.torn_line_cut"); at != std::string::npos;
       at = text.find("events.feed.torn_line_cut", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u);
  ASSERT_OK(quarn_optimizer_platform::events::read_existing_records(feed));
}

}  // namespace
