/*
 * Pins how CorrelationEnvelope is validated, written and read, using one reference value that each
 * input format has to reproduce. valid_envelope() builds that value in C++, while envelope_text()
 * and the TOML constants spell out the same members as text, so a successful read can be compared
 * with it directly. Most tests walk a table of cases and compare a short outcome string, either
 * "ok" or the exact error message, which makes the wording of the messages part of the contract.
 * Reading and validating are separate steps: the readers check shape and types, and validate()
 * checks what the values contain.
 */
#include "platform/correlation.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/outcome.hpp"

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/toml_reader.hpp"

namespace quarn_optimizer_platform::correlation {
namespace {

// "sha256:" plus 64 hex digits is the accepted form. The two digests differ, so a reader or writer
// that mixed up the plan digest and the subject digest would fail the comparisons. The second one
// (32 + 32 = 64 digits) also carries upper-case digits through each round trip.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(32, '0') + std::string(32, 'F');

// The baseline passes validate() and leaves candidate_id and parent_subject_id absent. Changing a
// value here means changing envelope_text(), kTomlRequired, kTomlSubject and the positional texts
// as well, because their reads are compared with this envelope.
CorrelationEnvelope valid_envelope() {
  CorrelationEnvelope envelope;
  envelope.schema_version = default_schema_version();
  envelope.experiment_id = "exp";
  envelope.arm_id = "arm";
  envelope.block_id = "block";
  envelope.replicate = 3;
  envelope.trial_id = "trial";
  envelope.plan_digest = kDigest;
  envelope.subject.subject_kind = "prompt";
  envelope.subject.subject_id = "subj";
  envelope.subject.subject_content_digest = kOtherDigest;
  return envelope;
}

// The object text of a valid envelope with `extra` members appended.
std::string envelope_text(const std::string& extra = "") {
  // schema_version is left out on purpose, so a read that equals valid_envelope() also proves that
  // the default tag was filled in. `extra` lands after the subject's closing brace, at envelope
  // level, and has to bring its own leading comma, as in `,"candidate_id":null`.
  return R"({"experiment_id":"exp","arm_id":"arm","block_id":"block","replicate":3,)"
         R"("trial_id":"trial","plan_digest":")" +
         kDigest + R"(","subject":{"subject_kind":"prompt","subject_id":"subj",)"
                   R"("subject_content_digest":")" +
         kOtherDigest + "\"}" + extra + "}";
}

using quarn_test::outcome;

// Flattens the status to one string so that success and failure can share a case table. The text
// keeps the "configuration error: " prefix that to_string() puts in front.
std::string validation(const CorrelationEnvelope& envelope) {
  const auto status = envelope.validate();
  return status.ok() ? std::string("ok") : status.error().to_string();
}

// ---- Validation ----

