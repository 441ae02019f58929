// Two-tone pages against the grid of detection blocks: a page whose tones last as configured
// is recognised exactly once wherever its tones fall in the grid, whatever comes right before
// the A tone and right after the B tone, and no set a few percent off in frequency takes it.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "recognition/tone_file.hpp"
#include "recognition/tone_pattern.hpp"
#include "support/detector_settings.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

using namespace halvora::signal;

constexpr double AMPLITUDE = 8000;
constexpr int THRESHOLD = 500;
constexpr int PHASES = 16;
constexpr double NEAR_MISS = 1.025;  // neighbours 2.5 % off, against a tolerance of 2 %

struct PageSet {
  const char* name;
  double a_hz, a_s, gap_s, b_hz, b_s;
};

// Lengths that real pages use, on frequencies at least 8 % apart from each other.
constexpr PageSet SETS[] = {
    {"Station 1", 1000, 1.0, 0.0, 1500, 3.0}, {"Station 2", 720, 1.0, 0.0, 2400, 2.0},
    {"Station 3", 1230, 0.6, 0.0, 880, 0.6},  {"Station 4", 1870, 0.8, 0.0, 560, 1.5},
    {"Station 5", 2700, 1.0, 0.2, 1100, 3.0}, {"Station 6", 650, 1.0, 0.5, 1330, 2.0},
};

enum class Beside { quiet, noise, speech };
struct Surroundings {
  const char* name;
  Beside before, after;
};
constexpr Surroundings SURROUNDINGS[] = {
    {"quiet", Beside::quiet, Beside::quiet},
    {"noise", Beside::noise, Beside::noise},
    {"speech", Beside::speech, Beside::speech},
    {"voice message right after", Beside::quiet, Beside::speech},
};

// Every set with its four near misses (A or B 2.5 % higher or lower), read from a tone file as
// a station would have it.
std::vector<ToneSet> tone_table(int rate) {
  std::ostringstream text;
  int n = 0;
  const auto section = [&](const std::string& description, const PageSet& s, double a, double b) {
    text << "[Tone" << ++n << "]\ndescription = " << description << "\natone = " << a
         << "\nbtone = " << b << "\natonelength = " << s.a_s << "\nbtonelength = " << s.b_s
         << "\ngaplength = " << s.gap_s << "\n";
  };
  for (const PageSet& s : SETS) {
    section(s.name, s, s.a_hz, s.b_hz);
    section(std::string(s.name) + " A high", s, s.a_hz * NEAR_MISS, s.b_hz);
    section(std::string(s.name) + " A low", s, s.a_hz / NEAR_MISS, s.b_hz);
    section(std::string(s.name) + " B high", s, s.a_hz, s.b_hz * NEAR_MISS);
    section(std::string(s.name) + " B low", s, s.a_hz, s.b_hz / NEAR_MISS);
  }
  return build_tone_sets(tone_file_of(IniDocument::parse(text.str())), rate).records;
}

class TwoTonePhases : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { setup_console_logging("ERROR"); }
};

