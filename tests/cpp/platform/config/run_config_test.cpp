/*
 * Takes the run configuration from TOML or JSON text to a validated value. Loading a file goes
 * through reading, decoding, path and pool address handling and validation, and the first failure
 * is what the caller gets; decoding from text alone stops before paths are resolved or values
 * validated. Small fakes stand in for the working directory, the environment and the home
 * directories, while tests that need real files write them to a scratch directory. One table
 * changes copies of a valid configuration to pin both the messages and the order of the checks.
 * The JSON tests cover round trips and the forms the reader accepts.
 */
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/config.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using quarn_test::ScratchDir;
using quarn_test::write_file;

// The real files, seen from a chosen working directory.
class WorkingDirFiles final : public ConfigFiles {
 public:
  explicit WorkingDirFiles(std::string working_dir) : working_dir_(std::move(working_dir)) {}
  Result<std::string> read_text(const std::string& path) const override {
    // Relative paths are joined here, so a bare file name can be tested without changing the
    // working directory of the whole test process.
    return real_config_files().read_text(is_absolute_path(path) ? path
                                                                : join_path(working_dir_, path));
  }
  std::optional<std::string> current_dir() const override { return working_dir_; }
  bool exists(const std::string& path) const override { return real_config_files().exists(path); }

 private:
  std::string working_dir_;
};

// A home directory tree for the proposer's ChatGPT check: every path is missing.
class NoHomes final : public HomeFileSystem {
 public:
  // The error is the same for any path, so a validation that looks for a home directory cannot
  // pick up one from the machine running the tests.
  Result<std::string> canonical(const std::string& path) const override {
    return OptimizerError::io(path, error::IoSource::other("no such home"));
  }
  Kind kind(const std::string& path) const override {
    (void)path;
    return Kind::Missing;
  }
};

// Both are constant and hold no entries, so the tests can share them without affecting one
// another.
const NoHomes kNoHomes;
const system::MapEnvironment kNoVariables;

// The least that passes validation here: an address, train and held-out ids, a target module for
// the policy check, and task pools whose ids come from the taskset. The text ends inside
// [gepa.task_pools], so anything appended must begin with its own table header. Subtables such as
// [container.pool] may follow, but a second [container] is a syntax error.
constexpr const char* kValidBase =
    "[run]\nrun_id = 'r1'\n"
    "[container]\nurl = 'http://127.0.0.1:9'\n"
    "[taskset]\ntrain_ids = ['t1', 't2']\nheldout_ids = ['h1']\n"
    "[candidate]\ntarget_modules = ['system_prompt']\n"
    "[gepa.task_pools]\npareto = ['t1']\nminibatch = ['t1', 't2']\nreflection = ['t1', 't2']\n"
    "heldout = ['h1']\n";

// Runs the whole load on a real file. A name used again overwrites the earlier file, which lets a
// loop of cases or a second environment reuse one name.
Result<QuarnOptimizerConfig> load(const ScratchDir& dir, const std::string& name,
                                  const std::string& text,
                                  const system::Environment& environment = kNoVariables) {
  write_file(dir.path() / name, text);
  return QuarnOptimizerConfig::from_toml_file(dir.file(name), real_config_files(), environment,
                                              kNoHomes);
}

// Gives "ok" or the full error text, so a table can hold successes and failures in one column of
// strings.
std::string decode_text(const Result<QuarnOptimizerConfig>& result) {
  if (result.ok()) return "ok";
  return result.error().to_string();
}

