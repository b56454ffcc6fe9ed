// The WebSocket codec and run stream over a socket pair: one end is the
// service's Connection, the other the test's client speaking raw frames.

#include "gepa/service/websocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/workspace/store.hpp"
#include "support/outcome.hpp"
#include "support/scratch_dir.hpp"
#include "support/workspace_rows.hpp"

namespace {

namespace service = quarn_gepa::service;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::Json;
using quarn_optimizer_platform::Result;
using quarn_optimizer_platform::files::UniqueFd;
using Kind = service::WebSocketIncoming::Kind;
using namespace std::chrono_literals;

// A masked client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool masked = true,
                         bool eight_byte_length = false) {
  std::string frame;
  // The high bit marks the frame as final, so each frame built here is a whole message. The low
  // four bits carry the opcode: 1 text, 2 binary, 8 close, 9 ping, 10 pong.
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t length = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The second byte holds the length itself up to 125. The values 126 and 127 there announce a
  // length in the next two or eight bytes instead, and the flag forces the eight-byte form on a
  // payload that would fit a shorter one.
  if (length <= 125 && !eight_byte_length) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (length <= 0xffff && !eight_byte_length) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    // High byte first: a payload of 126 bytes is announced as 00 7e.
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    // Also high byte first: 65536 goes out as 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  // The key sits between the length and the payload, unmasked itself, so that the reader can undo
  // the XOR below.
  if (masked) frame.append(key, 4);
  // Byte i is XORed with key byte i modulo 4: "hi" (68 69) becomes 7a 5d, and a fifth byte would
  // use 0x12 again.
  for (std::size_t index = 0; index < payload.size(); ++index) {
    frame.push_back(masked ? static_cast<char>(payload[index] ^ key[index % 4]) : payload[index]);
  }
  return frame;
}

