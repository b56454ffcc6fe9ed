/*
 * Checks how JSON answers from a container are read, validated and written back. The tests mostly
 * follow one path: a JSON value goes into a reader, which fails with a Json error when a value has
 * the wrong kind, and the resulting struct then goes to a validator, which fails with a container
 * error when the content is unfit, or to a writer. Error texts are mostly compared in full, so
 * wording changes in the readers or validators show up here. Rollout answers have a second entry,
 * from_value, which cleans nulls and numeric timestamps before reading.
 */
#include "platform/container_contract.hpp"

#include <gtest/gtest.h>

#include "platform/cispo_contract.hpp"

namespace quarn_optimizer_platform::container_contract {
namespace {

Json json_of(std::string_view text) { return Json::parse(text); }

// The text starts with the error kind, as in "container error: " or "json error: ", so comparing
// it in full pins both the kind and the wording.
std::string message_of(const OptimizerError& error) { return error.to_string(); }

// Holds the version and the four routes that validation accepts, and leaves out trace_route, which
// is optional. Callers get a fresh value, so a test can change or erase one key without touching
// the others.
Json valid_gepa() {
  return json_of(R"({"version": "quarn_radizarari.gepa.v2", "program_route": "/program",
                   "taskset_route": "/taskset", "taskset_tasks_route": "/taskset/tasks",
                   "rollout_route": "/rollout"})");
}

// Passing nullptr gives an answer in which the gepa key is present but null, which the reader
// treats like a missing contract. Other kinds pass through unchanged, so tests can also plant text
// or a broken object here.
Json metadata_with_gepa(const Json& gepa) {
  return Json::object({{"metadata", {{"optimizer_contracts", {{"gepa", gepa}}}}}});
}

// ---- "/metadata" ----

TEST(ContainerMetadata, EmptyAnswerReadsWithDefaultsAndLacksTheContract) {
  auto read = read_container_metadata_response(Json::object());
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on a successful result. The assertion also leaves the test before a failed result is
  // dereferenced below.
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_FALSE(read->metadata.optimizer_contracts.gepa);
  EXPECT_TRUE(read->runtime.is_object() && read->runtime.empty());
  // Two ways of lacking the contract must end alike: no metadata at all, and an explicit null.
  // Both read without error; it is validation that fails, with a container error instead of a json
  // one.
  for (const Json& answer : {Json::object(), metadata_with_gepa(nullptr)}) {
    auto response = read_container_metadata_response(answer);
    ASSERT_TRUE(response.ok());
    auto validated = response->validate_gepa_contract();
    ASSERT_FALSE(validated.ok());
    EXPECT_EQ(validated.error().kind(), ErrorKind::Container);
    EXPECT_EQ(message_of(validated.error()),
              "container error: container metadata must advertise "
              "metadata.optimizer_contracts.gepa");
  }
}

TEST(ContainerMetadata, ValidationMessages) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
    const char* message;  // empty: passes
  };
  // The case table keeps raw pointers into this string, so it has to be declared before the table
  // and stay unchanged while the loop runs.
  const std::string version_message =
      "container error: container does not advertise "
      "metadata.optimizer_contracts.gepa.version=quarn_radizarari.gepa.v2";
  // The version must match exactly: another letter case or one trailing blank fails. A route has
  // only its start examined, so "/" and "/ odd path " pass while "program" and empty text fail.
  // The refused route is quoted with escapes, which is why a tab shows up as \t in the message.
  const Case cases[] = {
      {"valid", "version", "quarn_radizarari.gepa.v2", ""},
      {"other version", "version", "quarn_radizarari.gepa.v1", version_message.c_str()},
      {"letter case", "version", "Quarn_radizarari.gepa.v2", version_message.c_str()},
      {"trailing blank", "version", "quarn_radizarari.gepa.v2 ", version_message.c_str()},
      {"relative program route", "program_route", "program",
       "container error: metadata.optimizer_contracts.gepa.program_route must be an absolute "
       "route, got \"program\""},
      {"empty taskset route", "taskset_route", "",
       "container error: metadata.optimizer_contracts.gepa.taskset_route must be an absolute "
       "route, got \"\""},
      {"relative rollout route", "rollout_route", "rollout\t",
       "container error: metadata.optimizer_contracts.gepa.rollout_route must be an absolute "
       "route, got \"rollout\\t\""},
      {"root route", "taskset_tasks_route", "/", ""},
      {"route with blanks", "program_route", "/ odd path ", ""},
      {"null trace route", "trace_route", nullptr, ""},
  };
  for (const auto& c : cases) {
    Json gepa = valid_gepa();
    // Every row replaces a single key of an otherwise valid contract, so a failure can be traced
    // to that key. The null trace_route row adds a key that valid_gepa leaves out.
    gepa[c.key] = c.value;
    auto response = read_container_metadata_response(metadata_with_gepa(gepa));
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().to_string();
    auto validated = response->validate_gepa_contract();
    // The pointer is wrapped in a string_view so that the content is tested; comparing two const
    // char* values directly would compare addresses.
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(validated.ok()) << c.name << ": " << validated.error().to_string();
    } else {
      ASSERT_FALSE(validated.ok()) << c.name;
      EXPECT_EQ(message_of(validated.error()), c.message) << c.name;
    }
  }
  // A missing version reads as empty text and fails the same way.
  Json gepa = valid_gepa();
  gepa.erase("version");
  auto response = read_container_metadata_response(metadata_with_gepa(gepa));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(message_of(response->validate_gepa_contract().error()), version_message);
}

