// The audio's health: no audio for a while, one tone held on and on, and the recoveries; one
// change reported per change, whatever the blocks do in between.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "audio_input/audio_health.hpp"

namespace halvora {
namespace {

constexpr double BLOCK = 0.186;  // 2048 samples at 11025 Hz

struct Timeline {
  AudioHealthMonitor monitor;
  double now = 0;
  std::vector<std::pair<double, HealthChange>> changes;

  // Blocks for `seconds`, each silent or not, with the frequency estimate `frequency`.
  void blocks(double seconds, bool silent, double frequency = 0) {
    for (const double end = now + seconds; now < end; now += BLOCK) {
      if (auto change = monitor.observe(now, silent, frequency)) changes.emplace_back(now, *change);
    }
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& [t, c] : changes) out.push_back((c.ok ? "ok: " : "fault: ") + c.reason);
    return out;
  }
};

TEST(AudioHealth, NoAudioIsReportedOnceAfterTheLimitAndItsReturnOnceAfterSteadyAudio) {
  Timeline t;
  t.monitor.configure(10, 0, true);
  t.blocks(9.9, true);
  EXPECT_TRUE(t.changes.empty());
  t.blocks(60, true);
  ASSERT_EQ(t.reasons(), std::vector<std::string>{"fault: no audio packets for 10 s"});
  EXPECT_NEAR(t.changes[0].first, 10, BLOCK);
  EXPECT_FALSE(t.monitor.ok());

  // Bursts shorter than the recovery time do not count as the input's return.
  for (int i = 0; i < 5; ++i) {
    t.blocks(3, false);
    t.blocks(0.5, true);
  }
  EXPECT_EQ(t.changes.size(), 1u);
  t.blocks(6, false);
  ASSERT_EQ(t.reasons().back(), "ok: audio is back");
  EXPECT_TRUE(t.monitor.ok());
  t.blocks(9, true);  // quiet again, but not yet for the limit
  EXPECT_EQ(t.changes.size(), 2u);
}

TEST(AudioHealth, ASoundCardIsJudgedByDigitalSilenceAndTheCheckCanBeOff) {
  Timeline card;
  card.monitor.configure(2.5, 0, false);
  card.blocks(1, false);
  card.blocks(3, true);
  EXPECT_EQ(card.reasons(), std::vector<std::string>{"fault: only digital silence or read errors for 2.5 s"});

  Timeline off;
  off.monitor.configure(0, 0, false);
  off.blocks(3600, true, 0);
  off.blocks(600, false, 1000);
  EXPECT_TRUE(off.changes.empty());
}

TEST(AudioHealth, OneToneHeldPastTheLimitIsAFaultUntilItEnds) {
  Timeline t;
  t.monitor.configure(0, 60, false);
  // A carrier around 1000 Hz that wavers by 1 % and drops out for under a second now and then.
  for (int i = 0; i < 12; ++i) {
    t.blocks(4.5, false, i % 2 ? 1009 : 995);
    t.blocks(0.6, false, 0);
  }
  ASSERT_EQ(t.reasons(), std::vector<std::string>{
                             "fault: a 995 Hz tone held for 60 s (stuck transmitter or open squelch?)"});
  EXPECT_NEAR(t.changes[0].first, 60, 1);
  t.blocks(30, false, 1000);
  EXPECT_EQ(t.changes.size(), 1u);
  t.blocks(2, false, 0);
  EXPECT_EQ(t.reasons().back(), "ok: the held tone has ended");
}

TEST(AudioHealth, PagesAndChangingTonesAreNoStuckTone) {
  const std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> cases{
      // (seconds, frequency) runs that must not count as one held tone
      {"tones that move by more than 2 %", {{40, 1000}, {40, 1030}, {40, 1000}}},
      {"a gap longer than a second", {{50, 1200}, {1.2, 0}, {50, 1200}}},
      {"long-tone pages with pauses", {{8, 1200}, {5, 0}, {8, 1200}, {5, 0}, {8, 1200}}},
  };
  for (const auto& [name, runs] : cases) {
    Timeline t;
    t.monitor.configure(0, 60, false);
    for (const auto& [seconds, frequency] : runs) t.blocks(seconds, false, frequency);
    EXPECT_TRUE(t.changes.empty()) << name;
  }
}

}  // namespace
}  // namespace halvora
