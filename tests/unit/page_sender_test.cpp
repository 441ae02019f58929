// halvora-send's library half: the pages it synthesises, the datagrams it cuts them into
// (raw PCM and RTP with G.711 mu-law) and their way through a real UDP socket on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_input/network_sender.hpp"
#include "audio_input/page_synthesis.hpp"
#include "support/test_files.hpp"

namespace halvora {
namespace {

using namespace halvora::synth;

// The frequency of a clean sine from its zero crossings (interpolated between samples).
double measured_frequency(const Samples& s, std::size_t begin, std::size_t end, int rate) {
  // Counts sign changes between the first and the last crossing; n crossings span n - 1 half
  // periods. At 8000 Hz a 1000 Hz sine crosses zero every 4 samples, so 9 crossings span 32
  // samples or 4 ms, and 8 / (2 * 0.004) gives 1000. The range must hold one steady tone, or the
  // result is a blend.
  double first = 0;
  double last = 0;
  int crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    // Zero counts as positive, so a sample of exactly 0 is not counted twice: -1, 0, 1 has one
    // crossing, placed on the 0. Differing signs also keep the divisor of the interpolation below
    // from being zero.
    if ((s[i - 1] < 0) == (s[i] < 0)) continue;
    const double t = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
    if (crossings++ == 0) first = t;
    last = t;
  }
  // With one crossing the span is zero and the division below would fail; returning 0 makes the
  // frequency comparison in the caller fail instead.
  if (crossings < 3) return 0;
  return (crossings - 1) / (2.0 * (last - first) / rate);
}

// The range is half open and must not be empty, since its length is the divisor. A sine over many
// periods gives its amplitude / sqrt(2), which is what the callers compare with.
double rms(const Samples& s, std::size_t begin, std::size_t end) {
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += s[i] * s[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

// ---------------------------------------------------------------------------------------------
// Synthesis

struct Expected {
  double frequency_hz;  // 0: silence
  double seconds;
};

// The expected list spells a gap out as a row of frequency 0, so adding up its durations gives the
// position of each following segment. Lead-in and tail are kept apart because the page rounds them
// to samples separately.
struct PageCase {
  std::string name;
  int rate;
  std::vector<ToneSegment> tones;
  double lead_in;
  double tail;
  std::vector<Expected> expected;  // the tone part
};

// The tones come from the library's own helpers, while the expected rows are written out by hand,
// so a wrong entry in a tone table shows up. In the EIA row 90000 is keyed as 9, 0, repeat, 0,
// repeat: 1869, 600, 459, 600, 459 Hz.
std::vector<PageCase> page_cases() {
  return {
      {"two-tone", 11025, two_tone_segments(1000, 1.0, 1500, 3.0), 0.5, 0.25,
       {{1000, 1.0}, {1500, 3.0}}},
      {"two-tone with gap", 8000, two_tone_segments(1000, 0.55, 1500, 0.7, 0.2), 0, 0,
       {{1000, 0.55}, {0, 0.2}, {1500, 0.7}}},
      {"long tone", 11025, long_tone_segments(1200, 2.0), 0.3, 0, {{1200, 2.0}}},
      {"ZVEI1 12345", 11025, five_tone_segments("12345", "ZVEI1", five_tone_default_seconds("ZVEI1")),
       0.1, 0.1, {{1060, 0.07}, {1160, 0.07}, {1270, 0.07}, {1400, 0.07}, {1530, 0.07}}},
      // The repeated 1 is keyed as the repeat tone (CCIR: 2110 Hz).
      {"CCIR 11234", 8000, five_tone_segments("11234", "ccir", five_tone_default_seconds("CCIR")),
       0, 0, {{1124, 0.1}, {2110, 0.1}, {1197, 0.1}, {1275, 0.1}, {1358, 0.1}}},
      {"EIA 90000 at 33 ms", 8000, five_tone_segments("90000", "EIA", 0.033), 0.05, 0.05,
       {{1869, 0.033}, {600, 0.033}, {459, 0.033}, {600, 0.033}, {459, 0.033}}},
  };
}

// The comparison with 0.0 is exact: silence is written as zeros, not as a faint signal. The
// assertion leaves only this helper at the first bad sample, which avoids a failure for each
// sample; the calling test goes on.
void expect_silence(const Samples& page, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) ASSERT_EQ(page[i], 0.0) << "sample " << i;
}

TEST(PageSynthesis, SegmentsHaveTheirDurationsAndFrequencies) {
  constexpr double AMPLITUDE = 10000;
  for (const PageCase& c : page_cases()) {
    SCOPED_TRACE(c.name);
    PageRequest request;
    request.rate = c.rate;
    request.amplitude = AMPLITUDE;
    request.tones = c.tones;
    request.lead_in_seconds = c.lead_in;
    request.tail_seconds = c.tail;
    const Samples page = build_page(request);

    const std::size_t lead_in = sample_count(c.lead_in, c.rate);
    expect_silence(page, 0, lead_in);
    // Inside the tone part, boundaries are the rounded running total of the durations.
    double elapsed = 0;
    std::size_t begin = lead_in;
    for (const Expected& e : c.expected) {
      elapsed += e.seconds;
      // Rounding the total rather than each duration keeps errors from adding up. Five ZVEI1 tones
      // of 0.07 s at 11025 Hz are 771.75 samples each: the total 3858.75 ends at 3859, whereas
      // five rounded lengths of 772 would end at 3860.
      const std::size_t end = lead_in + sample_count(elapsed, c.rate);
      // Must stop the test here, because the measurements below index the page up to this end
      // without a check of their own.
      ASSERT_LE(end, page.size());
      if (e.frequency_hz == 0) {
        expect_silence(page, begin, end);
      } else {
        EXPECT_NEAR(measured_frequency(page, begin, end, c.rate), e.frequency_hz,
                    0.003 * e.frequency_hz)
            << "segment from sample " << begin;
        // The margin of 300 around 7071 allows for segments that do not hold a whole number of
        // periods.
        EXPECT_NEAR(rms(page, begin, end), AMPLITUDE / std::sqrt(2.0), 0.03 * AMPLITUDE);
        // The tone fills its segment: no silence at either edge.
        EXPECT_GT(std::abs(page[begin + 1]) + std::abs(page[end - 1]), 0.0);
      }
      begin = end;
    }
    EXPECT_EQ(page.size(), begin + sample_count(c.tail, c.rate));
    expect_silence(page, begin, page.size());
  }
}

TEST(PageSynthesis, FiveToneCodesKeyTheRepeatToneForARepeatedDigit) {
  // 14 is the repeat tone. It replaces a digit equal to the one keyed just before it, and after a
  // repeat tone the digit itself is keyed again, so 11111 alternates as 1, 14, 1, 14, 1. The code
  // need not have five digits.
  const std::pair<std::string, std::vector<int>> keyed[] = {
      {"12345", {1, 2, 3, 4, 5}},      {"11234", {1, 14, 2, 3, 4}},
      {"11111", {1, 14, 1, 14, 1}},    {"10001", {1, 0, 14, 0, 1}},
      {"abcdf", {10, 11, 12, 13, 15}}, {"99", {9, 14}},
  };
  for (const auto& [code, digits] : keyed) EXPECT_EQ(five_tone_keyed_digits(code), digits) << code;
  // The letters a to f stand for 10 to 15, but E would be 14, the repeat tone's own number, so it
  // is refused like a space or an x. The empty code is refused too.
  for (const char* bad : {"", "12E45", "12 45", "1234x"}) {
    EXPECT_THROW(five_tone_keyed_digits(bad), std::invalid_argument) << bad;
  }

  // Names match in either case, and CCIR is accepted as another name for CCIR1.
  const std::pair<const char*, double> systems[] = {
      {"ZVEI1", 0.070}, {"zvei2", 0.070}, {"ZVEI3", 0.070}, {"PZVEI", 0.070},
      {"DZVEI", 0.100}, {"EEA", 0.040},   {"EIA", 0.033},   {"CCIR", 0.100}, {"CCIR1", 0.100},
  };
  for (const auto& [name, seconds] : systems) EXPECT_EQ(five_tone_default_seconds(name), seconds) << name;
  EXPECT_EQ(five_tone_code_system("ccir"), "CCIR1");
  EXPECT_EQ(five_tone_code_system("dzvei"), "DZVEI");
  EXPECT_THROW(five_tone_code_system("ZVEI4"), std::invalid_argument);
}

TEST(PageSynthesis, NoiseHasTheRequestedSnrOverTheTonePartOnly) {
  constexpr int RATE = 11025;
  constexpr double AMPLITUDE = 8000;
  // 0 dB is a real request for noise as strong as the tones, not a way of switching noise off.
  for (double snr : {0.0, 10.0, 30.0}) {
    SCOPED_TRACE(snr);
    PageRequest request;
    request.rate = RATE;
    request.amplitude = AMPLITUDE;
    request.tones = two_tone_segments(1000, 1.0, 1500, 1.0, 0.5);
    request.lead_in_seconds = 0.5;
    request.tail_seconds = 0.5;
    // Built before snr_db is set, so this page has no noise and subtracting it from the noisy one
    // leaves the noise alone. Everything else in the request has to stay the same between the two
    // builds.
    const Samples clean = build_page(request);
    request.snr_db = snr;
    // A fixed seed gives the same noise on each run, so the measured ratio cannot wander across
    // the tolerance.
    request.noise_seed = 11;
    const Samples noisy = build_page(request);
    ASSERT_EQ(noisy.size(), clean.size());

    const std::size_t tones_begin = sample_count(0.5, RATE);
    // 2.5 s is both tones and the gap between them, 1.0 + 0.5 + 1.0.
    const std::size_t tones_end = tones_begin + sample_count(2.5, RATE);
    Samples noise;
    // The gap's noise is included. Its silence would lower the mean power of the tone part to 2.0
    // / 2.5 of the tones' power, about 1 dB, so a ratio taken against that mean would miss the 0.2
    // dB tolerance below.
    for (std::size_t i = tones_begin; i < tones_end; ++i) noise.push_back(noisy[i] - clean[i]);
    // Against the tones' power, not the page's (which the gap lowers).
    EXPECT_NEAR(10 * std::log10(tone_power(AMPLITUDE) / mean_power(noise)), snr, 0.2);
    for (std::size_t i = 0; i < tones_begin; ++i) ASSERT_EQ(noisy[i], 0.0);
    for (std::size_t i = tones_end; i < noisy.size(); ++i) ASSERT_EQ(noisy[i], 0.0);
  }

  // A recording gets noise below its own mean power.
  PageRequest request;
  request.recording = tones(long_tone_segments(700, 1.0), request.rate, 3000);
  request.snr_db = 20;
  const Samples noisy = build_page(request);
  Samples noise(noisy.size());
  // Indexing both by the same i relies on the page starting with the recording and being no longer
  // than it, as no lead-in or tail is requested here.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = noisy[i] - request.recording[i];
  EXPECT_NEAR(10 * std::log10(mean_power(request.recording) / mean_power(noise)), 20.0, 0.2);
}

TEST(PageSynthesis, AudioFilesReadBackAndConvertToAnotherRate) {
  test::TempDir dir("page-audio");
  const std::vector<std::int16_t> pcm =
      to_pcm16(tones(long_tone_segments(440, 1.0), 22050, 12000));
  write_wav_file(dir.file("voice.wav"), pcm, 22050);
  const AudioFile file = read_audio_file(dir.file("voice.wav"));
  EXPECT_EQ(file.rate, 22050);
  EXPECT_EQ(to_pcm16(file.samples), pcm);  // 16-bit samples come back exactly

  const Samples converted = resample_linear(file.samples, file.rate, 8000);
  EXPECT_EQ(converted.size(), 8000u);
  EXPECT_NEAR(measured_frequency(converted, 0, converted.size(), 8000), 440.0, 0.5);
  // The margin of 120, about 1.4 % of 8485, leaves room for the slight loss of level that linear
  // interpolation causes.
  EXPECT_NEAR(rms(converted, 0, converted.size()), 12000 / std::sqrt(2.0), 120);

  EXPECT_THROW(read_audio_file(dir.file("missing.wav")), std::runtime_error);
  // The text starts with the right four letters, so the reader has to check more than those to
  // refuse it.
  test::write_file(dir.file("broken.wav"), "RIFF not really");
  EXPECT_THROW(read_audio_file(dir.file("broken.wav")), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Packets

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more,
  // such as the 0xDE of the SSRC used below, would be shifted into the sign bit. Needs four bytes
  // from `at` on.
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

TEST(PageSender, PacketSizesFollowRateAndDuration) {
  // Fractions are rounded, 20 ms at 11025 Hz being 220.5 and so 221 samples, and the result is at
  // least 1: 0.01 ms at 8000 Hz is only 0.08 of a sample.
  const std::tuple<int, double, std::size_t> cases[] = {
      {8000, 20, 160}, {11025, 20, 221}, {48000, 20, 960}, {8000, 30, 240}, {8000, 0.01, 1}};
  for (const auto& [rate, ms, samples] : cases) {
    EXPECT_EQ(samples_per_packet(rate, ms), samples) << rate << " Hz, " << ms << " ms";
  }
}

TEST(PageSender, RawPacketsAreLittleEndian16BitFilledUpWithSilence) {
  const std::vector<std::int16_t> samples = {0x1234, -2, 32767, -32768, 1};
  const std::vector<Packet> packets = raw_pcm16_packets(samples, 2);
  const std::vector<std::vector<std::uint8_t>> expected = {
      {0x34, 0x12, 0xFE, 0xFF}, {0xFF, 0x7F, 0x00, 0x80}, {0x01, 0x00, 0x00, 0x00}};
  ASSERT_EQ(packets.size(), expected.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].bytes, expected[i]) << "packet " << i;
    // The padding counts as samples, so the last packet takes as much time in the pacing as a full
    // one.
    EXPECT_EQ(packets[i].samples, 2u);
  }
}

TEST(PageSender, RtpPacketsCarryPcmuWithGrowingSequenceAndTimestamp) {
  // Start just before both counters wrap around.
  const RtpStart start{65534, 0xFFFFFF00u, 0xDEADBEEFu};
  const std::vector<std::int16_t> audio = to_pcm16(tones(long_tone_segments(1000, 0.125), 8000, 12000));
  ASSERT_EQ(audio.size(), 1000u);
  const std::vector<Packet> packets = rtp_pcmu_packets(audio, 160, start);
  ASSERT_EQ(packets.size(), 7u);  // 6.25 packets, the last filled up

  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::uint8_t>& b = packets[i].bytes;
    // Guards the header reads and the payload copy below, which assume a full packet: 12 header
    // bytes and one byte per sample.
    ASSERT_EQ(b.size(), RTP_HEADER_BYTES + 160);
    EXPECT_EQ(packets[i].samples, 160u);
    EXPECT_EQ(b[0], 0x80);                      // version 2, no P, X, CC
    EXPECT_EQ(b[1] & 0x7F, 0);                  // payload type 0: PCMU
    EXPECT_EQ((b[1] & 0x80) != 0, i == 0);      // marker on the first packet only
    // The cast takes the sum modulo 65536, as the 16-bit field does: the packets run 65534, 65535,
    // 0, 1 and so on.
    EXPECT_EQ(static_cast<std::uint16_t>(b[2] << 8 | b[3]),
              static_cast<std::uint16_t>(start.sequence + i));
    // The timestamp counts samples, not packets, and wraps at 32 bits: it starts 256 below the
    // wrap, so the third packet, 320 samples on, carries 64.
    EXPECT_EQ(be32(b, 4), static_cast<std::uint32_t>(start.timestamp + 160 * i));
    EXPECT_EQ(be32(b, 8), start.ssrc);
    payload.insert(payload.end(), b.begin() + RTP_HEADER_BYTES, b.end());
  }

  const std::vector<std::int16_t> decoded = decode_ulaw(payload);
  ASSERT_EQ(decoded.size(), 7u * 160);
  double signal = 0, error = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    signal += static_cast<double>(audio[i]) * audio[i];
    error += std::pow(static_cast<double>(decoded[i]) - audio[i], 2);
  }
  EXPECT_GT(10 * std::log10(signal / error), 30.0);  // G.711 gives about 38 dB
  // The last 120 samples are padding and must decode to exactly 0. In mu-law that takes the byte
  // 0xFF; filling up with zero bytes would give the loudest negative value instead.
  for (std::size_t i = audio.size(); i < decoded.size(); ++i) ASSERT_EQ(decoded[i], 0);

