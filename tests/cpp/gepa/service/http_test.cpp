/*
 * Checks the parts of the HTTP layer that need no socket: building responses, turning optimizer
 * errors into statuses, reading paths and query values, and routing. Functions are called
 * directly, often over a table of named cases, and the routing tests hand self-made requests and a
 * runtime that was never started to route_request. Response bodies are partly compared as text, so
 * key order and indentation count as behaviour, and partly parsed where only single members
 * matter. The last test ties the route table to the served contract, so a new route needs an entry
 * in both.
 */
#include "gepa/service/http.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gepa/service/routes.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "support/outcome.hpp"

namespace {

namespace service = quarn_gepa::service;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::OptimizerError;
using quarn_optimizer_platform::error::IoSource;

TEST(HttpExchange, ErrorBodyIsSevenPrettyLinesWithSortedKeys) {
  const service::HttpResponse response = service::error_response(404, "run_not_found", "no run");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.content_type, "application/json");
  // The caller gave no detail, yet the member is there as null, so clients find the same three
  // members in each error of this shape.
  EXPECT_EQ(response.body,
            "{\n  \"error\": {\n    \"code\": \"run_not_found\",\n    \"detail\": null,\n"
            "    \"message\": \"no run\"\n  }\n}");
  // The expected length is taken from the body, whose exact text was compared just above, so the
  // head is checked against known bytes.
  EXPECT_EQ(service::response_head(response),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n");
}

TEST(HttpExchange, JsonBodiesWriteEmptyContainersCompactly) {
  const auto response =
      service::json_response(200, Json{{"b", Json::array()}, {"a", Json::object()}, {"c", 1}});
  EXPECT_EQ(response.body, "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": 1\n}");
}

TEST(HttpExchange, ReasonPhrases) {
  struct Case { std::uint16_t status; const char* reason; };
  // 418 stands for a status without a phrase of its own, which falls back to the phrase of 500.
  const Case kCases[] = {{200, "OK"},          {201, "Created"},   {202, "Accepted"},
                         {204, "No Content"},  {400, "Bad Request"}, {404, "Not Found"},
                         {409, "Conflict"},    {422, "Unprocessable Entity"},
                         {501, "Not Implemented"}, {500, "Internal Server Error"},
                         {418, "Internal Server Error"}};
  for (const Case& c : kCases) EXPECT_EQ(service::reason_phrase(c.status), c.reason) << c.status;
}

TEST(HttpExchange, ErrorMappingByKind) {
  struct Case {
    const char* name;
    OptimizerError error;
    std::uint16_t status;
    const char* code;
    // Left empty where the expected message is simply the error's own to_string(); a text is given
    // where the exact wording matters.
    std::string message;
  };
  // The colon decides a conflict: "idempotency_conflict:" gives 409 and its message without the
  // "configuration error: " prefix, while the same 20 bytes without the colon are an ordinary
  // configuration error with 422. Cancellation and a bad state transition are 409 too. A
  // container's own 503 is not passed on but becomes 500, like the io, invariant and sqlite
  // errors.
  const Case kCases[] = {
      {"conflict", OptimizerError::config("idempotency_conflict: key k"), 409,
       "idempotency_conflict", "idempotency_conflict: key k"},
      {"conflict prefix only", OptimizerError::config("idempotency_conflict:"), 409,
       "idempotency_conflict", "idempotency_conflict:"},
      {"20 bytes", OptimizerError::config("idempotency_conflict"), 422, "invalid_config",
       "configuration error: idempotency_conflict"},
      {"config", OptimizerError::config("bad"), 422, "invalid_config",
       "configuration error: bad"},
      {"container", OptimizerError::container("down"), 422, "invalid_config", ""},
      {"json", OptimizerError::json("oops", 1, 2), 422, "invalid_config", ""},
      {"http", OptimizerError::http("refused"), 422, "invalid_config", ""},
      {"cancelled", OptimizerError::cancelled("r"), 409, "invalid_transition", ""},
      {"transition", OptimizerError::state_transition("a", "b", "t"), 409, "invalid_transition",
       ""},
      {"container status", OptimizerError::container_http_status("/x", 503, ""), 500, "internal",
       ""},
      {"io", OptimizerError::io("/p", IoSource::other("gone")), 500, "internal", ""},
      {"invariant", OptimizerError::invariant("x"), 500, "internal",
       "optimizer invariant violated: x"},
      {"sqlite", OptimizerError::sqlite(5, "busy"), 500, "internal", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto response = service::optimizer_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    const Json body = Json::parse(response.body);
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(body["error"]["detail"], nullptr);
    const std::string expected = c.message.empty() ? c.error.to_string() : c.message;
    EXPECT_EQ(body["error"]["message"], expected);
  }
}

TEST(HttpExchange, AlreadyRunningCarriesThePeerRecord) {
  // Here the detail is not null: the record of the process already running is passed through
  // unchanged. The message takes up the pid and the URL but leaves out the path "/db".
  const Json peer{{"code", "already_running"}, {"pid", 42}};
  const auto response = service::optimizer_error_response(
      OptimizerError::already_running(42, "http://127.0.0.1:1", "/db", "", peer));
  EXPECT_EQ(response.status, 409);
  const Json body = Json::parse(response.body);
  EXPECT_EQ(body["error"]["code"], "already_running");
  EXPECT_EQ(body["error"]["detail"], peer);
  EXPECT_EQ(body["error"]["message"], "already running pid=42 service_url=http://127.0.0.1:1");
}

TEST(HttpExchange, RunNotFoundQuotesTheId) {
  const auto response = service::run_not_found_response("a\"b\\c\n");
  // The id is quoted and escaped inside the message, and the message is escaped once more as JSON.
  // Parsing takes off the outer layer only, so the quote, the backslash and the newline of the id
  // still appear as two characters each.
  EXPECT_EQ(Json::parse(response.body)["error"]["message"], "no Run with id \"a\\\"b\\\\c\\n\"");
}

TEST(HttpExchange, SplitPathQuery) {
  // One target covers four rules: a repeated key keeps its last value (7, not 5), the empty piece
  // between the two ampersands is dropped, a key without "=" gets an empty value, and a pair is
  // split at its first "=", which leaves "b=c" for a.
  const auto split = service::split_path_query("/runs?limit=5&limit=7&&flag&a=b=c");
  EXPECT_EQ(split.path, "/runs");
  EXPECT_EQ(split.query, (service::QueryMap{{"a", "b=c"}, {"flag", ""}, {"limit", "7"}}));
  EXPECT_EQ(service::split_path_query("/x").query.size(), 0u);
  // A target that starts with its query has an empty path, which is not replaced by "/".
  EXPECT_EQ(service::split_path_query("?q=1").path, "");
}

TEST(HttpExchange, PathSegments) {
  // Empty segments are dropped, so leading, doubled and trailing slashes make no difference. The
  // router cases for "/health/" and "//health" below rely on this.
  EXPECT_EQ(service::path_segments("//runs///abc/"), (std::vector<std::string>{"runs", "abc"}));
  EXPECT_TRUE(service::path_segments("/").empty());
  EXPECT_TRUE(service::path_segments("").empty());
  // Percent escapes are left as they are, so an encoded slash stays inside its segment and cannot
  // change the number of segments the router goes by.
  EXPECT_EQ(service::path_segments("a%2Fb"), (std::vector<std::string>{"a%2Fb"}));
}

TEST(HttpExchange, StrictQueryU64) {
  struct Case { const char* name; const char* value; const char* outcome; std::uint64_t number; };
  // A single leading plus is accepted here, unlike in a Content-Length. 18446744073709551615 is
  // the largest 64-bit value, and one more has to be refused, not wrapped round to 0.
  const Case kCases[] = {
      {"plus", "+20", "ok", 20},
      {"leading zeros", "007", "ok", 7},
      {"max", "18446744073709551615", "ok", UINT64_MAX},
      {"empty", "", "configuration error: limit must be a non-negative integer", 0},
      {"negative", "-1", "configuration error: limit must be a non-negative integer", 0},
      {"fraction", "1.5", "configuration error: limit must be a non-negative integer", 0},
      {"overflow", "18446744073709551616",
       "configuration error: limit must be a non-negative integer", 0},
      {"lone plus", "+", "configuration error: limit must be a non-negative integer", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = service::strict_query_u64({{"limit", c.value}}, "limit", 3);
    EXPECT_EQ(quarn_test::outcome(read), c.outcome);
    if (read.ok()) {
      EXPECT_EQ(read.value(), c.number);
    }
  }
  // Only an absent key takes the default of 3; a key with an empty value is an error, as the
  // "empty" row shows.
  const auto absent = service::strict_query_u64({}, "limit", 3);
  ASSERT_OK(absent);
  EXPECT_EQ(absent.value(), 3u);
}

TEST(HttpExchange, NormalizeKey) {
  // Outer spaces and tabs are trimmed, letters are lowered, and both "-" and "." become "_".
  EXPECT_EQ(service::normalize_key("  Run-Finished.V1 \t"), "run_finished_v1");
  // Only ASCII letters are lowered: the B changes and the Ä stays as it is.
  EXPECT_EQ(service::normalize_key("ÄB"), "Äb");
}

// The router: method, then segment count, then literals.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  std::uint16_t status;
  const char* message;  // of a 404, else empty
};

TEST(RouteTable, UnknownRoutesAnswerTheRouteNotFoundError) {
  service::GepaServiceRuntime runtime;
  // The path names no existing file, so the rows that expect 200 are routes that answer without a
  // database.
  runtime.config.db_path = "/nonexistent/service.sqlite";
  // Methods are compared with their case, so "get" is unknown, and HEAD is not served as a GET.
  // The message repeats method and path as sent, without the query.
  const RouteCase kCases[] = {
      {"put", "PUT", "/runs", 404, "route not found: PUT /runs"},
      {"lower-case get", "get", "/health", 404, "route not found: get /health"},
      {"head", "HEAD", "/health", 404, "route not found: HEAD /health"},
      {"wrong method", "DELETE", "/health", 404, "route not found: DELETE /health"},
      {"query kept out", "GET", "/nope?x=1", 404, "route not found: GET /nope"},
      {"extra segment", "GET", "/health/x", 404, "route not found: GET /health/x"},
      {"missing segment", "POST", "/service", 404, "route not found: POST /service"},
      {"trailing slash", "GET", "/health/", 200, ""},
      {"doubled slash", "GET", "//health", 200, ""},
      {"query ignored", "GET", "/health?verbose=1", 200, ""},
      {"status", "GET", "/v1/optimizer/status", 200, ""},
      {"capabilities", "GET", "/v1/optimizer/capabilities", 200, ""},
  };
  for (const RouteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    service::HttpRequest request{c.method, c.target, {}, {}};
    const auto response = service::route_request(runtime, request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 404) {
      const Json body = Json::parse(response.body);
      EXPECT_EQ(body["error"]["code"], "run_not_found");
      EXPECT_EQ(body["error"]["message"], c.message);
      EXPECT_EQ(body["error"]["detail"], nullptr);
    }
  }
}

TEST(RouteTable, StatusAndCapabilitiesAnswerTheSameDocument) {
  service::GepaServiceRuntime runtime;
  const auto status = service::route_request(runtime, {"GET", "/v1/optimizer/status", {}, {}});
  const auto capabilities =
      service::route_request(runtime, {"GET", "/v1/optimizer/capabilities", {}, {}});
  EXPECT_EQ(status.body, capabilities.body);
  const Json document = Json::parse(status.body);
  EXPECT_EQ(document["algorithms"], Json::array({"gepa"}));
  EXPECT_EQ(document["compatibleTemplateIds"],
            Json::array({"optimizer.gepa.live.v1", "optimizer.run.v1"}));
  // The counts of recipes and of top-level members are fixed, so adding one to the document has to
  // be followed here.
  EXPECT_EQ(document["recipes"].size(), 4u);
  EXPECT_EQ(document.size(), 7u);
}

TEST(RouteTable, WebSocketRouteIsTakenBeforeTheTable) {
  std::string run_id;
  EXPECT_TRUE(service::is_websocket_route({"GET", "/runs/abc/ws?x=1", {}, {}}, run_id));
  // Read before the next calls, because they are given the same string to write to.
  EXPECT_EQ(run_id, "abc");
  EXPECT_FALSE(service::is_websocket_route({"POST", "/runs/abc/ws", {}, {}}, run_id));
  EXPECT_FALSE(service::is_websocket_route({"GET", "/runs/abc/ws/x", {}, {}}, run_id));
}

TEST(RouteTable, EveryPatternIsInTheServiceContract) {
  const std::string contract = service::text_response().body;
  for (const service::Route& route : service::route_table()) {
    // The line break, the indent of two and the closing colon match a key of that level in the
    // YAML text, so a path mentioned in a description, or one that merely starts the same, does
    // not count.
    EXPECT_NE(contract.find("\n  " + std::string(route.pattern) + ":\n"), std::string::npos)
        << route.pattern;
  }
  // Checked on its own because the WebSocket route is recognised by is_websocket_route and not by
  // the table the loop walks.
  EXPECT_NE(contract.find("\n  /runs/{run_id}/ws:\n"), std::string_view::npos);
  EXPECT_TRUE(contract.starts_with("openapi: 3.1.0\n"));
  EXPECT_NE(contract.find("\n  version: 1.1.0\n"), std::string_view::npos);
}

}  // namespace
