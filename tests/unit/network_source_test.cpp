#include "audio_input/network_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "audio_input/rtp_audio_source.hpp"
#include "audio_input/g711.hpp"
#include "audio_input/network_sender.hpp"
#include "audio_input/rtp_packet.hpp"
#include "audio_input/udp_audio_source.hpp"

#include "support/log_capture.hpp"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// The fan-out without sockets: packets are handed in directly, on a clock the test sets.
class HandFedSource : public NetworkAudioSource {
 public:
  explicit HandFedSource(int rate) : NetworkAudioSource(rate, 2.0) {
    set_clock([this] { return time; });
    running_ = true;
  }
  void start() override {}
  void stop() override {}
  std::string protocol() const override { return "test"; }
  // A packet that arrived at `arrival` (default: now) is taken now.
  void feed(std::vector<int16_t> samples, double arrival = 0, bool may_fill = true) {
    broadcast(std::move(samples), arrival > 0 ? arrival : time, may_fill);
    count_received(time);
  }
  // The receive thread found nothing waiting.
  void idle() { fill_pause(time); }
  void bad(const std::string& reason) { drop_datagram(reason); }
  double time = 1000.0;
};

std::vector<int16_t> ramp(int from, int count) {
  std::vector<int16_t> v(static_cast<std::size_t>(count));
  std::iota(v.begin(), v.end(), static_cast<int16_t>(from));
  return v;
}

// Everything the subscription holds now.
std::vector<int16_t> drain(NetworkAudioSource& source, const std::shared_ptr<AudioSubscription>& sub) {
  const std::size_t n = sub->available();
  return n == 0 ? std::vector<int16_t>{} : source.read_from_subscription(sub, n);
}

// `count` zeros, then `after`.
std::vector<int16_t> zeros_then(std::size_t count, const std::vector<int16_t>& after) {
  std::vector<int16_t> v(count, 0);
  v.insert(v.end(), after.begin(), after.end());
  return v;
}

TEST(NetworkFanout, AssemblesExactBlocksAndKeepsTheRest) {
  HandFedSource source(8000);
  EXPECT_EQ(source.chunk_size(), 2048u);
  EXPECT_EQ(source.max_queue_size(), 16000);
  auto sub = source.subscribe();
  for (int p = 0; p < 13; ++p) source.feed(ramp(p * 160, 160));
  EXPECT_EQ(source.read_from_subscription(sub, 2048), ramp(0, 2048));
  // The 32 samples left over, then 1000 more, then nothing: padded with zeros.
  source.feed(ramp(5000, 1000));
  std::vector<int16_t> expected = ramp(2048, 32);
  const auto more = ramp(5000, 1000);
  expected.insert(expected.end(), more.begin(), more.end());
  expected.resize(2048, 0);
  EXPECT_EQ(source.read_from_subscription(sub, 2048), expected);
}

TEST(NetworkFanout, NothingQueuedGivesAShortSilenceWhileActiveAndAWholeOneAfter) {
  HandFedSource source(8000);
  auto sub = source.subscribe();
  source.feed(ramp(1, 160));
  EXPECT_EQ(source.read_from_subscription(sub, 160), ramp(1, 160));
  EXPECT_TRUE(source.is_active());
  EXPECT_EQ(source.read_from_subscription(sub, 2048), std::vector<int16_t>(160, 0));
  EXPECT_EQ(source.read_from_subscription(sub, 400), std::vector<int16_t>(100, 0));  // chunk / 4
  source.time += 1.5;
  EXPECT_FALSE(source.is_active());
  EXPECT_EQ(source.read_from_subscription(sub, 2048), std::vector<int16_t>(2048, 0));
}

TEST(NetworkFanout, EverySubscriberGetsEveryPacketAndASlowOneOnlyLosesItsOwn) {
  HandFedSource source(100);  // queues of 200 packets, 2 s = 200 samples
  auto slow = source.subscribe();
  auto reader = source.subscribe();
  for (int p = 0; p < 300; ++p) {
    source.feed(ramp(p, 1));
    EXPECT_EQ(source.read_from_subscription(reader, 1), ramp(p, 1));
  }
  EXPECT_EQ(slow->queued(), 200u);
  // The slow reader lost its oldest audio: it hears the last two seconds.
  EXPECT_EQ(source.read_from_subscription(slow, 3), ramp(100, 3));
  EXPECT_EQ(source.get_stats().packets_received, 300);
  EXPECT_EQ(source.get_stats().subscribers, 2);
  source.unsubscribe(slow);
  EXPECT_EQ(source.get_stats().subscribers, 1);
}

