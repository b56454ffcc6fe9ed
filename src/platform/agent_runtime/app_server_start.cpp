// Starting the app-server child: the local launch, the spawn over standard
// streams or a WebSocket, and the small WebSocket client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/agent_runtime/app_server.hpp"
#include "platform/agent_runtime/codex_home.hpp"
#include "platform/agent_runtime/wire.hpp"
#include "platform/agent_runtime.hpp"
#include "platform/base/digest.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_reader.hpp"
#include "platform/base/text.hpp"

namespace quarn_optimizer_platform::agent_runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

// Names one directory level in the vendor paths that native_codex_for builds. Only this target is
// looked up, so a package that vendors another one yields no native binary.
constexpr std::string_view kNativeTarget = "x86_64-unknown-linux-musl";
constexpr std::string_view kNativePackage = "@openai/codex-linux-x64";
// Each name becomes a symlink to the native binary, in a fresh directory that start puts first on
// the agent's PATH.
constexpr const char* kHelperLinks[] = {"codex-execve-wrapper", "apply_patch", "applypatch"};
// The longest handshake reply head we read: a 101 answer is a few hundred
// bytes, and the reply is read byte by byte.
constexpr std::size_t kMaxHandshakeBytes = 8192;
// Fixed by the WebSocket protocol: both sides append it to the request key before hashing, so a
// changed character makes every handshake fail the accept check.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bounds how long undo_start lets the child's end take, since the caller is still waiting for the
// start's error.
constexpr std::chrono::seconds kFailedStartReapWait{10};

OptimizerError start_failure(std::string message) { return OptimizerError::proposer(std::move(message)); }

// Prefers the underlying cause, because start_process puts its own "failed to start" text in front
// and the full error text would add a second wrapping. Without a cause the whole error is used.
std::string os_reason(const OptimizerError& error) {
  if (auto source = error.source()) return *source;
  return error.to_string();
}

// Sends each message as one line on the child's standard input. Shared ownership keeps the child
// object, and so the pipe, alive for as long as the transport exists.
class StdioTransport final : public AppServerTransport {
 public:
  explicit StdioTransport(std::shared_ptr<AppServerChild> child) : child_(std::move(child)) {}
  Status write_message(std::string_view compact_json) override {
    // A message is short next to the pipe's buffer most of the time; a child
    // that stops reading is the watchdog's to end.
    auto written = child_->process().write_stdin(compact_json, std::chrono::minutes(10));
    if (!written.ok()) return OptimizerError::json(written.error().to_string());
    // The newline ends the message for the reader. If it can't be written, the message counts as
    // unsent and the caller gets a broken pipe error.
    return child_->process().write_stdin("\n", std::chrono::minutes(10)).ok()
               ? ok_status()
               : Status(OptimizerError::io_errno("codex app-server stdin", EPIPE));
  }
  void close() override { child_->process().close_stdin(); }

 private:
  std::shared_ptr<AppServerChild> child_;
};

// Sends each message as one text frame. The stream is shared with the detached reader thread, so
// neither side may assume that it is the last owner.
class WebSocketTransport final : public AppServerTransport {
 public:
  explicit WebSocketTransport(std::shared_ptr<WebSocketStream> stream)
      : stream_(std::move(stream)) {}
  Status write_message(std::string_view compact_json) override {
    // Opcode 1 marks a text frame, the kind that carries JSON in both directions here.
    return write_websocket_frame(*stream_, 1, compact_json);
  }
  // Shuts the connection down but keeps the descriptor open: a reader blocked in recv wakes up and
  // ends, and the descriptor number can't be reused while that thread still holds the stream.
  void close() override { stream_->shutdown(); }

 private:
  std::shared_ptr<WebSocketStream> stream_;
};

