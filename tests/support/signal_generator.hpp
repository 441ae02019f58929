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

// Voiced speech as a radio carries it: syllables of 120-320 ms with short pauses, each a
// harmonic series on a gliding pitch (90-220 Hz) shaped by two formants that move from
// syllable to syllable, with a little breath noise; scaled to the given RMS. Its strongest
// harmonics sit in the paging band and change every few tens of milliseconds, which makes it
// the hardest neighbour a tone has.
inline Samples speech_like(double seconds, int rate, double rms, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::normal_distribution<double> normal(0.0, 1.0);
  Samples out(sample_count(seconds, rate));
  std::size_t i = 0;
  double phase = 0;
  while (i < out.size()) {
    const std::size_t syllable = sample_count(0.12 + 0.2 * uni(gen), rate);
    const std::size_t pause = sample_count(0.02 + 0.08 * uni(gen), rate);
    const double f0_start = 90 + 130 * uni(gen), f0_end = 90 + 130 * uni(gen);
    const double f1 = 300 + 600 * uni(gen), f2 = 900 + 1600 * uni(gen);
    for (std::size_t k = 0; k < syllable && i < out.size(); ++k, ++i) {
      const double x = static_cast<double>(k) / static_cast<double>(syllable);
      const double f0 = f0_start + (f0_end - f0_start) * x;
      phase += 2 * std::numbers::pi * f0 / rate;
      double v = 0;
      for (int h = 1; h * f0 < std::min(3800.0, rate / 2.0); ++h) {
        const double f = h * f0;
        const double d1 = (f - f1) / 120, d2 = (f - f2) / 180;
        const double formants = 1.0 / (1 + d1 * d1) + 0.6 / (1 + d2 * d2) + 0.02;
        v += formants * std::sin(h * phase);
      }
      const double envelope = std::sin(std::numbers::pi * x);
      out[i] = envelope * (v + 0.05 * normal(gen));
    }
    i = std::min(out.size(), i + pause);
  }
  const double power = mean_power(out);
  if (power > 0) {
    const double gain = rms / std::sqrt(power);
    for (double& x : out) x *= gain;
  }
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
