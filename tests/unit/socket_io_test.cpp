// The Engine.IO / Socket.IO packet codec and the session logic of the polling transport.
#include "web/socket_io.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace halvora::web;
using nlohmann::json;

// Each row is checked in both directions, so its text must be exactly what the encoder writes, not
// merely something the decoder accepts. The first character is the type digit and the rest is the
// payload: "2probe" is a Ping carrying "probe".
TEST(EngineIoCodec, EncodesAndDecodesEveryPacketType) {
  struct Row {
    std::string text;
    EnginePacket packet;
  };
  const std::vector<Row> table = {
      {R"(0{"sid":"abc"})", {EnginePacketType::Open, R"({"sid":"abc"})"}},
      {"1", {EnginePacketType::Close, ""}},
      {"2", {EnginePacketType::Ping, ""}},
      {"2probe", {EnginePacketType::Ping, "probe"}},
      {"3probe", {EnginePacketType::Pong, "probe"}},
      {"4hello", {EnginePacketType::Message, "hello"}},
      {"5", {EnginePacketType::Upgrade, ""}},
      {"6", {EnginePacketType::Noop, ""}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(encode_engine_packet(row.packet), row.text);
    auto decoded = decode_engine_packet(row.text);
    // The assertion ends the test here because the next line dereferences the optional, which must
    // not be done when it is empty.
    ASSERT_TRUE(decoded) << row.text;
    EXPECT_EQ(*decoded, row.packet) << row.text;
  }
  // Bad input gives an empty optional. An empty text has no type digit, and "7" lies just past the
  // last type in the table, Noop at 6.
  EXPECT_FALSE(decode_engine_packet(""));
  EXPECT_FALSE(decode_engine_packet("7"));
  EXPECT_FALSE(decode_engine_packet("bAQID"));  // binary is not supported
}

TEST(EngineIoCodec, PayloadsAreSeparatedByTheRecordSeparator) {
  // The literals are split after \x1e because a hex escape swallows every hex digit that follows
  // it: joined up, "\x1e40" would be read as one oversized character.
  EXPECT_EQ(encode_payload({"2", "40", R"(42["a",1])"}), "2\x1e" "40\x1e" R"(42["a",1])");
  EXPECT_EQ(split_payload("2\x1e" "40\x1e" "6"), (std::vector<std::string>{"2", "40", "6"}));
  EXPECT_EQ(split_payload("3"), (std::vector<std::string>{"3"}));
  // An empty body holds no packets at all, not one empty packet.
  EXPECT_TRUE(split_payload("").empty());
  // \x1f is the separator's direct neighbour and has to survive the round trip as ordinary
  // payload.
  EXPECT_EQ(split_payload(encode_payload({"4a\x1f", "4b"})), (std::vector<std::string>{"4a\x1f", "4b"}));
}

TEST(SocketIoCodec, EncodesAndDecodesTheTableOfPackets) {
  struct Row {
    std::string text;
    SocketPacket packet;
  };
  // The default namespace "/" is left out of the text, while another one is written with a comma
  // behind it even when nothing follows, as in "0/admin,". An id stands directly before the data:
  // 212["foo"] is type 2, id 12 and the array ["foo"]. Null data writes nothing.
  const std::vector<Row> table = {
      {"0", {SocketPacketType::Connect, "/", std::nullopt, nullptr}},
      {R"(0{"token":"x"})", {SocketPacketType::Connect, "/", std::nullopt, {{"token", "x"}}}},
      {"0/admin,", {SocketPacketType::Connect, "/admin", std::nullopt, nullptr}},
      {R"(0{"sid":"oSO0OpakMV_3jnilAAAA"})",
       {SocketPacketType::Connect, "/", std::nullopt, {{"sid", "oSO0OpakMV_3jnilAAAA"}}}},
      {"1", {SocketPacketType::Disconnect, "/", std::nullopt, nullptr}},
      {"1/admin,", {SocketPacketType::Disconnect, "/admin", std::nullopt, nullptr}},
      {R"(2["audio_data",{"audio_level":12,"frequency":1000.5}])",
       {SocketPacketType::Event, "/", std::nullopt,
        json::array({"audio_data", {{"audio_level", 12}, {"frequency", 1000.5}}})}},
      {R"(2/admin,["bar"])", {SocketPacketType::Event, "/admin", std::nullopt, json::array({"bar"})}},
      {R"(212["foo"])", {SocketPacketType::Event, "/", 12, json::array({"foo"})}},
      {R"(312["bar"])", {SocketPacketType::Ack, "/", 12, json::array({"bar"})}},
      {R"(4{"message":"Invalid namespace"})",
       {SocketPacketType::ConnectError, "/", std::nullopt, {{"message", "Invalid namespace"}}}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(encode_socket_packet(row.packet), row.text);
    auto decoded = decode_socket_packet(row.text);
    ASSERT_TRUE(decoded) << row.text;
    EXPECT_EQ(*decoded, row.packet) << row.text;
  }
  // Not packets: unknown type, broken JSON, an event without a name, a disconnect with data, a
  // connect error whose data is a number (it would read back as an id).
  for (std::string bad : {"", "9", "2[", R"(2{"a":1})", "2[1]", R"(1{"a":1})", "0[1]", "44 7"}) {
    EXPECT_FALSE(decode_socket_packet(bad)) << bad;
  }
  // Two digits lead an event because two codecs are stacked: 4 is the Engine.IO Message, 2 the
  // Socket.IO Event inside it. The name becomes the first element of the array and the data the
  // second.
  EXPECT_EQ(encode_event_message("status_line", {{"message", "x"}}), R"(42["status_line",{"message":"x"}])");
}

TEST(QueryParameters, AreFoundByName) {
  EXPECT_EQ(query_param("EIO=4&transport=polling&sid=abc", "sid"), "abc");
  // An absent name gives an empty string, not an error.
  EXPECT_EQ(query_param("EIO=4&transport=polling", "sid"), "");
  EXPECT_EQ(query_param("EIO=4&t=Pq1", "EIO"), "4");
  EXPECT_EQ(random_id().size(), 20u);
  EXPECT_NE(random_id(), random_id());
}

namespace {

// A GET without a sid opens a session. Its answer is one Open packet, so the JSON starts after the
// leading '0'. The returned id names an Engine.IO session only; the client is counted by
// connected_clients() once it has also posted "40".
std::string handshake(SocketIoServer& server) {
  auto answer = server.handle_poll_get("EIO=4&transport=polling&t=x");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body[0], '0');
  json open = json::parse(answer.body.substr(1));
  EXPECT_EQ(open["upgrades"], json::array({"websocket"}));
  return open["sid"];
}

// Takes everything queued for the session and splits it into packets, so a second call sees only
// what was queued later. With an empty queue the request waits for the next packet, which can be a
// ping.
std::vector<std::string> poll(SocketIoServer& server, const std::string& sid) {
  auto answer = server.handle_poll_get("EIO=4&transport=polling&sid=" + sid);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return split_payload(answer.body);
}

}  // namespace

TEST(SocketIoServer, PollingClientConnectsAndReceivesBroadcasts) {
  SocketIoServer server;
  std::string sid = handshake(server);
  server.broadcast("audio_data", {{"frequency", 0}});  // not yet connected to the namespace: dropped
  // "40" is a Message holding a Connect to the default namespace. The POST itself is answered with
  // just "ok"; the connect answer is queued and fetched by the next poll.
  EXPECT_EQ(server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "40").body, "ok");
  EXPECT_EQ(server.connected_clients(), 1u);
  auto packets = poll(server, sid);
  ASSERT_EQ(packets.size(), 1u);
  // A single packet shows that the early broadcast was not kept for later. Only the first nine
  // characters are compared because the id after them differs on each run.
  EXPECT_EQ(packets[0].substr(0, 9), R"(40{"sid":)");

  // The keys are given in another order than in the expected text below: the JSON object sorts
  // them, so audio_level comes out before frequency.
  server.broadcast("audio_data", {{"frequency", 1000.5}, {"audio_level", 7}});
  server.broadcast("status_line", {{"message", "hello"}});
  packets = poll(server, sid);
  EXPECT_EQ(packets, (std::vector<std::string>{R"(42["audio_data",{"audio_level":7,"frequency":1000.5}])",
                                               R"(42["status_line",{"message":"hello"}])"}));

  // A pending poll is answered as soon as an event is broadcast from another thread.
  std::thread emitter([&] {
    // The delay gives the poll below time to start waiting. Should the broadcast come first all
    // the same, the poll finds it queued and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.broadcast("code", {{"code", ""}});
  });
  packets = poll(server, sid);
  emitter.join();
  EXPECT_EQ(packets, (std::vector<std::string>{R"(42["code",{"code":""}])"}));

  // The two layers end separately. "41" leaves the namespace but keeps the session, which still
  // accepts the next POST; "1" closes the session itself, so the GET after it gets 400.
  server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "41");
  EXPECT_EQ(server.connected_clients(), 0u);
  EXPECT_EQ(server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "1").status, 200);
  EXPECT_EQ(server.handle_poll_get("EIO=4&transport=polling&sid=" + sid).status, 400);
}

