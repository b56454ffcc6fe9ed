/*
 * Checks how a prompt program is read from JSON, written back and validated for use with GEPA.
 * Reading and validation are separate steps: from_value refuses wrong shapes and types with Json
 * errors, while validate_for_gepa judges the meaning of a program that was read. It reports faults
 * in the program's own declarations as Container errors and faults in configured targets or seed
 * candidates as Config errors. Many tests start from valid_program and change one thing, so a
 * failure points to that change. The last test covers the flat candidate payload and the overlay
 * that wraps it.
 */
#include "platform/prompt_program.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace {

using quarn_optimizer_platform::ErrorKind;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;
using quarn_optimizer_platform::prompt_program::CandidateOverlay;
using quarn_optimizer_platform::prompt_program::PromptCandidatePayload;
using quarn_optimizer_platform::prompt_program::PromptProgram;

Json program_json(const char* text) { return Json::parse(text); }

// Valid for GEPA: one mutable module per field, one target, a seed.
Json valid_program() {
  // The second module is immutable but still names the field "frozen", which gives the tests a
  // field that is declared yet not open to change. It also leaves out role, template_variables and
  // metadata, so their defaults show up when the program is written. The "note" in the overlay
  // schema is there to show that extra keys survive at that place.
  return program_json(R"({
    "version": "prompt_program.v1",
    "program_id": "banking",
    "modules": [
      {"module_id": "sys", "role": "system", "content": "Be kind.", "mutable": true,
       "candidate_field": "system_prompt", "template_variables": ["user"], "metadata": {"a": 1}},
      {"module_id": "fixed", "content": "Never lie.", "mutable": false,
       "candidate_field": "frozen"}
    ],
    "target_modules": [{"module_id": "sys", "candidate_field": "system_prompt",
                        "objective": "reward"}],
    "seed_candidate": {"system_prompt": "Be kind."},
    "rollout_overlay_schema": {"candidate_fields": ["system_prompt"], "note": "kept"},
    "metadata": {"task_id": "bank"}
  })");
}

// Reading fills in defaults for all missing top-level keys, so an incomplete program is caught
// only by validation. Code that uses a program straight after from_value cannot assume that it has
// a version or modules.
TEST(PromptProgram, EmptyObjectReadsAsDefaultsAndFailsTheVersionCheck) {
  auto program = PromptProgram::from_value(Json::object());
  ASSERT_TRUE(program.ok()) << program.error().to_string();
  EXPECT_EQ(program->version, "");
  EXPECT_TRUE(program->modules.empty());
  EXPECT_TRUE(program->seed_candidate.empty());
  EXPECT_EQ(program->rollout_overlay_schema, Json::object());
  // The first argument holds the configured target fields and the second the configured seed;
  // empty ones leave the program to stand on its own.
  const auto checked = program->validate_for_gepa({}, {});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind(), ErrorKind::Container);
  EXPECT_EQ(checked.error().message(), R"(/program.version must be "prompt_program.v1", got "")");
}

TEST(PromptProgram, ReaderRefusesWrongShapesAndTypes) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Defaults cover missing keys, not null ones: a null version, modules or metadata is refused.
  // The module_id is the exception among the keys, required in both modules and targets. Arrays
  // are not accepted in place of objects, unlike for the projection freshness record, which can be
  // read by position. Numbers are not turned into text, so a seed value of 5 fails.
  const Case cases[] = {
      {"array program", "[]", "invalid type: sequence, expected struct PromptProgram"},
      {"text program", R"("p")", R"(invalid type: string "p", expected struct PromptProgram)"},
      {"module without id", R"({"modules": [{"role": "system"}]})", "missing field `module_id`"},
      {"target without id", R"({"target_modules": [{"candidate_field": "a"}]})",
       "missing field `module_id`"},
      {"module as array", R"({"modules": [["m"]]})",
       "invalid type: sequence, expected struct PromptModule"},
      {"null version", R"({"version": null})", "invalid type: null, expected a string"},
      {"null modules", R"({"modules": null})", "invalid type: null, expected a sequence"},
      {"text mutable", R"({"modules": [{"module_id": "m", "mutable": "yes"}]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"number in seed", R"({"seed_candidate": {"a": 5}})",
       "invalid type: integer `5`, expected a string"},
      {"array seed", R"({"seed_candidate": []})",
       "invalid type: sequence, expected struct PromptCandidatePayload"},
      {"null metadata", R"({"metadata": null})", "invalid type: null, expected a map"},
      {"text overlay schema", R"({"rollout_overlay_schema": "x"})",
       R"(invalid type: string "x", expected a map)"},
  };
  for (const auto& item : cases) {
    auto program = PromptProgram::from_value(program_json(item.text));
    ASSERT_FALSE(program.ok()) << item.name;
    EXPECT_EQ(program.error().kind(), ErrorKind::Json) << item.name;
    // The text form puts the kind in front of the message, so the rows list only the part after
    // "json error: ".
    EXPECT_EQ(program.error().to_string(), std::string("json error: ") + item.message) << item.name;
  }
}