// Plants unknown keys in the contract, beside it, in the metadata and at the top of the answer.
// They have to come back from the writer at the same places, and validation must still pass.
TEST(ContainerMetadata, UnknownKeysAtEveryLevelSurviveAndDoNotDisturbValidation) {
  Json gepa = valid_gepa();
  gepa["vendor_note"] = Json::array({1, 2});
  Json answer = metadata_with_gepa(gepa);
  answer["metadata"]["optimizer_contracts"]["vendor_contract"] = {{"x", true}};
  answer["metadata"]["deployment"] = "blue";
  answer["served_by"] = 7;
  answer["runtime"] = {{"python", "3.11"}};
  auto response = read_container_metadata_response(answer);
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_TRUE(response->validate_gepa_contract().ok());
  // The extra map holds the unknown key alone. Known keys such as version must not show up there
  // as well.
  EXPECT_TRUE(json::same_value(response->metadata.optimizer_contracts.gepa->extra,
                               json_of(R"({"vendor_note": [1, 2]})")));

  // The written answer is the input plus the keys that the writer fills in: capabilities as an
  // empty object, and cispo and trace_route as null. A new field that is written even when unset
  // has to be added here.
  Json expected = answer;
  expected["capabilities"] = Json::object();
  expected["metadata"]["optimizer_contracts"]["cispo"] = nullptr;
  expected["metadata"]["optimizer_contracts"]["gepa"]["trace_route"] = nullptr;
  const Json written = write_container_metadata_response(*response);
  EXPECT_TRUE(json::same_value(written, expected)) << written.dump();
  // Reading the written form and writing it again must change nothing, so the filled-in nulls and
  // the empty object have to be acceptable to the reader.
  auto again = read_container_metadata_response(written);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(json::same_value(write_container_metadata_response(*again), written));
}

TEST(ContainerMetadata, RepeatedContractKeyFailsTheReadBeforeAnyCheck) {
  // This goes in as raw text because a parsed Json object holds one value per key, so the
  // repetition would be gone before the reader saw it. The second version is the valid one: a
  // reader that let the last value win would accept this answer.
  auto response = read_container_metadata_response_text(
      R"({"metadata": {"optimizer_contracts": {"gepa": {"version": "x",
          "version": "quarn_radizarari.gepa.v2"}}}})");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), ErrorKind::Json);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(message_of(response.error()).rfind("json error: duplicate field `version`", 0), 0u)
      << message_of(response.error());
}

