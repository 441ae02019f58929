#include "core/block_level.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace halvora {

namespace {

// In 16-bit arithmetic the magnitude of -32768 wraps to -32768, so such a sample never raises
// the level.
inline int16_t magnitude16(int16_t s) { return static_cast<int16_t>(s < 0 ? -s : s); }

}  // namespace

int max_audio_level(const std::vector<int16_t>& block) {
  if (block.empty()) return 0;
  // Lanes of a fixed width, which the compiler turns into vector instructions.
  constexpr std::size_t LANES = 32;
  std::array<int16_t, LANES> lane;
  lane.fill(std::numeric_limits<int16_t>::min());
  const int16_t* data = block.data();
  const std::size_t n = block.size();
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (std::size_t j = 0; j < LANES; ++j) lane[j] = std::max(lane[j], magnitude16(data[i + j]));
  }
  int16_t level = std::numeric_limits<int16_t>::min();
  for (int16_t m : lane) level = std::max(level, m);
  for (; i < n; ++i) level = std::max(level, magnitude16(data[i]));
  return level;
}

}  // namespace halvora
