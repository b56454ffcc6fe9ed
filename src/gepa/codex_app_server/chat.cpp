/*
 * Runs one GEPA proposer call on the backend its configuration names: the dispatcher copies the
 * call into a proposer input and hands it to the codex app server or to the chat-completions path
 * written out here. The chat path resolves provider, address and key, lays out the workspace,
 * packs its evidence files into one prompt and posts that until an answer yields a JSON manifest
 * or the attempts run out. The manifest is written to the workspace, read back and turned into
 * proposals. Usage is collected from each paid answer on the way, so an answer that turns out
 * unusable still has its cost reported.
 */
#include "gepa/codex_app_server.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "platform/base/json_reader.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/http.hpp"

namespace quarn_gepa::codex_app_server {
namespace {

namespace fs = std::filesystem;
namespace text = quarn_optimizer_platform::text;

// Defaults for one provider. The configuration can override model, key variable and base URL one
// by one; the key is what proposer.provider is matched against.
struct ChatProvider {
  std::string_view key;
  std::string_view default_model;
  std::string_view default_key_env;
  std::string_view default_base_url;
};

// Keys must be lower case, because the configured name is lowercased before the comparison, and
// unique, because the lookup does not stop at its first match. Base URLs leave out the route,
// which chat_endpoint appends.
constexpr ChatProvider kProviders[] = {
    {"deepseek", "deepseek-v4-flash", "DEEPSEEK_API_KEY", "https://api.deepseek.com"},
    {"nvidia", "nvidia/nemotron-3-ultra-550b-a55b", "NVIDIA_API_KEY",
     "https://integrate.api.nvidia.com/v1"},
    {"openai", "gpt-4.1-mini", "OPENAI_API_KEY", "https://api.openai.com/v1"},
    {"openrouter", "x-ai/grok-4.3", "OPENROUTER_API_KEY", "https://openrouter.ai/api/v1"},
};

constexpr std::string_view kSystemText =
    "You are the GEPA workspace proposer. Return only a JSON object that matches the requested "
    "manifest schema.";

// The order matters twice: evidence texts are paired with these names by index, and earlier files
// draw on the shared character budget first, so the last ones are the first to be cut or omitted.
constexpr std::string_view kEvidenceFiles[] = {
    "state/proposer_metadata.json",        "state/task_info.json",
    "state/program_contract.json",         "state/parent_payload.json",
    "state/proposer_failure_summary.json", "state/proposer_repair_hints.json",
    "state/proposer_examples.json",        "state/reflective_frames.json",
    "state/proposal_request.json",         "state/reflector_input.json",
};

// One call sends at most 3 x 4 = 12 requests. If each is answered as busy without a Retry-After,
// the pauses are 2 + 5 + 10 = 17 seconds in each attempt plus 2 + 4 seconds between attempts, 57
// seconds in all, on top of the time the requests take.
constexpr int kAttempts = 3;
// The table kTryWaits holds one wait for each try but the last, so raising this number means
// extending that table as well.
constexpr int kTriesPerAttempt = 4;
constexpr std::size_t kStatusBodyChars = 1000;

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default:
      if (status >= 300 && status < 400) return "Redirection";
      return "";
  }
}

// Number and phrase for error messages: 429 gives "429 Too Many Requests", 302 gives "302
// Redirection", and a status without a phrase, such as 599, gives just "599".
std::string status_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  std::string shown = std::to_string(status);
  if (!phrase.empty()) shown.append(" ").append(phrase);
  return shown;
}

// Statuses worth repeating within the same attempt. Others, 408 and 501 included, end the attempt
// at once, though the outer attempt loop may still send the request again.
bool retryable_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The longest wait a `Retry-After` is granted: a busy endpoint asking for
// an hour must not hold the run's step that long.
constexpr std::chrono::seconds kLongestRetryAfter{30};

