/*
 * Turns packets into text and back, and runs the sessions that carry events to the pages. A
 * request or frame finds its session by sid or connection token, handle_packet acts on what the
 * client sent, and enqueue passes outgoing text to the WebSocket, a waiting poll or the outbox.
 * sessions_mutex_ guards the two maps and each session's own mutex its transport state; the two
 * are taken one after the other, not nested. Poll callbacks and closers are taken out under the
 * lock and run after its release. Sessions end through close_session, which acts once for each.
 */
#include "web/socket_io.hpp"

#include <cctype>
#include <deque>
#include <future>
#include <random>

#include <openssl/rand.h>

#include "core/json_limits.hpp"
#include "core/logging.hpp"

namespace halvora::web {

// ---- Codec -------------------------------------------------------------------------------

std::string encode_engine_packet(const EnginePacket& packet) {
  // The enum values are the wire characters themselves, so a cast is the whole conversion: a
  // Message with data "abc" becomes "4abc".
  return std::string(1, static_cast<char>(packet.type)) + packet.data;
}

std::optional<EnginePacket> decode_engine_packet(const std::string& text) {
  // The range check comes before the cast, so the enum holds just its named values, '0' to '6'.
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  return EnginePacket{static_cast<EnginePacketType>(text[0]), text.substr(1)};
}

std::string encode_payload(const std::vector<std::string>& packets) {
  std::string out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) out += RECORD_SEPARATOR;
    out += packets[i];
  }
  return out;
}

// The inverse of encode_payload. An empty payload gives no packets, but a separator at the end
// gives an empty last part, which decode_engine_packet later turns down.
std::vector<std::string> split_payload(const std::string& payload) {
  std::vector<std::string> parts;
  if (payload.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find(RECORD_SEPARATOR, start);
    parts.push_back(payload.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Writes type, namespace, id and data in that order, leaving out what is default or absent. Type
// Event, namespace "/chat", id 12 and data ["a"] give 2/chat,12["a"]; on "/" without an id the
// same event is 2["a"].
std::string encode_socket_packet(const SocketPacket& packet) {
  std::string out(1, static_cast<char>(packet.type));
  if (packet.nsp != "/") out += packet.nsp + ",";
  if (packet.id) out += std::to_string(*packet.id);
  if (!packet.data.is_null()) out += packet.data.dump();
  return out;
}

// Reads the parts in the order encode_socket_packet writes them, with i at the first unread
// character. For 2/chat,12["a"] the namespace is "/chat" and i becomes 7, the id is 12 and i
// becomes 9, and the rest is parsed as JSON.
std::optional<SocketPacket> decode_socket_packet(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  SocketPacket p;
  p.type = static_cast<SocketPacketType>(text[0]);
  std::size_t i = 1;
  if (p.type == SocketPacketType::BinaryEvent || p.type == SocketPacketType::BinaryAck) {
    return std::nullopt;  // binary attachments are not used by the GUI
  }
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    // Without a comma the namespace runs to the end of the text, so "1/chat" is a disconnect from
    // "/chat" with no id and no data.
    if (comma == std::string::npos) {
      p.nsp = text.substr(i);
      i = text.size();
    } else {
      p.nsp = text.substr(i, comma - i);
      i = comma + 1;
    }
  }
  std::size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits > i) {
    // Fifteen digits fit a long long with room to spare, so std::stoll below cannot throw for a
    // number out of range.
    if (digits - i > 15) return std::nullopt;
    p.id = std::stoll(text.substr(i, digits - i));
    i = digits;
  }
  if (i < text.size()) {
    // The text comes from the client, so it goes through the bounded parser, and a failure there
    // makes the whole packet invalid.
    auto data = parse_json_bounded(std::string_view(text).substr(i));
    if (!data) return std::nullopt;
    p.data = std::move(*data);
  }
  // Each type allows only its own shape of data, so callers need not check it again.
  switch (p.type) {
    case SocketPacketType::Connect:
      if (!p.data.is_null() && !p.data.is_object()) return std::nullopt;
      break;
    case SocketPacketType::Disconnect:
      if (!p.data.is_null()) return std::nullopt;
      break;
    case SocketPacketType::ConnectError:
      // A message text or an object: a bare number could not be told from a packet id.
      if (!p.data.is_null() && !p.data.is_object() && !p.data.is_string()) return std::nullopt;
      break;
    case SocketPacketType::Event:
      // An event is an array whose first element is its name; the emptiness test must come before
      // data[0] is read.
      if (!p.data.is_array() || p.data.empty() || !p.data[0].is_string()) return std::nullopt;
      break;
    case SocketPacketType::Ack:
      if (!p.data.is_array()) return std::nullopt;
      break;
    default:
      break;
  }
  return p;
}

// The leading "4" is the Engine.IO Message type around the Socket.IO packet. The explicit
// json::array keeps name and data as two array elements.
std::string encode_event_message(const std::string& name, const nlohmann::json& data) {
  return "4" + encode_socket_packet(
                   SocketPacket{SocketPacketType::Event, "/", std::nullopt, nlohmann::json::array({name, data})});
}

// Also used for WebSocket connection tokens and for the sid in a Connect answer.
std::string random_id() {
  // Session ids are the only thing that names a session: drawn from the system's secure
  // generator, so that nobody can guess another page's id.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string id(20, ' ');
  // The alphabet has 64 characters and 256 is a multiple of 64, so the remainder favours none of
  // them. A byte of 200 gives 200 % 64 = 8, the letter "I".
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = alphabet[bytes[i] % 64];
  return id;
}

// Compares whole names, so "sid" does not match "xsid=1", and the first match wins. Values come
// back as they stand, without percent-decoding. A name without "=" gives "", the same as an absent
// one.
std::string query_param(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    // After the last pair end equals the size, so start moves one past it and the loop ends.
    start = end + 1;
  }
  return "";
}

