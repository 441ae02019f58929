// Pages under a louder voice: a harmonic of the voice outweighs the page's tone in some blocks,
// so that the block's estimate is the voice. The tone heard beside the estimate still fills its
// slot, while sets 2.5 % off, a voice alone, music and tones that are never the strongest in any
// of their blocks stay unmatched.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/ini.hpp"
#include "core/logging.hpp"
#include "recognition/tone_file.hpp"
#include "support/detector_settings.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

using namespace halvora::signal;

constexpr double AMPLITUDE = 4000;
constexpr int THRESHOLD = 500;
constexpr double NEAR_MISS = 1.025;  // against a tolerance of 0.02

struct Page {
  const char* name;
  double a_hz, a_s, b_hz, b_s;  // b_s 0: a long tone
};

// The sets of a tone file: each page's set, and optionally its neighbours 2.5 % off.
std::vector<ToneSet> tone_table(const std::vector<Page>& pages, bool with_set, bool with_neighbours,
                                int rate) {
  std::ostringstream text;
  int n = 0;
  const auto section = [&](const std::string& description, const Page& p, double a, double b) {
    if (p.b_s > 0) {
      text << "[Tone" << ++n << "]\ndescription = " << description << "\natone = " << a
           << "\nbtone = " << b << "\natonelength = " << p.a_s << "\nbtonelength = " << p.b_s
           << "\n";
    } else {
      text << "[Long" << ++n << "]\ndescription = " << description << "\nlongtone = " << a
           << "\nlongtonelength = " << p.a_s << "\n";
    }
  };
  for (const Page& p : pages) {
    if (with_set) section(p.name, p, p.a_hz, p.b_hz);
    if (!with_neighbours) continue;
    section(std::string(p.name) + " A high", p, p.a_hz * NEAR_MISS, p.b_hz);
    section(std::string(p.name) + " A low", p, p.a_hz / NEAR_MISS, p.b_hz);
    if (p.b_s > 0) {
      section(std::string(p.name) + " B high", p, p.a_hz, p.b_hz * NEAR_MISS);
      section(std::string(p.name) + " B low", p, p.a_hz, p.b_hz / NEAR_MISS);
    }
  }
  return build_tone_sets(tone_file_of(IniDocument::parse(text.str())), rate).records;
}

Samples page_tones(const Page& p, int rate) {
  if (p.b_s > 0) return tones({{p.a_hz, p.a_s}, {p.b_hz, p.b_s}}, rate, AMPLITUDE);
  return tones({{p.a_hz, p.a_s}}, rate, AMPLITUDE);
}

// A voice `db` louder than the tones (mean power over its whole length), from `seed`.
Samples voice(double seconds, int rate, double db, std::uint32_t seed) {
  Samples v = speech_like(seconds, rate, seed);
  scale_to_rms(v, std::sqrt(tone_power(AMPLITUDE) * std::pow(10.0, db / 10)));
  return v;
}

// `over` added to `under`, starting `at` seconds into it.
Samples mixed(Samples under, const Samples& over, double at, int rate) {
  const std::size_t start = sample_count(at, rate);
  if (under.size() < start + over.size()) under.resize(start + over.size(), 0.0);
  for (std::size_t i = 0; i < over.size(); ++i) under[start + i] += over[i];
  return under;
}

struct Scan {
  std::vector<std::string> found;   // the detector's detections, in order
  std::vector<std::string> by_peak; // what matching the estimates alone finds, block by block
};

// Runs the audio through a detector as the loop does (a set held back for the rest of the file
// once it was found), and beside it matches every block's estimates alone.
Scan scan(const Samples& audio, const std::vector<ToneSet>& records, int rate) {
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  const Settings settings = test::tone_scan_settings(rate, THRESHOLD);
  ToneTable table;
  table.replace_all(records);
  ToneTable peak_table;
  peak_table.replace_all(records);
  Detector detector(chunk, low, high, table, EventSink{}, 0.0);

  Scan out;
  double now = 0;
  Samples with_hiss = audio;
  add_white_noise(with_hiss, 50.0, 3, tone_power(AMPLITUDE));
  for (std::vector<int16_t>& block : split_blocks(to_pcm16(with_hiss), chunk)) {
    now += static_cast<double>(chunk) / rate;
    for (const Detection& d : detector.process(block, now, settings)) {
      out.found.push_back(d.record.description);
      table.set_active(d.record.description, false);
    }
    for (const ToneSet& r : match_tone_sets(detector.buffer(), peak_table)) {
      out.by_peak.push_back(r.description);
      peak_table.set_active(r.description, false);
    }
  }
  return out;
}

