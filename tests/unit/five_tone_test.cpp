#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "recognition/five_tone.hpp"
#include "support/log_capture.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

using namespace halvora::signal;
using test::LogCapture;
using Register = std::array<int, 5>;
constexpr int G = FIVETONE_GAP;
constexpr double START = 1'700'000'000.0;
constexpr double AMPLITUDE = 8000;

ToneSet fivetone_record(const std::string& description, const std::string& code,
                        bool active = true, const std::string& type = "fivetone") {
  ToneSet r;
  r.description = description;
  r.toneType = type;
  r.code = code;
  r.Active = active;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Whole calls, cut into 2048-sample blocks as the capture stream delivers them.

struct CodeSystemCase {
  const char* name;
  double tone_seconds;  // the system's usual tone length
};

constexpr CodeSystemCase CODE_SYSTEMS[] = {
    {"CCIR1", 0.100}, {"EEA", 0.040},   {"EIA", 0.033},   {"ZVEI1", 0.070},
    {"ZVEI2", 0.070}, {"ZVEI3", 0.070}, {"DZVEI", 0.100}, {"PZVEI", 0.070},
};

// Together the codes use every digit 0-9 and the repeat tone.
const std::vector<std::string> CORPUS_CODES = {"11234", "56789", "90000"};
constexpr int CALLS_PER_CODE = 4;  // each at another position relative to the block edges
constexpr int BLOCK = 2048;

// The tones a sender keys for a code: a digit equal to the one just sent becomes the repeat
// tone (11234 is sent as 1E234).
std::vector<int> keyed_digits(const std::string& code) {
  std::vector<int> keyed;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const int digit = std::stoi(code.substr(i, 1), nullptr, 16);
    const bool repeat = i > 0 && code[i] == code[i - 1] && keyed.back() != 14;
    keyed.push_back(repeat ? 14 : digit);
  }
  return keyed;
}

// `detune`: the sender's frequencies are off by this fraction.
Samples call_audio(const std::string& system, double tone_seconds, const std::string& code,
                   int rate, double detune = 0) {
  std::vector<Segment> segments;
  for (int digit : keyed_digits(code)) {
    segments.push_back(
        {fivetone_frequencies(system)[static_cast<std::size_t>(digit)] * (1 + detune),
         tone_seconds});
  }
  return tones(segments, rate, AMPLITUDE);
}

// Feeds audio block by block as the detection loop does: the block's peak is its level, and a
// loud block arrives multiplied by the Hamming window of the whole block (the loop's own
// frequency estimate leaves it so).
std::vector<FiveToneMatch> feed_like_live(FiveToneDecoder& decoder, const Samples& audio,
                                          const FiveToneSettings& settings, ToneTable& table,
                                          double& clock) {
  std::vector<FiveToneMatch> matches;
  for (std::vector<int16_t>& block : split_blocks(to_pcm16(audio), BLOCK)) {
    const int level = peak_level(block);
    if (level > settings.audio_threshold) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        const double w = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (block.size() - 1));
        block[i] = static_cast<int16_t>(block[i] * w);
      }
    }
    for (FiveToneMatch& m : decoder.process_block(block, level, clock, settings, table)) {
      matches.push_back(std::move(m));
    }
    clock += static_cast<double>(block.size()) / settings.audio_sample_rate;
  }
  return matches;
}

// The descriptions of the sets a fresh decoder matches in `audio`, fed like live, in order.
std::vector<std::string> matched_descriptions(const Samples& audio,
                                              const FiveToneSettings& settings, ToneTable& table) {
  FiveToneDecoder decoder(START, nullptr);
  double clock = START;
  std::vector<std::string> found;
  for (const FiveToneMatch& m : feed_like_live(decoder, audio, settings, table, clock)) {
    found.push_back(m.record.description);
  }
  return found;
}

using CorpusParam = std::tuple<CodeSystemCase, int, double>;  // system, rate, SNR (inf: clean)

class FiveToneCorpus : public ::testing::TestWithParam<CorpusParam> {};

