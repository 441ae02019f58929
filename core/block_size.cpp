/*
 * Derives the block length and the spectrum bins from the sample rate, and holds the chosen band
 * in process-wide atomics.
 */
#include "core/block_size.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/logging.hpp"

namespace halvora {

int get_optimal_chunk_size(int sample_rate, double target_time) {
  const auto target = static_cast<long long>(sample_rate * target_time);
  if (target <= 0) return 1024;
  // 11025 Hz * 0.2 s gives 2205 samples; log2 is about 11.1, rounded to 11, so the size is 2048.
  const double exponent = std::nearbyint(std::log2(static_cast<double>(target)));
  const auto size = static_cast<long long>(std::ldexp(1.0, static_cast<int>(exponent)));
  return static_cast<int>(std::max<long long>(size, 1024));
}

std::pair<int, int> get_fft_filter_indices(int sample_rate, int fft_length, double low_freq,
                                           double high_freq) {
  // At 11025 Hz and 2048 points a bin is about 5.38 Hz wide, so 300 to 3500 Hz becomes 55 to 650.
  const double resolution = static_cast<double>(sample_rate) / fft_length;
  const int low_index = std::max(0, static_cast<int>(low_freq / resolution));
  const int high_index = std::min(static_cast<int>(high_freq / resolution), fft_length / 2);
  HLV_DEBUG("FFT Filter: Sample Rate={}Hz, FFT Length={}, Freq Range={}-{}Hz, Indices={}-{}",
            sample_rate, fft_length, low_freq, high_freq, low_index, high_index);
  return {low_index, high_index};
}

}  // namespace halvora

namespace halvora {

namespace {
std::atomic<int> band_low{0};
std::atomic<int> band_high{0};
}  // namespace

// Set the band before other threads read it: the two indices are stored one after the other.
void set_fft_band(int low_index, int high_index) {
  band_low = low_index;
  band_high = high_index;
}

std::pair<int, int> fft_band() { return {band_low.load(), band_high.load()}; }

}  // namespace halvora