// ---- Sessions ----------------------------------------------------------------------------

class Session {
 public:
  using Clock = std::chrono::steady_clock;
  // The key in sessions_; set before the session enters the map and not changed afterwards, so it
  // is read without a lock.
  std::string sid;
  // Fixed at the handshake.
  std::string address;
  std::string login;
  // Decides which unused session is the oldest when room is needed, and when an unused one times
  // out.
  Clock::time_point created = Clock::now();
  bool used = false;  // polled or upgraded since the handshake; guarded by the server's sessions_mutex_

  // Guards the fields below. The functions that take it themselves, such as enqueue and
  // close_session, must not be called while it is held.
  std::mutex m;
  std::deque<std::string> outbox;  // encoded Engine.IO packets, while polling
  // Goes from false to true once at most; a session does not return to polling after its upgrade.
  bool websocket = false;          // the WebSocket is the transport in use
  bool upgrading = false;          // a probe succeeded; the pending poll was released
  // Set once, by close_session. Other threads may still hold the session through a shared_ptr
  // after it has left the map, so they test this before using it.
  bool closed = false;
  bool connected = false;  // connected to the default namespace
  // When the last ping was sent, or the session's creation before the first one. A pong does not
  // move it.
  Clock::time_point last_ping = Clock::now();
  bool awaiting_pong = false;

  // At most one at a time. Whoever takes it out under the lock must call it exactly once, after
  // releasing the lock.
  PollCallback waiting_poll;  // the polling GET waiting for packets
  Clock::time_point poll_since;

  // Set while websocket is still false during a probe; packets keep going to the outbox until the
  // switch.
  FrameWriter writer;  // the WebSocket (or the upgrade probe) of this session
  FrameCloser closer;
};

namespace {

PollAnswer error_answer(int code, const char* message) {
  return PollAnswer{400, "application/json", nlohmann::json{{"code", code}, {"message", message}}.dump()};
}

PollAnswer packets_answer(std::vector<std::string> packets) {
  return PollAnswer{200, "text/plain; charset=UTF-8", encode_payload(packets)};
}

// Takes what a waiting poll answers with; call with the session's lock held.
std::vector<std::string> take_outbox(Session& s) {
  // The answer is never an empty list: a closed session adds "1" (close) as its last packet, and
  // an open one with nothing queued sends "6" (noop). close_session relies on the close packet
  // being last.
  std::vector<std::string> packets(s.outbox.begin(), s.outbox.end());
  s.outbox.clear();
  if (s.closed) {
    packets.push_back("1");
  } else if (packets.empty()) {
    packets.push_back("6");
  }
  return packets;
}

}  // namespace

// The thread starts in the constructor's body, when all the members it uses are already
// initialised.
SocketIoServer::SocketIoServer(SocketIoOptions options) : options_(options) {
  heartbeat_ = std::thread([this] { heartbeat_loop(); });
}