// The wait an answer's `Retry-After` asks for in seconds; none for its date
// form or anything that is not a number of seconds.
std::optional<std::chrono::seconds> retry_after(const http::HttpResponse& answer) {
  const auto found = answer.headers.find("retry-after");
  if (found == answer.headers.end()) return std::nullopt;
  const std::string_view text = text::trim_whitespace(found->second);
  // Nine digits at most keeps the value at or below 999999999, so neither the sum below nor the
  // duration made from it can overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t seconds = 0;
  for (const char digit : text) {
    // A sign, a decimal point or a letter drops the whole value instead of using the digits before
    // it, so "1.5" gives no wait at all.
    if (digit < '0' || digit > '9') return std::nullopt;
    seconds = seconds * 10 + (digit - '0');
  }
  return std::chrono::seconds(seconds);
}

// Reads one evidence file and refuses bytes that are not UTF-8, since the text becomes part of a
// JSON request body and is later counted and cut by characters.
Result<std::string> read_evidence(const fs::path& path, const files::FileSystem& fs) {
  QUARN_TRY(std::string content, fs.read(path));
  if (!text::is_valid_utf8(content)) {
    return OptimizerError::io(files::path_text(path),
                              quarn_optimizer_platform::error::IoSource::other(
                                  "stream did not contain valid UTF-8"));
  }
  return content;
}

// One attempt's failure: an error's display text, or the plain text of a
// content problem.
using AttemptOutcome = std::variant<Json, std::string>;

// The usage member of a 2xx answer: what the endpoint billed for it, whether
// or not its content is then taken.
std::optional<Json> billed_usage(const Json& response) {
  // A missing usage, or one that is null or a number, counts as no bill, so the list of paid
  // usages holds JSON objects only.
  if (!response.is_object()) return std::nullopt;
  const auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return std::nullopt;
  return *usage;
}

// Where a chat proposer call goes and the key it carries, read from the
// configuration and the environment the same way for the call and for the
// check at the start of a run.
struct ChatEndpoint {
  std::string provider_key;
  // Points into the static kProviders table, so it stays valid when the endpoint is copied or
  // moved.
  const ChatProvider* provider = nullptr;
  std::string address;  // the chat-completions route
  std::string api_key;
};

// Checks run from provider to address to key, and the first problem is the one reported. Nothing
// is sent or written here, which lets the check at the start of a run share this function with the
// call itself.
Result<ChatEndpoint> chat_endpoint(const config::ProposerConfig& proposer,
                                   const system::Environment& environment) {
  ChatEndpoint endpoint;
  // Case and surrounding blanks are forgiven: " OpenAI " matches "openai". The normalized form is
  // also the one shown in the errors below.
  endpoint.provider_key = text::ascii_lowercase(text::trim_whitespace(proposer.provider));
  for (const ChatProvider& candidate : kProviders) {
    if (candidate.key == endpoint.provider_key) endpoint.provider = &candidate;
  }
  if (endpoint.provider == nullptr) {
    return OptimizerError::config(
        "chat-completions proposer backend requires proposer.provider = \"deepseek\", "
        "\"nvidia\", \"openai\", or \"openrouter\"; got " +
        text::quoted_literal(endpoint.provider_key));
  }
  std::string key_env(endpoint.provider->default_key_env);
  if (proposer.api_key_env) {
    const std::string_view configured = text::trim_whitespace(*proposer.api_key_env);
    // A variable name that is set but blank counts as not set, so the provider's default variable
    // is used.
    if (!configured.empty()) key_env = std::string(configured);
  }
  endpoint.address = proposer.base_url.value_or(std::string(endpoint.provider->default_base_url));
  // The key travels in a header: never in clear to another machine.
  if (!quarn_optimizer_platform::http::is_https_or_loopback_url(endpoint.address)) {
    return OptimizerError::config(
        "proposer.base_url must use https unless its host is loopback; got " +
        text::quoted_literal(endpoint.address));
  }
  while (!endpoint.address.empty() && endpoint.address.back() == '/') endpoint.address.pop_back();
  endpoint.address.append("/chat/completions");

  const std::optional<std::string> api_key = environment.get(key_env);
  // Trimming serves only this emptiness test; the key itself is kept as the environment gave it.
  if (!api_key || !text::is_valid_utf8(*api_key) || text::trim_whitespace(*api_key).empty()) {
    return OptimizerError::proposer("chat-completions proposer (" + endpoint.provider_key +
                                    ") requires non-empty " + key_env);
  }
  // A line break in the key would end the header line and let the rest of
  // the value be sent as headers of its own.
  if (api_key->find_first_of("\r\n") != std::string::npos) {
    // The message names the variable and leaves out its value, so the key does not reach logs
    // through this error.
    return OptimizerError::proposer("chat-completions proposer (" + endpoint.provider_key +
                                    ") key in " + key_env + " contains a line break");
  }
  endpoint.api_key = *api_key;
  return endpoint;
}

}  // namespace

