#pragma once

// The WebSocket run stream at GET /runs/{run_id}/ws: the handshake, a small
// RFC 6455 frame codec (single-frame masked text from the client; text,
// close and pong from the server), the subscribe and control frames, and the
// poll loop that sends a run's new events and its Run record until the run
// is terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gepa/service/connection.hpp"
#include "gepa/service/handlers.hpp"
#include "gepa/service/http.hpp"
#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/system.hpp"
#include "platform/workspace/run_requests.hpp"
#include "platform/workspace/store.hpp"

namespace quarn_gepa::service {

// A client payload may be at most 64 KiB: control frames are a few bytes,
// and the bound keeps one frame's buffer small; checked before reading.
inline constexpr std::uint64_t kMaxClientFramePayload = 64 * 1024;

inline constexpr std::uint8_t kOpcodeContinuation = 0;
inline constexpr std::uint8_t kOpcodeText = 1;
inline constexpr std::uint8_t kOpcodeBinary = 2;
inline constexpr std::uint8_t kOpcodeClose = 8;
inline constexpr std::uint8_t kOpcodePing = 9;
inline constexpr std::uint8_t kOpcodePong = 10;

struct WebSocketIncoming {
  enum class Kind { Text, Closed, Idle };
  Kind kind = Kind::Idle;
  std::string text;  // Text only
};

// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key.
std::string websocket_accept_value(std::string_view key);

// The bytes of one unmasked server frame (FIN set).
std::string encode_server_frame(std::uint8_t opcode, std::string_view payload);

// Reads one client frame. Waits at most `idle_timeout` for a frame to
// begin (Idle when none does); a frame that has begun must be whole within
// `frame_timeout`. A ping is answered with a pong at once.
Result<WebSocketIncoming> read_websocket_frame(Connection& connection,
                                               std::chrono::milliseconds idle_timeout,
                                               std::chrono::milliseconds frame_timeout);
Status write_websocket_frame(Connection& connection, std::uint8_t opcode,
                             std::string_view payload);
// Compact JSON (keys in byte order) in one text frame.
Status write_websocket_json(Connection& connection, const Json& value);

struct WebSocketSubscribeFrame {
  std::string type;
  std::vector<std::string> kinds;
  std::uint64_t since = 0;
};

struct WebSocketControlFrame {
  std::string type;
  std::optional<std::uint64_t> timeout_seconds;
};

// Strict decoding: unknown and repeated keys fail; the array form is taken.
Result<WebSocketSubscribeFrame> decode_subscribe_frame(std::string_view text);
Result<WebSocketControlFrame> decode_control_frame(std::string_view text);

// Trimmed, blanks dropped, sorted and deduplicated; case kept.
std::set<std::string> normalize_event_kinds(const std::vector<std::string>& kinds);

// What the stream reads and changes of a run, behind one door so the stream
// is tested against a fixture feed. The service's source forwards to the
// projections and run control of handlers.hpp.
class RunStreamSource {
 public:
  virtual ~RunStreamSource() = default;
  virtual Result<std::vector<ProjectedRunEvent>> events(
      const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) const = 0;
  // What one poll needs of `events`: those the follower watches with a seq
  // above `after`, and the first and last seq of the whole list. By default
  // taken out of `events`; the service's source reads only what is new.
  virtual Result<RunEventFollower::Answer> events_after(
      const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
      RunEventFollower& follower, const RunEventFollower::Watched& watched,
      std::uint64_t after) const;
  virtual Result<Json> run_record(
      quarn_optimizer_platform::workspace::WorkspaceStore& store,
      const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request) const = 0;
  virtual Result<std::optional<Json>> control(const GepaServiceRuntime& runtime,
                                              std::string_view run_id, std::string_view action,
                                              std::optional<std::uint64_t> pause_seconds) const = 0;
  virtual Result<Json> step(const GepaServiceRuntime& runtime, std::string_view run_id) const = 0;
};

const RunStreamSource& service_run_stream_source();

// The Run record each run's streams were sent last, shared by the streams
// of the run: a poll takes the one built less than `fresh_for` ago (the poll
// interval) from the same request row, and builds it anew otherwise, so a
// run's record is built about once per interval however many streams follow
// it. Streams that poll at once wait for one build. A change of the request
// row (status, lease, pause, result) is seen at once; what the run's own
// workspace holds (generation, candidates, spending) within `fresh_for`.
class SharedRunRecords {
 public:
  explicit SharedRunRecords(std::chrono::nanoseconds fresh_for,
                            const quarn_optimizer_platform::system::Clock& clock =
                                quarn_optimizer_platform::system::real_clock());
  SharedRunRecords(const SharedRunRecords&) = delete;
  SharedRunRecords& operator=(const SharedRunRecords&) = delete;

  Result<Json> record(const quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus& request,
                      const std::function<Result<Json>()>& build);
  // Runs whose record is held (tests and the bound below).
  std::size_t held() const;

 private:
  struct Entry {
    std::mutex building;  // held while the record is built; guards the rest
    bool built = false;
    std::chrono::steady_clock::time_point built_at;
    quarn_optimizer_platform::workspace::WorkspaceRunRequestStatus request;
    Json record;
  };

  std::shared_ptr<Entry> entry_for(std::string_view run_id,
                                   std::chrono::steady_clock::time_point now);

  std::chrono::nanoseconds fresh_for_;
  const quarn_optimizer_platform::system::Clock& clock_;
  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

// The handshake (run lookup, upgrade headers, 101), the subscribe frame and
// the stream. Refusals before the 101 are HTTP answers written here.
Status handle_websocket_connection(Connection& connection, const GepaServiceRuntime& runtime,
                                   const HttpRequest& request, std::string_view run_id,
                                   const RunStreamSource& source = service_run_stream_source());

// The poll loop after a valid subscribe frame.
Status stream_websocket_run(Connection& connection, const GepaServiceRuntime& runtime,
                            std::string_view run_id, const std::set<std::string>& kinds,
                            std::uint64_t since, const RunStreamSource& source);

}  // namespace quarn_gepa::service