// Both ends of a connected stream socket. A stream started on a pair keeps a reference to it in
// another thread, so the pair must be declared before the future of that stream: the future is
// then destroyed first, and its destructor waits for the thread.
struct SocketPair {
  SocketPair() {
    int fds[2];
    // A fatal assertion returns from its function, which a constructor does not allow, so this
    // check can only record the failure.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Each descriptor gets its owner here, so the pair closes both ends when it goes out of scope.
    server = service::Connection(UniqueFd(fds[0]));
    client = UniqueFd(fds[1]);
  }
  // Expects one call to take all the bytes. The call blocks while the socket's buffer is full, so
  // a test with a large payload sends from a second thread while the server end reads.
  void send(std::string_view bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion. Without it SIGPIPE
    // would end the whole test process.
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads exactly `count` bytes from the client end, fewer when the server
  // closes its end. Bytes that never come fail the test once `kQuietBound`
  // passes with none, and the client end is shut so that the server's side
  // ends too (a frame the server fails to send, such as a keep-alive ping,
  // would otherwise hold the test in `recv` until CTest kills it).
  std::string receive(std::size_t count) const {
    std::string out(count, '\0');
    std::size_t got = 0;
    // A stream socket may hand over a frame in pieces, so reads go on until the count is reached.
    // The bound starts anew at each round: it limits the silence between bytes, not the whole
    // read.
    while (got < count) {
      pollfd readable{client.get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(kQuietBound.count()));
      if (ready == 0) {
        ADD_FAILURE() << "the server sent no byte in " << kQuietBound.count() / 1000
                      << " s, " << got << " of " << count << " bytes read";
        ::shutdown(client.get(), SHUT_RDWR);
        break;
      }
      // A signal that interrupts the wait is no failure. Any other poll error falls through to the
      // read below, which then reports it.
      if (ready < 0 && errno == EINTR) continue;
      const ssize_t read = ::recv(client.get(), out.data() + got, count - got, 0);
      // Zero means that the peer ended the stream and a negative value that the read failed. Both
      // leave a short string, which callers tell by its size.
      if (read <= 0) break;
      got += static_cast<std::size_t>(read);
    }
    out.resize(got);
    return out;
  }
  // Far past any frame the server owes, even on a loaded machine.
  static constexpr std::chrono::milliseconds kQuietBound{30'000};
  // One server frame: opcode and payload; opcode 255 when the stream ended.
  std::pair<int, std::string> server_frame() const {
    const std::string head = receive(2);
    // An opcode has four bits, so 255 can't be mistaken for one from the wire.
    if (head.size() < 2) return {255, {}};
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7f;
    EXPECT_EQ(static_cast<std::uint8_t>(head[1]) & 0x80, 0) << "server frames are unmasked";
    // Reverses the length forms of client_frame: 126 is followed by two length bytes, 127 by
    // eight.
    if (length >= 126) {
      const std::string extended = receive(length == 126 ? 2 : 8);
      length = 0;
      // Folds the bytes high first: 01 00 gives 1, then 256. The cast to unsigned keeps a byte of
      // 0x80 or more from being sign-extended over the bits gathered so far.
      for (const char byte : extended) length = (length << 8) | static_cast<std::uint8_t>(byte);
    }
    return {static_cast<std::uint8_t>(head[0]) & 0x0f, receive(static_cast<std::size_t>(length))};
  }
  // Reads one frame that must be text. Control frames are not skipped, so a ping or close met here
  // fails the test and yields a null Json.
  Json server_json() const {
    const auto [opcode, payload] = server_frame();
    EXPECT_EQ(opcode, 1) << payload;
    if (opcode != 1) return nullptr;
    return Json::parse(payload);
  }
  // Closes the descriptor without a close frame, so the server end meets a bare end of stream.
  void close_client() { client.reset(); }

  // Starts with a default descriptor because the real one exists only once the constructor's body
  // has called socketpair.
  service::Connection server{UniqueFd()};
  UniqueFd client;
};

// The sample key of RFC 6455. The run stream tests send the same key, so their handshake expects
// this same accept value.
TEST(WebSocketCodec, AcceptValueOfTheRfcSample) {
  EXPECT_EQ(service::websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Tries both sides of each change of length form: 125 and 126, then 65535 and 65536.
TEST(WebSocketCodec, ServerFrameLengthForms) {
  // Heads with a zero byte are built with an explicit size, since construction from a plain
  // literal would stop at the first zero.
  struct Case { std::size_t length; std::string head; };
  const Case kCases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    const std::string frame = service::encode_server_frame(1, std::string(c.length, 'x'));
    // Compares the head alone and then the total size: a payload of 126 bytes makes a frame of 4 +
    // 126 = 130 bytes.
    EXPECT_EQ(frame.substr(0, c.head.size()), c.head);
    EXPECT_EQ(frame.size(), c.head.size() + c.length);
  }
}

// Each case feeds one frame to a fresh connection. Where the outcome is an error, the kind and
// text columns are not looked at.
TEST(WebSocketCodec, ReadsClientFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;
    Kind kind;
    std::string text;
  };
  // 65536 bytes is the largest payload accepted; the case after it sends one more and is refused.
  const std::string at_limit(65536, 'a');
  // The two broken texts differ in kind. The byte ff can't occur in UTF-8 at all, while e2 82 is
  // the start of a three-byte sequence that the frame ends too early. The close payload 03 e8 is
  // status code 1000.
  const Case kCases[] = {
      {"masked text", client_frame(1, "hi"), "ok", Kind::Text, "hi"},
      {"text at 64 KiB in the 8-byte form", client_frame(1, at_limit, true, true), "ok", Kind::Text,
       at_limit},
      {"text past 64 KiB", client_frame(1, std::string(65537, 'a')),
       "configuration error: WebSocket client frame exceeds 64 KiB", Kind::Idle, ""},
      {"pong", client_frame(10, "p"), "ok", Kind::Idle, ""},
      {"close", client_frame(8, "\x03\xe8"), "ok", Kind::Closed, ""},
      {"unmasked text", client_frame(1, "hi", false),
       "configuration error: WebSocket client frames must be masked", Kind::Idle, ""},
      {"binary", client_frame(2, "b"), "configuration error: unsupported WebSocket opcode 2",
       Kind::Idle, ""},
      {"continuation", client_frame(0, "c"),
       "configuration error: unsupported WebSocket opcode 0", Kind::Idle, ""},
      {"not utf-8", client_frame(1, "a\xff"),
       "configuration error: invalid utf-8 sequence of 1 bytes from index 1", Kind::Idle, ""},
      {"cut short", client_frame(1, "a\xe2\x82"),
       "configuration error: incomplete utf-8 byte sequence from index 1", Kind::Idle, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Sent from a thread because a 64 KiB frame need not fit the socket's buffer; a send on this
    // thread could block with nobody reading.
    std::thread writer([&] { pair.send(c.bytes); });
    const auto read = service::read_websocket_frame(pair.server, 2000ms, 2000ms);
    // Joined before the checks, since the loop may move on early and destroying a thread that is
    // still joinable ends the process.
    writer.join();
    EXPECT_EQ(quarn_test::outcome(read), c.outcome);
    // A failed result holds no value to compare.
    if (!read.ok()) continue;
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->text, c.text);
  }
}

TEST(WebSocketCodec, PingIsAnsweredWithAPong) {
  SocketPair pair;
  // A frame this small fits the socket's buffer, so it can be sent before anyone reads.
  pair.send(client_frame(9, "abc"));
  const auto read = service::read_websocket_frame(pair.server, 2000ms, 2000ms);
  ASSERT_OK(read);
  EXPECT_EQ(read->kind, Kind::Idle);
  // 8a is the final bit with opcode 10, and 03 the length without a mask bit. The literal is split
  // because a hex escape takes in all hex digits that follow, so "abc" would become part of it.
  EXPECT_EQ(pair.receive(5), "\x8a\x03" "abc");
}

// Separates three kinds of silence: no byte at all is an idle read, the end of the stream is a
// closed one, and a frame left unfinished is an error.
TEST(WebSocketCodec, QuietAndClosedConnections) {
  SocketPair quiet;
  const auto idle = service::read_websocket_frame(quiet.server, 30ms, 30ms);
  ASSERT_OK(idle);
  EXPECT_EQ(idle->kind, Kind::Idle);
  quiet.close_client();
  const auto closed = service::read_websocket_frame(quiet.server, 2000ms, 2000ms);
  ASSERT_OK(closed);
  EXPECT_EQ(closed->kind, Kind::Closed);

  // A frame that begins and stops is given up at the frame time-out.
  SocketPair cut;
  // One byte of a header that needs at least two, so the frame has begun but can't be decoded.
  cut.send("\x81");
  // Looking for the prefix at position 0 only makes this a "starts with" check, which leaves the
  // rest of the message free.
  EXPECT_EQ(quarn_test::outcome(service::read_websocket_frame(cut.server, 2000ms, 30ms)).rfind(
                "io error at gepa service websocket frame", 0),
            0u);
}

TEST(WebSocketFrames, DecodeSubscribeAndControlFrames) {
  struct Case { const char* name; const char* text; const char* outcome; };
  // For a refused frame the outcome column is a word that the error must contain, not its full
  // text.
  const Case kCases[] = {
      {"type only", R"({"type":"subscribe"})", "ok"},
      {"array form", R"(["subscribe",["usage.tick"],4])", "ok"},
      {"extra key", R"({"type":"subscribe","lane":"run"})", "unknown"},
      {"negative since", R"({"type":"subscribe","since":-1})", "invalid"},
      {"repeated key", R"({"type":"subscribe","type":"subscribe"})", "duplicate"},
      {"no type", R"({"since":1})", "missing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto decoded = service::decode_subscribe_frame(c.text);
    const std::string outcome = quarn_test::outcome(decoded);
    if (std::string_view(c.outcome) == "ok") {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
      EXPECT_EQ(decoded.error().kind(), quarn_optimizer_platform::ErrorKind::Json);
    }
  }
  // In the array form the values go by position: the type, the kinds, then the sequence number to
  // start after.
  const auto array = service::decode_subscribe_frame(R"(["subscribe",["usage.tick"],4])");
  ASSERT_OK(array);
  EXPECT_EQ(array->since, 4u);
  // An explicit null counts as no time-out given, the same as leaving the key out.
  const auto pause = service::decode_control_frame(R"({"type":"pause","timeout_seconds":null})");
  ASSERT_OK(pause);
  EXPECT_FALSE(pause->timeout_seconds.has_value());
  // A key the frame does not know is refused rather than ignored.
  EXPECT_NE(quarn_test::outcome(service::decode_control_frame(R"({"type":"stop","x":1})")), "ok");
}

TEST(WebSocketFrames, NormalizeEventKinds) {
  EXPECT_EQ(service::normalize_event_kinds({" usage.tick ", "", "usage.tick", "frontier.updated"}),
            (std::set<std::string>{"frontier.updated", "usage.tick"}));
}

// ---- The run stream ----

// Events from a fixture feed file (one projected event per line), the Run
// record from the request row, run control recorded.
class FixtureSource final : public service::RunStreamSource {
 public:
  // Keeps only the path. The feed is opened anew at each poll, so it may be written after this
  // object is made, as the fixture's SetUp does.
  explicit FixtureSource(std::filesystem::path feed) : feed_(std::move(feed)) {}

  Result<std::vector<service::ProjectedRunEvent>> events(
      const workspace::WorkspaceRunRequestStatus&) const override {
    {
      // The count goes up before the feed is read, so a waiter woken by poll n knows that poll n
      // has begun, not that its events were sent. The scope ends the lock before the notification
      // and the file reading.
      std::lock_guard lock(mutex_);
      ++polls_;
    }
    polled_.notify_all();
    std::vector<service::ProjectedRunEvent> out;
    // A feed that can't be opened yields no lines and so an empty list, not an error.
    std::ifstream in(feed_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const Json event = Json::parse(line);
      // An event without a lane is taken to be in the lane "run".
      out.push_back({event["seq"].get<std::uint64_t>(), event["ts"], event["kind"],
                     event["payload"], event.value("lane", "run")});
    }
    return out;
  }
  Result<Json> run_record(workspace::WorkspaceStore&,
                          const workspace::WorkspaceRunRequestStatus& request) const override {
    // The status is the projected one, not the row's: a row with "completed" is shown as
    // "succeeded".
    Json run{{"run_id", request.run_id},
             {"status", std::string(service::project_request_status(request.status))}};
    std::lock_guard lock(mutex_);
    // Counts the records actually built, which lets a test tell a shared record from one made for
    // each stream.
    ++builds_;
    if (limits_spent_) {
      // A waiting run's record as the service projects it: the lease renewed
      // and the limit forecast made again at every poll's time.
      const std::string now = fmt::format("2026-01-01T00:{:02}:{:02}Z", polls_ / 60, polls_ % 60);
      const Json forecast{{"predicted_crossing_at", now}, {"seconds_to_limit", 60.0 + polls_},
                          {"updated_at", now}};
      run["lease_expires_at"] = now;
      // The limit is ten rollouts: with 2.0 spent, 8.0 remain and the utilization is 0.2. The
      // amounts change only through set_limits_spent, while the times change with the polls.
      run["limits"] = Json{
          {"events", Json::array({Json{{"source_kind", "budget_ledger_snapshot"},
                                       {"spent", *limits_spent_},
                                       {"timestamp", now}}})},
          {"generated_at", now},
          {"limits", Json::array({Json{{"definition", Json{{"limit_id", "rollouts"}}},
                                       {"forecast", forecast},
                                       {"remaining", 10.0 - *limits_spent_},
                                       {"reserved", 0.0},
                                       {"spent", *limits_spent_},
                                       {"utilization", *limits_spent_ / 10.0}}})},
          {"nearest_limit", forecast}};
    }
    return run;
  }
  // From now on the Run record carries limits with `spent` rollouts spent.
  void set_limits_spent(double spent) {
    // Tests call this while stream threads may be building records, so the value changes under the
    // same lock that those builds hold.
    std::lock_guard lock(mutex_);
    limits_spent_ = spent;
  }
  Result<std::optional<Json>> control(const service::GepaServiceRuntime&, std::string_view run_id,
                                      std::string_view action,
                                      std::optional<std::uint64_t> pause) const override {
    std::lock_guard lock(mutex_);
    // Written as action and pause seconds, such as "pause:1800", with a dash when no pause was
    // passed on.
    controls_.push_back(std::string(action) + ":" + (pause ? std::to_string(*pause) : "-"));
    // The answer says "running" whatever the action was, so the reply to a pause looks the same as
    // an ordinary status of a running run.
    return std::optional<Json>(Json{{"run_id", run_id}, {"status", "running"}});
  }
  // Leaves no entry in the list of controls; a test sees a step by the reply frame alone.
  Result<Json> step(const service::GepaServiceRuntime&, std::string_view run_id) const override {
    return Json{{"run_id", run_id}, {"stepped", true}};
  }
  // How many times a poll read the feed.
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  // Returns once the feed was read `count` times (or after a generous
  // bound, which fails the caller's check).
  void wait_for_polls(int count) const {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so a count already reached returns at once,
    // and a spurious wake-up waits again.
    polled_.wait_for(lock, 30s, [&] { return polls_ >= count; });
  }
  std::vector<std::string> controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
  }
  // How many Run records were built.
  int builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
  }

 private:
  std::filesystem::path feed_;
  // The interface's methods are const, so whatever they record or lock has to be mutable.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> controls_;
  mutable int polls_ = 0;  // guarded by mutex_
  mutable int builds_ = 0;  // guarded by mutex_
  // While this is empty the record has no limits at all, just the run's id and status.
  std::optional<double> limits_spent_;  // guarded by mutex_
  mutable std::condition_variable polled_;
};

// Runs the real handshake and stream over a real database file and replaces only the source of
// events, records and controls. The runtime is shared with the stream threads, so a test changes
// its settings before it starts a stream or after the earlier one has ended.
class RunStream : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.config.db_path = scratch_.file("service.sqlite");
    runtime_.websocket.subscribe_timeout = 2000ms;
    // Short enough that a test can wait for several polls without slowing the suite.
    runtime_.websocket.poll_interval = 20ms;
    set_status("running");
    std::ofstream feed(scratch_.file("feed.jsonl"));
    // Numbering starts at 13 as if earlier events had been dropped, which the truncation tests
    // rely on. Even numbers are usage ticks (14 and 16), odd ones scored candidates (13 and 15).
    for (int seq = 13; seq <= 16; ++seq) {
      const char* kind = seq % 2 == 0 ? "usage.tick" : "candidate.scored";
      feed << Json{{"seq", seq}, {"ts", "2026-01-01T00:00:00Z"}, {"kind", kind},
                   {"payload", Json{{"n", seq}}}, {"lane", "run"}}
                  .dump()
           << "\n";
    }
  }

  // Opens a connection of its own, so a test may call it while streams are polling the same
  // database.
  void set_status(const std::string& status, bool manual_step = false) {
    auto store = workspace::WorkspaceStore::open(runtime_.config.db_path);
    ASSERT_OK(store);
    // One change, so that a stream's poll never finds the run gone.
    ASSERT_OK(store->connection().exec("BEGIN IMMEDIATE"));
    // Replacing the row instead of updating it lets the same code serve both the first set-up and
    // later changes.
    ASSERT_OK(store->connection().exec("DELETE FROM run_requests"));
    quarn_test::insert_row(store->connection(), "run_requests",
                           {{"request_id", "runreq_1"}, {"run_id", "run-1"}, {"status", status},
                            {"manual_step", manual_step ? 1 : 0},
                            {"submitted_at", "2026-01-01T00:00:00Z"},
                            {"lease_expires_at", "2999-01-01 00:00:00"}});
    ASSERT_OK(store->connection().exec("COMMIT"));
  }

  // The connection header lists two tokens, so this request also shows that Upgrade is found among
  // others and whatever its case.
  service::HttpRequest upgrade_request() const {
    return {"GET",
            "/runs/run-1/ws",
            {{"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"},
             {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}},
            {}};
  }

  // Runs the handshake and stream on a thread; returns its outcome later.
  std::future<std::string> start(SocketPair& pair, const std::string& run_id = "run-1",
                                 std::optional<service::HttpRequest> request = std::nullopt) {
    // The run id and request are copied into the thread because the caller's may be temporaries;
    // the pair is held by reference and must outlive the returned future.
    return std::async(std::launch::async, [this, &pair, run_id, request] {
      // The pair still owns the server's descriptor when this returns. The shutdown that follows
      // is what lets the client read to the end of the stream instead of waiting out the quiet
      // bound.
      const auto status = service::handle_websocket_connection(
          pair.server, runtime_, request.value_or(upgrade_request()), run_id, source_);
      ::shutdown(pair.server.fd(), SHUT_RDWR);
      return status.ok() ? std::string("ok") : status.error().to_string();
    });
  }

  // Reads exactly the length of the expected answer, so the next bytes on the socket belong to the
  // first frame.
  void handshake(SocketPair& pair) {
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(pair.receive(expected.size()), expected);
  }

  // Members are built in this order: the source takes its feed path from the scratch directory,
  // which must therefore come first.
  quarn_test::ScratchDir scratch_{"quarn-ws"};
  service::GepaServiceRuntime runtime_;
  FixtureSource source_{scratch_.path() / "feed.jsonl"};
};