TEST_P(FiveToneCorpus, EveryStandardCallMatchesItsSetAndNothingElse) {
  const auto [system, rate, snr_db] = GetParam();
  FiveToneSettings settings;
  settings.tone_format = system.name;
  settings.audio_sample_rate = rate;
  settings.audio_threshold = 4000;  // above the noise of the quiet stretches
  ToneTable table;
  std::vector<ToneSet> records;
  for (const std::string& code : CORPUS_CODES) {
    records.push_back(fivetone_record("Set " + code, code));
  }
  table.replace_all(records);

  // Calls separated by quiet stretches longer than the register's timeout, each starting a few
  // milliseconds later relative to the block edges than the one before.
  Samples audio = silence(0.25, rate);
  std::vector<std::string> expected;
  int call = 0;
  for (int round = 0; round < CALLS_PER_CODE; ++round) {
    for (const std::string& code : CORPUS_CODES) {
      const Samples c = call_audio(system.name, system.tone_seconds, code, rate);
      audio.insert(audio.end(), c.begin(), c.end());
      const Samples gap = silence(0.8 + 0.0047 * ++call, rate);
      audio.insert(audio.end(), gap.begin(), gap.end());
      expected.push_back("Set " + code);
    }
  }
  if (std::isfinite(snr_db)) add_white_noise(audio, snr_db, 7, tone_power(AMPLITUDE));

  const std::vector<std::string> found = matched_descriptions(audio, settings, table);
  EXPECT_EQ(found, expected);
}

std::string corpus_case_name(const ::testing::TestParamInfo<CorpusParam>& info) {
  const auto& [system, rate, snr_db] = info.param;
  return std::string(system.name) + "_" + std::to_string(rate) + "Hz_" +
         (std::isfinite(snr_db) ? std::to_string(static_cast<int>(snr_db)) + "dB" : "clean");
}

INSTANTIATE_TEST_SUITE_P(
    FiveToneCalls, FiveToneCorpus,
    ::testing::Combine(::testing::ValuesIn(CODE_SYSTEMS), ::testing::Values(8000, 11025),
                       ::testing::Values(std::numeric_limits<double>::infinity(), 20.0)),
    corpus_case_name);

// ---------------------------------------------------------------------------------------------
// Calls at every phase against the piece grid, and calls in strong noise.

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// The digits pushed into the register, in order, from the "Five-tone found" lines.
std::vector<int> pushed_digits(const LogCapture& log) {
  std::vector<int> digits;
  for (const std::string& line : log.starting_with("Five-tone found: ")) {
    const std::size_t at = line.find("Index: ");
    digits.push_back(std::stoi(line.substr(at + 7)));
  }
  return digits;
}

// The code and every code one digit away from it: a misread digit matches a set of its own.
std::vector<ToneSet> code_and_neighbours(const std::string& code) {
  std::vector<ToneSet> records{fivetone_record("Call " + code, code)};
  for (std::size_t i = 0; i < code.size(); ++i) {
    for (const char* d = HEX_DIGITS; *d != '\0'; ++d) {
      if (*d == code[i] || *d == 'E') continue;
      std::string other = code;
      other[i] = *d;
      records.push_back(fivetone_record("Other " + other, other));
    }
  }
  return records;
}

// Codes whose neighbouring tones have a digit of the system between them in frequency, so that a
// piece holding both tones peaks at a third digit: EIA 3 (1023 Hz) and 4 (1164 Hz) have F
// (1091 Hz) between them; in the other systems 1 and 3 have 2 between them, 3 and 5 have 4, ...
// The third code holds the repeat tone (EIA's at 459 Hz, near the band's edge).
std::vector<std::string> straddling_codes(const std::string& system) {
  if (system == "EIA") return {"12345", "34343", "00123"};
  return {"13579", "97531", "11357"};
}

struct PhaseCase {
  CodeSystemCase system;
  int rate;
  double snr_db;  // infinity: clean
  double detune;  // the sender's frequencies off by this fraction (three quarters of the tolerance)
};

class FiveTonePhases : public ::testing::TestWithParam<PhaseCase> {};