// Keys match by exact case. "Gepa" is kept as an unknown key among the extras, the contract itself
// stays unset, and so validation fails although the planted contract is valid.
TEST(ContainerMetadata, OtherLetterCaseIsNotTheContract) {
  Json answer = Json::object({{"metadata", {{"optimizer_contracts", {{"Gepa", valid_gepa()}}}}}});
  auto response = read_container_metadata_response(answer);
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->metadata.optimizer_contracts.extra.contains("Gepa"));
  EXPECT_FALSE(response->validate_gepa_contract().ok());
}

TEST(ContainerMetadata, ReaderRefusesWrongKinds) {
  struct Case {
    const char* name;
    Json answer;
    const char* message;
  };
  // Defaults stand in for missing keys, not for explicit nulls: metadata.optimizer_contracts,
  // runtime and program_route all refuse null here. The optional gepa and trace_route differ and
  // accept it in the tests above. A wrong kind deep inside fails the whole read, and the message
  // names the type expected at that spot.
  const Case cases[] = {
      {"array answer", Json::array(),
       "json error: invalid type: sequence, expected struct ContainerMetadataResponse"},
      {"null answer", nullptr,
       "json error: invalid type: null, expected struct ContainerMetadataResponse"},
      {"metadata array", json_of(R"({"metadata": []})"),
       "json error: invalid type: sequence, expected struct ContainerMetadata"},
      {"contracts null", json_of(R"({"metadata": {"optimizer_contracts": null}})"),
       "json error: invalid type: null, expected struct OptimizerContracts"},
      {"gepa text", metadata_with_gepa("v2"),
       "json error: invalid type: string \"v2\", expected struct GepaOptimizerContract"},
      {"runtime null", json_of(R"({"runtime": null})"),
       "json error: invalid type: null, expected a map"},
      {"version number", metadata_with_gepa(json_of(R"({"version": 2})")),
       "json error: invalid type: integer `2`, expected a string"},
      {"route null", metadata_with_gepa(json_of(R"({"program_route": null})")),
       "json error: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto response = read_container_metadata_response(c.answer);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error().kind(), ErrorKind::Json) << c.name;
    EXPECT_EQ(message_of(response.error()), c.message) << c.name;
  }
}

// ---- CISPO contract ----

TEST(CispoContract, EmptyObjectHasEighteenKeysWhenWritten) {
  auto contract = cispo_contract::read_cispo_contract(Json::object());
  ASSERT_TRUE(contract.ok());
  const Json written = cispo_contract::write_cispo_contract(*contract);
  // The counts below add up to this size, 14 empty texts and 4 nulls, so no written value is of
  // another kind. A field added to the contract changes the size and one of the two counts.
  ASSERT_EQ(written.size(), 18u);
  std::size_t empty_texts = 0;
  std::size_t nulls = 0;
  for (const auto& [key, value] : written.items()) {
    if (value.is_null()) ++nulls;
    if (value == "") ++empty_texts;
  }
  EXPECT_EQ(empty_texts, 14u);
  EXPECT_EQ(nulls, 4u);
  // The total alone would not tell which keys are null, so the four optional routes are named. The
  // remaining keys default to empty text.
  for (const char* key :
       {"topology_route", "policy_set_bind_route", "rollout_finalize_route", "artifacts_route"}) {
    EXPECT_TRUE(written.at(key).is_null()) << key;
  }
}

TEST(CispoContract, InsideTheMetadataAnswer) {
  // The version is arbitrary and the health route has no leading slash, yet the answer reads: the
  // reader checks kinds, not content. The null topology route reads as unset, and the unknown
  // vendor key must survive the writing.
  Json cispo = json_of(R"({"version": "anything", "health_route": "health",
                         "topology_route": null, "vendor": {"k": [1]}})");
  Json answer = metadata_with_gepa(valid_gepa());
  answer["metadata"]["optimizer_contracts"]["cispo"] = cispo;
  auto response = read_container_metadata_response(answer);
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  const auto& read = response->metadata.optimizer_contracts.cispo;
  ASSERT_TRUE(read);
  EXPECT_EQ(read->health_route, "health");
  EXPECT_FALSE(read->topology_route);
  const Json written = write_container_metadata_response(*response);
  const Json& written_cispo = written["metadata"]["optimizer_contracts"]["cispo"];
  EXPECT_TRUE(json::same_value(written_cispo.at("vendor"), json_of(R"({"k": [1]})")));
  EXPECT_EQ(written_cispo.at("version"), "anything");

  // A CISPO contract that does not read makes the whole answer unreadable.
  for (const char* bad : {R"({"health_route": null})", R"({"topology_route": 3})", R"("cispo")",
                          R"([1])"}) {
    // The gepa contract beside it stays valid, so the failure comes from cispo. The samples cover
    // null for a plain text route, a number for an optional route, and two values that are not
    // objects.
    answer["metadata"]["optimizer_contracts"]["cispo"] = json_of(bad);
    auto unreadable = read_container_metadata_response(answer);
    ASSERT_FALSE(unreadable.ok()) << bad;
    EXPECT_EQ(unreadable.error().kind(), ErrorKind::Json) << bad;
  }
  answer["metadata"]["optimizer_contracts"]["cispo"] = json_of(R"("cispo")");
  EXPECT_EQ(message_of(read_container_metadata_response(answer).error()),
            "json error: invalid type: string \"cispo\", expected struct CispoOptimizerContract");
}