TEST(CorrelationEnvelopeValidate, ChecksInOrderAndReportsTheFirstFailure) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needed a
    // captured value would not convert to it.
    void (*change)(CorrelationEnvelope&);
    std::string outcome;
  };
  // The offending tag follows in quotes and escaped, so a tag holding a tab and a quote is shown
  // as "a\tb\"c" with visible backslashes. The comparison is exact: a trailing blank or a
  // different letter case is refused.
  const std::string wrong_tag = "configuration error: correlation.schema_version must be "
                                "quarn.correlation.v1, got ";
  // Blank means whitespace in the wide sense: a no-break space counts as empty just like tabs and
  // line feeds, while " a " passes because it holds a letter. Cases with two faults settle which
  // check comes first.
  const Case cases[] = {
      {"valid", [](CorrelationEnvelope&) {}, "ok"},
      {"tag with a trailing blank", [](CorrelationEnvelope& e) { e.schema_version += " "; },
       wrong_tag + "\"quarn.correlation.v1 \""},
      {"tag upper case", [](CorrelationEnvelope& e) { e.schema_version = "Quarn.correlation.v1"; },
       wrong_tag + "\"Quarn.correlation.v1\""},
      {"tag with a tab", [](CorrelationEnvelope& e) { e.schema_version = "a\tb\"c"; },
       wrong_tag + "\"a\\tb\\\"c\""},
      {"experiment empty", [](CorrelationEnvelope& e) { e.experiment_id = ""; },
       "configuration error: correlation.experiment_id must be a non-empty string"},
      {"arm of blanks", [](CorrelationEnvelope& e) { e.arm_id = "   "; },
       "configuration error: correlation.arm_id must be a non-empty string"},
      {"arm of a no-break space", [](CorrelationEnvelope& e) { e.arm_id = "\u00a0"; },
       "configuration error: correlation.arm_id must be a non-empty string"},
      {"arm of tabs and line feeds", [](CorrelationEnvelope& e) { e.arm_id = "\t\n\r"; },
       "configuration error: correlation.arm_id must be a non-empty string"},
      {"arm letter between blanks", [](CorrelationEnvelope& e) { e.arm_id = " a "; }, "ok"},
      {"block empty", [](CorrelationEnvelope& e) { e.block_id = ""; },
       "configuration error: correlation.block_id must be a non-empty string"},
      {"trial empty and bad plan digest",
       [](CorrelationEnvelope& e) {
         // Two faults at once: the message names trial_id, so that check has to run before the one
         // on plan_digest.
         e.trial_id = "";
         e.plan_digest = "nope";
       },
       "configuration error: correlation.trial_id must be a non-empty string"},
      {"subject kind empty", [](CorrelationEnvelope& e) { e.subject.subject_kind = " "; },
       "configuration error: correlation.subject.subject_kind must be a non-empty string"},
      {"subject id empty", [](CorrelationEnvelope& e) { e.subject.subject_id = ""; },
       "configuration error: correlation.subject.subject_id must be a non-empty string"},
      {"both digests bad",
       [](CorrelationEnvelope& e) {
         // With both digests malformed the plan digest is reported and the subject digest is not
         // mentioned, which fixes the order of these two checks.
         e.plan_digest = "x";
         e.subject.subject_content_digest = "y";
       },
       "configuration error: correlation.plan_digest must be a sha256:<64 hex> digest, got "
       "\"x\""},
      {"subject digest bad", [](CorrelationEnvelope& e) { e.subject.subject_content_digest = ""; },
       "configuration error: correlation.subject.subject_content_digest must be a sha256:<64 "
       "hex> digest, got \"\""},
      {"empty candidate and parent",
       [](CorrelationEnvelope& e) {
         // The optional ids are not held to the non-empty rule of the required ones: present but
         // empty is accepted for both.
         e.candidate_id = "";
         e.subject.parent_subject_id = "";
       },
       "ok"},
      {"largest replicate", [](CorrelationEnvelope& e) { e.replicate = 4294967295u; }, "ok"},
  };
  for (const auto& c : cases) {
    auto envelope = valid_envelope();
    c.change(envelope);
    // The copy taken before validation shows that validate() leaves the envelope as it was. An id
    // such as " a " is accepted with its blanks, not trimmed.
    const auto before = envelope;
    EXPECT_EQ(validation(envelope), c.outcome) << c.name;
    EXPECT_EQ(envelope, before) << c.name;
  }
  // The table compares only message text, so the machine-readable error code is checked once here
  // on its own.
  auto failing = valid_envelope();
  failing.arm_id = "";
  EXPECT_EQ(failing.validate().error().error_code(), "quarn_optimizer_config_error");
}

TEST(CorrelationEnvelopeValidate, DigestForm) {
  struct Case {
    const char* name;
    std::string digest;
    bool valid;
  };
  // A valid digest is 7 + 64 = 71 characters long. The "leading blank" case (8 + 63) and the "no
  // prefix" case also have 71, so a check on length alone would let them through. The mixed case
  // counts 22 + 42 = 64 digits, which shows that both letter cases may appear together, although
  // the prefix must be lower case.
  const Case cases[] = {
      {"lower-case digits", "sha256:" + std::string(64, 'f'), true},
      {"upper-case digits", "sha256:" + std::string(64, 'F'), true},
      {"mixed digits", "sha256:0123456789abcdefABCDEF" + std::string(42, '9'), true},
      {"upper-case prefix", "SHA256:" + std::string(64, 'f'), false},
      {"63 digits", "sha256:" + std::string(63, 'f'), false},
      {"65 digits", "sha256:" + std::string(65, 'f'), false},
      {"letter g", "sha256:g" + std::string(63, 'f'), false},
      {"trailing line feed", "sha256:" + std::string(64, 'f') + "\n", false},
      {"leading blank", " sha256:" + std::string(63, 'f'), false},
      {"no prefix", std::string(71, 'a'), false},
  };
  for (const auto& c : cases) {
    // The free function and validate() are run on the same text and must agree, so the rule cannot
    // drift apart between the two.
    EXPECT_EQ(is_digest_form(c.digest), c.valid) << c.name;
    auto envelope = valid_envelope();
    envelope.plan_digest = c.digest;
    EXPECT_EQ(envelope.validate().ok(), c.valid) << c.name;
  }
}