TEST(RunConfigLoadTest, ReadFailuresAreIoErrorsNamingThePathAsGiven) {
  ScratchDir dir;
  // The byte E9 is an accented letter in Latin-1. In UTF-8 it opens a three-byte sequence, and the
  // quote that follows cannot continue it, so the text is invalid.
  write_file(dir.path() / "latin1.toml", "[run]\nrun_id = '\xe9'\n");
  const std::string missing = dir.file("missing.toml");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  // The numbers in the messages are the Linux error codes, 2 for a missing file and 21 for a
  // directory. The path in front is the one the caller passed, not a shortened or canonical form.
  const Case kCases[] = {
      {"missing file", missing,
       "io error at " + missing + ": No such file or directory (os error 2)"},
      {"directory", dir.path().string(), "io error at " + dir.path().string() + ": Is a directory (os error 21)"},
      {"not UTF-8", dir.file("latin1.toml"),
       "io error at " + dir.file("latin1.toml") + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result =
        QuarnOptimizerConfig::from_toml_file(c.path, real_config_files(), kNoVariables, kNoHomes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(RunConfigLoadTest, DecodeFailuresShowTheFiveLineLayout) {
  ScratchDir dir;
  const auto unknown = load(dir, "colour.toml", "[run]\nrun_id = 'r'\ncolour = 1\n");
  // `colour` is read inside [run], so the run section refuses it.
  EXPECT_EQ(decode_text(unknown),
            "toml decode error: TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | colour = 1\n"
            "  | ^^^^^^\n"
            "unknown field `colour`, expected one of `run_id`, `output_dir`, `seed`, `correlation`\n");

  const auto root_key = load(dir, "root.toml", "# settings\n\ncolour = 1\n");
  ASSERT_FALSE(root_key.ok());
  EXPECT_EQ(root_key.error().kind(), ErrorKind::TomlDecode);
  EXPECT_EQ(decode_text(root_key),
            "toml decode error: TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | colour = 1\n"
            "  | ^^^^^^\n"
            "unknown field `colour`, expected one of `run`, `container`, `taskset`, `candidate`, "
            "`seed_candidate`, `policy`, `proposer`, `gepa`, `tresslin_workflow`, `cache`, "
            "`disk_budget`\n");

  // The key has 23 characters and " = " adds three, so the value starts at column 27. Two carets
  // mark the two characters of -1.
  const auto timeout = load(dir, "timeout.toml", "[container]\nstartup_timeout_seconds = -1\n");
  EXPECT_EQ(decode_text(timeout),
            "toml decode error: TOML parse error at line 2, column 27\n"
            "  |\n"
            "2 | startup_timeout_seconds = -1\n"
            "  |                           ^^\n"
            "invalid value: integer `-1`, expected u64\n");

  const auto twice = load(dir, "twice.toml", "[run]\nseed = 1\n[run]\nseed = 2\n");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), ErrorKind::TomlDecode);
  EXPECT_NE(decode_text(twice).find("TOML parse error at line 3"), std::string::npos)
      << decode_text(twice);
}

TEST(RunConfigLoadTest, RootKeysAreExactAndSeedCandidateHoldsTexts) {
  struct Case {
    const char* name;
    const char* document;
    const char* message;
  };
  // These go through the text reader, so only the message is compared and no path or validation
  // step can interfere. Names match exactly, with no change of case and no trimming. A TOML
  // date-time reaches the decoder as a map with one private key, which is why the run section
  // complains of an unknown field there and not of a wrong type.
  const Case kCases[] = {
      {"capital section", "[Run]\n",
       "unknown field `Run`, expected one of `run`, `container`, `taskset`, `candidate`, "
       "`seed_candidate`, `policy`, `proposer`, `gepa`, `tresslin_workflow`, `cache`, `disk_budget`"},
      {"quoted key with a blank", "[\"run \"]\n",
       "unknown field `run `, expected one of `run`, `container`, `taskset`, `candidate`, "
       "`seed_candidate`, `policy`, `proposer`, `gepa`, `tresslin_workflow`, `cache`, `disk_budget`"},
      {"seed candidate string", "seed_candidate = 'x'\n",
       "invalid type: string \"x\", expected a map"},
      {"seed candidate integer entry", "[seed_candidate]\nprompt = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"run integer", "run = 5\n", "invalid type: integer `5`, expected struct RunConfig"},
      {"run date-time", "run = 1979-05-27T07:32:00Z\n",
       "unknown field `$__toml_private_datetime`, expected one of `run_id`, `output_dir`, `seed`, "
       "`correlation`"},
      {"disk budget key", "[disk_budget]\nlimit = 1\n",
       "unknown field `limit`, expected one of `enabled`, `soft_limit_gb`, `hard_limit_gb`, `path`"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = QuarnOptimizerConfig::from_toml_text(c.document);
    ASSERT_FALSE(result.ok());
    // The lookup gives null when the error is of another kind, so the assertion below has to stop
    // the case before the pointer is used.
    const auto* decode = result.error().get_if<error::TomlDecodeKind>();
    ASSERT_NE(decode, nullptr) << result.error().to_string();
    EXPECT_EQ(decode->error.message, c.message);
  }
}

TEST(RunConfigLoadTest, AbsentSectionsTakeTheirWholeTableValues) {
  // Text without any section decodes, although a file with the same content would fail validation
  // for want of an address.
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig empty,
                       QuarnOptimizerConfig::from_toml_text("# nothing but a comment\n"));
  QuarnOptimizerConfig expected = QuarnOptimizerConfig::default_value();
  // A run id is made up anew when none is given, so two defaults never compare equal as they are.
  // Copying the id over lets the rest be compared in one step.
  EXPECT_NE(empty.run.run_id, expected.run.run_id);
  expected.run.run_id = empty.run.run_id;
  EXPECT_EQ(empty, expected);
  // An absent section and a section with absent keys differ. Without [container] the timeout is 0,
  // while a [container] that sets only the address gets 30, as checked further down. Merging the
  // two kinds of default would change what existing files mean.
  EXPECT_EQ(empty.container.startup_timeout_seconds, 0u);
  EXPECT_EQ(empty.cache.mode, CacheConfigMode::Readwrite);
  EXPECT_FALSE(empty.cache.path);
  EXPECT_TRUE(empty.disk_budget.enabled);
  EXPECT_EQ(empty.disk_budget.soft_limit_gb, 5.0);
  EXPECT_EQ(empty.disk_budget.hard_limit_gb, 10.0);
  EXPECT_TRUE(empty.seed_candidate.empty());

  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig present,
                       QuarnOptimizerConfig::from_toml_text(
                           "[container]\nurl = 'http://c'\n[seed_candidate]\nb = '2'\na = '1'\n"));
  EXPECT_EQ(present.container.startup_timeout_seconds, 30u);
  // The entries are written b before a, but the map is ordered by key, so the order in the file is
  // lost.
  EXPECT_EQ(present.seed_candidate, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(RunConfigLoadTest, RelativePathsResolveAgainstTheFileDirectory) {
  ScratchDir dir;
  const std::string base = dir.path().string();
  ASSERT_OK_AND_ASSIGN(
      const QuarnOptimizerConfig config,
      load(dir, "run.toml",
           std::string(kValidBase) +
               "[run.correlation]\nexperiment_id = 'e'\narm_id = 'a'\nblock_id = 'b'\nreplicate = 1\n"
               "trial_id = 't'\nplan_digest = 'p'\nsubject = ['k', 'i', 'd']\n"
               "[cache]\npath = 'cache.sqlite'\n"
               "[tresslin_workflow]\nspec = ' spec.yaml '\n"
               "[disk_budget]\npath = 'relative'\n"));
  // The file sets no output directory. The default is relative as well and resolves in the same
  // way as a path that was written out.
  EXPECT_EQ(config.run.output_dir, base + "/runs");
  EXPECT_EQ(config.cache.path, std::optional<std::string>(base + "/cache.sqlite"));
  // The blanks around the name are removed before joining; otherwise they would end up inside the
  // path.
  EXPECT_EQ(config.tresslin_workflow.spec, base + "/spec.yaml");
  // Left as written.
  EXPECT_EQ(config.disk_budget.path, std::optional<std::string>("relative"));

  ASSERT_OK_AND_ASSIGN(
      const QuarnOptimizerConfig absolute,
      load(dir, "abs.toml",
           std::string(kValidBase) + "[container.pool]\npool_id = 'p'\n"
                                     "[tresslin_workflow]\nspec = '   '\n"
                                     "[proposer]\ncommand = ['codex', 'app-server']\n"));
  // A value of blanks only is neither trimmed nor joined. Joining it would turn an empty setting
  // into the path of the configuration's directory.
  EXPECT_EQ(absolute.tresslin_workflow.spec, "   ");
  EXPECT_EQ(absolute.proposer.command, (std::vector<std::string>{"codex", "app-server"}));

  // Proposer command entries are looked for upward from the file's directory.
  std::filesystem::create_directories(dir.path() / "cfg");
  // The script sits beside cfg and not in it, so the search has to go up one level from the file's
  // directory to find it.
  std::filesystem::create_directories(dir.path() / "tools");
  write_file(dir.path() / "tools" / "launch.js", "");
  ASSERT_OK_AND_ASSIGN(
      const QuarnOptimizerConfig searched,
      load(dir, "cfg/run.toml",
           std::string(kValidBase) + "[proposer]\ncommand = ['node', 'tools/launch.js', 'tools/none.js']\n"));
  // An entry is replaced only when a file is found for it. "node" and "tools/none.js" match
  // nothing and stay as written, so plain program names and flags are not turned into paths.
  EXPECT_EQ(searched.proposer.command,
            (std::vector<std::string>{"node", base + "/tools/launch.js", "tools/none.js"}));
  // The output directory takes no part in the upward search: it is joined to cfg, where the file
  // lies, even though the command was found one level higher.
  EXPECT_EQ(searched.run.output_dir, base + "/cfg/runs");

  // A bare file name resolves against the working directory.
  const WorkingDirFiles from_dir(base);
  write_file(dir.path() / "bare.toml",
             std::string(kValidBase) + "[cache]\npath = 'cache.sqlite'\n[container]\n");
  const auto bare = QuarnOptimizerConfig::from_toml_file("bare.toml", from_dir, kNoVariables, kNoHomes);
  // The second [container] header is a syntax error, reported before anything else.
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().kind(), ErrorKind::TomlDecode);
  // The same file is written again without the repeated header, so that the load now gets as far
  // as resolving paths.
  write_file(dir.path() / "bare.toml", std::string(kValidBase) + "[cache]\npath = 'cache.sqlite'\n");
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig bare_ok, QuarnOptimizerConfig::from_toml_file(
                                                               "bare.toml", from_dir, kNoVariables, kNoHomes));
  // The name has no directory part to resolve against, so the working directory given by the fake
  // takes its place.
  EXPECT_EQ(bare_ok.cache.path, std::optional<std::string>(base + "/cache.sqlite"));
  EXPECT_EQ(bare_ok.run.output_dir, base + "/runs");
}

// A working directory and a set of existing paths, nothing else.
class FixedFiles final : public ConfigFiles {
 public:
  // Existence is decided by exact text: a path counts only if it is spelled as in the set. Tests
  // must therefore list paths in the joined form that the resolution asks for.
  FixedFiles(std::string working_dir, std::set<std::string> existing)
      : working_dir_(std::move(working_dir)), existing_(std::move(existing)) {}
  Result<std::string> read_text(const std::string& path) const override {
    // Reading fails for any path, which leaves the working directory and the set of existing paths
    // as the only things a resolution can learn from this fake.
    return OptimizerError::io(path, error::IoSource::other("no files here"));
  }
  std::optional<std::string> current_dir() const override { return working_dir_; }
  bool exists(const std::string& path) const override { return existing_.count(path) > 0; }

 private:
  std::string working_dir_;
  std::set<std::string> existing_;
};

TEST(RunConfigLoadTest, ResolutionTouchesEveryPathSettingAndNothingElse) {
  // Decoding from text keeps the paths as written, so the explicit call below is the only
  // resolution that takes place.
  ASSERT_OK_AND_ASSIGN(
      QuarnOptimizerConfig config,
      QuarnOptimizerConfig::from_toml_text(
          "[run]\noutput_dir = '../out'\n"
          "[container]\ncwd = ''\ncommand = ['./serve.sh']\n"
          "[cache]\npath = '/abs/cache.sqlite'\n"
          "[disk_budget]\npath = 'guard'\n"
          "[proposer]\ncommand = ['node', 'tools/launch.js', 'tools/missing.js', '/bin/sh']\n"
          "codex_home = 'home'\n"
          "[proposer.prompt]\nbest_practices_path = 'bp.md'\n"
          "[proposer.nano_codex]\nrecord_dir = 'rec'\nreplay_dir = '/replay'\n"
          "[tresslin_workflow]\nspec = ' spec.yaml '\n"));
  // One script lies a level above the configuration's directory and the other inside it. The
  // second is there to show that an existing file alone does not get a container argument
  // rewritten.
  const FixedFiles files("/home/u", {"/srv/tools/launch.js", "/srv/cfg/serve.sh"});
  config.resolve_relative_paths("/srv/cfg", files);
  // Joining is done on the text alone: the ".." stays in the path and is not folded into /srv/out.
  EXPECT_EQ(config.run.output_dir, "/srv/cfg/../out");
  // An empty working directory still counts as set. It is joined like any other relative path,
  // which leaves the trailing slash.
  EXPECT_EQ(config.container.cwd, std::optional<std::string>("/srv/cfg/"));
  // Container arguments stay as written even though /srv/cfg/serve.sh exists; only the proposer's
  // command is searched for.
  EXPECT_EQ(config.container.command, (std::vector<std::string>{"./serve.sh"}));
  EXPECT_EQ(config.cache.path, std::optional<std::string>("/abs/cache.sqlite"));
  // The disk budget path and the proposer's codex_home further down are left as written, unlike
  // the other relative paths here.
  EXPECT_EQ(config.disk_budget.path, std::optional<std::string>("guard"));
  // The search tries /srv/cfg/tools/launch.js, which is not in the set, and then finds the file
  // under /srv. The missing script keeps its relative form, and /bin/sh is absolute already.
  EXPECT_EQ(config.proposer.command,
            (std::vector<std::string>{"node", "/srv/tools/launch.js", "tools/missing.js", "/bin/sh"}));
  EXPECT_EQ(config.proposer.codex_home, std::optional<std::string>("home"));
  EXPECT_EQ(config.proposer.prompt.best_practices_path, std::optional<std::string>("/srv/cfg/bp.md"));
  EXPECT_EQ(config.proposer.nano_codex.record_dir, std::optional<std::string>("/srv/cfg/rec"));
  EXPECT_EQ(config.proposer.nano_codex.replay_dir, std::optional<std::string>("/replay"));
  EXPECT_EQ(config.tresslin_workflow.spec, "/srv/cfg/spec.yaml");
}

// The container's command is started in the configuration's directory when
// no working directory is set, so the relative paths of its arguments are
// read against the file, as they are everywhere else in it.
TEST(RunConfigLoadTest, AContainerCommandWithoutWorkingDirectoryRunsInTheFilesDirectory) {
  struct Case {
    const char* name;
    const char* container;
    std::optional<std::string> cwd;
  };
  // The directory is filled in only when there is a command to start. A relative cwd is joined to
  // the file's directory, giving /srv/cfg/work, and a container with just an address keeps no cwd
  // at all.
  const Case kCases[] = {
      {"command, no cwd", "command = ['python3', '../fakes/serve.py', 'scenario.json']\n",
       std::string("/srv/cfg")},
      {"command and cwd", "command = ['python3', 'serve.py']\ncwd = 'work'\n",
       std::string("/srv/cfg/work")},
      {"no command", "url = 'http://127.0.0.1:1'\n", std::nullopt},
  };
  const FixedFiles files("/home/u", {});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(QuarnOptimizerConfig config, QuarnOptimizerConfig::from_toml_text(
                                                          std::string("[container]\n") + c.container));
    // Kept to show that the arguments are not rewritten. "../fakes/serve.py" still works as
    // written because the command starts in /srv/cfg.
    const auto command = config.container.command;
    config.resolve_relative_paths("/srv/cfg", files);
    EXPECT_EQ(config.container.cwd, c.cwd);
    EXPECT_EQ(config.container.command, command);
  }
  // A file named by a relative path: its directory, made absolute.
  ASSERT_OK_AND_ASSIGN(QuarnOptimizerConfig relative, QuarnOptimizerConfig::from_toml_text(
                                                          "[container]\ncommand = ['./serve.sh']\n"));
  // The directory is relative itself, so the working directory /home/u goes in front. Without that
  // the stored path would change meaning with the process that uses it.
  relative.resolve_relative_paths("examples/task", files);
  EXPECT_EQ(relative.container.cwd, std::optional<std::string>("/home/u/examples/task"));
}

TEST(RunConfigLoadTest, StepsRunInOrderAndTheFirstFailureIsReported) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string document;
    std::string outcome;
  };
  const Case kCases[] = {
      {"empty file fails validation", "",
       "configuration error: container.url or container.pool.pool_id is required"},
      {"decode failure hides validation", "[run]\nrun_id = ''\nseed = -1\n",
       "toml decode error: TOML parse error at line 3, column 8\n  |\n3 | seed = -1\n  |        ^^\n"
       "invalid value: integer `-1`, expected u64\n"},
      {"pool failure before validation", "[run]\nrun_id = ''\n[container.pool]\npool_id = 'a/b'\n",
       "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"blank pool id before validation", "[container.pool]\npool_id = ' '\n",
       "configuration error: container.pool.pool_id is required when container.pool is set"},
      {"validation failure", std::string(kValidBase) + "[policy]\nprovider = ''\n",
       "configuration error: policy.provider must be non-empty"},
      {"valid", kValidBase, "ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases take turns with one file, which is rewritten before it is loaded.
    EXPECT_EQ(decode_text(load(dir, "case.toml", c.document)), c.outcome);
  }
}