TEST_P(TwoTonePhases, EveryPageIsFoundOnceAtEveryPhaseAndNoNeighbourTakesIt) {
  const int rate = GetParam();
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  const Settings settings = test::tone_scan_settings(rate, THRESHOLD);
  const std::vector<ToneSet> records = tone_table(rate);

  // As loud as the tones: the same RMS.
  const double loud_rms = std::sqrt(tone_power(AMPLITUDE));
  Samples speech = speech_like(4.0, rate, 11);
  scale_to_rms(speech, loud_rms);
  const Samples noise = white_noise(sample_count(4.0, rate), loud_rms, 12);
  const auto beside = [&](Beside kind, double seconds, std::size_t offset) {
    const std::size_t count = sample_count(seconds, rate);
    if (kind == Beside::quiet) return Samples(count, 0.0);
    const Samples& source = kind == Beside::noise ? noise : speech;
    Samples out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = source[(offset + i) % source.size()];
    return out;
  };

  std::vector<std::string> failures;
  int pages = 0;
  for (const PageSet& set : SETS) {
    const Samples page_tones = tones(
        {{set.a_hz, set.a_s}, {0, set.gap_s}, {set.b_hz, set.b_s}}, rate, AMPLITUDE);
    for (const Surroundings& around : SURROUNDINGS) {
      for (int phase = 0; phase < PHASES; ++phase) {
        // Quiet, then 1.5 s of what comes before the page, starting a sixteenth of a block
        // later at each phase; the page; 2 s of what follows; quiet.
        Samples audio = concat({silence(0.3 + static_cast<double>(phase) * chunk / PHASES / rate, rate),
                                beside(around.before, 1.5, 977u * phase), page_tones,
                                beside(around.after, 2.0, 1531u * phase), silence(0.6, rate)});
        add_white_noise(audio, 50.0, 100 + phase, tone_power(AMPLITUDE));  // the receiver's hiss

        ToneTable table;
        table.replace_all(records);
        Detector detector(chunk, low, high, table, EventSink{}, 0.0);
        std::vector<std::string> found;
        double now = 0;
        for (std::vector<int16_t>& block : split_blocks(to_pcm16(audio), chunk)) {
          now += static_cast<double>(chunk) / rate;
          for (const Detection& d : detector.process(block, now, settings)) {
            found.push_back(d.record.description);
            table.set_active(d.record.description, false);  // held back, as the alert does
          }
        }
        ++pages;
        if (found != std::vector<std::string>{set.name}) {
          std::string got;
          for (const std::string& f : found) got += " '" + f + "'";
          failures.push_back(std::string(set.name) + ", " + around.name + ", phase " +
                             std::to_string(phase) + ":" + (got.empty() ? " nothing" : got));
        }
      }
    }
  }
  std::string report;
  for (const std::string& f : failures) report += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << pages << " pages at " << rate
                                << " Hz not found exactly once:" << report;
}

INSTANTIATE_TEST_SUITE_P(Rates, TwoTonePhases,
                         ::testing::Values(8000, 11025, 16000, 22050, 44100, 48000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

// The counts behind it, at the block times of 8000 Hz (256 ms) and 11025 Hz (185.8 ms).
TEST(TonePatternSlots, ToneSlotsAreTheBlocksATonesCoversByMoreThanHalfAtEveryPhase) {
  const double t8000 = 2048.0 / 8000, t11025 = 2048.0 / 11025;
  const struct {
    double a, gap, b, block_time;
    PatternSlots expected;
  } cases[] = {
      // 1 s and 3 s are 3.9 and 11.7 blocks at 8000 Hz: 3 and 11 blocks are sure.
      {1.0, 0.0, 3.0, t8000, {3, 0, 11}},
      // At 11025 Hz 5.38 and 16.15 blocks: the rounded counts hold already.
      {1.0, 0.0, 3.0, t11025, {5, 0, 16}},
      {0.6, 0.0, 0.6, t11025, {3, 0, 3}},
      // 0.2 s of gap (1.08 blocks) can touch two blocks; 22.6 blocks in all leave room for 22
      // slots, so B gives one up.
      {1.0, 0.2, 3.0, t11025, {5, 2, 15}},
      // A tone shorter than half a block gets no slot, one of more than half a block one.
      {0.08, 0.0, 0.6, t11025, {0, 0, 3}},
      {0.2, 0.0, 0.2, t8000, {1, 0, 1}},
      // Exactly 4 blocks: where both edges cut a block in half, only 3 are covered by more.
      {1.024, 0.0, 1.024, t8000, {3, 0, 3}},
  };
  for (const auto& c : cases) {
    const PatternSlots got = two_tone_slots(c.a, c.gap, c.b, c.block_time);
    EXPECT_EQ(got.a, c.expected.a) << c.a << " + " << c.gap << " + " << c.b << " s";
    EXPECT_EQ(got.gap, c.expected.gap) << c.a << " + " << c.gap << " + " << c.b << " s";
    EXPECT_EQ(got.b, c.expected.b) << c.a << " + " << c.gap << " + " << c.b << " s";
  }
}

}  // namespace
}  // namespace halvora
