// The detector's per-block work: threshold decision, frequency estimate, detection buffer and
// tone-set matching, driven with synthetic audio blocks, and the matcher's slot rule driven
// with crafted buffers where exact values matter.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/block_level.hpp"
#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "support/log_capture.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

using test::LogCapture;

constexpr double START = 1734185000.0;

// A detector at one sample rate with its own tone table; blocks are whole `chunk`s.
struct Rig {
  explicit Rig(int sample_rate = 11025)
      : rate(sample_rate),
        chunk(get_optimal_chunk_size(sample_rate)),
        detector(chunk, get_fft_filter_indices(rate, chunk).first,
                 get_fft_filter_indices(rate, chunk).second, table, nullptr, START) {
    settings.audio_sample_rate = rate;
    settings.audio_threshold = 100;
    settings.unknown_tone_detection_enabled = 0;
  }

  std::vector<int16_t> tone_block(double hz, double amplitude = 12000, int samples = 0) const {
    if (samples == 0) samples = chunk;
    auto block = signal::to_pcm16(signal::sine(hz, static_cast<double>(samples) / rate,
                                               amplitude, rate, 0.3));
    block.resize(static_cast<std::size_t>(samples), 0);
    return block;
  }

  // One loop cycle with a tone (hz > 0) or a silent block; returns the detected descriptions.
  std::vector<std::string> step(double hz) {
    auto block = hz > 0 ? tone_block(hz) : std::vector<int16_t>(static_cast<std::size_t>(chunk));
    now += static_cast<double>(chunk) / rate;
    last = detector.process(block, now, settings);
    std::vector<std::string> names;
    for (const auto& d : last) names.push_back(d.record.description);
    return names;
  }

  // Runs the tones in order; returns, per block, the detected descriptions.
  std::vector<std::vector<std::string>> run(const std::vector<double>& tones) {
    std::vector<std::vector<std::string>> out;
    for (double hz : tones) out.push_back(step(hz));
    return out;
  }

  int rate;
  int chunk;
  ToneTable table;
  Settings settings;
  Detector detector;
  double now = START;
  std::vector<Detection> last;
};

ToneSet tone_set(const std::string& description, const std::string& type,
                 std::vector<double> pattern, double tolerance = 0.02) {
  ToneSet r;
  r.description = description;
  r.toneType = type;
  r.toneArray = std::move(pattern);
  r.toneTolerance = tolerance;
  return r;
}

std::vector<double> repeat(double value, int count) { return std::vector<double>(count, value); }

// A full detection buffer of start-up zeros with `newest` at its end.
std::vector<double> buffer_ending_with(const std::vector<double>& newest) {
  std::vector<double> b(DETECTION_BUFFER_SIZE - newest.size(), 0.0);
  b.insert(b.end(), newest.begin(), newest.end());
  return b;
}

std::vector<std::string> descriptions(const std::vector<ToneSet>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.description);
  return out;
}

// The estimate of a sine lies in its nearest bin, scaled by M / (M + 2) because the bin
// spacing divides by the M/2 + 1 bins. A short block (a network read split into one
// channel) is analysed at its own length.
TEST(DetectorEstimate, SineLandsInItsNearestBinScaledDown) {
  const struct {
    int rate;
    double hz;
    int samples;  // 0: a whole block
  } cases[] = {{8000, 1000, 0},  {11025, 1000, 0}, {11025, 2500, 0},
               {16000, 697, 0},  {48000, 1000, 0}, {11025, 1400, 1024}};
  for (const auto& c : cases) {
    Rig rig(c.rate);
    auto block = rig.tone_block(c.hz, 12000, c.samples);
    const auto original = block;
    rig.detector.analyse_block(block, max_audio_level(block), START, rig.settings);

    const double m = static_cast<double>(block.size());
    const double estimate_bin = c.rate / (m + 2);
    EXPECT_NEAR(rig.detector.freq(), c.hz * m / (m + 2), estimate_bin / 2 + 1e-9)
        << c.rate << " Hz, " << c.hz << " Hz tone";
    EXPECT_EQ(rig.detector.buffer().back(), rig.detector.freq());
    // The block is left windowed for the five-tone pass.
    const int n = static_cast<int>(block.size()) / 4;
    const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (m - 1));
    EXPECT_EQ(block[n], std::lrint(original[n] * w));
    EXPECT_EQ(block.front(), std::lrint(original.front() * 0.08));
  }
}

