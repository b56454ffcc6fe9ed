/*
 * Checks how a Codex home is built inside a workspace and how a refreshed sign-in goes back to
 * where it came from. The AgentHome tests pass a proposer config and a process environment to
 * prepare_proposer_codex_launch, then read the files it left on disk and the launch value it
 * returned. The PersistRefreshedChatgptAuth tests work in the other direction: new auth.json bytes
 * are validated and either replace the stored file whole or leave it as it was. Each test owns a
 * ScratchDir, so no state passes between tests.
 */
#include "platform/agent_runtime/codex_home.hpp"

#include <gtest/gtest.h>

#include "agent_runtime_fixture.hpp"

namespace agent_runtime_test {
namespace {

using quarn_test::outcome;
using quarn_test::read_file;
using quarn_test::write_file;

// This is the exact tail of the generated config.toml. The file is compared as a whole string, so
// adding, dropping or reordering a feature line in the writer means changing this text too.
const char* const kFeatures =
    "[features]\napps = false\nbrowser_use = false\nbrowser_use_external = false\ncomputer_use = false\n"
    "image_generation = false\nin_app_browser = false\nmulti_agent = false\nplugins = false\n"
    "skill_mcp_dependency_install = false\ntool_suggest = false\nworkspace_dependencies = false\n";

class AgentHome : public ::testing::Test {
 protected:
  AgentHome() {
    workspace = scratch.path() / "ws";
    fs::create_directories(workspace);
  }
  // The API key is looked up in process_env, while child_env is the base the launch environment is
  // built on. The model name contains quotes, so the TOML writer has to escape them.
  quarn_optimizer_platform::Result<ar::ProposerCodexLaunch> prepare(
      const quarn_optimizer_platform::config::ProposerConfig& config, ar::EnvMap process_env,
      ar::EnvMap child_env = {{"KEEP", "1"}}) {
    return ar::prepare_proposer_codex_launch(config, workspace, "gpt-\"x\"", child_env,
                                             services_with(process_env));
  }
  quarn_test::ScratchDir scratch;
  fs::path workspace;
};

TEST_F(AgentHome, ApiKeyConfigurationByProvider) {
  struct Case {
    const char* provider;
    std::optional<std::string> base_url;
    std::string provider_block;
  };
  const auto block = [](const std::string& url) {
    return "model_provider = \"gepa_proposer\"\n\n[model_providers.gepa_proposer]\nname = \"GEPA proposer\"\n"
           "base_url = \"" + url + "\"\nenv_key = \"OPENAI_API_KEY\"\nwire_api = \"responses\"\n\n";
  };
  // A provider of openai adds no block. "  OpenRouter " is matched after trimming and ignoring
  // case and, without a base_url, gets the default address. A given base_url is written as it
  // stands, down to its trailing space.
  const Case cases[] = {{"openai", std::nullopt, ""},
                        {"  OpenRouter ", std::nullopt, block("https://openrouter.ai/api/v1")},
                        {"OpenRouter", "http://127.0.0.1:9/v1 ", block("http://127.0.0.1:9/v1 ")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto config = agent_config({});
    config.provider = c.provider;
    config.base_url = c.base_url;
    // The three cases share one workspace, so from the second round on the launch must replace the
    // files of the round before. The key has outer blanks and quotes: the blanks must survive, and
    // the quotes are escaped in auth.json but stay raw in the environment.
    ASSERT_OK_AND_ASSIGN(auto launch, prepare(config, {{"OPENAI_API_KEY", " sk-\"k\" "}}));
    const fs::path home = workspace / ".codex_api_key_home";
    EXPECT_EQ(read_file(home / "config.toml"),
              "model = \"gpt-\\\"x\\\"\"\npreferred_auth_method = \"apikey\"\n" + c.provider_block + kFeatures);
    EXPECT_EQ(read_file(home / "auth.json"), "{\"OPENAI_API_KEY\":\" sk-\\\"k\\\" \"}\n");
    // The home holds a key in plain text, so just its owner may enter it or read its files.
    EXPECT_EQ(file_mode(home), 0700);
    EXPECT_EQ(file_mode(home / "auth.json"), 0600);
    EXPECT_EQ(file_mode(home / "config.toml"), 0600);
    EXPECT_EQ(launch.auth_home, home);
    EXPECT_EQ(launch.workspace_relative_codex_home, ".codex_api_key_home");
    EXPECT_FALSE(launch.chatgpt_auth_source.has_value());
    EXPECT_EQ(launch.env, (ar::EnvMap{{"CODEX_HOME", home.string()}, {"KEEP", "1"}, {"OPENAI_API_KEY", " sk-\"k\" "}}));
  }
}

TEST_F(AgentHome, KeyVariableNames) {
  auto config = agent_config({});
  // The variable name is trimmed before the lookup. The key found under MY_KEY is handed to the
  // child as OPENAI_API_KEY, and the MY_KEY entry that child_env already had stays beside it.
  config.api_key_env = "  MY_KEY ";
  ASSERT_OK_AND_ASSIGN(auto launch, prepare(config, {{"MY_KEY", "sk-mine"}}, {{"MY_KEY", "sk-mine"}}));
  EXPECT_EQ(launch.env["OPENAI_API_KEY"], "sk-mine");
  EXPECT_EQ(launch.env["MY_KEY"], "sk-mine");

  // A blank name falls back to OPENAI_API_KEY. A value made up of whitespace counts as empty here,
  // although the blanks around a real key are kept.
  config.api_key_env = "   ";
  // The first launch created this home. It has to go first, or the last check could not show that
  // a refused launch creates nothing.
  fs::remove_all(workspace / ".codex_api_key_home");
  EXPECT_EQ(outcome(prepare(config, {{"OPENAI_API_KEY", " \t "}})),
            "proposer error: proposer.auth_mode = \"api_key\" requires non-empty OPENAI_API_KEY");
  EXPECT_FALSE(fs::exists(workspace / ".codex_api_key_home"));
}

TEST_F(AgentHome, ChatgptHomeCopiesTheLoginAndClearsWhatWasThere) {
  const fs::path login = scratch.path() / "login";
  fs::create_directories(login);
  write_file(login / "auth.json", "{\"tokens\":{}}");
  write_file(login / "version.json", "{}");
  const fs::path home = workspace / ".codex_home";
  // The leftover is nested several levels deep, so clearing the home has to be recursive.
  fs::create_directories(home / "tmp" / "arg0" / "codex-arg0old");
  write_file(home / "stale.log", "old");
  auto config = agent_config({});
  config.auth_mode = "chatgpt";
  config.codex_home = login.string();
  config.model = "gpt-5.4";
  config.api_key_env = "MY_KEY";
  // In chatgpt mode OPENAI_API_KEY is taken out of the child's environment, so the copied login is
  // what remains to sign in with. MY_KEY stays, even though api_key_env names it.
  ASSERT_OK_AND_ASSIGN(auto launch, prepare(config, {{"OPENAI_API_KEY", "sk"}},
                                            {{"OPENAI_API_KEY", "sk"}, {"MY_KEY", "x"}}));
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // exact list also shows that this mode writes no config.toml.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "version.json"}));
  EXPECT_EQ(file_mode(home / "auth.json"), 0600);
  EXPECT_EQ(file_mode(home), 0700);
  // The source is reported as a canonical path, so the expected value is resolved too, in case the
  // scratch directory is reached through a link.
  EXPECT_EQ(launch.chatgpt_auth_source, fs::canonical(login));
  EXPECT_EQ(launch.env, (ar::EnvMap{{"CODEX_HOME", home.string()}, {"MY_KEY", "x"}}));
}

TEST(PersistRefreshedChatgptAuth, ValidatesAndReplacesAtomically) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* expected;
  };
  // The token bundle may stand at the top level or under "openai", and a null OPENAI_API_KEY
  // counts as absent. The API-key case has an empty tokens object as well, so its message shows
  // that the key check comes before the token checks.
  const Case cases[] = {
      {"tokens under openai", R"({"openai":{"tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"}}})", "ok"},
      {"a null key", R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"}})", "ok"},
      {"an API key", R"({"OPENAI_API_KEY":"sk","tokens":{}})",
       "proposer error: refreshed ChatGPT Codex auth.json unexpectedly contains API-key auth"},
      {"a blank id token", R"({"tokens":{"access_token":"a","id_token":"  ","refresh_token":"r","account_id":"c"}})",
       "proposer error: refreshed ChatGPT Codex auth.json is missing tokens.id_token"},
      {"no bundle", R"({"openai":{}})", "proposer error: refreshed ChatGPT Codex auth.json is missing token bundle"},
      {"no object", "[]", "proposer error: refreshed ChatGPT Codex auth.json must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::ScratchDir scratch;
    const fs::path source = scratch.path() / "login";
    fs::create_directories(source);
    write_file(source / "auth.json", "old");
    const auto result = ar::persist_refreshed_chatgpt_codex_auth_bytes(source, c.bytes);
    EXPECT_EQ(outcome(result), c.expected);
    // Accepted bytes are stored exactly as given, not written out again from the parsed JSON.
    // Refused bytes leave "old" in place.
    EXPECT_EQ(read_file(source / "auth.json"), result.ok() ? c.bytes : "old");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(source)) ++entries;
    // A single entry means that no temporary file stayed beside auth.json, whether the write went
    // through or was refused.
    EXPECT_EQ(entries, 1u);
  }
  quarn_test::ScratchDir scratch;
  // The parser's own detail follows the colon, so just the start of the message is compared: rfind
  // with position 0 returns 0 exactly when the text begins with the prefix.
  EXPECT_EQ(outcome(ar::persist_refreshed_chatgpt_codex_auth_bytes(scratch.path(), "{oops")).rfind(
                "proposer error: refreshed ChatGPT Codex auth.json is not valid JSON: ", 0),
            0u);
  // A generated home that does not exist is no error. The call reports false and does not create
  // the destination either.
  ASSERT_OK_AND_ASSIGN(const bool written,
                       ar::persist_refreshed_chatgpt_codex_auth(scratch.path() / "none", scratch.path() / "src"));
  EXPECT_FALSE(written);
  EXPECT_FALSE(fs::exists(scratch.path() / "src"));
}

// The sign-in is written through the file door: a short write or a failed
// rename there keeps the old sign-in whole and leaves no temporary.
TEST(PersistRefreshedChatgptAuth, AFaultOfTheFileDoorKeepsTheOldSignIn) {
  const std::string refreshed =
      R"({"tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"}})";
  struct Case {
    const char* name;
    void (*arm)(quarn_optimizer_platform::files::FaultyFileSystem&);
  };
  const Case cases[] = {
      {"short write", [](quarn_optimizer_platform::files::FaultyFileSystem& f) { f.fail_write_after(5); }},
      {"failed rename", [](quarn_optimizer_platform::files::FaultyFileSystem& f) { f.fail_rename(); }},
  };
  quarn_test::ScratchDir scratch;
  const fs::path source = scratch.path() / "login";
  quarn_optimizer_platform::files::FaultyFileSystem faulty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults armed in the round before must be cleared first, or this seeding write would fail
    // too. It also puts "old" back over the refreshed text that round ended with.
    faulty.clear_faults();
    ASSERT_OK(faulty.replace_private_beneath(source, "auth.json", "old"));
    c.arm(faulty);
    const auto result = ar::persist_refreshed_chatgpt_codex_auth_bytes(source, refreshed, faulty);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(outcome(result).find("auth.json"), std::string::npos) << outcome(result);
    EXPECT_EQ(read_file(source / "auth.json"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(source), fs::directory_iterator()), 1);
    // The same call succeeds once the fault is gone, so a failed attempt leaves nothing behind
    // that blocks a retry.
    faulty.clear_faults();
    ASSERT_OK(ar::persist_refreshed_chatgpt_codex_auth_bytes(source, refreshed, faulty));
    EXPECT_EQ(read_file(source / "auth.json"), refreshed);
    EXPECT_EQ(file_mode(source / "auth.json"), 0600);
  }
}