// ---- Taskset payloads ----

TEST(TasksetPayloads, EmptyDescriptionWritesEveryKey) {
  auto taskset = read_taskset_response(Json::object());
  ASSERT_TRUE(taskset.ok());
  // Unset values come out as null for source and taskset_id, and as empty containers for the rest,
  // so the output has the same five keys even for an empty input.
  EXPECT_TRUE(json::same_value(
      write_taskset_response(*taskset),
      json_of(R"({"labels": [], "metadata": {}, "source": null, "splits": {}, "taskset_id": null})")));

  auto with_extra = read_taskset_response(json_of(R"({"taskset_id": null, "row_count": 12})"));
  ASSERT_TRUE(with_extra.ok());
  EXPECT_FALSE(with_extra->taskset_id);
  EXPECT_TRUE(json::same_value(write_taskset_response(*with_extra).at("row_count"), 12));
}

TEST(TasksetPayloads, ReaderRefusesWrongKinds) {
  const char* cases[] = {R"({"taskset_id": 5})", R"({"splits": null})", R"({"labels": [1]})",
                         R"({"metadata": []})", R"([])"};
  for (const char* text : cases) {
    auto taskset = read_taskset_response(json_of(text));
    ASSERT_FALSE(taskset.ok()) << text;
    EXPECT_EQ(taskset.error().kind(), ErrorKind::Json) << text;
  }
  EXPECT_EQ(message_of(read_taskset_tasks_response(nullptr).error()),
            "json error: invalid type: null, expected struct TasksetTasksResponse");
  // An empty object is no substitute for an empty list, so tasks has to be an array.
  EXPECT_FALSE(read_taskset_tasks_response(json_of(R"({"tasks": {}})")).ok());
}

TEST(TasksetPayloads, RequestIsWrittenWithItsFilters) {
  const auto request = TasksetTasksRequest::make("train", {"b", "a"}, nullptr);
  // Compares the exact text: keys come out in alphabetical order, a null filter is written instead
  // of dropped, and the ids keep the order of the request, b before a.
  EXPECT_EQ(json::write_compact(write_taskset_tasks_request(request)),
            R"({"filters":null,"split":"train","task_ids":["b","a"]})");
}