// ---- JSON writers ----

TEST(CorrelationEnvelopeWriters, ValueFormSortsKeysAndCompactFormKeepsDeclarationOrder) {
  auto envelope = valid_envelope();
  // to_json() yields a value whose keys come out sorted, in the nested subject too, whereas
  // to_compact_text() follows the declaration order. The two texts hold the same data but differ
  // byte for byte, so one cannot replace the other where text is compared or hashed. Neither
  // mentions the absent optional ids.
  EXPECT_EQ(json::write_compact(envelope.to_json()),
            R"({"arm_id":"arm","block_id":"block","experiment_id":"exp","plan_digest":")" +
                kDigest +
                R"(","replicate":3,"schema_version":"quarn.correlation.v1","subject":{)"
                R"("subject_content_digest":")" +
                kOtherDigest +
                R"(","subject_id":"subj","subject_kind":"prompt"},"trial_id":"trial"})");
  EXPECT_EQ(envelope.to_compact_text(),
            R"({"schema_version":"quarn.correlation.v1","experiment_id":"exp","arm_id":"arm",)"
            R"("block_id":"block","replicate":3,"trial_id":"trial","plan_digest":")" +
                kDigest + R"(","subject":{"subject_kind":"prompt","subject_id":"subj",)"
                          R"("subject_content_digest":")" +
                kOtherDigest + R"("}})");

  // Setting both optional ids shows where they go in each form, and the quotes inside the value
  // check that strings are escaped.
  envelope.candidate_id = "cand \"1\"";
  envelope.subject.parent_subject_id = "parent";
  const std::string value_text = json::write_compact(envelope.to_json());
  // The lengths passed to substr equal the lengths of the expected pieces: 10 characters for the
  // opening here, 19 for the ending below. Changing an expected text means changing its count too.
  EXPECT_EQ(value_text.substr(0, 10), R"({"arm_id":)");
  // Sorting puts parent_subject_id ahead of the subject_ keys, so it opens the subject object
  // here, while in the compact form it closes it.
  EXPECT_NE(value_text.find(R"({"parent_subject_id":"parent","subject_content_digest")"),
            std::string::npos);
  EXPECT_EQ(value_text.substr(value_text.size() - 19), R"("trial_id":"trial"})");
  const std::string compact = envelope.to_compact_text();
  EXPECT_EQ(compact.substr(0, 18), R"({"schema_version":)");
  EXPECT_NE(compact.find(R"(,"parent_subject_id":"parent"})"), std::string::npos);
  // candidate_id is declared last and so ends the compact text. The 29 characters include the two
  // backslashes added by escaping.
  EXPECT_EQ(compact.substr(compact.size() - 29), R"(,"candidate_id":"cand \"1\""})");

  // The buffer starts non-empty to show that write_compact() appends and keeps what is already
  // there, so a caller can put a prefix in front of the record.
  std::string buffer = "line:";
  envelope.write_compact(buffer);
  EXPECT_EQ(buffer, "line:" + compact);

  // Both forms read back to the same envelope.
  const auto from_value = CorrelationEnvelope::from_json_text(value_text);
  const auto from_compact = CorrelationEnvelope::from_json_text(compact);
  ASSERT_TRUE(from_value.ok()) << outcome(from_value);
  ASSERT_TRUE(from_compact.ok()) << outcome(from_compact);
  EXPECT_EQ(*from_value, envelope);
  EXPECT_EQ(*from_compact, envelope);
}

