// Costs of the alert pipeline:
// 1. From the end of a 15 s recording to the MP3 copies on disk: the temporary WAV, the real
//    ffmpeg with the loudness filter, and the per-group copies (1 and 3 pager groups).
// 2. The recording loop per block: a recording fed from memory as fast as it can take blocks
//    (voice-like audio for the tone set's length, then silence for the release time), so the
//    time per block is the loop's own work.
//
//   build/bench/alert_bench   (needs ffmpeg on PATH)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "alerts/audio_files.hpp"
#include "alerts/recording.hpp"
#include "audio_input/capture_stream.hpp"
#include "core/logging.hpp"
#include "core/loop_state.hpp"
#include "core/settings.hpp"
#include "core/startup_probes.hpp"

using namespace halvora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RATE = 11025;
constexpr int CHUNK = 2048;

std::vector<int16_t> voice_like(double seconds) {
  std::vector<int16_t> v(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double s = std::sin(2 * M_PI * 310 * t) + 0.6 * std::sin(2 * M_PI * 470 * t);
    v[i] = static_cast<int16_t>(6000 * s * (0.65 + 0.35 * std::sin(2 * M_PI * 3 * t)));
  }
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long reads = 0;  // blocks read by the current recording

class MemorySource : public RecordingSource {
 public:
  explicit MemorySource(long loud_blocks) : loud_(loud_blocks) {}
  std::vector<int16_t> read_block() override {
    ++reads;
    return std::vector<int16_t>(CHUNK, static_cast<int16_t>(reads <= loud_ ? 5000 : 0));
  }

 private:
  long loud_;
};

}  // namespace

int main() {
  setup_console_logging("ERROR");
  const auto folder = std::filesystem::temp_directory_path() / ("halvora-alert-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::current_path(folder);
  ensure_audio_directory();
  ffmpeg_available = probe_ffmpeg();
  if (!ffmpeg_available) std::printf("ffmpeg not found: the MP3 figures are missing\n");

  update_settings([](Settings& s) {
    s.audio_sample_rate = RATE;
    s.keep_wav = 0;
    s.mp3_bitrate = "32k";
  });
  const std::vector<int16_t> recording = voice_like(15.0);
  for (const int groups : {1, 3}) {
    std::vector<double> ms;
    for (int run = 0; run < 5; ++run) {
      std::vector<AudioGroup> list;
      for (int g = 0; g < groups; ++g) list.push_back({"Station " + std::to_string(g + 1), 1.7e9 + run * 100 + g});
      const auto start = Clock::now();
      const ProducedAudio produced = produce_audio_files(list, recording);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      delete_temporary_audio_files(produced.temporary);
      if (!produced.completed) std::printf("audio production failed\n");
    }
    std::printf("15 s recording -> MP3 copies on disk, %d group(s): median %.0f ms (min %.0f ms)\n", groups,
                median(ms), *std::min_element(ms.begin(), ms.end()));
  }

  // The recording loop: 30 s tone set, 2 s release, fed from memory.
  set_chunk(CHUNK);
  update_settings([](Settings& s) {
    s.audio_threshold = 100;
    s.max_vox_extend_seconds = 60;
    s.udp_audio_enabled = 0;
    s.audio_channel = "mono";
  });
  ToneSet record;
  record.description = "Bench";
  record.toneType = "abTone";
  record.Atone = 1000;
  record.Btone = 1500;
  record.recordSeconds = 30;
  record.releaseTime = 2;
  record.ignoreAfter = 5;
  tone_config_dict().replace_all({record});
  long blocks = 0;
  set_recording_finisher([&](const AlertPtr&, const std::vector<int16_t>& audio) {
    blocks = static_cast<long>(audio.size() / CHUNK);
  });
  set_recording_source_factory([&](const RecordingSourceRequest&) {
    reads = 0;
    return std::unique_ptr<RecordingSource>(std::make_unique<MemorySource>(static_cast<long>(40.0 * RATE / CHUNK)));
  });
  std::vector<double> per_block;
  for (int run = 0; run < 5; ++run) {
    AlertPtr alert = Alert::create(PagerGroup{"Bench", 1.7e9, ""}, record, false);
    {
      std::lock_guard<std::mutex> lock(alert_list_lock);
      alert_list.push_back(alert);
    }
    const auto start = Clock::now();
    start_recording(alert, record);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    per_block.push_back(us / static_cast<double>(std::max(reads, 1L)));
  }
  std::printf("Recording loop: %ld blocks read, %ld recorded per alert, median %.1f us per block read (block = %.0f ms of audio)\n",
              reads, blocks, median(per_block), 1000.0 * CHUNK / RATE);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return 0;
}
