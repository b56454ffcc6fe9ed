#include "gepa/service/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gepa/service/exchange.hpp"
#include "gepa/service/run_control.hpp"
#include "gepa/service/run_record.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/record.hpp"
#include "platform/base/text.hpp"

namespace quarn_gepa::service {

namespace digest = quarn_optimizer_platform::digest;
namespace json = quarn_optimizer_platform::json;
namespace record = quarn_optimizer_platform::record;
namespace text = quarn_optimizer_platform::text;
namespace workspace = quarn_optimizer_platform::workspace;
using quarn_optimizer_platform::error::IoSource;

namespace {

constexpr std::string_view kHandshakeLabel = "gepa service websocket handshake";
constexpr std::string_view kFrameLabel = "gepa service websocket frame";
constexpr std::string_view kMaskLabel = "gepa service websocket mask";
constexpr std::string_view kPayloadLabel = "gepa service websocket payload";
constexpr std::string_view kWriteLabel = "gepa service websocket write";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A change refused because the service is stopping, told apart from the
// other configuration errors by this prefix.
constexpr std::string_view kServiceStoppingPrefix = "service stopping: ";

// A stream left open (its run goes on by itself) that has sent nothing for
// this long (or the idle time-out, when that is shorter) sends a ping, so
// that a client, or a proxy between, does not take the quiet for a dead
// connection, and a client gone without a word is found by the write.
constexpr std::chrono::milliseconds kStreamPingInterval{30'000};


std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char digit) {
    return digit <= '9' ? digit - '0' : digit - 'a' + 10;
  };
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    out.push_back(static_cast<char>((nibble(hex[index]) << 4) | nibble(hex[index + 1])));
  }
  return out;
}

}  // namespace

std::string websocket_accept_value(std::string_view key) {
  std::string material(key);
  material += kWebSocketGuid;
  return digest::base64_encode(hex_to_bytes(digest::sha1_hex(material)));
}

std::string encode_server_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint64_t length = payload.size();
  if (length <= 125) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>((length >> 8) & 0xff));
    frame.push_back(static_cast<char>(length & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
  }
  frame.append(payload);
  return frame;
}

Status write_websocket_frame(Connection& connection, std::uint8_t opcode,
                             std::string_view payload) {
  return connection.write_all(encode_server_frame(opcode, payload), kWriteLabel);
}

Status write_websocket_json(Connection& connection, const Json& value) {
  return write_websocket_frame(connection, kOpcodeText, json::write_compact(value));
}

Result<WebSocketIncoming> read_websocket_frame(Connection& connection,
                                               std::chrono::milliseconds idle_timeout,
                                               std::chrono::milliseconds frame_timeout) {
  WebSocketIncoming incoming;
  if (connection.buffered() == 0) {
    switch (connection.fill(Connection::Clock::now() + idle_timeout)) {
      case Connection::Wait::Data: break;
      case Connection::Wait::TimedOut: return incoming;  // Idle
      case Connection::Wait::End:
        incoming.kind = WebSocketIncoming::Kind::Closed;
        return incoming;
      case Connection::Wait::Failed:
        return OptimizerError::io_errno(kFrameLabel, connection.last_errno());
    }
  }
  // A frame has begun: the rest must follow within the frame time-out, or
  // the connection is given up (the bytes consumed are not kept).
  const auto deadline = Connection::Clock::now() + frame_timeout;
  std::string head;
  QUARN_CHECK(connection.read_exact(2, deadline, kFrameLabel, head));
  const auto first = static_cast<std::uint8_t>(head[0]);
  const auto second = static_cast<std::uint8_t>(head[1]);
  const std::uint8_t opcode = first & 0x0f;
  const bool masked = (second & 0x80) != 0;
  std::uint64_t length = second & 0x7f;
  if (length >= 126) {
    std::string extended;
    const std::size_t width = length == 126 ? 2 : 8;
    QUARN_CHECK(connection.read_exact(width, deadline, kFrameLabel, extended));
    length = 0;
    for (const char byte : extended) length = (length << 8) | static_cast<std::uint8_t>(byte);
  }
  if (length > kMaxClientFramePayload) {
    return OptimizerError::config("WebSocket client frame exceeds 64 KiB");
  }
  std::string key;
  if (masked) {
    QUARN_CHECK(connection.read_exact(4, deadline, kMaskLabel, key));
  } else if (opcode == kOpcodeText || opcode == kOpcodeClose || opcode == kOpcodePing ||
             opcode == kOpcodePong) {
    return OptimizerError::config("WebSocket client frames must be masked");
  }
  std::string payload;
  payload.reserve(static_cast<std::size_t>(length));
  QUARN_CHECK(connection.read_exact(static_cast<std::size_t>(length), deadline, kPayloadLabel,
                                    payload));
  if (masked) {
    for (std::size_t index = 0; index < payload.size(); ++index) payload[index] ^= key[index % 4];
  }
  switch (opcode) {
    case kOpcodeText:
      if (auto problem = text::utf8_error(payload)) return OptimizerError::config(*problem);
      incoming.kind = WebSocketIncoming::Kind::Text;
      incoming.text = std::move(payload);
      return incoming;
    case kOpcodeClose:
      incoming.kind = WebSocketIncoming::Kind::Closed;
      return incoming;
    case kOpcodePing:
      QUARN_CHECK(write_websocket_frame(connection, kOpcodePong, payload));
      return incoming;
    case kOpcodePong:
      return incoming;
    default:
      return OptimizerError::config(fmt::format("unsupported WebSocket opcode {}", opcode));
  }
}

