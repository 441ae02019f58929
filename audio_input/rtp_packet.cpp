#include "audio_input/rtp_packet.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halvora {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The 256 mu-law codes expanded once by libsndfile, read from an in-memory raw file.
struct MemoryFile {
  const uint8_t* data;
  sf_count_t size;
  sf_count_t position = 0;
};

std::array<int16_t, 256> build_mulaw_table() {
  std::array<uint8_t, 256> codes{};
  for (int i = 0; i < 256; ++i) codes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
  MemoryFile file{codes.data(), static_cast<sf_count_t>(codes.size())};
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) { return static_cast<MemoryFile*>(user)->size; };
  io.seek = [](sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : f->size;
    f->position = std::clamp<sf_count_t>(base + offset, 0, f->size);
    return f->position;
  };
  io.read = [](void* out, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t n = std::min(count, f->size - f->position);
    std::memcpy(out, f->data + f->position, static_cast<std::size_t>(n));
    f->position += n;
    return n;
  };
  io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.tell = [](void* user) { return static_cast<MemoryFile*>(user)->position; };

  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_RAW | SF_FORMAT_ULAW;
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
  if (sf == nullptr) throw std::runtime_error(std::string("mu-law decoder unavailable: ") + sf_strerror(nullptr));
  std::array<int16_t, 256> table{};
  const sf_count_t read = sf_read_short(sf, table.data(), static_cast<sf_count_t>(table.size()));
  sf_close(sf);
  if (read != static_cast<sf_count_t>(table.size())) throw std::runtime_error("mu-law decoder read short");
  return table;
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
    offset += 4 + 4 * static_cast<std::size_t>(be16(data + offset + 2));
    if (offset > size) throw std::runtime_error("RTP header extension runs past the end of the packet");
  }
  std::size_t end = size;
  if (padding) {
    const std::size_t pad = size > offset ? data[size - 1] : 0;
    if (pad == 0 || pad > size - offset) throw std::runtime_error("RTP padding length does not fit the packet");
    end -= pad;
  }
  packet.payload = data + offset;
  packet.payload_size = end - offset;
  return packet;
}

std::vector<int16_t> expand_mulaw(const uint8_t* data, std::size_t size) {
  static const std::array<int16_t, 256> table = build_mulaw_table();
  std::vector<int16_t> samples(size);
  for (std::size_t i = 0; i < size; ++i) samples[i] = table[data[i]];
  return samples;
}

}  // namespace halvora
