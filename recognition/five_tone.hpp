// Five-tone selective calls: every block is cut into 20 ms pieces, each piece is read as one
// digit of the code system in use, and the last five digits are matched against the
// five-tone sets of the tone table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "recognition/tone_set.hpp"

namespace halvora {

inline constexpr int FIVETONE_GAP = 999;
inline constexpr double FIVETONE_PROCESS_INTERVAL_S = 0.02;

// The 16 tone frequencies of a code system, by digit 0..F (E is the repeat tone). Throws
// std::out_of_range for an unknown name.
const std::array<double, 16>& fivetone_frequencies(const std::string& code_system);

// FFTW's planner is not thread-safe: every creation or destruction of an FFTW plan in the
// process holds this lock (executing a plan needs no lock).
std::mutex& fftw_planner_mutex();

struct FiveToneSettings {
  std::string tone_format = "EIA";
  double tone_strength_threshold = 15.0;
  double five_tone_tolerance = 0.02;
  double tone_offset = 0.0;
  int audio_threshold = 1;
  int audio_sample_rate = 11025;
};

// A five-tone set that matched: a copy of its record (alert_time set, Active true) and the
// time at which the 20 ms piece that completed the code ended.
struct FiveToneMatch {
  ToneSet record;
  double time = 0;
};

// True when the table holds any five-tone record, active or not.
bool has_fivetone_groups(const ToneTable& table);

// The decoder state: the digit register and the time of the last strong tone. Pure: blocks,
// a clock and the settings in, matches out; the only side effects are log lines and the two
// display events sent through `events`.
class FiveToneDecoder {
 public:
  // What the decoder read from the last loud piece.
  struct PieceReading {
    double frequency = 0;  // Hz, tone_offset applied
    int strength = 0;      // largest bin / mean of all bins, truncated
  };

  FiveToneDecoder(double start_time, EventSink events);

  // One block. `block_start` is the clock at the block's first sample; piece i then ends at
  // block_start + (end sample of the piece) / audio_sample_rate.
  std::vector<FiveToneMatch> process_block(const std::vector<int16_t>& block, int max_audio_level,
                                           double block_start, const FiveToneSettings& settings,
                                           ToneTable& table);

  const std::array<int, 5>& digit_register() const { return buffer_; }
  const PieceReading& last_reading() const { return last_reading_; }
  double last_tone_time() const { return last_tone_time_; }
  // The code system the pieces are looked up in (the last known tone_format).
  const std::string& code_system() const { return tone_format_; }

 private:
  void process_fivetone_chunk(const int16_t* samples, std::size_t length, int max_audio_level,
                              double now, const FiveToneSettings& settings, ToneTable& table,
                              std::vector<FiveToneMatch>& matches);
  // Reads the frequency and strength of one loud piece into last_reading_.
  void read_piece(const int16_t* samples, std::size_t length, const FiveToneSettings& settings);
  void use_code_system(const std::string& tone_format);
  void push(int slot);
  void register_changed(double now, ToneTable& table, std::vector<FiveToneMatch>& matches);
  void check_fivetone_sets(const std::string& detected_buffer, const std::string& processed_code,
                           const std::string& raw_code, double now, ToneTable& table,
                           std::vector<FiveToneMatch>& matches);
  void send_event(const std::string& name, const nlohmann::json& data);

  std::array<int, 5> buffer_;
  std::array<int, 5> prev_buffer_;
  double last_tone_time_;
  // Consecutive strong pieces that were no digit; any other piece ends the run.
  int strong_non_digit_run_ = 0;
  EventSink events_;
  std::string tone_format_ = "EIA";
  const std::array<double, 16>* tones_;
  std::string rejected_format_;  // last unknown tone_format reported, to log it once
  PieceReading last_reading_;
  // Reused per piece: window and transform buffers for each piece length in use. A copy of a
  // decoder shares them, so a copy and its original must not decode at the same time.
  struct PieceTransform;
  std::shared_ptr<PieceTransform> transform_;
};

}  // namespace halvora
