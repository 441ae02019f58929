// The history of the station's input that recordings read from: numbering, waiting for the next
// block, and a reader that fell further behind than the history reaches.
#include <gtest/gtest.h>

#include <thread>

#include "audio_input/input_history.hpp"

namespace halvora {
namespace {

using std::chrono::milliseconds;

std::vector<int16_t> block_of(int value) { return std::vector<int16_t>(4, static_cast<int16_t>(value)); }

TEST(InputHistoryTest, BlocksAreNumberedAndReadInOrder) {
  InputHistory history(8);
  EXPECT_EQ(history.newest(), 0u);
  EXPECT_EQ(history.append(block_of(10)), 1u);
  EXPECT_EQ(history.append(block_of(11)), 2u);
  for (std::uint64_t n : {1u, 2u}) {
    const auto r = history.read(n, milliseconds(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->number, n);
    EXPECT_EQ(r->block, block_of(9 + static_cast<int>(n)));
    EXPECT_EQ(r->skipped, 0u);
  }
  // Block 0 means "from the start": the oldest kept.
  EXPECT_EQ(history.read(0, milliseconds(0))->number, 1u);
}

TEST(InputHistoryTest, AReaderWaitsForTheNextBlockOrGivesUp) {
  InputHistory history(8);
  history.append(block_of(1));
  EXPECT_FALSE(history.read(2, milliseconds(20)));
  std::thread loop([&] {
    std::this_thread::sleep_for(milliseconds(50));
    history.append(block_of(2));
  });
  const auto r = history.read(2, milliseconds(5000));
  loop.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, block_of(2));
}

TEST(InputHistoryTest, AReaderFurtherBehindThanTheHistoryGetsTheOldestKept) {
  InputHistory history(3);
  for (int v = 1; v <= 10; ++v) history.append(block_of(v));
  const auto r = history.read(2, milliseconds(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 8u);
  EXPECT_EQ(r->skipped, 6u);
  EXPECT_EQ(r->block, block_of(8));
  // After clearing, nothing is read until a new block arrives; numbering goes on.
  history.clear();
  EXPECT_FALSE(history.read(9, milliseconds(10)));
  EXPECT_EQ(history.append(block_of(11)), 11u);
  EXPECT_EQ(history.read(9, milliseconds(0))->number, 11u);
}

TEST(InputHistoryTest, AReadingIsWaitedForUntilTheDetectorHasReadTheBlock) {
  InputHistory history(3);
  const auto first = history.append(block_of(1));
  EXPECT_FALSE(history.reading(first, milliseconds(10)));  // not read yet
  std::thread loop([&] {
    std::this_thread::sleep_for(milliseconds(50));
    history.note_reading(first, 1500.0);
  });
  EXPECT_EQ(history.reading(first, milliseconds(5000)), 1500.0);
  loop.join();
  // A block no longer kept has no reading, and none is waited for.
  for (int v = 2; v <= 4; ++v) history.note_reading(history.append(block_of(v)), -99999.0);
  history.note_reading(first, 1000.0);
  EXPECT_FALSE(history.reading(first, milliseconds(5000)));
  EXPECT_EQ(history.reading(4, milliseconds(0)), -99999.0);
}

}  // namespace
}  // namespace halvora