// The program of a command line as the child's PATH finds it: a name without
// "/" is looked up there, since the launcher would look it up on ours.
std::string program_on_path(const std::string& program, const EnvMap& env) {
  if (program.find('/') != std::string::npos) return program;
  if (auto found = find_on_path(program, env, true)) return found->string();
  // A name that PATH doesn't resolve is passed on unchanged, which leaves it to the spawn to
  // report the failure with the command's text.
  return program;
}

// Detaches a thread running `body`; false when it cannot start.
template <class Body>
bool start_detached(Body body) {
  // std::thread throws std::system_error when no thread can be made. Turning that into false lets
  // start_process undo the start instead of unwinding past its cleanup.
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Ends what a failed start had already made: the child (and its group) and
// the generated agent home, which holds credentials.
void undo_start(const std::shared_ptr<AppServerChild>& child,
                const std::optional<fs::path>& auth_home, const AgentRuntimeServices& services) {
  // The child goes first, so that it isn't still using the home while the tree is removed. A
  // failed removal is ignored, because the error worth reporting is the one that ended the start.
  if (child) child->kill_and_reap(kFailedStartReapWait, *services.clock);
  if (auth_home) (void)services.fs->remove_tree(*auth_home);
}

// Binds to port 0, which makes the kernel pick an unused port, then asks the socket which one it
// got. The socket closes on return, leaving the port for the child to listen on.
Result<std::uint16_t> free_loopback_port() {
  const std::string what = "codex app-server websocket port";
  files::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return OptimizerError::io_errno(what, errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return OptimizerError::io_errno(what, errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return OptimizerError::io_errno(what, errno);
  }
  // The kernel reports the port in network byte order, while callers format it as text and pass it
  // back through htons.
  return ntohs(address.sin_port);
}

// Opens the TCP connection that the handshake and all later frames use. The child must be
// listening already: there is no retry on a refused connection, which is why wait_until_ready runs
// first.
Result<std::shared_ptr<WebSocketStream>> connect_loopback(std::uint16_t port) {
  files::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) return OptimizerError::io_errno("codex app-server websocket connect", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int result = 0;
  do {
    result = ::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return OptimizerError::io_errno("codex app-server websocket connect", errno);
  // Turns off the delay that gathers small writes, so a short request frame leaves at once instead
  // of waiting for earlier data to be acknowledged.
  const int on = 1;
  if (::setsockopt(socket_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return OptimizerError::io_errno("codex app-server websocket nodelay", errno);
  }
  return std::make_shared<WebSocketStream>(std::move(socket_fd));
}

// Turns each pair of hex digits into one byte, so "4f2a" gives the two bytes 0x4F and 0x2A, and 40
// digits of SHA-1 give 20 bytes. The input must be hex digits, since std::stoi throws on a pair it
// can't read at all; a last unpaired digit is dropped.
std::string hex_to_bytes(std::string_view hex) {
  std::string bytes;
  for (std::size_t index = 0; index + 1 < hex.size(); index += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16)));
  }
  return bytes;
}

// Walks the reply line by line and returns the first matching header's value, trimmed. Names
// compare without regard to case, as HTTP requires, so "sec-websocket-accept: abc" gives "abc" for
// "Sec-WebSocket-Accept". The status line holds no colon in the usual reply and is passed over.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t position = 0;
  while (position < head.size()) {
    const std::size_t end = head.find("\r\n", position);
    const std::string_view line =
        head.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::ascii_lowercase(text::trim_whitespace(line.substr(0, colon))) ==
            text::ascii_lowercase(name)) {
      return std::string(text::trim_whitespace(line.substr(colon + 1)));
    }
    // The last line may lack a line break; without this exit, npos + 2 would wrap round to 1 and
    // the scan would start again.
    if (end == std::string_view::npos) break;
    position = end + 2;
  }
  return std::nullopt;
}

