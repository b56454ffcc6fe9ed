// Raw-socket tests of the service's exchange: request reading, limits, the
// refusals of foreign origins and hosts, the token, and the answers of the
// service's own routes, byte for byte.

#include "gepa/service/exchange.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gepa/service/endpoints.hpp"
#include "gepa/service/service_ownership.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace/store.hpp"
#include "support/outcome.hpp"
#include "support/service_fixture.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace ownership = quarn_gepa::service::service_ownership;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;
using quarn_test::http_exchange;
using quarn_test::RawClient;
using quarn_test::RunningService;

// Builds the exact head a whole answer must start with, in fixed header order, so an added,
// missing or reordered header fails the byte comparison. Callers append the body themselves and
// pass its size in bytes, which ties the expected Content-Length to the body being compared.
std::string head_of(std::uint16_t status, std::string_view reason, std::string_view type,
                    std::size_t length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, type, length);
}

// Takes what follows the first blank line; the 4 skips the two line endings that form it. An
// answer with no blank line gives an empty string, so a cut-off head is not taken for a body.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// "HTTP/1.1 " is nine characters long, so the status digits sit at offsets 9 to 11 and twelve
// bytes are the least that hold them. A shorter answer, an empty one included, gives 0, which no
// test here expects.
std::uint16_t status_of(const std::string& answer) {
  if (answer.size() < 12) return 0;
  return static_cast<std::uint16_t>(std::stoi(answer.substr(9, 3)));
}

// The extra headers are pasted in as they are, so each must bring its own "\r\n". The last "\r\n"
// of the format is the blank line that ends the head.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra_headers);
}

// One service is shared by the whole suite, because starting one per test is not needed for these
// checks. Rows a test leaves in its database are seen by the tests after it, so a test that
// inserts rows has to delete them, and none may make the service stop.
class ServiceExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new RunningService([](service::GepaServiceConfig&, service::ServiceStartOptions& options) {
      // With both deadlines at 300 ms, the tests that wait for a cut end well within their
      // five-second reads. The other tests of the suite live under the same deadlines and must
      // send their heads and bodies in time.
      options.limits.head_timeout = std::chrono::milliseconds(300);
      options.limits.body_timeout = std::chrono::milliseconds(300);
    });
    ASSERT_TRUE(service_->ready()) << service_->error().value_or("");
  }
  static void TearDownTestSuite() {
    delete service_;
    // Repeated runs in one process go through the set-up again, so the pointer does not keep the
    // address of a deleted service in between.
    service_ = nullptr;
  }
  static std::uint16_t port() { return service_->port(); }
  static RunningService* service_;
};

RunningService* ServiceExchange::service_ = nullptr;

TEST_F(ServiceExchange, HealthIsAnsweredByteForByte) {
  // The service runs inside the test process, so the identity read here is the one /health has to
  // report.
  const auto identity = ownership::ProcessIdentity::current();
  // Doubled braces are fmt's escape for single ones. Keys are expected in sorted order with an
  // indent of two, and a digest or start identity that could not be read is expected as an empty
  // string, not as null.
  const std::string body = fmt::format(
      "{{\n  \"process\": {{\n    \"exe_digest\": \"{}\",\n    \"ownership_protocol\": 2,\n"
      "    \"pid\": {},\n    \"start_identity\": \"{}\"\n  }},\n  \"status\": \"ok\"\n}}",
      identity.exe_digest.value_or(""), identity.pid, identity.start_identity.value_or(""));
  EXPECT_EQ(http_exchange(port(), get("/health")),
            head_of(200, "OK", "application/json", body.size()) + body);
}