// Builds the user message in a fixed order: context, trimmed guide, schema, evidence files,
// closing instruction. The evidence budget covers file contents only; headings, markers and the
// other sections come on top of it.
std::string chat_proposer_user_text(const CodexProposerInput& /*input*/, std::string_view guide,
                                    std::string_view context, std::string_view schema,
                                    const std::vector<std::string>& evidence_texts) {
  std::string user(context);
  user.append("\n\nPrompting best practices:\n").append(text::trim_whitespace(guide));
  user.append("\n\nManifest schema:\n").append(schema);
  user.append("\n\nUse these workspace files as the complete evidence packet.\n");
  std::size_t remaining = kChatEvidenceBudgetChars;
  for (std::size_t index = 0; index < std::size(kEvidenceFiles); ++index) {
    user.append("\n\n--- ").append(kEvidenceFiles[index]).append(" ---\n");
    const std::string_view content =
        index < evidence_texts.size() ? std::string_view(evidence_texts[index]) : std::string_view();
    // Taking the smaller of the two limits also keeps the unsigned subtractions below from
    // wrapping. With 100 characters remaining and a file limit of 60, a 75-character file is cut
    // to 60 and leaves 40 for the files after it.
    const std::size_t limit = std::min(remaining, kChatEvidenceFileChars);
    // The heading stays and a marker stands in for the content, so the model can tell an omitted
    // file from an empty one.
    if (limit == 0) {
      user.append("[omitted: chat-completions proposer evidence budget exhausted]");
      continue;
    }
    // Counts characters and not bytes, in step with take_chars, so a cut does not split a
    // multi-byte character.
    const std::size_t chars = text::char_count(content);
    if (chars > limit) {
      user.append(text::take_chars(content, limit));
      user.append("\n…[truncated to ").append(std::to_string(limit)).append(
          " chars to fit context budget]…");
      remaining -= limit;
    } else {
      user.append(content);
      remaining -= chars;
    }
  }
  user.append(
      "\n\nReturn strict JSON only. Do not wrap it in Markdown. The JSON object must have "
      "schema_version, critique, evidence, rationale, and proposals. Each proposed_payload must "
      "contain full replacement text for every target module.");
  return user;
}

// Presents the answer as if it had been streamed: one chunk holding the trimmed content, or an
// empty array when the content is missing, not a string or empty. Content made only of blanks
// still yields one chunk, with empty text.
Json chat_content_stream_chunks(const Json& response) {
  const Json::json_pointer location("/choices/0/message/content");
  Json chunks = Json::array();
  if (response.is_object() && response.contains(location) && response.at(location).is_string()) {
    const std::string_view content = response.at(location).get_ref<const std::string&>();
    if (!content.empty()) {
      chunks.push_back(Json{{"channel", "content"}, {"text", std::string(text::trim_whitespace(content))}});
    }
  }
  return chunks;
}

// Records the exchange in the workspace. The request is reduced to its settings and the number of
// messages, leaving out the prompt text, while the response is stored whole. The file names are
// the same for each provider.
Status write_deepseek_chat_artifacts(const fs::path& workspace_dir, const Json& request_body,
                                     const Json& response, const files::FileSystem& fs) {
  const fs::path artifacts = workspace_dir / ".agent_artifacts";
  QUARN_CHECK(fs.create_directories(artifacts));
  const auto member = [&request_body](const char* name) {
    // The contains test has to come first: reading an absent key from a const Json is undefined.
    // Absent members become null, as "thinking" does for providers other than deepseek.
    return request_body.is_object() && request_body.contains(name) ? request_body[name] : Json();
  };
  const Json messages = member("messages");
  const Json summary{
      {"max_tokens", member("max_tokens")},
      {"message_count", messages.is_array() ? Json(messages.size()) : Json()},
      {"model", member("model")},
      {"response_format", member("response_format")},
      {"thinking", member("thinking")},
  };
  QUARN_CHECK(write_json(artifacts / "deepseek_chat_request.json", summary, fs));
  return write_json(artifacts / "deepseek_chat_response.json", response, fs);
}

