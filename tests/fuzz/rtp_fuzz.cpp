// The RTP receive path: any datagram is refused with std::runtime_error or gives a payload that
// lies inside the datagram and after the header; the mu-law payload expands to one sample per
// byte, the same through the lookup table as through the decoder it was built from.
#include <stdexcept>
#include <vector>

#include "audio_input/g711.hpp"
#include "audio_input/rtp_packet.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that ASan sees any read past the datagram.
  const std::vector<uint8_t> datagram(data, data + size);
  halvora::RtpPacket packet;
  try {
    packet = halvora::parse_rtp_packet(datagram.data(), datagram.size());
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK(size >= 12 && (datagram[0] >> 6) == 2);
  FUZZ_CHECK(packet.payload >= datagram.data() + 12);
  FUZZ_CHECK(packet.payload + packet.payload_size <= datagram.data() + datagram.size());
  FUZZ_CHECK(packet.payload_type == (datagram[1] & 0x7F));

  const std::vector<int16_t> samples = halvora::expand_mulaw(packet.payload, packet.payload_size);
  FUZZ_CHECK(samples.size() == packet.payload_size);
  if (samples.empty()) return 0;
  const std::vector<uint8_t> payload(packet.payload, packet.payload + packet.payload_size);
  FUZZ_CHECK(halvora::decode_ulaw(payload) == samples);
  // mu-law is lossless from its codes: encoding the samples gives codes that expand to them.
  FUZZ_CHECK(halvora::decode_ulaw(halvora::encode_ulaw(samples)) == samples);
  return 0;
}