TEST(CorrelationEnvelopeWriters, CodecOfAContainingRecordLeavesAbsentIdsOut) {
  // When the envelope is a member of another record, its absent ids are still omitted, not written
  // as null. An absent envelope, by contrast, is written as null by the same codec.
  const Json written = record::Codec<std::optional<CorrelationEnvelope>>{}.write(valid_envelope());
  EXPECT_FALSE(written.contains("candidate_id"));
  EXPECT_FALSE(written.at("subject").contains("parent_subject_id"));
  EXPECT_TRUE(record::Codec<std::optional<CorrelationEnvelope>>{}.write(std::nullopt).is_null());
}

// ---- JSON readers ----

TEST(CorrelationEnvelopeReader, ObjectForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  };
  // Missing members are reported in declaration order, and schema_version is never among them
  // because it has a default: "{}" names experiment_id. Faults met while reading come before
  // missing members, so the unknown subject key is reported although most of that envelope is
  // absent. Keys are case-sensitive, a repeated key is refused instead of the last one winning,
  // and null is accepted for candidate_id but not for arm_id.
  const Case cases[] = {
      {"no schema version", envelope_text(), "ok"},
      {"candidate null", envelope_text(R"(,"candidate_id":null)"), "ok"},
      {"empty object", "{}", "json error: missing field `experiment_id`"},
      {"arm and later missing", R"({"experiment_id":"e"})", "json error: missing field `arm_id`"},
      {"subject missing",
       R"({"experiment_id":"e","arm_id":"a","block_id":"b","replicate":0,"trial_id":"t",)"
       R"("plan_digest":"d"})",
       "json error: missing field `subject`"},
      {"unknown key", envelope_text(R"(,"Arm_id":"x")"),
       "json error: unknown field `Arm_id`, expected one of `schema_version`, `experiment_id`, "
       "`arm_id`, `block_id`, `replicate`, `trial_id`, `plan_digest`, `subject`, "
       "`candidate_id`"},
      {"unknown subject key",
       R"({"subject":{"subject_kind":"k","extra":1}})",
       "json error: unknown field `extra`, expected one of `subject_kind`, `subject_id`, "
       "`subject_content_digest`, `parent_subject_id`"},
      {"duplicate", envelope_text(R"(,"arm_id":"again")"), "json error: duplicate field `arm_id`"},
      {"null envelope", "null",
       "json error: invalid type: null, expected struct CorrelationEnvelope"},
      {"text envelope", "\"x\"",
       "json error: invalid type: string \"x\", expected struct CorrelationEnvelope"},
      {"subject as text", R"({"subject":"s"})",
       "json error: invalid type: string \"s\", expected struct SubjectRef"},
      {"null arm", R"({"arm_id":null})", "json error: invalid type: null, expected a string"},
      {"trailing text", envelope_text() + " x", "json error: trailing characters"},
      {"trailing blanks", envelope_text() + " \n\t", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CorrelationEnvelope::from_json_text(c.text)), c.outcome) << c.name;
  }
  // An explicit null reads the same as a missing key. Since both writers omit an absent id, the
  // null does not reappear when the envelope is written again.
  const auto read = CorrelationEnvelope::from_json_text(envelope_text(R"(,"candidate_id":null)"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->schema_version, "quarn.correlation.v1");
  EXPECT_FALSE(read->candidate_id.has_value());
  EXPECT_EQ(*read, valid_envelope());
  EXPECT_TRUE(read->validate().ok());
  EXPECT_FALSE(read->to_json().contains("candidate_id"));
  EXPECT_EQ(read->to_compact_text().find("candidate_id"), std::string::npos);
}