TEST(NetworkFanout, AReaderFallingBehindStaysWithinTheBufferDurationWithAThrottledWarning) {
  // Large datagrams: the bound is in seconds of audio, not in packets.
  HandFedSource source(8000);  // buffer duration 2 s = 16000 samples
  auto sub = source.subscribe();
  LogCapture log;
  for (int p = 0; p < 2000; ++p) source.feed(std::vector<int16_t>(4000, static_cast<int16_t>(p)));
  EXPECT_EQ(sub->queued(), 4u);  // 16000 samples: the newest two seconds
  const std::string prefix = "Network audio: a reader fell more than 2.0 s behind; dropped its oldest ";
  ASSERT_EQ(log.starting_with(prefix).size(), 1u);  // one line in ten seconds
  source.time += 11;
  source.feed(std::vector<int16_t>(4000, 0), 1000.0);  // the flood's last packet, taken late
  const auto lines = log.starting_with(prefix);
  ASSERT_EQ(lines.size(), 2u);
  // Everything dropped since the first line: 1995 more packets of half a second, and this one.
  EXPECT_NE(lines[1].find("dropped its oldest 998.0 s"), std::string::npos) << lines[1];
  EXPECT_EQ(source.read_from_subscription(sub, 4)[0], 1997);
}

TEST(NetworkFanout, APauseInTheFeedIsFilledWithSilenceAtThePaceOfTheClock) {
  HandFedSource source(8000);
  auto sub = source.subscribe();
  source.feed(ramp(1, 160));  // its audio runs out at 1000.02
  // Packets late by less than half a second are no pause: nothing is filled.
  source.time += 0.4;
  source.idle();
  EXPECT_EQ(drain(source, sub), ramp(1, 160));
  // Past half a second, the pause is filled from its start, then on every look.
  source.time = 1000.02 + 0.6;
  source.idle();
  EXPECT_EQ(drain(source, sub), std::vector<int16_t>(4800, 0));
  source.time += 0.05;
  source.idle();
  EXPECT_EQ(drain(source, sub), std::vector<int16_t>(400, 0));
  // The feed goes on: the time since the last look is filled, then its audio follows.
  source.time += 0.03;
  source.feed(ramp(7, 160));
  EXPECT_EQ(drain(source, sub), zeros_then(240, ramp(7, 160)));
  source.time += 0.02;
  source.idle();
  EXPECT_TRUE(drain(source, sub).empty());
}

TEST(NetworkFanout, AudioThatWaitedIsABacklogAndAPauseWithinItIsFilledWhereItWas) {
  // The receive thread was stopped; the system kept the datagrams with the times they arrived:
  // 0.4 s of audio, a second of nothing, 0.2 s more. They are all taken at once.
  HandFedSource source(8000);
  auto sub = source.subscribe();
  source.time = 1001.7;
  std::vector<int16_t> expected;
  for (int p = 0; p < 30; ++p) {
    const double arrival = p < 20 ? 1000.0 + 0.02 * p : 1001.4 + 0.02 * (p - 20);
    source.feed(ramp(p, 160), arrival);
    if (p == 20) expected.resize(expected.size() + 8000, 0);
    const auto packet = ramp(p, 160);
    expected.insert(expected.end(), packet.begin(), packet.end());
  }
  source.idle();  // the audio ran out 0.1 s ago: no pause yet
  EXPECT_EQ(drain(source, sub), expected);
  // When another port may hold datagrams from before a packet, its pause waits for a look.
  source.time = 1010.0;
  source.feed(ramp(1, 160), 1004.0, false);
  EXPECT_EQ(drain(source, sub), ramp(1, 160));
}

TEST(NetworkFanout, APauseLongerThanTheBufferFillsOnlyTheBuffer) {
  HandFedSource source(8000);  // 2 s
  auto sub = source.subscribe();
  source.feed(ramp(1, 160));
  source.time += 3600;  // the process was stopped through a long pause
  source.idle();
  EXPECT_EQ(drain(source, sub), std::vector<int16_t>(16000, 0));
}
TEST(NetworkFanout, BadDatagramsAreCountedEachButLoggedAtMostOncePerInterval) {
  HandFedSource source(8000);
  LogCapture log;
  for (int i = 0; i < 1000; ++i) source.bad("Error processing audio packet: odd");
  EXPECT_EQ(source.get_stats().packets_dropped, 1000);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Error processing audio packet: odd"});
  source.time += NetworkAudioSource::DROP_LOG_INTERVAL_S;
  source.bad("Error processing audio packet: short");
  source.bad("Error processing audio packet: short");
  EXPECT_EQ(log.lines().back(),
            "Error processing audio packet: short (999 more bad datagrams dropped since the last "
            "report)");
  EXPECT_EQ(log.lines().size(), 2u);
}

// ---- over real sockets ---------------------------------------------------------------------

int free_udp_port() {
  UdpSocket probe("127.0.0.1", 0);
  return probe.port();
}

