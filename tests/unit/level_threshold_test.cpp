// The 0..100 level scale, the noise floor with its fast and slow filter, and the automatic
// threshold with its announcements.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/logging.hpp"
#include "recognition/level_threshold.hpp"
#include "support/log_capture.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

// The announcements a noise floor made.
struct Announcements {
  // Kept in the order of the calls, so a test can compare the whole sequence and not just the last
  // value.
  std::vector<int> thresholds;
  EventSink sink() {
    // The lambda captures this, so the Announcements object has to outlive every use of the sink.
    // A missing "threshold" key makes at() throw, and because update() catches what a sink throws,
    // that shows up as an absent entry in thresholds.
    return [this](const std::string& name, const nlohmann::json& data) {
      EXPECT_EQ(name, "update_auto_threshold");
      thresholds.push_back(data.at("threshold").get<int>());
    };
  }
};

// Only the two automatic fields are set; the others keep the defaults of Settings.
Settings automatic(double offset = 10.0) {
  Settings s;
  s.auto_threshold_enabled = true;
  s.auto_threshold_offset = offset;
  return s;
}

TEST(NoiseFloorScale, MapsLevelsLogarithmicallyOntoZeroToHundred) {
  // The expected values follow 100 * log2(level) / 15: level 1000 gives 9.966 / 15 * 100 = 66.44,
  // and 32767 stays just below 100. Levels of 1 and less all map to 0, so zero and negative input
  // never yields a negative or undefined result.
  const struct {
    int level;
    double scale;
  } cases[] = {{-5, 0.0},           {0, 0.0},           {1, 0.0},
               {100, 44.292374598}, {1000, 66.438561898}, {32767, 99.999706478}};
  for (const auto& c : cases) EXPECT_NEAR(level_to_scale(c.level), c.scale, 1e-8) << c.level;
}

TEST(NoiseFloor, FirstBlockSetsTheFloorSilentlyTheNextAnnouncesTheThreshold) {
  NoiseFloor floor;
  Announcements events;
  const Settings s = automatic();
  // Before the first block there is no floor to add the offset to, so there is no threshold
  // either.
  EXPECT_EQ(floor.get_auto_threshold(s), std::nullopt);

  floor.update(1000, s, events.sink());
  EXPECT_NEAR(*floor.noise_floor_filtered(), 66.438561898, 1e-8);
  EXPECT_TRUE(events.thresholds.empty());
  EXPECT_EQ(floor.last_auto_threshold_sent(), std::nullopt);

  // The same level again leaves the floor at 66.44; with the offset of 10 that is 76.44, cut to
  // 76.
  floor.update(1000, s, events.sink());
  EXPECT_EQ(events.thresholds, std::vector<int>{76});
  EXPECT_EQ(floor.last_auto_threshold_sent(), 76);
  EXPECT_EQ(floor.get_auto_threshold(s), 76);
}

TEST(NoiseFloor, FollowsAFallingLevelFastAndARisingLevelSlowly) {
  NoiseFloor floor;
  const Settings s = automatic();
  floor.update(1000, s, nullptr);
  const double start = *floor.noise_floor_filtered();

  floor.update(10, s, nullptr);
  // A lower level takes over nine tenths at once: 0.9 * 22.15 + 0.1 * 66.44 = 26.58.
  const double fallen = 0.9 * level_to_scale(10) + 0.1 * start;
  EXPECT_NEAR(*floor.noise_floor_filtered(), fallen, 1e-9);

  floor.update(32767, s, nullptr);
  // A higher level closes only 0.33 percent of the gap: 26.58 + 0.0033 * 73.42 = 26.82, so one
  // loud block barely lifts the floor.
  EXPECT_NEAR(*floor.noise_floor_filtered(), fallen + 0.0033 * (level_to_scale(32767) - fallen),
              1e-9);
}