TEST_F(RunStream, RunningRunSendsEventsThenStatusUntilTheClientCloses) {
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  // Naming no kinds subscribes to all of them, which the answer shows as "*".
  pair.send(client_frame(1, R"({"type":"subscribe"})"));
  EXPECT_EQ(pair.server_json(), Json::parse(R"({"kinds":["*"],"replay":false,"type":"subscribed"})"));
  for (int seq = 13; seq <= 16; ++seq) {
    const Json event = pair.server_json();
    EXPECT_EQ(event["type"], "event");
    EXPECT_EQ(event["seq"], seq);
    // The source supplies a lane, but the frame leaves it out: type, seq, ts, kind and payload
    // make the five keys.
    EXPECT_FALSE(event.contains("lane"));
    EXPECT_EQ(event.size(), 5u);
  }
  EXPECT_EQ(pair.server_json(),
            Json::parse(R"({"run":{"run_id":"run-1","status":"running"},"type":"status"})"));
  pair.send(client_frame(8, ""));
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, SucceededRunReplaysAfterSinceWithTruncationThenTerminal) {
  // A run already finished is replayed: the stream sends what the feed holds, then a terminal
  // frame in place of a status, and closes by itself.
  set_status("completed");
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  // The two kinds are the same once trimmed. Asking for events after 10 when the feed starts at 13
  // means 11 and 12 are lost, hence the truncated frame. Of 13 to 16, just 14 and 16 are usage
  // ticks.
  pair.send(client_frame(1, R"({"type":"subscribe","kinds":["usage.tick"," usage.tick"],"since":10})"));
  EXPECT_EQ(pair.server_json(),
            Json::parse(R"({"kinds":["usage.tick"],"replay":true,"type":"subscribed"})"));
  EXPECT_EQ(pair.server_json(), Json::parse(R"({"earliest_seq":13,"type":"truncated"})"));
  EXPECT_EQ(pair.server_json()["seq"], 14);
  EXPECT_EQ(pair.server_json()["seq"], 16);
  EXPECT_EQ(pair.server_json(), Json::parse(R"({"replay":true,"run":{"run_id":"run-1",
      "status":"succeeded"},"type":"terminal"})"));
  EXPECT_EQ(pair.server_frame(), (std::pair<int, std::string>{8, ""}));
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, SinceJustBeforeTheFirstEventIsNotTruncatedAndCapitalsMatchNothing) {
  set_status("failed");
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  // The next event wanted after 12 is 13, the first one held, so nothing is missing. The kind
  // differs from the feed's in its capitals and matches no event, so the terminal frame follows at
  // once.
  pair.send(client_frame(1, R"({"type":"subscribe","kinds":["Usage.Tick"],"since":12})"));
  EXPECT_EQ(pair.server_json()["type"], "subscribed");
  EXPECT_EQ(pair.server_json()["type"], "terminal");
  EXPECT_EQ(pair.server_frame().first, 8);
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, ControlFrames) {
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  // No event has this kind, so the frames to expect are statuses and replies alone.
  pair.send(client_frame(1, R"({"type":"subscribe","kinds":["none"]})"));
  EXPECT_EQ(pair.server_json()["type"], "subscribed");
  EXPECT_EQ(pair.server_json()["type"], "status");
  pair.send(client_frame(1, R"({"type":"pause"})"));
  // The reply to the control frame, then the next poll's status.
  EXPECT_EQ(pair.server_json(),
            Json::parse(R"({"run":{"run_id":"run-1","status":"running"},"type":"status"})"));
  // The time-out of a cancel is dropped: zero is accepted here and the source sees a dash, while a
  // pause of zero is refused.
  pair.send(client_frame(1, R"({"type":"cancel","timeout_seconds":0})"));
  pair.send(client_frame(1, R"({"type":"pause","timeout_seconds":14400})"));
  pair.send(client_frame(1, R"({"type":"step"})"));
  bool stepped = false;
  // Status frames and the replies to the two frames before may come first, so up to 20 frames are
  // read before giving up.
  for (int frame = 0; frame < 20 && !stepped; ++frame) {
    stepped = pair.server_json().contains("step");
  }
  EXPECT_TRUE(stepped);
  // One second past the longest pause allowed; 14400 itself was accepted above.
  pair.send(client_frame(1, R"({"type":"pause","timeout_seconds":14401})"));
  Json refused = pair.server_json();
  while (refused["type"] == "status") refused = pair.server_json();
  EXPECT_EQ(refused["type"], "error");
  pair.close_client();
  EXPECT_EQ(outcome.get(), "ok");
  // A pause without a time-out became 1800 seconds. The refused pause never reached the source, or
  // a fourth entry would stand here. The list is complete because the stream has ended by now.
  EXPECT_EQ(source_.controls(),
            (std::vector<std::string>{"pause:1800", "cancel:-", "pause:14400"}));
}

