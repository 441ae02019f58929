// How many detection blocks of a tone set's pattern each tone and gap fills: the slot counts
// that make a page whose tones last as configured match at every phase of the block grid.
#pragma once

namespace halvora {

struct PatternSlots {
  long long a = 0;    // A tone (or the long tone)
  long long gap = 0;  // wildcard slots between A and B
  long long b = 0;    // B tone
};

// `seconds` in blocks of `block_time`, rounded to the nearest integer (halves to even); below 1
// gives 0.
long long rounded_slots(double seconds, double block_time);

// Slots of a tone that lasts `seconds` in blocks of `block_time` seconds: 0 for a tone shorter
// than half a block, otherwise the blocks it covers by more than half at every phase, at
// least 1.
long long tone_slots(double seconds, double block_time);

// Slots of a sequential two-tone page: A tone, gap, B tone.
PatternSlots two_tone_slots(double a_seconds, double gap_seconds, double b_seconds,
                            double block_time);

}  // namespace halvora
