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

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gepa/driver.hpp"
#include "gepa/run.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/sqlite.hpp"
#include "platform/base/system.hpp"
#include "platform/config.hpp"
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
    // SQLite's own datetime('now'); the run's clock stands in 2023.
    static const std::regex kSqliteNow(R"(20(2[4-9]|[3-9][0-9])-[0-9]{2}-[0-9]{2}[ T][0-9:.]{8,}Z?)");
    return std::regex_replace(value, kSqliteNow, "{NOW}");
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
  static bool measured(const std::string& key) {
    static const std::regex kMeasured(
        R"(((^|_)(seconds|latency|elapsed|duration|ms|per_second|per_minute|concurrency|bytes)(_|$))|^predicted_crossing_at)");
    return std::regex_search(key, kMeasured);
  }

 private:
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
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  for (auto& section : sections) {
    std::string out;
    out.reserve(section.text.size());
    const std::string& text = section.text;
    std::size_t at = 0;
    while (at < text.size()) {
      if (!hex(text[at])) {
        out.push_back(text[at++]);
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && hex(text[end])) ++end;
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

// Every table of the workspace, its rows in the order they were written.
Result<std::vector<Section>> workspace_sections(const std::filesystem::path& path,
                                                const Volatile& fix) {
  QUARN_TRY(auto connection, sqlite::Connection::open(path.string()));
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
};

TEST(DirectRunGolden, FixedRunStoresTheSameRowsFeedsAndCheckpoints) {
  ToyRun run("direct-run-golden");
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.execute());
  const auto& scratch = run.scratch;
  const auto& output_dir = run.output_dir;
  const auto& container = run.container;
  const auto& chat = run.chat;

  const Volatile fix({{scratch.path().string(), "{SCRATCH}"},
                      {container->url(), "{CONTAINER}"},
                      {chat->url(), "{CHAT}"}});
  const auto run_dir = output_dir / "golden";
  ASSERT_OK_AND_ASSIGN(auto sections, workspace_sections(run_dir / "workspace.sqlite", fix));
  for (const char* feed : {"events.jsonl", "events.optimizer.jsonl"}) {
    sections.push_back(feed_section(run_dir / feed, fix));
  }

  name_hex_runs(sections);

  Json digests = Json::object();
  for (const auto& section : sections) {
    digests[section.name] = Json{{"rows", section.rows},
                                 {"sha256", quarn_optimizer_platform::digest::sha256_hex(section.text)}};
  }
  if (const char* dump = std::getenv("QUARN_GOLDEN_DUMP"); dump != nullptr && *dump) {
    std::filesystem::create_directories(dump);
    for (const auto& section : sections) {
      ASSERT_OK(real_file_system().replace(std::filesystem::path(dump) / (section.name + ".txt"),
                                           section.text));
    }
  }
  const std::filesystem::path golden =
      std::filesystem::path(QUARN_SOURCE_DIR) / "tests/cpp/gepa/golden/direct_run_digests.json";
  if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
    ASSERT_OK(real_file_system().replace(golden, digests.dump(2) + "\n"));
  }
  ASSERT_OK_AND_ASSIGN(const std::string stored, real_file_system().read(golden));
  ASSERT_OK_AND_ASSIGN(const Json expected, quarn_optimizer_platform::json_reader::parse_json(stored));
  // One section at a time, so a red run names what changed.
  for (const auto& [name, digest] : expected.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(digests.contains(name));
    EXPECT_EQ(digests[name], digest);
  }
  EXPECT_EQ(digests.size(), expected.size());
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

}  // namespace