TEST(CorrelationEnvelopeReader, Replicate) {
  struct Case {
    const char* value;
    std::string outcome;
  };
  // The bounds are those of an unsigned 32-bit number: 4294967295 is the largest accepted and
  // 4294967296 is one too many. An integer outside the range is an invalid value, whereas a
  // fraction or a quoted number is an invalid type.
  const Case cases[] = {
      {"0", "ok"},
      {"4294967295", "ok"},
      {"-1", "json error: invalid value: integer `-1`, expected u32"},
      {"4294967296", "json error: invalid value: integer `4294967296`, expected u32"},
      {"1.5", "json error: invalid type: floating point `1.5`, expected u32"},
      {"\"3\"", "json error: invalid type: string \"3\", expected u32"},
  };
  for (const auto& c : cases) {
    // The subject is given as an array inside an envelope given as an object, so the two forms can
    // be mixed. Its digest "d" and the plan digest "d" do not matter here, because reading does
    // not check the digest form.
    const auto read = CorrelationEnvelope::from_json_text(
        R"({"experiment_id":"exp","arm_id":"arm","block_id":"block","replicate":)" +
        std::string(c.value) + R"(,"trial_id":"t","plan_digest":"d","subject":["k","i","d"]})");
    EXPECT_EQ(outcome(read), c.outcome) << c.value;
  }
}

TEST(CorrelationEnvelopeReader, PositionalForm) {
  // Array elements are matched to members in declaration order, so reordering the members would
  // change the meaning of such input. The eighth element is the subject, itself an array.
  const std::string eight =
      R"(["quarn.correlation.v1","exp","arm","block",3,"trial",")" + kDigest +
      R"(",["prompt","subj",")" + kOtherDigest + R"("]])";
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  };
  // The length in a message is the index of the first member that has neither an element nor a
  // default. Seven values stop at the subject, index 7. An empty array reports 1, not 0, because
  // schema_version at index 0 falls back to its default. Eight values suffice as candidate_id is
  // optional. The substr calls cut the closing bracket so that more elements can be added. Surplus
  // elements are refused in JSON, both in the envelope and in the subject.
  const Case cases[] = {
      {"eight values", eight, "ok"},
      {"nine values", eight.substr(0, eight.size() - 1) + R"(,"cand"])", "ok"},
      {"ten values", eight.substr(0, eight.size() - 1) + R"(,"cand","more"])",
       "json error: trailing characters"},
      {"seven values", R"(["quarn.correlation.v1","exp","arm","block",3,"trial","d"])",
       "json error: invalid length 7, expected struct CorrelationEnvelope with 9 elements"},
      {"empty array", "[]",
       "json error: invalid length 1, expected struct CorrelationEnvelope with 9 elements"},
      {"short subject", R"(["v","e","a","b",0,"t","d",["k","i"]])",
       "json error: invalid length 2, expected struct SubjectRef with 4 elements"},
      {"long subject", R"(["v","e","a","b",0,"t","d",["k","i","d","p","x"]])",
       "json error: trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(CorrelationEnvelope::from_json_text(c.text)), c.outcome) << c.name;
  }
  const auto read = CorrelationEnvelope::from_json_text(eight);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, valid_envelope());
}

TEST(CorrelationEnvelopeReader, BytesAndOptionalReaders) {
  const std::string text = envelope_text();
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const auto from_bytes = CorrelationEnvelope::from_json_bytes(bytes);
  ASSERT_TRUE(from_bytes.ok()) << outcome(from_bytes);
  EXPECT_EQ(*from_bytes, valid_envelope());

  // The optional readers treat a lone null, with any of these blanks around it, as success without
  // an envelope. The result itself must be ok and the optional inside it empty, hence the two
  // checks.
  for (const char* null_text : {"null", "  null", "\n\tnull ", "null\r\n"}) {
    const auto none = CorrelationEnvelope::optional_from_json_text(null_text);
    ASSERT_TRUE(none.ok()) << outcome(none) << " for " << null_text;
    EXPECT_FALSE(none->has_value()) << null_text;
  }
  const std::string null_bytes_text = " null";
  const std::vector<std::uint8_t> null_bytes(null_bytes_text.begin(), null_bytes_text.end());
  const auto none_from_bytes = CorrelationEnvelope::optional_from_json_bytes(null_bytes);
  ASSERT_TRUE(none_from_bytes.ok());
  EXPECT_FALSE(none_from_bytes->has_value());

  const auto some = CorrelationEnvelope::optional_from_json_bytes(bytes);
  ASSERT_TRUE(some.ok()) << outcome(some);
  ASSERT_TRUE(some->has_value());
  // The first dereference opens the result and the second the optional, which is why both are
  // asserted beforehand.
  EXPECT_EQ(**some, valid_envelope());

  // Only null stands for "no envelope". An empty object is still an incomplete envelope, and text
  // after the null is an error. The plain reader, checked last, refuses null altogether.
  EXPECT_EQ(outcome(CorrelationEnvelope::optional_from_json_text("{}")),
            "json error: missing field `experiment_id`");
  EXPECT_EQ(outcome(CorrelationEnvelope::optional_from_json_text("null x")),
            "json error: trailing characters");
  EXPECT_EQ(outcome(CorrelationEnvelope::from_json_text("null")),
            "json error: invalid type: null, expected struct CorrelationEnvelope");
}