TEST_F(RunStream, RefusedControlFramesAreAnsweredAndTheStreamGoesOn) {
  // The code and message the POST route would answer; then the stream still
  // takes control frames.
  struct Case { const char* frame; const char* code; const char* message; };
  // A null message means that only the code is checked. The first case shows that frame types are
  // matched with their case.
  const Case kCases[] = {
      {R"({"type":"STOP"})", "invalid_config",
       "configuration error: unknown WebSocket control frame type \"STOP\""},
      {R"({"type":"subscribe"})", "invalid_config",
       "configuration error: subscribe is only valid as the first WebSocket frame"},
      {R"({"type":"pause","timeout_seconds":0})", "invalid_config",
       "configuration error: pause.timeout_seconds must be between 1 and 14400"},
      {R"({"type":"pause","extra":1})", "invalid_config", nullptr},
      {"not json", "invalid_config", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.frame);
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    pair.send(client_frame(1, R"({"type":"subscribe","kinds":["none"]})"));
    EXPECT_EQ(pair.server_json()["type"], "subscribed");
    EXPECT_EQ(pair.server_json()["type"], "status");
    pair.send(client_frame(1, c.frame));
    // The refusal must be the very next frame: the record has not changed, so the polls in between
    // send no status.
    const Json refused = pair.server_json();
    EXPECT_EQ(refused["type"], "error") << refused;
    EXPECT_EQ(refused["error"]["code"], c.code) << refused;
    if (c.message != nullptr) {
      EXPECT_EQ(refused["error"]["message"], c.message) << refused;
    }
    pair.send(client_frame(1, R"({"type":"pause"})"));
    EXPECT_EQ(pair.server_json(),
              Json::parse(R"({"run":{"run_id":"run-1","status":"running"},"type":"status"})"));
    pair.close_client();
    EXPECT_EQ(outcome.get(), "ok");
  }
}

