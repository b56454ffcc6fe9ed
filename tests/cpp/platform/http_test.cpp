#include "platform/http.hpp"

#include <cmath>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_clock.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/system.hpp"
#include "platform/cache/canonical.hpp"
#include "support/fake_task_container.hpp"
#include "support/scratch_dir.hpp"

namespace quarn_optimizer_platform::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeTaskContainer;
using testing::FakeTaskContainerOptions;

using quarn_test::RecordingClock;

const std::vector<std::chrono::nanoseconds> kThreePauses = {250ms, 500ms, 1000ms};

template <class T>
std::string message_of(const Result<T>& result) {
  return result.error().to_string();
}

// ---- Construction and module functions ----

TEST(ContainerClientConstruction, AddressAndTimeout) {
  struct Case {
    const char* url;
    std::optional<double> timeout;
    const char* message;  // empty: builds
  };
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"", std::nullopt, "configuration error: container url is required"},
      {"///", std::nullopt, "configuration error: container url is required"},
      {"http://h:1", 0.0,
       "configuration error: container HTTP timeout must be a finite positive number"},
      {"http://h:1", -1.0,
       "configuration error: container HTTP timeout must be a finite positive number"},
      {"http://h:1", infinity,
       "configuration error: container HTTP timeout must be a finite positive number"},
      {"http://h:1", std::nan(""),
       "configuration error: container HTTP timeout must be a finite positive number"},
      {"http://h:1", std::numeric_limits<double>::denorm_min(), ""},
      {"http://h:1", 1e300, ""},
  };
  for (const auto& c : cases) {
    auto client = ContainerClient::with_headers_bearer_env_and_timeout(c.url, {}, std::nullopt,
                                                                      c.timeout);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(client.ok()) << c.url;
    } else {
      ASSERT_FALSE(client.ok()) << c.url;
      EXPECT_EQ(message_of(client), c.message) << c.url;
    }
  }
  for (const char* url : {"http://h:1", "http://h:1/", "http://h:1///"}) {
    auto client = ContainerClient::for_url(url);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->base_url(), "http://h:1");
    EXPECT_EQ(client->timeout(), 120s);
  }
}

TEST(ContainerClientConstruction, ConfiguredHeaders) {
  auto parsed = parse_headers({{"X-Trace", "a\tb"}, {"X-A", "upper"}, {"x-a", "lower"}});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (HeaderMap{{"x-a", "lower"}, {"x-trace", "a\tb"}}));

  EXPECT_EQ(message_of(parse_headers({{"X-Trace", "a\nb"}})),
            "configuration error: container.headers contains invalid value for header "
            "\"X-Trace\": failed to parse header value");
  EXPECT_EQ(message_of(parse_headers({{"bad name", "v"}})),
            "configuration error: container.headers contains invalid header name \"bad name\": "
            "invalid HTTP header name");
  EXPECT_FALSE(parse_headers({{"", "v"}}).ok());
  EXPECT_TRUE(parse_headers({{"X-Bytes", "caf\xC3\xA9"}}).ok());
}

TEST(ContainerClientConstruction, BearerVariable) {
  system::MapEnvironment environment({{"TOKEN", "  tok-1  "}, {"BLANK", "   "},
                                      {"BROKEN", "a\nb"}, {"NOT_TEXT", "\xFF\xFE"}});
  ContainerClientServices services;
  services.environment = &environment;

  auto client = ContainerClient::with_headers_bearer_env_and_timeout(
      "http://h:1", {}, std::string(" TOKEN "), std::nullopt, services);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->bearer_env(), std::optional<std::string>("TOKEN"));
  EXPECT_EQ(client->headers()->at("authorization"), "Bearer tok-1");

  struct Case {
    const char* variable;
    const char* message;
  };
  const Case cases[] = {
      {"MISSING", "configuration error: container.auth_bearer_env references missing environment "
                  "variable \"MISSING\""},
      {"BLANK", "configuration error: container.auth_bearer_env references missing environment "
                "variable \"BLANK\""},
      {"NOT_TEXT", "configuration error: container.auth_bearer_env references missing "
                   "environment variable \"NOT_TEXT\""},
      {"BROKEN", "configuration error: container.auth_bearer_env \"BROKEN\" produced invalid "
                 "bearer header: failed to parse header value"},
  };
  for (const auto& c : cases) {
    auto refused = ContainerClient::with_headers_bearer_env_and_timeout(
        "http://h:1", {}, std::string(c.variable), std::nullopt, services);
    ASSERT_FALSE(refused.ok()) << c.variable;
    EXPECT_EQ(message_of(refused), c.message);
  }

  // A configured authorization header wins and the variable is never read.
  auto configured = ContainerClient::with_headers_bearer_env_and_timeout(
      "http://h:1", {{"AUTHORIZATION", "Basic abc"}}, std::string("MISSING"), std::nullopt,
      services);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->headers()->at("authorization"), "Basic abc");

  // A blank name means no bearer variable at all.
  auto blank_name = ContainerClient::with_headers_bearer_env_and_timeout(
      "http://h:1", {}, std::string("  "), std::nullopt, services);
  ASSERT_TRUE(blank_name.ok());
  EXPECT_FALSE(blank_name->bearer_env());
  EXPECT_EQ(blank_name->headers()->count("authorization"), 0u);
}