// ---- The TOML table of the run configuration ----

// Stand-ins for the configuration root and its `run` table.
struct RunTable {
  std::string run_id;
  // An absent key leaves this empty; a present one must read as a complete envelope.
  std::optional<CorrelationEnvelope> correlation;

  // The function-local static is built on the first call, and later calls return a reference to
  // the same object.
  static const record::RecordSpec<RunTable>& spec() {
    static const record::RecordSpec<RunTable> spec{
        "RunConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("run_id", &RunTable::run_id, std::string("gepa_default")),
            record::field("correlation", &RunTable::correlation),
        }};
    return spec;
  }
};

struct RootTable {
  RunTable run;
  std::string other;

  static const record::RecordSpec<RootTable>& spec() {
    static const record::RecordSpec<RootTable> spec{
        "QuarnOptimizerConfig",
        record::UnknownFields::Refuse,
        {
            record::defaulted("run", &RootTable::run, RunTable{}),
            record::defaulted("other", &RootTable::other, std::string()),
        }};
    return spec;
  }
};

// The header opens the subject table, so this text has to follow the envelope's own keys, and
// whatever is appended after it belongs to the subject. It relies on kOtherDigest being defined
// above: constants in one source file are initialised in order of definition.
const std::string kTomlSubject =
    "[run.correlation.subject]\nsubject_kind = \"prompt\"\nsubject_id = \"subj\"\n"
    "subject_content_digest = \"" +
    kOtherDigest + "\"\n";

std::string toml_envelope(const std::string& keys) {
  return "[run]\nrun_id = \"r\"\n[run.correlation]\n" + keys;
}

const std::string kTomlRequired =
    "experiment_id = \"exp\"\narm_id = \"arm\"\nblock_id = \"block\"\nreplicate = 3\n"
    "trial_id = \"trial\"\nplan_digest = \"" +
    kDigest + "\"\n";

// "ok" or the TOML reader's message (without its layout).
std::string toml_outcome(const Result<RootTable>& result) {
  if (result.ok()) return "ok";
  // A failure of another kind is returned as a descriptive string instead of being dereferenced,
  // so the comparison fails with the real error in its output.
  const auto* decode = result.error().get_if<error::TomlDecodeKind>();
  if (decode == nullptr) return "not a toml decode error: " + result.error().to_string();
  return decode->error.message;
}

// Covers both levels of absence: no [run] table, and a [run] table without the correlation key.
TEST(CorrelationToml, AbsentTableOrKeyGivesNoEnvelope) {
  for (const char* text : {"other = \"x\"\n", "[run]\nrun_id = \"r\"\n"}) {
    const auto read = toml_reader::read_toml_text<RootTable>(text);
    ASSERT_TRUE(read.ok()) << toml_outcome(read);
    EXPECT_FALSE(read->run.correlation.has_value()) << text;
  }
}

