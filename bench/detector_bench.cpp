// Cost of the detector: one loud block at the usual rates with a full tone table, loud blocks
// of a tone under a louder voice, and the throughput of a scan over an hour of noisy audio with
// a page every minute.
//
//   build/bench/detector_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/logging.hpp"
#include "recognition/tone_pattern.hpp"
#include "support/signal_generator.hpp"

namespace halvora {
namespace {

using namespace signal;

// 20 A/B sets, 5 long tones and 5 five-tone codes, none of which the benchmark audio matches
// except the first A/B set.
std::vector<ToneSet> full_table(int rate) {
  const double t = static_cast<double>(get_optimal_chunk_size(rate)) / rate;
  const auto slots = [&](double seconds) { return static_cast<int>(tone_slots(seconds, t)); };
  const PatternSlots ab = two_tone_slots(1.0, 0.0, 3.0, t);
  std::vector<ToneSet> sets;
  for (int i = 0; i < 20; ++i) {
    ToneSet s;
    s.description = "Station " + std::to_string(i);
    s.toneType = "abTone";
    s.Atone = 600 + 37.0 * i;
    s.Btone = 1500 + 41.0 * i;
    s.toneArray.assign(static_cast<std::size_t>(ab.a), s.Atone);
    s.toneArray.insert(s.toneArray.end(), static_cast<std::size_t>(ab.b), s.Btone);
    sets.push_back(s);
  }
  for (int i = 0; i < 5; ++i) {
    ToneSet s;
    s.description = "Longtone " + std::to_string(i);
    s.toneType = "longTone";
    s.longTone = 900 + 111.0 * i;
    s.toneArray.assign(std::min(50, slots(6.0)), s.longTone);
    sets.push_back(s);
  }
  for (int i = 0; i < 5; ++i) {
    ToneSet s;
    s.description = "FiveTone " + std::to_string(i);
    s.toneType = "fivetone";
    s.code = "1234" + std::to_string(i);
    s.toneArray.assign(std::min(50, slots(8.0)), 0.001);
    sets.push_back(s);
  }
  return sets;
}

Settings bench_settings(int rate) {
  Settings s;
  s.audio_sample_rate = rate;
  s.audio_threshold = 500;
  return s;
}

// Runs the blocks through a detector with the full table, one block per iteration, round and
// round.
void run_blocks(benchmark::State& state, int rate, int chunk,
                const std::vector<std::vector<int16_t>>& blocks) {
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  ToneTable table;
  table.replace_all(full_table(rate));
  Detector detector(chunk, low, high, table, EventSink{}, 0.0);
  const Settings s = bench_settings(rate);
  double now = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    std::vector<int16_t> block = blocks[next];
    next = (next + 1) % blocks.size();
    now += static_cast<double>(chunk) / rate;
    benchmark::DoNotOptimize(detector.process(block, now, s));
  }
  state.SetLabel(std::to_string(chunk) + "-sample blocks, 30 tone sets, five-tone on");
}

void BM_LoudBlock(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int chunk = get_optimal_chunk_size(rate);
  Samples noisy = sine(1234.0, static_cast<double>(chunk) / rate, 12000.0, rate);
  add_white_noise(noisy, 20.0, 7, tone_power(12000.0));
  run_blocks(state, rate, chunk, {to_pcm16(noisy)});
}
BENCHMARK(BM_LoudBlock)->Arg(8000)->Arg(11025)->Arg(48000)->Unit(benchmark::kMicrosecond);

// Loud blocks of a tone under a voice 6 dB louder: the voice's harmonics often outweigh the
// tone, and the detector looks for the table's tones beside its estimate in every block.
void BM_VoiceOverToneBlock(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int chunk = get_optimal_chunk_size(rate);
  Samples audio = speech_like(4.0, rate, 5);
  scale_to_rms(audio, std::sqrt(4.0 * tone_power(4000.0)));
  const Samples tone = sine(1234.0, 4.0, 4000.0, rate);
  for (std::size_t i = 0; i < audio.size() && i < tone.size(); ++i) audio[i] += tone[i];
  run_blocks(state, rate, chunk, split_blocks(to_pcm16(audio), static_cast<std::size_t>(chunk)));
}
BENCHMARK(BM_VoiceOverToneBlock)->Arg(8000)->Arg(11025)->Unit(benchmark::kMicrosecond);

// One hour at 11025 Hz: noise at a quarter of the threshold's level with a two-tone page every
// minute. Reports audio seconds per CPU second.
void BM_ScanHour(benchmark::State& state) {
  const int rate = 11025;
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);
  const Settings s = bench_settings(rate);

  Samples minute = concat({white_noise(sample_count(54.0, rate), 120.0, 3),
                           tones({{600, 1.0}, {1500, 3.0}}, rate, 12000.0),
                           white_noise(sample_count(2.0, rate), 120.0, 5)});
  add_white_noise(minute, 30.0, 11, tone_power(12000.0) / 1000.0);
  const std::vector<int16_t> pcm = to_pcm16(minute);
  const auto blocks = split_blocks(pcm, chunk);

  long long pages = 0;
  for (auto _ : state) {
    ToneTable table;
    table.replace_all(full_table(rate));
    Detector detector(chunk, low, high, table, EventSink{}, 0.0);
    double now = 0;
    for (int m = 0; m < 60; ++m) {
      for (const auto& b : blocks) {
        std::vector<int16_t> block = b;
        now += static_cast<double>(chunk) / rate;
        for (const Detection& d : detector.process(block, now, s)) {
          if (d.kind == "abTone") {
            ++pages;
            table.set_active(d.record.description, false);  // held back, then re-armed below
          }
        }
      }
      table.set_active("Station 0", true);
    }
  }
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
      3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pages_found"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ScanHour)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace halvora

int main(int argc, char** argv) {
  // The detector logs every loud block at INFO; keep the benchmark's output to its figures.
  halvora::setup_console_logging("ERROR");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
