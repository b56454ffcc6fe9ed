/*
 * Drives the chat-completions proposer from configuration to validated manifest against a scripted
 * fake endpoint. A test sets the configuration, environment or script first and then calls run(),
 * which builds its input at that moment; the endpoint's request log, the recorded pauses and the
 * files in the workspace show what the call did. Two tests swap in a transport of their own to
 * look at the response size cap, one checks the prompt text alone, and the last goes through the
 * backend dispatcher.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/codex_app_server.hpp"
#include "platform/base/system.hpp"
#include "support/fake_chat_endpoint.hpp"
#include "support/outcome.hpp"
#include "support/proposer_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace cas = quarn_gepa::codex_app_server;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::testing::FakeChatEndpoint;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// Given both to the fake endpoint and to the environment, so the two sides agree on the bearer
// token.
constexpr const char* kKey = "sk-test-key";

class ChatProposer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeChatEndpoint::start(std::string(kKey));
    ASSERT_OK(started);
    endpoint = std::move(started).value();
    fixture.config.proposer.backend = "deepseek_chat";
    fixture.config.proposer.provider = "deepseek";
    // The surplus slashes are deliberate: the request must still arrive at /v1/chat/completions.
    fixture.config.proposer.base_url = endpoint->url() + "/v1//";
    fixture.config.proposer.timeout_seconds = 30;
    environment.set("DEEPSEEK_API_KEY", kKey);
    // The services keep a pointer, so a later environment.set or unset takes effect on the next
    // run without wiring the services again.
    services.environment = &environment;
    // Records the wait instead of sleeping, which keeps the retry tests fast and lets them compare
    // the exact sequence of waits.
    services.pause = [this](std::chrono::seconds wait) { pauses.push_back(static_cast<int>(wait.count())); };
  }

  fs::path workspace() const { return dir.path() / "proposer_workspaces" / "generation_003"; }
  // The input is built on every call, after whatever the test has changed in the fixture.
  quarn_optimizer_platform::Result<Json> run() {
    return cas::run_deepseek_chat_proposer(fixture.input(workspace()), services);
  }
  // Returns the endpoint's log so far, which is not reset between runs. A fatal ASSERT cannot be
  // used in a function that returns a value, so a failed read is noted with EXPECT and gives an
  // empty list.
  std::vector<Json> requests() {
    auto seen = endpoint->requests();
    EXPECT_TRUE(seen.ok());
    return seen.ok() ? *seen : std::vector<Json>();
  }

  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  std::unique_ptr<FakeChatEndpoint> endpoint;
  quarn_optimizer_platform::system::MapEnvironment environment;
  cas::ChatProposerServices services;
  std::vector<int> pauses;
};

TEST_F(ChatProposer, SendsTheRequestAndReturnsTheValidatedResult) {
  ASSERT_OK_AND_ASSIGN(Json result, run());

  const std::vector<Json> seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["check_failure"].is_null()) << seen[0]["check_failure"];
  EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");

  // The files are read after the run because the run writes them. Their order matters:
  // chat_proposer_user_text receives bare contents and puts its own file headings on them by
  // position, from proposer_metadata.json to reflector_input.json.
  std::vector<std::string> evidence;
  for (const char* file : {"proposer_metadata.json", "task_info.json", "program_contract.json",
                           "parent_payload.json", "proposer_failure_summary.json", "proposer_repair_hints.json",
                           "proposer_examples.json", "reflective_frames.json", "proposal_request.json",
                           "reflector_input.json"}) {
    evidence.push_back(read_file(workspace() / "state" / file));
  }
  const auto input = fixture.input(workspace());
  // Builds the expected prompt with the same function the proposer uses, so this test pins which
  // inputs reach the prompt, while the EvidenceBudget test pins its wording and limits.
  const std::string user = cas::chat_proposer_user_text(
      input, cas::default_proposer_best_practices(), cas::proposer_prompt_context(input),
      cas::proposal_schema(1, fixture.program), evidence);
  const Json expected_body{
      {"max_tokens", 8192},
      {"messages", Json::array({Json{{"content",
                                      "You are the GEPA workspace proposer. Return only a JSON object that "
                                      "matches the requested manifest schema."},
                                     {"role", "system"}},
                                Json{{"content", user}, {"role", "user"}}})},
      {"model", "deepseek-v4-flash"},
      {"response_format", {{"type", "json_object"}}},
      {"stream", false},
      {"thinking", {{"type", "disabled"}}},
  };
  // Compares the whole body, so an added or dropped member fails as well as a changed one.
  EXPECT_EQ(seen[0]["body"], expected_body);

  EXPECT_EQ(result["backend"], "deepseek_chat");
  EXPECT_EQ(result["runtime_substrate"], "local");
  EXPECT_EQ(result["workspace"], workspace().string());
  EXPECT_EQ(result["proposals"].size(), 1u);
  EXPECT_EQ(result["proposals"][0]["proposed_payload"]["system"], "Answer with one label only.");
  EXPECT_EQ(result["manifest"]["schema_version"], "gepa_workspace_proposal_v3");
  EXPECT_EQ(result["proposer_stream_chunks"].size(), 1u);
  EXPECT_EQ(result["proposer_stream_chunks"][0]["channel"], "content");
  // The stream chunk carries the manifest as text, so it has to be parsed before it can be
  // compared.
  EXPECT_EQ(Json::parse(result["proposer_stream_chunks"][0]["text"].get<std::string>()), result["manifest"]);
  EXPECT_EQ(result["usage"]["provider"], "deepseek");
  EXPECT_EQ(result["usage"]["cost_source"], "deepseek_static_price");
  // The fake answer reports 1200 prompt and 300 completion tokens. At 0.27 and 1.1 dollars per
  // million that is 0.000324 + 0.00033 = 0.000654 dollars.
  EXPECT_NEAR(result["usage"]["cost_usd"].get<double>(), 300 * 1.1 / 1e6 + 1200 * 0.27 / 1e6, 1e-12);
  EXPECT_FALSE(result["evidence_warnings"].empty());
  // An answer accepted at the first try must cause no wait at all.
  EXPECT_TRUE(pauses.empty());

  const Json request_artifact =
      Json::parse(read_file(workspace() / ".agent_artifacts" / "deepseek_chat_request.json"));
  // The artifact holds a count of the messages and not their text. Full equality also keeps out
  // anything else, such as the prompt or the authorization header.
  EXPECT_EQ(request_artifact, (Json{{"max_tokens", 8192}, {"message_count", 2}, {"model", "deepseek-v4-flash"},
                                    {"response_format", {{"type", "json_object"}}},
                                    {"thinking", {{"type", "disabled"}}}}));
  const Json response_artifact =
      Json::parse(read_file(workspace() / ".agent_artifacts" / "deepseek_chat_response.json"));
  EXPECT_EQ(response_artifact["id"], "chatcmpl-fake");
  EXPECT_EQ(Json::parse(read_file(workspace() / "proposal" / "manifest.json")), result["manifest"]);
  const Json pack = Json::parse(read_file(workspace() / "state" / "workspace_pack_manifest.json"));
  // The pack listing has to include a file that can exist only once the answer has arrived, so a
  // listing made before the request is not enough.
  bool lists_artifacts = false;
  for (const Json& entry : pack["files"]) {
    lists_artifacts = lists_artifacts || entry["path"] == ".agent_artifacts/deepseek_chat_response.json";
  }
  EXPECT_TRUE(lists_artifacts);
}

TEST_F(ChatProposer, OtherProvidersSendNoThinkingMember) {
  // The provider name is trimmed and lower-cased before use. It then selects the key variable, the
  // default model and the price table.
  fixture.config.proposer.provider = " OpenRouter ";
  environment.set("OPENROUTER_API_KEY", kKey);
  ASSERT_OK_AND_ASSIGN(Json result, run());
  const std::vector<Json> seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["body"].contains("thinking"));
  EXPECT_EQ(seen[0]["body"]["model"], "x-ai/grok-4.3");
  // The body leaves the member out, while reading it from the artifact must give null.
  EXPECT_TRUE(Json::parse(read_file(workspace() / ".agent_artifacts" / "deepseek_chat_request.json"))["thinking"]
                  .is_null());
  EXPECT_EQ(result["usage"]["cost_source"], "openrouter_xai_grok43_static_price");
}

// Materialization, the prompt context and the evidence warnings of one call
// read the same rollouts, examples, summary and metadata: each is built once.
TEST_F(ChatProposer, OneCallBuildsEachEvidenceDocumentOnce) {
  std::map<std::string, int> built;
  // The fixture counts builds by document name into this map, so it must outlive the run.
  fixture.count_evidence_builds(built);
  ASSERT_OK_AND_ASSIGN(Json result, run());
  EXPECT_FALSE(result["evidence_warnings"].empty());
  EXPECT_EQ(built, (std::map<std::string, int>{
                       {"examples", 1}, {"failure_summary", 1}, {"metadata", 1}, {"rollouts", 1}}));
}

// Two loops are at work. Within an attempt, a 429 or 503 is sent again after waits of 2, 5 and 10
// seconds, four tries in all. Other failures, and answers whose content is unusable, end the
// attempt; up to three attempts are made, with waits of 2 and then 4 seconds between them.
TEST_F(ChatProposer, RetriesBySequence) {
  // An empty step asks the endpoint for its ordinary good answer.
  const Json ok = Json::object();
  const Json s503{{"status", 503}};
  struct Case {
    const char* name;
    Json steps;
    std::vector<int> pauses;
    std::size_t requests;
    const char* outcome;
  };
  // For four 503s the waits are 2, 5 and 10 inside the first attempt, then 2 before the second,
  // whose first try succeeds: five requests. A Retry-After in seconds can lengthen a wait up to 30
  // but not shorten it: 7 gives 7, 1 stays at 2, and 3600 gives 30. When every attempt fails there
  // are two waits and not three, as nothing follows the last attempt.
  const Case kCases[] = {
      {"three 503 then 200", Json::array({s503, s503, s503, ok}), {2, 5, 10}, 4, "ok"},
      {"four 503 then a new attempt", Json::array({s503, s503, s503, s503, ok}), {2, 5, 10, 2}, 5, "ok"},
      {"a Retry-After longer than the wait",
       Json::array({Json{{"status", 429}, {"headers", {{"Retry-After", "7"}}}}, ok}), {7}, 2, "ok"},
      {"a Retry-After shorter than the wait",
       Json::array({Json{{"status", 429}, {"headers", {{"Retry-After", "1"}}}}, ok}), {2}, 2, "ok"},
      {"a Retry-After beyond the bound",
       Json::array({Json{{"status", 503}, {"headers", {{"Retry-After", "3600"}}}}, ok}), {30}, 2, "ok"},
      {"a Retry-After date is passed over",
       Json::array({Json{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}}, ok}),
       {2}, 2, "ok"},
      {"400 is not retried within the attempt", Json::array({Json{{"status", 400}}, ok}), {2}, 2, "ok"},
      {"501 is not retried within the attempt", Json::array({Json{{"status", 501}}, ok}), {2}, 2, "ok"},
      {"fenced content repeats the attempt", Json::array({Json{{"fence", true}}, ok}), {2}, 2, "ok"},
      {"content missing repeats the attempt",
       Json::array({Json{{"body", "{\"choices\": []}"}}, Json{{"body", "not json"}}, ok}), {2, 4}, 3, "ok"},
      {"every attempt fails",
       Json::array({Json{{"status", 400}, {"body", "bad one"}}, Json{{"status", 401}, {"body", "bad two"}},
                    Json{{"status", 400}, {"body", std::string(1500, 'z')}}}),
       {2, 4}, 3,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the waits of the case before must be dropped.
    pauses.clear();
    ASSERT_OK(endpoint->script(c.steps));
    // The log also holds the requests of earlier cases, so the count is taken as a difference.
    const std::size_t before = requests().size();
    const auto result = run();
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(requests().size() - before, c.requests);
    if (std::string(c.outcome) == "ok") {
      EXPECT_OK(result);
    } else {
      // The message carries the last attempt's error and not the first two. Its 1500-character
      // body is cut to 1000.
      EXPECT_EQ(outcome(result),
                "proposer error: chat-completions proposer failed after 3 attempts: proposer error: DeepSeek "
                "chat proposer failed after 1/4 attempts with status 400 Bad Request: " +
                    std::string(1000, 'z'));
    }
  }
}

// Usage is summed over all answers received, including those whose content was refused, because
// the provider charges for them too.
TEST_F(ChatProposer, EveryPaidAnswerIsChargedAndEachRefusedOneRecorded) {
  // Two paid answers refused for their content, then one taken: the call
  // used all three.
  const Json small_usage{{"completion_tokens", 1}, {"prompt_tokens", 5}, {"total_tokens", 6}};
  ASSERT_OK(endpoint->script(Json::array(
      {Json{{"fence", true}}, Json{{"extra", Json{{"choices", Json::array()}}}, {"usage", small_usage}},
       Json::object()})));
  ASSERT_OK_AND_ASSIGN(Json answer, run());
  // The fenced and the good answer use the fake's default of 1200 prompt and 300 completion
  // tokens, the middle one 5 and 1. That makes 1200 + 5 + 1200 = 2405, 300 + 1 + 300 = 601, and
  // 1500 + 6 + 1500 = 3006 in total.
  EXPECT_EQ(answer["usage"]["prompt_tokens"], 2405);
  EXPECT_EQ(answer["usage"]["completion_tokens"], 601);
  EXPECT_EQ(answer["usage"]["total_tokens"], 3006);
  const Json recorded =
      Json::parse(read_file(workspace() / ".agent_artifacts" / "chat_refused_attempts.json"));
  // The third answer was taken, so it is not among the refused ones. Attempts are numbered from 1.
  ASSERT_EQ(recorded["attempts"].size(), 2u);
  EXPECT_EQ(recorded["attempts"][0]["attempt"], 1);
  EXPECT_EQ(recorded["attempts"][0]["cause"].get<std::string>().rfind("manifest JSON parse failed", 0), 0u);
  EXPECT_EQ(recorded["attempts"][1]["cause"], "response missing choices[0].message.content");
  EXPECT_EQ(recorded["attempts"][1]["usage"], small_usage);

  // A call that ends in failure after paid answers reports them as spent.
  cas::SpentUsage spent;
  auto input = fixture.input(workspace());
  input.spent = &spent;
  ASSERT_OK(endpoint->script(Json::array(
      {Json{{"content", "no"}}, Json{{"content", "no"}}, Json{{"content", "no"}}})));
  EXPECT_FALSE(cas::run_deepseek_chat_proposer(input, services).ok());
  ASSERT_TRUE(spent.usage.has_value());
  // Three refused answers at the default usage: 3 x 1200 prompt tokens and 3 x 1500 in total.
  EXPECT_EQ((*spent.usage)["prompt_tokens"], 3600);
  EXPECT_EQ((*spent.usage)["total_tokens"], 4500);
}

TEST_F(ChatProposer, TheKeyGoesOnlyOverTlsOrToThisMachine) {
  // Plain http to a host that is not loopback. The error lacks the "failed after 3 attempts"
  // wording, so it is raised as a configuration fault and not retried.
  fixture.config.proposer.base_url = "http://api.example.com/v1";
  EXPECT_EQ(outcome(run()),
            "configuration error: proposer.base_url must use https unless its host is loopback; "
            "got \"http://api.example.com/v1\"");
  EXPECT_TRUE(requests().empty());
}

TEST_F(ChatProposer, FailuresOfConfigurationAndAnswer) {
  // The error shows the name in lower case, as it was normalized before the lookup.
  fixture.config.proposer.provider = "Mistral";
  EXPECT_EQ(outcome(run()),
            "configuration error: chat-completions proposer backend requires proposer.provider = "
            "\"deepseek\", \"nvidia\", \"openai\", or \"openrouter\"; got \"mistral\"");
  // The provider is checked before anything is materialized, so a wrong name leaves no workspace
  // behind.
  EXPECT_FALSE(fs::exists(workspace()));

  fixture.config.proposer.provider = "deepseek";
  // A blank api_key_env counts as not set and the provider's own variable is used. That variable
  // is blank as well, which counts as empty, and the error names it.
  fixture.config.proposer.api_key_env = "   ";
  environment.set("DEEPSEEK_API_KEY", "  ");
  EXPECT_EQ(outcome(run()), "proposer error: chat-completions proposer (deepseek) requires non-empty DEEPSEEK_API_KEY");
  // A line break in the key would end the authorization header early and start another one, so the
  // key is refused.
  environment.set("DEEPSEEK_API_KEY", std::string(kKey) + "\r\nX-Injected: 1");
  const std::string refused = outcome(run());
  EXPECT_NE(refused.find("contains a line break"), std::string::npos);
  // The error must explain the refusal without repeating the key, since such messages end up in
  // logs.
  EXPECT_EQ(refused.find(kKey), std::string::npos);

  environment.set("DEEPSEEK_API_KEY", kKey);
  // Missing usage ends the call at once, with no second attempt, although the content was good.
  ASSERT_OK(endpoint->script(Json::array({Json{{"omit_usage", true}}})));
  EXPECT_EQ(outcome(run()), "proposer error: chat-completions proposer response missing usage");
  // The manifest is on disk even though the call failed, so it is written before usage is checked.
  EXPECT_EQ(Json::parse(read_file(workspace() / "proposal" / "manifest.json"))["proposals"].size(), 1u);

  // A usage member that is present but null is accepted and passed on as null, unlike one that is
  // left out.
  ASSERT_OK(endpoint->script(Json::array({Json{{"usage", nullptr}}})));
  ASSERT_OK_AND_ASSIGN(Json null_usage, run());
  EXPECT_TRUE(null_usage["usage"].is_null());

  // Content that is not JSON names what the reader found, and where.
  ASSERT_OK(endpoint->script(Json::array({Json{{"content", "not a manifest"}},
                                          Json{{"content", "not a manifest"}},
                                          Json{{"content", "not a manifest"}}})));
  EXPECT_EQ(outcome(run()).rfind("proposer error: chat-completions proposer failed after 3 "
                                 "attempts: manifest JSON parse failed: expected ident",
                                 0),
            0u);

  // Has the right schema version and evidence but an empty proposals list. That parses, so it is
  // refused by validation and not by the JSON reader, and the attempt is not repeated.
  Json duplicate = Json::parse(R"({"schema_version": "gepa_workspace_proposal_v3",
      "evidence": {"candidate_comparison": "c", "failure_patterns": [], "winning_patterns": [],
                   "example_ids_used": ["ex-1"]}, "proposals": []})");
  ASSERT_OK(endpoint->script(Json::array({Json{{"content", duplicate}}})));
  EXPECT_EQ(outcome(run()), "proposer error: codex app-server proposer manifest contained no proposals");

  Json leaking = duplicate;
  // Built from the same manifest, so a proposal is all that is added between the refused case and
  // this accepted one.
  leaking["proposals"] = Json::array({Json{{"proposed_payload", {{"system", "Use the heldout answers."}}}}});
  ASSERT_OK(endpoint->script(Json::array({Json{{"content", leaking}}})));
  ASSERT_OK_AND_ASSIGN(Json leaked, run());
  // The intake passes it on: the engine's leakage scan judges proposals.
  EXPECT_EQ(leaked["proposals"][0]["proposed_payload"]["system"], "Use the heldout answers.");
}

TEST(ChatProposerText, EvidenceBudget) {
  quarn_test::ProposerFixture fixture;
  const auto input = fixture.input("/w");
  // Ten entries, one for each state file, all over the 32000-character limit for a single file.
  std::vector<std::string> evidence(10, std::string(40000, 'e'));
  // The blanks around the guide text are trimmed, as the expected opening below shows.
  const std::string user = cas::chat_proposer_user_text(input, "  guide \n", "CTX", "SCHEMA", evidence);
  EXPECT_EQ(user.rfind("CTX\n\nPrompting best practices:\nguide\n\nManifest schema:\nSCHEMA\n\n"
                       "Use these workspace files as the complete evidence packet.\n\n\n--- state/proposer_metadata.json ---\n",
                       0),
            0u);
  const std::string cut = "\n…[truncated to 32000 chars to fit context budget]…";
  std::size_t cuts = 0;
  for (std::size_t at = user.find(cut); at != std::string::npos; at = user.find(cut, at + 1)) ++cuts;
  // The first five files are cut to 32000 characters each, 160000 together. That leaves nothing
  // for the other five, which keep their heading and get the omission note instead of text.
  EXPECT_EQ(cuts, 5u);
  std::size_t omitted = 0;
  const std::string omission = "[omitted: chat-completions proposer evidence budget exhausted]";
  for (std::size_t at = user.find(omission); at != std::string::npos; at = user.find(omission, at + 1)) ++omitted;
  EXPECT_EQ(omitted, 5u);
  // The last file is among those omitted, and the closing instruction still follows it: running
  // out of budget must not drop the end of the prompt.
  EXPECT_NE(user.find("--- state/reflector_input.json ---\n" + omission +
                      "\n\nReturn strict JSON only. Do not wrap it in Markdown."),
            std::string::npos);

  std::vector<std::string> exact(10, "");
  // Exactly at the limit, where nothing may be cut. The other nine entries are empty.
  exact[0] = std::string(32000, 'x');
  const std::string fits = cas::chat_proposer_user_text(input, "", "", "", exact);
  EXPECT_EQ(fits.find("truncated"), std::string::npos);
  // Characters, not bytes: 32000 two-byte letters fit.
  exact[0].clear();
  // The loop yields 64000 bytes, twice the limit if bytes were counted.
  for (int i = 0; i < 32000; ++i) exact[0] += "\xc3\xa9";
  EXPECT_EQ(cas::chat_proposer_user_text(input, "", "", "", exact).find("truncated"), std::string::npos);
}

// A transport that answers every request with one fixed response.
class FixedTransport final : public quarn_optimizer_platform::http::HttpTransport {
 public:
  explicit FixedTransport(quarn_optimizer_platform::http::HttpResponse response) : response_(std::move(response)) {}
  quarn_optimizer_platform::http::TransportResult send(
      const quarn_optimizer_platform::http::HttpRequest&) const override {
    // Returns a copy, so every retry gets the same response.
    return response_;
  }

 private:
  quarn_optimizer_platform::http::HttpResponse response_;
};

// A transport that records the body limit each request asks for.
class LimitRecordingTransport final : public quarn_optimizer_platform::http::HttpTransport {
 public:
  quarn_optimizer_platform::http::TransportResult send(
      const quarn_optimizer_platform::http::HttpRequest& request) const override {
    // Recorded before the failure is returned, so refused requests count too.
    limits.push_back(request.max_body_bytes);
    quarn_optimizer_platform::http::TransportError failure;
    failure.message = "refused";
    return failure;
  }
  // Mutable because send is const in the transport interface, yet has to record what it saw.
  mutable std::vector<std::optional<std::uint64_t>> limits;
};

// The cap holds while the answer is read: the transport stops a longer body.
TEST(ChatProposerCaps, EveryRequestAsksTheTransportForTheCap) {
  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  fixture.config.proposer.provider = "openai";
  quarn_optimizer_platform::system::MapEnvironment environment;
  environment.set("OPENAI_API_KEY", kKey);
  LimitRecordingTransport transport;
  cas::ChatProposerServices services;
  // Takes the place of the real transport, so no endpoint is needed in this test.
  services.transport = &transport;
  services.environment = &environment;
  // The refused transport makes the proposer retry; an empty pause keeps those waits from taking
  // real time.
  services.pause = [](std::chrono::seconds) {};
  EXPECT_FALSE(cas::run_deepseek_chat_proposer(fixture.input(dir.path() / "ws"), services).ok());
  // Without this the loop below would pass even if no request had been sent.
  ASSERT_FALSE(transport.limits.empty());
  for (const auto& limit : transport.limits) {
    EXPECT_EQ(limit, std::optional<std::uint64_t>(cas::kChatResponseBodyCapBytes));
  }
}

TEST(ChatProposerCaps, AnOversizedBodyIsAnHttpFailure) {
  ScratchDir dir;
  quarn_test::ProposerFixture fixture;
  fixture.config.proposer.provider = "openai";
  quarn_optimizer_platform::system::MapEnvironment environment;
  environment.set("OPENAI_API_KEY", kKey);
  quarn_optimizer_platform::http::HttpResponse huge;
  huge.status_code = 200;
  // One byte above the cap of 33554432, which is 32 x 1024 x 1024. FixedTransport ignores the
  // limit in the request, so this reaches the proposer's own check on the body it is given. Status
  // 200 rules out a status failure as the cause.
  huge.body = std::string(cas::kChatResponseBodyCapBytes + 1, ' ');
  FixedTransport transport(huge);
  cas::ChatProposerServices services;
  services.transport = &transport;
  services.environment = &environment;
  services.pause = [](std::chrono::seconds) {};
  EXPECT_EQ(outcome(cas::run_deepseek_chat_proposer(fixture.input(dir.path() / "ws"), services)),
            "proposer error: chat-completions proposer failed after 3 attempts: http error: chat-completions "
            "response body exceeds 33554432 bytes");
}

TEST_F(ChatProposer, RealWaitsBetweenTries) {
  // With no pause function set the proposer does its own sleeping, so this test really waits about
  // two seconds, the first step of the retry schedule.
  services.pause = nullptr;
  ASSERT_OK(endpoint->script(Json::array({Json{{"status", 429}}, Json::object()})));
  ASSERT_OK(run());
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ChatProposer, DispatchByBackend) {
  cas::ProposerCall call;
  // The call holds pointers into the fixture, so changes to the configuration in the loop below
  // are seen without building it again.
  call.config = &fixture.config;
  call.program = &fixture.program;
  call.parent = &fixture.parent;
  call.candidates = &fixture.candidates;
  call.generation = 3;
  call.workspace_dir = workspace().string();
  call.read_models = &fixture.read_models;
  std::ostringstream errors;
  cas::ProposerDispatchServices dispatch;
  // Copies the services, but the copy points to the same environment, so the unset further down
  // still reaches it.
  dispatch.chat = services;
  dispatch.error_stream = &errors;

  struct Case {
    const char* backend;
    const char* outcome;
    const char* line;
  };
  // The backend name is matched exactly: a leading blank makes it unknown, whereas provider names
  // are trimmed. Names the dispatcher rejects give an error but write nothing to the error stream;
  // a backend that was chosen and then failed also writes one line there.
  const Case kCases[] = {
      {"chat_completions", "ok", ""},
      {"deepseek_chat", "ok", ""},
      {" codex_app_server",
       "configuration error: unsupported proposer.backend \" codex_app_server\"; expected codex_app_server, "
       "chat_completions, or deepseek_chat",
       ""},
      {"local_process_json",
       "configuration error: unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
       "codex_app_server workspace-backed proposing",
       ""},
      // The agent backend runs: a pooled turn asked of the Docker substrate
      // is refused by the pool before any agent starts.
      {"codex_app_server",
       "configuration error: nano-Codex supports only the explicit local substrate; fallback is forbidden",
       "[gepa-proposer] codex_app_server proposer failed: configuration error: nano-Codex supports only the "
       "explicit local substrate; fallback is forbidden\n"},
  };
  // These two settings are meant for the codex_app_server case. They stay on for the chat backends
  // too, which must not be affected by them.
  fixture.config.proposer.nano_codex.enabled = true;
  fixture.config.proposer.runtime_substrate = quarn_optimizer_platform::config::ExecutionSubstrate::Docker;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.backend);
    // The stream is shared by the cases, so the text of the case before is cleared.
    errors.str("");
    fixture.config.proposer.backend = c.backend;
    const auto result = cas::run_proposer(call, dispatch);
    EXPECT_EQ(outcome(result), c.outcome);
    EXPECT_EQ(errors.str(), c.line);
    if (result.ok()) {
      // The result repeats the configured name, so the two names for the chat proposer stay
      // distinguishable.
      EXPECT_EQ((*result)["backend"], c.backend);
    }
  }

  fixture.config.proposer.backend = "deepseek_chat";
  environment.unset("DEEPSEEK_API_KEY");
  errors.str("");
  EXPECT_FALSE(cas::run_proposer(call, dispatch).ok());
  // The log line says chat_completions although deepseek_chat was configured, and gives the
  // provider in brackets.
  EXPECT_EQ(errors.str(),
            "[gepa-proposer] chat_completions proposer (deepseek) failed: proposer error: chat-completions "
            "proposer (deepseek) requires non-empty DEEPSEEK_API_KEY\n");
}

}  // namespace
