/*
 * Runs the detector over recordings block by block, writing detections to standard output and its
 * own errors and summaries to standard error. run_scan() loads settings and tones once;
 * scan_file() builds a tone table, detector and hold-off for each file, so no held-back tone set
 * carries over to the next. For each block it reduces the channels, releases tone sets that are
 * due, detects, then holds back what was found. All times are positions in the file, not
 * wall-clock times.
 */
#include "core/scan.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>

#include "core/block_size.hpp"
#include "core/detector.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "recognition/tone_file.hpp"

namespace halvora {

namespace {

constexpr int SCAN_DEFAULT_THRESHOLD = 500;

// The threshold and code system given as options win over the settings file. An unknown code
// system throws, which run_scan() turns into status 1 before any recording is opened.
Settings scan_settings(const ScanOptions& options) {
  Settings s;
  if (options.settings_file) {
    s = read_settings_file(*options.settings_file);
  } else {
    s.tone_offset = 0.0;
    s.audio_threshold = SCAN_DEFAULT_THRESHOLD;
  }
  if (options.threshold) s.audio_threshold = *options.threshold;
  if (options.tone_format) {
    if (!is_five_tone_code_system(*options.tone_format))
      throw std::invalid_argument("unknown code system '" + *options.tone_format + "'");
    s.tone_format = *options.tone_format;
  }
  return s;
}

// Which sample of a frame is analysed: one channel's, or the mean of all channels.
struct ChannelChoice {
  int channels;
  int index;  // -1: the mean
};

// Mono ignores the setting. Index 1 exists for "right" because there are at least two channels by
// then; any text other than "left" or "right" selects the mean.
ChannelChoice channel_choice(int channels, const std::string& audio_channel) {
  if (channels == 1) return {1, 0};
  if (audio_channel == "left") return {channels, 0};
  if (audio_channel == "right") return {channels, 1};
  return {channels, -1};
}

// `frames` frames reduced to the analysed channel, the rest of the block filled with zeros.
void reduce_frames(const std::vector<int16_t>& frames, sf_count_t count, ChannelChoice choice,
                   std::vector<int16_t>& block) {
  const auto n = static_cast<std::size_t>(count);
  if (choice.channels == 1) {
    std::copy(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n), block.begin());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const int16_t* frame = &frames[i * static_cast<std::size_t>(choice.channels)];
      if (choice.index >= 0) {
        block[i] = frame[choice.index];
      } else {
        // The sum needs more than 16 bits: 30000 and 20000 add up to 50000 before the division
        // brings them back to 25000.
        long sum = 0;
        for (int c = 0; c < choice.channels; ++c) sum += frame[c];
        block[i] = static_cast<int16_t>(sum / choice.channels);
      }
    }
  }
  // The block is reused, so without the zeros a short last read would leave samples of the
  // previous block in it.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0);
}

// Tone sets held back after a detection, and when they become active again (file time).
class HoldOff {
 public:
  void release_due(ToneTable& table, double now) {
    for (auto it = until_.begin(); it != until_.end();) {
      if (now >= it->second) {
        table.set_active(it->first, true);
        it = until_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void hold(ToneTable& table, const ToneSet& record, double time) {
    // At least five seconds: a set found at 12.0 s with ignoreAfter 2 is released by the first
    // block ending at or after 17.0 s. Nothing is noted when set_active() returns false.
    if (table.set_active(record.description, false))
      until_[record.description] = time + std::max(5.0, record.ignoreAfter);
  }

 private:
  std::map<std::string, double> until_;
};

// Scans one file; false when it cannot be read.
bool scan_file(const std::string& path, Settings s, const ToneFile& tones) {
  // libsndfile expects the format field to be zero when a file is opened for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    std::cerr << "halvora: cannot read " << path << ": " << sf_strerror(nullptr) << std::endl;
    return false;
  }
  // The settings were passed by value, so the file's own rate replaces the configured one for this
  // file only.
  s.audio_sample_rate = info.samplerate;
  const int rate = info.samplerate;
  const int chunk = get_optimal_chunk_size(rate);
  const auto [low, high] = get_fft_filter_indices(rate, chunk);

  ToneTable table;
  table.replace_all(build_tone_sets(tones, rate).records);
  Detector detector(chunk, low, high, table, EventSink{}, 0.0);
  HoldOff hold_off;

  // Samples of all channels lie interleaved, so one block needs chunk times channels of them.
  std::vector<int16_t> frames(static_cast<std::size_t>(chunk) * info.channels);
  std::vector<int16_t> block(static_cast<std::size_t>(chunk));
  const ChannelChoice channels = channel_choice(info.channels, s.audio_channel);
  long long blocks = 0;
  int detections = 0;
  while (true) {
    // Counts frames, not single samples; 0 means the end of the file.
    const sf_count_t got = sf_readf_short(file, frames.data(), chunk);
    if (got <= 0) break;
    reduce_frames(frames, got, channels, block);
    // The time at the end of the block: with 4410 frames at 44100 Hz the third block gives 0.3 s.
    const double now = static_cast<double>(++blocks) * chunk / rate;
    // Done before detection, so a set whose time is up can match in this same block.
    hold_off.release_due(table, now);
    for (const Detection& d : detector.process(block, now, s)) {
      // Detections of kind "unknown" are printed but hold nothing back.
      if (d.kind != "unknown") hold_off.hold(table, d.record, d.time);
      nlohmann::ordered_json line{{"file", path},
                          {"time_s", std::round(d.time * 1000.0) / 1000.0},
                          {"kind", d.kind},
                          {"description", d.record.description}};
      std::cout << line.dump() << '\n';
      ++detections;
    }
    // A short read was the last one, and its zero-filled block has already been analysed.
    if (got < chunk) break;
  }
  // Flushed here so that the JSON lines are out before the summary goes to the other stream.
  std::cout << std::flush;
  sf_close(file);
  std::cerr << "Scanned " << path << ": " << std::fixed
            << static_cast<double>(blocks) * chunk / rate << " s of audio at " << rate << " Hz, "
            << detections << " detection" << (detections == 1 ? "" : "s") << std::endl;
  return true;
}

}  // namespace

// A failure in the settings or tone file ends the run at once, while an unreadable recording only
// sets the status and the remaining files are still scanned.
int run_scan(const ScanOptions& options) {
  setup_console_logging("WARNING");
  Settings s;
  ToneFile tones;
  try {
    s = scan_settings(options);
    tones = tone_file_of(IniDocument::load(options.tones_file));
    tones.name = std::filesystem::path(options.tones_file).filename().string();
  } catch (const std::exception& e) {
    std::cerr << "halvora: " << e.what() << std::endl;
    return 1;
  }
  int status = 0;
  for (const std::string& path : options.files) {
    try {
      if (!scan_file(path, s, tones)) status = 1;
    } catch (const std::exception& e) {
      std::cerr << "halvora: cannot scan " << path << ": " << e.what() << std::endl;
      status = 1;
    }
  }
  return status;
}

}  // namespace halvora