TEST_F(RunStream, SubscribeRefusals) {
  // Short, because this first client never sends a frame and the stream has to wait the time-out
  // out.
  runtime_.websocket.subscribe_timeout = 50ms;
  {
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    EXPECT_EQ(pair.server_json(), Json::parse(R"({"error":{"code":"invalid_config",
        "message":"subscribe frame is required"},"type":"error"})"));
    EXPECT_EQ(pair.server_frame().first, 8);
    EXPECT_EQ(outcome.get(), "ok");
  }
  // The earlier stream has ended, so no thread reads the setting while it changes.
  runtime_.websocket.subscribe_timeout = 2000ms;
  {
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    // A ping is answered but does not stand in for the subscription, so the refusal still follows
    // the pong.
    pair.send(client_frame(9, "hi"));
    EXPECT_EQ(pair.server_frame(), (std::pair<int, std::string>{10, "hi"}));
    EXPECT_EQ(pair.server_json()["error"]["message"], "subscribe frame is required");
    EXPECT_EQ(outcome.get(), "ok");
  }
  {
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    // A control frame that is valid later on is refused here because of its place. The stream
    // still ends with "ok": a refusal told to the client is not a failure of the handler.
    pair.send(client_frame(1, R"({"type":"stop"})"));
    EXPECT_EQ(pair.server_json()["error"]["message"], "first frame must be subscribe");
    EXPECT_EQ(outcome.get(), "ok");
  }
  {
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    pair.send(client_frame(1, R"({"type":"subscribe","lane":"x"})"));
    // Told why, then closed with a close frame.
    EXPECT_EQ(pair.server_json()["error"]["code"], "invalid_config");
    EXPECT_EQ(pair.server_frame().first, 8);
    EXPECT_EQ(outcome.get(), "ok");
  }
}