TEST(PromptProgram, WritesEveryKeyDropsUnknownOnesAndRoundTrips) {
  // Unknown keys are added at three levels, because the program, its modules and its targets are
  // each read into a fixed set of members.
  Json input = valid_program();
  input["unknown_top"] = 1;
  input["modules"][0]["unknown_module_key"] = true;
  input["target_modules"][0]["extra"] = "x";
  auto program = PromptProgram::from_value(input);
  ASSERT_TRUE(program.ok()) << program.error().to_string();
  const Json written = program->to_json();
  EXPECT_FALSE(written.contains("unknown_top"));
  EXPECT_FALSE(written["modules"][0].contains("unknown_module_key"));
  EXPECT_FALSE(written["target_modules"][0].contains("extra"));
  // Keys missing from the input are written with their defaults, here an empty role, metadata and
  // template_variables, so the output always has the full set.
  EXPECT_EQ(write_compact(written["modules"][1]),
            R"({"candidate_field":"frozen","content":"Never lie.","metadata":{},"module_id":"fixed",)"
            R"("mutable":false,"role":"","template_variables":[]})");
  // The overlay schema is kept as free JSON, so its extra key survives where those of the typed
  // parts are dropped.
  EXPECT_EQ(written["rollout_overlay_schema"]["note"], "kept");
  auto again = PromptProgram::from_value(written);
  ASSERT_TRUE(again.ok());
  // The two programs are equal although the input had extra keys, because those never became part
  // of the first one.
  EXPECT_EQ(*again, *program);
}

TEST(PromptProgram, MutableFieldIdsKeepModuleOrderAndDuplicatesAndSkipBlanks) {
  // Of the five modules, "b" is skipped for its blank field and "c" because it is immutable,
  // leaving b_field, a_field, b_field. The result is neither sorted nor made unique, so a caller
  // that needs a set must build one. A blank field is passed over here without an error, while
  // validation refuses it on a mutable module.
  auto program = PromptProgram::from_value(program_json(R"({"modules": [
      {"module_id": "a", "mutable": true, "candidate_field": "b_field"},
      {"module_id": "b", "mutable": true, "candidate_field": "  "},
      {"module_id": "c", "mutable": false, "candidate_field": "frozen"},
      {"module_id": "d", "mutable": true, "candidate_field": "a_field"},
      {"module_id": "e", "mutable": true, "candidate_field": "b_field"}]})"));
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(program->mutable_field_ids(),
            (std::vector<std::string>{"b_field", "a_field", "b_field"}));
}