TEST(CredentialEndpoints, HttpsOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/v1", true},  {" HTTPS://api.example.com", true},
      {"http://127.0.0.1:8080/v1", true},    {"http://127.9.0.1", true},
      {"http://localhost/v1", true},         {"http://[::1]:9/", true},
      {"http://api.example.com/v1", false},  {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@evil.test/", false}, {"http://256.0.0.1/", false},
      {"ftp://127.0.0.1/", false},           {"api.example.com", false},
      {"http://[::2]/", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_https_or_loopback_url(url), allowed);
  }
}

TEST(JsonFromStatusBody, StatusAndBodyRules) {
  EXPECT_TRUE(json::same_value(*json_from_status_body("/x", 204, ""), Json::object()));
  EXPECT_TRUE(json::same_value(*json_from_status_body("/x", 200, "  \n"), Json::object()));
  EXPECT_TRUE(json::same_value(*json_from_status_body("/x", 299, "[1]"), Json::array({1})));
  auto not_json = json_from_status_body("/x", 200, "{\"a\": tru}");
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().kind(), ErrorKind::Json);

  auto gone = json_from_status_body("/x", 404, "gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(message_of(gone), "container request /x failed with status 404: gone");

  // The cut counts characters, not bytes.
  std::string long_body;
  for (int i = 0; i < 5000; ++i) long_body += "\xC3\xA9";
  auto cut = json_from_status_body("/task_info", 503, long_body);
  ASSERT_FALSE(cut.ok());
  const auto* status = cut.error().get_if<error::ContainerHttpStatusKind>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->path, "/task_info");
  EXPECT_EQ(status->status_code, 503);
  EXPECT_EQ(status->body, long_body.substr(0, 2000));
  EXPECT_EQ(json_from_status_body("/x", 199, "{}").error().kind(), ErrorKind::ContainerHttpStatus);
}

TEST(JsonFromStatusBody, RefusesExcessiveNesting) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto parsed = json_from_status_body("/x", 200, deep);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(json_from_status_body("/x", 200, fine).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(json_from_status_body("/x", 200, "\"" + std::string(300, '[') + "\"").ok());
}

// Answers every request with fixed bytes.
class FixedAnswer final : public HttpTransport {
 public:
  explicit FixedAnswer(std::string body) : body_(std::move(body)) {}
  TransportResult send(const HttpRequest&) const override {
    HttpResponse response;
    response.status_code = 200;
    response.body = body_;
    return response;
  }

 private:
  std::string body_;
};