// The heartbeat is joined first, so it cannot touch sessions while they are being closed. The
// sessions are copied out because close_session locks sessions_mutex_ and erases from the map.
SocketIoServer::~SocketIoServer() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  heartbeat_.join();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto& [sid, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) close_session(s, "server stop");
}

// The handshake answer: the sid and the timings the client must keep to. A session that starts on
// a WebSocket is offered no upgrade, since it has nothing to switch to.
std::string SocketIoServer::open_packet(const std::string& sid, bool websocket) const {
  nlohmann::ordered_json open{{"sid", sid},
                      {"upgrades", websocket ? nlohmann::json::array() : nlohmann::json::array({"websocket"})},
                      {"pingInterval", options_.ping_interval.count()},
                      {"pingTimeout", options_.ping_timeout.count()},
                      {"maxPayload", options_.max_payload}};
  return "0" + open.dump();
}

std::shared_ptr<Session> SocketIoServer::find(const std::string& sid) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  // Set under the lock that create_session holds while choosing a session to displace, so a
  // session found here is no longer a candidate.
  it->second->used = true;
  return it->second;
}

// Adds a session, displacing an unused one if a limit is reached; nullptr when there is none to
// displace. Counting, choosing, erasing and inserting happen under one lock, so that handshakes
// running at once cannot together exceed a limit.
std::shared_ptr<Session> SocketIoServer::create_session(bool websocket, const SocketClient& client) {
  auto s = std::make_shared<Session>();
  s->sid = random_id();
  s->websocket = websocket;
  s->used = websocket;  // the WebSocket of the handshake is its use
  s->address = client.address;
  s->login = client.login;
  std::shared_ptr<Session> displaced;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    std::size_t of_address = 0;
    std::shared_ptr<Session> oldest_unused, oldest_unused_of_address;
    for (const auto& [sid, other] : sessions_) {
      const bool same_address = other->address == s->address;
      if (same_address) ++of_address;
      if (other->used) continue;
      if (!oldest_unused || other->created < oldest_unused->created) oldest_unused = other;
      if (same_address && (!oldest_unused_of_address || other->created < oldest_unused_of_address->created)) {
        oldest_unused_of_address = other;
      }
    }
    bool full = false;
    // The address limit comes first, and only a session of the same address can make room for it.
    // With the default of 32, an address with 32 used sessions is refused even when the server
    // holds no others.
    if (of_address >= options_.max_sessions_per_address) {
      full = true;
      displaced = oldest_unused_of_address;
    } else if (sessions_.size() >= options_.max_sessions) {
      full = true;
      displaced = oldest_unused;
    }
    if (full && !displaced) return nullptr;
    if (displaced) sessions_.erase(displaced->sid);
    sessions_[s->sid] = s;
  }
  // Must wait until the lock is released, as close_session takes sessions_mutex_ too. Its own
  // erase then finds nothing under this sid.
  if (displaced) close_session(displaced, "never used, and another handshake needed its place");
  return s;
}

// Sends one encoded packet by whichever transport is in use. A closed session drops it silently; a
// failed write or a full outbox ends the session.
void SocketIoServer::enqueue(const std::shared_ptr<Session>& s, const std::string& packet) {
  bool overflow = false;
  PollCallback poll;
  std::vector<std::string> packets;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->closed) return;
    if (s->websocket) {
      // Written under the lock, so that frames leave in the order they were queued.
      overflow = !s->writer || !s->writer(packet);
    } else if (s->outbox.size() >= options_.max_queued_packets) {
      overflow = true;
    } else {
      s->outbox.push_back(packet);
      if (s->waiting_poll) {
        poll = std::move(s->waiting_poll);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly; the
        // tests for a waiting poll depend on that.
        s->waiting_poll = nullptr;
        packets = take_outbox(*s);
      }
    }
  }
  if (poll) poll(packets_answer(std::move(packets)));
  if (overflow) close_session(s, "queue full");
}

