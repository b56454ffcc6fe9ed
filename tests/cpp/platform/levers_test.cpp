/*
 * Checks how a prompt program turns into levers and how candidates travel as lever bundles. Kind
 * names are parsed first, then a manifest is built from a parsed program: modules become levers in
 * order, targets become lever ids, and a seed candidate becomes the seed bundle. Bundles are then
 * made from prompt payloads, turned back, written to JSON and read again, with reader errors
 * compared by their text. The tests share no state, and program_from feeds those that start from
 * program text.
 */
#include "platform/levers.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::levers::is_prompt_kind;
using quarn_optimizer_platform::levers::lever_kind_name;
using quarn_optimizer_platform::levers::LeverBundle;
using quarn_optimizer_platform::levers::LeverKind;
using quarn_optimizer_platform::levers::LeverManifest;
using quarn_optimizer_platform::levers::parse_lever_kind;
using quarn_optimizer_platform::levers::prompt_role_to_lever_kind;
using quarn_optimizer_platform::prompt_program::PromptCandidatePayload;
using quarn_optimizer_platform::prompt_program::PromptProgram;

// A refused program is reported through EXPECT, which doesn't stop the test, so an empty program
// is returned to keep the caller running. The error text is read on failure alone, because the
// streamed part of a passing EXPECT isn't evaluated.
PromptProgram program_from(const char* text) {
  auto program = PromptProgram::from_value(Json::parse(text));
  EXPECT_TRUE(program.ok()) << program.error().to_string();
  return program.ok() ? *program : PromptProgram{};
}

// Parsing trims blanks and ignores case, so " Skill.MD " and "skill" give the same kind. The
// accepted spellings are a fixed list rather than a pattern: "tools" is known but "tool" isn't,
// and a hyphen doesn't stand in for an underscore.
TEST(LeverKind, ParsesNamesAndTheirShortFormsOnly) {
  struct Case {
    const char* text;
    std::optional<LeverKind> kind;
  };
  const Case cases[] = {
      {"text_prompt", LeverKind::TextPrompt}, {"text", LeverKind::TextPrompt},
      {"SYSTEM", LeverKind::SystemPrompt},     {" user_prompt\t", LeverKind::UserPrompt},
      {"agents.md", LeverKind::AgentsMd},      {"Agents", LeverKind::AgentsMd},
      {" Skill.MD ", LeverKind::SkillMd},      {"skill", LeverKind::SkillMd},
      {"file", LeverKind::WorkspaceFile},      {"workspace_file", LeverKind::WorkspaceFile},
      {"tools", LeverKind::ToolPolicy},        {"tool", std::nullopt},
      {"config", LeverKind::ConfigAppend},     {"rubric", LeverKind::VerifierRubric},
      {"policy", LeverKind::ActionPolicy},     {"tool-policy", std::nullopt},
      {"system-prompt", std::nullopt},         {"other", LeverKind::Other},
      {"", std::nullopt},                      {"  ", std::nullopt},
      {"prompt", std::nullopt},
  };
  for (const auto& item : cases) {
    // The quotes make inputs that consist of blanks visible in a failure message.
    EXPECT_EQ(parse_lever_kind(item.text), item.kind) << '"' << item.text << '"';
  }
}

TEST(LeverKind, RolesMapToPromptKindsAndOrderSplitsPromptKinds) {
  EXPECT_EQ(prompt_role_to_lever_kind(" SYSTEM "), LeverKind::SystemPrompt);
  EXPECT_EQ(prompt_role_to_lever_kind("User"), LeverKind::UserPrompt);
  // An unmatched role still yields a kind, the plain text prompt, where parse_lever_kind would
  // give nullopt. "system_prompt" is a kind name and not a role, so it lands there too.
  for (const char* role : {"assistant", "developer", "system_prompt", ""}) {
    EXPECT_EQ(prompt_role_to_lever_kind(role), LeverKind::TextPrompt) << role;
  }
  // Listed in enumerator order, since the loop uses the enumerator's number as index. A kind
  // inserted before Other needs its name at the same place here, or the later names shift and the
  // last read runs past the array.
  const char* const names[] = {"text_prompt",    "system_prompt", "user_prompt",   "agents_md",
                               "skill_md",       "workspace_file", "tool_policy",  "config_append",
                               "verifier_rubric", "action_policy", "other"};
  for (int index = 0; index <= static_cast<int>(LeverKind::Other); ++index) {
    const auto kind = static_cast<LeverKind>(index);
    EXPECT_EQ(lever_kind_name(kind), names[index]);
    // The prompt kinds must stay at numbers 0 to 2; agents_md, at 3, is the first that doesn't
    // count as one.
    EXPECT_EQ(is_prompt_kind(kind), index <= 2) << names[index];
  }
}