TEST_F(RunStream, HandshakeRefusalsAreHttpAnswers) {
  struct Case {
    const char* name;
    std::string run_id;
    service::HttpHeaders headers;
    std::uint16_t status;
  };
  // The first case lacks both the run and the headers and gets 404, which fixes the order: the run
  // is looked up before the headers are checked. The upgrade header must be the single token
  // "websocket" in any case, unlike the connection header.
  const Case kCases[] = {
      {"unknown run without upgrade headers", "nope", {}, 404},
      {"no upgrade headers", "run-1", {}, 400},
      {"upgrade with a second token", "run-1",
       {{"upgrade", "websocket, h2c"}, {"connection", "upgrade"}, {"sec-websocket-key", "k"}}, 400},
      {"no key", "run-1", {{"upgrade", "WebSocket"}, {"connection", "Upgrade"}}, 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto outcome = start(pair, c.run_id, service::HttpRequest{"GET", "/", c.headers, {}});
    // Waiting for the handler before reading works because the short answer stays in the socket's
    // buffer.
    EXPECT_EQ(outcome.get(), "ok");
    // All the server wrote, up to its end's close.
    const std::string answer = pair.receive(1 << 16);
    // "HTTP/1.1 " is nine characters long, so the status code stands at positions 9 to 11.
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status));
    if (c.status == 400) {
      EXPECT_NE(answer.find("WebSocket upgrade headers are required"), std::string::npos);
    }
  }
}

TEST_F(RunStream, DeletedRunSendsAnErrorFrame) {
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  pair.send(client_frame(1, R"({"type":"subscribe","kinds":["none"]})"));
  EXPECT_EQ(pair.server_json()["type"], "subscribed");
  EXPECT_EQ(pair.server_json()["type"], "status");
  {
    // Done through a second connection, as another process would; the block closes it before the
    // frames are read.
    auto store = workspace::WorkspaceStore::open(runtime_.config.db_path);
    ASSERT_OK(store);
    ASSERT_OK(store->connection().exec("DELETE FROM run_requests"));
  }
  Json frame;
  // Statuses may come before the error, but they are bounded so that a stream which never notices
  // the deletion fails the test instead of looping.
  for (int polls = 0; polls < 100; ++polls) {
    frame = pair.server_json();
    if (frame["type"] != "status") break;
  }
  EXPECT_EQ(frame, Json::parse(R"({"error":{"code":"run_not_found",
      "message":"no Run with id \"run-1\""},"type":"error"})"));
  EXPECT_EQ(pair.server_frame().first, 8);
  EXPECT_EQ(outcome.get(), "ok");
}

// Subscribes to every kind and reads the "subscribed" frame, the four
// fixture events and the first "status" frame.
void subscribe_and_read_first_poll(SocketPair& pair) {
  // Fits a run that is "running" with the fixture's own feed and no limits set, since the status
  // is compared as a whole. Call set_limits_spent only after this.
  pair.send(client_frame(1, R"({"type":"subscribe"})"));
  EXPECT_EQ(pair.server_json()["type"], "subscribed");
  for (int seq = 13; seq <= 16; ++seq) EXPECT_EQ(pair.server_json()["seq"], seq);
  EXPECT_EQ(pair.server_json(),
            Json::parse(R"({"run":{"run_id":"run-1","status":"running"},"type":"status"})"));
}