TEST(DetectorEstimate, LogsEstimateLevelAndTimeOfALoudBlock) {
  LogCapture log(spdlog::level::debug);
  Rig rig;
  auto block = rig.tone_block(1000, 5231);
  const int level = max_audio_level(block);
  rig.detector.analyse_block(block, level, 1734185123.4567893, rig.settings);
  EXPECT_EQ(log.count(format_decimal(rig.detector.freq()) + " " + std::to_string(level) +
                      " 1734185123.4567893"),
            1);
}

// With tone_offset -1 every estimate is 0 and is replaced by the bin at the second place in
// ascending order of magnitude: the zeroed bins below the band come first, in index order.
TEST(DetectorEstimate, ToneOffsetMinusOneUsesTheFallbackBin) {
  Rig rig;
  rig.settings.tone_offset = -1.0;
  rig.run({1000, 2200});
  const double bins = rig.chunk / 2 + 1;
  EXPECT_DOUBLE_EQ(rig.detector.freq(), rig.rate / 2.0 * 1 / bins);
  EXPECT_DOUBLE_EQ(rig.detector.buffer()[DETECTION_BUFFER_SIZE - 2], rig.rate / 2.0 * 1 / bins);
}

TEST(DetectorThreshold, LevelEqualToTheThresholdIsQuiet) {
  Rig rig;
  auto block = rig.tone_block(1000, 3000);
  const auto original = block;
  const int level = max_audio_level(block);

  rig.settings.audio_threshold = level;
  rig.detector.analyse_block(block, level, START, rig.settings);
  EXPECT_EQ(rig.detector.buffer().back(), SILENCE_MARKER);
  EXPECT_EQ(rig.detector.freq(), 0);
  EXPECT_EQ(block, original);  // a quiet block is not windowed

  rig.settings.audio_threshold = level - 1;
  rig.detector.analyse_block(block, level, START, rig.settings);
  EXPECT_GT(rig.detector.freq(), 900);
}

TEST(DetectorThreshold, QuietStretchLogsThreeLinesUntilALoudBlockResetsTheCount) {
  LogCapture log(spdlog::level::debug);
  Rig rig;
  const std::string line = "Audio below threshold: level=0, threshold=100 - adding -99999 to buffer";
  rig.run({0, 0, 0, 0, 0});
  EXPECT_EQ(log.count(line), 3);
  rig.run({1000, 0, 0});
  EXPECT_EQ(log.count(line), 5);
  EXPECT_EQ(rig.detector.buffer().back(), SILENCE_MARKER);
  EXPECT_EQ(rig.detector.freq(), 0);
}

// The automatic threshold replaces audio_threshold and compares on the 0..100 scale, strictly.
TEST(DetectorThreshold, AutomaticThresholdNeedsAScaleValueStrictlyAbove) {
  const struct {
    bool automatic;
    int level;
    bool loud;
  } cases[] = {
      {true, 1, false},  // scale 0, threshold 0
      {true, 2, true},   // scale 6.7
      {false, 2, false}, // fixed threshold 30000
  };
  for (const auto& c : cases) {
    LogCapture log(spdlog::level::debug);
    Rig rig;
    rig.settings.audio_threshold = 30000;
    rig.settings.auto_threshold_enabled = c.automatic;
    rig.settings.auto_threshold_offset = 0.0;
    rig.detector.update_noise_floor_filter(0, rig.settings);  // noise floor 0

    std::vector<int16_t> block(static_cast<std::size_t>(rig.chunk), 0);
    block[700] = static_cast<int16_t>(c.level);
    rig.detector.analyse_block(block, c.level, START, rig.settings);
    EXPECT_EQ(rig.detector.buffer().back() != SILENCE_MARKER, c.loud)
        << c.automatic << " " << c.level;
    if (!c.loud) {
      EXPECT_EQ(log.starting_with("Audio below threshold").at(0),
                "Audio below threshold: level=" + std::to_string(c.level) +
                    ", threshold=" + (c.automatic ? "0" : "30000") + " - adding -99999 to buffer");
    }
  }
}

