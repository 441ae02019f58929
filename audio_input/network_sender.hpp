// Sending audio to a station's network input: cutting samples into UDP datagrams (raw 16-bit
// little-endian PCM, or RTP carrying G.711 mu-law) and sending them paced in real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio_input/g711.hpp"
#include "audio_input/network_source.hpp"

namespace halvora {

inline constexpr std::size_t RTP_HEADER_BYTES = 12;

// One datagram and the number of samples it carries (its share of the audio's duration). A
// packet without bytes is a pause: `samples` of time in which nothing is sent.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::size_t samples = 0;
};

// Samples in one packet of `packet_ms` at `rate` (rounded, at least 1).
std::size_t samples_per_packet(int rate, double packet_ms);

// Raw PCM: every packet holds `per_packet` 16-bit little-endian samples; the last packet is
// filled up with silence.
std::vector<Packet> raw_pcm16_packets(const std::vector<std::int16_t>& samples,
                                      std::size_t per_packet);


// Where an RTP stream starts. RFC 3550 asks for random values for all three.
struct RtpStart {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};
RtpStart random_rtp_start();

// RTP (version 2, payload type 0 PCMU, marker on the first packet): `per_packet` mu-law
// samples per packet, the last one filled up with silence. The sequence number grows by 1
// and the timestamp by the packet's sample count from packet to packet (both wrap around).
std::vector<Packet> rtp_pcmu_packets(const std::vector<std::int16_t>& samples,
                                     std::size_t per_packet, const RtpStart& start);

// A stretch of audio sent without a break, and the time after it in which nothing is sent
// (a sender that stops between transmissions).
struct Spurt {
  std::vector<std::int16_t> samples;
  std::size_t pause_after = 0;  // samples
};

// The packets of the spurts one after another, each spurt cut as above, with a pause packet
// for every pause.
std::vector<Packet> raw_pcm16_spurt_packets(const std::vector<Spurt>& spurts, std::size_t per_packet);
// The same as RTP, going on across a pause as such a sender does: the sequence number goes on,
// the timestamp moves on by the pause, and the first packet after it carries the marker.
std::vector<Packet> rtp_pcmu_spurt_packets(const std::vector<Spurt>& spurts, std::size_t per_packet,
                                           const RtpStart& start);

// A UDP socket aimed at one destination. Nobody listening is no error: datagrams are sent
// all the same.
class UdpSender {
 public:
  struct Options {
    int multicast_ttl = -1;          // below 0: the system default (1)
    std::string multicast_interface; // interface name or IPv4 address; empty: the default
    // The local address the datagrams are sent from, and its port (0: any free one); empty:
    // chosen by the system. A station takes audio from one sender (address and port) at a
    // time, so pages sent one after another from one fixed port are one sender to it.
    std::string source_address;
    std::uint16_t source_port = 0;
  };

  // `host` is a name, an IPv4 address or an IPv6 address; a name with addresses of both
  // kinds is sent to over IPv4. Throws std::runtime_error when the host cannot be resolved or
  // the socket cannot be set up.
  UdpSender(const std::string& host, std::uint16_t port, const Options& options);
  UdpSender(const std::string& host, std::uint16_t port) : UdpSender(host, port, Options{}) {}
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Throws std::runtime_error when the datagram cannot be sent.
  void send(const std::vector<std::uint8_t>& datagram);
  // "address:port" of the resolved destination ("[address]:port" for IPv6).
  const std::string& destination() const { return destination_; }
  bool multicast() const { return multicast_; }

 private:
  int fd_ = -1;
  bool multicast_ = false;
  std::vector<std::uint8_t> address_;  // the sockaddr
  std::string destination_;
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
// "host:port" or "[IPv6 address]:port". Throws std::invalid_argument for anything else, or a
// port outside 1-65535.
HostPort parse_host_port(const std::string& text);

// When the packet after `samples_before` samples is due, counted from the first packet:
// the audio time at `rate`, divided by `speed` (above 0). Computed from the sample count
// every time, so rounding never adds up over a long page.
std::chrono::nanoseconds packet_due(std::uint64_t samples_before, int rate, double speed);

struct SendSummary {
  std::size_t packets = 0;       // datagrams sent
  std::uint64_t samples = 0;     // the audio's duration in samples, pauses included
  std::uint64_t paused = 0;      // samples of pauses, in which nothing was sent
  double seconds = 0;  // from the first packet to the end of the last packet's audio
};

// Hands the packets to `send` one after another, each at its due time on the steady clock
// (absolute deadlines from the start, so there is no drift), and returns once the last
// packet's audio has played out. A pause packet is not sent: its time passes with nothing
// sent. `speed` 2 sends twice as fast as real time; 0 sends everything at once.
SendSummary send_paced(const std::vector<Packet>& packets, int rate, double speed,
                       const std::function<void(const std::vector<std::uint8_t>&)>& send);

}  // namespace halvora