// Polls the child's HTTP readiness address until it answers with a 2xx status. The stderr tail is
// only read for the error text, so its drain threads must already be running for that text to say
// anything.
Status wait_until_ready(std::uint16_t port, const std::shared_ptr<StderrTail>& tail,
                        const AgentRuntimeServices& services) {
  const system::Clock& clock = *services.clock;
  const auto deadline = clock.steady_now() + services.timings.readiness_deadline;
  QUARN_TRY(auto transport, services.http_transport());
  const std::string url = fmt::format("http://127.0.0.1:{}/readyz", port);
  for (;;) {
    // Checked before each request and not during one, so the wait can run past the deadline by
    // about one pause and one request timeout.
    if (clock.steady_now() >= deadline) {
      return start_failure(fmt::format(
          "codex app-server websocket listener did not become ready on {}; stderr_tail={}", url,
          tail->joined_trimmed()));
    }
    http::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = services.timings.readiness_request_timeout;
    const http::TransportResult answer = transport->send(request);
    // A transport failure is no reason to give up: until the child listens, connections are
    // refused, and that looks just like any other "not yet".
    if (const auto* response = std::get_if<http::HttpResponse>(&answer)) {
      if (response->status_code >= 200 && response->status_code <= 299) return ok_status();
    }
    clock.sleep_for(services.timings.readiness_pause);
  }
}

}  // namespace

// ---- Helpers ----

bool native_codex_candidate(const fs::path& path) {
  // The name must be exactly "codex", which keeps the "codex.js" launcher out. stat follows
  // symlinks, so a link named "codex" that leads to a regular file passes, while a directory
  // doesn't.
  if (files::path_text(path.filename()) != "codex") return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Looks at the first word only: "/usr/bin/codex" and "codex.js" match, but "node codex.js"
// doesn't, and start then launches it without setting up the helper links.
bool is_codex_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  const std::string program_name = files::path_text(fs::path(argv.front()).filename());
  return program_name == "codex" || program_name == "codex.js";
}

// Finds the native binary behind a command. The program itself wins if it is native; otherwise the
// package roots are searched, the configured one before the one derived from "codex.js". An empty
// result means none was found, which start treats as an error.
std::optional<fs::path> native_codex_for(const std::vector<std::string>& argv, const EnvMap& env) {
  if (argv.empty()) return std::nullopt;
  const fs::path first(argv.front());
  std::optional<fs::path> resolved;
  if (argv.front().find('/') == std::string::npos) {
    if (auto candidate = find_on_path(argv.front(), env, false)) {
      std::error_code ignored;
      // Symlinks are resolved because an installed "codex" is often a link to "codex.js" inside
      // its package, and the package root can only be derived from the real place. If resolving
      // fails, the path is used as found.
      const fs::path real = fs::canonical(*candidate, ignored);
      resolved = ignored ? *candidate : real;
    }
  } else {
    std::error_code ignored;
    const fs::path real = fs::canonical(first, ignored);
    resolved = ignored ? first : real;
  }
  if (resolved && native_codex_candidate(*resolved)) return resolved;
  std::vector<fs::path> roots;
  if (const auto root = env.find("CODEX_MANAGED_PACKAGE_ROOT");
      root != env.end() && !text::trim_whitespace(root->second).empty()) {
    roots.emplace_back(root->second);
  }
  if (resolved && files::path_text(resolved->filename()) == "codex.js") {
    // Goes up two levels: "/pkg/bin/codex.js" gives the root "/pkg", and so the first candidate
    // "/pkg/vendor/x86_64-unknown-linux-musl/bin/codex".
    roots.push_back(resolved->parent_path().parent_path());
  }
  for (const fs::path& root : roots) {
    // The binary may sit in the package's own vendor tree or in that of the platform package
    // installed beneath it. Both layouts are tried for one root before the next root.
    const fs::path vendored = root / "vendor" / std::string(kNativeTarget) / "bin" / "codex";
    const fs::path packaged = root / "node_modules" / std::string(kNativePackage) / "vendor" /
                              std::string(kNativeTarget) / "bin" / "codex";
    if (native_codex_candidate(vendored)) return vendored;
    if (native_codex_candidate(packaged)) return packaged;
  }
  return std::nullopt;
}