TEST(TaskIdentity, FirstUsableKeyDecides) {
  struct Case {
    const char* row;
    const char* identity;  // empty: fails
  };
  // A key with an unusable value is passed over, not refused: blank text, null, a boolean, an
  // object or an array lets a later key decide. In the row ending in "id": 12, three keys are
  // skipped and the identity is "12". Text is trimmed, and numbers keep their JSON form, so 3.0
  // gives "3.0" and not "3".
  const Case cases[] = {
      {R"({"task_id": "t-1"})", "t-1"},
      {R"({"task_id": "  t-1\n"})", "t-1"},
      {R"({"task_id": 42})", "42"},
      {R"({"task_id": -7})", "-7"},
      {R"({"task_id": 2.5})", "2.5"},
      {R"({"task_id": 3.0})", "3.0"},
      {R"({"task_id": "", "task_instance_id": "  ", "example_id": null, "id": 12})", "12"},
      {R"({"task_id": "x", "id": 12})", "x"},
      {R"({"task_id": true, "example_id": "e"})", "e"},
      {R"({"task_instance_id": {"a": 1}, "id": ["b"]})", ""},
  };
  for (const auto& c : cases) {
    auto identity = task_identity(json_of(c.row));
    if (std::string_view(c.identity).empty()) {
      ASSERT_FALSE(identity.ok()) << c.row;
      EXPECT_EQ(message_of(identity.error()), "container error: task must include stable task_id");
    } else {
      ASSERT_TRUE(identity.ok()) << c.row;
      EXPECT_EQ(*identity, c.identity) << c.row;
    }
  }
  // A row that is not an object gets its own message instead of the one about a missing task_id.
  EXPECT_EQ(message_of(task_identity(Json::array()).error()),
            "container error: task must be an object");
}

TEST(TasksetPayloads, RowsMustFitTheRequest) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> ids;
    const char* message;  // empty: valid
  };
  // The number of rows is compared with the number of ids, but not the ids themselves: z and y are
  // accepted for a and b. Identities must differ after conversion to text, so the number 1 and the
  // text "1" clash, as do equal texts under different keys. The message gives the zero-based index
  // of the later row.
  const Case cases[] = {
      {"no tasks key, no ids", "{}", {}, ""},
      {"other rows than asked", R"({"tasks": [{"id": "z"}, {"id": "y"}]})", {"a", "b"}, ""},
      {"too few", R"({"tasks": [{"task_id": "a"}, {"task_id": "b"}]})", {"a", "b", "c"},
       "container error: /taskset/tasks returned 2 tasks for 3 requested task ids on split "
       "\"train\""},
      {"bare number", R"({"tasks": [5]})", {"a"},
       "container error: /taskset/tasks task 0 must be an object"},
      {"no identity", R"({"tasks": [{"id": true}]})", {"a"},
       "container error: /taskset/tasks task 0 must include stable task_id"},
      {"same text under other keys", R"({"tasks": [{"task_id": "a"}, {"example_id": "a"}]})",
       {"a", "b"},
       "container error: /taskset/tasks task 1 has duplicate stable task identity \"a\""},
      {"number and text", R"({"tasks": [{"task_id": 1}, {"task_id": "1"}]})", {"1", "2"},
       "container error: /taskset/tasks task 1 has duplicate stable task identity \"1\""},
  };
  for (const auto& c : cases) {
    auto response = read_taskset_tasks_response(json_of(c.answer));
    // Reading has to succeed even for rows that are unfit, such as the bare number 5; judging rows
    // is left to validate_for_request. Wrong kinds inside tasks therefore end as container errors,
    // not json ones.
    ASSERT_TRUE(response.ok()) << c.name;
    const auto request = TasksetTasksRequest::make("train", c.ids, Json::object());
    auto valid = response->validate_for_request(request);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(valid.ok()) << c.name << ": " << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid.ok()) << c.name;
      EXPECT_EQ(message_of(valid.error()), c.message) << c.name;
    }
  }
}