TEST(RunConfigLoadTest, PoolAddressWithAndWithoutTheBackendVariable) {
  ScratchDir dir;
  const std::string document = std::string(kValidBase) +
                               "[container.pool]\npool_id = ' p1 '\ntask_id = 't1'\n";
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig without, load(dir, "pool.toml", document));
  // The address built from the pool replaces the one that the valid base sets. The blanks around
  // p1 are removed before it becomes a path segment.
  EXPECT_EQ(without.container.url,
            std::optional<std::string>(std::string(kDefaultPoolServiceBaseUrl) +
                                       "/v1/pools/p1/tasks/t1/container"));
  // The file names no variable for the bearer token, so the pool supplies this one.
  EXPECT_EQ(without.container.auth_bearer_env, std::optional<std::string>("QUARN_API_KEY"));

  system::MapEnvironment environment;
  environment.set("QUARN_BACKEND_URL", " https://pools.test/api/ ");
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig with, load(dir, "pool.toml", document, environment));
  EXPECT_EQ(with.container.url,
            std::optional<std::string>("https://pools.test/v1/pools/p1/tasks/t1/container"));
}

// One setting changed in a valid configuration, and the message validation
// gives; several changes show which check hides which.
TEST(RunConfigValidateTest, ChecksRunInTheirFixedOrder) {
  using Config = QuarnOptimizerConfig;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string outcome;
  };
  // Shared by the cases that clear the target modules. The base has no [policy] table, yet the
  // check applies, because the policy is enabled by default.
  const std::string kPolicyTargets =
      "GEPA policy runs require candidate.target_modules so prompt delivery assertions can be "
      "bound to candidate fields";
  // Where a case breaks two settings, the expected message tells which check runs first. A loosely
  // written mode passes if trimming and lower case make it valid, and some messages quote that
  // reduced form: " Best " is reported as "best", while "Allow-Direct" is quoted as written. A
  // margin of -0.0 is not below zero and passes, whereas the smallest negative number does not.
  // The blank direction key is reported although the wrong value "sideways" is listed before it.
  const Case kCases[] = {
      {"valid base", [](Config&) {}, "ok"},
      {"blank run id", [](Config& c) { c.run.run_id = " \t"; }, "run.run_id is required"},
      {"run id hides the taskset",
       [](Config& c) {
         // Both settings are wrong, and the run id is the one reported.
         c.run.run_id = "";
         c.taskset.train_ids.clear();
       },
       "run.run_id is required"},
      {"no address", [](Config& c) { c.container.url.reset(); },
       "container.url or container.pool.pool_id is required"},
      {"blank address and blank pool id",
       [](Config& c) {
         // Blank text counts as missing for the address and the pool id alike, so neither
         // satisfies the requirement.
         c.container.url = " ";
         c.container.pool = ContainerPoolTargetConfig{" ", {}, {}, "QUARN_API_KEY"};
       },
       "container.url or container.pool.pool_id is required"},
      {"blank address with a pool id",
       [](Config& c) {
         // A pool id is enough for validation even while the address is blank, since only one of
         // the two is required.
         c.container.url = " ";
         c.container.pool = ContainerPoolTargetConfig{"p", {}, {}, "QUARN_API_KEY"};
       },
       "ok"},
      {"no train ids", [](Config& c) { c.taskset.train_ids.clear(); },
       "taskset.train_ids must contain at least one task id"},
      {"no held-out ids", [](Config& c) { c.taskset.heldout_ids.clear(); },
       "taskset.heldout_ids must contain at least one task id"},
      {"blank target module before gepa",
       [](Config& c) {
         // One blank entry among good ones is refused, and the wrong minibatch size stays hidden
         // behind it.
         c.candidate.target_modules = {"m", "  "};
         c.gepa.minibatch_size = 0;
       },
       "candidate.target_modules entries must be non-empty"},
      {"minibatch size", [](Config& c) { c.gepa.minibatch_size = 0; },
       "gepa.minibatch_size must be positive"},
      {"gepa keys before the policy",
       [](Config& c) {
         // The plain gepa keys are checked before the policy. The gepa subtables come after it, as
         // the leakage case below shows, so the gepa checks run in two parts.
         c.gepa.max_total_rollouts = 0;
         c.policy.provider = "";
       },
       "gepa.max_total_rollouts must be positive"},
      {"held-out rollouts", [](Config& c) { c.gepa.max_heldout_rollouts = 0; },
       "gepa.max_heldout_rollouts must be positive when set"},
      {"poll interval", [](Config& c) { c.gepa.rollout_poll_interval_ms = 0; },
       "gepa.rollout_poll_interval_ms must be positive"},
      {"submission mode written loosely", [](Config& c) { c.gepa.rollout_submission_mode = "SYNC "; },
       "ok"},
      {"submission mode", [](Config& c) { c.gepa.rollout_submission_mode = "sync_serial"; },
       "gepa.rollout_submission_mode must be sync or async, got \"sync_serial\""},
      {"synchronous runs keep positive polling",
       [](Config& c) {
         // Synchronous submission does not switch off the checks on the asynchronous settings; a
         // timeout of zero is still refused.
         c.gepa.rollout_submission_mode = "sync";
         c.gepa.rollout_async_timeout_seconds = 0;
       },
       "gepa.rollout_async_timeout_seconds must be positive"},
      {"tolerance of one", [](Config& c) { c.gepa.rollout_failure_rate_tolerance = 1.0; }, "ok"},
      {"tolerance above one", [](Config& c) { c.gepa.rollout_failure_rate_tolerance = 1.0000001; },
       "gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0"},
      {"frontier written loosely", [](Config& c) { c.gepa.frontier_type = " Per-Example "; }, "ok"},
      {"frontier", [](Config& c) { c.gepa.frontier_type = "pareto"; },
       "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got "
       "\"pareto\""},
      {"blank selection objective", [](Config& c) { c.gepa.selection_objective = " "; },
       "gepa.selection_objective must be non-empty when set"},
      {"blank objective key", [](Config& c) { c.gepa.objective_keys = {"score", ""}; },
       "gepa.objective_keys entries must be non-empty"},
      {"blank direction key sorts first",
       [](Config& c) { c.gepa.objective_directions = {{"a", "sideways"}, {" ", "up"}}; },
       "gepa.objective_directions keys must be non-empty"},
      {"direction value",
       [](Config& c) { c.gepa.objective_directions = {{"a", "sideways"}, {"b", "up"}}; },
       "gepa.objective_directions values must be maximize/higher_is_better or "
       "minimize/lower_is_better; got \"sideways\""},
      {"negative zero margin", [](Config& c) { c.gepa.minibatch_accept_margin = -0.0; }, "ok"},
      {"negative margin",
       [](Config& c) { c.gepa.minibatch_accept_margin = -std::numeric_limits<double>::denorm_min(); },
       "gepa.minibatch_accept_margin must be finite and non-negative"},
      {"acceptance criterion", [](Config& c) { c.gepa.acceptance_criterion = " Best "; },
       "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got \"best\""},
      {"minibatch criterion after the margin",
       [](Config& c) {
         // Infinity is above zero but not finite, so the margin fails. It is reported ahead of the
         // minibatch criterion.
         c.gepa.minibatch_acceptance_criterion = "x";
         c.gepa.minibatch_accept_margin = std::numeric_limits<double>::infinity();
       },
       "gepa.minibatch_accept_margin must be finite and non-negative"},
      {"gepa criteria before the policy",
       [](Config& c) {
         // The same wrong criterion is reported once the margin is good, and it still comes ahead
         // of the blank policy provider.
         c.gepa.minibatch_acceptance_criterion = "x";
         c.policy.provider = "";
       },
       "gepa.minibatch_acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got \"x\""},
      {"policy check", [](Config& c) { c.policy.provider = " "; }, "policy.provider must be non-empty"},
      {"policy targets", [](Config& c) { c.candidate.target_modules.clear(); }, kPolicyTargets},
      {"policy targets hide a wrong proxy mode",
       [](Config& c) {
         // The targets are missing and the proxy mode is wrong. The message is about the proxy
         // mode, so that check runs before the one for the targets.
         c.candidate.target_modules.clear();
         c.policy.proxy_mode = "allow_direct";
       },
       "policy.proxy_mode must be proxy_only or assert_proxy; got \"allow_direct\""},
      {"allow direct with targets", [](Config& c) { c.policy.proxy_mode = "Allow-Direct"; },
       "policy.proxy_mode must be proxy_only or assert_proxy; got \"Allow-Direct\""},
      {"disabled policy needs no targets",
       [](Config& c) {
         // The settings that fail in the cases above pass here, because a disabled policy is
         // checked for neither its proxy mode nor its targets.
         c.policy.enabled = false;
         c.policy.proxy_mode = "allow_direct";
         c.candidate.target_modules.clear();
       },
       "ok"},
      {"policy targets before the sub-tables",
       [](Config& c) {
         // The missing targets are reported although the leakage setting is wrong too, which
         // places the policy ahead of the gepa subtables.
         c.candidate.target_modules.clear();
         c.gepa.leakage.min_span_chars = 0;
       },
       kPolicyTargets},
      {"objective acceptance",
       [](Config& c) { c.gepa.objective_acceptance.min_objective_delta = -1.0; },
       "gepa.objective_acceptance.min_objective_delta must be finite and non-negative"},
      {"selector", [](Config& c) { c.gepa.candidate_selector.name = "greedy"; },
       "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
       "current_best, top_k_pareto, or epsilon_greedy; got \"greedy\""},
      {"sampler", [](Config& c) { c.gepa.batch_sampler.name = "shuffle"; },
       "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
       "stratified; got \"shuffle\""},
      {"empty task pool", [](Config& c) { c.gepa.task_pools.pareto.clear(); },
       "gepa.task_pools.pareto must contain at least one task id"},
      {"pool id outside the taskset",
       [](Config& c) {
         // h2 belongs to the taskset, but only as a train id. The held-out pool is compared with
         // the held-out ids alone, so the id is unknown there. Keeping t1 and t2 leaves the other
         // pools valid.
         c.gepa.task_pools.heldout = {"h2"};
         c.taskset.train_ids = {"t1", "t2", "h2"};
       },
       "gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: [\"h2\"]"},
      {"proposals contract",
       [](Config& c) { c.gepa.proposals_per_generation = 2; },
       "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set [gepa.pipeline] "
       "mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" explicitly"},
      {"pipeline workers", [](Config& c) { c.gepa.pipeline.workers.rollout = 0; },
       "gepa.pipeline.workers.rollout must be positive"},
      {"deployment rule", [](Config& c) { c.gepa.deployment_rule = "Latest"; },
       "gepa.deployment_rule must be optimization_selected or heldout_best; got \"latest\""},
      {"leakage", [](Config& c) { c.gepa.leakage.min_span_chars = 0; },
       "gepa.leakage.min_span_chars must be positive"},
      {"sub-tables before the cost limit",
       [](Config& c) {
         // The run limits come after the subtables, so the negative cost waits behind the leakage
         // message.
         c.gepa.leakage.min_span_chars = 0;
         c.gepa.max_cost_usd = -1.0;
       },
       "gepa.leakage.min_span_chars must be positive"},
      {"cost limit", [](Config& c) { c.gepa.max_cost_usd = -1.0; },
       "gepa.max_cost_usd must be finite and non-negative"},
      {"time limit", [](Config& c) { c.gepa.max_time_seconds = 0; },
       "gepa.max_time_seconds must be positive"},
      {"zero cost estimate", [](Config& c) { c.gepa.proposer_estimated_cost_usd = 0.0; },
       "gepa.proposer_estimated_cost_usd must be positive"},
      {"completion tokens before total tokens",
       [](Config& c) {
         // Both token limits are zero, and the one for completion tokens is reported first.
         c.gepa.max_total_tokens = 0;
         c.gepa.max_completion_tokens = 0;
       },
       "gepa.max_completion_tokens must be positive"},
      {"non-finite cost estimate",
       [](Config& c) { c.gepa.rollout_estimated_cost_usd = std::numeric_limits<double>::quiet_NaN(); },
       "gepa.rollout_estimated_cost_usd must be positive"},
      {"hard limit without its estimate", [](Config& c) { c.gepa.max_time_seconds = 60; },
       "gepa.rollout_estimated_wall_seconds is required and must be positive when the "
       "corresponding hard limit is set"},
      {"chunk size before the limit check",
       [](Config& c) {
         // A time limit of 60 with no wall-time estimate fails by itself, as in the case above.
         // The chunk size is checked before that pairing and is reported instead.
         c.gepa.max_time_seconds = 60;
         c.gepa.rollout_chunk_size = 0;
       },
       "gepa.rollout_chunk_size must be positive"},
      {"chunk size", [](Config& c) { c.gepa.rollout_chunk_size = 0; },
       "gepa.rollout_chunk_size must be positive"},
      {"workflow", [](Config& c) {
         // The actor is checked only when the workflow is enabled, so a case has to switch it on
         // first.
         c.tresslin_workflow.enabled = true;
         c.tresslin_workflow.actor = "other";
       },
       "tresslin_workflow.actor must be fake or codex when enabled, got \"other\""},
      {"limits before the workflow",
       [](Config& c) {
         // The empty workflow spec is also wrong, but the run limits are finished before the
         // workflow is looked at.
         c.gepa.rollout_chunk_size = 0;
         c.tresslin_workflow.enabled = true;
         c.tresslin_workflow.spec = "";
       },
       "gepa.rollout_chunk_size must be positive"},
      {"disk budget", [](Config& c) { c.disk_budget.soft_limit_gb = 0.0; },
       "disk_budget.soft_limit_gb must be > 0, got 0"},
      {"proposer backend", [](Config& c) { c.proposer.backend = "nope"; },
       "unsupported proposer.backend \"nope\"; expected codex_app_server, chat_completions, or "
       "deepseek_chat"},
      {"proposer family", [](Config& c) { c.proposer.api_family = "x"; },
       "proposer.api_family must be chat_completions or responses; got \"x\""},
      {"disk budget before the proposer",
       [](Config& c) {
         // NaN is not greater than zero, so it must fail this check. A test written as "at or
         // below zero" would let it pass, since comparisons with NaN are false.
         c.disk_budget.soft_limit_gb = std::numeric_limits<double>::quiet_NaN();
         c.proposer.backend = "nope";
       },
       "disk_budget.soft_limit_gb must be > 0, got NaN"},
      {"workflow before the disk budget",
       [](Config& c) {
         // The hard limit of 1 lies below the default soft limit of 5 and would fail too, but the
         // workflow is checked ahead of the disk budget.
         c.tresslin_workflow.enabled = true;
         c.tresslin_workflow.concurrency = 0;
         c.disk_budget.hard_limit_gb = 1.0;
       },
       "tresslin_workflow.concurrency must be > 0 when enabled"},
  };
  // Decoded once and copied for the cases, so a change made by one cannot reach the next.
  ASSERT_OK_AND_ASSIGN(const Config base, Config::from_toml_text(kValidBase));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = base;
    c.change(config);
    // Compared through the JSON form, which holds every value and in which
    // a NaN equals itself.
    const Json before = config.to_json();
    const Status status = config.validate(kNoHomes);
    // "ok" is compared as it stands; the other expectations leave out the prefix that
    // configuration errors share.
    EXPECT_EQ(quarn_test::outcome(status),
              c.outcome == "ok" ? c.outcome : "configuration error: " + c.outcome);
    // Validation only judges. A mode accepted as "SYNC " is still stored that way afterwards, so
    // code that uses it later has to reduce the spelling itself.
    EXPECT_EQ(config.to_json(), before);
  }
}