// Ends a session from any cause. The first caller does the work and later ones return at the
// closed test, so two threads may close the same session.
void SocketIoServer::close_session(const std::shared_ptr<Session>& s, const char* reason, bool goodbye) {
  bool was_connected = false;
  PollCallback poll;
  std::vector<std::string> packets;
  FrameCloser closer;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->closed) return;
    // The namespace's disconnect packet: a client told this does not reconnect by itself.
    const bool bye = goodbye && s->connected;
    if (bye) {
      const std::string packet = "4" + encode_socket_packet({SocketPacketType::Disconnect, "/", std::nullopt, nullptr});
      if (s->websocket) {
        if (s->writer) s->writer(packet);
      } else {
        s->outbox.push_back(packet);
      }
    }
    // Set before take_outbox below, which then appends the close packet that a waiting poll is
    // answered with.
    s->closed = true;
    was_connected = s->connected;
    s->connected = false;
    if (s->waiting_poll) {
      poll = std::move(s->waiting_poll);
      s->waiting_poll = nullptr;
      packets = take_outbox(*s);
      // The disconnect packet goes alone: the official client acts on a message a moment later,
      // so a close packet beside it would count first, as a lost transport to reconnect.
      if (bye) packets.pop_back();
    }
    // The WebSocket in use, or one still probing the upgrade.
    closer = s->closer;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // Only sessions_ is cleared here; the entry in websockets_ stays until websocket_closed
    // reports the end of the connection.
    sessions_.erase(s->sid);
  }
  if (poll) poll(packets_answer(std::move(packets)));
  if (closer) closer();
  HLV_LOG_AT(web_app_logger(), spdlog::level::debug, "Socket.IO session {} closed: {}", s->sid, reason);
  if (was_connected) HLV_INFO("Client disconnected");
}

void SocketIoServer::handle_packet(const std::shared_ptr<Session>& s, const std::string& text) {
  auto packet = decode_engine_packet(text);
  // An unreadable Engine.IO packet is ignored, whereas an invalid Socket.IO packet inside a
  // Message ends the session.
  if (!packet) return;
  switch (packet->type) {
    case EnginePacketType::Pong: {
      std::lock_guard<std::mutex> lock(s->m);
      s->awaiting_pong = false;
      break;
    }
    case EnginePacketType::Ping:
      // A ping's data is sent back unchanged: "2abc" is answered with "3abc".
      enqueue(s, encode_engine_packet({EnginePacketType::Pong, packet->data}));
      break;
    case EnginePacketType::Close:
      close_session(s, "client close");
      break;
    case EnginePacketType::Message: {
      auto sp = decode_socket_packet(packet->data);
      if (!sp) {
        close_session(s, "invalid packet");
        return;
      }
      if (sp->type == SocketPacketType::Connect) {
        if (sp->nsp != "/") {
          // The refusal names the namespace that was asked for, and the session stays open. The
          // inner braces make the data an object with one key.
          enqueue(s, "4" + encode_socket_packet({SocketPacketType::ConnectError, sp->nsp, std::nullopt,
                                                 {{"message", "Invalid namespace"}}}));
          return;
        }
        bool newly = false;
        {
          std::lock_guard<std::mutex> lock(s->m);
          // A repeated Connect leaves newly false, so it gets no second answer and the client is
          // logged once.
          if (!s->closed && !s->connected) newly = s->connected = true;
        }
        if (newly) {
          // Sent after the lock is released, because enqueue takes it again. The sid here is a
          // fresh one, not the session's sid that polls use.
          enqueue(s, "4" + encode_socket_packet({SocketPacketType::Connect, "/", std::nullopt,
                                                 {{"sid", random_id()}}}));
          HLV_INFO("Client connected");
        }
      } else if (sp->type == SocketPacketType::Disconnect && sp->nsp == "/") {
        // Leaving the namespace stops broadcasts to this client but keeps the transport open; a
        // later Connect may join again.
        bool was = false;
        {
          std::lock_guard<std::mutex> lock(s->m);
          was = s->connected;
          s->connected = false;
        }
        if (was) HLV_INFO("Client disconnected");
      }
      // Events from pages are not used: the pages send their commands over HTTP.
      break;
    }
    default:
      break;
  }
}

// Either calls done before returning or parks it in waiting_poll. The choice is made under the
// session's lock and carried out after it.
void SocketIoServer::handle_poll_get(const std::string& query, PollCallback done, const SocketClient& client) {
  if (query_param(query, "EIO") != "4") return done(error_answer(5, "Unsupported protocol version"));
  if (query_param(query, "transport") != "polling") return done(error_answer(0, "Transport unknown"));
  std::string sid = query_param(query, "sid");
  if (sid.empty()) {
    auto s = create_session(false, client);
    if (!s) return done(error_answer(3, "Too many sessions"));
    return done(PollAnswer{200, "text/plain; charset=UTF-8", open_packet(s->sid, false)});
  }
  auto s = find(sid);
  if (!s) return done(error_answer(1, "Session ID unknown"));
  std::optional<PollAnswer> now;
  bool overlapping = false;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->websocket) {
      now = error_answer(3, "Bad request");
    } else if (s->waiting_poll) {
      overlapping = true;
    } else if (s->closed || s->upgrading || !s->outbox.empty()) {
      // During an upgrade a poll is answered at once, with a noop if nothing is queued, so that
      // none is left waiting when the WebSocket takes over.
      now = packets_answer(take_outbox(*s));
    } else {
      // Here done has been moved away; now stays empty and overlapping false, so it is not called
      // below.
      s->waiting_poll = std::move(done);
      s->poll_since = Session::Clock::now();
    }
  }
  if (overlapping) {
    close_session(s, "overlapping polls");  // answers the waiting poll
    return done(error_answer(3, "Bad request"));
  }
  if (now) done(std::move(*now));
}