TEST(PersistRefreshedChatgptAuth, AHomeTheAgentReplacedWithALinkIsNotReadThrough) {
  // The generated home lies in the agent's workspace; the agent puts a link
  // to a sign-in of its choosing in the home's place.
  quarn_test::ScratchDir scratch;
  const fs::path workspace = scratch.path() / "workspace";
  const fs::path forged = scratch.path() / "forged";
  const fs::path source = scratch.path() / "login";
  fs::create_directories(workspace);
  fs::create_directories(forged);
  fs::create_directories(source);
  // The forged file holds a complete token bundle that would pass validation, so the refusal can
  // come from the link alone.
  write_file(forged / "auth.json",
             R"({"tokens":{"access_token":"a","id_token":"i","refresh_token":"r","account_id":"c"}})");
  write_file(source / "auth.json", "old");
  fs::create_directory_symlink(forged, workspace / ".codex_home");
  const std::string refused =
      outcome(ar::persist_refreshed_chatgpt_codex_auth(workspace / ".codex_home", source));
  EXPECT_EQ(refused.rfind("proposer error: refreshed ChatGPT Codex auth.json must be a regular file", 0), 0u)
      << refused;
  EXPECT_EQ(read_file(source / "auth.json"), "old");
}

}  // namespace
}  // namespace agent_runtime_test
