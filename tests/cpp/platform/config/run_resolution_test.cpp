/*
 * Checks how paths and the container pool target of a run configuration are resolved, without
 * touching the real disk or process environment. The path tests pass text through parent_path,
 * absolutize and search_upward, with a fake file system supplying the working directory and the
 * existing paths. The pool tests build a ContainerConfig with pooled, adjust it, run
 * resolve_pool_target against a map of variables and look at the url and bearer variable it leaves
 * behind. Most tests are tables whose case name is put in the trace, so a failure names its row.
 */
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/config.hpp"
#include "support/outcome.hpp"

namespace quarn_optimizer_platform::config {
namespace {

// A working directory and a set of existing paths, nothing else.
class FakeFiles final : public ConfigFiles {
 public:
  explicit FakeFiles(std::optional<std::string> working_dir, std::set<std::string> existing = {})
      : working_dir_(std::move(working_dir)), existing_(std::move(existing)) {}

  Result<std::string> read_text(const std::string& path) const override {
    // Reading always fails, so a path function that began to open files would get an error here
    // instead of content.
    return OptimizerError::io(path, error::IoSource::other("no files here"));
  }
  std::optional<std::string> current_dir() const override { return working_dir_; }
  // Paths match as exact text, with no cleaning of dots or slashes. A test therefore also pins the
  // spelling the code asks for: "/work/proj/./codex" is not found as "/work/proj/codex".
  bool exists(const std::string& path) const override { return existing_.count(path) > 0; }