TEST(CorrelationToml, TableForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;
  };
  // The first three cases describe the same envelope in different TOML notations, and the loop at
  // the end reads them by index, so they must stay in front. As in JSON, a bad value is reported
  // ahead of a missing member: the text replicate wins over the absent arm_id. A float is refused
  // even when it is whole, as 1.0 is. A date-time reaches the envelope reader as a table with one
  // special key, so it fails as an unknown field, not as a wrong type.
  const Case cases[] = {
      {"table and sub-table", toml_envelope(kTomlRequired) + kTomlSubject, "ok"},
      {"inline tables",
       "[run]\ncorrelation = { experiment_id = \"exp\", arm_id = \"arm\", block_id = \"block\", "
       "replicate = 3, trial_id = \"trial\", plan_digest = \"" +
           kDigest +
           "\", subject = { subject_kind = \"prompt\", subject_id = \"subj\", "
           "subject_content_digest = \"" +
           kOtherDigest + "\" } }\n",
       "ok"},
      {"dotted keys",
       "[run]\ncorrelation.experiment_id = \"exp\"\ncorrelation.arm_id = \"arm\"\n"
       "correlation.block_id = \"block\"\ncorrelation.replicate = 3\n"
       "correlation.trial_id = \"trial\"\ncorrelation.plan_digest = \"" +
           kDigest +
           "\"\ncorrelation.subject = [\"prompt\", \"subj\", \"" + kOtherDigest + "\"]\n",
       "ok"},
      {"empty table", toml_envelope(""), "missing field `experiment_id`"},
      {"experiment and arm absent", toml_envelope("block_id = \"b\"\n"),
       "missing field `experiment_id`"},
      {"subject absent", toml_envelope(kTomlRequired), "missing field `subject`"},
      {"replicate text and subject absent",
       toml_envelope("experiment_id = \"e\"\nreplicate = \"3\"\n"),
       "invalid type: string \"3\", expected u32"},
      {"largest replicate", toml_envelope("replicate = 4294967295\n") + kTomlSubject,
       "missing field `experiment_id`"},
      {"replicate too large", toml_envelope("replicate = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32"},
      {"replicate negative", toml_envelope("replicate = -1\n"),
       "invalid value: integer `-1`, expected u32"},
      {"replicate float", toml_envelope("replicate = 1.0\n"),
       "invalid type: floating point `1.0`, expected u32"},
      {"unknown key", toml_envelope("Arm_id = \"x\"\n"),
       "unknown field `Arm_id`, expected one of `schema_version`, `experiment_id`, `arm_id`, "
       "`block_id`, `replicate`, `trial_id`, `plan_digest`, `subject`, `candidate_id`"},
      {"unknown subject key", toml_envelope(kTomlRequired) + kTomlSubject + "parent = \"p\"\n",
       "unknown field `parent`, expected one of `subject_kind`, `subject_id`, "
       "`subject_content_digest`, `parent_subject_id`"},
      {"subject as text", toml_envelope("subject = \"s\"\n"),
       "invalid type: string \"s\", expected struct SubjectRef"},
      {"envelope as integer", "[run]\ncorrelation = 5\n",
       "invalid type: integer `5`, expected struct CorrelationEnvelope"},
      {"envelope as boolean", "[run]\ncorrelation = true\n",
       "invalid type: boolean `true`, expected struct CorrelationEnvelope"},
      {"envelope as date-time", "[run]\ncorrelation = 1979-05-27T07:32:00Z\n",
       "unknown field `$__toml_private_datetime`, expected one of `schema_version`, "
       "`experiment_id`, `arm_id`, `block_id`, `replicate`, `trial_id`, `plan_digest`, "
       "`subject`, `candidate_id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toml_outcome(toml_reader::read_toml_text<RootTable>(c.text)), c.outcome) << c.name;
  }
  // An "ok" outcome alone would not reveal values stored in the wrong member, so the three
  // accepted notations are compared with the reference envelope as well.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto read = toml_reader::read_toml_text<RootTable>(cases[i].text);
    ASSERT_TRUE(read.ok()) << cases[i].name;
    ASSERT_TRUE(read->run.correlation.has_value()) << cases[i].name;
    EXPECT_EQ(*read->run.correlation, valid_envelope()) << cases[i].name;
  }
}

