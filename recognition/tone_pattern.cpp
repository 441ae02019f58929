#include "recognition/tone_pattern.hpp"

#include <algorithm>
#include <cmath>

namespace halvora {

namespace {

// Largest slot count considered for one part, so that absurd lengths cost nothing.
constexpr double MAX_SLOTS = 1e12;

// A block reads as a tone when the tone covers more than half of it, plus this margin (as a
// fraction of the block) for the block where two tones meet, whose reading flips between them
// near the middle, and for tones a few milliseconds short.
constexpr double COVER_MARGIN = 0.025;

long long whole(double blocks) {
  if (std::isnan(blocks) || blocks < 0) return 0;
  return static_cast<long long>(std::min(blocks, MAX_SLOTS));
}

}  // namespace

// Why these counts hold at every phase. Let a tone last r blocks. Whatever the phase, it covers
// at least floor(r - 2m) consecutive blocks by 1/2 + m or more (m = COVER_MARGIN); those read
// as the tone, however loud the speech or noise beside it. A block covered less, at an edge,
// may read as anything, and the pattern must not count on it:
// - a tone gets floor(r - 2m) slots (not r rounded: a 3 s tone in 256 ms blocks is 11.7 blocks,
//   but at some phases only 11 blocks read as the tone);
// - without a gap, the block where A meets B holds only the two tones and reads as one of
//   them; either way both tones keep their floor(r - 2m) blocks, so no slot is spent on it;
// - a gap of g blocks touches at most ceil(g + 2m) blocks that need not read as A or B, and
//   gets that many wildcard slots;
// - a wildcard that lands on a tone block takes that block from the tone, so the whole
//   pattern must fit in the blocks that the whole page covers by 1/2 + m at every phase,
//   floor(total - 2m); where it does not, the longer tone gives up slots.
long long rounded_slots(double seconds, double block_time) {
  const double count = std::nearbyint(seconds / block_time);
  return std::isnan(count) || count < 1 ? 0 : whole(count);
}

long long tone_slots(double seconds, double block_time) {
  if (rounded_slots(seconds, block_time) == 0) return 0;
  return std::max<long long>(1, whole(std::floor(seconds / block_time - 2 * COVER_MARGIN)));
}

PatternSlots two_tone_slots(double a_seconds, double gap_seconds, double b_seconds,
                            double block_time) {
  PatternSlots slots;
  slots.a = tone_slots(a_seconds, block_time);
  slots.b = tone_slots(b_seconds, block_time);
  const double g = gap_seconds / block_time;
  if (g > 0) slots.gap = whole(std::ceil(g + 2 * COVER_MARGIN));

  const double total = (std::max(0.0, a_seconds) + std::max(0.0, gap_seconds) +
                        std::max(0.0, b_seconds)) / block_time;
  const long long room = whole(std::floor(total - 2 * COVER_MARGIN));
  long long excess = slots.a + slots.gap + slots.b - room;
  if (excess > 0) {
    // The longer tone gives up slots until it is as long as the other (or down to one slot),
    // then B and A in turn; each tone keeps at least one slot.
    long long& longer = slots.b >= slots.a ? slots.b : slots.a;
    const long long shorter = std::min(slots.a, slots.b);
    const long long first =
        std::min(excess, std::max<long long>(0, longer - std::max<long long>(shorter, 1)));
    longer -= first;
    excess -= first;
    if (slots.a == slots.b) {
      slots.b -= std::min((excess + 1) / 2, std::max<long long>(0, slots.b - 1));
      slots.a -= std::min(excess / 2, std::max<long long>(0, slots.a - 1));
    }
  }
  return slots;
}

}  // namespace halvora