// With the floor held at 0 the offset sets the threshold. A change is announced only when it
// moves more than 1 away from the value last announced.
TEST(NoiseFloor, AnnouncesOnlyChangesOfMoreThanOne) {
  NoiseFloor floor;
  Announcements events;
  floor.update(1, automatic(40), events.sink());  // floor 0
  const double offsets[] = {40, 41, 42, 41, 40, 39};
  // Nothing has been announced yet, so 40 is. 41 is only 1 away, 42 is 2 away from 40 and is sent,
  // 41 is 1 away from 42, 40 is 2 away and is sent, and 39 is 1 away again.
  for (double offset : offsets) floor.update(1, automatic(offset), events.sink());
  EXPECT_EQ(events.thresholds, (std::vector<int>{40, 42, 40}));
  EXPECT_EQ(floor.last_auto_threshold_sent(), 40);
}

TEST(NoiseFloor, ThresholdIsLimitedToHundredAndCutToAnInteger) {
  NoiseFloor floor;
  floor.update(1000, automatic(), nullptr);  // 66.44
  EXPECT_EQ(floor.get_auto_threshold(automatic(10.0)), 76);
  // 66.44 + 33.56 is just under 100 and is cut, not rounded, to 99. The last case, 66.44 - 80, is
  // negative and shows the lower limit of 0.
  EXPECT_EQ(floor.get_auto_threshold(automatic(33.56)), 99);
  EXPECT_EQ(floor.get_auto_threshold(automatic(100.0)), 100);
  EXPECT_EQ(floor.get_auto_threshold(automatic(-80.0)), 0);
}

TEST(NoiseFloor, FixedModeLeavesTheFloorAsItWas) {
  NoiseFloor floor;
  Announcements events;
  Settings fixed;
  fixed.auto_threshold_enabled = false;

  floor.update(1000, fixed, events.sink());
  EXPECT_EQ(floor.noise_floor_filtered(), std::nullopt);
  EXPECT_EQ(floor.get_auto_threshold(fixed), std::nullopt);

  floor.update(1000, automatic(), events.sink());
  const double set = *floor.noise_floor_filtered();
  // The comparison below is exact, since fixed mode must not even run the filter. No threshold is
  // announced because the single automatic block only set the floor.
  floor.update(5, fixed, events.sink());
  EXPECT_EQ(floor.noise_floor_filtered(), set);
  EXPECT_TRUE(events.thresholds.empty());
}

// A failing announcement is logged at debug level and still counts as announced.
TEST(NoiseFloor, FailedAnnouncementIsLoggedAndRemembered) {
  test::LogCapture log(spdlog::level::debug);

  NoiseFloor floor;
  int calls = 0;
  const EventSink failing = [&](const std::string&, const nlohmann::json&) {
    ++calls;
    throw std::runtime_error("no clients");
  };
  // The first call sets the floor, the second announces 76 and gets the exception, which must not
  // leave update(). The third finds 76 already remembered and does not call the sink again.
  floor.update(1000, automatic(), failing);
  floor.update(1000, automatic(), failing);
  floor.update(1000, automatic(), failing);

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(floor.last_auto_threshold_sent(), 76);
  EXPECT_EQ(log.count("Error updating auto threshold in GUI: no clients"), 1);
}

// Through the detector: an offset of 100 puts the threshold at the top of the scale, which no
// level exceeds, so even full-scale tones are quiet.
TEST(NoiseFloor, OffsetOfHundredMakesEveryBlockQuiet) {
  const int rate = 11025;
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  ToneTable table;
  Detector detector(chunk, low, high, table, nullptr, 0.0);
  Settings s = automatic(100.0);
  s.audio_threshold = 1;

  double now = 0;
  // Wherever the floor lies between 0 and 100, adding 100 is limited to 100, while level 32767
  // maps only to 99.9997.
  for (double amplitude : {200.0, 32767.0, 32767.0, 5000.0}) {
    auto block = signal::to_pcm16(signal::sine(1000, static_cast<double>(chunk) / rate,
                                               amplitude, rate, 0.5));
    detector.process(block, now += 0.2, s);
    EXPECT_EQ(detector.buffer().back(), SILENCE_MARKER) << amplitude;
  }
  EXPECT_EQ(detector.get_auto_threshold(s), 100);
}

}  // namespace
}  // namespace halvora