TEST(RunConfigValidateTest, ProposerChecksRunLast) {
  ASSERT_OK_AND_ASSIGN(QuarnOptimizerConfig config, QuarnOptimizerConfig::from_toml_text(kValidBase));
  // With only the backend wrong, validation gets as far as the proposer. This shows that the
  // message hidden in the second half would otherwise appear.
  config.proposer.backend = "no_such_backend";
  const Status proposer_only = config.validate(kNoHomes);
  ASSERT_FALSE(proposer_only.ok());
  EXPECT_EQ(proposer_only.error().kind(), ErrorKind::Config);
  EXPECT_NE(proposer_only.error().to_string().find("proposer.backend"), std::string::npos)
      << proposer_only.error().to_string();

  // The backend is still wrong, but 1 is below the soft limit of 5, and the disk budget is checked
  // before the proposer.
  config.disk_budget.hard_limit_gb = 1.0;
  EXPECT_EQ(quarn_test::outcome(config.validate(kNoHomes)),
            "configuration error: disk_budget.hard_limit_gb (1) must be >= soft_limit_gb (5)");
}

TEST(RunConfigJsonTest, WrittenFormReadsBackEqualAndWritesTheSameText) {
  ScratchDir dir;
  ASSERT_OK_AND_ASSIGN(
      const QuarnOptimizerConfig loaded,
      load(dir, "full.toml",
           std::string(kValidBase) +
               "[container.pool]\npool_id = 'p'\n[container.auth_refresh]\nprovider = 'v'\nlease_id = 'l'\n"
               "[policy]\napi_family = ' Responses '\napi_key_env = 'K'\n[policy.config]\nt = 1\n"
               "[seed_candidate]\nsystem_prompt = 'Be brief.'\n[cache]\nmode = 'off'\nnamespace = ''\n"
               "[tresslin_workflow]\nmodel = 'm'\n"));
  const Json written = loaded.to_json();
  // Eleven members, one for each section, are written even when the file left some of them out.
  ASSERT_EQ(written.size(), 11u);
  // Members come out sorted by name, so cache leads although run is the first section in the
  // declared order.
  EXPECT_EQ(written.begin().key(), "cache");
  // The policy's key variable is not written, and an unset correlation is left out instead of
  // being written as null.
  EXPECT_FALSE(written["policy"].contains("api_key_env"));
  EXPECT_FALSE(written["run"].contains("correlation"));

  const std::string text = json::write_compact(written);
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig back, QuarnOptimizerConfig::from_json_text(text));
  QuarnOptimizerConfig expected = loaded;
  // The one value the written form does not carry. Everything else must come back equal, including
  // the made-up run id and the paths resolved at load.
  expected.policy.api_key_env.reset();
  EXPECT_EQ(back, expected);
  EXPECT_EQ(json::write_compact(back.to_json()), text);

  const QuarnOptimizerConfig defaults = QuarnOptimizerConfig::default_value();
  // Defaults make the same trip through the indented form. The run id made up for them is in the
  // text, so reading must take it from there and not create another.
  const std::string default_text = json::write_pretty(defaults.to_json());
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig default_back,
                       QuarnOptimizerConfig::from_json_text(default_text));
  EXPECT_EQ(default_back, defaults);
  EXPECT_EQ(json::write_pretty(default_back.to_json()), default_text);
}

