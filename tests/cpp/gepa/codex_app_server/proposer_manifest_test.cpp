/*
 * Exercises the path of a proposer's manifest from disk to accepted proposals, then the warnings,
 * usage records and prompt text built around it. Reading comes first: read_manifest loads
 * proposal/manifest.json under a workspace, may repair it and write the repair back, and
 * proposals_from_manifest then applies the contract to the parsed value. The evidence warnings
 * compare a manifest with the read models that a fixture supplies. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the failing one, and compare results as text through outcome,
 * which gives "ok" or the error message.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gepa/codex_app_server.hpp"
#include "support/outcome.hpp"
#include "support/proposer_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace cas = quarn_gepa::codex_app_server;
namespace fs = std::filesystem;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::ScratchDir;

// Smallest manifest the contract tests accept, used as the base that they change one field at a
// time. Its failure and winning pattern lists are empty yet pass, and it carries no
// reviewed_files, which the warnings test relies on to get one warning for each expected state
// file.
const char* const kValid = R"({"schema_version": "gepa_workspace_proposal_v3",
  "evidence": {"candidate_comparison": "c", "failure_patterns": [], "winning_patterns": [],
               "example_ids_used": ["ex-1"]},
  "proposals": [{"proposed_payload": {"system": "x"}}]})";

// GoogleTest builds a new fixture object for each test, so each starts with its own scratch
// directory acting as the workspace and with no manifest in it until write_manifest runs.
class ManifestIntake : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path manifest_path() const { return dir.path() / "proposal" / "manifest.json"; }
  void write_manifest(const std::string& content) {
    // An ofstream does not create directories, so the proposal folder has to exist before the
    // open. Calling this again is harmless, which lets one test write many manifests in turn.
    fs::create_directories(manifest_path().parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so a read that
    // follows sees the whole content. Opening truncates the previous case's manifest, and binary
    // mode keeps line feeds as given for the byte comparison later.
    std::ofstream(manifest_path(), std::ios::binary) << content;
  }
};

TEST_F(ManifestIntake, ReadsRepairsAndRewrites) {
  struct Case {
    const char* name;
    std::string content;
    const char* outcome;     // of read_manifest
    Json value;              // the value read, when it reads
    const char* file_after;  // nullptr: unchanged
  };
  // String literals with only whitespace between them are merged, so "p" "q" "r" becomes "pqr",
  // while the text around them keeps its spacing in the rewritten file. With two whole documents
  // the last one is kept and written with two-space indentation and a final line feed. Input that
  // parses as it stands, such as null or a string holding an escaped quote, leaves the file alone,
  // and so does input that fails.
  const Case kCases[] = {
      {"blank", " \n\n\t", "proposer error: codex app-server proposer wrote an empty manifest: ", nullptr,
       nullptr},
      {"null reads", "null", "ok", Json(nullptr), nullptr},
      {"adjacent literals joined", "{\"rationale\": \"a\" \"b\"}", "ok", Json{{"rationale", "ab"}},
       "{\"rationale\": \"ab\"}"},
      {"joined across line feeds, later empty string and second pair",
       "{\"a\": \"x\"\n   \"y\", \"b\": \"\", \"c\": \"p\" \"q\" \"r\"}", "ok",
       Json{{"a", "xy"}, {"b", ""}, {"c", "pqr"}}, "{\"a\": \"xy\", \"b\": \"\", \"c\": \"pqr\"}"},
      {"escaped quote never joins", "{\"a\": \"x\\\" \"}", "ok", Json{{"a", "x\" "}}, nullptr},
      {"two documents: last wins", "{\"a\": 1}\n{\"b\": 2}", "ok", Json{{"b", 2}}, "{\n  \"b\": 2\n}\n"},
      {"stray text after a document", "{\"a\": 1} nonsense", "json error", nullptr, nullptr},
      {"comma-separated literals are not joined", "[\"a\", \"b\"] x", "json error", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.content);
    const auto read = cas::read_manifest(dir.path());
    const std::string got = outcome(read);
    // Only the start is compared, because the expected texts stop before the variable part: the
    // empty-manifest message goes on after its colon, and "json error" stands for whatever detail
    // the parser adds. The full text is printed on a mismatch.
    EXPECT_EQ(got.substr(0, std::string(c.outcome).size()), c.outcome) << got;
    if (read.ok()) {
      EXPECT_EQ(*read, c.value);
    }
    // Checked for failed reads as well, so a manifest that cannot be repaired must stay on disk
    // byte for byte as it was written.
    EXPECT_EQ(read_file(manifest_path()), c.file_after != nullptr ? std::string(c.file_after) : c.content);
  }
}

// Nothing is written first, so neither the manifest nor its proposal folder exists. The failure
// must be of kind Io, distinct from the proposer and JSON errors that bad content gives, and must
// name the path.
TEST_F(ManifestIntake, MissingFileIsAnIoErrorWithThePath) {
  const auto read = cas::read_manifest(dir.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), quarn_optimizer_platform::ErrorKind::Io);
  EXPECT_NE(read.error().to_string().find("proposal/manifest.json"), std::string::npos);
}

// The process's peak resident memory, from the kernel's own count.
std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long, so substr(6) starts at the padding before the number.
    // stoull skips that whitespace and stops at the unit, which the kernel gives as kB. Without
    // such a line, or without the file, the result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Each case plants something that is not a plain file of at most 16 MiB reached through a real
// directory, and all must give the same refusal. The memory check at the end shows that the
// refusal comes without loading the content.
TEST_F(ManifestIntake, AManifestThatIsNoBoundedRegularFileIsRefusedUnread) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the planting lambdas capture nothing. The
    // manifest path does not exist yet when it is called, but its parent folder and the outside
    // directory do.
    void (*plant)(const fs::path& manifest, const fs::path& outside);
  };
  const Case kCases[] = {
      {"a link to an endless device",
       [](const fs::path& manifest, const fs::path&) { fs::create_symlink("/dev/zero", manifest); }},
      {"a sparse 200 MiB file",
       [](const fs::path& manifest, const fs::path&) {
         std::ofstream(manifest) << "{";
         // Growing the file sets its length to 200 x 1048576 = 209715200 bytes without writing
         // them, well over the 16777216 limit, so the case is cheap to set up.
         fs::resize_file(manifest, std::uintmax_t{200} << 20);
       }},
      {"a link to a manifest outside",
       [](const fs::path& manifest, const fs::path& outside) {
         // The target holds a manifest that would pass the contract, so the refusal can only come
         // from how the file is reached, not from what it says.
         std::ofstream(outside / "manifest.json") << kValid;
         fs::create_symlink(outside / "manifest.json", manifest);
       }},
      {"a linked proposal directory",
       [](const fs::path& manifest, const fs::path& outside) {
         std::ofstream(outside / "manifest.json") << kValid;
         // The real folder must go first, since creating a symlink fails when its path already
         // exists. Here manifest.json itself is a regular file and only its parent is a link, so
         // checking the last path component alone would not be enough.
         fs::remove_all(manifest.parent_path());
         fs::create_directory_symlink(outside, manifest.parent_path());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's links from being in the way of the next. The
    // workspace and the outside directory are siblings, so the links lead out of the workspace.
    ScratchDir scratch;
    const fs::path workspace = scratch.path() / "ws";
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(workspace / "proposal");
    fs::create_directories(outside);
    c.plant(workspace / "proposal" / "manifest.json", outside);
    const std::string got = outcome(cas::read_manifest(workspace));
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // message starts with this text.
    EXPECT_EQ(got.rfind("proposer error: codex app-server agent file " +
                            (workspace / "proposal" / "manifest.json").string() +
                            " must be a regular file of at most 16777216 bytes (16 MiB)",
                        0),
              0u)
        << got;
  }
  // The kernel's figure is a high-water mark that does not fall when memory is freed, so one check
  // after the loop covers all the cases, and also whatever ran earlier in the same process. The
  // bound is 524288 KiB, or 512 MiB, which an endless read from the device would pass.
  EXPECT_LT(peak_resident_kib(), 512u * 1024u);
}

// The first proposal stays small and the added second one is too large. The message calls it
// proposal 1, so proposals are counted from 0.
TEST(ManifestContract, AProposedPayloadOverTheLimitIsRefused) {
  Json manifest = Json::parse(kValid);
  manifest["proposals"].push_back(
      Json{{"proposed_payload", {{"system", std::string(cas::kMaxProposedPayloadBytes, 'x')}}}});
  // The size is that of the payload as compact JSON, not of the text alone: {"system":""} takes 13
  // bytes around the x characters. A text of exactly the limit is therefore 13 bytes over.
  EXPECT_EQ(outcome(cas::proposals_from_manifest(manifest)),
            "proposer error: codex app-server proposer proposal 1 has a proposed_payload of " +
                std::to_string(cas::kMaxProposedPayloadBytes + 13) +
                " bytes, over the limit of 1048576 bytes (1 MiB)");
}

// A tag that is not text, here the number 3, counts as blank and is replaced when there is at
// least one proposal, and the file on disk is rewritten to match the returned value.
TEST_F(ManifestIntake, SchemaTagIsFilledOnlyWhenBlankAndProposalsExist) {
  write_manifest("{\"schema_version\": 3, \"proposals\": [{}]}");
  ASSERT_OK_AND_ASSIGN(Json filled, cas::read_manifest(dir.path()));
  EXPECT_EQ(filled["schema_version"], "gepa_workspace_proposal_v3");
  EXPECT_EQ(Json::parse(read_file(manifest_path())), filled);

  // With an empty proposals list the tag is not filled in, so the contract check that follows
  // reports it as an empty string.
  write_manifest("{\"proposals\": []}");
  ASSERT_OK_AND_ASSIGN(Json empty, cas::read_manifest(dir.path()));
  EXPECT_FALSE(empty.contains("schema_version"));
  EXPECT_EQ(outcome(cas::proposals_from_manifest(empty)),
            "proposer error: codex app-server proposer manifest schema_version=\"\"; expected "
            "gepa_workspace_proposal_v3");

  // A tag with text in it is left as it is, even if only a leading space is wrong. The contract
  // compares it exactly, without trimming, and quotes the space in its message.
  write_manifest("{\"schema_version\": \" gepa_workspace_proposal_v3\", \"proposals\": [{}]}");
  ASSERT_OK_AND_ASSIGN(Json padded, cas::read_manifest(dir.path()));
  EXPECT_EQ(outcome(cas::proposals_from_manifest(padded)),
            "proposer error: codex app-server proposer manifest schema_version=\" "
            "gepa_workspace_proposal_v3\"; expected gepa_workspace_proposal_v3");
}

TEST(ManifestContract, ChecksInOrder) {
  const Json valid = Json::parse(kValid);
  // Works on a copy, so each case differs from the valid manifest by a single value and cases
  // cannot affect one another. The pointer reaches nested members such as
  // /evidence/failure_patterns.
  const auto with = [&valid](const char* pointer, Json value) {
    Json changed = valid;
    changed[Json::json_pointer(pointer)] = std::move(value);
    return changed;
  };
  const auto without = [&valid](const char* member) {
    Json changed = valid;
    changed["evidence"].erase(member);
    return changed;
  };
  struct Case {
    const char* name;
    Json manifest;
    const char* expected;
  };
  const std::string prefix = "proposer error: codex app-server proposer ";
  // The evidence fields follow different rules. candidate_comparison needs at least one text that
  // is not blank: [1, "x"] passes, while ["", "  "] and the number 5 count as empty. A pattern
  // list only has to be present, so null passes. example_ids_used may be a single text instead of
  // a list, but not an empty list.
  const Case kCases[] = {
      {"valid", valid, "ok"},
      {"null manifest", Json(nullptr),
       "proposer error: codex app-server proposer manifest schema_version=\"\"; expected gepa_workspace_proposal_v3"},
      {"no evidence", [&] { Json m = valid; m.erase("evidence"); return m; }(),
       "proposer error: codex app-server proposer manifest omitted required evidence object"},
      {"comparison missing", without("candidate_comparison"),
       "proposer error: codex app-server proposer evidence missing candidate_comparison"},
      {"comparison of blanks", with("/evidence/candidate_comparison", Json::array({"", "  "})),
       "proposer error: codex app-server proposer evidence field candidate_comparison is empty"},
      {"comparison list with one text", with("/evidence/candidate_comparison", Json::array({1, "x"})), "ok"},
      {"comparison number", with("/evidence/candidate_comparison", 5),
       "proposer error: codex app-server proposer evidence field candidate_comparison is empty"},
      {"failure patterns null passes", with("/evidence/failure_patterns", nullptr), "ok"},
      {"winning patterns missing", without("winning_patterns"),
       "proposer error: codex app-server proposer evidence missing winning_patterns"},
      {"example ids as one text", with("/evidence/example_ids_used", "ex-1"), "ok"},
      {"example ids empty", with("/evidence/example_ids_used", Json::array()),
       "proposer error: codex app-server proposer evidence field example_ids_used is empty"},
      {"no proposals", with("/proposals", Json::array()),
       "proposer error: codex app-server proposer manifest contained no proposals"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(cas::proposals_from_manifest(c.manifest)), c.expected);
  }
}

TEST(ManifestWarnings, ComparesTheManifestWithTheEvidence) {
  quarn_test::ProposerFixture fixture;
  ScratchDir dir;
  const auto input = fixture.input(dir.path());
  Json manifest = Json::parse(kValid);
  Json proposals = manifest["proposals"];

  std::vector<std::string> warnings = cas::manifest_evidence_warnings(input, manifest, proposals);
  // Six warnings for state files missing from reviewed_files, one for citing no winning example
  // and one for the failure label: 6 + 1 + 1 = 8. The positions checked below also pin that order.
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[0], "evidence reviewed_files did not include state/proposer_metadata.json");
  EXPECT_EQ(warnings[5], "evidence reviewed_files did not include state/reflective_frames.json");
  EXPECT_EQ(warnings[6], "evidence example_ids_used did not cite any winning rollout examples");
  EXPECT_EQ(warnings[7], "proposal did not mention dominant failure label \"hardware\"");

  // Lists the six expected files and an unknown one, which must draw no warning. Citing ex-2 next
  // to ex-1 settles the winning-example warning, and the upper-case HARDWARE settles the label
  // warning, so that match ignores case.
  manifest["evidence"]["reviewed_files"] = Json::array(
      {"state/proposer_metadata.json", "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
       "state/proposer_examples.json", "state/parent_payload.json", "state/reflective_frames.json", "extra"});
  manifest["evidence"]["example_ids_used"] = Json::array({"ex-1", "ex-2"});
  proposals = Json::array({Json{{"proposed_payload", {{"system", "Route HARDWARE issues: my printer is on fire again"}}}}});
  warnings = cas::manifest_evidence_warnings(input, manifest, proposals);
  // The streamed message is evaluated only when the assertion fails, that is when the list has an
  // entry, so warnings[0] is not touched on an empty list.
  ASSERT_EQ(warnings.size(), 0u) << warnings[0];

  proposals = Json::array({Json{{"proposed_payload", {{"system", "hardware: MY PRINTER IS ON FIRE AGAIN, ok then"}}}}});
  manifest["evidence"]["example_ids_used"] = Json::array({"ex-1", "ex-2"});
  // The only example now has reward 0.0, so there is no winner to cite and no warning about it.
  // Its 45-byte text is copied word for word into the next proposal, which also says "hardware" to
  // keep the label warning away.
  fixture.read_models.examples = [](const cas::CodexProposerInput&) {
    return Json::array({Json{{"example_id", "ex-1"}, {"reward", 0.0},
                             {"text", "a text that is at least thirty-two bytes long"}}});
  };
  proposals = Json::array({Json{{"p", "hardware a text that is at least thirty-two bytes long"}}});
  warnings = cas::manifest_evidence_warnings(input, manifest, proposals);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "proposal appears to quote training example text from ex-1; GEPA candidates should generalize "
            "rather than memorize exact queries");
}

// The output space kind decides whether quoting prediction targets is reported: free_text forbids
// it and label does not. Reviewed files are listed in full so that no other warning joins the one
// under test.
TEST(ManifestWarnings, ForbiddenLiteralsOnlyUnderForbid) {
  quarn_test::ProposerFixture forbid(Json{{"task_info", {{"output_space", {{"kind", "free_text"}}}}}});
  forbid.read_models.failure_summary = nullptr;
  forbid.read_models.examples = [](const cas::CodexProposerInput&) {
    return Json::array({Json{{"example_id", "r1"}, {"reward", 0.0}, {"expected", "True"}, {"prediction", "cat"}},
                        Json{{"example_id", "r2"}, {"reward", 0.0}, {"expected", "x"}, {"prediction", "tiger"}},
                        Json{{"example_id", "r3"}, {"reward", 0.0}, {"expected", "lion"}}});
  };
  ScratchDir dir;
  Json manifest = Json::parse(kValid);
  manifest["evidence"]["reviewed_files"] = Json::array(
      {"state/proposer_metadata.json", "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
       "state/proposer_examples.json", "state/parent_payload.json", "state/reflective_frames.json"});
  manifest["evidence"]["example_ids_used"] = Json::array({"r1"});
  // Holds literals from all three examples, yet one warning comes back. True and cat from r1 are
  // passed over, tiger from r2 is reported, and lion from r3 adds no second warning.
  const Json proposals = Json::array({Json{{"p", "true cat tiger lion"}}});
  const auto warnings = cas::manifest_evidence_warnings(forbid.input(dir.path()), manifest, proposals);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "proposal appears to quote prediction target literal from r2 despite task policy forbidding "
            "literal training-target mappings");

  quarn_test::ProposerFixture allow(Json{{"task_info", {{"output_space", {{"kind", "label"}}}}}});
  // Shares the same read models, so the two fixtures differ only in the output space kind and the
  // missing warning can be put down to that alone.
  allow.read_models = forbid.read_models;
  EXPECT_TRUE(cas::manifest_evidence_warnings(allow.input(dir.path()), manifest, proposals).empty());
}

TEST(ProposerUsage, NormalizesEachProviderBranch) {
  struct Case {
    const char* name;
    const char* provider;
    const char* auth_mode;
    const char* model;
    Json usage;
    Json expected;
  };
  const Json deepseek_pricing{{"input_usd_per_million", 0.27}, {"output_usd_per_million", 1.1}};
  const Json grok_pricing{{"input_usd_per_million", 1.25}, {"cached_input_usd_per_million", 0.2},
                          {"output_usd_per_million", 2.5}};
  // One million tokens each way cost 0.27 + 1.1 = 1.37 under the deepseek prices. Cached grok
  // tokens are capped at the input count: 5000 cached of 1000 input bills 1000 at 0.2 per million,
  // or 0.0002. A reported cost of 0 stands for deepseek but is replaced for grok, and the tier
  // warning starts at 200001 total tokens, not at 200000. Provider and model names are matched
  // without regard to case, but the model is stored as given.
  const Case kCases[] = {
      {"not an object", "deepseek", "auto", "m", Json::array({1}), Json::array({1})},
      {"chatgpt wins over deepseek", "deepseek", "chatgpt", "gpt-5", Json{{"prompt_tokens", 10}},
       Json{{"prompt_tokens", 10}, {"provider", "chatgpt_subscription"}, {"model", "gpt-5"}, {"cost_usd", 0.0},
            {"cost_source", "chatgpt_subscription_no_incremental_api_charge"}}},
      {"chatgpt keeps a text cost", "openai", "chatgpt", "gpt-5", Json{{"cost_usd", "0.5"}},
       Json{{"cost_usd", "0.5"}, {"provider", "chatgpt_subscription"}, {"model", "gpt-5"}}},
      {"deepseek estimate", " DeepSeek ", "auto", "deepseek-v4-flash",
       Json{{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}},
       Json{{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}, {"provider", "deepseek"},
            {"model", "deepseek-v4-flash"}, {"cost_usd", 1.1 + 0.27}, {"cost_source", "deepseek_static_price"},
            {"cost_pricing", deepseek_pricing}}},
      {"deepseek without tokens", "deepseek", "auto", "m", Json::object(),
       Json{{"provider", "deepseek"}, {"model", "m"}}},
      {"deepseek keeps its reported cost", "deepseek", "auto", "m", Json{{"cost_usd", 0}, {"prompt_tokens", 5}},
       Json{{"cost_usd", 0}, {"prompt_tokens", 5}, {"provider", "deepseek"}, {"model", "m"}}},
      {"deepseek model under openai", "openai", "auto", "Vendor/DeepSeek-R1", Json{{"input_tokens", "2000"}},
       Json{{"input_tokens", "2000"}, {"provider", "deepseek"}, {"model", "Vendor/DeepSeek-R1"},
            {"cost_usd", 2000 * 0.27 / 1000000.0}, {"cost_source", "deepseek_static_price"},
            {"cost_pricing", deepseek_pricing}}},
      {"openrouter billed", "openrouter", "auto", "deepseek/deepseek-chat", Json{{"cost", 0.0123}},
       Json{{"cost", 0.0123}, {"provider", "openrouter"}, {"model", "deepseek/deepseek-chat"}, {"cost_usd", 0.0123},
            {"cost_source", "openrouter_provider_billed"}}},
      {"openrouter text cost ignored", "openrouter", "auto", "a/b", Json{{"cost", "0.01"}},
       Json{{"cost", "0.01"}, {"provider", "openrouter"}, {"model", "a/b"}}},
      {"openrouter negative cost ignored", "openrouter", "auto", "a/b", Json{{"cost", -1}},
       Json{{"cost", -1}, {"provider", "openrouter"}, {"model", "a/b"}}},
      {"grok cached capped at input", "openrouter", "auto", "x-ai/grok-4.3",
       Json{{"prompt_tokens", 1000}, {"cached_prompt_tokens", 5000}, {"completion_tokens", 0}},
       Json{{"prompt_tokens", 1000}, {"cached_prompt_tokens", 5000}, {"completion_tokens", 0},
            {"provider", "openrouter"}, {"model", "x-ai/grok-4.3"}, {"cost_usd", 1000 * 0.2 / 1000000.0},
            {"cost_source", "openrouter_xai_grok43_static_price"}, {"cost_pricing", grok_pricing}}},
      {"grok zero cost replaced, tier warning", "openrouter", "auto", "X-AI/Grok-4.3",
       Json{{"cost_usd", 0}, {"total_tokens", 200001}},
       Json{{"cost_usd", 0.0}, {"total_tokens", 200001}, {"provider", "openrouter"}, {"model", "X-AI/Grok-4.3"},
            {"cost_source", "openrouter_xai_grok43_static_price"}, {"cost_pricing", grok_pricing},
            {"cost_warning", "OpenRouter Grok 4.3 uses tiered pricing above 200k total tokens; static estimate "
                             "uses base-tier pricing"}}},
      {"grok positive cost stays", "openrouter", "auto", "x-ai/grok-4.3", Json{{"cost_usd", 0.5}, {"total_tokens", 200000}},
       Json{{"cost_usd", 0.5}, {"total_tokens", 200000}, {"provider", "openrouter"}, {"model", "x-ai/grok-4.3"}}},
      {"other provider unchanged", "nvidia", "auto", "nvidia/nemotron-3-ultra-550b-a55b", Json{{"prompt_tokens", 3}},
       Json{{"prompt_tokens", 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto config = quarn_optimizer_platform::config::QuarnOptimizerConfig::default_value();
    config.proposer.provider = c.provider;
    config.proposer.auth_mode = c.auth_mode;
    const Json got = cas::normalize_proposer_usage(config, c.model, c.usage);
    // Usage that is not an object must come back unchanged, and it has no keys to walk, so its
    // shape is settled before the comparison by key.
    ASSERT_EQ(got.is_object(), c.expected.is_object());
    if (!got.is_object()) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    // Equal sizes, together with the check below that each expected key is present, rule out extra
    // keys such as an unwanted cost_source.
    ASSERT_EQ(got.size(), c.expected.size()) << got.dump();
    for (const auto& [key, value] : c.expected.items()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(got.contains(key));
      // Costs are products and sums of floating-point numbers, so a different order of operations
      // may change the last bits. Other values, including a cost given as text, must match
      // exactly.
      if (value.is_number_float()) {
        EXPECT_NEAR(got[key].get<double>(), value.get<double>(), 1e-12);
      } else {
        EXPECT_EQ(got[key], value);
      }
    }
  }
}

TEST(ProposerUsage, TokenCountsFromAnyForm) {
  struct Case {
    const char* name;
    Json usage;
    std::uint64_t expected;
  };
  // The names are tried in order and the first readable count wins: -5 under a is skipped for the
  // 10 under b, and "many" likewise gives way to 2. Fractions are cut, not rounded, so 3.9 gives
  // 3, and 1e30 is held at the largest 64-bit value instead of wrapping. With neither name present
  // the result is 0.
  const Case kCases[] = {
      {"negative skipped", Json{{"a", -5}, {"b", 10}}, 10},
      {"fraction cut", Json{{"a", 3.9}}, 3},
      {"huge saturates", Json{{"a", 1e30}}, 18446744073709551615ull},
      {"plus text", Json{{"a", "+42"}}, 42},
      {"float text", Json{{"a", "7.5"}}, 7},
      {"unreadable text skipped", Json{{"a", "many"}, {"b", 2}}, 2},
      {"none", Json{{"c", 1}}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cas::usage_u64_from_any(c.usage, {"a", "b"}), c.expected);
  }
}

TEST(ProposerPromptContext, LaysOutTheBlock) {
  quarn_test::ProposerFixture fixture;
  ScratchDir dir;
  const std::string context = cas::proposer_prompt_context(fixture.input("/work/ws"));
  // Compares the whole block, so any change to its wording, line order or indentation shows up
  // here.
  EXPECT_EQ(context,
            "GEPA proposer context\nrun_id: run-1\ngeneration: 3\nparent: seed\npolicy_model: gpt-4.1-mini\n"
            "proposer_model: deepseek-v4-flash\ntarget_levers: system\nmutable_levers: system\n"
            "proposals_requested: 2\nminibatch_size: 4\ncandidates_seen: 1\nrollout_rows: 2\n"
            "evidence: losses=1 wins=1\nworkspace: /work/ws\ntop_failures:\n         - hardware -> billing: 1\n"
            "read_first:\n1. prompting_best_practices.md\n2. state/proposer_metadata.json\n"
            "3. state/proposer_failure_summary.json\n4. state/proposer_repair_hints.json\n"
            "5. state/proposer_examples.json\n6. state/parent_payload.json\n7. state/reflective_frames.json\n"
            "8. state/reflector_input.json");

  // Counts here are read more strictly than token counts: 5.0, -2, "3" and 2.5 all print as 0, and
  // only the integer 3 survives. A key that is not text prints as unknown. Only the first three
  // failures are listed, so d is dropped despite having the highest count.
  fixture.read_models.metadata = [](const cas::CodexProposerInput&, const Json&, const Json&, const Json&) {
    return Json{{"loss_count", 5.0},
                {"win_count", -2},
                {"top_failures", Json::array({Json{{"key", 7}, {"count", "3"}}, Json{{"key", "b"}, {"count", 2.5}},
                                              Json{{"key", "c"}, {"count", 3}}, Json{{"key", "d"}, {"count", 4}}})}};
  };
  fixture.config.candidate.target_modules.clear();
  const std::string fallback = cas::proposer_prompt_context(fixture.input("/w"));
  // The replaced metadata names neither model, so both lines fall back to unknown, and with the
  // target modules cleared the target_levers line stays in place with nothing after its label.
  EXPECT_NE(fallback.find("policy_model: unknown\nproposer_model: unknown\ntarget_levers: \n"), std::string::npos);
  EXPECT_NE(fallback.find("evidence: losses=0 wins=0\n"), std::string::npos);
  EXPECT_NE(fallback.find("top_failures:\n         - unknown: 0\n         - b: 0\n         - c: 3\nread_first:"),
            std::string::npos);

  // Without a metadata model the failure list is not left blank: a placeholder line takes its
  // place between the heading and read_first.
  fixture.read_models.metadata = nullptr;
  EXPECT_NE(cas::proposer_prompt_context(fixture.input("/w")).find("top_failures:\n         - none observed yet\nread_first:"),
            std::string::npos);
}

}  // namespace
