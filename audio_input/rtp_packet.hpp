// RTP packets (RFC 3550 layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvora {

inline constexpr int RTP_PAYLOAD_PCMU = 0;

struct RtpPacket {
  int payload_type = -1;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  const uint8_t* payload = nullptr;
  std::size_t payload_size = 0;
};

// Reads the fixed header, skips the CSRC list and a header extension, and removes padding.
// Throws std::runtime_error for a packet that is not RTP version 2 or is cut short.
RtpPacket parse_rtp_packet(const uint8_t* data, std::size_t size);

}  // namespace halvora