// Sixteen calls, each starting a sixteenth of a piece later against the piece grid than the one
// before, with the noise (if any) over the whole stream and a level threshold below it, so that
// the decoder reads every block.
TEST_P(FiveTonePhases, EveryCallIsReadOnceAndNoOtherDigitEver) {
  const PhaseCase c = GetParam();
  const int rate = c.rate;
  const auto piece = static_cast<std::size_t>(rate / 50);
  FiveToneSettings settings;
  settings.tone_format = c.system.name;
  settings.audio_sample_rate = rate;
  settings.audio_threshold = 500;
  const std::vector<std::string> codes = straddling_codes(c.system.name);
  std::vector<ToneSet> records;
  for (const std::string& code : codes) {
    for (ToneSet& r : code_and_neighbours(code)) records.push_back(std::move(r));
  }
  ToneTable table;
  table.replace_all(records);

  Samples audio;
  std::vector<std::string> expected;
  std::vector<int> expected_digits;
  for (std::size_t phase = 0; phase < 16; ++phase) {
    // Each call starts two pieces and phase/16 of a piece into a fresh block, after at least
    // 0.7 s of quiet.
    const std::size_t quiet = audio.size() + sample_count(0.7, rate);
    audio.resize((quiet + BLOCK - 1) / BLOCK * BLOCK + 2 * piece + phase * piece / 16, 0.0);
    const std::string& code = codes[phase % codes.size()];
    const Samples call = call_audio(c.system.name, c.system.tone_seconds, code, rate, c.detune);
    audio.insert(audio.end(), call.begin(), call.end());
    expected.push_back("Call " + code);
    for (int d : keyed_digits(code)) expected_digits.push_back(d);
  }
  audio.resize(audio.size() + sample_count(1.0, rate), 0.0);
  if (std::isfinite(c.snr_db)) add_white_noise(audio, c.snr_db, 11, tone_power(AMPLITUDE));

  LogCapture log;
  const std::vector<std::string> found = matched_descriptions(audio, settings, table);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(pushed_digits(log), expected_digits);
}

std::vector<PhaseCase> phase_cases() {
  std::vector<PhaseCase> cases;
  for (const CodeSystemCase& system : CODE_SYSTEMS) {
    for (int rate : {8000, 11025}) {
      const double clean = std::numeric_limits<double>::infinity();
      for (const auto& [snr, detune] : {std::pair{clean, 0.0}, std::pair{10.0, 0.0},
                                        std::pair{clean, 0.015}, std::pair{clean, -0.015}}) {
        cases.push_back({system, rate, snr, detune});
      }
    }
  }
  return cases;
}

std::string phase_case_name(const ::testing::TestParamInfo<PhaseCase>& info) {
  const PhaseCase& c = info.param;
  return std::string(c.system.name) + "_" + std::to_string(c.rate) + "Hz_" +
         (std::isfinite(c.snr_db) ? std::to_string(static_cast<int>(c.snr_db)) + "dB" : "clean") +
         (c.detune > 0 ? "_sent_high" : c.detune < 0 ? "_sent_low" : "");
}

INSTANTIATE_TEST_SUITE_P(FiveToneCalls, FiveTonePhases, ::testing::ValuesIn(phase_cases()),
                         phase_case_name);