// A container answer and the same bytes read from a file must be one value
// with one hash, or a cached answer would not match the answer it replays.
TEST(ContainerAnswer, ReadsAndHashesAsTheSameBytesFromAFile) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"negative zero", R"({"reward":-0,"scores":[-0.0,0,1e2]})"},
      {"repeated member keeps the last", R"({"a":1,"a":2,"b":{"c":[1,2,3]}})"},
      {"large integers", R"({"u":18446744073709551615,"s":-9223372036854775808,"f":1e400})"},
      {"escapes", R"({"t":"\u00e9\ud83d\ude00\n"})"},
  };
  quarn_test::ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerClientServices services;
    services.transport = std::make_shared<FixedAnswer>(c.bytes);
    auto client = ContainerClient::for_url("http://127.0.0.1:1", services);
    ASSERT_TRUE(client.ok());
    const auto answered = client->get("/x");
    const fs::path file = scratch.path() / "answer.json";
    ASSERT_TRUE(files::real_file_system().replace(file, c.bytes).ok());
    const auto from_file =
        json_reader::parse_json(*files::real_file_system().read(file));
    ASSERT_EQ(answered.ok(), from_file.ok());
    if (!answered.ok()) {
      EXPECT_EQ(answered.error().to_string(), from_file.error().to_string());
      continue;
    }
    EXPECT_TRUE(json::same_value(*answered, *from_file));
    EXPECT_EQ(cache::stable_json(*answered), cache::stable_json(*from_file));
    EXPECT_EQ(cache::stable_json_hash(*answered), cache::stable_json_hash(*from_file));
  }
}

TEST(ContainerAnswer, RefusesANulByteAndJunkAfterTheValue) {
  ContainerClientServices services;
  services.transport = std::make_shared<FixedAnswer>(std::string("{\"a\":1}\0junk", 13));
  auto client = ContainerClient::for_url("http://127.0.0.1:1", services);
  ASSERT_TRUE(client.ok());
  const auto answered = client->get("/x");
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().kind(), ErrorKind::Json);
  EXPECT_NE(answered.error().to_string().find("trailing characters"), std::string::npos)
      << answered.error().to_string();
  // The text "-0" is the float -0.0 however it arrives.
  EXPECT_TRUE(std::signbit(json_from_status_body("/x", 200, "-0")->get<double>()));
}

TEST(PathSegments, EncodedAsOneSegment) {
  struct Case {
    const char* id;
    const char* encoded;
  };
  const Case cases[] = {
      {"r1", "r1"},           {"gepa_0a-Z~x", "gepa_0a-Z~x"}, {"a/b c", "a%2Fb%20c"},
      {"a.b", "a.b"},         {".", "%2E"},                   {"..", "%2E%2E"},
      {"?#%", "%3F%23%25"},   {"\xC3\xA9", "%C3%A9"},          {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.id), c.encoded) << c.id;
  EXPECT_EQ(ContainerClient::rollout_path("a/b"), "/rollouts/a%2Fb");
}

TEST(RedactUrl, DropsUserInformation) {
  EXPECT_EQ(redact_url("http://user:secret@host:1/p"), "http://host:1/p");
  EXPECT_EQ(redact_url("https://host/p?q=a@b"), "https://host/p?q=a@b");
  EXPECT_EQ(redact_url("not a url"), "not a url");
}

// ---- Against the fake task container ----

class ContainerClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = FakeTaskContainer::start();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    fake_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->reset().ok());
  }

  ContainerClient client(std::map<std::string, std::string> headers = {},
                         std::optional<std::string> bearer = std::nullopt,
                         std::optional<double> timeout = std::nullopt, std::string suffix = "") {
    ContainerClientServices services;
    services.environment = &environment_;
    services.clock = &clock_;
    auto built = ContainerClient::with_headers_bearer_env_and_timeout(
        fake_->url() + suffix, std::move(headers), std::move(bearer), timeout, services);
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    return std::move(built).value();
  }

  std::vector<Json> requests() {
    auto log = fake_->requests();
    EXPECT_TRUE(log.ok()) << log.error().to_string();
    return log.ok() ? *log : std::vector<Json>{};
  }

  void script(std::string_view route, Json steps) {
    auto scripted = fake_->script(route, std::move(steps));
    ASSERT_TRUE(scripted.ok()) << scripted.error().to_string();
  }

  static FakeTaskContainer* fake_;
  system::MapEnvironment environment_;
  RecordingClock clock_;
};

FakeTaskContainer* ContainerClientTest::fake_ = nullptr;