class Sender {
 public:
  explicit Sender(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { close(fd_); }
  void bytes(const std::vector<uint8_t>& data) {
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(data.size()));
  }
  void samples(const std::vector<int16_t>& s) {
    std::vector<uint8_t> data;
    for (int16_t v : s) {
      data.push_back(static_cast<uint8_t>(v & 0xFF));
      data.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
    }
    bytes(data);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

template <typename Predicate>
bool eventually(Predicate p) {
  for (int i = 0; i < 200; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TEST(UdpAudioSource, TakesLittleEndianSamplesAndCountsBadDatagrams) {
  UDPAudioSource source(0, "127.0.0.1", 8000, 2.0);
  source.start();
  auto sub = source.subscribe();
  Sender send(source.bound_port());
  send.samples({1, -2, 300, -32768, 32767});
  send.bytes(std::vector<uint8_t>(321, 0));  // odd: received, dropped
  std::vector<uint8_t> big(65000);
  for (std::size_t i = 0; i < big.size(); i += 2) big[i] = 7;
  send.bytes(big);  // longer than the receive buffer: cut off, so dropped
  send.samples({4, 5});
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_received == 4; }));
  const auto stats = source.get_stats();
  EXPECT_EQ(stats.packets_dropped, 2);
  EXPECT_TRUE(stats.is_active);
  EXPECT_EQ(sub->queued(), 2u);
  EXPECT_EQ(source.read_from_subscription(sub, 7), (std::vector<int16_t>{1, -2, 300, -32768, 32767, 4, 5}));
  source.stop();
  EXPECT_FALSE(source.running());
  EXPECT_EQ(source.get_stats().subscribers, 1);  // subscriptions outlive a stop
}

TEST(UdpAudioSource, APauseOfTheSenderIsHeardAsSilenceOfItsLength) {
  UDPAudioSource source(0, "127.0.0.1", 8000, 2.0);
  source.start();
  auto sub = source.subscribe();
  Sender send(source.bound_port());
  send.samples(ramp(1, 160));
  std::this_thread::sleep_for(1200ms);
  send.samples(ramp(1, 160));
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_received == 2; }));
  const std::vector<int16_t> heard = drain(source, sub);
  ASSERT_GE(heard.size(), 320u);
  EXPECT_EQ(std::vector<int16_t>(heard.end() - 160, heard.end()), ramp(1, 160));
  // 1.2 s from the first packet's arrival to the second's, of which 20 ms the first one's audio.
  const double pause = static_cast<double>(heard.size() - 320) / 8000;
  EXPECT_NEAR(pause, 1.18, 0.03);
  source.stop();
}

TEST(UdpAudioSource, BindFailuresReachTheCaller) {
  EXPECT_THROW(UDPAudioSource(4001, "300.1.2.3", 8000, 2.0).start(), std::runtime_error);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);  // holds a port without address reuse
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  UDPAudioSource source(ntohs(a.sin_port), "127.0.0.1", 8000, 2.0);
  EXPECT_THROW(source.start(), std::runtime_error);
  EXPECT_FALSE(source.running());
  close(fd);
}

// ---- RTP -------------------------------------------------------------------------------------

std::vector<uint8_t> rtp(int payload_type, std::vector<uint8_t> payload, int csrcs = 0, int extension_words = -1,
                         int padding = 0) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extension_words >= 0 ? 0x10 : 0) | csrcs),
                            static_cast<uint8_t>(payload_type), 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
  for (int i = 0; i < 4 * csrcs; ++i) p.push_back(0xCC);
  if (extension_words >= 0) {
    p.insert(p.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(extension_words)});
    for (int i = 0; i < 4 * extension_words; ++i) p.push_back(0xEE);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  for (int i = 0; i < padding; ++i) p.push_back(i + 1 == padding ? static_cast<uint8_t>(padding) : 0);
  return p;
}

TEST(RtpPacket, FindsThePayloadPastCsrcsExtensionAndPadding) {
  struct Case {
    std::vector<uint8_t> packet;
    std::size_t payload_size;
  } cases[] = {
      {rtp(0, {1, 2, 3}), 3},
      {rtp(0, {1, 2, 3}, 2), 3},
      {rtp(0, {1, 2, 3}, 1, 2), 3},
      {rtp(0, {1, 2, 3}, 0, 0, 5), 3},
      {rtp(0, {}, 15, 1, 4), 0},
  };
  for (const auto& c : cases) {
    const RtpPacket p = parse_rtp_packet(c.packet.data(), c.packet.size());
    EXPECT_EQ(p.payload_type, 0);
    ASSERT_EQ(p.payload_size, c.payload_size);
    if (c.payload_size) {
      EXPECT_EQ(p.payload[0], 1);
    }
    EXPECT_EQ(p.ssrc, 0x01020304u);
    EXPECT_EQ(p.sequence, 1);
  }
  auto bad_padding = rtp(0, {1, 2}, 0, -1, 1);
  bad_padding.back() = 40;
  auto cut_extension = rtp(0, {}, 0, 3);
  cut_extension.resize(cut_extension.size() - 4);
  auto version1 = rtp(0, {1});
  version1[0] = 0x40;
  for (const auto& bad : {std::vector<uint8_t>(11, 0x80), bad_padding, cut_extension, version1}) {
    EXPECT_THROW(parse_rtp_packet(bad.data(), bad.size()), std::runtime_error);
  }
  auto cut_csrcs = rtp(0, {}, 3);
  cut_csrcs.resize(16);
  EXPECT_THROW(parse_rtp_packet(cut_csrcs.data(), cut_csrcs.size()), std::runtime_error);
}