TEST(FiveToneNoise, CallsThreeAndSixDecibelsAboveWhiteNoiseAreRead) {
  // Noise over the whole band (0 Hz to half the rate) at the given ratio of tone power to noise
  // power, over the calls and the quiet between them.
  const char* systems[] = {"EIA", "ZVEI1", "CCIR1", "DZVEI"};
  const std::vector<std::string> codes = {"12345", "50036", "97531", "88412", "26170", "31193"};
  for (const char* name : systems) {
    const CodeSystemCase system =
        *std::find_if(std::begin(CODE_SYSTEMS), std::end(CODE_SYSTEMS),
                      [&](const CodeSystemCase& s) { return std::string(s.name) == name; });
    for (int rate : {8000, 11025}) {
      for (double snr : {3.0, 6.0}) {
        FiveToneSettings settings;
        settings.tone_format = name;
        settings.audio_sample_rate = rate;
        settings.audio_threshold = 500;
        std::vector<ToneSet> records;
        for (const std::string& code : codes) {
          for (ToneSet& r : code_and_neighbours(code)) records.push_back(std::move(r));
        }
        ToneTable table;
        table.replace_all(records);

        Samples audio = silence(0.5, rate);
        std::vector<std::string> expected;
        for (const std::string& code : codes) {
          const Samples call = call_audio(name, system.tone_seconds, code, rate);
          audio.insert(audio.end(), call.begin(), call.end());
          audio.resize(audio.size() + sample_count(0.8 + 0.013 * expected.size(), rate), 0.0);
          expected.push_back("Call " + code);
        }
        add_white_noise(audio, snr, 5, tone_power(AMPLITUDE));

        const std::vector<std::string> found = matched_descriptions(audio, settings, table);
        EXPECT_EQ(found, expected) << name << " at " << rate << " Hz, " << snr << " dB";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Audio without calls: no register ever holds a complete code.

// Chords of three or four notes (each with four harmonics and vibrato) under a louder melody
// note, 0.15 to 0.8 s each.
Samples music_like(double seconds, int rate, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Samples out(sample_count(seconds, rate), 0.0);
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t length =
        std::min(out.size() - start, sample_count(0.15 + 0.65 * uniform(random), rate));
    const double root = 110 * std::pow(2.0, static_cast<double>(random() % 24) / 12);
    std::vector<double> notes;
    for (int step : (random() % 2 ? std::vector<int>{0, 4, 7, 12} : std::vector<int>{0, 3, 7})) {
      notes.push_back(root * std::pow(2.0, step / 12.0));
    }
    notes.push_back(root * 4 * std::pow(2.0, static_cast<double>(random() % 12) / 12));
    for (std::size_t k = 0; k < notes.size(); ++k) {
      const double level = k + 1 == notes.size() ? 1.6 : 1.0;
      const double vibrato_hz = 4 + 3 * uniform(random);
      const double depth = 0.003 + 0.009 * uniform(random);
      double phase = 0;
      for (std::size_t j = 0; j < length; ++j) {
        const double t = static_cast<double>(j) / rate;
        phase += 2 * std::numbers::pi * notes[k] *
                 (1 + depth * std::sin(2 * std::numbers::pi * vibrato_hz * t)) / rate;
        const double envelope = std::min(1.0, t / 0.02) * std::exp(-1.5 * t);
        for (int h = 1; h <= 4; ++h) {
          if (notes[k] * h < rate / 2.0 - 200) {
            out[start + j] += level * envelope * std::sin(h * phase) / h;
          }
        }
      }
    }
    start += length;
  }
  scale_to_peak(out, 12000);
  return out;
}

// Touch-tone digits: a row and a column tone (the column up to 3 dB louder) for 40 to 100 ms,
// then 40 to 100 ms of quiet.
Samples dtmf_like(double seconds, int rate, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double rows[] = {697, 770, 852, 941};
  const double columns[] = {1209, 1336, 1477, 1633};
  Samples out;
  while (static_cast<double>(out.size()) < seconds * rate) {
    const Samples row = sine(rows[random() % 4], 0.04 + 0.06 * uniform(random), 4000, rate);
    const Samples column = sine(columns[random() % 4], static_cast<double>(row.size()) / rate,
                                4000 * std::pow(10.0, 3 * uniform(random) / 20), rate, 1.0);
    for (std::size_t j = 0; j < row.size(); ++j) out.push_back(row[j] + column[j]);
    out.resize(out.size() + sample_count(0.04 + 0.06 * uniform(random), rate), 0.0);
  }
  return out;
}

// Linear and exponential sweeps across the band, up and down, from 0.2 to 6 s long, with quiet
// between them.
Samples sweeps(int rate) {
  Samples out;
  for (int n = 0; n < 16; ++n) {
    const double seconds = 0.2 * std::pow(30.0, n / 15.0);
    for (const auto& [from, to] : {std::pair{400.0, 3400.0}, std::pair{3400.0, 400.0}}) {
      for (bool linear : {true, false}) {
        const std::size_t count = sample_count(seconds, rate);
        double phase = 0;
        for (std::size_t j = 0; j < count; ++j) {
          const double t = static_cast<double>(j) / static_cast<double>(count);
          const double f = linear ? from + (to - from) * t : from * std::pow(to / from, t);
          phase += 2 * std::numbers::pi * f / rate;
          out.push_back(12000 * std::sin(phase));
        }
        out.resize(out.size() + sample_count(0.6, rate), 0.0);
      }
    }
  }
  return out;
}

TEST(FiveToneFalseCalls, NoRegisterEverHoldsACompleteCodeWithoutACall) {
  for (int rate : {8000, 11025}) {
    const std::pair<const char*, Samples> sources[] = {
        {"speech", speech_like(40, rate, 3)},
        {"music", music_like(40, rate, 4)},
        {"DTMF", dtmf_like(20, rate, 5)},
        {"sweeps", sweeps(rate)},
    };
    for (const auto& [name, audio] : sources) {
      for (const CodeSystemCase& system : CODE_SYSTEMS) {
        FiveToneSettings settings;
        settings.tone_format = system.name;
        settings.audio_sample_rate = rate;
        settings.audio_threshold = 500;
        ToneTable table;
        table.replace_all({fivetone_record("Station", "12345")});

        LogCapture log;
        FiveToneDecoder decoder(START, nullptr);
        double clock = START;
        EXPECT_TRUE(feed_like_live(decoder, audio, settings, table, clock).empty());
        // Logged whenever the register holds five digits (the repeat tone standing for one).
        const auto complete = log.starting_with("Five-tone sequence processed: ");
        EXPECT_TRUE(complete.empty()) << name << " in " << system.name << " at " << rate
                                      << " Hz: " << complete.front();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Piece readings.

TEST(FiveToneFrequency, EveryToneOfEveryCodeSystemReadsWithinHalfAPercent) {
  // Per rate the block size of the capture stream; the last piece of such a block is a whole
  // piece (11025, 22050, 44100 Hz) or a shorter one decoded at its own length (128, 256 and
  // 512 samples).
  const std::pair<int, double> rates[] = {{8000, 2048},  {11025, 2048}, {16000, 4096},
                                          {22050, 4096}, {44100, 8192}, {48000, 8192}};
  for (const CodeSystemCase& system : CODE_SYSTEMS) {
    for (const auto& [rate, chunk] : rates) {
      FiveToneSettings settings;
      settings.tone_format = system.name;
      settings.audio_sample_rate = rate;
      ToneTable table;
      FiveToneDecoder decoder(START, nullptr);
      for (double seconds : {0.02, chunk / rate}) {
        for (double tone : fivetone_frequencies(system.name)) {
          decoder.process_block(to_pcm16(sine(tone, seconds, AMPLITUDE, rate, 0.3)), 8000, START,
                                settings, table);
          EXPECT_NEAR(decoder.last_reading().frequency / tone, 1.0, 0.005)
              << system.name << " " << tone << " Hz at " << rate << " Hz in " << seconds << " s";
          EXPECT_GT(decoder.last_reading().strength, 15) << system.name << " " << tone << " Hz";
        }
      }
    }
  }
}

TEST(FiveToneFrequency, ToneOffsetScalesTheReading) {
  FiveToneSettings settings;
  ToneTable table;
  FiveToneDecoder decoder(START, nullptr);
  const auto block = to_pcm16(sine(1446, 0.02, AMPLITUDE, 11025));
  decoder.process_block(block, 8000, START, settings, table);
  const double plain = decoder.last_reading().frequency;
  settings.tone_offset = 0.03;
  decoder.process_block(block, 8000, START, settings, table);
  EXPECT_NEAR(decoder.last_reading().frequency, plain * 1.03, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Piece by piece: at 8000 Hz a block of 160 samples is exactly one piece.

class FiveTonePieces : public ::testing::Test {
 protected:
  static constexpr int RATE = 8000;
  static constexpr double PIECE = 0.02;

  FiveTonePieces() {
    settings.tone_format = "ZVEI1";
    settings.audio_sample_rate = RATE;
    settings.audio_threshold = 500;
  }

  void feed(const Samples& samples, int level) {
    const auto pcm = to_pcm16(samples);
    for (FiveToneMatch& m : decoder.process_block(pcm, level, clock, settings, table)) {
      matches.push_back(std::move(m));
    }
    clock += static_cast<double>(pcm.size()) / RATE;
  }
  void tone_piece(double frequency) { feed(sine(frequency, PIECE, AMPLITUDE, RATE), AMPLITUDE); }

  // A fresh decoder at START, keeping the settings and the table.
  void restart(EventSink sink = nullptr) {
    if (!sink) {
      sink = [this](const std::string& name, const nlohmann::json& data) {
        events.emplace_back(name, data);
      };
    }
    FiveToneDecoder fresh(START, std::move(sink));
    std::swap(decoder, fresh);
    clock = START;
    matches.clear();
    events.clear();
  }

  // One piece per character: a hexadecimal digit (upper case) is that digit's tone, 'x' a
  // steady strong tone that is no digit, 's' a piece of two tones (1500 and 1640 Hz, half a
  // piece each, read between them at no digit), 'u' digit 4 filling only the first 65 % of the
  // piece (digit 5 the rest), 'w' a loud piece without a clear tone, 'q' a quiet piece.
  void pieces(const std::string& script) {
    for (char c : script) {
      if (c == 'x') {
        tone_piece(1600);  // between ZVEI digits 5 (1530 Hz) and 6 (1670 Hz)
      } else if (c == 's') {
        feed(concat({sine(1500, PIECE / 2, AMPLITUDE, RATE), sine(1640, PIECE / 2, AMPLITUDE, RATE)}),
             AMPLITUDE);
      } else if (c == 'u') {
        feed(concat({sine(1400, 0.65 * PIECE, AMPLITUDE, RATE),
                     sine(1530, 0.35 * PIECE, AMPLITUDE, RATE)}),
             AMPLITUDE);
      } else if (c == 'w') {
        feed(white_noise(RATE / 50, 4000, ++noise_seed), 16000);
      } else if (c == 'q') {
        feed(silence(PIECE, RATE), 0);
      } else {
        const int digit = std::stoi(std::string(1, c), nullptr, 16);
        tone_piece(fivetone_frequencies(settings.tone_format)[static_cast<std::size_t>(digit)]);
      }
    }
  }

  FiveToneSettings settings;
  ToneTable table;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  FiveToneDecoder decoder{START, [this](const std::string& name, const nlohmann::json& data) {
                            events.emplace_back(name, data);
                          }};
  double clock = START;
  std::vector<FiveToneMatch> matches;
  std::uint32_t noise_seed = 0;
};

TEST_F(FiveTonePieces, RepeatToneStandsForTheDigitBeforeIt) {
  struct Case {
    std::string script;  // every tone lasts three pieces
    std::string code;
  };
  const Case cases[] = {{"111EEE222333444", "11234"},
                        {"EEE111222333444", "E1234"},
                        {"111EEE111EEE111", "11111"}};
  for (const Case& c : cases) {
    restart();
    table.replace_all({fivetone_record("Station", c.code)});
    pieces(c.script);
    ASSERT_EQ(matches.size(), 1u) << c.script;
    EXPECT_EQ(matches[0].record.description, "Station");
    // The match completes with the last digit's first piece.
    const double end_of_piece = START + 13 * PIECE;
    EXPECT_NEAR(matches[0].time, end_of_piece, 1e-5);
    EXPECT_EQ(matches[0].record.alert_time, matches[0].time);
    EXPECT_TRUE(matches[0].record.Active);
  }
}

TEST_F(FiveTonePieces, LogsTheRegisterTheRawAndTheProcessedCode) {
  table.replace_all({fivetone_record("Engine 7", "11234")});
  LogCapture log;
  pieces("1E23");
  EXPECT_TRUE(log.has("Five-tone raw code detected: [999, 999, 999, 999, 1] -> XXXX1"));
  EXPECT_TRUE(log.has("Invalid five-tone sequence: [999, 999, 1, 14, 2] -> XX112"));
  pieces("4");
  EXPECT_TRUE(log.has_prefix("Five-tone found: 1400 Index: 4 Time: 1700000000.1"));
  EXPECT_TRUE(log.has("Five-tone raw code detected: [1, 14, 2, 3, 4] -> 1E234"));
  EXPECT_TRUE(log.has("Five-tone sequence processed: 1E234 -> 11234"));
  EXPECT_TRUE(log.has("Checking five-tone sequence: [1, 14, 2, 3, 4] -> 11234"));
  EXPECT_TRUE(log.has("Five-tone set match found: Engine 7"));
  pieces("5");
  EXPECT_TRUE(log.has("No five-tone set match found for sequence: E2345"));
  pieces(std::string(30, 'q'));
  EXPECT_TRUE(log.has("Clearing five-tone buffer due to timeout: [14, 2, 3, 4, 5]"));
}

TEST_F(FiveTonePieces, WeakPiecesChangeNothingWithinTheTimeout) {
  // The strength of a clean tone piece, to put the threshold right on it.
  tone_piece(1400);
  const int tone_strength = decoder.last_reading().strength;
  EXPECT_GT(tone_strength, 1000);  // a clean tone reads far above the default threshold

  struct Case {
    const char* name;
    double threshold;
    char piece;
  };
  const Case cases[] = {{"loud noise", 15.0, 'w'},
                        {"tone at the threshold", static_cast<double>(tone_strength), '4'},
                        {"tone below a higher threshold", 2.0 * tone_strength, '4'}};
  for (const Case& c : cases) {
    restart();
    settings.tone_strength_threshold = 15.0;
    pieces("12");
    const double last_tone = decoder.last_tone_time();
    events.clear();

    settings.tone_strength_threshold = c.threshold;
    pieces(std::string(24, c.piece));  // 0.48 s
    EXPECT_EQ(decoder.digit_register(), (Register{G, G, G, 1, 2})) << c.name;
    EXPECT_EQ(decoder.last_tone_time(), last_tone) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
    if (c.piece == 'w') {
      EXPECT_LE(decoder.last_reading().strength, 15);
    }
  }
  // Just below its strength the same tone counts.
  settings.tone_strength_threshold = tone_strength - 0.5;
  pieces("4");
  EXPECT_EQ(decoder.digit_register(), (Register{G, G, 1, 2, 4}));
}

TEST_F(FiveTonePieces, PiecesOfTwoTonesAreHeldBackSteadyTonesThatAreNoDigitLeaveAGap) {
  struct Case {
    std::string script;
    Register after;
  };
  const Case cases[] = {
      {"12s3", {G, G, 1, 2, 3}},    // a lone piece straddling two tones is ignored
      {"12ss3", {1, 2, G, G, 3}},   // the second brings its own gap and the held one
      {"12sss3", {2, G, G, G, 3}},
      {"12sws3", {G, G, 1, 2, 3}},  // a weak piece ends the run
      {"12sqs3", {G, G, 1, 2, 3}},  // so does a quiet one
      {"1s1s2", {G, G, G, 1, 2}},   // a tone interrupted by one piece stays one digit
      {"12x3", {G, 1, 2, G, 3}},    // a steady tone that is no digit leaves its gap at once
      {"12sx3", {1, 2, G, G, 3}},   // together with the held one
      {"12xs3", {1, 2, G, G, 3}},   // after it, every piece of the run leaves one
      {"12u4", {G, G, 1, 2, 4}},    // a piece the digit only partly fills counts once the next
      {"12u5", {G, G, 1, 2, 5}},    // piece reads the same digit
      {"12uu5", {G, 1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    restart();
    pieces(c.script);
    EXPECT_EQ(decoder.digit_register(), c.after) << c.script;
  }
}

TEST_F(FiveTonePieces, FiveNonDigitPiecesBlankTheRegisterAndTheDisplayOnce) {
  pieces("123xxxx");
  EXPECT_EQ(decoder.digit_register(), (Register{3, G, G, G, G}));
  EXPECT_TRUE(events.empty());
  pieces("x");
  EXPECT_EQ(decoder.digit_register(), (Register{G, G, G, G, G}));
  pieces("xxx");
  const std::vector<std::pair<std::string, nlohmann::json>> blanking = {
      {"tone_sequence", {{"sequence", {"", "", "", "", ""}}}}, {"tone_detected", {{"code", ""}}}};
  EXPECT_EQ(events, blanking);
}

TEST_F(FiveTonePieces, FailingDisplayDoesNotStopDecoding) {
  restart([](const std::string&, const nlohmann::json&) {
    throw std::runtime_error("no page connected");
  });
  pieces("12xxxxx34");
  EXPECT_EQ(decoder.digit_register(), (Register{G, G, G, 3, 4}));
}

TEST_F(FiveTonePieces, PiecesWithoutAToneClearTheRegisterSilentlyHalfASecondAfterTheLastTone) {
  // Quiet pieces, and loud ones without a clear tone (a call in noise is followed by noise).
  for (char piece : {'q', 'w'}) {
    restart();
    pieces("12");
    pieces(std::string(24, piece));  // 0.48 s after the last tone
    EXPECT_EQ(decoder.digit_register(), (Register{G, G, G, 1, 2})) << piece;
    pieces(std::string(2, piece));
    EXPECT_EQ(decoder.digit_register(), (Register{G, G, G, G, G})) << piece;
    // The previous register is forgotten too: the next loud piece finds nothing to blank.
    pieces("w");
    EXPECT_TRUE(events.empty()) << piece;
    // Nor does the next call start from the old digits.
    pieces("345");
    EXPECT_EQ(decoder.digit_register(), (Register{G, G, 3, 4, 5})) << piece;
  }
}

TEST_F(FiveTonePieces, LowerDigitWinsWhereToleranceBandsOverlap) {
  struct Case {
    const char* system;
    double frequency;
    double tolerance;
    int digit;
  };
  const Case cases[] = {
      {"ZVEI1", 1110, 0.05, 1},   // 1060 Hz (4.7 %) and digit 2 at 1160 Hz (4.3 %)
      {"ZVEI1", 2700, 0.05, 10},  // A at 2800 Hz and the repeat tone at 2600 Hz
      {"DZVEI", 2100, 0.06, 0},   // 0 at 2200 Hz and 9 at 2000 Hz
  };
  for (const Case& c : cases) {
    restart();
    settings.tone_format = c.system;
    settings.five_tone_tolerance = c.tolerance;
    tone_piece(c.frequency);
    EXPECT_EQ(decoder.digit_register()[4], c.digit) << c.system << " " << c.frequency;
  }
}

TEST_F(FiveTonePieces, CodeSystemChangeAppliesFromTheNextPiece) {
  settings.tone_format = "EIA";
  tone_piece(1160);  // EIA digit 4 (1164 Hz)
  settings.tone_format = "ZVEI1";
  tone_piece(1160);  // ZVEI1 digit 2
  settings.tone_format = "CCIR7";  // unknown: the pieces stay in ZVEI1
  tone_piece(1060);
  EXPECT_EQ(decoder.digit_register(), (Register{G, G, 4, 2, 1}));
  EXPECT_EQ(decoder.code_system(), "ZVEI1");
}

TEST_F(FiveTonePieces, FirstActiveFiveToneRecordWithExactlyTheCodeAlerts) {
  struct Case {
    const char* name;
    std::vector<ToneSet> records;
    std::vector<std::string> alerted;
  };
  const Case cases[] = {
      {"table order", {fivetone_record("First", "12345"), fivetone_record("Second", "12345")},
       {"First"}},
      {"first inactive",
       {fivetone_record("First", "12345", false), fivetone_record("Second", "12345")},
       {"Second"}},
      {"other tone types skipped",
       {fivetone_record("Two-tone", "12345", true, "abTone"), fivetone_record("Five", "12345")},
       {"Five"}},
      {"trailing blank", {fivetone_record("Padded", "12345 ")}, {}},
      {"leading blank", {fivetone_record("Padded", " 12345")}, {}},
      {"other code", {fivetone_record("Other", "12346")}, {}},
  };
  for (const Case& c : cases) {
    restart();
    table.replace_all(c.records);
    for (const ToneSet& r : c.records) table.set_active(r.description, r.Active);
    const double before = clock;
    pieces("12345");
    std::vector<std::string> alerted;
    for (const FiveToneMatch& m : matches) {
      alerted.push_back(m.record.description);
      EXPECT_NEAR(m.time, before + 5 * PIECE, 1e-5);
      EXPECT_TRUE(m.record.Active);
    }
    EXPECT_EQ(alerted, c.alerted) << c.name;
  }
}

TEST(FiveToneBlocks, BlocksAreCutIntoPiecesOfTwentyMilliseconds) {
  // A tone in one stretch of an otherwise silent loud 2048-sample block.
  struct Case {
    int rate;
    std::size_t tone_begin, tone_end;
    bool counts;
  };
  const Case cases[] = {
      {11025, 1760, 1980, true},   // the ninth piece of 220 samples
      // The last 68 samples, less than half a piece, are read with the 152 before them as the
      // whole piece that ends the block: it confirms a tone the ninth piece only began (alone,
      // a tone half of whose piece is silent does not count) ...
      {11025, 1900, 2048, true},
      {11025, 1980, 2048, false},  // ... but a tone in those 68 samples alone is too short
      {8000, 1920, 2048, true},    // the last 128 samples are decoded at their own length
  };
  for (const Case& c : cases) {
    FiveToneSettings settings;
    settings.tone_format = "ZVEI1";
    settings.audio_sample_rate = c.rate;
    ToneTable table;
    table.replace_all({fivetone_record("Station", "12345")});
    FiveToneDecoder decoder(START, nullptr);
    double clock = START;
    for (int digit = 1; digit <= 4; ++digit) {
      const double frequency = fivetone_frequencies("ZVEI1")[static_cast<std::size_t>(digit)];
      decoder.process_block(to_pcm16(sine(frequency, 0.06, AMPLITUDE, c.rate)), 8000, clock,
                            settings, table);
      clock += 0.1;
    }
    Samples block(BLOCK);
    const Samples tone = sine(1530, 0.02, AMPLITUDE, c.rate);  // ZVEI1 digit 5
    std::copy_n(tone.begin(), c.tone_end - c.tone_begin, block.begin() + c.tone_begin);
    const auto matches = decoder.process_block(to_pcm16(block), 8000, clock, settings, table);
    ASSERT_EQ(matches.size(), c.counts ? 1u : 0u) << c.rate << " " << c.tone_begin;
    if (c.counts) {
      EXPECT_NEAR(matches[0].time, clock + static_cast<double>(c.tone_end) / c.rate, 1e-5);
      EXPECT_NEAR(decoder.last_reading().frequency, 1530, 1530 * 0.01);
    }
  }
}

TEST(FiveToneTable, FiveToneGroupsAreFoundActiveOrNot) {
  ToneTable table;
  EXPECT_FALSE(has_fivetone_groups(table));
  table.replace_all({fivetone_record("Two-tone", "", true, "abTone")});
  EXPECT_FALSE(has_fivetone_groups(table));
  table.replace_all(
      {fivetone_record("Two-tone", "", true, "abTone"), fivetone_record("Five", "12345")});
  table.set_active("Five", false);
  EXPECT_TRUE(has_fivetone_groups(table));
}

}  // namespace
}  // namespace halvora
