/*
 * Splits one RTP datagram into header fields and payload, checking each part of variable length
 * against the datagram's size first. The payload is not copied: it points into the caller's buffer
 * and is valid only while that buffer keeps its contents.
 */
#include "audio_input/rtp_packet.hpp"

#include "audio_input/g711.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvora {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  // Cast before shifting: a byte promoted to int could overflow when shifted by 24 bits.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

RtpPacket parse_rtp_packet(const uint8_t* data, std::size_t size) {
  if (size < 12) throw std::runtime_error("RTP packet of " + std::to_string(size) + " bytes is shorter than its header");
  const int version = data[0] >> 6;
  if (version != 2) throw std::runtime_error("RTP version " + std::to_string(version) + " is not 2");
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  const std::size_t csrc_count = data[0] & 0x0F;

  RtpPacket packet;
  packet.marker = (data[1] & 0x80) != 0;
  packet.payload_type = data[1] & 0x7F;
  packet.sequence = be16(data + 2);
  packet.timestamp = be32(data + 4);
  packet.ssrc = be32(data + 8);

  std::size_t offset = 12 + 4 * csrc_count;
  if (offset > size) throw std::runtime_error("RTP CSRC list runs past the end of the packet");
  if (extension) {
    if (offset + 4 > size) throw std::runtime_error("RTP header extension runs past the end of the packet");
    // The length counts 32-bit words after the 4-byte extension header: offset 12 and length 2
    // give 12 + 4 + 8 = 24.
    offset += 4 + 4 * static_cast<std::size_t>(be16(data + offset + 2));
    if (offset > size) throw std::runtime_error("RTP header extension runs past the end of the packet");
  }
  std::size_t end = size;
  if (padding) {
    // The last byte counts the padding, itself included, so 0 is refused. With 172 bytes, offset
    // 12 and a count of 4, the payload is 156 bytes.
    const std::size_t pad = size > offset ? data[size - 1] : 0;
    if (pad == 0 || pad > size - offset) throw std::runtime_error("RTP padding length does not fit the packet");
    end -= pad;
  }
  packet.payload = data + offset;
  packet.payload_size = end - offset;
  return packet;
}

}  // namespace halvora
