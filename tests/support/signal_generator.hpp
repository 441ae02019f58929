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
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

#include "audio_input/page_synthesis.hpp"

namespace halvora::signal {

// Segments, noise and conversion are the ones halvora-send builds its pages with.
using synth::add_white_noise;
using synth::mean_power;
using synth::sample_count;
using synth::Samples;
using synth::silence;
using synth::to_pcm16;
using synth::tone_power;
using synth::tones;
using synth::white_noise;
using Segment = synth::ToneSegment;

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

inline Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const Samples& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Scales `s` so that its largest magnitude is `peak` (silence stays silence).
inline void scale_to_peak(Samples& s, double peak) {
  double largest = 0;
  for (double x : s) largest = std::max(largest, std::abs(x));
  if (largest > 0) {
    for (double& x : s) x *= peak / largest;
  }
}

// Scales `s` to the given RMS (silence stays silence).
inline void scale_to_rms(Samples& s, double rms) {
  const double power = mean_power(s);
  if (power > 0) {
    for (double& x : s) x *= rms / std::sqrt(power);
  }
}

// A voice: a pulse train (pitch 90 to 260 Hz, with vibrato) through three formant resonators
// gliding from vowel to vowel, in syllables of 120 to 350 ms with short pauses; peak 12000.
inline Samples speech_like(double seconds, int rate, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const auto between = [&](double lo, double hi) { return lo + (hi - lo) * uniform(random); };
  const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                              {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                              {440, 1020, 2240}, {390, 1990, 2550}};
  Samples out(sample_count(seconds, rate), 0.0);
  std::array<double, 3> formant = {500, 1500, 2500};
  std::array<std::array<double, 2>, 3> state{};
  double pitch = between(90, 260);
  double phase = 0;
  std::size_t i = 0;
  while (i < out.size()) {
    const auto syllable = sample_count(between(0.12, 0.35), rate);
    const double* target = vowels[random() % 8];
    const double next_pitch = between(90, 260);
    for (std::size_t j = 0; j < syllable && i < out.size(); ++j, ++i) {
      const double t = static_cast<double>(j) / static_cast<double>(syllable);
      const double f0 = (pitch + (next_pitch - pitch) * t) *
                        (1 + 0.02 * std::sin(2 * std::numbers::pi * 5.5 * i / rate));
      phase += f0 / rate;
      const double pulse = phase >= 1.0 ? 1.0 : 0.0;
      if (phase >= 1.0) phase -= 1.0;
      double y = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        formant[k] += (target[k] - formant[k]) * 0.002;
        const double r = std::exp(-std::numbers::pi * (60.0 + 40.0 * k) / rate);
        const double w = 2 * std::numbers::pi * formant[k] / rate;
        const double v = pulse + 2 * r * std::cos(w) * state[k][0] - r * r * state[k][1];
        state[k][1] = state[k][0];
        state[k][0] = v;
        y += v / (1.0 + k);
      }
      out[i] = y * std::sin(std::numbers::pi * t);  // the syllable's rise and fall
    }
    pitch = next_pitch;
    i += sample_count(between(0.0, 0.15), rate);  // a pause
  }
  scale_to_peak(out, 12000);
  return out;
}

// Largest sample magnitude, as the detection loop measures a block's level.
inline int peak_level(const std::vector<int16_t>& pcm) {
  int peak = 0;
  for (int16_t x : pcm) peak = std::max(peak, std::abs(static_cast<int>(x)));
  return peak;
}

// Peak level and frequency (from zero crossings) of a block of a steady tone.
struct ToneStats {
  int peak = 0;
  double frequency = 0;
};

inline ToneStats tone_stats(const std::vector<int16_t>& block, int rate) {
  ToneStats st;
  int crossings = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    st.peak = std::max(st.peak, std::abs(static_cast<int>(block[i])));
    if (i > 0 && (block[i - 1] < 0) != (block[i] < 0)) ++crossings;
  }
  if (!block.empty()) st.frequency = crossings * static_cast<double>(rate) / (2.0 * block.size());
  return st;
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
