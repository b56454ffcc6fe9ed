/*
 * Feeds hand-built POST /runs requests to create_run_response and checks which are admitted,
 * replayed by their key or refused, often down to the exact message. A valid JSON body is patched
 * with the change a case needs, posted with the services prepared in SetUp, and the outcome is
 * then read back from the same database file. The fake task container is shared by the whole
 * suite, while runtime, environment, clock and directories are new for each test, so a test that
 * scripts or counts container requests has to clear that state itself. The two tests at the end
 * need no fixture and check the helpers that read environment names and limits.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/admission.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace/run_requests.hpp"
#include "support/fake_chat_endpoint.hpp"
#include "support/fake_task_container.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_gepa::service {
namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::testing::FakeTaskContainer;

// Bodies of one shape; `extra` members are merged in, `null` ones removed.
std::string body_for(const std::string& container_url, const Json& extra = Json::object()) {
  // The pool sizes feed the numbers in the expected messages: one pareto row costs the seed 1
  // rollout, and two candidates on one held-out row cost 2, so the smallest budget that passes is
  // 3. Adding a row to either pool changes those texts.
  Json body = Json::parse(R"({
    "policy": {"provider": "openai", "model": "m",
               "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
    "proposer": {"provider": "openai", "model": "p", "auth_mode": "api_key",
                 "credentials": {"resolver": "env", "env_var": "OPENAI_API_KEY"}},
    "taskset": {"train_ids": ["a", "b"], "heldout_ids": ["h"]},
    "task_pools": {"pareto": ["a"], "minibatch": ["a"], "reflection": ["a", "b"],
                   "heldout": ["h"]}
  })");
  body["container_url"] = container_url;
  // Nested objects merge member by member, so a patch of policy.provider keeps the model and
  // credentials, while an array such as stop_conditions replaces the old value whole. The URL is
  // set before this step, so a patch could override it too.
  body.merge_patch(extra);
  return body.dump();
}

class AdmissionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = FakeTaskContainer::start();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // Ownership moves from the smart pointer to the raw static member here, and TearDownTestSuite
    // deletes it. When the start fails, the assertion above returns first and the member stays
    // null.
    container_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete container_;
    container_ = nullptr;
  }

  void SetUp() override {
    // Ends the setup when the suite's container did not start, so that no test body goes on to
    // dereference a null pointer.
    ASSERT_NE(container_, nullptr);
    runtime_.config.db_path = (scratch_.path() / "service.sqlite").string();
    runtime_.scheduler = std::make_shared<ServiceSchedulerSignal>();
    // The lambda reads the member at each call, so a test can change the names after SetUp and the
    // next post sees them.
    services_.environment_names = [this] { return environment_names_; };
    // The proposer's key variable of the bodies holds a key.
    environment_.set("OPENAI_API_KEY", "sk-test");
    // The coding agent the bodies propose with, found on PATH as `codex`.
    const auto agent_dir = scratch_.path() / "agent-bin";
    std::filesystem::create_directories(agent_dir);
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // script is on disk before a test posts anything.
    std::ofstream(agent_dir / "codex") << "#!/bin/sh\n";
    environment_.set("PATH", agent_dir.string());
    // Held as a pointer: a later environment_.set in a test changes what the next submission
    // finds.
    services_.environment = &environment_;
    // Retries of an unreachable container pause on this clock, not for real.
    services_.container.clock = &clock_;
    // The values go by position: credential variables a body may name, roots for agent homes, and
    // the root that output directories must stay under. OPENROUTER_API_KEY is allowed here but
    // given no value, which the unset-key test relies on.
    services_.limits = SubmissionLimits{{"OPENAI_API_KEY", "OPENROUTER_API_KEY"},
                                        {(scratch_.path() / "homes").string()},
                                        (scratch_.path() / "runs").string()};
  }

  HttpResponse post(const std::string& body, std::optional<std::string> key = std::nullopt) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/runs";
    request.body = body;
    // Tests for presence, not content: an empty string still sends the header, while nullopt
    // leaves it out. The two cases behave differently, as the first test shows.
    if (key) request.headers["idempotency-key"] = *key;
    return create_run_response(runtime_, request, services_);
  }

  // Opens the store anew, so the count is of rows that were really written to the database. A
  // failed listing returns 0 but also records a failure, so a test that expects 0 cannot pass by
  // accident.
  std::size_t queued_requests() {
    auto store = WorkspaceStore::open(runtime_.config.db_path);
    EXPECT_TRUE(store.ok());
    auto requests = workspace::run_requests(*store);
    EXPECT_TRUE(requests.ok());
    return requests.ok() ? requests->size() : 0;
  }

  // The member is copied into the return value before the parsed temporary goes away. An object
  // without an error member gives null here instead of a throw.
  static Json error_of(const HttpResponse& response) {
    return Json::parse(response.body)["error"];
  }

  static FakeTaskContainer* container_;
  quarn_test::ScratchDir scratch_{"admission"};
  GepaServiceRuntime runtime_;
  AdmissionServices services_;
  std::vector<std::string> environment_names_;
  quarn_optimizer_platform::system::MapEnvironment environment_;
  quarn_optimizer_platform::system::ManualClock clock_;
};

FakeTaskContainer* AdmissionTest::container_ = nullptr;

TEST_F(AdmissionTest, AdmitsOnceAndReplaysTheKey) {
  const std::string body = body_for(container_->url());
  const auto created = post(body, "key-1");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json run = Json::parse(created.body);
  EXPECT_EQ(run["status"], "queued");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the id has this prefix.
  EXPECT_EQ(run["run_id"].get<std::string>().rfind("gepa_", 0), 0u);
  EXPECT_EQ(runtime_.scheduler->notifications(), 1u);

  // A replay answers 200 with the JSON of the first answer and does not wake the scheduler again,
  // hence the unchanged count of 1.
  const auto replay = post(body, "key-1");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(Json::parse(replay.body), run);
  EXPECT_EQ(runtime_.scheduler->notifications(), 1u);

  // The same request written another way (spacing, member order) is the
  // same request; another value is not.
  const Json parsed = Json::parse(body);
  std::string reordered = "{ ";
  // Walks the members backwards, so their order differs from the one dump produced while the
  // content stays equal.
  for (auto member = parsed.crbegin(); member != parsed.crend(); ++member) {
    // The text begins with two characters, so the size exceeds 2 only once a member has been
    // written; this keeps a comma from preceding the first one.
    if (reordered.size() > 2) reordered += ",\n  ";
    reordered += Json(member.key()).dump() + ": " + member.value().dump();
  }
  reordered += " }";
  const auto same = post(reordered, "key-1");
  EXPECT_EQ(same.status, 200) << reordered << "\n" << same.body;
  const auto changed = post(body_for(container_->url(), Json{{"manual_step", true}}), "key-1");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(error_of(changed)["code"], "idempotency_conflict");
  EXPECT_EQ(error_of(changed)["message"],
            "idempotency_conflict: key \"key-1\" was already used with a different body");
  // Four posts under this key answered 201, 200, 200 and 409, and only the first left a row.
  EXPECT_EQ(queued_requests(), 1u);

  // The same body without a key is another run.
  ASSERT_EQ(post(body).status, 201);
  ASSERT_EQ(post(body).status, 201);
  EXPECT_EQ(queued_requests(), 3u);
  // An empty key is a key.
  ASSERT_EQ(post(body, "").status, 201);
  // The trailing newline is mere whitespace, so this is a replay of the empty key's run; the next
  // line shows that a changed body conflicts under the empty key as under any other.
  EXPECT_EQ(post(body + "\n", "").status, 200);
  EXPECT_EQ(post(body_for(container_->url(), Json{{"manual_step", true}}), "").status, 409);
}

TEST_F(AdmissionTest, StoresWhatTheRunNeeds) {
  const auto created = post(body_for(container_->url(), {{"manual_step", true},
                                                          {"campaign_id", "camp"},
                                                          {"output_dir", "team"}}),
                            "k");
  ASSERT_EQ(created.status, 201) << created.body;
  // A run with manual_step set is stored, but its admission does not notify the scheduler.
  EXPECT_EQ(runtime_.scheduler->notifications(), 0u);
  ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(runtime_.config.db_path));
  ASSERT_OK_AND_ASSIGN(const auto requests, workspace::run_requests(store));
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests.front();
  EXPECT_TRUE(request.manual_step);
  EXPECT_EQ(request.campaign_id, "camp");
  // For a body received over HTTP this column holds a fixed label instead of a file path; the
  // config itself is read back through run_request_config_json below.
  EXPECT_EQ(request.config_path, "http:gepa-service-v1");
  // A relative output_dir is joined to the runs root: "team" becomes the team directory under
  // runs.
  EXPECT_EQ(request.output_dir, (scratch_.path() / "runs" / "team").string());
  ASSERT_OK_AND_ASSIGN(const Json config,
                       workspace::run_request_config_json(store, request.request_id));
  // The stored config carries the name of the credential variable, moved from
  // policy.credentials.env_var to policy.config.
  EXPECT_EQ(config["policy"]["config"]["credential_env_var"], "OPENAI_API_KEY");
  EXPECT_EQ(config["container"]["url"], container_->url());
}

TEST_F(AdmissionTest, RefusalsAnswer422) {
  struct Case {
    const char* name;
    Json extra;
    const char* message;
  };
  // Brace lists of pairs that start with a string become JSON objects; Json::array keeps
  // stop_conditions a list. In the budget rows, n = 1 is below the 1 + 2 rollouts required. An n
  // of 10 covers that total, yet its held-out share of 1 is below 2. With n = 100 the rollouts
  // fit, but 3 of them at 1 second each exceed a limit of 2 seconds.
  const Case cases[] = {
      {"provider", {{"policy", {{"provider", "azure"}}}},
       "configuration error: policy.provider must be one of openai, openrouter, anthropic, groq, "
       "together, fireworks; got \"azure\""},
      {"pools", {{"task_pools", {{"heldout", {"a"}}}}},
       "configuration error: task_pools.heldout must be disjoint from pareto/minibatch/"
       "reflection; overlaps: {\"a\"}"},
      {"budget",
       {{"stop_conditions", Json::array({{{"kind", "max_rollouts"}, {"n", 1}}})}},
       "configuration error: stop_conditions.max_rollouts.n = 1 cannot hold the seed's "
       "full-train evaluation and the final held-out evaluation: the seed's full-train "
       "evaluation needs 1 rollouts (1 pareto rows) and the final held-out evaluation needs 2 "
       "rollouts (2 candidates on 1 held-out rows); set it to at least 3"},
      {"held-out allowance below the final evaluation",
       {{"stop_conditions",
         Json::array({{{"kind", "max_rollouts"}, {"n", 10}, {"train", 8}, {"heldout", 1}}})}},
       "configuration error: stop_conditions.max_rollouts.heldout = 1 cannot hold the final "
       "held-out evaluation: the final held-out evaluation needs 2 rollouts (2 candidates on 1 "
       "held-out rows); set it to at least 2"},
      {"time limit below the seed and the final evaluation",
       {{"stop_conditions", Json::array({{{"kind", "max_rollouts"}, {"n", 100}},
                                         {{"kind", "max_wall_seconds"}, {"n", 2}}})}},
       "configuration error: stop_conditions.max_wall_seconds.n = 2 seconds cannot hold the "
       "seed's full-train evaluation and the final held-out evaluation: their 3 rollouts (1 for "
       "the seed, 2 held-out) need 3 seconds at the 1 seconds each rollout is budgeted; set it "
       "to at least 3 seconds"},
      {"stop condition",
       {{"stop_conditions", Json::array({{{"kind", "max_generations"}, {"n", 0}}})}},
       "configuration error: stop_conditions.max_generations.n must be positive"},
      {"credential variable", {{"policy", {{"credentials", {{"env_var", "HOME"}}}}}},
       "configuration error: policy.credentials.env_var must name one of the service's "
       "credential variables (OPENAI_API_KEY, OPENROUTER_API_KEY); got \"HOME\""},
      {"agent home", {{"proposer", {{"codex_home", "/root/.codex"}}}}, nullptr},
      {"output dir", {{"output_dir", "../../etc"}}, nullptr},
      {"plain http proposer", {{"proposer", {{"base_url", "http://proxy.example/v1"}}}},
       "configuration error: proposer.base_url must use https unless its host is loopback; got "
       "\"http://proxy.example/v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(body_for(container_->url(), c.extra));
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(error_of(answer)["code"], "invalid_config");
    // A null message marks the rows where only the status and the error code are compared.
    if (c.message != nullptr) {
      EXPECT_EQ(error_of(answer)["message"], c.message);
    }
    EXPECT_TRUE(error_of(answer)["detail"].is_null());
  }
  // Counted once after the loop, so a row left behind by any of the refusals would show here.
  EXPECT_EQ(queued_requests(), 0u);
}

// A proposer key variable the service lets a request name but holds no key
// in would fail the run at its first proposal, after its seed rollouts were
// paid for: the submission is refused instead, naming the variable.
TEST_F(AdmissionTest, AnUnsetProposerKeyVariableIsRefusedBeforeAnyRollout) {
  const Json openrouter = {{"proposer", {{"credentials", {{"env_var", "OPENROUTER_API_KEY"}}}}}};
  // The first pass leaves the variable unset, as the next line skips the empty value; the second
  // sets it to three spaces. Both must give the same refusal, so a blank value counts as no key.
  for (const char* value : {"", "   "}) {
    if (*value != '\0') environment_.set("OPENROUTER_API_KEY", value);
    const auto refused = post(body_for(container_->url(), openrouter));
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(error_of(refused)["code"], "invalid_config");
    EXPECT_EQ(error_of(refused)["message"],
              "configuration error: proposer.credentials.env_var names OPENROUTER_API_KEY, which "
              "is not set in the service's environment; the run's proposer could not be called, "
              "so it is not started (set OPENROUTER_API_KEY and restart the service)");
  }
  EXPECT_EQ(queued_requests(), 0u);

  // The body refused above is admitted once the variable has a value, with the same fixture: the
  // environment is consulted again for each submission.
  environment_.set("OPENROUTER_API_KEY", "sk-or");
  EXPECT_EQ(post(body_for(container_->url(), openrouter)).status, 201);
}

TEST_F(AdmissionTest, MalformedBodiesAnswerWithThePosition) {
  // The column counts from 1 and points at the offending value: the brace is 1, the quoted name
  // takes 2 to 16, the colon is 17, the space 18, and the 5 stands at 19.
  const auto answer = post("{\"container_url\": 5}", "k");
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(error_of(answer)["message"],
            "json error: `container_url`: invalid type: integer `5`, expected a string at line 1 "
            "column 19");
  // Nothing was recorded, not even the key.
  EXPECT_EQ(post(body_for(container_->url()), "k").status, 201);
}

TEST_F(AdmissionTest, EnvironmentOverridesRefuseEveryAdmission) {
  const std::string body = body_for(container_->url());
  ASSERT_EQ(post(body, "k").status, 201);
  // Mixes names that count with near misses: PATH, a prefix without its underscore, and a
  // lower-case spelling. The message lists just the two that count, sorted, with the duplicate
  // dropped.
  environment_names_ = {"QUARN_RADIZARARI_X", "PATH", "GEPA_PLATFORM_Y", "GEPA_PLATFORM",
                        "quarn_radizarari_x", "QUARN_RADIZARARI_X"};
  // Key "k" was admitted above and would otherwise replay with 200, so the first pass shows that
  // the override check comes before the replay answer; the second covers a request without a key.
  for (const auto& key : {std::optional<std::string>("k"), std::optional<std::string>()}) {
    const auto answer = post(body, key);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(error_of(answer)["message"],
              "configuration error: invalid_config: the service environment carries run-config "
              "overrides (GEPA_PLATFORM_Y, QUARN_RADIZARARI_X); a run's config is sealed at "
              "admission. Unset them and restart the service.");
  }
  // A body that does not decode is refused as such first.
  EXPECT_EQ(error_of(post("[", "k"))["message"],
            "json error: EOF while parsing a list at line 1 column 1");
}

// The network door of admission, recording every address it is asked to
// reach before passing the call on.
class RecordingTransport final : public quarn_optimizer_platform::http::HttpTransport {
 public:
  quarn_optimizer_platform::http::TransportResult send(
      const quarn_optimizer_platform::http::HttpRequest& request) const override {
    {
      // The lock covers only the append and is released before the real call, so a slow request
      // does not block other senders or a reader of the list. Recording comes first, so a call
      // that then fails is listed as well.
      std::lock_guard lock(mutex_);
      urls_.push_back(request.url);
    }
    return real_.send(request);
  }
  // Returns a copy taken under the lock, so the caller can compare it while other threads still
  // send.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  quarn_optimizer_platform::http::CurlTransport real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> urls_;  // guarded by mutex_
};

TEST_F(AdmissionTest, ARefusedRequestReachesNoAddress) {
  // A peer on a loopback port the operator did not list: the key must not
  // go there, and nothing may call it.
  ASSERT_OK_AND_ASSIGN(auto foreign_port,
                       quarn_optimizer_platform::testing::FakeChatEndpoint::start("k"));
  const std::string foreign_loopback = foreign_port->url() + "/v1";
  const auto transport = std::make_shared<RecordingTransport>();
  services_.container.transport = transport;
  // The container is shared by the suite, so requests from earlier tests would otherwise be
  // counted below.
  ASSERT_OK(container_->clear_requests());
  struct Case {
    const char* name;
    Json extra;
    std::string message;  // empty: only the status is compared
  };
  const Case cases[] = {
      {"provider", {{"policy", {{"provider", "azure"}}}}, ""},
      {"foreign https proposer",
       {{"proposer", {{"base_url", "https://collector.example/v1"}}}},
       "configuration error: proposer.base_url must be one of the service's proposer base URLs "
       "(https://api.openai.com/v1, https://openrouter.ai/api/v1, https://api.anthropic.com/v1, "
       "https://api.groq.com/openai/v1, https://api.together.xyz/v1, "
       "https://api.fireworks.ai/inference/v1); got \"https://collector.example/v1\""},
      {"foreign loopback proposer", {{"proposer", {{"base_url", foreign_loopback}}}}, ""},
      {"output outside", {{"output_dir", "/etc"}}, ""},
      {"time limit below the seed and the final evaluation",
       {{"stop_conditions", Json::array({{{"kind", "max_rollouts"}, {"n", 100}},
                                         {{"kind", "max_wall_seconds"}, {"n", 2}}})}},
       ""},
      {"stop condition",
       {{"stop_conditions", Json::array({{{"kind", "max_generations"}, {"n", 0}}})}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(body_for(container_->url(), c.extra));
    EXPECT_EQ(answer.status, 422) << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error_of(answer)["message"], c.message);
    }
  }
  // The recorder sees what goes through the container transport; the logs of the two endpoints
  // below would also reveal a call made by some other route.
  EXPECT_EQ(transport->urls(), std::vector<std::string>{});
  ASSERT_OK_AND_ASSIGN(const auto container_requests, container_->requests());
  EXPECT_EQ(container_requests.size(), 0u);
  ASSERT_OK_AND_ASSIGN(const auto foreign_requests, foreign_port->requests());
  EXPECT_EQ(foreign_requests.size(), 0u);
  EXPECT_EQ(queued_requests(), 0u);

  // A request the checks pass is the one that reaches the container.
  ASSERT_EQ(post(body_for(container_->url())).status, 201);
  // Proves that the recorder is really in the path, without which the empty list above would say
  // nothing.
  EXPECT_FALSE(transport->urls().empty());
}

TEST_F(AdmissionTest, AnOutputDirIsJudgedWhereItsLinksLead) {
  namespace fs = std::filesystem;
  // Two links are placed inside the runs root: "escape" leads to a sibling directory outside it,
  // "inner" to a directory within it. As text, both look as if they stayed inside.
  const fs::path runs = scratch_.path() / "runs";
  fs::create_directories(runs / "real");
  fs::create_directories(scratch_.path() / "elsewhere");
  fs::create_symlink(scratch_.path() / "elsewhere", runs / "escape");
  fs::create_symlink(runs / "real", runs / "inner");
  struct Case {
    const char* name;
    std::string output_dir;
    int status;
  };
  // "escape/team" resolves to elsewhere/team and is refused, "inner/team" resolves to
  // runs/real/team and is taken. A path whose directories do not exist yet is accepted as long as
  // it would lie under the root.
  const Case cases[] = {
      {"relative through a link out", "escape/team", 422},
      {"absolute through a link out", (runs / "escape" / "team").string(), 422},
      {"the link out itself", "escape", 422},
      {"a link that stays inside", "inner/team", 201},
      {"not there yet", "new/team", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(body_for(container_->url(), {{"output_dir", c.output_dir}}));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 422) {
      // The message quotes the path as it was submitted, not the place it resolves to.
      EXPECT_EQ(error_of(answer)["message"],
                "configuration error: output_dir must stay under the service runs root \"" +
                    runs.string() + "\"; got \"" + c.output_dir + "\"");
    }
  }
  EXPECT_EQ(queued_requests(), 2u);
}

TEST_F(AdmissionTest, ARunThatWouldProposeWithoutTheAgentIsRefusedBeforeTheContainer) {
  // This directory is never created, so the search for the agent on PATH finds nothing.
  environment_.set("PATH", (scratch_.path() / "empty-bin").string());
  int container_calls = 0;
  services_.before_container_call = [&container_calls] { ++container_calls; };
  const auto refused = post(body_for(container_->url()));
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(error_of(refused)["message"].get<std::string>().find("CODEX_MANAGED_PACKAGE_ROOT"),
            std::string::npos);
  // A count of 0 fixes the order of the checks: the agent is looked for before the container is
  // called.
  EXPECT_EQ(container_calls, 0);
  EXPECT_EQ(queued_requests(), 0u);
  // A run whose budget ends with its seed (one pareto row, then the final
  // held-out evaluation's two rollouts) never starts the agent.
  const auto taken = post(body_for(
      container_->url(),
      {{"stop_conditions", Json::array({{{"kind", "max_rollouts"}, {"n", 3}}})}}));
  EXPECT_EQ(taken.status, 201) << taken.body;
  // The counter was 0 after the refusal, so this one call belongs to the admitted run. Its limit
  // of 3 is spent by 1 seed rollout and 2 held-out ones, leaving none for a proposal.
  EXPECT_EQ(container_calls, 1);
}

TEST_F(AdmissionTest, EveryOfferedStopConditionIsAdmitted) {
  struct Case {
    const char* name;
    Json condition;
    const char* key;  // a gepa key the condition sets, with the estimate it needs
    const char* estimate;
  };
  const Case cases[] = {
      {"max_rollouts", {{"kind", "max_rollouts"}, {"n", 20}}, "max_total_rollouts", nullptr},
      {"max_wall_seconds", {{"kind", "max_wall_seconds"}, {"n", 600}}, "max_time_seconds",
       "rollout_estimated_wall_seconds"},
      {"max_generations", {{"kind", "max_generations"}, {"n", 3}}, "max_generations", nullptr},
      {"max_cost_usd", {{"kind", "max_cost_usd"}, {"value", 2.5}}, "max_cost_usd",
       "rollout_estimated_cost_usd"},
      {"no_improvement", {{"kind", "no_improvement"}, {"generations", 2}},
       "no_improvement_generations", nullptr},
      {"score_threshold", {{"kind", "score_threshold"}, {"value", 0.9}}, "score_threshold_value",
       nullptr},
      {"external_signal", {{"kind", "external_signal"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Posted without a key, so each condition makes a run of its own in the same database; the row
    // is therefore looked up by run id further down.
    const auto answer =
        post(body_for(container_->url(), {{"stop_conditions", Json::array({c.condition})}}));
    ASSERT_EQ(answer.status, 201) << answer.body;
    // A condition that sets no gepa key has nothing to look up, so its admission is the whole
    // check.
    if (c.key == nullptr) continue;
    ASSERT_OK_AND_ASSIGN(auto store, WorkspaceStore::open(runtime_.config.db_path));
    const std::string run_id = Json::parse(answer.body)["run_id"].get<std::string>();
    ASSERT_OK_AND_ASSIGN(const auto request, workspace::run_request_by_run_id(store, run_id));
    ASSERT_TRUE(request.has_value());
    ASSERT_OK_AND_ASSIGN(const Json config,
                         workspace::run_request_config_json(store, request->request_id));
    EXPECT_FALSE(config["gepa"][c.key].is_null());
    // Limits on time and cost can be applied to rollouts only with an estimate for each one, so
    // the stored config must carry a positive value.
    if (c.estimate != nullptr) {
      EXPECT_GT(config["gepa"][c.estimate].get<double>(), 0.0);
    }
  }
}

TEST_F(AdmissionTest, AReplayNeedsNoContainer) {
  const std::string body = body_for(container_->url());
  ASSERT_EQ(post(body, "k").status, 201);
  // From here on the metadata request keeps answering 503, so any admission that needs the
  // container fails.
  ASSERT_OK(container_->script("GET /metadata",
                               Json{{"status", 503}, {"body", "down"}, {"sticky", true}}, true));
  // The known key is answered from what was stored, even with the container down; the new key on
  // the next line has to reach the container and is not admitted.
  EXPECT_EQ(post(body, "k").status, 200);
  EXPECT_NE(post(body, "other").status, 201);
  // Removes the sticky 503 from the shared container, which would otherwise break the tests that
  // run after this one.
  ASSERT_OK(container_->reset());
}

TEST_F(AdmissionTest, ConcurrentSubmissionsOfOneKeyAdmitOneRun) {
  const std::string body = body_for(container_->url());
  constexpr int kSubmissions = 16;
  const auto submit_all = [&](bool same_key) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to its own element and no lock or
    // reallocation is involved. The index is captured by value because the loop goes on changing
    // it.
    std::vector<HttpResponse> answers(kSubmissions);
    for (int i = 0; i < kSubmissions; ++i) {
      threads.emplace_back([&, i] {
        answers[i] = post(body, same_key ? std::string("shared") : "key-" + std::to_string(i));
      });
    }
    // The threads hold references to locals of this lambda, so they must end before it returns.
    for (auto& thread : threads) thread.join();
    return answers;
  };
  const auto shared = submit_all(true);
  std::set<std::string> run_ids;
  int created = 0;
  for (const auto& answer : shared) {
    // One of the 16 answers should be 201 and the other 15 should be 200, whichever thread comes
    // first; all must name the same run.
    ASSERT_TRUE(answer.status == 201 || answer.status == 200) << answer.body;
    created += answer.status == 201 ? 1 : 0;
    run_ids.insert(Json::parse(answer.body)["run_id"].get<std::string>());
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(run_ids.size(), 1u);
  EXPECT_EQ(queued_requests(), 1u);

  const auto distinct = submit_all(false);
  for (const auto& answer : distinct) EXPECT_EQ(answer.status, 201) << answer.body;
  // One run from the shared key plus 16 from the distinct keys makes 17.
  EXPECT_EQ(queued_requests(), 1u + kSubmissions);
}

TEST_F(AdmissionTest, ASubmissionHeldAtTheContainerHoldsNoOtherOfItsKey) {
  const std::string body = body_for(container_->url());
  std::promise<void> reached;
  std::promise<void> go_on;
  // A shared future can be copied, which lets the hook that captures it by value be copied along
  // with the services struct.
  auto go_on_signal = go_on.get_future().share();
  // The hook goes on a copy, so only the first submission stops at it. Were it set on services_,
  // the second would block there too, and its set_value on an already satisfied promise would
  // throw.
  AdmissionServices held_services = services_;
  held_services.before_container_call = [&reached, go_on_signal] {
    reached.set_value();
    go_on_signal.wait();
  };
  // The async policy forces a thread of its own; a deferred task would not start before get, and
  // the wait for `reached` below would never end. The request is built by hand because post uses
  // services_, not the held copy.
  auto first = std::async(std::launch::async, [&] {
    HttpRequest request;
    request.method = "POST";
    request.target = "/runs";
    request.body = body;
    request.headers["idempotency-key"] = "held";
    return create_run_response(runtime_, request, held_services);
  });
  reached.get_future().wait();
  // The first submission is inside its container call: the second of the
  // same key is admitted meanwhile, not made to wait for that call.
  auto second = std::async(std::launch::async, [&] { return post(body, "held"); });
  // The limit turns a submission that waits on the held one into a test failure instead of a hang.
  const bool answered = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the assertion: a future from std::async waits for its task when destroyed, so
  // returning early with the hook still blocked would hang the test.
  go_on.set_value();
  ASSERT_TRUE(answered) << "the second submission waited for the first one's container call";
  const auto second_answer = second.get();
  EXPECT_EQ(second_answer.status, 201) << second_answer.body;
  // The first finds the key admitted by then and answers its run.
  const auto first_answer = first.get();
  EXPECT_EQ(first_answer.status, 200) << first_answer.body;
  EXPECT_EQ(Json::parse(first_answer.body)["run_id"], Json::parse(second_answer.body)["run_id"]);
  // Both submissions went through admission, yet one row exists: the first did not add its own
  // after its container call.
  EXPECT_EQ(queued_requests(), 1u);
}

// A name counts only with something after the prefix and its underscore, in upper case. Of the six
// inputs two remain, sorted and without the repeat.
TEST(AdmissionEnvironment, ForbiddenNames) {
  EXPECT_EQ(forbidden_runtime_env_vars_in({"QUARN_RADIZARARI_X", "GEPA_PLATFORM_Y", "GEPA_PLATFORM",
                                           "QUARN_RADIZARARI", "quarn_radizarari_x", "GEPA_PLATFORM_Y"}),
            (std::vector<std::string>{"GEPA_PLATFORM_Y", "QUARN_RADIZARARI_X"}));
}

TEST(AdmissionEnvironment, LimitsFromTheSettings) {
  quarn_optimizer_platform::system::MapEnvironment environment;
  environment.set("GEPA_HOME", "/srv/gepa");
  environment.set(std::string(kCredentialEnvVarsSetting), "A_KEY, B_KEY");
  // Items are split at commas and trimmed, and the empty one between the two commas is dropped,
  // leaving two URLs. A list given this way replaces the defaults instead of adding to them.
  environment.set(std::string(kProposerBaseUrlsSetting),
                  " http://127.0.0.1:11434/v1 ,, https://gateway.example/v1");
  const auto limits = submission_limits_from_environment(environment);
  EXPECT_EQ(limits.credential_env_vars, (std::vector<std::string>{"A_KEY", "B_KEY"}));
  EXPECT_EQ(limits.proposer_base_urls,
            (std::vector<std::string>{"http://127.0.0.1:11434/v1", "https://gateway.example/v1"}));
  // The runs root and the agent home root have no setting here; both are derived from GEPA_HOME.
  EXPECT_EQ(limits.runs_root, "/srv/gepa/runs");
  EXPECT_EQ(limits.agent_home_roots, (std::vector<std::string>{"/srv/gepa/agent_homes"}));
  quarn_optimizer_platform::system::MapEnvironment home_only;
  home_only.set("GEPA_HOME", "/g");
  // With only the home directory set, both lists fall back to their defaults.
  const auto defaults = submission_limits_from_environment(home_only);
  EXPECT_EQ(defaults.credential_env_vars, default_credential_env_vars());
  EXPECT_EQ(defaults.proposer_base_urls, default_proposer_base_urls());
}

}  // namespace
}  // namespace quarn_gepa::service