void prepend_path_entry(EnvMap& env, const fs::path& directory) {
  const std::string entry = files::path_text(directory);
  // PATH has no way to escape a colon, so such a directory would be read as two wrong entries. It
  // is left out and PATH stays as it was.
  if (entry.find(':') != std::string::npos) return;
  const auto existing = env.find("PATH");
  // Without a PATH the entry stands alone. A trailing ":" would add an empty entry, which means
  // the current directory.
  env["PATH"] = existing == env.end() ? entry : entry + ":" + existing->second;
}

// Quotes each argument separately, so that in an error message an argument with spaces can't be
// taken for two. An empty command gives "[]".
std::string command_list_text(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t index = 0; index < argv.size(); ++index) {
    if (index != 0) out += ", ";
    out += text::quoted_literal(argv[index]);
  }
  out += "]";
  return out;
}

// ---- WebSocket ----

Status WebSocketStream::write_all(std::string_view bytes, std::string_view what) {
  // Held until the last byte is out: the transport and the reader thread, which answers pings,
  // both write here, and a frame split by another one would garble the connection. send may take
  // only part of the bytes, hence the loop.
  std::lock_guard lock(write_mutex_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count =
        ::send(fd_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(what, errno);
    }
    written += static_cast<std::size_t>(count);
  }
  return ok_status();
}

// Has three results: true when all bytes arrived, false when the peer closed before the first one,
// and an error when it closed midway. Callers use the difference to tell an orderly end from a
// truncated frame. No lock is taken, so only one thread may read at a time.
Result<bool> WebSocketStream::read_exact(char* data, std::size_t size, std::string_view what) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::recv(fd_.get(), data + done, size - done, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      return OptimizerError::io_errno(what, errno);
    }
    if (count == 0) {
      if (done == 0) return false;
      return OptimizerError::io(what, error::IoSource::other("unexpected end of stream"));
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

void WebSocketStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

// Upgrades the fresh connection. It must finish before read_websocket_messages starts, because
// both read from the same stream and the reader would take the HTTP reply for frames.
Status websocket_handshake(WebSocketStream& stream, std::uint16_t port) {
  const std::string what = "codex app-server websocket handshake";
  const auto nonce = digest::random_bytes(16);
  const std::string key =
      digest::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  const std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      port, key);
  QUARN_CHECK(stream.write_all(request, what));
  std::string head;
  // Reads one byte at a time up to the blank line: the peer may send its first frame right behind
  // the reply, and a larger read would swallow the start of it.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHandshakeBytes) {
      return start_failure("codex app-server websocket handshake response exceeded 8 KiB");
    }
    char byte = 0;
    QUARN_TRY(const bool got, stream.read_exact(&byte, 1, what));
    // With a size of 1, a closed connection always comes back as false and not as an error, so it
    // has to be turned into one here.
    if (!got) return OptimizerError::io(what, error::IoSource::other("unexpected end of stream"));
    head.push_back(byte);
  }
  const std::string reply = text::to_valid_utf8(head);
  // The 13 characters include the space after the code, so a longer number that starts with 101
  // isn't accepted.
  if (reply.size() < 13 || reply.compare(0, 13, "HTTP/1.1 101 ") != 0) {
    return start_failure("codex app-server websocket handshake failed: " +
                    std::string(text::trim_whitespace(reply)));
  }
  // The accept value proves the peer read our key: a stray HTTP server that
  // happens to answer 101 on the port is refused.
  const std::string expected =
      digest::base64_encode(hex_to_bytes(digest::sha1_hex(key + std::string(kWebSocketGuid))));
  // A missing header gives an empty optional, which never equals the expected text, so it is
  // refused just like a wrong value.
  if (header_value(reply, "Sec-WebSocket-Accept") != expected) {
    return start_failure("codex app-server websocket handshake has a wrong Sec-WebSocket-Accept: " +
                    std::string(text::trim_whitespace(reply)));
  }
  return ok_status();
}