TEST_F(RunStream, PingsAreAnsweredWithoutPolling) {
  // The next poll is an hour away: every frame after the first poll is a
  // pong, and the feed was read once.
  runtime_.websocket.poll_interval = std::chrono::hours(1);
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  subscribe_and_read_first_poll(pair);
  // Each ping waits for its answer, so a frame of another kind in between would be caught at the
  // round where it came.
  for (int ping = 0; ping < 100; ++ping) {
    const std::string payload = "p" + std::to_string(ping);
    pair.send(client_frame(9, payload));
    const auto [opcode, answer] = pair.server_frame();
    ASSERT_EQ(opcode, 10) << answer;
    EXPECT_EQ(answer, payload);
  }
  // Had a ping woken the poll as well, the count would be near a hundred.
  EXPECT_EQ(source_.polls(), 1);
  pair.send(client_frame(8, ""));
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, StatusFramesOnlyWhenTheRunRecordChanged) {
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  subscribe_and_read_first_poll(pair);
  // Quiet polls send nothing; the next frame is the changed record.
  source_.wait_for_polls(3);
  set_status("paused");
  // A status sent by one of the quiet polls would be read here first, still saying "running", and
  // fail the comparison.
  EXPECT_EQ(pair.server_json(),
            Json::parse(R"({"run":{"run_id":"run-1","status":"paused"},"type":"status"})"));
  pair.send(client_frame(8, ""));
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, StatusFramesOnlyWhenTheRunChangedNotTheForecastsClock) {
  // Set before the stream starts, so that the first record sent already carries the limits.
  source_.set_limits_spent(2.0);
  SocketPair pair;
  auto outcome = start(pair);
  handshake(pair);
  pair.send(client_frame(1, R"({"type":"subscribe","kinds":["none"]})"));
  EXPECT_EQ(pair.server_json()["type"], "subscribed");
  const Json first = pair.server_json();
  EXPECT_EQ(first["type"], "status");
  EXPECT_EQ(first["run"]["limits"]["limits"][0]["spent"], 2.0);
  // Polls whose records differ only in the lease and the forecast's times
  // send nothing; the next frame is the run's change of state, then the
  // spending of a rollout.
  source_.wait_for_polls(5);
  set_status("paused");
  const Json paused = pair.server_json();
  EXPECT_EQ(paused["run"]["status"], "paused");
  // The new time shows that the frame carries the freshly built record: the clock values are left
  // out of the comparison, not out of what is sent.
  EXPECT_NE(paused["run"]["limits"]["generated_at"], first["run"]["limits"]["generated_at"]);
  const int polled = source_.polls();
  // Lets further polls pass after the pause, so that a frame sent for the clock alone would turn
  // up as the next one, with 2.0 still spent.
  source_.wait_for_polls(polled + 3);
  source_.set_limits_spent(3.0);
  const Json spent = pair.server_json();
  EXPECT_EQ(spent["run"]["status"], "paused");
  EXPECT_EQ(spent["run"]["limits"]["limits"][0]["spent"], 3.0);
  pair.send(client_frame(8, ""));
  EXPECT_EQ(outcome.get(), "ok");
}

TEST_F(RunStream, StreamsOfOneRunShareOneRecordBuildPerPollInterval) {
  // The shared records' clock moves only when told: every poll until then
  // falls within one interval.
  quarn_optimizer_platform::system::ManualClock clock;
  // Records are shared for 500 ms of the manual clock, so real time spent in the test does not age
  // them.
  runtime_.run_records = std::make_shared<service::SharedRunRecords>(500ms, clock);
  constexpr int kStreams = 4;
  // Held by pointer because each stream thread keeps a reference to its pair, which must not move
  // when the vector grows. Declared before the futures, so the threads end before their sockets
  // go.
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::future<std::string>> outcomes;
  for (int stream = 0; stream < kStreams; ++stream) {
    pairs.push_back(std::make_unique<SocketPair>());
    outcomes.push_back(start(*pairs.back()));
    handshake(*pairs.back());
    subscribe_and_read_first_poll(*pairs.back());
  }
  // The source counts the polls of all streams together, so a target of 16 more is about four for
  // each of the four streams. The assertion leaves just this lambda, not the test.
  const auto polls_past = [&](int more) {
    const int target = source_.polls() + more;
    source_.wait_for_polls(target);
    ASSERT_GE(source_.polls(), target) << "waited for " << more << " more polls";
  };
  polls_past(4 * kStreams);
  EXPECT_EQ(source_.builds(), 1);
  EXPECT_EQ(runtime_.run_records->held(), 1u);

  // A change that neither the request row nor the feed tells reaches every
  // stream once the interval is over, through one build.
  source_.set_limits_spent(3.0);
  // The new value is already set, yet the build count must stay at one: until the clock moves,
  // polls keep getting the held record.
  polls_past(2 * kStreams);
  EXPECT_EQ(source_.builds(), 1);
  // Exactly one interval is enough for the held record to count as old.
  clock.advance(500ms);
  for (auto& pair : pairs) {
    Json frame = pair->server_json();
    EXPECT_EQ(frame["type"], "status");
    EXPECT_EQ(frame["run"]["limits"]["limits"][0]["spent"], 3.0);
  }
  EXPECT_EQ(source_.builds(), 2);

  // A change of the run's request is seen by every stream at its next
  // poll, within the interval, through one build.
  set_status("paused");
  for (auto& pair : pairs) {
    Json frame = pair->server_json();
    EXPECT_EQ(frame["type"], "status");
    EXPECT_EQ(frame["run"]["status"], "paused");
  }
  EXPECT_EQ(source_.builds(), 3);
  for (std::size_t stream = 0; stream < pairs.size(); ++stream) {
    // Closed from the client's end, even when a failed read above shut it.
    const std::string close = client_frame(8, "");
    (void)::send(pairs[stream]->client.get(), close.data(), close.size(), MSG_NOSIGNAL);
    ::shutdown(pairs[stream]->client.get(), SHUT_WR);
    EXPECT_EQ(outcomes[stream].get(), "ok");
  }
}