// Single estimates against one tone slot and one gap slot. A tolerance of 1/16 makes the
// boundary exact in binary: 960 and 1088 lie exactly 1/16 away from 1024.
TEST(MatchToneSets, SlotRuleAtItsEdges) {
  const struct {
    double slot;
    double tolerance;
    double estimate;
    bool passes;
  } cases[] = {
      {1000, 0.02, 980, false},     {1000, 0.02, 980.01, true},
      {1000, 0.02, 1019.99, true},  {1000, 0.02, 1020, false},
      {1024, 0.0625, 960, false},   {1024, 0.0625, 960.01, true},
      {1024, 0.0625, 1088, false},  {1024, 0.0625, 1087.99, true},
      {1000, 0.02, SILENCE_MARKER, false}, {1000, 0.02, 0, false},
      {0.001, 0.02, 300, true},     {0.001, 0.02, SILENCE_MARKER, true},
      {0.001, 0.02, 0, false},      {0.001, 0.02, 100.0, false},
      {0.001, 0.02, 100.01, true},
  };
  for (const auto& c : cases) {
    ToneTable table;
    table.replace_all({tone_set("Set", "longTone", {c.slot, c.slot}, c.tolerance)});
    const auto matches = match_tone_sets(buffer_ending_with({c.estimate, c.estimate}), table);
    EXPECT_EQ(matches.size(), c.passes ? 1u : 0u) << c.slot << " vs " << c.estimate;
  }
}

// Only active two-tone and long-tone records with a pattern are matched; every match is
// logged and returned in table order.
TEST(MatchToneSets, MatchesEveryFittingSetInTableOrder) {
  LogCapture log(spdlog::level::debug);
  ToneTable table;
  const std::vector<double> pattern = {1000, 1000, 1500, 1500};
  ToneSet bridge = tone_set("Bridge", "", pattern);
  bridge.cvn_synthetic_bridge = true;
  table.replace_all({
      tone_set("Station 9", "abTone", pattern),
      tone_set("Five", "fivetone", pattern),
      bridge,
      tone_set("Empty", "abTone", {}),
      tone_set("Long gap", "longTone", repeat(0.001, 3)),
      tone_set("Station 2", "abTone", {1000, 1000, 1000, 1500}),
      tone_set("Station 1", "abTone", pattern),
      tone_set("Resting", "abTone", pattern),
  });
  table.set_active("Resting", false);

  const auto matches = match_tone_sets(buffer_ending_with({995, 1003, 1497, 1502}), table);
  EXPECT_EQ(descriptions(matches),
            (std::vector<std::string>{"Station 9", "Long gap", "Station 1"}));
  EXPECT_EQ(log.starting_with("Station"),
            (std::vector<std::string>{"Station 9 Tone Set Found", "Station 1 Tone Set Found"}));
}

TEST(MatchToneSets, PatternIsComparedWithTheNewestEntriesOnly) {
  ToneTable table;
  table.replace_all({tone_set("Long", "longTone", repeat(700, 50)),
                     tone_set("Short", "longTone", repeat(700, 2))});
  std::vector<double> buffer(DETECTION_BUFFER_SIZE, 700.0);
  EXPECT_EQ(descriptions(match_tone_sets(buffer, table)),
            (std::vector<std::string>{"Long", "Short"}));
  buffer.front() = SILENCE_MARKER;
  EXPECT_EQ(descriptions(match_tone_sets(buffer, table)), (std::vector<std::string>{"Short"}));
}

// The default A/B set at 11025 Hz: 0.6 s of A and 0.6 s of B give 3 + 3 slots.
TEST(DetectorMatching, AbSetMatchesOnlyInTheBlockThatCompletesThePattern) {
  Rig rig;
  rig.table.replace_all({tone_set("Engine 5", "abTone", {1000, 1000, 1000, 1500, 1500, 1500})});
  const auto per_block = rig.run({0, 0, 0, 1000, 1000, 1000, 1500, 1500, 1500, 1500, 1500, 0});
  for (std::size_t i = 0; i < per_block.size(); ++i) {
    if (i == 8) {
      EXPECT_EQ(per_block[i], std::vector<std::string>{"Engine 5"});
    } else {
      EXPECT_TRUE(per_block[i].empty()) << "block " << i;
    }
  }
}