// Builds the complete frame in memory and hands it over in one write_all call, so the stream's
// lock covers all of it. The payload is sent as given; a text payload must already be valid UTF-8.
Status write_websocket_frame(WebSocketStream& stream, std::uint8_t opcode,
                             std::string_view payload) {
  std::string frame;
  // The largest overhead is 14 bytes: 2 of header, 8 of extended length and 4 of masking key.
  frame.reserve(payload.size() + 14);
  // The top bit marks the final fragment: every message goes out as a single frame. Text, opcode
  // 1, gives 0x81.
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  // The second byte holds the mask bit and either the length or a marker: 126 says that two length
  // bytes follow, 127 that eight do. A length of 125 gives 0xFD, 300 gives 0xFE 0x01 0x2C, and
  // 65536 gives 0xFF and eight bytes, highest first.
  if (length <= 125) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 65535) {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0xFF));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  // A fresh masking key per frame, as a client of the protocol must use.
  const auto key = digest::random_bytes(4);
  for (const auto byte : key) frame.push_back(static_cast<char>(byte));
  for (std::size_t index = 0; index < payload.size(); ++index) {
    frame.push_back(static_cast<char>(static_cast<unsigned char>(payload[index]) ^ key[index % 4]));
  }
  return stream.write_all(frame, "codex app-server websocket write");
}

// Runs on its own thread and turns incoming frames into parsed messages on the channel. Each
// return path closes the channel, so a receiver isn't left waiting; on a failure the error is
// pushed before the close, so it is seen first.
void read_websocket_messages(std::shared_ptr<WebSocketStream> stream,
                             std::shared_ptr<InboundChannel> channel) {
  const auto send_and_end = [&](OptimizerError error) {
    channel->push(std::move(error));
    channel->close();
  };
  for (;;) {
    unsigned char header[2];
    auto got = stream->read_exact(reinterpret_cast<char*>(header), 2, "codex app-server websocket frame");
    if (!got.ok()) return send_and_end(std::move(got).error());
    // The peer closed between two frames: an orderly end, so the channel closes without an error.
    if (!*got) break;
    // The low seven bits are the length itself up to 125. With 126 or 127 the real length follows
    // in 2 or 8 bytes, highest first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    std::uint64_t length = header[1] & 0x7F;
    if (length == 126 || length == 127) {
      const std::size_t size = length == 126 ? 2 : 8;
      unsigned char extended[8];
      auto read = stream->read_exact(reinterpret_cast<char*>(extended), size,
                                     "codex app-server websocket frame");
      if (!read.ok() || !*read) {
        return send_and_end(read.ok() ? OptimizerError::io("codex app-server websocket frame",
                                                           error::IoSource::other(
                                                               "unexpected end of stream"))
                                      : std::move(read).error());
      }
      length = 0;
      for (std::size_t index = 0; index < size; ++index) length = (length << 8) | extended[index];
      // Must come before the payload is allocated, since the peer chooses this number. A two-byte
      // length tops out at 65535 and needs no check.
      if (size == 8 && length > kMaxAppServerMessageBytes) {
        return send_and_end(start_failure("codex app-server websocket frame exceeds 16 MiB"));
      }
    }
    // Servers normally send unmasked frames, but a masked one is accepted too: its key follows the
    // length and is undone below by the same XOR that applied it.
    const bool masked = (header[1] & 0x80) != 0;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      auto read = stream->read_exact(reinterpret_cast<char*>(mask), 4, "codex app-server websocket mask");
      if (!read.ok() || !*read) {
        return send_and_end(read.ok() ? OptimizerError::io("codex app-server websocket mask",
                                                           error::IoSource::other(
                                                               "unexpected end of stream"))
                                      : std::move(read).error());
      }
    }
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (length > 0) {
      auto read = stream->read_exact(payload.data(), payload.size(), "codex app-server websocket payload");
      if (!read.ok() || !*read) {
        return send_and_end(read.ok() ? OptimizerError::io("codex app-server websocket payload",
                                                           error::IoSource::other(
                                                               "unexpected end of stream"))
                                      : std::move(read).error());
      }
    }
    if (masked) {
      for (std::size_t index = 0; index < payload.size(); ++index) payload[index] ^= static_cast<char>(mask[index % 4]);
    }
    const int opcode = header[0] & 0x0F;
    if (opcode == 1) {
      // Checked before parsing, so that bad bytes are reported as an encoding problem and not as a
      // JSON error.
      if (auto problem = text::utf8_error(payload)) {
        return send_and_end(start_failure("codex app-server websocket text was not UTF-8: " + *problem));
      }
      auto parsed = json_reader::parse_json(payload);
      if (!parsed.ok()) return send_and_end(std::move(parsed).error());
      // A refused push means that the channel takes no more messages, so reading on would serve no
      // one.
      if (!channel->push(std::move(parsed).value())) break;
    } else if (opcode == 8) {
      // A close frame ends the reading without an error, just like a connection closed between
      // frames.
      break;
    } else if (opcode == 9) {
      // A pong has to carry the ping's payload back unchanged. It goes through the same write lock
      // as the transport's messages.
      auto written = write_websocket_frame(*stream, 10, payload);
      if (!written.ok()) return send_and_end(std::move(written).error());
    } else if (opcode == 10) {
      continue;
    } else {
      // Everything else ends the connection, including binary frames (2) and continuation frames
      // (0).
      return send_and_end(start_failure(fmt::format("unsupported codex app-server websocket opcode {}", opcode)));
    }
  }
  channel->close();
}