// Validation stops at the first fault, so the order of the checks decides which message is seen.
// An edit that breaks more than one rule must expect the message of the earlier check: making
// "sys" immutable also leaves its target without a mutable field, but the missing mutable module
// is what gets reported.
TEST(PromptProgram, ValidationChecksInOrderWithTheirKinds) {
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    // Configured targets are field names, not module ids, and each must belong to a mutable
    // module: "system_prompt" passes and "frozen" is refused.
    std::vector<std::string> target_modules;
    // A non-empty configured seed replaces the program's seed as a whole, with no merging. One row
    // gives the program a bad seed for "frozen", and it still passes because the configured seed
    // is used instead.
    std::map<std::string, std::string> seed;
    // Compared only in rows that expect a message; valid rows carry Config merely to fill the
    // place.
    ErrorKind kind;
    const char* message;  // empty: valid
  };
  // Blanks around the version are ignored, but its case is not, and the message quotes the value
  // untrimmed. Field names are compared exactly, so " system_prompt" does not match
  // "system_prompt". Seed names are checked before their texts, so "frozen" with a blank text is
  // reported as not mutable. Overlay candidate_fields are checked only when they form an array;
  // text, an object, null or an empty array pass. Its entries are taken in order, so ["frozen", 5]
  // fails on the name before the number is reached.
  const Case cases[] = {
      {"valid", [](Json&) {}, {}, {}, ErrorKind::Config, ""},
      {"version with blanks", [](Json& p) { p["version"] = "  prompt_program.v1\n"; }, {}, {},
       ErrorKind::Config, ""},
      {"other version suffix", [](Json& p) { p["version"] = "prompt_program.v2"; }, {}, {},
       ErrorKind::Container, R"(/program.version must be "prompt_program.v1", got "prompt_program.v2")"},
      {"version in capitals", [](Json& p) { p["version"] = " PROMPT_PROGRAM.V1"; }, {}, {},
       ErrorKind::Container, R"(/program.version must be "prompt_program.v1", got " PROMPT_PROGRAM.V1")"},
      {"blank program id", [](Json& p) { p["program_id"] = " \t"; }, {}, {}, ErrorKind::Container,
       "/program.program_id is required"},
      {"no modules", [](Json& p) { p["modules"] = Json::array(); }, {}, {}, ErrorKind::Container,
       "/program.modules must contain at least one module"},
      {"no targets", [](Json& p) { p["target_modules"] = Json::array(); }, {}, {},
       ErrorKind::Container, "/program.target_modules must contain at least one target"},
      {"blank module id", [](Json& p) { p["modules"][1]["module_id"] = "  "; }, {}, {},
       ErrorKind::Container, "/program.modules[].module_id is required"},
      {"mutable module without field", [](Json& p) { p["modules"][0]["candidate_field"] = " "; },
       {}, {}, ErrorKind::Container, R"(/program module "sys" is mutable but has no candidate_field)"},
      {"no mutable module", [](Json& p) { p["modules"][0]["mutable"] = false; }, {}, {},
       ErrorKind::Container, "/program must declare at least one mutable module with candidate_field"},
      {"blank target id", [](Json& p) { p["target_modules"][0]["module_id"] = ""; }, {}, {},
       ErrorKind::Container, "/program.target_modules[].module_id is required"},
      {"target without field", [](Json& p) { p["target_modules"][0]["candidate_field"] = ""; }, {},
       {}, ErrorKind::Container, R"(/program target module "sys" has no candidate_field)"},
      {"target on an immutable module's field",
       [](Json& p) { p["target_modules"][0]["candidate_field"] = "frozen"; }, {}, {},
       ErrorKind::Container,
       R"(/program target field "frozen" is not declared as a mutable module candidate_field)"},
      {"target field with a leading blank",
       [](Json& p) { p["target_modules"][0]["candidate_field"] = " system_prompt"; }, {}, {},
       ErrorKind::Container,
       R"(/program target field " system_prompt" is not declared as a mutable module candidate_field)"},
      {"two mutable modules share a field",
       [](Json& p) {
         // Both modules now feed from one field. This is valid, since a field only has to belong
         // to some mutable module, not to exactly one.
         p["modules"][1]["mutable"] = true;
         p["modules"][1]["candidate_field"] = "system_prompt";
       },
       {}, {}, ErrorKind::Config, ""},
      {"configured target not mutable", [](Json&) {}, {"system_prompt", "frozen"}, {},
       ErrorKind::Config,
       R"(candidate.target_modules contains "frozen", but /program does not declare it as mutable)"},
      {"no seed anywhere", [](Json& p) { p["seed_candidate"] = Json::object(); }, {}, {},
       ErrorKind::Config, "seed candidate must be provided by [seed_candidate] or /program.seed_candidate"},
      {"configured seed replaces the program's",
       [](Json& p) { p["seed_candidate"] = {{"frozen", ""}}; }, {}, {{"system_prompt", "Hi"}},
       ErrorKind::Config, ""},
      {"program seed field not mutable", [](Json& p) { p["seed_candidate"]["frozen"] = "x"; }, {},
       {}, ErrorKind::Config, R"(seed candidate field "frozen" is not declared as mutable by /program)"},
      {"name check before text check", [](Json&) {}, {}, {{"frozen", " "}}, ErrorKind::Config,
       R"(seed candidate field "frozen" is not declared as mutable by /program)"},
      {"blank seed text", [](Json&) {}, {}, {{"system_prompt", " \n"}}, ErrorKind::Config,
       R"(seed candidate field "system_prompt" must be non-empty)"},
      {"overlay fields as text",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = "frozen"; }, {}, {},
       ErrorKind::Config, ""},
      {"overlay fields as object",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = {{"a", 1}}; }, {}, {},
       ErrorKind::Config, ""},
      {"overlay fields null",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = nullptr; }, {}, {},
       ErrorKind::Config, ""},
      {"overlay fields empty",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = Json::array(); }, {}, {},
       ErrorKind::Config, ""},
      {"overlay field not a text",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = {"system_prompt", 5}; },
       {}, {}, ErrorKind::Container, "/program.rollout_overlay_schema.candidate_fields must be strings"},
      {"overlay field not mutable first",
       [](Json& p) { p["rollout_overlay_schema"]["candidate_fields"] = {"frozen", 5}; }, {}, {},
       ErrorKind::Container, R"(/program.rollout_overlay_schema candidate field "frozen" is not mutable)"},
  };
  for (const auto& item : cases) {
    // Every row edits a fresh program, so no edit carries over to the next.
    Json value = valid_program();
    item.edit(value);
    auto program = PromptProgram::from_value(value);
    // The edits keep each value's type readable, so a row must get past reading and be judged by
    // validation alone.
    ASSERT_TRUE(program.ok()) << item.name << ": " << program.error().to_string();
    const auto checked = program->validate_for_gepa(item.target_modules, item.seed);
    if (std::string_view(item.message).empty()) {
      EXPECT_TRUE(checked.ok()) << item.name << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << item.name;
    EXPECT_EQ(checked.error().kind(), item.kind) << item.name;
    EXPECT_EQ(checked.error().message(), item.message) << item.name;
  }
}

