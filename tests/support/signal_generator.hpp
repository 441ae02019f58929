// Test signals for the recognisers: sine segments, silence, white noise at a chosen SNR,
// concatenation, conversion to 16-bit samples and cutting into blocks as the capture
// stream delivers them.
//
// Samples are doubles on the 16-bit scale (full scale 32767) until to_pcm16 rounds and clips
// them. Durations are seconds and are turned into whole samples by rounding; tone() and
// tones() count samples from the start of the whole sequence, so segment boundaries do not
// drift however many segments are joined. Everything is deterministic: noise comes from a
// fixed-seed generator.
//
//   using namespace halvora::signal;
//   Samples call = tones({{1060, 0.07}, {1160, 0.07}}, 11025, 8000.0);
//   Samples page = concat({silence(0.3, 11025), call, silence(0.5, 11025)});
//   add_white_noise(page, 20.0, 7, tone_power(8000.0));
//   for (const auto& block : split_blocks(to_pcm16(page), 2048)) ...
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

namespace halvora::signal {

using Samples = std::vector<double>;

// Whole samples in `seconds` at `rate` (rounded).
inline std::size_t sample_count(double seconds, int rate) {
  return static_cast<std::size_t>(std::llround(std::max(0.0, seconds) * rate));
}

// A sine of `frequency_hz` and peak `amplitude`, starting at `phase` (radians).
inline Samples sine(double frequency_hz, double seconds, double amplitude, int rate,
                    double phase = 0.0) {
  Samples out(sample_count(seconds, rate));
  const double step = 2.0 * std::numbers::pi * frequency_hz / rate;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * std::sin(phase + step * static_cast<double>(i));
  }
  return out;
}

inline Samples silence(double seconds, int rate) { return Samples(sample_count(seconds, rate)); }

// One segment of a tone sequence; a frequency or amplitude of 0 is silence.
struct Segment {
  double frequency_hz = 0;
  double seconds = 0;
  double amplitude = -1;  // below 0: the sequence's default amplitude
};

// The segments one after another, phase-continuous (no click at a change of frequency, as a
// radio encoder sends them).
inline Samples tones(const std::vector<Segment>& segments, int rate, double amplitude) {
  Samples out;
  double elapsed = 0;
  double phase = 0;
  for (const Segment& s : segments) {
    const std::size_t begin = sample_count(elapsed, rate);
    elapsed += s.seconds;
    const std::size_t end = sample_count(elapsed, rate);
    const double a = s.amplitude < 0 ? amplitude : s.amplitude;
    const double step = 2.0 * std::numbers::pi * s.frequency_hz / rate;
    for (std::size_t i = begin; i < end; ++i) {
      out.push_back(a * std::sin(phase));
      phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
    }
  }
  return out;
}

// Mean power of a sine of peak `amplitude`.
inline double tone_power(double amplitude) { return amplitude * amplitude / 2.0; }

inline double mean_power(const Samples& s) {
  if (s.empty()) return 0.0;
  double sum = 0;
  for (double x : s) sum += x * x;
  return sum / static_cast<double>(s.size());
}

// Gaussian white noise of the given RMS.
inline Samples white_noise(std::size_t count, double rms, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0.0, rms);
  Samples out(count);
  for (double& x : out) x = normal(generator);
  return out;
}

// Adds white noise `snr_db` below `reference_power` (by default the signal's own mean power;
// pass tone_power(amplitude) when the signal has quiet stretches).
inline void add_white_noise(Samples& s, double snr_db, std::uint32_t seed,
                            double reference_power = -1.0) {
  const double reference = reference_power < 0 ? mean_power(s) : reference_power;
  const double rms = std::sqrt(reference / std::pow(10.0, snr_db / 10.0));
  const Samples noise = white_noise(s.size(), rms, seed);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] += noise[i];
}

inline Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Rounded and clipped to 16 bits.
inline std::vector<int16_t> to_pcm16(const Samples& s) {
  std::vector<int16_t> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp(std::lround(s[i]), -32768L, 32767L));
  }
  return out;
}

// Largest sample magnitude, as the detection loop measures a block's level.
inline int peak_level(const std::vector<int16_t>& pcm) {
  int peak = 0;
  for (int16_t x : pcm) peak = std::max(peak, std::abs(static_cast<int>(x)));
  return peak;
}

// Consecutive blocks of `block_size` samples; the last one is filled up with zeros, as every
// read of the capture stream gives a whole block.
inline std::vector<std::vector<int16_t>> split_blocks(const std::vector<int16_t>& pcm,
                                                      std::size_t block_size) {
  std::vector<std::vector<int16_t>> blocks;
  for (std::size_t start = 0; start < pcm.size(); start += block_size) {
    const std::size_t end = std::min(start + block_size, pcm.size());
    std::vector<int16_t> block(pcm.begin() + static_cast<std::ptrdiff_t>(start),
                               pcm.begin() + static_cast<std::ptrdiff_t>(end));
    block.resize(block_size, 0);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace halvora::signal