TEST_F(RunStream, AQuietStreamClosesAtItsIdleDeadlineUnlessItsRunGoesOnByItself) {
  // A run a client must move (paused, manual-step) gives its thread back
  // once quiet; a queued or running one is pinged instead, and its stream
  // stays open past the idle time-out until the client closes it.
  struct Case {
    const char* status;
    bool manual_step;
    const char* public_status;
    int next_opcode;
  };
  // The last column is the opcode of the frame that ends the quiet: 9 for a ping that keeps the
  // stream, 8 for a close. Two rows say "running" and differ only in the manual step.
  const Case kCases[] = {{"running", false, "running", 9},
                         {"queued", false, "queued", 9},
                         {"paused", false, "paused", 8},
                         {"running", true, "running", 8}};
  runtime_.websocket.idle_timeout = 200ms;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status + std::string(c.manual_step ? " manual" : ""));
    // The row must be in place before the stream starts, since the first status frame already
    // shows it.
    set_status(c.status, c.manual_step);
    SocketPair pair;
    auto outcome = start(pair);
    handshake(pair);
    pair.send(client_frame(1, R"({"type":"subscribe","kinds":["none"]})"));
    EXPECT_EQ(pair.server_json()["type"], "subscribed");
    EXPECT_EQ(pair.server_json()["run"]["status"], c.public_status);
    // Both the ping and the close carry no payload.
    EXPECT_EQ(pair.server_frame(), (std::pair<int, std::string>{c.next_opcode, ""}));
    if (c.next_opcode == 9) {
      // Past the idle time-out and a second ping: still open.
      EXPECT_EQ(pair.server_frame(), (std::pair<int, std::string>{9, ""}));
      pair.send(client_frame(8, ""));
    }
    EXPECT_EQ(outcome.get(), "ok");
  }
}

TEST_F(RunStream, HandshakePastTheStreamCapIsAnswered503) {
  runtime_.websocket.max_streams = 1;
  // The counter is set by hand to one open stream with a cap of one, so the next handshake is over
  // the cap without a second connection.
  runtime_.open_streams = std::make_shared<std::atomic<std::size_t>>(1);
  SocketPair pair;
  auto outcome = start(pair);
  const std::string answer = pair.receive(1 << 16);
  // The first 36 characters are the status line with its line break (34) and the start of the next
  // header.
  EXPECT_EQ(answer.substr(0, 36), "HTTP/1.1 503 Service Unavailable\r\nCo");
  EXPECT_NE(answer.find("\"service_busy\""), std::string::npos) << answer;
  EXPECT_EQ(outcome.get(), "ok");
  // A stream under the cap counts itself while it lives.
  runtime_.open_streams->store(0);
  SocketPair open;
  auto streamed = start(open);
  handshake(open);
  // Reading the first frames proves that the stream is under way, so the count checked next
  // includes it.
  subscribe_and_read_first_poll(open);
  EXPECT_EQ(runtime_.open_streams->load(), 1u);
  open.send(client_frame(8, ""));
  EXPECT_EQ(streamed.get(), "ok");
  // The place is given back by the time the handler has returned, so the count can be checked
  // right after the future is ready.
  EXPECT_EQ(runtime_.open_streams->load(), 0u);
}

TEST(ConnectionReads, ABodyHoldsItsRoomAsItsBytesComeNotAsAnnounced) {
  // A body of 16 MiB announced, one byte sent: the read holds that byte and
  // one receive's room, and a refusal of its next room ends it.
  SocketPair pair;
  pair.send("{");
  std::size_t held = 0;
  int asked = 0;
  // The read asks this callback before it takes more room, and a false answer ends it. Here the
  // first request is granted and the second refused.
  const service::Connection::Growth grow = [&](std::size_t bytes) {
    if (++asked > 1) return false;
    held += bytes;
    return true;
  };
  std::string body;
  const auto read = pair.server.read_exact(16u << 20, std::chrono::steady_clock::now() + 30s,
                                           "body", body, std::chrono::milliseconds::max(), grow);
  // The refusal ends the read at once; without it the read would wait for bytes that never come,
  // up to the 30 second deadline.
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(asked, 2);
  EXPECT_LE(held, 1 + service::kBodyRoomStep);
  EXPECT_LE(body.size(), 1 + service::kBodyRoomStep);
}

TEST(ConnectionReads, AHalfSentBodyHoldsWhatCameAndOneStep) {
  // A body of 16 MiB announced and part of it sent before its client went
  // quiet: the read holds what came and one step of room past it, never as
  // much again.
  for (const std::size_t sent : {std::size_t{1}, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(sent);
    SocketPair pair;
    // More than a mebibyte may not fit the socket's buffer, so it is sent while the main thread
    // reads. Shutting the write side then ends the stream, and the read fails without waiting for
    // its deadline.
    std::thread writer([&] {
      pair.send(std::string(sent, 'b'));
      ::shutdown(pair.client.get(), SHUT_WR);
    });
    std::size_t held = 0;
    const service::Connection::Growth grow = [&](std::size_t bytes) {
      held += bytes;
      return true;
    };
    std::string body;
    const auto read = pair.server.read_exact(16u << 20, std::chrono::steady_clock::now() + 30s,
                                             "body", body, std::chrono::milliseconds::max(), grow);
    writer.join();
    EXPECT_FALSE(read.ok());
    // What arrived stays in the string after the failure, with no unused room counted in its size.
    EXPECT_EQ(body.size(), sent);
    // The callback adds up all room granted, so growth by doubling would show here as more than
    // one step past the bytes sent.
    EXPECT_LE(held, sent + service::kBodyRoomStep);
  }
}

TEST(ConnectionReads, ALargeBodyIsReadIntoPlaceOnce) {
  SocketPair pair;
  const std::string body(1 << 20, 'b');
  // Head and body go out in one send, so reading the head may already take part of the body into
  // the connection's buffer. The second read has to begin with those bytes.
  std::thread writer([&] { pair.send("head" + body); });
  std::string head;
  ASSERT_OK(pair.server.read_exact(4, std::chrono::steady_clock::now() + 30s, "head", head));
  std::string read;
  ASSERT_OK(pair.server.read_exact(body.size(), std::chrono::steady_clock::now() + 30s, "body",
                                   read));
  writer.join();
  EXPECT_EQ(head, "head");
  // Compared as a truth value so that a mismatch does not print two strings of 1 MiB each.
  EXPECT_EQ(read == body, true);
  // The read buffer did not hold the body a second time.
  EXPECT_LE(pair.server.buffer_capacity(), 64u * 1024);
}

}  // namespace
