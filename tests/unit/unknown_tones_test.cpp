// Unknown-tone detection: the long-tone and A/B detectors on crafted buffer slices, the
// registry with its suppression and expiry, and the whole path through the detector with
// synthetic audio at 11025 Hz and the default settings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "recognition/unknown_tones.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

constexpr double Q = SILENCE_MARKER;
constexpr double T0 = 1734185000.0;

// Default settings at 11025 Hz: the long-tone slice holds 34 entries of which 32 must be
// valid, the A/B slice 20 entries.
constexpr int LONG_SLICE = 34;
constexpr int LONG_MIN_VALID = 32;
constexpr int AB_SLICE = 20;

std::vector<double> filled(int count, double value) { return std::vector<double>(count, value); }

// An A/B slice of 20 whose boundary lies between positions 10 and 11: `a_blocks` of A ending
// at position 10, quiet before them, B from position 11 to the end.
std::vector<double> ab_slice(double a, int a_blocks, double b) {
  std::vector<double> slice(AB_SLICE, Q);
  for (int i = 0; i < a_blocks; ++i) slice[10 - i] = a;
  for (int i = 11; i < AB_SLICE; ++i) slice[i] = b;
  return slice;
}

ToneSet configured(const std::string& description, double a, double b, double long_tone,
                   bool active = true, const std::string& type = "abTone") {
  ToneSet r;
  r.description = description;
  r.toneType = type;
  r.Atone = a;
  r.Btone = b;
  r.longTone = long_tone;
  r.Active = active;
  return r;
}

class UnknownToneTest : public ::testing::Test {
 protected:
  std::optional<ToneSet> long_tone(const std::vector<double>& slice, double now) {
    return detector_.detect_unknown_long_tone(slice, LONG_MIN_VALID, now, settings_, table_);
  }
  std::optional<ToneSet> ab_tone(const std::vector<double>& slice, double now) {
    return detector_.detect_unknown_ab_tone(slice, now, settings_, table_);
  }

  Settings settings_;
  ToneTable table_;
  UnknownToneDetector detector_;
};

// Quiet blocks anywhere in the slice are skipped as long as 32 valid entries remain; every
// valid entry must be the same tone as the first.
TEST_F(UnknownToneTest, LongToneToleratesTwoInvalidEntriesInTheSlice) {
  const struct {
    std::vector<int> quiet_positions;
    double odd_value;  // put at position 20 when not 0
    bool reported;
  } cases[] = {
      {{}, 0, true},
      {{0, 33}, 0, true},
      {{5, 17}, 0, true},
      {{5, 17, 30}, 0, false},
      {{0, 1, 2}, 0, false},
      {{}, 1049.7 * 1.021, false},
      {{}, 1049.7 * 1.019, true},
  };
  double now = T0;
  for (const auto& c : cases) {
    std::vector<double> slice = filled(LONG_SLICE, 1049.7);
    for (int p : c.quiet_positions) slice[p] = Q;
    if (c.odd_value != 0) slice[20] = c.odd_value;
    now += 10;  // past the suppression of the previous report
    const auto record = long_tone(slice, now);
    ASSERT_EQ(record.has_value(), c.reported) << "case with " << c.quiet_positions.size()
                                              << " quiet entries, odd value " << c.odd_value;
    if (record) {
      EXPECT_EQ(record->description, "UNKNOWN_LONG_1049Hz");
    }
  }
}

TEST_F(UnknownToneTest, StartUpZerosAreNotValid) {
  std::vector<double> slice = filled(LONG_SLICE, 1049.7);
  slice[0] = slice[1] = slice[2] = 0.0;
  EXPECT_FALSE(long_tone(slice, T0));
}

// A report under a key holds back the same key for 5 s after that report; suppressed
// attempts do not renew the time. A neighbouring key is independent.
TEST_F(UnknownToneTest, SameKeyIsReportedAgainOnlyFiveSecondsAfterTheLastReport) {
  const auto tone = filled(LONG_SLICE, 1049.7);
  EXPECT_TRUE(long_tone(tone, T0));
  EXPECT_FALSE(long_tone(tone, T0 + 2.0));
  EXPECT_FALSE(long_tone(tone, T0 + 4.99));
  EXPECT_TRUE(long_tone(filled(LONG_SLICE, 1050.2), T0 + 4.99));  // key LONG_1050
  EXPECT_TRUE(long_tone(tone, T0 + 5.0));
  EXPECT_EQ(detector_.detected_unknown_tones().at("LONG_1049"), T0 + 5.0);
}

