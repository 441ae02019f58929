// The live-event channel of the web GUI: Engine.IO 4 (HTTP long-polling and WebSocket, with
// the upgrade from one to the other) carrying Socket.IO 5 on the default namespace.
//
// The packet codec is a set of free functions; SocketIoServer keeps the sessions and is driven
// by the HTTP server (polling requests and WebSocket frames).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvora::web {

// ---- Engine.IO packets -------------------------------------------------------------------

enum class EnginePacketType : char {
  Open = '0',
  Close = '1',
  Ping = '2',
  Pong = '3',
  Message = '4',
  Upgrade = '5',
  Noop = '6',
};

struct EnginePacket {
  EnginePacketType type;
  std::string data;
  bool operator==(const EnginePacket&) const = default;
};

// Record separator between the packets of one polling payload.
inline constexpr char RECORD_SEPARATOR = '\x1e';

std::string encode_engine_packet(const EnginePacket& packet);
// nullopt for an empty text or an unknown type (binary "b" packets are not supported).
std::optional<EnginePacket> decode_engine_packet(const std::string& text);
std::string encode_payload(const std::vector<std::string>& packets);
std::vector<std::string> split_payload(const std::string& payload);

// ---- Socket.IO packets -------------------------------------------------------------------

enum class SocketPacketType : char {
  Connect = '0',
  Disconnect = '1',
  Event = '2',
  Ack = '3',
  ConnectError = '4',
  BinaryEvent = '5',
  BinaryAck = '6',
};

struct SocketPacket {
  SocketPacketType type;
  std::string nsp = "/";
  std::optional<long long> id;
  nlohmann::json data;  // null when the packet carries none
  bool operator==(const SocketPacket&) const = default;
};

// The text of an Engine.IO message packet's data (without the leading '4').
std::string encode_socket_packet(const SocketPacket& packet);
// nullopt when the text is not a valid packet.
std::optional<SocketPacket> decode_socket_packet(const std::string& text);

// The complete Engine.IO text of one event to the default namespace: 42["name",data].
std::string encode_event_message(const std::string& name, const nlohmann::json& data);

// ---- Server ------------------------------------------------------------------------------

struct SocketIoOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1000000;
  // Packets waiting for one client; a client that falls this far behind is dropped.
  std::size_t max_queued_packets = 1000;
  // Sessions at once (a page holds one), and from one address. A handshake that finds no room
  // takes the place of the oldest session (of its address first) that was never used; when every
  // session is in use it is refused.
  std::size_t max_sessions = 500;
  std::size_t max_sessions_per_address = 32;
  // A session that sees no poll and no WebSocket this long after its handshake ends (another web
  // page can make handshakes, but it cannot read their answers and so never uses them).
  std::chrono::milliseconds unused_session_timeout{10000};
};

// Who opens a session: the client's address and, for a client of another computer, the login it
// came with (its sessions end when that login ends).
struct SocketClient {
  std::string address;
  std::string login;
};

class Session;

// One answer to a polling request.
struct PollAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
};

// Completes one polling request; called at once or later from any thread, never with a
// session's lock held. It must not block (the HTTP server queues the answer and returns).
using PollCallback = std::function<void(PollAnswer)>;

// Queues one text frame on a WebSocket without blocking; false when the connection is gone or
// its queue is full (the session is then closed). Called with the session's lock held, so
// frames keep their order: it must not call back into the server.
using FrameWriter = std::function<bool(const std::string& text)>;
// Closes one WebSocket without blocking.
using FrameCloser = std::function<void()>;

// Sessions, their queues and their heartbeats. It starts no thread per client: waiting polls
// are callbacks, WebSocket frames go to the server's own queues, and one thread sends the pings.
class SocketIoServer {
 public:
  explicit SocketIoServer(SocketIoOptions options = {});
  ~SocketIoServer();
  SocketIoServer(const SocketIoServer&) = delete;
  SocketIoServer& operator=(const SocketIoServer&) = delete;

  // Polling transport. `query` is the raw query string of the request; `client` opens the
  // session of a handshake. A GET with packets waiting (or a handshake, or an error) completes at
  // once; otherwise it waits for the next packet, the session's end, an upgrade, or one ping
  // period.
  void handle_poll_get(const std::string& query, PollCallback done, const SocketClient& client = {});
  // The same, waiting for the answer (for tests and tools).
  PollAnswer handle_poll_get(const std::string& query, const SocketClient& client = {});
  PollAnswer handle_poll_post(const std::string& query, const std::string& body);

  // WebSocket transport. On open, returns a token identifying the connection for the later
  // calls, or an empty string when the connection is refused (unknown sid, a probe already
  // running, too many sessions).
  std::string websocket_open(const std::string& query, FrameWriter writer, FrameCloser closer,
                             const SocketClient& client = {});
  void websocket_message(const std::string& token, const std::string& text);
  void websocket_closed(const std::string& token);

  // Sends an event to every connected client. Never blocks on a client: each has a bounded
  // queue, and a client whose queue is full is dropped.
  void broadcast(const std::string& name, const nlohmann::json& data);

  // Ends every session opened with this login: each is told it was disconnected by the server
  // (so that the client does not reconnect on its own) and its transport is closed.
  void end_login(const std::string& login);

  // Number of clients connected to the default namespace.
  std::size_t connected_clients();
  // Number of sessions, connected or not.
  std::size_t sessions();

  const SocketIoOptions& options() const { return options_; }

 private:
  // The session of this sid, which then counts as used; nullptr when none.
  std::shared_ptr<Session> find(const std::string& sid);
  std::shared_ptr<Session> create_session(bool websocket, const SocketClient& client);
  void handle_packet(const std::shared_ptr<Session>& session, const std::string& text);
  // With `goodbye` the client is first told that the server disconnected it.
  void close_session(const std::shared_ptr<Session>& session, const char* reason, bool goodbye = false);
  void enqueue(const std::shared_ptr<Session>& session, const std::string& packet);
  std::string open_packet(const std::string& sid, bool websocket) const;
  void heartbeat_loop();

  SocketIoOptions options_;
  std::mutex sessions_mutex_;
  // Guarded by sessions_mutex_, as is each session's `used`.
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Session>> websockets_;  // by connection token
  std::mutex stop_mutex_;
  bool stopping_ = false;
  std::condition_variable_any stop_cv_;
  std::thread heartbeat_;
};

// A random URL-safe identifier of 20 characters.
std::string random_id();

// The value of one parameter of a query string ("" when absent).
std::string query_param(const std::string& query, const std::string& name);

}  // namespace halvora::web
