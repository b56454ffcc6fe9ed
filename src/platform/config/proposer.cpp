/*
 * Describes the proposer settings as record specs, reads and writes them as JSON, and decides
 * whether a combination of settings can run. Reading fills in defaults and checks shape; the rules
 * that span several fields live in the validate functions, which validate_proposer_config runs in
 * a fixed order, stopping at the first failure. The authentication helpers reduce a mode to one
 * normal form, and the launch-mode resolver settles "auto" once it is known whether an API key is
 * available. Disk access goes through a HomeFileSystem passed in by the caller, and the validators
 * keep no state between calls.
 */
#include "platform/config.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <sys/stat.h>

#include "platform/agent_runtime.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::config {
namespace {

using record::OptionalCodec;
using record::PathCodec;
using OptionalPath = OptionalCodec<std::string, PathCodec>;
using TextMap = std::map<std::string, std::string>;

// The policy section's defaults of the keys of the same names.
constexpr std::string_view kDefaultProvider = "openai";
constexpr std::string_view kDefaultApiFamily = "chat_completions";

Status proposer_config_error(std::string message) { return OptimizerError::config(std::move(message)); }

using quarn_optimizer_platform::text::is_blank;

// Treats an unset value and a blank one alike, for settings where writing "" should count as not
// writing the key. After a false result the optional holds a value, and callers dereference it on
// that basis.
bool blank_or_absent(const std::optional<std::string>& value) {
  return !value || is_blank(std::string_view(*value));
}

std::string literal(std::string_view value) { return text::quoted_literal(value); }

// Builds the field as record::field would, then replaces its default with a call to fallback. The
// member pointer and function pointer are captured by value, so the closure stays valid inside the
// static specs after this call returns. Going through a function keeps one source for a default
// that other code can also ask for.
template <class T>
record::Field<T> proposer_text_from(std::string_view name, std::string T::*member,
                           std::string (*fallback)()) {
  auto out = record::field(name, member);
  out.set_default = [member, fallback](T& record) { record.*member = fallback(); };
  return out;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

bool is_chat_completions_backend(std::string_view trimmed_backend) {
  return trimmed_backend == "chat_completions" || trimmed_backend == "deepseek_chat";
}

// Compares exactly, so stray blanks make a name unknown unless the caller has trimmed it first.
bool is_known_backend(std::string_view backend) {
  return one_of(backend, {"codex_app_server", "chat_completions", "deepseek_chat"});
}

// Adds a separator only once some text has been written, so the result has no leading or trailing
// comma: {"a", "b"} gives "a, b" and an empty list gives an empty string. It serves the lists of
// allowed models in error messages.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A path as its components: empty ones (a trailing or doubled separator) and
// "." ones say nothing about which directory is meant.
std::vector<std::string_view> path_components(std::string_view path) {
  // The result holds views into the argument, so the caller's string must outlive it. For example
  // "/a//b/./" gives "/", "a", "b", and "a/b" gives "a", "b". The comparison is on text alone:
  // ".." is kept as a component and links are not followed.
  std::vector<std::string_view> out;
  // The leading separator becomes a component of its own, otherwise "/a" and "a" would compare
  // equal although one is absolute and the other relative.
  if (!path.empty() && path.front() == '/') out.push_back("/");
  std::size_t start = 0;
  // The bound includes path.size() because a path ending in a separator leaves start exactly
  // there. substr accepts that position and returns an empty part, which is dropped, and the
  // failed find then ends the loop. An empty path takes the same route and gives no components.
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches the bare word and a final ":latest" tag, so "repo:latest" is caught while
// "repo:latest-slim" is not. The comparison is case-sensitive and expects blanks to be trimmed
// already, since a trailing one would hide the suffix.
bool latest_tag(std::string_view trimmed_image) {
  return trimmed_image == "latest" || text::ends_with(trimmed_image, ":latest");
}

bool absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Answers from the live disk with nothing cached, so two calls about the same path can differ if
// the disk changes in between.
class RealHomeFileSystem final : public HomeFileSystem {
 public:
  Result<std::string> canonical(const std::string& path) const override {
    // realpath writes into a buffer supplied by the caller, which must hold at least PATH_MAX
    // bytes. It resolves links, "." and "..", and fails when a component does not exist, so
    // success also proves that the path existed at that moment.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      return OptimizerError::io_errno(path, errno);
    }
    return std::string(resolved);
  }

  Kind kind(const std::string& path) const override {
    struct stat info {};
    // stat follows links, so a link to a regular file counts as a regular file. Any failure is
    // reported as Missing, which covers a dangling link or a directory that may not be searched as
    // well as a path that is not there.
    if (::stat(path.c_str(), &info) != 0) return Kind::Missing;
    if (S_ISDIR(info.st_mode)) return Kind::Directory;
    if (S_ISREG(info.st_mode)) return Kind::RegularFile;
    return Kind::Other;
  }
};

// Returns just the cause of an I/O error, because the message it is appended to already names the
// path. Other kinds of error have no separate cause to take out and are given in full.
std::string io_text(const OptimizerError& error) {
  if (const auto* io = error.get_if<error::IoKind>()) return io->source.to_string();
  return error.to_string();
}

}  // namespace

// ---- Execution substrate ----

const record::EnumCodec<ExecutionSubstrate>& execution_substrate_codec() {
  // One table serves both directions, parsing a name and printing a value, so the two cannot drift
  // apart. A new substrate needs an entry here and also its own case in
  // validate_proposer_runtime_substrate_config.
  static const record::EnumCodec<ExecutionSubstrate> codec{
      "enum ExecutionSubstrate",
      {{"local", ExecutionSubstrate::Local},
       {"docker", ExecutionSubstrate::Docker},
       {"daytona", ExecutionSubstrate::Daytona}}};
  return codec;
}

namespace {

// Only a text names a substrate: the one-key table form of other
// enumerations is not taken here, and any other value is a type mismatch
// naming the enumeration.
record::CustomCodec<ExecutionSubstrate> substrate_text_codec() {
  return {"enum ExecutionSubstrate",
          [](record::ValueSource& source) -> Result<ExecutionSubstrate> {
            const auto& codec = execution_substrate_codec();
            // A value that is not a string leaves the function here with the error from
            // read_string; the codec's name is passed along for that message.
            QUARN_TRY(const std::string name, source.read_string(codec.name));
            if (const auto substrate = codec.parse(name)) return *substrate;
            // The error is raised through the source, and it carries both the name that was given
            // and the names that would have been accepted.
            return source.error_here(record::unknown_variant_message(name, codec.member_names()));
          },
          [](const ExecutionSubstrate& substrate) -> Json {
            return std::string(execution_substrate_codec().to_text(substrate));
          }};
}

}  // namespace

std::string_view to_text(ExecutionSubstrate substrate) {
  return execution_substrate_codec().to_text(substrate);
}

// ---- Daytona ----

std::string default_daytona_api_url() { return "https://app.daytona.io/api"; }
std::string default_daytona_api_key_env() { return "DAYTONA_API_KEY"; }
std::string default_daytona_language() { return "python"; }
std::string default_daytona_sandbox_name_prefix() { return "quarn-optimizer-proposer"; }
// Shares the Docker mount path, so changing that default moves the Daytona workspace as well.
std::string default_daytona_remote_workspace_dir() { return default_docker_workspace_mount_path(); }

const record::RecordSpec<ProposerDaytonaConfig>& ProposerDaytonaConfig::spec() {
  using C = ProposerDaytonaConfig;
  // Built once on first use and then shared by reference. Refusing unknown fields turns a misspelt
  // key into an error instead of a silently applied default. The image, snapshot and
  // dockerfile_content fields get no default, which lets validation see whether at least one of
  // them was given.
  static const record::RecordSpec<C> spec{
      "ProposerDaytonaConfig",
      record::UnknownFields::Refuse,
      {
          proposer_text_from("api_url", &C::api_url, &default_daytona_api_url),
          proposer_text_from("api_key_env", &C::api_key_env, &default_daytona_api_key_env),
          record::field("target", &C::target),
          record::field("image", &C::image),
          record::field("snapshot", &C::snapshot),
          record::field("dockerfile_content", &C::dockerfile_content),
          proposer_text_from("language", &C::language, &default_daytona_language),
          proposer_text_from("sandbox_name_prefix", &C::sandbox_name_prefix,
                    &default_daytona_sandbox_name_prefix),
          proposer_text_from("remote_workspace_dir", &C::remote_workspace_dir,
                    &default_daytona_remote_workspace_dir),
          record::defaulted("auto_stop_interval_minutes", &C::auto_stop_interval_minutes,
                            std::uint64_t{30}),
          record::defaulted("startup_timeout_seconds", &C::startup_timeout_seconds,
                            std::uint64_t{120}),
          record::defaulted("poll_interval_ms", &C::poll_interval_ms, std::uint64_t{250}),
          record::defaulted("public", &C::public_, true),
          record::defaulted("keep_sandbox", &C::keep_sandbox, false),
          record::defaulted("sync_workspace_back", &C::sync_workspace_back, false),
          record::defaulted("env", &C::env, TextMap{}),
          record::defaulted("extra_env", &C::extra_env, TextMap{}),
      }};
  return spec;
}

// ---- Docker ----

std::string default_docker_workspace_mount_path() { return "/workspace"; }
std::string default_docker_network() { return "bridge"; }

const record::RecordSpec<ProposerDockerConfig>& ProposerDockerConfig::spec() {
  using C = ProposerDockerConfig;
  // The image has no default on purpose of the check that follows later:
  // validate_proposer_runtime_substrate_config demands an explicit, pinned one. The mount path and
  // network defaults pass that same check as they stand.
  static const record::RecordSpec<C> spec{
      "ProposerDockerConfig",
      record::UnknownFields::Refuse,
      {
          record::field("image", &C::image),
          proposer_text_from("workspace_mount_path", &C::workspace_mount_path,
                    &default_docker_workspace_mount_path),
          proposer_text_from("network", &C::network, &default_docker_network),
          record::defaulted("extra_env", &C::extra_env, TextMap{}),
      }};
  return spec;
}

// ---- Prompt ----

const record::RecordSpec<ProposerPromptConfig>& ProposerPromptConfig::spec() {
  using C = ProposerPromptConfig;
  // Both fields may be left out, and the spec does not relate them to each other. The rule that
  // they exclude one another is enforced by validate_proposer_prompt_config.
  static const record::RecordSpec<C> spec{
      "ProposerPromptConfig",
      record::UnknownFields::Refuse,
      {
          record::field("best_practices", &C::best_practices),
          record::field("best_practices_path", &C::best_practices_path, OptionalPath{}),
      }};
  return spec;
}

// ---- Nano agents ----

std::string default_nano_codex_mode() { return "live"; }
// Lists the same four tools that validate_nano_codex_config accepts. The two lists are written
// separately, so a tool added only here would make the default configuration fail once nano_codex
// is enabled.
std::vector<std::string> default_nano_codex_allowed_tools() {
  return {"search", "read", "apply_patch", "exec"};
}

const record::RecordSpec<NanoCodexConfig>& NanoCodexConfig::spec() {
  using C = NanoCodexConfig;
  static const record::RecordSpec<C> spec{
      "NanoCodexConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("enabled", &C::enabled, false),
          proposer_text_from("mode", &C::mode, &default_nano_codex_mode),
          record::defaulted("max_turns_per_session", &C::max_turns_per_session, std::uint64_t{16}),
          record::field("record_dir", &C::record_dir, OptionalPath{}),
          record::field("replay_dir", &C::replay_dir, OptionalPath{}),
          [] {
            // The default is a vector made by a function, so the field is built in a lambda that
            // runs on the spot and has its set_default replaced, the same approach as
            // proposer_text_from takes for strings.
            auto tools = record::field("allowed_tools", &C::allowed_tools);
            tools.set_default = [](C& record) {
              record.allowed_tools = default_nano_codex_allowed_tools();
            };
            return tools;
          }(),
      }};
  return spec;
}

