/*
 * Checks the rules applied to a run request's values: provider and API names, task ids and pools,
 * credentials, stop metrics, output directories and proposer addresses. The early tests call
 * single validators and compare the full error text. The limits table starts from a request that
 * passes, changes one thing per row and hands it to the combined check together with what the
 * service lends. The last two tests deal with paths, one of them on a real directory tree, because
 * confinement depends on where symbolic links lead.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/submission.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa::service {
namespace {

using quarn_optimizer_platform::config::GepaTaskPoolsConfig;
using quarn_test::outcome;
using Ids = std::vector<std::string>;

// Turns a status into text so that one equality covers both outcomes. error() is read only when
// the status has failed.
std::string config_message(const Status& status) {
  return status.ok() ? "ok" : status.error().to_string();
}

// Names are matched after trimming and folding, so " OpenAI ", "open.router", "Responses" and
// "chat-completions" pass, while a refusal quotes the value as sent, blanks included.
TEST(SubmissionChecks, ProvidersAndApiFamilies) {
  struct Case {
    const char* value;
    const char* provider;
    const char* family;
  };
  const Case cases[] = {
      {" OpenAI ", "ok", "policy.api_family must be chat_completions or responses; got \" OpenAI \""},
      {"open.router", "ok", nullptr},
      {"azure",
       "policy.provider must be one of openai, openrouter, anthropic, groq, together, fireworks; "
       "got \"azure\"",
       nullptr},
      {"", nullptr, nullptr},
      {"Responses", nullptr, "ok"},
      {"chat-completions", nullptr, "ok"},
      {"completions", nullptr,
       "policy.api_family must be chat_completions or responses; got \"completions\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A null column means the value is not tried with that validator; "ok" means it must pass, and
    // other text is the message without its prefix.
    if (c.provider != nullptr) {
      const std::string expected =
          std::string(c.provider) == "ok" ? "ok" : "configuration error: " + std::string(c.provider);
      EXPECT_EQ(config_message(validate_provider("policy.provider", c.value)), expected);
    }
    if (c.family != nullptr) {
      const std::string expected =
          std::string(c.family) == "ok" ? "ok" : "configuration error: " + std::string(c.family);
      EXPECT_EQ(config_message(validate_api_family("policy.api_family", c.value)), expected);
    }
  }
  EXPECT_FALSE(validate_provider("policy.provider", "").ok());
}

// The arguments are the numbers of train and heldout ids. With (0, 0) both are missing and the
// train list is reported, so it is checked first.
TEST(SubmissionChecks, Taskset) {
  EXPECT_EQ(config_message(validate_taskset(0, 0)),
            "configuration error: taskset.train_ids must be non-empty");
  EXPECT_EQ(config_message(validate_taskset(1, 0)),
            "configuration error: taskset.heldout_ids must be non-empty");
  EXPECT_TRUE(validate_taskset(1, 1).ok());
}

TEST(SubmissionChecks, TaskPools) {
  struct Case {
    const char* name;
    GepaTaskPoolsConfig pools;
    Ids train;
    Ids heldout;
    const char* expected;
  };
  // Here "x" is a train id. The untrimmed row brings its own list holding "x ", and the pool's "x"
  // does not match it, because taskset ids are not trimmed for the comparison.
  const Ids train = {"a", "b", "c", "x"};
  const Ids heldout = {"h", "i"};
  // Pools are written in the order pareto, minibatch, reflection, heldout. Offending ids are
  // listed once and sorted: minibatch {b, a, b} against reflection {c} reports [a, b]. In the
  // overlap row h is also no train id, yet the overlap is reported, so that check comes before the
  // membership one. Taskset ids may be left out of the pools.
  const Case cases[] = {
      {"valid", {{"a"}, {"a"}, {"a", "b"}, {"h"}}, train, heldout, "ok"},
      {"train id in no pool", {{"a"}, {"a"}, {"a"}, {"h"}}, train, heldout, "ok"},
      {"blank pareto id", {{" "}, {"a"}, {"a"}, {"h"}}, train, heldout,
       "task_pools.pareto entries must be non-empty"},
      {"empty minibatch", {{"a"}, {}, {"a"}, {"h"}}, train, heldout,
       "task_pools.minibatch must be non-empty"},
      {"minibatch outside reflection", {{"a"}, {"b", "a", "b"}, {"c"}, {"h"}}, train, heldout,
       "task_pools.minibatch must be a subset of task_pools.reflection; missing from "
       "reflection: [\"a\", \"b\"]"},
      {"heldout overlaps", {{"a"}, {"a"}, {"a", "h"}, {"h", "h"}}, train, heldout,
       "task_pools.heldout must be disjoint from pareto/minibatch/reflection; overlaps: {\"h\"}"},
      {"untrimmed train id", {{"x"}, {"a"}, {"a"}, {"h"}}, {"x ", "a"}, heldout,
       "task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; unknown: "
       "[\"x\"]"},
      {"heldout unknown", {{"a"}, {"a"}, {"a"}, {"z", "h"}}, train, heldout,
       "task_pools.heldout ids must come from taskset.heldout_ids; unknown: [\"z\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        std::string(c.expected) == "ok" ? "ok" : "configuration error: " + std::string(c.expected);
    EXPECT_EQ(config_message(validate_request_task_pools(c.pools, c.train, c.heldout)), expected);
  }
}

TEST(SubmissionChecks, EnvVarAndMetric) {
  // The name is trimmed before it is returned. A blank name and an absent one give the same error,
  // as neither names a variable.
  ASSERT_OK_AND_ASSIGN(const auto name,
                       required_env_var({"env", std::string("  KEY  ")}, "policy.credentials.env_var"));
  EXPECT_EQ(name, "KEY");
  EXPECT_EQ(outcome(required_env_var({"env", std::string(" ")}, "f.env_var")),
            "configuration error: f.env_var is required when resolver=env");
  EXPECT_EQ(outcome(required_env_var({"env", std::nullopt}, "f.env_var")),
            "configuration error: f.env_var is required when resolver=env");
  // Case and hyphens are folded and "reward" is an alias of "score", so Heldout-Reward comes back
  // as the canonical heldout_score.
  ASSERT_OK_AND_ASSIGN(const auto metric, validate_stop_metric("Heldout-Reward"));
  EXPECT_EQ(metric, "heldout_score");
  ASSERT_OK_AND_ASSIGN(const auto train, validate_stop_metric("train_reward"));
  EXPECT_EQ(train, "train_score");
  EXPECT_EQ(outcome(validate_stop_metric("accuracy")),
            "configuration error: stop condition metric must be train_score or heldout_score; "
            "got \"accuracy\"");
}

// Gives the limits tests a request that passes as it stands: the policy names a variable the
// limits lend, and the proposer names none, which this check accepts.
GepaServiceRunRequest limited_request() {
  GepaServiceRunRequest request;
  request.policy.credentials = {"env", std::string("OPENAI_API_KEY")};
  request.proposer.credentials = {"env", std::nullopt};
  return request;
}

TEST(SubmissionLimitsCheck, RefusesWhatTheServiceDoesNotLend) {
  // In order: the credential variables a request may name, the agent home roots, the runs root and
  // the proposer base URLs. The plain http entry for proxy.example shows that being listed does
  // not lift the https rule.
  const SubmissionLimits limits{{"OPENAI_API_KEY"},
                                {"/srv/gepa/agent_homes"},
                                "/srv/gepa/runs",
                                {"https://api.openai.com/v1", "http://127.0.0.1:8080/v1",
                                 "http://localhost/v1", "http://[::1]:9", "https://API.example.com/",
                                 "http://proxy.example/v1"}};
  struct Case {
    const char* name;
    void (*change)(GepaServiceRunRequest&);
    const char* expected;  // the start of the message; nullptr for a pass
  };
  // Paths are compared by component after dot-dot is folded: a/../../etc lands in /srv/gepa/etc,
  // outside the runs root, and runs2 is a sibling although its text begins with runs. A relative
  // output directory is taken from the runs root, but a relative agent home is refused.
  const Case cases[] = {
      {"defaults", [](GepaServiceRunRequest&) {}, nullptr},
      {"relative output", [](GepaServiceRunRequest& r) { r.output_dir = "team/a"; }, nullptr},
      {"output inside", [](GepaServiceRunRequest& r) { r.output_dir = "/srv/gepa/runs/x"; },
       nullptr},
      {"output parent", [](GepaServiceRunRequest& r) { r.output_dir = "a/../../etc"; },
       "output_dir must stay under the service runs root"},
      {"output outside", [](GepaServiceRunRequest& r) { r.output_dir = "/srv/gepa/runs2"; },
       "output_dir must stay under the service runs root"},
      {"policy variable", [](GepaServiceRunRequest& r) { r.policy.credentials.env_var = "HOME"; },
       "policy.credentials.env_var must name one of the service's credential variables"},
      {"proposer variable",
       [](GepaServiceRunRequest& r) { r.proposer.credentials.env_var = "AWS_SECRET_ACCESS_KEY"; },
       "proposer.credentials.env_var must name one of"},
      {"home outside", [](GepaServiceRunRequest& r) { r.proposer.codex_home = "/root/.codex"; },
       "proposer.codex_home must be an absolute path under one of the service's agent home roots"},
      {"home relative", [](GepaServiceRunRequest& r) { r.proposer.codex_home = "agent_homes/a"; },
       "proposer.codex_home must be an absolute path"},
      {"home escapes",
       [](GepaServiceRunRequest& r) { r.proposer.codex_home = "/srv/gepa/agent_homes/../x"; },
       "proposer.codex_home must be an absolute path"},
      {"home inside",
       [](GepaServiceRunRequest& r) { r.proposer.codex_home = "/srv/gepa/agent_homes/team"; },
       nullptr},
      {"advanced home",
       [](GepaServiceRunRequest& r) {
         // The second member is codex_home. The advanced setting is held to the same roots as
         // proposer.codex_home, so it cannot be used to get round them.
         r.advanced.proposer_io = ServiceProposerIoConfig{std::nullopt, std::string("/tmp/h")};
       },
       "advanced.proposer_io.codex_home must be an absolute path"},
      {"plain http proposer",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://api.example.com/v1"; },
       "proposer.base_url must use https unless its host is loopback"},
      {"user info hides host",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://127.0.0.1@evil.test/v1"; },
       "proposer.base_url must use https"},
      {"loopback http",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://127.0.0.1:8080/v1"; },
       nullptr},
      {"localhost http", [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://localhost/v1"; },
       nullptr},
      {"ipv6 loopback", [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://[::1]:9/"; },
       nullptr},
      {"https", [](GepaServiceRunRequest& r) { r.proposer.base_url = "https://api.example.com"; },
       nullptr},
      {"listed plain http", [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://proxy.example/v1"; },
       "proposer.base_url must use https unless its host is loopback"},
      {"host case and trailing slash",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = " https://api.EXAMPLE.com// "; },
       nullptr},
      {"foreign https",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "https://collector.example/v1"; },
       "proposer.base_url must be one of the service's proposer base URLs (https://api.openai.com/v1, "
       "http://127.0.0.1:8080/v1, "},
      {"foreign loopback port",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://127.0.0.1:8081/v1"; },
       "proposer.base_url must be one of the service's proposer base URLs"},
      {"listed host, other path",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "https://api.example.com/other"; },
       "proposer.base_url must be one of the service's proposer base URLs"},
      {"listed path, other case",
       [](GepaServiceRunRequest& r) { r.proposer.base_url = "http://localhost/V1"; },
       "proposer.base_url must be one of the service's proposer base URLs"},
      {"unlisted provider default",
       [](GepaServiceRunRequest& r) { r.proposer.provider = "groq"; },
       "proposer.base_url must be one of the service's proposer base URLs (https://api.openai.com/v1, "
       "http://127.0.0.1:8080/v1, http://localhost/v1, http://[::1]:9, https://API.example.com/, "
       "http://proxy.example/v1); got \"https://api.groq.com/openai/v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = limited_request();
    c.change(request);
    const auto status = validate_submission_limits(request, limits);
    if (c.expected == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().to_string();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), quarn_optimizer_platform::ErrorKind::Config);
      // rfind from position 0 can match only at the front, so this is a prefix test. message() is
      // used because the expected texts leave out the "configuration error: " that to_string()
      // adds.
      EXPECT_EQ(std::string(status.error().message()).rfind(c.expected, 0), 0u)
          << status.error().to_string();
    }
  }
}

// The default limits admit each of these providers' own address, whether implied by the provider
// name or written out with a trailing slash. A loopback address meets the scheme rule but is not
// on the default list, so it is refused.
TEST(SubmissionLimitsCheck, TheProvidersOwnAddressesAreTheDefault) {
  const SubmissionLimits limits = default_submission_limits("/srv/gepa");
  for (const char* provider : {"openai", "openrouter", "anthropic", "groq", "together", "fireworks"}) {
    SCOPED_TRACE(provider);
    auto request = limited_request();
    request.proposer.provider = provider;
    EXPECT_OK(validate_submission_limits(request, limits));
    request.proposer.base_url = std::string(provider_default_base_url(provider)) + "/";
    EXPECT_OK(validate_submission_limits(request, limits));
    request.proposer.base_url = "http://127.0.0.1:11434/v1";
    EXPECT_FALSE(validate_submission_limits(request, limits).ok());
  }
}

// Where the runs root's links lead decides, for admission and the storage
// routes alike.
TEST(SubmissionLimitsCheck, ConfinementFollowsLinks) {
  namespace fs = std::filesystem;
  const quarn_test::ScratchDir scratch("confinement");
  const fs::path runs = scratch.path() / "runs";
  fs::create_directories(runs / "real");
  fs::create_directories(scratch.path() / "outside");
  // The target comes first and the link second: out leaves the root, in stays within it, and
  // runs-link is another name for the root.
  fs::create_symlink(scratch.path() / "outside", runs / "out");
  fs::create_symlink(runs / "real", runs / "in");
  fs::create_symlink(runs, scratch.path() / "runs-link");
  struct Case {
    const char* name;
    fs::path root;
    fs::path path;
    // Whether the root itself counts as inside; the two rows for the root differ only in this.
    bool root_itself;
    bool inside;
  };
  // The x entries do not exist, so the check must resolve the existing part of a path and carry
  // the rest along. The root is resolved too, otherwise runs/real would not count as inside
  // runs-link.
  const Case cases[] = {
      {"below", runs, runs / "real" / "x", false, true},
      {"through a link out", runs, runs / "out" / "x", false, false},
      {"the link out", runs, runs / "out", true, false},
      {"through a link in", runs, runs / "in" / "x", false, true},
      {"the root", runs, runs, false, false},
      {"the root, allowed", runs, runs, true, true},
      {"a root named through a link", scratch.path() / "runs-link", runs / "real", false, true},
      {"a sibling sharing a prefix", runs, scratch.path() / "runs2" / "x", false, false},
      {"dot-dot out", runs, runs / "real" / ".." / ".." / "outside", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolves_inside(c.root, c.path, c.root_itself), c.inside);
  }
  EXPECT_FALSE(confined_output_dir("out/team", runs.string()).ok());
  // The returned path keeps the caller's name for it, runs/in/team, and not runs/real/team, where
  // the link leads.
  ASSERT_OK_AND_ASSIGN(const auto inside, confined_output_dir("in/team", runs.string()));
  EXPECT_EQ(inside, (runs / "in" / "team").string());
}

TEST(SubmissionLimitsCheck, OutputDirectoriesLandUnderTheRunsRoot) {
  // A relative directory is trimmed and joined to the root. An absolute one inside the root comes
  // back as written, so the dot in /srv/runs/./x stays.
  ASSERT_OK_AND_ASSIGN(const auto relative, confined_output_dir(" team/a ", "/srv/runs"));
  EXPECT_EQ(relative, "/srv/runs/team/a");
  ASSERT_OK_AND_ASSIGN(const auto inside, confined_output_dir("/srv/runs/./x", "/srv/runs"));
  EXPECT_EQ(inside, "/srv/runs/./x");
  EXPECT_FALSE(confined_output_dir("/srv", "/srv/runs").ok());
  EXPECT_FALSE(confined_output_dir("..", "/srv/runs").ok());
}

}  // namespace
}  // namespace quarn_gepa::service