TEST(SocketIoServer, RejectsUnknownSessionsAndProtocolVersions) {
  SocketIoServer server;
  EXPECT_EQ(server.handle_poll_get("EIO=3&transport=polling").status, 400);
  EXPECT_EQ(server.handle_poll_get("EIO=4&transport=polling&sid=nope").status, 400);
  EXPECT_EQ(server.handle_poll_post("EIO=4&transport=polling&sid=nope", "40").status, 400);
  std::string sid = handshake(server);
  server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "40/admin,");
  // A refused namespace is reported as a connect error packet through the normal poll, not as an
  // HTTP error. The session lives on but does not count as a connected client.
  EXPECT_EQ(poll(server, sid), (std::vector<std::string>{R"(44/admin,{"message":"Invalid namespace"})"}));
  EXPECT_EQ(server.connected_clients(), 0u);
}

TEST(SocketIoServer, PingsAndDropsAClientThatStopsAnswering) {
  SocketIoOptions options;
  options.ping_interval = std::chrono::milliseconds(100);
  options.ping_timeout = std::chrono::milliseconds(100);
  SocketIoServer server(options);
  std::string sid = handshake(server);
  server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "40");
  poll(server, sid);  // the connect answer
  // Nothing is queued now, so this poll waits until the 100 ms interval has passed and returns the
  // ping. The "3" posted next is the pong that keeps the session alive for a second ping.
  EXPECT_EQ(poll(server, sid), (std::vector<std::string>{"2"}));
  server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "3");
  EXPECT_EQ(poll(server, sid), (std::vector<std::string>{"2"}));
  // No pong this time: the session ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The missing pong was due within 100 ms, so 400 ms leaves a margin. The session has to end
  // without any further request from the client.
  EXPECT_EQ(server.connected_clients(), 0u);
  EXPECT_EQ(server.handle_poll_get("EIO=4&transport=polling&sid=" + sid).status, 400);
}

