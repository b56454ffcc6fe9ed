/*
 * Checks how token usage is read from agent messages and how a supervisor receipt turns into JSON.
 * usage_from_message reads one parsed message; usage_from_messages takes a list and a turn id, and
 * either adds up per-call reports or keeps the latest plain one. Both hand back an optional that
 * is empty when nothing was found. Results are compared as compact JSON text, so key order and
 * number form are pinned along with the counts.
 */
#include "platform/agent_runtime/usage.hpp"

#include <gtest/gtest.h>

#include "platform/agent_runtime/supervisor.hpp"
#include "platform/base/json.hpp"

namespace {

namespace ar = quarn_optimizer_platform::agent_runtime;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::json::write_compact;

TEST(UsageFromMessage, SourcesAndKeys) {
  struct Case {
    const char* name;
    const char* message;
    const char* expected;  // "" for none
  };
  // The total is the larger of the reported one and prompt plus completion: with 10 and 5, a
  // reported 12 gives 15 and a reported 20 stays 20. Absent prompt and completion counts come out
  // as 0, while a cached count of 0 is left out.
  const Case cases[] = {
      {"token usage of one call", R"({"params":{"tokenUsage":{"last":{"inputTokens":10,"outputTokens":5,"cachedInputTokens":3}}}})",
       R"({"cached_prompt_tokens":3,"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"},
      {"a smaller reported total", R"({"params":{"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":12}}})",
       R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"},
      {"a larger reported total", R"({"params":{"usage":{"prompt_tokens":10,"completion_tokens":5,"totalTokens":20}}})",
       R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":20})"},
      {"a negative count is skipped", R"({"result":{"usage":{"input_tokens":-1,"inputTokens":7}}})",
       R"({"completion_tokens":0,"prompt_tokens":7,"total_tokens":7})"},
      {"reasoning output only", R"({"params":{"usage":{"reasoning_output_tokens":4}}})",
       R"({"completion_tokens":4,"prompt_tokens":0,"total_tokens":4})"},
      {"a cost as text", R"({"params":{"usage":{"cost":"0.25"}}})",
       R"({"completion_tokens":0,"cost_usd":0.25,"prompt_tokens":0,"total_tokens":0})"},
      {"an unreadable cost text then a number", R"({"params":{"usage":{"cost_usd":"lots","cost":1}}})",
       R"({"completion_tokens":0,"cost_usd":1.0,"prompt_tokens":0,"total_tokens":0})"},
      {"a cached count of 0 and nested details", R"({"params":{"usage":{"cached_tokens":0,"input_tokens_details":{"cached_tokens":9}}}})",
       R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
      {"nested cached details", R"({"params":{"usage":{"promptTokensDetails":{"cachedTokens":9}}}})",
       R"({"cached_prompt_tokens":9,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
      {"a null turn usage wins over params usage", R"({"params":{"turn":{"usage":null},"usage":{"prompt_tokens":3}}})",
       R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
      {"no source", R"({"params":{"turn":{"id":"t"}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto usage = ar::usage_from_message(Json::parse(c.message));
    // A null usage still counts as a source and gives zeros; the message with no usage key gives
    // the empty optional, shown here as empty text.
    EXPECT_EQ(usage ? write_compact(*usage) : "", c.expected);
  }
}

TEST(UsageFromMessages, SumsPerCallReportsAndOtherwiseTakesTheNewest) {
  const auto call = [](const char* turn, int in, int out) {
    // The total of 999 is a decoy: it would show in the sum if total were read in place of last.
    return Json{{"method", "thread/tokenUsage/updated"},
                {"params", {{"turnId", turn}, {"tokenUsage", {{"last", {{"inputTokens", in}, {"outputTokens", out}}},
                                                            {"total", {{"inputTokens", 999}}}}}}}};
  };
  // For t1 the prompts add up to 10+20+30=60 and the completions to 1+2+3=6; the t2 call in
  // between must not leak in.
  const std::vector<Json> three_calls = {call("t1", 10, 1), call("t1", 20, 2), call("t2", 500, 50), call("t1", 30, 3)};
  EXPECT_EQ(write_compact(*ar::usage_from_messages(three_calls, "t1")),
            R"({"completion_tokens":6,"prompt_tokens":60,"total_tokens":66})");

  // Plain usage objects are not added up: for t1 the second report, 2, replaces the first instead
  // of giving 3, and the later t2 report is passed over.
  const std::vector<Json> reports = {
      Json::parse(R"({"params":{"turnId":"t1","usage":{"prompt_tokens":1}}})"),
      Json::parse(R"({"params":{"turnId":"t1","usage":{"prompt_tokens":2}}})"),
      Json::parse(R"({"params":{"turnId":"t2","usage":{"prompt_tokens":3}}})")};
  EXPECT_EQ(write_compact(*ar::usage_from_messages(reports, "t1")),
            R"({"completion_tokens":0,"prompt_tokens":2,"total_tokens":2})");
  EXPECT_FALSE(ar::usage_from_messages(reports, "t3").has_value());
}

TEST(SupervisorReceipt, WritesAllTwelveKeys) {
  ar::SupervisorReceipt receipt;
  receipt.substrate = "docker";
  // Unset fields are written as null, not left out, so the set of keys does not depend on the
  // substrate's details.
  EXPECT_EQ(write_compact(receipt.to_json()),
            R"({"cleanup_status":"pending","command_id":null,"container_name":null,"daytona_target":null,)"
            R"("image":null,"process_id":null,"sandbox_id":null,"sandbox_name":null,"staging_dir":null,)"
            R"("substrate":"docker","toolbox_url":null,"workspace_mount_path":null})");
  receipt.process_id = 42;
  EXPECT_EQ(receipt.to_json()["process_id"], 42);
}

}  // namespace