TEST(ContainerClientRetries, RefusedConnectionsThenAnAnswer) {
  FakeTaskContainerOptions options;
  options.defer_listen = true;
  auto fake = FakeTaskContainer::start(options);
  ASSERT_TRUE(fake.ok()) << fake.error().to_string();
  RecordingClock clock;
  // The fourth attempt finds the port listening.
  clock.on_pause = [&](std::size_t pause) {
    if (pause == 3) {
      ASSERT_TRUE((*fake)->listen_now().ok());
    }
  };
  ContainerClientServices services;
  services.clock = &clock;
  auto client = ContainerClient::for_url((*fake)->url(), services);
  ASSERT_TRUE(client.ok());
  auto info = client->task_info();
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(info->value("task_id", ""), "fake_task");
  EXPECT_EQ(clock.pauses, kThreePauses);
  auto log = (*fake)->requests();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->size(), 1u);
}

TEST(ContainerClientRetries, FourRefusedConnectionsFail) {
  FakeTaskContainerOptions options;
  options.defer_listen = true;
  auto fake = FakeTaskContainer::start(options);
  ASSERT_TRUE(fake.ok()) << fake.error().to_string();
  RecordingClock clock;
  ContainerClientServices services;
  services.clock = &clock;
  auto client = ContainerClient::for_url((*fake)->url(), services);
  ASSERT_TRUE(client.ok());
  auto info = client->task_info();
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().kind(), ErrorKind::Http);
  EXPECT_NE(message_of(info).find("/task_info"), std::string::npos);
  EXPECT_EQ(clock.pauses, kThreePauses);
}

TEST(ContainerClientRetries, UnusableAddressesFailAtOnce) {
  for (const char* url : {"ftp://127.0.0.1:1", "file:///etc", "http://bad host:1"}) {
    RecordingClock clock;
    ContainerClientServices services;
    services.clock = &clock;
    auto client = ContainerClient::for_url(url, services);
    ASSERT_TRUE(client.ok()) << url;
    auto info = client->task_info();
    ASSERT_FALSE(info.ok()) << url;
    EXPECT_EQ(info.error().kind(), ErrorKind::Http) << url;
    EXPECT_TRUE(clock.pauses.empty()) << url << ": " << message_of(info);
  }
}

TEST_F(ContainerClientTest, BodyReadFailuresAreRetried) {
  script("GET /task_info",
         Json::array({{{"action", "drop_after_headers"}, {"partial_body", "{\"ta"}, {"times", 2}}}));
  auto info = client().task_info();
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::nanoseconds>{250ms, 500ms}));
}

TEST_F(ContainerClientTest, ConnectionsClosedBeforeAnAnswerFailAfterFourTries) {
  script("POST /rollout", Json::array({{{"action", "drop_before_headers"}, {"sticky", true}}}));
  auto answer = client().rollout(Json::object({{"task_id", "train-0"}}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), ErrorKind::Http);
  const auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  // Each attempt sends the whole request again.
  for (const auto& entry : log) EXPECT_EQ(entry.at("body"), R"({"task_id":"train-0"})");
  EXPECT_EQ(clock_.pauses, kThreePauses);
}

TEST_F(ContainerClientTest, TimeoutsAreRetried) {
  script("GET /task_info", Json::array({{{"delay_ms", 3000}, {"action", "default"}}}));
  auto info = client({}, std::nullopt, 0.25).task_info();
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::nanoseconds>{250ms}));
}

TEST_F(ContainerClientTest, ErrorStatusIsAnsweredOnceWithItsBodyCut) {
  std::string long_body;
  for (int i = 0; i < 1200; ++i) long_body += "ab\xC3\xA9\xE2\x82\xAC";  // 4 characters each
  script("GET /task_info", Json::array({{{"status", 503}, {"body", long_body}}}));
  auto info = client().task_info();
  ASSERT_FALSE(info.ok());
  const auto* status = info.error().get_if<error::ContainerHttpStatusKind>();
  ASSERT_NE(status, nullptr) << info.error().to_string();
  EXPECT_EQ(status->path, "/task_info");
  EXPECT_EQ(status->status_code, 503);
  EXPECT_EQ(status->body, long_body.substr(0, 250 * 7));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(clock_.pauses.empty());
}

TEST_F(ContainerClientTest, EmptyAndBlankBodiesReadAsEmptyObjects) {
  script("GET /task_info", Json::array({{{"status", 204}, {"body", ""}}, {{"body", " \n"}}}));
  const ContainerClient container = client();
  for (int i = 0; i < 2; ++i) {
    auto info = container.task_info();
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_TRUE(json::same_value(*info, Json::object()));
  }
}