PollAnswer SocketIoServer::handle_poll_get(const std::string& query, const SocketClient& client) {
  // Shared, because std::function needs a copyable callable and a promise cannot be copied.
  auto promise = std::make_shared<std::promise<PollAnswer>>();
  auto answer = promise->get_future();
  handle_poll_get(query, [promise](PollAnswer a) { promise->set_value(std::move(a)); }, client);
  return answer.get();
}

PollAnswer SocketIoServer::handle_poll_post(const std::string& query, const std::string& body) {
  if (query_param(query, "EIO") != "4") return error_answer(5, "Unsupported protocol version");
  auto s = find(query_param(query, "sid"));
  if (!s) return error_answer(1, "Session ID unknown");
  if (body.size() > options_.max_payload) {
    close_session(s, "payload too large");
    return error_answer(3, "Bad request");
  }
  // Packets are handled in order. If one of them closes the session, the rest have no effect:
  // enqueue and close_session return at once and a Connect is not accepted.
  for (const auto& packet : split_payload(body)) handle_packet(s, packet);
  return PollAnswer{200, "text/html", "ok"};
}

// Without a sid this is a handshake straight on a WebSocket, with the open packet as its first
// frame. With a sid it attaches a probe to a polling session, which switches later in
// websocket_message.
std::string SocketIoServer::websocket_open(const std::string& query, FrameWriter writer, FrameCloser closer,
                                           const SocketClient& client) {
  if (query_param(query, "EIO") != "4") return "";
  std::string sid = query_param(query, "sid");
  std::shared_ptr<Session> s;
  if (sid.empty()) {
    s = create_session(true, client);
    if (!s) return "";
    std::lock_guard<std::mutex> lock(s->m);
    s->writer = std::move(writer);
    s->closer = std::move(closer);
    if (!s->writer(open_packet(s->sid, true))) return "";
  } else {
    s = find(sid);
    if (!s) return "";
    std::lock_guard<std::mutex> lock(s->m);
    if (s->websocket || s->closed || s->writer) return "";  // one probe at a time
    s->writer = std::move(writer);
    s->closer = std::move(closer);
  }
  // The token names the connection, not the session: after a failed probe the same session can be
  // probed again under a new token.
  std::string token = random_id();
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  websockets_[token] = s;
  return token;
}

// Frames of a WebSocket in use go to handle_packet. Before that, just two texts count: "2probe",
// answered with "3probe", and then "5", which makes the switch; others are ignored.
void SocketIoServer::websocket_message(const std::string& token, const std::string& text) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = websockets_.find(token);
    if (it == websockets_.end()) return;
    s = it->second;
  }
  bool upgraded = false;
  {
    std::lock_guard<std::mutex> lock(s->m);
    upgraded = s->websocket;
  }
  if (upgraded) return handle_packet(s, text);
  // The upgrade of a polling session: probe, then switch.
  PollCallback poll;
  std::vector<std::string> packets;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->closed || !s->writer) return;
    if (text == "2probe") {
      failed = !s->writer("3probe");
      s->upgrading = true;  // releases the pending poll with what it holds
      if (s->waiting_poll) {
        poll = std::move(s->waiting_poll);
        s->waiting_poll = nullptr;
        packets = take_outbox(*s);
      }
    } else if (text == "5" && s->upgrading) {
      // Takes effect under the same lock as the flush below, so a concurrent enqueue cannot slip a
      // newer packet in ahead of the queued ones.
      s->websocket = true;
      s->upgrading = false;
      // Whatever came while switching leaves on the WebSocket, in order.
      for (const auto& packet : s->outbox) {
        if (!s->writer(packet)) failed = true;
      }
      s->outbox.clear();
    }
  }
  // The released poll is answered before a failed session is closed; close_session then finds no
  // poll waiting.
  if (poll) poll(packets_answer(std::move(packets)));
  if (failed) close_session(s, "queue full");
}