// ---- The proposer section ----

std::string default_proposer_backend() { return "codex_app_server"; }
std::string default_execution_mode() { return "local_process"; }
// With "auto" the choice between API key and ChatGPT is left to resolve_proposer_auth_launch_mode.
// Checks that need one definite mode, such as the chat-completions, service tier and nano_codex
// ones, do not accept this default and require the mode to be written out.
std::string default_proposer_auth_mode() { return "auto"; }

const record::RecordSpec<ProposerConfig>& ProposerConfig::spec() {
  using C = ProposerConfig;
  // The substrate field uses the text-only codec rather than the plain enumeration codec. The
  // docker and daytona tables have no default, so validation can tell a missing table from one
  // that was written with few keys. The prompt and nano_codex tables fall back to a
  // default-constructed record when absent, so what those types construct should agree with the
  // defaults in their own specs.
  static const record::RecordSpec<C> spec{
      "ProposerConfig",
      record::UnknownFields::Refuse,
      {
          proposer_text_from("backend", &C::backend, &default_proposer_backend),
          record::defaulted("runtime_substrate", &C::runtime_substrate,
                            substrate_text_codec(), ExecutionSubstrate::Local),
          proposer_text_from("execution_mode", &C::execution_mode, &default_execution_mode),
          record::defaulted("provider", &C::provider, std::string(kDefaultProvider)),
          record::defaulted("api_family", &C::api_family, std::string(kDefaultApiFamily)),
          record::field("base_url", &C::base_url),
          record::defaulted("command", &C::command, std::vector<std::string>{}),
          record::field("sandbox_mode", &C::sandbox_mode),
          record::field("approval_policy", &C::approval_policy),
          record::field("reasoning_effort", &C::reasoning_effort),
          record::field("service_tier", &C::service_tier),
          proposer_text_from("auth_mode", &C::auth_mode, &default_proposer_auth_mode),
          record::defaulted("copy_host_auth", &C::copy_host_auth, false),
          record::field("codex_home", &C::codex_home, OptionalPath{}),
          record::field("api_key_env", &C::api_key_env),
          record::defaulted("timeout_seconds", &C::timeout_seconds, std::uint64_t{300}),
          record::defaulted("message_stall_timeout_seconds", &C::message_stall_timeout_seconds,
                            std::uint64_t{120}),
          record::field("model", &C::model),
          record::defaulted("allow_unverified_model", &C::allow_unverified_model, false),
          record::defaulted("prompt", &C::prompt, ProposerPromptConfig{}),
          record::field("docker", &C::docker),
          record::field("daytona", &C::daytona),
          record::defaulted("nano_codex", &C::nano_codex, NanoCodexConfig{}),
      }};
  return spec;
}

