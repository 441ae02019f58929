// The level of one block: its largest absolute sample value in 16-bit arithmetic.
#pragma once

#include <cstdint>
#include <vector>

namespace halvora {

// The absolute value of -32768 stays -32768 in 16 bits, so such a sample never raises the
// level. An empty block has level 0.
int max_audio_level(const std::vector<int16_t>& block);

}  // namespace halvora
