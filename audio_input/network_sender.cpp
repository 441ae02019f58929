/*
 * Cuts 16-bit samples into datagrams and sends them over UDP at the pace of the audio. The packet
 * builders fill the samples up to whole packets and write either plain PCM or RTP headers with
 * mu-law; the spurt variants join several such runs and stand a packet without bytes for each
 * pause. send_paced walks the finished list, waits until each packet is due by the running sample
 * count, and hands its bytes to a callback, a role UdpSender::send can fill. The builders keep no
 * state between calls, so an RTP stream goes on only through the RtpStart passed in.
 */
#include "audio_input/network_sender.hpp"

#include "audio_input/g711.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace halvora {

namespace {

// Shares its header byte with the marker bit, so it has to stay below 0x80.
constexpr std::uint8_t PCMU_PAYLOAD_TYPE = 0;

// Network byte order, written byte by byte so that the host's own order does not matter. The
// vector must already reach past `at` + 1: nothing is checked or grown here.
void put_be16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  // The highest byte goes first: 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// `samples` filled up with silence to whole packets.
std::vector<std::int16_t> whole_packets(const std::vector<std::int16_t>& samples,
                                        std::size_t per_packet) {
  // Zero would divide by zero below, and the callers' loops, which step by this value, would never
  // end.
  if (per_packet == 0) throw std::invalid_argument("a packet must hold at least one sample");
  std::vector<std::int16_t> padded = samples;
  // Rounds up to a multiple: 250 samples at 160 per packet give 409 / 160 = 2 packets, so 70 zeros
  // are added. An empty input stays empty and yields no packets.
  padded.resize((samples.size() + per_packet - 1) / per_packet * per_packet, 0);
  return padded;
}

// Reads errno at the moment of the call, so it has to come before other calls that may change it.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::size_t samples_per_packet(int rate, double packet_ms) {
  // 8000 Hz and 20 ms give 160; 11025 Hz and 20 ms give 220.5, rounded to 221. The lower bound of
  // 1 keeps the result acceptable to whole_packets even for a zero or negative duration.
  return static_cast<std::size_t>(std::max(1LL, std::llround(rate * packet_ms / 1000.0)));
}

std::vector<Packet> raw_pcm16_packets(const std::vector<std::int16_t>& samples,
                                      std::size_t per_packet) {
  const std::vector<std::int16_t> padded = whole_packets(samples, per_packet);
  std::vector<Packet> packets;
  packets.reserve(padded.size() / per_packet);
  for (std::size_t start = 0; start < padded.size(); start += per_packet) {
    Packet p;
    p.samples = per_packet;
    p.bytes.resize(2 * per_packet);
    for (std::size_t i = 0; i < per_packet; ++i) {
      // The unsigned value keeps the bit pattern of a negative sample: -2 becomes 0xFFFE and goes
      // out as FE FF.
      const auto v = static_cast<std::uint16_t>(padded[start + i]);
      p.bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      p.bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    packets.push_back(std::move(p));
  }
  return packets;
}

RtpStart random_rtp_start() {
  std::random_device device;
  // Without arguments the distribution covers all 32-bit values, so the low 16 bits taken for the
  // sequence number are evenly spread too.
  std::uniform_int_distribution<std::uint32_t> any;
  RtpStart start;
  start.sequence = static_cast<std::uint16_t>(any(device));
  start.timestamp = any(device);
  start.ssrc = any(device);
  return start;
}

std::vector<Packet> rtp_pcmu_packets(const std::vector<std::int16_t>& samples,
                                     std::size_t per_packet, const RtpStart& start) {
  // The silence is added before encoding because a zero byte is not silence in mu-law but a
  // full-scale negative sample. The offsets below rely on one encoded byte per sample.
  const std::vector<std::uint8_t> payload = encode_ulaw(whole_packets(samples, per_packet));
  std::vector<Packet> packets;
  packets.reserve(payload.size() / per_packet);
  std::uint16_t sequence = start.sequence;
  std::uint32_t timestamp = start.timestamp;
  for (std::size_t offset = 0; offset < payload.size(); offset += per_packet) {
    Packet p;
    p.samples = per_packet;
    p.bytes.resize(RTP_HEADER_BYTES + per_packet);
    p.bytes[0] = 0x80;  // version 2, no padding, no extension, no contributing sources
    // The list is empty only for the first packet of a call, which therefore gets the marker.
    // rtp_pcmu_spurt_packets calls this once per spurt, and that is how the first packet after a
    // pause is marked.
    p.bytes[1] = static_cast<std::uint8_t>((packets.empty() ? 0x80 : 0x00) | PCMU_PAYLOAD_TYPE);
    put_be16(p.bytes, 2, sequence);
    put_be32(p.bytes, 4, timestamp);
    put_be32(p.bytes, 8, start.ssrc);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), per_packet,
                p.bytes.begin() + RTP_HEADER_BYTES);
    packets.push_back(std::move(p));
    // Unsigned arithmetic wraps by itself: 65535 is followed by 0.
    ++sequence;
    timestamp += static_cast<std::uint32_t>(per_packet);
  }
  return packets;
}