// Reading does not run the cross-field rules: a config can be read successfully and still be
// refused by validate_proposer_config, which has to be called separately.
Result<ProposerConfig> read_proposer_config(record::ValueSource& source) {
  return record::read_record(source, ProposerConfig::spec());
}

Result<ProposerConfig> proposer_config_from_json_text(std::string_view text) {
  return record::read_json_text<ProposerConfig>(text);
}

Json to_json(const ProposerConfig& config) { return record::write_record(config); }

// Covers the four fields that use the optional path codec across the proposer, prompt and
// nano_codex records. File names on disk can be arbitrary bytes while JSON text must be valid
// Unicode. A new path field has to be added to this list by hand.
Status check_path_settings_writable(const ProposerConfig& config) {
  const std::optional<std::string>* paths[] = {
      &config.codex_home, &config.prompt.best_practices_path, &config.nano_codex.record_dir,
      &config.nano_codex.replay_dir};
  for (const auto* path : paths) {
    // The first star reaches the optional and the second its string; an unset path is skipped.
    if (*path && !text::is_valid_utf8(**path)) {
      return OptimizerError::json("path contains invalid UTF-8 characters");
    }
  }
  return {};
}

// to_json returns a plain Json and so has no Status to report bad path bytes with. This variant
// tests the paths first and converts only if they pass.
Result<Json> proposer_config_to_json_checked(const ProposerConfig& config) {
  QUARN_CHECK(check_path_settings_writable(config));
  return to_json(config);
}