  // The standard code points: silence, the positive and the negative end of the scale.
  EXPECT_EQ(encode_ulaw({0, 32767, -32768}), (std::vector<std::uint8_t>{0xFF, 0x80, 0x00}));
}

TEST(PageSender, APauseSendsNothingAndRtpGoesOnAcrossItAsAPausingSenderDoes) {
  const RtpStart start{100, 5000, 7};
  // The number in a spurt is the pause after it, in samples. 320 samples make two packets, the
  // pause one entry without bytes, and the last 160 samples one more packet, hence four entries.
  const std::vector<Spurt> spurts = {{std::vector<std::int16_t>(320, 1000), 8000},
                                     {std::vector<std::int16_t>(160, 2000), 0}};
  const std::vector<Packet> rtp = rtp_pcmu_spurt_packets(spurts, 160, start);
  ASSERT_EQ(rtp.size(), 4u);
  EXPECT_TRUE(rtp[2].bytes.empty());
  EXPECT_EQ(rtp[2].samples, 8000u);  // a second with nothing sent
  const auto sequence = [](const Packet& p) { return p.bytes[2] << 8 | p.bytes[3]; };
  EXPECT_EQ(sequence(rtp[3]), 102);                  // no packet missing
  EXPECT_EQ(be32(rtp[3].bytes, 4), 5000u + 320 + 8000);  // the pause's time passed
  EXPECT_NE(rtp[3].bytes[1] & 0x80, 0);              // a talkspurt begins
  EXPECT_EQ(rtp[1].bytes[1] & 0x80, 0);
  const std::vector<Packet> raw = raw_pcm16_spurt_packets(spurts, 160);
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_TRUE(raw[2].bytes.empty());

  // Sent as fast as possible: the pause is counted, not sent.
  int sent = 0;
  // Speed 0 turns the waiting off; otherwise the 8000 paused samples would hold the test up for a
  // second.
  const SendSummary summary = send_paced(raw, 8000, 0.0, [&](const std::vector<std::uint8_t>& d) {
    EXPECT_FALSE(d.empty());
    ++sent;
  });
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(summary.packets, 3u);
  // The total includes the pause: 3 * 160 sent and 8000 paused.
  EXPECT_EQ(summary.samples, 8480u);
  EXPECT_EQ(summary.paused, 8000u);
}