TEST_F(ServiceExchange, UnknownRouteHeadAndBody) {
  const std::string body =
      "{\n  \"error\": {\n    \"code\": \"run_not_found\",\n    \"detail\": null,\n"
      "    \"message\": \"route not found: PUT /runs\"\n  }\n}";
  // The request has no Host header and still reaches the router. "?x=1" is absent from the
  // expected message, which names the method and the path alone.
  EXPECT_EQ(http_exchange(port(), "PUT /runs?x=1 HTTP/1.1\r\n\r\n"),
            head_of(404, "Not Found", "application/json", body.size()) + body);
}

TEST_F(ServiceExchange, WhoamiIsTheHeartbeatWithoutLastSeen) {
  const std::string answer = http_exchange(port(), get("/whoami"));
  ASSERT_EQ(status_of(answer), 200);
  const Json whoami = Json::parse(body_of(answer));
  const auto& runtime = service_->runtime();
  // Passing no last-seen time builds the payload without that member. The start time is taken from
  // the running service and not from a clock, since otherwise the two documents could not be
  // equal.
  EXPECT_EQ(whoami, ownership::owned_heartbeat_payload(runtime.config, runtime.service_url,
                                                       runtime.started_at, std::nullopt));
  EXPECT_FALSE(whoami.contains("last_seen"));
  EXPECT_EQ(whoami["service_url"], runtime.service_url);
  EXPECT_EQ(whoami["bind"], runtime.config.bind_addr);
  EXPECT_EQ(whoami["kind"], "gepa-service");
}

TEST_F(ServiceExchange, OpenapiIsServedUnchanged) {
  const std::string_view contract = service::openapi_document();
  EXPECT_EQ(http_exchange(port(), get("/openapi.yaml")),
            head_of(200, "OK", "application/yaml", contract.size()) + std::string(contract));
}