// ---- File system ----

const HomeFileSystem& real_home_file_system() {
  // The object has no members, so one shared instance is enough, and the returned reference stays
  // valid for the life of the program.
  static const RealHomeFileSystem file_system;
  return file_system;
}

// ---- Authentication ----

std::string proposer_auth_mode_normalized(std::string_view auth_mode) {
  std::string form = normalize_enum_value(auth_mode);
  if (form == "host") return "chatgpt";
  return form;
}

// Judges the setting as written. "auto" gives false, even where resolve_proposer_auth_launch_mode
// would go on to pick ChatGPT.
bool proposer_uses_chatgpt_auth(std::string_view auth_mode) {
  return proposer_auth_mode_normalized(auth_mode) == "chatgpt";
}

// Entries must be lower case without surrounding blanks, because on_chatgpt_list normalizes the
// model before comparing and not the entries. The list does double duty: it limits the models
// under ChatGPT authentication, and it steers "auto" towards ChatGPT.
const std::vector<std::string>& chatgpt_proposer_models() {
  static const std::vector<std::string> models = {
      "gpt-5.4-mini", "gpt-5.4", "gpt-5.3-codex", "gpt-5.3-codex-spark",
      "gpt-5.5",      "gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra"};
  return models;
}

namespace {

// Trims and lower-cases the model first, so " GPT-5.4 " matches "gpt-5.4". The match is on the
// whole name, so a dated or suffixed variant must have its own entry.
bool on_chatgpt_list(std::string_view model) {
  const std::string form = trimmed_lowercase(model);
  const auto& models = chatgpt_proposer_models();
  return std::find(models.begin(), models.end(), form) != models.end();
}

OptimizerError unsupported_auth_mode(std::string_view form) {
  return OptimizerError::config("unsupported proposer.auth_mode " + literal(form) +
                      "; expected auto, api_key, or chatgpt (legacy host maps to chatgpt)");
}

}  // namespace

Status validate_chatgpt_proposer_model(std::string_view model) {
  if (on_chatgpt_list(model)) return ok_status();
  return proposer_config_error("proposer.model " + literal(model) +
                      " is not allowed for proposer.auth_mode = \"chatgpt\"; allowed models: " +
                      joined(chatgpt_proposer_models()));
}

// Checks run from the setting to the disk to the model: codex_home is set, non-empty, resolvable,
// a directory and holds auth.json, and only then is the model looked at. Each step relies on the
// one before. The contents of auth.json are not read, so passing says nothing about whether the
// login still works.
Status validate_chatgpt_proposer_config(const ProposerConfig& config,
                                        const HomeFileSystem& file_system) {
  if (!config.codex_home) {
    return proposer_config_error(
        "proposer.auth_mode = \"chatgpt\" requires proposer.codex_home pointing at the "
        "ChatGPT-authenticated Codex directory (for example ~/.codex after `codex auth login`)");
  }
  const std::string& home = *config.codex_home;
  // Caught before the disk is asked, so that an empty setting gets a message about the setting
  // instead of a failed lookup of a path with no name.
  if (home.empty()) {
    return proposer_config_error(
        "proposer.codex_home must be non-empty when proposer.auth_mode = \"chatgpt\"");
  }
  auto canonical = file_system.canonical(home);
  if (!canonical.ok()) {
    return proposer_config_error("proposer.codex_home " + literal(home) +
                        " must exist when proposer.auth_mode = \"chatgpt\": " +
                        io_text(canonical.error()));
  }
  // From here on the resolved path is used, both for the lookups and in the messages, so a reader
  // sees the directory that was really examined when codex_home is a link.
  const std::string& directory = canonical.value();
  if (file_system.kind(directory) != HomeFileSystem::Kind::Directory) {
    return proposer_config_error("proposer.codex_home " + literal(directory) +
                        " must be a directory when proposer.auth_mode = \"chatgpt\"");
  }
  // The root directory is the one canonical path that ends in a separator. Without the special
  // case it would give "//auth.json", while "/srv/codex" becomes "/srv/codex/auth.json".
  const std::string auth_file = directory == "/" ? "/auth.json" : directory + "/auth.json";
  if (file_system.kind(auth_file) != HomeFileSystem::Kind::RegularFile) {
    return proposer_config_error("proposer.codex_home " + literal(directory) +
                        " is missing auth.json; run `codex auth login` or fix proposer.codex_home");
  }
  if (blank_or_absent(config.model)) {
    return proposer_config_error("proposer.auth_mode = \"chatgpt\" requires proposer.model to be set");
  }
  return validate_chatgpt_proposer_model(*config.model);
}

