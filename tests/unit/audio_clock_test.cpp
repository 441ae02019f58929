#include "core/audio_clock.hpp"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(AudioClock, MovesOnByTheAudioReadAndMeetsTheWallClockOnlyOnceCaughtUp) {
  constexpr int RATE = 8000;
  AudioClock clock(1000.0);
  // A backlog of ten seconds read in a moment: the clock follows the audio, not the wall clock.
  for (int i = 0; i < 39; ++i) EXPECT_DOUBLE_EQ(clock.advance(2048, RATE, false, 1010.0), 1000.0 + 2048.0 * (i + 1) / RATE);
  // Caught up within the tolerance (an input's latency): still the audio's time.
  EXPECT_DOUBLE_EQ(clock.advance(2048, RATE, true, 1011.5), 1010.24);
  EXPECT_EQ(clock.resyncs(), 0);

  struct Case {
    double wall;
    bool caught_up;
    double expected;  // after one more block
  } cases[] = {
      {1020.0, false, 1010.496},  // far behind, but the backlog explains it
      {1020.0, true, 1020.0},     // caught up and still far behind: audio was lost
      {1015.0, true, 1015.0},     // ahead (a sender that bursts, or runs fast)
      {1016.0, true, 1015.256},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clock.advance(2048, RATE, c.caught_up, c.wall), c.expected);
  EXPECT_EQ(clock.resyncs(), 2);
}

}  // namespace
}  // namespace halvora