 private:
  std::optional<std::string> working_dir_;
  std::set<std::string> existing_;
};

// An empty parent and no parent are different answers: "run.toml" gives "", while "/" and "" give
// nullopt. Repeated and trailing slashes count as one separator, so "/home/u/" yields "/home", and
// a "." just before the last name is dropped unless it is all that is left.
TEST(ConfigPathsTest, ParentDropsTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  const Case kCases[] = {
      {"/srv/cfg/run.toml", "/srv/cfg"},
      {"run.toml", ""},
      {"./run.toml", "."},
      {"cfg//run.toml", "cfg"},
      {"/run.toml", "/"},
      {"a/./b.toml", "a"},
      {"../run.toml", ".."},
      {"/home/u/", "/home"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_path(c.path), c.parent);
  }
}

// Joining is purely textual, so ".." and "~" survive. A relative base is first put under the
// working directory: "cfg" and "runs" become "/home/u/cfg/runs". With no working directory "."
// takes its place, giving "./cfg/runs".
TEST(ConfigPathsTest, AbsolutizeJoinsWithoutCanonicalising) {
  // The table stores pointers to both fakes, so they must be declared before it and outlive the
  // loop.
  const FakeFiles files("/home/u");
  const FakeFiles no_working_dir(std::nullopt);
  struct Case {
    const char* name;
    const char* base;
    const char* value;
    const ConfigFiles* files;
    const char* result;
  };
  const Case kCases[] = {
      {"relative value", "/srv/cfg", "runs", &files, "/srv/cfg/runs"},
      {"absolute value", "/srv/cfg", "/data/out", &files, "/data/out"},
      {"dot-dot kept", "/srv/cfg", "../out", &files, "/srv/cfg/../out"},
      {"bare file name base", "", "cache.sqlite", &files, "/home/u/cache.sqlite"},
      {"relative base", "cfg", "runs", &files, "/home/u/cfg/runs"},
      {"empty value", "/srv/cfg", "", &files, "/srv/cfg/"},
      {"tilde is a name", "/srv/cfg", "~/x", &files, "/srv/cfg/~/x"},
      {"base ending in a slash", "/srv/cfg/", "runs", &files, "/srv/cfg/runs"},
      {"no working directory", "cfg", "runs", &no_working_dir, "./cfg/runs"},
      {"no working directory, absolute base", "/srv", "runs", &no_working_dir, "/srv/runs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absolutize(c.base, c.value, *c.files), c.result);
  }
}

// The entry is tried under the base, then under each parent. For "tools/launch.js" from
// "/srv/cfg", "/srv/cfg/tools/launch.js" misses and "/srv/tools/launch.js" hits. When nothing
// matches, the entry comes back as written rather than as an error.
TEST(ConfigPathsTest, CommandEntriesAreSearchedUpward) {
  const FakeFiles files("/home/u", {"/srv/tools/launch.js", "/work/proj/./codex", "/x/bin/tool",
                                    "/home/u/cfg/../up.sh"});
  struct Case {
    const char* name;
    const char* base;
    const char* entry;
    const char* result;
  };
  const Case kCases[] = {
      {"bare name", "/srv/cfg", "codex", "codex"},
      {"found in a parent", "/srv/cfg", "tools/launch.js", "/srv/tools/launch.js"},
      {"found nowhere", "/srv/cfg", "tools/other.js", "tools/other.js"},
      {"dot entry keeps its dot", "/work/proj", "./codex", "/work/proj/./codex"},
      {"absolute entry", "/srv/cfg", "/x/bin/tool", "/x/bin/tool"},
      {"found at the top", "/x/y/z", "bin/tool", "/x/bin/tool"},
      {"relative base", "cfg", "../up.sh", "/home/u/cfg/../up.sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_upward(c.base, c.entry, files), c.result);
  }
  // The path absolutize would build for this base does exist in the fake, yet the entry is
  // expected back unchanged: a relative base without a working directory gives no match.
  const FakeFiles no_working_dir(std::nullopt, {"./cfg/tools/x"});
  EXPECT_EQ(search_upward("cfg", "tools/x", no_working_dir), "tools/x");
}

// The characters "/", "?" and "#" are refused because they would end the segment inside a URL.
// Blanks and percent signs pass. The first argument is the key quoted in the message.
TEST(ConfigPathsTest, PathSegmentCheck) {
  struct Case {
    const char* value;
    const char* outcome;
  };
  const Case kCases[] = {
      {"pool-1", "ok"},
      {"a b%20", "ok"},
      {"a/b", "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"a?b", "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"#", "configuration error: container.pool.pool_id must be a single URL path segment"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quarn_test::outcome(reject_path_segment("container.pool.pool_id", c.value)), c.outcome);
  }
}

// The pool members are filled by position, so a change to their order must be carried over here.
// Tests set the optional ones by name afterwards.
ContainerConfig pooled(std::string pool_id) {
  ContainerConfig container;
  container.pool = ContainerPoolTargetConfig{std::move(pool_id), std::nullopt, std::nullopt,
                                             "QUARN_API_KEY"};
  return container;
}

// Blanks and trailing slashes go first, then at most one "/v1" or "/api" suffix, compared with
// case. So "/api/v1/" loses just "/v1" and keeps "/api". The variable is consulted when
// backend_base_url is unset, not when it is blank, and a blank or non-UTF-8 variable falls back to
// the default base.
TEST(PoolTargetTest, BaseAddressNormalisation) {
  const std::string base = "https://pools.example";
  struct Case {
    const char* name;
    std::optional<std::string> backend_base_url;
    std::optional<std::string> variable;
    std::optional<std::string> task_id;
    std::string url;
  };
  const Case kCases[] = {
      {"plain base", base, std::nullopt, std::nullopt, base + "/v1/pools/P/container"},
      {"trailing slash", base + "/", std::nullopt, std::nullopt, base + "/v1/pools/P/container"},
      {"v1 suffix", base + "/v1", std::nullopt, std::nullopt, base + "/v1/pools/P/container"},
      {"api and slashes", base + "/api//", std::nullopt, std::nullopt, base + "/v1/pools/P/container"},
      {"api then v1", base + "/api/v1/", std::nullopt, std::nullopt,
       base + "/api/v1/pools/P/container"},
      {"suffix compared with case", base + "/V1", std::nullopt, std::nullopt,
       base + "/V1/v1/pools/P/container"},
      {"blanks around the base", " " + base + " ", std::nullopt, std::nullopt,
       base + "/v1/pools/P/container"},
      {"with a task", base, std::nullopt, std::string(" T "), base + "/v1/pools/P/tasks/T/container"},
      {"blank task is no task", base, std::nullopt, std::string("  "), base + "/v1/pools/P/container"},
      {"blank base, variable not consulted", std::string(" "), std::string("https://env"),
       std::nullopt, "/v1/pools/P/container"},
      {"variable", std::nullopt, std::string(" https://env/api "), std::nullopt,
       "https://env/v1/pools/P/container"},
      {"blank variable", std::nullopt, std::string("  "), std::nullopt,
       std::string(kDefaultPoolServiceBaseUrl) + "/v1/pools/P/container"},
      {"no variable", std::nullopt, std::nullopt, std::nullopt,
       std::string(kDefaultPoolServiceBaseUrl) + "/v1/pools/P/container"},
      {"variable not UTF-8", std::nullopt, std::string("https://\xff"), std::nullopt,
       std::string(kDefaultPoolServiceBaseUrl) + "/v1/pools/P/container"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    system::MapEnvironment environment;
    // Set conditionally, so that an absent variable and a blank one stay separate cases.
    if (c.variable) environment.set(std::string(kBackendUrlVariable), *c.variable);
    ContainerConfig container = pooled(" P ");
    // An address already present must be overwritten by the pool's.
    container.url = "http://replaced";
    container.pool->backend_base_url = c.backend_base_url;
    container.pool->task_id = c.task_id;
    ASSERT_OK(container.resolve_pool_target(environment));
    EXPECT_EQ(container.url, std::optional<std::string>(c.url));
    // The pool table stays as it was read.
    EXPECT_EQ(container.pool->pool_id, " P ");
  }
}

// In the "question mark" row both ids are bad and the pool id is the one reported, which fixes the
// order of the checks.
TEST(PoolTargetTest, RefusalsLeaveTheSectionUnchanged) {
  struct Case {
    const char* name;
    const char* pool_id;
    std::optional<std::string> task_id;
    const char* outcome;
  };
  const Case kCases[] = {
      {"blank pool id", " \t", std::nullopt,
       "configuration error: container.pool.pool_id is required when container.pool is set"},
      {"slash", "a/b", std::nullopt,
       "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"question mark", "a?", std::string("t/1"),
       "configuration error: container.pool.pool_id must be a single URL path segment"},
      {"hash in task", "p", std::string(" t#1 "),
       "configuration error: container.pool.task_id must be a single URL path segment"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerConfig container = pooled(c.pool_id);
    container.pool->task_id = c.task_id;
    // An empty url differs from an unset one, so clearing it on failure would show up in the
    // comparison as well as replacing it.
    container.url = "";
    const ContainerConfig before = container;
    EXPECT_EQ(quarn_test::outcome(container.resolve_pool_target(system::MapEnvironment{})), c.outcome);
    EXPECT_EQ(container, before);
  }
}

// The pool's api_key_env is copied, untrimmed, when the bearer variable is unset or blank and no
// Authorization header exists. Header names are compared without outer blanks or case, so "
// AuthoriZation " counts and "x-authorization" does not.
TEST(PoolTargetTest, BearerVariableFollowsThePoolUnlessACredentialIsConfigured) {
  struct Case {
    const char* name;
    std::optional<std::string> auth_bearer_env;
    std::map<std::string, std::string> headers;
    std::string api_key_env;
    std::optional<std::string> result;
  };
  const Case kCases[] = {
      {"nothing configured", std::nullopt, {}, "QUARN_API_KEY", std::string("QUARN_API_KEY")},
      {"blank bearer", std::string("  "), {}, "POOL_KEY ", std::string("POOL_KEY ")},
      {"authorization header", std::nullopt, {{" AuthoriZation ", "Bearer x"}}, "QUARN_API_KEY",
       std::nullopt},
      {"other header", std::nullopt, {{"x-authorization", "x"}}, "QUARN_API_KEY",
       std::string("QUARN_API_KEY")},
      {"bearer set", std::string("MINE"), {}, "QUARN_API_KEY", std::string("MINE")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerConfig container = pooled("p");
    container.auth_bearer_env = c.auth_bearer_env;
    container.headers = c.headers;
    container.pool->api_key_env = c.api_key_env;
    ASSERT_OK(container.resolve_pool_target(system::MapEnvironment{}));
    EXPECT_EQ(container.auth_bearer_env, c.result);
  }
}

TEST(PoolTargetTest, NoPoolChangesNothingAndResolvingTwiceIsResolvingOnce) {
  ContainerConfig plain;
  plain.url = "";
  const ContainerConfig before = plain;
  ASSERT_OK(plain.resolve_pool_target(system::MapEnvironment{}));
  EXPECT_EQ(plain, before);

  system::MapEnvironment environment;
  // The name is spelled out here instead of using kBackendUrlVariable, so renaming the variable
  // breaks the final check.
  environment.set("QUARN_BACKEND_URL", "https://env/v1");
  ContainerConfig container = pooled("p");
  container.pool->task_id = "t";
  ASSERT_OK(container.resolve_pool_target(environment));
  const ContainerConfig once = container;
  // The second run starts with the url and bearer variable already filled in by the first, and
  // must arrive at the same values.
  ASSERT_OK(container.resolve_pool_target(environment));
  EXPECT_EQ(container, once);
  // Comparing the two runs would also pass if neither did anything, so the address itself is
  // checked.
  EXPECT_EQ(container.url, std::optional<std::string>("https://env/v1/pools/p/tasks/t/container"));
}

}  // namespace
}  // namespace quarn_optimizer_platform::config