TEST_F(ContainerClientTest, ChangedBearerVariableIsUsedOnTheNextCall) {
  environment_.set("CONTAINER_TOKEN", " first ");
  const ContainerClient container = client({}, std::string("CONTAINER_TOKEN"));
  ASSERT_TRUE(container.task_info().ok());
  environment_.set("CONTAINER_TOKEN", "second");
  ASSERT_TRUE(container.task_info().ok());
  environment_.unset("CONTAINER_TOKEN");
  auto refused = container.task_info();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);

  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);  // nothing was sent without a token
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer first");
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer second");
}

TEST_F(ContainerClientTest, AddressPrefixAndHeaders) {
  const ContainerClient container = client({{"X-Run", "r1"}}, std::nullopt, std::nullopt, "/");
  ASSERT_TRUE(container.task_info().ok());
  ASSERT_TRUE(container.post("/taskset/tasks", Json::object({{"split", "train"}})).ok());
  const ContainerClient typed =
      client({{"Content-Type", "application/vnd.fake+json"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(typed.post("/taskset/tasks", Json::object()).ok());

  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["raw_path"], "/task_info");
  EXPECT_EQ(log[0]["headers"]["x-run"], "r1");
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[1]["body"], R"({"split":"train"})");
  std::vector<std::string> content_types;
  for (const auto& pair : log[2]["header_list"]) {
    if (pair[0] == "content-type") content_types.push_back(pair[1]);
  }
  EXPECT_EQ(content_types, std::vector<std::string>{"application/vnd.fake+json"});

  // A path prefix in the address stays in front of every route.
  const ContainerClient prefixed = client({}, std::nullopt, std::nullopt, "/prefix///");
  auto missing = prefixed.task_info();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ContainerHttpStatus);
  EXPECT_EQ(requests().back()["raw_path"], "/prefix/task_info");
}

TEST_F(ContainerClientTest, AsynchronousRolloutTerminated) {
  ASSERT_TRUE(fake_->set_state({{"async", {{"polls_until_done", nullptr}}}}).ok());
  const ContainerClient container = client();
  const std::string id = "run 7/b";
  auto submitted = container.rollout(
      {{"rollout_id", id}, {"submission_mode", "async"}, {"task", {{"task_id", "train-1"}}}});
  ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
  EXPECT_EQ(submitted->value("rollout_id", ""), id);
  auto state = container.rollout_state(id);
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  EXPECT_EQ(state->value("status", ""), "running");

  auto terminated = container.rollout_terminate(id, "gepa_async_timeout");
  ASSERT_TRUE(terminated.ok()) << terminated.error().to_string();
  const Json last = requests().back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["raw_path"], "/rollouts/run%207%2Fb/terminate");
  EXPECT_EQ(last["path"], "/rollouts/run 7/b/terminate");
  EXPECT_EQ(last["body"], R"({"reason":"gepa_async_timeout"})");
  EXPECT_EQ(last["headers"]["content-type"], "application/json");

  auto record = container.rollout_record(id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->value("status", ""), "terminated");
}