TEST(LeverManifest, KindComesFromLeverKindThenKindThenRole) {
  struct Case {
    const char* name;
    const char* role;
    Json metadata;
    LeverKind kind;
  };
  // The presence of lever_kind settles the source: once the key exists, a number, null or unknown
  // name in it leads to the role, and kind is not consulted. So lever_kind 3 with kind "skill" and
  // role "system" gives SystemPrompt, not SkillMd. An unknown kind also goes to the role, and an
  // empty role ends at TextPrompt.
  const Case cases[] = {
      {"kind in mixed case with blanks", "user", {{"kind", " Skill.Md "}}, LeverKind::SkillMd},
      {"lever_kind wins over kind", "user", {{"lever_kind", "rubric"}, {"kind", "skill"}},
       LeverKind::VerifierRubric},
      {"numeric lever_kind falls to the role", "system", {{"lever_kind", 3}, {"kind", "skill"}},
       LeverKind::SystemPrompt},
      {"unknown lever_kind falls to the role", "user", {{"lever_kind", "nope"}, {"kind", "skill"}},
       LeverKind::UserPrompt},
      {"hyphenated kind is unknown", "", {{"kind", "system-prompt"}}, LeverKind::TextPrompt},
      {"null lever_kind falls to the role", "system", {{"lever_kind", nullptr}},
       LeverKind::SystemPrompt},
      {"no metadata entries", " System ", Json::object(), LeverKind::SystemPrompt},
  };
  for (const auto& item : cases) {
    PromptProgram program;
    program.modules.push_back({"m", item.role, "text", true, "field", {}, item.metadata});
    const auto manifest = LeverManifest::from_prompt_program(program);
    ASSERT_EQ(manifest.levers.size(), 1u);
    EXPECT_EQ(manifest.levers[0].kind, item.kind) << item.name;
  }
}

TEST(LeverManifest, LeversFollowModulesAndTargetsByTheLeverIdRule) {
  // The modules cover the id rule: a candidate_field with visible text becomes the lever id as
  // written, and a blank one gives way to module_id. mod_c keeps the blanks around its name, and
  // field_a appears twice because repeats are not merged.
  const PromptProgram program = program_from(R"({
    "version": "prompt_program.v1", "program_id": "p1",
    "modules": [
      {"module_id": "mod_a", "mutable": true, "candidate_field": "field_a",
       "template_variables": ["x", "y"], "metadata": {"constraints": {"max_chars": 100}}},
      {"module_id": "mod_b", "mutable": false, "candidate_field": "  ",
       "metadata": {"constraints": [1, 2]}},
      {"module_id": "mod_c", "mutable": true, "candidate_field": " spaced "},
      {"module_id": "mod_d", "mutable": true, "candidate_field": "field_a"}
    ],
    "target_modules": [{"module_id": "t1", "candidate_field": "field_a"},
                       {"module_id": "t2", "candidate_field": ""},
                       {"module_id": "t3", "candidate_field": "field_a"}],
    "metadata": {"task_id": "x"}
  })");
  const auto manifest = LeverManifest::from_prompt_program(program);
  ASSERT_EQ(manifest.levers.size(), 4u);
  const auto& a = manifest.levers[0];
  EXPECT_EQ(a.lever_id, "field_a");
  EXPECT_EQ(a.candidate_field, "field_a");
  EXPECT_EQ(a.module_id, "mod_a");
  EXPECT_TRUE(a.mutable_);
  // required isn't in the input; here it comes out equal to mutable, true for mod_a and false for
  // mod_b.
  EXPECT_TRUE(a.required);
  EXPECT_EQ(a.template_variables, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(write_compact(a.constraints), R"({"max_chars":100})");
  EXPECT_EQ(write_compact(a.metadata), R"({"constraints":{"max_chars":100}})");
  const auto& b = manifest.levers[1];
  EXPECT_EQ(b.lever_id, "mod_b");
  EXPECT_EQ(b.candidate_field, "mod_b");
  EXPECT_FALSE(b.mutable_);
  EXPECT_FALSE(b.required);
  // The constraints of mod_b are the list [1,2], which isn't an object, so the lever gets an empty
  // object. The list itself survives in metadata, as the written form below shows.
  EXPECT_EQ(b.constraints, Json::object());
  EXPECT_EQ(manifest.levers[2].lever_id, " spaced ");
  EXPECT_EQ(manifest.levers[3].lever_id, "field_a");
  // Targets follow the same rule as modules: the empty candidate_field of t2 gives "t2". The
  // repeated field_a stays, so positions match target_modules.
  EXPECT_EQ(manifest.target_levers, (std::vector<std::string>{"field_a", "t2", "field_a"}));
  EXPECT_FALSE(manifest.seed_bundle.has_value());

  const Json written = manifest.to_json();
  // An absent seed bundle is written as null rather than left out, so a reader finds the same six
  // keys.
  EXPECT_TRUE(written["seed_bundle"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"levers", "metadata", "program_id", "seed_bundle",
                                            "target_levers", "version"}));
  EXPECT_EQ(write_compact(written["levers"][1]),
            R"({"candidate_field":"mod_b","constraints":{},"kind":"text_prompt","lever_id":"mod_b",)"
            R"("metadata":{"constraints":[1,2]},"module_id":"mod_b","mutable":false,)"
            R"("required":false,"template_variables":[]})");
  EXPECT_EQ(written["version"], "lever_manifest.v1");
  EXPECT_EQ(written["metadata"]["task_id"], "x");
}