// Runs the full ChatGPT validation first, which guarantees that codex_home is set before it is
// dereferenced. It does not look at auth_mode, so the caller must already know that ChatGPT
// authentication applies.
Result<std::string> resolve_chatgpt_codex_home_source(const ProposerConfig& config,
                                                      const HomeFileSystem& file_system) {
  QUARN_CHECK(validate_chatgpt_proposer_config(config, file_system));
  auto canonical = file_system.canonical(*config.codex_home);
  // Validation resolved the same path a moment earlier, but the directory can vanish in between.
  // That case is reported as an I/O error on the configured path, keeping the original cause where
  // there is one, and not as a configuration error.
  if (!canonical.ok()) {
    const auto* io = canonical.error().get_if<error::IoKind>();
    return OptimizerError::io(*config.codex_home,
                              io ? io->source : error::IoSource::other(io_text(canonical.error())));
  }
  return canonical;
}

// Explicit modes are returned as they are, without checking that a key or a directory exists. For
// "auto" the model is considered first, then the key, then codex_home. With model "gpt-5.4", a key
// and codex_home the answer is ChatGpt; with an unlisted model and the same two it is ApiKey; with
// codex_home alone it is ChatGpt.
Result<ProposerAuthLaunchMode> resolve_proposer_auth_launch_mode(const ProposerConfig& config,
                                                                 bool api_key_available) {
  const std::string form = proposer_auth_mode_normalized(config.auth_mode);
  if (form == "api_key") return ProposerAuthLaunchMode::ApiKey;
  if (form == "chatgpt") return ProposerAuthLaunchMode::ChatGpt;
  if (form != "auto") return unsupported_auth_mode(form);
  // Only presence counts here. Whether the directory is usable is checked by
  // validate_chatgpt_proposer_config.
  const bool has_home = config.codex_home.has_value();
  // A subscription model picks ChatGPT even when an API key is at hand.
  if (config.model && on_chatgpt_list(*config.model)) {
    if (has_home) return ProposerAuthLaunchMode::ChatGpt;
    // A listed model without codex_home is an error even if an API key is available; there is no
    // fallback to the key.
    return OptimizerError::config(
        "proposer.auth_mode = \"auto\" did not resolve: ChatGPT-subscription proposer models "
        "require proposer.codex_home for ChatGPT subscription auth");
  }
  // Reached only for a model that is unset or not on the list, where the key wins over codex_home
  // if both are present.
  if (api_key_available) return ProposerAuthLaunchMode::ApiKey;
  if (has_home) return ProposerAuthLaunchMode::ChatGpt;
  return OptimizerError::config(
      "proposer.auth_mode = \"auto\" did not resolve: export an API key (proposer.api_key_env, "
      "default OPENAI_API_KEY) or set proposer.codex_home for ChatGPT subscription auth");
}

// ---- Checks ----