TEST_F(ContainerClientTest, AsynchronousRolloutFinishes) {
  ASSERT_TRUE(fake_->set_state({{"async", {{"polls_until_done", 2}, {"final_status", "completed"}}}})
                  .ok());
  const ContainerClient container = client();
  auto submitted = container.rollout({{"submission_mode", "async"},
                                      {"task", {{"task_id", "train-2"}}},
                                      {"candidate", {{"system_prompt", "think step by step"}}}});
  ASSERT_TRUE(submitted.ok());
  const std::string id = submitted->value("rollout_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(container.rollout_state(id)->value("status", ""), "running");
  EXPECT_EQ(container.rollout_state(id)->value("status", ""), "completed");
  auto record = container.rollout_record(id);
  ASSERT_TRUE(record.ok());
  auto response = container_contract::RolloutResponse::from_value(*record);
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_TRUE(response->validate_for_gepa().ok());
  EXPECT_EQ(*response->outcome_reward(), 0.75);
}

TEST_F(ContainerClientTest, ContractCheckOfTheMetadataAnswer) {
  Json valid_metadata = fake_->control("GET", "/state")->at("state").at("metadata");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;  // empty: passes
  };
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"no contract", [](Json& m) { m["metadata"]["optimizer_contracts"].erase("gepa"); },
       "container error: container metadata must advertise metadata.optimizer_contracts.gepa"},
      {"old version",
       [](Json& m) { m["metadata"]["optimizer_contracts"]["gepa"]["version"] = "v1"; },
       "container error: container does not advertise "
       "metadata.optimizer_contracts.gepa.version=quarn_radizarari.gepa.v2"},
      {"relative route",
       [](Json& m) { m["metadata"]["optimizer_contracts"]["gepa"]["rollout_route"] = "rollout"; },
       "container error: metadata.optimizer_contracts.gepa.rollout_route must be an absolute "
       "route, got \"rollout\""},
      {"array answer", [](Json& m) { m = Json::array({m}); },
       "json error: invalid type: sequence, expected struct ContainerMetadataResponse"},
      {"null answer", [](Json& m) { m = nullptr; },
       "json error: invalid type: null, expected struct ContainerMetadataResponse"},
  };
  const ContainerClient container = client();
  for (const auto& c : cases) {
    Json metadata = valid_metadata;
    c.change(metadata);
    script("GET /metadata", Json::array({{{"json", metadata}}}));
    auto verified = container.verify_gepa_contract();
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(verified.ok()) << c.name << ": " << verified.error().to_string();
      EXPECT_EQ(verified->metadata.optimizer_contracts.gepa->program_route, "/program");
    } else {
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_EQ(message_of(verified), c.message) << c.name;
    }
  }
}

TEST_F(ContainerClientTest, TypedTasksetAndRollout) {
  const ContainerClient container = client();
  auto taskset = container.taskset_typed();
  ASSERT_TRUE(taskset.ok()) << taskset.error().to_string();
  EXPECT_EQ(taskset->taskset_id, std::optional<std::string>("fake_taskset"));

  auto rows = container.taskset_tasks_typed(
      container_contract::TasksetTasksRequest::make("train", {"train-1", "train-0"}, nullptr));
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->tasks.size(), 2u);
  EXPECT_EQ(rows->tasks[0]["task_id"], "train-1");
  EXPECT_EQ(requests().back()["body"], R"({"filters":null,"split":"train","task_ids":["train-1","train-0"]})");

  // The fake leaves unknown ids out, so the answer no longer fits the request.
  auto short_rows = container.taskset_tasks_typed(
      container_contract::TasksetTasksRequest::make("train", {"train-1", "nope"}, nullptr));
  ASSERT_FALSE(short_rows.ok());
  EXPECT_EQ(message_of(short_rows),
            "container error: /taskset/tasks returned 1 tasks for 2 requested task ids on split "
            "\"train\"");

  auto rollout = container.rollout_typed({{"task", {{"task_id", "train-0"}}}});
  ASSERT_TRUE(rollout.ok()) << rollout.error().to_string();
  EXPECT_EQ(rollout->task_id, std::optional<std::string>("train-0"));

  script("POST /rollout", Json::array({{{"json", {{"rollout_id", "  "}, {"status", nullptr}}}},
                                       {{"json", {{"rollout_id", "r"}, {"status", nullptr}}}},
                                       {{"json", Json::array()}}}));
  EXPECT_EQ(message_of(container.rollout_typed(Json::object())),
            "json error: invalid type: null, expected a string");
  EXPECT_EQ(container.rollout_typed(Json::object()).error().kind(), ErrorKind::Json);
  EXPECT_EQ(message_of(container.rollout_typed(Json::object())),
            "json error: invalid type: sequence, expected struct RolloutResponse");

  script("POST /rollout", Json::array({{{"json", {{"rollout_id", "  "}}}}}));
  EXPECT_EQ(message_of(container.rollout_typed(Json::object())),
            "container error: /rollout response must include rollout_id");

  script("GET /taskset", Json::array({{{"json", Json::array()}}}));
  EXPECT_EQ(container.taskset_typed().error().kind(), ErrorKind::Json);
}