TEST_F(ServiceExchange, ContentLengthForms) {
  // "5" reads five bytes; a length that is not digits alone ("+5" among
  // them: a proxy in front may read it otherwise), a second length or a
  // transfer coding is refused before routing, never read as no body.
  struct Case { const char* name; const char* headers; std::uint16_t status; };
  // A 404 means the length was accepted and the request went on to the router, which knows no
  // /nope; 400 and 501 mean it was refused earlier. The last row fixes the precedence: a transfer
  // coding beside a valid length is still 501.
  const Case kCases[] = {
      {"digits", "Content-Length: 5\r\n", 404},
      {"plus", "Content-Length: +5\r\n", 400},
      {"plus eight", "Content-Length: +8\r\n", 400},
      {"letters", "Content-Length: abc\r\n", 400},
      {"digits then letters", "Content-Length: 12abc\r\n", 400},
      {"negative", "Content-Length: -1\r\n", 400},
      {"empty", "Content-Length: \r\n", 400},
      {"overflow", "Content-Length: 99999999999999999999999\r\n", 400},
      {"repeated", "Content-Length: 5\r\ncontent-length: 5\r\n", 400},
      {"chunked", "Transfer-Encoding: chunked\r\n", 501},
      {"chunked beside a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 501},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Five body bytes are sent whatever the headers say. A reader that took "+8" for 8 would lack
    // three bytes, while the expected 400 depends on the header alone.
    const std::string answer =
        http_exchange(port(), fmt::format("POST /nope HTTP/1.1\r\n{}\r\nhello", c.headers));
    EXPECT_EQ(status_of(answer), c.status) << answer;
    if (c.status == 400 || c.status == 501) {
      // A refusal made before routing still has to carry the JSON error envelope. Only the
      // presence of a code is checked here, not its text.
      EXPECT_TRUE(Json::parse(body_of(answer))["error"]["code"].is_string()) << answer;
    }
  }
}

TEST_F(ServiceExchange, LimitsAreAnsweredBeforeRouting) {
  struct Case {
    const char* name;
    std::string request;
    std::uint16_t status;
  };
  std::string many_headers = "GET /health HTTP/1.1\r\n";
  // Indexes 0 to 100 make 101 headers, one more than is allowed, each with a name of its own so
  // that no repeated name is involved.
  for (int index = 0; index < 101; ++index) many_headers += fmt::format("X-{}: 1\r\n", index);
  many_headers += "\r\n";
  // The numbers sit just past their limits: 16 MiB is 16777216 bytes, so 16777217 is the first
  // length refused, and 4097 is one past 4 KiB. The huge length still fits 64 bits and is
  // therefore too large (413), whereas a number that overflows 64 bits is malformed (400), as the
  // length forms above show. No announced body is sent, so the head alone must bring the answer.
  const Case kCases[] = {
      {"body over 16 MiB", "POST /runs HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"huge length", "POST /runs HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 413},
      {"header line over 8 KiB",
       "GET /health HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"101 headers", many_headers, 431},
      // A route that reads no body does not read a large one either.
      {"GET body over 4 KiB", "GET /health HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer = http_exchange(port(), c.request);
    EXPECT_EQ(status_of(answer), c.status);
    // The three statuses 413, 414 and 431 share one error code, so a client that needs to tell
    // them apart has to look at the status.
    EXPECT_EQ(Json::parse(body_of(answer))["error"]["code"], "request_too_large");
  }
  // 100 header lines are still served.
  std::string hundred = "GET /health HTTP/1.1\r\n";
  // Neither a Host nor another header is added, so the count is exactly 100 and the limit is shown
  // to include that number.
  for (int index = 0; index < 100; ++index) hundred += fmt::format("X-{}: 1\r\n", index);
  EXPECT_EQ(status_of(http_exchange(port(), hundred + "\r\n")), 200);
}

TEST_F(ServiceExchange, LimitAnswersReachAClientStillSending) {
  // Closing with the rest of the request unread would reset the connection,
  // and the client would read ECONNRESET instead of the answer.
  struct Case { const char* name; std::string request; std::uint16_t status; };
  // The two line cases stop without a line ending, so the limit has to act on a line that is still
  // growing and cannot wait for its end.
  const Case kCases[] = {
      {"body over 16 MiB", "POST /runs HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"request line over 8 KiB", "GET /" + std::string(9000, 'a'), 414},
      {"header line over 8 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(9000, 'a'), 431},
  };
  // One MiB (1 << 20 bytes) follows the part that already breaks the limit, so the client is still
  // sending while the service refuses.
  const std::string more(1 << 20, 'x');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    // A failed send is recorded but does not end the case, so the checks on the answer and the
    // close below still run and show what the client got.
    EXPECT_TRUE(client.send(more));
    bool closed = false;
    const std::string answer = client.read_all(std::chrono::seconds(10), &closed);
    // An errno of 0 together with a close tells an orderly end of the stream from a reset, which
    // could otherwise hide behind a partly read answer.
    EXPECT_EQ(client.read_errno(), 0);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServiceExchange, MalformedRequestsCloseWithoutAnAnswer) {
  // In turn: a request line with nothing after the method, an empty line in place of a request
  // line, and a byte outside ASCII in the target. The escape \xff ends at the space, which is not
  // a hex digit; a letter from a to f there would become part of it.
  const char* kRequests[] = {"GET\r\n\r\n", "\r\n", "GET /health\xff HTTP/1.1\r\n\r\n"};
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    RawClient client(port());
    ASSERT_TRUE(client.send(request));
    bool closed = false;
    // An empty read alone would also fit a service that keeps the connection open and says
    // nothing. The closed flag is what proves the close, and the five seconds only bound the wait.
    EXPECT_EQ(client.read_all(std::chrono::seconds(5), &closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServiceExchange, SlowClientIsCutAtTheReadTimeOut) {
  // The head time-out is 300 ms here; a client that sends part of its head
  // and then trickles is closed without an answer.
  RawClient client(port());
  // The head stops in the middle of the Host line and nothing more is sent, so only the head
  // deadline can end this connection.
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: 127"));
  bool closed = false;
  EXPECT_EQ(client.read_all(std::chrono::seconds(5), &closed), "");
  EXPECT_TRUE(closed);

  // A body that never arrives whole.
  RawClient slow_body(port());
  // This head is complete and announces ten bytes, of which three come, so it is the body deadline
  // that runs out here, not the head deadline.
  ASSERT_TRUE(slow_body.send("POST /service/stop HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  // The first half left the flag true; without the reset the last check could pass on that old
  // value.
  closed = false;
  EXPECT_EQ(slow_body.read_all(std::chrono::seconds(5), &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ServiceExchange, SilentClientDoesNotDelayOthers) {
  // Stays in scope until the end of the test, so this side does not close the silent connection
  // before /health is answered.
  RawClient silent(port());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(status_of(http_exchange(port(), get("/health"))), 200);
}

TEST_F(ServiceExchange, ForeignOriginsAndHostsAreRefused) {
  const std::string own = service_->runtime().service_url;
  const std::string own_host = own.substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string headers;
    std::uint16_t status;
  };
  const Case kCases[] = {
      {"no origin", "", 200},
      {"own origin", "Origin: " + own + "\r\n", 200},
      {"origin of the host addressed", "Host: localhost:1\r\nOrigin: http://localhost:1\r\n", 200},
      {"foreign origin", "Origin: http://evil.example\r\n", 403},
      {"null origin", "Origin: null\r\n", 403},
      {"origin on another port", "Origin: http://127.0.0.1:1\r\n", 403},
      {"rebound host", "Host: evil.example:" + std::to_string(port()) + "\r\n", 403},
      {"localhost host", "Host: localhost\r\n", 200},
      {"ipv6 loopback host", "Host: [::1]:80\r\n", 200},
      {"other loopback", "Host: 127.0.0.2\r\n", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The service's own Host is added only where the case brings none, so no request carries two
    // Host headers.
    const bool sets_host = c.headers.find("Host:") != std::string::npos;
    const std::string request =
        fmt::format("GET /whoami HTTP/1.1\r\n{}{}\r\n",
                    sets_host ? "" : "Host: " + own_host + "\r\n", c.headers);
    const std::string answer = http_exchange(port(), request);
    EXPECT_EQ(status_of(answer), c.status);
    if (c.status == 403) {
      EXPECT_EQ(Json::parse(body_of(answer))["error"]["code"], "forbidden");
    }
  }
  // The handshake is refused the same way, before the run is looked up.
  const std::string handshake = http_exchange(
      port(), "GET /runs/r/ws HTTP/1.1\r\nOrigin: http://evil.example\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n");
  EXPECT_EQ(status_of(handshake), 403);
}

TEST_F(ServiceExchange, ServiceStopIdleAndBusy) {
  const std::string idle_body =
      "{\n  \"instance_id\": null,\n  \"message\": \"no active runs; service may stop\",\n"
      "  \"status\": \"ok\"\n}";
  // A stop request without a body only asks whether a stop would be allowed; the same service goes
  // on to answer the later requests of this test.
  EXPECT_EQ(http_exchange(port(), "POST /service/stop HTTP/1.1\r\n\r\n"),
            head_of(200, "OK", "application/json", idle_body.size()) + idle_body);
  {
    // The braces end this store before the request below, so the test holds no database connection
    // of its own while the service answers.
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(service_->db_path()));
    // A paused run whose pause ends far in the future does not count as active, so the next stop
    // request is still answered 200.
    quarn_test::insert_row(store.connection(), "run_requests",
                           {{"request_id", "runreq_paused"}, {"run_id", "run-p"},
                            {"status", "paused"}, {"submitted_at", "2026-01-01T00:00:00Z"},
                            {"pause_expires_at", "2999-01-01 00:00:00"}});
  }
  EXPECT_EQ(status_of(http_exchange(port(), "POST /service/stop HTTP/1.1\r\n\r\n")), 200);
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(service_->db_path()));
    // The queued row joins the paused one, which is still there. The expected count of 1, not 2,
    // shows again that only the queued run stands in the way.
    quarn_test::insert_row(store.connection(), "run_requests",
                           {{"request_id", "runreq_queued"}, {"run_id", "run-q"},
                            {"status", "queued"}, {"submitted_at", "2026-01-01T00:00:01Z"}});
  }
  const std::string busy_body =
      "{\n  \"error\": {\n    \"code\": \"service_stop_refused_runs_active\",\n"
      "    \"detail\": {\n      \"active_run_count\": 1,\n      \"instance_id\": null\n    },\n"
      "    \"message\": \"refuse-stop: 1 run(s) are still queued, leased, or running\"\n  }\n}";
  EXPECT_EQ(http_exchange(port(), "POST /service/stop HTTP/1.1\r\n\r\n"),
            head_of(409, "Conflict", "application/json", busy_body.size()) + busy_body);
  {
    ASSERT_OK_AND_ASSIGN(auto store, workspace::WorkspaceStore::open(service_->db_path()));
    // Clears both rows for the rest of the suite. A queued row left behind would turn the 200
    // answers expected by the next test into 409.
    ASSERT_OK(store.connection().exec("DELETE FROM run_requests"));
  }
}

TEST_F(ServiceExchange, ServiceStopBodiesAreReadStrictly) {
  // A stop is asked only by a body that is exactly the stop request; any
  // other member (a mistyped one beside "stop": true among them) is refused
  // and the service keeps serving.
  struct Case { const char* name; const char* body; std::uint16_t status; };
  // No row is the plain stop request with true alone, since that would ask the shared service to
  // stop. The repeated member needs a reader that notices duplicates while parsing, because a
  // parsed object holds one value per name.
  const Case kCases[] = {
      {"unknown member beside stop", R"({"stop": true, "force": true})", 422},
      {"unknown member alone", R"({"halt": true})", 422},
      {"stop repeated", R"({"stop": true, "stop": true})", 422},
      {"stop not a boolean", R"({"stop": "yes"})", 422},
      {"not json", "stop", 422},
      {"stop false asks only", R"({"stop": false})", 200},
      {"empty object asks only", "{}", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The length is counted from the body itself, so a refusal here is due to the content and not
    // to a wrong Content-Length.
    const std::string answer = http_exchange(
        port(), fmt::format("POST /service/stop HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                            std::string_view(c.body).size(), c.body));
    EXPECT_EQ(status_of(answer), c.status) << answer;
  }
  EXPECT_EQ(status_of(http_exchange(port(), get("/health"))), 200);
}

// The memory an answer freed goes back to the system after the answer, at
// most once per interval: a burst of answers costs one hand-back, and the
// first answer after a quiet interval hands back again.
TEST(ServiceAnswerMemory, AnswersHandTheFreedMemoryBackAtMostOncePerInterval) {
  // Time moves only through advance(), so the edge of the interval can be hit to the millisecond
  // without sleeping. The counter is captured by reference and has to outlive the hand-back
  // object, hence the order of these declarations.
  quarn_optimizer_platform::system::ManualClock clock;
  int handed_back = 0;
  service::FreeMemoryHandBack hand_back(std::chrono::seconds(1), [&] { ++handed_back; }, clock);
  EXPECT_TRUE(hand_back.after_answer());
  EXPECT_FALSE(hand_back.after_answer());
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(hand_back.after_answer());
  // 999 ms plus 1 ms is exactly the interval since the first hand-back, so its end counts as
  // passed. It also shows that refused calls do not restart the interval: if the call at 999 ms
  // did, this one would be refused as well.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(hand_back.after_answer());
  EXPECT_EQ(handed_back, 2);
}

// Every answer a connection thread routes goes through the hand-back (here
// without an interval, so each one hands back), once the answer is written.
TEST(ServiceAnswerMemory, EachRoutedAnswerHandsBack) {
  // The mutex guards the counter, which service threads raise and the test reads; the condition is
  // signalled after each raise.
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int handed_back = 0;
  };
  // A static can be used in the callback below without a capture. It also keeps its value between
  // repeated runs in one process, which is why the counter is set to 0 first.
  static Count count;
  {
    const std::lock_guard guard(count.mutex);
    count.handed_back = 0;
  }
  RunningService running([](service::GepaServiceConfig&, service::ServiceStartOptions& options) {
    // Called on a thread of the service, so the counter is changed under the mutex and the waiting
    // test is woken.
    options.release_free_memory = [] {
      const std::lock_guard guard(count.mutex);
      ++count.handed_back;
      count.changed.notify_all();
    };
    options.answer_memory_hand_back_interval = std::chrono::nanoseconds(0);
  });
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  int before = 0;
  {
    const std::lock_guard guard(count.mutex);
    // Later counts are compared with this one, so hand-backs made before the first request do not
    // matter.
    before = count.handed_back;
  }
  for (int answer = 1; answer <= 2; ++answer) {
    SCOPED_TRACE(answer);
    ASSERT_EQ(status_of(http_exchange(running.port(), get("/openapi.yaml"))), 200);
    std::unique_lock held(count.mutex);
    // The client can have its whole answer before the hand-back runs, since that comes after the
    // write, so the count has to be waited for. The wait accepts any count from the target up, and
    // the exact comparison after it, made with the mutex held again, catches an answer that handed
    // back twice.
    ASSERT_TRUE(count.changed.wait_for(held, std::chrono::seconds(30),
                                       [&] { return count.handed_back >= before + answer; }))
        << "no hand-back of the memory after answer " << answer;
    EXPECT_EQ(count.handed_back, before + answer);
  }
}

TEST(ServiceToken, EveryRouteButHealthNeedsTheBearerToken) {
  RunningService running([](service::GepaServiceConfig& config, service::ServiceStartOptions&) {
    config.auth_token = "s3cret";
  });
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  struct Case { const char* name; std::string request; std::uint16_t status; };
  // The wrong token has the right length and differs in its last character only, so nothing short
  // of a full comparison refuses it. The scheme's case is ignored. An unknown route gives 401 and
  // not 404, which shows the token is checked before the router is asked.
  const Case kCases[] = {
      {"health open", get("/health"), 200},
      {"no token", get("/whoami"), 401},
      {"wrong token", get("/whoami", "Authorization: Bearer s3cre7\r\n"), 401},
      {"other scheme", get("/whoami", "Authorization: Basic s3cret\r\n"), 401},
      {"token", get("/whoami", "Authorization: Bearer s3cret\r\n"), 200},
      {"scheme in any case", get("/whoami", "Authorization: bearer s3cret\r\n"), 200},
      {"unknown route still guarded", get("/nope"), 401},
      {"websocket guarded", get("/runs/r/ws"), 401},
      // Answered on the head: the announced body never comes.
      {"token checked before the body", "POST /runs HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
       401},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer = http_exchange(running.port(), c.request);
    EXPECT_EQ(status_of(answer), c.status);
    if (c.status == 401) {
      EXPECT_EQ(Json::parse(body_of(answer))["error"]["code"], "unauthorized");
    }
  }
}

}  // namespace

namespace {

TEST(ServiceConnections, SlowClientsLockNobodyOut) {
  // The default head deadline (30 s): none of these is cut while /health is
  // asked.
  RunningService running;
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  // The two vectors own their clients, so all 350 connections stay open until the test ends.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int index = 0; index < 300; ++index) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int index = 0; index < 50; ++index) {
    trickling.push_back(std::make_unique<RawClient>(running.port()));
    ASSERT_TRUE(trickling.back()->connected());
  }
  // Ends after the Host line without the blank line that would finish the head, so all the
  // trickling clients stay in the reading state.
  const std::string partial_head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The outer loop goes over the letters, so the fifty heads grow side by side, one byte per
  // client and round: 39 letters make 1950 small sends.
  for (const char letter : partial_head) {
    for (auto& client : trickling) ASSERT_TRUE(client->send(std::string_view(&letter, 1)));
  }
  EXPECT_EQ(status_of(http_exchange(running.port(), get("/health"))), 200);
}

TEST(ServiceConnections, TokenlessHeadsWithUnsentBodiesHoldNoThread) {
  RunningService running([](service::GepaServiceConfig& config, service::ServiceStartOptions&) {
    config.auth_token = "s3cret";
  });
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  // As many tokenless heads as there are answering threads, each announcing
  // a body it never sends, on the one route that takes no token.
  std::vector<std::unique_ptr<RawClient>> holding;
  for (int index = 0; index < 256; ++index) {
    holding.push_back(std::make_unique<RawClient>(running.port()));
    // 4096 is the largest body a GET may announce here, so these heads are not turned away with
    // 413 for their length.
    ASSERT_TRUE(holding.back()->send(
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n"));
  }
  // A POST on the same path is no way around the token.
  RawClient posting(running.port());
  ASSERT_TRUE(posting.send("POST /health HTTP/1.1\r\nContent-Length: 4096\r\n\r\n"));
  EXPECT_EQ(status_of(posting.read_all()), 401);
  const std::string token = "Authorization: Bearer s3cret\r\n";
  // Both this route and the stop below need the token, and both must be answered while the 256
  // connections are still open.
  EXPECT_EQ(status_of(http_exchange(running.port(), get("/workspace", token))), 200);
  EXPECT_EQ(status_of(http_exchange(
                running.port(), fmt::format("POST /service/stop HTTP/1.1\r\n{}\r\n", token))),
            200);
}

TEST(ServiceConnections, FullCapsAreAnsweredWithTheErrorEnvelope) {
  RunningService running([](service::GepaServiceConfig&, service::ServiceStartOptions& options) {
    // Caps of one thread and four unfinished heads let a handful of clients fill them.
    options.max_connection_threads = 1;
    options.max_pending_heads = 4;
    // The long body deadline keeps the only thread occupied for the whole test. With a short one
    // it would come free midway and /whoami would no longer find the service busy.
    options.limits.body_timeout = std::chrono::seconds(30);
  });
  ASSERT_TRUE(running.ready()) << running.error().value_or("");
  // One thread, held by a body that does not come.
  RawClient holding(running.port());
  // The complete head hands this connection to the thread, which then waits for the seven body
  // bytes still missing.
  ASSERT_TRUE(holding.send("POST /nope HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  // /health is answered by the connection loop itself, never busy.
  EXPECT_EQ(status_of(http_exchange(running.port(), get("/health"))), 200);
  // The head is read normally, but no thread is free to answer it, so the request is refused with
  // 503 and not queued.
  const std::string busy = http_exchange(running.port(), get("/whoami"));
  EXPECT_EQ(status_of(busy), 503);
  EXPECT_EQ(Json::parse(body_of(busy))["error"]["code"], "service_busy");
  // Four heads being read; the fifth connection is answered at once.
  std::vector<std::unique_ptr<RawClient>> waiting;
  // These clients send nothing, so each takes one of the four places for unfinished heads. The
  // holding client takes none, as its head is complete.
  for (int index = 0; index < 4; ++index) {
    waiting.push_back(std::make_unique<RawClient>(running.port()));
  }
  RawClient fifth(running.port());
  // The fifth client sends nothing either, so its 503 cannot depend on a request having been read.
  const std::string refused = fifth.read_all();
  EXPECT_EQ(status_of(refused), 503);
  EXPECT_EQ(Json::parse(body_of(refused))["error"]["code"], "service_busy");
}

}  // namespace