Status validate_proposer_runtime_substrate_config(const ProposerConfig& config) {
  // Checks just the table of the chosen substrate. With "local", a docker or daytona table may be
  // present and is not looked at.
  switch (config.runtime_substrate) {
    case ExecutionSubstrate::Local: return ok_status();
    case ExecutionSubstrate::Docker: {
      if (!config.docker) {
        return proposer_config_error("proposer.runtime_substrate = \"docker\" requires [proposer.docker]");
      }
      const ProposerDockerConfig& docker = *config.docker;
      if (blank_or_absent(docker.image)) {
        return proposer_config_error(
            "proposer.runtime_substrate = \"docker\" requires [proposer.docker].image; pin a tag "
            "or digest, do not rely on latest");
      }
      // Trimmed before the test, so "repo:latest " with a trailing blank is still recognised.
      if (latest_tag(text::trim_whitespace(*docker.image))) {
        return proposer_config_error("proposer.docker.image must be pinned to a non-latest tag or digest");
      }
      if (!absolute_path(docker.workspace_mount_path)) {
        return proposer_config_error("proposer.docker.workspace_mount_path must be an absolute container "
                            "path; got " +
                            literal(docker.workspace_mount_path));
      }
      if (!one_of(docker.network, {"bridge", "host", "none"})) {
        return proposer_config_error("proposer.docker.network must be bridge, host, or none; got " +
                            literal(docker.network));
      }
      if (proposer_uses_chatgpt_auth(config.auth_mode)) {
        return proposer_config_error(
            "proposer.runtime_substrate = \"docker\" does not support auth_mode = \"chatgpt\" in "
            "v1; use runtime_substrate = \"local\" or api_key proposer auth");
      }
      // The right-hand side names a variable on the host and is not the value itself, which is why
      // a blank one is refused: it would name nothing.
      for (const auto& [name, host_name] : docker.extra_env) {
        if (is_blank(name) || is_blank(host_name)) {
          return proposer_config_error(
              "proposer.docker.extra_env entries must map non-empty container env names to "
              "non-empty host env names");
        }
      }
      return ok_status();
    }
    // Daytona leaves the switch and its checks make up the rest of the function. An enumerator
    // added without its own case would fall through to them too.
    case ExecutionSubstrate::Daytona: break;
  }
  if (!config.daytona) {
    return proposer_config_error("proposer.runtime_substrate = \"daytona\" requires [proposer.daytona]");
  }
  const ProposerDaytonaConfig& daytona = *config.daytona;
  if (is_blank(daytona.api_url)) return proposer_config_error("proposer.daytona.api_url must be non-empty");
  if (is_blank(daytona.api_key_env)) {
    return proposer_config_error(
        "proposer.daytona.api_key_env must name the environment variable holding the Daytona API "
        "key");
  }
  // An absent image becomes an empty view, so absent and blank are handled as one case in the two
  // tests that follow.
  const std::string_view image = daytona.image ? text::trim_whitespace(*daytona.image) : "";
  if (!image.empty() && latest_tag(image)) {
    return proposer_config_error("proposer.daytona.image must be pinned to a non-latest tag or digest");
  }
  // At least one source is needed, and giving several is accepted. The tag test comes earlier, so
  // an image of "repo:latest" is refused even when a snapshot is also set.
  if (image.empty() && blank_or_absent(daytona.dockerfile_content) && blank_or_absent(daytona.snapshot)) {
    return proposer_config_error(
        "proposer.runtime_substrate = \"daytona\" requires [proposer.daytona].dockerfile_content, "
        "[proposer.daytona].image, or [proposer.daytona].snapshot");
  }
  if (is_blank(daytona.language)) return proposer_config_error("proposer.daytona.language must be non-empty");
  if (is_blank(daytona.sandbox_name_prefix)) {
    return proposer_config_error("proposer.daytona.sandbox_name_prefix must be non-empty");
  }
  if (!absolute_path(daytona.remote_workspace_dir)) {
    return proposer_config_error("proposer.daytona.remote_workspace_dir must be an absolute path; got " +
                        literal(daytona.remote_workspace_dir));
  }
  // Zero would leave no time for the sandbox to start, and a zero poll interval below would leave
  // no pause between polls, so both must be positive.
  if (daytona.startup_timeout_seconds == 0) {
    return proposer_config_error("proposer.daytona.startup_timeout_seconds must be greater than zero");
  }
  if (daytona.poll_interval_ms == 0) {
    return proposer_config_error("proposer.daytona.poll_interval_ms must be greater than zero");
  }
  // Exact after trimming: the sandbox runs the agent over its standard streams.
  if (!one_of(text::trim_whitespace(config.execution_mode), {"local_process", "stdio"})) {
    return proposer_config_error(
        "proposer.runtime_substrate = \"daytona\" requires proposer.execution_mode = "
        "\"local_process\" or \"stdio\"; websocket mode is local-process only");
  }
  if (proposer_uses_chatgpt_auth(config.auth_mode)) {
    return proposer_config_error(
        "proposer.runtime_substrate = \"daytona\" does not support auth_mode = \"chatgpt\" in v1; "
        "use api_key proposer auth");
  }
  // Unlike extra_env below, this map carries the values themselves, so a blank one here is an
  // empty setting and not a missing variable name.
  for (const auto& [name, value] : daytona.env) {
    if (is_blank(name) || is_blank(value)) {
      return proposer_config_error("proposer.daytona.env entries must have non-empty keys and values");
    }
  }
  for (const auto& [name, host_name] : daytona.extra_env) {
    if (is_blank(name) || is_blank(host_name)) {
      return proposer_config_error(
          "proposer.daytona.extra_env entries must map non-empty sandbox env names to non-empty "
          "host env names");
    }
  }
  return ok_status();
}

// Applies to both chat-completions backend names. The mode must be written as "api_key": the
// default "auto" does not pass, so switching only the backend in an otherwise default config is
// refused until auth_mode is set as well.
Status validate_chat_completions_proposer_config(const ProposerConfig& config) {
  if (!one_of(trimmed_lowercase(config.provider), {"deepseek", "nvidia", "openai", "openrouter"})) {
    return proposer_config_error(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got " +
        literal(config.provider));
  }
  if (proposer_auth_mode_normalized(config.auth_mode) != "api_key") {
    return proposer_config_error(
        "chat-completions proposer backend requires proposer.auth_mode = \"api_key\"");
  }
  if (config.runtime_substrate != ExecutionSubstrate::Local) {
    return proposer_config_error(
        "chat-completions proposer backend requires proposer.runtime_substrate = \"local\"");
  }
  return ok_status();
}

Status validate_openrouter_proposer_config(const ProposerConfig& config) {
  // Untrimmed on purpose: a provider with blanks around it counts as
  // OpenRouter for the chat-completions check only.
  if (config.provider.size() != 10 || text::ascii_lowercase(config.provider) != "openrouter") {
    return ok_status();
  }
  if (blank_or_absent(config.model)) {
    return proposer_config_error("proposer.provider = \"openrouter\" requires proposer.model");
  }
  static const std::vector<std::string> kVerified = {"x-ai/grok-4.3"};
  // The override is tested first and skips the list altogether. The model is trimmed and
  // lower-cased before the lookup, so entries in the list must be lower case.
  if (!config.allow_unverified_model &&
      std::find(kVerified.begin(), kVerified.end(), trimmed_lowercase(*config.model)) ==
          kVerified.end()) {
    return proposer_config_error("OpenRouter proposer.model " + literal(*config.model) +
                        " is not in the verified allowlist (" + joined(kVerified) +
                        "); set proposer.allow_unverified_model = true to use any OpenRouter "
                        "model");
  }
  if (!is_known_backend(config.backend)) {
    return proposer_config_error(
        "OpenRouter proposer requires proposer.backend = \"codex_app_server\" or "
        "\"chat_completions\"");
  }
  // "auto" is accepted here, but with a chat-completions backend validate_proposer_config has
  // already insisted on "api_key" by this point.
  if (!one_of(proposer_auth_mode_normalized(config.auth_mode), {"auto", "api_key"})) {
    return proposer_config_error(
        "OpenRouter proposer requires proposer.auth_mode = \"api_key\" or \"auto\"");
  }
  if (blank_or_absent(config.api_key_env)) {
    return proposer_config_error(
        "OpenRouter proposer requires proposer.api_key_env, usually OPENROUTER_API_KEY");
  }
  // The default key variable belongs to a different provider, so naming it here would hand that
  // provider's key to OpenRouter. The comparison is exact, and the blank test above ensures there
  // is a value to compare.
  if (*config.api_key_env == "OPENAI_API_KEY") {
    return proposer_config_error(
        "OpenRouter proposer must not use OPENAI_API_KEY; set proposer.api_key_env = "
        "\"OPENROUTER_API_KEY\"");
  }
  // The API family and reasoning effort are tested again for all providers later in
  // validate_proposer_config. These tests run first, so an OpenRouter user gets the message that
  // names OpenRouter.
  if (!one_of(normalize_enum_value(config.api_family), {"chat_completions", "responses"})) {
    return proposer_config_error("OpenRouter proposer supports chat_completions or responses; got " +
                        literal(config.api_family));
  }
  if (config.reasoning_effort &&
      !one_of(normalize_enum_value(*config.reasoning_effort), {"none", "low", "medium", "high"})) {
    return proposer_config_error(
        "OpenRouter proposer.reasoning_effort must be none, low, medium, or high; got " +
        literal(*config.reasoning_effort));
  }
  return ok_status();
}