TEST_F(ContainerClientTest, ProgramIsReadWithoutBeingChecked) {
  const ContainerClient container = client();
  auto program = container.program_typed();
  ASSERT_TRUE(program.ok()) << program.error().to_string();
  EXPECT_EQ(program->program_id, "fake_program");
  EXPECT_EQ(program->mutable_field_ids(), std::vector<std::string>{"system_prompt"});
  EXPECT_EQ(requests().back()["method"], "GET");
  EXPECT_EQ(requests().back()["raw_path"], "/program");

  // A program that a run would refuse still reads: checking is the caller's.
  script("GET /program", Json::array({{{"json", {{"version", "other"}}}}}));
  auto unchecked = container.program_typed();
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().to_string();
  EXPECT_EQ(unchecked->version, "other");
  EXPECT_FALSE(unchecked->validate_for_gepa({}, {}).ok());

  struct Case {
    const char* name;
    Json step;
    const char* message;
  };
  const Case cases[] = {
      {"array", {{"json", Json::array()}},
       "json error: invalid type: sequence, expected struct PromptProgram"},
      {"null", {{"json", nullptr}}, "json error: invalid type: null, expected struct PromptProgram"},
      {"module without id", {{"json", {{"modules", Json::array({Json::object()})}}}},
       "json error: missing field `module_id`"},
      {"error status", {{"status", 500}, {"body", "down"}},
       "container request /program failed with status 500: down"},
  };
  for (const auto& c : cases) {
    script("GET /program", Json::array({c.step}));
    auto refused = container.program_typed();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(message_of(refused), c.message) << c.name;
  }
}

TEST_F(ContainerClientTest, BodiesAreDecodedByTheirCharset) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    const char* base64;  // the bytes sent
    const char* content_type;
    std::string body;  // as the error carries it
  };
  const Case cases[] = {
      // "a", 0xFF, "b", then a three-byte sequence cut after two bytes: one
      // replacement per ill-formed sequence, not per byte.
      {"bad bytes", "Yf9i4oI=", "text/plain", "a" + fffd + "b" + fffd},
      {"byte order mark", "77u/b2s=", "text/plain", "ok"},
      {"latin-1", "Y2Fm6Q==", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"windows-1252", "gA==", "text/plain; charset=\"windows-1252\"", "\xE2\x82\xAC"},
      // ASCII reads as itself whatever the charset, control and NUL bytes too;
      // one byte past it at the very end is decoded by the charset.
      {"ascii under latin-1", "cGxhaW4gdGV4dA==", "text/plain; charset=ISO-8859-1", "plain text"},
      {"ascii control bytes", "YQBiH38=", "text/plain", std::string("a\0b\x1f\x7f", 5)},
      {"a last byte past ascii", "YWJjgA==", "text/plain", "abc" + fffd},
      {"a last byte past ascii in windows-1252", "YWJjgA==", "text/plain; charset=windows-1252",
       "abc\xE2\x82\xAC"},
  };
  const ContainerClient container = client();
  for (const auto& c : cases) {
    script("GET /task_info", Json::array({{{"status", 500},
                                           {"body_base64", c.base64},
                                           {"headers", {{"Content-Type", c.content_type}}}}}));
    auto answer = container.task_info();
    ASSERT_FALSE(answer.ok()) << c.name;
    const auto* status = answer.error().get_if<error::ContainerHttpStatusKind>();
    ASSERT_NE(status, nullptr) << c.name << ": " << answer.error().to_string();
    EXPECT_EQ(status->body, c.body) << c.name;
  }
}

