// Block size and analysed band of the detection loop, fixed once at start-up.
#pragma once

#include <utility>

namespace halvora {

// The power of two nearest to sample_rate * target_time samples (halves to even in the
// base-2 logarithm), at least 1024.
int get_optimal_chunk_size(int sample_rate, double target_time = 0.2);

// (low index, high index) of the spectrum bins kept for the peak search.
std::pair<int, int> get_fft_filter_indices(int sample_rate, int fft_length, double low_freq = 300,
                                           double high_freq = 3500);

}  // namespace halvora

namespace halvora {

// The band fixed at start-up for the whole run.
void set_fft_band(int low_index, int high_index);
std::pair<int, int> fft_band();

}  // namespace halvora