// An unset effort passes. "fast" is a service tier and not an effort, and the message points to
// the right key for it.
Status validate_proposer_reasoning_effort(const ProposerConfig& config) {
  if (!config.reasoning_effort) return ok_status();
  if (one_of(normalize_enum_value(*config.reasoning_effort), {"none", "low", "medium", "high"})) {
    return ok_status();
  }
  return proposer_config_error("proposer.reasoning_effort must be none, low, medium, or high; got " +
                      literal(*config.reasoning_effort) +
                      ". Use proposer.service_tier = \"fast\" for Codex Fast mode.");
}

// The fast tier needs the Codex backend and an explicit ChatGPT mode; "auto" is not enough, even
// with codex_home set. Since the Docker and Daytona checks refuse that mode, the fast tier in
// effect also requires the local substrate.
Status validate_proposer_service_tier(const ProposerConfig& config) {
  if (!config.service_tier) return ok_status();
  if (normalize_enum_value(*config.service_tier) != "fast") {
    return proposer_config_error("unsupported proposer.service_tier " + literal(*config.service_tier) +
                        "; expected fast or omit the field for the default Codex tier");
  }
  if (text::trim_whitespace(config.backend) != "codex_app_server") {
    return proposer_config_error(
        "proposer.service_tier = \"fast\" requires proposer.backend = \"codex_app_server\"");
  }
  if (proposer_auth_mode_normalized(config.auth_mode) != "chatgpt") {
    return proposer_config_error(
        "proposer.service_tier = \"fast\" requires proposer.auth_mode = \"chatgpt\"; API-key "
        "Codex runs use standard API pricing, not Codex Fast mode");
  }
  return ok_status();
}

// The file system is consulted only for "chatgpt". Under "auto" a wrong codex_home passes, because
// it is not yet known whether it will be used. An unknown mode is refused at the end, with the
// same message that the launch-mode resolver gives.
Status validate_proposer_auth_config(const ProposerConfig& config,
                                     const HomeFileSystem& file_system) {
  const std::string form = proposer_auth_mode_normalized(config.auth_mode);
  if (form == "auto") {
    if (config.copy_host_auth && !config.codex_home) {
      return proposer_config_error("proposer.copy_host_auth requires proposer.codex_home");
    }
    return ok_status();
  }
  if (form == "api_key") {
    if (config.copy_host_auth) {
      return proposer_config_error(
          "proposer.auth_mode = \"api_key\" cannot be combined with proposer.copy_host_auth = "
          "true");
    }
    return ok_status();
  }
  if (form == "chatgpt") {
    // Comes before the full ChatGPT check, which would also refuse a missing codex_home, so that
    // the message names copy_host_auth as the setting that needs it.
    if (config.copy_host_auth && !config.codex_home) {
      return proposer_config_error("proposer.copy_host_auth requires proposer.codex_home");
    }
    // Presence alone is the conflict: an empty api_key_env is refused too.
    if (config.api_key_env) {
      return proposer_config_error(
          "proposer.auth_mode = \"chatgpt\" cannot be combined with proposer.api_key_env");
    }
    return validate_chatgpt_proposer_config(config, file_system);
  }
  return unsupported_auth_mode(form);
}

// Setting neither field is fine. Both tests on content apply only to a field that was given.
Status validate_proposer_prompt_config(const ProposerPromptConfig& prompt) {
  if (prompt.best_practices && prompt.best_practices_path) {
    return proposer_config_error(
        "proposer.prompt must set at most one of best_practices or best_practices_path");
  }
  if (prompt.best_practices && is_blank(*prompt.best_practices)) {
    return proposer_config_error("proposer.prompt.best_practices must be non-empty when set");
  }
  // Only an empty path is refused: a path of blanks names a file.
  if (prompt.best_practices_path && prompt.best_practices_path->empty()) {
    return proposer_config_error("proposer.prompt.best_practices_path must be non-empty when set");
  }
  return ok_status();
}