TEST_F(ContainerClientTest, OneClientServesConcurrentCalls) {
  const ContainerClient container = client();
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 5;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        auto answer = container.rollout_typed({{"task", {{"task_id", "train-" + std::to_string(i % 4)}}}});
        ids[t].push_back(answer.ok() ? answer->rollout_id.value_or("") : answer.error().to_string());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& per_thread : ids) {
    for (const auto& id : per_thread) {
      EXPECT_EQ(id.rfind("fake-rollout-", 0), 0u) << id;
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  EXPECT_EQ(requests().size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
}

TEST_F(ContainerClientTest, ARequestInFlightIsCutOnceItsClientIsCancelled) {
  const ContainerClient control = client();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  const ContainerClient cut = client().cancelled_by(cancel);
  std::promise<Result<Json>> answered;
  std::future<Result<Json>> answer = answered.get_future();
  // Released before the sender is joined, so that a test that fails with
  // the rollout still held ends.
  std::thread sender;
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{sender};
  struct ReleaseAll {
    const ContainerClient& control;
    ~ReleaseAll() { (void)control.post("/__control/release", Json::object()); }
  } release{control};
  ASSERT_TRUE(control.post("/__control/hold", {{"task_ids", Json::array({"train-0"})}}).ok());
  sender = std::thread([&] { answered.set_value(cut.rollout({{"task", {{"task_id", "train-0"}}}})); });
  // The rollout is held at the container until the test ends: only the cut
  // can end it.
  const auto held = [&] {
    auto now = control.get("/__control/held");
    return now.ok() && now->at("held") == Json::array({"train-0"});
  };
  for (int polls = 0; !held(); ++polls) {
    ASSERT_LT(polls, 3000) << "the rollout was never held at the container";
    std::this_thread::sleep_for(10ms);
  }
  cancel->store(true);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready)
      << "the cancelled rollout did not return while the container held it";
  const Result<Json> result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("cancelled"), std::string::npos)
      << result.error().to_string();
  // Neither tried again nor paused for: the one request was the only one.
  EXPECT_TRUE(cut.cancelled());
  EXPECT_TRUE(clock_.pauses.empty());
  std::size_t rollouts = 0;
  for (const auto& entry : requests()) rollouts += entry.at("path") == "/rollout" ? 1 : 0;
  EXPECT_EQ(rollouts, 1u);
}

TEST_F(ContainerClientTest, UnknownRolloutIsAnHttpStatusError) {
  auto state = client().rollout_state("missing");
  ASSERT_FALSE(state.ok());
  const auto* status = state.error().get_if<error::ContainerHttpStatusKind>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->path, "/rollouts/missing/state");
  EXPECT_EQ(status->status_code, 404);
}

// A peer that announces or streams more than the caller takes is stopped
// while the body is read, not once it is all in memory: a body without end
// fails as soon as the limit is passed, long before the time-out.
TEST_F(ContainerClientTest, TransportStopsABodyPastItsLimit) {
  struct Case {
    const char* name;
    Json step;
    std::size_t limit;
    bool refused;
  };
  const Case kCases[] = {
      {"announced length past the limit", {{"body", std::string(5000, 'x')}}, 4096, true},
      {"announced length at the limit", {{"body", std::string(4096, 'x')}}, 4096, false},
      {"streamed without a length", {{"action", "endless_body"}}, 4096, true},
  };
  CurlTransport transport;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script("GET /task_info", Json::array({c.step}));
    HttpRequest request;
    request.url = fake_->url() + "/task_info";
    request.timeout = 60s;
    request.max_body_bytes = c.limit;
    const TransportResult result = transport.send(request);
    if (!c.refused) {
      const auto* response = std::get_if<HttpResponse>(&result);
      ASSERT_NE(response, nullptr) << std::get<TransportError>(result).message;
      EXPECT_EQ(response->body.size(), c.limit);
      continue;
    }
    const auto* failure = std::get_if<TransportError>(&result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->failure, TransportFailure::BodyTooLarge);
    EXPECT_EQ(failure->stage, TransportStage::ReadingBody);
    EXPECT_EQ(failure->status_code, std::optional<std::uint16_t>(200));
    EXPECT_FALSE(failure->retryable());
    EXPECT_EQ(failure->message, "GET " + fake_->url() +
                                    "/task_info: response body exceeds the limit of 4096 bytes");
  }
}

TEST_F(ContainerClientTest, AnswerPastTheContainerLimitFailsOnceNamingLimitAndAddress) {
  script("POST /rollout", Json::array({{{"action", "endless_body"}}}));
  auto answer = client().rollout(Json::object({{"task_id", "train-0"}}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), ErrorKind::Http);
  EXPECT_EQ(message_of(answer), "http error: POST " + fake_->url() +
                                    "/rollout: response body exceeds the limit of 67108864 bytes");
  // The same peer would send the same again: it is not tried twice.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(clock_.pauses.empty());
}

}  // namespace
}  // namespace quarn_optimizer_platform::http