// Forgets the connection. The session ends with it only if the WebSocket was its transport; a
// second call with the same token does nothing.
void SocketIoServer::websocket_closed(const std::string& token) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto it = websockets_.find(token);
    if (it == websockets_.end()) return;
    s = it->second;
    websockets_.erase(it);
  }
  bool upgraded = false;
  {
    std::lock_guard<std::mutex> lock(s->m);
    // Clearing the writer lets a new probe attach, and clearing the closer keeps close_session
    // from closing a connection that is already gone.
    s->writer = nullptr;
    s->closer = nullptr;
    upgraded = s->websocket;
    s->upgrading = false;  // a failed probe: the session goes on polling
  }
  if (upgraded) close_session(s, "transport close");
}

// Encodes the event once for all clients and works on a copy of the session list, because enqueue
// may call close_session, which needs sessions_mutex_.
void SocketIoServer::broadcast(const std::string& name, const nlohmann::json& data) {
  std::string packet = encode_event_message(name, data);
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto& [sid, s] : sessions_) targets.push_back(s);
  }
  for (auto& s : targets) {
    bool connected = false;
    {
      std::lock_guard<std::mutex> lock(s->m);
      connected = s->connected;
    }
    if (connected) enqueue(s, packet);
  }
}

void SocketIoServer::end_login(const std::string& login) {
  // Sessions without a login all hold the empty string, so an empty argument would otherwise end
  // every one of them.
  if (login.empty()) return;
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto& [sid, s] : sessions_) {
      if (s->login == login) ended.push_back(s);
    }
  }
  for (auto& s : ended) close_session(s, "its login ended", true);
}

std::size_t SocketIoServer::sessions() {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  return sessions_.size();
}

// Copies the list first, so that a session's lock is not taken while sessions_mutex_ is held.
std::size_t SocketIoServer::connected_clients() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto& [sid, s] : sessions_) all.push_back(s);
  }
  std::size_t n = 0;
  for (auto& s : all) {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->connected) ++n;
  }
  return n;
}

// Wakes at a fixed step to close unused sessions, send pings, find dead clients and release old
// polls.
void SocketIoServer::heartbeat_loop() {
  // A quarter of the ping time-out, kept between 10 and 500 ms. The default 20000 ms gives 5000,
  // cut to 500; a time-out of 100 ms gives 25.
  auto step = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500),
                                                  std::max(options_.ping_timeout / 4, std::chrono::milliseconds(10)));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      // Waits for the step but wakes at once when the destructor sets stopping_; true means stop.
      if (stop_cv_.wait_for(lock, step, [&] { return stopping_; })) return;
    }
    auto now = Session::Clock::now();
    std::vector<std::shared_ptr<Session>> all, unused;
    {
      std::lock_guard<std::mutex> lock(sessions_mutex_);
      for (auto& [sid, s] : sessions_) {
        (!s->used && now - s->created >= options_.unused_session_timeout ? unused : all).push_back(s);
      }
    }
    for (auto& s : unused) close_session(s, "never used");
    for (auto& s : all) {
      bool dead = false, ping = false;
      PollCallback poll;
      std::vector<std::string> packets;
      {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->closed) continue;
        if (s->awaiting_pong) {
          // Only a pong clears awaiting_pong. With the defaults a ping goes out 25 s after the
          // last one, and the client is dropped once more than 20 s pass without its pong.
          dead = now - s->last_ping > options_.ping_timeout;
        } else if (now - s->last_ping >= options_.ping_interval) {
          ping = true;
          s->awaiting_pong = true;
          s->last_ping = now;
        }
        // A poll never waits longer than a ping period and its time-out (pings end it sooner).
        if (s->waiting_poll && now - s->poll_since > options_.ping_interval + options_.ping_timeout) {
          poll = std::move(s->waiting_poll);
          s->waiting_poll = nullptr;
          packets = take_outbox(*s);
        }
      }
      // Runs after the session's lock is released, as do the two calls below, which take it
      // themselves. dead and ping come from opposite branches, so at most one is set.
      if (poll) poll(packets_answer(std::move(packets)));
      if (dead) close_session(s, "ping timeout");
      if (ping) enqueue(s, "2");
    }
  }
}

}  // namespace halvora::web