std::vector<Packet> raw_pcm16_spurt_packets(const std::vector<Spurt>& spurts, std::size_t per_packet) {
  std::vector<Packet> packets;
  for (const Spurt& spurt : spurts) {
    if (!spurt.samples.empty()) {
      // Each spurt is filled up on its own, and that silence comes on top of the pause: 250
      // samples at 160 per packet with a pause of 800 last 320 + 800 samples.
      std::vector<Packet> part = raw_pcm16_packets(spurt.samples, per_packet);
      packets.insert(packets.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    // The empty byte vector is what send_paced recognises as a pause.
    if (spurt.pause_after > 0) packets.push_back(Packet{{}, spurt.pause_after});
  }
  return packets;
}

std::vector<Packet> rtp_pcmu_spurt_packets(const std::vector<Spurt>& spurts, std::size_t per_packet,
                                           const RtpStart& start) {
  std::vector<Packet> packets;
  RtpStart next = start;
  for (const Spurt& spurt : spurts) {
    if (!spurt.samples.empty()) {
      std::vector<Packet> part = rtp_pcmu_packets(spurt.samples, per_packet, next);
      // `next` always describes the packet still to come. From sequence 100, two packets of 160
      // samples leave it at 102 with the timestamp 320 further; the cast brings the sum back to 16
      // bits.
      next.sequence = static_cast<std::uint16_t>(next.sequence + part.size());
      next.timestamp += static_cast<std::uint32_t>(part.size() * per_packet);
      packets.insert(packets.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    if (spurt.pause_after > 0) {
      packets.push_back(Packet{{}, spurt.pause_after});
      // Only the timestamp moves, so a receiver sees time passing without a gap in the sequence
      // numbers that would look like lost packets.
      next.timestamp += static_cast<std::uint32_t>(spurt.pause_after);
    }
  }
  return packets;
}

// ---------------------------------------------------------------------------------------------

HostPort parse_host_port(const std::string& text) {
  HostPort result;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The order of the tests matters: npos + 1 wraps to 0, so npos is ruled out first, and the
    // size is checked before the character after the bracket is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("'" + text + "' is not [address]:port");
    }
    // "[::1]:5004" has its bracket at 4, which gives the host "::1" and the port text "5004".
    result.host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // The first and the last colon must be the same one, so a bare "::1" is refused rather than
    // split into host ":" and port 1.
    if (colon == std::string::npos || text.find(':') != colon) {
      throw std::invalid_argument("'" + text + "' is not host:port (IPv6: [address]:port)");
    }
    result.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (result.host.empty()) throw std::invalid_argument("'" + text + "' names no host");
  // Five digits at most keep std::stol from overflowing, and the digit test shuts out the signs
  // and spaces it would accept. Anything unfit becomes 0, which the range test refuses.
  const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                      std::all_of(port_text.begin(), port_text.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  const long port = digits ? std::stol(port_text) : 0;
  if (port < 1 || port > 65535) {
    throw std::invalid_argument("'" + text + "': the port must be a number from 1 to 65535");
  }
  result.port = static_cast<std::uint16_t>(port);
  return result;
}

// The destructor does not run when a constructor throws, so the failure paths after the socket is
// opened close it themselves.
UdpSender::UdpSender(const std::string& host, std::uint16_t port, const Options& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve '" + host + "': " + gai_strerror(status));
  }
  // A name with both kinds of address (localhost) goes to IPv4, where stations listen.
  const addrinfo* chosen = found;
  // Without an IPv4 entry the first result stays chosen.
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (i->ai_family == AF_INET) {
      chosen = i;
      break;
    }
  }
  const addrinfo& a = *chosen;
  // Copied because freeaddrinfo releases the list; send later takes both the address and its
  // length from this vector.
  address_.assign(reinterpret_cast<const std::uint8_t*>(a.ai_addr),
                  reinterpret_cast<const std::uint8_t*>(a.ai_addr) + a.ai_addrlen);
  const int family = a.ai_family;
  // The result is tested only after the address list is freed, so that throwing does not leak the
  // list.
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char text[INET6_ADDRSTRLEN] = {};
  bool multicast = false;
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.ai_addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    // IN_MULTICAST expects host byte order, hence ntohl; the IPv6 test takes the address as it
    // stands.
    multicast = IN_MULTICAST(ntohl(v4->sin_addr.s_addr));
    destination_ = std::string(text) + ":" + std::to_string(port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    multicast = IN6_IS_ADDR_MULTICAST(&v6->sin6_addr);
    destination_ = "[" + std::string(text) + "]:" + std::to_string(port);
  }
  multicast_ = multicast;
  freeaddrinfo(found);
  if (fd_ < 0) throw std::runtime_error("cannot open a UDP socket: " + errno_text());

  auto fail = [this](const std::string& what) {
    // Taken before close, which may change errno.
    const std::string reason = errno_text();
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(what + ": " + reason);
  };
  if (!options.source_address.empty()) {
    addrinfo source_hints{};
    // A socket can only be bound to an address of its own family, so the source is looked up in
    // the destination's. AI_NUMERICHOST rules out a name lookup.
    source_hints.ai_family = family;
    source_hints.ai_socktype = SOCK_DGRAM;
    source_hints.ai_flags = AI_NUMERICHOST;
    addrinfo* source = nullptr;
    const int found_source = getaddrinfo(options.source_address.c_str(),
                                         std::to_string(options.source_port).c_str(), &source_hints, &source);
    if (found_source != 0 || source == nullptr) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("cannot send from '" + options.source_address + "': not an address of the " +
                               (family == AF_INET ? "IPv4" : "IPv6") + " kind of " + destination_);
    }
    const int on = 1;
    // Has to be set before bind to have an effect on it.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int bound = ::bind(fd_, source->ai_addr, source->ai_addrlen);
    freeaddrinfo(source);
    if (bound != 0)
      fail("cannot send from " + options.source_address + ":" + std::to_string(options.source_port));
  }
  // The TTL and interface options are ignored without an error for a unicast destination.
  if (!multicast) return;
  if (options.multicast_ttl >= 0) {
    const int ttl = options.multicast_ttl;
    const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    const int name = family == AF_INET ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS;
    if (setsockopt(fd_, level, name, &ttl, sizeof ttl) != 0) fail("cannot set the multicast TTL");
  }
  if (!options.multicast_interface.empty()) {
    const std::string& chosen = options.multicast_interface;
    in_addr by_address{};
    // An IPv4 address is tried first and only for an IPv4 destination; otherwise the text is an
    // interface name. Index 0 means an unknown name, except when an address was given.
    const bool is_address = family == AF_INET && inet_pton(AF_INET, chosen.c_str(), &by_address) == 1;
    const unsigned index = is_address ? 0 : if_nametoindex(chosen.c_str());
    if (!is_address && index == 0) fail("unknown network interface '" + chosen + "'");
    int result = 0;
    if (family == AF_INET) {
      ip_mreqn request{};
      request.imr_address = by_address;
      request.imr_ifindex = static_cast<int>(index);
      result = setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    } else {
      result = setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    }
    if (result != 0) fail("cannot send multicast through '" + chosen + "'");
  }
}

UdpSender::~UdpSender() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSender::send(const std::vector<std::uint8_t>& datagram) {
  // An interrupted call is repeated at once, a full queue after 1 ms. Both use up attempts, and
  // from attempt 1000 on a full queue is an error, after roughly a second of waiting.
  for (int attempt = 0;; ++attempt) {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(address_.data()),
                                  static_cast<socklen_t>(address_.size()));
    if (sent == static_cast<ssize_t>(datagram.size())) return;
    if (sent < 0 && errno == EINTR) continue;
    // The interface queue is full (sending far faster than real time): give it a moment.
    if (sent < 0 && errno == ENOBUFS && attempt < 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    throw std::runtime_error("cannot send to " + destination_ + ": " +
                             (sent < 0 ? errno_text() : std::string("datagram cut short")));
  }
}

std::chrono::nanoseconds packet_due(std::uint64_t samples_before, int rate, double speed) {
  // 160 samples at 8000 Hz and speed 2 are due after 10,000,000 ns. Floating point avoids the
  // overflow of a large sample count times 1e9 in integers.
  const long double ns = static_cast<long double>(samples_before) * 1e9L /
                         (static_cast<long double>(rate) * static_cast<long double>(speed));
  return std::chrono::nanoseconds(std::llround(ns));
}

SendSummary send_paced(const std::vector<Packet>& packets, int rate, double speed,
                       const std::function<void(const std::vector<std::uint8_t>&)>& send) {
  using Clock = std::chrono::steady_clock;
  const bool paced = speed > 0;
  SendSummary summary;
  const Clock::time_point start = Clock::now();
  for (const Packet& p : packets) {
    // Uses the samples before this packet, so the first is due at once. When a send was slow the
    // deadline may have passed; the sleep then returns immediately and the following packets catch
    // up.
    if (paced) std::this_thread::sleep_until(start + packet_due(summary.samples, rate, speed));
    summary.samples += p.samples;
    // The pause is already in the sample count, which is what delays the next packet.
    if (p.bytes.empty()) {
      summary.paused += p.samples;
      continue;
    }
    send(p.bytes);
    ++summary.packets;
  }
  // Waits out the last packet: two packets of 160 samples at 8000 Hz and speed 1 go out at 0 and
  // 20 ms, and the return comes at 40 ms.
  if (paced) std::this_thread::sleep_until(start + packet_due(summary.samples, rate, speed));
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

}  // namespace halvora