TEST(SocketIoServer, AClientThatFallsBehindIsDroppedWithoutBlockingTheEmitter) {
  SocketIoOptions options;
  options.max_queued_packets = 10;
  SocketIoServer server(options);
  std::string slow = handshake(server);
  std::string fast = handshake(server);
  server.handle_poll_post("EIO=4&transport=polling&sid=" + slow, "40");
  server.handle_poll_post("EIO=4&transport=polling&sid=" + fast, "40");
  EXPECT_EQ(server.connected_clients(), 2u);
  auto start = std::chrono::steady_clock::now();
  // Neither client has read its connect answer, so each has 9 packets waiting, under the limit of
  // 10. Only the fast one then polls. The second round would bring the slow one to 17, while the
  // fast one holds just 8.
  for (int i = 0; i < 8; ++i) server.broadcast("audio_data", i);
  poll(server, fast);
  for (int i = 0; i < 8; ++i) server.broadcast("audio_data", i);
  // The time limit shows that broadcasting does not wait for the client that has stopped reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(server.connected_clients(), 1u);
  EXPECT_EQ(poll(server, fast).size(), 8u);
  EXPECT_EQ(server.handle_poll_get("EIO=4&transport=polling&sid=" + slow).status, 400);
}

namespace {

// Unlike handshake(), a refusal is an expected result here and comes back as an empty string. The
// client carries the address first and the login second.
std::string handshake_from(SocketIoServer& server, const SocketClient& client) {
  auto answer = server.handle_poll_get("EIO=4&transport=polling", client);
  if (answer.status != 200) return "";
  return json::parse(answer.body.substr(1))["sid"];
}

// Posting an empty body delivers no packets but still counts as using the session. The probe
// therefore changes what it looks at: a session found this way no longer gives way to newer
// handshakes.
bool known(SocketIoServer& server, const std::string& sid) {
  return server.handle_poll_post("EIO=4&transport=polling&sid=" + sid, "").status == 200;
}

}  // namespace