// ---- Client frames ----

namespace {

const record::RecordSpec<WebSocketSubscribeFrame>& subscribe_spec() {
  using F = WebSocketSubscribeFrame;
  static const record::RecordSpec<F> spec{
      "WebSocketSubscribeFrame",
      record::UnknownFields::Refuse,
      {
          record::field("type", &F::type),
          record::defaulted("kinds", &F::kinds, std::vector<std::string>{}),
          record::defaulted("since", &F::since, std::uint64_t{0}),
      }};
  return spec;
}

const record::RecordSpec<WebSocketControlFrame>& control_spec() {
  using F = WebSocketControlFrame;
  static const record::RecordSpec<F> spec{"WebSocketControlFrame",
                                          record::UnknownFields::Refuse,
                                          {
                                              record::field("type", &F::type),
                                              record::field("timeout_seconds", &F::timeout_seconds),
                                          }};
  return spec;
}

}  // namespace

Result<WebSocketSubscribeFrame> decode_subscribe_frame(std::string_view frame) {
  return record::read_json_text(frame, subscribe_spec());
}

Result<WebSocketControlFrame> decode_control_frame(std::string_view frame) {
  return record::read_json_text(frame, control_spec());
}

std::set<std::string> normalize_event_kinds(const std::vector<std::string>& kinds) {
  std::set<std::string> out;
  for (const std::string& kind : kinds) {
    const std::string_view trimmed = text::trim_whitespace(kind);
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

// ---- The service's source ----

namespace {

class ServiceRunStreamSource final : public RunStreamSource {
 public:
  Result<std::vector<ProjectedRunEvent>> events(
      const workspace::WorkspaceRunRequestStatus& request) const override {
    return project_run_events(request);
  }
  Result<RunEventFollower::Answer> events_after(const workspace::WorkspaceRunRequestStatus& request,
                                                RunEventFollower& follower,
                                                const RunEventFollower::Watched&,
                                                std::uint64_t after) const override {
    const auto feed_path = event_feed_path_for_request(request);
    // A new stream starts from what the service keeps of the feed: its
    // first poll does not read a long run's whole feed again.
    if (follower.fresh()) return follower.first_events_after(feed_path, after);
    return follower.events_after(feed_path, after);
  }
  Result<Json> run_record(workspace::WorkspaceStore& store,
                          const workspace::WorkspaceRunRequestStatus& request) const override {
    return project_run(store, request);
  }
  Result<std::optional<Json>> control(const GepaServiceRuntime& runtime, std::string_view run_id,
                                      std::string_view action,
                                      std::optional<std::uint64_t> pause_seconds) const override {
    return control_run(runtime, run_id, action, pause_seconds);
  }
  Result<Json> step(const GepaServiceRuntime& runtime, std::string_view run_id) const override {
    return step_run(runtime, run_id);
  }
};

// The code and message an "error" frame carries for a refused frame: those
// of the POST route's answer to the same error.
std::pair<std::string, std::string> error_frame_parts(const OptimizerError& error) {
  if (error.kind() == quarn_optimizer_platform::ErrorKind::Config) {
    const std::string_view message = error.message();
    if (message.starts_with(kRunStepBusyPrefix)) {
      return {"invalid_transition", std::string(message.substr(kRunStepBusyPrefix.size()))};
    }
    if (message.starts_with(kServiceStoppingPrefix)) {
      return {"service_busy", std::string(message.substr(kServiceStoppingPrefix.size()))};
    }
  }
  const Json envelope = Json::parse(optimizer_error_response(error).body);
  return {envelope["error"]["code"].get<std::string>(),
          envelope["error"]["message"].get<std::string>()};
}

Status send_error_and_close(Connection& connection, std::string_view code,
                            std::string_view message) {
  QUARN_CHECK(write_websocket_json(
      connection, Json{{"error", Json{{"code", code}, {"message", message}}}, {"type", "error"}}));
  return write_websocket_frame(connection, kOpcodeClose, "");
}

// One stream counted among the service's open streams while it lives.
class StreamSlot {
 public:
  explicit StreamSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {}
  ~StreamSlot() {
    if (held_) open_->fetch_sub(1);
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  // True when the stream may go on: there is no count (outside a service)
  // or it was below `cap`.
  bool taken(std::size_t cap) {
    if (!open_) return true;
    if (open_->fetch_add(1) >= cap) {
      open_->fetch_sub(1);
      return false;
    }
    held_ = true;
    return true;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
  bool held_ = false;
};

}  // namespace

Result<RunEventFollower::Answer> RunStreamSource::events_after(
    const workspace::WorkspaceRunRequestStatus& request, RunEventFollower&,
    const RunEventFollower::Watched& watched, std::uint64_t after) const {
  QUARN_TRY(auto events, this->events(request));
  RunEventFollower::Answer answer;
  if (!events.empty()) {
    answer.first_seq = events.front().seq;
    answer.last_seq = events.back().seq;
  }
  for (auto& event : events) {
    if (event.seq > after && (!watched || watched(event))) answer.events.push_back(std::move(event));
  }
  return answer;
}

const RunStreamSource& service_run_stream_source() {
  static const ServiceRunStreamSource source;
  return source;
}

SharedRunRecords::SharedRunRecords(std::chrono::nanoseconds fresh_for,
                                   const quarn_optimizer_platform::system::Clock& clock)
    : fresh_for_(fresh_for), clock_(clock) {}

std::shared_ptr<SharedRunRecords::Entry> SharedRunRecords::entry_for(
    std::string_view run_id, std::chrono::steady_clock::time_point now) {
  const std::lock_guard guard(mutex_);
  if (auto found = entries_.find(run_id); found != entries_.end()) return found->second;
  // A record past its freshness serves nobody: the runs no stream polls
  // any more are let go whenever another run's record is first held. One
  // being built (its lock held) stays.
  std::erase_if(entries_, [&](const auto& item) {
    const std::unique_lock held(item.second->building, std::try_to_lock);
    return held.owns_lock() && item.second->built && now - item.second->built_at >= fresh_for_;
  });
  auto entry = std::make_shared<Entry>();
  entries_.emplace(std::string(run_id), entry);
  return entry;
}

Result<Json> SharedRunRecords::record(const workspace::WorkspaceRunRequestStatus& request,
                                      const std::function<Result<Json>()>& build) {
  const std::shared_ptr<Entry> entry = entry_for(request.run_id, clock_.steady_now());
  const std::lock_guard building(entry->building);
  // Read after the wait: a build the stream waited for is as fresh as any.
  const auto now = clock_.steady_now();
  if (entry->built && now - entry->built_at < fresh_for_ && entry->request == request) {
    return entry->record;
  }
  entry->built = false;
  QUARN_TRY(auto built, build());
  entry->record = built;
  entry->request = request;
  entry->built_at = now;
  entry->built = true;
  return built;
}

std::size_t SharedRunRecords::held() const {
  const std::lock_guard guard(mutex_);
  return entries_.size();
}

// ---- Handshake and stream ----

Status handle_websocket_connection(Connection& connection, const GepaServiceRuntime& runtime,
                                   const HttpRequest& request, std::string_view run_id,
                                   const RunStreamSource& source) {
  {
    auto store = workspace::WorkspaceStore::open_existing(runtime.config.db_path);
    if (!store.ok()) return write_response(connection, optimizer_error_response(store.error()));
    const auto found = workspace::run_request_by_run_id(store.value(), run_id);
    if (!found.ok()) return write_response(connection, optimizer_error_response(found.error()));
    if (!found.value()) return write_response(connection, run_not_found_response(run_id));
  }
  const auto upgrade = request.header("upgrade");
  const auto connection_header = request.header("connection");
  const auto key = request.header("sec-websocket-key");
  const bool upgrade_ok = upgrade && text::ascii_lowercase(*upgrade) == "websocket";
  const bool connection_ok =
      connection_header &&
      text::ascii_lowercase(*connection_header).find("upgrade") != std::string::npos;
  if (!upgrade_ok || !connection_ok || !key) {
    return write_response(connection, error_response(400, "invalid_config",
                                                     "WebSocket upgrade headers are required"));
  }
  // Each stream holds a thread for as long as it follows its run, so their
  // number has a cap of its own below the connection threads'.
  StreamSlot slot(runtime.open_streams);
  if (!slot.taken(runtime.websocket.max_streams)) {
    return write_response(
        connection,
        service_busy_response(fmt::format("the service is at its cap of {} WebSocket streams; "
                                          "try again later",
                                          runtime.websocket.max_streams)));
  }
  QUARN_CHECK(connection.write_all(
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                  "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                  websocket_accept_value(*key)),
      kHandshakeLabel));

  const auto subscribe_timeout = runtime.websocket.subscribe_timeout;
  QUARN_TRY(auto first, read_websocket_frame(connection, subscribe_timeout, subscribe_timeout));
  if (first.kind == WebSocketIncoming::Kind::Closed) return {};
  if (first.kind == WebSocketIncoming::Kind::Idle) {
    return send_error_and_close(connection, "invalid_config", "subscribe frame is required");
  }
  auto decoded = decode_subscribe_frame(first.text);
  if (!decoded.ok()) {
    // Told why, as the client of a POST would be, before the close.
    const auto [code, message] = error_frame_parts(decoded.error());
    return send_error_and_close(connection, code, message);
  }
  WebSocketSubscribeFrame subscribe = std::move(decoded).value();
  if (subscribe.type != "subscribe") {
    return send_error_and_close(connection, "invalid_config", "first frame must be subscribe");
  }
  const std::set<std::string> kinds = normalize_event_kinds(subscribe.kinds);
  Json listed = kinds.empty() ? Json::array({"*"}) : json::array_of(kinds);
  QUARN_CHECK(write_websocket_json(connection, Json{{"kinds", std::move(listed)},
                                                    {"replay", subscribe.since != 0},
                                                    {"type", "subscribed"}}));
  return stream_websocket_run(connection, runtime, run_id, kinds, subscribe.since, source);
}

namespace {

// Applies one control frame; the reply frame, or none. A refused frame
// (an unknown type, a time-out out of range, a control the run refuses)
// is the error the POST route would answer.
Result<std::optional<Json>> apply_control_frame(const GepaServiceRuntime& runtime,
                                                std::string_view run_id,
                                                const WebSocketControlFrame& frame,
                                                const RunStreamSource& source) {
  using Reply = std::optional<Json>;
  const std::string& type = frame.type;
  if (type == "stop" || type == "cancel" || type == "resume" || type == "pause" ||
      type == "step") {
    // Counted as the POST routes are: a stop waits for it, and none is let
    // in once the stop was asked.
    const ServiceChange change(runtime.lifetime);
    if (!change.entered()) {
      return OptimizerError::config(std::string(kServiceStoppingPrefix) +
                                    "the service is stopping and takes no more changes");
    }
    if (type == "step") {
      QUARN_TRY(auto step, source.step(runtime, run_id));
      return Reply(Json{{"step", std::move(step)}, {"type", "status"}});
    }
    std::optional<std::uint64_t> pause_seconds;
    if (type == "pause") {
      const std::uint64_t seconds = frame.timeout_seconds.value_or(kDefaultPauseSeconds);
      if (seconds < 1 || seconds > kMaxPauseSeconds) {
        return OptimizerError::config("pause.timeout_seconds must be between 1 and 14400");
      }
      pause_seconds = seconds;
    }
    QUARN_TRY(auto run, source.control(runtime, run_id, type, pause_seconds));
    if (!run) return Reply();
    return Reply(Json{{"run", std::move(*run)}, {"type", "status"}});
  }
  if (type == "subscribe") {
    return OptimizerError::config("subscribe is only valid as the first WebSocket frame");
  }
  return OptimizerError::config(
      fmt::format("unknown WebSocket control frame type {}", quoted_text(type)));
}

// What of a Run record tells whether the run changed: every member but
// those that move with the clock alone, the lease's renewal and the limit
// forecast (its time, each limit's forecast, the nearest one and the
// readings stamped with the projection's time); of the limits, what each
// has spent and holds, which moves only when the run spends or reserves.
Json run_state_of(const Json& run) {
  if (!run.is_object()) return run;
  Json state = Json::object();
  for (auto member = run.begin(); member != run.end(); ++member) {
    if (member.key() == "lease_expires_at") continue;
    if (member.key() != "limits" || !member.value().is_object()) {
      state[member.key()] = member.value();
      continue;
    }
    Json amounts = Json::array();
    const auto listed = member.value().find("limits");
    if (listed != member.value().end() && listed->is_array()) {
      for (const Json& status : *listed) {
        Json kept = Json::object();
        if (status.is_object()) {
          for (const char* name : {"definition", "remaining", "reserved", "spent", "utilization"}) {
            if (const auto found = status.find(name); found != status.end()) kept[name] = *found;
          }
        }
        amounts.push_back(std::move(kept));
      }
    }
    state["limits"] = std::move(amounts);
  }
  return state;
}

Json event_frame(const ProjectedRunEvent& event) {
  return Json{{"kind", event.kind},
              {"payload", event.payload},
              {"seq", event.seq},
              {"ts", event.ts},
              {"type", "event"}};
}

}  // namespace

Status stream_websocket_run(Connection& connection, const GepaServiceRuntime& runtime,
                            std::string_view run_id, const std::set<std::string>& kinds,
                            std::uint64_t since, const RunStreamSource& source) {
  using Clock = Connection::Clock;
  std::uint64_t cursor = since;
  bool truncated_sent = false;
  const bool all_kinds = kinds.empty() || kinds.count("*") > 0;
  const RunEventFollower::Watched watched =
      all_kinds ? RunEventFollower::Watched()
                : [&kinds](const ProjectedRunEvent& event) { return kinds.count(event.kind) > 0; };
  // Remembers where the last poll stopped reading the feed.
  RunEventFollower follower(watched);
  // What the client last saw of the run (`run_state_of` the Run record it
  // was sent); a poll that finds the run unchanged, its forecast's clock
  // moved or not, sends no "status" frame.
  std::optional<Json> last_state;
  // Polls keep their own schedule: a ping (or any client frame) is answered
  // without bringing the next poll forward, so a client cannot make the
  // service read the run faster than one poll per interval.
  auto next_poll = Clock::now();
  auto last_news = Clock::now();
  // The last frame of any kind sent, pings included.
  auto last_sent = Clock::now();
  // Whether the run goes on by itself (queued for the worker slots, or
  // running on one): its stream is never closed for being quiet, however
  // long a step writes nothing. Paused and manual-step runs wait for a
  // client, whose stream gives its thread back after the idle time-out.
  bool goes_on_by_itself = false;
  const auto ping_interval = std::min(kStreamPingInterval, runtime.websocket.idle_timeout);
  while (true) {
    // A stopping service lets go of its streams: the client reconnects to
    // the next one with `since` to go on.
    if (runtime.lifetime && runtime.lifetime->stop_requested()) {
      return write_websocket_frame(connection, kOpcodeClose, "");
    }
    if (Clock::now() >= next_poll) {
      QUARN_TRY(auto store, workspace::WorkspaceStore::open_existing(runtime.config.db_path));
      QUARN_TRY(auto request, workspace::run_request_by_run_id(store, run_id));
      if (!request) {
        return send_error_and_close(connection, "run_not_found",
                                    "no Run with id " + quoted_text(run_id));
      }
      QUARN_TRY(auto polled, source.events_after(*request, follower, watched, cursor));
      auto& events = polled.events;
      if (!truncated_sent && since != 0 && polled.first_seq.has_value()) {
        const std::uint64_t first_seq = *polled.first_seq;
        const std::uint64_t before_first = first_seq == 0 ? 0 : first_seq - 1;
        if (since < before_first) {
          QUARN_CHECK(write_websocket_json(
              connection, Json{{"earliest_seq", first_seq}, {"type", "truncated"}}));
          truncated_sent = true;
        }
      }
      for (const ProjectedRunEvent& event : events) {
        if (event.seq <= cursor) continue;
        if (!all_kinds && kinds.count(event.kind) == 0) continue;
        QUARN_CHECK(write_websocket_json(connection, event_frame(event)));
        cursor = event.seq;
        last_news = last_sent = Clock::now();
      }
      const auto build = [&] { return source.run_record(store, *request); };
      QUARN_TRY(auto run, runtime.run_records
                              ? runtime.run_records->record(*request, build)
                              : build());
      const std::string_view public_status = project_request_status(request->status);
      goes_on_by_itself =
          !request->manual_step && (public_status == "queued" || public_status == "running");
      if (is_terminal_public_status(public_status)) {
        QUARN_CHECK(write_websocket_json(
            connection, Json{{"replay", since != 0}, {"run", std::move(run)}, {"type", "terminal"}}));
        return write_websocket_frame(connection, kOpcodeClose, "");
      }
      Json state = run_state_of(run);
      if (!last_state || *last_state != state) {
        QUARN_CHECK(
            write_websocket_json(connection, Json{{"run", std::move(run)}, {"type", "status"}}));
        last_state = std::move(state);
        last_news = last_sent = Clock::now();
      }
      next_poll = Clock::now() + runtime.websocket.poll_interval;
    }
    const auto now = Clock::now();
    if (goes_on_by_itself) {
      if (now >= last_sent + ping_interval) {
        QUARN_CHECK(write_websocket_frame(connection, kOpcodePing, ""));
        last_sent = now;
      }
    } else if (now >= last_news + runtime.websocket.idle_timeout) {
      // Nothing has happened for the idle time-out: the stream gives its
      // thread back. The client reconnects with `since` to go on.
      return write_websocket_frame(connection, kOpcodeClose, "");
    }
    const auto wake = goes_on_by_itself ? last_sent + ping_interval
                                        : last_news + runtime.websocket.idle_timeout;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(next_poll, wake) - now);
    QUARN_TRY(auto incoming,
              read_websocket_frame(connection, std::max(wait, std::chrono::milliseconds(0)),
                                   runtime.websocket.subscribe_timeout));
    if (incoming.kind == WebSocketIncoming::Kind::Closed) return {};
    if (incoming.kind == WebSocketIncoming::Kind::Idle) continue;
    auto decoded = decode_control_frame(incoming.text);
    Result<std::optional<Json>> reply =
        decoded.ok() ? apply_control_frame(runtime, run_id, decoded.value(), source)
                     : Result<std::optional<Json>>(std::move(decoded).error());
    if (!reply.ok()) {
      // The stream stays open: the client hears why, as from the POST route.
      const auto [code, message] = error_frame_parts(reply.error());
      QUARN_CHECK(write_websocket_json(
          connection,
          Json{{"error", Json{{"code", code}, {"message", message}}}, {"type", "error"}}));
    } else if (*reply) {
      QUARN_CHECK(write_websocket_json(connection, **reply));
    }
    last_news = Clock::now();
  }
}

}  // namespace quarn_gepa::service