// Within 2 % of a configured long tone, active or not, or of a bridge row: not unknown.
TEST_F(UnknownToneTest, LongToneNearAConfiguredLongToneIsNotReported) {
  const struct {
    ToneSet record;
    bool reported;
  } cases[] = {
      {configured("Siren", 0, 0, 1065, true, "longTone"), false},
      {configured("Siren", 0, 0, 1065, false, "longTone"), false},
      {configured("Bridge", 0, 0, 1040, true, ""), false},
      {configured("Siren", 0, 0, 1075, true, "longTone"), true},
      {configured("AB", 1049.7, 1200, 0), true},  // only longTone counts for a long tone
  };
  double now = T0;
  for (const auto& c : cases) {
    table_.replace_all({c.record});
    table_.set_active(c.record.description, c.record.Active);
    now += 10;
    EXPECT_EQ(long_tone(filled(LONG_SLICE, 1049.7), now).has_value(), c.reported)
        << c.record.description << " " << c.record.longTone << " active " << c.record.Active;
  }
}

// At 11025 Hz an A tone of 4 blocks lasts 0.74 s (< 0.8 s), one of 5 blocks 0.93 s. The B
// run of positions 11 to 18 counts from the centre: 9 blocks, 1.67 s.
TEST_F(UnknownToneTest, ATonesNeedFiveBlocks) {
  EXPECT_FALSE(ab_tone(ab_slice(1000.3, 4, 1500.5), T0));

  const auto record = ab_tone(ab_slice(1000.3, 5, 1500.5), T0);
  ASSERT_TRUE(record);
  const double t = 2048.0 / 11025.0;
  EXPECT_EQ(record->description, "UNKNOWN_AB_1000-1500Hz");
  EXPECT_EQ(record->Atone, 1000.3);
  EXPECT_EQ(record->Btone, 1500.5);
  EXPECT_DOUBLE_EQ(record->AtoneLength, 5 * t);
  EXPECT_DOUBLE_EQ(record->BtoneLength, 9 * t);
  EXPECT_EQ(detector_.detected_unknown_tones().count("AB_1000_1500"), 1u);
}

TEST_F(UnknownToneTest, AbToneIsNotReportedWhen) {
  std::vector<double> gap_after_a = ab_slice(1000, 6, 1500);
  gap_after_a[11] = Q;
  std::vector<double> gap_at_centre = ab_slice(1000, 6, 1500);
  gap_at_centre[10] = Q;
  std::vector<double> short_b = ab_slice(1000, 6, 1500);
  short_b[18] = 1800;
  std::vector<double> newest_differs = ab_slice(1000, 6, 1500);
  newest_differs[19] = Q;  // never examined: still reported

  const struct {
    const char* why;
    std::vector<double> slice;
    std::vector<ToneSet> table;
    bool reported;
  } cases[] = {
      {"A and B within 2 %", ab_slice(1000, 6, 1015), {}, false},
      {"quiet block after A", gap_after_a, {}, false},
      {"quiet block as last A", gap_at_centre, {}, false},
      {"B too short", short_b, {}, false},
      {"resting configured set", ab_slice(1000, 6, 1500), {configured("E5", 1010, 1490, 0, false)},
       false},
      {"configured set too far", ab_slice(1000, 6, 1500), {configured("E5", 1025, 1500, 0)}, true},
      {"newest entry quiet", newest_differs, {}, true},
      {"slice of two", {1000, 1500}, {}, false},
  };
  double now = T0;
  for (const auto& c : cases) {
    table_.replace_all(c.table);
    for (const auto& r : c.table) table_.set_active(r.description, r.Active);
    now += 10;
    EXPECT_EQ(ab_tone(c.slice, now).has_value(), c.reported) << c.why;
  }
}

TEST_F(UnknownToneTest, DisabledDetectionReportsNothingAndKeepsNoRegistry) {
  settings_.unknown_tone_detection_enabled = 0;
  EXPECT_FALSE(long_tone(filled(LONG_SLICE, 1049.7), T0));
  EXPECT_FALSE(ab_tone(ab_slice(1000, 6, 1500), T0));
  EXPECT_TRUE(detector_.detected_unknown_tones().empty());
}

TEST_F(UnknownToneTest, ExpiryDropsEntriesOlderThanThirtySeconds) {
  ASSERT_TRUE(long_tone(filled(LONG_SLICE, 700.0), T0));
  ASSERT_TRUE(long_tone(filled(LONG_SLICE, 900.0), T0 + 2));
  detector_.clear_expired_unknown_detections(T0 + 31);
  EXPECT_EQ(detector_.detected_unknown_tones().count("LONG_700"), 0u);
  EXPECT_EQ(detector_.detected_unknown_tones().count("LONG_900"), 1u);
}