// ---- Starting ----

Result<CodexAppServerClient> CodexAppServerClient::start_process(
    AppServerLaunchSpec spec, const AgentRuntimeServices& services) {
  // Whatever ends the start before a client owns the home removes it: it
  // holds the credentials.
  const auto refuse = [&](OptimizerError error) -> Result<CodexAppServerClient> {
    // No child exists at this stage, so only the agent home has to go.
    undo_start(nullptr, spec.auth_home, services);
    return error;
  };
  const auto mode = substrate::normalize_execution_mode(spec.execution_mode);
  if (!mode) {
    return refuse(start_failure("unsupported codex app-server execution mode " +
                           text::quoted_literal(spec.execution_mode)));
  }
  if (spec.argv.empty()) return refuse(start_failure("codex app-server command must not be empty"));
  // The other accepted mode talks over the child's standard streams.
  const bool websocket = *mode == "websocket";

  std::uint16_t port = 0;
  std::vector<std::string> argv = spec.argv;
  if (websocket) {
    auto chosen = free_loopback_port();
    if (!chosen.ok()) return refuse(std::move(chosen).error());
    port = *chosen;
    // The child is told the port on its command line. The arguments go into the copy, which the
    // spawn and its error message both use, so a failure shows the command as it was really run.
    argv.push_back("--listen");
    argv.push_back(fmt::format("ws://127.0.0.1:{}", port));
  }
  process::SpawnOptions options;
  options.argv = argv;
  options.argv.front() = program_on_path(argv.front(), spec.env);
  // The child sees only the environment prepared for it and the mark below; nothing is inherited
  // from our own process.
  options.environment.inherit = false;
  options.environment.set = spec.env;
  // Every process the agent starts inherits the mark, also one that leaves
  // its group and session: the launch's end finds and ends them all.
  const std::string launch_id = text::uuid_v4_simple();
  options.environment.set[std::string(kAgentLaunchMarkName)] = launch_id;
  std::string launch_mark = fmt::format("{}={}", kAgentLaunchMarkName, launch_id);
  options.working_directory = spec.cwd.string();
  // The agent leads its own group: a launcher's native agent is a grandchild
  // that must end with it.
  options.own_process_group = true;
  // Over a WebSocket, messages travel on the socket, so the child's standard input stays empty.
  options.stdin_setup = websocket ? process::StreamSetup::null() : process::StreamSetup::pipe();
  options.stdout_setup = process::StreamSetup::pipe();
  options.stderr_setup = process::StreamSetup::pipe();
  auto spawned = services.launcher->spawn(options);
  if (!spawned.ok()) {
    return refuse(start_failure(fmt::format("failed to start {} {}command {}: {}", spec.label,
                                       websocket ? "websocket " : "", command_list_text(argv),
                                       os_reason(spawned.error()))));
  }
  // A process of the launch that cleared its environment (and so its mark)
  // is still found by where it works: the turn's workspace or agent home.
  std::vector<fs::path> own_folders = {spec.cwd};
  if (spec.auth_home) own_folders.push_back(*spec.auth_home);
  auto child = std::make_shared<AppServerChild>(std::move(spawned).value(), std::move(launch_mark),
                                                turn_sweep_directories(own_folders));
  auto tail = std::make_shared<StderrTail>();
  auto channel = std::make_shared<InboundChannel>();
  // With a child running, failures must go through this one: `refuse` would remove the home but
  // leave the process alive.
  const auto fail = [&](OptimizerError error) -> Result<CodexAppServerClient> {
    undo_start(child, spec.auth_home, services);
    return error;
  };

  // The channel and the stderr tail are shared with detached threads, which may outlive the
  // client; shared ownership keeps both valid for them.
  Parts parts;
  parts.child = child;
  parts.inbound = channel;
  parts.stderr_tail = tail;
  parts.auth_home = spec.auth_home;
  parts.auth_source_home = spec.chatgpt_auth_source;

  process::UniqueFd out = child->process().take_pipe(process::OutputStream::Stdout);
  process::UniqueFd err = child->process().take_pipe(process::OutputStream::Stderr);
  if (!websocket) {
    // Standard output carries the messages in this mode, so the start can't go on without it. A
    // missing stderr pipe only costs diagnostic text and is tolerated.
    if (!out.valid()) return fail(start_failure("codex app-server stdout unavailable"));
    if (!start_detached([fd = std::move(out), channel]() mutable { read_stdout(std::move(fd), channel); })) {
      return fail(start_failure("failed to spawn thread"));
    }
    if (err.valid() &&
        !start_detached([fd = std::move(err), tail]() mutable { drain_stderr(std::move(fd), tail); })) {
      return fail(start_failure("failed to spawn thread"));
    }
    parts.transport = std::make_unique<StdioTransport>(child);
    return CodexAppServerClient(std::move(parts), services);
  }

  // In WebSocket mode neither pipe carries messages, so both drain into the same tail. This has to
  // start before the readiness wait: a child that fills an unread pipe would block and never
  // become ready.
  for (process::UniqueFd* stream : {&out, &err}) {
    if (stream->valid() &&
        !start_detached([fd = std::move(*stream), tail]() mutable { drain_stderr(std::move(fd), tail); })) {
      return fail(start_failure("failed to spawn thread"));
    }
  }
  if (auto ready = wait_until_ready(port, tail, services); !ready.ok()) {
    return fail(std::move(ready).error());
  }
  auto connected = connect_loopback(port);
  if (!connected.ok()) return fail(std::move(connected).error());
  std::shared_ptr<WebSocketStream> stream = std::move(connected).value();
  if (auto handshake = websocket_handshake(*stream, port); !handshake.ok()) {
    return fail(std::move(handshake).error());
  }
  // Started last, when the handshake has read its whole reply and the stream holds nothing but
  // frames.
  if (!start_detached([stream, channel] { read_websocket_messages(stream, channel); })) {
    return fail(start_failure("failed to spawn thread"));
  }
  parts.transport = std::make_unique<WebSocketTransport>(stream);
  return CodexAppServerClient(std::move(parts), services);
}