// Serves each provider in kProviders, not just DeepSeek. Setup problems return at once; after that
// come up to three exchanges, then the checks on the accepted manifest. The input is taken by
// value because its evidence may be filled in here.
Result<Json> run_deepseek_chat_proposer(CodexProposerInput input,
                                        const ChatProposerServices& services) {
  const auto& config = input.run_config();
  const files::FileSystem& fs = *services.fs;
  // A caller may supply its own pause, for example to run the retry logic without real waiting;
  // otherwise the thread sleeps.
  const auto pause = [&services](std::chrono::seconds wait) {
    if (services.pause) {
      services.pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  };

  // Resolved before the workspace is touched, so a bad provider, address or key fails without
  // leaving files behind.
  QUARN_TRY(const ChatEndpoint endpoint, chat_endpoint(config.proposer, *services.environment));
  const std::string& provider_key = endpoint.provider_key;
  const std::string& address = endpoint.address;

  // The workspace step and the evidence warnings near the end both receive this input, so they
  // share one evidence object.
  if (input.evidence == nullptr) input.evidence = std::make_shared<ProposerEvidence>();
  // Must come before the evidence loop, which reads its files back from this workspace.
  QUARN_CHECK(materialize_workspace(input, fs));

  const std::string model =
      config.proposer.model.value_or(std::string(endpoint.provider->default_model));

  QUARN_TRY(std::string guide, resolved_prompting_best_practices(config, fs));
  const std::string context = proposer_prompt_context(input);
  std::vector<std::string> evidence;
  // Texts are pushed in kEvidenceFiles order, which is what the prompt builder's pairing by index
  // relies on. One unreadable file ends the call before anything is sent.
  for (const std::string_view relative : kEvidenceFiles) {
    QUARN_TRY(std::string content, read_evidence(input.workspace_dir / std::string(relative), fs));
    evidence.push_back(std::move(content));
  }
  const std::string schema = proposal_schema(config.candidate.target_modules.size(), *input.program);
  const std::string user = chat_proposer_user_text(input, guide, context, schema, evidence);

  // Built once and sent unchanged on each try; a refused answer is not fed back to the model.
  // Streaming is off because the response is parsed as one JSON document.
  Json body{
      {"max_tokens", 8192},
      {"messages", Json::array({Json{{"content", std::string(kSystemText)}, {"role", "system"}},
                                Json{{"content", user}, {"role", "user"}}})},
      {"model", model},
      {"response_format", Json{{"type", "json_object"}}},
      {"stream", false},
  };
  // Added for this provider alone; the others get a body without the member.
  if (provider_key == "deepseek") body["thinking"] = Json{{"type", "disabled"}};

  // Declared at function level so that the transport made here outlives the exchanges that use it
  // through the plain pointer.
  std::unique_ptr<http::CurlTransport> own_transport;
  const http::HttpTransport* transport = services.transport;
  if (transport == nullptr) {
    own_transport = std::make_unique<http::CurlTransport>();
    transport = own_transport.get();
  }
  http::HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers["authorization"] = "Bearer " + endpoint.api_key;
  request.headers["content-type"] = "application/json";
  request.body = quarn_optimizer_platform::json::write_compact(body);
  // A configured timeout of 0 is raised to one second.
  request.timeout = std::chrono::seconds(std::max<std::uint64_t>(1, config.proposer.timeout_seconds));
  // Held to the cap while it is read, not only once it is all in memory.
  request.max_body_bytes = kChatResponseBodyCapBytes;

  // Every 2xx answer was paid for, also one whose content is refused (not
  // JSON, fenced, a tool call, no choices): its usage counts, and each
  // refused attempt is recorded with its cause.
  std::vector<Json> paid_usages;
  Json refused_attempts = Json::array();
  // Why the last try failed, when its endpoint was away or busy.
  std::optional<PassingProposerFailure> last_passing;
  // One attempt: sends the request, repeating it while the endpoint is busy, then checks the
  // answer. Success is an object with the parsed manifest under "content" and the whole answer
  // under "response"; failure is a string saying why.
  const auto exchange = [&]() -> AttemptOutcome {
    Json response;
    // The loop has no bound of its own. It ends because each path returns or breaks, except a busy
    // answer with tries left.
    for (int attempt_try = 1;; ++attempt_try) {
      const http::TransportResult sent = transport->send(request);
      // Cleared on each send, so after the last attempt it describes the final send alone. A busy
      // answer followed by a refused manifest leaves nothing here.
      last_passing.reset();
      if (const auto* failure = std::get_if<http::TransportError>(&sent)) {
        // Only a failure to connect counts as the endpoint being away. Other transport errors end
        // the attempt without that mark.
        if (failure->failure == http::TransportFailure::Connect) {
          last_passing = PassingProposerFailure{};
        }
        return OptimizerError::http(failure->message, failure->status_code).to_string();
      }
      const auto& answer = std::get<http::HttpResponse>(sent);
      // Holds a transport supplied by the caller to the cap too, whatever it does with
      // max_body_bytes.
      if (answer.body.size() > kChatResponseBodyCapBytes) {
        return OptimizerError::http("chat-completions response body exceeds " +
                                        std::to_string(kChatResponseBodyCapBytes) + " bytes",
                                    answer.status_code)
            .to_string();
      }
      if (answer.status_code >= 200 && answer.status_code <= 299) {
        Result<Json> parsed = quarn_optimizer_platform::json_reader::parse_json(answer.body);
        // A body that does not parse has no usage to read, so such an attempt is not listed among
        // the refused ones.
        if (!parsed.ok()) return parsed.error().to_string();
        response = std::move(parsed).value();
        // Noted before the content is looked at, so the checks further down cannot lose the cost
        // by returning early.
        if (auto usage = billed_usage(response)) paid_usages.push_back(std::move(*usage));
        break;
      }
      // Set on the last try as well, where no repeat follows, because the caller needs to know the
      // endpoint was still busy.
      if (retryable_status(answer.status_code)) {
        PassingProposerFailure busy;
        busy.status = answer.status_code;
        busy.retry_after = retry_after(answer);
        last_passing = busy;
      }
      if (retryable_status(answer.status_code) && attempt_try < kTriesPerAttempt) {
        static constexpr std::chrono::seconds kTryWaits[] = {std::chrono::seconds(2),
                                                             std::chrono::seconds(5),
                                                             std::chrono::seconds(10)};
        // attempt_try is 1 to 3 here, giving waits of 2, 5 and 10 seconds; the fourth try falls
        // through to the error below.
        std::chrono::seconds wait = kTryWaits[attempt_try - 1];
        if (last_passing->retry_after) {
          // Retry-After can lengthen the wait but not shorten it. On the second try, a request for
          // 20 seconds gives 20, one for 3600 gives 30, and one for 1 stays at 5.
          wait = std::max(wait, std::min(*last_passing->retry_after, kLongestRetryAfter));
        }
        pause(wait);
        continue;
      }
      // Reached by a busy answer on the fourth try or by another status on whichever try it came.
      // A 401 on the first send reads "after 1/4 attempts with status 401 Unauthorized", followed
      // by the start of the body.
      return OptimizerError::proposer(
                 "DeepSeek chat proposer failed after " + std::to_string(attempt_try) + "/" +
                 std::to_string(kTriesPerAttempt) + " attempts with status " +
                 status_text(answer.status_code) + ": " +
                 std::string(text::take_chars(answer.body, kStatusBodyChars)))
          .to_string();
    }
    const Json::json_pointer location("/choices/0/message/content");
    // Null content, as in an answer that only calls a tool, is refused here along with an absent
    // one.
    if (!response.is_object() || !response.contains(location) ||
        !response.at(location).is_string()) {
      return std::string("response missing choices[0].message.content");
    }
    // Only surrounding blanks are removed. Text wrapped in a Markdown fence does not parse and
    // fails the attempt.
    Result<Json> manifest = quarn_optimizer_platform::json_reader::parse_json(
        text::trim_whitespace(response.at(location).get_ref<const std::string&>()));
    if (!manifest.ok()) {
      // The reader's own message with the position it stopped at.
      const OptimizerError& error = manifest.error();
      return "manifest JSON parse failed: " + error.source().value_or(std::string(error.message()));
    }
    return Json{{"content", std::move(manifest).value()}, {"response", std::move(response)}};
  };

  std::optional<Json> exchanged;
  std::string last_failure = "unknown error";
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // An exchange adds at most one usage, since it leaves its send loop right after adding. A
    // grown list therefore means this attempt was paid for, and back() is its usage.
    const std::size_t paid_before = paid_usages.size();
    AttemptOutcome outcome = exchange();
    if (auto* success = std::get_if<Json>(&outcome)) {
      exchanged = std::move(*success);
      break;
    }
    last_failure = std::get<std::string>(std::move(outcome));
    if (paid_usages.size() > paid_before) {
      refused_attempts.push_back(Json{{"attempt", attempt},
                                      {"cause", last_failure},
                                      {"usage", paid_usages.back()}});
    }
    // Two seconds after the first failure and four after the second; the third goes straight on to
    // the error handling.
    if (attempt == 1) pause(std::chrono::seconds(2));
    if (attempt == 2) pause(std::chrono::seconds(4));
  }
  // Written even when a later attempt succeeded, and ahead of the failure return below, so the
  // record remains in both cases.
  if (!refused_attempts.empty()) {
    QUARN_CHECK(fs.create_directories(input.workspace_dir / ".agent_artifacts"));
    QUARN_CHECK(write_json(input.workspace_dir / ".agent_artifacts" / "chat_refused_attempts.json",
                           Json{{"attempts", refused_attempts},
                                {"schema_version", "gepa_chat_refused_attempts.v1"}},
                           fs));
  }
  // A call that ends here after paid answers is charged what they billed.
  const auto spent = [&](OptimizerError error) -> Result<Json> {
    // Nothing paid is passed on as no usage, which differs from a usage of zero.
    const std::optional<Json> usage =
        paid_usages.empty() ? std::nullopt : std::optional<Json>(sum_proposer_usage(paid_usages));
    return report_spent_usage(input.spent, config, model, usage, std::move(error));
  };
  if (!exchanged) {
    if (input.spent != nullptr && last_passing) {
      // Its own tries are made: the call is not made again, but the
      // endpoint's absence is still an outage to wait out.
      last_passing->tried = true;
      input.spent->passing = last_passing;
    }
    return spent(OptimizerError::proposer("chat-completions proposer failed after 3 attempts: " +
                                          last_failure));
  }
  // Refers into exchanged, which must therefore stay in place until the result has been built.
  const Json& response = (*exchanged)["response"];

  // Wrapped in a lambda so that each failure in it, from writing the file to missing usage, comes
  // out in one place and is reported together with what was spent.
  auto taken = [&]() -> Result<Json> {
    QUARN_CHECK(write_json(input.workspace_dir / "proposal" / "manifest.json",
                           (*exchanged)["content"], fs));
    // Read back from disk, so the proposals come from the manifest the workspace actually holds.
    QUARN_TRY(Json manifest, read_manifest(input.workspace_dir, fs));
    QUARN_TRY(Json proposals, proposals_from_manifest(manifest));
    // The later read of response["usage"] depends on this test, because the response is const
    // there.
    if (!response.is_object() || !response.contains("usage")) {
      return OptimizerError::proposer("chat-completions proposer response missing usage");
    }
    return Json{{"manifest", std::move(manifest)}, {"proposals", std::move(proposals)}};
  }();
  if (!taken.ok()) return spent(std::move(taken).error());
  Json manifest = std::move((*taken)["manifest"]);
  Json proposals = std::move((*taken)["proposals"]);
  // Has to run before manifest and proposals are moved into the result.
  const std::vector<std::string> warnings = manifest_evidence_warnings(input, manifest, proposals);
  // The accepted answer's usage as it came when it was the only paid one.
  Json usage = normalize_proposer_usage(
      config, model, paid_usages.size() > 1 ? sum_proposer_usage(paid_usages) : response["usage"]);
  QUARN_CHECK(write_deepseek_chat_artifacts(input.workspace_dir, body, response, fs));
  QUARN_CHECK(write_workspace_pack_manifest(input.workspace_dir, fs));

  Json warning_list = Json::array();
  for (const std::string& warning : warnings) warning_list.push_back(warning);
  return Json{
      {"backend", config.proposer.backend},
      {"evidence_warnings", std::move(warning_list)},
      {"manifest", std::move(manifest)},
      {"proposals", std::move(proposals)},
      {"proposer_stream_chunks", chat_content_stream_chunks(response)},
      {"runtime_substrate", "local"},
      {"usage", std::move(usage)},
      {"workspace", files::path_text(input.workspace_dir)},
  };
}

