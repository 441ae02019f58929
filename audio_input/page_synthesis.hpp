// Test pages as the dispatch centre sends them: two-tone, long-tone and five-tone calls built
// from phase-continuous sine segments, optionally with white noise at a chosen SNR, framed by
// silence and followed by a voice message. halvora-send sends such pages to a station's network
// input; the tests build their signals with the same functions.
//
// Samples are doubles on the 16-bit scale (full scale 32767) until to_pcm16 rounds and clips
// them. Durations are seconds and are turned into whole samples by rounding; tones() counts
// samples from the start of the whole sequence, so segment boundaries do not drift however many
// segments are joined. Noise comes from a generator seeded by the caller, so a page is the same
// every time it is built.
#pragma once

#include "core/wav_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvora::synth {

using Samples = std::vector<double>;

// Peak of a full-scale 16-bit sine.
inline constexpr double FULL_SCALE = 32767.0;

// Whole samples in `seconds` at `rate` (rounded; negative durations count as 0).
std::size_t sample_count(double seconds, int rate);

Samples silence(double seconds, int rate);

// One segment of a tone sequence; a frequency or amplitude of 0 is silence.
struct ToneSegment {
  double frequency_hz = 0;
  double seconds = 0;
  double amplitude = -1;  // below 0: the sequence's default amplitude
};

// The segments one after another, phase-continuous (no click at a change of frequency, as a
// radio encoder sends them).
Samples tones(const std::vector<ToneSegment>& segments, int rate, double amplitude);

// Mean power of a sine of peak `amplitude`.
double tone_power(double amplitude);

double mean_power(const Samples& s);

// Gaussian white noise of the given RMS.
Samples white_noise(std::size_t count, double rms, std::uint32_t seed);

// Adds white noise `snr_db` below `reference_power` (by default the signal's own mean power;
// pass tone_power(amplitude) when the signal has quiet stretches).
void add_white_noise(Samples& s, double snr_db, std::uint32_t seed, double reference_power = -1.0);

// Rounded and clipped to 16 bits.
std::vector<std::int16_t> to_pcm16(const Samples& s);

// `s` taken from `from_rate` to `to_rate` by linear interpolation between neighbouring samples
// (no filtering: fine for tones and speech well below both Nyquist frequencies).
Samples resample_linear(const Samples& s, int from_rate, int to_rate);

// ---------------------------------------------------------------------------------------------
// The tone parts of the three kinds of page.

// A tone for a_seconds, `gap_seconds` of silence (none when 0), B tone for b_seconds.
std::vector<ToneSegment> two_tone_segments(double a_hz, double a_seconds, double b_hz,
                                           double b_seconds, double gap_seconds = 0);

std::vector<ToneSegment> long_tone_segments(double frequency_hz, double seconds);

// The canonical name of a five-tone code system, as fivetone_frequencies() knows it: upper
// case, with "CCIR" standing for "CCIR1". Throws std::invalid_argument naming the known systems.
std::string five_tone_code_system(const std::string& name);

// The usual tone length of a code system (canonical name): 33 ms for EIA, 40 ms for EEA,
// 100 ms for CCIR1 and DZVEI, 70 ms for the other ZVEI variants.
double five_tone_default_seconds(const std::string& code_system);

// The digit indexes keyed for `code` (hexadecimal digits 0-9, A-D, F; E is the repeat tone and
// cannot be a digit): a digit equal to the tone just sent is keyed as the repeat tone 14, so
// "11234" gives 1 E 2 3 4 and "11111" gives 1 E 1 E 1. Throws std::invalid_argument for an
// empty code or a character that is no digit.
std::vector<int> five_tone_keyed_digits(const std::string& code);

// One tone of `tone_seconds` per keyed digit, without pauses, in the given code system
// (any name five_tone_code_system accepts).
std::vector<ToneSegment> five_tone_segments(const std::string& code, const std::string& code_system,
                                            double tone_seconds);

// ---------------------------------------------------------------------------------------------
// A whole page.

struct PageRequest {
  int rate = 11025;
  double amplitude = FULL_SCALE / 2;  // peak of the synthesised tones
  // The page's signal: the synthesised tones, or, when `tones` is empty, a recording already at
  // `rate`.
  std::vector<ToneSegment> tones;
  Samples recording;
  // White noise this many dB below the tones' power (tone_power(amplitude)), or below the
  // recording's mean power, added over the tone part only.
  std::optional<double> snr_db;
  std::uint32_t noise_seed = 1;
  Samples message;  // appended after the tone part, already at `rate`
  double lead_in_seconds = 0;
  double tail_seconds = 0;
};

// Lead-in silence, the tone part (with its noise), the message, trailing silence.
Samples build_page(const PageRequest& request);

// ---------------------------------------------------------------------------------------------
// Audio files (any format libsndfile reads).

struct AudioFile {
  Samples samples;  // mono (the mean of all channels), 16-bit scale
  int rate = 0;
};

// Throws std::runtime_error naming the file and the reason when it cannot be read.
AudioFile read_audio_file(const std::string& path);

}  // namespace halvora::synth