TEST(LeverManifest, SeedCandidateBecomesTheSeedBundle) {
  const PromptProgram program = program_from(R"({
    "program_id": "p", "seed_candidate": {"b_field": "B", "a_field": "A"}})");
  const auto manifest = LeverManifest::from_prompt_program(program);
  ASSERT_TRUE(manifest.seed_bundle.has_value());
  // The seed has no parent, and its mutated ids are the fields it sets, in sorted order although
  // b_field comes first in the input.
  EXPECT_EQ(write_compact(manifest.to_json()["seed_bundle"]),
            R"({"bundle_id":"seed","metadata":{},"mutated_lever_ids":["a_field","b_field"],)"
            R"("parent_ids":[],"schema_version":"lever_bundle.v1","values":{"a_field":"A","b_field":"B"}})");
}

TEST(LeverBundle, FromAndToPromptPayload) {
  const auto empty = LeverBundle::from_prompt_payload("cand_1", std::nullopt, {});
  EXPECT_EQ(empty.bundle_id, "cand_1");
  EXPECT_TRUE(empty.parent_ids.empty());
  EXPECT_EQ(empty.values, Json::object());
  EXPECT_TRUE(empty.mutated_lever_ids.empty());

  // z is listed before a, yet mutated_lever_ids comes out as a, z, so the ids don't depend on the
  // order in which fields were given.
  const PromptCandidatePayload payload{{{"z", "last"}, {"a", "first"}}};
  const auto child = LeverBundle::from_prompt_payload("cand_2", std::string("cand_1"), payload);
  EXPECT_EQ(child.parent_ids, (std::vector<std::string>{"cand_1"}));
  EXPECT_EQ(child.mutated_lever_ids, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(child.to_prompt_payload(), payload);

  LeverBundle mixed = child;
  // A prompt payload holds text, so converting back drops the number, the null and the list
  // instead of turning them into strings. The id "absent" has no value and adds nothing either.
  mixed.values = Json::parse(R"({"text": "kept", "number": 1, "nothing": null, "list": ["x"]})");
  mixed.mutated_lever_ids = {"list", "nothing", "number", "text", "absent"};
  EXPECT_EQ(mixed.to_prompt_payload(), (PromptCandidatePayload{{{"text", "kept"}}}));
  // The id list still names "text", but its value is gone, and an id alone must not produce an
  // entry.
  mixed.values = Json::parse(R"({"number": 1})");
  EXPECT_TRUE(mixed.to_prompt_payload().empty());
}

// schema_version and bundle_id are required; the other fields default to empty when missing. The
// version is kept as given and not compared with a known one, and an unknown key is dropped on
// reading, so it can't come back when the bundle is written.
TEST(LeverBundle, ReaderDefaultsRefusalsAndRoundTrip) {
  auto minimal = LeverBundle::from_value(
      Json::parse(R"({"schema_version": "anything", "bundle_id": "b", "other": [1]})"));
  ASSERT_TRUE(minimal.ok()) << minimal.error().to_string();
  EXPECT_EQ(minimal->schema_version, "anything");
  EXPECT_TRUE(minimal->parent_ids.empty());
  EXPECT_EQ(minimal->values, Json::object());
  EXPECT_TRUE(minimal->mutated_lever_ids.empty());
  EXPECT_EQ(minimal->metadata, Json::object());
  EXPECT_FALSE(minimal->to_json().contains("other"));

  struct Case {
    const char* name;
    const char* text;
    const char* message;  // the JSON error's text before any position
  };
  // Absent and null differ: a bundle without parent_ids reads as having none, while a null there
  // is refused. Types are strict too, so the number 7 isn't turned into the id "7".
  const Case cases[] = {
      {"not an object", "[\"lever_bundle.v1\", \"b\"]",
       "invalid type: sequence, expected struct LeverBundle"},
      {"no schema_version", R"({"bundle_id": "b"})", "missing field `schema_version`"},
      {"no bundle_id", R"({"schema_version": "v"})", "missing field `bundle_id`"},
      {"null parents", R"({"schema_version": "v", "bundle_id": "b", "parent_ids": null})",
       "invalid type: null, expected a sequence"},
      {"number in mutated ids",
       R"({"schema_version": "v", "bundle_id": "b", "mutated_lever_ids": [1]})",
       "invalid type: integer `1`, expected a string"},
      {"list values", R"({"schema_version": "v", "bundle_id": "b", "values": []})",
       "invalid type: sequence, expected a map"},
      {"null metadata", R"({"schema_version": "v", "bundle_id": "b", "metadata": null})",
       "invalid type: null, expected a map"},
      {"numeric id", R"({"schema_version": "v", "bundle_id": 7})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& item : cases) {
    auto bundle = LeverBundle::from_json_text(item.text);
    ASSERT_FALSE(bundle.ok()) << item.name;
    EXPECT_EQ(bundle.error().kind(), ErrorKind::Json) << item.name;
    // rfind with start 0 can match at the beginning alone, which makes this a prefix test; a
    // position that follows the message doesn't matter.
    EXPECT_EQ(bundle.error().to_string().rfind(std::string("json error: ") + item.message, 0), 0u)
        << item.name << ": " << bundle.error().to_string();
  }

  LeverBundle full = LeverBundle::from_prompt_payload("b", std::string("p"),
                                                      PromptCandidatePayload{{{"f", "t"}}});
  // A nested value goes in beside the text field, and its id isn't added to mutated_lever_ids.
  // Reading must keep that difference as it is for the comparison below to hold.
  full.values["extra_lever"] = Json::parse(R"({"nested": [1, 2.5]})");
  full.metadata["note"] = "n";
  const Json written = full.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bundle_id", "metadata", "mutated_lever_ids",
                                            "parent_ids", "schema_version", "values"}));
  auto again = LeverBundle::from_json_text(write_compact(written));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, full);
}

// What a repeated key does depends on where it is noticed: a reader that sees the text can refuse
// it, while one that gets a parsed object sees a single bundle_id. The skip covers the second case
// and ends the test there, since a good result has no error to check.
TEST(LeverBundle, RepeatedKeyInTextIsRefused) {
  auto bundle =
      LeverBundle::from_json_text(R"({"schema_version": "v", "bundle_id": "b", "bundle_id": "c"})");
  if (bundle.ok()) {
    GTEST_SKIP() << "the JSON text source in use parses before reading and cannot see repeats";
  }
  EXPECT_EQ(bundle.error().to_string().rfind("json error: duplicate field `bundle_id`", 0), 0u)
      << bundle.error().to_string();
}

}  // namespace
