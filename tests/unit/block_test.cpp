/*
 * Checks, through tables of expected values, which block size and FFT bins go with a sample rate
 * and how the loudest sample of a block is found.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/block_level.hpp"
#include "core/block_size.hpp"

namespace halvora {
namespace {

TEST(BlockSize, UsualRatesGiveTheKnownBlocksAndBands) {
  // rate, block, low bin, high bin
  const std::tuple<int, int, int, int> cases[] = {
      {8000, 2048, 76, 896},   {11025, 2048, 55, 650}, {16000, 4096, 76, 896},
      {22050, 4096, 55, 650},  {44100, 8192, 55, 650}, {48000, 8192, 51, 597},
      {32000, 8192, 76, 896},  {2000, 1024, 153, 512},
  };
  for (const auto& [rate, block, low, high] : cases) {
    const int chunk = get_optimal_chunk_size(rate);
    EXPECT_EQ(chunk, block) << rate;
    EXPECT_EQ(get_fft_filter_indices(rate, chunk), std::make_pair(low, high)) << rate;
  }
}

TEST(BlockLevel, LargestMagnitudeIn16BitArithmetic) {
  EXPECT_EQ(max_audio_level({0, 5, -7, 3}), 7);
  // Negating -32768 in 16 bits gives -32768 again, so it counts as the smallest value: 100 beats
  // it, and it is returned only when nothing else is present.
  EXPECT_EQ(max_audio_level({-32768, 100}), 100);
  EXPECT_EQ(max_audio_level({32767, -32767}), 32767);
  EXPECT_EQ(max_audio_level({-32768, -32768}), -32768);
  EXPECT_EQ(max_audio_level({}), 0);
  EXPECT_EQ(max_audio_level(std::vector<int16_t>(2048, 0)), 0);
  // Whole blocks, the loudest sample anywhere among 2048 (the tail of 2049 included).
  for (std::size_t at : {0u, 31u, 32u, 1000u, 2047u, 2048u}) {
    std::vector<int16_t> block(2049, -32768);
    // A second, quieter value must not win; the modulo wraps it round, so for 2048 it lands at
    // index 6.
    block[(at + 7) % block.size()] = -1234;
    block[at] = -4321;
    EXPECT_EQ(max_audio_level(block), 4321) << at;
  }
  EXPECT_EQ(max_audio_level(std::vector<int16_t>(2048, -32768)), -32768);
}

}  // namespace
}  // namespace halvora