TEST(PageSender, DueTimesComeFromTheSampleCountWithoutDrift) {
  using std::chrono::nanoseconds;
  // 30000 packets of 221 samples at 11025 Hz are 601.36 s of audio, not 30000 x 20 ms.
  const std::tuple<std::uint64_t, int, double, nanoseconds> cases[] = {
      {0, 11025, 1.0, nanoseconds(0)},
      {221ULL * 30000, 11025, 1.0, nanoseconds(601'360'544'218)},
      {8000ULL * 3600 * 24, 8000, 1.0, std::chrono::hours(24)},
      {160, 8000, 1.0, std::chrono::milliseconds(20)},
      {160, 8000, 4.0, std::chrono::milliseconds(5)},
  };
  for (const auto& [samples, rate, speed, due] : cases) {
    // Compared to the nanosecond: 6630000 / 11025 is 601.3605442177 s, which rounds up to the 218
    // at the end. A higher speed divides the time, so 20 ms at speed 4 is due after 5 ms.
    EXPECT_EQ(packet_due(samples, rate, speed), due) << samples << " samples, speed " << speed;
  }
}

TEST(PageSender, HostAndPortAreParsed) {
  const std::tuple<const char*, const char*, int> good[] = {
      {"127.0.0.1:4001", "127.0.0.1", 4001},
      {"station.local:65535", "station.local", 65535},
      {"[::1]:5004", "::1", 5004},
      {"[ff02::1]:1", "ff02::1", 1},
  };
  for (const auto& [text, host, port] : good) {
    // The brackets around an IPv6 address only mark where the port begins and are not part of the
    // host.
    const HostPort parsed = parse_host_port(text);
    EXPECT_EQ(parsed.host, host);
    EXPECT_EQ(parsed.port, port);
  }
  // A port must be all digits and lie in 1 to 65535. An IPv6 address without brackets is refused
  // because its last colon could belong to the address as well as to the port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":4001", "host:0", "host:65536", "host:40x1",
                          "::1:4001", "[::1]4001", "[::1]:", "host:-1"}) {
    EXPECT_THROW(parse_host_port(bad), std::invalid_argument) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending on loopback

class LoopbackReceiver {
 public:
  LoopbackReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then reports
    // which. Tests running side by side thus do not compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackReceiver() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  // The next datagram, or nothing when none comes within a generous time.
  std::optional<std::vector<std::uint8_t>> receive() {
    pollfd p{fd_, POLLIN, 0};
    // Poll returns 0 on a timeout and -1 on an error, and both count as no datagram. Without the
    // limit a lost datagram would hang the test in recv.
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    // Larger than the biggest UDP payload, since recv cuts off what does not fit and the
    // comparison would then fail misleadingly.
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PageSender, PacketsArriveAtALoopbackSocketInOrder) {
  // Bound before anything is sent, so the system queues datagrams that arrive while this same
  // thread is still sending.
  LoopbackReceiver receiver;
  UdpSender sender("127.0.0.1", receiver.port());
  EXPECT_EQ(sender.destination(), "127.0.0.1:" + std::to_string(receiver.port()));
  EXPECT_FALSE(sender.multicast());
  // A name that also has an IPv6 address goes to IPv4, where stations listen.
  EXPECT_EQ(UdpSender("localhost", receiver.port()).destination(), sender.destination());

  PageRequest request;
  request.rate = 8000;
  // 0.06 + 0.04 s at 8000 Hz are 800 samples, five packets of 160 with no padding.
  request.tones = two_tone_segments(1000, 0.06, 1500, 0.04);
  const std::vector<std::int16_t> page = to_pcm16(build_page(request));
  const std::vector<Packet> raw = raw_pcm16_packets(page, samples_per_packet(8000, 20));
  const std::vector<Packet> rtp = rtp_pcmu_packets(page, samples_per_packet(8000, 20), random_rtp_start());
  ASSERT_EQ(raw.size(), 5u);

  // Real time for the raw packets, as fast as possible for the RTP packets.
  const std::pair<const std::vector<Packet>*, double> runs[] = {{&raw, 1.0}, {&rtp, 0.0}};
  for (const auto& [packets, speed] : runs) {
    const SendSummary summary = send_paced(*packets, 8000, speed,
                                           [&](const std::vector<std::uint8_t>& d) { sender.send(d); });
    EXPECT_EQ(summary.packets, packets->size());
    EXPECT_EQ(summary.samples, packets->size() * 160);
    // Reading starts only after the whole run was sent, so the run has to fit in the socket's
    // receive buffer; five small datagrams do. Draining it here also keeps the second run from
    // reading leftovers of the first.
    for (const Packet& expected : *packets) {
      const auto got = receiver.receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, expected.bytes);
    }
    // Paced sending ends no earlier than the audio would have played out.
    if (speed == 1.0) {
      // The fifth packet is due at 80 ms, so reaching 0.1 s means the sender also waits out the
      // last packet's own 20 ms.
      EXPECT_GE(summary.seconds, 0.1);
    }
  }
}

}  // namespace
}  // namespace halvora
