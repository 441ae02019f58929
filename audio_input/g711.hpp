// G.711 mu-law, the audio of RTP payload type 0 (8000 Hz, one byte per sample), through
// libsndfile's headerless ULAW format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvora {

std::vector<std::uint8_t> encode_ulaw(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> decode_ulaw(const std::vector<std::uint8_t>& bytes);
// The same expansion through a table, for the receive path (no allocation but the result).
std::vector<std::int16_t> expand_mulaw(const std::uint8_t* data, std::size_t size);

}  // namespace halvora