// Another web page can make handshakes but never read their answers: its sessions are never used,
// give way to every newer handshake and soon expire, while used sessions are bounded per address.
TEST(SocketIoServer, SessionsNeverUsedGiveWayAndExpire) {
  SocketIoOptions options;
  // The share of one address is smaller than the table, so the two limits can be reached one after
  // the other.
  options.max_sessions = 4;
  options.max_sessions_per_address = 2;
  options.unused_session_timeout = std::chrono::milliseconds(300);
  SocketIoServer server(options);
  const SocketClient a{"127.0.0.1", ""}, b{"10.0.0.2", ""};

  const std::string a1 = handshake_from(server, a);
  const std::string a2 = handshake_from(server, a);
  ASSERT_TRUE(known(server, a1));  // used
  const std::string a3 = handshake_from(server, a);
  ASSERT_FALSE(a3.empty());
  EXPECT_FALSE(known(server, a2));  // the address's unused one gave way
  ASSERT_TRUE(known(server, a3));
  // Every session of the address in use: refused.
  auto refused = server.handle_poll_get("EIO=4&transport=polling", a);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body), (json{{"code", 3}, {"message", "Too many sessions"}}));

  // The whole table full: the oldest unused session of any address gives way.
  const std::string b1 = handshake_from(server, b);
  const std::string b2 = handshake_from(server, b);
  const std::string c1 = handshake_from(server, {"10.0.0.3", ""});
  ASSERT_FALSE(c1.empty());
  EXPECT_EQ(server.sessions(), 4u);
  // The table held a1, a3, b1 and b2 when c1 arrived, and b1 was the older of the two unused ones.
  // Do not probe b2 or c1 here: that would mark them used, and they have to expire below.
  EXPECT_FALSE(known(server, b1));
  // Unused ones end on their own soon after; used ones stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // b2 and c1 have outlived their 300 ms unused, which leaves a1 and a3 of the four.
  EXPECT_EQ(server.sessions(), 2u);
  EXPECT_TRUE(known(server, a1));
  EXPECT_TRUE(known(server, a3));
}

// The end of a login ends the sessions it opened, on either transport: the client is told it was
// disconnected by the server (so it does not reconnect by itself) and its transport is closed.
TEST(SocketIoServer, TheEndOfALoginEndsItsSessions) {
  SocketIoServer server;
  const SocketClient ended{"10.0.0.2", "login-1"}, other{"10.0.0.3", "login-2"};

  const std::string polling = handshake_from(server, ended);
  server.handle_poll_post("EIO=4&transport=polling&sid=" + polling, "40");
  poll(server, polling);  // the connect answer
  std::promise<PollAnswer> waiting;
  // This overload hands its answer to the callback, so the test can go on while the poll is
  // pending. The connect answer had to be fetched first, or this request would be answered with it
  // at once.
  server.handle_poll_get("EIO=4&transport=polling&sid=" + polling, [&](PollAnswer a) { waiting.set_value(a); });

  std::vector<std::string> frames;
  bool closed = false;
  // The second session of the same login uses the WebSocket transport: outgoing texts are
  // collected in frames, and the last callback records that the transport was closed.
  const std::string token = server.websocket_open(
      "EIO=4&transport=websocket", [&](const std::string& text) { frames.push_back(text); return true; },
      [&] { closed = true; }, ended);
  ASSERT_FALSE(token.empty());
  server.websocket_message(token, "40");

  const std::string kept = handshake_from(server, other);
  server.handle_poll_post("EIO=4&transport=polling&sid=" + kept, "40");
  EXPECT_EQ(server.connected_clients(), 3u);

  server.end_login("login-1");
  // Ending the login answers the pending poll with "41" alone, the Disconnect for the default
  // namespace. get() blocks until that answer has been given.
  EXPECT_EQ(split_payload(waiting.get_future().get().body), std::vector<std::string>{"41"});
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "41");
  EXPECT_TRUE(closed);
  // Of the three clients only the one with "login-2" remains.
  EXPECT_EQ(server.connected_clients(), 1u);
  EXPECT_EQ(server.handle_poll_get("EIO=4&transport=polling&sid=" + polling).status, 400);
  EXPECT_TRUE(known(server, kept));
}