Status validate_nano_codex_config(const ProposerConfig& config) {
  const NanoCodexConfig& nano = config.nano_codex;
  // While disabled, nothing else in the table is looked at, so an unknown mode or an empty tool
  // list goes unreported until someone enables it.
  if (!nano.enabled) return ok_status();
  if (text::trim_whitespace(config.backend) != "codex_app_server") {
    return proposer_config_error(
        "proposer.nano_codex.enabled requires proposer.backend = \"codex_app_server\"");
  }
  if (config.runtime_substrate != ExecutionSubstrate::Local) {
    return proposer_config_error(
        "proposer.nano_codex.enabled currently requires proposer.runtime_substrate = \"local\"; "
        "no substrate fallback is permitted");
  }
  // All three conditions must hold together. "host" passes as well because it normalizes to
  // "chatgpt", but "auto" does not, even if it would resolve to ChatGPT.
  if (proposer_auth_mode_normalized(config.auth_mode) != "chatgpt" || !config.copy_host_auth ||
      config.api_key_env) {
    return proposer_config_error(
        "proposer.nano_codex.enabled requires host ChatGPT bundle auth: auth_mode = \"chatgpt\" "
        "or \"host\", copy_host_auth = true, and no api_key_env");
  }
  const std::string mode = normalize_enum_value(nano.mode);
  if (mode != "live" && mode != "replay") {
    return proposer_config_error("proposer.nano_codex.mode must be live or replay, got " + literal(nano.mode));
  }
  if (nano.max_turns_per_session == 0) {
    return proposer_config_error("proposer.nano_codex.max_turns_per_session must be positive");
  }
  // The directories matter only for replay, which must have something to read from. In live mode
  // neither is required and they are not compared.
  if (mode == "replay") {
    if (!nano.replay_dir) {
      return proposer_config_error(
          "proposer.nano_codex.mode = \"replay\" requires proposer.nano_codex.replay_dir");
    }
    // Compared by component so that different spellings of one directory are caught: "runs/a/" and
    // "./runs/a" both give "runs", "a". A plain string comparison would take them for two places.
    if (nano.record_dir && path_components(*nano.record_dir) == path_components(*nano.replay_dir)) {
      return proposer_config_error(
          "proposer.nano_codex replay record_dir must differ from replay_dir so replay cannot "
          "overwrite live receipts");
    }
  }
  if (nano.allowed_tools.empty()) {
    return proposer_config_error("proposer.nano_codex.allowed_tools must not be empty");
  }
  // Holds the normalized forms, so two spellings that normalize to the same tool count as
  // duplicates. A form is added only after passing the list test and the duplicate test, so this
  // never grows beyond four entries and a linear search is enough.
  std::vector<std::string> seen;
  for (const std::string& tool : nano.allowed_tools) {
    const std::string form = normalize_enum_value(tool);
    if (!one_of(form, {"search", "read", "apply_patch", "exec"})) {
      return proposer_config_error("proposer.nano_codex.allowed_tools contains unsupported tool " +
                          literal(tool) + "; expected only search, read, apply_patch, and exec");
    }
    if (std::find(seen.begin(), seen.end(), form) != seen.end()) {
      return proposer_config_error("proposer.nano_codex.allowed_tools contains duplicate tool " +
                          literal(tool));
    }
    seen.push_back(form);
  }
  return ok_status();
}

// The order decides which message appears when several settings are wrong, since the first failure
// is returned. Backend and substrate come first because later checks depend on them, and the disk
// is not touched until the authentication step.
Status validate_proposer_config(const ProposerConfig& config, const HomeFileSystem& file_system) {
  const std::string_view backend = text::trim_whitespace(config.backend);
  // Tested before the general check, which would refuse this name too, so that it gets a message
  // saying what to use in its place.
  if (backend == "local_process_json") {
    return proposer_config_error(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing");
  }
  if (!is_known_backend(backend)) {
    return proposer_config_error("unsupported proposer.backend " + literal(backend) +
                        "; expected codex_app_server, chat_completions, or deepseek_chat");
  }
  QUARN_CHECK(agent_runtime::substrate::validate_execution_mode_compat(config.execution_mode));
  QUARN_CHECK(validate_proposer_runtime_substrate_config(config));
  if (is_chat_completions_backend(backend)) {
    QUARN_CHECK(validate_chat_completions_proposer_config(config));
  }
  // Called whatever the backend is; the function itself decides from the provider whether it
  // applies. It demands an api_key_env and a mode other than ChatGPT, the opposite of what
  // nano_codex needs, so a config cannot pass with both in use.
  QUARN_CHECK(validate_openrouter_proposer_config(config));
  if (!one_of(normalize_enum_value(config.api_family), {"chat_completions", "responses"})) {
    return proposer_config_error("proposer.api_family must be chat_completions or responses; got " +
                        literal(config.api_family));
  }
  QUARN_CHECK(validate_proposer_reasoning_effort(config));
  QUARN_CHECK(validate_proposer_service_tier(config));
  QUARN_CHECK(validate_proposer_auth_config(config, file_system));
  QUARN_CHECK(validate_proposer_prompt_config(config.prompt));
  return validate_nano_codex_config(config);
}

}  // namespace quarn_optimizer_platform::config