// Lets a run fail at its start for a bad provider, address or key. It sends nothing, so a key the
// provider would reject still passes; backends other than the two chat ones are not checked.
Status check_proposer_credentials(const config::ProposerConfig& proposer,
                                  const system::Environment& environment) {
  if (proposer.backend != "chat_completions" && proposer.backend != "deepseek_chat") {
    return quarn_optimizer_platform::ok_status();
  }
  // Only success or failure matters here; the resolved endpoint is dropped and worked out again
  // for each call.
  QUARN_CHECK(chat_endpoint(proposer, environment));
  return quarn_optimizer_platform::ok_status();
}

// Chooses the proposer by backend name and logs its failure. The result is handed back unchanged,
// so an interrupted turn still returns its error and differs only in how it is logged.
Result<Json> run_proposer(const ProposerCall& call, const ProposerDispatchServices& services) {
  // One line of the proposer's own; the service's log when no stream is given.
  const auto say = [&](quarn_optimizer_platform::log::Level level, const std::string& line) {
    if (services.error_stream != nullptr) {
      *services.error_stream << line << "\n";
    } else {
      quarn_optimizer_platform::log::write_tagged(level, line);
    }
  };
  using quarn_optimizer_platform::log::Level;
  const std::string& backend = call.config->proposer.backend;
  CodexProposerInput input;
  input.workspace_dir = call.workspace_dir;
  input.task_pool_rows = call.task_pool_rows;
  input.config = call.config;
  input.program = call.program;
  input.parent = call.parent;
  input.candidates = call.candidates;
  input.generation = call.generation;
  input.read_models = call.read_models;
  input.spent = call.spent;
  input.interrupt = call.interrupt;

  // A turn a clean stop or a control ended did not fail: said as stopped,
  // so the log does not read as a proposer in trouble.
  const auto stopped_by = [&]() -> std::optional<std::string> {
    if (call.interrupt == nullptr || !call.interrupt->interrupted()) return std::nullopt;
    return call.interrupt->reason().value_or("an interrupt");
  };
  if (backend == "codex_app_server") {
    // The input is moved away here, so the code after it reads from call instead.
    Result<Json> result = run_codex_app_server_proposer(std::move(input));
    if (!result.ok()) {
      if (const auto reason = stopped_by()) {
        say(Level::Info, "[gepa-proposer] codex_app_server proposer turn stopped: " + *reason);
      } else {
        say(Level::Error,
            "[gepa-proposer] codex_app_server proposer failed: " + result.error().to_string());
      }
    }
    return result;
  }
  if (backend == "chat_completions" || backend == "deepseek_chat") {
    // A copy, so that replacing the environment affects this call and not the shared services.
    ChatProposerServices chat = services.chat;
    if (call.environment != nullptr) chat.environment = call.environment;
    Result<Json> result = run_deepseek_chat_proposer(std::move(input), chat);
    if (!result.ok()) {
      if (const auto reason = stopped_by()) {
        say(Level::Info, "[gepa-proposer] chat_completions proposer (" +
                             call.config->proposer.provider + ") turn stopped: " + *reason);
      } else {
        say(Level::Error, "[gepa-proposer] chat_completions proposer (" +
                              call.config->proposer.provider +
                              ") failed: " + result.error().to_string());
      }
    }
    return result;
  }
  // Rejected like an unknown name, but with a message that points to the backend to use.
  if (backend == "local_process_json") {
    return OptimizerError::config(
        "unsupported proposer.backend \"local_process_json\"; GEPA proposer work must use "
        "codex_app_server workspace-backed proposing");
  }
  return OptimizerError::config("unsupported proposer.backend " + text::quoted_literal(backend) +
                                "; expected codex_app_server, chat_completions, or deepseek_chat");
}

}  // namespace quarn_gepa::codex_app_server