TEST(PromptProgram, QuotedNamesAreEscaped) {
  Json value = valid_program();
  value["modules"][0]["module_id"] = "a\"b\\c\td";
  // An empty field on a mutable module is the simplest way to get a message that quotes the module
  // id.
  value["modules"][0]["candidate_field"] = "";
  auto program = PromptProgram::from_value(value);
  ASSERT_TRUE(program.ok());
  const auto checked = program->validate_for_gepa({}, {});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(),
            R"(/program module "a\"b\\c\td" is mutable but has no candidate_field)");
}

TEST(PromptCandidatePayload, FlatObjectOfTexts) {
  auto empty = PromptCandidatePayload::from_value(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(write_compact(PromptCandidatePayload{}.to_value()), "{}");

  // The input lists "b" first, but the payload writes its keys sorted, so equal candidates give
  // equal text whatever their input order.
  auto payload = PromptCandidatePayload::from_value(program_json(R"({"b": "two", "a": "one"})"));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(write_compact(payload->to_value()), R"({"a":"one","b":"two"})");

  // One value of the wrong type refuses the whole payload; the valid "a" is not kept.
  auto number = PromptCandidatePayload::from_value(program_json(R"({"a": "one", "b": 2})"));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().to_string(), "json error: invalid type: integer `2`, expected a string");

  // The payload sits under "candidate" as the same flat object, apart from the metadata, whose key
  // is written even when it is empty.
  CandidateOverlay overlay{*payload, Json::object()};
  EXPECT_EQ(write_compact(overlay.to_json()),
            R"({"candidate":{"a":"one","b":"two"},"metadata":{}})");
}

}  // namespace