Result<CodexAppServerClient> CodexAppServerClient::start(const config::ProposerConfig& config,
                                                         const fs::path& workspace,
                                                         std::string_view model,
                                                         const AgentRuntimeServices& services) {
  std::error_code error;
  // Resolved first, before anything is created: an unusable workspace can then be reported with
  // nothing to undo.
  const fs::path canonical = fs::canonical(workspace, error);
  if (error) return OptimizerError::io_errno(files::path_text(workspace), error.value());

  std::vector<std::string> argv = config.command;
  if (argv.empty()) argv = {"codex", "app-server"};
  // Spaces and case don't matter, so " Fast " counts. Other tiers add no arguments.
  if (config.service_tier &&
      text::ascii_lowercase(text::trim_whitespace(*config.service_tier)) == "fast") {
    for (const char* argument : {"-c", "service_tier=\"fast\"", "-c", "features.fast_mode=true"}) {
      argv.emplace_back(argument);
    }
  }
  QUARN_TRY(ProposerCodexLaunch launch,
            prepare_proposer_codex_launch(config, canonical, model,
                                          services.environment_snapshot(), services));
  // The launch may have made an agent home, so later failures in this function have to remove it.
  // Once start_process is called, it takes over that duty.
  const auto fail = [&](OptimizerError failure) -> Result<CodexAppServerClient> {
    undo_start(nullptr, launch.auth_home, services);
    return failure;
  };

  if (is_codex_program(argv)) {
    const std::optional<fs::path> native = native_codex_for(argv, launch.env);
    // Refused here and not left to run: without the native binary there is nothing for the helper
    // links to point to.
    if (!native) {
      return fail(start_failure(fmt::format(
          "could not resolve native Codex binary for app-server command {}; unified exec tools "
          "require codex arg0 helpers",
          command_list_text(argv))));
    }
    const auto codex_home = launch.env.find("CODEX_HOME");
    if (codex_home == launch.env.end()) return fail(start_failure("CODEX_HOME missing for codex app-server"));
    // The random suffix gives each launch a directory of its own, so creating the links can't
    // collide with those of an earlier launch in the same home.
    const fs::path helper_dir = fs::path(codex_home->second) / "tmp" / "arg0" /
                                ("codex-arg0" + text::uuid_v4_simple());
    if (Status made = services.fs->create_directories(helper_dir); !made.ok()) {
      return fail(std::move(made).error());
    }
    const fs::path lock = helper_dir / ".lock";
    {
      files::UniqueFd lock_fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!lock_fd.valid()) return fail(OptimizerError::io_errno(files::path_text(lock), errno));
    }
    for (const char* name : kHelperLinks) {
      const fs::path link = helper_dir / name;
      fs::create_symlink(*native, link, error);
      if (error) return fail(OptimizerError::io_errno(files::path_text(link), error.value()));
    }
    // Goes in front so that the helper names resolve to these links before any other program of
    // that name. It must happen before the environment is moved into the spec.
    prepend_path_entry(launch.env, helper_dir);
  }

  AppServerLaunchSpec spec;
  // The configured command is what runs; the native path found above serves only as the links'
  // target.
  spec.argv = std::move(argv);
  spec.cwd = canonical;
  spec.label = fmt::format("codex app-server model={}", model);
  spec.execution_mode = config.execution_mode;
  spec.auth_home = launch.auth_home;
  spec.chatgpt_auth_source = launch.chatgpt_auth_source;
  spec.env = std::move(launch.env);
  return start_process(std::move(spec), services);
}

}  // namespace quarn_optimizer_platform::agent_runtime