class VoiceOverTones : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { setup_console_logging("ERROR"); }
};

// Pages with a voice 6 dB louder than the tones over the whole page, from a second before the
// tones to a second after them.
TEST_P(VoiceOverTones, PagesUnderALouderVoiceAreFoundWhereTheEstimatesAloneMissThem) {
  const int rate = GetParam();
  const Page pages[] = {
      {"Station 1", 1000, 1.0, 1500, 3.0}, {"Station 2", 1870, 0.8, 560, 1.5},
      {"Station 3", 1230, 0.6, 880, 0.6},  {"Long 1200", 1200, 3.0, 0, 0},
      {"Long 2100", 2100, 5.0, 0, 0},
  };
  for (const Page& page : pages) {
    const Samples tones = page_tones(page, rate);
    const double seconds = static_cast<double>(tones.size()) / rate;
    Samples audio = mixed(silence(seconds + 3.0, rate), voice(seconds + 2.0, rate, 6.0, 24), 0.5, rate);
    audio = mixed(audio, tones, 1.5, rate);
    const Scan s = scan(audio, tone_table({page}, true, true, rate), rate);
    EXPECT_EQ(s.found, std::vector<std::string>{page.name}) << page.name << " at " << rate << " Hz";
    EXPECT_TRUE(s.by_peak.empty()) << page.name << " at " << rate << " Hz: the estimates alone found "
                                   << s.by_peak.front();
  }
}

// A set added to the table while the detector runs is heard beside a voice from the next block.
TEST_P(VoiceOverTones, ASetAddedWhileRunningIsHeardAtOnce) {
  const int rate = GetParam();
  const Page page{"Station 1", 1000, 1.0, 1500, 3.0};
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  const Settings settings = test::tone_scan_settings(rate, THRESHOLD);
  ToneTable table;
  table.replace_all(tone_table({{"Other", 700, 1.0, 2100, 3.0}}, true, false, rate));
  Detector detector(chunk, low, high, table, EventSink{}, 0.0);

  const Samples tones = page_tones(page, rate);
  const double seconds = static_cast<double>(tones.size()) / rate;
  Samples audio = mixed(silence(seconds + 3.0, rate), voice(seconds + 2.0, rate, 6.0, 24), 0.5, rate);
  audio = mixed(audio, tones, 1.5, rate);
  std::vector<std::string> found;
  double now = 0;
  for (std::vector<int16_t>& block : split_blocks(to_pcm16(audio), chunk)) {
    now += static_cast<double>(chunk) / rate;
    if (now > 1.0 && table.size() == 1) table.replace_all(tone_table({page}, true, false, rate));
    for (const Detection& d : detector.process(block, now, settings)) found.push_back(d.record.description);
  }
  EXPECT_EQ(found, std::vector<std::string>{"Station 1"});
}

