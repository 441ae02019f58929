// Tones heard beside a louder sound. When a dispatcher keys up over a page, or a second
// transmitter doubles it, a harmonic of the voice can outweigh the page's tone in a block: the
// block's estimate (its strongest bin) is then the voice, while the tone still sounds. Besides
// the estimate, each block notes the configured tones that stand out in its spectrum as steady
// tones, and a pattern's slot accepts either (match_tone_sets).
//
// A tone held through the block peaks as narrowly as the block's window allows, stands well
// above the bins around it and holds a fair share of the block's power. The harmonics of a voice
// glide and spread over many bins, and a noise peak holds a tiny share. Music holds steady tones
// too, but several at once (the notes of a chord and their harmonics): a block in which two
// other clean steady tones sound is not read beside its estimate. And each tone of a pattern
// must also be the estimate of at least one of its blocks (or of the block in which it began),
// as a page's tone is over a voice most of the time, while the partials of music seldom take
// both tones' turns.
#pragma once

#include <utility>
#include <vector>

namespace halvora {

// The frequencies (on the estimate's scale) heard in one block beside its estimate.
using HeardTones = std::vector<double>;

// A configured tone frequency in Hz (on the estimate's scale) and the largest relative tolerance
// any set gives it.
struct WantedTone {
  double frequency = 0;
  double tolerance = 0;
};

// The block's power spectrum as the detector sees it.
struct BlockSpectrum {
  const double* power = nullptr;  // squared magnitude per bin; bins [low, high) are the band
  int low = 0, high = 0;
  int peak = 0;           // the bin of the block's estimate
  double band_power = 0;  // sum of power over the band
  double hz_per_bin = 0;  // the estimate's scale: a bin's estimate is bin * hz_per_bin
};

// The peaks of the band within the tolerance of a wanted tone that are heard beside the
// estimate, at their bins' frequencies, in ascending order; the estimate's own peak is left out
// (the estimate stands for it). A peak is heard when it is
// - narrow: its log power falls from the top to the bins beside it by 3 or more in sum, as a
//   steady tone's does, or by 1 or more with at least 40 % of the power within 6 bins of it in
//   its 5 bins (a voice's harmonic close beside it bends its top);
// - at least 6 dB above the median of the bins within 24 bins around it (its own 7 bins aside);
// - at least 3 % of the band's power in its 5 bins, and at most 12 dB below the block's peak;
// and no more than one other clean steady tone sounds in the block: a peak at least 20 dB above
// the lowest bins within 6 bins downhill on either side of it, falling from its top as steeply
// as a steady tone, with 1 % of the band's power or more. `out` is replaced.
void find_heard_tones(const BlockSpectrum& s, const std::vector<WantedTone>& wanted,
                      HeardTones& out);

}  // namespace halvora