TEST(CorrelationToml, ValuesAreReadAsWrittenWithoutValidation) {
  // The final line is appended after kTomlSubject and therefore sets a member of the subject,
  // while candidate_id sits among the envelope's keys.
  const std::string text = toml_envelope(
                               "schema_version = \"\"\nexperiment_id = \"\"\narm_id = \" a \"\n"
                               "block_id = \"b\"\nreplicate = 0\ntrial_id = \"t\"\n"
                               "plan_digest = \"not a digest\"\ncandidate_id = \"c\"\n") +
                           kTomlSubject + "parent_subject_id = \"p\"\n";
  const auto read = toml_reader::read_toml_text<RootTable>(text);
  ASSERT_TRUE(read.ok()) << toml_outcome(read);
  const auto& envelope = *read->run.correlation;
  // A tag written as an empty string stays empty; the default applies only when the key is absent,
  // as the second read below shows.
  EXPECT_EQ(envelope.schema_version, "");
  EXPECT_EQ(envelope.experiment_id, "");
  EXPECT_EQ(envelope.arm_id, " a ");
  EXPECT_EQ(envelope.plan_digest, "not a digest");
  EXPECT_EQ(envelope.candidate_id, "c");
  EXPECT_EQ(envelope.subject.parent_subject_id, "p");
  // The contents that the reader let through, such as the empty tag and the malformed plan digest,
  // are refused only at this step, so a caller has to validate after reading.
  EXPECT_FALSE(envelope.validate().ok());

  const auto defaulted = toml_reader::read_toml_text<RootTable>(toml_envelope(kTomlRequired) +
                                                                kTomlSubject);
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ(defaulted->run.correlation->schema_version, "quarn.correlation.v1");
  EXPECT_FALSE(defaulted->run.correlation->candidate_id.has_value());
  EXPECT_FALSE(defaulted->run.correlation->subject.parent_subject_id.has_value());
}

TEST(CorrelationToml, PositionalForms) {
  const std::string subject = "[\"prompt\", \"subj\", \"" + kOtherDigest + "\"]";
  // Kept without brackets so that each case can add its own further elements before closing the
  // array.
  const std::string seven =
      "\"quarn.correlation.v1\", \"exp\", \"arm\", \"block\", 3, \"trial\", \"" + kDigest + "\"";
  struct Case {
    const char* name;
    std::string value;
    std::string outcome;
  };
  // Too few elements fail with the same lengths as in JSON: 1 for an empty envelope, but 0 for an
  // empty subject, whose first member has no default. Too many elements behave differently: TOML
  // ignores what follows the last member, even the integer 5 after four strings in the subject,
  // where the JSON reader reports trailing characters.
  const Case cases[] = {
      {"empty array", "[]",
       "invalid length 1, expected struct CorrelationEnvelope with 9 elements"},
      {"seven elements", "[" + seven + "]",
       "invalid length 7, expected struct CorrelationEnvelope with 9 elements"},
      {"eight elements", "[" + seven + ", " + subject + "]", "ok"},
      {"ten elements", "[" + seven + ", " + subject + ", \"cand\", \"ignored\"]", "ok"},
      {"subject of two", "[" + seven + ", [\"prompt\", \"subj\"]]",
       "invalid length 2, expected struct SubjectRef with 4 elements"},
      {"subject of none", "[" + seven + ", []]",
       "invalid length 0, expected struct SubjectRef with 4 elements"},
      {"subject of five", "[" + seven + ", [\"prompt\", \"subj\", \"" + kOtherDigest +
                              "\", \"p\", 5]]",
       "ok"},
  };
  for (const auto& c : cases) {
    const auto read =
        toml_reader::read_toml_text<RootTable>("[run]\ncorrelation = " + c.value + "\n");
    EXPECT_EQ(toml_outcome(read), c.outcome) << c.name;
  }
  const auto eight = toml_reader::read_toml_text<RootTable>("[run]\ncorrelation = [" + seven +
                                                            ", " + subject + "]\n");
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(*eight->run.correlation, valid_envelope());
  // The ninth element becomes candidate_id and the tenth is dropped, so ignoring surplus elements
  // does not shift the ones before them.
  const auto ten = toml_reader::read_toml_text<RootTable>(
      "[run]\ncorrelation = [" + seven + ", " + subject + ", \"cand\", \"ignored\"]\n");
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->run.correlation->candidate_id, "cand");
}

TEST(CorrelationToml, FailureIsATomlDecodeErrorWithTheLayout) {
  const auto read = toml_reader::read_toml_text<RootTable>(toml_envelope("replicate = -1\n"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().error_code(), "quarn_optimizer_toml_decode_error");
  const std::string text = read.error().to_string();
  EXPECT_EQ(text.rfind("toml decode error: TOML parse error at line 4, column 13", 0), 0u) << text;
  EXPECT_NE(text.find("invalid value: integer `-1`, expected u32"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn_optimizer_platform::correlation
