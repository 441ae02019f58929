#include "core/block_level.hpp"

#include <limits>

namespace halvora {

int max_audio_level(const std::vector<int16_t>& block) {
  if (block.empty()) return 0;
  int level = std::numeric_limits<int>::min();
  for (int16_t s : block) {
    const int magnitude = s == std::numeric_limits<int16_t>::min() ? s : (s < 0 ? -s : s);
    if (magnitude > level) level = magnitude;
  }
  return level;
}

}  // namespace halvora
