// The detector: blocks of samples and a clock in, detections out. The live loop, the file
// scan, the tests and the benchmarks all drive this one class; it does no I/O besides its log
// lines and the live events it sends through the sink it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/events.hpp"
#include "core/heard_tones.hpp"
#include "core/settings.hpp"
#include "recognition/five_tone.hpp"
#include "recognition/level_threshold.hpp"
#include "recognition/tone_set.hpp"
#include "recognition/unknown_tones.hpp"

namespace halvora {

inline constexpr double SILENCE_MARKER = -99999.0;

// One matching pass over the tone table under its lock, in table order: every active
// "abTone" or "longTone" record whose pattern fits the newest entries of `buffer` slot by
// slot. Logs "{description} Tone Set Found" per match and returns copies of the records.
std::vector<ToneSet> match_tone_sets(const std::vector<double>& buffer, const ToneTable& table);

// The same with the tones heard beside each block's estimate (`heard`, one entry per entry of
// `buffer`): a tone slot also passes when a tone heard in its block lies within the set's
// tolerance, as long as every run of slots of one tone has the estimate in at least one of them
// or in the block just before them (where the tone began).
// `held` (when given) names sets that are not to be found now; they are passed over silently.
std::vector<ToneSet> match_tone_sets(const std::vector<double>& buffer,
                                     const std::vector<HeardTones>& heard, const ToneTable& table,
                                     const std::function<bool(const ToneSet&)>& held = {});

// The tone frequencies of the active two-tone and long-tone sets, ascending, each once with the
// largest tolerance a set gives it (taken under the table's lock). `wanted` is replaced.
void wanted_tones(const ToneTable& table, std::vector<WantedTone>& wanted);

// One recognised page, to be handed to the alert pipeline.
struct Detection {
  std::string kind;  // "abTone", "longTone", "fivetone" or "unknown"
  ToneSet record;    // a copy: later edits do not reach the tone table
  double time = 0;   // clock at which the match completed
};

class Detector {
 public:
  // `chunk` and the band are fixed for the detector's life. `table` is the tone table matched
  // against; `events` receives "update_auto_threshold", "tone_sequence" and "tone_detected".
  Detector(int chunk, int fft_low_idx, int fft_high_idx, ToneTable& table, EventSink events,
           double start_time);
  ~Detector();

  // Loop step 5: the noise floor follows the block level.
  void update_noise_floor_filter(int level, const Settings& s);

  // Loop step 7: threshold decision, estimate, detection buffer, matching and unknown tones.
  // `block` is windowed in place when it is above threshold. `now` is the clock at the end of
  // the block.
  std::vector<Detection> analyse_block(std::vector<int16_t>& block, int level, double now,
                                       const Settings& s);

  // Loop step 8: five-tone decoding of the block as analyse_block left it.
  bool has_fivetone_groups() const;
  std::vector<Detection> process_fivetone(const std::vector<int16_t>& block, int level,
                                          double now, const Settings& s);

  // Every 300 s: forget unknown-tone reports older than 30 s.
  void clear_expired_unknown_detections(double now);

  // The three steps in order, as the loop runs them (used by the scan and the tests).
  std::vector<Detection> process(std::vector<int16_t>& block, double now, const Settings& s);

  double freq() const { return freq_; }
  const std::vector<double>& buffer() const { return buffer_; }
  // Per buffer entry, the tones heard beside its estimate (empty for quiet blocks).
  const std::vector<HeardTones>& heard() const { return heard_; }
  // The newest entry of the buffer; safe to read from any thread.
  double newest_entry() const { return newest_entry_.load(std::memory_order_relaxed); }
  std::optional<int> get_auto_threshold(const Settings& s) const;
  const NoiseFloor& noise_floor() const { return noise_floor_; }
  const UnknownToneDetector& unknown_tones() const { return unknown_; }

 private:
  struct Spectrum;
  int chunk_;
  int fft_low_idx_, fft_high_idx_;
  ToneTable& table_;
  EventSink events_;
  std::vector<double> buffer_;  // DETECTION_BUFFER_SIZE entries, oldest first
  std::vector<HeardTones> heard_;  // beside buffer_, entry for entry
  std::vector<WantedTone> wanted_;  // the tone table's frequencies
  // Blocks pushed so far, and for each set found the count at which it was found: a set is not
  // found again from the blocks of the same page (its pattern's length of blocks), however fast
  // a backlog is read and however late the alerts take it out of the table.
  std::uint64_t blocks_pushed_ = 0;
  std::unordered_map<std::string, std::uint64_t> found_at_;
  std::uint64_t wanted_changes_ = ~std::uint64_t{0};  // the table's changes() they were taken at
  std::atomic<double> newest_entry_{0.0};
  double freq_ = 0;
  int below_threshold_count_ = 0;
  double last_fivetone_process_ = 0;
  NoiseFloor noise_floor_;
  UnknownToneDetector unknown_;
  FiveToneDecoder fivetone_;
  std::unique_ptr<Spectrum> spectrum_;

  double estimate_frequency(std::vector<int16_t>& block, const Settings& s);
  // The newest block's tones heard beside its estimate, from the spectrum estimate_frequency left.
  void hear_tones_beside_estimate(HeardTones& out);
  void push_to_buffer(double value);
  std::vector<double> newest_entries(int count) const;
  void feed_unknown_tone_detectors(double now, const Settings& s, std::vector<Detection>& out);
};

}  // namespace halvora