// Blocks read faster than the alerts take a found set out of the table (a backlog after a
// stall) still give one detection per page: a set is not found again from the blocks of the page
// it was found in, and is found again in the next page.
TEST(DetectorMatching, ASetStillActiveIsFoundOncePerPage) {
  Rig rig;
  rig.table.replace_all({tone_set("County Longtone", "longTone", repeat(1200, 4))});
  const auto per_block = rig.run({1200, 1200, 1200, 1200, 1200, 1200, 1200, 0, 0, 1200, 1200, 1200, 1200});
  std::vector<std::size_t> found_in;
  for (std::size_t i = 0; i < per_block.size(); ++i)
    if (!per_block[i].empty()) found_in.push_back(i);
  EXPECT_EQ(found_in, (std::vector<std::size_t>{3, 12}));
}

TEST(DetectorMatching, DetectionCarriesAKindACopyAndTheBlockTime) {
  Rig rig;
  rig.table.replace_all({tone_set("Engine 5", "abTone", {1000, 1000, 1500})});
  rig.run({1000, 1000});
  ASSERT_EQ(rig.step(1500), std::vector<std::string>{"Engine 5"});
  const Detection& d = rig.last.at(0);
  EXPECT_EQ(d.kind, "abTone");
  EXPECT_EQ(d.time, rig.now);
  EXPECT_EQ(d.record.toneArray, (std::vector<double>{1000, 1000, 1500}));
}

// A quiet block between A and B fails a tone slot, while a gap slot takes it.
TEST(DetectorMatching, QuietBlockBetweenAAndBNeedsAGapSlot) {
  Rig rig;
  rig.table.replace_all({
      tone_set("No gap", "abTone", {1000, 1000, 1000, 1500, 1500, 1500}),
      tone_set("With gap", "abTone", {1000, 1000, 1000, 0.001, 1500, 1500, 1500}),
  });
  const auto per_block = rig.run({0, 1000, 1000, 1000, 0, 1500, 1500, 1500, 1500, 0});
  for (std::size_t i = 0; i < per_block.size(); ++i) {
    if (i == 7) {
      EXPECT_EQ(per_block[i], std::vector<std::string>{"With gap"});
    } else {
      EXPECT_TRUE(per_block[i].empty()) << "block " << i;
    }
  }
}

// An A tone configured as 0 Hz becomes gap slots: any loud or quiet block will do.
TEST(DetectorMatching, ZeroHzAToneAcceptsAnyBlockInItsSlots) {
  Rig rig;
  rig.table.replace_all({tone_set("B only", "abTone", {0.001, 0.001, 0.001, 1500, 1500})});
  const auto per_block = rig.run({2000, 2000, 2000, 0, 700, 0, 1500, 1500, 1500});
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(per_block[i].empty()) << "block " << i;
  EXPECT_EQ(per_block[7], std::vector<std::string>{"B only"});
}

// The buffer starts as zeros, which no slot accepts: an all-gap pattern of n slots first
// matches in block n. Quiet blocks are never matched, though their markers fill gap slots.
TEST(DetectorMatching, StartUpZerosHoldOffTheFirstMatch) {
  Rig rig;
  rig.table.replace_all({tone_set("Any", "longTone", repeat(0.001, 5))});
  // Found once the zeros are out of its five slots; not again from the same blocks.
  const auto per_block = rig.run({0, 1000, 0, 1000, 1000, 0, 1000, 1000, 1000, 1000});
  const std::vector<std::vector<std::string>> expected = {{}, {}, {}, {}, {"Any"}, {}, {}, {}, {}, {"Any"}};
  EXPECT_EQ(per_block, expected);
}

TEST(DetectorMatching, TwoSetsCompletingInTheSameBlockAreBothDetectedInTableOrder) {
  Rig rig;
  rig.table.replace_all({
      tone_set("Rescue", "abTone", {1000, 1000, 1500, 1500}),
      tone_set("Fire long", "longTone", {1500, 1500}),
  });
  const auto per_block = rig.run({1000, 1000, 1500, 1500});
  EXPECT_EQ(per_block[3], (std::vector<std::string>{"Rescue", "Fire long"}));
}

}  // namespace
}  // namespace halvora