// ---- Rollout answer ----

TEST(RolloutResponse, MinimalAnswer) {
  auto response =
      RolloutResponse::from_value(json_of(R"({"rollout_id": "r1", "reward_info": {"outcome_reward": 0.75}})"));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  // The input has no status, so this is the default that the reader fills in.
  EXPECT_EQ(response->status, "completed");
  EXPECT_TRUE(response->turns.empty() && response->artifacts.empty());
  EXPECT_FALSE(response->trace);
  EXPECT_TRUE(response->validate_for_gepa().ok());
  EXPECT_EQ(*response->outcome_reward(), 0.75);
}

TEST(RolloutResponse, RewardSources) {
  struct Case {
    const char* name;
    const char* answer;
    double reward;  // negative: no reward
  };
  // The sources are tried in a fixed order: reward_info.outcome_reward, reward_info.score,
  // summary.outcome_reward, then the top-level reward. With a summary value of 3 and a reward of
  // 0.1 the result is 3.0. A zero or negative number counts as a reward, so falling through
  // depends on a missing or non-numeric value, not on its sign.
  const Case cases[] = {
      {"outcome reward first", R"({"reward_info": {"outcome_reward": 0.2, "score": 0.9}})", 0.2},
      {"score second", R"({"reward_info": {"score": 0.9}})", 0.9},
      {"null outcome reward is cleaned away", R"({"reward_info": {"outcome_reward": null, "score": 1}})",
       1.0},
      {"summary third", R"({"summary": {"outcome_reward": 3}, "reward": 0.1})", 3.0},
      {"text summary passed over", R"({"summary": {"outcome_reward": "0.9"}, "reward": 0})", 0.0},
      {"negative reward kept", R"({"reward": -2.5})", -2.5},
      {"top-level outcome_reward is no source", R"({"outcome_reward": 0.5})", -100},
      {"reward inside reward_info is no source", R"({"reward_info": {"reward": 0.5}})", -100},
      {"nested summary is no source", R"({"summary": {"x": {"outcome_reward": 1}}})", -100},
  };
  for (const auto& c : cases) {
    auto response = RolloutResponse::from_value(json_of(c.answer));
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().to_string();
    auto reward = response->outcome_reward();
    // The marker for "no reward" is -100, so the row with -2.5 is still checked as a real reward.
    // A new row expecting a reward must stay above -100.
    if (c.reward > -100) {
      ASSERT_TRUE(reward.ok()) << c.name;
      EXPECT_EQ(*reward, c.reward) << c.name;
    } else {
      ASSERT_FALSE(reward.ok()) << c.name;
      EXPECT_EQ(message_of(reward.error()),
                "container error: rollout response must include numeric "
                "reward_info.outcome_reward, reward_info.score, summary.outcome_reward, or reward")
          << c.name;
    }
  }
  // Text in reward_info.outcome_reward already fails the read, since that field is typed. The same
  // text in the free-form summary is merely passed over in the table above.
  EXPECT_FALSE(read_rollout_response(json_of(R"({"reward_info": {"outcome_reward": "0.5"}})")).ok());
}

