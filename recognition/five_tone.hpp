// Five-tone selective calls: every block is cut into 20 ms pieces (a remainder of at least half
// a piece is read at its own length, a shorter one together with the end of the piece before),
// each piece is read as one digit of the code system in use, and the last five digits are
// matched against the five-tone sets of the tone table.
//
// A piece is read at the strongest of the code system's 16 frequencies (the power in the bin
// nearest it and its two neighbours), followed to the top of its peak; when a bin elsewhere in
// the band holds more than four times that peak's power, the piece is read there instead (a tone
// that is no digit). Its strength is the tone's mean power per bin over the mean of the rest of
// the band. A piece counts only with one clear tone (nothing else in the band within 6 dB of it)
// stronger than the threshold, and its two halves are read on their own: a steady tone reads the
// same in both. A digit that neither half holds is a piece of two tones (whose mixture peaks
// between them); a digit in an unsteady piece counts once the next piece reads it too; two steady
// readings of one digit further apart than the tolerance are a tone gliding through the band.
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
    // Mean power of the tone's bin and its two neighbours over the mean power of the rest of
    // the band (400-3500 Hz), truncated: far above 15 for a clean tone, a few units for noise.
    int strength = 0;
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
  // The tone a piece was read at: its peak bin, and whether it stands alone in the band.
  struct PieceTone {
    std::size_t bin = 0;
    bool clear = false;
    double strength = 0;  // the strength before truncation
  };
  // Reads the frequency and strength of one loud piece into last_reading_.
  PieceTone read_piece(const int16_t* samples, std::size_t length, const FiveToneSettings& settings);
  // The frequencies (tone_offset applied, 0 for silence) at which the first and the second
  // half of the piece last read peak, found uphill from `bin`.
  std::array<double, 2> read_halves(const int16_t* samples, std::size_t length, std::size_t bin,
                                    const FiveToneSettings& settings);
  // A loud piece with one clear tone stronger than the threshold: a digit, a gap, or nothing yet.
  void read_strong_piece(const int16_t* samples, std::size_t length, const PieceTone& tone,
                         double now, const FiveToneSettings& settings);
  void clear_register_after_timeout(double now);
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
  // What the strong piece just before read; reset by any other piece.
  struct PreviousPiece {
    int digit = -1;
    double frequency = 0;
    bool steady = false;
    double spread = 0;  // Hz within which readings of its tone may scatter in noise
    bool non_digit = false;
    // It was a lone piece of two tones, held back: the next non-digit piece pushes its gap too.
    bool held_gap = false;
  };
  PreviousPiece previous_;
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