// Audio that must page nothing, with the sets of the pages above and their neighbours.
TEST_P(VoiceOverTones, NeighboursVoicesMusicAndTonesNeverOnTopStayUnmatched) {
  const int rate = GetParam();
  const std::vector<Page> pages = {{"Station 1", 1000, 1.0, 1500, 3.0},
                                   {"Station 3", 1230, 0.6, 880, 0.6},
                                   {"Long 1200", 1200, 3.0, 0, 0}};

  // A chord for each tone: the tone as one note among others, each with three harmonics, under
  // a louder melody note.
  const auto chord_holding = [&](double tone_hz, double seconds) {
    Samples out(sample_count(seconds, rate), 0.0);
    for (double note : {tone_hz / 2, tone_hz / 2 * 1.26, tone_hz / 2 * 1.5, tone_hz * 1.26}) {
      for (int h = 1; h <= 3; ++h) {
        const Samples partial = sine(note * h, seconds, AMPLITUDE / h, rate, 0.7 * h);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += partial[i];
      }
    }
    const Samples melody = sine(tone_hz * 1.68, seconds, 2 * AMPLITUDE, rate);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += melody[i];
    return out;
  };
  // Each tone 6 dB under a steady tone of 700 Hz held through the page: heard in every block,
  // the strongest in none.
  const auto never_on_top = [&](const Page& p) {
    const Samples t = page_tones(p, rate);
    return mixed(sine(700, static_cast<double>(t.size()) / rate, 2 * AMPLITUDE, rate), t, 0, rate);
  };

  // The tones of a page, with a chord of three steady notes, each louder than the tones, joining
  // them after their first blocks: from then on the tones are heard beside the chord only.
  const auto chord_over = [&](const Page& p) {
    const Samples t = page_tones(p, rate);
    const double seconds = static_cast<double>(t.size()) / rate;
    Samples chord(t.size(), 0.0);
    for (double note : {700.0, 1330.0, 2210.0}) {
      const Samples n = sine(note, seconds, 1.3 * AMPLITUDE, rate, note);
      for (std::size_t i = 0; i < chord.size(); ++i) chord[i] += n[i];
    }
    // Quiet while the A tone begins and while the B tone begins.
    const std::size_t b_start = sample_count(p.a_s, rate);
    for (std::size_t i = 0; i < chord.size(); ++i) {
      const double t_a = static_cast<double>(i) / rate;
      const double t_b = static_cast<double>(i) / rate - p.a_s;
      if (t_a < 0.45 || (i >= b_start && t_b < 0.45)) chord[i] = 0;
    }
    return mixed(chord, t, 0, rate);
  };

  const struct {
    const char* name;
    Samples audio;
    bool with_sets;
  } cases[] = {
      {"a chord louder than the tones",
       concat({chord_over(pages[0]), silence(1.0, rate), chord_over({"Long", 1200, 3.0, 0, 0})}),
       true},
      {"pages under a voice, neighbours only",
       concat({mixed(mixed(silence(6.0, rate), voice(6.0, rate, 6.0, 31), 0, rate),
                     page_tones(pages[0], rate), 1.0, rate),
               mixed(mixed(silence(4.0, rate), voice(4.0, rate, 6.0, 32), 0, rate),
                     page_tones(pages[2], rate), 0.5, rate)}),
       false},
      {"a voice alone", concat({voice(20.0, rate, 0.0, 33), voice(20.0, rate, 6.0, 34)}), true},
      {"chords holding the tones",
       concat({chord_holding(1000, 1.0), chord_holding(1500, 3.0), silence(1.0, rate),
               chord_holding(1230, 0.6), chord_holding(880, 0.6), silence(1.0, rate),
               chord_holding(1200, 3.0)}),
       true},
      {"tones never on top",
       concat({never_on_top(pages[0]), silence(1.0, rate), never_on_top(pages[1]),
               silence(1.0, rate), never_on_top(pages[2])}),
       true},
  };
  for (const auto& c : cases) {
    const Scan s = scan(concat({silence(0.5, rate), c.audio, silence(1.0, rate)}),
                        tone_table(pages, c.with_sets, true, rate), rate);
    EXPECT_TRUE(s.found.empty()) << c.name << " at " << rate << " Hz: " << s.found.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, VoiceOverTones, ::testing::Values(8000, 11025),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

// The slot rule with tones heard beside the estimate, on crafted entries.
TEST(MatchToneSetsWithHeardTones, HeardTonesFillSlotsWhileEachToneIsOnTopOnce) {
  const std::vector<double> pattern = {1000, 1000, 1000, 1500, 1500, 1500};
  const double V = 430;  // a voice's harmonic, on top of the block
  const struct {
    const char* name;
    std::vector<double> estimates;
    std::vector<HeardTones> heard;
    bool matches;
  } cases[] = {
      {"estimates alone", {1000, 1000, 1000, 1500, 1500, 1500}, {{}, {}, {}, {}, {}, {}}, true},
      {"a voice on top of some blocks", {1000, V, V, V, 1500, V},
       {{}, {1001}, {998}, {1502}, {}, {1499}}, true},
      {"heard a little off, within the tolerance", {1000, V, 1000, 1500, V, 1500},
       {{}, {1019}, {}, {}, {1471}, {}}, true},
      {"heard just outside the tolerance", {1000, V, 1000, 1500, V, 1500},
       {{}, {1020}, {}, {}, {1500}, {}}, false},
      {"a slot neither on top nor heard", {1000, V, 1000, 1500, V, 1500},
       {{}, {}, {}, {}, {1500}, {}}, false},
      {"A never on top", {V, V, V, 1500, 1500, 1500}, {{1000}, {1000}, {1000}, {}, {}, {}}, false},
      {"B never on top", {1000, 1000, 1000, V, V, V}, {{}, {}, {}, {1500}, {1500}, {1500}}, false},
      {"a quiet block", {1000, SILENCE_MARKER, 1000, 1500, 1500, 1500},
       {{}, {}, {}, {}, {}, {}}, false},
      {"several tones heard in a block", {1000, V, 1000, 1500, V, 1500},
       {{}, {700, 1000, 2200}, {}, {}, {1000, 1500}, {}}, true},
  };
  for (const auto& c : cases) {
    ToneTable table;
    ToneSet r;
    r.description = "Engine 5";
    r.toneType = "abTone";
    r.toneArray = pattern;
    table.replace_all({r});
    std::vector<double> buffer(DETECTION_BUFFER_SIZE - c.estimates.size(), 0.0);
    buffer.insert(buffer.end(), c.estimates.begin(), c.estimates.end());
    std::vector<HeardTones> heard(DETECTION_BUFFER_SIZE - c.heard.size());
    heard.insert(heard.end(), c.heard.begin(), c.heard.end());
    EXPECT_EQ(match_tone_sets(buffer, heard, table).size(), c.matches ? 1u : 0u) << c.name;
  }

  // Gap slots take any block; the tones around a gap each need the estimate once.
  ToneTable table;
  ToneSet r;
  r.description = "With gap";
  r.toneType = "abTone";
  r.toneArray = {1000, 1000, 0.001, 1500, 1500};
  table.replace_all({r});
  std::vector<double> buffer(DETECTION_BUFFER_SIZE - 5, 0.0);
  for (double e : {1000.0, V, V, V, 1500.0}) buffer.push_back(e);
  std::vector<HeardTones> heard(DETECTION_BUFFER_SIZE - 5);
  for (HeardTones h : {HeardTones{}, HeardTones{1000}, HeardTones{}, HeardTones{1500}, HeardTones{}})
    heard.push_back(h);
  EXPECT_EQ(match_tone_sets(buffer, heard, table).size(), 1u);
  buffer.back() = V;  // now B is heard in both its blocks and on top in neither
  heard.back() = {1500};
  EXPECT_TRUE(match_tone_sets(buffer, heard, table).empty());

  // A tone on top in the block just before its slots (where it began) counts for the run.
  buffer = std::vector<double>(DETECTION_BUFFER_SIZE - 6, 0.0);
  for (double e : {1000.0, V, V, V, 1500.0, 1500.0}) buffer.push_back(e);
  heard = std::vector<HeardTones>(DETECTION_BUFFER_SIZE - 6);
  for (HeardTones h : {HeardTones{}, HeardTones{1000}, HeardTones{1000}, HeardTones{}, HeardTones{}, HeardTones{}})
    heard.push_back(h);
  EXPECT_EQ(match_tone_sets(buffer, heard, table).size(), 1u);
  buffer[DETECTION_BUFFER_SIZE - 6] = V;
  EXPECT_TRUE(match_tone_sets(buffer, heard, table).empty());
}

}  // namespace
}  // namespace halvora