TEST(RolloutResponse, RolloutIdIsCheckedBeforeTheReward) {
  for (const char* id : {"", "   ", "\u3000"}) {
    // The reward is valid, so the blank id is the one thing left to complain about. The
    // ideographic space counts as blank too.
    Json answer = {{"rollout_id", id}, {"reward", 1}};
    auto response = RolloutResponse::from_value(answer);
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(message_of(response->validate_for_gepa().error()),
              "container error: /rollout response must include rollout_id");
  }
  // This answer lacks both the id and a reward. Getting the id message shows that the id is
  // checked first.
  auto missing = RolloutResponse::from_value(json_of(R"({"rollout_id": null})"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(message_of(missing->validate_for_gepa().error()),
            "container error: /rollout response must include rollout_id");
  auto padded = RolloutResponse::from_value(json_of(R"({"rollout_id": " r 1 ", "reward": 1})"));
  ASSERT_TRUE(padded.ok());
  EXPECT_TRUE(padded->validate_for_gepa().ok());
  // Blanks are ignored only when testing whether the id is empty; the stored id keeps its padding.
  EXPECT_EQ(*padded->rollout_id, " r 1 ");
}

TEST(RolloutResponse, FromValueReadsAsTheCleanedCopyDoes) {
  // from_value reads a value with nothing to clean as it is: whatever the
  // value, it must read as its cleaned copy reads (or fail the same way).
  const char* answers[] = {
      R"({"rollout_id": "r", "reward": 1})",
      R"({})",
      R"([])",
      R"(null)",
      R"("text")",
      R"({"rollout_id": "r", "reward": null})",
      R"({"rollout_id": "r", "trace": {"deep": {"deeper": {"gone": null, "kept": 1}}}})",
      R"({"rollout_id": "r", "events": [null, {"a": null}, [{"b": null}]]})",
      R"({"rollout_id": "r", "turns": [[], [null], {"created_at": 12}]})",
      R"({"rollout_id": "r", "created_at": 1700000000, "reward": 1})",
      R"({"rollout_id": "r", "updated_at": 1.5, "reward": 1})",
      R"({"rollout_id": "r", "created_at": "2026-01-01", "updated_at": "x", "reward": 1})",
      R"({"rollout_id": "r", "metadata": {"created_at": null, "updated_at": 3}})",
      R"({"rollout_id": "r", "metadata": {"created_at": true, "nested": [{"updated_at": 0}]}})",
      R"({"rollout_id": "r", "summary": {"outcome_reward": 0.5}, "extra_key": [1, "two", null]})",
      R"({"rollout_id": "r", "status": 3})",
      R"({"rollout_id": "r", "artifacts": [3]})",
      R"({"rollout_id": "r", "artifacts": [{"kind": null}]})",
      R"({"rollout_id": 7, "reward_info": {"outcome_reward": "0.5"}})",
  };
  for (const char* text : answers) {
    const Json answer = json_of(text);
    Json cleaned = answer;
    // Works in place, so it runs on a copy and from_value below still receives the untouched
    // answer.
    drop_explicit_null_object_fields(cleaned);
    auto expected = read_rollout_response(cleaned);
    auto read = RolloutResponse::from_value(answer);
    // Both results must agree on success before either is opened: the branches below dereference
    // both values or take both errors.
    ASSERT_EQ(read.ok(), expected.ok()) << text;
    if (expected.ok()) {
      EXPECT_EQ(write_rollout_response(*read), write_rollout_response(*expected)) << text;
    } else {
      EXPECT_EQ(message_of(read.error()), message_of(expected.error())) << text;
    }
  }
}

TEST(RolloutResponse, CleaningOnlyThroughFromValue) {
  const Json answer = json_of(R"({"status": null, "summary": null, "rollout_id": "r"})");
  auto cleaned = RolloutResponse::from_value(answer);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned->status, "completed");
  EXPECT_TRUE(cleaned->summary.is_object() && cleaned->summary.empty());
  // The plain reader does no cleaning, so the null status that from_value dropped in favour of the
  // default is refused here.
  auto raw = read_rollout_response(answer);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(message_of(raw.error()), "json error: invalid type: null, expected a string");
}

TEST(RolloutResponse, NumericTimestampsBecomeTextAtEveryDepth) {
  // Numbers under created_at and updated_at become their JSON text at any depth, so 1.5 gives
  // "1.5"; they are not turned into dates. A boolean is left alone, which the free-form metadata
  // tolerates. In an artifact, created_at is not a listed field, so the converted text is found in
  // extra.
  auto response = RolloutResponse::from_value(json_of(R"({
      "created_at": 1700000000, "updated_at": 1.5,
      "summary": {"created_at": 12, "deep": [{"updated_at": -3}]},
      "metadata": {"created_at": true},
      "artifacts": [{"created_at": 7, "name": "a"}]})"));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(*response->created_at, "1700000000");
  EXPECT_EQ(*response->updated_at, "1.5");
  EXPECT_EQ(response->summary["created_at"], "12");
  EXPECT_EQ(response->summary["deep"][0]["updated_at"], "-3");
  EXPECT_EQ(response->metadata["created_at"], true);
  EXPECT_EQ(response->artifacts.at(0).extra["created_at"], "7");

  // Conversion covers the two timestamp keys and numbers only: a numeric task_id and a boolean
  // top-level created_at are still refused. The null in artifacts also reaches the reader, because
  // cleaning removes object fields, not list elements.
  for (const char* bad : {R"({"created_at": true})", R"({"task_id": 5})",
                          R"({"artifacts": [null]})", R"({"artifacts": [3]})",
                          R"({"summary": []})"}) {
    auto refused = RolloutResponse::from_value(json_of(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Json) << bad;
  }
  EXPECT_EQ(message_of(RolloutResponse::from_value(json_of(R"({"artifacts": [3]})")).error()),
            "json error: invalid type: integer `3`, expected struct ArtifactItem");
  for (const Json& not_object : {Json::array(), Json(nullptr)}) {
    auto refused = RolloutResponse::from_value(not_object);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(message_of(refused.error()).find("expected struct RolloutResponse"),
              std::string::npos);
  }
}

TEST(RolloutResponse, ListsKeepNullElements) {
  // The null element must stay, since dropping it would shift the positions of later turns. Inside
  // the second element the null field goes, leaving an empty object.
  auto response = RolloutResponse::from_value(json_of(R"({"turns": [null, {"a": null}]})"));
  ASSERT_TRUE(response.ok());
  ASSERT_EQ(response->turns.size(), 2u);
  EXPECT_TRUE(response->turns[0].is_null());
  EXPECT_TRUE(response->turns[1].is_object() && response->turns[1].empty());
}

TEST(RolloutResponse, WrittenAnswerHasEveryKeyAndReadsBackEqual) {
  auto response = RolloutResponse::from_value(json_of(R"({
      "rollout_id": "r1", "reward_info": {"score": 1, "grader": "g"},
      "artifacts": [{"uri": "s3://x", "vendor": 1}], "trace": {"event_history": []},
      "vendor_top": {"k": "v"}})"));
  ASSERT_TRUE(response.ok());
  const Json written = write_rollout_response(*response);
  EXPECT_EQ(written.size(), 23u);  // 22 listed keys and one unknown
  EXPECT_TRUE(written.at("trial_id").is_null());
  EXPECT_TRUE(written.at("checkpoint").is_null());
  EXPECT_EQ(written.at("vendor_top"), json_of(R"({"k": "v"})"));
  EXPECT_EQ(written.at("reward_info").at("grader"), "g");
  // The input gave only a score, so the unset outcome_reward is written as null, and the unknown
  // grader key is kept beside it.
  EXPECT_TRUE(written.at("reward_info").at("outcome_reward").is_null());
  EXPECT_EQ(written.at("artifacts").at(0).at("vendor"), 1);
  EXPECT_TRUE(written.at("artifacts").at(0).at("kind").is_null());
  // Uses the plain reader, which does not drop nulls, so every null that the writer puts out has
  // to be accepted by its field as it stands.
  auto again = read_rollout_response(written);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(json::same_value(write_rollout_response(*again), written));
}

}  // namespace
}  // namespace quarn_optimizer_platform::container_contract