TEST(RunConfigJsonTest, ReaderForms) {
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig object, QuarnOptimizerConfig::from_json_text("{} \n"));
  // An array is read as the sections in their declared order. An empty one leaves them all at
  // their defaults, just as an empty object does.
  ASSERT_OK_AND_ASSIGN(const QuarnOptimizerConfig array, QuarnOptimizerConfig::from_json_text("[]"));
  // Both documents lack a run id, so separate reads must make up different ones.
  EXPECT_NE(object.run.run_id, array.run.run_id);
  QuarnOptimizerConfig expected = QuarnOptimizerConfig::default_value();
  expected.run.run_id = object.run.run_id;
  EXPECT_EQ(object, expected);

  struct Case {
    const char* name;
    const char* text;
    const char* outcome;
  };
  // Null is refused for a whole section but accepted for an optional value inside one. An array
  // has room for eleven sections, so the twelfth is reported as trailing text. The largest seed is
  // 2^64 - 1, which still fits an unsigned 64-bit integer; a detour through a double would lose
  // its last digits.
  const Case kCases[] = {
      {"null section", R"({"run":null})", "json error: invalid type: null, expected struct RunConfig"},
      {"null seed candidate", R"({"seed_candidate":null})", "json error: invalid type: null, expected a map"},
      {"twelve sections", "[{},{},{},{},{},{},{},{},{},{},{},{}]", "json error: trailing characters"},
      {"scalar document", "5", "json error: invalid type: integer `5`, expected struct QuarnOptimizerConfig"},
      {"trailing text", "{} x", "json error: trailing characters"},
      {"unknown section", R"({"runs":{}})",
       "json error: unknown field `runs`, expected one of `run`, `container`, `taskset`, "
       "`candidate`, `seed_candidate`, `policy`, `proposer`, `gepa`, `tresslin_workflow`, "
       "`cache`, `disk_budget`"},
      {"duplicate section", R"({"cache":{},"cache":{}})", "json error: duplicate field `cache`"},
      {"null optional", R"({"container":{"pool":null,"url":null},"candidate":{"candidate_id_prefix":null}})",
       "ok"},
      {"largest seed", R"({"run":{"seed":18446744073709551615}})", "ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarn_test::outcome(QuarnOptimizerConfig::from_json_text(c.text)), c.outcome);
  }
}

TEST(RunConfigJsonTest, RepeatedNamesInFreeMapsKeepTheLaterValue) {
  // A repeated section name is an error, but in maps with free keys the later entry wins. The four
  // maps differ in their value types, so the rule is checked for text, numbers and booleans.
  ASSERT_OK_AND_ASSIGN(
      const QuarnOptimizerConfig config,
      QuarnOptimizerConfig::from_json_text(
          R"({"seed_candidate":{"p":"first","p":"second"},"taskset":{"filters":{"f":1,"f":2}},)"
          R"("policy":{"config":{"c":true,"c":false}},"container":{"headers":{"h":"1","h":"2"}}})"));
  EXPECT_EQ(config.seed_candidate.at("p"), "second");
  EXPECT_EQ(config.taskset.filters.at("f"), Json(2));
  EXPECT_EQ(config.policy.config.at("c"), Json(false));
  EXPECT_EQ(config.container.headers.at("h"), "2");
}

}  // namespace
}  // namespace quarn_optimizer_platform::config