TEST(RtpPacket, ExpandsMuLawAsG711Defines) {
  const std::vector<uint8_t> codes = {0xFF, 0x7F, 0x00, 0x80, 0xEF, 0x6F};
  EXPECT_EQ(expand_mulaw(codes.data(), codes.size()), (std::vector<int16_t>{0, 0, -32124, 32124, 132, -132}));
}

TEST(RtpAudioSource, DecodesTypeZeroAndLetsTheConsoleHoldTheRadioOff) {
  const int console = free_udp_port();
  const int radio = free_udp_port();
  RTPAudioSource source(console, radio, "127.0.0.1", "", RTP_SAMPLE_RATE, 2.0);
  EXPECT_EQ(source.chunk_size(), 2048u);
  source.start();
  auto sub = source.subscribe();
  Sender to_console(console), to_radio(radio);

  to_radio.bytes(rtp(0, {0xFF, 0x80}, 2, 1));
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_received == 1; }));
  EXPECT_EQ(source.read_from_subscription(sub, 2), (std::vector<int16_t>{0, 32124}));

  // Payload type 8 on the console: not decoded, not counted, yet it marks the console active.
  to_console.bytes(rtp(8, {1, 2, 3}));
  std::this_thread::sleep_for(50ms);
  to_radio.bytes(rtp(0, {0x80}));
  to_console.bytes(std::vector<uint8_t>{0x80, 0, 1});  // truncated: dropped
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_dropped == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source.get_stats().packets_received, 1);
  EXPECT_EQ(sub->queued(), 0u);

  // Half a second after the console's last packet, the radio passes again, after the silence
  // that filled the pause.
  std::this_thread::sleep_for(800ms);
  to_radio.bytes(rtp(0, {0x00}));
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_received == 2; }));
  const std::vector<int16_t> heard = drain(source, sub);
  ASSERT_GT(heard.size(), 1u);
  EXPECT_EQ(heard.back(), -32124);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 0), static_cast<long>(heard.size()) - 1);
  source.stop();
}

TEST(RtpAudioSource, ReceivesAMulticastGroupOnTheChosenInterface) {
  const int port = free_udp_port();
  RTPAudioSource source(port, 0, "127.0.0.1", " 239.255.42.42 ", RTP_SAMPLE_RATE, 2.0);
  EXPECT_EQ(source.multicast_group(), "239.255.42.42");
  source.start();
  auto sub = source.subscribe();
  UdpSender::Options options;
  options.multicast_interface = "127.0.0.1";
  UdpSender sender("239.255.42.42", static_cast<uint16_t>(port), options);
  ASSERT_TRUE(sender.multicast());
  sender.send(rtp(0, {0x80, 0xFF}));
  ASSERT_TRUE(eventually([&] { return source.get_stats().packets_received == 1; }));
  EXPECT_EQ(source.read_from_subscription(sub, 2), (std::vector<int16_t>{32124, 0}));
  source.stop();
}

TEST(RtpAudioSource, NeedsAPort) {
  RTPAudioSource source(0, 0, "", "", RTP_SAMPLE_RATE, 2.0);
  EXPECT_EQ(source.bind_address(), "0.0.0.0");
  try {
    source.start();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "At least one RTP port (console or radio) must be configured");
  }
}

TEST(NetworkSourceFactory, ChoosesTheKindByDeviceName) {
  NetworkSourceOptions o;
  o.sample_rate = 11025;
  o.console_port = 5004;
  auto raw = create_network_audio_source(UDP_AUDIO_INPUT, o);
  EXPECT_EQ(raw->protocol(), "raw");
  EXPECT_EQ(raw->sample_rate(), 11025);
  auto rtp_source = create_network_audio_source(RTP_VIA_UDP, o);
  EXPECT_EQ(rtp_source->protocol(), "rtp");
  EXPECT_EQ(rtp_source->sample_rate(), 8000);
  EXPECT_FALSE(rtp_source->running());
}

}  // namespace
}  // namespace halvora