TEST(UnknownToneRecord, FieldsOfTheLongAndTheAbRecord) {
  const ToneSet lt = create_unknown_tone_dict(1049.7, std::nullopt, 6.0, 0);
  EXPECT_EQ(lt.description, "UNKNOWN_LONG_1049Hz");
  EXPECT_EQ(lt.longTone, 1049.7);
  EXPECT_EQ(lt.longToneLength, 6.0);
  EXPECT_EQ(lt.Atone, 0);
  EXPECT_EQ(lt.emailSubject, "Unknown Tone: UNKNOWN_LONG_1049Hz");
  EXPECT_EQ(lt.emailBody, "Unknown tone pattern detected: UNKNOWN_LONG_1049Hz");

  const ToneSet ab = create_unknown_tone_dict(1000.9, 1500.2, 0.93, 1.67);
  EXPECT_EQ(ab.description, "UNKNOWN_AB_1000-1500Hz");
  EXPECT_EQ(ab.longTone, 0);
  EXPECT_EQ(ab.AtoneLength, 0.93);
  EXPECT_EQ(ab.BtoneLength, 1.67);
  for (const ToneSet* r : {&lt, &ab}) {
    EXPECT_TRUE(r->unknown_tone);
    EXPECT_TRUE(r->Active);
    EXPECT_TRUE(r->toneType.empty());
    EXPECT_EQ(r->ignoreAfter, -1);
    EXPECT_EQ(r->releaseTime, 3.0);
    EXPECT_EQ(r->recordSeconds, 15);
    EXPECT_EQ(r->recordDelay, 0.5);
    EXPECT_EQ(r->toneTolerance, 0.02);
    EXPECT_EQ(r->textEmailSend, "");
  }
}

// The whole path: a detector at 11025 Hz with the default settings, fed whole blocks.
class UnknownTonePathTest : public ::testing::Test {
 protected:
  static constexpr int RATE = 11025;
  UnknownTonePathTest()
      : chunk_(get_optimal_chunk_size(RATE)),
        detector_(chunk_, get_fft_filter_indices(RATE, chunk_).first,
                  get_fft_filter_indices(RATE, chunk_).second, table_, nullptr, T0) {
    settings_.audio_threshold = 100;
  }

  // One block of a tone (0: silence); returns what the detector reported.
  std::vector<Detection> step(double hz) {
    std::vector<int16_t> block(static_cast<std::size_t>(chunk_), 0);
    if (hz > 0)
      block = signal::to_pcm16(signal::sine(hz, static_cast<double>(chunk_) / RATE, 10000, RATE));
    block.resize(static_cast<std::size_t>(chunk_), 0);
    now_ += static_cast<double>(chunk_) / RATE;
    return detector_.process(block, now_, settings_);
  }

  int chunk_;
  ToneTable table_;
  Settings settings_;
  Detector detector_;
  double now_ = T0;
};

// 1050 Hz falls into bin 195, estimated at 1048.7 Hz. After silence the tone is reported at
// its 32nd block and then again 27 blocks (5.02 s) later.
TEST_F(UnknownTonePathTest, SteadyToneIsReportedAtItsThirtySecondBlockAndEveryFiveSeconds) {
  for (int i = 0; i < 5; ++i) step(0);
  std::vector<int> reported_at;
  double first_time = 0;
  for (int block = 1; block <= 70; ++block) {
    const auto detections = step(1050);
    if (detections.empty()) continue;
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_EQ(detections[0].kind, "unknown");
    EXPECT_EQ(detections[0].record.description, "UNKNOWN_LONG_1048Hz");
    EXPECT_EQ(detections[0].record.longToneLength, 6.0);
    if (reported_at.empty()) first_time = detections[0].time;
    reported_at.push_back(block);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{32, 59}));
  EXPECT_NEAR(detector_.unknown_tones().detected_unknown_tones().at("LONG_1048") - first_time,
              27 * static_cast<double>(chunk_) / RATE, 1e-4);
}

// A page of 5 blocks A and then B: reported in the 9th B block, as an A/B tone.
TEST_F(UnknownTonePathTest, AbPageIsReportedWhenTheBoundaryReachesTheSliceCentre) {
  for (int i = 0; i < 20; ++i) step(0);
  std::vector<int> reported_at;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(step(1000).empty());
  for (int block = 1; block <= 15; ++block) {
    const auto detections = step(1500);
    if (detections.empty()) continue;
    EXPECT_EQ(detections.at(0).record.description, "UNKNOWN_AB_1000-1500Hz");
    reported_at.push_back(block);
  }
  EXPECT_EQ(reported_at, std::vector<int>{9});
}

TEST_F(UnknownTonePathTest, ConfiguredSetsAreMatchedInsteadOfReportedAsUnknown) {
  ToneSet siren = configured("Siren", 0, 0, 1050, true, "longTone");
  siren.toneArray = std::vector<double>(32, 1050.0);
  table_.replace_all({siren});
  std::vector<std::string> kinds;
  for (int block = 1; block <= 40; ++block)
    for (const auto& d : step(1050)) kinds.push_back(d.kind);
  // Block 32, and not again from the same tone though the table is left untouched; never unknown.
  EXPECT_EQ(kinds, std::vector<std::string>{"longTone"});
}

}  // namespace
}  // namespace halvora
